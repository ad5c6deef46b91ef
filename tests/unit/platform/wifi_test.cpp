// The wireless library against scripted radios and against `iw` output captured from
// mac80211_hwsim radios (tests/unit/data/platform/wifi/).
#include "platform/wireless/wifi.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/utils/board.h"
#include "platform/wireless/phy_info.h"
#include "tests/unit/fixture.h"
#include "tests/unit/wireless/radio_fixture.h"

namespace {

using wifi_test::add_radio;
using wifi_test::fake_radio;

// Adds nothing to WorldTest but a suite name. Tests that need another set of radios call
// TearDown() and SetUp() themselves in mid-test, which replaces the recording world together with
// the radios and scripted answers in it.
class Wifi : public WorldTest {};

// --- Radios ------------------------------------------------------------------------------------

TEST_F(Wifi, RadiosAreThePhysNl80211ListsInPhyNumberOrder) {
  EXPECT_EQ(getdevicecount(), 0);
  EXPECT_FALSE(is_mac80211("wlan0"));
  fake_radio a;
  a.phy = 5;
  a.driver = "ath5k";
  add_radio(*w, a);
  fake_radio b;
  b.phy = 2;
  b.ifname = "wlan0";
  b.mac = "00:11:22:33:44:55";
  add_radio(*w, b);
  // A phy of another network namespace is in sysfs but not in nl80211's answer.
  put("/sys/class/ieee80211/phy7/index", "7\n");

  EXPECT_EQ(getdevicecount(), 2);
  EXPECT_EQ(get_ath9k_phy_idx(0), 2);
  EXPECT_EQ(get_ath9k_phy_idx(1), 5);
  // With two radios only 0 and 1 are valid; one past the end and a negative number both give -1.
  EXPECT_EQ(get_ath9k_phy_idx(2), -1);
  EXPECT_EQ(get_ath9k_phy_idx(-1), -1);

  // wifi_radio_of reads only the name and does not ask whether the radio exists: "wlan2" and
  // "wlan10" give 2 and 10, while the three driver questions say false for them. Leading zeros, a
  // bare dot and a suffix that is neither a number nor a wds link make it no radio name.
  struct {
    const char* ifname;
    int radio;
    bool mac80211, ath5k, ath9k;
  } cases[] = {
      {"wlan0", 0, true, false, true},       {"wlan0.2", 0, true, false, true},
      {"wlan1", 1, true, true, false},       {"wlan1.1", 1, true, true, false},
      {"wlan2", 2, false, false, false},     {"wlan", -1, false, false, false},
      {"wlan0x", -1, false, false, false},   {"eth0", -1, false, false, false},
      {"wlan1234", -1, false, false, false}, {"wlan01", -1, false, false, false},
      {"wlan00", -1, false, false, false},   {"wlan0.", -1, false, false, false},
      {"wlan0.x", -1, false, false, false},  {"wlan0.01", -1, false, false, false},
      {"wlan1.wds3", 1, true, true, false},  {"wlan0.0", 0, true, false, true},
      {"wlan10", 10, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ifname);
    EXPECT_EQ(wifi_radio_of(c.ifname), c.radio);
    EXPECT_EQ(is_mac80211(c.ifname), c.mac80211);
    EXPECT_EQ(is_ath5k(c.ifname), c.ath5k);
    // Radio 0 keeps the fixture's default driver, for which this is true; only radio 1 was given
    // ath5k.
    EXPECT_EQ(is_ath9k(c.ifname), c.ath9k);
  }

  unsigned char mac[6] = {};
  ASSERT_EQ(wl_hwaddr("wlan0", mac), 0);  // the interface's own
  EXPECT_EQ(mac[0], 0x00);
  EXPECT_EQ(mac[5], 0x55);
  ASSERT_EQ(wl_hwaddr("wlan1", mac), 0);  // no interface: the phy's
  // The wlan0 call left 0x44 in this byte, so 0x05 also shows that the buffer was filled anew.
  EXPECT_EQ(mac[4], 0x05);
  EXPECT_EQ(wl_hwaddr("wlan2", mac), -1);
}

// How many times `iw list` ran.
size_t lists(const world::RecordingWorld& w) {
  size_t n = 0;
  // The comparison covers the whole argument vector and adds 1 or 0, so other `iw` commands are
  // not counted.
  for (const auto& c : w.commands) n += c == std::vector<std::string>{"iw", "list"};
  return n;
}

TEST_F(Wifi, TheRadioListIsReadOnceUntilDroppedOrTheWorldChanges) {
  fake_radio a;
  add_radio(*w, a);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(getdevicecount(), 1);
  EXPECT_TRUE(has_2ghz("wlan0"));
  EXPECT_FALSE(has_beacon_limit("wlan0"));
  EXPECT_EQ(lists(*w), 1u) << "one `iw list` for all the questions";
  // With one split wiphy dump, which alone carries every attribute of a large phy.
  ASSERT_EQ(w->nl80211_requests.size(), 1u);
  // Command 1 is GET_WIPHY in nl80211's numbering.
  EXPECT_EQ(w->nl80211_requests[0].cmd, 1);
  std::string split;
  // A flag attribute has no payload; its presence is the whole message. Comparing the complete
  // attribute string also rules out that anything else was sent.
  nl80211::put_attr(split, nl80211::ATTR_SPLIT_WIPHY_DUMP, {});
  EXPECT_EQ(w->nl80211_requests[0].attrs, split);

  // A phy that appears in sysfs (a driver loaded) is found without being told.
  fake_radio b;
  b.phy = 1;
  std::string block = wifi_test::iw_block(a) + wifi_test::iw_block(b);
  w->on_command({"iw", "list"}, 0, block);
  // The new entry in sysfs is what makes the cached list stale. The longer `iw list` answer has to
  // be scripted before the next question, since that question reads it.
  put("/sys/class/ieee80211/phy1/index", "1\n");
  EXPECT_EQ(getdevicecount(), 2);

  // A fresh world with the same answers is asked again.
  auto other = std::make_unique<world::RecordingWorld>(root + "/other");
  // `other` has a root of its own and no radios, so a list kept from the first world would show up
  // as a 2 here. The first world must be set again before `other` is destroyed at the end of the
  // test.
  world::set_world(other.get());
  EXPECT_EQ(getdevicecount(), 0);
  world::set_world(w.get());
  EXPECT_EQ(getdevicecount(), 2);
  size_t before = lists(*w);
  invalidate_channelcache();
  EXPECT_EQ(getdevicecount(), 2);
  // Dropping the cache costs exactly one more `iw list`, run by the next question.
  EXPECT_EQ(lists(*w), before + 1);
  wifi_test::clear_radios(*w);
  EXPECT_EQ(getdevicecount(), 0);
  add_radio(*w, b);
  // With phy 0 gone, phy 1 moves up to radio 0: radio numbers shift when a lower phy disappears.
  EXPECT_EQ(get_ath9k_phy_idx(0), 1);

  // A failed `iw list` is no answer: the next question asks again.
  w->on_command({"iw", "list"}, 1, "");
  invalidate_channelcache();
  EXPECT_EQ(getdevicecount(), 0);
  // Counted after the failed run, so the one extra run checked below is the retry alone. Had the 0
  // been cached, there would be no retry and the count would stay 0.
  before = lists(*w);
  w->on_command({"iw", "list"}, 0, wifi_test::iw_block(b));
  EXPECT_EQ(getdevicecount(), 1);
  EXPECT_EQ(lists(*w), before + 1);
}

TEST_F(Wifi, CapturedHwsimListParses) {
  // Three hwsim radios as `iw list` printed them (newest first, as the kernel answered).
  std::vector<wifi::phy_info> phys = wifi::parse_iw_list(wifi_test::captured("hwsim-list.txt"));
  ASSERT_EQ(phys.size(), 3u);
  // The parser keeps the order of the text, so phy2 comes first here. The sorting comes later, on
  // the way to the radio list: there radio 0 is phy 0 and radio 2 is phy 2.
  EXPECT_EQ(phys[0].name, "phy2");
  EXPECT_EQ(phys[0].phy, 2);
  w->on_command({"iw", "list"}, 0, wifi_test::captured("hwsim-list.txt"));
  ASSERT_EQ(getdevicecount(), 3);
  EXPECT_EQ(get_ath9k_phy_idx(0), 0);
  EXPECT_EQ(get_ath9k_phy_idx(2), 2);
}

// --- Capabilities --------------------------------------------------------------------------------

// Radio 0 from a captured hwsim block.
void captured_radio(world::RecordingWorld& w, const char* file, const char* ifname = "") {
  fake_radio r;
  r.driver = "mac80211_hwsim";
  r.iw_text = wifi_test::captured(file);
  r.ifname = ifname;
  add_radio(w, r);
}

TEST_F(Wifi, CapabilitiesOfCapturedAndScriptedRadios) {
  struct answers {
    // The rows below are filled by position, so a new field has to go into every row at the same
    // place.
    bool g2, g5, g6, ac, ax, qam256, uapsd, ssmps, dsmps, atf;
    int tx, rx;
  };
  struct {
    const char* name;
    answers want;
  } cases[] = {
      {"hwsim, every band", {true, true, true, true, true, false, true, true, true, false, 0, 0}},
      {"hwsim, 2.4 GHz only",
       {true, false, false, false, true, false, true, true, true, false, 0, 0}},
      {"802.11n, 2.4 GHz",
       {true, false, false, false, false, false, true, false, false, false, 3, 3}},
      {"802.11ac, 5 GHz, 256-QAM on 2.4",
       {true, true, false, true, false, true, false, true, false, true, 7, 3}},
  };
  // The index selects both the row and its set-up in the ifs below, so the two orders must match,
  // and a fifth row needs this bound raised and an `if` of its own.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(cases[i].name);
    // Each row needs a world with a single radio; without the reset the next one would join the
    // radios of the rows before.
    TearDown();
    SetUp();
    if (i == 0) captured_radio(*w, "hwsim-phy0-info-DE.txt");
    if (i == 1) captured_radio(*w, "hwsim-2ghz-DE.txt");
    if (i == 2) add_radio(*w, fake_radio{});
    if (i == 3) {
      fake_radio r;
      r.band5 = true;
      r.vht_cap = wifi_test::kVhtCap;
      // VHT on 5 GHz is not enough for has_qam256: the first hwsim row has `ac` but not 256-QAM.
      // This puts the capability on 2.4 GHz as well.
      r.vht_2g = true;
      r.uapsd = false;
      r.static_smps = true;
      r.airtime_fairness = true;
      // Antennas are given as bit masks: 7 is three antennas, and the receive side keeps the
      // fixture's 3, which is two. The hwsim rows expect 0 for both.
      r.tx_antennas = 7;
      add_radio(*w, r);
    }
    const answers& a = cases[i].want;
    EXPECT_EQ(has_2ghz("wlan0"), a.g2);
    EXPECT_EQ(has_5ghz("wlan0"), a.g5);
    // Asked through wlan0.1 on purpose: a virtual interface answers for its radio.
    EXPECT_EQ(has_6ghz("wlan0.1"), a.g6);
    EXPECT_EQ(has_ac("wlan0"), a.ac);
    EXPECT_EQ(has_ax("wlan0"), a.ax);
    EXPECT_EQ(has_qam256("wlan0"), a.qam256);
    EXPECT_EQ(has_uapsd("wlan0"), a.uapsd);
    EXPECT_EQ(has_static_smps("wlan0"), a.ssmps);
    EXPECT_EQ(has_dynamic_smps("wlan0"), a.dsmps);
    EXPECT_EQ(has_airtime_fairness("wlan0"), a.atf);
    EXPECT_EQ(mac80211_get_avail_tx_antenna("wlan0"), a.tx);
    EXPECT_EQ(mac80211_get_avail_rx_antenna("wlan0"), a.rx);
    EXPECT_FALSE(has_5ghz("wlan1")) << "no radio 1";
  }
  EXPECT_FALSE(issuperchannel());
}

