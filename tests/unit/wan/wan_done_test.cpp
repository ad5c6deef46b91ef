// The WAN's completion and tear-down on the recording world: the order of the completion, test
// mode, the default route and the routes of the kernel's table, the IPv6 LAN address, the
// broker update's time limit, the address overlap, the stop, and checkwanip.
#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "tests/unit/wan/wan_fixture.h"
#include "wan/wan.h"

namespace {

class WanDone : public WanTest {
 protected:
  void SetUp() override {
    WanTest::SetUp();
    nvram_set("wan_ipaddr", "198.51.100.120");
    nvram_set("wan_netmask", "255.255.255.0");
    nvram_set("wan_gateway", "198.51.100.1");
    nvram_set("wan_get_dns", "198.51.100.1");
  }
  // /proc/net/route with these lines after its header: "IF DST GW FLAGS REF USE METRIC MASK".
  void kernel_routes(const std::vector<std::string>& rows) {
    // Callers give the first eight columns of a row; the loop below supplies MTU, Window and IRTT,
    // so each row has the eleven the header names.
    std::string t =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    for (const std::string& r : rows) t += r + "\t0\t0\t0\n";
    put("/proc/net/route", t);
  }
  static std::string hex(const char* addr) {
    in_addr a{};
    inet_pton(AF_INET, addr, &a);
    char b[16];
    snprintf(b, sizeof b, "%08X", a.s_addr);
    return b;
  }
};

TEST_F(WanDone, CompletesInItsOrder) {
  std::filesystem::create_directories(root + "/etc/config");
  ASSERT_EQ(w->write_file("/etc/config/wan.ipup", "#!/bin/sh\n", 0755), 0);
  w->clock_ms = 123456;
  wan_done("ixp1");
  expect_in_order({
      "exec ip route replace default via 198.51.100.1 dev ixp1",
      "write /tmp/resolv.dnsmasq 0644 24",
      "write /tmp/resolv.conf 0644 24",
      "sys /sys/class/net/br0/bridge/stp_state 0",
      "exec /etc/config/wan.ipup >/dev/null",
      "sys /sys/class/leds/generic_4/brightness 1",
      "sys /sys/class/leds/generic_4/brightness 0",
      "write /tmp/.wanuptime 0644 3",
      "nvram set wan_iface=ixp1",
      "nvram set wanup=1",
  });
  EXPECT_EQ(file("/tmp/.wanuptime"), "123");
  EXPECT_TRUE(logged("info wan: WAN is up. IP: 198.51.100.120"));
  // Nothing may follow wanup=1, so whoever sees the flag finds routes, resolver files and uptime
  // already in place.
  EXPECT_EQ(w->lines.back(), "nvram set wanup=1");
}

TEST_F(WanDone, TestModeDoesNothing) {
  nvram_set("wan_testmode", "1");
  nvram_set("wanup", "0");
  // Drops what the setup recorded, so the empty trace at the end speaks for wan_done alone.
  w->lines.clear();
  testing::internal::CaptureStderr();
  wan_done("ixp1");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WAN IF] testmode: skipping wan_done\n");
  EXPECT_EQ(get("wanup"), "0");
  EXPECT_TRUE(w->lines.empty());
}

TEST_F(WanDone, DefaultRouteAgainstTheKernelsTable) {
  // No gateway, no default route.
  nvram_set("wan_gateway", "0.0.0.0");
  wan_done("ixp1");
  EXPECT_TRUE(w->trace_of("exec ip route replace default").empty());

  // Already there: nothing to run. A stale one on the interface goes; another interface's stays.
  nvram_set("wan_gateway", "198.51.100.1");
  // A zero destination with a zero mask is a default route. The second row differs from the wanted
  // one in gateway and metric, and its metric 10 has to reappear in the delete command.
  kernel_routes({"ixp1\t00000000\t" + hex("198.51.100.1") + "\t0003\t0\t0\t0\t00000000",
                 "ixp1\t00000000\t" + hex("198.51.100.9") + "\t0003\t0\t0\t10\t00000000",
                 "br0\t00000000\t" + hex("192.168.1.254") + "\t0003\t0\t0\t5\t00000000"});
  w->lines.clear();
  wan_done("ixp1");
  EXPECT_TRUE(w->trace_of("exec ip route replace default").empty());
  // Comparing the whole list also proves that br0's default route was not deleted.
  EXPECT_EQ(
      w->trace_of("exec ip route del default"),
      std::vector<std::string>{"exec ip route del default via 198.51.100.9 dev ixp1 metric 10"});
}

TEST_F(WanDone, Ipv6NativeLanAddressIsTheOnlyOneTakenAway) {
  nvram_set("ipv6_enable", "1");
  nvram_set("ipv6_typ", "ipv6native");
  nvram_set("ipv6_prefix", "2001:db8:1:2::");
  // With no ipv6_addr set, the LAN address is the prefix plus ::1, with length 64.
  wan_done("ixp1");
  EXPECT_EQ(file("/proc/sys/net/ipv6/conf/ixp1/accept_ra"), "2");
  expect_in_order({"exec ip -6 addr add 2001:db8:1:2::1/64 dev br0",
                   "exec ip -6 route replace ::/0 dev ixp1 metric 2048"});

  // The next completion removes that address only: the other interfaces keep theirs.
  nvram_set("ipv6_addr", "2001:DB8:1:2:0:0:0:99");
  // The settings now describe only the new address, so the old ::1/64 can't be worked out from
  // them at the next completion. The upper-case, uncompressed spelling must come out as
  // 2001:db8:1:2::99.
  nvram_set("ipv6_pf_len", "56");
  w->lines.clear();
  wan_done("ixp1");
  expect_in_order({"exec ip -6 addr del 2001:db8:1:2::1/64 dev br0 >/dev/null",
                   "exec ip -6 addr add 2001:db8:1:2::99/56 dev br0"});
  for (const std::string& l : w->trace_of("exec ip -6 addr"))
    EXPECT_EQ(l.find("flush"), std::string::npos) << l;
  // The record holds address, length and interface, which is what a later "addr del" needs.
  EXPECT_EQ(file("/tmp/.ipv6_lan_addr"), "2001:db8:1:2::99/56 br0\n");
}

