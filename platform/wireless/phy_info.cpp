// The radios of this network namespace, parsed from `iw list`, and the cache that keeps them.
//
// Radios are counted from nl80211 and never from /sys/class/ieee80211: that directory lists the
// phys of the namespace that mounted sysfs, which is not this process's namespace when the
// program runs in one of its own with the parent's /sys (nsenter, a container sharing /sys).
// The sysfs listing still serves as a cheap sign that phys came or went (a driver loaded), so
// a cached answer is dropped when it changes.
#include "platform/wireless/phy_info.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/wireless/nl80211.h"
#include "platform/wireless/wifi.h"
#include "platform/world/world.h"

namespace wifi {

const phy_band* phy_info::band(unsigned b) const {
  for (const phy_band& x : bands)
    if (x.band == b) return &x;
  return nullptr;
}

const phy_channel* phy_info::channel(int freq) const {
  for (const phy_channel& c : channels)
    if (c.freq == freq) return &c;
  return nullptr;
}

unsigned phy_info::band_mask() const {
  unsigned m = 0;
  for (const phy_band& b : bands) m |= b.band;
  return m;
}

unsigned band_of(int freq) {
  if (freq >= 2400 && freq <= 2500) return BAND_2G;
  if (freq >= 4900 && freq < 5950 && freq != 5935) return BAND_5G;
  if ((freq >= 5950 && freq <= 7125) || freq == 5935) return BAND_6G;
  if (freq >= 57000 && freq <= 71000) return BAND_60G;
  return 0;
}

namespace {

// The line without its leading tabs, and how many there were.
std::string_view strip(std::string_view line, int* depth) {
  size_t n = 0;
  while (n < line.size() && line[n] == '\t') ++n;
  *depth = static_cast<int>(n);
  line.remove_prefix(n);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

uint32_t hex_after(std::string_view s, std::string_view marker) {
  size_t at = s.find(marker);
  if (at == std::string_view::npos) return 0;
  std::string v(s.substr(at + marker.size()));
  return static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 16));
}

// "* 5260 MHz [52] (20.0 dBm) (no IR, radar detection)"; older iw writes each flag in its own
// parentheses and says "passive scanning" or "no IBSS" for what is now "no IR".
bool parse_channel(std::string_view s, phy_channel& c) {
  if (!starts(s, "* ")) return false;
  std::string line(s.substr(2));
  char* end = nullptr;
  double f = strtod(line.c_str(), &end);
  if (end == line.c_str() || strncmp(end, " MHz", 4) != 0) return false;
  c.freq = static_cast<int>(f);
  c.band = band_of(c.freq);
  size_t p = line.find(" dBm)");
  if (p != std::string::npos) {
    size_t open = line.rfind('(', p);
    if (open != std::string::npos) c.max_dbm = atoi(line.c_str() + open + 1);
  }
  c.disabled = line.find("disabled") != std::string::npos;
  c.no_ir = line.find("no IR") != std::string::npos ||
            line.find("passive scanning") != std::string::npos ||
            line.find("no IBSS") != std::string::npos;
  c.radar = line.find("radar detection") != std::string::npos;
  return true;
}

}  // namespace

