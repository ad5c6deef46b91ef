// Legacy-driver radios: the interfaces made with wlanconfig, the driver's requests and knobs, the
// addresses and bridges, the daemons of each interface and the WDS links.
#include "wireless/legacy.h"

#include <filesystem>

#include "core/nvram.h"
#include "tests/unit/fixture.h"
#include "wireless/internal.h"

namespace {

// Fixture and tests that run the legacy-radio functions against a simulated system and check what
// reached it. SetUp creates the driver's knob files and four interfaces. Each test then fills the
// settings store, calls a configure or set function, and reads back the recorded trace, the
// written files, the store or the log. The trace keeps its order across calls, so tests that
// compare whole lists clear it first. Where the order matters to the driver, the tests check the
// sequence and not just the presence of a command.
class Legacy : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // The knobs this driver has (no powerfix: that one is skipped).
    for (const char* k : {"pollingmode", "maxvaps", "distance", "dynack_count", "csma", "intmit",
                          "noise_immunity", "ofdm_weak_det", "diversity", "rxantenna", "txantenna"})
      put(std::string("/proc/sys/dev/wifi0/") + k, "");
    // The counter becomes the last octet, 0x50 + i, so wlan0 ends in 50 and wlan0.1 in 51. The
    // hwaddr checks in AccessPointWithVifs depend on this order of names.
    int i = 0;
    for (const char* name : {"wlan0", "wlan0.1", "wlan0.2", "wlan0.3"}) {
      char mac[18];
      snprintf(mac, sizeof mac, "00:11:22:33:44:%02X", 0x50 + i++);
      w->add_iface(name, mac);
    }
  }
  // Writes plain store entries, and a later call overrides an earlier one for the same key.
  // PhyModeByNetModeAndWidth uses that to change two values of a case.
  static void set(std::initializer_list<std::pair<const char*, const char*>> kv) {
    for (const auto& [k, v] : kv) nvram_set(k, v);
  }
  // Joins each argument list with single blanks, so a word that itself holds a blank can no longer
  // be told from two words. Tests that care about the word boundaries compare w->commands
  // directly.
  lines commands() const {
    lines out;
    for (const auto& c : w->commands) {
      std::string l;
      for (const std::string& word : c) l += (l.empty() ? "" : " ") + word;
      out.push_back(l);
    }
    return out;
  }
  // Commands, knob writes, bridge ports and files (without their sizes), in order: what the
  // radio gets.
  lines effects() const {
    lines out;
    // Store writes such as "nvram set ..." match none of these prefixes and drop out, so the
    // golden text doesn't change when only bookkeeping in the store does. For a "write" line,
    // everything from the last blank on is cut.
    for (const std::string& l : w->lines)
      if (l.rfind("exec ", 0) == 0 || l.rfind("spawn ", 0) == 0 || l.rfind("sys ", 0) == 0 ||
          l.rfind("brctl ", 0) == 0)
        out.push_back(l);
      else if (l.rfind("write ", 0) == 0)
        out.push_back(l.substr(0, l.find_last_of(' ')));
    return out;
  }
  // Reads a knob of wifi0 only; the test with a second radio reads wifi1's file by its full path.
  std::string knob(const char* k) { return file(std::string("/proc/sys/dev/wifi0/") + k); }
};

