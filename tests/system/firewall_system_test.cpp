// The firewall on the virtual board (tools/vboard), loaded for real into the router's kernel:
// a LAN client reaches the internet host through NAT, the provider reaches nothing of the LAN
// and none of the router's closed services, a port forward and the DMZ open exactly what they
// name, remote management opens only to its source range, a gateway whose WAN is down still
// translates, and concurrent builds take turns and leave one rule set.
//
// The WAN is set by hand (address, route and the WAN state keys), as a DHCP lease would leave
// it: the provider is 198.51.100.1, the router's WAN address 198.51.100.100.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system/support.h"

namespace {

using namespace systest;

// A page over HTTP/1.0 with nothing but bash, at most 3 seconds.
std::string http_line(const std::string& host, int port) {
  return "timeout 3 bash -c 'exec 3<>/dev/tcp/" + host + "/" + std::to_string(port) +
         " && printf \"GET / HTTP/1.0\\r\\n\\r\\n\" >&3 && cat <&3' 2>/dev/null | tail -n 1";
}

// Connection attempts, side by side so that the ones that are dropped cost one second all
// together; prints each one's status, 0 for a connection that was taken.
std::string probes_line(const std::vector<std::string>& targets) {
  std::string start, wait, echo = "echo";
  for (size_t i = 0; i < targets.size(); ++i) {
    std::string n = std::to_string(i);
    start += "nc -z -w 1 " + targets[i] + " & p" + n + "=$!; ";
    wait += "wait $p" + n + "; r" + n + "=$?; ";
    echo += " $r" + n;
  }
  return start + wait + echo;
}

class FirewallBoard : public BoardTest {
 protected:
  FirewallBoard() : BoardTest("fw") {}
  void prepare() override {
    // The LAN, then the WAN as a DHCP lease leaves it: address, default route, state keys.
    Result lan = router(
        "nvram set lan_ipaddr=192.168.1.1 && nvram set lan_netmask=255.255.255.0 && "
        "nvram set lan_ifname=br0 && nvram set wan_proto=dhcp && nvram set sfe=0 && "
        "nvram set ipv6_enable=0 && nvram set http_wanport=8080 && "
        "service lan start >/dev/null 2>&1; "
        "ip link set ixp1 up && ip addr add 198.51.100.100/24 dev ixp1 && "
        "ip route add default via 198.51.100.1 && nvram set wan_iface=ixp1 && "
        "nvram set wan_ipaddr=198.51.100.100 && nvram set wan_netmask=255.255.255.0 && "
        "nvram set wan_gateway=198.51.100.1");
    ASSERT_EQ(lan.status, 0) << lan.out;
    Result cl = client(
        "ip addr add 192.168.1.50/24 dev eth0 && ip route add default via 192.168.1.1 && "
        "mkdir -p /tmp/www && echo lan-client-server > /tmp/www/index.html && "
        "busybox httpd -p 80 -h /tmp/www");
    ASSERT_EQ(cl.status, 0) << cl.out;
    // The provider knows the way to the LAN: only the firewall stands in between.
    Result route = isp("ip route add 192.168.1.0/24 via 198.51.100.100");
    ASSERT_EQ(route.status, 0) << route.out;
  }
  // The services the build restarts (QoS, the fast path, portals) may not be built yet; then
  // their placeholders alone make the status 1. The rule file must have been taken.
  void firewall(const std::string& verb) {
    Result r = router("service firewall " + verb);
    request_ok(r);
    EXPECT_FALSE(contains(r.out, "refused")) << r.out;
  }
};

TEST_F(FirewallBoard, LanReachesTheInternetThroughNatAndNothingComesIn) {
  firewall("start");
  EXPECT_EQ(out("cat /proc/sys/net/ipv4/ip_forward"), "1");
  EXPECT_EQ(chomp(client(http_line("203.0.113.10", 80)).out), "internet host of the virtual board");
  std::string log = slurp(state_ + "/isp/inet-host.log");
  EXPECT_TRUE(contains(log, "198.51.100.100 \"GET / HTTP/1.0\" 200")) << log;
  EXPECT_FALSE(contains(log, "192.168.1.50")) << log;

  // The router's web server answers the LAN, not the provider; the LAN client answers nobody
  // outside.
  ASSERT_EQ(router("mkdir -p /tmp/rweb && echo router-web > /tmp/rweb/index.html && "
                   "busybox httpd -p 80 -h /tmp/rweb")
                .status,
            0);
  EXPECT_EQ(chomp(client(http_line("192.168.1.1", 80)).out), "router-web");
  EXPECT_EQ(chomp(isp(probes_line({"192.168.1.50 80", "198.51.100.100 80"})).out), "1 1");
  // Without the rules the same attempts go through: it was the firewall that stopped them.
  firewall("stop");
  EXPECT_EQ(chomp(isp(probes_line({"192.168.1.50 80", "198.51.100.100 80"})).out), "0 0");
}

TEST_F(FirewallBoard, PortForwardAndDmzOpenExactlyWhatTheyName) {
  ASSERT_EQ(router("nvram set 'forward_spec=web:on:tcp:8080>192.168.1.50:80'").status, 0);
  firewall("start");
  EXPECT_EQ(chomp(isp(http_line("198.51.100.100", 8080)).out), "lan-client-server");
  EXPECT_TRUE(contains(router("iptables-save -t nat").out, "--to-destination 192.168.1.50:80"));
  // Removed, and the firewall built again: closed; the DMZ host then takes unforwarded ports.
  ASSERT_EQ(router("nvram unset forward_spec && nvram set dmz_enable=1 && nvram set dmz_ipaddr=50")
                .status,
            0);
  ASSERT_EQ(client("(nc -l 9000 </dev/null >/tmp/dmz.txt 2>&1 &); "
                   "for i in 1 2 3 4 5 6 7 8 9 10; do ss -ltn | grep -q :9000 && break; "
                   "sleep 0.05; done")
                .status,
            0);
  firewall("start");
  EXPECT_EQ(chomp(isp("echo hello-dmz | nc -N -w 2 198.51.100.100 9000; echo $?").out), "0");
  EXPECT_EQ(chomp(client("cat /tmp/dmz.txt").out), "hello-dmz");
  ASSERT_EQ(router("nvram set dmz_enable=0").status, 0);
  firewall("start");
  EXPECT_EQ(chomp(isp(probes_line({"198.51.100.100 8080", "198.51.100.100 80"})).out), "1 1");
}

TEST_F(FirewallBoard, RemoteManagementOpensOnlyToItsRange) {
  ASSERT_EQ(router("mkdir -p /tmp/rweb && echo router-web > /tmp/rweb/index.html && "
                   "busybox httpd -p 80 -h /tmp/rweb && nvram set remote_management=1 && "
                   "nvram set remote_ip_any=0 && nvram set 'remote_ip=198.51.100.1 5'")
                .status,
            0);
  firewall("start");
  EXPECT_EQ(chomp(isp(http_line("198.51.100.100", 8080)).out), "router-web");
  // A range that leaves the provider out; written backwards, it must not open the blocks
  // around it either.
  ASSERT_EQ(router("nvram set 'remote_ip=198.51.100.20 10'").status, 0);
  firewall("start");
  std::string nat = router("iptables-save -t nat").out;
  EXPECT_TRUE(contains(nat, "-s 198.51.100.10/31")) << nat;
  EXPECT_FALSE(contains(nat, "-s 198.51.100.0/")) << nat;
  // Nor straight to the router's LAN address, which the provider knows a route to.
  EXPECT_EQ(chomp(isp(probes_line({"198.51.100.100 8080", "192.168.1.1 80"})).out), "1 1");
}

// Untracked packets are never translated: a gateway whose WAN is down must still send the
// LAN's DNS to the router, so it gets no bypass; a router that does no NAT gets it.
TEST_F(FirewallBoard, GatewayWithTheWanDownStillRedirectsDns) {
  ASSERT_EQ(router("ip route del default && ip addr flush dev ixp1 && "
                   "nvram set wan_ipaddr=0.0.0.0 && nvram set dnsmasq_enable=1 && "
                   "nvram set dns_redirect=1 && "
                   "(nc -lk 53 </dev/null >/dev/null 2>&1 &); "
                   "for i in 1 2 3 4 5 6 7 8 9 10; do ss -ltn | grep -q :53 && break; "
                   "sleep 0.05; done")
                .status,
            0);
  firewall("start");
  EXPECT_FALSE(contains(router("iptables-save -t raw").out, "NOTRACK"));
  // A name server anywhere is the router's.
  EXPECT_EQ(chomp(client("nc -z -w 2 203.0.113.10 53; echo $?").out), "0");
  ASSERT_EQ(router("nvram set wk_mode=router").status, 0);
  firewall("start");
  EXPECT_TRUE(contains(router("iptables-save -t raw").out, "-j CT --notrack") ||
              contains(router("iptables-save -t raw").out, "NOTRACK"));
  EXPECT_EQ(chomp(client("nc -z -w 1 203.0.113.10 53; echo $?").out), "1");
}

TEST_F(FirewallBoard, ConcurrentStartsTakeTurnsAndLeaveOneRuleSet) {
  // Each build marks its start and its end through the user hooks it runs under the lock.
  ASSERT_EQ(router("mkdir -p /etc/config && "
                   "printf '#!/bin/sh\\necho begin >> /tmp/order\\n' > /etc/config/a.prewall && "
                   "printf '#!/bin/sh\\necho end >> /tmp/order\\n' > /etc/config/b.firewall && "
                   "chmod +x /etc/config/a.prewall /etc/config/b.firewall && "
                   "nvram set 'forward_spec=web:on:tcp:8080>192.168.1.50:80'")
                .status,
            0);
  uint64_t t0 = mono_ms();
  Result all = router(
      "for i in 1 2 3 4 5 6 7 8 9 10; do service firewall start >/dev/null 2>&1 & done; wait");
  uint64_t took = mono_ms() - t0;
  EXPECT_EQ(all.status, 0) << all.out;
  std::string order = router("cat /tmp/order").out;
  std::string want;
  for (int i = 0; i < 10; ++i) want += "begin\nend\n";
  EXPECT_EQ(order, want) << "builds overlapped";
  // What the kernel holds is the file, once: as many rules per table as the file has.
  for (const char* table : {"mangle", "nat", "filter"}) {
    std::string in_file = out(std::string("sed -n '/^\\*") + table +
                              "$/,/^COMMIT$/p' /tmp/.ipt | grep -c -e '^-A' -e '^-I'");
    std::string loaded = out(std::string("iptables-save -t ") + table + " | grep -c '^-A'");
    EXPECT_EQ(loaded, in_file) << table;
  }
  EXPECT_EQ(out("iptables-save -t filter | grep -c -- '-A INPUT -j DROP'"), "1");
  EXPECT_EQ(out("ls -a /tmp | grep -c '^\\.ipt\\.tmp' || true"), "0");
  EXPECT_EQ(chomp(isp(http_line("198.51.100.100", 8080)).out), "lan-client-server");
  printf("10 concurrent builds: %llu ms\n", static_cast<unsigned long long>(took));
}

}  // namespace
