// The multicast proxy: igmprt forwards multicast streams (IPTV) from the WAN, or from the
// provider's separate TV interface, to the LAN and to the extra networks that ask for them.
#include <string>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/process.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "firewall/firewall.h"
#include "lanservices/internal.h"
#include "wan/wan.h"

namespace {

constexpr const char* kTag = "igmprt";
constexpr const char* kConf = "/tmp/igmpproxy.conf";

bool proto_in(std::initializer_list<const char*> protos) {
  for (const char* p : protos)
    if (nvram_match("wan_proto", p)) return true;
  return false;
}

}  // namespace

void start_igmprt() {
  char face[16];
  std::string wan = safe_get_wan_face(face);
  if (nvram_match("wan_proto", "disabled") || wan.empty()) return;
  if (!ifname_valid(wan.c_str())) {
    setting_refused(kTag, "wan_iface", wan, "no interface name");
    return;
  }
  std::string lan = setting_ifname(kTag, "lan_ifname");
  std::string tv = setting_ifname(kTag, "tvnicfrom");
  bool separate_tv =
      !tv.empty() && ((nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) ||
                      proto_in({"pptp", "l2tp", "pppoe_dual", "dhcp_auth"}));
  bool bng = nvram_matchi("dtag_bng", 1) && nvram_matchi("wan_vdsl", 1) &&
             nvram_match("wan_proto", "pppoe");

  conf_file conf(kTag);
  const std::string down = " downstream  ratelimit 0  threshold 1";
  int downstreams = 0;
  if (separate_tv && !bng) {
    conf.line("quickleave");
    conf.value("tvnicfrom", "phyint ", tv, " upstream  ratelimit 0  threshold 1 altnet 0.0.0.0/0");
    conf.value("wan_iface", "phyint ", wan, " disabled");
  } else {
    conf.line("quickleave");
    conf.value("wan_iface", "phyint ", wan, " upstream  ratelimit 0  threshold 1");
  }
  if (!lan.empty()) {
    if (nvram_matchi("block_multicast", 0)) {
      if (conf.value("lan_ifname", "phyint ", lan, down)) ++downstreams;
    } else {
      conf.value("lan_ifname", "phyint ", lan, " disabled");
      conf.value("lan_ifname", "phyint ", lan, ":0 disabled");
    }
  }
  for (const std::string& i : getIfLists()) {
    if (i == wan || i == lan || i == tv) continue;
    // A port inside the LAN bridge gets the LAN's streams through the bridge.
    bool routed = nvram_nmatch("0", "%s_bridged", i.c_str()) || isbridge(i.c_str());
    if (nvram_nmatch("1", "%s_multicast", i.c_str()) && routed) {
      if (conf.value("ifname", "phyint ", i, down)) ++downstreams;
    } else {
      conf.value("ifname", "phyint ", i, " disabled");
    }
  }
  conf.line("phyint lo disabled");
  if (conf.write(kConf) != 0) return;
  // A running proxy keeps its streams: it is not restarted.
  if (downstreams > 0 && pidof("igmprt") <= 0) log_eval_va("igmprt", kConf);
}

void stop_igmprt() { stop_process("igmprt", "multicast daemon"); }
