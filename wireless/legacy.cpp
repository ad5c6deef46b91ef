// Radios of the older driver family (no mac80211): the radio's parent device "wifi<N>", its
// interfaces made with wlanconfig, the driver's private requests through iwpriv, the
// wireless-extension settings through iwconfig and the knobs under /proc/sys/dev/wifi<N>.
#include "wireless/legacy.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/settings.h"
#include "core/utils.h"
#include "lan/bridges.h"
#include "lan/lan.h"
#include "platform/world/world.h"
#include "wireless/if_keys.h"
#include "wireless/internal.h"

namespace {

constexpr const char* kTag = "wireless";

// The largest interface count of the radios configured so far in this pass: the driver sizes
// its tables once for all of them. Radios go from the highest number down, radio 0 last.
int g_max_vaps = 0;

// A number setting of an interface as the text of its value.
std::string num(std::string_view ifname, const char* name, long long lo, long long hi,
                long long def) {
  return std::to_string(setting_signed(kTag, if_key(ifname, name), lo, hi, def));
}
// "1" when the setting is 1, else "0".
const char* flag(std::string_view ifname, const char* name) {
  return nvram_matchi(if_key(ifname, name).c_str(), 1) ? "1" : "0";
}
// A setting's text, or def when it is unset or empty; for comparisons with fixed words.
std::string word(std::string_view ifname, const char* name, const char* def) {
  const char* v = nvram_safe_get(if_key(ifname, name).c_str());
  return *v ? v : def;
}

template <class... A>
void iwpriv(const std::string& ifname, A... args) {
  eval_va("iwpriv", ifname.c_str(), static_cast<const char*>(args)...);
}
template <class... A>
void iwconfig(const std::string& ifname, A... args) {
  eval_va("iwconfig", ifname.c_str(), static_cast<const char*>(args)...);
}
template <class... A>
void ifconfig_cmd(const std::string& ifname, A... args) {
  eval_va("ifconfig", ifname.c_str(), static_cast<const char*>(args)...);
}

// The client modes of the driver: the interface joins a network.
bool legacy_station(std::string_view mode) {
  return mode_is(mode, {"sta", "wet", "wdssta", "wdssta_mtik"});
}
bool is_wds_mode(std::string_view mode) {
  return mode_is(mode, {"wdssta", "wdsap", "wdssta_mtik"});
}

// The vifs of a radio that are configured at all; a vif whose mode is "disabled" gets no
// interface and no daemon. A word that is no interface name is logged and left out.
std::vector<std::string> legacy_vifs(int radio) {
  std::vector<std::string> out;
  std::string key = nkey("wlan%d_vifs", radio);
  for (const setting_entry& e : setting_list(kTag, key.c_str(), "", " ")) {
    const char* name = e.ifname(0);
    if (name != nullptr && !if_is(name, "mode", "disabled")) out.emplace_back(name);
  }
  return out;
}

// `wlanconfig <if> create wlandev <dev> wlanmode <mode> [nosbeacon]`: access points as "ap",
// clients as "sta", every other mode as "adhoc"; only an access point sends its own beacons.
void create_interface(const std::string& ifname, const std::string& dev, std::string_view mode,
                      bool nosbeacon) {
  const char* wlanmode = mode_is(mode, {"ap", "wdsap"}) ? "ap"
                         : legacy_station(mode)         ? "sta"
                                                        : "adhoc";
  if (nosbeacon)
    eval_va("wlanconfig", ifname.c_str(), "create", "wlandev", dev.c_str(), "wlanmode", wlanmode,
            "nosbeacon");
  else
    eval_va("wlanconfig", ifname.c_str(), "create", "wlandev", dev.c_str(), "wlanmode", wlanmode);
}
void create_vif(const std::string& vif, const std::string& dev) {
  std::string mode = if_mode(vif);
  create_interface(vif, dev, mode, !mode_is(mode, {"ap", "wdsap"}));
  std::string mac = format_hwaddr(vif.c_str());
  if (!mac.empty()) nvram_set(if_key(vif, "hwaddr").c_str(), mac);
}

// The driver's channel shift for a shift of the channel in MHz.
const char* chanshift(std::string_view ifname) {
  switch (setting_signed(kTag, if_key(ifname, "chanshift"), -100, 100, 0)) {
    case 15:
      return "-3";
    case 10:
      return "-2";
    case 5:
      return "-1";
    case -5:
      return "1";
    case -10:
      return "2";
    case -15:
      return "3";
    default:
      return "0";
  }
}

// WMM is forced on while the radio polls its stations.
const char* wmm(std::string_view ifname) {
  return if_is(ifname, "pollingmode", "1") ? "1" : flag(ifname, "wmm");
}

// The channel of the radio: "channel 0" picks one automatically, otherwise the frequency.
void set_channel(const std::string& target, const std::string& radio) {
  long long mhz = setting_number(kTag, if_key(radio, "channel"), 0, 100000, 0);
  if (mhz == 0)
    iwconfig(target, "channel", "0");
  else
    iwconfig(target, "freq", (std::to_string(mhz) + "M").c_str());
}

std::string ssid_of(const std::string& ifname, const char* def) {
  std::string ssid = setting_line(kTag, if_key(ifname, "ssid"));
  return ssid.empty() ? def : ssid;
}

// An interface with its own address instead of a bridge port.
void own_address(const std::string& ifname) {
  ifconfig_cmd(ifname, "mtu", std::to_string(getMTU(ifname.c_str())).c_str());
  ifconfig_cmd(ifname, "txqueuelen", std::to_string(getTXQ(ifname.c_str())).c_str());
  std::string ip = setting_ipv4(kTag, if_key(ifname, "ipaddr"));
  std::string mask = setting_ipv4(kTag, if_key(ifname, "netmask"));
  if (ip.empty() || mask.empty()) {
    km_loginfo(kTag, "%s is not bridged and has no address of its own", ifname.c_str());
    return;
  }
  ifconfig_cmd(ifname, ip.c_str(), "netmask", mask.c_str(), "up");
}
bool bridged(std::string_view ifname) {
  return setting_number(kTag, if_key(ifname, "bridged"), 0, 1, 1) == 1;
}
void into_bridge(const std::string& ifname) {
  ifconfig_cmd(ifname, "0.0.0.0", "up");
  br_add_interface(getBridge(ifname.c_str()).c_str(), ifname.c_str());
}

// The daemon of an interface: a supplicant for the client modes, hostapd for the others;
// "tdma" runs none.
void start_daemon_of(const std::string& ifname) {
  std::string mode = if_mode(ifname);
  if (uses_supplicant(mode))
    write_legacy_supplicant(ifname.c_str(), nullptr);
  else if (!is_station_mode(mode))
    write_legacy_hostapd(ifname.c_str());
}

// The radio's WDS links: interface, enable and peer of link k.
struct wds_link {
  std::string ifname, mac;
};
std::vector<wds_link> wds_links(const std::string& radio) {
  std::vector<wds_link> out;
  for (int k = 1; k <= 10; ++k) {
    std::string base = radio + "_wds" + std::to_string(k);
    std::string ifname = setting_ifname(kTag, base + "_if");
    if (ifname.empty() || nvram_match((base + "_enable").c_str(), "0") ||
        nvram_safe_get((base + "_enable").c_str())[0] == '\0')
      continue;
    std::string mac = setting_mac(kTag, base + "_hwaddr");
    if (!mac.empty()) out.push_back({ifname, mac});
  }
  return out;
}

// The radio's own radio settings and those of every enabled vif (steps that follow the
// interfaces' creation).
void radio_settings(int n, const std::string& dev, const std::string& radio,
                    const std::vector<std::string>& vifs) {
  std::string mode = if_mode(radio);
  auto netmode = [&] {
    if (!vifs.empty()) set_legacy_netmode(radio.c_str(), vifs.front().c_str());
    set_legacy_netmode(radio.c_str(), radio.c_str());
  };
  netmode();
  iwpriv(radio, "bintval", num(radio, "bcn", 1, 65535, 100).c_str());
  iwpriv(radio, "dtim_period", num(radio, "dtim", 1, 255, 2).c_str());
  iwpriv(radio, "wmm", wmm(radio));
  iwpriv(radio, "doth", flag(radio, "doth"));
  set_scanlist(radio.c_str());
  netmode();
  set_legacy_rts(radio.c_str());
  std::string mac = format_hwaddr(radio.c_str());
  if (!mac.empty()) nvram_set(if_key(radio, "hwaddr").c_str(), mac);

  const char* d = dev.c_str();
  long long distance = setting_signed(kTag, nkey("wlan%d_distance", n), -1, 1000000, 500);
  if (if_is(radio, "pollingmode", "1")) {
    set_radio_proc(d, "distance", 100000);
  } else if (distance > 0) {
    set_radio_proc(d, "dynack_count", 0);
    set_radio_proc(d, "distance", static_cast<long>(distance));
  } else {
    // No distance: the driver learns it from the acknowledgements.
    set_radio_proc(d, "distance", 100000);
    set_radio_proc(d, "dynack_count", 20);
  }
  set_radio_proc(d, "csma", setting_signed(kTag, if_key(radio, "csma"), 0, 1, 1));
  set_radio_proc(d, "intmit", setting_signed(kTag, if_key(radio, "intmit"), -1, 1, -1));
  long long immunity = setting_signed(kTag, if_key(radio, "noise_immunity"), -100, 100, 4);
  set_radio_proc(d, "noise_immunity", immunity < 0 ? 4 : static_cast<long>(immunity));
  set_radio_proc(d, "ofdm_weak_det", setting_signed(kTag, if_key(radio, "ofdm_weak_det"), 0, 1, 1));
  if (isEMP(radio.c_str()) && if_is(radio, "cardtype", "1")) set_radio_proc(d, "powerfix", 7);
  set_radio_proc(d, "diversity", setting_signed(kTag, if_key(radio, "diversity"), 0, 1, 0));
  set_radio_proc(d, "rxantenna", setting_signed(kTag, if_key(radio, "rxantenna"), 0, 255, 1));
  set_radio_proc(d, "txantenna", setting_signed(kTag, if_key(radio, "txantenna"), 0, 255, 1));

  iwpriv(radio, "maxassoc", num(radio, "maxassoc", 0, 65535, 256).c_str());
  iwpriv(radio, "channelshift", chanshift(radio));
  if (mode_is(mode, {"wdssta", "wdsap", "wdssta_mtik"})) iwpriv(radio, "wds", "1");
  iwpriv(radio, "wdssep", mode == "wdsap" ? "1" : "0");

  std::string closed = num(radio, "closed", 0, 1, 0);
  for (const std::string& vif : vifs) {
    if (if_is(vif, "net_mode", "disabled")) continue;
    std::string vmode = if_mode(vif);
    iwpriv(vif, "maxassoc", num(vif, "maxassoc", 0, 65535, 256).c_str());
    iwpriv(vif, "channelshift", chanshift(radio));
    set_scanlist(radio.c_str());
    set_legacy_rts(vif.c_str());
    iwpriv(vif, "bgscan", "0");
    if (!legacy_station(vmode)) set_channel(vif, radio);
    iwconfig(vif, "essid", "--", ssid_of(vif, "kelmor_vap").c_str());
    iwpriv(vif, "hide_ssid", num(vif, "closed", 0, 1, 0).c_str());
    iwpriv(vif, "wmm", wmm(vif));
    if (nvram_matchi(if_key(vif, "ap_isolate").c_str(), 1)) iwpriv(vif, "ap_bridge", "0");
    if (is_wds_mode(vmode)) iwpriv(vif, "wds", "1");
    iwpriv(vif, "addmtikie", "1");
    iwpriv(vif, "wdssep", vmode == "wdsap" && !is_bond_slave(vif.c_str()) ? "1" : "0");
  }

  iwpriv(radio, "addmtikie", "1");
  if (nvram_matchi(if_key(radio, "ap_isolate").c_str(), 1)) iwpriv(radio, "ap_bridge", "0");
  if (mode == "infra") {
    std::string cell = setting_mac(kTag, if_key(radio, "cellid"));
    if (!cell.empty()) iwconfig(radio, "ap", cell.c_str());
  }
  std::string ssid = ssid_of(radio, "kelmor");
  iwconfig(radio, "essid", "--", ssid.c_str());
  iwpriv(radio, "hide_ssid", closed.c_str());
  iwpriv(radio, "bgscan", "0");
  iwpriv(radio, "shpreamble",
         setting_number(kTag, if_key(radio, "preamble"), 0, 1, 1) == 1 ? "1" : "0");
  if (mode_is(mode, {"sta", "infra", "wet", "wdssta", "wdssta_mtik"}))
    iwconfig(radio, "essid", "--", ssid.c_str());
  iwconfig(radio, "txpower", (num(radio, "txpwrdbm", 0, 100, 16) + "dBm").c_str());
}

// Addresses and bridges of the radio and its vifs.
void attach_interfaces(const std::string& radio, const std::vector<std::string>& vifs) {
  std::string mode = if_mode(radio);
  if (mode == "wet") ifconfig_cmd(radio, "0.0.0.0", "up");
  if (mode == "sta" || mode == "wet") {
    if (!bridged(radio)) own_address(radio);
  } else if (bridged(radio)) {
    into_bridge(radio);
    ifconfig_cmd(radio, "0.0.0.0", "up");
  } else {
    own_address(radio);
  }
  for (const std::string& vif : vifs) {
    iwpriv(vif, "inact_tick", num(vif, "inact_tick", 1, 86400, 15).c_str());
    iwpriv(vif, "inact", num(vif, "inact", 0, 1000000, 300).c_str());
    if (if_mode(vif) == "sta") continue;
    if (bridged(vif))
      into_bridge(vif);
    else
      own_address(vif);
  }
}

}  // namespace

