// Extra bridges and bridge ports on the virtual board (tools/vboard): the built program turns
// bridges and bridgesif into a kernel bridge with its timers and priority and a port with its
// settings, as ip -d link and sysfs report them, and takes them apart again.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/support.h"

namespace {

using namespace systest;

class BridgesBoard : public BoardTest {
 protected:
  BridgesBoard() : BoardTest("brs") {}
};

TEST_F(BridgesBoard, ExtraBridgeAndItsPortAsTheKernelShowsThem) {
  // Two ports for the bridge; the second has a name no interface can have.
  Result set = router(
      "ip link add lanx type veth peer name lany && "
      "nvram set 'bridges=br1>STP>4096>1400>4>6 br2>Off' && "
      "nvram set br1_hwaddr=02:00:00:00:aa:01 && nvram set lan_hwaddr=02:00:00:00:aa:09 && "
      "nvram set 'bridgesif=br1>lanx>40>1>1>250 br2>lany br1>interface-name-too-long>9'");
  ASSERT_EQ(set.status, 0) << set.out;

  // set_routes belongs to a subsystem that may not be built yet; it alone may make the status 1.
  Result start = router("service bridging start");
  request_ok(start, "set_routes start: not built yet");
  Result ports = router("service bridgesif start");
  EXPECT_EQ(ports.status, 0) << ports.out;

  Result br1 = router(
      "ip -d link show br1; cat /sys/class/net/br1/bridge/priority "
      "/sys/class/net/br1/bridge/forward_delay /sys/class/net/br1/bridge/max_age "
      "/sys/class/net/br1/bridge/stp_state /sys/class/net/br1/address; nvram get br1_mtu");
  ASSERT_EQ(br1.status, 0) << br1.out;
  EXPECT_TRUE(contains(br1.out, ",UP>")) << br1.out;  // administratively up
  EXPECT_TRUE(contains(br1.out, "bridge forward_delay 400 hello_time 200 max_age 600")) << br1.out;
  EXPECT_TRUE(contains(br1.out, "stp_state 1 priority 4096")) << br1.out;
  EXPECT_TRUE(contains(br1.out, "\n4096\n400\n600\n1\n02:00:00:00:aa:01\n1400\n")) << br1.out;

  // br2 has spanning tree off and, with no address of its own, the LAN's.
  Result br2 = router(
      "cat /sys/class/net/br2/bridge/stp_state /sys/class/net/br2/bridge/forward_delay "
      "/sys/class/net/br2/bridge/max_age /sys/class/net/br2/address");
  EXPECT_EQ(br2.out, "0\n1500\n2000\n02:00:00:00:aa:09\n");

  Result port = router(
      "ip -d link show lanx; cat /sys/class/net/lanx/brport/priority "
      "/sys/class/net/lanx/brport/path_cost /sys/class/net/lanx/brport/hairpin_mode; "
      "readlink /sys/class/net/lany/master");
  ASSERT_EQ(port.status, 0) << port.out;
  EXPECT_TRUE(contains(port.out, "master br1")) << port.out;
  EXPECT_TRUE(contains(port.out, "priority 40 cost 250 hairpin on")) << port.out;
  EXPECT_TRUE(contains(port.out, "\n40\n250\n1\n../br2\n")) << port.out;

  // The port settings again for a port moved by hand to another bridge, by setportprio.
  Result moved = router(
      "echo 32 >/sys/class/net/lanx/brport/priority && "
      "service setportprio main br1 lanx; echo rc=$?; cat /sys/class/net/lanx/brport/priority");
  EXPECT_TRUE(contains(moved.out, "rc=0\n40\n")) << moved.out;

  // Apart again: the ports leave, the bridges go.
  Result stop = router(
      "service bridgesif stop && service bridging stop; echo rc=$?; "
      "ls /sys/class/net/lanx/ | grep -c brport; ip link show br1 2>&1; ip link show br2 2>&1");
  EXPECT_TRUE(contains(stop.out, "rc=0\n0\n")) << stop.out;
  EXPECT_TRUE(contains(stop.out, "\"br1\" does not exist")) << stop.out;
  EXPECT_TRUE(contains(stop.out, "\"br2\" does not exist")) << stop.out;
}

}  // namespace
