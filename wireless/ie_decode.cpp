// The decoding of information elements and of the legacy driver's scan results into survey
// records (ie_decode.h), and the record's file layout.
#include "wireless/ie_decode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// --- Bytes ---------------------------------------------------------------------------------------

// Element fields are little-endian whatever the machine.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The legacy driver and the survey file keep this machine's byte order.
template <class T>
T native(const unsigned char* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void put(unsigned char* out, size_t at, T v) {
  memcpy(out + at, &v, sizeof v);
}

bool oui_is(const unsigned char* p, unsigned char a, unsigned char b, unsigned char c) {
  return p[0] == a && p[1] == b && p[2] == c;
}
bool oui_ieee(const unsigned char* p) { return oui_is(p, 0x00, 0x0f, 0xac); }
bool oui_microsoft(const unsigned char* p) { return oui_is(p, 0x00, 0x50, 0xf2); }

// A text field from received bytes: at most size - 1 of them, then NUL.
void copy_text(char* field, size_t size, const unsigned char* data, size_t len) {
  len = std::min(len, size - 1);
  memcpy(field, data, len);
  memset(field + len, 0, size - len);
}

// --- Suites --------------------------------------------------------------------------------------

const char* const kCiphers[] = {
    "Use group cipher suite", "WEP-40",       "TKIP",     "",         "CCMP",     "WEP-104",
    "AES-128-CMAC",           "NO-GROUP",     "GCMP-128", "GCMP-256", "CCMP-256", "AES-128-GMAC",
    "AES-256-GMAC",           "AES-256-CMAC",
};

const char* cipher_name(const unsigned char* suite) {
  if (oui_ieee(suite) && suite[3] <= 13) return kCiphers[suite[3]];
  if (oui_microsoft(suite) && suite[3] <= 5) return kCiphers[suite[3]];
  return "";
}

// Key management by suite type, either organization; types 1 and 2 are named by the element.
const char* const kAkms[] = {
    "",
    "",
    "",
    "FT/EAP",
    "FT/PSK",
    "EAP/SHA-256",
    "PSK/SHA-256",
    "TDLS/TPK",
    "SAE/PSK3",
    "FT/SAE",
    "",
    "EAP/SUITE-B",
    "EAP/SUITE-B-192",
    "",
    "FILS/SHA256",
    "FILS/SHA384",
    "FT-FILS/SHA256",
    "FT-FILS/SHA384",
    "OWE",
};

const char* akm_name(const unsigned char* suite, bool rsn) {
  if (!oui_ieee(suite) && !oui_microsoft(suite)) return "";
  if (suite[3] == 1) return rsn ? "EAP/WPA2" : "EAP/WPA";
  if (suite[3] == 2) return rsn ? "PSK2" : "PSK";
  return suite[3] < sizeof kAkms / sizeof kAkms[0] ? kAkms[suite[3]] : "";
}

// --- Elements ------------------------------------------------------------------------------------

struct ie_state {
  survey_record& r;
  uint32_t legacy_rates = 0;
  bool rate_replaced = false;  // an HT or HE element gave the rate class
  uint32_t rate = 0;
};

void word(ie_state& s, std::string_view w) { add_word(s.r.words, sizeof s.r.words, w); }

// RSN and WPA bodies (after the element header, or after a vendor element's organization and
// type): version, group cipher, pairwise suites, key management, capabilities, PMKIDs, group
// management cipher. A body without a whole group cipher names the default cipher alone. A
// count that does not fit what is left ends it, the pairwise count too: a body of version and
// group cipher names only the group cipher.
void decode_rsn(const unsigned char* d, size_t len, bool rsn, ie_state& s) {
  const char* fallback = rsn ? "CCMP" : "TKIP";
  d += 2;
  len -= 2;
  if (len < 4) return word(s, fallback);
  word(s, cipher_name(d));
  d += 4;
  len -= 4;
  for (int pass = 0; pass < 2; ++pass) {
    if (len < 2) return;
    const size_t count = le16(d);
    if (2 + count * 4 > len) return;
    for (size_t i = 0; i < count; ++i) {
      const unsigned char* suite = d + 2 + i * 4;
      word(s, pass == 0 ? cipher_name(suite) : akm_name(suite, rsn));
    }
    d += 2 + count * 4;
    len -= 2 + count * 4;
    if (pass == 0 && len < 2) return word(s, "IEEE 802.1X");
  }
  // Capabilities and the PMKID list come before the group management cipher.
  if (len < 4) return;
  size_t pmkids = le16(d + 2);
  if (4 + pmkids * 16 + 4 > len) return;
  word(s, cipher_name(d + 4 + pmkids * 16));
}

void ie_ssid(const unsigned char* d, size_t len, ie_state& s) {
  if ((s.r.extcap & kFeatureMesh) == 0) copy_text(s.r.ssid, sizeof s.r.ssid, d, len);
}

void ie_rates(const unsigned char*, size_t len, ie_state& s) {
  s.legacy_rates += static_cast<uint32_t>(len);
}

void ie_ds(const unsigned char* d, size_t, ie_state& s) { s.r.channel = d[0]; }

void ie_tim(const unsigned char* d, size_t, ie_state& s) { s.r.dtim_period = d[1]; }

void ie_ht_caps(const unsigned char* d, size_t, ie_state& s) {
  uint16_t cap = le16(d);
  s.r.extcap |= kFeatureHt;
  if ((cap & 0x0002) != 0) {
    word(s, (cap & 0x0040) != 0 ? "HT40SGI" : "HT40");
    s.r.channel |= kWidthHt40;
  } else {
    word(s, (cap & 0x0020) != 0 ? "HT20SGI" : "HT20");
  }
  // The receive MCS bitmap: a run from MCS 0 to the last MCS of 1 to 4 streams; MCS 32 (the
  // 40 MHz duplicate) is no stream of its own.
  const unsigned char* mcs = d + 3;
  int top = -1;
  bool run = true;
  for (int bit = 0; bit < 77; ++bit) {
    if (bit == 32 || (mcs[bit / 8] & (1u << (bit % 8))) == 0) continue;
    if (bit != top + 1) run = false;
    top = bit;
  }
  if (run && (top == 7 || top == 15 || top == 23 || top == 31)) {
    s.rate = static_cast<uint32_t>(150 * (top + 1) / 8);
    s.rate_replaced = true;
  }
}

void ie_rsn(const unsigned char* d, size_t len, ie_state& s) { decode_rsn(d, len, true, s); }

void ie_ht_op(const unsigned char* d, size_t, ie_state& s) {
  s.r.channel |= kWidthWide;
  s.r.extcap |= kFeatureHt;
  if ((d[1] & 0x03) != 0) s.r.extcap |= kFeatureHt40;
}

void ie_mesh_id(const unsigned char* d, size_t len, ie_state& s) {
  s.r.extcap |= kFeatureMesh;
  copy_text(s.r.ssid, sizeof s.r.ssid, d, len);
}

void ie_vht_caps(const unsigned char* d, size_t, ie_state& s) {
  uint32_t cap = le32(d);
  s.r.extcap |= kFeatureVht;
  switch ((cap >> 2) & 3) {
    case 0:
      word(s, (cap & 0x20) != 0 ? "VHT80SGI" : "VHT80");
      break;
    case 1:
      word(s, (cap & 0x40) != 0 ? "VHT160SGI" : "VHT160");
      s.r.channel |= kWidthWide | kWidth80;
      break;
    case 2:
      word(s, "VHT160");
      word(s, "VHT80+80");
      s.r.channel |= kWidthWide | kWidth160;
      break;
  }
}

void ie_vht_op(const unsigned char* d, size_t, ie_state& s) {
  s.r.channel |= kWidthWide;
  if (d[0] == 1) s.r.channel |= kWidth80;
  if (d[0] == 2 || d[0] == 3) s.r.channel |= kWidth160;
  s.r.extcap |= kFeatureVht;
}

// Cisco's element: a device name and the number of associated stations.
void ie_cisco(const unsigned char* d, size_t len, ie_state& s) {
  if (len < 28) return;
  copy_text(s.r.radioname, sizeof s.r.radioname, d + 10, 15);
  s.r.numsta = static_cast<int16_t>(le16(d + 26));
}

void ie_vendor(const unsigned char* d, size_t len, ie_state& s) {
  const unsigned char type = d[3];
  if (oui_microsoft(d) && type == 1 && len >= 4 + 2) return decode_rsn(d + 4, len - 4, false, s);
  if (oui_is(d, 0x50, 0x6f, 0x9a) && type == 28) return word(s, "OWE");
  if (oui_is(d, 0x00, 0x10, 0x18) && type == 2) {
    if (len < 7) return;
    s.r.numsta = d[4];
    if ((d[6] & 0x80) != 0) s.r.extcap |= kFeatureBroadcom;
    return;
  }
  if (oui_is(d, 0x00, 0x0c, 0x42)) {
    if (len < 19) return;
    // The flag first: a name that runs past the element does not take it away.
    if ((d[8] & 0x04) != 0) s.r.extcap |= kFeatureMikrotik;
    const size_t name = d[17];
    if (name < 16 && 18 + name <= len) copy_text(s.r.radioname, sizeof s.r.radioname, d + 18, name);
  }
}

void ext_he_caps(const unsigned char* d, size_t, ie_state& s) {
  // After the MAC capabilities (6 bytes): the PHY capabilities, whose first byte holds the
  // channel widths; then the receive MCS map for up to 80 MHz (offset 17).
  const unsigned char widths = d[6];
  const bool w40_2g = (widths & 0x02) != 0, w80_5g = (widths & 0x04) != 0;
  s.r.extcap |= kFeatureHe;
  if (w40_2g) {
    s.r.channel |= kWidthWide;
    word(s, "HE40");
  }
  if (w80_5g) {
    s.r.channel |= kWidthWide | kWidth80;
    word(s, "HE40");
    word(s, "HE80");
  }
  if ((widths & 0x08) != 0) {
    s.r.channel |= kWidth160;
    word(s, "HE160");
  }
  if ((widths & 0x10) != 0) {
    s.r.channel |= kWidth160;
    word(s, "HE80+80");
  }
  uint32_t streams = 0;
  if (w40_2g || w80_5g) {
    uint16_t map = le16(d + 17);
    for (int i = 0; i < 8; ++i)
      if (((map >> (2 * i)) & 3) != 3) ++streams;
  }
  s.rate = 150 * streams;
  s.rate_replaced = true;
}

void ext_he_op(const unsigned char* d, size_t len, ie_state& s) {
  s.r.extcap |= kFeatureHe;
  // Parameters (3 bytes), BSS colour, basic MCS set; then the optional VHT operation (3),
  // co-hosted BSSID indicator (1) and 6 GHz operation (5) information.
  const uint32_t params = d[0] | d[1] << 8 | static_cast<uint32_t>(d[2]) << 16;
  if ((params & (1u << 17)) == 0) return;
  size_t at = 6 + ((params & (1u << 14)) != 0 ? 3 : 0) + ((params & (1u << 15)) != 0 ? 1 : 0);
  if (at + 5 > len) return;
  switch (d[at + 1] & 3) {
    case 1:
      s.r.channel |= kWidthWide;
      break;
    case 2:
      s.r.channel |= kWidthWide | kWidth80;
      break;
    case 3:
      s.r.channel |= kWidthWide | kWidth160;
      break;
  }
}

using ie_handler = void (*)(const unsigned char* d, size_t len, ie_state& s);

struct ie_entry {
  unsigned char id;
  const char* name;
  unsigned char min, max;  // the lengths accepted
  ie_handler fn;           // nullptr: known, no effect on the record
};

const ie_entry kExtensions[] = {
    {35, "HE capabilities", 21, 54, ext_he_caps},
    {36, "HE Operation", 6, 15, ext_he_op},
};

void ie_extension(const unsigned char* d, size_t len, ie_state& s) {
  for (const ie_entry& e : kExtensions)
    if (e.id == d[0] && len - 1 >= e.min && len - 1 <= e.max) return e.fn(d + 1, len - 1, s);
}

const ie_entry kElements[] = {
    {0, "SSID", 0, 32, ie_ssid},
    {1, "Supported rates", 0, 255, ie_rates},
    {3, "DS Parameter set", 1, 1, ie_ds},
    {5, "TIM", 4, 255, ie_tim},
    {7, "Country", 3, 255, nullptr},
    {32, "Power constraint", 1, 1, nullptr},
    {42, "ERP", 1, 255, nullptr},
    {45, "HT capabilities", 26, 26, ie_ht_caps},
    {48, "RSN", 2, 255, ie_rsn},
    {50, "Extended supported rates", 0, 255, ie_rates},
    {61, "HT operation", 22, 22, ie_ht_op},
    {114, "MESH ID", 0, 32, ie_mesh_id},
    {127, "Extended capabilities", 0, 255, nullptr},
    {133, "Cisco", 0, 255, ie_cisco},
    {191, "VHT capabilities", 12, 255, ie_vht_caps},
    {192, "VHT operation", 5, 255, ie_vht_op},
    {221, "Vendor specific", 4, 255, ie_vendor},
    {255, "Extension", 1, 255, ie_extension},
};

// Walks elements, handing each one inside the buffer to fn.
template <class F>
void walk(const unsigned char* ies, size_t len, F&& fn) {
  size_t at = 0;
  while (len - at >= 2) {
    const unsigned char id = ies[at], elen = ies[at + 1];
    if (elen > len - at - 2) break;
    fn(id, ies + at + 2, static_cast<size_t>(elen));
    at += 2 + elen;
  }
}

// The legacy path's words: only which security and vendor extensions a network has.
void decode_legacy_ies(const unsigned char* ies, size_t len, survey_record& r) {
  walk(ies, len, [&](unsigned char id, const unsigned char* d, size_t elen) {
    const char* w = nullptr;
    if (id == 48) {
      w = "WPA2";
    } else if (id == 221 && elen >= 4) {
      if (oui_microsoft(d) && d[3] == 1) w = "WPA";
      if (oui_ieee(d) && d[3] == 1) w = "WPA2";
      if (oui_microsoft(d) && d[3] == 2) w = "WME";
      if (oui_is(d, 0x00, 0x03, 0x7f) && d[3] == 1) w = "ATH";
      if (oui_is(d, 0x00, 0x0c, 0x42) && d[3] == 0) w = "MTIK";
    }
    if (w != nullptr) add_word(r.words, sizeof r.words, w);
  });
}

// Offsets of the file layout.
enum : size_t {
  kOffSsid = 0,
  kOffBssid = 33,
  kOffChannel = 52,
  kOffFrequency = 54,
  kOffSignal = 56,
  kOffNoise = 58,
  kOffBeacon = 60,
  kOffCapability = 62,
  kOffExtcap = 64,
  kOffWords = 66,
  kOffRate = 196,
  kOffDtim = 200,
  kOffActive = 208,
  kOffBusy = 216,
  kOffNumsta = 224,
  kOffRadioname = 226,
};

}  // namespace