TEST_F(Wifi, BeaconLimitComesFromTheInterfaceCombination) {
  fake_radio a, b;
  b.phy = 1;
  // Only this radio gets a smallest common divisor for beacon intervals, so radio 0 must report no
  // limit. The question for wlan1.1 shows that a virtual interface shares its radio's answer.
  b.beacon_min_gcd = 100;
  add_radio(*w, a);
  add_radio(*w, b);
  EXPECT_FALSE(has_beacon_limit("wlan0"));
  EXPECT_TRUE(has_beacon_limit("wlan1.1"));
  EXPECT_FALSE(has_beacon_limit("wlan2"));
}

TEST_F(Wifi, CapabilityWordsForHostapdAreTheRadiosOnly) {
  captured_radio(*w, "hwsim-phy0-info-DE.txt");
  // hwsim: HT 0x107e (HT40, GF, SGI 20/40, DSSS/CCK-40; no LDPC, no STBC), VHT 0x038004fa.
  EXPECT_EQ(mac80211_get_caps("wlan0", true, true, true, true, 0),
            "[SHORT-GI-20][SHORT-GI-40][GF][DSSS_CCK-40]");
  // The flags can only take words away. The fourth asks for LDPC, which hwsim's 0x107e does not
  // have, and with short guard interval, greenfield and 40 MHz switched off nothing is left.
  EXPECT_EQ(mac80211_get_caps("wlan0", false, false, false, true, 1), "");
  // The third flag asks for 160 MHz and the fourth for 80+80, as the last word of the three
  // results shows. The last two ask for beamforming, but 0x038004fa has no bits for it, so no such
  // word appears.
  EXPECT_EQ(mac80211_get_vhtcaps("wlan0", true, true, true, false, true, true),
            "[MAX-MPDU-11454][RXLDPC][SHORT-GI-80][SHORT-GI-160][TX-STBC-2BY1][RX-STBC-1234]"
            "[MAX-A-MPDU-LEN-EXP7][VHT160]");
  EXPECT_EQ(mac80211_get_vhtcaps("wlan0", false, false, false, true, false, false),
            "[MAX-MPDU-11454][RXLDPC][TX-STBC-2BY1][RX-STBC-1234][MAX-A-MPDU-LEN-EXP7]"
            "[VHT160-80PLUS80]");
  // 160 and 80+80 together: the one word hostapd takes for both.
  EXPECT_EQ(mac80211_get_vhtcaps("wlan0", false, false, true, true, false, false),
            "[MAX-MPDU-11454][RXLDPC][TX-STBC-2BY1][RX-STBC-1234][MAX-A-MPDU-LEN-EXP7]"
            "[VHT160-80PLUS80]");

  // The capability strings so far came from hwsim. The next radio needs a fresh world, or it would
  // be added beside it and wlan0 might not mean the new one.
  TearDown();
  SetUp();
  fake_radio r;
  r.band5 = true;
  r.vht_cap = wifi_test::kVhtCap;
  add_radio(*w, r);
  struct {
    bool shortgi, gf, wide, ldpc;
    const char* want;
  } ht[] = {
      {true, true, true, true,
       "[LDPC][SHORT-GI-20][SHORT-GI-40][TX-STBC][RX-STBC1][MAX-AMSDU-7935][DSSS_CCK-40]"},
      {true, false, false, false, "[SHORT-GI-20][TX-STBC][RX-STBC1][MAX-AMSDU-7935]"},
      {false, true, true, false, "[TX-STBC][RX-STBC1][MAX-AMSDU-7935][DSSS_CCK-40]"},
  };
  // The first row asks for greenfield and gets no [GF], since this radio lacks it. The second
  // turns `wide` off and so loses [SHORT-GI-40] and [DSSS_CCK-40], which only make sense at 40
  // MHz.
  for (const auto& c : ht)
    EXPECT_EQ(mac80211_get_caps("wlan0", c.shortgi, c.gf, c.wide, c.ldpc, 2), c.want);
  EXPECT_EQ(mac80211_get_vhtcaps("wlan0", true, true, true, true, true, true),
            "[MAX-MPDU-11454][RXLDPC][SHORT-GI-80][SHORT-GI-160][TX-STBC-2BY1][RX-STBC-1]"
            "[SU-BEAMFORMER][SU-BEAMFORMEE][BF-ANTENNA-4][SOUNDING-DIMENSION-2][MU-BEAMFORMER]"
            "[MU-BEAMFORMEE][MAX-A-MPDU-LEN-EXP7][VHT160]")
      << "80+80 left out: the radio has 160 MHz only";
  // No multi-user beamforming without the single-user kind.
  EXPECT_EQ(mac80211_get_vhtcaps("wlan0", false, true, false, false, false, true),
            "[MAX-MPDU-11454][RXLDPC][TX-STBC-2BY1][RX-STBC-1][SU-BEAMFORMEE][BF-ANTENNA-4]"
            "[MU-BEAMFORMEE][MAX-A-MPDU-LEN-EXP7]");

  // A radio whose bands differ: only what both announce.
  TearDown();
  SetUp();
  std::string two = wifi_test::iw_block(r);
  // The inner search finds the 5 GHz band's heading, which `iw` numbers 2, and the outer one
  // starts from there, so the 2.4 GHz band keeps its 0x19ef.
  size_t at = two.find("Capabilities: 0x19ef", two.find("Band 2:"));
  ASSERT_NE(at, std::string::npos);
  // The replaced text is 20 characters long: 14 up to and including the blank, and 6 for the
  // number.
  two.replace(at, 20, "Capabilities: 0x0062");  // the 5 GHz band: HT40, SGI 20/40 only
  r.iw_text = two;
  add_radio(*w, r);
  // The bands are combined bit by bit: 0x19ef & 0x0062 is 0x0062, that is 40 MHz (0x02) and the
  // two short guard intervals (0x20 and 0x40). LDPC and STBC, present on 2.4 GHz only, drop out
  // because hostapd's words must hold whichever band is used.
  EXPECT_EQ(mac80211_get_caps("wlan0", true, true, true, true, 0), "[SHORT-GI-20][SHORT-GI-40]");
  EXPECT_EQ(mac80211_get_vhtcaps("wlan1", true, true, true, true, true, true), "");
  EXPECT_EQ(mac80211_get_caps("wlan1", true, true, true, true, 0), "");
}

