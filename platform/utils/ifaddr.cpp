// The addresses an interface has: IPv4 from the interface itself, IPv6 from the kernel's table
// in /proc.
#include "core/utils/ifaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "core/utils/net.h"
#include "platform/world/world.h"

std::string getifaddr_any(const char* ifname, int family) {
  if (!ifname_valid(ifname)) return "";
  if (family == AF_INET) {
    std::string addr;
    if (world::get().if_get_addr(ifname, addr) != 0 || addr == "0.0.0.0") return "";
    return addr;
  }
  if (family != AF_INET6) return "";
  // One line per address: 32 hex digits, index, prefix length, scope, flags, name.
  std::string table;
  if (!world::get().read_file("/proc/net/if_inet6", table)) return "";
  std::istringstream lines(table);
  std::string line, other;
  while (std::getline(lines, line)) {
    char hex[33], name[32];
    unsigned idx, plen, scope, flags;
    if (sscanf(line.c_str(), "%32s %x %x %x %x %31s", hex, &idx, &plen, &scope, &flags, name) !=
            6 ||
        strcmp(name, ifname) != 0 || strlen(hex) != 32)
      continue;
    in6_addr a;
    for (int i = 0; i < 16; ++i) {
      unsigned byte;
      if (sscanf(hex + 2 * i, "%2x", &byte) != 1) return "";
      a.s6_addr[i] = static_cast<unsigned char>(byte);
    }
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr) continue;
    if (scope == 0) return text;  // global
    if (other.empty()) other = text;
  }
  return other;
}