void add_word(char* text, size_t size, std::string_view w) {
  if (w.empty() || size == 0) return;
  const size_t used = strnlen(text, size - 1);
  // A word may hold blanks itself ("IEEE 802.1X"): it is there when it stands between the
  // text's ends or blanks.
  std::string_view have(text, used);
  for (size_t at = have.find(w); at != std::string_view::npos; at = have.find(w, at + 1)) {
    const size_t end = at + w.size();
    if ((at == 0 || have[at - 1] == ' ') && (end == used || have[end] == ' ')) return;
  }
  const size_t need = (used > 0 ? 1 : 0) + w.size();
  if (used + need > size - 1) return;
  size_t at = used;
  if (at > 0) text[at++] = ' ';
  memcpy(text + at, w.data(), w.size());
  text[at + w.size()] = '\0';
}

void decode_ies(const unsigned char* ies, size_t len, survey_record& r) {
  ie_state s{r};
  walk(ies, len, [&](unsigned char id, const unsigned char* d, size_t elen) {
    for (const ie_entry& e : kElements) {
      if (e.id != id) continue;
      if (elen >= e.min && elen <= e.max && e.fn != nullptr) e.fn(d, elen, s);
      return;
    }
  });
  r.rate_count = s.rate_replaced ? s.rate : s.legacy_rates;
}

