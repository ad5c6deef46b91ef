// The WAN's completion once a connection has its address (wan_done), its tear-down (stop_wan),
// the WAN services, and the checkwanip query.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/dispatcher.h"
#include "core/hooks.h"
#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "lan/bridges.h"
#include "platform/world/world.h"
#include "wan/internal.h"
#include "wan/wan.h"

using namespace wan;

namespace {

// Holds one line, address with prefix length and then the interface, such as "2001:db8::1/64 br0".
// wan_ipv6 writes it and drop_lan_ipv6_address reads it back.
constexpr const char* kLanV6File = "/tmp/.ipv6_lan_addr";

// Rows restarted by name, in their order; each one reaches its placeholder until it is built.
enum row_op { kStart, kStop, kRestart };
struct row_step {
  const char* row;
  row_op op;
};

void run_steps(const row_step* steps, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const row_step& s = steps[i];
    if (s.op == kStart)
      service_start(s.row);
    else if (s.op == kStop)
      service_stop(s.row);
    else
      service_restart(s.row);
  }
}

// Takes the row count from the array type, so a table can grow without a count to keep in step.
template <size_t N>
void run_steps(const row_step (&steps)[N]) {
  run_steps(steps, N);
}

// upnpd is stopped before zebra restarts and comes back after it, so it does not run across the
// change.
constexpr row_step kRoutingDaemons[] = {
    {"upnpd", kStop},  {"zebra", kStop}, {"zebra", kStart},
    {"upnpd", kStart}, {"wland", kStop}, {"wland", kStart},
};

// Run late in wan_done, when routes and resolver files are already in place for the services
// started here.
constexpr row_step kWanDependent[] = {
    {"dnsmasq", kRestart},
    {"openvpn_wandone", kStop},
    {"openvpn", kStart},
    {"openvpnserverwan", kStop},
    {"openvpnserverwan", kStart},
    {"dhcpfwd", kStop},
    {"dhcpfwd", kStart},
    {"ipvs", kStop},
    {"ipvs", kStart},
    {"speedchecker", kStop},
    {"speedchecker", kStart},
    {"radvd", kStop},
    {"radvd", kStart},
};

// Both process_monitor and ddns are down before either starts again; keep the two stops ahead of
// the starts.
constexpr row_step kWanServices[] = {
    {"process_monitor", kStop}, {"ddns", kStop},         {"process_monitor", kStart},
    {"ddns", kStart},           {"speedchecker", kStop}, {"speedchecker", kStart},
};

bool is_ipv6_tunnel_type() {
  const char* t = nvram_safe_get("ipv6_typ");
  return strcmp(t, "ipv6in4") == 0 || strcmp(t, "ipv6to4") == 0 || strcmp(t, "ipv6rd") == 0;
}

// The LAN address a completion gave last is the only one the next takes away: a flush of every
// global address would take those of every other interface too.
void drop_lan_ipv6_address() {
  world::World& w = world::get();
  std::string text;
  if (!w.read_file(kLanV6File, text)) return;
  // Field 0 is the address with its length, field 1 the interface. Only the part before the slash
  // is checked as IPv6, but the removal passes the whole field, since the length belongs to the
  // address being deleted.
  for (const setting_entry& e : setting_list(kTag, kLanV6File, text, " ", "\n")) {
    const char* dev = e.ifname(1);
    std::string addr = e.field(0).substr(0, e.field(0).find('/'));
    in6_addr a;
    if (dev != nullptr && inet_pton(AF_INET6, addr.c_str(), &a) == 1)
      eval_va_silence("ip", "-6", "addr", "del", e.field(0).c_str(), "dev", dev);
  }
  // The record goes even if a removal failed, so the next completion does not try it again.
  w.remove(kLanV6File);
}

// ipv6_addr, else ipv6_prefix with 1 as its last group; "" when neither is an IPv6 address.
std::string lan_ipv6_address() {
  in6_addr a;
  const char* addr = nvram_safe_get("ipv6_addr");
  const char* prefix = nvram_safe_get("ipv6_prefix");
  if (*addr != '\0') {
    // A malformed ipv6_addr ends the search; ipv6_prefix is consulted only when ipv6_addr is
    // empty.
    if (inet_pton(AF_INET6, addr, &a) != 1) {
      setting_refused(kTag, "ipv6_addr", addr, "no IPv6 address");
      return {};
    }
  } else if (*prefix != '\0') {
    if (inet_pton(AF_INET6, prefix, &a) != 1) {
      setting_refused(kTag, "ipv6_prefix", prefix, "no IPv6 prefix");
      return {};
    }
    // Replaces the last 16 bits and keeps the rest: 2001:db8:1:: becomes 2001:db8:1::1.
    a.s6_addr[14] = 0;
    a.s6_addr[15] = 1;
  } else {
    return {};
  }
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return buf;
}

