// The DHCP client's events: udhcpc runs /tmp/dhcpc (the WAN) or /tmp/dhcpc_tv (IPTV), links to
// this program, with the event as the argument and the lease in the environment. Every value of
// the lease is checked as what it claims to be before it reaches a key, a file or a route.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/process.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/world/world.h"
#include "wan/internal.h"
#include "wan/wan.h"

namespace {

using namespace wan;

constexpr const char* kEventTag = "dhcpc";
constexpr const char* kRouteFile = "/tmp/udhcpstaticroutes";
constexpr const char* kTvRouteFile = "/tmp/tvrouting";

std::string env(const char* name) {
  const char* v = getenv(name);
  std::string s = v != nullptr ? v : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The lease as udhcpc hands it over; a value that is not what it claims is logged and counts
// as not given.
struct lease {
  std::string iface, ip, mask, router, dns, domain, routes;
  long long seconds = -1;
  bool has_router = false, has_dns = false, has_domain = false;
};

void refuse(const char* var, const std::string& value, const char* what) {
  setting_refused(kEventTag, std::string("lease ") + var, value, what);
}

lease read_lease() {
  lease l;
  std::string v = env("interface");
  if (ifname_valid(v.c_str()) && v[0] != '-')
    l.iface = v;
  else if (!v.empty())
    refuse("interface", v, "no interface name");
  v = env("ip");
  if (is_ipv4(v) && v != "0.0.0.0")
    l.ip = v;
  else if (!v.empty())
    refuse("ip", v, "no IPv4 address");
  v = env("subnet");
  if (is_ipv4(v) && getmask(v.c_str()) >= 0)
    l.mask = v;
  else if (!v.empty())
    refuse("subnet", v, "no netmask");
  if (getenv("router") != nullptr) {
    l.has_router = true;
    // Several routers may be named; the first usable one is the gateway.
    std::string routers = env("router");
    for (std::string_view w : words(routers, " \t")) {
      std::string r(w);
      if (is_ipv4(r) && r != "0.0.0.0") {
        l.router = r;
        break;
      }
      refuse("router", r, "no IPv4 address");
    }
  }
  if (getenv("dns") != nullptr) {
    l.has_dns = true;
    std::string servers = env("dns");
    for (std::string_view w : words(servers, " \t")) {
      std::string d(w);
      if (!is_ipv4(d) && !is_ipv6(d)) {
        refuse("dns", d, "no address");
        continue;
      }
      if (!l.dns.empty()) l.dns += ' ';
      l.dns += d;
    }
  }
  if (getenv("domain") != nullptr) {
    v = env("domain");
    l.has_domain = v.empty() || is_domain_name(v);
    if (l.has_domain)
      l.domain = v;
    else
      refuse("domain", v, "no domain name");
  }
  v = env("lease");
  if (!v.empty() && !parse_number(v, 0, 4294967295LL, &l.seconds)) refuse("lease", v, "no number");
  l.routes = env("staticroutes");
  if (l.routes.empty()) l.routes = env("msstaticroutes");
  return l;
}

// Stores value under key; true when that changed the stored value.
bool store(const char* key, const std::string& value) {
  if (nvram_safe_get(key) == value) return false;
  nvram_set(key, value);
  return true;
}

// What a lease changed.
struct changes {
  int count = 0;
  bool dns = false;
};

// The lease into the state keys. A plain WAN's lease is the WAN's address; an underlay's is
// kept in keys of its own (wan_ipaddr_buf, wan_netmask_buf, wan_gateway_buf), because the PPP
// link over it owns wan_ipaddr, wan_gateway and wan_get_dns while it is up.
changes store_lease(const lease& l) {
  changes c;
  bool underlay = dhcp_underlay();
  bool ppp_up = ppp_link_up();
  if (!l.ip.empty()) {
    c.count += store(underlay ? "wan_ipaddr_buf" : "wan_ipaddr", l.ip);
    // PPTP and L2TP keep their tunnel's address elsewhere; dual PPPoE's is wan_ipaddr.
    if (underlay && !(ppp_up && proto_is("pppoe_dual"))) store("wan_ipaddr", l.ip);
  }
  if (!l.mask.empty()) c.count += store(underlay ? "wan_netmask_buf" : "wan_netmask", l.mask);
  if (l.has_router) {
    std::string gw = l.router.empty() ? "0.0.0.0" : l.router;
    c.count += store(underlay ? "wan_gateway_buf" : "wan_gateway", gw);
    if (underlay && !ppp_up) store("wan_gateway", gw);
  }
  if (l.has_dns && (!underlay || !ppp_up)) c.dns = store("wan_get_dns", l.dns);
  if (l.has_domain) c.count += store("wan_get_domain", l.domain);
  if (l.seconds >= 0) {
    store("wan_lease", std::to_string(l.seconds));
    write_lease_expiry(l.seconds);
  }
  return c;
}

// The servers to reach through the underlay: the static ones and those of the lease.
std::vector<std::string> underlay_dns(const lease& l) {
  std::vector<std::string> out;
  for (const setting_entry& e : setting_list(kEventTag, "wan_dns", "")) out.emplace_back(e.text());
  for (std::string_view w : words(l.dns)) out.emplace_back(w);
  std::vector<std::string> v4;
  for (const std::string& s : out)
    if (is_ipv4(s) && std::find(v4.begin(), v4.end(), s) == v4.end()) v4.push_back(s);
  return v4;
}

void tunnel_server_route(const lease& l, const char* name_key, const char* ip_key) {
  std::string server = getIPFromName(nvram_safe_get(name_key));
  if (server != "0.0.0.0") nvram_set(ip_key, server);
  // A host route: the server's address may have host bits under any mask, and the mask of the
  // underlay is not the tunnel's business.
  std::string ip = setting_ipv4(kEventTag, ip_key);
  if (!ip.empty()) add_host_route(ip.c_str(), l.router.c_str(), l.iface.c_str());
}

void underlay_routes(const lease& l) {
  dns_to_resolv();
  for (const std::string& d : underlay_dns(l))
    add_host_route(d.c_str(), l.router.c_str(), l.iface.c_str());
}

void apply_lease(const lease& l) {
  nvram_unset("dhcpc_done");
  if (proto_is("iphone")) stop_process("ipheth-loop", "IPhone Pairing Daemon");
  // The routes of the lease are data: parsed, checked, kept for set_routes.
  std::vector<lease_route> routes = parse_lease_routes(l.routes, "dhcpc");
  std::string old_routes, new_routes;
  world::World& w = world::get();
  w.read_file(kRouteFile, old_routes);
  if (routes.empty()) {
    if (w.exists(kRouteFile)) w.remove(kRouteFile);
  } else {
    write_route_file(kRouteFile, routes, l.iface.c_str());
  }
  w.read_file(kRouteFile, new_routes);

  if (l.iface.empty() || l.ip.empty()) {
    km_loginfo(kEventTag, "a lease without %s: not applied",
               l.iface.empty() ? "an interface" : "an address");
    return;
  }
  changes c = store_lease(l);
  bool underlay = dhcp_underlay();
  if (c.count == 0) {
    // Only the name servers changed: the resolver files follow, nothing else has to.
    if (c.dns) {
      dns_to_resolv();
      reload_process("dnsmasq");
    }
    if (old_routes != new_routes) apply_route_file(kRouteFile);
    return;
  }

  stop_firewall();
  std::string mask = underlay ? nvram_safe_get("wan_netmask_buf") : nvram_safe_get("wan_netmask");
  if (!is_ipv4(mask)) mask.clear();
  ifconfig(l.iface.c_str(), world::IFF_UP_RUNNING, l.ip.c_str(), mask.c_str());

  if (proto_is("heartbeat")) {
    delete_default_routes(l.iface.c_str());
    replace_default_route(l.iface.c_str(), nvram_safe_get("wan_gateway"));
    dns_to_resolv();
    start_firewall();
    stop_wland();
    start_wland();
    start_heartbeat(0);
    apply_route_file(kRouteFile);
  } else if (underlay && proto_is("pptp")) {
    underlay_routes(l);
    replace_default_route(l.iface.c_str(), l.router.c_str());
    tunnel_server_route(l, "pptp_server_name", "pptp_server_ip");
    apply_route_file(kRouteFile);
  } else if (underlay && proto_is("l2tp")) {
    underlay_routes(l);
    tunnel_server_route(l, "l2tp_server_name", "l2tp_server_ip");
    // The peer of an earlier tunnel.
    std::string old_peer = setting_ipv4(kEventTag, "wan_gateway");
    if (!old_peer.empty() && old_peer != l.router)
      del_host_route(old_peer.c_str(), nullptr, nullptr);
    apply_route_file(kRouteFile);
    start_firewall();
    start_l2tp(0);
  } else if (underlay) {
    dns_to_resolv();
    apply_route_file(kRouteFile);
    start_firewall();
    dial_pppoe_dual(0);
  } else {
    wan_done(l.iface.c_str());
  }
  nvram_set("dhcpc_done", "1");
}

void deconfig(const lease& l) {
  if (!l.iface.empty()) ifconfig(l.iface.c_str(), world::IFF_UP_RUNNING, "0.0.0.0", nullptr);
  write_lease_expiry(0);
  nvram_set("wan_lease", "0");
  bool underlay = dhcp_underlay();
  if (underlay) forget_underlay_lease();
  // A PPP link over the underlay keeps its own state until its own link-down.
  if (!underlay || !ppp_link_up()) {
    for (const char* key : {"wan_ipaddr", "wan_netmask", "wan_gateway"}) nvram_set(key, "0.0.0.0");
    nvram_set("wan_get_dns", "");
    // The lease is gone, and with it the WAN.
    nvram_set("wanup", "0");
  }
  world::World& w = world::get();
  for (const char* f : {"/tmp/get_lease_time", "/tmp/lease_time"})
    if (w.exists(f)) w.remove(f);
}

void update(const lease& l) {
  changes c = store_lease(l);
  if (c.count > 0 || c.dns) set_host_domain_name();
}

void wait_if_busy(const char* event) {
  // An event is never dropped: a lost "bound" would leave the WAN without its address.
  if (!wait_for_service_action())
    km_loginfo(kEventTag, "another service action still runs: %s handled anyway", event);
}

}  // namespace

namespace wan {
void forget_underlay_lease() {
  for (const char* key : {"wan_ipaddr_buf", "wan_netmask_buf", "wan_gateway_buf"})
    if (nvram_exists(key)) nvram_unset(key);
}
}  // namespace wan

void write_lease_expiry(long long seconds) {
  std::string text = std::to_string(static_cast<long long>(uptime_seconds()) + seconds);
  if (world::get().write_file("/tmp/udhcpc.expires", text, 0644) != 0)
    perror("/tmp/udhcpc.expires");
}

int dhcpc_main(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return 22;
  const char* ev = argv[1];
  struct event {
    const char* word;
    const char* step;
  };
  static const event events[] = {{"deconfig", "dhcpc deconfig"},
                                 {"bound", "dhcpc bound"},
                                 {"renew", "dhcpc renew"},
                                 {"update", "dhcpc update"},
                                 {"mbim", "dhcpc renew"}};
  const event* e = nullptr;
  for (const event& x : events)
    if (strstr(ev, x.word) != nullptr) {
      e = &x;
      break;
    }
  if (e == nullptr) return 22;
  airbag_setpostinfo(e->step);
  wait_if_busy(e->word);
  lease l = read_lease();
  if (strcmp(e->word, "deconfig") == 0) {
    deconfig(l);
  } else if (strcmp(e->word, "update") == 0) {
    update(l);
  } else if (strcmp(e->word, "mbim") == 0) {
    stop_firewall();
    wan_done(wan_ifname().c_str());
    nvram_set("dhcpc_done", "1");
  } else {
    apply_lease(l);
  }
  return 0;
}

int dhcpc_tv_main(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return 22;
  const char* ev = argv[1];
  if (strstr(ev, "deconfig") != nullptr) return 0;
  if (strstr(ev, "bound") == nullptr && strstr(ev, "renew") == nullptr &&
      strstr(ev, "update") == nullptr)
    return 22;
  lease l = read_lease();
  if (l.iface.empty() || l.ip.empty() || l.mask.empty()) {
    km_loginfo(kEventTag, "IPTV lease without interface, address or netmask: not applied");
    return 0;
  }
  nvram_set("tvnicaddr", l.ip);
  // The kernel gives the address its broadcast from the mask, as "broadcast" would.
  ifconfig(l.iface.c_str(), world::IFF_UP_RUNNING, l.ip.c_str(), l.mask.c_str());
  std::vector<lease_route> routes = parse_lease_routes(l.routes, "dhcpc_tv");
  world::World& w = world::get();
  if (routes.empty()) {
    if (w.exists(kTvRouteFile)) w.remove(kTvRouteFile);
    return 0;
  }
  if (write_route_file(kTvRouteFile, routes, l.iface.c_str()) == 0) apply_route_file(kTvRouteFile);
  return 0;
}
