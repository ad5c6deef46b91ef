// The wireless library (platform/wireless/): what the board's radios are and what they can do,
// for the radio configuration to ask. Radio N is the N-th mac80211 phy of this network
// namespace in phy-number order; its main interface is named "wlan<N>", its vifs
// "wlan<N>.<i>", its WDS links "wlan<N>.wds<k>". Everything here goes through the world (sysfs
// reads, `iw` and nl80211 answers), so the recording backend serves it as the real one does: a test
// scripts radios with tests/unit/wireless/radio_fixture.h.
//
// An interface argument may name a radio's main interface or one of its vifs, whether or not the
// interface exists right now (the tear-down removes them all before a configuration pass asks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// --- Radios ------------------------------------------------------------------------------------
// The phy number of radio N ("phy<n>"); -1 when there is no such radio.
int get_ath9k_phy_idx(int radio);
// The radio number of an interface name ("wlan1.2", "wlan1.wds3" -> 1); -1 when the name is no
// radio's: numbers are digits without a leading zero, a radio's of three at most, and a dot is
// followed by a number, a lower-case kind before it or not ("wlan01", "wlan0.", "wlan0.x" are
// none).
int wifi_radio_of(const char* ifname);
// The radio's phy is driven by mac80211 (every radio a real board of ours has is, so far).
bool is_mac80211(const char* ifname);
// Driver family of the radio's phy (its kernel module), from /sys/class/ieee80211/<phy>/device.
// sysfs shows the phys of the network namespace that mounted it: a program in a namespace of its
// own with the parent's /sys finds no such directory for its phys, and both answer false.
bool is_ath5k(const char* ifname);
bool is_ath9k(const char* ifname);
// Drops what the library has cached about the radios (channel lists, capabilities), for a pass
// that has just changed them. The library reads the radios once per process (one `iw list`) and
// reads them again by itself when another world is installed or a phy comes or goes in sysfs.
void invalidate_channelcache();
// The MAC address of an interface, or of the radio's phy when the interface does not exist;
// 0 on success, -1 otherwise. The interface's address is asked of this network namespace; the
// phy's is read from /sys/class/ieee80211/<phy>/macaddress, which, like the driver above, is
// there only when sysfs was mounted in this namespace.
int wl_hwaddr(const char* ifname, unsigned char mac[6]);

// --- Capabilities ------------------------------------------------------------------------------
bool has_2ghz(const char* ifname);
bool has_5ghz(const char* ifname);
bool has_6ghz(const char* ifname);
bool has_ac(const char* ifname);      // VHT
bool has_ax(const char* ifname);      // HE
bool has_qam256(const char* ifname);  // 256-QAM on 2.4 GHz
bool has_uapsd(const char* ifname);
// vifs need a beacon interval of 100 or more: an interface combination of the radio with access
// points sets a smallest divisor of 100 TU or more for the beacon intervals (nl80211's wiphy dump)
bool has_beacon_limit(const char* ifname);
bool has_static_smps(const char* ifname);
bool has_dynamic_smps(const char* ifname);
bool has_airtime_fairness(const char* ifname);
bool issuperchannel();  // the board may leave the regulatory channel set
// HT capability flags for hostapd's "ht_capab" ("[LDPC][SHORT-GI-20]..."), only the ones every
// band of the radio announces and the arguments allow. Neither the HT40 word nor the SMPS words:
// the caller writes those (smps is not used here).
std::string mac80211_get_caps(const char* ifname, bool shortgi, bool greenfield, bool wide,
                              bool ldpc, int smps);
// VHT capability flags for "vht_capab", likewise; "" when the radio has no VHT. The receiving
// beamformee words are written whenever the radio has them, MU-BEAMFORMER only with
// SU-BEAMFORMER.
std::string mac80211_get_vhtcaps(const char* ifname, bool shortgi, bool vht80, bool vht160,
                                 bool vht8080, bool su_beamformer, bool mu_beamformer);

// --- Antennas ------------------------------------------------------------------------------------
int mac80211_get_avail_tx_antenna(const char* ifname);  // bit mask; 0 when unknown
int mac80211_get_avail_rx_antenna(const char* ifname);
// `iw phy <phy> set antenna <tx> <rx>`; 0 on success, -1 when it fails, for no radio, or for an
// empty mask (nothing is run then).
int mac80211_set_antennas(const char* ifname, int tx_mask, int rx_mask);