TEST_F(WanDone, TunnelBrokerUpdateHasATimeLimit) {
  nvram_set("ipv6_enable", "1");
  nvram_set("ipv6_typ", "ipv6in4");
  nvram_set("ipv6_tun_upd_url", "https://broker.example/update?key=1");
  nvram_set("ipv6_tun_end_ipv4", "192.0.2.7");
  wan_done("ixp1");
  // wget's -T 10 limits each single wait, so a server that trickles data could hold it longer; the
  // 15 bounds the whole run.
  EXPECT_TRUE(
      traced("exec wget -T 10 -O /tmp/tunnelstat 'https://broker.example/update?key=1' "
             "timeout=15"));
  EXPECT_TRUE(
      traced("exec ip tunnel add ip6tun mode sit ttl 64 local 198.51.100.120 remote "
             "192.0.2.7"));
  // A value that would be an option of wget is no URL.
  nvram_set("ipv6_tun_upd_url", "-O/etc/passwd");
  w->lines.clear();
  wan_done("ixp1");
  EXPECT_TRUE(w->trace_of("exec wget").empty());
  EXPECT_TRUE(logged("ipv6_tun_upd_url holds no http or https URL"));
}

TEST_F(WanDone, AddressOverlapShowsOnTheBoard) {
  struct row {
    const char* wan_ip;
    const char* wan_mask;
    bool warn;
  } rows[] = {{"198.51.100.120", "255.255.255.0", false},
              {"192.168.1.77", "255.255.255.0", true},
              {"192.168.7.7", "255.255.0.0", true},  // the LAN inside the WAN's network
              {"0.0.0.0", "255.255.255.0", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.wan_ip);
    nvram_set("wan_ipaddr", r.wan_ip);
    nvram_set("wan_netmask", r.wan_mask);
    // Without this, the warning of the second or third row would still be found in the last one.
    w->lines.clear();
    wan_done("ixp1");
    EXPECT_EQ(traced("exec ledtool 5"), r.warn);
  }
}

TEST_F(WanDone, StopTakesTheWanDown) {
  wan_done("ixp1");
  // The lowest bit is the interface's up flag; the stop has to bring the whole word to 0.
  w->ifaces["ixp1"].flags = 0x1043;
  w->lines.clear();
  int redial = w->add_process("redial");
  int login = w->add_process("bpalogin");
  put("/tmp/ppp/link", "ppp0");
  stop_wan();
  EXPECT_EQ(get("wanup"), "0");
  EXPECT_EQ(get("wan_get_dns"), "");
  EXPECT_FALSE(w->exists("/tmp/.wanuptime"));
  EXPECT_EQ(w->ifaces["ixp1"].flags, 0u);
  expect_in_order({"nvram set wanup=0", "sys /sys/class/leds/generic_4/brightness 1",
                   "rm /tmp/.wanuptime",
                   "nvram set wan_get_dns=", "nvram set pppd_pppifname=", "ifflags ixp1 0x0"});
  // The link daemons are gone, and with them the link file.
  for (int pid : {redial, login}) EXPECT_FALSE(w->find_process(pid)->alive) << pid;
  EXPECT_FALSE(w->exists("/tmp/ppp/link"));
  put("/sys/class/net/ip6tun/type", "776\n");
  EXPECT_FALSE(traced("exec ip tunnel del")) << "no tunnel type, no tunnel";
  // With a tunnel type set and ip6tun present in sysfs, a second stop removes the tunnel.
  nvram_set("ipv6_typ", "ipv6in4");
  stop_wan();
  EXPECT_TRUE(traced("exec ip tunnel del ip6tun"));
}

TEST_F(WanDone, CheckWanIp) {
  struct row {
    const char* proto;
    // The key "link" is no nvram setting: it makes the loop create the PPP link file.
    std::vector<std::pair<const char*, const char*>> settings;
    int status;
    const char* out;
  } rows[] = {
      {"dhcp", {{"wanup", "1"}}, 0, "198.51.100.120\n"},
      {"dhcp", {{"wanup", "0"}}, -1, ""},
      {"dhcp", {{"wanup", "1"}, {"wan_ipaddr", "0.0.0.0"}}, -1, ""},
      {"disabled", {{"wanup", "1"}}, -1, ""},
      {"pptp", {{"pptp_get_ip", "10.64.64.2"}}, -1, ""},  // no link file: not connected
      {"pptp", {{"pptp_get_ip", "10.64.64.2"}, {"link", ""}}, 0, "10.64.64.2\n"},
      {"l2tp", {{"l2tp_get_ip", "10.65.0.2"}, {"link", ""}}, 0, "10.65.0.2\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.proto);
    nvram_set("wan_proto", r.proto);
    nvram_set("wan_ipaddr", "198.51.100.120");
    std::filesystem::remove_all(root + "/tmp/ppp");
    for (auto [k, v] : r.settings) {
      if (std::string(k) == "link")
        put("/tmp/ppp/link", "ppp0");
      else
        nvram_set(k, v);
    }
    result res = run_program({"service", "checkwanip", "main"});
    EXPECT_EQ(res.status, r.status) << res.out;
    EXPECT_EQ(res.out, r.out);
  }
}

}  // namespace
