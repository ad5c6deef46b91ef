// The smaller wireless services: the band-steering daemon and its configuration, the 802.11s
// mesh parameters, the security LEDs, the client bridge's relay and the wland daemon.
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/process.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "lan/bridges.h"
#include "platform/world/world.h"
#include "wireless/if_keys.h"
#include "wireless/internal.h"
#include "wireless/wireless.h"

namespace {

constexpr const char* kTag = "wireless";

// A JSON string: the value in double quotes, with '"', '\' and control characters escaped, so
// that a network name can never end the string or the object.
void json_string(std::string_view value, std::string& out) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// The vifs of a radio, by name; a word that is no interface name is logged and left out.
std::vector<std::string> vifs_of(int radio) {
  std::vector<std::string> out;
  std::string key = nkey("wlan%d_vifs", radio);
  for (const setting_entry& e : setting_list(kTag, key.c_str(), "", " ")) {
    const char* name = e.ifname(0);
    if (name != nullptr) out.emplace_back(name);
  }
  return out;
}

// --- Band steering ----------------------------------------------------------------------------

struct usteer_member {
  const char* name;
  int def;
  bool boolean;
};

// The daemon's configuration members in the order it is given them; each from usteer_<name>.
constexpr usteer_member kUsteer[] = {
    {"debug_level", 1, false},
    {"ipv6", 0, true},
    {"local_mode", 0, true},
    {"sta_block_timeout", 30000, false},
    {"local_sta_timeout", 120000, false},
    {"local_sta_update", 1000, false},
    {"max_neighbor_reports", 6, false},
    {"max_retry_band", 6, false},
    {"seen_policy_timeout", 30000, false},
    {"measurement_report_timeout", 120000, false},
    {"load_balancing_threshold", 0, false},
    {"band_steering_threshold", 0, false},
    {"remote_update_interval", 1000, false},
    {"remote_node_timeout", 50, false},
    {"assoc_steering", 0, true},
    {"min_connect_snr", 0, false},
    {"min_snr", 15, false},
    {"min_snr_kick_delay", 5000, false},
    {"steer_reject_timeout", 60000, false},
    {"roam_process_timeout", 5000, false},
    {"roam_scan_snr", 20, false},
    {"roam_scan_tries", 6, false},
    {"roam_scan_timeout", 60000, false},
    {"roam_scan_interval", 15000, false},
    {"roam_trigger_snr", 15, false},
    {"roam_trigger_interval", 180000, false},
    {"roam_kick_delay", 100, false},
    {"signal_diff_threshold", 12, false},
    {"initial_connect_delay", 0, false},
    {"load_kick_enabled", 0, true},
    {"load_kick_threshold", 75, false},
    {"load_kick_delay", 10000, false},
    {"load_kick_min_clients", 10, false},
    {"load_kick_reason_code", 5, false},
    {"band_steering_interval", 120000, false},
    {"band_steering_min_snr", 20, false},
    {"link_measurement_interval", 30000, false},
    {"budget_5ghz", 5, false},
    {"prefer_5ghz", 0, true},
    {"prefer_he", 0, true},
};

// Waits (up to 10 s, as ubus itself does) for a ubus object to appear.
void ubus_wait_for(const std::string& object) {
  const char* argv[] = {"ubus", "-t", "10", "wait_for", object.c_str(), nullptr};
  _evalpid(argv, nullptr, 15, nullptr);
}

// A network that takes part in band steering: its hostapd is waited for and its name joins the
// list once.
void add_steered(const std::string& ifname, std::vector<std::string>& names) {
  ubus_wait_for("hostapd." + ifname);
  std::string ssid = setting_line(kTag, nkey("%s_ssid", ifname.c_str()));
  if (ssid.empty()) return;
  for (const std::string& n : names)
    if (n == ssid) return;
  names.push_back(ssid);
}

std::string usteer_config(const std::vector<std::string>& names) {
  std::string j = "{\"syslog\": true";
  for (const usteer_member& m : kUsteer) {
    std::string key = std::string("usteer_") + m.name;
    j += ",\"";
    j += m.name;
    j += "\": ";
    if (m.boolean) {
      const char* v = nvram_safe_get(key.c_str());
      bool on = *v == '\0' ? m.def != 0 : std::string_view(v) != "0";
      if (std::string_view(m.name) == "ipv6") on = on && nvram_match("ipv6_enable", "1");
      j += on ? "true" : "false";
    } else {
      j += std::to_string(setting_signed(kTag, key, INT_MIN, INT_MAX, m.def));
    }
  }
  j += ",\"interfaces\": [\"br0\"],\"ssid_list\": [";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) j += ',';
    json_string(names[i], j);
  }
  j += "],\"event_log_types\": "
       "[\"auth_req_deny\",\"assoc_req_deny\",\"load_kick_client\",\"signal_kick\"]} ";
  return j;
}

// --- Mesh parameters --------------------------------------------------------------------------

