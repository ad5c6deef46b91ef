// The IPv6 firewall, applied with single ip6tables commands once the IPv4 file is loaded:
// default-deny INPUT and FORWARD, the ICMPv6 that neighbour discovery, path MTU discovery and
// multicast listeners need, remote management on the IPv4 conditions, and the two IPv4 rules a
// tunnel of IPv6 over IPv4 needs. Every command runs on its own; one that fails (a module the
// kernel lacks) leaves the others standing.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/nvram.h"
#include "core/settings.h"
#include "core/utils.h"
#include "firewall/firewall.h"
#include "firewall/internal.h"
#include "wan/wan.h"

namespace fw {

namespace {

constexpr const char* kModules6 =
    "nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter ip6table_mangle";
constexpr const char* kProhibited = "icmp6-adm-prohibited";
constexpr const char* kLogOpts[] = {"--log-tcp-sequence", "--log-tcp-options", "--log-ip-options"};

using argv = std::vector<std::string>;

// One command: the program, then the words; a target of more than one word ("REJECT
// --reject-with ...") is split into its words where it is given as one.
void run(const char* prog, std::initializer_list<std::string_view> parts) {
  argv a{prog};
  for (std::string_view p : parts)
    for (std::string_view w : words(p)) a.emplace_back(w);
  eval_words(a);
}
void ip6(std::initializer_list<std::string_view> parts) { run("ip6tables", parts); }
void ip4(std::initializer_list<std::string_view> parts) { run("iptables", parts); }

// The interface list's words (at most 31 bytes each) that are routed apart from the LAN.
std::vector<std::string> routed_others(const context& c, const std::string& wan6) {
  std::vector<std::string> out;
  for (const std::string& i : c.ifaces) {
    if (i.size() > 31 || i == wan6 || i == c.lan || !ifname_valid(i.c_str())) continue;
    if (is_routed_interface(i.c_str())) out.push_back(i);
  }
  return out;
}

void remote_management(const context& c, const std::string& wan6, const char* accept) {
  if (wan6.empty() || !(c.remote_web || c.remote_ssh || c.remote_telnet)) return;
  // The sources remote management may be limited to are IPv4 ranges, which no IPv6 packet
  // comes from: opening the ports to every IPv6 source would undo the limit.
  if (!c.remote.any) {
    km_loginfo(kTag, "remote management is limited to IPv4 sources: closed over IPv6");
    return;
  }
  const char* w = wan6.c_str();
  if (c.remote_web)
    ip6({"-A INPUT -i", w, "-p tcp --dport", std::to_string(c.web_lanport), "-j", accept});
  if (c.remote_ssh && c.sshd_port != 0)
    ip6({"-A INPUT -i", w, "-p tcp --dport", std::to_string(c.sshd_port), "-j", accept});
  if (c.remote_telnet) ip6({"-A INPUT -i", w, "-p tcp --dport 23 -j", accept});
}

// The ICMPv6 types INPUT takes, and how each is matched.
struct icmp_group {
  std::initializer_list<int> types;
  const char* source;    // "" or a -s block
  const char* hoplimit;  // "" or the hop limit the type must arrive with
};
constexpr const char* kLinkLocal = "fe80::/10";

void icmp_rules(const char* accept) {
  ip6({"-A INPUT -p ipv6-icmp --icmpv6-type 128 -j", accept, "-m limit --limit 30/minute"});
  const icmp_group groups[] = {
      {{1, 2, 3, 4, 128, 129}, "", ""},       {{133, 134, 135, 136, 141, 142}, "", "255"},
      {{130, 131, 132, 143}, kLinkLocal, ""}, {{148, 149}, "", "255"},
      {{151, 152, 153}, kLinkLocal, "1"},     {{144, 145, 146, 147}, "", ""},
  };
  for (const icmp_group& g : groups)
    for (int t : g.types) {
      argv a{"ip6tables", "-A", "INPUT"};
      if (*g.source != '\0') a.insert(a.end(), {"-s", g.source});
      a.insert(a.end(), {"-p", "ipv6-icmp", "-m", "icmp6", "--icmpv6-type", std::to_string(t)});
      if (*g.hoplimit != '\0') a.insert(a.end(), {"-m", "hl", "--hl-eq", g.hoplimit});
      a.insert(a.end(), {"-j", accept});
      eval_words(a);
    }
  for (int t : {1, 2, 3, 4, 128, 129})
    ip6({"-A FORWARD -p ipv6-icmp -m icmp6 --icmpv6-type", std::to_string(t), "-j", accept});
}

void tunnel_rules(const char* accept) {
  const bool in4 = nvram_match("ipv6_typ", "ipv6in4");
  if (in4 || nvram_match("ipv6_typ", "ipv6rd") || nvram_match("ipv6_typ", "ipv6to4"))
    ip4({"-I INPUT -p 41 -j", accept});
  if (!in4) return;
  const char* end = nvram_safe_get("ipv6_tun_end_ipv4");
  if (*end != '\0' && strcmp(end, "0.0.0.0") != 0) {
    std::string broker = setting_ipv4(kTag, "ipv6_tun_end_ipv4");
    if (!broker.empty()) ip4({"-I INPUT -p icmp -s", broker, "-j", accept});
  }
  ip6({"-A FORWARD -o ip6tun -j", accept});
}

void log_rule(const char* chain, const char* match, const char* prefix) {
  argv a{"ip6tables", "-A", chain};
  for (std::string_view w : words(match)) a.emplace_back(w);
  a.insert(a.end(), {"-j", "LOG", "--log-prefix", prefix});
  for (const char* o : kLogOpts) a.emplace_back(o);
  eval_words(a);
}

void logging_chains(const context& c) {
  if (nvram_matchi("log_accepted", 1)) log_rule("logaccept", "-m state --state NEW", "ACCEPT ");
  ip6({"-A logaccept -j ACCEPT"});
  if (nvram_matchi("log_dropped", 1)) {
    log_rule("logdrop", "-m state --state NEW", "DROP ");
    if (c.gateway && nvram_matchi("filter_invalid", 1))
      log_rule("logdrop", "-m state --state INVALID", "DROP ");
  }
  ip6({"-A logdrop -j DROP"});
  if (nvram_matchi("log_rejected", 1)) log_rule("logreject", "", "WEBDROP ");
  ip6({"-A logreject -p tcp -j REJECT --reject-with", kProhibited});
}

void openvpn_server(const std::string& wan6, const char* accept) {
  if (!nvram_matchi("openvpn_enable", 1) || nvram_empty("openvpn_v6netmask") ||
      !nvram_matchi("ipv6_enable", 1))
    return;
  const char* proto = nullptr;
  if (nvram_match("openvpn_proto", "udp") || nvram_match("openvpn_proto", "udp6"))
    proto = "udp";
  else if (nvram_match("openvpn_proto", "tcp-server") ||
           nvram_match("openvpn_proto", "tcp6-server"))
    proto = "tcp";
  if (proto != nullptr && !wan6.empty()) {
    long long port = setting_number(kTag, "openvpn_port", 1, 65535, 0);
    if (port != 0)
      ip6({"-I INPUT -p", proto, "--dport", std::to_string(port), "-i", wan6, "-j", accept});
  }
  if (nvram_match("openvpn_tuntap", "tun")) {
    ip6({"-I INPUT -i tun2 -j", accept});
    ip6({"-I FORWARD -i tun2 -j", accept});
  }
}

}  // namespace

void ipv6_firewall_rules(const context& c) {
  char buf[16];
  std::string wan6 = safe_get_wan_face(buf);
  // A WAN face that is no interface name leaves out the rules that name it, never the others.
  if (!wan6.empty() && !ifname_valid(wan6.c_str())) wan6.clear();
  const char* w = wan6.c_str();
  const char* lan = c.lan.c_str();
  const char* drop = drop_target();
  const char* accept = accept_target();
  const bool logging = firewall_log_level() > 0;

  insmod(kModules6);
  for (const char* chain : {"INPUT", "FORWARD", "OUTPUT"}) ip6({"-F", chain});
  ip6({"-F"});
  ip6({"-X"});
  if (logging)
    for (const char* chain : {"logdrop", "logaccept", "logreject"}) ip6({"-N", chain});
  ip6({"-P INPUT DROP"});
  ip6({"-P FORWARD DROP"});
  ip6({"-P OUTPUT ACCEPT"});
  for (const char* chain : {"INPUT", "FORWARD", "OUTPUT"})
    ip6({"-A", chain, "-m rt --rt-type 0 -j", drop});
  ip6({"-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j", accept});
  if (nvram_matchi("filter_invalid", 1)) ip6({"-A INPUT -m conntrack --ctstate INVALID -j", drop});
  remote_management(c, wan6, accept);
  ip6({"-A INPUT -i lo -j", accept});
  ip6({"-A INPUT ! -i lo -s ::1/128 -j", drop});
  ip6({"-A FORWARD -s ::1/128 -j", drop});
  if (!wan6.empty()) {
    ip6({"-A INPUT -i", w, "-s fc00::/7 -j", drop});
    ip6({"-A FORWARD -i", w, "-s fc00::/7 -j", drop});
  }
  ip6({"-A FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -j", accept});
  ip6({"-A INPUT -p udp --sport 547 --dport 546 -m conntrack --ctstate NEW -j", accept});
  if (!c.lan.empty()) ip6({"-A INPUT -i", lan, "-j", accept});
  ip6({"-A INPUT -s fe80::/10 -j", accept});
  ip6({"-A INPUT -d ff00::/8 -j", accept});
  if (!c.lan.empty()) ip6({"-A FORWARD -m conntrack --ctstate NEW -i", lan, "-j", accept});
  for (const std::string& i : routed_others(c, wan6)) {
    ip6({"-A FORWARD -m conntrack --ctstate NEW -i", i, "-j", accept});
    ip6({"-A INPUT -i", i, "-j", accept});
  }
  const char* mss = "FORWARD -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu";
  ip6({"-t mangle -D", mss});
  ip6({"-t mangle -A", mss});
  if (!wan6.empty() && (nvram_match("wan_proto", "iphone") || nvram_match("wan_proto", "android") ||
                        nvram_match("wan_proto", "3g"))) {
    insmod("xt_HL");
    ip6({"-t mangle -D POSTROUTING -o", w, "-j HL --hl-set 65"});
    ip6({"-t mangle -I POSTROUTING -o", w, "-j HL --hl-set 65"});
  }
  icmp_rules(accept);
  tunnel_rules(accept);
  if (!c.filter_on || nvram_match("wan_proto", "disabled")) {
    ip6({"-I INPUT -j", accept});
    ip6({"-I FORWARD -j", accept});
    if (logging) logging_chains(c);
  } else if (!logging) {
    ip6({"-A INPUT -j REJECT --reject-with", kProhibited});
    ip6({"-A FORWARD -j REJECT --reject-with", kProhibited});
  } else {
    ip6({"-A INPUT -j", reject_target()});
    ip6({"-A FORWARD -j", reject_target()});
    logging_chains(c);
  }
  openvpn_server(wan6, accept);
}

}  // namespace fw
