// The radio configuration pass: every radio torn down and configured again from the settings,
// the one global authenticator started on the access-point files of all of them, then the
// regulatory domain, transmit power, the second bridge br1 and the router's WDS links. Also the
// radios' LEDs, the small per-interface knobs (HT mode word, RTS threshold, MAC address text)
// and the `vifs` row.
#include <arpa/inet.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "lan/bridges.h"
#include "lan/lan.h"
#include "platform/wireless/wifi.h"
#include "platform/world/world.h"
#include "wireless/internal.h"
#include "wireless/radio_pass.h"

namespace {

constexpr const char* kTag = "wireless";
constexpr int kWdsLinks = 10;

// The radio an interface's LEDs belong to: 0 for wlan0 and its vifs, 1 for wlan1 and its vifs,
// -1 for every other name (wlan10 is radio 10, which has none).
int led_radio(const char* ifname) {
  if (ifname == nullptr || strncmp(ifname, "wlan", 4) != 0) return -1;
  const char* p = ifname + 4;
  if ((p[0] != '0' && p[0] != '1') || (p[1] != '\0' && p[1] != '.')) return -1;
  return p[0] - '0';
}

std::string wlan(int radio) { return "wlan" + std::to_string(radio); }

// `iw reg set 00`, then the country of wlan0_regdomain ("DE" for a name the table lacks).
void set_regdomain() {
  const char* name = nvram_safe_get("wlan0_regdomain");
  const char* iso = getIsoName(*name ? name : "UNITED_STATES");
  eval_va("iw", "reg", "set", "00");
  eval_va("iw", "reg", "set", iso ? iso : "DE");
}

// The broadcast address of addr in netmask; "" when either is no IPv4 address.
std::string broadcast_of(const std::string& addr, const std::string& netmask) {
  in_addr a, m;
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1 || inet_pton(AF_INET, netmask.c_str(), &m) != 1)
    return {};
  a.s_addr |= ~m.s_addr;
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

// The second bridge br1 of radio N, made again from scratch when "wlan%d_br1_enable" is 1.
void second_bridge(int radio) {
  std::string w = wlan(radio);
  nvram_default_get(radio_key(w, "br1_enable").c_str(), "0");
  nvram_default_get(radio_key(w, "br1_ipaddr").c_str(), "0.0.0.0");
  nvram_default_get(radio_key(w, "br1_netmask").c_str(), "255.255.255.0");
  if (!nvram_match(radio_key(w, "br1_enable").c_str(), "1")) return;
  ifconfig("br1", 0, nullptr, nullptr);
  br_del_bridge("br1");
  br_add_bridge("br1");
  br_set_stp_state("br1", getBridgeSTP("br1"));
  br_set_bridge_max_age("br1", getBridgeMaxAge("br1"));
  br_set_bridge_forward_delay("br1", getBridgeForwardDelay("br1"));
  std::string ip = setting_ipv4(kTag, radio_key(w, "br1_ipaddr"));
  std::string mask = setting_ipv4(kTag, radio_key(w, "br1_netmask"));
  if (ip.empty() || ip == "0.0.0.0") return;
  ifconfig("br1", world::IFF_UP_RUNNING, ip.c_str(), mask.c_str());
  br_set_stp_state("br1", getBridgeSTP("br1"));
}

// The router's WDS link interfaces of radio N: routed with their own address (1), ports of br1
// (2) or ports of their own bridge (3).
void wds_links(int radio) {
  std::string w = wlan(radio);
  for (int k = 1; k <= kWdsLinks; ++k) {
    std::string enable_key = nkey("%s_wds%d_enable", w.c_str(), k);
    nvram_default_get(enable_key.c_str(), "0");
    std::string ifname = setting_ifname(kTag, nkey("%s_wds%d_if", w.c_str(), k));
    if (ifname.empty()) continue;
    const char* dev = ifname.c_str();
    ifconfig(dev, 0, nullptr, nullptr);
    switch (setting_number(kTag, enable_key, 0, 3, 0)) {
      case 1: {
        std::string ip = setting_ipv4(kTag, nkey("%s_wds%d_ipaddr", w.c_str(), k));
        std::string mask = setting_ipv4(kTag, nkey("%s_wds%d_netmask", w.c_str(), k));
        std::string bcast = broadcast_of(ip, mask);
        if (bcast.empty()) {
          km_loginfo(kTag, "%s: routed WDS link without an address, left down", dev);
          break;
        }
        eval_va("ifconfig", dev, ip.c_str(), "broadcast", bcast.c_str(), "netmask", mask.c_str(),
                "up");
        break;
      }
      case 2:
        if (!nvram_match(radio_key(w, "br1_enable").c_str(), "1")) break;
        ifconfig(dev, world::IFF_UP_RUNNING, nullptr, nullptr);
        br_add_interface("br1", dev);
        break;
      case 3:
        ifconfig(dev, world::IFF_UP_RUNNING, nullptr, nullptr);
        br_add_interface(getBridge(dev).c_str(), dev);
        break;
      default:
        break;
    }
  }
}

}  // namespace

