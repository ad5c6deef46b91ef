// Stop and reload helpers shared by most daemon services.
#include "core/process.h"

#include <signal.h>

#include "core/nvram.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/world/world.h"

namespace {

constexpr int kTermPolls = 20;  // 20 sleeps of 100 ms: the grace period a daemon gets
constexpr unsigned kPollMs = 100;
// After SIGKILL the kernel still has to tear the process down; a start that follows must not
// find the old one, so look a few more times, leaving as soon as it is gone.
constexpr int kKillPolls = 5;

bool running(const char* name) { return pidof(name) > 0; }

bool running_pid(const char* name, int pid) {
  for (int p : world::get().pids_of(name))
    if (p == pid) return true;
  return false;
}

}  // namespace

int stop_process(const char* name, const char* desc) {
  if (nvram_matchi("console_debug", 1)) km_loginfo(name, "%s trying to stop", desc);
  if (!running(name)) return 0;
  killall(name, SIGTERM);
  world::World& w = world::get();
  bool alive = running(name);
  for (int i = 0; alive && i < kTermPolls; ++i) {
    w.sleep_ms(kPollMs);
    alive = running(name);
  }
  if (alive) {
    km_loginfo(name, "%s hanging, send SIGKILL", desc);
    killall(name, SIGKILL);
    for (int i = 0; i < kKillPolls && running(name); ++i) w.sleep_ms(kPollMs);
  }
  km_loginfo(name, "%s successfully stopped", desc);
  return 1;
}

int reload_process(const char* name) {
  int pid = pidof(name);
  if (pid <= 0) return -1;
  world::get().kill(pid, SIGHUP);
  km_loginfo(name, "config reloaded");
  return 0;
}

std::vector<std::string> process_cmdline(int pid) {
  std::string raw;
  std::vector<std::string> out;
  if (!world::get().read_proc(pid, "cmdline", raw)) return out;
  size_t at = 0;
  while (at < raw.size()) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

int pidfile_process(const char* pidfile, const char* name, cmdline_check ours) {
  std::string text;
  if (!world::get().read_file(pidfile, text)) return 0;
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  long long pid = 0;
  if (!parse_number(text, 1, 4194304, &pid) || !running_pid(name, static_cast<int>(pid))) return 0;
  if (ours != nullptr && !ours(process_cmdline(static_cast<int>(pid)), pidfile)) return 0;
  return static_cast<int>(pid);
}

namespace {

// SIGTERM to each of pids, the grace period, then SIGKILL to those still there.
int stop_pids(const char* name, const char* desc, const std::vector<int>& pids) {
  world::World& w = world::get();
  auto any_alive = [&] {
    for (int pid : pids)
      if (running_pid(name, pid)) return true;
    return false;
  };
  for (int pid : pids) w.kill(pid, SIGTERM);
  bool alive = any_alive();
  for (int i = 0; alive && i < kTermPolls; ++i) {
    w.sleep_ms(kPollMs);
    alive = any_alive();
  }
  if (alive) {
    km_loginfo(name, "%s hanging, send SIGKILL", desc);
    for (int pid : pids)
      if (running_pid(name, pid)) w.kill(pid, SIGKILL);
    for (int i = 0; i < kKillPolls && (alive = any_alive()); ++i) w.sleep_ms(kPollMs);
  }
  if (alive) {
    km_loginfo(name, "%s did not stop", desc);
    return 1;
  }
  km_loginfo(name, "%s successfully stopped", desc);
  return 1;
}

}  // namespace

int stop_pidfile_process(const char* pidfile, const char* name, const char* desc,
                         cmdline_check ours) {
  world::World& w = world::get();
  int pid = pidfile_process(pidfile, name, ours);
  if (pid == 0) {
    // Left by a daemon that was killed outright: it names nothing of ours any more.
    if (w.exists(pidfile)) {
      km_loginfo(name, "%s names no running %s: removed", pidfile, name);
      w.remove(pidfile);
    }
    return 0;
  }
  stop_pids(name, desc, {pid});
  if (!running_pid(name, pid) && w.exists(pidfile)) w.remove(pidfile);
  return 1;
}

std::vector<int> matching_processes(const char* name, cmdline_check ours) {
  std::vector<int> out;
  for (int pid : world::get().pids_of(name))
    if (ours(process_cmdline(pid), nullptr)) out.push_back(pid);
  return out;
}

int stop_matching_processes(const char* name, const char* desc, cmdline_check ours) {
  std::vector<int> pids = matching_processes(name, ours);
  if (pids.empty()) return 0;
  return stop_pids(name, desc, pids);
}
