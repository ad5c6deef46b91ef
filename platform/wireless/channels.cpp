// Channels: numbers of frequencies, the wide channel around a control channel, the channel list
// with the place of each channel in its wide block, and the automatic choice by the survey.
//
// Wide channels on 5 and 6 GHz are the fixed blocks of the band plan: 40, 80 and 160 MHz blocks
// counted from channel 36 (5180 MHz) and again from channel 149 (5745 MHz), and from channel 1
// (5955 MHz) on 6 GHz. On 2.4 GHz only 40 MHz exists, with the secondary channel four channel
// numbers above or below. A block is allowed when the kernel offers every 20 MHz channel of it
// in the current domain, the domain's bandwidth limits allow the width on each of them (the
// kernel's flags of the wiphy dump, or the rules of the regulatory database for another
// country), and the radio can send at that width on that band.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/utils/log.h"
#include "platform/wireless/phy_info.h"
#include "platform/wireless/regdb.h"
#include "platform/wireless/wifi.h"
#include "platform/world/world.h"

using wifi::phy_channel;
using wifi::phy_info;

int ieee80211_mhz2ieee(int freq) {
  if (freq == 2484) return 14;
  if (freq >= 2412 && freq < 2484) return (freq - 2407) / 5;
  if (freq >= 4910 && freq <= 4980) return (freq - 4000) / 5;
  if (freq >= 5005 && freq < 5950 && freq != 5935) return (freq - 5000) / 5;
  if (freq == 5935) return 2;
  if (freq >= 5955 && freq <= 7115) return (freq - 5950) / 5;
  if (freq >= 58320 && freq <= 70200) return (freq - 56160) / 2160;
  return 0;
}

namespace {

// 80+80 places its first segment like an 80 MHz channel.
int block_width(int width) { return width == 8080 ? 80 : width; }

// The lowest frequency of the block of that width on 5 or 6 GHz that holds freq; 0 for none.
int block_start(unsigned band, int freq, int width) {
  int origin;
  if (band == wifi::BAND_5G)
    origin = freq >= 5745 ? 5745 : 5180;
  else if (band == wifi::BAND_6G)
    origin = 5955;
  else
    return 0;
  if (freq < origin || (freq - origin) % 20 != 0) return 0;
  return origin + (freq - origin) / width * width;
}

// The radio sends at that width on that band.
bool radio_can(const phy_info& p, unsigned band, int width) {
  const wifi::phy_band* b = p.band(band);
  if (b == nullptr) return false;
  unsigned vht_width = (b->vht_cap >> 2) & 3;  // 1: 160 MHz, 2: 160 and 80+80
  switch (width) {
    case 20:
      return true;
    case 40:
      return (b->ht && (b->ht_cap & 0x2)) ||
             (b->he && (b->he_width & (band == wifi::BAND_2G ? 0x1 : 0x2)));
    case 80:
      return band != wifi::BAND_2G && (b->vht || (b->he && (b->he_width & 0x2)));
    case 160:
      return band != wifi::BAND_2G &&
             ((b->vht && vht_width >= 1) || (b->he && (b->he_width & 0x4)));
    case 8080:
      return band != wifi::BAND_2G &&
             ((b->vht && vht_width == 2) || (b->he && (b->he_width & 0x8)));
  }
  return false;
}

// A channel an access point may use: offered by the domain and, when strict, neither waiting
// for radar nor barred from starting a network.
bool usable(const phy_info& p, int freq, bool strict) {
  const phy_channel* c = p.channel(freq);
  return c != nullptr && !c->disabled && (!strict || (!c->no_ir && !c->radar));
}

// A 40 MHz channel of the control channel freq with the secondary above (up) or below: both
// usable, and the domain allows the control channel that side (HT40+ or HT40-).
bool ht40_allowed(const phy_info& p, int freq, bool up, bool strict) {
  const phy_channel* c = p.channel(freq);
  return usable(p, freq, strict) && usable(p, freq + (up ? 20 : -20), strict) &&
         !(up ? c->no_ht40_plus : c->no_ht40_minus);
}

// The domain allows a block of that width (80 or 160) on the channel.
bool width_allowed(const phy_channel& c, int width) {
  return width == 160 ? !c.no_160 : width == 80 ? !c.no_80 : true;
}

// The position flags of the control channel freq at width (see wifi_channel); 0 when no block
// at that width is allowed there.
unsigned char position(const phy_info& p, int freq, int width, bool strict) {
  const phy_channel* c = p.channel(freq);
  if (c == nullptr || !usable(p, freq, strict) || width == 20) return 0;
  if (!radio_can(p, c->band, width)) return 0;
  if (c->band == wifi::BAND_2G) {
    if (width != 40) return 0;
    unsigned char f = 0;
    if (ht40_allowed(p, freq, true, strict)) f |= 0x08;
    if (ht40_allowed(p, freq, false, strict)) f |= 0x10;
    return f;
  }
  int w = block_width(width);
  int lo = block_start(c->band, freq, w);
  if (lo == 0) return 0;
  for (int f = lo; f < lo + w; f += 20)
    if (!usable(p, f, strict) || !width_allowed(*p.channel(f), w)) return 0;
  int pos = (freq - lo) / 20;
  // The control channel's own 40 MHz pair inside the block, which its HT mode word names.
  if (!ht40_allowed(p, freq, pos % 2 == 0, strict)) return 0;
  int first = w == 160 ? 0 : w == 80 ? 2 : 3;  // the bit of the block's lowest channel
  return static_cast<unsigned char>(1u << (first + pos));
}

bool known_width(int width) {
  return width == 20 || width == 40 || width == 80 || width == 160 || width == 8080;
}

}  // namespace

