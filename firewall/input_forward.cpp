// The filter table's INPUT, OUTPUT and FORWARD rules: what may reach the router from the WAN
// and the LAN, the router's services on the WAN side, extra routed interfaces and guest
// bridges, and the order in which forwarded traffic meets connection tracking, UPnP, the access
// restrictions, VPN pass-through, the port-forward acceptances and the final drop.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "firewall/firewall.h"
#include "firewall/internal.h"

namespace fw {

namespace {

// An isolated segment gets DHCP and DNS from the router and nothing else new.
void isolation_input(const char* i) {
  // The three openings must stand before the drop, because the first rule with a verdict decides.
  // The drop names only NEW, so packets of connections already known are left to the rules around
  // it.
  rule_input("-i %s -p udp --dport 67 -j %s", i, accept_target());
  rule_input("-i %s -p udp --dport 53 -j %s", i, accept_target());
  rule_input("-i %s -p tcp --dport 53 -j %s", i, accept_target());
  rule_input("-i %s -m state --state NEW -j %s", i, drop_target());
}

bool isolated(const std::string& i) { return nvram_nmatch("1", "%s_isolation", i.c_str()); }

// A port from the settings for an opening on the WAN side; 0 (logged) when it is none.
int service_port(const char* key) {
  // Callers take 0 as "write no rule", so a bad port leaves the service closed instead of putting
  // a broken line into the file.
  return static_cast<int>(setting_number(kTag, key, 1, 65535, 0));
}

// Each interface name of a list; unfit names are logged and left out.
template <class F>
void each_ifname(const char* key, F&& f) {
  for (const setting_entry& e : setting_list(kTag, key, ""))
    if (const char* name = e.ifname(0)) f(name);
}

// True when one of the 20 slots has a host or URL list, or a rule whose text begins with $STAT:1
// or $STAT:2; a host list counts even if its rule begins otherwise. forward_rules uses the answer
// to place its ESTABLISHED accept.
bool restrictions_present() {
  for (int i = 1; i <= 20; ++i) {
    if (*nvram_nget("filter_web_host%d", i) != '\0' || *nvram_nget("filter_web_url%d", i) != '\0')
      return true;
    std::string rule = nvram_nget("filter_rule%d", i);
    if (rule.rfind("$STAT:1", 0) == 0 || rule.rfind("$STAT:2", 0) == 0) return true;
  }
  return false;
}

// wk_mode holds one value, so at most one protocol is opened: OSPF by its IP protocol, BGP on TCP
// 179, OLSR on UDP 698. The caller must pass a non-empty interface name.
void routing_protocols_input(const char* wan) {
  const char* accept = accept_target();
  if (nvram_match("wk_mode", "ospf"))
    rule_input("-i %s -p ospf -j %s", wan, accept);
  else if (nvram_match("wk_mode", "bgp"))
    rule_input("-i %s -p tcp --dport 179 -j %s", wan, accept);
  else if (nvram_match("wk_mode", "olsr"))
    rule_input("-i %s -p udp --dport 698 -j %s", wan, accept);
}

// Copes with an empty WAN name by leaving out the port opening; the tunnel rules do not depend on
// it.
void openvpn_input(const char* wan) {
  const char* accept = accept_target();
  const char* proto = nvram_safe_get("openvpn_proto");
  std::string p = proto;
  const char* kind = nullptr;
  // A protocol setting outside these two groups leaves kind null and no port is opened. For
  // example, tcp4-server with port 1194 becomes "-p tcp --dport 1194".
  if (p == "udp" || p == "udp4" || p == "udp6") kind = "udp";
  if (p == "tcp-server" || p == "tcp4-server" || p == "tcp6-server") kind = "tcp";
  if (kind != nullptr && *wan != '\0') {
    int port = service_port("openvpn_port");
    if (port != 0) rule_input("-i %s -p %s --dport %d -j %s", wan, kind, port, accept);
  }
  if (nvram_match("openvpn_tuntap", "tun")) {
    rule_input("-i %s2 -j %s", "tun", accept);
    // This line is appended while INPUT is being written, before forward_rules runs, so it comes
    // ahead of every FORWARD rule written there.
    rule_forward("-i %s2 -j %s", "tun", accept);
  }
}

}  // namespace

// Writes INPUT in matching order: a narrow drop or rate check must come before the broader accept
// it limits, and the last line drops the rest. filter_rules calls it only with the WAN up, the
// filter on and gateway mode. Rules naming the WAN or LAN are skipped when that name is empty,
// since a bare "-i" would make iptables-restore refuse the whole file.
void input_rules(const context& c) {
  const char* accept = accept_target();
  const char* drop = drop_target();
  const bool w = !c.wan.empty();
  const char* wan = c.wan.c_str();
  const char* lan = c.lan.c_str();
  // First, so that replies to the router's own connections pass before any drop below; without it
  // they would fall through to the closing drop.
  rule_input("-m state --state RELATED,ESTABLISHED -j %s", accept);
  if (nvram_matchi("filter_invalid", 1)) rule_input("-m state --state INVALID -j %s", drop);
  if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) {
    std::string tv = setting_ifname(kTag, "tvnicfrom");
    if (!tv.empty()) rule_input("-i %s -j %s", tv.c_str(), accept);
  }
  const bool pptpd = nvram_matchi("pptpd_enable", 1);
  // The jump has to precede the accept for the same port. A packet for which the chain reaches no
  // verdict returns here and goes on to that accept.
  if (w && pptpd && nvram_matchi("limit_pptp", 1))
    rule_input("-i %s -p tcp --dport %d -j logbrute", wan, 1723);
  // A DHCP server's answer to a broadcast request does not match the tracked request, so the
  // ESTABLISHED rule cannot be relied on to let it in.
  if (w && (nvram_match("wan_proto", "dhcp") || nvram_match("wan_proto", "dhcp_auth")))
    rule_input("-i %s -p udp --sport 67 --dport 68 -j %s", wan, accept);
  if (pptpd || nvram_matchi("pptpd_client_enable", 1) || nvram_match("wan_proto", "pptp")) {
    if (w) {
      rule_input("-i %s -p tcp --dport %d -j %s", wan, 1723, accept);
      rule_input("-i %s -p 47 -j %s", wan, accept);
    }
    // The WAN's own tunnel: its GRE comes in on the port under the session, not on the
    // session's interface, and is nothing conntrack knows as a reply without the PPTP helper.
    std::string port = setting_ifname(kTag, "pptp_ifname");
    std::string server = setting_ipv4(kTag, "pptp_server_ip");
    // When the port is the WAN interface itself, the protocol 47 rule above already takes GRE from
    // every source, so this narrower one is only written for a different port.
    if (nvram_match("wan_proto", "pptp") && !port.empty() && port != c.wan && !server.empty() &&
        server != "0.0.0.0")
      rule_input("-i %s -s %s -p 47 -j %s", port.c_str(), server.c_str(), accept);
    // The unconditional LAN drop comes before the LAN accepts further down and so overrides them;
    // connections already established still pass by the first rule. It sits inside the PPTP
    // condition: with none of those three settings active, the lockdown adds nothing to INPUT.
    if (nvram_matchi("pptpd_lockdown", 1) && !c.lan.empty()) {
      rule_input("-i %s -p udp --sport 67 --dport 68 -j %s", lan, accept);
      rule_input("-i %s -j %s", lan, drop);
    }
  }
  if (w && nvram_matchi("proftpd_enable", 1) && nvram_matchi("proftpd_wan", 1)) {
    int port = service_port("proftpd_port");
    if (port != 0) {
      if (nvram_matchi("limit_ftp", 1))
        rule_input("-i %s -p tcp --dport %d -j logbrute", wan, port);
      rule_input("-i %s -p tcp --dport %d -j %s", wan, port, accept);
    }
  }
  if (nvram_matchi("openvpn_enable", 1)) openvpn_input(wan);
  if (w && c.wan_up && nvram_geti("dr_wan_rx") != 0)
    rule_input("-p udp -i %s --dport %d -j %s", wan, 520, accept);
  if (!c.lan.empty() && nvram_geti("dr_lan_rx") != 0)
    rule_input("-p udp -i %s --dport %d -j %s", lan, 520, accept);
  // Placed before the no_firewall_if and routed-interface accepts, so RIP stays out on these
  // interfaces even where other traffic is let in.
  each_ifname("no_route_if",
              [&](const char* i) { rule_input("-p udp -i %s --dport %d -j %s", i, 520, drop); });
  if (w && nvram_matchi("ipv6_enable", 1)) rule_input("-i %s -p 41 -j %s", wan, accept);
  if (w) routing_protocols_input(wan);
  for (const char* radio : {"wl0", "wl1"})
    if (nvram_nmatch("1", "%s_br1_enable", radio) && !nvram_nmatch("1", "%s_br1_nat", radio) &&
        !nvram_nmatch("2", "%s_br1_nat", radio))
      rule_input("-i br1 -j %s", accept);
  // INPUT sees a packet after the nat table has translated it, so these rules match the LAN
  // address and the LAN-side port. With http_wanport 8080 and http_lanport 80, the packet arrives
  // here with destination port 80.
  if (w && !c.lanip.empty()) {
    const char* lanip = c.lanip.c_str();
    // With a source range, only what came through its translation may pass: a WAN host that
    // routes to the LAN address directly would otherwise never meet the range.
    const char* via = c.remote.any ? "" : " -m conntrack --ctstate DNAT";
    if (c.remote_web)
      rule_input("-i %s -p tcp -d %s --dport %d%s -j %s", wan, lanip, c.web_lanport, via, accept);
    // remote_ssh can be set while sshd_port is 0, as make_context only logs that case, so the port
    // is checked again before it is formatted in.
    if (c.remote_ssh && c.sshd_port != 0) {
      if (nvram_matchi("limit_ssh", 1))
        rule_input("-i %s -p tcp -d %s --dport %d%s -j logbrute", wan, lanip, c.sshd_port, via);
      rule_input("-i %s -p tcp -d %s --dport %d%s -j %s", wan, lanip, c.sshd_port, via, accept);
    }
    // telnet_wanport only helps decide whether remote telnet is on; the port matched after
    // translation is fixed at 23.
    if (c.remote_telnet) {
      if (nvram_matchi("limit_telnet", 1))
        rule_input("-i %s -p tcp -d %s --dport 23%s -j logbrute", wan, lanip, via);
      rule_input("-i %s -p tcp -d %s --dport 23%s -j %s", wan, lanip, via, accept);
    }
  }
  if (w) {
    if (c.wan_up)
      rule_input("-i %s -p icmp -j %s", wan,
                 c.filter_on && nvram_matchi("block_wan", 1) ? drop : accept);
    rule_input("-i %s -p igmp -j %s", wan, doMultiCast() != 0 ? accept : drop);
    if (nvram_matchi("snmpd_enable", 1) && (nvram_matchi("block_snmp", 0) || !c.filter_on))
      rule_input("-i %s -p udp --dport 161 -j %s", wan, accept);
    if (nvram_matchi("vncr_enable", 1)) {
      rule_input("-p tcp -i %s --dport 5900 -j %s", wan, accept);
      rule_input("-p tcp -i %s --dport 5500 -j %s", wan, accept);
    }
    if (nvram_matchi("block_ident", 0) || !c.filter_on)
      rule_input("-i %s -p tcp --dport %d -j %s", wan, 113, accept);
  }
  // The literal ACCEPT, unlike accept_target(), keeps the router's traffic to itself out of the
  // logaccept chain when logging is on.
  rule_input("-i lo -m state --state NEW -j ACCEPT");
  if (!c.lan.empty()) rule_input("-i %s -m state --state NEW -j %s", lan, accept);
  each_ifname("no_firewall_if",
              [&](const char* i) { rule_input("-i %s -m state --state NEW -j %s", i, accept); });
  // For an isolated interface the NEW drop is written first, so the general accept after it can
  // only take packets that are not NEW. Swapping the two would undo the isolation.
  for (const std::string& i : other_interfaces(c)) {
    if (isolated(i)) isolation_input(i.c_str());
    if (is_routed_interface(i.c_str())) rule_input("-i %s -j %s", i.c_str(), accept);
  }
  bridge_rules(c, "INPUT", false);
  // Nothing appended to INPUT after this line can match. A later addition has to be inserted at
  // the top, as forward_rules does for port 8118.
  rule_input("-j %s", drop);
}

