// The site survey over scripted radios: the kernel's survey and scan answers become the survey
// file, byte for byte, and the printed lines, with names from the air escaped; broken answers,
// more networks than the file holds, and the legacy driver's path.
#include <cstring>
#include <string>
#include <vector>

#include "platform/wireless/nl80211.h"
#include "tests/unit/fixture.h"
#include "tests/unit/wireless/radio_fixture.h"
#include "tests/unit/wireless/survey_fixture.h"
#include "wireless/ie_decode.h"

namespace {

using namespace nl80211;

using survey_test::hex;
using survey_test::ie;
using survey_test::legacy_entry;

// One answer of the survey dump.
struct survey_answer {
  uint32_t freq;
  int noise = 0;  // 0: none
  uint64_t active = 0, busy = 0;
  bool times = false;
};
std::string survey_message(const survey_answer& a) {
  std::string m;
  put_u32(m, ATTR_IFINDEX, 5);
  size_t at = begin_nest(m, ATTR_SURVEY_INFO);
  put_u32(m, SURVEY_FREQUENCY, a.freq);
  if (a.noise != 0) put_u8(m, SURVEY_NOISE, static_cast<uint8_t>(a.noise));
  if (a.times) {
    put_u64(m, SURVEY_TIME, a.active);
    put_u64(m, SURVEY_TIME_BUSY, a.busy);
  }
  end_nest(m, at);
  return m;
}

// One answer of the scan dump.
struct bss_answer {
  std::string bssid = hex("02 11 22 33 44 55");
  uint32_t freq = 2437;
  uint16_t beacon = 100, capability = 0x0431;
  int32_t mbm = -4850;
  std::string ies;
  bool beacon_ies_only = false;
};
std::string bss_message(const bss_answer& b) {
  std::string m;
  put_u32(m, ATTR_IFINDEX, 5);
  size_t at = begin_nest(m, ATTR_BSS);
  if (!b.bssid.empty()) put_attr(m, BSS_BSSID, b.bssid);
  put_u32(m, BSS_FREQUENCY, b.freq);
  put_u64(m, BSS_TSF, 123456789);
  put_u16(m, BSS_BEACON_INTERVAL, b.beacon);
  put_u16(m, BSS_CAPABILITY, b.capability);
  put_u32(m, BSS_SIGNAL_MBM, static_cast<uint32_t>(b.mbm));
  put_u32(m, BSS_SEEN_MS_AGO, 40);
  put_attr(m, b.beacon_ies_only ? BSS_BEACON_IES : BSS_INFORMATION_ELEMENTS, b.ies);
  end_nest(m, at);
  return m;
}

const std::string kRates = hex("01 08 82 84 8b 96 0c 12 18 24");
const std::string kHtCaps =
    hex("2d 1a ef 19 1b ff ff 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
const std::string kRsnPsk =
    hex("30 14 01 00 00 0f ac 04 01 00 00 0f ac 04 01 00 00 0f ac 02 0c 00");

class SiteSurvey : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    wifi_test::fake_radio r;
    r.band5 = true;
    r.ifname = "wlan0";
    wifi_test::add_radio(*w, r);
    w->ifaces["wlan0"].index = 5;
    // sysfs of the namespace that mounted it: another interface's index.
    put("/sys/class/net/wlan0/ifindex", "9\n");
  }
  result survey(const char* ifname = "wlan0") {
    std::vector<std::string> args{"service", "site_survey", "main"};
    if (ifname != nullptr) args.push_back(ifname);
    return run_program(args);
  }
  // The lines printed, one per network.
  static std::vector<std::string> network_lines(const std::string& err) {
    std::vector<std::string> out;
    for (size_t at = 0; at < err.size();) {
      size_t nl = err.find('\n', at);
      if (nl == std::string::npos) nl = err.size();
      std::string line = err.substr(at, nl - at);
      if (line.rfind("[", 0) == 0) out.push_back(line);
      at = nl + 1;
    }
    return out;
  }
};

// The bytes of a number at its place in a record, as this machine writes it: the test states
// them little-endian and turns them round on a big-endian machine.
void put_number(std::string& rec, size_t at, const char* le) {
  std::string b = hex(le);
  if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) std::reverse(b.begin(), b.end());
  rec.replace(at, b.size(), b);
}