int set_radio_proc(const char* device, const char* knob, long value) {
  std::string path = std::string("/proc/sys/dev/") + device + "/" + knob;
  // The driver has the knobs it has: a missing one is skipped.
  if (!world::get().exists(path.c_str())) return -1;
  return writeproc(path.c_str(), std::to_string(value).c_str());
}

void configure_single_legacy(int n) {
  std::string dev = "wifi" + std::to_string(n);
  std::string radio = "wlan" + std::to_string(n);
  // A client device's radio joins a network: an access point there is taken for a client.
  if (iscpe() && if_mode(radio) == "ap") nvram_set(if_key(radio, "mode").c_str(), "sta");
  if (if_is(radio, "net_mode", "disabled")) {
    if (n == 0) g_max_vaps = 0;  // the pass is over
    return;
  }

  std::string mode = if_mode(radio);
  std::vector<std::string> vifs = legacy_vifs(n);
  set_radio_proc(dev.c_str(), "pollingmode",
                 setting_signed(kTag, if_key(radio, "pollingmode"), 0, 1, 0));
  g_max_vaps = std::max(g_max_vaps, std::max(4, 1 + static_cast<int>(vifs.size())));
  set_radio_proc(dev.c_str(), "maxvaps", g_max_vaps);
  if (n == 0) g_max_vaps = 0;  // the pass is over

  // An access point first, its vifs hang on it; a client's vifs first, so that the client
  // comes last and sends no beacons of its own beside them.
  std::string lead;
  if (mode_is(mode, {"ap", "wdsap"})) {
    create_interface(radio, dev, mode, false);
    for (const std::string& vif : vifs) create_vif(vif, dev);
    lead = radio;
  } else {
    for (const std::string& vif : vifs) create_vif(vif, dev);
    create_interface(radio, dev, mode, legacy_station(mode) ? !vifs.empty() : true);
    lead = vifs.empty() ? radio : vifs.front();
  }

  radio_settings(n, dev, radio, vifs);
  set_legacy_rates(radio.c_str(), radio.c_str());
  set_legacy_netmode(radio.c_str(), radio.c_str());
  set_legacy_macfilter(radio.c_str());
  for (const std::string& vif : vifs) set_legacy_macfilter(vif.c_str());
  if (!legacy_station(mode)) set_channel(radio, radio);
  iwpriv(radio, "inact_tick", num(radio, "inact_tick", 1, 86400, 15).c_str());
  iwpriv(radio, "inact", num(radio, "inact", 0, 1000000, 300).c_str());

  attach_interfaces(radio, vifs);

  start_daemon_of(radio);
  for (const std::string& vif : vifs) start_daemon_of(vif);

  std::vector<wds_link> links = wds_links(radio);
  for (const wds_link& l : links) {
    iwpriv(lead, "wds_add", l.mac.c_str());
    set_legacy_rates(radio.c_str(), lead.c_str());
  }
  for (auto l = links.rbegin(); l != links.rend(); ++l) ifconfig_cmd(l->ifname, "0.0.0.0", "up");

  if (mode == "infra") {
    // An ad-hoc cell takes its settings when the interface comes up again.
    ifconfig_cmd(radio, "0.0.0.0", "down");
    world::get().sleep_ms(1000);
    ifconfig_cmd(radio, "0.0.0.0", "up");
  }
}

