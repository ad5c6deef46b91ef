// The site survey: a scan from one wireless interface, stored in the survey file
// "/tmp/site_survey" (256 records of a fixed layout, ie_decode.h) and printed back, one line per
// network. Names and other texts in the file are kept as the networks sent them; what is printed
// of them is escaped, since any transmitter in range chooses them.
#include "wireless/site_survey.h"

#include <cstdio>
#include <string>
#include <vector>

#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/wireless/nl80211.h"
#include "platform/wireless/wifi.h"
#include "platform/world/world.h"
#include "wireless/ie_decode.h"

namespace {

// Both survey paths run the same stages: trigger a scan, collect raw results, decode them into an
// array of records, write that array out, then read it back and print. The main picks the path by
// the interface's driver. On the mac80211 path two kernel dumps are joined by frequency: channel
// noise and times go into lookup tables first, and each scanned network then copies its channel's
// values. The legacy path decodes one driver buffer and derives channels from frequencies. Records
// are packed from the front, because reading back stops at the first one without a frequency.
constexpr const char* kTag = "site_survey";
constexpr const char* kSurveyFile = "/tmp/site_survey";
// The channel survey by frequency in MHz; frequencies above have no entry.
constexpr uint32_t kFreqTable = 7000;
// Stands in when a channel's survey entry carries no noise value; a frequency with no survey entry
// at all keeps the table's 0.
constexpr int16_t kNoiseUnknown = -95;
// The legacy driver's request for its scan results, and the most it answers.
constexpr int kLegacyScanResults = 0x89F9;
constexpr size_t kLegacyBuffer = 24576;

// Printable text: bytes outside printable ASCII, and the backslash, as "\xNN".
std::string printable(const char* text) {
  std::string out;
  // Read as unsigned so that a byte such as 0xC3 prints as \xc3 and is not sign-extended to a
  // longer number. Escaping the backslash too keeps the result unambiguous: a network named a\b
  // shows as a\x5cb.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p >= 0x20 && *p < 0x7f && *p != '\\') {
      out += static_cast<char>(*p);
    } else {
      // Four characters of escape and the terminating zero.
      char b[5];
      snprintf(b, sizeof b, "\\x%02x", *p);
      out += b;
    }
  }
  return out;
}

// --- The kernel's answers ------------------------------------------------------------------------

struct channel_tables {
  // Indexed directly by MHz, so 2412 is element 2412, and every element starts at 0. The
  // parentheses give the length; braces would make a vector holding the single value 7000.
  std::vector<int32_t> noise = std::vector<int32_t>(kFreqTable);
  std::vector<uint64_t> active = std::vector<uint64_t>(kFreqTable);
  std::vector<uint64_t> busy = std::vector<uint64_t>(kFreqTable);
};

// Fills the tables from the channel survey. An answer without survey data or a frequency is
// skipped silently, and the bound on the frequency keeps the writes below inside the vectors.
void read_survey(const std::vector<std::string>& answers, channel_tables& t) {
  using namespace nl80211;
  static const uint8_t kSizes[SURVEY_MAX + 1] = {0, 4, 1, 0, 8, 8};
  std::vector<attr> top(ATTR_MAX + 1);
  attr s[SURVEY_MAX + 1];
  for (const std::string& m : answers) {
    parse_attrs(m, top.data(), ATTR_MAX);
    uint32_t freq = 0;
    if (!top[ATTR_SURVEY_INFO].present ||
        !parse_attrs(bytes(top[ATTR_SURVEY_INFO]), s, SURVEY_MAX, kSizes) ||
        !get_u32(s[SURVEY_FREQUENCY], &freq) || freq >= kFreqTable)
      continue;
    uint8_t noise = 0;
    // The noise arrives as an unsigned byte holding a signed dBm value: 161 becomes -95.
    t.noise[freq] = get_u8(s[SURVEY_NOISE], &noise) ? static_cast<int8_t>(noise) : kNoiseUnknown;
    uint64_t active = 0, busy = 0;
    // The two times are only meaningful as a pair, so if either is absent both are stored as 0.
    bool both = get_u64(s[SURVEY_TIME], &active) && get_u64(s[SURVEY_TIME_BUSY], &busy);
    t.active[freq] = both ? active : 0;
    t.busy[freq] = both ? busy : 0;
  }
}

