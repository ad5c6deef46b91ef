// The DNS and DHCP server on the virtual board (tools/vboard): the router's own dnsmasq on br0,
// started by the built program, serves the LAN clients' real DHCP client (busybox udhcpc) and
// answers their names: the router's, a static host's, and the internet host's through the
// provider's DNS server. A restart keeps the leases.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/support.h"

namespace {

using namespace systest;

class DnsmasqBoard : public BoardTest {
 protected:
  DnsmasqBoard() : BoardTest("ls", 2) {}
  // The client's DHCP client takes a lease once and logs what it was given.
  Result lease(int n, const std::string& extra = "") {
    return client(n, "VBOARD_DHCP_LOG=" + state_ + "/dhcp" + std::to_string(n) +
                         ".log udhcpc -f -q -n -i eth0 -t 5 -T 1 " + extra + " -s " + state_ +
                         "/lib/udhcpc.script");
  }
  std::string address(int n) {
    std::string out = client(n, "ip -4 -o addr show dev eth0").out;
    size_t at = out.find("inet ");
    if (at == std::string::npos) return "";
    return out.substr(at + 5, out.find('/', at) - at - 5);
  }
  // What a name resolves to, asked of the router.
  std::string resolve(int n, const std::string& name) {
    return client(n, "busybox nslookup -type=a " + name + " 192.168.1.1").out;
  }
};

TEST_F(DnsmasqBoard, ClientsGetLeasesAndNamesFromTheRouter) {
  // The factory LAN; a static lease for the second client; the provider's DNS server as the
  // WAN would have stored it, and the WAN address set by hand. The hosts file where the
  // firmware image has it. Leases without the address probe, so that they come at once.
  Result set = router(
      "nvram set lan_ipaddr=192.168.1.1 && nvram set lan_netmask=255.255.255.0 && "
      "nvram set lan_proto=dhcp && nvram set dnsmasq_enable=1 && nvram set wan_proto=dhcp && "
      "nvram set dhcp_start=192.168.1.100 && nvram set dhcp_num=50 && nvram set dhcp_lease=60 && "
      "nvram set router_name=kelmor && nvram set lan_domain=lan && "
      "nvram set 'static_leases=02:00:00:00:01:02=tv=192.168.1.20=' && "
      "nvram set static_leasenum=1 && nvram set wan_get_dns=198.51.100.1 && "
      "nvram set dnsmasq_options=no-ping && ln -sf /tmp/hosts /etc/hosts && "
      "ip addr add 198.51.100.2/24 dev ixp1 && ip link set ixp1 up");
  ASSERT_EQ(set.status, 0) << set.out;
  Result lan = router("service lan start");
  // The radios' placeholders may make the status 1; the LAN itself is up.
  if (lan.status != 0) {
    ASSERT_TRUE(contains(lan.out, ": not built yet")) << lan.out;
  }
  Result start = router("service dnsmasq start");
  ASSERT_EQ(start.status, 0) << start.out;
  EXPECT_EQ(router("cat /tmp/resolv.dnsmasq").out, "nameserver 198.51.100.1\n");
  ASSERT_EQ(router("pidof dnsmasq").status, 0) << router("cat /tmp/dnsmasq.conf").out;

  // The first client: an address of the range, the router as gateway and name server.
  Result l1 = lease(1);
  ASSERT_EQ(l1.status, 0) << l1.out;
  std::string log1 = slurp(state_ + "/dhcp1.log");
  EXPECT_TRUE(contains(log1, "router=192.168.1.1\n")) << log1;
  EXPECT_TRUE(contains(log1, "dns=192.168.1.1\n")) << log1;
  std::string a1 = address(1);
  ASSERT_EQ(a1.rfind("192.168.1.", 0), 0u) << a1;
  int host = std::stoi(a1.substr(10));
  EXPECT_GE(host, 100);
  EXPECT_LE(host, 149);
  EXPECT_TRUE(contains(client(1, "ip route show default").out, "via 192.168.1.1")) << a1;

  // The second client on the switch: its fixed address.
  Result l2 = lease(2);
  ASSERT_EQ(l2.status, 0) << l2.out;
  EXPECT_EQ(address(2), "192.168.1.20");

  // Names: the router's own, a static host from the hosts file, the internet host through
  // the provider's DNS server.
  EXPECT_TRUE(contains(resolve(1, "kelmor"), "Address: 192.168.1.1")) << resolve(1, "kelmor");
  EXPECT_TRUE(contains(resolve(1, "kelmor.lan"), "Address: 192.168.1.1"));
  EXPECT_TRUE(contains(resolve(1, "tv"), "Address: 192.168.1.20")) << resolve(1, "tv");
  std::string inet = client(1, "busybox nslookup -type=a internet.example").out;
  EXPECT_TRUE(contains(inet, "Address: 203.0.113.10")) << inet;

  // A restart keeps the leases: the file still holds both, and the first client renews the
  // address it had.
  Result restart = router("service dnsmasq restart");
  ASSERT_EQ(restart.status, 0) << restart.out;
  std::string leases = router("cat /tmp/dnsmasq.leases").out;
  EXPECT_TRUE(contains(leases, "02:00:00:00:01:01 " + a1 + " ")) << leases;
  EXPECT_TRUE(contains(leases, "02:00:00:00:01:02 192.168.1.20 ")) << leases;
  Result again = lease(1, "-r " + a1);
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(address(1), a1);
  EXPECT_TRUE(contains(resolve(1, "kelmor"), "Address: 192.168.1.1"));
}

}  // namespace