TEST_F(Wifi, AntennasAreSetOnThePhyWithMasksThatAreNotEmpty) {
  fake_radio r;
  r.phy = 3;
  add_radio(*w, r);
  EXPECT_EQ(mac80211_set_antennas("wlan0", 1, 3), 0);
  // The command names the phy by its own number, 3, although the radio is number 0.
  EXPECT_EQ(w->trace_of("exec iw phy"), lines{"exec iw phy phy3 set antenna 1 3"});
  // The script gives only the start of the command, so it matches whatever masks follow.
  w->on_command({"iw", "phy", "phy3", "set", "antenna"}, 161);  // hwsim: not supported
  EXPECT_EQ(mac80211_set_antennas("wlan0", 3, 3), -1);
  EXPECT_EQ(mac80211_set_antennas("wlan0", 0, 3), -1);
  EXPECT_EQ(mac80211_set_antennas("wlan1", 1, 1), -1);
  // The two are the successful call and the one `iw` refused; the last two calls returned -1
  // before running anything.
  EXPECT_EQ(w->trace_of("exec iw phy").size(), 2u) << "an empty mask or no radio runs nothing";
}

// --- Channels ------------------------------------------------------------------------------------

TEST_F(Wifi, ChannelNumbers) {
  // Most rows are a distance in steps of 5 MHz from the band's base: 5180 is (5180 - 5000) / 5 =
  // 36, 4920 is (4920 - 4000) / 5 = 184, and 5955 is (5955 - 5950) / 5 = 1. 2484 and 5935 stand
  // outside that pattern with 14 and 2. A frequency in no known band gives 0.
  struct {
    int freq, chan;
  } cases[] = {{2412, 1}, {2472, 13},  {2484, 14}, {4920, 184}, {5180, 36}, {5825, 165}, {5935, 2},
               {5955, 1}, {7115, 233}, {58320, 1}, {2400, 0},   {0, 0},     {6000, 10},  {900, 0}};
  for (const auto& c : cases) EXPECT_EQ(ieee80211_mhz2ieee(c.freq), c.chan) << c.freq;
}

