// The radio configuration pass over scripted mac80211 radios: the commands of an access-point
// radio with vifs, a client radio with access-point vifs, mesh and ad-hoc radios, disabled
// radios and vifs; antennas, regulatory domain and power; the one global authenticator and the
// files it is handed; the small knobs and the vifs row.
#include <algorithm>

#include "core/nvram.h"
#include "core/services.h"
#include "tests/unit/fixture.h"
#include "tests/unit/wireless/radio_fixture.h"
#include "wireless/internal.h"

namespace {

class Radios : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    w->add_iface("br0").bridge = true;
  }
  // A radio on phy <phy> with its main interface; the vifs named appear when iw makes them.
  wifi_test::fake_radio radio(int phy, const char* main, const std::vector<std::string>& vifs = {},
                              unsigned tx = 0x3, unsigned rx = 0x3, bool band5 = false) {
    wifi_test::fake_radio r;
    r.phy = phy;
    r.ifname = main;
    r.tx_antennas = tx;
    r.rx_antennas = rx;
    if (band5) {
      r.band2 = false;
      r.band5 = true;
      r.vht_cap = wifi_test::kVhtCap;
    }
    wifi_test::add_radio(*w, r);
    std::string p = "phy" + std::to_string(phy);
    for (const std::string& i : vifs) w->on_command_adds({"iw", p, "interface", "add", i}, {i});
    return r;
  }
  void set(const char* key, const char* value) { nvram_set(key, value); }
  // The commands run that begin with prefix, each as its words joined by blanks.
  lines commands(const std::string& prefix) const {
    lines out;
    for (const auto& c : w->commands) {
      std::string l;
      for (const std::string& word : c) l += (l.empty() ? "" : " ") + word;
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  // The section openings of an access-point file ("interface=wlan0", "bss=wlan0.1").
  lines sections(const std::string& path) {
    lines out;
    std::string text = file(path);
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      std::string l = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (l.rfind("interface=", 0) == 0 || l.rfind("bss=", 0) == 0) out.push_back(l);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }
};

// An access point with three vifs, the second disabled: one file with the main section and a
// "bss=" section for each enabled vif under its place in the list; hostapd makes the vifs, so
// iw makes only the main interface; one authenticator after the radio is done.
TEST_F(Radios, AnAccessPointWithVifs) {
  radio(0, "wlan0");
  w->on_command_adds({"hostapd"}, {"wlan0.1", "wlan0.3"});
  set("wlan0_ssid", "home");
  set("wlan0_channel", "2437");
  set("wlan0_vifs", "wlan0.1 wlan0.2 wlan0.3");
  set("wlan0.1_ssid", "guest");
  set("wlan0.2_mode", "disabled");
  set("wlan0.3_ssid", "iot");
  set("wlan0.3_bridged", "0");
  set("wlan0.3_ipaddr", "10.9.0.1");
  set("wlan0.3_netmask", "255.255.255.0");
  configure_wifi();

  EXPECT_EQ(commands("iw phy0 interface add"), (lines{"iw phy0 interface add wlan0 type managed"}));
  EXPECT_EQ(sections("/tmp/wlan0_hostap.conf"),
            (lines{"interface=wlan0", "bss=wlan0.1", "bss=wlan0.3"}));
  EXPECT_EQ(commands("hostapd"),
            (lines{"hostapd -B -P /var/run/global_hostapd.pid /tmp/wlan0_hostap.conf"}));
  EXPECT_TRUE(commands("wpa_supplicant").empty());
  // hostapd makes the vifs: their knobs and the unbridged one's address follow its start.
  expect_in_order({"exec iw phy0 interface add wlan0 type managed",
                   "nvram set wlan0_hwaddr=02:00:00:00:00:00",
                   "exec iw phy phy0 set distance 500",
                   "exec iw dev wlan0 set power_save off",
                   "exec iwconfig wlan0 rts off",
                   "exec iw dev wlan0 set compr off",
                   "sys /sys/kernel/debug/ieee80211/phy0/ath9k/chanbw 20",
                   "exec iw phy phy0 set txpower fixed 1600",
                   "ifflags wlan0 0x1043",
                   "brctl addif br0 wlan0",
                   "exec iw dev wlan0 set txpower fixed 1600",
                   "write /tmp/wlan0_configured 0644 0",
                   "exec hostapd -B -P /var/run/global_hostapd.pid /tmp/wlan0_hostap.conf",
                   "exec iw dev wlan0.1 set compr off",
                   "exec iwconfig wlan0.1 rts off",
                   "brctl addif br0 wlan0.1",
                   "exec iw dev wlan0.3 set compr off",
                   "exec iwconfig wlan0.3 rts off",
                   "exec ifconfig wlan0.3 mtu 1500",
                   "exec ifconfig wlan0.3 txqueuelen 1000",
                   "exec ifconfig wlan0.3 10.9.0.1 netmask 255.255.255.0 up"});
  int hostapd = trace_index("exec hostapd");
  for (const char* vif : {"exec iw dev wlan0.1", "exec iwconfig wlan0.1", "exec iw dev wlan0.3",
                          "exec iwconfig wlan0.3", "exec ifconfig wlan0.3"})
    EXPECT_GT(trace_index(vif), hostapd) << vif << " before hostapd made the interface";
  EXPECT_EQ(trace_index("exec iw dev wlan0.2"), -1) << "a disabled vif is left alone";
}

// hostapd's section of the vif at place i of the list is "<radio>.<i>" and reads that name's
// keys: a word that is not that name is left out (its place still counts), so a vif never
// serves another's network. A vif in a mode the pass does not run (a client, an ad-hoc cell) is
// left unconfigured and out of the bridge.
TEST_F(Radios, VifsTheAccessPointFileCannotServeAreLeftOut) {
  radio(0, "wlan0");
  set("wlan0_ssid", "home");
  set("wlan0.1_ssid", "guest-one");
  set("wlan0.2_ssid", "guest-two");
  struct row {
    const char* vifs;
    const char* mode;  // of wlan0.1; null: unset (an access point)
    lines sections;
    const char* log;
  };
  const row rows[] = {
      {"wlan0.2",
       nullptr,
       {"interface=wlan0"},
       "wlan0_vifs: wlan0.2 stands at place 1, whose interface is wlan0.1: left out"},
      {"wlan0.1 wlan0.1",
       nullptr,
       {"interface=wlan0", "bss=wlan0.1"},
       "wlan0_vifs: wlan0.1 stands at place 2, whose interface is wlan0.2: left out"},
      {"wlan1.1 wlan0.2",
       nullptr,
       {"interface=wlan0", "bss=wlan0.2"},
       "wlan0_vifs: wlan1.1 stands at place 1, whose interface is wlan0.1: left out"},
      {"wlan0.1 wlan0.2",
       "sta",
       {"interface=wlan0", "bss=wlan0.2"},
       "wlan0.1_mode holds no mode a vif runs (\"sta\"): wlan0.1 left unconfigured"},
      {"wlan0.1 wlan0.2",
       "infra",
       {"interface=wlan0", "bss=wlan0.2"},
       "wlan0.1_mode holds no mode a vif runs (\"infra\"): wlan0.1 left unconfigured"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.vifs) + " " + (r.mode ? r.mode : "ap"));
    set("wlan0_vifs", r.vifs);
    set("wlan0.1_mode", r.mode ? r.mode : "");
    w->commands.clear();
    w->lines.clear();
    w->log.clear();
    configure_wifi();
    EXPECT_EQ(sections("/tmp/wlan0_hostap.conf"), r.sections);
    EXPECT_TRUE(logged(r.log));
    bool served_twice = r.sections.size() > 1 && r.sections[1] == "bss=wlan0.1";
    if (!served_twice) {
      EXPECT_EQ(file("/tmp/wlan0_hostap.conf").find("guest-one"), std::string::npos);
      EXPECT_EQ(trace_index("brctl addif br0 wlan0.1"), -1);
      EXPECT_TRUE(commands("iw dev wlan0.1").empty());
      EXPECT_TRUE(commands("iwconfig wlan0.1").empty());
    }
  }
}

