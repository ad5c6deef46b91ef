// The wireless library's radio switch and link queries: a radio's interfaces by their names,
// the LED with them, and what `iw` says about an interface's peers, signal and noise.
#include "platform/wireless/wifi.h"
#include "tests/unit/fixture.h"

namespace {

class WifiSwitch : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // Radio 0 with a vif and a WDS link, radio 1, radio 10 (not radio 1), a wired port.
    for (const char* name : {"wlan0", "wlan0.1", "wlan0.wds1", "wlan1", "wlan10", "eth0"})
      w->add_iface(name).flags = world::IFF_UP_RUNNING;
    w->ifaces["wlan0.1"].flags |= 0x100;  // promiscuous, as a bridge port is
  }
  unsigned flags(const char* name) { return w->ifaces[name].flags; }
  std::string led(int n) {
    return file("/sys/class/leds/generic_" + std::to_string(n) + "/brightness");
  }
};

TEST_F(WifiSwitch, OneRadioGoesDownAndUpWithItsLedAndNothingElse) {
  radio_off(0);
  EXPECT_EQ(flags("wlan0"), world::IFF_UP_RUNNING & ~1u);
  EXPECT_EQ(flags("wlan0.wds1"), world::IFF_UP_RUNNING & ~1u);
  // Only the up flag changes.
  EXPECT_EQ(flags("wlan0.1"), (world::IFF_UP_RUNNING | 0x100) & ~1u);
  for (const char* other : {"wlan1", "wlan10", "eth0"})
    EXPECT_EQ(flags(other), world::IFF_UP_RUNNING) << other;
  EXPECT_EQ(led(11), "1");
  EXPECT_EQ(led(12), "");
  // The vifs go before the interface they hang on.
  EXPECT_LT(trace_index("ifflags wlan0.1 "), trace_index("ifflags wlan0 "));

  w->lines.clear();
  radio_on(0);
  for (const char* name : {"wlan0", "wlan0.wds1"})
    EXPECT_EQ(flags(name), world::IFF_UP_RUNNING) << name;
  EXPECT_EQ(flags("wlan0.1"), world::IFF_UP_RUNNING | 0x100);
  EXPECT_EQ(led(11), "0");
  EXPECT_LT(trace_index("ifflags wlan0 "), trace_index("ifflags wlan0.1 "));

  // Radio 1 is wlan1, not wlan10.
  radio_off(1);
  EXPECT_EQ(flags("wlan1") & 1u, 0u);
  EXPECT_EQ(flags("wlan10"), world::IFF_UP_RUNNING);
  EXPECT_EQ(led(12), "1");
}

TEST_F(WifiSwitch, AllRadiosAndTheirLeds) {
  radio_off(-1);
  for (const char* name : {"wlan0", "wlan0.1", "wlan0.wds1", "wlan1", "wlan10"})
    EXPECT_EQ(flags(name) & 1u, 0u) << name;
  EXPECT_EQ(flags("eth0"), world::IFF_UP_RUNNING);
  EXPECT_EQ(led(11), "1");
  EXPECT_EQ(led(12), "1");
  radio_on(-1);
  for (const char* name : {"wlan0", "wlan0.1", "wlan0.wds1", "wlan1", "wlan10"})
    EXPECT_EQ(flags(name) & 1u, 1u) << name;
  // A radio that has no interface now only switches its LED.
  w->lines.clear();
  radio_off(2);
  EXPECT_EQ(trace_index("ifflags"), -1);
}

TEST_F(WifiSwitch, PeersFromTheStationDump) {
  w->on_command({"iw", "dev", "wlan0", "station", "dump"}, 0,
                "Station 02:00:00:00:01:0a (on wlan0)\n\tinactive time:\t100 ms\n"
                "\tsignal:  \t-30 [-30] dBm\nStation 02:00:00:00:02:00 (on wlan0)\n"
                "\tsignal:  \t-45 dBm\n");
  w->on_command({"iw", "dev", "wlan1", "station", "dump"}, 0, "");
  w->on_command({"iw", "dev", "wlan2", "station", "dump"}, 237,
                "command failed: No such device (-19)\n");
  std::vector<std::string> macs;
  EXPECT_EQ(getassoclist("wlan0", macs), 2);
  EXPECT_EQ(macs, (std::vector<std::string>{"02:00:00:00:01:0A", "02:00:00:00:02:00"}));
  EXPECT_EQ(getassoclist("wlan1", macs), 0);
  EXPECT_EQ(getassoclist("wlan2", macs), -1);
  // A name that is none is not handed to iw.
  size_t ran = w->commands.size();
  EXPECT_EQ(getassoclist("-h", macs), -1);
  EXPECT_EQ(w->commands.size(), ran);
}

TEST_F(WifiSwitch, SignalFromTheLinkOrTheFirstPeerNoiseFromTheChannelInUse) {
  w->on_command({"iw", "dev", "wlan0", "link"}, 0,
                "Connected to 02:00:00:00:00:01 (on wlan0)\n\tSSID: x\n\tfreq: 2412\n"
                "\tsignal: -52 dBm\n\ttx bitrate: 54.0 MBit/s\n");
  w->on_command({"iw", "dev", "wlan1", "link"}, 0, "Not connected.\n");
  w->on_command({"iw", "dev", "wlan1", "station", "dump"}, 0,
                "Station 02:00:00:00:01:00 (on wlan1)\n\tsignal:  \t-31 [-31] dBm\n");
  w->on_command({"iw", "dev", "wlan0", "survey", "dump"}, 0,
                "Survey data from wlan0\n\tfrequency:\t\t\t2412 MHz\n\tnoise:\t\t\t\t-95 dBm\n"
                "Survey data from wlan0\n\tfrequency:\t\t\t2437 MHz [in use]\n"
                "\tnoise:\t\t\t\t-92 dBm\n\tchannel active time:\t\t10 ms\n"
                "Survey data from wlan0\n\tfrequency:\t\t\t2462 MHz\n\tnoise:\t\t\t\t-90 dBm\n");
  w->on_command({"iw", "dev", "wlan1", "survey", "dump"}, 0,
                "Survey data from wlan1\n\tfrequency:\t\t\t2412 MHz\n\tnoise:\t\t\t\t-95 dBm\n");
  EXPECT_EQ(getWifiInfo("wlan0", 1), -52);
  EXPECT_EQ(getWifiInfo("wlan1", 1), -31);
  EXPECT_EQ(getWifiInfo("wlan0", 2), -92);
  // No channel in use, no peer, an interface iw does not know: unknown.
  EXPECT_EQ(getWifiInfo("wlan1", 2), 0);
  w->on_command({"iw", "dev", "wlan3"}, 237, "");
  EXPECT_EQ(getWifiInfo("wlan3", 1), 0);
  EXPECT_EQ(getWifiInfo("wlan3", 2), 0);
  EXPECT_EQ(getWifiInfo("wlan0", 3), 0);
}

}  // namespace
