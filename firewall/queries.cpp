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

// Reads the settings afresh at each call to answer what the rules ask about mode and interfaces;
// an unset mode counts as gateway, and the multicast count builds on the test for routed
// interfaces.
bool has_gateway() {
  const char* mode = nvram_safe_get("wk_mode");
  return *mode == '\0' || strcmp(mode, "gateway") == 0;
}

bool wanactive(const char* wanip) {
  return !nvram_match("wan_proto", "disabled") && wanip != nullptr && is_ipv4(wanip) &&
         strcmp(wanip, "0.0.0.0") != 0;
}

bool is_routed_interface(const char* ifname) {
  return nvram_nmatch("0", "%s_bridged", ifname) || isbridge(ifname);
}

// Adds one when block_multicast is "0" and one for each routed interface, other than WAN and LAN,
// whose own multicast setting is "1": an open block_multicast and two such interfaces give 3.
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
