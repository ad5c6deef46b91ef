// The shaper: when it runs, the modules and the queueing devices, the trees the QoS library
// builds at the configured rates, the level filters, the hooks that bring the download side to
// its device, and the classification rules. Download is shaped on "imq0" where the kernel has
// IMQ; without it, on the IFB device "ifb0", fed from the WAN's ingress by a tc redirect that
// restores the connection's mark first (LAN mode: "imq1" or "ifb1" for the LAN side).
#include "platform/qos/qos.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/hooks.h"
#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "firewall/firewall.h"
#include "firewall/internal.h"
#include "platform/world/world.h"
#include "wan/wan.h"

namespace {

constexpr const char* kTag = "qos";

struct level_filter {
  int level, prio4, prio6;
};
constexpr level_filter kLevelFilters[] = {
    {100, 15, 16}, {10, 13, 14}, {20, 11, 12}, {30, 9, 10}, {40, 3, 4},
};

// The WAN interface, "" when the router has none of its own (the LAN bridge stands for it).
std::string wan_face() {
  char buf[16];
  std::string wan = safe_get_wan_face(buf);
  if (wan == "br0" || wan.empty()) return "";
  if (!ifname_valid(wan.c_str())) {
    km_loginfo(kTag, "the WAN interface \"%s\" is no interface name: it is not shaped",
               setting_shown("wan_ifname", wan).c_str());
    return "";
  }
  return wan;
}

const char* library_wan(const fw::qos_setup& s) { return s.wan.empty() ? "xx" : s.wan.c_str(); }

// The WAN MTU handed to the library, 1500 unless wan_mtu says otherwise.
int get_mtu_val() { return static_cast<int>(setting_number(kTag, "wan_mtu", 576, 9000, 1500)); }

void device_up(const char* dev, bool up) {
  eval_va("ifconfig", dev, "down");
  if (!up) return;
  eval_va("ifconfig", dev, "mtu", "1500");
  eval_va("ifconfig", dev, "txqueuelen", "30");
  eval_va("ifconfig", dev, "up");
}

// The IFB device, made when the module did not make it.
void make_ifb(const char* dev) {
  if (!ifexists(dev)) eval_va("ip", "link", "add", dev, "type", "ifb");
}

void level_filters(const fw::qos_setup& s, const std::string& dev) {
  for (const level_filter& f : kLevelFilters) {
    char w1[16], w2[16];
    get_tcfmark(w1, f.level, 1);
    get_tcfmark(w2, f.level, 2);
    std::string flowid = "1:" + std::to_string(f.level);
    qos_tc({"filter", "add", "dev", dev, "protocol", "ip", "parent", "1:", "prio",
            std::to_string(f.prio4), "u32", "match", "mark", w1, w2, "flowid", flowid});
    if (s.ipv6)
      qos_tc({"filter", "add", "dev", dev, "protocol", "ipv6", "parent", "1:", "prio",
              std::to_string(f.prio6), "u32", "match", "mark", w1, w2, "flowid", flowid});
  }
}

// The download hooks of the WAN, and in LAN mode those of the LAN side.
void device_hooks(const fw::qos_setup& s, bool wan_unusable) {
  const std::string& wan = s.wan;
  if (!s.lan_mode) {
    if (!wan.empty()) fw::qos_hook_device(s, wan, false);
    return;
  }
  if (s.imq) {
    if (wan_unusable) {
      fw::qos_mangle_again(s, true, {"INPUT", "-j", "IMQ", "--todev", "1"});
      fw::qos_mangle_again(s, true, {"FORWARD", "-j", "IMQ", "--todev", "1"});
      return;
    }
    if (wan.empty()) return;
    fw::qos_hook_device(s, wan, false);
    fw::qos_mangle_again(s, true, {"INPUT", "!", "-i", wan, "-j", "IMQ", "--todev", "1"});
    fw::qos_mangle_again(s, true,
                         {"FORWARD", "!", "-i", wan, "!", "-o", wan, "-j", "IMQ", "--todev", "1"});
    return;
  }
  // Without IMQ the LAN side is what enters the LAN bridge.
  if (!wan_unusable && wan.empty()) return;
  if (!wan_unusable) fw::qos_hook_device(s, wan, false);
  if (!s.lan.empty()) qos_ingress_redirect(s.lan.c_str(), s.lan_dev.c_str());
}

// Traffic from the LAN to the router's own WAN address (NAT loopback) is marked for the
// forwarding rules.
void loopback_marks(const fw::qos_setup& s) {
  if (s.wan.empty() || s.wan == "wwan0") return;
  const char* wanip = get_wan_ipaddr();
  if (!is_ipv4(wanip) || !wanactive(wanip)) return;
  if (!(nvram_matchi("block_loopback", 0) || nvram_match("filter", "off"))) return;
  char mark[32];
  if (get_NFServiceMark(mark, sizeof mark, "FORWARD", 1) == nullptr) return;
  fw::qos_mangle_again(
      s, false, {"PREROUTING", "!", "-i", s.wan, "-d", wanip, "-j", "MARK", "--set-mark", mark});
  fw::qos_mangle_again(s, true, {"PREROUTING", "-j", "CONNMARK", "--save-mark"});
}

std::vector<std::string> interfaces_with_prefixes(std::initializer_list<const char*> prefixes) {
  std::vector<std::string> out;
  std::vector<std::string> all = world::get().if_list();
  for (const char* p : prefixes)
    for (const std::string& i : all)
      if (i.rfind(p, 0) == 0) out.push_back(i);
  return out;
}

}  // namespace

