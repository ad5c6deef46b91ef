// The task scheduler: the job files of /tmp/cron.d that other services depend on, the owner's
// own jobs, and the cron daemon.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/process.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "daemons/internal.h"
#include "platform/world/world.h"
#include "system/timezone.h"

namespace {

constexpr const char* kTag = "cron";
constexpr const char* kJobs = "/tmp/cron.d";
constexpr const char* kAccount = "crontabs:*:0:0:Contab User,,,:/var:/bin/false";
constexpr const char* kAliveScript = "/tmp/hotss_checkalive.sh";
constexpr const char* kAliveUrl = "http://hotss.kelmor.net/up.php";

// The scheduler's account, added once. An append of one short line either lands whole or not
// at all, and it leaves /etc/passwd what it is (a link into the RAM file system stays a link).
void add_account(world::World& w) {
  std::string passwd;
  bool found = w.read_file("/etc/passwd", passwd);
  for (std::string_view line : words(passwd, "\n"))
    if (line.rfind("crontabs:", 0) == 0) return;
  std::string add = found && !passwd.empty() && passwd.back() != '\n' ? "\n" : "";
  add += kAccount;
  add += '\n';
  w.append_file("/etc/passwd", add);
}

// The time fields of a job line, each read from its setting; "" when one of them is unfit
// (logged), so that the job is left out rather than run at a time nobody asked for.
std::string time_fields(std::initializer_list<const char*> keys) {
  std::string out;
  for (const char* key : keys) {
    const char* v = nvram_safe_get(key);
    if (!daemons::cron_field(v)) {
      setting_refused(kTag, key, v, "no cron time field");
      return {};
    }
    out += v;
    out += ' ';
  }
  return out;
}

// A job file is rewritten on every start, or removed when its job is off.
void job_file(world::World& w, const char* name, const std::string& text, bool wanted) {
  std::string path = std::string(kJobs) + "/" + name;
  if (wanted) {
    w.write_file(path.c_str(), text, 0644);
  } else if (w.exists(path.c_str())) {
    w.remove(path.c_str());
  }
}

std::string reconnect_job() {
  if (!nvram_matchi("reconnect_enable", 1)) return {};
  std::string when = time_fields({"reconnect_minutes", "reconnect_hours"});
  return when.empty() ? when : when + "* * * root /sbin/service wan_redial start\n";
}

std::string schedule_job() {
  if (!nvram_matchi("schedule_enable", 1) || !nvram_matchi("schedule_hour_time", 2)) return {};
  std::string m = time_fields({"schedule_minutes", "schedule_hours"});
  std::string d = m.empty() ? m : time_fields({"schedule_weekdays"});
  if (d.empty()) return {};
  return m + "* * " + d + "root /sbin/service run_rc_shutdown start; /sbin/reboot\n";
}

// The peer databases are saved where the PPPoE and PPTP servers read them back at their start.
std::string peer_backup_jobs() {
  std::string text;
  if (nvram_matchi("pppoeserver_enabled", 1))
    text += "1 0,12 * * * root /bin/cp /tmp/pppoe_peer.db /jffs/etc/pppoeserver/\n";
  if (nvram_matchi("pptpd_enable", 1))
    text += "1 0,12 * * * root /bin/cp /tmp/pptp_peer.db /jffs/etc/pptpd/\n";
  return text;
}

// The hourly sign of life to the hosted hotspot service. The request lives in a script of its
// own: cron takes every "%" of a job line for a line break, and the uptime it reports has to be
// the one of the moment the job runs, not of the moment this file was written.
bool write_alive_script() {
  std::string mac = setting_mac(kTag, "wl0_hwaddr");
  for (char& c : mac)
    if (c == ':') c = '-';
  std::string date = nvram_safe_get("os_date");
  for (char& c : date)
    if (c == ' ') c = '-';
  std::string query = std::string("mac=") + daemons::url_encoded(mac) +
                      "&nasid=" + daemons::url_encoded(nvram_safe_get("hotss_operatorid")) + "_" +
                      daemons::url_encoded(nvram_safe_get("hotss_locationid")) +
                      "&os_date=" + daemons::url_encoded(date) + "&install=2&uptime=";
  conf_file script(kTag);
  script.line("#!/bin/sh");
  script.line("uptime=$(uptime | sed -e 's/ /%20/g' -e 's/:/%3A/g' -e 's/,/%2C/g')");
  script.line("exec /usr/bin/wget -q -O /tmp/lastup.html " +
              shell_quote(std::string(kAliveUrl) + "?" + query) + "\"$uptime\"");
  return script.write(kAliveScript, 0700) == 0;
}

std::string alive_job(world::World& w) {
  if (!nvram_matchi("hotss_enable", 1)) {
    if (w.exists(kAliveScript)) w.remove(kAliveScript);
    return {};
  }
  if (!write_alive_script()) return {};
  return std::to_string(daemons::alive_minute(time(nullptr))) + " * * * * root " + kAliveScript +
         "\n";
}

// The owner's own job files, later directories winning over earlier ones and over ours. Each
// directory is listed here (a "*" in an argument vector is no pattern) and its files, but not
// its directories or hidden names, are copied with their modes and times.
void copy_own_jobs(world::World& w) {
  for (const char* dir : {"/tmp/mycron.d", "/jffs/mycron.d", "/mmc/mycron.d"}) {
    std::vector<std::string> names;
    if (w.list_dir(dir, names) != 0) continue;
    std::vector<std::string> files;
    for (const std::string& n : names) {
      std::string path = std::string(dir) + "/" + n;
      if (n[0] != '.' && !w.is_dir(path.c_str())) files.push_back(path);
    }
    if (files.empty()) continue;
    std::vector<const char*> argv{"cp", "-af"};
    for (const std::string& f : files) argv.push_back(f.c_str());
    argv.push_back("/tmp/cron.d/");
    argv.push_back(nullptr);
    _evalpid(argv.data(), nullptr, 0, nullptr);
  }
}

}  // namespace