std::vector<phy_info> parse_iw_list(std::string_view text) {
  std::vector<phy_info> out;
  phy_info* cur = nullptr;
  phy_band* band = nullptr;
  bool he_ap = false;  // inside the "HE Iftypes" block that names access points
  enum { NONE, FEATURES } section = NONE;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    int depth = 0;
    std::string_view s = strip(raw, &depth);
    if (s.empty()) continue;  // iw ends the combinations with an empty line
    if (depth == 0) {
      band = nullptr;
      section = NONE;
      cur = nullptr;
      if (starts(s, "Wiphy ")) {
        out.emplace_back();
        cur = &out.back();
        cur->name = std::string(s.substr(6));
        if (starts(cur->name, "phy")) {
          const char* digits = cur->name.c_str() + 3;
          char* end = nullptr;
          long n = strtol(digits, &end, 10);
          if (end != digits && *end == '\0' && n >= 0) cur->phy = static_cast<int>(n);
        }
      }
      continue;
    }
    if (cur == nullptr) continue;
    if (depth == 1) {
      band = nullptr;
      section = NONE;
      if (starts(s, "Band ")) {
        cur->bands.emplace_back();
        band = &cur->bands.back();
      } else if (s == "Device supports AP-side u-APSD.") {
        cur->uapsd = true;
      } else if (s == "Device supports static SMPS") {
        cur->static_smps = true;
      } else if (s == "Device supports dynamic SMPS") {
        cur->dynamic_smps = true;
      } else if (starts(s, "Available Antennas: TX ")) {
        std::string v(s.substr(23));
        char* end = nullptr;
        cur->avail_tx = static_cast<unsigned>(strtoul(v.c_str(), &end, 0));
        const char* rx = strstr(end, "RX ");
        if (rx != nullptr) cur->avail_rx = static_cast<unsigned>(strtoul(rx + 3, nullptr, 0));
      } else if (starts(s, "Supported extended features")) {
        section = FEATURES;
      }
      continue;
    }
    if (section == FEATURES) {
      if (starts(s, "* [ AIRTIME_FAIRNESS ]")) cur->airtime_fairness = true;
      continue;
    }
    if (band == nullptr) continue;
    if (depth == 2) {
      he_ap = false;
      if (starts(s, "Capabilities: 0x")) {
        band->ht = true;
        band->ht_cap = hex_after(s, "0x");
      } else if (starts(s, "VHT Capabilities (0x")) {
        band->vht = true;
        band->vht_cap = hex_after(s, "(0x");
      } else if (starts(s, "HE Iftypes: ")) {
        std::string_view types = s.substr(12);
        for (size_t i = 0; i < types.size();) {
          size_t comma = types.find(',', i);
          std::string_view t =
              types.substr(i, comma == std::string_view::npos ? types.npos : comma - i);
          while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
          if (t == "AP") band->he = he_ap = true;
          if (comma == std::string_view::npos) break;
          i = comma + 1;
        }
      }
      continue;
    }
    if (depth == 3 && he_ap && starts(s, "HE PHY Capabilities: (0x")) {
      // The first byte of the field: 40 MHz on 2.4 GHz, 40 and 80, 160, 80+80 on 5 and 6 GHz.
      std::string v(s.substr(24, 2));
      band->he_width = static_cast<unsigned>(strtoul(v.c_str(), nullptr, 16)) >> 1;
      continue;
    }
    if (depth == 3) {
      phy_channel c;
      if (parse_channel(s, c)) {
        if (band->band == 0) band->band = c.band;
        cur->channels.push_back(c);
      }
    }
  }
  // A band whose channels name none we know (S1G, say) is no band of ours.
  for (phy_info& p : out)
    p.bands.erase(std::remove_if(p.bands.begin(), p.bands.end(),
                                 [](const phy_band& b) { return b.band == 0; }),
                  p.bands.end());
  return out;
}

// --- What the wiphy dump adds
// ---------------------------------------------------------------------

namespace {

constexpr int kCombLimits = 1, kCombBiMinGcd = 7;
constexpr int kLimitTypes = 2;
constexpr int kIftypeAp = 3;

// The largest beacon-interval divisor of the combinations that allow access points.
unsigned combinations_gcd(std::string_view combos) {
  std::vector<nl80211::attr> list, limits;
  unsigned gcd = 0;
  if (!nl80211::list_attrs(combos, list)) return 0;
  for (const nl80211::attr& c : list) {
    nl80211::attr comb[kCombBiMinGcd + 1] = {};
    uint32_t v = 0;
    if (!nl80211::parse_attrs(nl80211::bytes(c), comb, kCombBiMinGcd) ||
        !nl80211::get_u32(comb[kCombBiMinGcd], &v) ||
        !nl80211::list_attrs(nl80211::bytes(comb[kCombLimits]), limits))
      continue;
    bool ap = false;
    for (const nl80211::attr& l : limits) {
      nl80211::attr limit[kLimitTypes + 1] = {}, types[kIftypeAp + 1] = {};
      if (nl80211::parse_attrs(nl80211::bytes(l), limit, kLimitTypes) &&
          nl80211::parse_attrs(nl80211::bytes(limit[kLimitTypes]), types, kIftypeAp) &&
          types[kIftypeAp].present)
        ap = true;
    }
    if (ap && v > gcd) gcd = v;
  }
  return gcd;
}

// The bandwidth flags of every channel the bands' nests carry.
void band_flags(std::string_view bands, phy_info& p) {
  using namespace nl80211;
  std::vector<attr> list, freqs;
  if (!list_attrs(bands, list)) return;
  for (const attr& b : list) {
    attr band[BAND_ATTR_FREQS + 1] = {};
    if (!parse_attrs(bytes(b), band, BAND_ATTR_FREQS) ||
        !list_attrs(bytes(band[BAND_ATTR_FREQS]), freqs))
      continue;
    for (const attr& f : freqs) {
      attr t[FREQUENCY_ATTR_MAX + 1] = {};
      uint32_t mhz = 0;
      if (!parse_attrs(bytes(f), t, FREQUENCY_ATTR_MAX) || !get_u32(t[FREQUENCY_ATTR_FREQ], &mhz))
        continue;
      for (phy_channel& c : p.channels) {
        if (c.freq != static_cast<int>(mhz)) continue;
        c.no_ht40_minus = t[FREQUENCY_ATTR_NO_HT40_MINUS].present;
        c.no_ht40_plus = t[FREQUENCY_ATTR_NO_HT40_PLUS].present;
        c.no_80 = t[FREQUENCY_ATTR_NO_80MHZ].present;
        c.no_160 = t[FREQUENCY_ATTR_NO_160MHZ].present;
      }
    }
  }
}

}  // namespace