struct mesh_param {
  const char* name;
  long long def, lo, hi;
};

constexpr long long kU32 = 4294967295LL;
// In the order they are set; the names as iw takes them.
constexpr mesh_param kMesh[] = {
    {"mesh_fwding", 1, 0, 1},
    {"mesh_retry_timeout", 100, 1, 255},
    {"mesh_confirm_timeout", 100, 1, 255},
    {"mesh_holding_timeout", 100, 1, 255},
    {"mesh_max_peer_links", 3, 0, 255},
    {"mesh_max_retries", 3, 0, 16},
    {"mesh_ttl", 5, 1, 255},
    {"mesh_element_ttl", 3, 1, 255},
    {"mesh_auto_open_plinks", 1, 0, 1},
    {"mesh_hwmp_max_preq_retries", 2, 0, 255},
    {"mesh_path_refresh_time", 1000, 0, kU32},
    {"mesh_min_discovery_timeout", 100, 1, 65535},
    {"mesh_hwmp_active_path_timeout", 5000, 0, kU32},
    {"mesh_hwmp_preq_min_interval", 10, 1, 65535},
    {"mesh_hwmp_net_diameter_traversal_time", 50, 1, 65535},
    {"mesh_hwmp_rootmode", 0, 0, 4},
    {"mesh_hwmp_rann_interval", 5000, 1, 65535},
    {"mesh_gate_announcements", 0, 0, 1},
    {"mesh_sync_offset_max_neighor", 10, 0, kU32},
    {"mesh_rssi_threshold", -80, -255, 0},
    {"mesh_hwmp_active_path_to_root_timeout", 6000, 0, kU32},
    {"mesh_hwmp_confirmation_interval", 5000, 1, 65535},
    {"mesh_power_mode", 0, 0, 0},  // a word, below
    {"mesh_awake_window", 10, 0, 65535},
    {"mesh_plink_timeout", 0, 0, kU32},
    {"mesh_nolearn", 0, 0, 1},
    {"mesh_connected_to_gate", 0, 0, 1},
    {"mesh_connected_to_as", 0, 0, 1},
};

std::string mesh_power_mode(const std::string& ifname) {
  std::string key = nkey("%s_mesh_power_mode", ifname.c_str());
  std::string_view v = nvram_safe_get(key.c_str());
  if (v.empty()) return "active";
  for (const char* mode : {"active", "light", "deep"})
    if (v == mode) return mode;
  setting_refused(kTag, key, v, "no power mode");
  return "active";
}

// The kernel takes mesh parameters only from an interface that has joined its mesh; until the
// supplicant has done so (a scan and the SAE exchange come first) every one is refused. The
// first is tried again every second, up to kMeshJoinWaitS seconds; the others follow it.
constexpr int kMeshJoinWaitS = 30;

std::string mesh_value(const std::string& ifname, const mesh_param& p) {
  if (std::string_view(p.name) == "mesh_power_mode") return mesh_power_mode(ifname);
  return std::to_string(
      setting_signed(kTag, nkey("%s_%s", ifname.c_str(), p.name), p.lo, p.hi, p.def));
}

void set_mesh_params(const std::string& ifname) {
  km_debug(2, "mac80211: start %s", "set_mesh_params");
  bool first = true;
  for (const mesh_param& p : kMesh) {
    std::string value = mesh_value(ifname, p);
    const char* dev = ifname.c_str();
    if (!first) {
      eval_va("iw", "dev", dev, "set", "mesh_param", p.name, value.c_str());
      continue;
    }
    first = false;
    int waited = 0;
    while (eval_va_silence("iw", "dev", dev, "set", "mesh_param", p.name, value.c_str()) != 0) {
      if (waited++ == kMeshJoinWaitS) {
        km_loginfo(kTag, "%s has not joined its mesh: its mesh parameters are not set", dev);
        km_debug(2, "mac80211: leave %s", "set_mesh_params");
        return;
      }
      world::get().sleep_ms(1000);
    }
  }
  km_debug(2, "mac80211: leave %s", "set_mesh_params");
}

// --- Security LEDs -----------------------------------------------------------------------------

// The network asks for security: an encrypting or authenticating word in "%s_akm", or WEP.
bool secured(const std::string& ifname) {
  static const char* const kWords[] = {
      "psk",  "psk2",     "psk3",     "owe",         "psk2-sha256", "wpa", "wpa2",
      "wpa3", "wpa3-128", "wpa3-192", "wpa2-sha256", "wpa2-sha384", "wep"};
  for (const char* w : kWords)
    if (akm_has(ifname.c_str(), w)) return true;
  return false;
}

// --- Relay -----------------------------------------------------------------------------------

const char* relay_address(const std::string& key, std::string& out, const char* what) {
  out = setting_ipv4(kTag, key);
  if (out.empty()) km_loginfo(kTag, "relayd not started: %s has no %s", key.c_str(), what);
  return out.empty() ? nullptr : out.c_str();
}

}  // namespace

