// Extra bridges (bridges), bridge ports with their per-port settings (bridgesif) and bonds
// (bondings). Each list is words of fields split at ">" or ":"; a name from a list reaches the
// kernel only when it is an interface name.
#include "lan/bridges.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/nvram.h"
#include "core/services.h"
#include "core/utils.h"
#include "platform/world/world.h"

namespace {

constexpr size_t kEntrySize = 256;  // list words are read with at most 255 characters

// Calls f(entry) for every word of the list until f returns false.
template <class F>
void each_entry(const char* key, F&& f) {
  char entry[kEntrySize];
  for (const char* c = foreach_first(nvram_safe_get(key), entry, " ", sizeof entry); entry[0];
       c = foreach_last(c, entry, " ", sizeof entry))
    if (!f(static_cast<const char*>(entry))) return;
}

// One entry's fields; a field that is absent or empty counts as not given.
struct fields {
  char f[6][kEntrySize];
  explicit fields(const char* entry) {
    for (int i = 0; i < 6; ++i) getentrybyidx(f[i], entry, i);
  }
  bool has(int i) const { return f[i][0] != '\0'; }
  const char* operator[](int i) const { return f[i]; }
};

// Interface names as the kernel takes them. A list value that is none is named in the log (its
// control characters masked) and not passed on.

bool name_ok(const char* list, const char* name) {
  if (ifname_valid(name)) return true;
  std::string shown(name);
  for (char& ch : shown)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  km_loginfo(list, "%s: \"%s\" is no interface name, entry left out", list, shown.c_str());
  return false;
}

// Fields 2 to 5 of a bridgesif entry, applied to the port ifname of bridge br.
void apply_port_settings(const char* br, const char* ifname, const fields& e) {
  if (e.has(2)) br_set_port_prio(br, ifname, std::to_string(atoi(e[2])).c_str());
  if (e.has(3)) br_set_port_hairpin(br, ifname, atoi(e[3]));
  if (e.has(4)) br_set_port_stp(br, ifname, atoi(e[4]));
  if (e.has(5)) br_set_path_cost(br, ifname, atoi(e[5]));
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

// The bridges entry of a bridge ("name>mode>prio>mtu>forward delay>max age"), "" when none.
std::string bridges_entry(const char* br) {
  for (std::string_view entry : words(nvram_safe_get("bridges"))) {
    std::string name = entry_field(entry, 0);
    // The list ends at the first entry without a name or a mode.
    if (name.empty() || entry_field(entry, 1).empty()) break;
    if (name == br) return std::string(entry);
  }
  return {};
}

int numeric_or(const std::string& text, int lo, int hi, int fallback) {
  if (text.empty() || text.size() > 9) return fallback;
  for (char c : text)
    if (c < '0' || c > '9') return fallback;
  int v = atoi(text.c_str());
  return v >= lo && v <= hi ? v : fallback;
}

bool is_lan_bridge(const char* br) {
  const char* lan = nvram_safe_get("lan_ifname");
  return strcmp(br, *lan ? lan : "br0") == 0;
}

}  // namespace

int getBridgeSTP(const char* br) {
  if (br == nullptr) return 0;
  std::string entry = bridges_entry(br);
  if (!entry.empty()) return entry_field(entry, 1) != "Off";
  return is_lan_bridge(br) && nvram_matchi("lan_stp", 1);
}

int getBridgeMaxAge(const char* br) {
  return numeric_or(entry_field(bridges_entry(br ? br : ""), 5), 6, 40, 20);
}

int getBridgeForwardDelay(const char* br) {
  return numeric_or(entry_field(bridges_entry(br ? br : ""), 4), 2, 30, 15);
}

std::string getBridge(const char* ifname) {
  if (ifname == nullptr || !ifname_valid(ifname)) return {};
  // What the settings assign: bridgesif entries are bridge>interface>...
  for (std::string_view entry : words(nvram_safe_get("bridgesif"))) {
    std::string br = entry_field(entry, 0, ">");
    if (entry_field(entry, 1, ">") == ifname && ifname_valid(br.c_str())) return br;
  }
  // Else the bridge that holds it now.
  world::World& w = world::get();
  for (const std::string& br : w.if_list())
    for (const std::string& port : w.br_ports(br.c_str()))
      if (port == ifname) return br;
  const char* lan = nvram_safe_get("lan_ifname");
  return ifname_valid(lan) ? lan : "br0";
}

void set_bridge_stp_mode(const char* bridge, const char* mode) {
  if (bridge == nullptr || mode == nullptr || !name_ok("bridges", bridge)) return;
  bool off = strcmp(mode, "Off") == 0;
  br_set_stp_state(bridge, off ? 0 : 1);
  eval_va("mstpctl", off ? "delbridge" : "addbridge", bridge);
  const char* version = strcmp(mode, "STP") == 0    ? "stp"
                        : strcmp(mode, "MSTP") == 0 ? "mstp"
                        : strcmp(mode, "RSTP") == 0 ? "rstp"
                                                    : nullptr;
  if (version != nullptr) eval_va("mstpctl", "setforcevers", bridge, version);
}

const char* getBridgeSTPType(const char* bridge) {
  static char mode[kEntrySize];
  mode[0] = '\0';
  each_entry("bridges", [&](const char* entry) {
    fields e(entry);
    if (!e.has(0) || !e.has(1)) return false;
    if (strcmp(e[0], bridge) != 0) return true;
    snprintf(mode, sizeof mode, "%s", e[1]);
    return false;
  });
  if (mode[0] != '\0') return mode;
  const char* lan = nvram_safe_get("lan_ifname");
  bool is_lan = strcmp(bridge, *lan ? lan : "br0") == 0;
  return is_lan && nvram_match("lan_stp", "1") ? "STP" : "Off";
}

char* find_port_bridge(const char* ifname, char* buf) {
  char* found = nullptr;
  buf[0] = '\0';
  each_entry("bridgesif", [&](const char* entry) {
    fields e(entry);
    if (!e.has(0) || !e.has(1)) return false;
    if (strcmp(e[1], ifname) != 0) return true;
    if (name_ok("bridgesif", e[0])) {
      snprintf(buf, FIND_PORT_BRIDGE_SIZE, "%s", e[0]);
      found = buf;
    }
    return false;
  });
  return found;
}

int is_bond_slave(const char* ifname) {
  int slave = 0;
  each_entry("bondings", [&](const char* entry) {
    fields e(entry);
    if (!e.has(0) || !e.has(1)) return false;
    if (strcmp(e[1], ifname) == 0) slave = 1;
    return slave == 0;
  });
  return slave;
}

void start_bridging() {
  each_entry("bridges", [](const char* entry) {
    fields e(entry);
    if (!e.has(0) || !e.has(1)) return false;
    const char* br = e[0];
    if (!name_ok("bridges", br)) return true;
    if (e.has(2) && e.has(3)) nvram_nset(e[3], "%s_mtu", br);
    br_add_bridge(br);
    set_bridge_stp_mode(br, e[1]);
    br_set_bridge_max_age(br, atoi(e.has(5) ? e[5] : "20"));
    br_set_bridge_forward_delay(br, atoi(e.has(4) ? e[4] : "15"));
    if (e.has(2)) br_set_bridge_prio(br, std::to_string(atoi(e[2])).c_str());
    // br0 is the LAN bridge and always carries the LAN's address.
    const char* mac = strcmp(br, "br0") == 0 ? "" : nvram_nget("%s_hwaddr", br);
    set_hwaddr(br, *mac ? mac : nvram_safe_get("lan_hwaddr"));
    eval_va("ifconfig", br, "up");
    return true;
  });
  start_set_routes();
}

void stop_bridging() {
  each_entry("bridges", [](const char* entry) {
    fields e(entry);
    if (!e.has(0)) return true;
    if (!name_ok("bridges", e[0]) || !ifexists(e[0])) return true;
    eval_va("ifconfig", e[0], "down");
    br_del_bridge(e[0]);
    return true;
  });
}

void start_bridgesif() {
  set_bridge_stp_mode("br0", getBridgeSTPType("br0"));
  each_entry("bridgesif", [](const char* entry) {
    fields e(entry);
    if (!e.has(0) || !e.has(1) || strncmp(e[0], "EOP", 3) == 0) return true;
    if (!name_ok("bridgesif", e[0]) || !name_ok("bridgesif", e[1])) return true;
    br_add_interface(e[0], e[1]);
    apply_port_settings(e[0], e[1], e);
    return true;
  });
}

void stop_bridgesif() {
  each_entry("bridgesif", [](const char* entry) {
    fields e(entry);
    if (!e.has(0) || !e.has(1)) return false;
    if (name_ok("bridgesif", e[0]) && name_ok("bridgesif", e[1]) && ifexists(e[1]))
      br_del_interface(e[0], e[1]);
    return true;
  });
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
  each_entry("bridgesif", [&](const char* entry) {
    fields e(entry);
    if (strcmp(e[1], ifname) == 0) apply_port_settings(br, ifname, e);
    return true;
  });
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
  const char* number = nvram_default_get("bonding_number", "1");
  const char* policy = nvram_default_get("bonding_policy", "layer2+3");
  char mode_p[64], bonds_p[64], policy_p[64];
  snprintf(mode_p, sizeof mode_p, "mode=%s", type);
  snprintf(bonds_p, sizeof bonds_p, "max_bonds=%s", number);
  snprintf(policy_p, sizeof policy_p, "xmit_hash_policy=%s", policy);

  bool loaded = false;
  each_entry("bondings", [&](const char* entry) {
    fields e(entry);
    if (!e.has(0) || !e.has(1)) return false;
    const char* dev = e[0];
    const char* ifname = e[1];
    if (!name_ok("bondings", dev) || !name_ok("bondings", ifname)) return true;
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
      struct {
        const char* key;
        const char* value;
        const char* param;
      } const given[] = {{"bonding_type", type, mode_p},
                         {"bonding_number", number, bonds_p},
                         {"bonding_policy", policy, policy_p}};
      for (const auto& g : given) {
        if (param_ok(g.value))
          params.push_back(g.param);
        else
          km_loginfo("bonding", "%s is no module parameter value, left out", g.key);
      }
      insmod_params("bonding", params);
      insmod("qca-nss-vlan");
    }
    // The module makes its max_bonds devices in the initial network namespace only; in any
    // other one (a router in a container) we make the ones it would have made.
    int index = strncmp(dev, "bond", 4) == 0 && all_digits(dev + 4, 4) ? atoi(dev + 4) : -1;
    if (index >= 0 && index < atoi(number) && !ifexists(dev) &&
        world::get().exists("/sys/class/net/bonding_masters"))
      world::get().write_sys("/sys/class/net/bonding_masters", std::string("+") + dev);
    eval_va("ifconfig", dev, "0.0.0.0", "up");
    eval_va("ifenslave", dev, ifname);
    return true;
  });

  // Bonds that bridgesif puts into a bridge join it, also when this run made none of them.
  int count = atoi(number);
  if (count > 1000) count = 1000;
  char br[FIND_PORT_BRIDGE_SIZE];
  for (int i = 0; i < count; ++i) {
    std::string bond = "bond" + std::to_string(i);
    if (find_port_bridge(bond.c_str(), br) != nullptr) br_add_interface(br, bond.c_str());
  }
}