namespace daemons {

bool cron_field(std::string_view value) {
  if (value.empty() || value.size() > 64) return false;
  for (char c : value)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' ||
          c == ',' || c == '-' || c == '/'))
      return false;
  return true;
}

int alive_minute(time_t now) {
  struct tm t;
  if (localtime_r(&now, &t) == nullptr) return 3;
  return (t.tm_min + 3) % 60;
}

std::string url_encoded(std::string_view value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        strchr("-._~", c) != nullptr) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace daemons

void stop_cron() { stop_process("cron", "daemon"); }

void start_cron() {
  // Off means "leave it alone": a scheduler someone started by hand keeps running.
  if (nvram_match("cron_enable", "0")) return;
  world::World& w = world::get();
  add_account(w);
  stop_cron();
  update_timezone();
  if (!w.exists("/var/spool")) {
    w.mkdir("/var/spool", 0700);
    w.mkdir("/var/spool/cron", 0700);
  }
  w.mkdir(kJobs, 0700);

  job_file(w, "check_ps", "*/2 * * * * root /sbin/check_ps\n", true);
  std::string job = reconnect_job();
  job_file(w, "pppoe_reconnect", job, !job.empty());
  job = schedule_job();
  job_file(w, "check_schedules", job, !job.empty());
  // Written even when empty whenever the flash is there, so that the file tells it was.
  job_file(w, "ppp_peer_backup", peer_backup_jobs(), nvram_matchi("jffs_mounted", 1));
  // The owner's own text, as it stands: line breaks and "%" are cron's syntax and meant. The
  // store holds no NUL byte, so nothing can cut it short on the way.
  const char* own = nvram_safe_get("cron_jobs");
  job_file(w, "cron_jobs", std::string(own) + "\n", *own != '\0');
  job = alive_job(w);
  job_file(w, "hotss_checkalive", job, !job.empty());

  copy_own_jobs(w);
  log_eval_va("cron");
}
