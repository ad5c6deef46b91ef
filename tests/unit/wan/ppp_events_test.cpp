// The PPP links' events on the recording world: what a link-up stores per connection type and
// which of pppd's values it refuses, the link file, a link-down's clean-up and its traffic
// counters, the wait for another action, the lost link of the two-link PPPoE client, and the
// heartbeat login.
#include <filesystem>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "tests/unit/wan/wan_fixture.h"
#include "wan/wan.h"

namespace {

// Fixture that plays pppd: as_proto stores the state from before, ppp or session fills the
// environment, then ipup or ipdown runs the event's script in the recording world. The tests read
// the result from nvram, the files, the log and the trace. The environment belongs to the test
// process itself and not to the recording world, so it has to be cleared by hand.
class PppEvents : public WanTest {
 protected:
  void SetUp() override {
    WanTest::SetUp();
    w->add_iface("ixp1");
    w->add_iface("ppp0");
    w->add_iface("ppp1");
    // pppd runs its scripts from there.
    put("/tmp/ppp/.keep");
  }
  // The variables outlive the fixture, so one left set would reach the next test's first event
  // unless that test cleared it too.
  void TearDown() override {
    for (const char* v : kPppVars) unsetenv(v);
    WanTest::TearDown();
  }
  // As the WAN's, and without the link files of the case before.
  void reset() {
    WanTest::reset();
    // Link-ups append to the link file, so a leftover "ppp0" would make the next case read
    // "ppp0ppp0". Removing a file that isn't there is no error.
    for (const char* f : {"/tmp/ppp/link", "/tmp/ppp/link_1"}) std::filesystem::remove(root + f);
  }
  // pppd's environment for the next event: NAME=VALUE words; every other variable is unset.
  // pppd's environment of an event: the WAN's link unless vars name another.
  void ppp(const std::vector<std::string>& vars) {
    for (const char* v : kPppVars) unsetenv(v);
    // Set before the loop, so that a LINKNAME word in vars replaces it.
    setenv("LINKNAME", "wan", 1);
    for (const std::string& kv : vars) {
      // Split at the first '=', so a value may hold more of them. "DNS2= " sets a single blank,
      // which is not the same as leaving DNS2 unset. A word without '=' would become both name and
      // value: npos + 1 wraps to 0.
      size_t eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
  }
  // The link of the tests' provider, as the WAN's pppd reports it.
  void session(const char* ifname = "ppp0") {
    // ifname goes only into the environment. The name in pppd's arguments is chosen separately in
    // ipup and ipdown, and the two must agree unless a test wants them to differ.
    ppp({std::string("IFNAME=") + ifname, "IPLOCAL=203.0.113.10", "IPREMOTE=203.0.113.1",
         "DNS1=198.51.100.53", "DNS2=198.51.100.54", "AC_NAME=BRAS-7", "SRV_NAME=internet",
         "MTU=1492", "LINKNAME=wan"});
  }
  // pppd's arguments: interface, tty, speed, local, remote, ipparam.
  int ipup(const char* ifname = "ppp0") {
    return run_program({"/tmp/ppp/ip-up", ifname, "", "0", "203.0.113.10", "203.0.113.1", ""})
        .status;
  }
  // The status tells the outcomes apart: 1 for a handled link-down of the WAN, 0 for one ignored
  // because the link is not the WAN's.
  int ipdown(const char* ifname = "ppp0") {
    return run_program({"/tmp/ppp/ip-down", ifname, "", "0", "203.0.113.10", "203.0.113.1", ""})
        .status;
  }
  int run(std::vector<std::string> args) { return run_program(std::move(args)).status; }
  // The addresses are from another range than session's, so a test can tell a value left alone
  // (192.0.2.x) from one the PPP link brought (203.0.113.x).
  void as_proto(const char* proto) {
    nvram_set("wan_proto", proto);
    nvram_set("wan_ipaddr", "192.0.2.20");
    nvram_set("wan_gateway", "192.0.2.1");
  }
  // Another request's action is running, and ends at ends_ms on the virtual clock.
  void busy_until(uint64_t ends_ms) {
    // The running action is known by the pid in /tmp/.service_action together with that pid's
    // /proc entry. The hook below ends it by removing the entry; the pid file stays.
    int pid = w->add_process("httpd");
    std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    put("/tmp/.service_action", std::to_string(pid) + "\n");
    put(stat, std::to_string(pid) + " (httpd) S 1\n");
    // The hook removes the file with std::filesystem, which needs the host path, hence root in
    // front; put takes the path inside the world.
    busy_ = {root + stat, ends_ms};
    // Called when the code under test sleeps, so the action can only end during a wait that
    // sleeps. The lambda captures nothing and gets its state through the context pointer. With
    // ends_ms at UINT64_MAX the action in effect does not end.
    w->on_sleep = [](world::RecordingWorld& rw, void* p) {
      auto* b = static_cast<busy*>(p);
      if (rw.clock_ms >= b->ends_ms) std::filesystem::remove(b->stat);
    };
    // The hook runs after this method has returned, so the context is a member; a local would be
    // gone by then. A second busy_until replaces the first action's state.
    w->on_sleep_ctx = &busy_;
  }
  int execs_of(const std::string& prefix) const {
    int n = 0;
    // rfind with position 0 matches only at the start of the line, and the comparison adds 1 or 0.
    for (const std::string& l : w->lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  struct busy {
    std::string stat;
    uint64_t ends_ms;
  } busy_;
  // The variables unset before an event and at tear-down. A test that sets another one through ppp
  // must add it here, or its value stays for the events that follow.
  static constexpr const char* kPppVars[] = {"IFNAME",   "IPLOCAL",    "IPREMOTE",   "DNS1",
                                             "DNS2",     "AC_NAME",    "SRV_NAME",   "MTU",
                                             "LINKNAME", "BYTES_RCVD", "BYTES_SENT", "PPPD_PID"};
};

// Runs one link-up per connection type from the same stored state. The PPPoE types put the
// session's address into wan_ipaddr with a host netmask; PPTP and L2TP leave the port's address
// there and keep the session's under a key of their own. The gateway, name servers, concentrator
// names and MTU are stored alike for the four.
TEST_F(PppEvents, LinkUpStoresTheSessionPerConnectionType) {
  struct row {
    const char* proto;
    const char* pppoe_ifname;  // "<unset>" when not a PPPoE type
    const char* wan_ipaddr;    // PPPoE takes the session's address; tunnels keep the underlay's
    const char* wan_netmask;
    const char* tunnel_key;  // where a tunnel keeps its own address, nullptr for none
  };
  const row rows[] = {
      {"pppoe", "ppp0", "203.0.113.10", "255.255.255.255", nullptr},
      {"pppoe_dual", "ppp0", "203.0.113.10", "255.255.255.255", nullptr},
      {"pptp", "<unset>", "192.0.2.20", "255.255.255.0", "pptp_get_ip"},
      {"l2tp", "<unset>", "192.0.2.20", "255.255.255.0", "l2tp_get_ip"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.proto);
    reset();
    as_proto(r.proto);
    nvram_set("wan_netmask", "255.255.255.0");
    session();
    EXPECT_EQ(ipup(), 0);
    EXPECT_EQ(get("pppd_pppifname"), "ppp0");
    EXPECT_EQ(get("pppoe_ifname"), r.pppoe_ifname);
    EXPECT_EQ(get("wan_ipaddr"), r.wan_ipaddr);
    EXPECT_EQ(get("wan_netmask"), r.wan_netmask);
    // The address from before the session is kept here for each type, also where wan_ipaddr now
    // holds the session's.
    EXPECT_EQ(get("wan_ipaddr_buf"), "192.0.2.20");
    if (r.tunnel_key != nullptr) {
      EXPECT_EQ(get(r.tunnel_key), "203.0.113.10");
    }
    EXPECT_EQ(get("wan_gateway"), "203.0.113.1");
    EXPECT_EQ(get("wan_get_dns"), "198.51.100.53 198.51.100.54");
    EXPECT_EQ(get("ppp_get_ac"), "BRAS-7");
    EXPECT_EQ(get("ppp_get_srv"), "internet");
    EXPECT_EQ(get("wan_run_mtu"), "1492");
    EXPECT_EQ(file("/tmp/ppp/link"), "ppp0");
    EXPECT_EQ(w->ifaces["ppp0"].addr, "203.0.113.10");
    EXPECT_EQ(w->ifaces["ppp0"].netmask, "255.255.255.255");
    // The interface is the PPP one while the completion runs, the port afterwards.
    expect_in_order({"nvram set wan_iface=ppp0", "nvram set wan_iface=ixp1", "nvram set wanup=1"});
    EXPECT_TRUE(completed());
    EXPECT_EQ(get("wanup"), "1");
    // PPTP's default route goes to the peer before the completion runs.
    int route = trace_index("exec ip route replace default via 203.0.113.1 dev ppp0");
    int dns = trace_index("nvram set 'wan_get_dns=");
    // The store of wan_get_dns marks the later point in the trace. Both conditions must hold for
    // PPTP and fail for the others, so a route that comes after the store counts as none.
    EXPECT_EQ(route >= 0 && route < dns, std::string(r.proto) == "pptp");
  }
}

// Each value is judged by itself: a refused one leaves its key as it was, the good ones beside it
// are stored, and the link-up still completes with status 0.
TEST_F(PppEvents, LinkUpTakesOnlyWhatPppdValuesClaimToBe) {
  struct row {
    const char* name;
    std::vector<std::string> env;
    const char* wan_ipaddr;  // "192.0.2.20" is the value from before: left unchanged
    const char* wan_gateway;
    const char* dns;
    const char* refused;  // a log line, nullptr for none
  };
  // 12 + 130 = 142 characters, past the 127 that the log line names. It begins like a good
  // address, so storing a shortened form of it would show in wan_ipaddr.
  const std::string long_addr = "203.0.113.10" + std::string(130, '0');
  const row rows[] = {
      {"all there",
       {"IFNAME=ppp0", "IPLOCAL=203.0.113.10", "IPREMOTE=203.0.113.1", "DNS1=198.51.100.53"},
       "203.0.113.10",
       "203.0.113.1",
       "198.51.100.53",
       nullptr},
      {"nothing but the interface", {"IFNAME=ppp0"}, "192.0.2.20", "192.0.2.1", "", nullptr},
      {"blanks in the values",
       {"IFNAME=ppp0", "IPLOCAL= 203.0.113.10 ", "IPREMOTE=\t203.0.113.1\n", "DNS1=198.51.100. 53",
        "DNS2= "},
       "203.0.113.10",
       "203.0.113.1",
       "198.51.100.53",
       nullptr},
      {"only DNS2",
       {"IFNAME=ppp0", "DNS2=198.51.100.54"},
       "192.0.2.20",
       "192.0.2.1",
       "198.51.100.54",
       nullptr},
      {"an IPv6 name server",
       {"IFNAME=ppp0", "DNS1=2001:db8::53", "DNS2=198.51.100.54"},
       "192.0.2.20",
       "192.0.2.1",
       "2001:db8::53 198.51.100.54",
       nullptr},
      {"an overlong address",
       {"IFNAME=ppp0", "IPLOCAL=" + long_addr, "IPREMOTE=203.0.113.1"},
       "192.0.2.20",
       "203.0.113.1",
       "",
       "pppd IPLOCAL holds more than 127 characters"},
      {"an address that is none",
       {"IFNAME=ppp0", "IPLOCAL=ppp0", "IPREMOTE=203.0.113.300"},
       "192.0.2.20",
       "192.0.2.1",
       "",
       "pppd IPREMOTE holds no IPv4 address"},
      {"a name server with more in it",
       {"IFNAME=ppp0", "DNS1=198.51.100.53;reboot", "DNS2=198.51.100.54"},
       "192.0.2.20",
       "192.0.2.1",
       "198.51.100.54",
       "pppd DNS1 holds no address"},
      {"a name server word cut short",
       {"IFNAME=ppp0", "DNS1=" + std::string(200, '1')},
       "192.0.2.20",
       "192.0.2.1",
       "",
       "pppd DNS1 holds more than 127 characters"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    reset();
    // PPPoE, because there the session's address goes into wan_ipaddr, where a refused IPLOCAL
    // shows as the old 192.0.2.20.
    as_proto("pppoe");
    ppp(r.env);
    EXPECT_EQ(ipup(), 0);
    EXPECT_EQ(get("wan_ipaddr"), r.wan_ipaddr);
    EXPECT_EQ(get("wan_gateway"), r.wan_gateway);
    // With no usable name server the key is stored empty; it is not left unset.
    EXPECT_EQ(get("wan_get_dns"), r.dns);
    if (r.refused != nullptr) {
      EXPECT_TRUE(logged(r.refused)) << r.refused;
    }
    EXPECT_TRUE(completed());
  }

  // The names of the concentrator are one printable line, the MTU a number that fits.
  reset();
  as_proto("pppoe");
  // "1492; reboot" is refused as a whole and not read as 1492. The line break and the escape
  // character make the two names unprintable, so neither key is written.
  ppp({"IFNAME=ppp0", "AC_NAME=BRAS\nreboot", "SRV_NAME=isp\x1b[2J", "MTU=1492; reboot"});
  EXPECT_EQ(ipup(), 0);
  EXPECT_EQ(get("ppp_get_ac"), "<unset>");
  EXPECT_EQ(get("ppp_get_srv"), "<unset>");
  EXPECT_EQ(get("wan_run_mtu"), "<unset>");
  EXPECT_TRUE(logged("pppd MTU holds no MTU"));
  reset();
  // A plain number can be refused as well: 20 is too small to be taken as an MTU.
  ppp({"IFNAME=ppp0", "MTU=20"});
  EXPECT_EQ(ipup(), 0);
  EXPECT_EQ(get("wan_run_mtu"), "<unset>");

  // An interface name that is no name: the first argument names it as well.
  reset();
  as_proto("pppoe");
  // The environment and the argument name different interfaces, so the stored ppp1 shows that the
  // argument was used once "-ppp0" was refused.
  ppp({"IFNAME=-ppp0", "IPLOCAL=203.0.113.10"});
  EXPECT_EQ(ipup("ppp1"), 0);
  EXPECT_EQ(get("pppd_pppifname"), "ppp1");
  EXPECT_EQ(file("/tmp/ppp/link"), "ppp1");
  EXPECT_TRUE(logged("pppd IFNAME holds no interface name"));
}

// Another pppd runs the same scripts for its own links. LINKNAME decides whose event it is: under
// a foreign name neither event may touch the WAN's keys, its link file or its routes.
TEST_F(PppEvents, AnotherPppdsLinkIsNoneOfTheWans) {
  as_proto("pppoe");
  nvram_set("wanup", "1");
  nvram_set("pppd_pppifname", "ppp0");
  nvram_set("wan_get_dns", "198.51.100.53");
  put("/tmp/ppp/link", "ppp0");
  for (const char* ev : {"ip-up", "ip-down"}) {
    SCOPED_TRACE(ev);
    session("ppp1");
    // After session, which sets LINKNAME to "wan"; the other way round the event would count as
    // the WAN's.
    setenv("LINKNAME", "pptpd-client7", 1);
    w->lines.clear();
    // An ignored event ends with 0 for ip-down too, where the WAN's own link-down gives 1.
    EXPECT_EQ(run({std::string("/tmp/ppp/") + ev, "ppp1", "", "0", "10.0.0.1", "10.0.0.2", ""}), 0);
    EXPECT_TRUE(logged("of link \"pptpd-client7\": not the WAN's link, ignored"));
    // Nothing but the dispatch and the log line.
    for (const std::string& l : w->lines)
      EXPECT_TRUE(l.rfind("debug ", 0) == 0 || l.rfind("step ", 0) == 0 || l.rfind("log ", 0) == 0)
          << l;
    EXPECT_EQ(get("pppd_pppifname"), "ppp0");
    EXPECT_EQ(get("wan_ipaddr"), "192.0.2.20");
    EXPECT_EQ(get("wanup"), "1");
    EXPECT_EQ(file("/tmp/ppp/link"), "ppp0");
  }
  // A link without a name is a server session's (their pppds carry none), unless the two-link
  // PPPoE client runs, which names none either.
  session("ppp1");
  // ppp sets LINKNAME in any case, so a link without a name has to be made by unsetting it
  // afterwards.
  unsetenv("LINKNAME");
  EXPECT_EQ(ipup("ppp1"), 0);
  EXPECT_EQ(get("pppd_pppifname"), "ppp0");
  EXPECT_TRUE(logged("of link \"\": not the WAN's link, ignored"));
  // The same nameless event as before; the running pppoecd alone makes it the WAN's.
  w->add_process("pppoecd");
  EXPECT_EQ(ipup("ppp1"), 0);
  EXPECT_EQ(get("pppd_pppifname"), "ppp1");
}

// The file is a plain run of interface names with nothing between them, and check_wan_link(0)
// follows its existence here: true with the names in it, false once it is gone.
TEST_F(PppEvents, LinkFileCollectsTheLinksUntilTheLinkGoesDown) {
  as_proto("pppoe");
  session("ppp0");
  EXPECT_EQ(ipup("ppp0"), 0);
  session("ppp1");
  EXPECT_EQ(ipup("ppp1"), 0);
  EXPECT_EQ(file("/tmp/ppp/link"), "ppp0ppp1");
  EXPECT_TRUE(check_wan_link(0));
  ppp({"IFNAME=ppp1", "LINKNAME=wan"});
  // One link's end removes the whole file, ppp0's name included.
  EXPECT_EQ(ipdown("ppp1"), 1);
  EXPECT_FALSE(w->exists("/tmp/ppp/link"));
  EXPECT_FALSE(check_wan_link(0));

  // Without a place for the link file the event reports why.
  std::filesystem::remove_all(root + "/tmp/ppp");
  w->log.clear();
  session("ppp0");
  auto r = run_program({"/tmp/ppp/ip-up", "ppp0"});
  // The errno of the failed write becomes the exit status, and the path goes to stderr. The WAN is
  // not completed without its link file.
  EXPECT_EQ(r.status, ENOENT);
  EXPECT_NE(r.err.find("/tmp/ppp/link"), std::string::npos);
  EXPECT_FALSE(completed());
}

// The interface may come from the first argument or from IFNAME. With neither, the event is
// ignored with status 0 and leaves no link file.
TEST_F(PppEvents, FewerArgumentsThanPppdGives) {
  as_proto("pppoe");
  // No interface anywhere: nothing to complete.
  ppp({"IPLOCAL=203.0.113.10"});
  EXPECT_EQ(run({"/tmp/ppp/ip-up"}), 0);
  EXPECT_TRUE(logged("ipup without an interface: ignored"));
  EXPECT_EQ(get("pppd_pppifname"), "<unset>");
  EXPECT_FALSE(w->exists("/tmp/ppp/link"));
  // IFNAME alone will do.
  session("ppp0");
  EXPECT_EQ(run({"/tmp/ppp/ip-up"}), 0);
  EXPECT_EQ(file("/tmp/ppp/link"), "ppp0");
  EXPECT_TRUE(completed());

  // The mobile modem's fast path completes its WAN and is no PPP link; "wwan0" alone is one.
  reset();
  w->add_iface("wwan0");
  ppp({});
  // The word "fastpath" makes the difference: with it the WAN completes but no PPP interface or
  // link file is stored; the same call without it stores both.
  EXPECT_EQ(run({"ipup", "wwan0", "fastpath"}), 0);
  EXPECT_TRUE(completed());
  EXPECT_FALSE(w->exists("/tmp/ppp/link"));
  EXPECT_EQ(get("pppd_pppifname"), "<unset>");
  reset();
  EXPECT_EQ(run({"ipup", "wwan0"}), 0);
  EXPECT_EQ(get("pppd_pppifname"), "wwan0");
  EXPECT_EQ(file("/tmp/ppp/link"), "wwan0");
}

// Each row brings the link up first, then checks what the link-down takes back. The PPPoE types
// keep the peer as gateway and the name servers. L2TP drops the route to its server, puts the
// default route back on the port's gateway and empties the name servers. PPTP restores the gateway
// too but keeps the name servers and looks for its masquerade rule.
TEST_F(PppEvents, LinkDownCleansUpPerConnectionType) {
  put("/etc/config/wan.ipdown", "#!/bin/sh\n");
  // The script must be executable for the event to run it, hence the ASSERT.
  ASSERT_EQ(w->chmod("/etc/config/wan.ipdown", 0755), 0);
  struct row {
    const char* proto;
    std::vector<std::string> routes;  // trace lines, in order
    const char* wan_gateway;          // afterwards
    const char* dns;
  };
  const row rows[] = {
      {"pppoe", {}, "203.0.113.1", "198.51.100.53 198.51.100.54"},
      {"pppoe_dual", {}, "203.0.113.1", "198.51.100.53 198.51.100.54"},
      {"l2tp",
       {"exec ip route del 198.51.100.200/32 via 192.0.2.1 dev ixp1 >/dev/null",
        "exec ip route replace default via 192.0.2.1 dev ixp1"},
       "192.0.2.1",
       ""},
      {"pptp",
       {"exec ip route replace default via 192.0.2.1",
        "exec iptables -t nat -C POSTROUTING -o ixp1 -j MASQUERADE >/dev/null"},
       "192.0.2.1",
       "198.51.100.53 198.51.100.54"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.proto);
    reset();
    as_proto(r.proto);
    nvram_set("wan_gateway_buf", "192.0.2.1");
    nvram_set("l2tp_server_ip", "198.51.100.200");
    nvram_set("pptp_ifname", "ixp1");
    session();
    ASSERT_EQ(ipup(), 0);
    ASSERT_EQ(get("wanup"), "1");
    // From here the trace holds the link-down alone. Without this, the default routes set by the
    // link-up could satisfy the checks on r.routes.
    w->lines.clear();
    w->log.clear();
    ppp({"IFNAME=ppp0", "LINKNAME=wan"});
    EXPECT_EQ(ipdown(), 1);
    EXPECT_EQ(get("wanup"), "0");
    // Emptied, not unset: a key without a value would read "<unset>".
    EXPECT_EQ(get("pppd_pppifname"), "");
    EXPECT_EQ(get("pppoe_ifname"), "");
    EXPECT_EQ(get("wan_gateway"), r.wan_gateway);
    EXPECT_EQ(get("wan_get_dns"), r.dns);
    EXPECT_FALSE(w->exists("/tmp/ppp/link"));
    // The user's scripts run once, then the LED says the WAN is down.
    EXPECT_EQ(execs_of("exec /etc/config/wan.ipdown"), 1);
    // The script runs when wanup is already 0, so a script that reads it finds the WAN down.
    expect_in_order({"nvram set wanup=0", "exec /etc/config/wan.ipdown >/dev/null"});
    expect_in_order(r.routes);
    EXPECT_EQ(traced("spawn listen"), false);
  }

  // A link-down of a demand-dialled link leaves the listener for the next packet.
  for (const char* proto : {"pppoe", "pptp", "dhcp"}) {
    SCOPED_TRACE(proto);
    reset();
    as_proto(proto);
    nvram_set("ppp_demand", "1");
    ppp({"IFNAME=ppp0"});
    EXPECT_EQ(ipdown(), 1);
    // dhcp has no link to dial, so ppp_demand alone starts no listener there.
    EXPECT_EQ(traced("spawn listen br0"), std::string(proto) != "dhcp");
  }
}

// iptables -C asks whether the rule exists, and its status decides: 1 leads to one -A, 0 to
// nothing more. Repeated link-downs therefore don't pile up copies of the rule.
TEST_F(PppEvents, TheUnderlaysMasqueradeGoesInOnce) {
  as_proto("pptp");
  nvram_set("pptp_ifname", "ixp1");
  ppp({"IFNAME=ppp0"});
  // Not there yet: appended.
  w->on_command({"iptables", "-t", "nat", "-C"}, 1);
  EXPECT_EQ(ipdown(), 1);
  EXPECT_EQ(w->trace_of("exec iptables -t nat -A"),
            (lines{"exec iptables -t nat -A POSTROUTING -o ixp1 -j MASQUERADE"}));
  // There already: nothing more.
  w->lines.clear();
  w->on_command({"iptables", "-t", "nat", "-C"}, 0);
  EXPECT_EQ(ipdown(), 1);
  EXPECT_TRUE(traced("exec iptables -t nat -C POSTROUTING -o ixp1 -j MASQUERADE"));
  EXPECT_TRUE(w->trace_of("exec iptables -t nat -A").empty());
  // An underlay that is no interface name gets no rule.
  w->lines.clear();
  // Placed after -o, this value would add words of its own to the rule. Not even the -C check may
  // run with it.
  nvram_set("pptp_ifname", "-j ACCEPT");
  EXPECT_EQ(ipdown(), 1);
  EXPECT_TRUE(w->trace_of("exec iptables").empty());
}

// The byte counts of the ended session are added to the stored totals in 64 bits, and the totals
// are stamped with the time and committed. Bad counts add nothing, bad totals start from 0, and a
// sum too large stays at the highest value.
TEST_F(PppEvents, LinkDownCountsTheTraffic) {
  constexpr int64_t kNow = 1700000000;
  struct row {
    const char* name;
    std::vector<std::string> env;
    const char* in_before;  // nullptr: unset
    const char* out_before;
    int64_t clock;  // the system clock at the start
    const char *in, *out, *stamp;
    const char* refused;
  };
  // 5000000000 + 1000 = 5000001000 goes past 32 bits. 9223372036854775800 has room for only 7
  // more, so adding 100 gives 9223372036854775807. The stamp is "0" up to and including a clock of
  // 1087818159 and the time itself from 1087818160 on. A stored "-3" counts as 0, so 10 received
  // bytes give 10.
  const row rows[] = {
      {"first counts",
       {"BYTES_RCVD=1000", "BYTES_SENT=200"},
       nullptr,
       nullptr,
       kNow,
       "1000",
       "200",
       "1700000000",
       nullptr},
      {"added up",
       {"BYTES_RCVD=1000", "BYTES_SENT=200"},
       "5000000000",
       "7",
       kNow,
       "5000001000",
       "207",
       "1700000000",
       nullptr},
      {"no byte counts", {}, "5000", "600", kNow, "5000", "600", "1700000000", nullptr},
      {"clock never set", {"BYTES_RCVD=1"}, "5", "6", 0, "6", "6", "0", nullptr},
      {"clock at the mark", {}, "5", "6", 1087818159, "5", "6", "0", nullptr},
      {"clock just past it", {}, "5", "6", 1087818160, "5", "6", "1087818160", nullptr},
      {"totals that would overflow",
       {"BYTES_RCVD=9223372036854775807", "BYTES_SENT=100"},
       "9223372036854775800",
       "9223372036854775800",
       kNow,
       "9223372036854775807",
       "9223372036854775807",
       "1700000000",
       nullptr},
      {"counts that are none",
       {"BYTES_RCVD=-5", "BYTES_SENT=12abc"},
       "5",
       "6",
       kNow,
       "5",
       "6",
       "1700000000",
       "pppd BYTES_RCVD holds no byte count"},
      {"a count past 64 bits",
       {"BYTES_RCVD=9223372036854775808"},
       "5",
       "6",
       kNow,
       "5",
       "6",
       "1700000000",
       "pppd BYTES_RCVD holds no byte count"},
      {"a stored total that is none",
       {"BYTES_RCVD=10"},
       "-3",
       "x",
       kNow,
       "10",
       "0",
       "1700000000",
       "ppp_byte_in holds no byte count"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    reset();
    as_proto("pppoe");
    nvram_set("ppp_traffic", "1");
    if (r.in_before != nullptr) nvram_set("ppp_byte_in", r.in_before);
    if (r.out_before != nullptr) nvram_set("ppp_byte_out", r.out_before);
    w->time_of_day_at_start = r.clock;
    // The stamp is compared to the second, so no virtual time may have passed before the event;
    // one second more would push the case at the mark over it.
    w->clock_ms = 0;
    std::vector<std::string> env = r.env;
    env.push_back("IFNAME=ppp0");
    ppp(env);
    EXPECT_EQ(ipdown(), 1);
    EXPECT_EQ(get("ppp_byte_in"), r.in);
    EXPECT_EQ(get("ppp_byte_out"), r.out);
    EXPECT_EQ(get("ppp_byte_stamp"), r.stamp);
    // Holds for each row, also where no count came in and the totals stay as they were.
    EXPECT_TRUE(traced("nvram commit"));
    if (r.refused != nullptr) {
      // Names one refused value only: in "counts that are none" BYTES_SENT is bad too, which shows
      // in its unchanged total.
      EXPECT_TRUE(logged(r.refused)) << r.refused;
    }
  }
  // Without ppp_traffic nothing is counted.
  reset();
  as_proto("pppoe");
  ppp({"IFNAME=ppp0", "BYTES_RCVD=1000"});
  EXPECT_EQ(ipdown(), 1);
  EXPECT_EQ(get("ppp_byte_in"), "<unset>");
  EXPECT_EQ(get("ppp_byte_stamp"), "<unset>");
}

// An event that meets a running action waits for it on the virtual clock and is then handled in
// full. The wait has a limit, after which the event is handled all the same, since pppd reports a
// link's end only once.
TEST_F(PppEvents, AnEventWaitsForAnotherActionAndIsNeverDropped) {
  as_proto("pppoe");
  busy_until(3000);
  session();
  EXPECT_EQ(ipup(), 0);
  // The clock moves by the event's own sleeps, so reaching 3000 shows that it waited the action
  // out.
  EXPECT_GE(w->clock_ms, 3000u);
  EXPECT_EQ(get("wanup"), "1");
  EXPECT_EQ(get("wan_ipaddr"), "203.0.113.10");
  EXPECT_FALSE(logged("handled anyway"));

  // One that does not end holds the link-down up for a while only.
  busy_until(UINT64_MAX);
  uint64_t before = w->clock_ms;
  ppp({"IFNAME=ppp0"});
  EXPECT_EQ(ipdown(), 1);
  // The limit on the wait, with some room: at most 11 seconds of virtual time for the whole
  // link-down.
  EXPECT_LE(w->clock_ms - before, 11000u);
  EXPECT_TRUE(logged("another service action still runs: ipdown handled anyway"));
  EXPECT_EQ(get("wanup"), "0");
  EXPECT_FALSE(w->exists("/tmp/ppp/link"));
}

// The two-link client reached its dial: the placeholder until the PPP links land, the client
// once they have.
bool dialled(const std::vector<std::string>& trace) {
  // The placeholder's text may stand anywhere in its line, while the client's start must begin
  // one.
  for (const std::string& l : trace)
    if (l.find("dial_pppoecd: not built yet") != std::string::npos ||
        l.rfind("spawn pppoecd", 0) == 0)
      return true;
  return false;
}

// disconnected_pppoe LINK ends the link's old client, clears what the link had stored, rewrites
// the name servers and dials again. It does so only for link 0 or 1, with demand dialling on and
// no other action pending.
TEST_F(PppEvents, LostPppoeLinkIsDialledAgain) {
  nvram_set("wan_proto", "pppoe");
  for (int link : {0, 1}) {
    SCOPED_TRACE(link);
    // Two naming schemes meet here: link 0 has no suffix in ppp_demand, wan_get_dns and the link
    // file, while pppoe_pid and pppoe_ifname carry the number for both links.
    std::string sfx = link == 1 ? "_1" : "";
    std::string linkfile = link == 1 ? "/tmp/ppp/link_1" : "/tmp/ppp/link";
    reset();
    nvram_set("wan_proto", "pppoe");
    int pid = w->add_process("pppoecd");
    nvram_set(("ppp_demand" + sfx).c_str(), "1");
    nvram_set(("pppoe_pid" + std::to_string(link)).c_str(), std::to_string(pid).c_str());
    nvram_set(("pppoe_ifname" + std::to_string(link)).c_str(), "ppp0");
    nvram_set(("wan_get_dns" + sfx).c_str(), "198.51.100.53");
    put(linkfile, "ppp0");
    EXPECT_EQ(run({"disconnected_pppoe", std::to_string(link)}), 0);
    // One SIGTERM and nothing else, so the client can end its session itself.
    EXPECT_EQ(w->find_process(pid)->signals, (std::vector<int>{15}));
    EXPECT_FALSE(w->exists(linkfile.c_str()));
    EXPECT_TRUE(traced("nvram unset pppoe_ifname" + std::to_string(link)));
    EXPECT_EQ(get(("wan_get_dns" + sfx).c_str()), "");
    EXPECT_TRUE(dialled(w->lines));
    EXPECT_TRUE(traced("write /tmp/resolv.dnsmasq"));
  }

  // Nothing while another action runs, for a link that is not demand-dialled, or for a link
  // that is none.
  struct row {
    const char* name;
    std::vector<std::string> args;
    const char* demand;
    const char* action;
  };
  // Each row breaks one condition and leaves the rest fit for a redial. The status is 0
  // throughout, so only the missing signal, the kept link file and the missing dial show that
  // nothing was done.
  const row rows[] = {
      {"another action", {"disconnected_pppoe", "0"}, "1", "start_pppoe"},
      {"not demand-dialled", {"disconnected_pppoe", "0"}, "0", ""},
      {"link 2", {"disconnected_pppoe", "2"}, "1", ""},
      {"no link", {"disconnected_pppoe"}, "1", ""},
      {"a link that is no number", {"disconnected_pppoe", "0; reboot"}, "1", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    reset();
    int pid = w->add_process("pppoecd");
    nvram_set("ppp_demand", r.demand);
    nvram_set("action_service", r.action);
    // The pid of a real pppoecd, so the empty signal list below means that the command held back
    // and not that it had no target.
    nvram_set("pppoe_pid0", std::to_string(pid).c_str());
    put("/tmp/ppp/link", "ppp0");
    EXPECT_EQ(run(r.args), 0);
    EXPECT_TRUE(w->find_process(pid)->signals.empty());
    EXPECT_TRUE(w->exists("/tmp/ppp/link"));
    EXPECT_FALSE(dialled(w->lines));
  }

  // A pid that names no pppoecd is not signalled; the link is still dialled again.
  for (const char* stale : {"httpd", "none"}) {
    SCOPED_TRACE(stale);
    reset();
    int other = w->add_process("httpd");
    nvram_set("ppp_demand", "1");
    // One stale pid belongs to another program, the other to no process of this test. The string
    // made by to_string lives until the end of the whole expression, so its c_str() is still good
    // during the call.
    nvram_set("pppoe_pid0", std::string(stale) == "none" ? "4000" : std::to_string(other).c_str());
    EXPECT_EQ(run({"disconnected_pppoe", "0"}), 0);
    EXPECT_TRUE(w->find_process(other)->signals.empty());
    EXPECT_TRUE(w->trace_of("kill").empty());
    EXPECT_TRUE(logged("is no running pppoecd: not signalled"));
    EXPECT_TRUE(dialled(w->lines));
  }
}

// hb_connect takes a port, an interface and the server's address. A login records the interface in
// the link file, completes the WAN and then opens the port to that one server; any bad argument
// stops it before the first of these steps.
TEST_F(PppEvents, HeartbeatLoginCompletesTheWanAndLetsTheServerIn) {
  nvram_set("wan_proto", "heartbeat");
  nvram_set("wan_ipaddr", "192.0.2.20");
  nvram_set("wan_gateway", "192.0.2.1");
  w->on_command({"iptables", "-C"}, 1);
  // A login that was handled ends with 1, a refused one with 22.
  EXPECT_EQ(run({"hb_connect", "5050", "ixp1", "192.0.2.5"}), 1);
  EXPECT_TRUE(logged("The user has been logged in successfully"));
  EXPECT_EQ(file("/tmp/ppp/link"), "ixp1");
  EXPECT_TRUE(completed());
  EXPECT_EQ(get("wanup"), "1");
  // Narrowed to the server's address, the WAN's own address and the one UDP port.
  const std::string rule = "INPUT -i ixp1 -p udp -s 192.0.2.5 -d 192.0.2.20 --dport 5050 -j ACCEPT";
  expect_in_order({"nvram set wanup=1", "exec iptables -C " + rule + " >/dev/null",
                   "exec iptables -I " + rule});
  // A reconnect finds its rule there.
  w->lines.clear();
  w->on_command({"iptables", "-C"}, 0);
  EXPECT_EQ(run({"hb_connect", "5050", "ixp1", "192.0.2.5"}), 1);
  // The first login's entry is still there, as no logout came between, and the name is appended
  // again.
  EXPECT_EQ(file("/tmp/ppp/link"), "ixp1ixp1");
  EXPECT_TRUE(w->trace_of("exec iptables -I").empty());

  const std::vector<std::vector<std::string>> refused = {
      {"hb_connect"},
      {"hb_connect", "5050", "ixp1"},
      {"hb_connect", "0", "ixp1", "192.0.2.5"},
      {"hb_connect", "65536", "ixp1", "192.0.2.5"},
      {"hb_connect", "5050 -j DROP", "ixp1", "192.0.2.5"},
      {"hb_connect", "5050", "ixp1", "192.0.2.0/0"},
      {"hb_connect", "5050", "ixp1\nservice x", "192.0.2.5"},
      {"hb_connect", "5050", "", "192.0.2.5"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args.size() > 1 ? args[1] : "no arguments");
    w->lines.clear();
    w->log.clear();
    // Left by the logins above or by nothing; it has to go, or the check that no link file was
    // made would fail.
    std::filesystem::remove(root + "/tmp/ppp/link");
    EXPECT_EQ(run(args), 22);
    EXPECT_TRUE(logged("hb_connect wants a port, a name and a server address: ignored"));
    EXPECT_FALSE(logged("logged in"));
    EXPECT_FALSE(w->exists("/tmp/ppp/link"));
    EXPECT_TRUE(w->trace_of("exec iptables").empty());
  }
}

// A logout removes the link file in each case. Only the flag "1" leaves wanup alone; "0" and no
// flag at all both bring the WAN down.
TEST_F(PppEvents, HeartbeatLogoutStopsTheWanUnlessAskedNotTo) {
  nvram_set("wan_proto", "heartbeat");
  // The cast gives the list a single element type; a bare nullptr beside the strings would not
  // compile.
  for (const char* flag : {"1", "0", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(flag != nullptr ? flag : "no flag");
    nvram_set("wanup", "1");
    put("/tmp/ppp/link", "ixp1");
    w->lines.clear();
    w->log.clear();
    std::vector<std::string> args{"hb_disconnect"};
    if (flag != nullptr) args.push_back(flag);
    EXPECT_EQ(run(args), 0);
    EXPECT_TRUE(logged("The user has been logged out"));
    EXPECT_FALSE(w->exists("/tmp/ppp/link"));
    bool keep = flag != nullptr && std::string(flag) == "1";
    EXPECT_EQ(get("wanup"), keep ? "1" : "0");
    // Besides the value, the trace must show no store of 0, so a wanup set to 0 and back to 1
    // would fail here.
    EXPECT_EQ(traced("nvram set wanup=0"), !keep);
  }
}

}  // namespace