void set_legacy_netmode(const char* keys_if, const char* target) {
  std::string t = target;
  iwpriv(t, "xr", "0");
  std::string nm = word(keys_if, "net_mode", "mixed");
  static const struct {
    const char* net_mode;
    const char* mode;
  } kModes[] = {{"mixed", "0"},   {"b-only", "2"},   {"g-only", "3"}, {"ng-only", "7"},
                {"na-only", "6"}, {"bg-mixed", "3"}, {"a-only", "1"}};
  for (const auto& m : kModes)
    if (nm == m.net_mode) iwpriv(t, "mode", m.mode);
  if (nm == "g-only") iwpriv(t, "pureg", "1");
  if (if_is(keys_if, "channelbw", "40")) {
    if (nm == "g-only") iwpriv(t, "mode", "6");
    if (nm == "a-only") iwpriv(t, "mode", "5");
  } else {
    iwpriv(t, "xr", flag(keys_if, "xr"));
  }
  iwpriv(t, "ff", flag(keys_if, "ff"));
}

namespace {

// A rate in Mbit/s ("13.5") in hundredths; false when the text is no such number.
bool rate_hundredths(std::string_view text, long long* out) {
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot), frac;
  if (dot != std::string_view::npos) frac = text.substr(dot + 1);
  long long w = 0, f = 0;
  if (!parse_number(whole, 0, 100000, &w)) return false;
  if (dot != std::string_view::npos) {
    if (frac.empty() || frac.size() > 2 || !parse_number(frac, 0, 99, &f)) return false;
    if (frac.size() == 1) f *= 10;
  }
  *out = w * 100 + f;
  return true;
}