// A client radio with access-point vifs, the first disabled: iw makes the main interface and
// the first enabled vif, whose section opens the radio's file; the supplicant cannot take that
// vif (named by its place in the list) along to the uplink's channel, which is logged; the vifs'
// authenticator is started on that file with its own pid file, and the global one is not.
TEST_F(Radios, AClientWithAccessPointVifs) {
  radio(0, "wlan0", {"wlan0.2", "wlan0.3"});
  set("wlan0_mode", "sta");
  set("wlan0_ssid", "uplink");
  set("wlan0_vifs", "wlan0.1 wlan0.2 wlan0.3");
  set("wlan0.1_mode", "disabled");
  set("wlan0.2_ssid", "guest");
  set("wlan0.3_ssid", "iot");
  configure_wifi();

  EXPECT_EQ(commands("iw phy0 interface add"),
            (lines{"iw phy0 interface add wlan0 type managed",
                   "iw phy0 interface add wlan0.2 type managed"}));
  EXPECT_EQ(sections("/tmp/wlan0_hostap.conf"), (lines{"interface=wlan0.2", "bss=wlan0.3"}));
  EXPECT_EQ(commands("wpa_supplicant"),
            (lines{"wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -B -Dnl80211 -iwlan0 -c "
                   "/tmp/wlan0_wpa_supplicant.conf"}));
  EXPECT_TRUE(
      logged("wlan0: taking the access point of wlan0.2 along to the uplink's channel (-H "
             "/var/run/hostapd/wlan0.2) is not supported by this wpa_supplicant: left out"));
  EXPECT_EQ(commands("hostapd"),
            (lines{"hostapd -B -P /var/run/wlan0_hostapd.pid /tmp/wlan0_hostap.conf"}));
  expect_in_order(
      {"exec wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -B -Dnl80211 "
       "-iwlan0 -c /tmp/wlan0_wpa_supplicant.conf",
       "exec hostapd -B -P /var/run/wlan0_hostapd.pid /tmp/wlan0_hostap.conf",
       "brctl addif br0 wlan0.2", "exec iw dev wlan0.3 set compr off",
       "exec iwconfig wlan0.3 rts off", "write /tmp/wlan0_configured 0644 0"});
  EXPECT_GT(trace_index("exec iw dev wlan0.3"), trace_index("exec hostapd"))
      << "hostapd makes wlan0.3";
  EXPECT_EQ(std::count(w->lines.begin(), w->lines.end(), "brctl addif br0 wlan0"), 0)
      << "a routed client stays out of the bridge";
}

