// Extra bridges (bridges), bridge ports with their per-port settings (bridgesif) and bonds
// (bondings). Each entry is read into a record first; a name from a list reaches the kernel
// only when it is an interface name.
#include "lan/bridges.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "lan/internal.h"
#include "platform/world/world.h"

namespace {

constexpr const char* kTag = "bridges";
// The bonds this board's bonding driver may be asked for ("bond0" to "bond63").
constexpr long long kMaxBonds = 64;

// A bridges entry: name>mode>priority>MTU>forward delay>maximum age.
struct bridge_entry {
  std::string name, mode;
};

// false for an entry without a name or a mode, which ends the list.
bool read_bridge(const setting_entry& e, bridge_entry& b) {
  if (!e.has(0) || !e.has(1)) return false;
  b.name = e.field(0);
  b.mode = e.field(1);
  return true;
}

// The bridges entry of a bridge; false when the list names it nowhere before its end.
template <class F>
bool with_bridge_entry(const char* br, F&& f) {
  if (br == nullptr) return false;
  for (const setting_entry& e : setting_list(kTag, "bridges")) {
    bridge_entry b;
    if (!read_bridge(e, b)) break;
    if (b.name != br) continue;
    f(e, b);
    return true;
  }
  return false;
}

// The bridge's timers, in seconds, in the ranges the kernel takes.
int forward_delay_of(const setting_entry& e) { return static_cast<int>(e.number(4, 2, 30, 15)); }
int max_age_of(const setting_entry& e) { return static_cast<int>(e.number(5, 6, 40, 20)); }

bool is_lan_bridge(const char* br) {
  const char* lan = nvram_safe_get("lan_ifname");
  return strcmp(br, *lan ? lan : lan::kLanBridge) == 0;
}

// The name given to a registry main or another caller, as an interface name.
bool name_ok(const char* tag, const char* name) {
  if (ifname_valid(name)) return true;
  setting_refused(tag, "name", name, "no interface name");
  return false;
}

// Module parameters are split at blanks by the kernel, so a value that could add a parameter
// of its own is left out.
bool param_ok(const char* v) {
  if (*v == '\0') return false;
  for (; *v; ++v)
    if (static_cast<unsigned char>(*v) <= 0x20 || *v == '"' || *v == '\'' || *v == 0x7f)
      return false;
  return true;
}

// A bondings entry: bond device>enslaved interface; false for one without both.
struct bond_entry {
  std::string dev, ifname;
};

bool read_bond(const setting_entry& e, bond_entry& b) {
  if (!e.has(0) || !e.has(1)) return false;
  b.dev = e.field(0);
  b.ifname = e.field(1);
  return true;
}

}  // namespace

namespace lan {

bool read_port(const setting_entry& e, port_entry& p) {
  if (!e.has(0) || !e.has(1)) return false;
  p.bridge = e.field(0);
  p.ifname = e.field(1);
  // The kernel keeps port priorities in 6 bits and path costs in 16.
  p.prio = e.number(2, 0, 63, -1);
  p.hairpin = e.number(3, 0, 1, -1);
  p.stp = e.number(4, 0, 1, -1);
  p.cost = e.number(5, 1, 65535, -1);
  return true;
}

void apply_port_settings(const char* br, const char* ifname, const port_entry& p) {
  if (p.prio >= 0) br_set_port_prio(br, ifname, std::to_string(p.prio).c_str());
  if (p.hairpin >= 0) br_set_port_hairpin(br, ifname, static_cast<int>(p.hairpin));
  if (p.stp >= 0) br_set_port_stp(br, ifname, static_cast<int>(p.stp));
  if (p.cost >= 0) br_set_path_cost(br, ifname, static_cast<int>(p.cost));
}

}  // namespace lan

int getBridgeSTP(const char* br) {
  if (br == nullptr) return 0;
  int on = 0;
  if (with_bridge_entry(br,
                        [&](const setting_entry&, const bridge_entry& b) { on = b.mode != "Off"; }))
    return on;
  return is_lan_bridge(br) && nvram_matchi("lan_stp", 1);
}

int getBridgeMaxAge(const char* br) {
  int age = 20;
  with_bridge_entry(br, [&](const setting_entry& e, const bridge_entry&) { age = max_age_of(e); });
  return age;
}

int getBridgeForwardDelay(const char* br) {
  int delay = 15;
  with_bridge_entry(
      br, [&](const setting_entry& e, const bridge_entry&) { delay = forward_delay_of(e); });
  return delay;
}