TEST_F(Wifi, WideChannelAroundTheControlChannel) {
  captured_radio(*w, "hwsim-phy0-info-DE.txt");
  struct {
    int freq, width;
    const char* ht;
    // `d` is the distance from the control channel to the centre of the wide one in steps of 5
    // MHz, and `s` its sign. For 5180 at 80 the centre is 5210, so +30 MHz gives 1 and 6. The sign
    // can differ from `ht`, which names the side of the 40 MHz partner: 5200 pairs downward with
    // 5180 (HT40-), yet 5210 lies above it, giving 1 and 2.
    int s, d;
  } cases[] = {
      {5180, 40, "HT40+", 1, 2},
      {5200, 40, "HT40-", -1, 2},
      {5180, 80, "HT40+", 1, 6},
      {5200, 80, "HT40-", 1, 2},
      {5220, 80, "HT40+", -1, 2},
      {5240, 80, "HT40-", -1, 6},
      {5180, 160, "HT40+", 1, 14},
      {5200, 160, "HT40-", 1, 10},
      {5260, 160, "HT40+", -1, 2},
      {5320, 160, "HT40-", -1, 14},
      {5500, 160, "HT40+", 1, 14},
      {5745, 80, "HT40+", 1, 6},
      {5805, 80, "HT40-", -1, 6},
      {5180, 8080, "HT40+", 1, 6},
      {2412, 40, "HT40+", 1, 2},
      {2437, 40, "HT40+", 1, 2},
      {2472, 40, "HT40-", -1, 2},
      {5955, 160, "HT40+", 1, 14},
      {6095, 160, "HT40-", -1, 14},
      {2437, 20, "HT20", 0, 0},
      // No such channel: 5720 MHz (144) is not offered, 5885 MHz is disabled in Germany,
      // 2.4 GHz has no 80 MHz, 2484 MHz is off, 6435 MHz and up are off; 5190 MHz is no
      // channel of the plan, 60 MHz no width.
      {5660, 160, nullptr, 0, 0},
      {5680, 80, nullptr, 0, 0},
      {5700, 40, nullptr, 0, 0},
      {5865, 40, nullptr, 0, 0},
      {2412, 80, nullptr, 0, 0},
      {2484, 40, nullptr, 0, 0},
      {6415, 80, "HT40-", -1, 6},
      {6435, 40, nullptr, 0, 0},
      {5190, 40, nullptr, 0, 0},
      {5180, 60, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.freq) + " at " + std::to_string(c.width));
    // Neither 9 is a possible result, so the rows without a channel also check that a refusal sets
    // both outputs to 0.
    int s = 9, d = 9;
    const char* ht = get_channeloffset("wlan0", c.freq, c.width, &s, &d);
    EXPECT_STREQ(ht, c.ht);
    EXPECT_EQ(s, c.s);
    EXPECT_EQ(d, c.d);
    if (ht != nullptr && c.width >= 80) {
      // Both outputs may be null. EXPECT_EQ on two char pointers compares addresses, so the second
      // call has to return the very same string and not an equal copy.
      EXPECT_EQ(get_channeloffset("wlan0", c.freq, c.width, nullptr, nullptr), ht);
    }
  }

  // A radio that cannot send that wide has no such channel either.
  TearDown();
  SetUp();
  fake_radio r;  // 802.11n on both bands, no VHT
  r.band5 = true;
  add_radio(*w, r);
  EXPECT_STREQ(get_channeloffset("wlan0", 5180, 40, nullptr, nullptr), "HT40+");
  // The refusal comes from the radio's missing VHT, not from the channel plan: 5180 to 5240 are
  // all there, as the 40 MHz answer for the same channel suggests.
  EXPECT_EQ(get_channeloffset("wlan0", 5180, 80, nullptr, nullptr), nullptr);
  TearDown();
  SetUp();
  captured_radio(*w, "hwsim-2ghz-DE.txt");
  EXPECT_EQ(get_channeloffset("wlan0", 5180, 40, nullptr, nullptr), nullptr);
}