// A mesh vif before the access-point vif of a client radio: the access point still opens the
// file (it is the first access-point section), so it is served.
TEST_F(Radios, AMeshVifDoesNotTakeTheFileFromTheAccessPointAfterIt) {
  radio(0, "wlan0", {"wlan0.1", "wlan0.2"});
  set("wlan0_mode", "sta");
  set("wlan0_ssid", "uplink");
  set("wlan0_vifs", "wlan0.1 wlan0.2");
  set("wlan0.1_mode", "mesh");
  set("wlan0.1_ssid", "backhaul");
  set("wlan0.2_ssid", "guest");
  configure_wifi();
  EXPECT_EQ(commands("iw phy0 interface add"),
            (lines{"iw phy0 interface add wlan0 type managed",
                   "iw phy0 interface add wlan0.1 type mp mesh_id backhaul",
                   "iw phy0 interface add wlan0.2 type managed"}));
  EXPECT_EQ(sections("/tmp/wlan0_hostap.conf"), (lines{"interface=wlan0.2"}));
  EXPECT_EQ(commands("hostapd"),
            (lines{"hostapd -B -P /var/run/wlan0_hostapd.pid /tmp/wlan0_hostap.conf"}));
  EXPECT_EQ(commands("wpa_supplicant -b"), (lines{"wpa_supplicant -b br0 -B -Dnl80211 -iwlan0.1 -c "
                                                  "/tmp/wlan0.1_wpa_supplicant.conf"}));
}

