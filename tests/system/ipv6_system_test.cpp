// IPv6 on the virtual board, with the provider's IPv6 on (router advertisements on the WAN
// link, a DHCPv6 server that delegates 2001:db8:100::/56): a router set to prefix delegation
// gets the prefix, puts its address from it on br0 and advertises it; the LAN client
// autoconfigures an address from it and reaches the internet host over IPv6, while the provider
// cannot open a connection to it. In native mode the WAN port takes its address from the
// provider's advertisements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system/support.h"

namespace {

using namespace systest;

const char kBoot[] =
    "for s in devinit sysinit check_bootfails post_sysinit init_start; do "
    "service $s start; done >/tmp/boot.log 2>&1; true";
const char kInet6[] = "2001:db8:ffff::10";

class Ipv6 : public BoardTest {
 protected:
  Ipv6() : BoardTest("v6") {}
  void prepare() override {
    Result r = vboard({"isp-ipv6", prefix_});
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // A factory router, given the settings and rebooted from its flash copy, as a user would.
  void boot_with(const std::vector<std::string>& settings) {
    router(kBoot);
    ASSERT_TRUE(wait_for("[ \"$(nvram get wanup)\" = 1 ]", 10)) << out("cat /tmp/boot.log");
    std::string line;
    for (const std::string& s : settings) line += "nvram set " + s + " && ";
    ASSERT_EQ(router(line + "nvram commit").status, 0);
    router("service shutdown >/dev/null 2>&1; true");
    router(
        "pkill udhcpc; pkill dnsmasq; pkill syslogd; pkill cron; pkill dhcp6c; pkill radvd; "
        "find /tmp -mindepth 1 -delete 2>/dev/null; true");
    router(kBoot);
    ASSERT_TRUE(wait_for("[ \"$(nvram get wanup)\" = 1 ]", 10)) << out("cat /tmp/boot.log");
  }

  // The client's global addresses, one a line.
  std::string client_global() {
    return chomp(
        client("ip -6 -o addr show dev eth0 scope global | awk '{print $4}' | cut -d/ -f1").out);
  }
};

TEST_F(Ipv6, ALanClientGetsAnAddressFromTheDelegatedPrefix) {
  boot_with({"ipv6_enable=1", "ipv6_typ=ipv6pd", "ipv6_pf_len=56", "radvd_enable=1"});

  // The router's client receives the prefix, and br0 gets the router's address from it.
  ASSERT_TRUE(wait_for("ip -6 addr show dev br0 scope global | grep -q 'inet6 2001:db8:100::'", 15))
      << out("ip -6 addr; grep -i dhcp6 /var/log/messages | tail") << "\n"
      << slurp(state_ + "/isp/dhcp6s.log");
  // The client's script records it, and radvd advertises it (restarted by the script).
  EXPECT_TRUE(
      wait_for("pidof radvd >/dev/null && grep -q 'prefix 2001:db8:100::/64' "
               "/tmp/radvd.conf",
               10))
      << out("cat /tmp/radvd.conf; tail /var/log/messages");
  EXPECT_EQ(nvram("ipv6_prefix"), "2001:db8:100::");
  std::string rtr = nvram("ipv6_rtr_addr");
  EXPECT_EQ(rtr.rfind("2001:db8:100::", 0), 0u) << rtr;
  EXPECT_TRUE(contains(out("ip -6 addr show dev br0"), "inet6 " + rtr + "/64"));

  // The client autoconfigures from the advertisement and reaches the internet host.
  ASSERT_EQ(
      client("i=0; until ip -6 addr show dev eth0 scope global | grep 'inet6 2001:db8:100::' "
             "| grep -qv tentative; do [ $i -lt 750 ] || exit 1; sleep 0.02; i=$((i+1)); done")
          .status,
      0)
      << client("ip -6 addr; ip -6 route").out;
  std::string addr = client_global();
  ASSERT_EQ(addr.rfind("2001:db8:100::", 0), 0u) << addr;
  EXPECT_TRUE(contains(client("ip -6 route show default").out, "proto ra"));
  std::string log = state_ + "/isp/inet-host.log";
  size_t before = slurp(log).size();
  Result page = client(std::string("timeout 5 busybox wget -q -O - 'http://[") + kInet6 + "]/'");
  EXPECT_EQ(chomp(page.out), "internet host of the virtual board") << page.out;
  // No translation: the internet host sees the client's own address.
  EXPECT_TRUE(contains(slurp(log).substr(before), addr)) << slurp(log).substr(before);

  // Nothing comes in unasked: the client listens, the router reaches it, the provider (which
  // routes the prefix to the router) does not.
  ASSERT_EQ(client("(nc -6 -lk 8000 </dev/null >/dev/null 2>&1 &); sleep 0.1").status, 0);
  ASSERT_EQ(router("nc -z -w 2 " + addr + " 8000").status, 0) << "the client listens on IPv6";
  EXPECT_NE(isp("nc -z -w 2 " + addr + " 8000").status, 0);
  EXPECT_NE(out("ip6tables -L FORWARD -v -n | awk '/REJECT/ {print $1}'"), "0")
      << "turned away by the firewall's reject, not lost";
}

TEST_F(Ipv6, NativeModeTakesTheWanAddressFromTheProvidersAdvertisements) {
  boot_with({"ipv6_enable=1", "ipv6_typ=ipv6native"});
  // The WAN port's address from the advertised link prefix, with its fixed interface identifier.
  ASSERT_TRUE(wait_for(
      "ip -6 addr show dev ixp1 | grep 'inet6 2001:db8:0:1:0:ff:fe00:11/64' | grep -qv tentative",
      15))
      << out("ip -6 addr; ip6tables -S INPUT");
  EXPECT_TRUE(contains(out("ip -6 route show default"), "dev ixp1 proto ra")) << out("ip -6 route");
  EXPECT_EQ(out("pidof dhcp6c"), "") << "no prefix delegation in native mode";
  EXPECT_EQ(
      chomp(router(std::string("timeout 5 busybox wget -q -O - 'http://[") + kInet6 + "]/'").out),
      "internet host of the virtual board");
}

}  // namespace
