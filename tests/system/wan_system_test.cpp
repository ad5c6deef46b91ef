// The WAN on the virtual board (tools/vboard), against the real kernel, the real udhcpc and the
// provider's dnsmasq: a DHCP WAN after the boot reaches the internet host by address and by
// name; a renew with another lease, a lost lease and the WAN's stop; a static WAN; the owner's
// static routes and policy rules as ip shows them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/system/support.h"

namespace {

using namespace systest;

const std::string kInetText = "internet host of the virtual board";

class WanBoard : public BoardTest {
 protected:
  WanBoard() : BoardTest("wan") {}
  // The WAN of a store that was set up by hand, brought up as the boot does it.
  void dhcp_wan_up() {
    ASSERT_EQ(router("nvram set wan_proto=dhcp && nvram set wan_ifname=ixp1 && "
                     "nvram set lan_ifname=br0 && nvram set dnsmasq_enable=0 && "
                     "service wan_boot start >/tmp/wan.log 2>&1; true")
                  .status,
              0);
    ASSERT_TRUE(wait_for("[ \"$(nvram get wanup)\" = 1 ]")) << out("cat /tmp/wan.log");
  }
  std::string default_route() { return out("ip -4 route show default"); }
  // The upstream servers name the provider's server; the router asks it directly, or through
  // its own DNS server when that runs.
  void expect_resolvers(const std::string& server) {
    EXPECT_EQ(out("cat /tmp/resolv.dnsmasq"), "nameserver " + server);
    std::string own = nvram("dnsmasq_enable") == "1" ? "127.0.0.1" : server;
    EXPECT_EQ(out("cat /tmp/resolv.conf"), "search isp.example\nnameserver " + own);
  }
};

TEST_F(WanBoard, DhcpWanAfterTheBootReachesTheInternetHost) {
  // The firmware's boot on a fresh store; the router asks the provider's server itself.
  Result boot = router(
      "for s in devinit sysinit check_bootfails post_sysinit; do service $s start; done; "
      "nvram set dnsmasq_enable=0; service init_start start >/tmp/boot.log 2>&1; true");
  ASSERT_EQ(boot.status, 0) << boot.out;
  ASSERT_TRUE(wait_for("[ \"$(nvram get wanup)\" = 1 ]")) << out("cat /tmp/boot.log");

  std::string addr = out("ip -4 -o addr show dev ixp1 | awk '{print $4}'");
  ASSERT_EQ(addr.rfind("198.51.100.", 0), 0u) << addr;
  int host = std::stoi(addr.substr(11, addr.find('/') - 11));
  EXPECT_GE(host, 100);
  EXPECT_LE(host, 150);
  EXPECT_EQ(addr.substr(addr.find('/')), "/24");
  EXPECT_EQ(default_route(), "default via 198.51.100.1 dev ixp1");
  expect_resolvers("198.51.100.1");
  EXPECT_EQ(nvram("wan_ipaddr"), addr.substr(0, addr.find('/')));
  EXPECT_EQ(nvram("wan_netmask"), "255.255.255.0");
  EXPECT_EQ(nvram("wan_gateway"), "198.51.100.1");
  EXPECT_EQ(nvram("wan_get_dns"), "198.51.100.1");
  EXPECT_EQ(nvram("wan_get_domain"), "isp.example");
  EXPECT_EQ(nvram("wan_lease"), "43200");
  EXPECT_EQ(nvram("wanup"), "1");
  EXPECT_EQ(nvram("dhcpc_done"), "1");
  EXPECT_EQ(nvram("wan_iface"), "ixp1");
  EXPECT_TRUE(contains(out("cat /proc/$(cat /var/run/udhcpc.pid)/cmdline | tr '\\0' ' '"),
                       "udhcpc -i ixp1 -p /var/run/udhcpc.pid -s /tmp/dhcpc"));

  EXPECT_EQ(out("wget -q -T 3 -O - http://203.0.113.10/"), kInetText);
  EXPECT_EQ(out("wget -q -T 3 -O - http://internet.example/"), kInetText);

  // The time from a "bound" to the default route and the resolver files in place, and to the
  // end of the event: the same event again, after the lease was taken away.
  std::string env =
      out("echo interface=ixp1 ip=$(nvram get wan_ipaddr) subnet=255.255.255.0 "
          "router=198.51.100.1 dns=198.51.100.1 domain=isp.example lease=43200");
  Result timed = router(
      "/tmp/dhcpc deconfig >/dev/null 2>&1; rm -f /tmp/resolv.dnsmasq; t0=$(date +%s%N); "
      "(env " +
      env +
      " /tmp/dhcpc bound >/dev/null 2>&1; date +%s%N >/tmp/bound.end) & "
      "i=0; until [ -s /tmp/resolv.dnsmasq ] && ip -4 route show default | grep -q via; do "
      "i=$((i+1)); [ $i -lt 3000 ] || break; done; "
      "t1=$(date +%s%N); wait; t2=$(cat /tmp/bound.end); "
      "echo in place after $(( (t1 - t0) / 1000000 )) ms, event done after "
      "$(( (t2 - t0) / 1000000 )) ms");
  EXPECT_EQ(default_route(), "default via 198.51.100.1 dev ixp1");
  expect_resolvers("198.51.100.1");
  printf("[ figure ] bound: %s\n", chomp(timed.out).c_str());
}

TEST_F(WanBoard, RenewWithAnotherLeaseThenALostLeaseThenTheStop) {
  dhcp_wan_up();
  const std::string renew = "kill -USR1 $(cat /var/run/udhcpc.pid)";

  // Another gateway and name server from the provider: everything follows at the renew.
  Result offer =
      vboard({"isp-dhcp", prefix_, "--router", "198.51.100.53", "--dns", "198.51.100.53"});
  ASSERT_EQ(offer.status, 0) << offer.out;
  router(renew);
  ASSERT_TRUE(
      wait_for("ip -4 route show default | grep -q 198.51.100.53 && "
               "[ \"$(nvram get dhcpc_done)\" = 1 ]"));
  EXPECT_EQ(default_route(), "default via 198.51.100.53 dev ixp1");
  EXPECT_EQ(nvram("wan_gateway"), "198.51.100.53");
  EXPECT_EQ(nvram("wan_get_dns"), "198.51.100.53");
  EXPECT_EQ(nvram("wanup"), "1");
  expect_resolvers("198.51.100.53");
  EXPECT_EQ(out("wget -q -T 3 -O - http://internet.example/"), kInetText);

  // A new name server alone reaches the resolver files, without the whole completion.
  offer = vboard({"isp-dhcp", prefix_, "--router", "198.51.100.53"});
  ASSERT_EQ(offer.status, 0) << offer.out;
  router(renew);
  ASSERT_TRUE(wait_for("grep -q 'nameserver 198.51.100.1$' /tmp/resolv.dnsmasq"));
  EXPECT_EQ(nvram("wan_get_dns"), "198.51.100.1");
  EXPECT_EQ(default_route(), "default via 198.51.100.53 dev ixp1");
  // A lease applied whole ends with dhcpc_done 1; this one changed nothing else.
  EXPECT_EQ(nvram("dhcpc_done"), "") << "no second completion";

  // The lease is lost: the WAN goes down with it.
  router("kill -USR2 $(cat /var/run/udhcpc.pid)");
  ASSERT_TRUE(wait_for("[ \"$(nvram get wanup)\" = 0 ]"));
  EXPECT_EQ(out("ip -4 -o addr show dev ixp1"), "");
  EXPECT_EQ(default_route(), "");
  EXPECT_EQ(nvram("wan_ipaddr"), "0.0.0.0");
  EXPECT_EQ(nvram("wan_get_dns"), "");
  router(renew);
  ASSERT_TRUE(wait_for("[ \"$(nvram get wanup)\" = 1 ]"));
  EXPECT_EQ(default_route(), "default via 198.51.100.53 dev ixp1");

  // Another udhcpc of the router's: the WAN's stop leaves it running.
  Result other = router(
      "ip link add probe0 type veth peer name probe1 && ip link set probe0 up && "
      "(udhcpc -f -i probe0 -p /tmp/probe.pid -s /bin/true >/dev/null 2>&1 &) && "
      "for i in $(seq 100); do [ -s /tmp/probe.pid ] && break; sleep 0.02; done; "
      "cat /tmp/probe.pid");
  std::string other_pid = chomp(other.out);
  ASSERT_FALSE(other_pid.empty()) << other.out;
  std::string wan_pid = out("cat /var/run/udhcpc.pid");
  request_ok(router("service wan stop"));
  EXPECT_EQ(default_route(), "");
  EXPECT_EQ(nvram("wanup"), "0");
  EXPECT_TRUE(wait_for("! grep -q '^[^ ]* ([^)]*) [^Z]' /proc/" + wan_pid + "/stat 2>/dev/null"))
      << "the WAN's client is gone";
  EXPECT_EQ(router("[ -e /var/run/udhcpc.pid ]").status, 1);
  EXPECT_TRUE(
      contains(out("cat /proc/" + other_pid + "/cmdline | tr '\\0' ' '"), "udhcpc -f -i probe0"))
      << "the other client runs on";
  // A second stop finds nothing of the WAN's to stop, and leaves the other alone again.
  request_ok(router("service wan stop"));
  EXPECT_TRUE(contains(out("cat /proc/" + other_pid + "/cmdline | tr '\\0' ' '"), "probe0"));
}

TEST_F(WanBoard, StaticWanIsExactlyAsConfigured) {
  Result r = router(
      "nvram set wan_proto=static && nvram set wan_ifname=ixp1 && nvram set lan_ifname=br0 && "
      "nvram set wan_ipaddr=198.51.100.20 && nvram set wan_netmask=255.255.255.0 && "
      "nvram set wan_gateway=198.51.100.1 && nvram set 'wan_dns=198.51.100.1 198.51.100.53' && "
      "nvram set dnsmasq_enable=0 && service wan_boot start >/tmp/wan.log 2>&1; true");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(nvram("wanup"), "1") << out("cat /tmp/wan.log");
  EXPECT_EQ(out("ip -4 -o addr show dev ixp1 | awk '{print $4}'"), "198.51.100.20/24");
  EXPECT_EQ(default_route(), "default via 198.51.100.1 dev ixp1");
  EXPECT_EQ(out("cat /tmp/resolv.dnsmasq"), "nameserver 198.51.100.1\nnameserver 198.51.100.53");
  EXPECT_EQ(out("cat /tmp/resolv.conf"), "nameserver 198.51.100.1\nnameserver 198.51.100.53");
  EXPECT_EQ(out("pidof udhcpc"), "") << "no DHCP client for a static WAN";
  EXPECT_EQ(out("wget -q -T 3 -O - http://203.0.113.10/"), kInetText);
  EXPECT_EQ(out("wget -q -T 3 -O - http://internet.example/"), kInetText);
}

TEST_F(WanBoard, UserRoutesAndPolicyRulesAsIpShowsThem) {
  dhcp_wan_up();
  // Routes: on the WAN port with a metric; in a table of its own; with host bits in the
  // destination; and malformed ones (a netmask that is none, a gateway that is no address, an
  // interface that is an option).
  Result set = router(
      "nvram set 'static_route=10.20.0.0:255.255.0.0:198.51.100.1:5:ixp1 "
      "172.16.0.0:255.240.0.0:198.51.100.1:0:any:office:4:::123 "
      "10.40.1.7:255.255.255.0:198.51.100.1:0:ixp1 "
      "10.30.0.0:255.0.255.0:198.51.100.1:0:ixp1 10.50.0.0:255.255.0.0:gw:0:ixp1 "
      "10.60.0.0:255.255.0.0:198.51.100.1:0:-x' && "
      // Rules: from a network to a table; a priority and a mark; malformed ones (an address
      // that is none, a table word that would be an option).
      "nvram set 'pbr_rule=82:10.1.0.0/16::::::123 a8:::1000::0x20::7 "
      "82:300.1.1.1/8::::::5 80:::::::-table' && "
      "SERVICE_TRACE=/tmp/routes.trace service set_routes start && service set_routes start");
  ASSERT_EQ(set.status, 0) << set.out;
  std::string routes = out("ip route show table all");
  EXPECT_TRUE(contains(routes, "10.20.0.0/16 via 198.51.100.1 dev ixp1 metric 5")) << routes;
  EXPECT_TRUE(contains(routes, "172.16.0.0/12 via 198.51.100.1 dev ixp1 table 123")) << routes;
  EXPECT_TRUE(contains(routes, "10.40.1.0/24 via 198.51.100.1 dev ixp1")) << routes;
  EXPECT_FALSE(contains(routes, "10.30.")) << routes;
  EXPECT_FALSE(contains(routes, "10.50.")) << routes;
  EXPECT_FALSE(contains(routes, "10.60.")) << routes;
  std::string rules = out("ip rule show");
  EXPECT_TRUE(contains(rules, "from 10.1.0.0/16 lookup 123")) << rules;
  EXPECT_TRUE(contains(rules, "1000:\tfrom all fwmark 0x20 lookup 7")) << rules;
  EXPECT_EQ(out("ip rule show | grep -c 'lookup 123'"), "1") << "a second run adds no copy";
  EXPECT_FALSE(contains(rules, "lookup 5")) << rules;
  std::string trace = out("cat /tmp/routes.trace");
  for (const char* word :
       {"10.30.0.0:255.0.255.0", "10.50.0.0:255.255.0.0:gw", "-x", "82:300.1.1.1/8", "-table"})
    EXPECT_TRUE(contains(trace, word)) << word << " is not logged as left out:\n" << trace;
  EXPECT_EQ(default_route(), "default via 198.51.100.1 dev ixp1") << "set_routes keeps it";
}

}  // namespace