// Turns scan answers into records and returns how many were filled. A slot is taken only after the
// BSSID check, so skipped answers leave no gap in the array.
size_t read_scan(const std::vector<std::string>& answers, const channel_tables& t,
                 survey_record* recs, size_t max) {
  using namespace nl80211;
  static const uint8_t kSizes[BSS_MAX + 1] = {0, 0, 4, 8, 2, 2, 0, 4, 1, 4, 4, 0};
  std::vector<attr> top(ATTR_MAX + 1);
  attr b[BSS_MAX + 1];
  size_t n = 0;
  for (const std::string& m : answers) {
    if (n == max) break;  // the file has room for so many; the rest are not stored
    parse_attrs(m, top.data(), ATTR_MAX);
    if (!top[ATTR_BSS].present) {
      fputs("bss info missing!\n", stderr);
      continue;
    }
    if (!parse_attrs(bytes(top[ATTR_BSS]), b, BSS_MAX, kSizes)) {
      fputs("failed to parse nested attributes!\n", stderr);
      continue;
    }
    // Six bytes are read from the address below; a shorter attribute would be read past its end.
    if (!b[BSS_BSSID].present || b[BSS_BSSID].len < 6) continue;
    survey_record& r = recs[n++];
    // Clears whatever the caller's array held, so attributes missing from this answer read as 0.
    r = survey_record{};
    r.numsta = -1;
    const unsigned char* mac = b[BSS_BSSID].data;
    snprintf(r.bssid, sizeof r.bssid, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
             mac[3], mac[4], mac[5]);
    uint32_t freq = 0, mbm = 0;
    get_u32(b[BSS_FREQUENCY], &freq);
    r.frequency = static_cast<uint16_t>(freq);
    get_u16(b[BSS_BEACON_INTERVAL], &r.beacon_period);
    get_u16(b[BSS_CAPABILITY], &r.capability);
    // The signal comes in hundredths of a dBm inside an unsigned word. It has to be made signed
    // before the division: -6550 becomes -65, rounding toward zero.
    if (get_u32(b[BSS_SIGNAL_MBM], &mbm))
      r.signal = static_cast<int16_t>(static_cast<int32_t>(mbm) / 100);
    // The beacon's elements are used only when the general set is absent.
    const attr& ies =
        b[BSS_INFORMATION_ELEMENTS].present ? b[BSS_INFORMATION_ELEMENTS] : b[BSS_BEACON_IES];
    decode_ies(ies.data, ies.len, r);
    // A missing frequency leaves 0 here, which must not pick up table element 0; at 7000 and above
    // the lookup would run off the tables.
    if (freq > 0 && freq < kFreqTable) {
      r.noise = static_cast<int16_t>(t.noise[freq]);
      r.active = t.active[freq];
      r.busy = t.busy[freq];
    }
    // When the elements gave no channel in the low byte, it is derived from the frequency, for
    // example 2437 MHz gives 6. OR-ing it in keeps the bits above the low byte.
    if ((r.channel & 0xff) == 0) {
      int ch = ieee80211_mhz2ieee(static_cast<int>(freq));
      if (ch > 0 && ch <= 0xff) r.channel |= static_cast<uint16_t>(ch);
    }
  }
  return n;
}

}  // namespace

size_t survey_from_answers(const std::vector<std::string>& survey,
                           const std::vector<std::string>& scan, survey_record* recs, size_t max) {
  channel_tables tables;
  // Must come before read_scan, which copies noise and times out of these tables.
  read_survey(survey, tables);
  return read_scan(scan, tables, recs, max);
}

namespace {

// --- The file ------------------------------------------------------------------------------------

// The used records first, every other one all zero.
void write_survey(const std::vector<survey_record>& recs, size_t used) {
  // The file has its full size even with no networks found, and the zeroed remainder supplies the
  // zero frequency that read_back takes as the end.
  std::string data(kSurveyFileSize, '\0');
  for (size_t i = 0; i < used && i < kSurveyRecords; ++i)
    pack_record(recs[i], reinterpret_cast<unsigned char*>(&data[i * kSurveyRecordSize]));
  if (world::get().write_file(kSurveyFile, data, 0644) != 0) perror(kSurveyFile);
}

// The records of the file up to the first unused one (or, with channel_too, the first without a
// channel either).
std::vector<survey_record> read_back(bool channel_too) {
  std::vector<survey_record> out;
  std::string data;
  if (!world::get().read_file(kSurveyFile, data)) return out;
  // Counting to the end of each record means a truncated file yields only its whole records.
  for (size_t i = 0; i < kSurveyRecords && (i + 1) * kSurveyRecordSize <= data.size(); ++i) {
    survey_record r;
    unpack_record(reinterpret_cast<const unsigned char*>(&data[i * kSurveyRecordSize]), r);
    // Reading stops here and does not skip ahead, so records after such a one are not returned.
    if (r.frequency == 0 || (channel_too && r.channel == 0)) break;
    out.push_back(r);
  }
  return out;
}

// An empty name, or one whose first byte is zero, is shown as hidden.
std::string shown_name(const survey_record& r) {
  return r.ssid[0] == '\0' ? std::string("hidden") : printable(r.ssid);
}

}  // namespace