// --- Shared pieces of the pass ---------------------------------------------------------------

std::string radio_key(const std::string& ifname, const char* name) { return ifname + "_" + name; }

std::string radio_word(const std::string& ifname, const char* name, const char* def) {
  const char* v = nvram_safe_get(radio_key(ifname, name).c_str());
  return *v ? v : def;
}

int radio_width(const std::string& ifname) {
  std::string bw = radio_word(ifname, "channelbw", "20");
  if (bw == "40" || bw == "2040") return 40;
  if (bw == "5") return 5;
  if (bw == "10") return 10;
  if (bw == "80") return 80;
  if (bw == "160") return 160;
  if (bw == "80+80") return 8080;
  return 20;
}

std::string radio_txpower(const std::string& ifname) {
  return std::to_string(setting_number(kTag, radio_key(ifname, "txpwrdbm"), 0, 100, 16) * 100);
}

std::vector<radio_vif> radio_vifs(int radio) {
  std::vector<radio_vif> out;
  std::string key = nkey("wlan%d_vifs", radio);
  const std::string prefix = wlan(radio) + ".";
  const bool numbered = is_mac80211(wlan(radio).c_str());
  int index = 0;
  for (const setting_entry& e : setting_list(kTag, key.c_str(), "", " ")) {
    ++index;
    const char* name = e.ifname(0);
    if (name == nullptr) continue;
    if (numbered && name != prefix + std::to_string(index)) {
      km_loginfo(kTag, "%s: %s stands at place %d, whose interface is %s%d: left out", key.c_str(),
                 name, index, prefix.c_str(), index);
      continue;
    }
    radio_vif v{name, index, radio_word(name, "mode", "ap"), false};
    v.enabled = v.mode != "disabled" && radio_word(name, "net_mode", "mixed") != "disabled";
    out.push_back(std::move(v));
  }
  return out;
}

bool radio_bridged(const std::string& ifname) {
  const char* v = nvram_safe_get(radio_key(ifname, "bridged").c_str());
  return *v == '\0' || strcmp(v, "1") == 0;
}

void radio_own_address(const std::string& ifname) {
  const char* dev = ifname.c_str();
  eval_va("ifconfig", dev, "mtu", std::to_string(getMTU(dev)).c_str());
  eval_va("ifconfig", dev, "txqueuelen", std::to_string(getTXQ(dev)).c_str());
  std::string ip = setting_ipv4(kTag, radio_key(ifname, "ipaddr"));
  std::string mask = setting_ipv4(kTag, radio_key(ifname, "netmask"));
  if (ip.empty() || mask.empty()) {
    km_loginfo(kTag, "%s is not bridged and has no address of its own", dev);
    return;
  }
  eval_va("ifconfig", dev, ip.c_str(), "netmask", mask.c_str(), "up");
}

void radio_attach(const std::string& ifname) {
  if (!radio_bridged(ifname)) {
    radio_own_address(ifname);
    return;
  }
  ifconfig(ifname.c_str(), world::IFF_UP_RUNNING, "0.0.0.0", nullptr);
  br_add_interface(getBridge(ifname.c_str()).c_str(), ifname.c_str());
}

// --- LEDs ------------------------------------------------------------------------------------

void radio_led(const char* ifname, int action) {
  int radio = led_radio(ifname);
  if (radio >= 0) led_control(11 + radio, action);
}

void security_led(const char* ifname, int action) {
  int radio = led_radio(ifname);
  if (radio >= 0) led_control(17 + radio, action);
}

// --- Small knobs ----------------------------------------------------------------------------

std::string format_hwaddr(const char* ifname) {
  unsigned char mac[6];
  if (wl_hwaddr(ifname, mac) < 0) return {};
  char text[32];
  snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
  return text;
}

const char* gethtmode(const char* ifname) {
  km_debug(2, "mac80211: start %s", "gethtmode");
  static const char* const kHtModes[] = {"ng-only",  "na-only",  "n2-only",    "n5-only",
                                         "axg-only", "ac-only",  "acn-mixed",  "ax-only",
                                         "ax6-only", "ax5-only", "xacn-mixed", "mixed"};
  std::string net_mode = radio_word(ifname, "net_mode", "mixed");
  bool ht = false;
  for (const char* m : kHtModes) ht = ht || net_mode == m;
  const char* mode = "NOHT";
  if (ht && !akm_has(ifname, "wep")) {
    switch (radio_width(ifname)) {
      case 8080:
        mode = "80+80MHz";
        break;
      case 160:
        mode = "160MHz";
        break;
      case 80:
        mode = "80MHz";
        break;
      case 40: {
        std::string sb = radio_word(ifname, "nctrlsb", "luu");
        mode = sb == "ull" || sb == "upper" ? "HT40+" : "HT40-";
        break;
      }
      default:
        mode = "HT20";
    }
  }
  km_debug(2, "mac80211: leave %s", "gethtmode");
  return mode;
}