void accept_ra(const char* dev) {
  if (!ifname_valid(dev)) return;
  // The value 2 accepts router advertisements even while forwarding is on; with 1 a Linux router
  // ignores them.
  writeprocsysnet(("ipv6/conf/" + std::string(dev) + "/accept_ra").c_str(), "2");
}

void ipv6_default_route(const char* dev) {
  if (ifname_valid(dev))
    eval_va("ip", "-6", "route", "replace", "::/0", "dev", dev, "metric", "2048");
}

void wan_ipv6(const char* ifname) {
  if (nvram_match("ipv6_enable", "0")) return;
  // Comes before the type is looked at, so a change of ipv6_typ does not leave the previous LAN
  // address behind.
  drop_lan_ipv6_address();
  std::string lan = setting_ifname(kTag, "lan_ifname");
  // With the WAN disabled, IPv6 routing goes over the LAN interface.
  const char* dev = proto_is("disabled") ? lan.c_str() : ifname;
  const char* typ = nvram_safe_get("ipv6_typ");
  if (strcmp(typ, "ipv6native") == 0) {
    accept_ra(dev);
    std::string addr = lan_ipv6_address();
    if (!addr.empty() && !lan.empty()) {
      long long len = setting_number(kTag, "ipv6_pf_len", 0, 128, 0);
      // A length of 0 stands for 64, so 2001:db8::1 is added as 2001:db8::1/64.
      std::string cidr = addr + "/" + std::to_string(len == 0 ? 64 : len);
      // Recorded only when the add succeeded: an address this call did not add must not be removed
      // by the next one.
      if (eval_va("ip", "-6", "addr", "add", cidr.c_str(), "dev", lan.c_str()) == 0)
        world::get().write_file(kLanV6File, cidr + " " + lan + "\n", 0644);
    }
    ipv6_default_route(dev);
  } else if (strcmp(typ, "ipv6pd") == 0) {
    accept_ra(ifname);
    // No LAN address is set in this branch; the DHCPv6 client is restarted instead, after
    // advertisements are accepted on the WAN interface.
    service_stop("dhcp6c");
    service_start("dhcp6c");
    ipv6_default_route(dev);
  } else if (strcmp(typ, "ipv6in4") == 0) {
    remove_ipv6_tunnel(ifname);
    setup_ipv6in4_tunnel(ifname);
  }
  service_stop("dhcp6s");
  service_start("dhcp6s");
}

// Gives network byte order, which suits masking and comparing for equality but not ordering. Text
// that does not parse gives 0.
uint32_t ipv4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// A WAN address inside the LAN's network (or the LAN inside the WAN's) breaks routing: the
// board shows it.
void warn_address_overlap() {
  std::string wan_ip = get_wan_ipaddr();
  if (wan_ip == "0.0.0.0" || !is_ipv4(wan_ip) || proto_is("disabled")) return;
  std::string wan_mask = setting_ipv4(kTag, "wan_netmask");
  std::string lan_ip = setting_ipv4(kTag, "lan_ipaddr");
  std::string lan_mask = setting_ipv4(kTag, "lan_netmask");
  if (lan_ip.empty()) return;
  uint32_t w = ipv4(wan_ip.c_str()), l = ipv4(lan_ip.c_str());
  bool overlap = false;
  for (const std::string& m : {lan_mask, wan_mask})
    if (!m.empty() && (w & ipv4(m.c_str())) == (l & ipv4(m.c_str()))) overlap = true;
  if (overlap) eval_va("ledtool", "5");
}

void pptp_custom_ipup() {
  if (nvram_empty("pptp_customipup")) return;
  world::World& w = world::get();
  make_ppp_dir();
  // The owner's own script: running it is what the setting asks for.
  if (writenvram("pptp_customipup", "/tmp/ppp/sh_pptp_customipup") != 0) return;
  // The execute bit is needed because the file is run directly by its path.
  w.chmod("/tmp/ppp/sh_pptp_customipup", 0744);
  eval_va("/tmp/ppp/sh_pptp_customipup");
}

void tunnel_update() {
  std::string url = setting_line(kTag, "ipv6_tun_upd_url");
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    if (!url.empty()) setting_refused(kTag, "ipv6_tun_upd_url", url, "no http or https URL");
    return;
  }
  // A broker that does not answer must not hold the WAN's completion up.
  const char* argv[] = {"wget", "-T", "10", "-O", "/tmp/tunnelstat", url.c_str(), nullptr};
  _evalpid(argv, nullptr, 15, nullptr);
}

}  // namespace

