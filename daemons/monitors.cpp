// The small monitors: watchdog feeder, process monitor, connection-table notifier, traffic
// counter, temperature limits, reset button, packet queue, time client, message bus and the
// speed-test client with its identity.
#include <string>

#include "core/nvram.h"
#include "core/process.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "daemons/internal.h"
#include "platform/world/world.h"
#include "wan/wan.h"
#include "wireless/wireless.h"

namespace {

// The speed-test service's messaging domain and host, and what the client reports itself as.
constexpr const char* kSpeedDomain = "speedcheck.kelmor.net";
constexpr const char* kSpeedHost = "xmpp.speedcheck.kelmor.net";
constexpr const char* kSpeedClient = "/1.1|8298|kelmor|";

// Starts a daemon by name that puts itself in the background.
void start_daemon(const char* name) {
  const char* argv[] = {name, nullptr};
  _log_evalpid(argv, nullptr, 0, nullptr);
}

// A fresh random UUID from the kernel ("" when it has none to give): 36 characters of hex
// digits and dashes.
std::string fresh_uuid() {
  std::string id;
  if (!world::get().read_file("/proc/sys/kernel/random/uuid", id)) return {};
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  if (id.size() != 36) return {};
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-'))
      return {};
  return id;
}

}  // namespace

void start_watchdog() {
  if (nvram_matchi("disable_watchdog", 1) || pidof("watchdog") > 0) return;
  start_daemon("watchdog");
}
void stop_watchdog() { stop_process("watchdog", "watchdog timer"); }

void start_process_monitor() {
  if (nvram_match("pmonitor_enable", "0")) return;
  start_daemon("process_monitor");
}
void stop_process_monitor() { stop_process("process_monitor", "daemon"); }

const char* notifier_deps() { return "warn_enabled"; }
const char* notifier_proc() { return "notifier"; }
void start_notifier() {
  if (nvram_match("warn_enabled", "1")) start_daemon("notifier");
}
void stop_notifier() { stop_process("notifier", "conntrack notifier"); }

const char* ttraff_deps() { return "ttraff_enable ttraff_iface wan_proto"; }
const char* ttraff_proc() { return "ttraff"; }
void stop_ttraff() {
  stop_process("ttraff", "traffic counter daemon");
  nvram_delstates(ttraff_deps());
}
void start_ttraff() {
  stop_ttraff();
  if (!nvram_matchi("ttraff_enable", 1)) return;
  // Without an interface of its own the counter counts the WAN, and there is none to count when
  // the WAN is off or a radio bridges the router into another network.
  if (nvram_empty("ttraff_iface") && (nvram_match("wan_proto", "disabled") || getWET() != nullptr))
    return;
  start_daemon("ttraff");
}

void start_hwmon() {
  world::World& w = world::get();
  // The sensor takes hundredths of a degree.
  long long max = setting_number("hwmon", "hwmon_temp_max", 0, 200, 0) * 100;
  long long hyst = setting_number("hwmon", "hwmon_temp_hyst", 0, 200, 0) * 100;
  const std::string max_text = std::to_string(max), hyst_text = std::to_string(hyst);
  // The sensor's directory differs between kernel generations; the one that is not there
  // simply takes no write.
  static const struct {
    const char *dir, *stem;
  } layouts[] = {{"/sys/devices/platform/IXP4XX-I2C.0/i2c-adapter:i2c-0/0-0028", "temp"},
                 {"/sys/devices/platform/IXP4XX-I2C.0/i2c-0/0-0028", "temp1"}};
  for (const auto& l : layouts) {
    const std::string base = std::string(l.dir) + "/" + l.stem;
    w.write_sys((base + "_max").c_str(), max_text);
    w.write_sys((base + "_max_hyst").c_str(), hyst_text);
  }
  km_loginfo("hwmon", "successfully started");
}
// The limits stay in the sensor: nothing to undo.
void stop_hwmon() {}

void start_resetbutton() { start_daemon("resetbutton"); }
void stop_resetbutton() { stop_process("resetbutton", "daemon"); }

void start_iptqueue() {
  if (nvram_invmatch("iptqueue_enable", "0")) start_daemon("iptqueue");
}
void stop_iptqueue() { stop_process("iptqueue", "daemon"); }

void stop_ntpc() { stop_process("ntpclient", "Network Time Protocol client"); }

// The message bus stays in the foreground: it is started in the background, or the boot would
// wait on it for ever.
void start_ubus() {
  const char* argv[] = {"ubusd", nullptr};
  int pid = 0;
  _evalpid(argv, nullptr, 0, &pid);
}
void stop_ubus() { stop_process("ubusd", "daemon"); }

void start_speedchecker_init() {
  bool stored = false;
  for (const char* key : {"speedchecker_uuid", "speedchecker_uuid2"}) {
    if (nvram_exists(key)) continue;
    std::string id = fresh_uuid();
    if (id.empty()) continue;
    nvram_set(key, id.c_str());
    stored = true;
  }
  if (stored) nvram_async_commit();
}

void start_speedchecker() {
  start_speedchecker_init();
  if (!nvram_matchi("speedchecker_enable", 1)) return;
  const char* tag = "speedchecker";
  char face[16];
  std::string jid = "SCC_JID=" + setting_line(tag, "speedchecker_uuid") + "@" + kSpeedDomain +
                    kSpeedClient + setting_line(tag, "os_version") + "|";
  std::string srv = std::string("SCC_SRV=") + kSpeedHost;
  std::string stats = std::string("SCC_STATS_IF=") + safe_get_wan_face(face);
  std::string rname = "SCC_RNAME=" + setting_line(tag, "KM_BOARD");
  // The values reach the client as its environment, through env: no shell ever reads them.
  const char* argv[] = {"env",         jid.c_str(), srv.c_str(), stats.c_str(),
                        rname.c_str(), "scc",       nullptr};
  int pid = 0;
  _evalpid(argv, nullptr, 0, &pid);
  km_loginfo(tag, "client started");
}
void stop_speedchecker() { stop_process("scc", "speedchecker"); }
