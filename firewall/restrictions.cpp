// Access restrictions: the per-rule chains grp_<i>, which pick the rule's clients and send them
// to a drop or to the rule's service chain, and advgrp_<i>, which drops or rejects what the rule
// filters (services, protocols, peer-to-peer networks, web hosts and URLs, telemetry hosts).
// The jumps from lan2wan and the schedule are schedule.cpp's.
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "firewall/firewall.h"
#include "firewall/internal.h"
#include "platform/qos/qos.h"
#include "platform/world/world.h"

namespace fw {

namespace {

constexpr std::string_view kSep = "<&nbsp;>";
// The string match takes patterns of at most this many bytes.
constexpr size_t kStringMax = 128;

// What one build asks of the kernel and the iptables it has: modules are loaded once, and a
// match that only the board's patched kernel has is written only where iptables knows it, so
// that the rule file stays one the kernel takes.
struct build_state {
  std::set<std::string> loaded;
  std::map<std::string, bool> known;

  void load(const char* modules) {
    if (loaded.insert(modules).second) insmod(modules);
  }
  // Whether iptables has the match with this option (its help lists the options it knows).
  bool knows(const char* match, const char* option) {
    std::string key = std::string(match) + " " + option;
    auto it = known.find(key);
    if (it != known.end()) return it->second;
    std::string out;
    const char* argv[] = {"iptables", "-m", match, "--help", nullptr};
    bool yes = world::get().capture(argv, out) == 0 && out.find(option) != std::string::npos;
    if (!yes)
      km_loginfo(kTag, "iptables has no %s %s here: the rules that need it are left out", match,
                 option);
    known.emplace(key, yes);
    return yes;
  }
};

// A marker's value in a rule description: what follows it up to the next "$", at most max
// bytes; "" when the marker is missing.
std::string marker_value(std::string_view text, std::string_view marker, size_t max, bool* found) {
  size_t at = text.find(marker);
  *found = at != std::string_view::npos;
  if (!*found) return {};
  std::string_view v = text.substr(at + marker.size());
  v = v.substr(0, v.find('$'));
  return std::string(v.substr(0, max));
}

// The segments of a "<&nbsp;>"-separated value, each with whether the separator followed it.
struct segment {
  std::string_view text;
  bool closed;
};
std::vector<segment> segments(std::string_view value) {
  std::vector<segment> out;
  while (!value.empty()) {
    size_t at = value.find(kSep);
    if (at == std::string_view::npos) {
      out.push_back({value, false});
      break;
    }
    if (at > 0) out.push_back({value.substr(0, at), true});
    value.remove_prefix(at + kSep.size());
  }
  return out;
}

// A service or protocol name as it may stand in a rule.
bool service_name(std::string_view s) {
  if (s.empty() || s.size() > 64 || s[0] == '-') return false;
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// A destination port or range "a:b" (or "a-b") as iptables reads it; "" when none.
std::string port_spec(std::string_view s) {
  size_t sep = s.find_first_of(":-");
  if (sep == std::string_view::npos) {
    int p = parse_port(s);
    return p ? std::to_string(p) : "";
  }
  int a = parse_port(s.substr(0, sep)), b = parse_port(s.substr(sep + 1));
  if (a == 0 || b == 0) return "";
  if (a > b) std::swap(a, b);
  return std::to_string(a) + ":" + std::to_string(b);
}

// A URL part for a quoted string in the rule file: printable, no blank, quote or backslash.
bool url_part(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '"' || c == '\\' || c == '\'') return false;
  }
  return true;
}

// The checked segments of a web host or URL list; a segment that fails is logged and left out.
std::vector<segment> web_segments(const std::string& key, std::string_view value, bool hosts) {
  std::vector<segment> out;
  for (segment s : segments(value)) {
    std::string_view t = s.text;
    if (t.size() > 255) t = t.substr(0, 255);
    std::string_view bare = t;
    if (hosts && bare.rfind("https://", 0) == 0) bare.remove_prefix(8);
    bool ok = hosts ? is_domain_name(bare) : url_part(t);
    if (!ok) {
      setting_refused(kTag, key, t, hosts ? "no host name" : "no URL part");
      continue;
    }
    out.push_back({t, s.closed});
  }
  return out;
}

// The web host (or URL) filter: one rule of the board's own match with the whole list, and a
// string match for each closed segment, which any kernel has.
void web_rules(build_state& b, int i, const char* kind, const std::string& key) {
  std::string value = nvram_safe_get(key.c_str());
  if (value.empty()) return;
  const bool hosts = std::string_view(kind) == "host";
  std::vector<segment> list = web_segments(key, value, hosts);
  if (list.empty()) return;
  const char* reject = reject_target();
  b.load("ipt_webstr");
  std::string whole;
  for (const segment& s : list) {
    whole.append(s.text);
    if (s.closed) whole.append(kSep);
  }
  std::string option = std::string("--") + kind;
  if (b.knows("webstr", option.c_str()))
    rule_chain("advgrp_%d -p tcp -m webstr --%s \"%s\" -j %s", i, kind, whole.c_str(), reject);
  for (const segment& s : list) {
    if (!s.closed) continue;
    std::string_view t = s.text;
    if (t.find("https://") != std::string_view::npos) t.remove_prefix(8);
    if (t.empty()) continue;
    if (t.size() > kStringMax) {
      setting_refused(kTag, key, t, "too long for a string match");
      continue;
    }
    std::string pattern(t);
    rule_chain("advgrp_%d -p tcp -m string --string \"%s\" --algo bm --from 1 --to 600 -j %s", i,
               pattern.c_str(), reject);
  }
}

constexpr const char* kP2pOptions[] = {"edk",  "dc",    "gnu",  "kazaa", "bit",   "apple",
                                       "soul", "winmx", "ares", "mute",  "waste", "xdcc"};

// The rule's service chain; filled for every rule that has a verdict, also when nothing jumps
// to it.
void service_chain(build_state& b, int i) {
  const char* drop = drop_target();
  std::string names = nvram_nget("filter_port_grp%d", i);
  std::string protocols;
  if (!names.empty()) {
    std::vector<filter_service> defs = get_filter_services();
    for (segment s : segments(names)) {
      std::string_view name = s.text.substr(0, 1023);
      for (const filter_service& d : defs) {
        if (d.name != name) continue;
        if (d.prot == "tcp" || d.prot == "both" || d.prot == "udp") {
          std::string port = port_spec(d.port);
          if (port.empty()) {
            setting_refused(kTag, "filter_services", d.port, "no port or port range");
          } else {
            if (d.prot != "udp")
              rule_chain("advgrp_%d -p tcp --dport %s -j %s", i, port.c_str(), drop);
            if (d.prot != "tcp")
              rule_chain("advgrp_%d -p udp --dport %s -j %s", i, port.c_str(), drop);
          }
        } else if (d.prot == "icmp") {
          rule_chain("advgrp_%d -p icmp -j %s", i, drop);
        }
        nvram_seti("dnsmasq_telemetry", 0);
        const telemetry_block* t = nullptr;
        size_t count = 0;
        if (telemetry_table(d.name, &t, &count)) {
          const bool ubnt = d.name == "ubnt-telemetry";
          nvram_seti(ubnt ? "dnsmasq_ubnt_telemetry" : "dnsmasq_ms_telemetry", 1);
          if (d.name == "ad-telemetry") nvram_seti("dnsmasq_ms_telemetry", 1);
          for (size_t k = 0; k < count; ++k) {
            if (ubnt)
              rule_chain("advgrp_%d -d %d.%d.%d.%d -j %s", i, t[k].a, t[k].b, t[k].c, t[k].d, drop);
            else
              rule_chain("advgrp_%d -d %d.%d.%d.%d/%d -j %s", i, t[k].a, t[k].b, t[k].c, t[k].d,
                         t[k].bits, drop);
          }
        } else if (d.prot == "dpi") {
          if (!service_name(d.name)) continue;
          if (!protocols.empty()) protocols += ',';
          protocols += d.name;
        } else if (d.prot == "risk") {
          b.load("xt_ndpi");
          const char* proto = get_dep_by_name(d.name.c_str());
          int risk = get_risk_by_name(d.name.c_str());
          if (proto != nullptr && risk != 0 && b.knows("ndpi", "--risk"))
            rule_chain("advgrp_%d -m ndpi --proto %s --risk %d -j %s", i, proto, risk, drop);
        } else if (d.prot == "p2p") {
          const char* opt = qos_p2p_option(d.name.c_str());
          if (opt == nullptr) continue;
          b.load("ipt_ipp2p xt_ipp2p");
          if (b.knows("ipp2p", "--edk")) rule_chain("advgrp_%d -m ipp2p --%s -j %s", i, opt, drop);
          if (std::string_view(opt) == "bit") {
            b.load("xt_ndpi");
            if (b.knows("ndpi", "--proto"))
              rule_chain("advgrp_%d -m ndpi --proto bittorrent -j %s", i, drop);
          }
        }
      }
    }
  }
  if (!protocols.empty()) {
    b.load("xt_ndpi");
    if (b.knows("ndpi", "--proto"))
      rule_chain("advgrp_%d -m ndpi --proto %s -j %s", i, protocols.c_str(), drop);
  }
  if (nvram_nmatch("1", "filter_p2p_grp%d", i)) {
    b.load("ipt_layer7 xt_layer7 ipt_ipp2p xt_ipp2p");
    if (b.knows("ipp2p", "--edk"))
      for (const char* opt : kP2pOptions) rule_chain("advgrp_%d -m ipp2p --%s -j %s", i, opt, drop);
    b.load("xt_ndpi");
    if (b.knows("ndpi", "--proto"))
      for (const char* p : {"bittorrent", "edonkey", "gnutella"})
        rule_chain("advgrp_%d -m ndpi --proto %s -j %s", i, p, drop);
  }
  web_rules(b, i, "host", nkey("filter_web_host%d", i));
  web_rules(b, i, "url", nkey("filter_web_url%d", i));
}

// The rule's ingress interfaces; none when "$IF:" is missing, empty or "Any".
std::vector<std::string> rule_interfaces(int i, const std::string& rule) {
  bool found;
  std::string list = marker_value(rule, "$IF:", 39, &found);
  std::vector<std::string> out;
  if (list == "Any") return out;
  for (std::string_view w : words(list)) {
    std::string name(w);
    if (ifname_valid(name.c_str()))
      out.push_back(name);
    else
      setting_refused(kTag, nkey("filter_rule%d", i), name, "no interface name");
  }
  return out;
}

// A rule line of rule i for each interface, or one without any: fmt is "grp_%d%s ..." with
// " -i <if>" for the "%s".
template <class... A>
void per_interface(const std::vector<std::string>& ifs, const char* fmt, int i, A... args) {
  if (ifs.empty()) {
    rule_chain(fmt, i, "", args...);
    return;
  }
  for (const std::string& name : ifs) {
    std::string in = " -i " + name;
    rule_chain(fmt, i, in.c_str(), args...);
  }
}

// The addresses and blocks of filter_ip_grp<i>.
std::vector<std::string> rule_addresses(int i, const std::string& cclass) {
  std::vector<std::string> out;
  std::string key = nkey("filter_ip_grp%d", i);
  std::string value = nvram_safe_get(key.c_str());
  for (std::string_view w : words(value)) {
    size_t dash = w.find('-');
    if (dash == std::string_view::npos) {
      long long n;
      if (!parse_number(w, 0, 255, &n)) {
        setting_refused(kTag, key, w, "no host number");
      } else if (n != 0 && !cclass.empty()) {
        out.push_back(cclass + std::to_string(n));
      }
      continue;
    }
    std::string a(w.substr(0, dash)), b(w.substr(dash + 1));
    if (a.find('.') == std::string::npos || b.find('.') == std::string::npos) {
      long long x, y;
      if (!parse_number(a, 0, 255, &x) || !parse_number(b, 0, 255, &y)) {
        setting_refused(kTag, key, w, "no range of host numbers");
        continue;
      }
      if ((x == 0 && y == 0) || cclass.empty()) continue;
      a = cclass + a;
      b = cclass + b;
    }
    if (a == "0.0.0.0" && b == "0.0.0.0") continue;
    if (!is_ipv4(a) || !is_ipv4(b)) {
      setting_refused(kTag, key, w, "no address range");
      continue;
    }
    for (std::string& block : range_to_cidr(a.c_str(), b.c_str())) out.push_back(block);
  }
  return out;
}

void client_rules(build_state& b, int i, const std::string& rule, const std::string& cclass) {
  bool found;
  std::string stat = marker_value(rule, "$STAT:", 14, &found);
  if (!found) return;
  std::string target;
  if (stat == "1" || (stat == "2" && i == 14))
    target = drop_target();
  else if (stat == "2")
    target = "advgrp_" + std::to_string(i);
  else
    return;
  const char* t = target.c_str();
  std::vector<std::string> ifs = rule_interfaces(i, rule);

  std::string mac_key = nkey("filter_mac_grp%d", i);
  std::string macs = nvram_safe_get(mac_key.c_str());
  if (!macs.empty()) {
    b.load("ipt_mac xt_mac");
    for (std::string_view w : words(macs)) {
      char mac[18];
      if (!normalise_mac(w, mac)) {
        setting_refused(kTag, mac_key, w, "no MAC address");
        continue;
      }
      per_interface(ifs, "grp_%d%s -m mac --mac-source %s -j %s", i, mac, t);
      if (b.knows("mac", "--mac-destination"))
        per_interface(ifs, "grp_%d%s -m mac --mac-destination %s -j %s", i, mac, t);
    }
  }
  for (const std::string& a : rule_addresses(i, cclass)) {
    per_interface(ifs, "grp_%d%s -s %s -j %s", i, a.c_str(), t);
    per_interface(ifs, "grp_%d%s -d %s -j %s", i, a.c_str(), t);
  }
  std::string dport_key = nkey("filter_dport_grp%d", i);
  for (const setting_entry& e : setting_list(kTag, dport_key.c_str())) {
    port_range r;
    if (!read_port_range(e, &r)) continue;
    if (r.protos & PROTO_TCP)
      per_interface(ifs, "grp_%d%s -p tcp --dport %d:%d -j %s", i, r.first, r.last, t);
    if (r.protos & PROTO_UDP)
      per_interface(ifs, "grp_%d%s -p udp --dport %d:%d -j %s", i, r.first, r.last, t);
  }
  service_chain(b, i);
}

}  // namespace

void restriction_rules(const char* cclass) {
  local_time t = local_now();
  schedule_rules(t);
  nvram_seti("dnsmasq_ms_telemetry", 0);
  nvram_seti("dnsmasq_ubnt_telemetry", 0);
  build_state b;
  std::string cc = cclass != nullptr ? cclass : "";
  for (int i = 1; i <= kRestrictionRules; ++i) {
    std::string rule = nvram_nget("filter_rule%d", i);
    if (!rule.empty()) client_rules(b, i, rule, cc);
  }
  port_trigger_rules();
}

}  // namespace fw