// Writes FORWARD for a build with the WAN up, whether the filter is on or off. The order is the
// policy: kill switch and isolation first, then tracked connections and restrictions, then blocks,
// then port forwards and triggers, and last the accepts for new outgoing traffic and the final
// drop.
void forward_rules(const context& c) {
  const char* accept = accept_target();
  const char* drop = drop_target();
  const bool w = !c.wan.empty();
  const char* wan = c.wan.c_str();
  const char* lan = c.lan.c_str();
  const bool have_lan = !c.lan.empty();
  const bool restricted = restrictions_present();
  // Ahead of the ESTABLISHED accept, so connections already running over the WAN are cut as well
  // as new ones.
  if (w && nvram_matchi("openvpncl_enable", 1) && nvram_matchi("openvpncl_killswitch", 1) &&
      !nvram_match("openvpncl_spbr", "1")) {
    rule_forward("-o %s -j %s", wan, drop);
    km_loginfo("openvpn", "General Killswitch for OpenVPN enabled via Firewall");
  }
  const std::vector<std::string> others = other_interfaces(c);
  // Only NEW is dropped, so answers to connections opened from the LAN side can still get through.
  // iptables masks the host bits, so the router's address with its netmask stands for the whole
  // LAN.
  if (!c.lanip.empty() && !c.lanmask.empty())
    for (const std::string& i : others)
      if (isolated(i))
        rule_forward("-i %s -d %s/%s -m state --state NEW -j %s", i.c_str(), c.lanip.c_str(),
                     c.lanmask.c_str(), drop);
  // Without restrictions, tracked packets leave the chain here. With them, the same accept is
  // written only after the lan2wan jump: a host name or URL travels in packets after the
  // handshake, when the connection is already ESTABLISHED, and an early accept would let those
  // bypass the checks.
  if (!restricted) rule_forward("-m state --state RELATED,ESTABLISHED -j %s", accept);
  // NAT does not translate INVALID packets, so such a TCP segment would leave the WAN with its
  // inside source address. Packets that carry the WAN's own address are exempt.
  if (w && nvram_matchi("filter_invalid", 1)) {
    std::string own = setting_ipv4(kTag, "wan_ipaddr");
    if (!own.empty())
      rule_forward("! -s %s -o %s -p tcp -m state --state INVALID -j %s", own.c_str(), wan, drop);
  }
  rule_forward("-j upnp");
  std::string tv = setting_ifname(kTag, "tvnicfrom");
  if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1) && !tv.empty()) {
    rule_forward("-i %s -j %s", tv.c_str(), accept);
    rule_forward("-o %s -j %s", tv.c_str(), accept);
  }
  for (const std::string& i : others)
    if (is_routed_interface(i.c_str()) && nvram_nmatch("1", "%s_nat", i.c_str()))
      rule_forward("-i %s -j lan2wan", i.c_str());
  rule_forward("-j lan2wan");
  if (c.filter_on && c.webfilter_bits != 0 && w && have_lan) {
    // This module is not in the list start_loadfwmodules loads, so it is loaded when the rule is
    // needed, before iptables-restore reads the file. The content number is a sum of bits: cookies
    // 4 plus Java 1 gives 5.
    insmod("ipt_webstr");
    rule_forward("-i %s -o %s -p tcp -m webstr --content %d -j %s", lan, wan, c.webfilter_bits,
                 reject_target());
  }
  if (restricted) rule_forward("-m state --state RELATED,ESTABLISHED -j %s", accept);
  if (have_lan) {
    // Must precede the lockdown drop, which would otherwise also stop traffic routed from the LAN
    // back into the LAN.
    rule_forward("-i %s -o %s -j %s", lan, lan, accept);
    if (nvram_matchi("pptpd_lockdown", 1)) rule_forward("-i %s -j %s", lan, drop);
  }
  if (c.filter_on && have_lan) {
    // An entry for both protocols gives two rules; a range 6000 to 6010 is written as 6000:6010 in
    // each. Entries that cannot be read as a port range are skipped. Connections accepted as
    // ESTABLISHED above are not affected.
    for (const setting_entry& e : setting_list(kTag, "filter_port")) {
      port_range r;
      if (!read_port_range(e, &r)) continue;
      if (r.protos & PROTO_TCP)
        rule_forward("-i %s -p tcp --dport %d:%d -j %s", lan, r.first, r.last, drop);
      if (r.protos & PROTO_UDP)
        rule_forward("-i %s -p udp --dport %d:%d -j %s", lan, r.first, r.last, drop);
    }
  }
  if (nvram_match("wk_mode", "ospf")) {
    rule_forward("-p ospf -j %s", accept);
  } else if (nvram_match("wk_mode", "bgp")) {
    rule_forward("-p tcp --sport 179 -j %s", accept);
    rule_forward("-p tcp --dport 179 -j %s", accept);
  } else if (nvram_match("wk_mode", "olsr")) {
    rule_forward("-p udp --dport 698 -j %s", accept);
    rule_forward("-p udp --sport 698 -j %s", accept);
  }
  // The NAT mode decides who may open connections: in mode 1 br0 reaches br1 and only replies
  // return, in mode 2 it is the reverse, and otherwise br1 gets a plain accept towards br0.
  if (nvram_matchi("wl0_br1_enable", 1)) {
    if (nvram_matchi("wl0_br1_nat", 1)) {
      rule_forward("-i br0 -o br1 -j %s", accept);
      rule_forward("-o br0 -i br1 -m state --state ESTABLISHED,RELATED -j %s", accept);
    } else if (nvram_matchi("wl0_br1_nat", 2)) {
      rule_forward("-o br0 -i br1 -j %s", accept);
      rule_forward("-i br0 -o br1 -m state --state ESTABLISHED,RELATED -j %s", accept);
    } else {
      rule_forward("-i br1 -o br0 -j %s", accept);
    }
    if (w) rule_forward("-i br1 -o %s -j %s", wan, accept);
  }
  if (nvram_states("pptp_pass")) start_vpn_modules();
  if (c.filter_on && w) {
    // lanbits is -1 when the netmask is unusable; the check keeps "/-1" out of the rule. The
    // accepts cover LAN sources only, while the drops for a setting of 0 apply to whatever leaves
    // by the WAN.
    if (nvram_matchi("pptp_pass", 1) && !c.lanip.empty() && c.lanbits >= 0) {
      rule_forward("-o %s -s %s/%d -p tcp --dport %d -j %s", wan, c.lanip.c_str(), c.lanbits, 1723,
                   accept);
      rule_forward("-o %s -s %s/%d -p gre -j %s", wan, c.lanip.c_str(), c.lanbits, accept);
    }
    if (nvram_matchi("pptp_pass", 0))
      rule_forward("-o %s -p tcp --dport %d -j %s", wan, 1723, drop);
    if (nvram_matchi("l2tp_pass", 0))
      rule_forward("-o %s -p udp --dport %d -j %s", wan, 1701, drop);
    if (nvram_matchi("ipsec_pass", 0))
      rule_forward("-o %s -p udp --dport %d -j %s", wan, 500, drop);
  }
  const bool iptv_apart = (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) ||
                          ((nvram_match("wan_proto", "pptp") || nvram_match("wan_proto", "l2tp") ||
                            nvram_match("wan_proto", "pppoe_dual")) &&
                           nvram_matchi("pptp_iptv", 1) && nvram_exists("tvnicfrom"));
  const int multicast = doMultiCast();
  // When television has its own port, multicast is accepted from that port instead of the WAN. If
  // its name is missing or unfit, no multicast rule is written and the WAN is not used in its
  // place.
  if (iptv_apart && multicast > 0) {
    if (!tv.empty())
      rule_forward("-i %s -p udp --destination %s -j %s", tv.c_str(), "224.0.0.0/4", accept);
  } else if (multicast > 0 && w) {
    rule_forward("-i %s -p udp --destination %s -j %s", wan, "224.0.0.0/4", accept);
  }
  // The acceptances that defer_filter_rule collected while the nat table was written go in here:
  // after the blocks above, which therefore win, and before the final drop, which would make them
  // useless.
  rule_block(take_deferred_rules());
  if (w && have_lan) {
    if (c.port_triggers) rule_forward("-i %s -o %s -j TRIGGER --trigger-type in", wan, lan);
    // Written even when no port trigger is in force, so the trigger_out chain must be declared in
    // the file; a jump to an unknown chain makes iptables-restore refuse it all.
    rule_forward("-i %s -j trigger_out", lan);
  }
  if (c.dmz_active && have_lan) rule_forward("-o %s -d %s -j %s", lan, c.dmz_host.c_str(), accept);
  for (const std::string& i : others) {
    const char* name = i.c_str();
    if (isolated(i)) {
      rule_forward("-i br0 -o %s -m state --state NEW -j %s", name, drop);
      // Inserted at the head of INPUT, because that chain may already hold this interface's NEW
      // drop and the closing drop, and an appended rule would come too late.
      if (nvram_matchi("privoxy_transp_enable", 1) && !c.lanip.empty() && !c.lanmask.empty())
        rule_line("-I INPUT -i %s -d %s/%s -p tcp --dport 8118 -j %s", name, c.lanip.c_str(),
                  c.lanmask.c_str(), accept);
    }
    if (w) {
      if (c.port_triggers) rule_forward("-i %s -o %s -j TRIGGER --trigger-type in", wan, name);
      rule_forward("-i %s -j trigger_out", name);
      // Isolated interfaces get this accept too; their way into the LAN was already closed by the
      // drop near the top of the chain.
      rule_forward("-i %s -m state --state NEW -j %s", name, accept);
    }
  }
  if (have_lan) rule_forward("-i %s -m state --state NEW -j %s", lan, accept);
  bridge_rules(c, "FORWARD", true);
  // With the filter off no drop is written, and what matched nothing is left to the chain's
  // policy.
  if (c.filter_on) rule_forward("-j %s", drop);
  restriction_rules(c.cclass.c_str());
}