// The flag is one of eight bits for the places in a 160 MHz block, lowest channel first. Narrower
// blocks use the middle bits: 80 MHz takes 0x04 to 0x20 and 40 MHz takes 0x08 for the lower and
// 0x10 for the upper channel. On 2.4 GHz a channel that can pair either way carries both, 0x18.
TEST_F(Wifi, ChannelListsCarryTheirPlaceInTheWideBlock) {
  captured_radio(*w, "hwsim-phy0-info-DE.txt");
  auto flags_of = [](const std::vector<wifi_channel>& list) {
    std::vector<std::pair<int, int>> out;
    for (const wifi_channel& c : list) out.emplace_back(c.freq, c.flags);
    return out;
  };
  using fl = std::vector<std::pair<int, int>>;
  // A block counts only when all its channels are allowed, so these are five whole blocks of four.
  // 5660 to 5700 are left out because 5720 is not offered, and 5825 to 5865 because 5885 is
  // disabled.
  EXPECT_EQ(flags_of(mac80211_get_channels_simple("wlan0", nullptr, 80, 2)),
            (fl{{5180, 0x04}, {5200, 0x08}, {5220, 0x10}, {5240, 0x20}, {5260, 0x04},
                {5280, 0x08}, {5300, 0x10}, {5320, 0x20}, {5500, 0x04}, {5520, 0x08},
                {5540, 0x10}, {5560, 0x20}, {5580, 0x04}, {5600, 0x08}, {5620, 0x10},
                {5640, 0x20}, {5745, 0x04}, {5765, 0x08}, {5785, 0x10}, {5805, 0x20}}));
  std::vector<wifi_channel> wide = mac80211_get_channels_simple("wlan0", nullptr, 160, 2);
  // Two blocks of eight, 5180 to 5320 and 5500 to 5640. Entry 7 is therefore the top of the first,
  // with the highest bit, and entry 8 the start of the second.
  ASSERT_EQ(wide.size(), 16u);
  EXPECT_EQ(wide[0].flags, 0x01);
  EXPECT_EQ(wide[7].flags, 0x80);
  EXPECT_EQ(wide[8].freq, 5500);
  // The partner is 20 MHz away and must exist: 2427 has none below (2407), 2457 none above (2477),
  // and 2432 to 2452 have both.
  EXPECT_EQ(flags_of(mac80211_get_channels_simple("wlan0", nullptr, 40, 1)), (fl{{2412, 0x08},
                                                                                 {2417, 0x08},
                                                                                 {2422, 0x08},
                                                                                 {2427, 0x08},
                                                                                 {2432, 0x18},
                                                                                 {2437, 0x18},
                                                                                 {2442, 0x18},
                                                                                 {2447, 0x18},
                                                                                 {2452, 0x18},
                                                                                 {2457, 0x10},
                                                                                 {2462, 0x10},
                                                                                 {2467, 0x10},
                                                                                 {2472, 0x10}}));

  // The last argument is a mask of bands, 1 for 2.4 GHz and 2 for 5 GHz; 0xff takes them all. At
  // 20 MHz there is no block to have a place in, so the flags stay 0.
  std::vector<wifi_channel> all = mac80211_get_channels_simple("wlan0", nullptr, 20, 0xff);
  ASSERT_FALSE(all.empty());
  size_t g2 = 0, g5 = 0, g6 = 0;
  for (const wifi_channel& c : all) {
    EXPECT_EQ(c.flags, 0);
    (c.freq < 3000 ? g2 : c.freq < 5950 ? g5 : g6) += 1;
    if (c.freq == 5180) {
      EXPECT_TRUE(c.max_eirp == 23 && !c.dfs && !c.no_ir);
    } else if (c.freq == 5500) {
      EXPECT_TRUE(c.max_eirp == 26 && c.dfs);
    } else if (c.freq == 5745) {
      EXPECT_EQ(c.max_eirp, 13);
    }
  }
  EXPECT_EQ(g2, 13u) << "2484 MHz is off in Germany";
  EXPECT_EQ(g5, 28u);
  // From 5955 to 6415 in steps of 20 MHz; 6435 and up are off.
  EXPECT_EQ(g6, 24u);
  EXPECT_TRUE(mac80211_get_channels_simple("wlan1", nullptr, 20, 0xff).empty());
}

