// The DHCP client's events on the recording world: what a bound or a renew changes and what
// follows from it, the underlays of the PPP tunnels, the lease's values checked before use,
// the routes of a lease as data, the loss of a lease, the guard against another action, and
// the IPTV client.
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "tests/unit/wan/wan_fixture.h"
#include "wan/wan.h"

namespace {

// Runs the DHCP client's program against a recorded system and judges an event by what it leaves
// behind: nvram keys, files, log lines and the ordered trace of commands. A test sets the lease's
// variables with plain_lease() or lease(), fires event(), then reads the results back. State lives
// on between events, so a renew is judged against the bound before it; the tables call reset() to
// start each row afresh. bound_once() supplies that earlier bound and empties trace and log, so
// that later checks see only what the event under test did.
class DhcpEvents : public WanTest {
 protected:
  // The state a first lease left.
  void bound_once() {
    plain_lease();
    ASSERT_EQ(event("bound"), 0);
    ASSERT_TRUE(completed());
    // Without this, applied() would still match the address line of the first lease and every
    // later event would seem to reconfigure the interface.
    w->lines.clear();
    w->log.clear();
  }
  // The space after ixp1 keeps a line for ixp1.0008, the IPTV interface, from counting as the
  // WAN's.
  bool applied() const { return traced("ifaddr ixp1 "); }
};

TEST_F(DhcpEvents, FirstLeaseConfiguresTheWanAndCompletesIt) {
  plain_lease();
  EXPECT_EQ(event("bound"), 0);
  EXPECT_EQ(get("wan_ipaddr"), "198.51.100.120");
  EXPECT_EQ(get("wan_netmask"), "255.255.255.0");
  EXPECT_EQ(get("wan_gateway"), "198.51.100.1");
  EXPECT_EQ(get("wan_get_dns"), "198.51.100.1");
  EXPECT_EQ(get("wan_get_domain"), "isp.example");
  EXPECT_EQ(get("wan_lease"), "43200");
  EXPECT_EQ(get("dhcpc_done"), "1");
  EXPECT_EQ(get("wanup"), "1");
  EXPECT_EQ(file("/tmp/udhcpc.expires"), "43200");
  EXPECT_EQ(file("/tmp/resolv.dnsmasq"), "nameserver 198.51.100.1\n");
  // The order matters as much as the lines: address and mask, then the default route, then the
  // resolver file, and the two flags last, so whoever sees dhcpc_done=1 finds the rest in place.
  // The 24 is the length of the resolver line: 10 for "nameserver", a space, 12 for the address
  // and the newline.
  expect_in_order({"ifaddr ixp1 198.51.100.120", "ifmask ixp1 255.255.255.0",
                   "exec ip route replace default via 198.51.100.1 dev ixp1",
                   "write /tmp/resolv.dnsmasq 0644 24", "nvram set wanup=1",
                   "nvram set dhcpc_done=1"});
}

TEST_F(DhcpEvents, RenewCountsWhatChanged) {
  struct row {
    const char* name;
    std::vector<std::string> lease;
    bool applied;        // the interface is configured again and the completion runs
    const char* resolv;  // the upstream servers afterwards
  };
  const std::vector<std::string> same = {
      "interface=ixp1",   "ip=198.51.100.120",  "subnet=255.255.255.0", "router=198.51.100.1",
      "dns=198.51.100.1", "domain=isp.example", "lease=43200"};
  // Swaps in one variable by comparing the names before '='; a name that is not in the base lease
  // would leave it unchanged, and the row would test nothing.
  auto with = [&](const std::string& var) {
    std::vector<std::string> l = same;
    for (std::string& kv : l)
      if (kv.substr(0, kv.find('=')) == var.substr(0, var.find('='))) kv = var;
    return l;
  };
  // Address, mask, router and domain lead to a new set-up. Lease time and name servers are only
  // stored, though new servers still reach the resolver file.
  const row rows[] = {
      {"the same lease", same, false, "nameserver 198.51.100.1\n"},
      {"another address", with("ip=198.51.100.121"), true, "nameserver 198.51.100.1\n"},
      {"another mask", with("subnet=255.255.0.0"), true, "nameserver 198.51.100.1\n"},
      {"another router", with("router=198.51.100.2"), true, "nameserver 198.51.100.1\n"},
      {"another domain", with("domain=other.example"), true, "nameserver 198.51.100.1\n"},
      {"another lease time", with("lease=600"), false, "nameserver 198.51.100.1\n"},
      {"other name servers only", with("dns=198.51.100.53 198.51.100.54"), false,
       "nameserver 198.51.100.53\nnameserver 198.51.100.54\n"},
  };
  // Both events run the same table: a bound that repeats the known lease must be as quiet as a
  // renew.
  for (const char* ev : {"renew", "bound"}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(ev) + ": " + r.name);
      reset();
      bound_once();
      lease(r.lease);
      EXPECT_EQ(event(ev), 0);
      EXPECT_EQ(applied(), r.applied);
      EXPECT_EQ(completed(), r.applied);
      // The first bound left dhcpc_done at 1, so "<unset>" shows that an event which applies
      // nothing does not leave the old flag standing.
      EXPECT_EQ(get("dhcpc_done"), r.applied ? "1" : "<unset>");
      EXPECT_EQ(file("/tmp/resolv.dnsmasq"), r.resolv);
      // Relies on "lease=" staying the seventh entry of every row; substr(6) cuts those six
      // characters, so "lease=600" gives "600".
      EXPECT_EQ(get("wan_lease"), r.lease[6].substr(6));
    }
  }
}

