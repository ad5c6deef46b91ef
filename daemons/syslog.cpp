// The system and kernel loggers: syslogd, with a persistent copy on the flash file system or a
// remote host when asked, and klogd.
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/process.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/world/world.h"
#include "system/timezone.h"

namespace {

constexpr const char* kTag = "syslog";
constexpr const char* kJffsLog = "/jffs/log/messages";

// Keeps the last two boots' logs beside the new one. A log that is not there yet is simply
// not copied; the copies are whole-file replacements, so a power cut leaves old or new.
void rotate(world::World& w, const char* from, const char* to) {
  std::string text;
  if (w.read_file(from, text)) w.write_file(to, text, 0644);
}

// Whether the log goes to the flash file system this time: the rotated copies are in place and
// a fresh, empty log file was made. When the file cannot be made, the log stays in RAM.
bool persistent_log() {
  if (!nvram_matchi("syslogd_jffs2", 1) || nvram_matchi("flash_active", 1)) return false;
  world::World& w = world::get();
  w.mkdir("/jffs/log", 0700);
  rotate(w, "/jffs/log/messages.old", "/jffs/log/messages.old.old");
  rotate(w, kJffsLog, "/jffs/log/messages.old");
  return w.write_file(kJffsLog, "", 0644) == 0;
}

}  // namespace

const char* syslog_deps() { return "syslogd_enable syslogd_rem_ip klogd_enable"; }
const char* syslog_proc() { return "syslogd"; }

void stop_syslog() {
  stop_process("klogd", "kernel log daemon");
  stop_process("syslogd", "syslog daemon");
  // The next start must run whatever the settings say: nothing runs now.
  nvram_delstates(syslog_deps());
}

void start_syslog() {
  stop_syslog();
  if (nvram_match("syslogd_enable", "0")) return;
  update_timezone();
  bool jffs = persistent_log();
  // A remote host as syslogd takes it (HOST[:PORT]); it is the argument of -R, so even a
  // leading "-" cannot make it an option.
  std::string remote = setting_line(kTag, "syslogd_rem_ip");
  std::vector<const char*> argv{"syslogd", "-t", "-Z"};
  if (jffs) argv.insert(argv.end(), {"-b", "5"});
  argv.push_back("-L");
  if (!remote.empty()) argv.insert(argv.end(), {"-R", remote.c_str()});
  if (jffs) argv.insert(argv.end(), {"-O", kJffsLog});
  argv.push_back(nullptr);
  _log_evalpid(argv.data(), nullptr, 0, nullptr);
  if (nvram_invmatch("klogd_enable", "0")) log_eval_va("klogd");
}
