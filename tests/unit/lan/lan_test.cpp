// LAN bring-up and tear-down on the recording world: which ports join br0 on which board and
// WAN set-up, what ead watches, the addresses and MACs given, and what stop_lan leaves alone.
#include "lan/lan.h"

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "core/utils.h"
#include "tests/unit/fixture.h"
#include "tests/unit/wireless/radio_fixture.h"

namespace {

// Most tests fill nvram and the interface table, run start_lan or stop_lan, and then check three
// things: the final state of the interfaces, the values stored back in nvram, and the recorded
// commands. The address tests at the end call the hwaddr functions directly. State lasts for the
// whole test, so a second start_lan sees the bridge and settings left by the first, and tests
// clear w->lines where they want the later run alone.
class Lan : public WorldTest {
 protected:
  // A wired DHCP set-up is the baseline, so a test states only what differs from it. Values set
  // here can be overridden until start_lan is called.
  void SetUp() override {
    WorldTest::SetUp();
    nvram_set("lan_ipaddr", "192.168.1.1");
    nvram_set("lan_netmask", "255.255.255.0");
    nvram_set("wan_proto", "dhcp");
  }
  std::vector<std::string> ports() { return w->br_ports("br0"); }
  // Turns wlan0 into a client of another access point. start_lan then treats the radio as the
  // uplink and keeps no wired port back for the WAN.
  void station_radio() {
    wifi_test::add_radio(*w, {});
    nvram_set("wlan0_mode", "sta");
  }
};

TEST_F(Lan, DefaultBoardBridgesTheLanPortAndLeavesTheWanPort) {
  nvram_set("lan_ifnames", "ixp0");  // an older store: rewritten with the board's list
  nvram_set("lan_gateway", "0.0.0.0");
  start_lan();

  // The stored lan_ifnames is the board's full list, including the WAN port and interfaces this
  // world lacks. Membership is therefore narrower than the list: ixp1 is held back as the WAN
  // port.
  EXPECT_EQ(ports(), std::vector<std::string>{"ixp0"});
  EXPECT_STREQ(nvram_safe_get("lan_ifname"), "br0");
  EXPECT_STREQ(nvram_safe_get("wan_ifname"), "ixp1");
  EXPECT_STREQ(nvram_safe_get("wan_ifnames"), "ixp1");
  EXPECT_STREQ(nvram_safe_get("lan_ifnames"), "ixp0 ixp1 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm");
  EXPECT_STREQ(nvram_safe_get("et0macaddr"), "00:11:22:33:44:50");
  EXPECT_EQ(w->ifaces["br0"].addr, "192.168.1.1");
  EXPECT_EQ(w->ifaces["br0"].netmask, "255.255.255.0");
  EXPECT_EQ(w->ifaces["lo"].addr, "127.0.0.1");
  // Bit 0 of the interface flags is the up flag.
  EXPECT_EQ(w->ifaces["lo"].flags & 1u, 1u);
  EXPECT_TRUE(w->trace_of("ifflags ixp1").empty()) << "the WAN port is the WAN's";
  EXPECT_TRUE(w->trace_of("exec ip route add default").empty());

  // The order matters in several places: the bridge exists before a port is added, the port's own
  // address is cleared before it joins, its MTU and queue length are set while it is down, and br0
  // gets its address only after its ports are in. The bridge timers are in hundredths of a second,
  // so 2000 and 1500 are 20 and 15 seconds.
  expect_in_order({
      "sys /proc/sys/net/bridge/bridge-nf-call-iptables 0",
      "sys /proc/sys/net/ipv4/neigh/default/gc_interval 120",
      "nvram commit",
      "brctl addbr br0",
      "exec ifconfig br0 promisc",
      "sys /sys/class/net/br0/bridge/stp_state 0",
      "sys /sys/class/net/br0/bridge/max_age 2000",
      "sys /sys/class/net/br0/bridge/forward_delay 1500",
      "ifflags ixp0 0x1043",
      "ifaddr ixp0 0.0.0.0",
      "exec ifconfig ixp0 down",
      "exec ifconfig ixp0 mtu 1500",
      "exec ifconfig ixp0 txqueuelen 1000",
      "exec ifconfig ixp0 up",
      "brctl addif br0 ixp0",
      // ead watches the WAN port too, although the loop leaves that port alone.
      "shell 'ead -d ixp0 -d ixp1 -B'",
      "ifflags br0 0x1043",
      "exec ifconfig eth0:0 down",
      "ifaddr br0 192.168.1.1",
      "ifmask br0 255.255.255.0",
      "ifaddr br0 192.168.1.1",
      "exec gratarp br0",
      "ifaddr lo 127.0.0.1",
      "ifmask lo 255.0.0.0",
      "exec ip route add 127.0.0.0/8 dev lo metric 0",
      "sys /sys/class/net/br0/bridge/stp_state 0",
  });
  // The later subsystems are reached in their places, each a placeholder for now.
  EXPECT_TRUE(not_built_reached());
}

TEST_F(Lan, WhichPortsJoinByBoardAndWanSetUp) {
  struct row {
    const char* name;
    int brand;
    const char* wan_proto;
    bool station;
    // A usable name here replaces the board's own WAN port. With eth0 named, ixp1 is free and
    // joins the bridge; with an unusable name the board's choice stands.
    const char* wan_ifname2;
    // Wired ports only. The loop adds wlan0, which joins in every row, even as a station.
    std::vector<std::string> bridged;
    // Empty when no wired port serves as WAN, either because the WAN is disabled or because the
    // radio is the uplink. Both wan_ifname and wan_ifnames must hold this value.
    const char* wan_ifname;
    // The complete command. It names wired ports whether or not they were bridged, and leaves out
    // wlan0.
    const char* ead;
  } rows[] = {
      {"default board",
       0,
       "dhcp",
       false,
       "",
       {"eth0", "ixp0"},
       "ixp1",
       "shell 'ead -d ixp0 -d ixp1 -d eth0 -B'"},
      // One network processor port: it is the WAN, so nothing but eth0 joins.
      {"board 10511", 10511, "dhcp", false, "", {"eth0"}, "ixp0", "shell 'ead -d ixp0 -d eth0 -B'"},
      {"no WAN",
       0,
       "disabled",
       false,
       "",
       {"eth0", "ixp0", "ixp1"},
       "",
       "shell 'ead -d ixp0 -d ixp1 -d eth0 -B'"},
      {"wireless station",
       0,
       "dhcp",
       true,
       "",
       {"eth0", "ixp0", "ixp1"},
       "",
       "shell 'ead -d ixp0 -d ixp1 -d eth0 -B'"},
      {"wan_ifname2 names eth0",
       0,
       "dhcp",
       false,
       "eth0",
       {"ixp0", "ixp1"},
       "eth0",
       "shell 'ead -d ixp0 -d ixp1 -d eth0 -B'"},
      {"wan_ifname2 is no name",
       0,
       "dhcp",
       false,
       "a/very/long/interface",
       {"eth0", "ixp0"},
       "ixp1",
       "shell 'ead -d ixp0 -d ixp1 -d eth0 -B'"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Rebuilds the world for each row; otherwise bridge members and stored names from the previous
    // row would decide the next one. The pair stays balanced with the framework's own SetUp before
    // the test body and TearDown after it.
    TearDown();
    SetUp();
    w->board_.brand = r.brand;
    w->add_iface("eth0", "00:11:22:33:44:60");
    w->add_iface("wlan0", "00:11:22:33:44:70");
    nvram_set("wan_proto", r.wan_proto);
    nvram_set("wan_ifname2", r.wan_ifname2);
    if (r.station) station_radio();
    start_lan();

    std::vector<std::string> want = r.bridged;
    want.push_back("wlan0");
    // ports() is compared as a list sorted by name, so the expected names need the same order.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ports(), want);
    EXPECT_STREQ(nvram_safe_get("wan_ifname"), r.wan_ifname);
    EXPECT_STREQ(nvram_safe_get("wan_ifnames"), r.wan_ifname);
    EXPECT_EQ(w->trace_of("shell "), std::vector<std::string>{r.ead});
    // The radio port keeps its state for the radio configuration: no down and up from us.
    EXPECT_TRUE(w->trace_of("exec ifconfig wlan0 down").empty());
    EXPECT_TRUE(w->trace_of("exec ifconfig wlan0 up").empty());
    // The radio port is not left out altogether: its MTU is still set, exactly once.
    EXPECT_EQ(w->trace_of("exec ifconfig wlan0 mtu").size(), 1u);
    EXPECT_STREQ(nvram_safe_get("sta_ifname"), r.station ? "wlan0" : "");
    if (r.station) {
      // This is the wired base address ending in 50 plus one, and not wlan0's own address ending
      // in 70.
      EXPECT_STREQ(nvram_safe_get("wan_hwaddr"), "00:11:22:33:44:51");
    }
  }
  // The row with the unusable name is the last in the table, so its world and log are still in
  // place after the loop. A row added behind it would make this check look at the wrong log.
  EXPECT_TRUE(std::any_of(w->log.begin(), w->log.end(), [](const std::string& l) {
    return l ==
           "info lan: wan_ifname2 holds no usable interface name (\"a/very/long/interface\"): "
           "ignored";
  }));
}

// The first start has no WAN, so both ports join. Enabling DHCP makes ixp1 the WAN port, and the
// next start must take it out of a bridge that already exists without touching ixp0.
TEST_F(Lan, APortThatBecameTheWanPortLeavesTheBridge) {
  nvram_set("wan_proto", "disabled");
  start_lan();
  ASSERT_EQ(ports(), (std::vector<std::string>{"ixp0", "ixp1"}));
  nvram_set("wan_proto", "dhcp");
  w->lines.clear();
  start_lan();
  EXPECT_EQ(ports(), std::vector<std::string>{"ixp0"});
  EXPECT_EQ(w->trace_of("brctl delif"), std::vector<std::string>{"brctl delif br0 ixp1"});
  // Once out, it is left alone.
  w->lines.clear();
  start_lan();
  EXPECT_TRUE(w->trace_of("brctl delif").empty());
}

// A radio does not count as a port for ead, so with both ixp ports gone there is nothing to watch.
// The running ead must still be killed, or it would go on watching ports from the earlier set-up.
TEST_F(Lan, NoEligiblePortStillKillsTheOldEad) {
  w->ifaces.erase("ixp0");
  w->ifaces.erase("ixp1");
  w->add_iface("wlan0");
  int ead = w->add_process("ead", true);
  start_lan();
  ASSERT_NE(w->find_process(ead), nullptr);
  // The whole signal list is compared: one SIGKILL, with no gentler signal before it.
  EXPECT_EQ(w->find_process(ead)->signals, std::vector<int>{SIGKILL});
  EXPECT_TRUE(w->trace_of("shell ").empty()) << "no ead without a port to watch";
  EXPECT_EQ(ports(), std::vector<std::string>{"wlan0"});
}

TEST_F(Lan, PortSettingsDecideBridgingAndAddresses) {
  w->add_iface("eth0");
  w->add_iface("eth1");
  // ixp0_bridged unset: joins. eth0 gets its own address; eth1_bridged 1 joins.
  nvram_set("eth0_bridged", "0");
  nvram_set("eth0_ipaddr", "10.1.2.3");
  nvram_set("eth0_netmask", "255.255.0.0");
  nvram_set("eth1_bridged", "1");
  nvram_set("ixp0_hwaddr", "02:aa:bb:cc:dd:ee");
  nvram_set("ixp0_mtu", "1492");
  // Not a number, so the default queue length of 1000 is expected below, while the valid MTU of
  // 1492 is used as given.
  nvram_set("ixp0_txq", "x");
  start_lan();
  EXPECT_EQ(ports(), (std::vector<std::string>{"eth1", "ixp0"}));
  EXPECT_EQ(w->ifaces["eth0"].addr, "10.1.2.3");
  EXPECT_EQ(w->ifaces["eth0"].netmask, "255.255.0.0");
  // A gratuitous ARP goes out for each interface that was given a LAN address: eth0 with its own
  // address during the port loop, then br0.
  EXPECT_EQ(w->trace_of("exec gratarp"),
            (std::vector<std::string>{"exec gratarp eth0", "exec gratarp br0"}));
  // The stored address is in lower case and is written in upper case, so it was parsed and
  // formatted again.
  EXPECT_EQ(w->trace_of("ifmac ixp0"), std::vector<std::string>{"ifmac ixp0 02:AA:BB:CC:DD:EE"});
  EXPECT_EQ(w->trace_of("exec ifconfig ixp0 mtu"),
            std::vector<std::string>{"exec ifconfig ixp0 mtu 1492"});
  EXPECT_EQ(w->trace_of("exec ifconfig ixp0 txqueuelen"),
            std::vector<std::string>{"exec ifconfig ixp0 txqueuelen 1000"});
}

TEST_F(Lan, LanGatewayOnlyWhenItIsOne) {
  struct row {
    const char* gateway;  // nullptr: unset
    bool route;
  } rows[] = {{"0.0.0.0", false},       {"", false},    {nullptr, false},
              {"192.168.1.254", true},  {"--x", false}, {"192.168.1.254 x", false},
              {"192.168.1.2544", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.gateway ? r.gateway : "(unset)");
    // All rows share one world, so the route command of an earlier row would otherwise be counted
    // again.
    w->lines.clear();
    if (r.gateway)
      nvram_set("lan_gateway", r.gateway);
    else
      nvram_unset("lan_gateway");
    start_lan();
    std::vector<std::string> want;
    if (r.route) want.push_back("exec ip route add default via 192.168.1.254 dev br0");
    EXPECT_EQ(w->trace_of("exec ip route add default"), want);
  }
}

TEST_F(Lan, StartAgainRebuildsAndStopTakesTheBridgeApart) {
  start_lan();
  w->add_process("ead");
  w->lines.clear();
  start_lan();  // the bridge exists already: its ports are added again
  EXPECT_EQ(ports(), std::vector<std::string>{"ixp0"});
  EXPECT_EQ(w->trace_of("shell ").size(), 1u);
  EXPECT_TRUE(w->trace_of("nvram commit").empty()) << "nothing changed, nothing to commit";
  // The one ead process added above is killed before its replacement starts, so two never run side
  // by side.
  EXPECT_EQ(w->trace_of("kill ").size(), 1u);

  // The chained assignment marks ixp1 as up and keeps the same value for comparison. Had its flags
  // been zero already, a stop_lan that wrongly took the WAN port down would go unnoticed.
  unsigned wan_flags = w->ifaces["ixp1"].flags = 0x1043;
  w->lines.clear();
  stop_lan();
  EXPECT_EQ(w->ifaces.count("br0"), 0u);
  EXPECT_EQ(w->ifaces["ixp0"].flags, 0u);
  EXPECT_TRUE(w->ifaces["ixp0"].master.empty());
  EXPECT_EQ(w->ifaces["ixp1"].flags, wan_flags);
  // The bridge goes down first and is deleted last, since the kernel refuses to delete a bridge
  // that is still up. Each port is taken down before it leaves.
  EXPECT_EQ(w->lines, (std::vector<std::string>{"ifflags br0 0x0", "ifflags ixp0 0x0",
                                                "brctl delif br0 ixp0", "brctl delbr br0"}));
}

TEST_F(Lan, StopRefusesNamesThatAreNone) {
  w->add_iface("br0").bridge = true;
  nvram_set("lan_ifname", "br0");
  // One name contains slashes and the other exceeds the 15 characters Linux allows. Each is
  // logged, which gives the two log entries below, and neither stops the bridge from being
  // deleted.
  nvram_set("lan_ifnames", "ixp0 ../../x averyveryverylongname");
  // Set by hand because start_lan, which would normally add the port, is not run here.
  w->ifaces["ixp0"].master = "br0";
  stop_lan();
  EXPECT_EQ(w->lines.back(), "brctl delbr br0");
  EXPECT_EQ(w->trace_of("brctl delif"), std::vector<std::string>{"brctl delif br0 ixp0"});
  EXPECT_EQ(w->log.size(), 2u);
}

TEST_F(Lan, SetLanHwaddr) {
  // Unset lan_hwaddr takes the interface's address.
  w->add_iface("br0", "02:00:00:00:00:10").bridge = true;
  set_lan_hwaddr("br0");
  EXPECT_STREQ(nvram_safe_get("lan_hwaddr"), "02:00:00:00:00:10");

  // A stored one wins over the interface's.
  nvram_set("lan_hwaddr", "02:00:00:00:00:99");
  // The earlier call may have written an address too, so only the latest ifmac line is looked at.
  set_lan_hwaddr("br0");
  EXPECT_EQ(w->trace_of("ifmac br0").back(), "ifmac br0 02:00:00:00:00:99");

  // An interface that cannot be read: et0macaddr, still set on it.
  nvram_unset("lan_hwaddr");
  nvram_set("et0macaddr", "00:11:22:33:44:50");
  w->lines.clear();
  set_lan_hwaddr("br9");
  EXPECT_STREQ(nvram_safe_get("lan_hwaddr"), "00:11:22:33:44:50");
  // Setting the address fails because br9 does not exist, but lan_hwaddr has been stored all the
  // same.
  EXPECT_EQ(w->trace_of("ifmac br9"),
            std::vector<std::string>{"ifmac br9 00:11:22:33:44:50 failed"});
}

TEST_F(Lan, SetLanHwaddrRepairsTheBaseAddressOnBoard15895) {
  w->board_.brand = 15895;
  w->add_iface("br0", "02:00:00:00:00:10").bridge = true;
  // The old base address is stored without separators. The wan_hwaddr below is that base plus one,
  // so it no longer fits once the base changes, and it is expected to be removed.
  nvram_set("et0macaddr", "001122334450");
  nvram_set("wl0_hwaddr", "00:11:22:33:45:00");
  nvram_set("wan_hwaddr", "00:11:22:33:44:51");
  set_lan_hwaddr("br0");
  // One below the radio's, borrowing across the octet.
  EXPECT_STREQ(nvram_safe_get("et0macaddr"), "00:11:22:33:44:FF");
  EXPECT_STREQ(nvram_safe_get("lan_hwaddr"), "00:11:22:33:44:FF");
  EXPECT_FALSE(nvram_exists("wan_hwaddr"));
  EXPECT_EQ(w->trace_of("exec event"), std::vector<std::string>{"exec event 5 1 15"});
  EXPECT_EQ(w->ifaces["br0"].mac[5], 0xFF);

  // With the address repaired, the next start leaves it alone.
  w->lines.clear();
  set_lan_hwaddr("br0");
  EXPECT_TRUE(w->trace_of("exec event").empty());
}

// Without a swap the LAN has the base address and the WAN the next one. With a swap the LAN has
// the second port's address, or the base plus one, and the WAN is one above the LAN. On board
// 48409, or with the WAN disabled, the WAN has the base itself in both cases. Adding one carries
// through all six octets, so FF:FF:FF:FF:FF:FF becomes all zeros.
TEST_F(Lan, WanAndLanHwaddr) {
  struct row {
    int brand;
    const char* wan_proto;
    const char* port_swap;
    const char* et0;
    // Used only with swapped ports. An empty or unreadable value counts as absent: with base
    // ...44:FE the LAN then gets ...44:FF and the WAN ...45:00.
    const char* et1;
    const char* wan;
    const char* lan;
  } rows[] = {
      {0, "dhcp", "0", "00:11:22:33:44:50", "", "00:11:22:33:44:51", "00:11:22:33:44:50"},
      {0, "dhcp", "0", "00:11:22:33:44:FF", "", "00:11:22:33:45:00", "00:11:22:33:44:FF"},
      {0, "static", "", "00:11:22:FF:FF:FF", "", "00:11:23:00:00:00", "00:11:22:FF:FF:FF"},
      {0, "dhcp", "0", "ff:ff:ff:ff:ff:ff", "", "00:00:00:00:00:00", "FF:FF:FF:FF:FF:FF"},
      {0, "dhcp", "0", "0011223344fe", "", "00:11:22:33:44:FF", "00:11:22:33:44:FE"},
      {48409, "dhcp", "0", "00:11:22:33:44:50", "", "00:11:22:33:44:50", "00:11:22:33:44:50"},
      {0, "disabled", "0", "00:11:22:33:44:50", "", "00:11:22:33:44:50", "00:11:22:33:44:50"},
      // Swapped ports: the second port's address, or the base plus one, is the LAN's.
      {0, "dhcp", "1", "00:11:22:33:44:50", "", "00:11:22:33:44:52", "00:11:22:33:44:51"},
      {0, "dhcp", "1", "00:11:22:33:44:50", "00:11:22:33:55:ff", "00:11:22:33:56:00",
       "00:11:22:33:55:FF"},
      {0, "dhcp", "1", "00:11:22:33:44:FE", "not a mac", "00:11:22:33:45:00", "00:11:22:33:44:FF"},
      {48409, "dhcp", "1", "00:11:22:33:44:50", "00:11:22:33:55:00", "00:11:22:33:44:50",
       "00:11:22:33:55:00"},
      {10511, "disabled", "1", "00:11:22:33:44:50", "00:11:22:33:55:00", "00:11:22:33:44:50",
       "00:11:22:33:55:00"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.et0) + " swap=" + r.port_swap + " et1=" + r.et1 +
                 " brand=" + std::to_string(r.brand) + " " + r.wan_proto);
    w->board_.brand = r.brand;
    nvram_set("wan_proto", r.wan_proto);
    nvram_set("port_swap", r.port_swap);
    nvram_set("et0macaddr", r.et0);
    nvram_set("et1macaddr", r.et1);
    // Seventeen characters and the terminating null. Both calls use the same buffer, so the first
    // result is compared before the second call is made.
    char buf[18];
    EXPECT_STREQ(get_wan_hwaddr(buf), r.wan);
    EXPECT_STREQ(get_lan_hwaddr(buf), r.lan);
  }
  // No base address stored yet: the first port's.
  nvram_unset("et0macaddr");
  nvram_set("port_swap", "0");
  char buf[18];
  // The last row's et1macaddr is still stored, but with port_swap back at 0 it must not be used.
  EXPECT_STREQ(get_lan_hwaddr(buf), "00:11:22:33:44:50");
}

}  // namespace