// --- Channels ----------------------------------------------------------------------------------
// The channel number of a frequency in MHz (2.4, 5, 6 GHz and 60 GHz); 0 for none.
int ieee80211_mhz2ieee(int freq);
// The wide channel of the radio whose control channel is freq (MHz) at width (40, 80, 160; 8080
// for 80+80): its HT mode word ("HT40+" when the secondary 20 MHz lies above the control channel,
// "HT40-" below), the direction from the control channel to the centre of the whole channel
// (+1 above, -1 below; at 40 MHz the side of the secondary channel) and the distance to that
// centre in 5 MHz steps (unsigned: 2 for 40 MHz, 2 or 6 for 80, 2 to 14 for 160), so that the
// centre is freq + sideband * steps * 5. Either pointer may be null. nullptr when the radio's
// domain allows no such channel there or the radio cannot send that wide on the band (both
// filled with 0 then); "HT20" with 0 and 0 at width 20. On 2.4 GHz the secondary channel lies
// above where the domain allows it there, else below.
const char* get_channeloffset(const char* ifname, int freq, int width, int* sideband, int* steps);

// A channel of the radio as the regulatory domain allows it. Position flags: the place of the
// control channel inside its block, counted in 20 MHz channels from the lowest of a 160 MHz
// block: 0x01 .. 0x80; an 80 MHz block uses the four middle bits 0x04 (lowest) .. 0x20, a 40 MHz
// pair the two middle bits 0x08 (lower) and 0x10 (upper). A bit is set only when the whole block
// at the width asked for is allowed.
struct wifi_channel {
  int freq;
  unsigned char flags;
  int max_eirp;  // dBm
  bool dfs;
  bool no_ir;
};
// The radio's usable channels at the width (20, 40, 80, 160; 8080 for 80+80) in country (a
// two-letter code or nullptr for the current domain); band_mask 1 = 2.4 GHz, 2 = 5 GHz, 4 = 6
// GHz, 0xff all. Above 20 MHz only the channels whose block is allowed are listed. Channels that
// wait for radar (dfs) or may not start a network (no_ir) are listed with those flags. A country
// other than the domain in force is read from the kernel's regulatory database.
std::vector<wifi_channel> mac80211_get_channels_simple(const char* ifname, const char* country,
                                                       int width, int band_mask);
// The automatic channel choice: the least busy allowed channel (from the nl80211 survey after a
// scan) at the width that flags asks for (0 20 MHz, 1 40, 2 80, 4 160 and 80+80). Allowed: the
// channel and its whole block neither wait for radar nor bar starting a network. The band is 5
// GHz where the radio has such a channel there, else 2.4 GHz, else 6 GHz; a wide block counts as
// busy as its channels together, a channel the survey did not see as wholly busy (so with no
// survey at all the lowest allowed channel is taken). False when no channel qualifies.
struct autochannel_result {
  int freq;
  unsigned char flags;  // position flags as in wifi_channel
};
bool mac80211autochannel(const char* ifname, int flags, autochannel_result* out);

// --- Regulatory ----------------------------------------------------------------------------------
// The two-letter code of a country name as the settings hold it ("UNITED_STATES" -> "US");
// nullptr for a name the table does not know.
const char* getIsoName(const char* country);
// Applies the radio's regulatory limits once a domain has been set: the kernel holds the transmit
// power within the domain's maximum itself; the library drops the channel flags it read under
// another domain than the one `iw reg get` shows now (all of them when it cannot tell). The
// kernel applies a new domain a moment after `iw reg set` returns: radios read before that are
// read again when a channel list names the country that has come into force.
void adjust_regulatory(int radio);

// --- Stations and links --------------------------------------------------------------------------
// The MAC addresses of the peers associated with the interface (stations of an access point,
// the access point of a station); the count, -1 when the interface cannot be asked.
int getassoclist(const char* ifname, std::vector<std::string>& macs);
// Signal (which 1) or noise (which 2) of the link in dBm; 0 when unknown.
int getWifiInfo(const char* ifname, int which);

// --- Switching ---------------------------------------------------------------------------------
// Radio n off or on (all radios for -1): its interfaces down or up, the radio's LED with them.
void radio_off(int n);
void radio_on(int n);
