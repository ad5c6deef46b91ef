// User hook scripts and the registry rows that run them: modules, modules_wait, wanup,
// run_rc_startup, run_rc_shutdown, run_rc_usb.
#include "core/hooks.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/services.h"
#include "core/utils.h"
#include "platform/world/world.h"

namespace {

constexpr const char* kHookDirs[] = {
    "/etc/config",           "/jffs/etc/config", "/mmc/etc/config", "/tmp/etc/config",
    "/usr/local/etc/config", "/sd/etc/config",   "/opt/etc/init.d",
};

constexpr const char* kRcScripts[] = {
    "/etc/init.d/rcS",
    "/opt/etc/init.d/rcS",
    "/jffs/etc/init.d/rcS",
    "/mmc/etc/init.d/rcS",
};

constexpr size_t kPathMax = 128;  // room for a script path, its NUL included

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "S**"/"K**": the letter, two more from the letter and the digits, then something that is
// neither (S10net, SS1x; not S5x, S1a2, S100).
bool fits_order_pattern(const char* name, char letter) {
  if (strlen(name) < 4 || name[0] != letter) return false;
  for (int i = 1; i < 3; ++i)
    if (name[i] != letter && !is_digit(name[i])) return false;
  return name[3] != letter && !is_digit(name[3]);
}

bool ends_with(const std::string& name, const char* suffix) {
  size_t n = strlen(suffix);
  return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
}

bool owner_executable(const char* path) {
  struct stat st;
  std::string host = world::get().host_path(path);
  return ::stat(host.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

// A hook never stops the sequence that runs it: its status is not looked at.
void run_script(const char* path) {
  const char* argv[] = {path, nullptr};
  _evalpid(argv, ">/dev/null", 0, nullptr);
}

// Runs /tmp/.<key> when it is there.
void run_custom_script(const char* path) {
  if (world::get().exists(path)) eval_va(path);
}

}  // namespace

void run_script_dir(const char* dir, const char* pattern) {
  std::vector<std::string> names;
  if (world::get().list_dir(dir, names) != 0) return;
  const bool order_pattern = strcmp(pattern, "S**") == 0 || strcmp(pattern, "K**") == 0;
  char path[kPathMax];
  for (const std::string& name : names) {
    bool check_mode;
    if (order_pattern && fits_order_pattern(name.c_str(), pattern[0]))
      check_mode = true;
    else if (ends_with(name, pattern))
      // A suffix script is simply attempted; one that cannot run fails on its own.
      check_mode = false;
    else
      continue;
    int n = snprintf(path, sizeof path, "%s/%s", dir, name.c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
    if (check_mode && !owner_executable(path)) continue;
    run_script(path);
  }
}

void run_hook_scripts(const char* pattern) {
  for (const char* dir : kHookDirs) run_script_dir(dir, pattern);
}

// An emptied key leaves the file of its last value in /tmp, and that one keeps running until
// the next reboot clears /tmp; users rely on it, so only a value replaces the file.
void write_custom_script(const char* key) {
  const char* value = nvram_safe_get(key);
  if (*value == '\0') return;
  char path[100];
  snprintf(path, sizeof path, "/tmp/.%s", key);
  world::World& w = world::get();
  // The old text goes first: when the new one cannot be written, no stale script runs.
  w.remove(path);
  std::string text;
  if (strlen(value) < 3 || strncmp(value, "#!", 2) != 0) text = "#!/bin/sh\n";
  // Scripts pasted from other systems come with carriage returns, which the shell chokes on.
  for (const char* p = value; *p; ++p)
    if (*p != '\r') text += *p;
  if (w.write_file(path, text, 0700) != 0) perror(path);
}

void rc_firewall() {
  run_hook_scripts(".firewall");
  write_custom_script("rc_firewall");
  if (!world::get().exists("/tmp/.rc_firewall")) return;
  // The user's rules call iptables and friends by name; give the script the system's PATH. The
  // path is a host path so that a sandbox root runs its own copy.
  std::string line = "PATH=/sbin:/bin:/usr/sbin:/usr/bin " +
                     shell_word(world::get().host_path("/tmp/.rc_firewall"));
  km_system(line.c_str());
}

// --- Registry rows --------------------------------------------------------------------------

void start_modules() { run_hook_scripts(".startup"); }

void stop_modules() {}

void start_wanup() { run_hook_scripts(".wanup"); }

void start_modules_wait() {
  world::World& w = world::get();
  for (const char* rcs : kRcScripts)
    if (w.exists(rcs)) eval_va(rcs);
  run_hook_scripts(".startup");
  if (*nvram_safe_get("rc_custom") != '\0') {
    // Made ready for the user to run; this program never runs it.
    if (nvram2file("rc_custom", "/tmp/.rc_custom") == 0) w.chmod("/tmp/.rc_custom", 0700);
  }
  start_run_rc_startup();
}

void start_run_rc_startup() {
  write_custom_script("rc_startup");
  run_custom_script("/tmp/.rc_startup");
  run_script_dir("/opt/etc/init.d", "S**");
}

void stop_run_rc_startup() {}

void start_run_rc_shutdown() {
  led_control(1, 0);
  run_hook_scripts("K**");
  write_custom_script("rc_shutdown");
  run_custom_script("/tmp/.rc_shutdown");
}

void stop_run_rc_shutdown() {}

void start_run_rc_usb() {
  write_custom_script("rc_usb");
  if (world::get().exists("/tmp/.rc_usb")) {
    // The event's words are argument vector elements: nothing in them reaches a shell line.
    eval_va("/tmp/.rc_usb", nvram_safe_get("usb_reason"), nvram_safe_get("usb_dev"));
  }
  nvram_unset("usb_reason");
  nvram_unset("usb_dev");
}

void stop_run_rc_usb() {}
