// The PPP-family branches of the WAN bring-up: PPPoE with its options file and the IPTV VLANs,
// PPPoE over a port that keeps an address of its own, PPTP and L2TP. Dialling, redialling and
// hanging up are the PPP links' (ppp.cpp, ppp_daemons.cpp).
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/process.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/world/world.h"
#include "wan/internal.h"
#include "wan/wan.h"
#include "wireless/wireless.h"

namespace wan {

namespace {

constexpr const char* kPppOptions = "/tmp/ppp/options.pppoe";

// tvnicfrom is removed when pptp_iptv is off, so a value from an earlier bring-up does not linger.
void iptv_marker() {
  if (nvram_matchi("pptp_iptv", 1))
    nvram_set("tvnicfrom", nvram_safe_get("wan_iface"));
  else if (nvram_exists("tvnicfrom"))
    nvram_unset("tvnicfrom");
}

// Only the port's own address is requested here; the callers return without dialling. Name servers
// from an earlier lease are cleared first.
void start_dhcp_underlay(const std::string& port) {
  nvram_set("wan_get_dns", "");
  start_dhcpc(port.c_str());
}

void make_vlan(const std::string& base, const char* id, const std::string& name) {
  if (ifexists(name.c_str())) return;
  // This naming makes vconfig call VLAN 7 of eth0 "eth0.0007", the form iptv_vlans builds. With
  // another scheme the ifconfig below would not find the interface.
  eval_va("vconfig", "set_name_type", "DEV_PLUS_VID");
  eval_va("vconfig", "add", base.c_str(), id);
  ifconfig(name.c_str(), world::IFF_UP_RUNNING, nullptr, nullptr);
}

// The interface PPPoE runs on: the WAN port, or, on VDSL with the provider's tagging, VLAN 7
// of it (with the IPTV client on VLAN 8).
std::string pppoe_nic() {
  std::string wan = wan_ifname();
  std::string v7, v8;
  iptv_vlans(v7, v8);
  if (v7.empty()) return wan;
  // Without VDSL the VLANs of an earlier set-up are taken away and PPPoE runs on the port itself.
  if (!nvram_matchi("wan_vdsl", 1)) {
    remove_iptv_vlans();
    return wan;
  }
  // Cuts the five characters of ".0007", so "eth0.0007" gives "eth0".
  std::string base = v7.substr(0, v7.size() - 5);
  if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("dtag_bng", 0)) {
    make_vlan(base, "8", v8);
    nvram_set("tvnicfrom", v8);
    // The link must exist before the DHCP client starts, since it is passed to the client as its
    // script.
    world::get().symlink("/sbin/rc", "/tmp/dhcpc_tv");
    start_dhcpc(v8.c_str(), kTvPidFile, "/tmp/dhcpc_tv");
  }
  make_vlan(base, "7", v7);
  return v7;
}

}  // namespace

// A port named vlan2 gives eth0.0007 and eth0.0008, and eth1 gives eth1.0007 and eth1.0008. Both
// come back empty when there is no port or the name is not valid; checking v7 is enough, as v8
// differs in one digit.
void iptv_vlans(std::string& v7, std::string& v8) {
  std::string wan = wan_ifname();
  std::string base = wan.rfind("vlan", 0) == 0 ? "eth0" : wan;
  v7 = base + ".0007";
  v8 = base + ".0008";
  if (wan.empty() || !ifname_valid(v7.c_str())) v7.clear(), v8.clear();
}

void remove_iptv_vlans() {
  std::string v7, v8;
  iptv_vlans(v7, v8);
  for (const std::string& v : {v8, v7})
    if (!v.empty() && ifexists(v.c_str())) eval_va("vconfig", "rem", v.c_str());
}

void start_pppoe_link(int status) {
  world::World& w = world::get();
  pppoe_options o;
  o.demand = nvram_matchi("ppp_demand", 1);
  o.idle_seconds = idle_seconds();
  make_ppp_dir();
  // Chosen before the options are written, because pppd learns its interface from that file. This
  // call may also create or remove VLANs.
  o.nic = pppoe_nic();
  write_pppoe_options(o);
  w.symlink("/sbin/rc", "/tmp/ppp/ip-up");
  w.symlink("/sbin/rc", "/tmp/ppp/ip-down");
  for (const char* f : {"/tmp/ppp/log", "/tmp/ppp/connect-log", "/tmp/ppp/set-pppoepid"})
    if (w.exists(f)) w.remove(f);
  stop_dhcpc();
  stop_pptp();
  stop_wan_pppd("PPP daemon");
  start_pppmodules();
  spawn_logged({"pppd", "file", kPppOptions});
  // Without demand dialling the WAN is not completed here. Status 1 is a redial, so the redialler
  // is not started again.
  if (!o.demand) {
    if (status != 1) start_redial();
    return;
  }
  // A demand-dialled link has its interface and addresses before the first packet; pppd names
  // the interface it made in its pid file.
  std::string ifname;
  for (int i = 0; i < 6; ++i) {
    if (wan_pppd(&ifname) > 0 && !ifname.empty() &&
        ifconfig(ifname.c_str(), world::IFF_UP_RUNNING, nullptr, nullptr) == 0)
      break;
    // Clears a name that could not be brought up, so that after the loop an empty name means all
    // six tries failed.
    ifname.clear();
    w.sleep_ms(1000);
  }
  if (ifname.empty()) {
    km_loginfo(kTag, "pppd made no interface for the demand-dialled link: the WAN is not complete");
    return;
  }
  // Must come before wan_done, which reads wan_gateway for the default route.
  if (!store_demand_addresses(ifname.c_str(), "wan_ipaddr", "wan_netmask", "wan_gateway")) return;
  wan_done(ifname.c_str());
  if (nvram_match("action_service", "start_pppoe")) {
    w.sleep_ms(3000);
    start_force_to_dial();
    // The request is used up, so a later bring-up does not force a dial again.
    nvram_unset("action_service");
  }
}

