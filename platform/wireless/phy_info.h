// What the wireless library knows about the radios of this network namespace: one record per
// phy, read from `iw list` (the kernel's nl80211 answer about every wiphy, which the kernel
// filters by network namespace), parsed once and kept until the radios may have changed.
// Shared by the files of platform/wireless/; callers outside the wing use wifi.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wifi {

enum band_bit : unsigned { BAND_2G = 1, BAND_5G = 2, BAND_6G = 4, BAND_60G = 8 };

// One 20 MHz channel as the kernel offers it in the current regulatory domain.
struct phy_channel {
  int freq = 0;  // MHz
  unsigned band = 0;
  bool disabled = false;
  bool no_ir = false;  // no initiating radiation: no access point may start there
  bool radar = false;  // DFS: an access point must listen for radar first
  int max_dbm = 0;
  // What the domain's bandwidth limits leave of the wide channels that hold it: no 40 MHz pair
  // with the secondary channel below (minus) or above (plus), no 80 MHz, no 160 MHz block.
  bool no_ht40_minus = false, no_ht40_plus = false;
  bool no_80 = false, no_160 = false;
};

// What a phy can do, per band where the answer differs between bands.
struct phy_band {
  unsigned band = 0;
  bool ht = false;
  uint32_t ht_cap = 0;  // the HT capability field ("Capabilities: 0x...")
  bool vht = false;
  uint32_t vht_cap = 0;   // the VHT capability field
  bool he = false;        // HE for access points
  unsigned he_width = 0;  // the channel width bits of the access points' HE PHY capabilities
};

struct phy_info {
  int phy = -1;      // the number of its name "phy<n>"
  std::string name;  // "phy<n>"
  std::vector<phy_band> bands;
  std::vector<phy_channel> channels;
  bool uapsd = false;
  bool static_smps = false;
  bool dynamic_smps = false;
  bool airtime_fairness = false;
  unsigned avail_tx = 0, avail_rx = 0;
  // The largest beacon-interval divisor an interface combination with access points demands
  // (nl80211's wiphy dump); 0 for none.
  unsigned beacon_min_gcd = 0;

  const phy_band* band(unsigned b) const;
  const phy_channel* channel(int freq) const;
  unsigned band_mask() const;
};

// Parses the text of `iw list` (or of `iw phy <name> info`): one record per "Wiphy" block, in the
// order of the text.
std::vector<phy_info> parse_iw_list(std::string_view text);
// Adds to the records what only nl80211's wiphy dump tells (split into messages, each naming its
// phy): the channels' bandwidth limits and the beacon-interval divisor of the combinations.
void merge_wiphy_dump(const std::vector<std::string>& messages, std::vector<phy_info>& phys);

// The band of a frequency in MHz (a band_bit), 0 for none.
unsigned band_of(int freq);

// The radios of this network namespace in phy-number order, read through the world once and
// kept until invalidate_channelcache, a different world, a change of the phys the kernel lists
// in sysfs (a driver loaded or unloaded), or a domain other than the one they were read under.
// Reads that fail are not kept: the next question asks again.
const std::vector<phy_info>& radios();
// The country of the domain in force ("DE", "00" for the world domain), from `iw reg get`; ""
// when it cannot be told.
std::string current_country();
// A domain has been set; country is the one in force now ("" unknown). The radios read under
// another one, or under one not asked for, are dropped, and from now on every read of the
// radios first asks which domain is in force and keeps the radios under its name.
void domain_set(const std::string& country);
// Tells the cache the domain now in force (a country from current_country): radios read under
// another one are dropped. Radios read under a domain not asked for are kept.
void domain_now(const std::string& country);
// Radio n's record, nullptr when there is none.
const phy_info* radio(int n);
// The record of the radio an interface name belongs to, nullptr when none.
const phy_info* radio_of_if(const char* ifname);

}  // namespace wifi