TEST_F(SiteSurvey, ScanAndSurveyBecomeTheFileAndTheLines) {
  w->nl80211_answers[CMD_GET_SURVEY] = {
      survey_message({2437, -92, 1000, 250, true}), survey_message({5180, 0, 0, 0, false}),
      survey_message({7115, -90, 10, 5, true}),  // beyond the tables: no entry
  };
  bss_answer lab;
  lab.ies = ie(0, "lab-ap") + kRates + hex("03 01 06 05 04 00 02 00 00") + kHtCaps + kRsnPsk;
  bss_answer hidden;
  hidden.bssid = hex("02 aa bb cc dd ee");
  hidden.freq = 5180;
  hidden.mbm = -6120;
  hidden.ies = ie(0, "") + hex("03 01 24") +
               hex("bf 0c b1 79 8b 33 aa ff 00 00 aa ff 00 20 c0 05 01 2a 00 fc ff");
  bss_answer beacon_only;
  beacon_only.bssid = hex("02 00 00 00 00 07");
  beacon_only.ies = ie(0, "from-beacon") + hex("03 01 06");
  beacon_only.beacon_ies_only = true;
  bss_answer no_bssid;
  no_bssid.bssid.clear();
  no_bssid.ies = ie(0, "nobody");
  std::string no_bss;
  put_u32(no_bss, ATTR_IFINDEX, 5);
  std::string broken;
  put_u32(broken, ATTR_IFINDEX, 5);
  put_attr(broken, ATTR_BSS, hex("06 00 02 00 85 09 00 00"));  // a frequency of two bytes
  w->nl80211_answers[CMD_GET_SCAN] = {bss_message(lab),      no_bss,
                                      bss_message(hidden),   broken,
                                      bss_message(no_bssid), bss_message(beacon_only)};
  put("/tmp/site_survey", "old");

  result r = survey();
  EXPECT_EQ(r.status, 0);
  expect_in_order({"rm /tmp/site_survey", "exec iw dev wlan0 scan >/dev/null", "ifindex wlan0",
                   "nl80211 dump 50 5", "nl80211 dump 32 5", "write /tmp/site_survey 0644 63488"});

  // The file: three records, the rest all zero.
  std::string data = file("/tmp/site_survey");
  ASSERT_EQ(data.size(), kSurveyFileSize);
  std::string rec(kSurveyRecordSize, '\0');
  rec.replace(0, 6, "lab-ap");
  rec.replace(33, 17, "02:11:22:33:44:55");
  put_number(rec, 52, "06 20");  // channel 6, HT40 capable
  put_number(rec, 54, "85 09");  // 2437 MHz
  put_number(rec, 56, "d0 ff");  // -48 dBm
  put_number(rec, 58, "a4 ff");  // -92 dBm
  put_number(rec, 60, "64 00");
  put_number(rec, 62, "31 04");
  put_number(rec, 64, "02 00");  // HT
  rec.replace(66, 17, "HT40SGI CCMP PSK2");
  put_number(rec, 196, "2c 01 00 00");  // 300
  rec[200] = 2;
  put_number(rec, 208, "e8 03 00 00 00 00 00 00");
  put_number(rec, 216, "fa 00 00 00 00 00 00 00");
  put_number(rec, 224, "ff ff");
  EXPECT_EQ(data.substr(0, kSurveyRecordSize), rec);
  EXPECT_EQ(data.substr(3 * kSurveyRecordSize),
            std::string(kSurveyFileSize - 3 * kSurveyRecordSize, '\0'));

  survey_record h;
  unpack_record(reinterpret_cast<const unsigned char*>(data.data()) + kSurveyRecordSize, h);
  EXPECT_STREQ(h.ssid, "");
  EXPECT_EQ(h.channel, 0x1124);
  EXPECT_EQ(h.noise, -95);
  EXPECT_EQ(h.active, 0u);

  std::vector<std::string> lines = network_lines(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[0],
            "[ 0] SSID[              lab-ap] BSSID[02:11:22:33:44:55] channel[ 6/8198] "
            "frequency[2437] numsta[-1] rssi[-48] noise[-92] active[1000] busy[250] quality[75] "
            "beacon[100] cap[431] dtim[2] rate[300] enc[HT40SGI CCMP PSK2] extcap[0x02]");
  EXPECT_EQ(lines[1],
            "[ 1] SSID[              hidden] BSSID[02:aa:bb:cc:dd:ee] channel[36/4388] "
            "frequency[5180] numsta[-1] rssi[-61] noise[-95] active[0] busy[0] quality[100] "
            "beacon[100] cap[431] dtim[0] rate[0] enc[VHT80SGI] extcap[0x04]");
  EXPECT_NE(lines[2].find("SSID[         from-beacon] BSSID[02:00:00:00:00:07] channel[ 6/   6]"),
            std::string::npos)
      << lines[2];
  EXPECT_NE(r.err.find("bss info missing!\n"), std::string::npos);
  EXPECT_NE(r.err.find("failed to parse nested attributes!\n"), std::string::npos);
}

TEST_F(SiteSurvey, NamesFromTheAirArePrintedEscapedAndStoredAsSent) {
  bss_answer evil;
  const std::string name = "x\x1b]0;pwned\x07\n\\y\xc3\xa9";
  evil.ies = ie(0, name) + hex("03 01 01");
  w->nl80211_answers[CMD_GET_SCAN] = {bss_message(evil)};
  result r = survey();
  EXPECT_EQ(file("/tmp/site_survey").substr(0, name.size() + 1), name + '\0');
  std::vector<std::string> lines = network_lines(r.err);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("SSID[x\\x1b]0;pwned\\x07\\x0a\\x5cy\\xc3\\xa9]"), std::string::npos)
      << lines[0];
  for (char c : r.err) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);
}

