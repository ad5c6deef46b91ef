// The nat table: destination translation in PREROUTING (DNS redirection, the transparent web
// proxy, remote management, ICMP to the router, one-to-one NAT, UPnP mappings, port forwards,
// the port-trigger hook, the DMZ host) and source translation in POSTROUTING (the LAN and the
// routed networks towards the WAN, static routes marked for NAT, NAT loopback). Each forward
// also leaves its acceptance for the FORWARD chain with defer_filter_rule.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/settings.h"
#include "core/utils.h"
#include "firewall/firewall.h"
#include "firewall/internal.h"
#include "platform/world/world.h"
#include "wireless/wireless.h"

namespace fw {

namespace {

// Takes a single PROTO_ bit, not a mask: 3 (both protocols) would come out as "udp". Callers
// therefore loop over the two bits and test the mask before asking for the name.
const char* proto_name(int bit) { return bit == PROTO_TCP ? "tcp" : "udp"; }

// The address of an interface from <if>_ipaddr; "" when it is none.
std::string if_address(const std::string& ifname, const char* what) {
  // The key is the interface name, an underscore and what, so the same helper reads netmasks and
  // DNS targets too: "br1" with "netmask" reads br1_netmask.
  return setting_ipv4(kTag, nkey("%s_%s", ifname.c_str(), what));
}

// iptables acts on the first rule that matches, so the exemptions are written before the closing
// redirect, which takes the remaining web traffic. Moved below it, they would have no effect.
void transparent_proxy(const context& c) {
  if (c.lanip.empty() || c.lanmask.empty()) return;
  const char* lanip = c.lanip.c_str();
  const char* mask = c.lanmask.c_str();
  for (const std::string& i : other_interfaces(c)) {
    // RETURN ends the walk through PREROUTING here, so what an isolated interface sends to the
    // LAN's network escapes the proxy and every later translation. The filter table still decides
    // whether it may pass.
    if (!nvram_nmatch("1", "%s_isolation", i.c_str())) continue;
    rule_prerouting("-i %s -d %s/%s -j RETURN", i.c_str(), lanip, mask);
    std::string own = if_address(i, "ipaddr");
    // The closing redirect excepts only the WAN address, so without this rule a web request to the
    // router's address on this interface would go to the proxy.
    if (!own.empty()) rule_prerouting("-i %s -d %s -j RETURN", i.c_str(), own.c_str());
  }
  const char* exclude = nvram_safe_get("privoxy_transp_exclude");
  if (*exclude != '\0') {
    // The text goes into the rule as it stands, so it is checked first. A comma-separated list is
    // fine: iptables expands it into one rule per address.
    if (is_address_list(exclude))
      rule_prerouting("-p tcp -s %s --dport 80 -j ACCEPT", exclude);
    else
      setting_refused(kTag, "privoxy_transp_exclude", exclude, "no address");
  }
  // The nat table takes no DROP (iptables-restore refuses the whole file for it): such a packet
  // is left untranslated here and dropped in INPUT. It claims to come from the router itself,
  // so it can only be forged; the router's own connections come in on loopback.
  rule_prerouting("-p tcp -s %s -d %s --dport %d -j RETURN", lanip, lanip, c.web_lanport);
  defer_filter_rule("-I INPUT ! -i lo -p tcp -s %s -d %s --dport %d -j %s", lanip, lanip,
                    c.web_lanport, drop_target());
  rule_prerouting("-p tcp -s %s/%s -d %s --dport %d -j ACCEPT", lanip, mask, lanip, c.web_lanport);
  // Port 8118 is Privoxy's usual listening port. The WAN address is excepted so that requests to
  // it remain for the remote management and port forward rules, which are written later.
  rule_prerouting("-p tcp ! -d %s --dport 80 -j DNAT --to %s:8118", c.wanip.c_str(), lanip);
}

// One translation of a management port: from anywhere, or once per block of the allowed range.
void remote_rule(const context& c, const remote_sources& src, int wanport, const char* to) {
  // With any set, the blocks are ignored. With any clear and no blocks, the loop writes nothing,
  // so the management port stays untranslated rather than open to everyone.
  if (src.any) {
    rule_prerouting("-p tcp -d %s --dport %d -j DNAT --to-destination %s", c.wanip.c_str(), wanport,
                    to);
    return;
  }
  for (const std::string& b : src.blocks)
    rule_prerouting("-p tcp -s %s -d %s --dport %d -j DNAT --to-destination %s", b.c_str(),
                    c.wanip.c_str(), wanport, to);
}

// Each service is translated to the router's own LAN address: WAN port 8080 with web_lanport 80
// becomes port 80 there. Filter rules see the packet after this step, so they must match the inner
// address and port.
void remote_management(const context& c) {
  if (c.lanip.empty()) return;
  const remote_sources& src = c.remote;
  const char* lanip = c.lanip.c_str();
  if (c.remote_web)
    remote_rule(c, src, c.http_wanport,
                (std::string(lanip) + ":" + std::to_string(c.web_lanport)).c_str());
  if (c.remote_ssh && c.sshd_port != 0)
    remote_rule(c, src, c.sshd_wanport,
                (std::string(lanip) + ":" + std::to_string(c.sshd_port)).c_str());
  if (c.remote_telnet) remote_rule(c, src, c.telnet_wanport, (std::string(lanip) + ":23").c_str());
}

void upnp_mappings(const context& c) {
  if (c.cclass.empty()) return;
  // Without a WAN interface the mappings stay on the LAN side.
  const char* in = c.wan.empty() ? "br0" : c.wan.c_str();
  const char* cclass = c.cclass.c_str();
  // The 50 slots may have gaps: an empty or malformed one is skipped and the scan goes on to the
  // next.
  for (int n = 0; n < 50; ++n) {
    std::string key = nkey("forward_port%d", n);
    const char* value = nvram_safe_get(key.c_str());
    if (*value == '\0') continue;
    upnp_mapping m;
    if (!parse_upnp_mapping(value, &m)) {
      setting_refused(kTag, key, value, "no mapping to a LAN host");
      continue;
    }
    for (int p : {PROTO_TCP, PROTO_UDP}) {
      if ((m.protos & p) == 0) continue;
      const char* pn = proto_name(p);
      // A disabled mapping gets no translation but still leaves a drop rule below, which closes
      // the inner port to traffic arriving on that interface.
      if (m.enabled)
        rule_upnp("-i %s -p %s -d %s --dport %d -j DNAT --to-destination %s%d:%d", in, pn,
                  c.wanip.c_str(), m.ext_port, cclass, m.octet, m.int_port);
      defer_filter_rule("-A upnp -i %s -p %s -m %s -d %s%d --dport %d -j %s", in, pn, pn, cclass,
                        m.octet, m.int_port, m.enabled ? accept_target() : drop_target());
    }
  }
}

void port_forwards(const context& c) {
  const bool dual = dual_access_wan() && !c.wan.empty();
  const char* wan = c.wan.c_str();
  const char* wanip = c.wanip.c_str();
  for (const port_forward& f : read_forward_spec()) {
    const char* to = f.to_addr.c_str();
    const char* src = f.source.c_str();
    const char* target = f.enabled ? accept_target() : drop_target();
    // A forward to the router's own address is an opening of INPUT, at its top.
    const bool to_router = f.to_addr == c.lanip;
    for (int p : {PROTO_TCP, PROTO_UDP}) {
      if ((f.protos & p) == 0) continue;
      const char* pn = proto_name(p);
      // Only an enabled forward is translated; a disabled one still reaches the filter line below,
      // where target is then the drop target.
      if (f.enabled) {
        if (f.source.empty())
          rule_prerouting("-p %s -m %s -d %s --dport %d -j DNAT --to-destination %s:%d", pn, pn,
                          wanip, f.ext_port, to, f.to_port);
        else
          rule_prerouting("-p %s -m %s -s %s -d %s --dport %d -j DNAT --to-destination %s:%d", pn,
                          pn, src, wanip, f.ext_port, to, f.to_port);
        if (dual)
          rule_prerouting("-i %s -p %s -m %s --dport %d -j DNAT --to-destination %s:%d", wan, pn,
                          pn, f.ext_port, to, f.to_port);
      }
      // A forward limited to a source is recognised by that address and needs no interface. One
      // open to any source is tied to the WAN interface instead, and without a WAN its filter line
      // is left out.
      if (!f.source.empty())
        defer_filter_rule("%s -p %s -m %s -s %s -d %s --dport %d -j %s",
                          to_router ? "-I INPUT" : "-A FORWARD", pn, pn, src, to, f.to_port,
                          target);
      else if (!c.wan.empty())
        defer_filter_rule("%s -i %s -p %s -m %s -d %s --dport %d -j %s",
                          to_router ? "-I INPUT" : "-A FORWARD", wan, pn, pn, to, f.to_port,
                          target);
    }
  }
}

void port_range_forwards(const context& c) {
  // On a dual-access WAN an enabled range gets a second translation that matches the incoming
  // interface instead of the WAN address, so it also takes packets sent to another address of the
  // router.
  const bool dual = dual_access_wan() && !c.wan.empty();
  const char* wan = c.wan.c_str();
  const char* wanip = c.wanip.c_str();
  for (const range_forward& f : read_forward_port(c.cclass)) {
    const char* t = f.target.c_str();
    // A closed range to the DMZ host is not closed: the DMZ takes every unforwarded port.
    const bool filter = f.enabled || !(c.dmz_active && f.target == c.dmz_host);
    if (f.protos & PROTO_TCP) {
      if (f.enabled) {
        // No port is given after the target, so the original one is kept: with the range
        // 6000:6010, a packet to 6005 reaches the target's port 6005. The filter line can
        // therefore use the same range.
        rule_prerouting("-p tcp -d %s --dport %d:%d -j DNAT --to-destination %s", wanip, f.first,
                        f.last, t);
        if (dual)
          rule_prerouting("-i %s -p tcp --dport %d:%d -j DNAT --to-destination %s", wan, f.first,
                          f.last, t);
      }
      if (filter && !c.wan.empty())
        defer_filter_rule("-A FORWARD -i %s -p tcp -m tcp -d %s --dport %d:%d -j %s", wan, t,
                          f.first, f.last, f.enabled ? accept_target() : drop_target());
    }
    if (f.protos & PROTO_UDP) {
      if (f.enabled) {
        rule_prerouting("-p udp -d %s --dport %d:%d -j DNAT --to-destination %s", wanip, f.first,
                        f.last, t);
        if (dual)
          rule_prerouting("-i %s -p udp -m udp --dport %d:%d -j DNAT --to-destination %s", wan,
                          f.first, f.last, t);
        // An enabled range makes filter true by its definition, so only the WAN has to be tested
        // here; the closed case below tests both.
        if (!c.wan.empty())
          defer_filter_rule("-A FORWARD -i %s -p udp -m udp -d %s --dport %d:%d -j %s", wan, t,
                            f.first, f.last, accept_target());
      } else if (filter && !c.wan.empty()) {
        defer_filter_rule("-A FORWARD -i %s  -p udp -m udp -d %s --dport %d:%d -j %s", wan, t,
                          f.first, f.last, drop_target());
      }
    }
  }
}

}  // namespace

void dns_redirect_rules(const context& c, const char* exclude) {
  if (c.lan.empty() || c.lanip.empty()) return;
  const char* lan = c.lan.c_str();
  const char* lanip = c.lanip.c_str();
  if (nvram_matchi("dnsmasq_enable", 1)) {
    // Port 853 is DNS over TLS. The target names port 53 because the port changes; the plain DNS
    // rules below leave it out and keep 53.
    if (nvram_matchi("dns_redirectdot", 1)) {
      rule_prerouting("-i %s -p udp --dport 853 -j DNAT --to %s:53", lan, lanip);
      rule_prerouting("-i %s -p tcp --dport 853 -j DNAT --to %s:53", lan, lanip);
    }
    if (nvram_matchi("dns_redirect", 1)) {
      rule_prerouting("-i %s -p udp --dport 53 -j DNAT --to %s", lan, lanip);
      rule_prerouting("-i %s -p tcp --dport 53 -j DNAT --to %s", lan, lanip);
    }
  }
  // These redirects do not depend on dnsmasq_enable, since an interface may name a DNS server
  // other than the router.
  for (const std::string& i : c.ifaces) {
    // The null test must come first, as comparing a std::string with a null pointer is undefined.
    // The LAN is skipped because it has its own switches above.
    if ((exclude != nullptr && i == exclude) || i == c.lan) continue;
    if (!nvram_nmatch("1", "%s_dns_redirect", i.c_str())) continue;
    std::string to = if_address(i, "dns_ipaddr");
    if (to.empty() || to == "0.0.0.0") to = c.lanip;
    rule_prerouting("-i %s -p udp --dport 53 -j DNAT --to %s", i.c_str(), to.c_str());
    rule_prerouting("-i %s -p tcp --dport 53 -j DNAT --to %s", i.c_str(), to.c_str());
  }
}

// Applied at once with iptables, not through the rule file. The delete comes first so that
// repeated builds leave one rule instead of a pile, and it is silent because it fails when there
// is nothing to delete.
void conntrack_bypass() {
  if (nvram_match("sfe", "1") || nvram_match("sfe", "4") || nvram_match("sfe", "5")) return;
  eval_va_silence("iptables", "-t", "raw", "-D", "PREROUTING", "-j", "NOTRACK");
  eval_va("iptables", "-t", "raw", "-A", "PREROUTING", "-j", "NOTRACK");
}

// NAT works only on tracked connections, so a NOTRACK rule left by an earlier build without
// gateway mode would keep the translations of this one from being applied.
void conntrack_bypass_off() {
  eval_va_silence("iptables", "-t", "raw", "-D", "PREROUTING", "-j", "NOTRACK");
}

// Called twice per gateway build, the second time only if LAN NAT is on with the WAN up. The DNAT
// form also writes the filter lines, for disabled entries too; the SNAT form adds just the source
// rule of enabled ones.
void one_to_one_nat(const context& c, bool snat, std::vector<std::string>* aliases) {
  if (c.wan.empty()) return;
  const char* wan = c.wan.c_str();
  // Numbered over the words that are read, the same way at every build, so that the aliases
  // a build leaves are the ones the next one finds in its record.
  int n = 0;
  for (const one_to_one& e : read_forward_ip()) {
    // The number advances before the enabled test, so a disabled entry keeps its place: if the
    // first of two is off, the second still gets the label ending in ":1".
    const int k = n++;
    const char* ext = e.external.c_str();
    const char* in = e.internal.c_str();
    if (snat) {
      if (e.enabled) rule_postrouting("-o %s -s %s -j SNAT --to-source %s", wan, in, ext);
      continue;
    }
    if (!e.enabled) {
      defer_filter_rule("-A FORWARD -i %s -d %s -j %s", wan, in, drop_target());
      continue;
    }
    std::string label = c.wan + ":" + std::to_string(k);
    if (ifname_valid(label.c_str())) {
      // The alias makes the router answer for the external address. The host mask keeps it from
      // bringing in a route for a whole network.
      eval_va("ifconfig", label.c_str(), ext, "netmask", "255.255.255.255", "up");
      if (aliases != nullptr) aliases->push_back(label + " " + e.external);
    } else {
      km_loginfo(kTag, "no alias for %s on %s: the name is too long", ext, wan);
    }
    // Written even when the alias could not be named, since the external address may reach the
    // router by routing alone.
    rule_prerouting("-i %s -d %s -j DNAT --to-destination %s", wan, ext, in);
    defer_filter_rule("-A FORWARD -i %s -d %s -j %s", wan, in, accept_target());
  }
}

// The order sets precedence: management ports and ICMP stay with the router, then come the
// forwards, and the DMZ host last, as its rule matches everything sent to the WAN address. Placed
// earlier, it would swallow the rest.
void nat_prerouting(context& c) {
  const char* wanip = c.wanip.c_str();
  dns_redirect_rules(c, c.wan.c_str());
  if (nvram_matchi("privoxy_transp_enable", 1) && nvram_matchi("privoxy_enable", 1))
    transparent_proxy(c);
  remote_management(c);
  if (!c.lanip.empty())
    rule_prerouting("-p icmp -d %s -j DNAT --to-destination %s", wanip, c.lanip.c_str());
  if (c.gateway) {
    nvram_default_get("net.netfilter.nf_conntrack_helper", "1");
    long long helper = setting_number(kTag, "net.netfilter.nf_conntrack_helper", 0, 1, -1);
    // An unfit setting reads as -1 and leaves the kernel's value untouched.
    if (helper >= 0) writeprocsysnet("netfilter/nf_conntrack_helper", helper ? "1" : "0");
    one_to_one_nat(c, false, &c.aliases);
    if (nvram_geti("upnp_enable") == 1) upnp_mappings(c);
    port_forwards(c);
    port_range_forwards(c);
    // The jump stands after the configured forwards, so for the same port a configured forward
    // wins over a UPnP mapping.
    rule_prerouting("-j upnp");
    if (c.port_triggers) rule_prerouting("-d %s -j TRIGGER --trigger-type dnat", wanip);
  }
  if (c.dmz_active) rule_prerouting("-d %s -j DNAT --to-destination %s", wanip, c.dmz_host.c_str());
}

void nat_postrouting(const context& c) {
  const char* wan = c.wan.c_str();
  const char* wanip = c.wanip.c_str();
  if (!c.gateway) {
    conntrack_bypass();
    if (!c.wan.empty() && c.wan_up && nvram_matchi("wl_br1_enable", 1))
      rule_postrouting("-o %s -j SNAT --to-source %s", wan, wanip);
    return;
  }
  if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) {
    std::string tv = setting_ifname(kTag, "tvnicfrom");
    std::string tvaddr = setting_ipv4(kTag, "tvnicaddr");
    if (!tv.empty() && !tvaddr.empty())
      rule_postrouting("-o %s -j SNAT --to-source %s", tv.c_str(), tvaddr.c_str());
  }
  // LAN masquerading is on unless br0_nat says 0; a router without the key has always done it.
  const char* br0_nat = nvram_get("br0_nat");
  // Text that does not begin with a number also counts as 0 for atoi and switches masquerading
  // off.
  const bool lan_nat = br0_nat == nullptr || atoi(br0_nat) != 0;
  if (!c.wan.empty() && c.wan_up && lan_nat) {
    // Must come before the LAN-wide rule, which also matches these hosts and would give them the
    // WAN address instead of their own external one.
    one_to_one_nat(c, true, nullptr);
    if (!c.lanip.empty() && c.lanbits >= 0)
      rule_postrouting("-s %s/%d -o %s -j SNAT --to-source %s", c.lanip.c_str(), c.lanbits, wan,
                       wanip);
    for (const nat_route& r : read_static_route_nat())
      rule_postrouting("-s %s/%d -o %s -j SNAT --to-source %s", r.network.c_str(), r.bits, wan,
                       wanip);
  }
  if (dual_access_wan()) {
    const char* sta = getSTA();
    std::string phys = sta != nullptr ? sta : setting_ifname(kTag, "wan_ifname");
    // The physical interface has an address of its own, different from c.wanip, so it is read from
    // the running system. Without a usable one yet, the rule is left out.
    std::string addr;
    if (!phys.empty() && world::get().if_get_addr(phys.c_str(), addr) == 0 && is_ipv4(addr) &&
        addr != "0.0.0.0")
      rule_postrouting("-o %s -j SNAT --to-source %s", phys.c_str(), addr.c_str());
  }
  const bool loop = nvram_matchi("block_loopback", 0) || !c.filter_on;
  if (loop) insmod("xt_pkttype");
  const std::string block_loopback = nvram_safe_get("block_loopback");
  for (const std::string& i : other_interfaces(c)) {
    const char* name = i.c_str();
    if (!is_routed_interface(name)) continue;
    // A missing key is given the value 1, so a routed interface is translated unless told
    // otherwise. Any other value skips its loopback rules as well.
    nvram_default_get(nkey("%s_nat", name).c_str(), "1");
    if (!nvram_nmatch("1", "%s_nat", name)) continue;
    std::string ip = if_address(i, "ipaddr");
    std::string mask = if_address(i, "netmask");
    int bits = mask.empty() ? -1 : getmask(mask.c_str());
    if (ip.empty() || bits < 0) continue;
    if (!c.wan.empty())
      rule_postrouting("-s %s/%d -o %s -j SNAT --to-source %s", ip.c_str(), bits, wan, wanip);
    const char* bloop = nvram_get(nkey("%s_bloop", name).c_str());
    std::string loop_file = nkey("ipv4/conf/%s/loop", name);
    // The interface's own setting overrides the global one: "1" here keeps loopback off even with
    // block_loopback "0". With the filter off, loopback is on whatever either says.
    if ((bloop != nullptr ? std::string(bloop) : block_loopback) == "0" || !c.filter_on) {
      rule_postrouting("-o %s -m pkttype --pkt-type broadcast -j RETURN", name);
      // Needed when a client at .10 reaches a server at .20 on the same network through the WAN
      // address. Without a new source the server would answer .10 directly, from an address the
      // client never contacted; masqueraded, the reply returns through the router.
      rule_postrouting("-o %s -s %s/%d -d %s/%d -j MASQUERADE", name, ip.c_str(), bits, ip.c_str(),
                       bits);
      writeprocsysnet(loop_file.c_str(), "1");
    } else {
      // Written in the off case too, so that a 1 from an earlier build does not linger.
      writeprocsysnet(loop_file.c_str(), "0");
    }
  }
  // The LAN bridge is not among other_interfaces, so it gets the same pair of rules here.
  // Broadcasts are returned first, so they keep their source address.
  if (loop && !c.lan.empty() && !c.lanip.empty() && c.lanbits >= 0) {
    const char* lan = c.lan.c_str();
    rule_postrouting("-o %s -m pkttype --pkt-type broadcast -j RETURN", lan);
    rule_postrouting("-o %s -s %s/%d -d %s/%d -j MASQUERADE", lan, c.lanip.c_str(), c.lanbits,
                     c.lanip.c_str(), c.lanbits);
  }
  writeprocsysnet("ipv4/conf/br0/loop", loop ? "1" : "0");
  conntrack_bypass_off();
}

}  // namespace fw
