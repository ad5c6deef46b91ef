// Fuzz target: what the site survey reads from the air and from the kernel. Information
// elements come from any transmitter in range, so the decoder must stay inside the bytes it is
// given (the sanitizers watch) and leave a record whose texts end within their fields, whose
// words are whole words of its vocabulary, each once, and which comes back the same from the
// file layout. The legacy driver's result buffer and nl80211 answers go through their walkers
// the same way.
//
// Input: a mode byte, then the bytes. Mode < 0x80: the bytes are a network's information
// elements. Mode < 0xc0: a legacy driver's scan-result buffer (lengths in this machine's byte
// order). Otherwise: one datagram of netlink answers (to the sequence number the low bits of the
// mode give), whose answers, and the same bytes as one answer's attribute stream, become survey
// records as the survey makes them from its scan and survey answers; the bytes are also walked
// as a wiphy dump's answer.
#include <sanitizer/common_interface_defs.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wireless/nl80211.h"
#include "platform/wireless/phy_info.h"
#include "tests/fuzz/fuzz_support.h"
#include "wireless/ie_decode.h"
#include "wireless/site_survey.h"

namespace {

[[noreturn]] void fail(const std::string& what) { fuzz::fail("fuzz_ie", what); }

// Every word the decoder may write; two of them hold a blank.
const char* const kWords[] = {
    "Use group cipher suite",
    "IEEE 802.1X",
    "WEP-40",
    "TKIP",
    "CCMP",
    "WEP-104",
    "AES-128-CMAC",
    "NO-GROUP",
    "GCMP-128",
    "GCMP-256",
    "CCMP-256",
    "AES-128-GMAC",
    "AES-256-GMAC",
    "AES-256-CMAC",
    "EAP/WPA2",
    "EAP/WPA",
    "PSK2",
    "PSK",
    "FT/EAP",
    "FT/PSK",
    "EAP/SHA-256",
    "PSK/SHA-256",
    "TDLS/TPK",
    "SAE/PSK3",
    "FT/SAE",
    "EAP/SUITE-B",
    "EAP/SUITE-B-192",
    "FILS/SHA256",
    "FILS/SHA384",
    "FT-FILS/SHA256",
    "FT-FILS/SHA384",
    "OWE",
    "HT20",
    "HT20SGI",
    "HT40",
    "HT40SGI",
    "VHT80",
    "VHT80SGI",
    "VHT160",
    "VHT160SGI",
    "VHT80+80",
    "HE40",
    "HE80",
    "HE160",
    "HE80+80",
};
const char* const kLegacyWords[] = {"WPA2", "WPA", "WME", "ATH", "MTIK"};

// The field holds a NUL within its size.
template <size_t N>
void terminated(const char (&field)[N], const char* name) {
  if (memchr(field, '\0', N) == nullptr) fail(std::string(name) + " runs past its field");
}

// The words split into whole words of the vocabulary, none twice.
template <size_t N>
void check_words(const char* words, const char* const (&vocabulary)[N]) {
  std::string_view text(words);
  std::vector<std::string_view> seen;
  while (!text.empty()) {
    std::string_view found;
    for (const char* w : vocabulary) {
      std::string_view v(w);
      if (text.substr(0, v.size()) == v && (text.size() == v.size() || text[v.size()] == ' ') &&
          v.size() > found.size())
        found = v;
    }
    if (found.empty()) fail("a word outside the vocabulary in \"" + fuzz::printed(words) + "\"");
    for (std::string_view s : seen)
      if (s == found) fail("a word twice in \"" + fuzz::printed(words) + "\"");
    seen.push_back(found);
    text.remove_prefix(std::min(text.size(), found.size() + 1));
  }
}

void check_record(const survey_record& r, bool legacy, size_t input) {
  terminated(r.ssid, "the name");
  terminated(r.bssid, "the BSSID");
  terminated(r.words, "the words");
  terminated(r.radioname, "the device name");
  if (legacy)
    check_words(r.words, kLegacyWords);
  else
    check_words(r.words, kWords);
  // The legacy counts are sums of element lengths; HT and HE give at most 8 streams' worth.
  if (!legacy && r.rate_count > 1200 && r.rate_count > input) fail("a rate class out of range");

  unsigned char packed[kSurveyRecordSize];
  pack_record(r, packed);
  survey_record back;
  unpack_record(packed, back);
  if (strcmp(back.ssid, r.ssid) != 0 || strcmp(back.words, r.words) != 0 ||
      strcmp(back.radioname, r.radioname) != 0 || strcmp(back.bssid, r.bssid) != 0 ||
      back.channel != r.channel || back.frequency != r.frequency || back.signal != r.signal ||
      back.noise != r.noise || back.capability != r.capability || back.extcap != r.extcap ||
      back.rate_count != r.rate_count || back.dtim_period != r.dtim_period ||
      back.active != r.active || back.busy != r.busy || back.numsta != r.numsta)
    fail("the record does not come back from its file layout");
}

void decode_elements(const unsigned char* data, size_t size) {
  survey_record r{};
  r.numsta = -1;
  decode_ies(data, size, r);
  check_record(r, false, size);
}

void walk_legacy(const unsigned char* data, size_t size) {
  std::vector<survey_record> recs(kSurveyRecords);
  size_t n = decode_legacy_results(data, size, recs.data(), recs.size());
  if (n > recs.size() || n > size / 64) fail("more legacy records than entries");
  for (size_t i = 0; i < n; ++i) check_record(recs[i], true, size);
}

// Every attribute a walk kept lies inside the stream.
void inside(const nl80211::attr* t, size_t n, std::string_view stream) {
  const auto* lo = reinterpret_cast<const unsigned char*>(stream.data());
  for (size_t i = 0; i < n; ++i)
    if (t[i].present && (t[i].data < lo || t[i].data + t[i].len > lo + stream.size()))
      fail("an attribute outside its stream");
}

void walk_netlink(const unsigned char* data, size_t size, uint32_t seq) {
  std::string_view bytes_in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> out;
  int e = 0;
  nl80211::split_answers(bytes_in, seq, out, &e);
  size_t total = 0;
  for (const std::string& m : out) total += m.size();
  if (total > size) fail("answers longer than their datagram");

  // The walkers themselves: by type, and in order.
  std::vector<nl80211::attr> top(nl80211::ATTR_MAX + 1), list;
  if (nl80211::parse_attrs(bytes_in, top.data(), nl80211::ATTR_MAX))
    inside(top.data(), top.size(), bytes_in);
  if (nl80211::list_attrs(bytes_in, list)) inside(list.data(), list.size(), bytes_in);

  // The same bytes as a wiphy dump's answer about a phy (nested bands, channels, combinations).
  std::vector<wifi::phy_info> phys(1);
  phys[0].name = "phy0";
  for (int f = 2412; f <= 2472; f += 5) phys[0].channels.push_back({f, wifi::BAND_2G});
  wifi::merge_wiphy_dump({std::string(bytes_in)}, phys);

  // The same bytes as the survey's answers: one answer of the channel survey and one of the
  // scan, turned into records as the survey turns them.
  const std::vector<std::string> answer{std::string(bytes_in)};
  std::vector<survey_record> recs(2);
  size_t n = survey_from_answers(answer, answer, recs.data(), recs.size());
  if (n > 1) fail("more records than scan answers");
  for (size_t i = 0; i < n; ++i) check_record(recs[i], false, size);
  // And every answer of the datagram as a scan of its own.
  recs.assign(out.size(), survey_record{});
  n = survey_from_answers(out, out, recs.data(), recs.size());
  if (n > out.size()) fail("more records than scan answers");
  for (size_t i = 0; i < n; ++i) check_record(recs[i], false, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  // The bytes on a heap block of their own size, so that one byte too far is caught.
  std::vector<unsigned char> body(data + 1, data + size);
  const unsigned char* p = body.empty() ? nullptr : body.data();
  if (mode < 0x80)
    decode_elements(p, body.size());
  else if (mode < 0xc0)
    walk_legacy(p, body.size());
  else
    walk_netlink(p, body.size(), mode & 0x3f);
  return 0;
}