size_t decode_legacy_results(const unsigned char* buf, size_t len, survey_record* out, size_t max) {
  constexpr size_t kFixed = 64;
  size_t n = 0, at = 0;
  while (n < max && len - at >= kFixed) {
    const unsigned char* e = buf + at;
    const size_t elen = native<uint16_t>(e);
    if (elen < kFixed || elen > len - at) break;
    survey_record& r = out[n++];
    memset(&r, 0, sizeof r);
    r.frequency = native<uint16_t>(e + 2);
    r.noise = static_cast<int16_t>(e[6] != 0 ? e[6] - 256 : -95);
    r.signal = static_cast<int16_t>(e[7] + r.noise);
    r.capability = native<uint16_t>(e + 10);
    snprintf(r.bssid, sizeof r.bssid, "%02x:%02x:%02x:%02x:%02x:%02x", e[13], e[14], e[15], e[16],
             e[17], e[18]);
    r.rate_count = e[19];
    r.active = native<uint64_t>(e + 48);
    r.busy = native<uint64_t>(e + 56);
    const size_t name = std::min<size_t>(e[35], elen - kFixed);
    copy_text(r.ssid, sizeof r.ssid, e + kFixed, name);
    const size_t ies = std::min<size_t>(e[36], elen - kFixed - name);
    decode_legacy_ies(e + kFixed + name, ies, r);
    at += elen;
  }
  return n;
}