// The supplicant of a client radio by its mode, its vifs and its bridge; a repeater's access
// point that it cannot take along to its uplink's channel is logged.
TEST_F(Radios, TheSupplicantsCommandLine) {
  radio(0, "wlan0", {"wlan0.1"});
  struct row {
    const char* mode;
    bool vif;
    const char* bridged;
    const char* options;  // between the pid file and the configuration file; null: none runs
    bool repeater;        // the vif's access point stays on its channel, logged
  };
  const row rows[] = {
      {"sta", false, "1", "-B -Dnl80211 -iwlan0", false},
      {"sta", true, "1", "-B -Dnl80211 -iwlan0", true},
      {"wet", true, "1", "-b br0 -B -Dnl80211 -iwlan0", true},
      {"wet", true, "0", "-B -Dnl80211 -iwlan0", true},
      {"wdssta", false, "1", "-b br0 -B -Dnl80211 -iwlan0", false},
      {"wdssta_mtik", false, "0", "-B -Dnl80211 -iwlan0", false},
      {"mesh", false, "1", "-b br0 -B -Dnl80211 -iwlan0", false},
      {"mesh", true, "1", "-b br0 -B -Dnl80211 -iwlan0", false},
      {"infra", false, "1", "-B -Dnl80211 -iwlan0", false},
      {"infra", true, "1", "-b br0 -B -Dnl80211 -iwlan0", false},
      {"tdma", false, "1", nullptr, false},
      {"tdma", true, "1", nullptr, false},
  };
  set("wlan0_ssid", "net");
  set("wlan0_channel", "2412");
  set("wlan0.1_ssid", "guest");
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.mode) + (r.vif ? " with a vif" : "") + " bridged=" + r.bridged);
    set("wlan0_mode", r.mode);
    set("wlan0_bridged", r.bridged);
    set("wlan0_vifs", r.vif ? "wlan0.1" : "");
    w->commands.clear();
    w->log.clear();
    w->remove("/tmp/wlan0_wpa_supplicant.conf");
    configure_wifi();
    EXPECT_EQ(logged("along to the uplink's channel (-H /var/run/hostapd/wlan0.1)"), r.repeater);
    // No file with the network's secrets for a supplicant that never runs.
    EXPECT_EQ(w->exists("/tmp/wlan0_wpa_supplicant.conf"), r.options != nullptr);
    lines want;
    if (r.options)
      want.push_back(std::string("wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid ") +
                     r.options + " -c /tmp/wlan0_wpa_supplicant.conf");
    EXPECT_EQ(commands("wpa_supplicant"), want);
    // The vif's access point beside a client has an authenticator of its own.
    EXPECT_EQ(
        commands("hostapd"),
        r.vif ? lines{"hostapd -B -P /var/run/wlan0_hostapd.pid /tmp/wlan0_hostap.conf"} : lines{});
  }
  set("wlan0_mode", "sta");
  set("wlan0_vifs", "");
  set("wlan0_wpa_debug", "2");
  w->commands.clear();
  configure_wifi();
  EXPECT_EQ(commands("wpa_supplicant"),
            (lines{"wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -Bdds -Dnl80211 -iwlan0 "
                   "-c /tmp/wlan0_wpa_supplicant.conf"}));
}

// The main interface by mode: mesh points, ad-hoc cells and four-address clients.
TEST_F(Radios, TheMainInterfaceByMode) {
  radio(0, "wlan0");
  struct row {
    const char* mode;
    const char* akm;
    const char* channelbw;
    const char* nctrlsb;
    lines iw;  // the iw commands that make and tune the interface
  };
  const row rows[] = {
      {"mesh",
       "disabled",
       "20",
       "",
       {"iw phy0 interface add wlan0 type mp mesh_id net", "iw dev wlan0 set freq 2412 HT20"}},
      {"mesh",
       "psk2",
       "40",
       "upper",
       {"iw phy0 interface add wlan0 type mp", "iw dev wlan0 set freq 2412 HT40+"}},
      {"infra",
       "disabled",
       "20",
       "",
       {"iw phy0 interface add wlan0 type ibss", "iw dev wlan0 ibss join net 2412 HT20"}},
      // Channel 1 has its secondary channel above, whatever the side band says.
      {"mesh",
       "disabled",
       "40",
       "",
       {"iw phy0 interface add wlan0 type mp mesh_id net", "iw dev wlan0 set freq 2412 HT40+"}},
      {"tdma",
       "disabled",
       "2040",
       "",
       {"iw phy0 interface add wlan0 type ibss", "iw dev wlan0 ibss join net 2412 HT40+"}},
      // No 80 MHz channel on 2.4 GHz: 20 MHz.
      {"infra",
       "disabled",
       "80",
       "",
       {"iw phy0 interface add wlan0 type ibss", "iw dev wlan0 ibss join net 2412 HT20"}},
      {"infra",
       "wep",
       "40",
       "",
       {"iw phy0 interface add wlan0 type ibss", "iw dev wlan0 ibss join net 2412 NOHT"}},
      {"wdssta", "disabled", "20", "", {"iw phy0 interface add wlan0 type managed 4addr on"}},
      {"wdssta_mtik",
       "disabled",
       "20",
       "",
       {"iw phy0 interface add wlan0 type managed 4addr on mtikwds on"}},
      {"apsta", "psk2", "20", "", {}},  // a mode the pass does not run: below
  };
  set("wlan0_ssid", "net");
  set("wlan0_channel", "2412");
  set("wlan0_wpa_psk", "correct-horse-battery");
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.mode) + " " + r.akm + " " + r.channelbw);
    set("wlan0_mode", r.mode);
    set("wlan0_akm", r.akm);
    set("wlan0_channelbw", r.channelbw);
    set("wlan0_nctrlsb", r.nctrlsb);
    w->commands.clear();
    configure_wifi();
    lines got;
    for (const std::string& l : commands("iw "))
      if (l.find("interface add") != std::string::npos || l.find("set freq") != std::string::npos ||
          l.find("ibss join") != std::string::npos)
        got.push_back(l);
    EXPECT_EQ(got, r.iw);
  }
  // A network name is one argument, whatever it holds.
  set("wlan0_mode", "infra");
  set("wlan0_ssid", "two words; reboot");
  w->commands.clear();
  configure_wifi();
  EXPECT_EQ(commands("iw dev wlan0 ibss join"),
            lines{"iw dev wlan0 ibss join two words; reboot 2412 HT20"});
  bool one_word = false;
  for (const auto& c : w->commands)
    one_word = one_word || (c.size() == 8 && c[4] == "join" && c[5] == "two words; reboot");
  EXPECT_TRUE(one_word);
}

