// The router's mode and its interfaces, as the rules ask for them.
#include <cstring>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/settings.h"
#include "core/utils.h"
#include "firewall/firewall.h"
#include "firewall/internal.h"
#include "platform/world/world.h"
#include "wan/wan.h"

bool has_gateway() {
  const char* mode = nvram_safe_get("wk_mode");
  return *mode == '\0' || strcmp(mode, "gateway") == 0;
}

bool wanactive(const char* wanip) {
  return !nvram_match("wan_proto", "disabled") && wanip != nullptr && is_ipv4(wanip) &&
         strcmp(wanip, "0.0.0.0") != 0;
}

std::vector<std::string> getIfLists() {
  // Devices that carry no network of their own: loopback, tunnels and PPP links (listed apart
  // where they matter), the queueing devices of the shaper.
  static const char* const skip[] = {"ppp", "tun",    "tap",    "imq",  "ifb",    "teql",   "sit",
                                     "gre", "ip6gre", "ip6tnl", "tunl", "ip_vti", "ip6_vti"};
  std::vector<std::string> out;
  for (const std::string& name : world::get().if_list()) {
    bool keep = name != "lo" && ifname_valid(name.c_str());
    for (const char* p : skip)
      if (name.rfind(p, 0) == 0) keep = false;
    if (keep) out.push_back(name);
  }
  return out;
}

bool isbridge(const char* ifname) {
  if (!ifname_valid(ifname)) return false;
  std::string path = std::string("/sys/class/net/") + ifname + "/bridge";
  return world::get().is_dir(path.c_str());
}

bool isvlan(const char* ifname) {
  if (!ifname_valid(ifname)) return false;
  std::string path = std::string("/proc/net/vlan/") + ifname;
  return world::get().exists(path.c_str());
}

bool is_routed_interface(const char* ifname) {
  return nvram_nmatch("0", "%s_bridged", ifname) || isbridge(ifname);
}

int doMultiCast() {
  int n = nvram_match("block_multicast", "0") ? 1 : 0;
  char buf[16];
  std::string wan = safe_get_wan_face(buf);
  const char* lan = nvram_safe_get("lan_ifname");
  for (const std::string& i : getIfLists()) {
    if (i == wan || i == lan) continue;
    if (nvram_nmatch("1", "%s_multicast", i.c_str()) && is_routed_interface(i.c_str())) ++n;
  }
  return n;
}

namespace fw {

std::vector<std::string> other_interfaces(const context& c) {
  std::vector<std::string> out;
  for (const std::string& i : c.ifaces)
    if (i != c.wan && i != c.lan) out.push_back(i);
  return out;
}

bool dual_access_wan() {
  if (nvram_match("wan_proto", "pppoe_dual")) return true;
  return (nvram_match("wan_proto", "pptp") || nvram_match("wan_proto", "l2tp")) &&
         nvram_matchi("wan_dualaccess", 1);
}

}  // namespace fw
