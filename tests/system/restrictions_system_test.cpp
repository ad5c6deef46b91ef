// Access restrictions on the virtual board, loaded for real into the router's kernel: a deny
// rule for one LAN client's MAC cuts it off from the internet host while the other client
// still reaches it; a rule's time window decides at the build and filtersync switches it when
// the time has moved on; a web-host filter rejects requests for its host name and lets others
// through.
//
// The machines share the host's clock, which a test must not set: the router's local time is
// moved with TZ instead, which is what the schedule reads it through.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/system/support.h"

namespace {

using namespace systest;

class RestrictionsBoard : public BoardTest {
 protected:
  RestrictionsBoard() : BoardTest("rst", 2) {}
  void prepare() override {
    Result lan = router(
        "nvram set lan_ipaddr=192.168.1.1 && nvram set lan_netmask=255.255.255.0 && "
        "nvram set lan_ifname=br0 && nvram set wan_proto=dhcp && nvram set sfe=0 && "
        "nvram set ipv6_enable=0 && service lan start >/dev/null 2>&1; "
        "ip link set ixp1 up && ip addr add 198.51.100.100/24 dev ixp1 && "
        "ip route add default via 198.51.100.1 && nvram set wan_iface=ixp1 && "
        "nvram set wan_ipaddr=198.51.100.100 && nvram set wan_netmask=255.255.255.0 && "
        "nvram set wan_gateway=198.51.100.1");
    ASSERT_EQ(lan.status, 0) << lan.out;
    for (int n : {1, 2}) {
      Result cl = client(n, "ip addr add 192.168.1." + std::to_string(49 + n) +
                                "/24 dev eth0 && ip route add default via 192.168.1.1");
      ASSERT_EQ(cl.status, 0) << cl.out;
    }
    mac1_ = chomp(client(1, "cat /sys/class/net/eth0/address").out);
    ASSERT_EQ(mac1_.size(), 17u) << mac1_;
  }
  // The page of the internet host as client n gets it, asked for by host name; "" when the
  // request was cut off.
  std::string page(int n, const std::string& host = "internet.example") {
    return chomp(client(n,
                        "timeout 3 bash -c 'exec 3<>/dev/tcp/203.0.113.10/80 && printf \"GET / "
                        "HTTP/1.0\\r\\nHost: " +
                            host + "\\r\\n\\r\\n\" >&3 && cat <&3' 2>/dev/null | tail -n 1")
                     .out);
  }
  // A time zone in which the router's clock reads hh:mm now.
  std::string zone_at(int hour, int minute) {
    std::string utc = out("date -u +%H:%M");
    int uh = atoi(utc.c_str()), um = atoi(utc.c_str() + 3);
    int off = (uh * 60 + um) - (hour * 60 + minute);  // minutes west of UTC
    if (off > 720) off -= 1440;
    if (off < -720) off += 1440;
    char tz[32];
    snprintf(tz, sizeof tz, "ZZZ%c%d:%02d", off < 0 ? '-' : '+', abs(off) / 60, abs(off) % 60);
    return tz;
  }
  void service(const std::string& tz, const std::string& request) {
    Result r = router("TZ=" + tz + " service " + request);
    request_ok(r);
    EXPECT_FALSE(contains(r.out, "refused")) << r.out;
  }
  std::string mac1_;
};

TEST_F(RestrictionsBoard, DenyByMacCutsOffOnlyThatClient) {
  const std::string reached = "internet host of the virtual board";
  service("UTC0", "firewall start");
  ASSERT_EQ(page(1), reached) << "no restriction yet";
  ASSERT_EQ(
      router("nvram set 'filter_rule1=$STAT:1$NAME:kid$$' && nvram set filter_mac_grp1=" + mac1_)
          .status,
      0);
  service("UTC0", "firewall start");
  EXPECT_EQ(page(1), "");
  EXPECT_EQ(page(2), reached);
  // The rule gone, the client is back.
  ASSERT_EQ(router("nvram unset filter_rule1").status, 0);
  service("UTC0", "firewall start");
  EXPECT_EQ(page(1), reached);
}

TEST_F(RestrictionsBoard, TimeWindowDecidesAndFiltersyncFollowsTheClock) {
  const std::string reached = "internet host of the virtual board";
  ASSERT_EQ(router("nvram set 'filter_rule1=$STAT:1$NAME:kid$$' && nvram set filter_mac_grp1=" +
                   mac1_ + " && nvram set 'filter_tod1=11:0 13:0 0-6'")
                .status,
            0);
  // Built at 14:00 the window is closed: the client goes out.
  service(zone_at(14, 0), "firewall start");
  EXPECT_EQ(page(1), reached);
  EXPECT_EQ(nvram("tod1_enabled"), "");
  EXPECT_TRUE(contains(out("cat /tmp/crontab"), "00 11 * * 0-6 root /sbin/filter add 1"));
  // At 12:00 filtersync switches the rule on, at 13:30 off again.
  service(zone_at(12, 0), "filtersync main");
  EXPECT_EQ(nvram("tod1_enabled"), "1");
  EXPECT_EQ(page(1), "");
  EXPECT_EQ(page(2), reached);
  service(zone_at(13, 30), "filtersync main");
  EXPECT_EQ(page(1), reached);
  // Built inside the window, the rule is in force from the start.
  service(zone_at(11, 30), "firewall start");
  EXPECT_EQ(page(1), "");
  EXPECT_EQ(out("cut -d, -f1 /tmp/.rule"), "1");
  // The filter command of the cron line takes it out.
  service("UTC0", "filter main del 1");
  EXPECT_EQ(page(1), reached);
}

TEST_F(RestrictionsBoard, WebHostFilterRejectsOnlyItsHost) {
  const std::string reached = "internet host of the virtual board";
  ASSERT_EQ(router("nvram set 'filter_rule2=$STAT:2$NAME:web$$' && nvram set filter_mac_grp2=" +
                   mac1_ + " && nvram set 'filter_web_host2=blocked.example<&nbsp;>'")
                .status,
            0);
  service("UTC0", "firewall start");
  EXPECT_EQ(page(1, "blocked.example"), "");
  EXPECT_EQ(page(1, "internet.example"), reached);
  EXPECT_EQ(page(2, "blocked.example"), reached) << "the rule picks client 1 only";
  std::string rules = router("iptables-save -t filter | grep advgrp_2").out;
  EXPECT_TRUE(contains(rules, "--string \"blocked.example\"")) << rules;
}

}  // namespace