// The order matters: routes come first, then resolver files and IPv6, then the services that
// depend on them, and wanup last. Test mode or a bad interface name returns before anything is
// touched, so wanup keeps its value.
void wan_done(const char* ifname) {
  if (nvram_matchi("wan_testmode", 1)) {
    fprintf(stderr, "[WAN IF] testmode: skipping wan_done\n");
    return;
  }
  if (ifname == nullptr || !ifname_valid(ifname)) {
    km_loginfo(kTag, "wan_done: \"%s\" is no interface name", ifname ? ifname : "");
    return;
  }
  const bool disabled = proto_is("disabled");

  // The routes of the connection's interface give way to its default route.
  std::string port = wan_ifname();
  if (proto_is("l2tp") && !port.empty()) delete_default_routes(port.c_str());
  // PPTP takes its gateway from pptp_get_ip, because wan_gateway belongs to the network under the
  // tunnel; its host route is removed further down.
  const char* gw_key = proto_is("pptp") ? "pptp_get_ip" : "wan_gateway";
  std::string gateway = disabled ? "" : setting_ipv4(kTag, gw_key);
  bool has_gateway = !gateway.empty() && gateway != "0.0.0.0";
  delete_default_routes(ifname, has_gateway ? gateway.c_str() : nullptr);
  // With a second PPPoE link up, its default routes are removed too, leaving the default to the
  // interface being completed.
  if ((proto_is("pppoe") || proto_is("pppoe_dual")) && check_wan_link(1)) {
    std::string second = setting_ifname(kTag, "wan_ifname_1");
    if (!second.empty()) delete_default_routes(second.c_str());
  }
  if (has_gateway) {
    // A demand-dialled link may still be coming up.
    bool retry = (proto_is("pppoe") || proto_is("pppoa") || proto_is("pppoe_dual")) &&
                 nvram_matchi("ppp_demand", 1);
    // A demand-dialled link gets six attempts with a second between them, so at most five seconds
    // of sleep; others get one. Failing them all does not stop the completion.
    for (int i = 0; i < (retry ? 6 : 1); ++i) {
      if (i > 0) world::get().sleep_ms(1000);
      if (replace_default_route(ifname, gateway.c_str()) == 0) break;
    }
  }

  // Has to be read before wan_iface is overwritten with wan_ifname further down: the host routes
  // here belong to the interface recorded until now.
  std::string iface = setting_ifname(kTag, "wan_iface");
  if (proto_is("pptp")) {
    del_host_route(nvram_safe_get("wan_gateway"), nullptr, iface.c_str());
    del_host_route(nvram_safe_get("pptp_server_ip"), nullptr, iface.c_str());
    add_host_route(nvram_safe_get("pptp_get_ip"), nullptr, iface.c_str());
  } else if (proto_is("l2tp")) {
    del_host_route(nvram_safe_get("wan_gateway"), nullptr, iface.c_str());
    add_host_route(nvram_safe_get("l2tp_get_ip"), nullptr, iface.c_str());
    // The tunnel's server needs a route of its own through the port, or the tunnel's packets would
    // follow the default route into the tunnel.
    if (nvram_matchi("l2tp_use_dhcp", 1))
      add_host_route(nvram_safe_get("l2tp_server_ip"), nvram_safe_get("wan_gateway_buf"),
                     port.c_str());
  }

  // Has to precede the kWanDependent steps, which restart dnsmasq.
  dns_to_resolv();
  wan_ipv6(ifname);
  set_routes();
  run_steps(kRoutingDaemons);
  if (proto_is("pptp")) pptp_custom_ipup();
  std::string lan = setting_ifname(kTag, "lan_ifname");
  if (!lan.empty()) br_set_stp_state(lan.c_str(), getBridgeSTP(lan.c_str()));
  warn_address_overlap();
  run_hook_scripts(".ipup");

  // The value 1 is also what stop_wan sets. A disabled WAN stays at it, any other type goes on to
  // 0.
  led_control(4, 1);
  if (!disabled) {
    led_control(4, 0);
    km_loginfo("wan", "WAN is up. IP: %s", get_wan_ipaddr());
    if (proto_is("3g")) {
      stop_redial();
      start_redial();
    }
  }
  char up[16];
  snprintf(up, sizeof up, "%u", uptime_seconds());
  world::get().write_file("/tmp/.wanuptime", up, 0644);
  nvram_set("wan_iface", nvram_safe_get("wan_ifname"));

  run_steps(kWanDependent);
  if ((!nvram_matchi("dtag_vlan8", 1) && !nvram_matchi("dtag_bng", 1)) ||
      nvram_matchi("wan_vdsl", 0))
    stop_igmprt();
  start_igmprt();
  start_duallink();
  start_firewall();
  // The broker is contacted only now, when routes and resolver files are there for wget to use.
  // wan_ipv6 has already set the tunnel up once.
  if (nvram_matchi("ipv6_enable", 1) && nvram_match("ipv6_typ", "ipv6in4")) {
    tunnel_update();
    if (nvram_matchi("wshaper_enable", 1)) {
      remove_ipv6_tunnel(ifname);
      setup_ipv6in4_tunnel(ifname);
    }
  }
  start_wan_service();
  // Set after everything else, because for types without a link file check_wan_link takes this
  // value as the link being up.
  nvram_seti("wanup", 1);
}

