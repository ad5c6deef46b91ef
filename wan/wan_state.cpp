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
#include "core/settings.h"
#include "core/utils.h"
#include "platform/world/world.h"
#include "wan/wan.h"

namespace {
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
  else
    face = nvram_safe_get("wan_ifname");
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
  bool domain_ok = *domain != '\0';
  for (const char* p = domain; *p; ++p)
    if (static_cast<unsigned char>(*p) <= 0x20 || *p == '#' || *p == ';') domain_ok = false;
  if (domain_ok) conf.value("wan_get_domain", "search ", domain);
  if (nvram_matchi("dnsmasq_enable", 1))
    conf.line("nameserver 127.0.0.1");
  else
    conf.text(servers.str());
  if (conf.write("/tmp/resolv.conf") != 0) rc = -1;
  return rc == 0 ? static_cast<int>(seen.size()) : -1;
}