// With a tunnel on top, the DHCP lease serves only the link below it. Its values go to the _buf
// keys, since wan_gateway and wan_get_dns belong to the tunnel once that is up.
TEST_F(DhcpEvents, UnderlayLeaseKeepsToKeysOfItsOwn) {
  struct row {
    const char* proto;
    const char* use_dhcp_key;
    const char* continues;  // the tunnel's daemon the set-up goes on to start
  };
  const row rows[] = {{"pptp", "pptp_use_dhcp", ""},
                      {"l2tp", "l2tp_use_dhcp", "spawn xl2tpd "},
                      {"pppoe_dual", "pptp_use_dhcp", "spawn pppd file /tmp/ppp/options.pppoe"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.proto);
    reset();
    nvram_set("wan_proto", r.proto);
    nvram_set(r.use_dhcp_key, "1");
    // Both servers are given as plain addresses, so the same text is expected back in
    // pptp_server_ip and l2tp_server_ip.
    nvram_set("pptp_server_name", "203.0.113.7");
    nvram_set("l2tp_server_name", "203.0.113.8");
    plain_lease();
    EXPECT_EQ(event("bound"), 0);
    EXPECT_EQ(get("wan_ipaddr_buf"), "198.51.100.120");
    EXPECT_EQ(get("wan_netmask_buf"), "255.255.255.0");
    EXPECT_EQ(get("wan_gateway_buf"), "198.51.100.1");
    EXPECT_EQ(get("wan_ipaddr"), "198.51.100.120") << "the underlay's address, for the dial";
    EXPECT_EQ(get("dhcpc_done"), "1");
    EXPECT_FALSE(completed()) << "the tunnel's link-up completes the WAN";
    if (*r.continues != '\0') {
      EXPECT_TRUE(traced(r.continues));
    }
    if (std::string(r.proto) == "pptp") {
      EXPECT_EQ(get("pptp_server_ip"), "203.0.113.7");
      // A host route: the server's address has host bits under the underlay's mask.
      EXPECT_TRUE(traced("exec ip route replace 203.0.113.7/32 via 198.51.100.1 dev ixp1"));
    }
    if (std::string(r.proto) == "l2tp") {
      EXPECT_EQ(get("l2tp_server_ip"), "203.0.113.8");
      EXPECT_TRUE(traced("exec ip route replace 203.0.113.8/32 via 198.51.100.1 dev ixp1"));
    }

    // The tunnel is up and owns the WAN's keys; a renew of the same underlay lease changes
    // nothing, and another one never touches the tunnel's keys.
    nvram_set("pppd_pppifname", "ppp0");
    // Values from another network than the lease's, so that an overwrite by the underlay shows at
    // once.
    nvram_set("wan_gateway", "10.64.64.1");
    nvram_set("wan_get_dns", "10.64.64.53");
    if (std::string(r.proto) == "pppoe_dual") nvram_set("wan_ipaddr", "10.64.64.2");
    w->lines.clear();
    w->log.clear();
    // The lease's variables are unchanged here while wan_gateway now differs from its router. The
    // renew stays quiet only if the comparison is made with the _buf keys.
    EXPECT_EQ(event("renew"), 0);
    EXPECT_FALSE(applied()) << "no redial at every renew";
    lease({"interface=ixp1", "ip=198.51.100.130", "subnet=255.255.255.0", "router=198.51.100.9",
           "dns=198.51.100.9", "lease=600"});
    EXPECT_EQ(event("renew"), 0);
    EXPECT_TRUE(applied());
    EXPECT_EQ(get("wan_gateway_buf"), "198.51.100.9");
    EXPECT_EQ(get("wan_gateway"), "10.64.64.1");
    EXPECT_EQ(get("wan_get_dns"), "10.64.64.53");
    if (std::string(r.proto) == "pppoe_dual") {
      EXPECT_EQ(get("wan_ipaddr"), "10.64.64.2");
    }
    // The underlay's loss leaves the tunnel's state to the tunnel's own link-down.
    nvram_set("wanup", "1");
    EXPECT_EQ(event("deconfig"), 0);
    EXPECT_EQ(get("wanup"), "1");
    EXPECT_EQ(get("wan_gateway"), "10.64.64.1");
    // The underlay's key is removed outright, while a lost plain lease sets wan_gateway to
    // 0.0.0.0.
    EXPECT_EQ(get("wan_gateway_buf"), "<unset>");
  }
}