const char* getBridgeSTPType(const char* bridge) {
  static std::string mode;
  mode.clear();
  with_bridge_entry(bridge, [&](const setting_entry&, const bridge_entry& b) { mode = b.mode; });
  if (!mode.empty()) return mode.c_str();
  return is_lan_bridge(bridge) && nvram_match("lan_stp", "1") ? "STP" : "Off";
}

std::string getBridge(const char* ifname) {
  if (ifname == nullptr || !ifname_valid(ifname)) return {};
  // What the settings assign: the first bridgesif entry of the interface.
  for (const setting_entry& e : setting_list(kTag, "bridgesif")) {
    if (e.field(1) == ifname && ifname_valid(e.field(0).c_str())) return e.field(0);
  }
  // Else the bridge that holds it now.
  world::World& w = world::get();
  for (const std::string& br : w.if_list())
    for (const std::string& port : w.br_ports(br.c_str()))
      if (port == ifname) return br;
  const char* lan = nvram_safe_get("lan_ifname");
  return ifname_valid(lan) ? lan : lan::kLanBridge;
}

void set_bridge_stp_mode(const char* bridge, const char* mode) {
  if (bridge == nullptr || mode == nullptr || !name_ok(kTag, bridge)) return;
  bool off = strcmp(mode, "Off") == 0;
  br_set_stp_state(bridge, off ? 0 : 1);
  eval_va("mstpctl", off ? "delbridge" : "addbridge", bridge);
  const char* version = strcmp(mode, "STP") == 0    ? "stp"
                        : strcmp(mode, "MSTP") == 0 ? "mstp"
                        : strcmp(mode, "RSTP") == 0 ? "rstp"
                                                    : nullptr;
  if (version != nullptr) eval_va("mstpctl", "setforcevers", bridge, version);
}

char* find_port_bridge(const char* ifname, char* buf) {
  buf[0] = '\0';
  for (const setting_entry& e : setting_list(kTag, "bridgesif")) {
    lan::port_entry p;
    if (!read_port(e, p)) return nullptr;
    if (p.ifname != ifname) continue;
    const char* br = e.ifname(0);
    if (br == nullptr) return nullptr;
    snprintf(buf, FIND_PORT_BRIDGE_SIZE, "%s", br);
    return buf;
  }
  return nullptr;
}

int is_bond_slave(const char* ifname) {
  for (const setting_entry& e : setting_list(kTag, "bondings")) {
    bond_entry b;
    if (!read_bond(e, b)) return 0;
    if (b.ifname == ifname) return 1;
  }
  return 0;
}

void start_bridging() {
  for (const setting_entry& e : setting_list(kTag, "bridges")) {
    bridge_entry b;
    if (!read_bridge(e, b)) break;
    const char* br = e.ifname(0);
    if (br == nullptr) continue;
    // An empty priority field is a priority not given: the MTU after it still counts.
    long long mtu = e.number(3, 68, 65535, 0);
    if (mtu > 0) nvram_nseti(static_cast<int>(mtu), "%s_mtu", br);
    br_add_bridge(br);
    set_bridge_stp_mode(br, b.mode.c_str());
    br_set_bridge_max_age(br, max_age_of(e));
    br_set_bridge_forward_delay(br, forward_delay_of(e));
    long long prio = e.number(2, 0, 65535, -1);
    if (prio >= 0) br_set_bridge_prio(br, std::to_string(prio).c_str());
    // br0 is the LAN bridge and always carries the LAN's address.
    std::string mac =
        strcmp(br, lan::kLanBridge) == 0 ? "" : setting_mac(kTag, nkey("%s_hwaddr", br));
    set_hwaddr(br, !mac.empty() ? mac.c_str() : nvram_safe_get("lan_hwaddr"));
    eval_va("ifconfig", br, "up");
  }
  start_set_routes();
}

void stop_bridging() {
  for (const setting_entry& e : setting_list(kTag, "bridges")) {
    if (!e.has(0)) continue;
    const char* br = e.ifname(0);
    if (br == nullptr || !ifexists(br)) continue;
    eval_va("ifconfig", br, "down");
    br_del_bridge(br);
  }
}

void start_bridgesif() {
  set_bridge_stp_mode(lan::kLanBridge, getBridgeSTPType(lan::kLanBridge));
  for (const setting_entry& e : setting_list(kTag, "bridgesif")) {
    lan::port_entry p;
    if (!lan::read_port(e, p) || p.bridge.compare(0, 3, "EOP") == 0) continue;
    const char* br = e.ifname(0);
    const char* ifname = br ? e.ifname(1) : nullptr;
    if (ifname == nullptr) continue;
    br_add_interface(br, ifname);
    lan::apply_port_settings(br, ifname, p);
  }
}

