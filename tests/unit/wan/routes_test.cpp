// Static and policy routes on the recording world: each static_route and pbr_rule entry as the
// ip command it becomes or the log line that leaves it out, the rules of /tmp/pbr_old taken
// away, the default routes of the LAN and the WAN gateway, the DHCP servers' route files as
// data, and the dual wireless uplink.
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "tests/unit/wan/wan_fixture.h"
#include "wan/wan.h"

namespace {

class Routes : public WanTest {
 protected:
  std::vector<std::string> ip(const char* what) const {
    return w->trace_of(std::string("exec ip ") + what);
  }
};

TEST_F(Routes, StaticRoutesBecomeIpCommandsOrAreLeftOut) {
  struct row {
    const char* entry;
    std::vector<std::string> want;  // the route commands; none when the entry is left out
  };
  const row rows[] = {
      {"10.20.0.0:255.255.0.0:198.51.100.1:5:ixp1",
       {"exec ip route replace to 10.20.0.0/16 via 198.51.100.1 dev ixp1 metric 5"}},
      {"10.21.0.0>255.255.0.0>0.0.0.0>0>br0", {"exec ip route replace to 10.21.0.0/16 dev br0"}},
      {"10.22.0.0,255.255.255.0,198.51.100.1,0,any",
       {"exec ip route replace to 10.22.0.0/24 via 198.51.100.1"}},
      // Host bits in the destination: ip takes the network only.
      {"10.23.1.7:255.255.255.0:198.51.100.1:0:ixp1",
       {"exec ip route replace to 10.23.1.0/24 via 198.51.100.1 dev ixp1"}},
      // Options by their flag bits; fields without their bit are ignored.
      {"172.16.0.0:255.240.0.0:198.51.100.1:0:any:office:1F:198.51.100.120:link:123:1400:1360",
       {"exec ip route replace to 172.16.0.0/12 via 198.51.100.1 src 198.51.100.120 scope link "
        "table 123 mtu 1400 advmss 1360"}},
      {"172.17.0.0:255.255.0.0:198.51.100.1:0:any:x:4:198.51.100.120::55",
       {"exec ip route replace to 172.17.0.0/16 via 198.51.100.1 table 55"}},
      // A default route replaces the main one, unless it belongs to a table of its own.
      {"0.0.0.0:0.0.0.0:198.51.100.9:0:any",
       {"exec ip route replace default via 198.51.100.9",
        "exec ip route replace to 0.0.0.0/0 via 198.51.100.9"}},
      {"0.0.0.0:0.0.0.0:198.51.100.9:0:any::4:::7",
       {"exec ip route replace to 0.0.0.0/0 via 198.51.100.9 table 7"}},
      {"0.0.0.0:0.0.0.0:0.0.0.0:0:any", {}},
      // Malformed: a field missing, a netmask that is none, a gateway, a metric, an interface, a
      // flag word, an option that is none.
      {"10.30.0.0:255.255.0.0:198.51.100.1:0", {}},
      {"10.31.0.0:255.0.255.0:198.51.100.1:0:ixp1", {}},
      {"10.32.0.0:255.255.0.0:gw:0:ixp1", {}},
      {"10.33.0.0:255.255.0.0:198.51.100.1:-1:ixp1", {}},
      {"10.34.0.0:255.255.0.0:198.51.100.1:0:-x", {}},
      {"10.35.0.0:255.255.0.0:198.51.100.1:0:ixp1::zz", {}},
      {"10.36.0.0:255.255.0.0:198.51.100.1:0:ixp1::4:::-m", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.entry);
    reset();
    nvram_set("wan_gateway", "0.0.0.0");
    nvram_set("static_route", r.entry);
    set_routes();
    std::vector<std::string> got;
    for (const std::string& l : w->trace_of("exec ip route")) got.push_back(l);
    EXPECT_EQ(got, r.want);
    if (r.want.empty() && std::string(r.entry).rfind("0.0.0.0", 0) != 0) {
      EXPECT_TRUE(logged(std::string("static_route: \"") + r.entry + "\"")) << "not logged";
    }
  }
}

TEST_F(Routes, PolicyRulesAreDeletedBeforeTheyAreAdded) {
  struct row {
    const char* entry;
    const char* selector;  // "" when no rule comes of it
  };
  const row rows[] = {
      {"82:10.1.0.0/16::::::123", "from 10.1.0.0/16 table 123"},
      {"A8:::1000::0x20::7", "priority 1000 fwmark 0x20 table 7"},
      {"808D::10.2.0.0/16:9::::main::::::::eth0",
       "not to 10.2.0.0/16 priority 9 table main oif eth0"},
      {"7E00:::::::::br0:198.51.100.5:nat:6:1000-2000:53",
       "iif br0 nat 198.51.100.5 type nat ipproto 6 sport 1000-2000 dport 53"},
      {"110:::::::::::", ""},  // selected fields that are not given make no rule
      {"1", ""},
      {"82:300.1.1.1/8::::::5", ""},
      {"80:::::::-table", ""},
      {"200:::::::::-iif", ""},
      {"zz:10.1.0.0/16", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.entry);
    reset();
    nvram_set("pbr_rule", r.entry);
    set_routes();
    std::vector<std::string> want;
    if (*r.selector != '\0') {
      want.push_back(std::string("exec ip rule del ") + r.selector + " >/dev/null");
      want.push_back(std::string("exec ip rule add ") + r.selector);
    }
    EXPECT_EQ(ip("rule"), want);
  }
  // A rule is never cut to another one: one whose command is longer than 255 characters keeps
  // its last selector whole.
  reset();
  nvram_set("pbr_rule",
            "FFFE:198.51.100.100/32:198.51.100.200/32:32766:0x10:0xffffffff/0xffffffff:"
            "65535/65535:4294967295:128:abcdefghijklmno:198.51.100.250:unreachable:17:"
            "65000-65535:65000-65535:abcdefghijklmno");
  set_routes();
  std::vector<std::string> added = ip("rule add");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_GT(added[0].size(), 255u);
  EXPECT_EQ(added[0].substr(added[0].size() - 35), "sport 65000-65535 dport 65000-65535");

  // The rules of the previous value go, and its file with them.
  reset();
  put("/tmp/pbr_old", "82:10.9.0.0/16::::::9\n82:10.8.0.0/16::::::8");
  nvram_set("pbr_rule", "");
  set_routes();
  EXPECT_EQ(ip("rule"), (std::vector<std::string>{"exec ip rule del from 10.9.0.0/16 table 9",
                                                  "exec ip rule del from 10.8.0.0/16 table 8"}));
  EXPECT_FALSE(w->exists("/tmp/pbr_old"));
}

TEST_F(Routes, DefaultRoutesOfTheLanGatewayAndTheWan) {
  struct row {
    const char* proto;
    std::vector<std::pair<const char*, const char*>> settings;
    std::vector<std::string> want;
  };
  const row rows[] = {
      {"dhcp", {{"lan_gateway", ""}, {"wan_gateway", "0.0.0.0"}}, {}},
      {"dhcp", {{"lan_gateway", "0.0.0.0"}, {"wan_gateway", ""}}, {}},
      {"dhcp",
       {{"lan_gateway", "192.168.1.254"}},
       {"exec ip route replace default via 192.168.1.254"}},
      {"dhcp", {{"lan_gateway", "-x"}}, {}},
      {"dhcp",
       {{"wan_gateway", "198.51.100.1"}},
       {"exec ip route replace default via 198.51.100.1"}},
      {"disabled", {{"wan_gateway", "198.51.100.1"}}, {}},
      {"pptp",
       {{"wan_gateway", "198.51.100.1"}, {"pptp_get_ip", "10.64.64.1"}},
       {"exec ip route replace default via 10.64.64.1"}},
      {"l2tp",
       {{"wan_gateway", "198.51.100.1"}, {"l2tp_get_ip", "10.65.0.1"}},
       {"exec ip route replace default via 10.65.0.1"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.proto);
    reset();
    nvram_set("wan_proto", r.proto);
    for (auto [k, v] : r.settings) nvram_set(k, v);
    set_routes();
    EXPECT_EQ(ip("route"), r.want);
    EXPECT_TRUE(ip("route del").empty()) << "replaced, never deleted first";
  }
}

TEST_F(Routes, RouteFilesOfTheDhcpServersAreData) {
  put("/tmp/udhcpstaticroutes",
      "10.9.0.0/16 198.51.100.1 ixp1\n10.8.0.0/16 198.51.100.1 ixp1; reboot\n"
      "route add -net 10.7.0.0\n");
  put("/tmp/tvrouting", "239.0.0.0/8 10.10.0.1 ixp1.0008\n");
  set_routes();
  EXPECT_EQ(ip("route"), (std::vector<std::string>{
                             "exec ip route replace 239.0.0.0/8 via 10.10.0.1 dev ixp1.0008",
                             "exec ip route replace 10.9.0.0/16 via 198.51.100.1 dev ixp1"}));
  EXPECT_TRUE(w->trace_of("shell").empty());
}

TEST_F(Routes, DualLinkTablesTakeNetworks) {
  for (auto [k, v] : {std::pair{"wlan0_ipaddr", "10.0.1.17"},
                      {"wlan0_netmask", "255.255.255.0"},
                      {"wlan0_duallink_parent", "10.0.1.1"},
                      {"wlan1_ipaddr", "10.0.2.33"},
                      {"wlan1_netmask", "255.255.255.128"},
                      {"wlan1_duallink_parent", "10.0.2.1"}})
    nvram_set(k, v);
  for (const char* mode : {"master", "slave"}) {
    SCOPED_TRACE(mode);
    nvram_set("duallink", mode);
    w->lines.clear();
    start_duallink();
    std::string own = std::string(mode) == "master" ? "200" : "100";
    EXPECT_EQ(w->trace_of("exec "),
              (std::vector<std::string>{
                  "exec ip route flush table 100", "exec ip route flush table 200",
                  "exec ip rule del fwmark 1 table " + own, "exec iptables -t mangle -F PREROUTING",
                  "exec ip route add 10.0.1.0/24 dev wlan0 src 10.0.1.17 table 100",
                  "exec ip route add default via 10.0.1.1 table 100",
                  "exec ip route add 10.0.2.0/25 dev wlan1 src 10.0.2.33 table 200",
                  "exec ip route add default via 10.0.2.1 table 200",
                  "exec iptables -t mangle -A PREROUTING -i br0 -j MARK --set-mark 1",
                  "exec ip rule add fwmark 1 table " + own}));
  }
  // Nothing is torn down for a set-up that could not be built again.
  nvram_set("wlan1_netmask", "255.0.255.0");
  w->lines.clear();
  start_duallink();
  EXPECT_TRUE(w->trace_of("exec ").empty());
  EXPECT_TRUE(logged("dual link: wlan1 lacks its address, netmask or parent"));
  nvram_set("duallink", "off");
  start_duallink();
  EXPECT_TRUE(w->trace_of("exec ").empty());
}

}  // namespace