const char* get_channeloffset(const char* ifname, int freq, int width, int* sideband, int* steps) {
  int s = 0, d = 0;
  const char* ht = nullptr;
  const phy_info* p = wifi::radio_of_if(ifname);
  const phy_channel* c = p ? p->channel(freq) : nullptr;
  if (c != nullptr && known_width(width) && usable(*p, freq, false)) {
    unsigned char pos = position(*p, freq, width, false);
    if (width == 20) {
      ht = "HT20";
    } else if (c->band == wifi::BAND_2G) {
      // Above when the channel four numbers up is there, else below.
      if (pos & 0x08) ht = "HT40+", s = 1, d = 2;
      if (pos == 0x10) ht = "HT40-", s = -1, d = 2;
    } else if (pos != 0) {
      int w = block_width(width);
      int lo = block_start(c->band, freq, w);
      int offset = lo + (w - 20) / 2 - freq;  // MHz from the control channel to the centre
      s = offset > 0 ? 1 : -1;
      d = abs(offset) / 5;
      ht = (freq - lo) / 20 % 2 == 0 ? "HT40+" : "HT40-";
    }
  }
  if (ht == nullptr) s = d = 0;
  if (sideband != nullptr) *sideband = s;
  if (steps != nullptr) *steps = d;
  return ht;
}

std::vector<wifi_channel> mac80211_get_channels_simple(const char* ifname, const char* country,
                                                       int width, int band_mask) {
  std::vector<wifi_channel> out;
  if (wifi_radio_of(ifname) < 0 || !known_width(width)) return out;
  // The kernel offers the channels of the domain in force; another country's (one not set yet,
  // or set a moment ago and not yet applied) come from the regulatory database. Radios read
  // under another domain than the one in force are read again first.
  std::string now;
  const bool asked = country != nullptr && *country != '\0';
  if (asked) {
    now = wifi::current_country();
    if (!now.empty()) wifi::domain_now(now);
  }
  const phy_info* p = wifi::radio_of_if(ifname);
  if (p == nullptr) return out;
  phy_info other;
  if (asked) {
    if (now != country) {
      if (wifi::for_country(*p, country, other))
        p = &other;
      else
        km_loginfo("wifi",
                   "no rules for %s in the regulatory database: the channels of %s are %s's",
                   country, ifname, now.empty() ? "the current domain" : now.c_str());
    }
  }
  for (const phy_channel& c : p->channels) {
    if (c.band == 0 || !(c.band & static_cast<unsigned>(band_mask)) || c.disabled) continue;
    unsigned char flags = position(*p, c.freq, width, false);
    if (width != 20 && flags == 0) continue;
    out.push_back({c.freq, flags, c.max_dbm, c.radar, c.no_ir});
  }
  return out;
}