int site_survey_mac80211(const char* ifname) {
  world::World& w = world::get();
  // Removed first so that, if the new file cannot be written, an earlier survey is not read back
  // and printed as this one.
  if (w.exists(kSurveyFile)) w.remove(kSurveyFile);
  std::vector<survey_record> recs(kSurveyRecords);
  // A blocking scan: the results are then asked of the kernel, for the interface by its index
  // in this network namespace.
  eval_va_silence("iw", "dev", ifname, "scan");
  std::vector<std::string> survey, scan;
  size_t used = 0;
  if (const int ifindex = w.if_index(ifname); ifindex > 0) {
    // The result is not checked: networks are still listed without a channel survey, with noise
    // and times at 0. If the scan dump fails instead, used stays 0 and an empty survey is written.
    w.nl80211_dump(nl80211::CMD_GET_SURVEY, ifindex, survey);
    if (w.nl80211_dump(nl80211::CMD_GET_SCAN, ifindex, scan) == 0)
      used = survey_from_answers(survey, scan, recs.data(), recs.size());
  }
  write_survey(recs, used);

  // Printing from the file, not from recs, shows what was actually stored.
  std::vector<survey_record> found = read_back(false);
  for (size_t i = 0; i < found.size(); ++i) {
    const survey_record& r = found[i];
    fprintf(stderr,
            "[%2d] SSID[%20s] BSSID[%s] channel[%2d/%4d] frequency[%4d] numsta[%d] rssi[%d] "
            "noise[%d] active[%llu] busy[%llu] quality[%llu] beacon[%d] cap[%x] dtim[%d] "
            "rate[%d] enc[%s] extcap[0x%02X]\n",
            static_cast<int>(i), shown_name(r).c_str(), printable(r.bssid).c_str(),
            r.channel & 0xff, r.channel, r.frequency, r.numsta, r.signal, r.noise,
            static_cast<unsigned long long>(r.active), static_cast<unsigned long long>(r.busy),
            survey_quality(r.active, r.busy), r.beacon_period, r.capability, r.dtim_period,
            static_cast<int>(r.rate_count), printable(r.words).c_str(), r.extcap);
  }
  return 0;
}

int site_survey_legacy(const char* ifname) {
  std::vector<unsigned char> buf(kLegacyBuffer);
  std::vector<survey_record> recs(kSurveyRecords);
  eval_va_silence("iwlist", ifname, "scan");
  int got = world::get().do80211priv(ifname, kLegacyScanResults, buf.data(), buf.size());
  // Checked before the count is cast to an unsigned size, where a negative value would become
  // huge. Returning here leaves the survey file untouched.
  if (got < 0) {
    fputs("unable to get scan results\n", stderr);
    return -1;
  }
  size_t used =
      decode_legacy_results(buf.data(), static_cast<size_t>(got), recs.data(), recs.size());
  for (size_t i = 0; i < used; ++i) {
    // The channel comes from the frequency alone, so 5180 MHz gives 36. A result outside 1 to 255
    // becomes 0, and the listing below ends at such a record.
    int ch = ieee80211_mhz2ieee(recs[i].frequency);
    recs[i].channel = ch > 0 && ch <= 0xff ? static_cast<uint16_t>(ch) : 0;
  }
  write_survey(recs, used);

  std::vector<survey_record> found = read_back(true);
  for (size_t i = 0; i < found.size(); ++i) {
    const survey_record& r = found[i];
    fprintf(stderr,
            "[%2d] SSID[%20s] BSSID[%s] channel[%2d] frequency[%4d] rssi[%d] noise[%d] "
            "active[%llu] busy[%llu] quality[%llu] beacon[%d] cap[%x] dtim[%d] rate[%d] "
            "enc[%s]\n",
            static_cast<int>(i), shown_name(r).c_str(), printable(r.bssid).c_str(), r.channel,
            r.frequency, r.signal, r.noise, static_cast<unsigned long long>(r.active),
            static_cast<unsigned long long>(r.busy), survey_quality(r.active, r.busy),
            r.beacon_period, r.capability, r.dtim_period, static_cast<int>(r.rate_count),
            printable(r.words).c_str());
  }
  return 0;
}

int site_survey_main(int argc, char** argv) {
  std::string ifname;
  if (argc > 1) {
    // The name ends up in command arguments, so it is checked first, and a refused one is escaped
    // before being echoed.
    if (!ifname_valid(argv[1])) {
      fprintf(stderr, "site_survey: %s is no interface name\n", printable(argv[1]).c_str());
      return -1;
    }
    ifname = argv[1];
  } else {
    // Without an argument the interface comes from a setting, which may yield an empty name; that
    // case is caught just below.
    ifname = setting_ifname(kTag, "wifi_display");
  }
  if (ifname.empty()) {
    fputs("site_survey: no interface given, and wifi_display names none\n", stderr);
    return -1;
  }
  if (is_mac80211(ifname.c_str())) return site_survey_mac80211(ifname.c_str());
  return site_survey_legacy(ifname.c_str());
}