unsigned long long survey_quality(uint64_t active, uint64_t busy) {
  if (active == 0) return 100;
  if (busy >= active) return 0;
  // busy * 100 would not fit once busy passes 2^64 / 100; then active is that large too.
  uint64_t share = busy <= UINT64_MAX / 100 ? busy * 100 / active : busy / (active / 100);
  return 100 - std::min<uint64_t>(share, 100);
}

void pack_record(const survey_record& r, unsigned char out[kSurveyRecordSize]) {
  memset(out, 0, kSurveyRecordSize);
  memcpy(out + kOffSsid, r.ssid, sizeof r.ssid);
  memcpy(out + kOffBssid, r.bssid, sizeof r.bssid);
  out[kOffSsid + sizeof r.ssid - 1] = 0;
  out[kOffBssid + sizeof r.bssid - 1] = 0;
  put(out, kOffChannel, r.channel);
  put(out, kOffFrequency, r.frequency);
  put(out, kOffSignal, r.signal);
  put(out, kOffNoise, r.noise);
  put(out, kOffBeacon, r.beacon_period);
  put(out, kOffCapability, r.capability);
  put(out, kOffExtcap, r.extcap);
  memcpy(out + kOffWords, r.words, sizeof r.words);
  out[kOffWords + sizeof r.words - 1] = 0;
  put(out, kOffRate, r.rate_count);
  out[kOffDtim] = r.dtim_period;
  put(out, kOffActive, r.active);
  put(out, kOffBusy, r.busy);
  put(out, kOffNumsta, r.numsta);
  memcpy(out + kOffRadioname, r.radioname, sizeof r.radioname);
  out[kOffRadioname + sizeof r.radioname - 1] = 0;
}