void setRTS(const char* ifname) {
  km_debug(2, "mac80211: start %s", "setRTS");
  std::string dev = ifname;
  nvram_default_get(radio_key(dev, "protmode").c_str(), "None");
  const char* rts = nvram_default_get(radio_key(dev, "rts").c_str(), "0");
  nvram_default_get(radio_key(dev, "rtsvalue").c_str(), "500");
  if (strcmp(rts, "1") == 0) {
    long long value = setting_number(kTag, radio_key(dev, "rtsvalue"), 0, 2347, 500);
    eval_va("iwconfig", ifname, "rts", std::to_string(value).c_str());
  } else {
    eval_va("iwconfig", ifname, "rts", "off");
  }
  km_debug(2, "mac80211: leave %s", "setRTS");
}

// --- The pass ---------------------------------------------------------------------------------

void configure_single(int radio, std::vector<hostapd_handover>& global) {
  std::string w = wlan(radio);
  security_led(w.c_str(), 1);
  if (is_mac80211(w.c_str()))
    configure_single_ath9k(radio, global);
  else
    configure_single_legacy(radio);
  world::get().write_file(nkey("/tmp/wlan%d_configured", radio).c_str(), "");
}

void configure_wifi() {
  world::World& world = world::get();
  start_wifi_drivers();
  const char* sfe = nvram_safe_get("sfe");
  world.write_sys("/proc/sys/dev/nss/general/redirect",
                  strcmp(sfe, "3") == 0 || strcmp(sfe, "5") == 0 ? "1" : "0");
  invalidate_channelcache();
  deconfigure_wifi();

  const int radios = getdevicecount();
  bool mac80211 = false;
  for (int n = 0; n < radios; ++n) mac80211 = mac80211 || is_mac80211(wlan(n).c_str());
  if (mac80211) set_regdomain();
  for (int n = 0; n < radios; ++n) adjust_regulatory(n);

  std::vector<hostapd_handover> global;
  for (int n = radios - 1; n >= 0; --n) {
    world.remove(nkey("/tmp/wlan%d_configured", n).c_str());
    configure_single(n, global);
  }
  // One authenticator for every access-point radio: hostapd refuses all of its files when one
  // is bad, so only files whose main network was written are in the list. It makes the vifs
  // of those files, which only then take their knobs and addresses.
  if (!global.empty()) {
    std::vector<std::string> confs;
    for (const hostapd_handover& h : global) confs.push_back(h.conf);
    start_hostapd(confs, nullptr);
    for (const hostapd_handover& h : global) hostapd_vifs_into_service(h.vifs);
  }

  // The domain is not set a second time here: a new domain reaches the radios while hostapd
  // still brings them up, and a 5 GHz radio whose channel is changed under it fails and takes
  // the whole daemon, every radio's access point with it, down (seen on real radios). The
  // radios take the limits of the domain in force again.
  for (int n = 0; n < radios; ++n) adjust_regulatory(n);
  // The power of each radio on its own phy; the phy number need not be the radio number.
  for (int n = 0; n < radios; ++n) {
    int phy = get_ath9k_phy_idx(n);
    if (phy < 0 || !is_mac80211(wlan(n).c_str())) continue;
    std::string name = "phy" + std::to_string(phy);
    eval_va("iw", "phy", name.c_str(), "set", "txpower", "fixed", radio_txpower(wlan(n)).c_str());
  }
  invalidate_channelcache();
  killall("roaming_daemon", SIGKILL);

  for (int n = 0; n < radios; ++n) second_bridge(n);
  for (int n = 0; n < radios; ++n) wds_links(n);

  char mac[18];
  if (get_hwaddr("wlan0", mac) == 0) nvram_set("wl0_hwaddr", mac);
  std::string lan = setting_ifname(kTag, "lan_ifname");
  if (!lan.empty()) set_lan_hwaddr(lan.c_str());
  // No LED reset follows: no service of this program resets LEDs, and the pass has set the
  // radio and security LEDs of every radio itself.

  for (const char* phy : {"phy0", "phy1", "phy2"})
    world.write_sys(nkey("/sys/kernel/debug/ieee80211/%s/ath11k/ext_rx_stats", phy).c_str(), "1");
}

void start_configurewifi() { configure_wifi(); }

// --- The vifs row ----------------------------------------------------------------------------

void start_vifs() {
  for (int n = 0, radios = getdevicecount(); n < radios; ++n) {
    for (const radio_vif& v : radio_vifs(n)) {
      set_legacy_macfilter(v.name.c_str());
      if (v.mode != "sta") radio_attach(v.name);
    }
  }
}

void stop_vifs() {
  for (int n = 0, radios = getdevicecount(); n < radios; ++n)
    for (const radio_vif& v : radio_vifs(n)) eval_va("ifconfig", v.name.c_str(), "down");
}