TEST_F(Wifi, ChannelsOfAnotherCountryComeFromTheRegulatoryDatabase) {
  captured_radio(*w, "hwsim-phy0-info-DE.txt");
  // This is how the library learns the country in force, which the log line below has to name.
  w->on_command({"iw", "reg", "get"}, 0, wifi_test::captured("hwsim-reg-DE.txt"));
  auto freqs = [](const std::vector<wifi_channel>& list) {
    std::vector<int> out;
    for (const wifi_channel& c : list) out.push_back(c.freq);
    return out;
  };
  // Without the database: the domain in force, and a line that says so.
  EXPECT_EQ(mac80211_get_channels_simple("wlan0", "US", 20, 1).size(), 13u);
  ASSERT_EQ(w->log.size(), 1u);
  EXPECT_NE(w->log[0].find("no rules for US in the regulatory database: the channels of wlan0 "
                           "are DE's"),
            std::string::npos);

  // The file appears only after a lookup has failed without it, so the next call must look for it
  // again and not remember that it was missing.
  put("/lib/firmware/regulatory.db", wifi_test::captured("regulatory.db"));
  EXPECT_EQ(mac80211_get_channels_simple("wlan0", "DE", 20, 1).size(), 13u);
  // The sizes tell the rule sets apart: Germany's 13 channels end at 2472, the 11 of the US at
  // 2462, and Japan's list goes on to channel 14 at 2484.
  EXPECT_EQ(mac80211_get_channels_simple("wlan0", "US", 20, 1).size(), 11u);
  EXPECT_EQ(freqs(mac80211_get_channels_simple("wlan0", "JP", 20, 1)).back(), 2484);
  std::vector<wifi_channel> us = mac80211_get_channels_simple("wlan0", "US", 20, 2);
  struct {
    int freq, dbm;
    bool dfs, no_ir;
  } want[] = {{5180, 23, false, false},
              {5500, 24, true, false},
              {5745, 30, false, false},
              {5845, 27, false, true},
              {5865, 27, false, true}};
  for (const auto& c : want) {
    SCOPED_TRACE(c.freq);
    const wifi_channel* got = nullptr;
    for (const wifi_channel& x : us)
      if (x.freq == c.freq) got = &x;
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->max_eirp, c.dbm);
    EXPECT_EQ(got->dfs, c.dfs);
    EXPECT_EQ(got->no_ir, c.no_ir);
  }
  // 36-64, 100-128 and 149-177, the last across two rules that may be spanned.
  EXPECT_EQ(freqs(mac80211_get_channels_simple("wlan0", "US", 160, 2)).size(), 24u);
  // Still the one line from before the database was there: a country that it holds logs nothing.
  EXPECT_EQ(w->log.size(), 1u);
  // The rules' bandwidth: Bahrain's rules reach 80 MHz and meet no others, Kenya's 36-64 span
  // two AUTO-BW rules of 80, its 149-165 allows 40.
  EXPECT_TRUE(mac80211_get_channels_simple("wlan0", "BH", 160, 2).empty());
  // Five blocks of four channels; the same rules give nothing at 160 MHz.
  EXPECT_EQ(freqs(mac80211_get_channels_simple("wlan0", "BH", 80, 2)).size(), 20u);
  EXPECT_EQ(freqs(mac80211_get_channels_simple("wlan0", "KE", 160, 2)),
            (std::vector<int>{5180, 5200, 5220, 5240, 5260, 5280, 5300, 5320}));
  EXPECT_EQ(freqs(mac80211_get_channels_simple("wlan0", "KE", 80, 2)),
            (std::vector<int>{5180, 5200, 5220, 5240, 5260, 5280, 5300, 5320, 5500, 5520, 5540,
                              5560, 5580, 5600, 5620, 5640}));
  // Only the upper part is collected, where the 80 MHz list above has nothing. At 40 MHz the six
  // channels form three pairs, so the flags alternate between lower (0x08) and upper (0x10).
  std::vector<std::pair<int, int>> ke40;
  for (const wifi_channel& c : mac80211_get_channels_simple("wlan0", "KE", 40, 2))
    if (c.freq >= 5745) ke40.emplace_back(c.freq, c.flags);
  EXPECT_EQ(
      ke40,
      (std::vector<std::pair<int, int>>{
          {5745, 0x08}, {5765, 0x10}, {5785, 0x08}, {5805, 0x10}, {5825, 0x08}, {5845, 0x10}}));
  // An unknown country falls back to the domain in force, hence Germany's 13 channels, and adds
  // the second log line.
  EXPECT_EQ(mac80211_get_channels_simple("wlan0", "XX", 20, 1).size(), 13u);
  EXPECT_EQ(w->log.size(), 2u) << "a country the database lacks";
}

