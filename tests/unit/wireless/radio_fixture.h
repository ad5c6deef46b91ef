// Radios for unit tests: scripts a world::RecordingWorld so that the wireless library
// (platform/wireless/wifi.h) finds the radios a test describes.
//
//   wifi_test::fake_radio r;              // phy0: 2.4 GHz, HT (ath9k-like), antennas 0x3/0x3
//   r.phy = 2; r.band5 = true; r.vht_cap = wifi_test::kVhtCap;
//   wifi_test::add_radio(*w, r);          // radio 0 is the lowest phy number added
//   r.ifname = "wlan0";                   // also makes the interface exist, with r.mac
//
// What add_radio writes, as the real system has it:
//   - the phy's block of `iw list` (the same text for `iw phy` and `iw phy <name> info`), in the
//     format iw 5.19 prints for mac80211_hwsim radios (tests/unit/data/platform/wifi/ holds such
//     captures; fake_radio::iw_text takes one of them whole, renamed to the phy);
//   - /sys/class/ieee80211/<phy>/{index,name,macaddress} and device/uevent ("DRIVER=<driver>");
//   - its messages of nl80211's split wiphy dump (name and interface combination, then each
//     channel with its bandwidth flags), for what iw's text leaves out.
// Radios accumulate: each call rescripts `iw list` with every radio added so far (kept in the
// sandbox file /.radio_fixture/iw-list), and drops what the library had cached.
// Channels: by default the German domain's set of each band the radio has (2.4 GHz 1-13, 5 GHz
// 36-48 free, 52-140 radar, 149-173, 6 GHz 1-93), or fake_radio::channels as given.
// add_survey scripts `iw dev <if> survey dump` (the scan before it succeeds silently);
// clear_radios takes them all away again.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/wireless/nl80211.h"
#include "platform/wireless/wifi.h"
#include "platform/world/world_record.h"

