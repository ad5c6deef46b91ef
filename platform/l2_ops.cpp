// Bridge port setters, the board's switch port numbering and the lookup of an Ethernet interface
// by its hardware address: the platform side of the bridges, bonds and VLANs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/utils.h"
#include "platform/world.h"

namespace {

bool port_name_ok(const char* name) {
  if (name == nullptr || *name == '\0' || strlen(name) >= 16) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p; ++p)
    if (*p == '/' || static_cast<unsigned char>(*p) < 0x21) return false;
  return true;
}

int port_attr(const char* br, const char* port, const char* attr, const std::string& value) {
  if (!port_name_ok(br) || !port_name_ok(port)) return -1;
  std::string path = std::string("/sys/class/net/") + br + "/brif/" + port + "/" + attr;
  return world::get().write_sys(path.c_str(), value);
}

}  // namespace

int br_set_port_hairpin(const char* br, const char* port, int on) {
  return port_attr(br, port, "hairpin_mode", on ? "1" : "0");
}

int br_set_path_cost(const char* br, const char* port, int cost) {
  if (cost < 1 || cost > 65535) return -1;
  return port_attr(br, port, "path_cost", std::to_string(cost));
}

// The kernel bridge has no per-port switch for spanning tree; the daemon that runs it for our
// bridges (mstpd) does: a port left out neither sends nor heeds BPDUs.
int br_set_port_stp(const char* br, const char* port, int on) {
  if (!port_name_ok(br) || !port_name_ok(port)) return -1;
  return eval_va("mstpctl", "setportbpdufilter", br, port, on ? "no" : "yes");
}

// The IXP4xx boards wire the switch ports in the order the settings number them.
int getPortMapping(int port) { return port; }

int find_ether_by_mac(const char* mac, int first_index, int last_index, std::string& name) {
  unsigned char want[6];
  name.clear();
  if (!parse_mac(mac, want)) return -1;
  world::World& w = world::get();
  int best = 0;
  for (const std::string& ifname : w.if_list()) {
    std::string text;
    std::string dir = "/sys/class/net/" + ifname;
    if (!w.read_file((dir + "/ifindex").c_str(), text)) continue;
    int index = atoi(text.c_str());
    if (index < first_index || index > last_index) continue;
    // ARPHRD_ETHER. A bridge or a VLAN on the device carries the same address and type, so
    // the lowest index, the device that was there first, wins.
    if (!w.read_file((dir + "/type").c_str(), text) || atoi(text.c_str()) != 1) continue;
    unsigned char have[6];
    if (w.if_get_mac(ifname.c_str(), have) != 0 || memcmp(have, want, 6) != 0) continue;
    if (name.empty() || index < best) {
      name = ifname;
      best = index;
    }
  }
  return name.empty() ? -1 : 0;
}