void start_pppoe_dual_link(int status, const std::string& port) {
  iptv_marker();
  if (nvram_matchi("pptp_use_dhcp", 1)) {
    start_dhcp_underlay(port);
    return;
  }
  const char* sta = getSTA();
  std::string under = sta != nullptr ? std::string(sta) : setting_ifname(kTag, "wan_iface");
  std::string ip = setting_ipv4(kTag, "wan_ipaddr_static");
  std::string mask = setting_ipv4(kTag, "wan_netmask_static");
  if (!under.empty()) ifconfig(under.c_str(), world::IFF_UP_RUNNING, ip.c_str(), mask.c_str());
  dns_to_resolv();
  std::string gw = setting_ipv4(kTag, "pptp_wan_gateway_static");
  // The name servers get host routes through the static gateway before its default route is
  // removed, so they stay reachable while the default is left free for the PPP link.
  for (const std::string& d : get_dns_list(0)) add_host_route(d.c_str(), gw.c_str(), under.c_str());
  if (!gw.empty()) del_default_route(gw.c_str(), under.c_str());
  start_firewall();
  dial_pppoe_dual(status);
}

void start_pptp_link(int status, const std::string& port) {
  iptv_marker();
  stop_dhcpc();
  stop_pppoe();
  stop_vpn_modules();
  std::string user = ppp_credential("ppp_username");
  std::string pass = ppp_credential("ppp_passwd");
  // A redial reuses the modules, secrets and forwarding of the first bring-up. If the secrets
  // cannot be written, nothing is dialled.
  if (status != 1) {
    start_pppmodules();
    insmod("gre");
    insmod("pptp");
    write_pptp_options(nvram_safe_get("pptp_server_name"), user.c_str());
    make_ppp_dir();
    if (!write_ppp_secrets(user, pass)) return;
    if (set_ip_forward("1") != 0) perror("/proc/sys/net/ipv4/ip_forward");
  }
  nvram_set("pptp_ifname", port);
  world::World& w = world::get();
  if (nvram_matchi("pptp_use_dhcp", 1)) {
    nvram_set("wan_get_dns", "");
    // Cleared before the client starts; a 1 left from an earlier lease would end the wait below at
    // once.
    if (nvram_exists("dhcpc_done")) nvram_unset("dhcpc_done");
    start_dhcpc(port.c_str());
    // Waits up to a minute for the lease, then continues even without one.
    for (int i = 0; i < 60 && !nvram_matchi("dhcpc_done", 1); ++i) w.sleep_ms(1000);
    stop_dhcpc();
    // Written again because the file made above names pptp_server_name; from here pppd is given
    // pptp_server_ip.
    write_pptp_options(nvram_safe_get("pptp_server_ip"), user.c_str());
  } else {
    resolve_tunnel_server(port, "pptp_server_name", "pptp_wan_gateway", "pptp_server_ip");
  }
  spawn_logged({"pppd", "file", "/tmp/ppp/options.pptp"});
  if (nvram_matchi("ppp_demand", 1)) {
    // A bring-up asked for by action_service dials at once. Otherwise "listen" is started on the
    // LAN interface.
    if (nvram_match("action_service", "start_pptp") ||
        nvram_match("action_service", "start_l2tp")) {
      start_force_to_dial();
      nvram_unset("action_service");
    } else {
      std::string lan = setting_ifname(kTag, "lan_ifname");
      if (!lan.empty()) spawn_logged({"listen", lan.c_str()});
    }
  }
  stop_wland();
  stop_firewall();
  start_firewall();
  start_wland();
}

// With DHCP on the port, start_l2tp is not called here; otherwise it gets the status and does the
// dialling.
void start_l2tp_link(int status, const std::string& port) {
  iptv_marker();
  if (nvram_matchi("l2tp_use_dhcp", 1))
    start_dhcp_underlay(port);
  else
    start_l2tp(status);
}

}  // namespace wan