// A rate setting: its text and its value in hundredths; "0" when unset, unfit ones logged.
long long rate_setting(std::string_view ifname, const char* name, std::string& text) {
  std::string key = if_key(ifname, name);
  text = nvram_safe_get(key.c_str());
  if (text.empty()) text = "0";
  long long v = 0;
  if (rate_hundredths(text, &v)) return v;
  setting_refused(kTag, key, text, "no rate");
  text = "0";
  return 0;
}

bool one_of(long long v, std::initializer_list<long long> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

void set_legacy_rates(const char* keys_if, const char* target) {
  std::string t = target;
  std::string min_text, max_text;
  long long min = rate_setting(keys_if, "minrate", min_text);
  long long max = rate_setting(keys_if, "maxrate", max_text);
  std::string bw = word(keys_if, "channelbw", "20");
  int width = bw == "40" ? 40 : bw == "10" ? 10 : bw == "5" ? 5 : bw == "2" ? 2 : 20;
  bool xr = if_is(keys_if, "xr", "1");
  bool invalid = false;
  if ((width == 20 && !xr) || width == 40)
    invalid = one_of(min, {2700, 150, 200, 300, 450, 900, 1350});
  else if (width == 10)
    invalid = min > 2700 || one_of(min, {150, 200, 1350});
  else if (width == 5)
    invalid = min > 1350;
  else if (width == 2)
    invalid = min > 675;
  if (invalid) {
    // A rate the channel cannot carry would leave the radio without one.
    nvram_set(if_key(keys_if, "minrate").c_str(), "0");
    min = 0;
  }
  if (word(keys_if, "net_mode", "mixed") == "b-only") iwconfig(t, "rate", "11M", "auto");
  if (max > 0) iwpriv(t, "maxrate", max_text.c_str());
  if (min > 0) iwpriv(t, "minrate", min_text.c_str());
}

void set_scanlist(const char* ifname) {
  std::string t = ifname;
  iwpriv(t, "setscanlist", "-ALL");
  std::string key = if_key(ifname, "scanlist");
  std::string list = word(ifname, "scanlist", "default");
  if (list == "default") {
    iwpriv(t, "setscanlist", "+ALL");
    return;
  }
  for (const setting_entry& e : setting_list(kTag, key.c_str(), "", " ")) {
    std::string w(e.text());
    bool plain = w.size() <= 32;
    for (char c : w)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            c == '.' || c == '-' || c == '_'))
        plain = false;
    if (!plain) {
      e.refuse("is no channel of a scan list");
      continue;
    }
    iwpriv(t, "setscanlist", ("+" + w).c_str());
  }
}

void set_legacy_rts(const char* ifname) {
  setRTS(ifname);
  std::string t = ifname;
  std::string prot = word(ifname, "protmode", "");
  if (prot == "None") iwpriv(t, "protmode", "0");
  if (prot == "CTS") iwpriv(t, "protmode", "1");
  if (prot == "RTS/CTS") iwpriv(t, "protmode", "2");
}

void set_legacy_macfilter(const char* ifname) {
  std::string t = ifname;
  iwpriv(t, "maccmd", "3");
  std::string mode = word(ifname, "macmode", "");
  if (mode == "deny")
    iwpriv(t, "maccmd", "2");
  else if (mode == "allow")
    iwpriv(t, "maccmd", "1");
  else
    return;
  std::string key = if_key(ifname, "maclist");
  for (const setting_entry& e : setting_list(kTag, key.c_str(), "", " ")) {
    char mac[18];
    if (!normalise_mac(e.text(), mac)) {
      e.refuse("is no MAC address");
      continue;
    }
    iwpriv(t, "addmac", mac);
  }
}
