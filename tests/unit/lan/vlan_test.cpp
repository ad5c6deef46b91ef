// Tagged VLAN interfaces and the switch's port VLANs on the recording world: the commands the
// vlan_tags list turns into, and what reaches the /proc/switch files.
#include "lan/vlan.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "core/utils.h"
#include "tests/unit/fixture.h"

namespace {

using lines = std::vector<std::string>;

// Gives the tests a fake switch made of files under /proc/switch and a view of the recorded
// commands. Tests set nvram keys, call the function under test, then compare the file contents and
// the trace.
class Vlan : public WorldTest {
 protected:
  // Keeps the commands in the order they were issued, so comparing the whole list also catches an
  // extra, missing or reordered command.
  lines execs() const { return w->trace_of("exec "); }
  // A switch on dev with ports 0 to 5 and the VLAN files of ids 0 to 15.
  void a_switch(const std::string& dev) {
    std::string sw = "/proc/switch/" + dev;
    put(sw + "/enable", "1");
    for (int p = 0; p <= 5; ++p) {
      put(sw + "/port/" + std::to_string(p) + "/enable", "1");
      put(sw + "/port/" + std::to_string(p) + "/media", "AUTO");
    }
    // The port lists start out empty, so a list that reads back as "" was never filled by the code
    // under test.
    for (int v = 0; v < 16; ++v) put(sw + "/vlan/" + std::to_string(v) + "/ports");
  }
};

// vconfig takes one command per priority, so a single VLAN needs eight, from 0 up to 7. For
// ixp1.30 with priority 3 they run from "ixp1.30 0 3" to "ixp1.30 7 3", and the order matters to
// the exact comparisons below.
lines egress_maps(const std::string& name, const std::string& prio) {
  lines out;
  for (int n = 0; n < 8; ++n)
    out.push_back("exec vconfig set_egress_map " + name + " " + std::to_string(n) + " " + prio);
  return out;
}

TEST_F(Vlan, TaggingMakesServiceTagsFirstAndStopsAtAnEntryWithoutId) {
  // Fields are parent, id, priority and a last flag, where 1 asks for an 802.1ad service tag. That
  // is why ixp0.20 comes out first although eth0>10 is listed before it. The bare "eth2" ends the
  // walk, so the well-formed eth3>50>1>1 behind it yields no command.
  nvram_set("vlan_tags",
            "eth0>10 ixp0>20>5>1 ixp1>30>3>0 eth0>x9 interface-toolong>1 eth1>40>8>1 eth2 "
            "eth3>50>1>1");
  // Unbridged, so ixp1.30 must come up with its own address and netmask, while the other two come
  // up with 0.0.0.0.
  nvram_set("ixp1.30_bridged", "0");
  nvram_set("ixp1.30_ipaddr", "192.0.2.1");
  nvram_set("ixp1.30_netmask", "255.255.255.0");
  start_vlantagging();
  lines want{
      "exec ip link add link ixp0 name ixp0.20 type vlan proto 802.1ad id 20 egress-qos-map "
      "0:5 1:5 2:5 3:5 4:5 5:5 6:5 7:5",
      "exec ifconfig ixp0.20 0.0.0.0 up",
      // Parent and id only: 802.1Q, every priority mapped to 0.
      "exec vconfig set_name_type DEV_PLUS_VID_NO_PAD",
      "exec vconfig add eth0 10",
  };
  for (const std::string& l : egress_maps("eth0.10", "0")) want.push_back(l);
  want.push_back("exec ifconfig eth0.10 0.0.0.0 up");
  want.push_back("exec vconfig set_name_type DEV_PLUS_VID_NO_PAD");
  want.push_back("exec vconfig add ixp1 30");
  for (const std::string& l : egress_maps("ixp1.30", "3")) want.push_back(l);
  want.push_back("exec ifconfig ixp1.30 192.0.2.1 netmask 255.255.255.0 up");
  EXPECT_EQ(execs(), want);
  // The bridged default is stored for the interfaces that were made.
  EXPECT_STREQ(nvram_safe_get("eth0.10_bridged"), "1");
  // Unlike a missing id, a bad value costs only its own entry: the messages for later entries
  // still appear. Priority 8 is one past the range, and "interface-toolong.1" has 19 characters
  // where Linux allows 15.
  EXPECT_TRUE(logged("\"eth0>x9\" has no VLAN id"));
  EXPECT_TRUE(logged("\"eth1>40>8>1\" has no VLAN id 0-4094 or priority 0-7"));
  EXPECT_TRUE(logged("\"interface-toolong>1\" makes no interface name"));
}

TEST_F(Vlan, IdsAreNumbersWrittenInTheirDecimalForm) {
  // vconfig makes "ixp0.14" for id 0014: the name we configure must be that one.
  nvram_set("vlan_tags", "ixp0>0014>03 ixp0>007>0>1");
  start_vlantagging();
  EXPECT_EQ(w->trace_of("exec ip link add"),
            lines{"exec ip link add link ixp0 name ixp0.7 type vlan proto 802.1ad id 7 "
                  "egress-qos-map 0:0 1:0 2:0 3:0 4:0 5:0 6:0 7:0"});
  EXPECT_EQ(w->trace_of("exec vconfig add"), lines{"exec vconfig add ixp0 14"});
  // The priority is normalised like the id: "03" must reach vconfig as 3.
  EXPECT_EQ(w->trace_of("exec vconfig set_egress_map"), egress_maps("ixp0.14", "3"));
  EXPECT_EQ(w->trace_of("exec ifconfig ixp0.14 "), lines{"exec ifconfig ixp0.14 0.0.0.0 up"});
}

TEST_F(Vlan, StopTaggingRemovesTheInterfacesThatExist) {
  // Each entry is removed with the tool that makes its kind: vconfig for eth0.10, ip link for the
  // service tag eth0.11. Ids 12 and 13 have no interface and give no command. ">5" has no parent
  // and ends the walk, so eth0.14 stays although it exists.
  nvram_set("vlan_tags", "eth0>10 eth0>11>0>1 eth0>12 eth0>13>0>1 >5 eth0>14");
  w->add_iface("eth0.10");
  w->add_iface("eth0.11");
  w->add_iface("eth0.14");
  stop_vlantagging();
  EXPECT_EQ(execs(), (lines{"exec vconfig set_name_type DEV_PLUS_VID_NO_PAD",
                            "exec vconfig rem eth0.10", "exec ip link delete eth0.11"}));
}

TEST_F(Vlan, SwitchDevice) {
  // With no switch file present the answer falls back to eth0. The files are then added from eth2
  // down to eth0 and none is taken away, so each step shows that the lower number wins.
  EXPECT_STREQ(get_switch_device(), "eth0");
  put("/proc/switch/eth2/enable");
  EXPECT_STREQ(get_switch_device(), "eth2");
  put("/proc/switch/eth1/enable");
  EXPECT_STREQ(get_switch_device(), "eth1");
  put("/proc/switch/eth0/enable");
  EXPECT_STREQ(get_switch_device(), "eth0");
}

TEST_F(Vlan, PortWordsGiveEnableAndMedia) {
  a_switch("eth1");
  nvram_set("portvlan_count", "2");
  // setup_vlans writes nothing while port5vlans is unset, as SetupVlansStaysOffOrDefersToTheModem
  // shows, so the key has to exist even though the rows are about port 3.
  nvram_set("port5vlans", "");
  struct row {
    const char* words;
    const char* enable;
    const char* media;  // nullptr: not written
  } rows[] = {
      {"0", "1", "AUTO"},
      {"0 17000", "1", "1000FD"},
      {"17000 20000", "1", "1000HD"},
      {"1 17000 18000", "1", "100FD"},
      {"17000 18000 20000", "1", "100HD"},
      {"17000 18000 19000", "1", "10FD"},
      {"20000 19000 18000 17000", "1", "10HD"},
      {"18000 19000", "1", "AUTO"},  // fixed speeds only with 17000
      {"0 21000", "0", "AUTO"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.words);
    nvram_set("port3vlans", r.words);
    // All rows share one switch and one trace; without clearing it, the console line of an earlier
    // AUTO row would be counted again.
    w->lines.clear();
    setup_vlans();
    EXPECT_EQ(file("/proc/switch/eth1/port/3/enable"), r.enable);
    EXPECT_EQ(file("/proc/switch/eth1/port/3/media"), r.media);
    lines auto_line;
    // Only a return to AUTO is announced on the console; fixed speeds are written silently.
    if (std::string(r.media) == "AUTO") auto_line.push_back("console 'set port 3 to AUTO'");
    EXPECT_EQ(w->trace_of("console 'set port"), auto_line);
  }
  // The processor port gets enabled but no media setting, even when 21000 is there.
  nvram_set("port5vlans", "0 21000 17000");
  // The file already holds 1 from the earlier calls, so a marker shows that this call wrote it.
  put("/proc/switch/eth1/port/5/enable", "x");
  w->lines.clear();
  setup_vlans();
  EXPECT_EQ(file("/proc/switch/eth1/port/5/enable"), "1");
  EXPECT_EQ(file("/proc/switch/eth1/port/5/media"), "AUTO");
  // The media file held AUTO beforehand, so its content alone proves nothing; the empty trace
  // shows it was not written.
  EXPECT_TRUE(w->trace_of("sys /proc/switch/eth1/port/5/media").empty());
}

TEST_F(Vlan, VlanPortListsAndTheProcessorPort) {
  a_switch("eth0");
  nvram_set("lan_ifnames", "vlan1 ixp0");
  // The star marks port 5 as the processor port. The next test sets no such list, and its tagged
  // port 5 stays "5t".
  nvram_set("vlan1ports", "0 1 5*");
  nvram_set("portvlan_count", "2");
  // Maps an index to a VLAN id by position: index 0 is VLAN 1, index 1 is VLAN 2. The 7 sits at
  // index 2, outside the count of 2, and no file of VLAN 7 is touched.
  nvram_set("portvlanlist", "1 2 7");
  nvram_set("port0vlans", "0 3");  // index 3 is portvlan_count + 1: a list, never written
  // 16000 tags the port in its lists, giving "1t" in VLAN 2. The unusable words after it do not
  // undo the valid index 1.
  nvram_set("port1vlans", "1 16000 4 junk");
  nvram_set("port2vlans", "");
  nvram_set("port5vlans", "0 1 16000");
  nvram_set("wan_ifname", "vlan2");
  nvram_set("vlan1_hwaddr", "02:00:00:00:00:01");
  nvram_set("lan_hwaddr", "02:00:00:00:00:09");
  w->add_iface("vlan1");
  w->add_iface("br0").bridge = true;
  setup_vlans();
  // Index 0 is VLAN 1, index 1 VLAN 2; the tagged processor port "5t" becomes "5*".
  EXPECT_EQ(file("/proc/switch/eth0/vlan/1/ports"), "0 5*");
  EXPECT_EQ(file("/proc/switch/eth0/vlan/2/ports"), "1t 5*");
  // Both lists are emptied before either is filled, so the new lists are never mixed with old
  // members of the other VLAN.
  EXPECT_EQ(
      w->trace_of("sys /proc/switch/eth0/vlan/"),
      (lines{"sys /proc/switch/eth0/vlan/1/ports ' '", "sys /proc/switch/eth0/vlan/2/ports ' '",
             "sys /proc/switch/eth0/vlan/1/ports '0 5*'",
             "sys /proc/switch/eth0/vlan/2/ports '1t 5*'"}));
  EXPECT_EQ(w->trace_of("console 'configure"), (lines{"console 'configure vlan ports to 0 5*'",
                                                      "console 'configure vlan ports to 1t 5*'"}));
  // The processor port's VLANs become interfaces on the switch device; the WAN's is left alone.
  EXPECT_EQ(execs(),
            (lines{"exec vconfig set_name_type VLAN_PLUS_VID_NO_PAD", "exec vconfig add eth0 1",
                   "exec ifconfig vlan1 0.0.0.0 up",
                   "exec vconfig set_name_type VLAN_PLUS_VID_NO_PAD", "exec vconfig add eth0 2"}));
  EXPECT_EQ(w->trace_of("brctl"), (lines{"brctl addif br0 vlan1"}));
  // The interface's own vlan1_hwaddr is used even though lan_hwaddr is set as well.
  EXPECT_EQ(w->trace_of("ifmac"), (lines{"ifmac vlan1 02:00:00:00:00:01"}));
  // Index 4 has no list: ignored and logged, as is a word that is no number.
  EXPECT_TRUE(logged("VLAN index 4 is beyond portvlan_count"));
  EXPECT_TRUE(logged("port1vlans: \"junk\" is no number"));
}

TEST_F(Vlan, WithoutAProcessorPortNoStarAndUnbridgedInterfaces) {
  a_switch("eth0");
  // No portvlanlist is set here, and index 0 then stands for VLAN 0 itself.
  nvram_set("portvlan_count", "1");
  nvram_set("port4vlans", "0");
  nvram_set("port5vlans", "0 16000");
  nvram_set("vlan0_bridged", "0");
  nvram_set("vlan0_ipaddr", "192.0.2.9");
  nvram_set("vlan0_netmask", "255.255.255.248");
  setup_vlans();
  EXPECT_EQ(file("/proc/switch/eth0/vlan/0/ports"), "4 5t");
  EXPECT_EQ(w->trace_of("exec ifconfig"),
            (lines{"exec ifconfig vlan0 192.0.2.9 netmask 255.255.255.248 up"}));
  EXPECT_TRUE(w->trace_of("brctl").empty());
}

TEST_F(Vlan, SetupVlansStaysOffOrDefersToTheModem) {
  a_switch("eth0");
  nvram_set("portvlan_count", "1");
  nvram_set("port0vlans", "0");
  setup_vlans();  // no port5vlans
  nvram_set("port5vlans", "0");
  nvram_set("vlans", "0");
  setup_vlans();
  // One check covers both calls above: the first lacks port5vlans, the second has vlans at 0.
  EXPECT_TRUE(w->trace_of("sys").empty());
  nvram_set("vlans", "1");
  nvram_set("wan_vdsl", "1");
  setup_vlans();
  EXPECT_TRUE(w->trace_of("sys").empty());
  EXPECT_STREQ(nvram_safe_get("vdsl_state"), "0");
  // The same settings now pass, because the call is marked as coming from the modem side. Port 5
  // has no 16000 in its list, so it appears as a plain 5.
  nvram_set("fromvdsl", "1");
  setup_vlans();
  EXPECT_EQ(file("/proc/switch/eth0/vlan/0/ports"), "0 5");
}

TEST_F(Vlan, ConfigVlanWritesThePortListsAndTagsTheDeviceWithThatAddress) {
  a_switch("eth0");
  put("/proc/switch/eth0/reset");
  put("/proc/switch/eth0/enable_vlan");
  nvram_set("vlan0ports", "1 2 3 4 5*");
  nvram_set("vlan1ports", "0 5");
  nvram_set("vlan2ports", "0 5\n/etc/x");
  // The device is found in steps: vlan0hwname gives et0, et0macaddr gives the address, and the
  // interface carrying it becomes the parent. ixp0 and br9 both match, and index 3 wins over 9.
  // For VLAN 1 the address matches nothing, so its ports are written but no interface is added.
  nvram_set("vlan0hwname", "et0");
  nvram_set("et0macaddr", "00:11:22:33:44:50");  // ixp0's address
  nvram_set("vlan1hwname", "et1");
  nvram_set("et1macaddr", "00:11:22:33:44:ff");  // no interface has it
  // ixp0, and a bridge that carries the same address with a higher index.
  w->add_iface("br9", "00:11:22:33:44:50");
  put("/sys/class/net/ixp0/ifindex", "3\n");
  put("/sys/class/net/ixp0/type", "1\n");
  put("/sys/class/net/br9/ifindex", "9\n");
  put("/sys/class/net/br9/type", "1\n");
  config_vlan();
  EXPECT_EQ(file("/proc/switch/eth0/reset"), "1");
  EXPECT_EQ(file("/proc/switch/eth0/enable_vlan"), "1");
  EXPECT_EQ(file("/proc/switch/eth0/vlan/0/ports"), "1 2 3 4 5*");
  EXPECT_EQ(file("/proc/switch/eth0/vlan/1/ports"), "0 5");
  // A value with a line break is refused whole, not cut at the break: even the valid "0 5" before
  // it is not written.
  EXPECT_EQ(file("/proc/switch/eth0/vlan/2/ports"), "");
  EXPECT_TRUE(logged("vlan2ports holds a line break"));
  EXPECT_EQ(execs(), (lines{"exec vconfig set_name_type VLAN_PLUS_VID_NO_PAD",
                            "exec ifconfig ixp0 0.0.0.0 up", "exec vconfig add ixp0 0"}));
  // Up already: not brought up again.
  w->ifaces["ixp0"].flags = 0x1043;
  // Drops the first call's commands, which include bringing ixp0 up, so that only the second call
  // is judged.
  w->lines.clear();
  config_vlan();
  EXPECT_EQ(w->trace_of("exec ifconfig"), lines{});
}

}  // namespace