namespace {

// Channel times are 64-bit counts that pass 2^31 within weeks: kept and read whole on every
// target.
struct survey {
  int freq = 0;
  uint64_t active = 0, busy = 0;
  bool busy_seen = false;
  int noise = 0;
};

// "Survey data from wlan0" blocks of `iw dev <if> survey dump`.
std::vector<survey> parse_survey(std::string_view text) {
  std::vector<survey> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string line(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const char* s = line.c_str();
    while (*s == '\t' || *s == ' ') ++s;
    auto value = [&](const char* key) -> const char* {
      size_t n = strlen(key);
      return strncmp(s, key, n) == 0 ? s + n : nullptr;
    };
    if (strncmp(s, "Survey data from ", 17) == 0) {
      out.emplace_back();
    } else if (out.empty()) {
      continue;
    } else if (const char* v = value("frequency:")) {
      out.back().freq = atoi(v);
    } else if (const char* v = value("noise:")) {
      out.back().noise = atoi(v);
    } else if (const char* v = value("channel active time:")) {
      out.back().active = strtoull(v, nullptr, 10);
    } else if (const char* v = value("channel busy time:")) {
      out.back().busy = strtoull(v, nullptr, 10);
      out.back().busy_seen = true;
    }
  }
  return out;
}

// How busy a 20 MHz channel was, in thousandths; 1000 when the survey did not see it.
unsigned busy_permille(const std::vector<survey>& sv, int freq, int* noise) {
  for (const survey& e : sv)
    if (e.freq == freq && e.active > 0 && e.busy_seen) {
      if (noise != nullptr) *noise = e.noise;
      if (e.busy >= e.active) return 1000;
      // busy < active: busy * 1000 overflows only past 2^64 / 1000 ms of active time.
      return e.busy <= UINT64_MAX / 1000 ? static_cast<unsigned>(e.busy * 1000 / e.active)
                                         : static_cast<unsigned>(e.busy / (e.active / 1000));
    }
  return 1000;
}

}  // namespace

bool mac80211autochannel(const char* ifname, int flags, autochannel_result* out) {
  int width = flags & 4 ? 160 : flags & 2 ? 80 : flags & 1 ? 40 : 20;
  const phy_info* p = wifi::radio_of_if(ifname);
  if (p == nullptr) return false;
  world::World& w = world::get();
  const char* scan[] = {"iw", "dev", ifname, "scan", nullptr};
  world::exec_opts quiet;
  quiet.silent = true;
  w.run(scan, quiet);
  std::string text;
  const char* dump[] = {"iw", "dev", ifname, "survey", "dump", nullptr};
  std::vector<survey> sv;
  if (w.capture(dump, text) == 0) sv = parse_survey(text);

  // The band: 5 GHz where the radio has a channel there, else 2.4 GHz, else 6 GHz (whose
  // networks need more than a channel).
  unsigned band = 0;
  for (unsigned b : {wifi::BAND_5G, wifi::BAND_2G, wifi::BAND_6G}) {
    for (const phy_channel& c : p->channels)
      if (c.band == b && usable(*p, c.freq, true) &&
          (width == 20 ? true : position(*p, c.freq, width, true) != 0)) {
        band = b;
        break;
      }
    if (band != 0) break;
  }
  if (band == 0) return false;

  int best = 0;
  unsigned best_busy = 0;
  int best_noise = 0;
  for (const phy_channel& c : p->channels) {
    if (c.band != band || !usable(*p, c.freq, true)) continue;
    unsigned char pos = position(*p, c.freq, width, true);
    if (width != 20 && pos == 0) continue;
    // The whole block counts: traffic on a secondary channel slows the wide one as much.
    unsigned busy = 0;
    int noise = 0;
    if (width == 20) {
      busy = busy_permille(sv, c.freq, &noise);
    } else if (band == wifi::BAND_2G) {
      busy = busy_permille(sv, c.freq, &noise) +
             busy_permille(sv, c.freq + (pos & 0x08 ? 20 : -20), nullptr);
    } else {
      int bw = block_width(width);
      int lo = block_start(band, c.freq, bw);
      for (int f = lo; f < lo + bw; f += 20)
        busy += busy_permille(sv, f, f == c.freq ? &noise : nullptr);
    }
    if (best == 0 || busy < best_busy || (busy == best_busy && noise < best_noise)) {
      best = c.freq;
      best_busy = busy;
      best_noise = noise;
    }
  }
  if (best == 0) return false;
  if (out != nullptr) {
    out->freq = best;
    out->flags = position(*p, best, width, true);
  }
  return true;
}