// Besides writing rules, this configures the live bridges with ifconfig at once, while the file is
// still being composed, and again on each call of a build. With forward set and a WAN known, the
// accept covers only bridge to WAN; without a WAN name it falls back to anything entering by the
// bridge.
void bridge_rules(const context& c, const char* chain, bool forward) {
  const char* accept = accept_target();
  for (const setting_entry& e : setting_list(kTag, "bridges")) {
    // An entry without a first field ends the whole list, whereas a bad or absent interface name
    // skips only that entry.
    if (!e.has(0)) break;
    const char* br = e.ifname(0);
    if (br == nullptr || !ifexists(br)) continue;
    std::string addr = setting_ipv4(kTag, nkey("%s_ipaddr", br));
    std::string mask = setting_ipv4(kTag, nkey("%s_netmask", br));
    // Only a complete, non-zero address and mask are applied; otherwise the bridge is just brought
    // up and its present address is left alone.
    if (!addr.empty() && !mask.empty() && addr != "0.0.0.0" && mask != "0.0.0.0")
      eval_va("ifconfig", br, addr.c_str(), "netmask", mask.c_str(), "up");
    else
      eval_va("ifconfig", br, "up");
    if (forward && !c.wan.empty())
      rule_line("-A FORWARD -i %s -o %s -j %s", br, c.wan.c_str(), accept);
    else if (std::string(chain) == "OUTPUT")
      rule_line("-A OUTPUT -o %s -j %s", br, accept);
    else
      rule_line("-A %s -i %s -j %s", chain, br, accept);
  }
}