TEST_F(DhcpEvents, LeaseValuesAreCheckedBeforeUse) {
  // Each kind of value fails in its own way: router, domain and lease are dropped whole, dns is
  // sifted word by word, and staticroutes is read in pairs. Of the three pairs only the first
  // holds: /40 is longer than an IPv4 prefix can be, and "-x" is no gateway.
  lease({"interface=ixp1", "ip=198.51.100.120", "subnet=255.255.255.0",
         "router=198.51.100.1;reboot", "dns=198.51.100.1 $(reboot) 2001:db8::53",
         "domain=isp.example; nameserver 6.6.6.6", "lease=forever",
         "staticroutes=10.9.0.0/16 198.51.100.1 10.8.0.0/40 198.51.100.1 10.7.0.0/16 -x"});
  EXPECT_EQ(event("bound"), 0);
  EXPECT_EQ(get("wan_gateway"), "0.0.0.0") << "a router that is no address is none";
  EXPECT_EQ(get("wan_get_dns"), "198.51.100.1 2001:db8::53");
  EXPECT_EQ(get("wan_get_domain"), "<unset>");
  EXPECT_EQ(get("wan_lease"), "<unset>");
  for (const char* what : {"lease router holds no IPv4 address (\"198.51.100.1;reboot\")",
                           "lease dns holds no address (\"$(reboot)\")",
                           "lease domain holds no domain name", "lease lease holds no number",
                           "route \"10.8.0.0/40 198.51.100.1\" of the lease is no route",
                           "route \"10.7.0.0/16 -x\" of the lease is no route"})
    EXPECT_TRUE(logged(what)) << what;
  EXPECT_TRUE(w->trace_of("exec ip route replace default").empty());
  EXPECT_EQ(file("/tmp/resolv.conf"), "nameserver 198.51.100.1\nnameserver 2001:db8::53\n");
  // The routes of the lease are data: kept in a file, installed as argument vectors.
  EXPECT_EQ(file("/tmp/udhcpstaticroutes"), "10.9.0.0/16 198.51.100.1 ixp1\n");
  EXPECT_TRUE(traced("exec ip route replace 10.9.0.0/16 via 198.51.100.1 dev ixp1"));
  for (const std::string& l : w->trace_of("shell"))
    EXPECT_EQ(l.find("route"), std::string::npos) << "a route file is never run: " << l;

  // A lease without an address or with an interface that is an option is not applied.
  reset();
  lease({"interface=-x", "ip=198.51.100.120"});
  EXPECT_EQ(event("bound"), 0);
  EXPECT_EQ(get("wan_ipaddr"), "<unset>");
  EXPECT_TRUE(logged("lease interface holds no interface name"));
  lease({"interface=ixp1", "ip=0.0.0.0", "subnet=255.255.255.0"});
  EXPECT_EQ(event("bound"), 0);
  EXPECT_EQ(get("wan_ipaddr"), "<unset>");
  EXPECT_TRUE(logged("lease ip holds no IPv4 address (\"0.0.0.0\")"));
}

TEST_F(DhcpEvents, ALostLeaseTakesTheWanDown) {
  bound_once();
  // Created by hand so that its removal at the end can be seen.
  put("/tmp/lease_time", "1");
  lease({"interface=ixp1"});
  EXPECT_EQ(event("deconfig"), 0);
  EXPECT_EQ(w->ifaces["ixp1"].addr, "0.0.0.0");
  for (const char* k : {"wan_ipaddr", "wan_netmask", "wan_gateway"}) EXPECT_EQ(get(k), "0.0.0.0");
  EXPECT_EQ(get("wan_get_dns"), "");
  EXPECT_EQ(get("wan_lease"), "0");
  EXPECT_EQ(get("wanup"), "0");
  EXPECT_FALSE(w->exists("/tmp/lease_time"));
}