// A mode the pass does not run is never an open ad-hoc cell in the LAN: the radio is logged and
// left unconfigured, with no daemon, no file and no bridge.
TEST_F(Radios, AModeThePassDoesNotRunLeavesTheRadioUnconfigured) {
  radio(0, "wlan0");
  set("wlan0_mode", "apsta");
  set("wlan0_ssid", "home");
  set("wlan0_akm", "psk2");
  set("wlan0_wpa_psk", "correct-horse-battery");
  set("wlan0_vifs", "wlan0.1");
  configure_wifi();
  EXPECT_TRUE(logged("wlan0_mode holds no mode a radio runs (\"apsta\"): wlan0 left unconfigured"));
  EXPECT_TRUE(commands("iw phy0").empty());
  EXPECT_TRUE(commands("iw dev wlan0").empty());
  EXPECT_TRUE(commands("wpa_supplicant").empty());
  EXPECT_TRUE(commands("hostapd").empty());
  EXPECT_EQ(trace_index("brctl addif"), -1);
  EXPECT_FALSE(w->exists("/tmp/wlan0_wpa_supplicant.conf"));
  EXPECT_FALSE(w->exists("/tmp/wlan0_hostap.conf"));
  EXPECT_TRUE(w->exists("/tmp/wlan0_configured"));
}

// Mesh points and ad-hoc cells on 5 GHz: the HT word and the wide block come from the radio's
// channel plan, not from the side band; iw takes a mesh point's centre only after a width given
// as a number, and joins an ad-hoc cell at 80 MHz at most, by the word alone.
TEST_F(Radios, WideMeshAndAdHocChannels) {
  wifi_test::fake_radio radio;
  radio.ifname = "wlan0";
  radio.band2 = false;
  radio.band5 = true;
  radio.vht_cap = (wifi_test::kVhtCap & ~0xcu) | 0x8u;  // 160 and 80+80 MHz
  wifi_test::add_radio(*w, radio);
  set("wlan0_ssid", "net");
  set("wlan0_nctrlsb", "upper");
  struct row {
    const char* mode;
    const char* channel;
    const char* bw;
    const char* channel2;
    const char* cmd;
  };
  const row rows[] = {
      {"mesh", "5180", "80", "", "iw dev wlan0 set freq 5180 80 5210"},
      {"mesh", "5240", "80", "", "iw dev wlan0 set freq 5240 80 5210"},
      {"mesh", "5180", "160", "", "iw dev wlan0 set freq 5180 160 5250"},
      {"mesh", "5200", "40", "", "iw dev wlan0 set freq 5200 HT40-"},
      {"mesh", "5180", "80+80", "5775", "iw dev wlan0 set freq 5180 80+80 5210 5775"},
      {"mesh", "5180", "80+80", "", "iw dev wlan0 set freq 5180 80 5210"},
      {"infra", "5200", "40", "", "iw dev wlan0 ibss join net 5200 HT40-"},
      {"infra", "5180", "80", "", "iw dev wlan0 ibss join net 5180 80MHz"},
      {"infra", "5180", "160", "", "iw dev wlan0 ibss join net 5180 80MHz"},
      {"tdma", "5180", "80+80", "5775", "iw dev wlan0 ibss join net 5180 80MHz"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.mode) + " " + r.channel + "/" + r.bw);
    set("wlan0_mode", r.mode);
    set("wlan0_channel", r.channel);
    set("wlan0_channelbw", r.bw);
    set("wlan0_channel2", r.channel2);
    w->commands.clear();
    configure_wifi();
    lines got = commands("iw dev wlan0 set freq");
    for (const std::string& l : commands("iw dev wlan0 ibss join")) got.push_back(l);
    EXPECT_EQ(got, lines{r.cmd});
  }
}