void merge_wiphy_dump(const std::vector<std::string>& messages, std::vector<phy_info>& phys) {
  using namespace nl80211;
  for (const std::string& m : messages) {
    attr top[ATTR_INTERFACE_COMBINATIONS + 1] = {};
    if (!parse_attrs(m, top, ATTR_INTERFACE_COMBINATIONS)) continue;
    std::string_view name = bytes(top[ATTR_WIPHY_NAME]);
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    for (phy_info& p : phys) {
      if (name != p.name) continue;
      if (top[ATTR_INTERFACE_COMBINATIONS].present)
        p.beacon_min_gcd =
            std::max(p.beacon_min_gcd, combinations_gcd(bytes(top[ATTR_INTERFACE_COMBINATIONS])));
      if (top[ATTR_WIPHY_BANDS].present) band_flags(bytes(top[ATTR_WIPHY_BANDS]), p);
    }
  }
}

// --- The cache -----------------------------------------------------------------------------------

namespace {

struct radio_cache {
  const world::World* w = nullptr;
  std::string root;
  unsigned generation = 0;
  std::vector<std::string> sysfs;
  std::string country;  // the domain in force when the radios were read; "" not asked
  bool loaded = false;
  // The world in which a domain has been set: from then on each read of it asks which domain is
  // in force.
  const world::World* watched = nullptr;
  std::string watched_root;
  std::vector<phy_info> radios;
};

unsigned g_generation = 1;

radio_cache& cache() {
  static radio_cache c;
  return c;
}

}  // namespace

std::string current_country() {
  std::string text;
  const char* argv[] = {"iw", "reg", "get", nullptr};
  if (world::get().capture(argv, text) != 0) return {};
  // The first "country XX:" line is the global domain's; a phy with a domain of its own follows
  // under a "phy#N" line.
  size_t at = text.find("country ");
  if (at == std::string::npos || at + 10 >= text.size() || text[at + 10] != ':') return {};
  return text.substr(at + 8, 2);
}

void domain_now(const std::string& country) {
  radio_cache& c = cache();
  if (c.loaded && !c.country.empty() && country != c.country) c.loaded = false;
}

void domain_set(const std::string& country) {
  radio_cache& c = cache();
  c.watched = &world::get();
  c.watched_root = world::get().root();
  if (c.loaded && (country.empty() || country != c.country)) c.loaded = false;
}

const std::vector<phy_info>& radios() {
  world::World& w = world::get();
  radio_cache& c = cache();
  std::vector<std::string> sysfs;
  w.list_dir("/sys/class/ieee80211", sysfs);
  // A world installed at the address of a freed one (a test's next world) has another root.
  if (c.loaded && c.w == &w && c.root == w.root() && c.generation == g_generation &&
      c.sysfs == sysfs)
    return c.radios;
  c.loaded = false;
  c.w = &w;
  c.root = w.root();
  c.generation = g_generation;
  c.sysfs = std::move(sysfs);
  c.radios.clear();
  // The domain first: when it changes between the two reads, the radios are kept under the old
  // name and read again once the new one is seen.
  const bool watching = c.watched == &w && c.watched_root == w.root();
  c.country = watching ? current_country() : std::string();
  std::string text;
  const char* argv[] = {"iw", "list", nullptr};
  if (w.capture(argv, text) != 0) return c.radios;  // not kept: asked again next time
  c.radios = parse_iw_list(text);
  // A phy renamed to something other than "phy<n>" is no radio of ours: the configuration
  // names phys by number.
  c.radios.erase(
      std::remove_if(c.radios.begin(), c.radios.end(), [](const phy_info& p) { return p.phy < 0; }),
      c.radios.end());
  std::sort(c.radios.begin(), c.radios.end(),
            [](const phy_info& a, const phy_info& b) { return a.phy < b.phy; });
  if (!c.radios.empty()) {
    // The split dump is the one that carries the channels' bandwidth flags, and the only one in
    // which a large wiphy is not left out.
    std::string split;
    nl80211::put_attr(split, nl80211::ATTR_SPLIT_WIPHY_DUMP, {});
    std::vector<std::string> messages;
    if (w.nl80211_dump(nl80211::CMD_GET_WIPHY, 0, messages, split) == 0)
      merge_wiphy_dump(messages, c.radios);
  }
  // Even no radio is kept: a driver that brings one changes the sysfs listing.
  c.loaded = true;
  return c.radios;
}

const phy_info* radio(int n) {
  const std::vector<phy_info>& r = radios();
  if (n < 0 || static_cast<size_t>(n) >= r.size()) return nullptr;
  return &r[static_cast<size_t>(n)];
}

const phy_info* radio_of_if(const char* ifname) { return radio(wifi_radio_of(ifname)); }

}  // namespace wifi

void invalidate_channelcache() { ++wifi::g_generation; }