void stop_bridgesif() {
  for (const setting_entry& e : setting_list(kTag, "bridgesif")) {
    lan::port_entry p;
    if (!lan::read_port(e, p)) break;
    const char* br = e.ifname(0);
    const char* ifname = br ? e.ifname(1) : nullptr;
    if (ifname != nullptr && ifexists(ifname)) br_del_interface(br, ifname);
  }
}

int setportprio_main(int argc, char** argv) {
  if (argc < 3) {
    km_console("syntax: setportprio [bridge] [ifname]\n");
    return -1;
  }
  const char* br = argv[1];
  const char* ifname = argv[2];
  if (!name_ok("setportprio", br) || !name_ok("setportprio", ifname)) return 0;
  // The port's settings come from its own entries; the bridge is the one the caller names.
  for (const setting_entry& e : setting_list(kTag, "bridgesif")) {
    lan::port_entry p;
    if (e.field(1) != ifname) continue;
    lan::read_port(e, p);
    lan::apply_port_settings(br, ifname, p);
  }
  return 0;
}

void stop_bonding() {
  char br[FIND_PORT_BRIDGE_SIZE];
  for (int i = 0; i < 10; ++i) {
    std::string bond = "bond" + std::to_string(i);
    if (!ifexists(bond.c_str())) continue;
    if (find_port_bridge(bond.c_str(), br) != nullptr) br_del_interface(br, bond.c_str());
    eval_va("ifconfig", bond.c_str(), "down");
  }
  rmmod("bonding");
}

void start_bonding() {
  stop_bonding();
  const char* type = nvram_default_get("bonding_type", "balance-rr");
  nvram_default_get("bonding_number", "1");
  const int number = static_cast<int>(setting_number("bonding", "bonding_number", 0, kMaxBonds, 1));
  const char* policy = nvram_default_get("bonding_policy", "layer2+3");
  char mode_p[64], bonds_p[64], policy_p[64];
  snprintf(mode_p, sizeof mode_p, "mode=%s", type);
  snprintf(bonds_p, sizeof bonds_p, "max_bonds=%d", number);
  snprintf(policy_p, sizeof policy_p, "xmit_hash_policy=%s", policy);

  bool loaded = false;
  for (const setting_entry& e : setting_list("bonding", "bondings")) {
    bond_entry b;
    if (!read_bond(e, b)) break;
    const char* dev = e.ifname(0);
    const char* ifname = dev ? e.ifname(1) : nullptr;
    if (ifname == nullptr) continue;
    // A WDS link that is to be bonded must not keep its own separate interface.
    if (strncmp(ifname, "wlan", 4) == 0 && nvram_nmatch("wdsap", "%s_mode", ifname)) {
      eval_va("ifconfig", ifname, "down");
      eval_va("iwpriv", ifname, "wdssep", "0");
      eval_va("ifconfig", ifname, "up");
    }
    if (!loaded) {
      loaded = true;
      rmmod("qca-nss-vlan");
      rmmod("bonding");
      std::vector<std::string> params{"miimon=1000", "downdelay=200", "updelay=200"};
      if (param_ok(type))
        params.push_back(mode_p);
      else
        km_loginfo("bonding", "bonding_type is no module parameter value, left out");
      params.push_back(bonds_p);
      if (param_ok(policy))
        params.push_back(policy_p);
      else
        km_loginfo("bonding", "bonding_policy is no module parameter value, left out");
      insmod_params("bonding", params);
      insmod("qca-nss-vlan");
    }
    // The module makes its max_bonds devices in the initial network namespace only; in any
    // other one (a router in a container) we make the ones it would have made.
    long long index = -1;
    if (strncmp(dev, "bond", 4) == 0) parse_number(dev + 4, 0, 9999, &index);
    if (index >= 0 && index < number && !ifexists(dev) &&
        world::get().exists("/sys/class/net/bonding_masters"))
      world::get().write_sys("/sys/class/net/bonding_masters", std::string("+") + dev);
    eval_va("ifconfig", dev, "0.0.0.0", "up");
    eval_va("ifenslave", dev, ifname);
  }

  // Bonds that bridgesif puts into a bridge join it, also when this run made none of them.
  char br[FIND_PORT_BRIDGE_SIZE];
  for (int i = 0; i < number; ++i) {
    std::string bond = "bond" + std::to_string(i);
    if (find_port_bridge(bond.c_str(), br) != nullptr) br_add_interface(br, bond.c_str());
  }
}