// A disabled radio gets its LEDs and its marker file, and nothing else of its own.
TEST_F(Radios, ADisabledRadio) {
  radio(0, "wlan0");
  set("wlan0_net_mode", "disabled");
  configure_wifi();
  expect_in_order({"sys /sys/class/leds/generic_17/brightness 1",
                   "sys /sys/class/leds/generic_11/brightness 1",
                   "write /tmp/wlan0_configured 0644 0"});
  EXPECT_TRUE(commands("iw phy0").empty());
  EXPECT_TRUE(commands("hostapd").empty());
  EXPECT_EQ(trace_index("sys /sys/class/leds/generic_11/brightness 0"), -1);
}

// Antennas: the stored masks within what the hardware offers, bit by bit; a mask the hardware
// shares nothing with gives the hardware's. Lowered masks are stored back.
TEST_F(Radios, AntennaMasks) {
  struct row {
    unsigned avail_tx, avail_rx;
    const char* tx;  // stored; null unset
    const char* rx;
    const char* applied;  // "<tx> <rx>"
    const char* stored_tx;
    const char* stored_rx;
  };
  const row rows[] = {
      {0x3, 0x3, nullptr, nullptr, "3 3", "<unset>", "<unset>"},
      {0x3, 0x3, "1", "2", "1 2", "1", "2"},
      {0x3, 0x3, "3", nullptr, "3 3", "3", "<unset>"},  // both or neither
      {0x6, 0x6, "5", "6", "4 6", "4", "6"},            // 0b101 within 0b110 is 0b100, never 0b101
      {0x3, 0x3, "7", "3", "3 3", "3", "3"},
      {0x3, 0x3, "8", "1", "3 1", "3", "1"},  // no common antenna: the hardware's
      {0x3, 0x3, "0", "1", "3 1", "3", "1"},  // an empty mask: the hardware's
  };
  int phy = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.tx ? r.tx : "-") + "/" + (r.rx ? r.rx : "-"));
    w = std::make_unique<world::RecordingWorld>(root);
    world::set_world(w.get());
    w->add_iface("br0").bridge = true;
    std::filesystem::remove_all(root + "/sys/class/ieee80211");
    std::filesystem::remove_all(root + "/.radio_fixture");
    radio(phy, "wlan0", {}, r.avail_tx, r.avail_rx);
    nvram_unset("wlan0_txantenna");
    nvram_unset("wlan0_rxantenna");
    if (r.tx) set("wlan0_txantenna", r.tx);
    if (r.rx) set("wlan0_rxantenna", r.rx);
    configure_wifi();
    EXPECT_EQ(commands("iw phy phy" + std::to_string(phy) + " set antenna"),
              lines{"iw phy phy" + std::to_string(phy) + " set antenna " + r.applied});
    EXPECT_EQ(get("wlan0_txantenna"), r.stored_tx);
    EXPECT_EQ(get("wlan0_rxantenna"), r.stored_rx);
  }
}

// The regulatory domain before the radios, the country's code or "DE"; none without a mac80211
// radio.
TEST_F(Radios, TheRegulatoryDomain) {
  configure_wifi();
  EXPECT_TRUE(commands("iw reg set").empty()) << "no radio";

  radio(0, "wlan0");
  set("wlan0_regdomain", "NO_SUCH_COUNTRY");
  w->commands.clear();
  configure_wifi();
  // Once, before the radios: a second domain change while hostapd brings them up kills it.
  EXPECT_EQ(commands("iw reg set"), (lines{"iw reg set 00", "iw reg set DE"}));
  EXPECT_LT(trace_index("exec iw reg set DE"), trace_index("exec iw phy0 interface add wlan0"));

  nvram_unset("wlan0_regdomain");
  w->commands.clear();
  configure_wifi();
  EXPECT_EQ(commands("iw reg set US").size(), 1u) << "UNITED_STATES when unset";
}