void start_usteer() {
  std::vector<std::string> names;
  int radios = getdevicecount();
  for (int i = 0; i < radios; ++i) {
    std::string radio = "wlan" + std::to_string(i);
    if (if_is(radio, "net_mode", "disabled") || if_is(radio, "mode", "disabled")) continue;
    // Steering needs neighbour reports (802.11k) and transition requests (802.11v).
    if (!if_is(radio, "80211k", "1") || !if_is(radio, "80211v", "1")) continue;
    if (if_is(radio, "usteer", "1")) add_steered(radio, names);
    for (const std::string& vif : vifs_of(i)) {
      if (if_is(vif, "mode", "disabled")) continue;
      if (if_is(vif, "80211k", "1") && if_is(vif, "80211v", "1") && if_is(vif, "usteer", "1"))
        add_steered(vif, names);
    }
  }
  if (names.empty()) return;
  std::string config = usteer_config(names);

  // usteerd stays in the foreground: it runs in the background, and the request goes on once its
  // ubus object is there.
  const char* daemon[] = {"usteerd", "-i", "br0", "-s", "-v", "1", nullptr};
  int pid = 0;
  _log_evalpid(daemon, nullptr, 0, &pid);
  ubus_wait_for("usteer");
  eval_va("ubus", "call", "usteer", "set_config", config.c_str());
  if (nvram_match("usteer_debug", "1")) {
    conf_file f(kTag);
    f.text(config);
    f.write("/tmp/usteer.json");
  }
}

void stop_usteer() { stop_process("usteerd", "band steering daemon"); }

int mesh_params_main(int, char**) {
  km_debug(2, "mac80211: start %s", "mesh_params_main");
  world::World& w = world::get();
  int radios = getdevicecount();
  for (int i = 0; i < radios; ++i) {
    std::string radio = "wlan" + std::to_string(i);
    if (if_is(radio, "net_mode", "disabled") || if_is(radio, "mode", "disabled")) continue;
    // The mesh is joined by the supplicant started just before; its parameters take only once
    // the interface is in the mesh.
    w.sleep_ms(3000);
    if (if_is(radio, "mode", "mesh")) set_mesh_params(radio);
    for (const std::string& vif : vifs_of(i))
      if (if_is(vif, "mode", "mesh")) set_mesh_params(vif);
  }
  km_debug(2, "mac80211: leave %s", "mesh_params_main");
  return 0;
}

void start_ses_led_control() {
  led_control(17, 1);
  led_control(18, 1);
  int radios = getdevicecount();
  for (int i = 0; i < radios; ++i) {
    std::string radio = "wlan" + std::to_string(i);
    if (if_is(radio, "net_mode", "disabled")) continue;
    if (is_ap_mode(if_mode(radio)) && secured(radio)) security_led(radio.c_str(), 0);
    // A vif that is switched off serves no network, secured or not.
    for (const std::string& vif : vifs_of(i))
      if (!if_is(vif, "mode", "disabled") && secured(vif)) security_led(vif.c_str(), 0);
  }
}

void start_stabridge() {
  const char* wet = getWET();
  if (wet == nullptr) return;
  std::string bridge = getBridge(wet);
  if (!ifname_valid(bridge.c_str())) {
    km_loginfo(kTag, "relayd not started: %s has no usable bridge", wet);
    return;
  }
  std::string lan, gw;
  if (relay_address("lan_ipaddr", lan, "IPv4 address") == nullptr) return;
  bool gw_auto = !nvram_match(nkey("%s_relayd_gw_auto", wet).c_str(), "0");
  if (!gw_auto && relay_address(nkey("%s_relayd_gw_ipaddr", wet), gw, "gateway address") == nullptr)
    return;

  bool debug = setting_number(kTag, nkey("%s_relayd_debug", wet), 0, 1, 0) == 1;
  if (!debug) {
    // relayd stays in the foreground.
    std::vector<const char*> argv{"relayd", "-I", bridge.c_str(), "-I", wet};
    if (!gw_auto) argv.insert(argv.end(), {"-G", gw.c_str()});
    argv.insert(argv.end(), {"-L", lan.c_str(), "-D", "-B", nullptr});
    int pid = 0;
    _log_evalpid(argv.data(), nullptr, 0, &pid);
    return;
  }
  // Debugging: its output goes to the system log through a pipe, so this one is a shell line.
  std::string line = "relayd -I " + shell_quote(bridge) + " -I " + shell_quote(wet);
  if (!gw_auto) line += " -G " + shell_quote(gw);
  line += " -L " + shell_quote(lan) + " -D -B -dd 2>&1 |/usr/bin/logger &";
  km_system(line.c_str());
}

void stop_stabridge() { stop_process("relayd", "relay daemon"); }

void stop_wland() { stop_process("wland", "daemon"); }

void start_wland() {
  stop_wland();
  const char* argv[] = {"wland", nullptr};
  int pid = 0;
  _log_evalpid(argv, nullptr, 0, &pid);
}
