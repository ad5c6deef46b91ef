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
  EXPECT_EQ(get_ath9k_phy_idx(2), -1);
  EXPECT_EQ(get_ath9k_phy_idx(-1), -1);

  struct {
    const char* ifname;
    int radio;
    bool mac80211, ath5k, ath9k;
  } cases[] = {
      {"wlan0", 0, true, false, true},       {"wlan0.2", 0, true, false, true},
      {"wlan1", 1, true, true, false},       {"wlan1.1", 1, true, true, false},
      {"wlan2", 2, false, false, false},     {"wlan", -1, false, false, false},
      {"wlan0x", -1, false, false, false},   {"eth0", -1, false, false, false},
      {"wlan1234", -1, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ifname);
    EXPECT_EQ(wifi_radio_of(c.ifname), c.radio);
    EXPECT_EQ(is_mac80211(c.ifname), c.mac80211);
    EXPECT_EQ(is_ath5k(c.ifname), c.ath5k);
    EXPECT_EQ(is_ath9k(c.ifname), c.ath9k);
  }

  unsigned char mac[6] = {};
  ASSERT_EQ(wl_hwaddr("wlan0", mac), 0);  // the interface's own
  EXPECT_EQ(mac[0], 0x00);
  EXPECT_EQ(mac[5], 0x55);
  ASSERT_EQ(wl_hwaddr("wlan1", mac), 0);  // no interface: the phy's
  EXPECT_EQ(mac[4], 0x05);
  EXPECT_EQ(wl_hwaddr("wlan2", mac), -1);
}

TEST_F(Wifi, TheRadioListIsReadOnceUntilDroppedOrTheWorldChanges) {
  fake_radio a;
  add_radio(*w, a);
  size_t before = w->commands.size();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(getdevicecount(), 1);
  EXPECT_TRUE(has_2ghz("wlan0"));
  EXPECT_EQ(w->commands.size(), before + 1) << "one `iw list` for all the questions";

  // A phy that appears in sysfs (a driver loaded) is found without being told.
  fake_radio b;
  b.phy = 1;
  std::string block = wifi_test::iw_block(a) + wifi_test::iw_block(b);
  w->on_command({"iw", "list"}, 0, block);
  put("/sys/class/ieee80211/phy1/index", "1\n");
  EXPECT_EQ(getdevicecount(), 2);

  // A fresh world with the same answers is asked again.
  auto other = std::make_unique<world::RecordingWorld>(root + "/other");
  world::set_world(other.get());
  EXPECT_EQ(getdevicecount(), 0);
  world::set_world(w.get());
  EXPECT_EQ(getdevicecount(), 2);
  before = w->commands.size();
  invalidate_channelcache();
  EXPECT_EQ(getdevicecount(), 2);
  EXPECT_EQ(w->commands.size(), before + 1);
}

TEST_F(Wifi, CapturedHwsimListParses) {
  // Three hwsim radios as `iw list` printed them (newest first, as the kernel answered).
  std::vector<wifi::phy_info> phys = wifi::parse_iw_list(wifi_test::captured("hwsim-list.txt"));
  ASSERT_EQ(phys.size(), 3u);
  EXPECT_EQ(phys[0].name, "phy2");
  EXPECT_EQ(phys[0].phy, 2);
  w->on_command({"iw", "list"}, 0, wifi_test::captured("hwsim-list.txt"));
  ASSERT_EQ(getdevicecount(), 3);
  EXPECT_EQ(get_ath9k_phy_idx(0), 0);
  EXPECT_EQ(get_ath9k_phy_idx(2), 2);
}

}  // namespace
