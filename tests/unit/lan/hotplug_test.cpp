// Network hotplug events on the recording world: queue spreading by processor count, and the
// station sub-interfaces that follow their radio into its bridge.
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "tests/unit/fixture.h"

namespace {

// Each test describes a machine through cpus(), the interface table and nvram, then fires event()
// and compares what start_hotplug_net recorded. The event itself travels in two environment
// variables, as it does for a real hotplug helper.
class Hotplug : public WorldTest {
 protected:
  // The environment belongs to the process and not to the world, so ACTION and INTERFACE would
  // otherwise still be set when the next test in the same run starts.
  void TearDown() override {
    unsetenv("INTERFACE");
    unsetenv("ACTION");
    WorldTest::TearDown();
  }
  // Takes the kernel's list format, such as "0-2,4-5". Opening the file truncates it, so a second
  // call within a test replaces the processor set.
  void cpus(const char* online) {
    std::filesystem::create_directories(root + "/sys/devices/system/cpu");
    std::ofstream(root + "/sys/devices/system/cpu/online") << online;
  }
  // Only the recorded lines are cleared, so w->lines holds this event's effects alone. Interfaces,
  // nvram and the log carry over from earlier events.
  void event(const char* action, const char* ifname) {
    setenv("ACTION", action, 1);
    setenv("INTERFACE", ifname, 1);
    w->lines.clear();
    start_hotplug_net();
  }
  // The parameter hides the fixture's file(), hence the explicit this.
  std::string queue(const std::string& ifname, const std::string& file) {
    return this->file("/sys/class/net/" + ifname + "/queues/" + file);
  }
};

// Queue k gets the mask with bit k set while there is a processor for it: with two processors,
// queues 0 and 1 get 1 and 2, and the other six get 0.
TEST_F(Hotplug, QueuesGoOneToAProcessorOnAdd) {
  cpus("0-1\n");
  event("add", "eth3");
  EXPECT_EQ(queue("eth3", "rx-0/rps_cpus"), "1");
  EXPECT_EQ(queue("eth3", "rx-1/rps_cpus"), "2");
  EXPECT_EQ(queue("eth3", "tx-0/xps_cpus"), "1");
  EXPECT_EQ(queue("eth3", "tx-1/xps_cpus"), "2");
  for (int k = 2; k < 8; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(queue("eth3", "rx-" + std::to_string(k) + "/rps_cpus"), "0");
    EXPECT_EQ(queue("eth3", "tx-" + std::to_string(k) + "/xps_cpus"), "0");
  }
  // A decimal count: the kernel would read "100" as one hundred.
  for (int k = 0; k < 8; ++k)
    EXPECT_EQ(queue("eth3", "rx-" + std::to_string(k) + "/rps_flow_cnt"), "256");
  EXPECT_EQ(file("/proc/sys/net/core/rps_sock_flow_entries"), "1024");
  // Eight queues with three files each (rps_cpus, xps_cpus, rps_flow_cnt) make 24 writes, and
  // rps_sock_flow_entries is the 25th.
  EXPECT_EQ(w->trace_of("sys ").size(), 25u);
  // A plain interface is no station: nothing else happens.
  EXPECT_EQ(w->trace_of("sys ").size(), w->lines.size());

  // Six processors, one of them off: five, queue 5 and up has none.
  cpus("0-2,4-5\n");
  event("add", "eth4");
  // Masks are hexadecimal: bit 4 is 16, written "10".
  EXPECT_EQ(queue("eth4", "rx-4/rps_cpus"), "10");
  EXPECT_EQ(queue("eth4", "tx-5/xps_cpus"), "0");
}

TEST_F(Hotplug, NothingOnOneProcessorOrWithoutTheEvent) {
  cpus("0\n");
  event("add", "eth3");
  EXPECT_TRUE(w->lines.empty());
  // Four processors from here on, so an empty result is due to the event or the name and no longer
  // to the processor count.
  cpus("0-3\n");
  event("remove", "eth3");
  EXPECT_TRUE(w->lines.empty()) << "queues are spread only for a new interface";
  unsetenv("ACTION");
  w->lines.clear();
  start_hotplug_net();
  EXPECT_TRUE(w->lines.empty());
  event("add", "../../etc");
  EXPECT_TRUE(w->trace_of("sys ").empty());
  EXPECT_EQ(w->log.back(), "info hotplug: INTERFACE holds no usable interface name: event ignored");
}

// bridgesif names only the radio, so the station's bridge and port settings must come from the
// wlan0 entry and none from the wlan1 entry. A single processor keeps queue writes out of the
// lines, which lets the whole list be compared.
TEST_F(Hotplug, StationSubInterfaceFollowsItsRadio) {
  cpus("0\n");
  w->add_iface("br1").bridge = true;
  w->add_iface("wlan0.sta1");
  nvram_set("bridgesif", "br1>wlan0>5>1>1>20 br1>wlan1>7>0>0>30");
  event("add", "wlan0.sta1");
  EXPECT_EQ(w->lines, (std::vector<std::string>{
                          "exec ifconfig wlan0.sta1 up",
                          "brctl addif br1 wlan0.sta1",
                          "sys /sys/class/net/br1/brif/wlan0.sta1/priority 5",
                          "sys /sys/class/net/br1/brif/wlan0.sta1/hairpin_mode 1",
                          "exec mstpctl setportbpdufilter br1 wlan0.sta1 no",
                          "sys /sys/class/net/br1/brif/wlan0.sta1/path_cost 20",
                      }));
  EXPECT_EQ(w->ifaces["wlan0.sta1"].master, "br1");

  // Removal mirrors the join only as far as link state and membership; no port setting is written
  // back.
  event("remove", "wlan0.sta1");
  EXPECT_EQ(w->lines, (std::vector<std::string>{"exec ifconfig wlan0.sta1 down",
                                                "brctl delif br1 wlan0.sta1"}));
  EXPECT_TRUE(w->ifaces["wlan0.sta1"].master.empty());

  // No bridgesif entry: the LAN bridge, with no port settings.
  nvram_unset("bridgesif");
  w->add_iface("br0").bridge = true;
  event("add", "wlan0.sta1");
  EXPECT_EQ(w->lines, (std::vector<std::string>{"exec ifconfig wlan0.sta1 up",
                                                "brctl addif br0 wlan0.sta1"}));
}

TEST_F(Hotplug, OnlyBridgedStationsOfARadioJoin) {
  cpus("0\n");
  w->add_iface("br0").bridge = true;
  // The setting is the radio's, yet it decides for the station too: the link still goes up and
  // down, but no bridge command is issued.
  nvram_set("wlan0_bridged", "0");
  event("add", "wlan0.sta1");
  EXPECT_EQ(w->lines, std::vector<std::string>{"exec ifconfig wlan0.sta1 up"});
  event("remove", "wlan0.sta1");
  EXPECT_EQ(w->lines, std::vector<std::string>{"exec ifconfig wlan0.sta1 down"});
  // A radio and its virtual interfaces are the radio configuration's.
  for (const char* other : {"wlan1", "wlan0.1", "eth0.sta1", "wlan0.sta1.x"}) {
    SCOPED_TRACE(other);
    // The last two names come close to matching: eth0.sta1 does not sit on a wlan radio, and
    // wlan0.sta1.x has text after the station number.
    event("add", other);
    EXPECT_TRUE(w->lines.empty());
  }
}

}  // namespace