// An access point with a secured vif, a WDS vif with its own address and a switched-off vif:
// what the radio gets, in order.
TEST_F(Legacy, AccessPointWithVifs) {
  w->add_iface("br0").bridge = true;
  set({{"wlan0_vifs", "wlan0.1 wlan0.2 wlan0.3"},
       {"wlan0_akm", "psk2"},
       {"wlan0_wpa_psk", "correct horse"},
       {"wlan0_ssid", "home"},
       {"wlan0_channel", "2437"},
       {"wlan0_ap_isolate", "1"},
       {"wlan0_scanlist", "1 6 11"},
       {"wlan0_maxrate", "54"},
       {"wlan0_minrate", "6"},
       {"wlan0_macmode", "deny"},
       {"wlan0_maclist", "00:aa:bb:cc:dd:ee 00:aa:bb:cc:dd"},
       {"wlan0_config", "max_num_sta=8"}});
  set({{"wlan0.1_ssid", "guest"},
       {"wlan0.1_akm", "psk2"},
       {"wlan0.1_wpa_psk", "guest password"},
       {"wlan0.2_mode", "wdsap"},
       {"wlan0.2_bridged", "0"},
       {"wlan0.2_ipaddr", "10.0.0.1"},
       {"wlan0.2_netmask", "255.255.255.0"},
       {"wlan0.3_mode", "disabled"}});
  // WDS links: one complete, one without a peer, one switched off.
  set({{"wlan0_wds1_if", "wlan0.wds1"},
       {"wlan0_wds1_enable", "1"},
       {"wlan0_wds1_hwaddr", "00:aa:bb:00:00:01"},
       {"wlan0_wds2_if", "wlan0.wds2"},
       {"wlan0_wds2_enable", "1"},
       {"wlan0_wds3_if", "wlan0.wds3"},
       {"wlan0_wds3_enable", "0"},
       {"wlan0_wds3_hwaddr", "00:aa:bb:00:00:03"},
       {"wlan0_wds4_if", "wlan0.wds4"},
       {"wlan0_wds4_enable", "1"},
       {"wlan0_wds4_hwaddr", "00:aa:bb:00:00:04"}});
  // The trace starts here, so the golden text and the searches below see what the configuration
  // did and not the preparation above.
  w->lines.clear();
  configure_single_legacy(0);
  std::string text;
  for (const std::string& l : effects()) text += l + "\n";
  expect_golden("wireless/legacy_ap", text);

  // The radio first, its vifs hang on it; the switched-off one is not made at all.
  expect_in_order({"exec wlanconfig wlan0 create wlandev wifi0 wlanmode ap",
                   "exec wlanconfig wlan0.1 create wlandev wifi0 wlanmode ap",
                   "nvram set wlan0.1_hwaddr=00:11:22:33:44:51",
                   "exec wlanconfig wlan0.2 create wlandev wifi0 wlanmode ap"});
  // wlan0.3 is listed in wlan0_vifs, so it is its own mode "disabled" that must keep it from being
  // created or given any driver request.
  EXPECT_TRUE(w->trace_of("exec wlanconfig wlan0.3").empty());
  EXPECT_TRUE(w->trace_of("exec iwpriv wlan0.3").empty());
  EXPECT_EQ(get("wlan0_hwaddr"), "00:11:22:33:44:50");
  // The radio and its three listed vifs make 4. A pass without any vifs also ends at 4, as
  // InterfaceCountOfThePass shows, so 4 is the smallest value seen here.
  EXPECT_EQ(knob("maxvaps"), "4");
  // One authenticator per secured interface, its file readable by it alone.
  EXPECT_EQ(mode_of("/tmp/wlan0_hostap.conf"), 0600u);
  EXPECT_NE(file("/tmp/wlan0_hostap.conf").find("interface=wlan0\ndriver=madwifi\n"),
            std::string::npos);
  // The free text in wlan0_config must reach the daemon's file as a line of its own, hence the
  // newline on both sides of the search.
  EXPECT_NE(file("/tmp/wlan0_hostap.conf").find("\nmax_num_sta=8\n"), std::string::npos);
  EXPECT_GE(trace_index("exec hostapd -B -P /var/run/wlan0_hostapd.pid /tmp/wlan0_hostap.conf"), 0);
  EXPECT_GE(trace_index("exec hostapd -B -P /var/run/wlan0.1_hostapd.pid /tmp/wlan0.1_hostap.conf"),
            0);
  // The open WDS vif.
  EXPECT_GE(trace_index("exec iwconfig wlan0.2 key off"), 0);
  // The second entry of the list has five octets instead of six. It is dropped with a message, and
  // the rest of the configuration goes on.
  EXPECT_TRUE(logged("wlan0_maclist: \"00:aa:bb:cc:dd\" is no MAC address, left out"));
  // Complete links only: added in order, brought up the other way round.
  expect_in_order({"exec iwpriv wlan0 wds_add 00:AA:BB:00:00:01",
                   "exec iwpriv wlan0 wds_add 00:AA:BB:00:00:04",
                   "exec ifconfig wlan0.wds4 0.0.0.0 up", "exec ifconfig wlan0.wds1 0.0.0.0 up"});
  // wds2 is enabled but has no peer address, and wds3 has an address but is switched off. A link
  // needs both, so neither may be brought up.
  EXPECT_TRUE(w->trace_of("exec ifconfig wlan0.wds2").empty());
  EXPECT_TRUE(w->trace_of("exec ifconfig wlan0.wds3").empty());
}

