// The radios and what they can do: radio N is the N-th phy of this network namespace in phy
// number order (platform/wireless/phy_info.cpp reads them), its interfaces "wlan<N>" and
// "wlan<N>.<i>".
#include "platform/wireless/wifi.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/utils/board.h"
#include "platform/wireless/phy_info.h"
#include "platform/world/world.h"

using wifi::phy_info;

// --- Radios ------------------------------------------------------------------------------------

int getdevicecount() { return static_cast<int>(wifi::radios().size()); }

int get_ath9k_phy_idx(int radio) {
  const phy_info* p = wifi::radio(radio);
  return p ? p->phy : -1;
}

namespace {

// A number as interface names write it: digits without a leading zero (the number 0 is "0"),
// at most max_digits of them; s is moved past it. -1 for none.
int name_number(const char*& s, int max_digits) {
  int n = 0, digits = 0;
  if (s[0] == '0' && s[1] >= '0' && s[1] <= '9') return -1;
  while (*s >= '0' && *s <= '9') {
    if (++digits > max_digits) return -1;
    n = n * 10 + (*s++ - '0');
  }
  return digits == 0 ? -1 : n;
}

}  // namespace

int wifi_radio_of(const char* ifname) {
  if (ifname == nullptr || strncmp(ifname, "wlan", 4) != 0) return -1;
  const char* s = ifname + 4;
  int n = name_number(s, 3);
  if (n < 0) return -1;
  if (*s == '\0') return n;
  if (*s != '.') return -1;
  // A vif's number, or a kind and its number: a WDS link ("wds1"), hostapd's station of four
  // addresses ("sta1").
  ++s;
  while (*s >= 'a' && *s <= 'z') ++s;
  return name_number(s, 4) >= 0 && *s == '\0' ? n : -1;
}

bool is_mac80211(const char* ifname) { return wifi::radio_of_if(ifname) != nullptr; }

namespace {

// The kernel module that drives the radio's phy: the DRIVER line of its device's uevent (sysfs:
// see wifi.h for the namespace this reads).
std::string driver_of(const char* ifname) {
  const phy_info* p = wifi::radio_of_if(ifname);
  if (p == nullptr) return {};
  std::string path = "/sys/class/ieee80211/" + p->name + "/device/uevent", text;
  if (!world::get().read_file(path.c_str(), text)) return {};
  size_t at = text.find("DRIVER=");
  if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return {};
  size_t end = text.find('\n', at);
  return text.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

bool parse_mac(const std::string& text, unsigned char mac[6]) {
  unsigned v[6];
  char tail = 0;
  if (sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
             &tail) < 6)
    return false;
  if (tail != 0 && tail != '\n') return false;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<unsigned char>(v[i]);
  return true;
}

}  // namespace

bool is_ath5k(const char* ifname) { return driver_of(ifname) == "ath5k"; }
// ath9k_htc is another driver (its own debugfs files), so it is not counted here.
bool is_ath9k(const char* ifname) { return driver_of(ifname) == "ath9k"; }

int wl_hwaddr(const char* ifname, unsigned char mac[6]) {
  world::World& w = world::get();
  if (ifname == nullptr) return -1;
  if (w.if_exists(ifname) && w.if_get_mac(ifname, mac) == 0) return 0;
  const phy_info* p = wifi::radio_of_if(ifname);
  if (p == nullptr) return -1;
  std::string path = "/sys/class/ieee80211/" + p->name + "/macaddress", text;
  if (!w.read_file(path.c_str(), text) || !parse_mac(text, mac)) return -1;
  return 0;
}

// --- Capabilities ------------------------------------------------------------------------------

namespace {

template <class F>
bool any_band(const char* ifname, F f) {
  const phy_info* p = wifi::radio_of_if(ifname);
  if (p == nullptr) return false;
  for (const wifi::phy_band& b : p->bands)
    if (f(b)) return true;
  return false;
}

}  // namespace

bool has_2ghz(const char* ifname) {
  return any_band(ifname, [](const wifi::phy_band& b) { return b.band == wifi::BAND_2G; });
}
bool has_5ghz(const char* ifname) {
  return any_band(ifname, [](const wifi::phy_band& b) { return b.band == wifi::BAND_5G; });
}
bool has_6ghz(const char* ifname) {
  return any_band(ifname, [](const wifi::phy_band& b) { return b.band == wifi::BAND_6G; });
}
bool has_ac(const char* ifname) {
  return any_band(ifname, [](const wifi::phy_band& b) { return b.vht; });
}
bool has_ax(const char* ifname) {
  return any_band(ifname, [](const wifi::phy_band& b) { return b.he; });
}
// 256-QAM on 2.4 GHz is VHT rates there, which the driver announces as VHT on that band.
bool has_qam256(const char* ifname) {
  return any_band(ifname, [](const wifi::phy_band& b) { return b.band == wifi::BAND_2G && b.vht; });
}
bool has_uapsd(const char* ifname) {
  const phy_info* p = wifi::radio_of_if(ifname);
  return p && p->uapsd;
}
// The kernel refuses a beacon interval below the divisor an interface combination sets, so
// the vifs of such a radio take 100 TU or more.
bool has_beacon_limit(const char* ifname) {
  const phy_info* p = wifi::radio_of_if(ifname);
  return p && p->beacon_min_gcd >= 100;
}
bool has_static_smps(const char* ifname) {
  const phy_info* p = wifi::radio_of_if(ifname);
  return p && p->static_smps;
}
bool has_dynamic_smps(const char* ifname) {
  const phy_info* p = wifi::radio_of_if(ifname);
  return p && p->dynamic_smps;
}
bool has_airtime_fairness(const char* ifname) {
  const phy_info* p = wifi::radio_of_if(ifname);
  return p && p->airtime_fairness;
}
// A super channel is a channel outside the regulatory set that a few radio cards can tune to
// when the firmware lifts the domain. No card our boards carry can, so the domain always
// applies.
bool issuperchannel() { return false; }

// --- Antennas ------------------------------------------------------------------------------------

int mac80211_get_avail_tx_antenna(const char* ifname) {
  const phy_info* p = wifi::radio_of_if(ifname);
  return p ? static_cast<int>(p->avail_tx) : 0;
}
int mac80211_get_avail_rx_antenna(const char* ifname) {
  const phy_info* p = wifi::radio_of_if(ifname);
  return p ? static_cast<int>(p->avail_rx) : 0;
}

int mac80211_set_antennas(const char* ifname, int tx_mask, int rx_mask) {
  const phy_info* p = wifi::radio_of_if(ifname);
  if (p == nullptr) return -1;
  // An empty mask would leave the radio deaf or mute; the kernel refuses it anyway.
  if (tx_mask <= 0 || rx_mask <= 0) return -1;
  std::string tx = std::to_string(tx_mask), rx = std::to_string(rx_mask);
  const char* argv[] = {"iw",      "phy",      p->name.c_str(), "set",
                        "antenna", tx.c_str(), rx.c_str(),      nullptr};
  return world::get().run(argv) == 0 ? 0 : -1;
}