void unpack_record(const unsigned char in[kSurveyRecordSize], survey_record& r) {
  memset(&r, 0, sizeof r);
  copy_text(r.ssid, sizeof r.ssid, in + kOffSsid, strnlen(reinterpret_cast<const char*>(in), 32));
  copy_text(r.bssid, sizeof r.bssid, in + kOffBssid,
            strnlen(reinterpret_cast<const char*>(in + kOffBssid), 17));
  r.channel = native<uint16_t>(in + kOffChannel);
  r.frequency = native<uint16_t>(in + kOffFrequency);
  r.signal = native<int16_t>(in + kOffSignal);
  r.noise = native<int16_t>(in + kOffNoise);
  r.beacon_period = native<uint16_t>(in + kOffBeacon);
  r.capability = native<uint16_t>(in + kOffCapability);
  r.extcap = native<uint16_t>(in + kOffExtcap);
  copy_text(r.words, sizeof r.words, in + kOffWords,
            strnlen(reinterpret_cast<const char*>(in + kOffWords), 127));
  r.rate_count = native<uint32_t>(in + kOffRate);
  r.dtim_period = in[kOffDtim];
  r.active = native<uint64_t>(in + kOffActive);
  r.busy = native<uint64_t>(in + kOffBusy);
  r.numsta = native<int16_t>(in + kOffNumsta);
  copy_text(r.radioname, sizeof r.radioname, in + kOffRadioname,
            strnlen(reinterpret_cast<const char*>(in + kOffRadioname), 15));
}