TEST_F(Legacy, StationRadioMakesItsVifsFirstAndSendsNoBeacons) {
  set({{"wlan0_mode", "sta"},
       {"wlan0_vifs", "wlan0.1 wlan0.2"},
       {"wlan0_ssid", "uplink"},
       {"wlan0_wds1_if", "wlan0.wds1"},
       {"wlan0_wds1_enable", "1"},
       {"wlan0_wds1_hwaddr", "00:aa:bb:00:00:01"}});
  configure_single_legacy(0);
  // Comparing the whole list also proves that nothing else was created. The vifs stay access
  // points although the radio is a station, and "nosbeacon" appears only because access points
  // share the radio with it.
  EXPECT_EQ(w->trace_of("exec wlanconfig"),
            (lines{"exec wlanconfig wlan0.1 create wlandev wifi0 wlanmode ap",
                   "exec wlanconfig wlan0.2 create wlandev wifi0 wlanmode ap",
                   "exec wlanconfig wlan0 create wlandev wifi0 wlanmode sta nosbeacon"}));
  // The first interface made leads the WDS links.
  EXPECT_GE(trace_index("exec iwpriv wlan0.1 wds_add 00:AA:BB:00:00:01"), 0);
  // A client picks no channel; it names its network twice, and joins it with a supplicant.
  EXPECT_TRUE(w->trace_of("exec iwconfig wlan0 channel").empty());
  // The exact count matters: a search for the command alone would pass with one call as well.
  EXPECT_EQ(w->trace_of("exec iwconfig wlan0 essid -- uplink").size(), 2u);
  EXPECT_GE(
      trace_index("exec wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -B -Dwext -iwlan0 "
                  "-c /tmp/wlan0_wpa_supplicant.conf"),
      0);
  // Bridged, a client's address is the relay's or the bridge's business.
  EXPECT_TRUE(w->trace_of("exec ifconfig wlan0 ").empty());

  // Without vifs the client makes its interface as an ordinary station.
  fresh_store();
  // Store and trace both start over, because the comparison below takes in every wlanconfig
  // command recorded.
  w->lines.clear();
  set({{"wlan0_mode", "sta"}});
  configure_single_legacy(0);
  EXPECT_EQ(w->trace_of("exec wlanconfig"),
            (lines{"exec wlanconfig wlan0 create wlandev wifi0 wlanmode sta"}));
}

TEST_F(Legacy, ClientBoardTakesAnAccessPointForAStation) {
  // The mode is left unset here, which counts as an access point. The board flag turns it into
  // "sta" and that result is written back to the store, where the next check reads it.
  w->board_.cpe = true;
  set({{"wlan0_ssid", "uplink"}});
  configure_single_legacy(0);
  EXPECT_EQ(get("wlan0_mode"), "sta");
  EXPECT_EQ(w->trace_of("exec wlanconfig"),
            (lines{"exec wlanconfig wlan0 create wlandev wifi0 wlanmode sta"}));
  EXPECT_GE(trace_index("exec wpa_supplicant"), 0);
  // trace_index gives -1 for a command that was never recorded, so this shows that no
  // authenticator runs beside the supplicant.
  EXPECT_EQ(trace_index("exec hostapd"), -1);
  // Other modes stay.
  set({{"wlan0_mode", "wdsap"}});
  configure_single_legacy(0);
  EXPECT_EQ(get("wlan0_mode"), "wdsap");
  // A radio that is off gets nothing.
  w->lines.clear();
  set({{"wlan0_net_mode", "disabled"}});
  configure_single_legacy(0);
  // An empty trace is only meaningful because it was cleared after the two earlier runs, which did
  // issue commands.
  EXPECT_TRUE(w->trace_of("exec").empty());
  EXPECT_TRUE(w->trace_of("sys").empty());
}

// The driver sizes its tables once for all radios: the largest interface count of the pass,
// radio 0 last.
TEST_F(Legacy, InterfaceCountOfThePass) {
  // SetUp creates knobs for wifi0 only, so the second radio needs its own file before it is
  // configured.
  put("/proc/sys/dev/wifi1/maxvaps", "");
  set({{"wlan1_vifs", "wlan1.1 wlan1.2 wlan1.3 wlan1.4 wlan1.5"}});
  configure_single_legacy(1);
  // The radio itself and five vifs: 1 + 5 = 6.
  EXPECT_EQ(file("/proc/sys/dev/wifi1/maxvaps"), "6");
  configure_single_legacy(0);
  // Radio 0 has no vifs of its own, so 6 can only be carried over from radio 1. Configuring radio
  // 0 first would lose that larger count.
  EXPECT_EQ(knob("maxvaps"), "6");
  // The next pass starts afresh.
  set({{"wlan1_vifs", ""}});
  configure_single_legacy(1);
  configure_single_legacy(0);
  // Without vifs on either radio the carried 6 must be gone, and the value falls back to 4.
  EXPECT_EQ(knob("maxvaps"), "4");
}