// Each radio takes the limits of the domain twice: after the domain is set before the radios,
// and again after.
TEST_F(Radios, EveryRadioTakesTheDomainsLimitsTwice) {
  radio(0, "wlan0");
  radio(1, "wlan1");
  configure_wifi();
  for (const char* n : {"0", "1"}) {
    std::string line = std::string("debug 1 'wifi: radio ") + n +
                       " takes the limits of the new regulatory domain'";
    EXPECT_EQ(std::count(w->lines.begin(), w->lines.end(), line), 2) << line;
  }
}

// Each radio's power on its own phy: radio 0 on phy2 and radio 1 on phy5 never touch phy0 or
// phy1.
TEST_F(Radios, TransmitPowerOnTheRadiosOwnPhy) {
  radio(2, "wlan0");
  radio(5, "wlan1");
  set("wlan1_txpwrdbm", "20");
  configure_wifi();
  EXPECT_EQ(commands("iw phy phy2 set txpower"),
            (lines{"iw phy phy2 set txpower fixed 1600", "iw phy phy2 set txpower fixed 1600"}));
  EXPECT_EQ(commands("iw phy phy5 set txpower"),
            (lines{"iw phy phy5 set txpower fixed 2000", "iw phy phy5 set txpower fixed 2000"}));
  EXPECT_TRUE(commands("iw phy phy0").empty());
  EXPECT_TRUE(commands("iw phy phy1").empty());
  EXPECT_EQ(commands("iw dev wlan1 set txpower"), lines{"iw dev wlan1 set txpower fixed 2000"});
}

// One authenticator for the access-point radios, after all of them, on the files whose main
// network was written; radios go from the highest down.
TEST_F(Radios, OneAuthenticatorOnTheFilesWritten) {
  radio(0, "wlan0");
  radio(1, "wlan1");
  set("wlan0_ssid", "zero");
  set("wlan1_ssid", "one");
  set("wlan1_vifs", "wlan1.1");
  set("wlan1.1_ssid", "one-guest");
  configure_wifi();
  EXPECT_EQ(commands("hostapd"),
            (lines{"hostapd -B -P /var/run/global_hostapd.pid /tmp/wlan1_hostap.conf "
                   "/tmp/wlan0_hostap.conf"}));
  EXPECT_GT(trace_index("exec hostapd"), trace_index("write /tmp/wlan0_configured"));
  EXPECT_GT(trace_index("exec iwconfig wlan1.1 rts off"), trace_index("exec hostapd"));

  // An 802.1X-only main network writes no file: it is not handed over, so hostapd does not
  // refuse the other radio's network with it.
  set("wlan1_akm", "8021X");
  w->commands.clear();
  configure_wifi();
  EXPECT_EQ(commands("hostapd"),
            (lines{"hostapd -B -P /var/run/global_hostapd.pid /tmp/wlan0_hostap.conf"}));
  EXPECT_FALSE(w->exists("/tmp/wlan1_hostap.conf"));
  EXPECT_TRUE(commands("iwconfig wlan1.1").empty()) << "no hostapd makes wlan1.1";

  set("wlan0_akm", "8021X");
  w->commands.clear();
  configure_wifi();
  EXPECT_TRUE(commands("hostapd").empty());
}

// The second bridge and the router's WDS links.
TEST_F(Radios, TheSecondBridgeAndWdsLinks) {
  radio(0, "wlan0");
  w->add_iface("wds0.1");
  w->add_iface("wds0.2");
  w->add_iface("br1").bridge = true;  // from an earlier pass
  set("wlan0_br1_enable", "1");
  set("wlan0_br1_ipaddr", "10.1.0.1");
  set("wlan0_wds1_if", "wds0.1");
  set("wlan0_wds1_enable", "1");
  set("wlan0_wds1_ipaddr", "10.2.0.1");
  set("wlan0_wds1_netmask", "255.255.252.0");
  set("wlan0_wds2_if", "wds0.2");
  set("wlan0_wds2_enable", "2");
  configure_wifi();
  EXPECT_EQ(get("wlan0_br1_netmask"), "255.255.255.0");
  EXPECT_EQ(get("wlan0_wds3_enable"), "0");
  expect_in_order({"brctl delbr br1", "brctl addbr br1", "ifflags br1 0x1043",
                   "ifaddr br1 10.1.0.1", "ifmask br1 255.255.255.0", "ifflags wds0.1 0x0",
                   "exec ifconfig wds0.1 10.2.0.1 broadcast 10.2.3.255 netmask 255.255.252.0 up",
                   "ifflags wds0.2 0x0", "ifflags wds0.2 0x1043", "brctl addif br1 wds0.2"});
}