namespace fw {

void qos_mangle(const qos_setup& s, bool both, std::vector<std::string> words) {
  words.insert(words.begin(), {"iptables", "-t", "mangle"});
  eval_words(words, true);
  if (!both || !s.ipv6) return;
  words[0] = "ip6tables";
  eval_words(words, true);
}

void qos_mangle_again(const qos_setup& s, bool both, const std::vector<std::string>& rule) {
  std::vector<std::string> del{"-D"}, add{"-A"};
  del.insert(del.end(), rule.begin(), rule.end());
  add.insert(add.end(), rule.begin(), rule.end());
  qos_mangle(s, both, del);
  qos_mangle(s, both, add);
}

bool is_mac80211(const std::string& dev) {
  return world::get().exists(("/sys/class/net/" + dev + "/phy80211").c_str());
}

void qos_hook_device(const qos_setup& s, const std::string& dev, bool physdev) {
  if (!s.imq) {
    if (dev != s.lan) qos_ingress_redirect(dev.c_str(), s.down_dev.c_str());
    return;
  }
  for (const char* chain : {"INPUT", "FORWARD"}) {
    if (physdev)
      qos_mangle_again(s, true,
                       {chain, "-m", "physdev", "--physdev-in", dev, "-j", "IMQ", "--todev", "0"});
    else
      qos_mangle_again(s, true, {chain, "-i", dev, "-j", "IMQ", "--todev", "0"});
  }
}

}  // namespace fw

int fw::wet_interface_count() {
  int n = 0;
  for (const std::string& i : world::get().if_list())
    if (nvram_match(nkey("%s_mode", i.c_str()).c_str(), "wet")) ++n;
  return n;
}

