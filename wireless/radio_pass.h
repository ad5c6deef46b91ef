// The radio configuration pass's own pieces, shared by the pass over all radios (radios.cpp) and
// the configuration of one mac80211 radio (radio_single.cpp).
#pragma once

#include <string>
#include <vector>

// A vif of a radio as "wlan<N>_vifs" lists it.
struct radio_vif {
  std::string name;
  int index;         // its place in the list from 1, every word counted (disabled ones too)
  std::string mode;  // "%s_mode", "ap" when unset
  bool enabled;      // neither its mode nor its net mode is "disabled"
};
// The vifs of radio N in list order; a word that is no interface name is logged and left out
// (its place still counts). On a mac80211 radio hostapd names the section of the vif at place i
// "<radio>.<i>" and reads that name's keys, so a word that is not that name is logged and left
// out as well.
std::vector<radio_vif> radio_vifs(int radio);

// An access-point file of the pass, handed to the one global hostapd after all radios, and the
// vifs whose sections it holds: hostapd makes those interfaces, so their knobs and addresses
// follow its start.
struct hostapd_handover {
  std::string conf;
  std::vector<std::string> vifs;
};
constexpr size_t kHostapdConfMax = 32;

// Configures radio N: its security LED, then the mac80211 or the legacy path, then its marker
// file. Appends the radio's access-point file when its main network was written.
void configure_single(int radio, std::vector<hostapd_handover>& global);
// The mac80211 path of one radio.
void configure_single_ath9k(int radio, std::vector<hostapd_handover>& global);
// The access-point vifs hostapd has made, put into service: frame compression, RTS threshold,
// and the bridge or their own address.
void hostapd_vifs_into_service(const std::vector<std::string>& vifs);

// "<ifname>_<name>" and its value, def when unset or empty (for comparisons with fixed words).
std::string radio_key(const std::string& ifname, const char* name);
std::string radio_word(const std::string& ifname, const char* name, const char* def);
// The channel width of "%s_channelbw": 5, 10, 20, 40 (also for "2040"), 80, 160, 8080 for
// "80+80"; 20 for anything else.
int radio_width(const std::string& ifname);
// "%s_txpwrdbm" (16 when unset) in mBm, as iw takes a fixed transmit power.
std::string radio_txpower(const std::string& ifname);

// An unbridged interface's own MTU, queue length and "%s_ipaddr"/"%s_netmask".
void radio_own_address(const std::string& ifname);
// Puts an interface into service: up without an address in the bridge getBridge names when
// "%s_bridged" is 1 or unset, otherwise with its own address.
void radio_attach(const std::string& ifname);
// "%s_bridged" is 1 or unset.
bool radio_bridged(const std::string& ifname);
