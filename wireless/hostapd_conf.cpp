// The access-point daemon's files, "/tmp/<radio>_hostap.conf": one per radio, the radio header
// and the section of the first network (interface=), then a bss= section for every further
// network of the radio; the MAC filter lists; the `vhtcaps` tool.
//
// The file holds pass phrases and RADIUS secrets, so it is written with mode 0600. hostapd
// refuses a whole file for one line it cannot read, and with it every radio it serves: a
// network whose settings would do that is logged and left out, and a file is handed on only
// when its first section was written in this pass.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "lan/bridges.h"
#include "platform/wireless/wifi.h"
#include "platform/world/world.h"
#include "wireless/hostapd_channel.h"
#include "wireless/internal.h"
#include "wireless/radio_pass.h"

namespace {

constexpr const char* kTag = "hostapd";
constexpr const char* kDefaultSsid = "kelmor";
constexpr size_t kSsidMax = 32;  // bytes, as 802.11 and hostapd take it
// Boards whose vif addresses count up in the last byte of the radio's address.
constexpr int kBoardsCountingUp[] = {0x101101, 0x102101};

// Time zones for the time advertisement: the zone names the settings hold and their POSIX
// strings, which is what stations read. The first is the one an unknown name gets.
struct zone {
  const char* name;
  const char* posix;
};
constexpr zone kZones[] = {
    {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/Amsterdam", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/Paris", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/Rome", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/Madrid", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/Vienna", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/Zurich", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/Warsaw", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/Stockholm", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/London", "GMT0BST,M3.5.0/1,M10.5.0"},
    {"Europe/Dublin", "IST-1GMT0,M10.5.0,M3.5.0/1"},
    {"Europe/Lisbon", "WET0WEST,M3.5.0/1,M10.5.0"},
    {"Europe/Athens", "EET-2EEST,M3.5.0/3,M10.5.0/4"},
    {"Europe/Helsinki", "EET-2EEST,M3.5.0/3,M10.5.0/4"},
    {"Europe/Kiev", "EET-2EEST,M3.5.0/3,M10.5.0/4"},
    {"Europe/Istanbul", "<+03>-3"},
    {"Europe/Moscow", "MSK-3"},
    {"America/New_York", "EST5EDT,M3.2.0,M11.1.0"},
    {"America/Chicago", "CST6CDT,M3.2.0,M11.1.0"},
    {"America/Denver", "MST7MDT,M3.2.0,M11.1.0"},
    {"America/Phoenix", "MST7"},
    {"America/Los_Angeles", "PST8PDT,M3.2.0,M11.1.0"},
    {"America/Anchorage", "AKST9AKDT,M3.2.0,M11.1.0"},
    {"Pacific/Honolulu", "HST10"},
    {"America/Sao_Paulo", "<-03>3"},
    {"America/Mexico_City", "CST6"},
    {"Asia/Tokyo", "JST-9"},
    {"Asia/Shanghai", "CST-8"},
    {"Asia/Hong_Kong", "HKT-8"},
    {"Asia/Singapore", "<+08>-8"},
    {"Asia/Kolkata", "IST-5:30"},
    {"Asia/Dubai", "<+04>-4"},
    {"Australia/Sydney", "AEST-10AEDT,M10.1.0,M4.1.0/3"},
    {"Australia/Perth", "AWST-8"},
    {"Pacific/Auckland", "NZST-12NZDT,M9.5.0,M4.1.0/3"},
    {"Africa/Johannesburg", "SAST-2"},
    {"UTC", "UTC0"},
    {nullptr, nullptr},
};

const char* zone_posix(std::string_view name) {
  for (const zone* z = kZones; z->name != nullptr; ++z)
    if (name == z->name) return z->posix;
  return kZones[0].posix;
}

// The signal settings' value for "no threshold".
constexpr long long kSignalOff = -128;

// A file whose first section this process wrote (its host path, so that each sandbox root counts
// apart), and the signal floor that section set for the whole radio.
struct opened_file {
  std::string host;
  long long floor = kSignalOff;
};
std::vector<opened_file>& opened() {
  static std::vector<opened_file> files;
  return files;
}
const opened_file* find_opened(const std::string& host) {
  for (const opened_file& o : opened())
    if (o.host == host) return &o;
  return nullptr;
}
void forget(const std::string& host) {
  std::vector<opened_file>& v = opened();
  for (size_t i = v.size(); i-- > 0;)
    if (v[i].host == host) v.erase(v.begin() + static_cast<long>(i));
}

const char* raw(const char* fmt, const char* ifname) {
  return nvram_safe_get(nkey(fmt, ifname).c_str());
}
bool is(const char* fmt, const char* ifname, const char* text) {
  return strcmp(raw(fmt, ifname), text) == 0;
}
long long number(const char* fmt, const char* ifname, long long lo, long long hi, long long def) {
  return setting_number(kTag, nkey(fmt, ifname), lo, hi, def);
}
int flag(const char* fmt, const char* ifname) { return is(fmt, ifname, "1") ? 1 : 0; }
// "%s_bridged" 1, or unset: the radio pass puts such an interface into its bridge.
bool bridged(const char* ifname) {
  return is("%s_bridged", ifname, "1") || !*raw("%s_bridged", ifname);
}

bool regulatory_override(const char* radio) {
  return issuperchannel() && is("%s_regulatory", radio, "0") && is("%s_fwtype", radio, "kelmor");
}

std::string mac_text(const unsigned char m[6]) {
  char buf[18];
  snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

// The section's BSSID: the radio's base address for the main network, a vif's own address or
// one derived from the base for the others; "" when no address is known.
std::string bssid_of(const char* radio, const char* S, int vap) {
  std::string base;
  if (nvram_match("mac_clone_enable", "1") && strcmp(radio, "wlan0") == 0) {
    std::string clone = setting_mac(kTag, "def_whwaddr");
    if (clone != "00:00:00:00:00:00") base = clone;
  }
  if (base.empty()) base = setting_mac(kTag, nkey("%s_hwaddr", radio));
  unsigned char b[6];
  if (base.empty()) {
    if (wl_hwaddr(radio, b) != 0) return {};
    base = mac_text(b);
  } else {
    unsigned v[6];
    sscanf(base.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(v[i]);
  }
  if (vap == 0) return base;
  std::string own = setting_mac(kTag, nkey("%s_hwaddr", S));
  if (!own.empty()) return own;
  const int brand = getRouterBrand();
  if (brand == kBoardsCountingUp[0] || brand == kBoardsCountingUp[1]) {
    b[0] |= 0x02;
    b[5] = static_cast<unsigned char>(b[5] + (vap & 0x0F));
  } else {
    b[0] ^= static_cast<unsigned char>(((vap - 1) * 4) | 0x02);
  }
  return mac_text(b);
}

// The MAC filter of a section: the list file and the lines that name it. A word that is no
// MAC address is logged and left out (hostapd would refuse the whole file for it).
void setMacFilter(conf_file& f, const char* S) {
  km_debug(2, "mac80211: start %s", "setMacFilter");
  const bool deny = is("%s_macmode", S, "deny"), allow = is("%s_macmode", S, "allow");
  if (deny || allow) {
    std::string path = nkey(deny ? "/tmp/%s_deny" : "/tmp/%s_accept", S);
    f.line((deny ? "deny_mac_file=" : "accept_mac_file=") + path);
    f.line(deny ? "macaddr_acl=0" : "macaddr_acl=1");
    std::string key = nkey("%s_maclist", S);
    conf_file list(kTag);
    for (std::string_view w : words(nvram_safe_get(key.c_str()))) {
      char mac[18];
      if (normalise_mac(w, mac))
        list.line(mac);
      else
        setting_refused(kTag, key, w, "a word that is no MAC address");
    }
    list.write(path.c_str(), 0644);
  }
  km_debug(2, "mac80211: leave %s", "setMacFilter");
}

// The OWE network an open network points its stations to: one of the radio's enabled vifs
// that runs OWE.
std::string owe_transition(const char* radio, const char* S) {
  std::string name = setting_ifname(kTag, nkey("%s_owe_ifname", S));
  if (name.empty()) return {};
  for (std::string_view v : words(raw("%s_vifs", radio))) {
    std::string vif(v);
    if (vif == name && !is("%s_net_mode", vif.c_str(), "disabled") &&
        !is("%s_mode", vif.c_str(), "disabled") && is("%s_owe", vif.c_str(), "1"))
      return name;
  }
  return {};
}

void wnm_lines(conf_file& f, const char* S) {
  f.line(nkey("wnm_sleep_mode=%d", flag("%s_wnm_sleep_mode", S)));
  f.line(nkey("wnm_sleep_mode_no_keys=%d", flag("%s_wnm_sleep_mode_no_keys", S)));
  f.line(nkey("bss_transition=%d", flag("%s_bss_transition", S)));
  if (is("%s_proxy_arp", S, "1") && bridged(S)) {
    f.line("ap_isolate=1");
    f.line("proxy_arp=1");
  } else {
    f.line("proxy_arp=0");
  }
  if (is("%s_time_advertisement", S, "1")) {
    f.line("time_advertisement=2");
    f.line(std::string("time_zone=") + zone_posix(raw("%s_time_zone", S)));
  } else {
    f.line("time_advertisement=0");
  }
}

// The signal thresholds of a network. hostapd ignores the probes of a station heard below the
// floor and turns its association away; it holds one floor for the whole radio, so the first
// section sets it from its network's "%s_connect" (floor, for the sections after it) and a later
// network that asks for another is logged. Dropping a station whose signal falls below
// "%s_stay" later on is not in this hostapd.
void signal_lines(conf_file& f, const char* S, bool fresh, long long& floor) {
  long long connect = signed_setting(kTag, nkey("%s_connect", S), -128, 0, kSignalOff);
  if (fresh) {
    floor = connect;
    if (connect != kSignalOff) {
      f.line(nkey("rssi_reject_assoc_rssi=%lld", connect));
      f.line(nkey("rssi_ignore_probe_request=%lld", connect));
    }
  } else if (connect != floor) {
    km_loginfo(kTag,
               "%s: a signal floor of its own (%s_connect %lld) is not supported by this hostapd, "
               "which holds the radio's first network's (%lld) for all: left out",
               S, S, connect, floor);
  }
  long long stay = signed_setting(kTag, nkey("%s_stay", S), -128, 0, kSignalOff);
  if (stay != kSignalOff)
    km_loginfo(kTag,
               "%s: dropping stations heard below %lld dBm (%s_stay) is not supported by this "
               "hostapd: left out",
               S, stay, S);
}

// The lines of one section after the header; false when the network must be left out. floor:
// the radio's signal floor (signal_lines).
bool write_section(conf_file& f, const char* radio, const char* S, bool fresh, int vap,
                   const hostapd_channel& ch, long long& floor) {
  std::string ssid_key = nkey("%s_ssid", S);
  std::string_view ssid = nvram_safe_get(ssid_key.c_str());
  if (ssid.empty()) ssid = kDefaultSsid;
  if (ssid.size() > kSsidMax) {
    setting_refused(kTag, ssid_key, ssid, "no SSID (1 to 32 bytes)");
    km_loginfo(kTag, "%s: network left out", S);
    return false;
  }
  f.line(std::string(fresh ? "interface=" : "bss=") + S);
  f.line(nkey("multicast_to_unicast=%d", flag("%s_m2u", S)));
  const bool qam = has_qam256(S) && has_2ghz(S) && (ch.width < 80 || regulatory_override(radio)) &&
                   is("%s_turbo_qam", radio, "1");
  if (fresh && qam) {
    f.line("vht_capab=" + ch.vhtcaps);
    f.line("ieee80211ac=1");
    write_vht_oper(f, ch);
  }
  if (qam) f.line("vendor_vht=1");
  if (vap == 0) f.line(nkey("preamble=%lld", number("%s_preamble", S, 0, 1, 1)));
  f.line(nkey("disassoc_low_ack=%lld", number("%s_d_lowack", S, 0, 1, 1)));
  if (is("%s_mode", S, "wdsap") || is("%s_mode", S, "apup")) f.line("wds_sta=1");
  // The four-address stations are served; their bringing up an access point of their own is not.
  if (is("%s_mode", S, "apup"))
    km_loginfo(kTag, "%s: mode apup is not supported by this hostapd: left out, served as wdsap",
               S);
  f.line(nkey("wmm_enabled=%lld", number("%s_wmm", S, 0, 1, 1)));
  if (has_uapsd(S))
    f.line(nkey("uapsd_advertisement_enabled=%lld", number("%s_uapsd", S, 0, 1, 0)));

  std::string bssid = bssid_of(radio, S, vap);
  if (!bssid.empty()) {
    f.line("bssid=" + bssid);
    nvram_nset(bssid.c_str(), "%s_hwaddr", S);
    fprintf(stderr, "setup %s %s\n", S, bssid.c_str());
  }
  setMacFilter(f, S);

  if (is("%s_ap_isolate", S, "1")) f.line("ap_isolate=1");
  f.line(nkey("ignore_broadcast_ssid=%d", flag("%s_closed", S)));
  f.line(nkey("max_num_sta=%lld", number("%s_maxassoc", S, 0, 2007, 256)));
  f.line(nkey("dtim_period=%lld", number("%s_dtim", S, 1, 255, 2)));
  // In hex: every byte of the name (a line break too) reaches the stations as it is, and none
  // can end the line.
  std::string hex;
  hex_string(ssid, hex);
  f.line("ssid2=" + hex);
  f.line("utf8_ssid=1");
  if (bridged(S)) f.value(nkey("%s_bridged", S), "bridge=", getBridge(S));
  if (!write_section_security(f, S, fresh)) return false;

  signal_lines(f, S, fresh, floor);
  const char* at = raw("%s_at_policy", radio);
  if (strcmp(at, "1") == 0 || strcmp(at, "2") == 0)
    f.line(nkey("airtime_bss_weight=%lld", number("%s_at_weight", S, 0, 65535, 1)));
  if (strcmp(at, "2") == 0)
    f.line(nkey("airtime_bss_limit=%lld", number("%s_at_limit", S, 0, 65535, 0)));
  if (is("%s_rts", S, "1"))
    f.line(nkey("rts_threshold=%lld", number("%s_rtsvalue", S, 0, 65535, 500)));
  std::string owe = owe_transition(radio, S);
  if (!owe.empty()) f.line("owe_transition_ifname=" + owe);
  if (is("%s_80211v", S, "1")) wnm_lines(f, S);
  if (is("%s_80211k", S, "1")) {
    f.line(nkey("rrm_neighbor_report=%d", flag("%s_rrm_neighbor_report", S)));
    f.line(nkey("rrm_beacon_report=%d", flag("%s_rrm_beacon_report", S)));
  }
  if (is("%s_mbo", S, "1")) {
    f.line("mbo=1");
    f.line(
        nkey("mbo_cell_data_conn_pref=%lld", number("%s_mbo_cell_data_conn_pref", S, 0, 255, 0)));
  }
  f.line("");
  // The owner's own hostapd directives for this network, added as they stand: adding them is
  // what the setting is for.
  const char* own = raw("%s_config", S);
  if (*own != '\0') f.text(own);
  f.line("");
  return true;
}

// A section that is not written: a file that was to open with it is removed, so that no file
// of an earlier pass is handed to hostapd.
bool left_out(bool fresh, const std::string& path) {
  if (fresh && world::get().exists(path.c_str())) world::get().remove(path.c_str());
  return false;
}

}  // namespace

bool write_hostapd_conf(const char* radio, bool fresh, int vap) {
  char S[32];
  if (vap == 0 && fresh)
    snprintf(S, sizeof S, "%s", radio);
  else
    snprintf(S, sizeof S, "%s.%d", radio, vap);
  load_crypto_modules(S);
  const std::string path = nkey("/tmp/%s_hostap.conf", radio);
  const std::string host = world::get().host_path(path.c_str());
  if (fresh) forget(host);
  if (is("%s_akm", S, "8021X")) {
    km_loginfo(kTag, "%s: an 8021X network has no access-point section", S);
    return left_out(fresh, path);
  }
  const opened_file* first = fresh ? nullptr : find_opened(host);
  if (!fresh && (first == nullptr || !world::get().exists(path.c_str()))) {
    km_loginfo(kTag, "%s: %s was not opened in this pass, section left out", S, path.c_str());
    return false;
  }
  conf_file f(kTag);
  hostapd_channel ch;
  if (fresh) write_hostapd_header(f, radio, vap > 0, ch);
  long long floor = first != nullptr ? first->floor : kSignalOff;
  if (!write_section(f, radio, S, fresh, vap, ch, floor)) return left_out(fresh, path);
  if (!fresh) return f.append(path.c_str()) == 0;
  if (f.write(path.c_str(), 0600) != 0) return false;
  opened().push_back({host, floor});
  return true;
}

int vhtcaps_main(int argc, char** argv) {
  if (argc < 2 || wifi_radio_of(argv[1]) < 0) {
    fprintf(stderr, "usage: vhtcaps <radio interface>\n");
    return 1;
  }
  printf("%s: caps = %s\n", argv[0], hostapd_vhtcaps(argv[1], radio_width(argv[1])).c_str());
  return 0;
}