void start_wan_service() { run_steps(kWanServices); }

// The face is read first, while the link and pppd_pppifname still exist. Every connection type is
// then stopped, whatever wan_proto says, so a link started under a previous setting ends as well.
void stop_wan() {
  char face[16];
  safe_get_wan_face(face);
  nvram_seti("wanup", 0);
  led_control(4, 1);
  world::World& w = world::get();
  if (w.exists("/tmp/.wanuptime")) w.remove("/tmp/.wanuptime");
  stop_openvpnserverwan();
  stop_openvpn_wandone();
  stop_dhcpfwd();
  stop_firewall();
  // Only a tunnel type has a tunnel to remove.
  if (is_ipv6_tunnel_type()) remove_ipv6_tunnel(face);
  stop_pppoe();
  stop_pppoe_dual();
  stop_l2tp();
  stop_dhcpc();
  stop_heartbeat();
  stop_pptp();
  stop_ntpc();
  stop_redial();
  nvram_set("wan_get_dns", "");
  nvram_set("pppd_pppifname", "");
  // Without a WAN the face is the LAN bridge, which is the LAN's to take down.
  std::string lan = nvram_safe_get("lan_ifname");
  if (strcmp(face, "br0") != 0 && face != lan && ifname_valid(face))
    ifconfig(face, 0, nullptr, nullptr);
}

namespace {

// The first global IPv6 address of an interface, from the kernel's list; "" when it has none.
std::string global_ipv6_of(const char* ifname) {
  std::string text;
  if (!world::get().read_file("/proc/net/if_inet6", text)) return {};
  for (const setting_entry& e : setting_list(kTag, "/proc/net/if_inet6", text, " ", "\n")) {
    // "20010db8...0001 02 40 00 80 eth0": address, index, length, scope, flags, name.
    std::vector<std::string> f;
    // The kernel pads its columns with spaces, which split into empty fields; dropping them keeps
    // the name at index 5.
    for (size_t i = 0; i < e.size(); ++i)
      if (!e.field(i).empty()) f.push_back(e.field(i));
    // Scope "00" is global; a link-local address has "20" and is passed over.
    if (f.size() < 6 || f[5] != ifname || f[3] != "00" || f[0].size() != 32) continue;
    in6_addr a;
    // Two hex digits make one byte: "2001" gives 0x20 and 0x01.
    for (int i = 0; i < 16; ++i)
      a.s6_addr[i] = static_cast<uint8_t>(strtoul(f[0].substr(2 * i, 2).c_str(), nullptr, 16));
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    return buf;
  }
  return {};
}

}  // namespace

// Prints one address and returns 0, or prints nothing and returns -1 when the link is down, the
// WAN is disabled or no address is known.
int checkwanip_main(int, char**) {
  if (!check_wan_link(0)) return -1;
  if (proto_is("disabled")) return -1;
  const char* key = proto_is("pptp")   ? "pptp_get_ip"
                    : proto_is("l2tp") ? "l2tp_get_ip"
                                       : "wan_ipaddr";
  std::string addr = nvram_safe_get(key);
  const char* provider = getenv("INADYN_PROVIDER");
  if (provider != nullptr && strstr(provider, "ipv6") != nullptr) {
    char face[16];
    safe_get_wan_face(face);
    const char* typ = nvram_safe_get("ipv6_typ");
    std::string v6;
    if (strcmp(typ, "ipv6native") == 0 || strcmp(typ, "ipv6pd") == 0)
      v6 = global_ipv6_of(face);
    else if (strcmp(typ, "ipv6in4") == 0)
      v6 = global_ipv6_of("ip6tun");
    bool known =
        strcmp(typ, "ipv6native") == 0 || strcmp(typ, "ipv6pd") == 0 || strcmp(typ, "ipv6in4") == 0;
    // For ipv6in4 this falls back from the tunnel interface to the face. If that has no global
    // address either, addr keeps the IPv4 value read above and that is printed.
    if (known && v6.empty()) v6 = global_ipv6_of(face);
    if (known && !v6.empty()) addr = v6;
  }
  if (addr.empty() || addr == "0.0.0.0") return -1;
  printf("%s\n", addr.c_str());
  return 0;
}
