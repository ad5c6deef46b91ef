// The working router: a factory router booted on the virtual board as tools/vrouter boots one,
// then looked at in the order a user would: its WAN, a LAN client's lease, names through the
// router, the internet through NAT, nothing coming in unasked, the boot in the system log, the
// scheduler's jobs. Then a reboot from the flash copy brings the same router back.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/support.h"

namespace {

using namespace systest;

// The firmware init program's requests, in its order, on a store with nothing in it.
const char kBoot[] =
    "for s in devinit sysinit check_bootfails post_sysinit init_start; do "
    "service $s start; done >/tmp/boot.log 2>&1; true";

class Router : public BoardTest {
 protected:
  Router() : BoardTest("rt") {}
  void boot() {
    router(kBoot);
    ASSERT_TRUE(wait_for("[ \"$(nvram get wanup)\" = 1 ]", 10)) << out("cat /tmp/boot.log");
  }

  // Everything a user checks first, in that order.
  void expect_working_router() {
    // The WAN: a lease of the provider's range, the default route through the provider.
    std::string wan_ip = nvram("wan_ipaddr");
    EXPECT_EQ(wan_ip.rfind("198.51.100.", 0), 0u) << wan_ip;
    EXPECT_EQ(out("ip -4 route show default"), "default via 198.51.100.1 dev ixp1");

    // A LAN client's own DHCP client gets an address of the router's range, the router as its
    // gateway and its DNS server.
    Result lease = client("udhcpc -n -q -f -i eth0 -t 5 -T 1 -s " + state_ +
                          "/lib/udhcpc.script >/dev/null 2>&1 && ip -4 -o addr show dev eth0 && "
                          "ip -4 route show default && cat /etc/resolv.conf");
    ASSERT_EQ(lease.status, 0) << lease.out;
    EXPECT_TRUE(contains(lease.out, "inet 192.168.1.1")) << lease.out;  // .100 to .149
    EXPECT_TRUE(contains(lease.out, "default via 192.168.1.1 dev eth0")) << lease.out;
    EXPECT_TRUE(contains(lease.out, "nameserver 192.168.1.1")) << lease.out;

    // Names through the router: its own, and one the provider's server knows.
    std::string name = nvram("router_name");
    EXPECT_TRUE(contains(client("busybox nslookup " + name).out, "Address: 192.168.1.1"));
    EXPECT_TRUE(contains(client("busybox nslookup -type=a internet.example").out, "203.0.113.10"));

    // The internet through NAT: the internet host sees the router's WAN address.
    std::string log = state_ + "/isp/inet-host.log";
    size_t before = slurp(log).size();
    Result page = client("timeout 5 busybox wget -q -O - http://203.0.113.10/");
    EXPECT_EQ(chomp(page.out), "internet host of the virtual board");
    EXPECT_EQ(slurp(log).substr(before).rfind(wan_ip + " ", 0), 0u) << slurp(log).substr(before);

    // Nothing comes in unasked: the provider, given a route to the LAN through the router,
    // cannot open a connection to the LAN client.
    std::string lan_ip = chomp(client("ip -4 -o addr show dev eth0 | awk '{print $4}' | "
                                      "cut -d/ -f1")
                                   .out);
    ASSERT_EQ(client("(nc -lk 8000 </dev/null >/dev/null 2>&1 &); sleep 0.1").status, 0);
    ASSERT_EQ(client("nc -z -w 1 127.0.0.1 8000").status, 0) << "the client listens";
    isp("ip route replace 192.168.1.0/24 via " + wan_ip);
    EXPECT_NE(isp("nc -z -w 2 " + lan_ip + " 8000").status, 0);
  }
};

TEST_F(Router, AFactoryRouterPutsItsLanOnline) {
  boot();
  expect_working_router();
  // The boot in the system log, written by the router's own syslogd.
  std::string messages = out("cat /var/log/messages");
  EXPECT_TRUE(contains(messages, "syslogd started")) << messages;
  EXPECT_TRUE(contains(messages, "dnsmasq")) << messages;
  // The scheduler runs with the job files of the factory settings.
  EXPECT_EQ(out("cat /tmp/cron.d/check_ps"), "*/2 * * * * root /sbin/check_ps");
  EXPECT_NE(out("pidof cron"), "");
}

TEST_F(Router, ARebootFromTheFlashCopyBringsTheSameRouterBack) {
  boot();
  router("nvram set router_name=again && nvram commit");
  router("service shutdown >/dev/null 2>&1; true");
  EXPECT_EQ(nvram("wanup"), "0");
  // A reboot: the RAM file system and its processes go, the flash copy stays.
  router(
      "pkill udhcpc; pkill dnsmasq; pkill syslogd; pkill cron; "
      "find /tmp -mindepth 1 -delete 2>/dev/null; true");
  boot();
  EXPECT_EQ(nvram("router_name"), "again");
  expect_working_router();
}

}  // namespace