TEST_F(Radios, HtModeWords) {
  struct row {
    const char* net_mode;
    const char* bw;
    const char* sb;
    const char* akm;
    const char* want;
  };
  const row rows[] = {
      {"", "", "", "", "HT20"},  // mixed, 20 MHz
      {"ng-only", "40", "", "", "HT40-"},
      {"na-only", "40", "ull", "", "HT40+"},
      {"ac-only", "2040", "upper", "", "HT40+"},
      {"ac-only", "80", "", "", "80MHz"},
      {"ax-only", "160", "", "", "160MHz"},
      {"mixed", "80+80", "", "", "80+80MHz"},
      {"mixed", "10", "", "", "HT20"},
      {"mixed", "40", "", "wep", "NOHT"},
      {"g-only", "40", "", "", "NOHT"},
      {"b-only", "", "", "", "NOHT"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.net_mode) + " " + r.bw + " " + r.sb + " " + r.akm);
    set("wlan0_net_mode", r.net_mode);
    set("wlan0_channelbw", r.bw);
    set("wlan0_nctrlsb", r.sb);
    set("wlan0_akm", r.akm);
    EXPECT_STREQ(gethtmode("wlan0"), r.want);
  }
}

TEST_F(Radios, RtsThreshold) {
  setRTS("wlan0");
  EXPECT_EQ(commands("iwconfig"), lines{"iwconfig wlan0 rts off"});
  EXPECT_EQ(get("wlan0_rtsvalue"), "500");
  set("wlan0_rts", "1");
  set("wlan0_rtsvalue", "2000");
  setRTS("wlan0");
  set("wlan0_rtsvalue", "-1;reboot");
  setRTS("wlan0");
  EXPECT_EQ(commands("iwconfig"),
            (lines{"iwconfig wlan0 rts off", "iwconfig wlan0 rts 2000", "iwconfig wlan0 rts 500"}));
}

// The MAC text of an interface; none when it cannot be read, and then nothing is stored.
TEST_F(Radios, MacAddressText) {
  wifi_test::fake_radio r;
  r.mac = "0a:1b:2c:3d:4e:5f";
  wifi_test::add_radio(*w, r);
  EXPECT_EQ(format_hwaddr("wlan0"), "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(format_hwaddr("wlan7"), "");

  // A radio whose address cannot be read leaves "%s_hwaddr" unset, not empty or stale.
  put("/sys/class/ieee80211/phy0/macaddress", "none\n");
  set("wlan0_mode", "sta");
  configure_wifi();
  EXPECT_EQ(format_hwaddr("wlan0"), "");
  EXPECT_EQ(get("wlan0_hwaddr"), "<unset>");
}

TEST_F(Radios, TheVifsRow) {
  radio(0, "wlan0");
  for (const char* v : {"wlan0.1", "wlan0.2", "wlan0.3"}) w->add_iface(v);
  set("wlan0_vifs", "wlan0.1 wlan0.2 wlan0.3 bad/name");
  set("wlan0.2_bridged", "0");
  set("wlan0.2_ipaddr", "10.3.0.1");
  set("wlan0.2_netmask", "255.255.255.0");
  set("wlan0.2_mtu", "1400");
  set("wlan0.3_mode", "sta");
  start_vifs();
  expect_in_order({"ifflags wlan0.1 0x1043", "ifaddr wlan0.1 0.0.0.0", "brctl addif br0 wlan0.1",
                   "exec ifconfig wlan0.2 mtu 1400", "exec ifconfig wlan0.2 txqueuelen 1000",
                   "exec ifconfig wlan0.2 10.3.0.1 netmask 255.255.255.0 up"});
  EXPECT_EQ(trace_index("ifflags wlan0.3"), -1) << "a client vif is not put into service here";
  EXPECT_EQ(trace_index("brctl addif br0 wlan0.2"), -1);
  EXPECT_TRUE(logged("bad/name"));
  w->commands.clear();
  stop_vifs();
  EXPECT_EQ(commands("ifconfig"),
            (lines{"ifconfig wlan0.1 down", "ifconfig wlan0.2 down", "ifconfig wlan0.3 down"}));
}

}  // namespace