// Picks one of three shapes: WAN down gives only the segment rules, filter on in gateway mode
// gives the full INPUT chain, and the rest gets a few closed ports. The last two both go on to
// forward_rules.
void filter_rules(const context& c) {
  const char* drop = drop_target();
  if (!c.wan_up) {
    // Without a WAN the chains keep their ACCEPT policy: only the segments are kept apart.
    for (const std::string& i : other_interfaces(c)) {
      if (isolated(i)) isolation_input(i.c_str());
      if (is_routed_interface(i.c_str())) rule_input("-i %s -j %s", i.c_str(), accept_target());
    }
    return;
  }
  if (c.filter_on && c.gateway) {
    input_rules(c);
    if (nvram_matchi("wl0_br1_enable", 1) && !nvram_matchi("wl0_br1_nat", 1) &&
        !nvram_matchi("wl_br1_nat", 2))
      rule_line("-A OUTPUT -o br1 -j %s", accept_target());
    if (nvram_matchi("wl1_br1_enable", 1) && !nvram_matchi("wl1_br1_nat", 1) &&
        !nvram_matchi("wl_br1_nat", 2))
      rule_line("-A OUTPUT -o br1 -j %s", accept_target());
    // A router that is no gateway comes to the other branch even with the filter on; forward_rules
    // then still ends in its drop.
    bridge_rules(c, "OUTPUT", false);
  } else if (!c.wan.empty()) {
    // No filter: only the router's own management ports are closed towards the WAN.
    const char* wan = c.wan.c_str();
    if (!c.remote_web) {
      // http_wanport may hold a port although remote management is off, so that port is closed
      // along with the fixed ones.
      if (c.http_wanport != 0)
        rule_input("-p tcp -i %s --dport %d -j %s", wan, c.http_wanport, drop);
      rule_input("-p tcp -i %s --dport 80 -j %s", wan, drop);
      rule_input("-p tcp -i %s --dport 443 -j %s", wan, drop);
      rule_input("-p tcp -i %s --dport 69 -j %s", wan, drop);
    }
    if (!c.remote_ssh && c.sshd_port != 0)
      rule_input("-i %s -p tcp --dport %d -j %s", wan, c.sshd_port, drop);
    if (!c.remote_telnet) rule_input("-p tcp -i %s --dport 23 -j %s", wan, drop);
  }
  forward_rules(c);
}

}  // namespace fw
