// The owner's static routes and policy rules (set_routes), with the LAN's and the WAN's default
// route and the DHCP servers' routes again, and the dual wireless uplink. Every route and rule is
// an argument vector for ip whose words were checked first; nothing here goes through a shell
// and nothing is cut to a length.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/world/world.h"
#include "wan/internal.h"
#include "wan/wan.h"

using namespace wan;

// --- Static routes and policy rules ----------------------------------------------------------

namespace {

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) {
    if (!s.empty()) s += ' ';
    s += w;
  }
  return s;
}

// A word of ip's own syntax (a table or scope name, a mark, a port range): no blank, nothing
// it could take for an option.
bool ip_word(const std::string& s) {
  if (s.empty() || s[0] == '-' || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '.' || c == '/' || c == ':' || c == '-'))
      return false;
  return true;
}

// An address or a network for a rule's selector: "all", or an address with an optional length.
bool rule_address(const std::string& s) {
  if (s == "all") return true;
  size_t slash = s.find('/');
  std::string a = s.substr(0, slash);
  long long len;
  bool v6 = is_ipv6(a);
  if (!is_ipv4(a) && !v6) return false;
  return slash == std::string::npos ||
         parse_number(std::string_view(s).substr(slash + 1), 0, v6 ? 128 : 32, &len);
}

bool hex_flags(const std::string& s, unsigned long* out) {
  if (s.empty() || s.size() > 8 || s.find_first_not_of("0123456789abcdefABCDEF") != s.npos)
    return false;
  *out = strtoul(s.c_str(), nullptr, 16);
  return true;
}

// A static_route entry: destination:netmask:gateway:metric:interface:name:flags:source:scope:
// table:mtu:advmss, fields split at any of "><:,".
struct static_route {
  std::string dst, gateway, metric, dev;
  int len = 0;
  unsigned long flags = 0;
  std::string src, scope, table, mtu, advmss;
};

bool read_static_route(const setting_entry& e, static_route& r) {
  for (size_t i = 0; i < 5; ++i)
    if (!e.has(i)) {
      e.refuse("lacks one of destination, netmask, gateway, metric and interface");
      return false;
    }
  long long n;
  r.len = getmask(e.field(1).c_str());
  bool ok = is_ipv4(e.field(0)) && r.len >= 0 && is_ipv4(e.field(2)) &&
            parse_number(e.field(3), 0, 4294967295LL, &n) &&
            (e.field(4) == "any" || valid_dev(e.field(4).c_str()));
  if (ok && e.has(6)) ok = hex_flags(e.field(6), &r.flags);
  if (!ok) {
    e.refuse("is no route");
    return false;
  }
  r.dst = network_of(e.field(0), r.len);
  r.gateway = e.field(2);
  r.metric = std::to_string(n);
  r.dev = e.field(4);
  struct option {
    unsigned long bit;
    size_t field;
    std::string* to;
    bool (*fit)(const std::string&);
  };
  const option options[] = {
      {0x1, 7, &r.src, [](const std::string& s) { return is_ipv4(s); }},
      {0x2, 8, &r.scope, ip_word},
      {0x4, 9, &r.table, ip_word},
      {0x8, 10, &r.mtu,
       [](const std::string& s) {
         long long v;
         return parse_number(s, 68, 65535, &v);
       }},
      {0x10, 11, &r.advmss,
       [](const std::string& s) {
         long long v;
         return parse_number(s, 1, 65535, &v);
       }},
  };
  for (const option& o : options) {
    if (!(r.flags & o.bit) || !e.has(o.field)) continue;
    if (!o.fit(e.field(o.field))) {
      e.refuse("has an option that is none");
      return false;
    }
    *o.to = e.field(o.field);
  }
  return true;
}

void add_static_route(const static_route& r) {
  if (r.dst == "0.0.0.0" && r.gateway == "0.0.0.0") return;
  // A default route of the main table replaces the one there is.
  if (r.dst == "0.0.0.0" && !(r.flags & 0x4)) replace_default_route("", r.gateway.c_str());
  std::vector<std::string> argv{"ip", "route", "replace", "to",
                                r.dst + "/" + std::to_string(r.len)};
  auto add = [&argv](const char* word, const std::string& value) {
    argv.push_back(word);
    argv.push_back(value);
  };
  if (r.gateway != "0.0.0.0") add("via", r.gateway);
  if (r.dev != "any") add("dev", r.dev);
  if (r.metric != "0") add("metric", r.metric);
  if (!r.src.empty()) add("src", r.src);
  if (!r.scope.empty()) add("scope", r.scope);
  if (!r.table.empty()) add("table", r.table);
  if (!r.mtu.empty()) add("mtu", r.mtu);
  if (!r.advmss.empty()) add("advmss", r.advmss);
  km_debug(0, "%s\n", joined(argv).c_str());
  eval_words(argv);
}

// The selectors of a pbr_rule entry, in the order they are written.
enum selector_kind { kNot, kAddress, kDevice, kWord };
struct selector {
  unsigned long bit;
  size_t field;
  const char* word;
  selector_kind kind;
};
constexpr selector kSelectors[] = {
    {0x1, 0, "not", kNot},
    {0x2, 1, "from", kAddress},
    {0x4, 2, "to", kAddress},
    {0x8, 3, "priority", kWord},
    {0x10, 4, "tos", kWord},
    {0x20, 5, "fwmark", kWord},
    {0x40, 6, "realms", kWord},
    {0x80, 7, "table", kWord},
    {0x100, 8, "suppress_prefixlength", kWord},
    {0x200, 9, "iif", kDevice},
    {0x8000, 15, "oif", kDevice},
    {0x400, 10, "nat", kAddress},
    {0x800, 11, "type", kWord},
    {0x1000, 12, "ipproto", kWord},
    {0x2000, 13, "sport", kWord},
    {0x4000, 14, "dport", kWord},
};

