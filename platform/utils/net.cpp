// Interfaces: names the kernel takes, flags and addresses, hardware addresses, routes, and the
// lookup of an Ethernet interface by its address.
#include "core/utils/net.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/utils/addr.h"
#include "core/utils/exec.h"
#include "platform/world/world.h"

bool ifname_valid(const char* name) {
  if (name == nullptr) return false;
  size_t n = strlen(name);
  // A name that begins with "-" would be an option to the commands it reaches.
  if (n == 0 || n > 15 || name[0] == '-' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
    return false;
  // The kernel takes almost any byte, but a name goes into rule files, daemon configurations
  // and command lines, where a quote, a brace, ';', '#' or iptables' wildcard '+' would change
  // what they say: the characters interface names are made of, and no others.
  for (const char* p = name; *p; ++p) {
    char c = *p;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-' || c == ':' || c == '@';
    if (!plain) return false;
  }
  return true;
}

int ifconfig(const char* ifname, int flags, const char* addr, const char* netmask) {
  if (!ifname_valid(ifname)) return -1;
  world::World& w = world::get();
  int rc = w.if_set_flags(ifname, static_cast<unsigned>(flags));
  if (addr != nullptr && *addr != '\0' && w.if_set_addr(ifname, addr) != 0) rc = -1;
  if (netmask != nullptr && *netmask != '\0' && w.if_set_netmask(ifname, netmask) != 0) rc = -1;
  return rc;
}

bool ifexists(const char* ifname) { return ifname_valid(ifname) && world::get().if_exists(ifname); }

int get_hwaddr(const char* ifname, char* out) {
  unsigned char m[6];
  out[0] = '\0';
  if (!ifname_valid(ifname) || world::get().if_get_mac(ifname, m) != 0) return -1;
  format_mac(m, out);
  return 0;
}

int set_hwaddr(const char* ifname, const char* mac) {
  unsigned char m[6];
  if (!ifname_valid(ifname) || !parse_mac(mac, m)) return -1;
  return world::get().if_set_mac(ifname, m);
}

int route_add(const char* ifname, int metric, const char* dst, const char* gateway,
              const char* genmask) {
  in_addr a;
  int len = getmask(genmask);
  if (dst == nullptr || inet_pton(AF_INET, dst, &a) != 1 || len < 0) return -1;
  std::string target = std::string(dst) + "/" + std::to_string(len);
  std::string m = std::to_string(metric);
  bool via = gateway != nullptr && *gateway != '\0' && strcmp(gateway, "0.0.0.0") != 0;
  if (via && inet_pton(AF_INET, gateway, &a) != 1) return -1;
  if (via)
    return eval_va("ip", "route", "add", target.c_str(), "via", gateway, "dev", ifname, "metric",
                   m.c_str());
  return eval_va("ip", "route", "add", target.c_str(), "dev", ifname, "metric", m.c_str());
}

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
