// Settings defaults and migration: nvram start (run-time state of the last boot cleared, older
// settings upgraded), restore_defaults start (reset decision, board interfaces, factory table,
// fixes) and defaults start (an unconditional reset).
#include "system/defaults.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/hooks.h"
#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/board/board.h"
#include "platform/board/build_settings.h"
#include "platform/world/world.h"
#include "wireless/wireless.h"

namespace {

const char kTag[] = "nvram";

constexpr int kNvramVersion = 10;

// EoIP tunnels are numbered from 1 and each is an interface with a few dozen keys of its own;
// no router carries more than a handful. The bound stops a wrong count from filling the store
// (it lives in RAM) with failure states at every boot: 999999999 would be as many writes.
constexpr long long kMaxTunnels = 128;

// The board's interface assignment: applied before the factory table, and wins over it.
const nvram_tuple kBoardInterfaces[] = {
    {"lan_ifname", "br0"},   {"lan_ifnames", "ixp0 wlan0 wlan1 wlan2 wlan3"},
    {"wan_ifname2", "ixp1"}, {"wan_ifname", "ixp1"},
    {"wan_default", "ixp1"}, {"wan_ifnames", "ixp1"},
};

bool board_interface_key(const char* key) {
  for (const nvram_tuple& t : kBoardInterfaces)
    if (strcmp(t.name, key) == 0) return true;
  return false;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// "ath<digit>..." -> "wlan<digit>..." (the radios' names of older firmware).
bool rename_ath_word(std::string& w) {
  if (w.size() < 4 || !starts_with(w, "ath") || !is_digit(w[3])) return false;
  w = "wlan" + w.substr(3);
  return true;
}

// --- svqos_macs and svqos_ips ---------------------------------------------------------------

// Entries of `fields` words, each ended by " |". Older firmware wrote the entries one or two
// words shorter: the missing words are "0". Each entry is taken up to its own "|", so an old
// entry at the end of the list keeps its place.
void rewrite_qos(const char* key, size_t fields, bool macs) {
  if (nvram_empty(key)) return;
  std::string out;
  for (const setting_entry& e : setting_list(kTag, key, " \t\n", "|")) {
    std::vector<std::string> w;
    for (size_t i = 0; i < e.size(); ++i)
      if (e.has(i)) w.push_back(e.field(i));
    if (w.empty()) continue;
    if (w.size() + 2 < fields) {
      e.refuse("is too short");
      continue;
    }
    w.resize(fields, "0");
    // The daemons' own entries are made again when they start.
    if (macs && (w[3] == "hostapd" || w[3] == "pppd")) continue;
    if (!out.empty()) out += ' ';
    out += join(w, " ") + " |";
  }
  nvram_set(key, out);
}

// --- Version 5 ------------------------------------------------------------------------------

// Every key and every word of every value that names an "ath" radio names a "wlan" one.
// false when the store cannot be read whole.
bool rename_ath_keys() {
  int size = nvram_size();
  char* buf = static_cast<char*>(malloc(static_cast<size_t>(size)));
  if (buf == nullptr) return false;
  if (nvram_getall(buf, size) != 0) {
    free(buf);
    return false;
  }
  for (const char* e = buf; *e != '\0'; e += strlen(e) + 1) {
    const char* eq = strchr(e, '=');
    if (eq == nullptr) continue;
    std::string key(e, static_cast<size_t>(eq - e));
    std::string newkey = key;
    bool renamed = false;
    if (key.size() > 3 && starts_with(key, "ath") && is_digit(key[3])) {
      newkey = "wlan" + key.substr(3);
      renamed = true;
    } else if (key.size() > 7 && starts_with(key, "bat_ath") && is_digit(key[7])) {
      newkey = "bat_wlan" + key.substr(7);
      renamed = true;
    }
    // Any value, of any length (scripts, certificates): its words are only looked at, never
    // checked as a list's entries.
    std::string value;
    for (std::string_view word : words(eq + 1, " ")) {
      std::string w(word);
      if (rename_ath_word(w)) renamed = true;
      if (!value.empty()) value += ' ';
      value += w;
    }
    if (!renamed) continue;
    nvram_unset(key.c_str());
    nvram_set(newkey.c_str(), value);
  }
  free(buf);
  return true;
}

// A list of older firmware: entries with fields split at ":", one of them an interface name.
// The new entry has every field, missing ones filled from fill (from min_fields on).
struct v5_format {
  const char* key;
  size_t min_fields, max_fields;
  size_t ifname_field;
  const char* sep;  // between the fields of the new entry
  const char* end;  // after its last field
  const char* const* fill;
};

const char* const kBridgesifFill[] = {"0", "1", "100"};  // fields 3, 4 and 5

// clang-format off
const v5_format kV5Formats[] = {
    {"bridgesif",        3,  6,  1, ">", "",  kBridgesifFill},
    {"vlan_tags",        3,  3,  0, ">", "",  nullptr},
    {"static_route",     5,  5,  4, ":", ":", nullptr},
    {"mdhcpd",           5,  5,  0, ">", "",  nullptr},
    {"olsrd_interfaces", 10, 10, 0, ">", "",  nullptr},
};
// clang-format on

std::string convert_v5_entry(const v5_format& f, const setting_entry& e) {
  std::string out;
  for (size_t i = 0; i < f.max_fields; ++i) {
    std::string field = i < e.size() ? e.field(i) : f.fill[i - f.min_fields];
    if (i == f.ifname_field && starts_with(field, "ath")) field = "wlan" + field.substr(3);
    if (i > 0) out += f.sep;
    out += field;
  }
  return out + f.end;
}

// An entry of another field count is no entry of the old format: it stays as it is, and the
// log says so, since the new readers will not take it either.
void convert_v5_entries() {
  for (const v5_format& f : kV5Formats) {
    std::string out;
    bool changed = false;
    for (const setting_entry& e : setting_list(kTag, f.key, ":", " \t\n")) {
      std::string entry(e.text());
      if (e.size() >= f.min_fields && e.size() <= f.max_fields) {
        entry = convert_v5_entry(f, e);
        changed = true;
      } else {
        km_loginfo(kTag, "%s: \"%s\" has %zu fields, no entry of the older format: not converted",
                   f.key, setting_shown(f.key, e.text()).c_str(), e.size());
      }
      if (!out.empty()) out += ' ';
      out += entry;
    }
    if (changed) nvram_set(f.key, out);
  }
}

// --- Version 6 ------------------------------------------------------------------------------

// VLAN numbers 16 to 31 of the ports moved to the thousands; 18 to 21 were rotated on the way.
std::string renumber_port_vlans(const char* key) {
  std::vector<std::string> out;
  for (const setting_entry& e : setting_list(kTag, key, "", " \t\n")) {
    std::string w(e.text());
    long long n;
    if (parse_number(w, 16, 31, &n)) {
      if (n >= 18 && n <= 21) n = n == 21 ? 18 : n + 1;
      w = std::to_string(n * 1000);
    }
    out.push_back(w);
  }
  return join(out, " ");
}

void set_keys_empty(std::initializer_list<const char*> keys) {
  for (const char* k : keys) nvram_set(k, "");
}

void unset_keys(std::initializer_list<const char*> keys) {
  for (const char* k : keys) nvram_unset(k);
}

// A last octet alone ("100") is completed from the LAN network.
void complete_dhcp_start() {
  std::string start = nvram_safe_get("dhcp_start");
  if (start.empty() || start.size() >= 4) return;
  if (!parse_number(start, 0, 999, nullptr)) {
    setting_refused(kTag, "dhcp_start", start, "no host number");
    return;
  }
  std::string lan = setting_ipv4(kTag, "lan_ipaddr");
  int a, b, c;
  if (sscanf(lan.c_str(), "%d.%d.%d", &a, &b, &c) != 3) return;
  char full[32];
  snprintf(full, sizeof full, "%d.%d.%d.%s", a, b, c, start.c_str());
  nvram_set("dhcp_start", full);
}

}  // namespace

void store_factory_defaults() {
  nvram_tuple* table = load_defaults();
  for (const nvram_tuple* t = table; t->name != nullptr; ++t) nvram_set(t->name, t->value);
  free_defaults(table);
}

// --- Registry rows --------------------------------------------------------------------------

void start_nvram() {
  unset_keys({"wl0_hwaddr", "action_service", "sshd_keyready"});
  set_keys_empty({"wan_get_dns", "openvpn_get_dns", "ddns_change", "wan_get_domain", "ping_ip",
                  "ping_times", "filter_port", "upnp_wan_proto"});
  nvram_seti("filter_id", 1);
  long long tunnels = setting_number(kTag, "oet_tunnels", 0, kMaxTunnels, 0);
  for (int n = 1; n <= tunnels; ++n) nvram_nseti(0, "oet%d_failstate", n);
  char key[32];
  for (int n = 0; n < 1000; ++n) {
    snprintf(key, sizeof key, "forward_port%d", n);
    nvram_unset(key);
  }
  nvram_seti("forward_cur", 0);
  if (check_hw_type() == 6) {
    nvram_seti("opo", 0);
    nvram_seti("ag0", 0);
  }
  for (int n = 1; n <= 4; ++n)
    if (nvram_nmatch("full", "svqos_port%dbw", n)) nvram_nset("FULL", "svqos_port%dbw", n);
  for (int n = 0; n <= 7; ++n) {
    snprintf(key, sizeof key, "filter_services%d", n);
    nvram_unset(key);
  }
  for (int n = 1; n <= 20; ++n) {
    snprintf(key, sizeof key, "tod%d_enabled", n);
    nvram_unset(key);
  }
  unset_keys(
      {"3gcontrol", "3gdata", "wan_3g_mode", "wan_3g_signal", "wan_3g_status", "wan_3g_imsi"});
  for (const char* k : {"openvpn_lzo", "openvpncl_lzo"}) {
    if (nvram_match(k, "0"))
      nvram_set(k, "no");
    else if (nvram_match(k, "1"))
      nvram_set(k, "adaptive");
  }
  unset_keys({"vdsl_state", "fromvdsl", "do_reboot"});
  nvram_seti("auth_time", 0);
  nvram_set("dist_type", "std");
  if (nvram_empty("hopseq") || nvram_empty("hopdwell")) {
    nvram_seti("hopdwell", 1000);
    nvram_seti("hopseq", 0);
  }
  nvram_unset("lasthour");
  bool known_aqd = false;
  for (const char* q : {"codel", "fq_codel", "fq_codel_fast", "pie", "cake"})
    if (nvram_match("svqos_aqd", q)) known_aqd = true;
  if (!known_aqd) nvram_set("svqos_aqd", "sfq");
  rewrite_qos("svqos_macs", 6, true);
  rewrite_qos("svqos_ips", 5, false);

  if (nvram_geti("nvram_ver") < 5) {
    nvram_seti("block_multicast", 1);
    // The version goes up only once the walk is done: a walk that could not run is tried
    // again on the next boot.
    if (!rename_ath_keys()) {
      km_loginfo(kTag, "settings too large to read whole: radio names not upgraded");
      return;
    }
    convert_v5_entries();
    nvram_seti("nvram_ver", 5);
    nvram_async_commit();
  }
  if (nvram_geti("nvram_ver") < 6) {
    nvram_seti("nvram_ver", 6);
    nvram_seti("portvlan_count", 16);
    for (int n = 0; n <= 6; ++n) {
      snprintf(key, sizeof key, "port%dvlans", n);
      if (nvram_get(key) == nullptr) continue;
      nvram_set(key, renumber_port_vlans(key));
    }
    nvram_set("portvlanlist", "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15");
  }
  if (nvram_geti("nvram_ver") < 7) {
    nvram_seti("nvram_ver", 7);
    nvram_set("wifi_display", "wlan0");
  }
  if (nvram_geti("nvram_ver") < 9) nvram_seti("nvram_ver", 9);
  if (nvram_geti("nvram_ver") == 9) {
    nvram_seti("nvram_ver", kNvramVersion);
    for (int n = 0; n <= 6; ++n) {
      snprintf(key, sizeof key, "port%dvlans", n);
      nvram_unset(key);
    }
    nvram_seti("vlans", 0);
    nvram_commit();
  }
}

void start_restore_defaults() {
  nvram_tuple* table = load_defaults();
  bool reset = nvram_invmatch("sv_restore_defaults", "0");
  if (nvram_match("product_name", "INSPECTION")) {
    nvram_unset("product_name");
    reset = true;
  }
  if (!nvram_exists("router_name")) reset = true;
  if (reset) nvram_clear();

  // After the erase, not before: a reset store needs its limits as much as any other.
  nvram_default_get("ip_conntrack_tcp_timeouts", "3600");
  long long free_mem = get_mem_free();
  nvram_default_get("ip_conntrack_max", free_mem > 268435456LL  ? "65536"
                                        : free_mem > 67108864LL ? "32768"
                                                                : "4096");
  nvram_default_get("sshd_rw", get_mem_total() > 134217728LL ? "262144" : "24576");

  int brand = getRouterBrand();
  int radios =
      brand == board_code::kTwoRadios || brand == board_code::kTwoRadiosToo ? 2 : getdevicecount();

  run_hook_scripts(".pf");

  for (const nvram_tuple& t : kBoardInterfaces)
    if (reset || !nvram_exists(t.name)) nvram_set(t.name, t.value);

  for (const nvram_tuple* t = table; t->name != nullptr; ++t) {
    if (board_interface_key(t->name) || (!reset && nvram_exists(t->name))) continue;
    nvram_set(t->name, t->value);
    // Settings of radios this board does not have stay out of the store.
    std::string_view k(t->name);
    if ((radios <= 1 && (starts_with(k, "wl1_") || starts_with(k, "wl2_"))) ||
        (radios == 2 && starts_with(k, "wl2_")))
      nvram_unset(t->name);
  }
  free_defaults(table);

  if (nvram_empty("http_username") || nvram_match("http_username", "admin")) {
    nvram_set("http_username", KM_FACTORY_USER_HASH);
    nvram_set("http_passwd", KM_FACTORY_PASSWD_HASH);
  }
  if (reset) nvram_set("lan_ipaddr", "192.168.1.1");

  nvram_set("os_version", release::kOsVersion);
  nvram_set("os_date", release::kOsDate);
  unset_keys({"shutdown", "cert_running", "probe_working", "probe_blacklist"});

  if (!nvram_exists("overclocking") && nvram_exists("clkfreq")) {
    std::string f = nvram_safe_get("clkfreq");
    f = f.substr(0, std::min(f.find(','), size_t{63}));
    nvram_set("overclocking", f);
  }

  nvram_unset("flash_active");
  for (const char* k : {"service_running", "ntp_success", "wanup", "sysup", "ddns_once"})
    nvram_seti(k, 0);
  unset_keys({"rc_opt_run", "ipv6_get_dns", "ipv6_get_domain", "ipv6_get_sip_name",
              "ipv6_get_sip_servers"});

  complete_dhcp_start();

  if (check_now_boot()) nvram_seti("portprio_support", 0);

  std::vector<std::string> styles;
  world::get().list_dir("/www/style", styles);
  std::string candidate;
  bool style_known = false;
  for (const std::string& s : styles) {
    if (candidate.empty() && s != "pwc") candidate = s.substr(0, 31);
    if (nvram_match("router_style", s.c_str())) style_known = true;
  }
  if (!style_known && !candidate.empty()) {
    nvram_set("router_style", candidate);
    if (!reset) nvram_async_commit();
  }

  if (reset) {
    unset_keys({"ppp_username_1",       "ppp_passwd_1",       "ppp_idletime_1",
                "ppp_demand_1",         "ppp_redialperiod_1", "ppp_service_1",
                "mpppoe_enable",        "mpppoe_dname",       "hsiab_mode",
                "hsiab_provider",       "hsiab_device_id",    "hsiab_device_password",
                "hsiab_admin_url",      "hsiab_registered",   "hsiab_configured",
                "hsiab_register_ops",   "hsiab_session_ops",  "hsiab_config_ops",
                "hsiab_manual_reg_ops", "hsiab_proxy_host",   "hsiab_proxy_port",
                "hsiab_conf_time",      "hsiab_stats_time",   "hsiab_session_time",
                "hsiab_sync",           "hsiab_config",       "artemis_enable",
                "artemis_SVCGLOB",      "artemis_HB_DB",      "artemis_provisioned"});
    setWifiPass();
    nvram_async_commit();
    for (int i = 0; i < 256; ++i) {
      del_wds_wsec(0, i);
      del_wds_wsec(1, i);
    }
  }
}

void start_defaults() {
  km_console("restore nvram to defaults\n");
  nvram_clear();
  store_factory_defaults();
  nvram_commit();
}