void start_qos() {
  fw::qos_setup s;
  s.wan = wan_face();
  if (!nvram_match("tcp_congestion_control", "bbr")) writeprocsysnet("core/default_qdisc", "sfq");
  if (!nvram_matchi("wshaper_enable", 1)) {
    start_sfe();
    return;
  }
  stop_sfe();
  s.lan_mode = nvram_match("wshaper_dev", "LAN");
  const bool wan_unusable = nvram_match("wan_proto", "disabled") || fw::wet_interface_count() != 0;
  if (!s.lan_mode && wan_unusable) return;
  world::get().write_sys("/sys/fast_classifier/skip_to_bridge_ingress", "1");
  if (nvram_empty("wshaper_downlink") || nvram_empty("wshaper_uplink")) return;
  int down = static_cast<int>(setting_number(kTag, "wshaper_downlink", 1, 100000000, 0));
  int up = static_cast<int>(setting_number(kTag, "wshaper_uplink", 1, 100000000, 0));
  if (down == 0 || up == 0) {
    km_loginfo(kTag, "no shaping without both link rates");
    return;
  }
  int mtu = get_mtu_val();
  std::string aqd = setting_line(kTag, "svqos_aqd");
  s.ipv6 = nvram_matchi("ipv6_enable", 1);
  s.lan = setting_ifname(kTag, "lan_ifname");

  insmod("imq ipt_IMQ xt_IMQ sch_red sch_hfsc sch_htb sch_sfq sch_tbf sch_cbq");
  static const struct {
    const char *aqd, *module;
  } kLeafModules[] = {{"codel", "sch_codel"},
                      {"fq_codel", "sch_fq_codel"},
                      {"fq_codel_fast", "sch_fq_codel_fast"},
                      {"pie", "sch_pie"},
                      {"cake", "sch_cake"}};
  for (const auto& m : kLeafModules)
    if (aqd == m.aqd) insmod(m.module);
  s.imq = ifexists("imq0");
  if (s.imq) {
    s.down_dev = "imq0";
    if (s.lan_mode) s.lan_dev = "imq1";
  } else {
    insmod("ifb sch_ingress cls_u32 act_mirred act_connmark");
    s.down_dev = "ifb0";
    make_ifb("ifb0");
    if (s.lan_mode) {
      s.lan_dev = "ifb1";
      make_ifb("ifb1");
    }
  }
  device_up(s.down_dev.c_str(), true);
  // No IFB device is made for the LAN side in WAN mode; one left from LAN mode is taken down.
  if (s.imq || s.lan_mode || ifexists("ifb1")) device_up(s.imq ? "imq1" : "ifb1", s.lan_mode);

  qos_tc_begin();
  init_qos(nvram_matchi("qos_type", 0) || nvram_empty("qos_type") ? "htb" : "hfsc", up, down,
           library_wan(s), mtu, s.down_dev.c_str(), aqd.c_str(),
           s.lan_mode ? s.lan_dev.c_str() : nullptr);

  // Level filters and hooks.
  insmod("ipt_mark xt_mark ipt_CONNMARK xt_CONNMARK ipt_mac xt_mac");
  if (s.lan_mode) {
    for (const char* f : {"bridge/bridge-nf-call-arptables", "bridge/bridge-nf-call-ip6tables",
                          "bridge/bridge-nf-call-iptables"})
      writeprocsysnet(f, "1");
    insmod("ebtables");
  }
  if (!s.wan.empty()) qos_tc({"filter", "del", "dev", s.wan});
  qos_tc({"filter", "del", "dev", s.down_dev});
  if (s.lan_mode) qos_tc({"filter", "del", "dev", s.lan_dev});
  if (!s.lan_mode && !s.wan.empty()) {
    level_filters(s, s.wan);
    init_ackprio(s.wan.c_str());
  }
  level_filters(s, s.down_dev);
  if (s.lan_mode) level_filters(s, s.lan_dev);
  qos_set_ipv6(s.ipv6);
  fw::qos_chains(s);
  device_hooks(s, wan_unusable);
  fw::qos_client_rules(s);
  loopback_marks(s);
  fw::qos_service_rules(s);
  qos_tc_run();

  for (const std::string& d : s.down_devices)
    if (!fw::is_mac80211(d)) eval_va("ifconfig", d.c_str(), "up");
  set_routes();
  nvram_set("qos_done", "1");
  rc_firewall();
}

void stop_qos() {
  std::string wan = wan_face();
  nvram_set("qos_done", "0");
  qos_tc_begin();
  deinit_qos(wan.empty() ? "xx" : wan.c_str(), "imq0", "imq1");
  deinit_qos("xx", "ifb0", "ifb1");
  for (const std::string& i : interfaces_with_prefixes(
           {"ixp", "eth", "imq", "ppp", "tun", "tap", "vlan", "wlan", "wl", "ra", "rb", "ifb"})) {
    qos_tc({"qdisc", "del", "dev", i, "root"});
    // The LAN side's and the devices' redirects when there is no IMQ.
    qos_tc({"qdisc", "del", "dev", i, "ingress"});
  }
  std::string lan = setting_ifname(kTag, "lan_ifname");
  if (!lan.empty()) qos_tc({"qdisc", "del", "dev", lan, "ingress"});
  qos_tc_run();
  for (const char* f : {"bridge/bridge-nf-call-arptables", "bridge/bridge-nf-call-ip6tables",
                        "bridge/bridge-nf-call-iptables"})
    writeprocsysnet(f, "0");
  rmmod(
      "xt_IMQ ipt_IMQ imq sch_codel sch_fq_codel sch_fq_codel_fast sch_cake sch_red sch_hfsc "
      "sch_htb sch_sfq sch_tbf sch_cbq");
}