namespace wifi_test {

// Capability fields of a typical two-stream 802.11n radio and 802.11ac radio.
constexpr uint32_t kHtCap = 0x19ef;  // LDPC, HT40, SM PS off, SGI20/40, TX/RX STBC1, AMSDU 7935
constexpr uint32_t kVhtCap = 0x039979f6;  // 11454, 160, RXLDPC, SGI80/160, STBC, SU/MU BF, exp 7

struct fake_channel {
  int freq;
  int dbm = 20;
  bool disabled = false;
  bool no_ir = false;
  bool radar = false;
  // The domain's bandwidth flags, which only the wiphy dump tells.
  bool no_ht40_minus = false, no_ht40_plus = false, no_80 = false, no_160 = false;
};

struct fake_radio {
  int phy = 0;
  bool band2 = true;         // 2.4 GHz
  bool band5 = false;        // 5 GHz
  bool band6 = false;        // 6 GHz
  uint32_t ht_cap = kHtCap;  // 0: no HT
  uint32_t vht_cap = 0;      // 0: no VHT; on the 5 GHz band (and on 2.4 GHz with vht_2g)
  bool vht_2g = false;       // VHT rates on 2.4 GHz (256-QAM)
  bool he = false;           // HE for access points on every band, 40/80/160 MHz
  unsigned tx_antennas = 0x3, rx_antennas = 0x3;
  bool uapsd = true;
  bool static_smps = false, dynamic_smps = false;
  bool airtime_fairness = false;
  // The smallest divisor of the beacon intervals its combination of access points allows (the
  // kernel's beacon_int_min_gcd, which only nl80211's wiphy dump tells); 0 for none.
  unsigned beacon_min_gcd = 0;
  std::string driver = "ath9k";
  std::string mac;     // "" gives 02:00:00:00:<phy>:00, as mac80211_hwsim numbers them
  std::string ifname;  // when set, that interface exists with the MAC
  std::vector<fake_channel> channels;  // empty: the default set of the radio's bands
  std::string iw_text;  // a captured `iw phy` block, used instead of the fields above
};

inline std::vector<fake_channel> default_channels(const fake_radio& r) {
  std::vector<fake_channel> c;
  if (r.band2) {
    for (int f = 2412; f <= 2472; f += 5) c.push_back({f, 20});
    c.push_back({2484, 20, true});
  }
  if (r.band5) {
    for (int f = 5180; f <= 5240; f += 20) c.push_back({f, 23});
    for (int f = 5260; f <= 5320; f += 20) c.push_back({f, 20, false, false, true});
    for (int f = 5500; f <= 5700; f += 20) c.push_back({f, 26, false, false, true});
    for (int f = 5745; f <= 5865; f += 20) c.push_back({f, 13});
    c.push_back({5885, 13, true});
  }
  if (r.band6) {
    for (int f = 5955; f <= 6415; f += 20) c.push_back({f, 23});
    for (int f = 6435; f <= 7115; f += 20) c.push_back({f, 23, true});
  }
  return c;
}

inline int channel_number(int f) {
  if (f == 2484) return 14;
  if (f < 2484) return (f - 2407) / 5;
  if (f < 5950) return (f - 5000) / 5;
  return (f - 5950) / 5;
}

// The `iw list` block of one radio.
inline std::string iw_block(const fake_radio& r) {
  std::ostringstream o;
  o << "Wiphy phy" << r.phy << "\n\twiphy index: " << r.phy << "\n";
  o << "\tmax # scan SSIDs: 4\n\tmax scan IEs length: 2257 bytes\n";
  if (r.uapsd) o << "\tDevice supports AP-side u-APSD.\n";
  char ant[64];
  snprintf(ant, sizeof ant, "\tAvailable Antennas: TX %#x RX %#x\n", r.tx_antennas, r.rx_antennas);
  o << ant << "\tSupported interface modes:\n\t\t * IBSS\n\t\t * managed\n\t\t * AP\n";
  std::vector<fake_channel> chans = r.channels.empty() ? default_channels(r) : r.channels;
  struct band_def {
    bool on;
    int number;
    int lo, hi;
    bool vht;
  } bands[] = {{r.band2, 1, 2400, 2500, r.vht_2g},
               {r.band5, 2, 4900, 5949, true},
               {r.band6, 4, 5950, 7125, false}};
  for (const band_def& b : bands) {
    if (!b.on) continue;
    o << "\tBand " << b.number << ":\n";
    if (r.ht_cap != 0 && b.number != 4) {
      char cap[64];
      snprintf(cap, sizeof cap, "\t\tCapabilities: 0x%x\n", r.ht_cap);
      o << cap << "\t\t\tHT20/HT40\n";
      o << "\t\tMaximum RX AMPDU length 65535 bytes (exponent: 0x003)\n";
    }
    if (r.vht_cap != 0 && b.vht) {
      char cap[64];
      snprintf(cap, sizeof cap, "\t\tVHT Capabilities (0x%08x):\n", r.vht_cap);
      o << cap << "\t\t\tRX LDPC\n";
    }
    if (r.he) {
      o << "\t\tHE Iftypes: AP\n\t\t\tHE MAC Capabilities (0x78011ac80040):\n";
      o << (b.number == 1 ? "\t\t\tHE PHY Capabilities: (0x02bfce0000000000000000):\n"
                          : "\t\t\tHE PHY Capabilities: (0x1cbfce0000000000000000):\n");
    }
    o << "\t\tFrequencies:\n";
    for (const fake_channel& c : chans) {
      if (c.freq < b.lo || c.freq > b.hi) continue;
      char line[96];
      if (c.disabled) {
        snprintf(line, sizeof line, "\t\t\t* %d MHz [%d] (disabled)\n", c.freq,
                 channel_number(c.freq));
      } else {
        std::string flags;
        if (c.no_ir) flags = "no IR";
        if (c.radar) flags += flags.empty() ? "radar detection" : ", radar detection";
        snprintf(line, sizeof line, "\t\t\t* %d MHz [%d] (%d.0 dBm)%s%s%s\n", c.freq,
                 channel_number(c.freq), c.dbm, flags.empty() ? "" : " (", flags.c_str(),
                 flags.empty() ? "" : ")");
      }
      o << line;
    }
  }
  o << "\tvalid interface combinations:\n";
  o << "\t\t * #{ managed } <= 2048, #{ AP, mesh point } <= 8,\n"
       "\t\t   total <= 2048, #channels <= 1\n";
  if (r.static_smps) o << "\tDevice supports static SMPS\n";
  if (r.dynamic_smps) o << "\tDevice supports dynamic SMPS\n";
  o << "\tSupported extended features:\n\t\t* [ RRM ]: RRM\n";
  if (r.airtime_fairness) o << "\t\t* [ AIRTIME_FAIRNESS ]: airtime fairness scheduling\n";
  return o.str();
}

// The start of every message of a split wiphy dump: the phy's index and name.
inline std::string wiphy_header(const fake_radio& r) {
  std::string m;
  std::string name = "phy" + std::to_string(r.phy);
  nl80211::put_u32(m, nl80211::ATTR_WIPHY, static_cast<uint32_t>(r.phy));
  nl80211::put_attr(m, nl80211::ATTR_WIPHY_NAME, std::string_view(name.c_str(), name.size() + 1));
  return m;
}

// nl80211's answer about the phy to a split wiphy dump, as the kernel splits it: a message with
// the interface combination, then one per channel (with its bandwidth flags) nested in its band.
inline std::vector<std::string> wiphy_messages(const fake_radio& r) {
  std::vector<std::string> out;
  std::string m = wiphy_header(r);
  size_t combos = nl80211::begin_nest(m, 120);  // NL80211_ATTR_INTERFACE_COMBINATIONS
  size_t comb = nl80211::begin_nest(m, 1);
  size_t limits = nl80211::begin_nest(m, 1);  // NL80211_IFACE_COMB_LIMITS
  size_t limit = nl80211::begin_nest(m, 1);
  nl80211::put_u32(m, 1, 8);                 // NL80211_IFACE_LIMIT_MAX
  size_t types = nl80211::begin_nest(m, 2);  // NL80211_IFACE_LIMIT_TYPES
  nl80211::put_attr(m, 3, {});               // NL80211_IFTYPE_AP
  nl80211::end_nest(m, types);
  nl80211::end_nest(m, limit);
  nl80211::end_nest(m, limits);
  nl80211::put_u32(m, 2, 8);  // NL80211_IFACE_COMB_MAXNUM
  nl80211::put_u32(m, 4, 1);  // NL80211_IFACE_COMB_NUM_CHANNELS
  if (r.beacon_min_gcd != 0) nl80211::put_u32(m, 7, r.beacon_min_gcd);  // BI_MIN_GCD
  nl80211::end_nest(m, comb);
  nl80211::end_nest(m, combos);
  out.push_back(m);
  std::vector<fake_channel> chans = r.channels.empty() ? default_channels(r) : r.channels;
  for (size_t i = 0; i < chans.size(); ++i) {
    const fake_channel& c = chans[i];
    int band = c.freq < 3000 ? 0 : c.freq < 5950 ? 1 : 3;  // NL80211_BAND_2GHZ, 5GHZ, 6GHZ
    m = wiphy_header(r);
    size_t bands = nl80211::begin_nest(m, nl80211::ATTR_WIPHY_BANDS);
    size_t b = nl80211::begin_nest(m, static_cast<uint16_t>(band));
    size_t freqs = nl80211::begin_nest(m, nl80211::BAND_ATTR_FREQS);
    size_t f = nl80211::begin_nest(m, static_cast<uint16_t>(i));
    nl80211::put_u32(m, nl80211::FREQUENCY_ATTR_FREQ, static_cast<uint32_t>(c.freq));
    if (c.no_ht40_minus) nl80211::put_attr(m, nl80211::FREQUENCY_ATTR_NO_HT40_MINUS, {});
    if (c.no_ht40_plus) nl80211::put_attr(m, nl80211::FREQUENCY_ATTR_NO_HT40_PLUS, {});
    if (c.no_80) nl80211::put_attr(m, nl80211::FREQUENCY_ATTR_NO_80MHZ, {});
    if (c.no_160) nl80211::put_attr(m, nl80211::FREQUENCY_ATTR_NO_160MHZ, {});
    for (size_t at : {f, freqs, b, bands}) nl80211::end_nest(m, at);
    out.push_back(m);
  }
  return out;
}

// A captured block, with its "Wiphy" line renamed to the phy.
inline std::string renamed(const std::string& text, int phy) {
  size_t nl = text.find('\n');
  return "Wiphy phy" + std::to_string(phy) + text.substr(nl == std::string::npos ? 0 : nl);
}

inline void put_file(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline void add_radio(world::RecordingWorld& w, const fake_radio& r) {
  std::string name = "phy" + std::to_string(r.phy);
  std::string block = r.iw_text.empty() ? iw_block(r) : renamed(r.iw_text, r.phy);
  std::string store = w.root() + "/.radio_fixture/iw-list", all;
  {
    std::ifstream in(store, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all = ss.str();
  }
  all += block;
  put_file(store, all);
  w.on_command({"iw", "list"}, 0, all);
  w.on_command({"iw", "phy"}, 0, all);
  w.on_command({"iw", "phy", name, "info"}, 0, block);
  for (std::string& m : wiphy_messages(r))
    w.nl80211_answers[nl80211::CMD_GET_WIPHY].push_back(std::move(m));

  char mac[24];
  snprintf(mac, sizeof mac, "02:00:00:00:%02x:00", r.phy & 0xff);
  std::string m = r.mac.empty() ? mac : r.mac;
  std::string dir = w.root() + "/sys/class/ieee80211/" + name;
  put_file(dir + "/index", std::to_string(r.phy) + "\n");
  put_file(dir + "/name", name + "\n");
  put_file(dir + "/macaddress", m + "\n");
  put_file(dir + "/device/uevent", "DRIVER=" + r.driver + "\n");
  if (!r.ifname.empty()) w.add_iface(r.ifname, m.c_str());
  invalidate_channelcache();
}

// Takes every radio away again (the board has none), for a test that walks several boards.
inline void clear_radios(world::RecordingWorld& w) {
  std::error_code ec;
  std::filesystem::remove_all(w.root() + "/sys/class/ieee80211", ec);
  std::filesystem::remove(w.root() + "/.radio_fixture/iw-list", ec);
  w.on_command({"iw", "list"}, 0, "");
  w.on_command({"iw", "phy"}, 0, "");
  w.nl80211_answers.erase(nl80211::CMD_GET_WIPHY);
  invalidate_channelcache();
}

struct survey_entry {
  int freq;
  uint64_t active_ms, busy_ms;
  int noise = -95;
};

// What `iw dev <ifname> survey dump` answers after a scan.
inline void add_survey(world::RecordingWorld& w, const std::string& ifname,
                       const std::vector<survey_entry>& entries) {
  std::string out;
  for (const survey_entry& e : entries) {
    char b[256];
    snprintf(b, sizeof b,
             "Survey data from %s\n\tfrequency:\t\t\t%d MHz\n\tnoise:\t\t\t\t%d dBm\n"
             "\tchannel active time:\t\t%llu ms\n\tchannel busy time:\t\t%llu ms\n",
             ifname.c_str(), e.freq, e.noise, static_cast<unsigned long long>(e.active_ms),
             static_cast<unsigned long long>(e.busy_ms));
    out += b;
  }
  w.on_command({"iw", "dev", ifname, "survey", "dump"}, 0, out);
}

// A captured file of tests/unit/data/platform/wifi/.
inline std::string captured(const std::string& name) {
  std::ifstream in(std::string(TEST_DATA_DIR) + "/platform/wifi/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace wifi_test
