// The WAN's state as the rest of the system reads it: the WAN face, its address, the resolver
// files made from the name servers it was given.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/world/world.h"
#include "wan/internal.h"
#include "wan/wan.h"
#include "wireless/wireless.h"

namespace {
using wan::kTag;

bool is_ppp_proto(const char* proto) {
  static const char* const ppp[] = {"pppoe", "pppoe_dual", "pptp", "l2tp", "3g", "pppoa"};
  for (const char* p : ppp)
    if (strcmp(proto, p) == 0) return true;
  return false;
}
}  // namespace

char* safe_get_wan_face(char* buf) {
  const char* proto = nvram_safe_get("wan_proto");
  const char* face;
  if (strcmp(proto, "disabled") == 0)
    face = "br0";
  else if (is_ppp_proto(proto) && *nvram_safe_get("pppd_pppifname") != '\0')
    face = nvram_safe_get("pppd_pppifname");
  else if (*nvram_safe_get("wan_iface") != '\0')
    face = nvram_safe_get("wan_iface");
  else if (*nvram_safe_get("wan_ifname") != '\0')
    face = nvram_safe_get("wan_ifname");
  else if (const char* sta = getSTA())
    // A wireless client's WAN is its station interface: the LAN bring-up leaves wan_ifname
    // empty then, and the completion copies that into wan_iface.
    face = sta;
  else
    face = "";
  snprintf(buf, 16, "%s", face);
  return buf;
}

const char* get_wan_ipaddr() {
  const char* proto = nvram_safe_get("wan_proto");
  const char* ip;
  if (strcmp(proto, "disabled") == 0)
    ip = "0.0.0.0";
  else if (strcmp(proto, "pptp") == 0)
    ip = nvram_safe_get("pptp_get_ip");
  else if (strcmp(proto, "l2tp") == 0)
    ip = nvram_safe_get("l2tp_get_ip");
  else
    ip = nvram_safe_get("wan_ipaddr");
  return *ip ? ip : "0.0.0.0";
}

std::vector<std::string> get_dns_list(int v6) {
  std::vector<std::string> out;
  const char* keys[] = {"wan_dns", "wan_get_dns", v6 ? "ipv6_get_dns" : nullptr};
  for (const char* key : keys) {
    if (key == nullptr) continue;
    for (const setting_entry& e : setting_list(kTag, key, "")) {
      std::string s(e.text());
      if (!(v6 ? is_ipv6(s) : is_ipv4(s))) continue;
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  return out;
}

bool check_wan_link(int num) {
  static const char* const linked[] = {"pppoe", "pppoe_dual", "pptp",     "l2tp",
                                       "3g",    "pppoa",      "heartbeat"};
  const char* proto = nvram_safe_get("wan_proto");
  for (const char* p : linked)
    if (strcmp(proto, p) == 0)
      return world::get().exists(num == 1 ? "/tmp/ppp/link_1" : "/tmp/ppp/link");
  return nvram_matchi("wanup", 1);
}

namespace wan {

bool proto_is(const char* p) { return nvram_match("wan_proto", p); }

bool dhcp_underlay() {
  return ((proto_is("pptp") || proto_is("pppoe_dual")) && nvram_matchi("pptp_use_dhcp", 1)) ||
         (proto_is("l2tp") && nvram_matchi("l2tp_use_dhcp", 1));
}

std::string wan_ifname() { return setting_ifname(kTag, "wan_ifname"); }

std::string wan_port() {
  const char* sta = getSTA();
  return sta != nullptr ? std::string(sta) : wan_ifname();
}

bool ppp_link_up() { return *nvram_safe_get("pppd_pppifname") != '\0'; }

unsigned uptime_seconds() { return static_cast<unsigned>(world::get().now_ms() / 1000); }

void set_host_domain_name() {
  start_hostname();
  // A domain of the owner's wins; without one, the provider's.
  if (*nvram_safe_get("wan_domain") != '\0') return;
  const char* domain = nvram_safe_get("wan_get_domain");
  if (*domain != '\0' && is_domain_name(domain) && strlen(domain) <= 64)
    world::get().write_sys("/proc/sys/kernel/domainname", domain);
}

std::string getIPFromName(const char* name) {
  if (name == nullptr || *name == '\0') return "0.0.0.0";
  if (is_ipv4(name)) return name;
  if (!is_domain_name(name)) {
    km_loginfo(kTag, "\"%s\" is no host name: not looked up", setting_shown("", name).c_str());
    return "0.0.0.0";
  }
  const char* argv[] = {"getent", "ahostsv4", name, nullptr};
  std::string out;
  if (world::get().capture(argv, out) != 0) return "0.0.0.0";
  // "ADDRESS STREAM name" lines: the first address answers.
  std::string first = out.substr(0, out.find_first_of(" \t\n"));
  return is_ipv4(first) ? first : "0.0.0.0";
}

bool wait_for_service_action() {
  world::World& w = world::get();
  // 100 looks 100 ms apart: a web page's apply takes a few seconds; a lease waits that long.
  for (int i = 0; i < 100; ++i) {
    std::string text;
    long long pid = 0;
    if (!w.read_file("/tmp/.service_action", text)) return true;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!parse_number(text, 1, 4194304, &pid)) return true;
    std::string stat;
    // A zombie has finished its work; its parent just has not reaped it yet.
    if (!w.read_file(("/proc/" + std::to_string(pid) + "/stat").c_str(), stat)) return true;
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z')
      return true;
    w.sleep_ms(100);
  }
  return false;
}

}  // namespace wan

int dns_to_resolv() {
  // Upstream servers: the static ones first, then those the provider gave.
  conf_file servers("resolv");
  std::vector<std::string> seen;
  for (const char* key : {"wan_dns", "wan_get_dns"}) {
    for (const setting_entry& e : setting_list("resolv", key, "")) {
      std::string s(e.text());
      in6_addr a6;
      if (!is_ipv4(s) && inet_pton(AF_INET6, s.c_str(), &a6) != 1) {
        e.refuse("is no address");
        continue;
      }
      if (std::find(seen.begin(), seen.end(), s) != seen.end()) continue;
      seen.push_back(s);
      servers.value(key, "nameserver ", s);
    }
  }
  int rc = servers.write("/tmp/resolv.dnsmasq");
  // With the local forwarder running, the router itself asks it.
  conf_file conf("resolv");
  // A search domain is one word: a blank or a comment mark would change the line.
  const char* domain = nvram_safe_get("wan_get_domain");
  if (is_domain_name(domain)) conf.value("wan_get_domain", "search ", domain);
  if (nvram_matchi("dnsmasq_enable", 1))
    conf.line("nameserver 127.0.0.1");
  else
    conf.text(servers.str());
  if (conf.write("/tmp/resolv.conf") != 0) rc = -1;
  return rc == 0 ? static_cast<int>(seen.size()) : -1;
}
