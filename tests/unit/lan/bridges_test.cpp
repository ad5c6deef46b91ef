// Extra bridges, bridge ports and bonds on the recording world: what the lists bridges,
// bridgesif and bondings turn into, malformed and hostile entries included.
#include "lan/bridges.h"

#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "core/utils.h"
#include "tests/unit/fixture.h"

namespace {

using lines = std::vector<std::string>;

class Bridges : public WorldTest {
 protected:
  // The effects, without the debug and log lines and the settings the operation stores.
  lines effects() const {
    lines out;
    for (const std::string& l : w->lines)
      if (l.rfind("debug ", 0) != 0 && l.rfind("log ", 0) != 0 && l.rfind("nvram ", 0) != 0 &&
          l.rfind("console ", 0) != 0)
        out.push_back(l);
    return out;
  }
};

// The set-up of one extra bridge after its spanning-tree lines.
lines bridge_tail(const std::string& br, int max_age, int fwd, const char* prio, const char* mac) {
  lines out{"sys /sys/class/net/" + br + "/bridge/max_age " + std::to_string(max_age * 100),
            "sys /sys/class/net/" + br + "/bridge/forward_delay " + std::to_string(fwd * 100)};
  if (prio) out.push_back("sys /sys/class/net/" + br + "/bridge/priority " + prio);
  out.push_back("ifmac " + br + " " + mac);
  out.push_back("exec ifconfig " + br + " up");
  return out;
}

lines stp_on(const std::string& br, const char* version) {
  lines out{"sys /sys/class/net/" + br + "/bridge/stp_state 1", "exec mstpctl addbridge " + br};
  if (version) out.push_back("exec mstpctl setforcevers " + br + " " + version);
  return out;
}

lines concat(std::initializer_list<lines> parts) {
  lines out;
  for (const lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(Bridges, BridgesListMakesEachBridgeAndStopsAtTheFirstEntryWithoutAMode) {
  nvram_set("lan_hwaddr", "02:00:00:00:00:01");
  nvram_set("br2_hwaddr", "02:00:00:00:00:22");
  nvram_set("br0_hwaddr", "02:00:00:00:00:99");
  struct row {
    const char* list;
    lines want;
    const char* log;  // a log line the run must leave, or nullptr
  } rows[] = {
      // Name and mode only: forward delay 15, maximum age 20, priority left alone.
      {"br1>STP",
       concat({{"brctl addbr br1"},
               stp_on("br1", "stp"),
               bridge_tail("br1", 20, 15, nullptr, "02:00:00:00:00:01")}),
       nullptr},
      // Every field; the bridge's own MAC.
      {"br2:RSTP:4096:1400:4:6",
       concat({{"brctl addbr br2"},
               stp_on("br2", "rstp"),
               bridge_tail("br2", 6, 4, "4096", "02:00:00:00:00:22")}),
       nullptr},
      // br0 always takes the LAN's address; an unknown mode only switches spanning tree on.
      {"br0>Fast",
       concat({{"brctl addbr br0"},
               stp_on("br0", nullptr),
               bridge_tail("br0", 20, 15, nullptr, "02:00:00:00:00:01")}),
       nullptr},
      // Off; then an entry without a mode ends the list.
      {"br3>Off br4 br5>STP",
       concat({{"brctl addbr br3", "sys /sys/class/net/br3/bridge/stp_state 0",
                "exec mstpctl delbridge br3"},
               bridge_tail("br3", 20, 15, nullptr, "02:00:00:00:00:01")}),
       nullptr},
      {">STP br5>STP", {}, nullptr},
      // A name no interface can have is refused, and the list goes on.
      // An empty priority is a priority not given: the MTU after it still counts.
      {"br7>STP>>1450",
       concat({{"brctl addbr br7"},
               stp_on("br7", "stp"),
               bridge_tail("br7", 20, 15, nullptr, "02:00:00:00:00:01")}),
       nullptr},
      // Numbers out of the kernel's ranges are logged and their defaults used.
      {"br8>Off>70000>9>99>1",
       concat({{"brctl addbr br8", "sys /sys/class/net/br8/bridge/stp_state 0",
                "exec mstpctl delbridge br8"},
               bridge_tail("br8", 20, 15, nullptr, "02:00:00:00:00:01")}),
       "field 2 of \"br8>Off>70000>9>99>1\" is no number from 0 to 65535"},
      {"bridge-name-too-long>STP br/x>STP br6>MSTP>>>>",
       concat({{"brctl addbr br6"},
               stp_on("br6", "mstp"),
               bridge_tail("br6", 20, 15, nullptr, "02:00:00:00:00:01")}),
       "\"bridge-name-too-long\" is no interface name"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.list);
    nvram_set("bridges", r.list);
    w->lines.clear();
    w->log.clear();
    for (const char* b : {"br0", "br1", "br2", "br3", "br6", "br7", "br8"}) w->ifaces.erase(b);
    start_bridging();
    lines got = effects();
    EXPECT_EQ(got, r.want);
    if (r.log) {
      EXPECT_TRUE(logged(r.log));
    }
  }
  // The MTU is stored when its field is given, as a number the kernel takes.
  EXPECT_STREQ(nvram_safe_get("br2_mtu"), "1400");
  EXPECT_STREQ(nvram_safe_get("br7_mtu"), "1450");
  EXPECT_FALSE(nvram_exists("br6_mtu"));
  EXPECT_FALSE(nvram_exists("br8_mtu"));
}

TEST_F(Bridges, StopBridgingTakesDownTheBridgesThatExist) {
  nvram_set("bridges", "br1>STP >Off br2>Off");
  w->add_iface("br2").bridge = true;
  stop_bridging();
  EXPECT_EQ(effects(), (lines{"exec ifconfig br2 down", "brctl delbr br2"}));
}

TEST_F(Bridges, BridgePortsGetTheirSettingsAndBadEntriesAreSkipped) {
  nvram_set("lan_stp", "1");
  nvram_set("bridgesif",
            "br1>eth1>40>1>0>250 EOP1>eth2>1 br1 br1>eth3 br1>very-long-interface>1 br2>eth4>>1");
  start_bridgesif();
  EXPECT_EQ(effects(), (lines{
                           // The LAN bridge's spanning tree first, from lan_stp.
                           "sys /sys/class/net/br0/bridge/stp_state 1",
                           "exec mstpctl addbridge br0",
                           "exec mstpctl setforcevers br0 stp",
                           // Neither bridges nor ports are in this world: the joins fail.
                           "brctl addif br1 eth1 failed",
                           "sys /sys/class/net/br1/brif/eth1/priority 40",
                           "sys /sys/class/net/br1/brif/eth1/hairpin_mode 1",
                           "exec mstpctl setportbpdufilter br1 eth1 yes",
                           "sys /sys/class/net/br1/brif/eth1/path_cost 250",
                           "brctl addif br1 eth3 failed",
                           "brctl addif br2 eth4 failed",
                           "sys /sys/class/net/br2/brif/eth4/hairpin_mode 1",
                       }));
  EXPECT_TRUE(logged("\"very-long-interface\" is no interface name"));
}

TEST_F(Bridges, StopBridgePortsEndsAtTheFirstMalformedEntry) {
  w->add_iface("eth1");
  w->add_iface("eth3");
  nvram_set("bridgesif", "br1>eth1 br1>eth2 br1 br1>eth3");
  stop_bridgesif();
  EXPECT_EQ(effects(), (lines{"brctl delif br1 eth1 failed"}));  // br1 is not in this world
}

TEST_F(Bridges, PortBridgeAndBondSlaveLookups) {
  nvram_set("bridgesif", "br1>eth1 br2>bond0>10 br3>eth1 br4 br5>eth5 verylongbridgename>eth6");
  nvram_set("bondings", "bond0>eth7 bond0>wlan0 bond1 bond1>eth8");
  struct row {
    const char* ifname;
    const char* bridge;  // nullptr: none
    int slave;
  } rows[] = {
      {"eth1", "br1", 0},    // the first entry wins
      {"bond0", "br2", 0},   //
      {"eth5", nullptr, 0},  // behind a malformed entry
      {"eth6", nullptr, 0},  {"eth7", nullptr, 1},
      {"wlan0", nullptr, 1}, {"eth8", nullptr, 0},  // behind a malformed entry
      {"eth9", nullptr, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.ifname);
    char buf[FIND_PORT_BRIDGE_SIZE] = "junk";
    char* got = find_port_bridge(r.ifname, buf);
    if (r.bridge) {
      ASSERT_EQ(got, buf);
      EXPECT_STREQ(buf, r.bridge);
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_STREQ(buf, "");
    }
    EXPECT_EQ(is_bond_slave(r.ifname), r.slave);
  }
  // A bridge name that no interface can have is never handed out.
  nvram_set("bridgesif", "verylongbridgename>eth6");
  char buf[FIND_PORT_BRIDGE_SIZE];
  EXPECT_EQ(find_port_bridge("eth6", buf), nullptr);
}

TEST_F(Bridges, StpModes) {
  struct row {
    const char* mode;
    lines want;
  } rows[] = {
      {"Off", {"sys /sys/class/net/br1/bridge/stp_state 0", "exec mstpctl delbridge br1"}},
      {"STP", stp_on("br1", "stp")},
      {"RSTP", stp_on("br1", "rstp")},
      {"MSTP", stp_on("br1", "mstp")},
      {"on", stp_on("br1", nullptr)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.mode);
    w->lines.clear();
    set_bridge_stp_mode("br1", r.mode);
    EXPECT_EQ(effects(), r.want);
  }
}

TEST_F(Bridges, SetPortPrio) {
  char prog[] = "setportprio", br[] = "br7", port[] = "eth1";
  char* one[] = {prog, br, nullptr};
  EXPECT_EQ(setportprio_main(2, one), -1);
  EXPECT_EQ(w->trace_of("console"), (lines{"console 'syntax: setportprio [bridge] [ifname]'"}));

  // Every entry of the port applies to the bridge named on the command line.
  nvram_set("bridgesif", "br1>eth1>30 br2>eth2>50 br3>eth1>>0>>77");
  w->lines.clear();
  char* two[] = {prog, br, port, nullptr};
  EXPECT_EQ(setportprio_main(3, two), 0);
  EXPECT_EQ(effects(), (lines{
                           "sys /sys/class/net/br7/brif/eth1/priority 30",
                           "sys /sys/class/net/br7/brif/eth1/hairpin_mode 0",
                           "sys /sys/class/net/br7/brif/eth1/path_cost 77",
                       }));
}

TEST_F(Bridges, BondingLoadsTheModuleOnceBeforeTheFirstBond) {
  nvram_set("bonding_type", "active-backup");
  nvram_set("bonding_number", "2");
  nvram_set("bondings", "bond0>eth1 bond0>wlan0 bond1>eth2 bond2 bond3>eth3");
  nvram_set("wlan0_mode", "wdsap");
  nvram_set("bridgesif", "br1>bond1");
  w->add_iface("bond1");
  w->add_iface("br1").bridge = true;
  start_bonding();
  EXPECT_EQ(effects(), (lines{
                           // stop_bonding first: bond1 leaves its bridge (it is no port of it yet)
                           "brctl delif br1 bond1 failed",
                           "exec ifconfig bond1 down",
                           "exec rmmod bonding >/dev/null",
                           "exec rmmod qca-nss-vlan >/dev/null",
                           "exec rmmod bonding >/dev/null",
                           "exec insmod bonding miimon=1000 downdelay=200 updelay=200 "
                           "mode=active-backup max_bonds=2 xmit_hash_policy=layer2+3 >/dev/null",
                           "exec insmod qca-nss-vlan >/dev/null",
                           "exec ifconfig bond0 0.0.0.0 up",
                           "exec ifenslave bond0 eth1",
                           "exec ifconfig wlan0 down",
                           "exec iwpriv wlan0 wdssep 0",
                           "exec ifconfig wlan0 up",
                           "exec ifconfig bond0 0.0.0.0 up",
                           "exec ifenslave bond0 wlan0",
                           "exec ifconfig bond1 0.0.0.0 up",
                           "exec ifenslave bond1 eth2",
                           "brctl addif br1 bond1",
                       }));
  // The defaults that were missing are stored.
  EXPECT_STREQ(nvram_safe_get("bonding_policy"), "layer2+3");
}

TEST_F(Bridges, BondingWithoutBondsOrWithHostileParameters) {
  // No bondings: no module, but bonds that bridgesif names still join their bridge.
  nvram_set("bridgesif", "br1>bond0");
  w->add_iface("bond0");
  w->add_iface("br1").bridge = true;
  start_bonding();
  EXPECT_EQ(effects(), (lines{"brctl delif br1 bond0 failed", "exec ifconfig bond0 down",
                              "exec rmmod bonding >/dev/null", "brctl addif br1 bond0"}));

  // A value that would add a module parameter of its own is left out, and logged.
  nvram_set("bridgesif", "");
  nvram_set("bonding_type", "802.3ad lacp_rate=fast");
  nvram_set("bondings", "bond0>eth1 bond-name-far-too-long>eth2");
  w->ifaces.erase("bond0");
  w->lines.clear();
  start_bonding();
  EXPECT_EQ(w->trace_of("exec insmod bonding"),
            (lines{"exec insmod bonding miimon=1000 downdelay=200 updelay=200 max_bonds=1 "
                   "xmit_hash_policy=layer2+3 >/dev/null"}));
  EXPECT_EQ(w->trace_of("exec ifenslave"), (lines{"exec ifenslave bond0 eth1"}));
  EXPECT_TRUE(logged("bonding_type is no module parameter value"));
  EXPECT_TRUE(logged("\"bond-name-far-too-long\" is no interface name"));
}

TEST_F(Bridges, BondingNumberIsANumberInRange) {
  nvram_set("bondings", "bond0>eth1");
  for (const char* number : {"abc", "2 x=1", "65"}) {
    SCOPED_TRACE(number);
    nvram_set("bonding_number", number);
    w->lines.clear();
    w->log.clear();
    start_bonding();
    EXPECT_EQ(w->trace_of("exec insmod bonding"),
              (lines{"exec insmod bonding miimon=1000 downdelay=200 updelay=200 "
                     "mode=balance-rr max_bonds=1 xmit_hash_policy=layer2+3 >/dev/null"}));
    EXPECT_TRUE(logged("bonding_number holds no number from 0 to 64"));
  }
  nvram_set("bonding_number", "03");
  w->lines.clear();
  start_bonding();
  EXPECT_NE(w->trace_of("exec insmod bonding")[0].find(" max_bonds=3 "), std::string::npos);
}

TEST_F(Bridges, BondsTheModuleDidNotMakeHereAreMadeUpToMaxBonds) {
  std::filesystem::create_directories(root + "/sys/class/net");
  w->write_file("/sys/class/net/bonding_masters", "");
  nvram_set("bonding_number", "2");
  nvram_set("bondings", "bond0>eth1 bond1>eth2 bond2>eth3 bondx>eth4");
  w->add_iface("bond1");
  start_bonding();
  EXPECT_EQ(w->trace_of("sys "), (lines{"sys /sys/class/net/bonding_masters +bond0"}));
  EXPECT_EQ(w->trace_of("exec ifenslave").size(), 4u);
}

TEST_F(Bridges, StopBondingLeavesTheBridgesFirst) {
  nvram_set("bridgesif", "br1>bond2");
  w->add_iface("bond2").master = "br1";
  w->add_iface("br1").bridge = true;
  stop_bonding();
  EXPECT_EQ(effects(), (lines{"brctl delif br1 bond2", "exec ifconfig bond2 down",
                              "exec rmmod bonding >/dev/null"}));
}

}  // namespace