TEST_F(DhcpEvents, EventNamesAndUpdates) {
  // 22 is EINVAL. It answers a call without an event name as well as the names the client does not
  // handle.
  EXPECT_EQ(run_program({"/tmp/dhcpc"}).status, 22);
  for (const char* ev : {"leasefail", "nak", "whatever"}) EXPECT_EQ(event(ev), 22) << ev;
  bound_once();
  // An update stores what it brings and reconfigures nothing.
  lease({"ip=198.51.100.121", "domain=new.example", "lease=60"});
  EXPECT_EQ(event("update"), 0);
  EXPECT_EQ(get("wan_ipaddr"), "198.51.100.121");
  EXPECT_EQ(get("wan_get_domain"), "new.example");
  // The update brought no router, and a variable it does not bring leaves the stored key alone.
  EXPECT_EQ(get("wan_gateway"), "198.51.100.1");
  EXPECT_EQ(file("/tmp/udhcpc.expires"), "60");
  EXPECT_FALSE(applied());
  EXPECT_FALSE(completed());
}

TEST_F(DhcpEvents, AnEventWaitsForAnotherActionAndIsNeverDropped) {
  // Another request notes its action while it runs; it ends after 3 s here.
  int pid = w->add_process("httpd");
  // The wait needs both files: the first names the process that is busy, the stat entry under
  // /proc shows that it still lives.
  put("/tmp/.service_action", std::to_string(pid) + "\n");
  put("/proc/" + std::to_string(pid) + "/stat", std::to_string(pid) + " (httpd) S 1\n");
  struct ctx {
    int pid;
  } c{pid};
  // The hook captures nothing and gets its pid through on_sleep_ctx. Once the recorded clock
  // reaches 3000 ms it removes the stat entry, which ends the other action as far as the waiting
  // event can tell.
  w->on_sleep = [](world::RecordingWorld& rw, void* p) {
    auto* x = static_cast<ctx*>(p);
    if (rw.clock_ms >= 3000)
      std::filesystem::remove(rw.root() + "/proc/" + std::to_string(x->pid) + "/stat");
  };
  w->on_sleep_ctx = &c;
  plain_lease();
  EXPECT_EQ(event("bound"), 0);
  EXPECT_GE(w->clock_ms, 3000u);
  EXPECT_EQ(get("wanup"), "1");
  EXPECT_FALSE(logged("handled anyway"));

  // One that never ends holds the event up for a while only.
  reset();
  // The old hook would remove the stat entry again as soon as the clock stood at 3 s, and the
  // limit on the wait would never be reached.
  w->on_sleep = nullptr;
  put("/proc/" + std::to_string(pid) + "/stat", std::to_string(pid) + " (httpd) S 1\n");
  uint64_t before = w->clock_ms;
  plain_lease();
  EXPECT_EQ(event("bound"), 0);
  // Measured as a difference, so that time already on the clock does not count against the limit.
  EXPECT_LE(w->clock_ms - before, 11000u);
  EXPECT_TRUE(logged("another service action still runs: bound handled anyway"));
  EXPECT_EQ(get("wan_ipaddr"), "198.51.100.120");
}

TEST_F(DhcpEvents, IptvClientConfiguresItsOwnInterface) {
  w->add_iface("ixp1.0008");
  lease({"interface=ixp1.0008", "ip=10.10.0.5", "subnet=255.255.0.0",
         "staticroutes=239.0.0.0/8 10.10.0.1"});
  // The same events under the program name dhcpc_tv store the address in tvnicaddr and the routes
  // in a file of their own, leaving the WAN's keys alone.
  EXPECT_EQ(event("bound", "dhcpc_tv"), 0);
  EXPECT_EQ(get("tvnicaddr"), "10.10.0.5");
  EXPECT_EQ(w->ifaces["ixp1.0008"].addr, "10.10.0.5");
  EXPECT_EQ(w->ifaces["ixp1.0008"].netmask, "255.255.0.0");
  // The interface is added to each network and gateway pair, so a line of the file holds all that
  // the route command needs.
  EXPECT_EQ(file("/tmp/tvrouting"), "239.0.0.0/8 10.10.0.1 ixp1.0008\n");
  EXPECT_TRUE(traced("exec ip route replace 239.0.0.0/8 via 10.10.0.1 dev ixp1.0008"));
  EXPECT_EQ(get("wan_ipaddr"), "<unset>") << "the WAN's keys are not the side channel's";
  EXPECT_EQ(event("deconfig", "dhcpc_tv"), 0);
  EXPECT_EQ(event("nak", "dhcpc_tv"), 22);
}

}  // namespace