TEST_F(Legacy, DriverKnobsAndChannelShift) {
  // A shift is a fifth of chanshift with the sign turned: 10 gives -2 and -15 gives 3, while 7, no
  // multiple of five, gives 0. Distance 0 means automatic acknowledgement timing, with distance
  // 100000 and dynack_count 20; a fixed 750 first sets dynack_count to 0. A noise immunity of -3
  // or none at all becomes 4, while 2 is kept.
  struct {
    std::vector<std::pair<const char*, const char*>> set;
    lines knobs;  // the writes of these knobs, in order
    const char* shift;
  } cases[] = {
      {{{"wlan0_chanshift", "10"}, {"wlan0_noise_immunity", "-3"}, {"wlan0_distance", "0"}},
       {"sys /proc/sys/dev/wifi0/distance 100000", "sys /proc/sys/dev/wifi0/dynack_count 20",
        "sys /proc/sys/dev/wifi0/noise_immunity 4"},
       "-2"},
      {{{"wlan0_chanshift", "7"}, {"wlan0_distance", "750"}, {"wlan0_noise_immunity", "2"}},
       {"sys /proc/sys/dev/wifi0/dynack_count 0", "sys /proc/sys/dev/wifi0/distance 750",
        "sys /proc/sys/dev/wifi0/noise_immunity 2"},
       "0"},
      // Polling stations: the distance is fixed, WMM forced on.
      {{{"wlan0_chanshift", "-15"}, {"wlan0_pollingmode", "1"}},
       {"sys /proc/sys/dev/wifi0/pollingmode 1", "sys /proc/sys/dev/wifi0/distance 100000",
        "sys /proc/sys/dev/wifi0/noise_immunity 4"},
       "3"},
  };
  for (const auto& c : cases) {
    fresh_store();
    w->lines.clear();
    for (const auto& [k, v] : c.set) nvram_set(k, v);
    configure_single_legacy(0);
    // Each search key has the slash before the name and a blank after it, so only whole knob names
    // match. pollingmode is matched with its value 1, which keeps a write of another value out of
    // the list.
    lines knobs;
    for (const std::string& l : w->trace_of("sys /proc/sys/dev/wifi0/"))
      for (const char* k : {"/distance ", "/dynack_count ", "/noise_immunity ", "/pollingmode 1"})
        if (l.find(k) != std::string::npos) knobs.push_back(l);
    EXPECT_EQ(knobs, c.knobs) << c.shift;
    EXPECT_EQ(w->trace_of("exec iwpriv wlan0 channelshift"),
              (lines{std::string("exec iwpriv wlan0 channelshift ") + c.shift}));
  }
  // Each round clears the trace, so only the last case, the polling one, is left to be searched
  // here.
  EXPECT_GE(trace_index("exec iwpriv wlan0 wmm 1"), 0);
  // The high-power card's fix, where the driver has the knob.
  put("/proc/sys/dev/wifi0/powerfix", "");
  // The knob file, the board flag and the card type are all in place before the call.
  w->board_.emp_radio = true;
  set({{"wlan0_cardtype", "1"}});
  configure_single_legacy(0);
  EXPECT_EQ(knob("powerfix"), "7");
}

