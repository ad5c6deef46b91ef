// The decoder of what networks announce: real element layouts, the cases where the order or
// the size of elements matters, elements cut short or claiming more than is there, the words
// field kept within its size, the legacy driver's result walk with broken lengths, and the
// record's file layout in either byte order.
#include "wireless/ie_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/wireless/survey_fixture.h"

namespace {

using survey_test::hex;
using survey_test::ie;
using survey_test::legacy_entry;

survey_record decode(const std::string& ies) {
  survey_record r{};
  r.numsta = -1;
  decode_ies(reinterpret_cast<const unsigned char*>(ies.data()), ies.size(), r);
  return r;
}

struct layout {
  const char* what;
  std::string ies;
  const char* ssid;
  const char* words;
  unsigned channel;  // the whole word
  unsigned extcap;
  unsigned rate;
  int numsta;
  const char* radioname;
  unsigned dtim;
};

const std::string kSsid = ie(0, "lab-ap");
const std::string kRates = hex("01 08 82 84 8b 96 0c 12 18 24");
const std::string kExtRates = hex("32 04 30 48 60 6c");
// HT capabilities of a two-stream radio: 40 MHz, short guard interval at 20 and 40, MCS 0-15.
const std::string kHtCaps =
    hex("2d 1a ef 19 1b ff ff 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

TEST(IeDecode, RealElementLayouts) {
  const std::vector<layout> cases = {
      {"SSID, rates, DS, TIM", kSsid + kRates + hex("03 01 06 05 04 00 03 00 00") + kExtRates,
       "lab-ap", "", 6, 0, 12, -1, "", 3},
      {"HT capabilities and operation with a secondary channel above",
       kHtCaps + hex("3d 16 24 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), "",
       "HT40SGI", 0x3000, 0x0a, 300, -1, "", 0},
      {"HT capabilities at 20 MHz only, one stream",
       hex("2d 1a 20 00 1b ff 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
       "", "HT20SGI", 0, 0x02, 150, -1, "", 0},
      {"VHT capabilities (80 MHz, short GI) and operation at 80 MHz",
       hex("bf 0c b1 79 8b 33 aa ff 00 00 aa ff 00 20 c0 05 01 2a 00 fc ff"), "", "VHT80SGI",
       0x1100, 0x04, 0, -1, "", 0},
      {"VHT capabilities with 160 MHz", hex("bf 0c 64 00 00 00 aa ff 00 00 aa ff 00 00"), "",
       "VHT160SGI", 0x1100, 0x04, 0, -1, "", 0},
      {"VHT capabilities with 80+80 MHz, operation at 160",
       hex("bf 0c 08 00 00 00 aa ff 00 00 aa ff 00 00 c0 05 02 32 00 fc ff"), "", "VHT160 VHT80+80",
       0x1200, 0x04, 0, -1, "", 0},
      {"HE capabilities of a 5 GHz two-stream radio with 160 MHz",
       hex("ff 19 23 01 78 c8 1a 40 00 0c 00 00 00 00 00 00 00 00 00 00 fa ff fa ff 00 00 00"), "",
       "HE40 HE80 HE160", 0x1300, 0x40, 300, -1, "", 0},
      {"HE capabilities at 40 MHz in 2.4 GHz, one stream",
       hex("ff 16 23 01 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 fe ff fe ff"), "", "HE40",
       0x1000, 0x40, 150, -1, "", 0},
      {"HE capabilities at 20 MHz only replace the rate class by 0",
       kRates + hex("ff 16 23 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 fe ff fe ff"), "",
       "", 0, 0x40, 0, -1, "", 0},
      {"HE operation with 6 GHz information at 160 MHz",
       hex("ff 0c 24 00 00 02 01 fc ff 25 03 2f 3f 06"), "", "", 0x1200, 0x40, 0, -1, "", 0},
      {"HE operation with VHT and co-hosted information before the 6 GHz part",
       hex("ff 10 24 00 c0 02 01 fc ff 01 2a 00 05 25 01 2f 00 06"), "", "", 0x1000, 0x40, 0, -1,
       "", 0},
      {"RSN with WPA2-PSK",
       hex("30 14 01 00 00 0f ac 04 01 00 00 0f ac 04 01 00 00 0f ac 02 0c 00"), "", "CCMP PSK2", 0,
       0, 0, -1, "", 0},
      {"RSN with SAE and PSK, protected management frames",
       hex("30 1e 01 00 00 0f ac 04 01 00 00 0f ac 04 02 00 00 0f ac 02 00 0f ac 08 c0 00 00 00 "
           "00 0f ac 06"),
       "", "CCMP PSK2 SAE/PSK3 AES-128-CMAC", 0, 0, 0, -1, "", 0},
      {"RSN of a mixed network: TKIP group, two pairwise ciphers",
       hex("30 18 01 00 00 0f ac 02 02 00 00 0f ac 04 00 0f ac 02 01 00 00 0f ac 02 00 00"), "",
       "TKIP CCMP PSK2", 0, 0, 0, -1, "", 0},
      {"RSN of WPA2-Enterprise, then OWE in RSN and in its vendor element",
       hex("30 14 01 00 00 0f ac 04 01 00 00 0f ac 04 01 00 00 0f ac 01 00 00") +
           hex("30 14 01 00 00 0f ac 04 01 00 00 0f ac 04 01 00 00 0f ac 12 00 00") +
           hex("dd 0f 50 6f 9a 1c 02 11 22 33 44 55 04 6f 77 65 31"),
       "", "CCMP EAP/WPA2 OWE", 0, 0, 0, -1, "", 0},
      {"RSN without key management: 802.1X", hex("30 0c 01 00 00 0f ac 04 01 00 00 0f ac 04"), "",
       "CCMP IEEE 802.1X", 0, 0, 0, -1, "", 0},
      {"WPA vendor element with TKIP and PSK",
       hex("dd 16 00 50 f2 01 01 00 00 50 f2 02 01 00 00 50 f2 02 01 00 00 50 f2 02"), "",
       "TKIP PSK", 0, 0, 0, -1, "", 0},
      {"WMM and WPS vendor elements add nothing",
       hex("dd 07 00 50 f2 02 00 01 00 dd 0e 00 50 f2 04 10 4a 00 01 10 10 44 00 01 02"), "", "", 0,
       0, 0, -1, "", 0},
      {"Broadcom vendor element: stations and its flag", hex("dd 09 00 10 18 02 05 00 80 00 00"),
       "", "", 0, 0x10, 0, 5, "", 0},
      {"MikroTik vendor element: device name and its flag",
       hex("dd 1e 00 0c 42 00 00 00 01 1e 04 00 00 00 00 00 00 00 00 0a") + "tower-east" +
           std::string(2, '\0'),
       "", "", 0, 0x20, 0, -1, "tower-east", 0},
      {"Cisco element: device name and stations",
       ie(133, std::string(10, '\x01') + "AP-LOBBY" + std::string(8, '\0') + hex("07 00 00 00")),
       "", "", 0, 0, 0, 7, "AP-LOBBY", 0},
      {"A mesh id, then an SSID that does not replace it", ie(114, "backhaul") + kSsid, "backhaul",
       "", 0, 0x01, 0, -1, "", 0},
      {"An SSID, then a mesh id that does", kSsid + ie(114, "backhaul"), "backhaul", "", 0, 0x01, 0,
       -1, "", 0},
      {"A hidden network", ie(0, "") + kRates, "", "", 0, 0, 8, -1, "", 0},
  };
  for (const layout& c : cases) {
    SCOPED_TRACE(c.what);
    survey_record r = decode(c.ies);
    EXPECT_STREQ(r.ssid, c.ssid);
    EXPECT_STREQ(r.words, c.words);
    EXPECT_EQ(r.channel, c.channel);
    EXPECT_EQ(r.extcap, c.extcap);
    EXPECT_EQ(r.rate_count, c.rate);
    EXPECT_EQ(r.numsta, c.numsta);
    EXPECT_STREQ(r.radioname, c.radioname);
    EXPECT_EQ(r.dtim_period, c.dtim);
  }
}

TEST(IeDecode, ShortSecurityElementsAndRateClasses) {
  EXPECT_STREQ(decode(hex("30 02 01 00")).words, "CCMP");
  EXPECT_STREQ(decode(hex("30 05 01 00 00 0f ac")).words, "CCMP");
  EXPECT_STREQ(decode(hex("dd 06 00 50 f2 01 01 00")).words, "TKIP");
  // Version and group cipher, no room for the pairwise count: the group cipher alone.
  EXPECT_STREQ(decode(hex("30 06 01 00 00 0f ac 02")).words, "TKIP");
  EXPECT_STREQ(decode(hex("30 07 01 00 00 0f ac 04 01")).words, "CCMP");
  EXPECT_STREQ(decode(hex("dd 0a 00 50 f2 01 01 00 00 50 f2 04")).words, "CCMP");
  // Rates 8 and 4: 12; the HT element's MCS 0-15 give 300 whichever side the extended rates are.
  EXPECT_EQ(decode(kRates + kExtRates).rate_count, 12u);
  EXPECT_EQ(decode(kRates + kHtCaps + kExtRates).rate_count, 300u);
  // Four streams, MCS 32 alongside; a run with a gap, or one ending between streams, gives none.
  std::string ht = kHtCaps;
  ht.replace(5, 5, hex("ff ff ff ff 01"));
  EXPECT_EQ(decode(ht).rate_count, 600u);
  ht.replace(5, 5, hex("ff 00 01 00 00"));
  EXPECT_EQ(decode(kRates + ht).rate_count, 8u);
  ht.replace(5, 5, hex("ff 0f 00 00 00"));
  EXPECT_EQ(decode(kRates + ht).rate_count, 8u);
}

TEST(IeDecode, ElementsCutShortOrOverlongArePassedOver) {
  // An element claiming more than is left ends the walk; what came before stays.
  survey_record r = decode(kSsid + hex("03 05 06"));
  EXPECT_STREQ(r.ssid, "lab-ap");
  EXPECT_EQ(r.channel, 0);
  // Outside their length range: an HT element of 25 bytes, a DS element of 2, an SSID of 33.
  std::string ht25 = kHtCaps.substr(0, 27);
  ht25[1] = 25;
  r = decode(ht25 + hex("03 02 06 00") + ie(0, std::string(33, 'x')));
  EXPECT_EQ(r.extcap, 0);
  EXPECT_EQ(r.channel, 0);
  EXPECT_STREQ(r.ssid, "");
  // Vendor elements and element 133 shorter than what is read from them; the MikroTik flag
  // stands before the name that runs past its element.
  r = decode(hex("dd 06 00 10 18 02 05 00") +
             hex("dd 13 00 0c 42 00 00 00 00 00 04 00 00 00 00 00 00 00 00 0a 41") +
             ie(133, std::string(27, '\x05')));
  EXPECT_EQ(r.numsta, -1);
  EXPECT_EQ(r.extcap, kFeatureMikrotik);
  EXPECT_STREQ(r.radioname, "");
  // A MikroTik name of 16 or more is no name; its flag still counts.
  r = decode(hex("dd 13 00 0c 42 00 00 00 00 00 04 00 00 00 00 00 00 00 00 10 41"));
  EXPECT_STREQ(r.radioname, "");
  EXPECT_EQ(r.extcap, 0x20);
  // HE operation that says 6 GHz information follows but ends before it.
  r = decode(hex("ff 09 24 00 00 02 01 fc ff 25 03"));
  EXPECT_EQ(r.extcap, 0x40);
  EXPECT_EQ(r.channel, 0);
  // A pairwise count past the element ends the RSN decoding after the group cipher.
  EXPECT_STREQ(decode(hex("30 0c 01 00 00 0f ac 02 05 00 00 0f ac 04")).words, "TKIP");
  // A PMKID count past the element: no group management cipher.
  EXPECT_STREQ(decode(hex("30 1a 01 00 00 0f ac 04 01 00 00 0f ac 04 01 00 00 0f ac 02 00 00 "
                          "09 00 00 0f ac 06"))
                   .words,
               "CCMP PSK2");
  // An extension element with nothing but its id, a vendor element of 3 bytes.
  r = decode(hex("ff 01 23 dd 03 00 50 f2") + kSsid);
  EXPECT_STREQ(r.ssid, "lab-ap");
  EXPECT_EQ(r.extcap, 0);
}

TEST(IeDecode, TheWordsStayWithinTheirFieldWholeAndOnce) {
  // Every cipher of both organizations as pairwise suites: more than the field holds, and the
  // second organization's names again.
  std::string suites;
  int count = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (int type = 0; type <= 13; ++type, ++count)
      suites += hex(pass == 0 ? "00 0f ac" : "00 50 f2") + static_cast<char>(type);
  std::string body = hex("01 00 00 0f ac 04") + static_cast<char>(count) + '\0' + suites;
  // An HT element at 20 MHz: its "HT20" fills the field to the last byte.
  std::string ht20 = kHtCaps;
  ht20[2] = ht20[3] = '\0';
  survey_record r = decode(ie(48, body) + ht20);
  EXPECT_STREQ(r.words,
               "CCMP Use group cipher suite WEP-40 TKIP WEP-104 AES-128-CMAC NO-GROUP GCMP-128 "
               "GCMP-256 CCMP-256 AES-128-GMAC AES-256-GMAC HT20");
  EXPECT_EQ(strlen(r.words), 127u);

  char field[12] = "";
  add_word(field, sizeof field, "CCMP");
  add_word(field, sizeof field, "PSK");
  add_word(field, sizeof field, "CCMP");
  add_word(field, sizeof field, "SAE");  // 12 with the NUL: one too many
  add_word(field, sizeof field, "EAP");
  EXPECT_STREQ(field, "CCMP PSK");
  add_word(field, sizeof field, "CC");  // inside a word: a word of its own
  EXPECT_STREQ(field, "CCMP PSK CC");
  char spaced[32] = "";
  add_word(spaced, sizeof spaced, "IEEE 802.1X");
  add_word(spaced, sizeof spaced, "IEEE 802.1X");
  add_word(spaced, sizeof spaced, "802.1");
  EXPECT_STREQ(spaced, "IEEE 802.1X 802.1");
}

TEST(IeDecode, QualityIsClampedToAPercentage) {
  EXPECT_EQ(survey_quality(0, 0), 100u);
  EXPECT_EQ(survey_quality(0, 50), 100u);
  EXPECT_EQ(survey_quality(1000, 250), 75u);
  EXPECT_EQ(survey_quality(1000, 1000), 0u);
  EXPECT_EQ(survey_quality(1000, 5000), 0u);
  EXPECT_EQ(survey_quality(UINT64_MAX, UINT64_MAX / 2), 50u);
}

// --- The legacy driver's results -----------------------------------------------------------------

size_t walk(const std::string& buf, std::vector<survey_record>& out) {
  out.assign(8, survey_record{});
  return decode_legacy_results(reinterpret_cast<const unsigned char*>(buf.data()), buf.size(),
                               out.data(), out.size());
}

TEST(IeDecode, LegacyResultsWalkTheirEntries) {
  const std::string wpa2 = hex("30 14 01 00 00 0f ac 04 01 00 00 0f ac 04 01 00 00 0f ac 02 0c 00");
  const std::string wme = hex("dd 07 00 50 f2 02 00 01 00");
  const std::string ath = hex("dd 06 00 03 7f 01 01 00");
  std::string buf = legacy_entry(2437, "office", wpa2 + wme) + legacy_entry(5180, "", ath);
  std::vector<survey_record> r;
  ASSERT_EQ(walk(buf, r), 2u);
  EXPECT_EQ(r[0].frequency, 2437);
  EXPECT_STREQ(r[0].ssid, "office");
  EXPECT_STREQ(r[0].bssid, "00:15:6d:aa:bb:cc");
  EXPECT_EQ(r[0].noise, -95);
  EXPECT_EQ(r[0].signal, -55);
  EXPECT_EQ(r[0].capability, 0x0431);
  EXPECT_EQ(r[0].rate_count, 12u);
  EXPECT_EQ(r[0].active, 2000u);
  EXPECT_EQ(r[0].busy, 500u);
  EXPECT_STREQ(r[0].words, "WPA2 WME");
  EXPECT_EQ(r[1].frequency, 5180);
  EXPECT_STREQ(r[1].ssid, "");
  EXPECT_STREQ(r[1].words, "ATH");
}

TEST(IeDecode, LegacyLengthsThatWouldLoopOrReadOutOfStepEndTheWalk) {
  const std::string good = legacy_entry(2412, "first", "");
  std::vector<survey_record> r;
  // A length of 0, one inside the fixed part, one past the buffer: the entries before count.
  for (int bad : {0, 2, 63, 4096}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(walk(good + legacy_entry(2462, "second", "", bad) + good, r), 1u);
    EXPECT_STREQ(r[0].ssid, "first");
  }
  // 63 bytes left are no entry.
  EXPECT_EQ(walk(good + std::string(63, '\x01'), r), 1u);
  // A name length past its entry and past 32 bytes: cut to 32, and the elements that the
  // name's length claims are not read from the next entry.
  std::string e = legacy_entry(2412, std::string(40, 'n'), "");
  e[36] = 60;
  EXPECT_EQ(walk(e + legacy_entry(2462, "next", hex("30 02 01 00")), r), 2u);
  EXPECT_EQ(std::string(r[0].ssid), std::string(32, 'n'));
  EXPECT_STREQ(r[0].words, "");
  EXPECT_STREQ(r[1].words, "WPA2");
  e = legacy_entry(2412, "x", "");
  e[35] = static_cast<char>(200);
  EXPECT_EQ(walk(e, r), 1u);
  EXPECT_STREQ(r[0].ssid, "x");
  // No more records than the caller has.
  std::string many;
  for (int i = 0; i < 12; ++i) many += good;
  EXPECT_EQ(walk(many, r), 8u);
}

// --- The file layout -----------------------------------------------------------------------------

TEST(IeDecode, TheRecordLayoutInThisMachinesByteOrder) {
  survey_record r{};
  strcpy(r.ssid, "lab");
  strcpy(r.bssid, "02:11:22:33:44:55");
  r.channel = 0x1324;
  r.frequency = 5180;
  r.signal = -48;
  r.noise = -95;
  r.beacon_period = 100;
  r.capability = 0x1511;
  r.extcap = 0x46;
  strcpy(r.words, "CCMP PSK2");
  r.rate_count = 1200;
  r.dtim_period = 2;
  r.active = 0x0102030405060708ull;
  r.busy = 0x1112131415161718ull;
  r.numsta = -1;
  strcpy(r.radioname, "ap1");
  unsigned char out[kSurveyRecordSize];
  memset(out, 0xee, sizeof out);
  pack_record(r, out);

  // Each number as a little-endian and as a big-endian machine writes it.
  struct field {
    size_t at;
    const char* le;
    const char* be;
  };
  const field numbers[] = {
      {52, "24 13", "13 24"},
      {54, "3c 14", "14 3c"},
      {56, "d0 ff", "ff d0"},
      {58, "a1 ff", "ff a1"},
      {60, "64 00", "00 64"},
      {62, "11 15", "15 11"},
      {64, "46 00", "00 46"},
      {196, "b0 04 00 00", "00 00 04 b0"},
      {208, "08 07 06 05 04 03 02 01", "01 02 03 04 05 06 07 08"},
      {216, "18 17 16 15 14 13 12 11", "11 12 13 14 15 16 17 18"},
      {224, "ff ff", "ff ff"},
  };
  std::string want(kSurveyRecordSize, '\0');
  want.replace(0, 3, "lab");
  want.replace(33, 17, "02:11:22:33:44:55");
  want.replace(66, 9, "CCMP PSK2");
  want[200] = 2;
  want.replace(226, 3, "ap1");
  for (const field& f : numbers) {
    std::string b = hex(__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? f.be : f.le);
    want.replace(f.at, b.size(), b);
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), want);

  survey_record back;
  unpack_record(out, back);
  EXPECT_STREQ(back.ssid, "lab");
  EXPECT_STREQ(back.bssid, r.bssid);
  EXPECT_EQ(back.channel, r.channel);
  EXPECT_EQ(back.signal, r.signal);
  EXPECT_EQ(back.active, r.active);
  EXPECT_EQ(back.busy, r.busy);
  EXPECT_EQ(back.numsta, -1);
  EXPECT_STREQ(back.words, r.words);
  EXPECT_STREQ(back.radioname, "ap1");
}

}  // namespace
