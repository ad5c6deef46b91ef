// The DHCP relay: dhcpfwd forwards the DHCP requests of the LAN, or of chosen extra networks,
// to an outside server instead of the router serving them itself.
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/process.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "lanservices/internal.h"
#include "platform/world/world.h"
#include "wireless/wireless.h"

namespace {

constexpr const char* kTag = "dhcpfwd";
constexpr const char* kConf = "/tmp/dhcp-fwd/dhcp-fwd.conf";

// The interface towards the outside server: the one named, else the PPP link for the PPP
// types, else the WAN port (the station interface on a wireless station).
std::string server_side() {
  std::string named = setting_ifname(kTag, "dhcpfwd_ifname");
  if (!named.empty()) return named;
  static const char* const ppp[] = {"pppoe", "pptp", "pppoe_dual", "l2tp", "heartbeat"};
  for (const char* p : ppp)
    if (nvram_match("wan_proto", p)) return "ppp0";
  const char* sta = getSTA();
  return sta != nullptr ? std::string(sta) : setting_ifname(kTag, "wan_ifname");
}

}  // namespace

void start_dhcpfwd() {
  // A wireless client bridge takes its addresses from the network it bridges into.
  if (getWET() != nullptr) {
    nvram_set("lan_proto", "static");
    return;
  }
  std::vector<std::string> relayed;
  for (const lanservices::extra_net& n : lanservices::extra_nets(kTag))
    if (n.state == "fwd") relayed.push_back(n.ifname);
  bool lan = nvram_matchi("dhcpfwd_enable", 1);
  if (!lan && relayed.empty()) return;

  // The router hands out no addresses of its own while it relays, extra networks included.
  nvram_set("lan_proto", "static");
  std::string server = setting_ipv4(kTag, "dhcpfwd_ip");
  if (server.empty()) {
    km_loginfo(kTag, "dhcpfwd_ip names no server: the relay is not started");
    return;
  }
  std::vector<std::string> clients;
  if (lan) {
    std::string lan_if = setting_ifname(kTag, "lan_ifname");
    if (!lan_if.empty()) clients.push_back(lan_if);
  }
  clients.insert(clients.end(), relayed.begin(), relayed.end());

  world::World& w = world::get();
  w.mkdir("/tmp/dhcp-fwd", 0700);
  w.mkdir("/var/run/dhcp-fwd", 0700);
  conf_file conf(kTag);
  conf.text(
      "user\t\troot\ngroup\t\troot\nchroot\t\t/var/run/dhcp-fwd\nlogfile\t\t/tmp/dhcp-fwd.log\n"
      "loglevel\t1\npidfile\t\t/var/run/dhcp-fwd.pid\nulimit core\t0\nulimit stack\t64K\n"
      "ulimit data\t32K\nulimit rss\t200K\nulimit nproc\t0\nulimit nofile\t0\nulimit as\t0\n");
  for (const std::string& c : clients) conf.value("dhcpfwd", "if\t", c, "\ttrue\tfalse\ttrue");
  std::string wan = server_side();
  if (!wan.empty()) conf.value("dhcpfwd", "if\t", wan, "\tfalse\ttrue\ttrue");
  for (const std::string& c : clients) conf.value("dhcpfwd", "name\t", c, "\tws-c");
  conf.value("dhcpfwd_ip", "server\tip\t", server);
  if (conf.write(kConf) != 0) return;
  log_eval_va("dhcpfwd", "-c", kConf);
}

void stop_dhcpfwd() { stop_process("dhcpfwd", "dhcp forwarder"); }