namespace {

using namespace systest;

// pppd reads the PPPoE options the bring-up writes. The plug-in line and the plug-in's "nic-"
// option need the kernel's PPPoE, which this machine lacks, and "nomppc" is the firmware's own
// pppd's: those three are left to the text check (the unit tests' golden files).
TEST(WanPppd, AcceptsThePppoeOptions) {
  if (geteuid() != 0) GTEST_SKIP() << "pppd needs root";
  char tmpl[] = "/tmp/wan-pppd-XXXXXX";
  std::string root = mkdtemp(tmpl);
  for (const char* d : {"/tmp", "/etc", "/var/run", "/proc", "/sys"}) sh("mkdir -p " + root + d);
  std::string env = "SERVICE_ROOT=" + root + " ";
  std::string nvram =
      env + std::string(SERVICE_BIN).substr(0, std::string(SERVICE_BIN).rfind('/')) + "/nvram set ";
  for (const char* kv :
       {"wan_proto=pppoe", "wan_ifname=ixp1", "ppp_username=alice@isp", "'ppp_passwd=se cret\"'",
        "pppoe_service=internet", "ppp_mlppp=1", "ppp_debug=1", "ipv6_enable=1", "ppp_asyncmap=1"})
    sh(nvram + kv);
  for (const char* demand : {"0", "1"}) {
    SCOPED_TRACE(std::string("ppp_demand ") + demand);
    sh(nvram + "ppp_demand=" + demand + " && " + nvram + "ppp_idletime=5");
    sh(env + "SERVICE_DRYRUN=1 " + SERVICE_BIN + " wan_boot start >/dev/null 2>&1");
    std::string options = slurp(root + "/tmp/ppp/options.pppoe");
    ASSERT_TRUE(contains(options, "nic-ixp1\n")) << options;
    EXPECT_EQ(contains(options, "demand\n"), std::string(demand) == "1") << options;
    sh("grep -v -e '^plugin ' -e '^nic-' -e '^nomppc$' " + root + "/tmp/ppp/options.pppoe >" +
       root + "/checked");
    int status = -1;
    std::string out = sh("pppd file " + root + "/checked dryrun nodetach /dev/null 2>&1", &status);
    // 2 is pppd's status for an option it cannot take; later it fails for want of /dev/ppp.
    EXPECT_NE(status, 2) << out << options;
    EXPECT_FALSE(contains(out, "unrecognized option")) << out;
  }
  sh("rm -rf " + root);
}

}  // namespace