TEST_F(Wifi, BandwidthLimitsOfTheDomainInForceComeFromTheKernelsFlags) {
  fake_radio r;
  r.band5 = true;
  r.vht_cap = wifi_test::kVhtCap;  // 160 MHz
  // The zero frequencies are placeholders. The loops below fill them in and push a copy for each
  // channel, with the flags set here.
  wifi_test::fake_channel c160{0}, c80{0};
  c160.no_160 = true;             // a rule of 80 MHz
  c80.no_80 = c80.no_160 = true;  // a rule of 40 MHz
  r.channels = {{2412}, {2417}, {2432}, {2437}, {2442}, {2452}};
  r.channels[3].no_ht40_plus = true;  // 2437: no pair with 2457 (not offered either)
  r.channels[2].no_ht40_plus = true;  // 2432: none with 2452
  for (int f = 5180; f <= 5320; f += 20) {
    c160.freq = f;
    r.channels.push_back(c160);
  }
  for (int f = 5745; f <= 5805; f += 20) {
    c80.freq = f;
    r.channels.push_back(c80);
  }
  // back() is 5805 only because the loop has just pushed it, so this line has to stay directly
  // behind the loop.
  r.channels.back().no_ht40_minus = true;  // 5805: not as the upper of 5785's pair
  add_radio(*w, r);
  auto freqs = [](const std::vector<wifi_channel>& list) {
    std::vector<int> out;
    for (const wifi_channel& c : list) out.push_back(c.freq);
    return out;
  };
  EXPECT_TRUE(mac80211_get_channels_simple("wlan0", nullptr, 160, 2).empty());
  // The two blocks from 5180 to 5320, four channels each; the block at 5745 is barred by no_80.
  EXPECT_EQ(freqs(mac80211_get_channels_simple("wlan0", nullptr, 80, 2)).size(), 8u);
  // A channel is judged by its own flag for the direction in which it would pair. 5785 pairs
  // upward with 5805 and stays, while 5805 itself may not pair downward and is left out. The
  // offsets asked for below follow the same rule.
  EXPECT_EQ(freqs(mac80211_get_channels_simple("wlan0", nullptr, 40, 2)),
            (std::vector<int>{5180, 5200, 5220, 5240, 5260, 5280, 5300, 5320, 5745, 5765, 5785}));
  EXPECT_EQ(get_channeloffset("wlan0", 5745, 80, nullptr, nullptr), nullptr);
  EXPECT_STREQ(get_channeloffset("wlan0", 5745, 40, nullptr, nullptr), "HT40+");
  EXPECT_STREQ(get_channeloffset("wlan0", 5785, 40, nullptr, nullptr), "HT40+");
  EXPECT_EQ(get_channeloffset("wlan0", 5805, 40, nullptr, nullptr), nullptr);
  EXPECT_STREQ(get_channeloffset("wlan0", 5200, 80, nullptr, nullptr), "HT40-");
  // 2.4 GHz: 2437 pairs only below (with 2417), 2432 with nothing above; 2412 with 2432.
  std::vector<wifi_channel> g = mac80211_get_channels_simple("wlan0", nullptr, 40, 1);
  std::vector<std::pair<int, int>> got;
  for (const wifi_channel& c : g) got.emplace_back(c.freq, c.flags);
  // 2442 is missing because neither 2422 nor 2462 is offered. 2452 keeps its place above 2432: the
  // bar on 2432 pairing upward does not count against 2452.
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{
                     {2412, 0x08}, {2417, 0x08}, {2432, 0x10}, {2437, 0x10}, {2452, 0x10}}));
  // The automatic choice keeps within them too.
  autochannel_result res{};
  // The width argument is 0 for 20 MHz, 1 for 40, 2 for 80 and 4 for 160. Without a survey the
  // lowest block that the flags allow is taken.
  EXPECT_FALSE(mac80211autochannel("wlan0", 4, &res));
  ASSERT_TRUE(mac80211autochannel("wlan0", 2, &res));
  EXPECT_EQ(res.freq, 5180);
}

TEST_F(Wifi, AutomaticChannelIsTheLeastBusyAllowedOne) {
  fake_radio r;
  r.band5 = true;
  r.vht_cap = wifi_test::kVhtCap;
  r.ifname = "wlan0";
  add_radio(*w, r);
  using wifi_test::survey_entry;
  // A row holds the frequency, the time spent on the channel, the busy part of that time and,
  // where it matters, the noise. Channels are compared by their busy share, so 5785 with 1 of 100
  // wins at 20 MHz.
  std::vector<survey_entry> survey = {
      {5180, 100, 50}, {5200, 100, 50}, {5220, 100, 50},      {5240, 100, 50},
      {5260, 100, 0},  // radar: never chosen, however quiet
      {5745, 100, 10}, {5765, 100, 5},  {5785, 100, 1, -100}, {5805, 100, 3},
      {5825, 100, 2},  {5845, 100, 90}, {2412, 100, 0},  // another band: 5 GHz first
  };
  wifi_test::add_survey(*w, "wlan0", survey);
  autochannel_result res{};
  ASSERT_TRUE(mac80211autochannel("wlan0", 0, &res));
  EXPECT_EQ(res.freq, 5785);
  EXPECT_EQ(res.flags, 0);
  ASSERT_TRUE(mac80211autochannel("wlan0", 1, &res));
  EXPECT_EQ(res.freq, 5785);  // 5785+5805 is the quietest pair, 5785 the quieter noise
  EXPECT_EQ(res.flags, 0x08);
  ASSERT_TRUE(mac80211autochannel("wlan0", 2, &res));
  // The block 5745 to 5805 is busy for 10 + 5 + 1 + 3 = 19 of 400, against 200 of 400 for 5180 to
  // 5240. Its quietest member becomes the control channel, and 5785 is the third of four, hence
  // 0x10.
  EXPECT_EQ(res.freq, 5785);
  EXPECT_EQ(res.flags, 0x10);
  // 160 MHz: every block holds radar or disabled channels, so there is none to take.
  EXPECT_FALSE(mac80211autochannel("wlan0", 4, &res));
  // The scan has to come before the survey is read, since it takes the radio to the other channels
  // and so gives the survey something to report about them.
  EXPECT_EQ(w->trace_of("exec iw dev wlan0").front(), "exec iw dev wlan0 scan >/dev/null");

  // No-IR channels are no choice either; without a survey the lowest allowed channel is taken.
  TearDown();
  SetUp();
  fake_radio g;
  g.channels = {{2412, 20, false, true}, {2437, 20}, {2462, 20}};
  add_radio(*w, g);
  ASSERT_TRUE(mac80211autochannel("wlan0", 0, &res));
  EXPECT_EQ(res.freq, 2437);
  EXPECT_FALSE(mac80211autochannel("wlan1", 0, &res));
  // Channel times past 32 bits (hours on the channel) still compare.
  g.ifname = "wlan0";
  // 5000000000 does not fit in 32 bits. At full width 2437 is busy 80 percent of the time and 2462
  // only 20, so the choice moves away from the lowest channel.
  wifi_test::add_survey(
      *w, "wlan0", {{2437, 5000000000ull, 4000000000ull}, {2462, 5000000000ull, 1000000000ull}});
  ASSERT_TRUE(mac80211autochannel("wlan0", 0, &res));
  EXPECT_EQ(res.freq, 2462);
}