TEST_F(SiteSurvey, AtMostTheFilesRecordsAndAFileEvenWhenTheKernelRefuses) {
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) {
    bss_answer b;
    b.bssid = hex("02 00 00 00 00 00");
    b.bssid[4] = static_cast<char>(i >> 8);
    b.bssid[5] = static_cast<char>(i & 0xff);
    b.ies = ie(0, "net" + std::to_string(i)) + hex("03 01 0b");
    many.push_back(bss_message(b));
  }
  w->nl80211_answers[CMD_GET_SCAN] = many;
  w->nl80211_errors[CMD_GET_SURVEY] = EBUSY;
  result r = survey();
  std::string data = file("/tmp/site_survey");
  ASSERT_EQ(data.size(), kSurveyFileSize);
  survey_record last;
  unpack_record(reinterpret_cast<const unsigned char*>(data.data()) + 255 * kSurveyRecordSize,
                last);
  EXPECT_STREQ(last.ssid, "net255");
  EXPECT_EQ(network_lines(r.err).size(), 256u);

  w->nl80211_errors[CMD_GET_SCAN] = EBUSY;
  r = survey();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(file("/tmp/site_survey"), std::string(kSurveyFileSize, '\0'));
  EXPECT_TRUE(network_lines(r.err).empty());

  // No such interface in this namespace: nothing is asked of the kernel, the file is empty.
  w->nl80211_errors.clear();
  w->ifaces.erase("wlan0");
  size_t asked = w->nl80211_requests.size();
  r = survey();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(w->trace_of("ifindex wlan0").back(), "ifindex wlan0 failed");
  EXPECT_EQ(w->nl80211_requests.size(), asked);
  EXPECT_EQ(file("/tmp/site_survey"), std::string(kSurveyFileSize, '\0'));
}

TEST_F(SiteSurvey, TheInterfaceComesFromTheSettingsAndMustBeAName) {
  w->nl80211_answers[CMD_GET_SCAN] = {bss_message(bss_answer{})};
  nvram_set("wifi_display", "wlan0");
  survey(nullptr);
  EXPECT_EQ(w->trace_of("exec iw dev wlan0 scan").size(), 1u);

  w->commands.clear();
  for (const char* bad : {"-x", "../../etc", "wlan0 scan"}) {
    result r = survey(bad);
    EXPECT_NE(r.status, 0) << bad;
    EXPECT_NE(r.err.find("is no interface name"), std::string::npos) << r.err;
  }
  nvram_set("wifi_display", "");
  EXPECT_NE(survey(nullptr).status, 0);
  EXPECT_TRUE(w->commands.empty());
}

// --- The legacy driver ---------------------------------------------------------------------------

// The channel of a network without a DS element comes from its frequency.
TEST_F(SiteSurvey, ANetworkWithoutChannelElementTakesItFromItsFrequency) {
  bss_answer b;
  b.freq = 5745;
  b.ies = ie(0, "no-ds") +
          hex("3d 16 95 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  w->nl80211_answers[CMD_GET_SCAN] = {bss_message(b)};
  std::vector<std::string> lines = network_lines(survey().err);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("channel[149/4245] frequency[5745]"), std::string::npos) << lines[0];
}

TEST_F(SiteSurvey, LegacyRadiosReadTheDriversResults) {
  w->priv80211_answers["ath0"] =
      legacy_entry(2412, "shop", kRsnPsk + hex("dd 06 00 0c 42 00 01 02")) +
      legacy_entry(2462, "", hex("dd 07 00 50 f2 02 00 01 00"));
  result r = survey("ath0");
  EXPECT_EQ(r.status, 0);
  expect_in_order({"exec iwlist ath0 scan >/dev/null", "priv80211 ath0 0x89f9 24576",
                   "write /tmp/site_survey 0644 63488"});
  std::vector<std::string> lines = network_lines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0],
            "[ 0] SSID[                shop] BSSID[00:15:6d:aa:bb:cc] channel[ 1] frequency[2412] "
            "rssi[-55] noise[-95] active[2000] busy[500] quality[75] beacon[0] cap[431] dtim[0] "
            "rate[12] enc[WPA2 MTIK]");
  EXPECT_NE(lines[1].find("SSID[              hidden] BSSID[00:15:6d:aa:bb:cc] channel[11]"),
            std::string::npos);
  EXPECT_NE(lines[1].find("enc[WME]"), std::string::npos);

  // An entry of length 0 first: nothing stored, and the walk ends.
  w->priv80211_answers["ath0"] = legacy_entry(2412, "loop", "", 0) + legacy_entry(2412, "x", "");
  r = survey("ath0");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(file("/tmp/site_survey"), std::string(kSurveyFileSize, '\0'));

  w->priv80211_answers.clear();
  r = survey("ath0");
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.err.find("unable to get scan results"), std::string::npos);
}

}  // namespace