// The selector words of an entry; false (logged) when one of them is unfit.
bool read_rule(const setting_entry& e, std::vector<std::string>& sel) {
  unsigned long flags = 0;
  if (!hex_flags(e.field(0), &flags)) {
    e.refuse("has no flag word");
    return false;
  }
  for (const selector& s : kSelectors) {
    if (!(flags & s.bit)) continue;
    if (s.kind == kNot) {
      sel.push_back(s.word);
      continue;
    }
    if (!e.has(s.field)) continue;
    const std::string& v = e.field(s.field);
    bool fit = s.kind == kAddress  ? rule_address(v)
               : s.kind == kDevice ? valid_dev(v.c_str())
                                   : ip_word(v);
    if (!fit) {
      e.refuse("has a selector that is none");
      return false;
    }
    sel.push_back(s.word);
    sel.push_back(v);
  }
  return true;
}

void apply_rules(const char* action, const char* key, std::string_view list) {
  for (const setting_entry& e : setting_list(kTag, key, list, "><:,", " \t\n")) {
    std::vector<std::string> sel;
    // Flags that select only fields that are not given make no rule.
    if (!read_rule(e, sel) || sel.empty() || (sel.size() == 1 && sel[0] == "not")) continue;
    std::vector<std::string> argv{"ip", "rule", "del"};
    argv.insert(argv.end(), sel.begin(), sel.end());
    // The same rule goes first, so that running this again installs it once.
    if (strcmp(action, "add") == 0) {
      km_debug(0, "%s\n", joined(argv).c_str());
      eval_words(argv, true);
    }
    argv[2] = action;
    km_debug(0, "%s\n", joined(argv).c_str());
    eval_words(argv);
  }
}

}  // namespace

void apply_policy_rules(const char* action, const char* list) {
  apply_rules(action, "pbr_rule", list != nullptr ? list : "");
}

void set_routes() {
  // An empty gateway is none, like 0.0.0.0.
  std::string lan_gw = setting_ipv4(kTag, "lan_gateway");
  if (!lan_gw.empty() && lan_gw != "0.0.0.0") replace_default_route("", lan_gw.c_str());

  const char* key = proto_is("pptp")   ? "pptp_get_ip"
                    : proto_is("l2tp") ? "l2tp_get_ip"
                                       : "wan_gateway";
  std::string wan_gw = setting_ipv4(kTag, key);
  if (!wan_gw.empty() && wan_gw != "0.0.0.0" && !proto_is("disabled"))
    replace_default_route("", wan_gw.c_str());

  for (const setting_entry& e : setting_list(kTag, "static_route", "><:,")) {
    static_route r;
    if (read_static_route(e, r)) add_static_route(r);
  }

  world::World& w = world::get();
  std::string old;
  if (w.exists("/tmp/pbr_old") && w.read_file("/tmp/pbr_old", old)) {
    apply_rules("del", "/tmp/pbr_old", old);
    w.remove("/tmp/pbr_old");
  }
  apply_rules("add", "pbr_rule", nvram_safe_get("pbr_rule"));

  // The routes the DHCP servers gave, again: a rebuilt table has lost them.
  apply_route_file("/tmp/tvrouting");
  apply_route_file("/tmp/udhcpstaticroutes");
}

void start_set_routes() { set_routes(); }

void start_duallink() {
  const char* mode = nvram_safe_get("duallink");
  bool master = strcmp(mode, "master") == 0;
  if (!master && strcmp(mode, "slave") != 0) return;
  struct uplink {
    const char* dev;
    std::string addr, mask, parent;
    int len;
  } links[2] = {{"wlan0", {}, {}, {}, -1}, {"wlan1", {}, {}, {}, -1}};
  for (uplink& l : links) {
    l.addr = setting_ipv4(kTag, nkey("%s_ipaddr", l.dev));
    l.mask = setting_ipv4(kTag, nkey("%s_netmask", l.dev));
    l.parent = setting_ipv4(kTag, nkey("%s_duallink_parent", l.dev));
    l.len = l.mask.empty() ? -1 : getmask(l.mask.c_str());
    // Nothing is torn down for a set-up that could not be built again.
    if (l.addr.empty() || l.len < 0 || l.parent.empty()) {
      km_loginfo(kTag, "dual link: %s lacks its address, netmask or parent: not set up", l.dev);
      return;
    }
  }
  const char* own = master ? "200" : "100";
  eval_va("ip", "route", "flush", "table", "100");
  eval_va("ip", "route", "flush", "table", "200");
  eval_va("ip", "rule", "del", "fwmark", "1", "table", own);
  eval_va("iptables", "-t", "mangle", "-F", "PREROUTING");
  const char* tables[2] = {"100", "200"};
  for (int i = 0; i < 2; ++i) {
    const uplink& l = links[i];
    // ip takes a network, not an address with host bits, as the destination.
    std::string net = network_of(l.addr, l.len) + "/" + std::to_string(l.len);
    eval_va("ip", "route", "add", net.c_str(), "dev", l.dev, "src", l.addr.c_str(), "table",
            tables[i]);
    eval_va("ip", "route", "add", "default", "via", l.parent.c_str(), "table", tables[i]);
  }
  eval_va("iptables", "-t", "mangle", "-A", "PREROUTING", "-i", "br0", "-j", "MARK", "--set-mark",
          "1");
  eval_va("ip", "rule", "add", "fwmark", "1", "table", own);
}
