// The LAN on the virtual board (tools/vboard), against the real kernel: the built program makes
// br0 over the LAN port with its address and MAC, a LAN client reaches the router through it,
// the WAN port joins only when there is no WAN, the tear-down leaves the WAN port alone, and a
// station interface announced by a hotplug event joins its radio's bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "tests/system/support.h"

namespace {

using namespace systest;

class LanBoard : public BoardTest {
 protected:
  LanBoard() : BoardTest("lan") {}
  void prepare() override {
    // The factory LAN, on the store of a board that was never booted.
    Result set = router(
        "nvram set lan_ipaddr=192.168.1.1 && nvram set lan_netmask=255.255.255.0 && "
        "nvram set wan_proto=dhcp");
    ASSERT_EQ(set.status, 0) << set.out;
  }
  std::string ports() { return out("ls /sys/class/net/br0/brif | sort | paste -sd ' '"); }
};

TEST_F(LanBoard, StartMakesTheLanReachableAndStopTakesItApart) {
  // The subsystems the LAN calls into (radios, routes, hosts file, MAC telnet) may not be built
  // yet; then their placeholders alone make the status 1.
  request_ok(router("service lan start"));
  EXPECT_EQ(ports(), "ixp0");
  EXPECT_TRUE(contains(out("ip -4 -o addr show dev br0"), "inet 192.168.1.1/24 brd 192.168.1.255"));
  std::string lan_hwaddr = nvram("lan_hwaddr");
  std::transform(lan_hwaddr.begin(), lan_hwaddr.end(), lan_hwaddr.begin(),
                 [](unsigned char c) { return static_cast<char>(tolower(c)); });
  EXPECT_EQ(out("cat /sys/class/net/br0/address"), lan_hwaddr);
  // The kernel gave the bridge its port's address, and set_lan_hwaddr made it the bridge's own.
  EXPECT_EQ(lan_hwaddr, "02:00:00:00:00:10");
  EXPECT_EQ(out("cat /sys/class/net/br0/addr_assign_type"), "3") << "set, not inherited";
  EXPECT_TRUE(contains(out("ip -4 -o addr show dev lo"), "inet 127.0.0.1/8"));
  EXPECT_TRUE(contains(out("ip -o link show dev lo"), ",UP,"));
  EXPECT_TRUE(contains(out("ip route show dev lo"), "127.0.0.0/8 scope link"));
  EXPECT_EQ(nvram("wan_ifname"), "ixp1");
  EXPECT_FALSE(contains(out("ip -o link show dev ixp1"), "master"));

  Result ping =
      client("ip addr add 192.168.1.50/24 dev eth0 && busybox ping -c 1 -W 2 192.168.1.1");
  EXPECT_EQ(ping.status, 0) << ping.out;

  // Without a WAN the second port is a LAN port too; with one again it leaves the bridge.
  request_ok(router("nvram set wan_proto=disabled && service lan start"));
  EXPECT_EQ(ports(), "ixp0 ixp1");
  EXPECT_EQ(nvram("wan_ifname"), "");
  request_ok(router("nvram set wan_proto=dhcp && service lan start"));
  EXPECT_EQ(ports(), "ixp0");

  std::string wan_flags = out("cat /sys/class/net/ixp1/flags");
  Result stop = router("service lan stop");
  EXPECT_EQ(stop.status, 0) << stop.out;
  EXPECT_NE(router("ip link show dev br0").status, 0) << "br0 is gone";
  EXPECT_EQ(out("cat /sys/class/net/ixp1/flags"), wan_flags);
  EXPECT_FALSE(contains(out("ip -o link show dev ixp0"), ",UP"));
}

TEST_F(LanBoard, HotpluggedStationInterfaceJoinsItsRadiosBridge) {
  request_ok(router("service lan start"));
  // The radio's port settings, then the driver's new station interface.
  ASSERT_EQ(router("nvram set 'bridgesif=br0>wlan0>7>1>>40' && "
                   "ip link add wlan0.sta1 type veth peer name sta1peer && "
                   "ip link add eth5 type veth peer name eth5peer")
                .status,
            0);
  // As the kernel's hotplug helper runs it: a bare environment with the event.
  const std::string hotplug = "env -i HOME=/ PATH=/sbin:/bin:/usr/sbin:/usr/bin SUBSYSTEM=net ";
  Result add = router(hotplug + "ACTION=add INTERFACE=wlan0.sta1 service hotplug_net start && " +
                      hotplug + "ACTION=add INTERFACE=eth5 service hotplug_net start");
  EXPECT_EQ(add.status, 0) << add.out;
  EXPECT_EQ(ports(), "ixp0 wlan0.sta1");
  EXPECT_EQ(out("cat /sys/class/net/br0/brif/wlan0.sta1/priority "
                "/sys/class/net/br0/brif/wlan0.sta1/hairpin_mode "
                "/sys/class/net/br0/brif/wlan0.sta1/path_cost | paste -sd ' '"),
            "7 1 40");
  EXPECT_TRUE(contains(out("ip -o link show dev wlan0.sta1"), ",UP"));
  // Queue settings: the flow count as the kernel read it, queue 0 on processor 0.
  if (std::stoi(out("nproc")) > 1) {
    EXPECT_EQ(out("cat /sys/class/net/eth5/queues/rx-0/rps_flow_cnt"), "256");
    EXPECT_EQ(std::stoul(out("cat /sys/class/net/eth5/queues/rx-0/rps_cpus"), nullptr, 16), 1u);
    EXPECT_EQ(std::stoul(out("cat /sys/class/net/eth5/queues/tx-0/xps_cpus"), nullptr, 16), 1u);
  }
  EXPECT_FALSE(contains(out("ip -o link show dev eth5"), "master")) << "no station: left alone";

  Result remove = router(hotplug + "ACTION=remove INTERFACE=wlan0.sta1 service hotplug_net start");
  EXPECT_EQ(remove.status, 0) << remove.out;
  EXPECT_EQ(ports(), "ixp0");
  EXPECT_FALSE(contains(out("ip -o link show dev wlan0.sta1"), ",UP"));
}

}  // namespace
