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
#include "core/utils.h"
#include "wireless/wireless.h"
#include "platform/board/build_settings.h"
#include "platform/world/world.h"

namespace {

constexpr int kNvramVersion = 10;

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

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view w : words(text, " \t\n")) out.emplace_back(w);
  return out;
}

// Fields of an entry, empty ones included ("a::c" has three).
std::vector<std::string> split_fields(std::string_view entry, char sep) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = entry.find(sep);
    out.emplace_back(entry.substr(0, at));
    if (at == std::string_view::npos) return out;
    entry.remove_prefix(at + 1);
  }
}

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
std::string rewrite_qos_list(const char* key, const char* value, size_t fields, bool macs) {
  std::string out;
  std::string_view rest(value);
  while (!rest.empty()) {
    size_t bar = rest.find('|');
    std::vector<std::string> w = split_words(rest.substr(0, bar));
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    if (w.empty()) continue;
    if (w.size() + 2 < fields) {
      km_loginfo("nvram", "%s: entry \"%s\" is too short: left out", key, join(w, " ").c_str());
      continue;
    }
    w.resize(fields, "0");
    // The daemons' own entries are made again when they start.
    if (macs && (w[3] == "hostapd" || w[3] == "pppd")) continue;
    if (!out.empty()) out += ' ';
    out += join(w, " ") + " |";
  }
  return out;
}

void rewrite_qos(const char* key, size_t fields, bool macs) {
  const char* v = nvram_safe_get(key);
  if (*v == '\0') return;
  std::string old = v;
  nvram_set(key, rewrite_qos_list(key, old.c_str(), fields, macs));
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
    std::vector<std::string> w = split_fields(eq + 1, ' ');
    std::vector<std::string> kept;
    for (std::string& word : w) {
      if (word.empty()) continue;
      if (rename_ath_word(word)) renamed = true;
      kept.push_back(word);
    }
    if (!renamed) continue;
    nvram_unset(key.c_str());
    nvram_set(newkey.c_str(), join(kept, " "));
  }
  free(buf);
  return true;
}

// Rewrites each blank-separated entry of a key; convert leaves an entry it does not know alone.
template <class F>
void convert_entries(const char* key, F&& convert) {
  const char* v = nvram_safe_get(key);
  if (*v == '\0') return;
  std::vector<std::string> entries = split_words(v);
  bool changed = false;
  for (std::string& e : entries) {
    std::vector<std::string> f = split_fields(e, ':');
    std::string n = convert(f);
    if (!n.empty() && n != e) {
      e = n;
      changed = true;
    }
  }
  if (changed) nvram_set(key, join(entries, " "));
}

void rename_ath_field(std::string& f) {
  if (starts_with(f, "ath")) f = "wlan" + f.substr(3);
}

void convert_v5_entries() {
  convert_entries("bridgesif", [](std::vector<std::string>& f) -> std::string {
    if (f.size() < 3 || f.size() > 6) return {};
    static const char* const fill[] = {"0", "1", "100"};  // fields 3, 4 and 5
    while (f.size() < 6) f.emplace_back(fill[f.size() - 3]);
    rename_ath_field(f[1]);
    return join(f, ">");
  });
  convert_entries("vlan_tags", [](std::vector<std::string>& f) -> std::string {
    if (f.size() != 3) return {};
    rename_ath_field(f[0]);
    return join(f, ">");
  });
  convert_entries("static_route", [](std::vector<std::string>& f) -> std::string {
    if (f.size() != 5) return {};
    rename_ath_field(f[4]);
    return join(f, ":") + ":";
  });
  convert_entries("mdhcpd", [](std::vector<std::string>& f) -> std::string {
    if (f.size() != 5) return {};
    rename_ath_field(f[0]);
    return join(f, ">");
  });
  convert_entries("olsrd_interfaces", [](std::vector<std::string>& f) -> std::string {
    if (f.size() != 10) return {};
    rename_ath_field(f[0]);
    return join(f, ">");
  });
}

// --- Version 6 ------------------------------------------------------------------------------

// VLAN numbers 16 to 31 of the ports moved to the thousands; 18 to 21 were rotated on the way.
std::string renumber_port_vlans(const char* list) {
  std::vector<std::string> out;
  for (std::string& w : split_words(list)) {
    char* end;
    long n = strtol(w.c_str(), &end, 10);
    if (*end == '\0' && !w.empty() && n >= 16 && n <= 31) {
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
  const char* start = nvram_safe_get("dhcp_start");
  size_t n = strlen(start);
  if (n == 0 || n >= 4) return;
  for (const char* p = start; *p; ++p)
    if (!is_digit(*p)) {
      km_loginfo("nvram", "dhcp_start \"%s\" is no host number: left alone", start);
      return;
    }
  int a, b, c;
  if (sscanf(nvram_safe_get("lan_ipaddr"), "%d.%d.%d", &a, &b, &c) != 3) return;
  char full[32];
  snprintf(full, sizeof full, "%d.%d.%d.%s", a, b, c, start);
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
  int tunnels = nvram_geti("oet_tunnels");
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
      km_loginfo("nvram", "settings too large to read whole: radio names not upgraded");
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
      const char* v = nvram_get(key);
      if (v == nullptr) continue;
      std::string old = v;
      nvram_set(key, renumber_port_vlans(old.c_str()));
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
  int radios = brand == 43797 || brand == 46106 ? 2 : getdevicecount();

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

  nvram_set("os_version", "59429");
  nvram_set("os_date", "Jan 31 2025");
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