TEST_F(Legacy, MinimumRateTheChannelCannotCarryIsReset) {
  // The upper limit follows the width: 54 halves to 27 at width 10, then to 13.5 at 5 and 6.75 at
  // 2. Each of these is kept and the next higher rate tried is reset. There is a lower limit too,
  // as 2 fails at width 10 and 1.5 at 40. At width 20, 13.5 passes only with xr on.
  struct {
    const char* width;
    const char* xr;
    const char* rate;
    bool kept;
  } cases[] = {
      {"20", "0", "13.5", false}, {"20", "1", "13.5", true}, {"40", "0", "6", true},
      {"40", "0", "1.5", false},  {"10", "0", "27", true},   {"10", "0", "30", false},
      {"10", "0", "2", false},    {"5", "0", "13.5", true},  {"5", "0", "18", false},
      {"2", "0", "6.75", true},   {"2", "0", "9", false},
  };
  for (const auto& c : cases) {
    fresh_store();
    w->lines.clear();
    set({{"wlan0_channelbw", c.width}, {"wlan0_xr", c.xr}, {"wlan0_minrate", c.rate}});
    // The first argument names the settings to read and the second the interface to command, so
    // the store is checked under wlan0 and the trace under wlan0.1.
    set_legacy_rates("wlan0", "wlan0.1");
    // A rate that doesn't fit is replaced by "0" in the store and no minrate command is sent for
    // it.
    EXPECT_EQ(get("wlan0_minrate"), c.kept ? c.rate : "0") << c.width << " " << c.rate;
    EXPECT_EQ(w->trace_of("exec iwpriv wlan0.1 minrate"),
              c.kept ? lines{std::string("exec iwpriv wlan0.1 minrate ") + c.rate} : lines{});
  }
  fresh_store();
  w->lines.clear();
  set({{"wlan0_net_mode", "b-only"}, {"wlan0_minrate", "fast"}, {"wlan0_maxrate", "11"}});
  set_legacy_rates("wlan0", "wlan0");
  EXPECT_EQ(w->trace_of("exec"),
            (lines{"exec iwconfig wlan0 rate 11M auto", "exec iwpriv wlan0 maxrate 11"}));
  // Text that is no rate is treated differently from a rate that doesn't fit: it stays in the
  // store and is only logged. The maximum rate is still applied.
  EXPECT_EQ(get("wlan0_minrate"), "fast");
  EXPECT_TRUE(logged("wlan0_minrate holds no rate"));
}

TEST_F(Legacy, PhyModeByNetModeAndWidth) {
  // The order is part of what is checked: xr is switched off before any mode is set and switched
  // on again only afterwards, and ff comes last. At width 40 the plain mode is sent first and the
  // wide one after it, such as mode 3 and then 6 for g-only.
  struct {
    const char* net_mode;
    const char* width;
    lines cmds;
  } cases[] = {
      {"g-only", "40", {"xr 0", "mode 3", "pureg 1", "mode 6", "ff 0"}},
      {"a-only", "40", {"xr 0", "mode 1", "mode 5", "ff 0"}},
      {"na-only", "20", {"xr 0", "mode 6", "xr 1", "ff 1"}},
      {"n-only", "20", {"xr 0", "xr 1", "ff 1"}},
  };
  for (const auto& c : cases) {
    fresh_store();
    w->commands.clear();
    set({{"wlan0_net_mode", c.net_mode},
         {"wlan0_channelbw", c.width},
         {"wlan0_xr", "1"},
         {"wlan0_ff", "1"}});
    // Overrides the two values just set, so the 40 wide cases run with xr and ff off and expect no
    // "xr 1".
    if (std::string(c.width) == "40") set({{"wlan0_xr", "0"}, {"wlan0_ff", "0"}});
    set_legacy_netmode("wlan0", "wlan0.2");
    lines want;
    for (const std::string& cmd : c.cmds) want.push_back("iwpriv wlan0.2 " + cmd);
    EXPECT_EQ(commands(), want) << c.net_mode;
  }
}

TEST_F(Legacy, ScanListAndMacFilter) {
  set({{"wlan0_scanlist", "1 6 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx 2412;x 11"}});
  // The list is emptied with -ALL before channels are added. The overlong word and "2412;x" are
  // skipped without ending the loop, since 11 after them still arrives.
  set_scanlist("wlan0");
  set({{"wlan0_macmode", "allow"}, {"wlan0_maclist", "00:aa:bb:cc:dd:ee -x 00:AA:BB:CC:DD:0F"}});
  // Command 3 clears the filter before the policy is set, so addresses from an earlier run can't
  // remain. The word "-x" is left out, and addresses are sent in capitals.
  set_legacy_macfilter("wlan0");
  EXPECT_EQ(commands(), (lines{"iwpriv wlan0 setscanlist -ALL", "iwpriv wlan0 setscanlist +1",
                               "iwpriv wlan0 setscanlist +6", "iwpriv wlan0 setscanlist +11",
                               "iwpriv wlan0 maccmd 3", "iwpriv wlan0 maccmd 1",
                               "iwpriv wlan0 addmac 00:AA:BB:CC:DD:EE",
                               "iwpriv wlan0 addmac 00:AA:BB:CC:DD:0F"}));
  // Without a mode the filter is only cleared.
  w->commands.clear();
  set({{"wlan0_macmode", "disabled"}});
  set_legacy_macfilter("wlan0");
  EXPECT_EQ(commands(), (lines{"iwpriv wlan0 maccmd 3"}));
}

