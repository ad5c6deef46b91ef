// The capability words of hostapd's "ht_capab" and "vht_capab" lines. hostapd refuses a word
// whose capability the driver does not announce, so each word is written only when every band
// of the radio that has HT (or VHT) announces it: the file is then good on whichever band the
// radio runs.
#include <algorithm>
#include <initializer_list>
#include <string>

#include "platform/wireless/phy_info.h"
#include "platform/wireless/wifi.h"

namespace {

// The capability field every band with the feature shares: the bits all bands have, and the
// smallest value of each multi-bit count (fields listed in masks). 0 and false without it.
bool common_cap(const wifi::phy_info& p, bool vht, std::initializer_list<uint32_t> masks,
                uint32_t* out) {
  bool any = false;
  uint32_t bits = ~0u;
  uint32_t counts[8] = {};
  for (const wifi::phy_band& b : p.bands) {
    if (vht ? !b.vht : !b.ht) continue;
    uint32_t cap = vht ? b.vht_cap : b.ht_cap;
    size_t i = 0;
    for (uint32_t m : masks) {
      uint32_t v = cap & m;
      counts[i] = any ? std::min(counts[i], v) : v;
      ++i;
    }
    bits &= cap;
    any = true;
  }
  if (!any) return false;
  size_t i = 0;
  for (uint32_t m : masks) bits = (bits & ~m) | counts[i++];
  *out = bits;
  return true;
}

}  // namespace

std::string mac80211_get_caps(const char* ifname, bool shortgi, bool greenfield, bool wide,
                              bool ldpc, int smps) {
  // The SMPS words are the caller's: it knows the setting and asks has_*_smps itself.
  (void)smps;
  const wifi::phy_info* p = wifi::radio_of_if(ifname);
  uint32_t cap = 0;
  if (p == nullptr || !common_cap(*p, false, {0x0300}, &cap)) return {};
  std::string out;
  if (ldpc && (cap & 0x0001)) out += "[LDPC]";
  if (shortgi && (cap & 0x0020)) out += "[SHORT-GI-20]";
  if (shortgi && wide && (cap & 0x0002) && (cap & 0x0040)) out += "[SHORT-GI-40]";
  if (cap & 0x0080) out += "[TX-STBC]";
  static const char* const kRxStbc[] = {"", "[RX-STBC1]", "[RX-STBC12]", "[RX-STBC123]"};
  out += kRxStbc[(cap >> 8) & 3];
  if (greenfield && (cap & 0x0010)) out += "[GF]";
  if (cap & 0x0800) out += "[MAX-AMSDU-7935]";
  if (wide && (cap & 0x0002) && (cap & 0x1000)) out += "[DSSS_CCK-40]";
  return out;
}

std::string mac80211_get_vhtcaps(const char* ifname, bool shortgi, bool vht80, bool vht160,
                                 bool vht8080, bool su_beamformer, bool mu_beamformer) {
  const wifi::phy_info* p = wifi::radio_of_if(ifname);
  uint32_t cap = 0;
  // The multi-bit fields: MPDU length, channel widths, RX STBC, beamformee STS, sounding
  // dimensions, A-MPDU length exponent.
  if (p == nullptr || !common_cap(*p, true, {0x3, 0xc, 0x700, 0xe000, 0x70000, 0x3800000}, &cap))
    return {};
  std::string out;
  unsigned mpdu = cap & 0x3;
  if (mpdu == 1) out += "[MAX-MPDU-7991]";
  if (mpdu == 2) out += "[MAX-MPDU-11454]";
  unsigned widths = (cap >> 2) & 0x3;
  if (cap & 0x10) out += "[RXLDPC]";
  if (shortgi && vht80 && (cap & 0x20)) out += "[SHORT-GI-80]";
  if (shortgi && (vht160 || vht8080) && widths >= 1 && (cap & 0x40)) out += "[SHORT-GI-160]";
  if (cap & 0x80) out += "[TX-STBC-2BY1]";
  static const char* const kRxStbc[] = {"", "[RX-STBC-1]", "[RX-STBC-12]", "[RX-STBC-123]",
                                        "[RX-STBC-1234]"};
  unsigned rx_stbc = (cap >> 8) & 0x7;
  if (rx_stbc <= 4) out += kRxStbc[rx_stbc];
  // Multi-user beamforming is an extension of the single-user kind: no MU without SU.
  bool su = su_beamformer && (cap & 0x800);
  if (su) out += "[SU-BEAMFORMER]";
  bool bfee = cap & 0x1000;
  if (bfee) out += "[SU-BEAMFORMEE]";
  // hostapd knows these counts up to 4 (a lower one than the radio's is always accepted).
  unsigned sts = std::min((cap >> 13) & 0x7, 3u);
  if (bfee && sts >= 1) out += "[BF-ANTENNA-" + std::to_string(sts + 1) + "]";
  unsigned sounding = std::min((cap >> 16) & 0x7, 3u);
  if (su && sounding >= 1) out += "[SOUNDING-DIMENSION-" + std::to_string(sounding + 1) + "]";
  if (su && mu_beamformer && (cap & 0x80000)) out += "[MU-BEAMFORMER]";
  if (bfee && (cap & 0x100000)) out += "[MU-BEAMFORMEE]";
  if (cap & 0x400000) out += "[HTC-VHT]";
  unsigned exp = (cap >> 23) & 0x7;
  if (exp >= 1) out += "[MAX-A-MPDU-LEN-EXP" + std::to_string(exp) + "]";
  if (cap & 0x10000000) out += "[RX-ANTENNA-PATTERN]";
  if (cap & 0x20000000) out += "[TX-ANTENNA-PATTERN]";
  // One width word: hostapd takes [VHT160-80PLUS80] for 160 and 80+80 together, and refuses the
  // pair of words.
  if (vht8080 && widths == 2)
    out += "[VHT160-80PLUS80]";
  else if (vht160 && widths >= 1)
    out += "[VHT160]";
  return out;
}