TEST_F(Wifi, AutomaticChannelFromACapturedSurvey) {
  captured_radio(*w, "hwsim-phy0-info-DE.txt", "wlan0");
  w->on_command({"iw", "dev", "wlan0", "survey", "dump"}, 0,
                wifi_test::captured("hwsim-survey.txt"));
  autochannel_result res{};
  // hwsim reports every channel an eighth busy: the first free 80 MHz block wins.
  ASSERT_TRUE(mac80211autochannel("wlan0", 2, &res));
  EXPECT_EQ(res.freq, 5180);
  // Ties go to the lowest frequency inside the block as well, so the control channel is its first,
  // with the lowest of the four 80 MHz bits.
  EXPECT_EQ(res.flags, 0x04);
}

// --- Regulatory ----------------------------------------------------------------------------------

TEST_F(Wifi, CountryNamesOfTheSettings) {
  struct {
    const char* name;
    const char* iso;
  } cases[] = {{"UNITED_STATES", "US"}, {"GERMANY", "DE"},        {"UNITED_KINGDOM", "GB"},
               {"JAPAN", "JP"},         {"KOREA_REPUBLIC", "KR"}, {"RUSSIA", "RU"},
               {"NETHERLANDS", "NL"},   {"SWITZERLAND", "CH"},    {"germany", nullptr},
               {"", nullptr},           {"ATLANTIS", nullptr},    {nullptr, nullptr}};
  // Names have to match in case too, and a null name is allowed and gives null. The message swaps
  // in a word for it because a null char pointer must not be streamed.
  for (const auto& c : cases) EXPECT_STREQ(getIsoName(c.name), c.iso) << (c.name ? c.name : "null");
}

TEST_F(Wifi, ANewDomainIsReadAgain) {
  fake_radio r;
  r.band5 = true;
  r.channels = {{5180, 23, false, true}};  // the world domain: no IR on 5 GHz
  add_radio(*w, r);
  EXPECT_TRUE(mac80211_get_channels_simple("wlan0", nullptr, 20, 2)[0].no_ir);
  // `iw reg set DE` happened: the kernel now answers with the German flags.
  r.channels = {{5180, 23}};
  // Only the scripted answer changes; nothing in sysfs does, so the library has no sign that its
  // list is old.
  w->on_command({"iw", "list"}, 0, wifi_test::iw_block(r));
  EXPECT_TRUE(mac80211_get_channels_simple("wlan0", nullptr, 20, 2)[0].no_ir) << "still cached";
  adjust_regulatory(0);  // `iw reg get` tells nothing: read again
  EXPECT_FALSE(mac80211_get_channels_simple("wlan0", nullptr, 20, 2)[0].no_ir);

  // The kernel applies a domain a moment after `iw reg set`: radios read before that are kept
  // under the old country, and read again once a question finds the new one in force.
  w->on_command({"iw", "reg", "get"}, 0, "global\ncountry 00: DFS-UNSET\n");
  r.channels = {{5180, 23, false, true}};
  w->on_command({"iw", "list"}, 0, wifi_test::iw_block(r));
  // The country 00 answer must be in place before this, so that the radios read next are kept as
  // read under 00.
  invalidate_channelcache();
  EXPECT_TRUE(mac80211_get_channels_simple("wlan0", nullptr, 20, 2)[0].no_ir);
  size_t before = lists(*w);
  adjust_regulatory(0);  // not applied yet: still 00
  r.channels = {{5180, 23}};
  w->on_command({"iw", "list"}, 0, wifi_test::iw_block(r));
  w->on_command({"iw", "reg", "get"}, 0, wifi_test::captured("hwsim-reg-DE.txt"));
  EXPECT_TRUE(mac80211_get_channels_simple("wlan0", nullptr, 20, 2)[0].no_ir);
  // Naming a country makes the library compare the domain its list was read under, 00, with the
  // one in force, now DE, and read again. The question before it named none and still got the old
  // flag.
  EXPECT_FALSE(mac80211_get_channels_simple("wlan0", "DE", 20, 2)[0].no_ir);
  // One run since the count was taken: neither adjust_regulatory under the unchanged 00 nor the
  // question without a country read the list again.
  EXPECT_EQ(lists(*w), before + 1);
  adjust_regulatory(0);  // DE, read under DE: kept
  EXPECT_FALSE(mac80211_get_channels_simple("wlan0", nullptr, 20, 2)[0].no_ir);
  EXPECT_EQ(lists(*w), before + 1);
}

}  // namespace