TEST_F(Legacy, NetworksThatCannotHaveTheirSecurityStayDown) {
  // A network whose security can't be provided must not fall back to an open one. The interface
  // goes down, and neither "key off" nor an authenticator may appear.
  for (const char* akm : {"owe", "tls"}) {
    w->commands.clear();
    set({{"wlan0_akm", akm}});
    write_legacy_hostapd("wlan0");
    EXPECT_EQ(commands().back(), "ifconfig wlan0 down") << akm;
    EXPECT_TRUE(
        logged(std::string("wlan0: security \"") + akm + "\" is not available on this radio"));
    // This looks through the whole trace, which the loop doesn't clear. The open network, which
    // does send "key off", therefore has to be tested after the loop.
    EXPECT_EQ(trace_index("exec iwconfig wlan0 key off"), -1);
    EXPECT_EQ(trace_index("exec hostapd"), -1);
  }
  // Open is asked for: open it is.
  set({{"wlan0_akm", "disabled"}});
  write_legacy_hostapd("wlan0");
  EXPECT_EQ(commands().back(), "iwconfig wlan0 key off");
  // 802.1X alone: nothing here.
  w->commands.clear();
  set({{"wlan0_akm", "8021X"}});
  write_legacy_hostapd("wlan0");
  EXPECT_TRUE(w->commands.empty());
}

TEST_F(Legacy, MacAuthenticationKeepsTheSecretOutOfTheTraceAndTheLog) {
  set({{"wlan0_akm", "radius"},
       {"wlan0_radius_ipaddr", "192.168.1.10"},
       {"wlan0_radius_port", "1812"},
       {"wlan0_radius_key", "s3cret word"},
       {"wlan0_radmactype", "1"}});
  write_legacy_hostapd("wlan0");
  // The daemon takes the secret on its command line.
  EXPECT_EQ(w->commands.back(),
            (std::vector<std::string>{"wrt-radauth", "-n2", "wlan0", "192.168.1.10", "1812",
                                      "s3cret word", "1", "1", "0"}));
  EXPECT_GE(trace_index("spawn wrt-radauth -n2 wlan0 192.168.1.10 1812 '<hidden>' 1 1 0"), 0);
  EXPECT_TRUE(logged("starting wrt-radauth -n2 wlan0 192.168.1.10 1812 <hidden> 1 1 0"));
  // Searches for a fragment of the key in every line, so a partly hidden or differently quoted key
  // would be found too.
  for (const std::string& l : w->lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  for (const std::string& l : w->log) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  // Type 3: no option. Without a server port the network is not served.
  set({{"wlan0_radmactype", "3"}});
  write_legacy_hostapd("wlan0");
  // With type 1 the second word was "-n2"; now the interface name stands in its place.
  EXPECT_EQ(w->commands.back()[1], "wlan0");
  set({{"wlan0_radius_port", "port"}});
  write_legacy_hostapd("wlan0");
  // A port that is no number takes the interface down, so clients aren't let in without the
  // server's answer.
  EXPECT_EQ(w->commands.back(), (std::vector<std::string>{"ifconfig", "wlan0", "down"}));
}

TEST_F(Legacy, WepNetworkFile) {
  w->add_iface("br0").bridge = true;
  set({{"wlan0_akm", "wep"},
       {"wlan0_bridged", "1"},
       {"wlan0_key1", "abcde"},
       {"wlan0_key2", "0123456789"},
       {"wlan0_key", "2"},
       {"wlan0_authmode", "shared"}});
  write_legacy_hostapd("wlan0");
  // The key choice is counted from 1 in the store and from 0 in the file, so wlan0_key 2 becomes
  // wep_default_key=1. Shared authentication becomes auth_algs=2.
  std::string conf = file("/tmp/wlan0_hostap.conf");
  for (const char* l : {"interface=wlan0\n", "bridge=br0\n", "driver=madwifi\n", "debug=0\n",
                        "auth_algs=2\n", "wep_default_key=1\n"})
    EXPECT_NE(conf.find(l), std::string::npos) << l << conf;
  // WEP and WPA settings must not mix in one file, so no "wpa=" may appear anywhere in it.
  EXPECT_EQ(conf.find("wpa="), std::string::npos);
  EXPECT_EQ(mode_of("/tmp/wlan0_hostap.conf"), 0600u);
  EXPECT_EQ(file("/sys/class/leds/generic_17/brightness"), "0");
  EXPECT_GE(trace_index("exec hostapd -B -P /var/run/wlan0_hostapd.pid /tmp/wlan0_hostap.conf"), 0);
}

}  // namespace
