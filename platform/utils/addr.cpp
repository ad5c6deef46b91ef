// Addresses: IPv4 arithmetic for the tools and the rule writers, and hardware addresses. Strict
// parsing: a text that is not a dotted quad, or a netmask whose ones are not contiguous, is refused
// rather than guessed at, since the result ends up in firewall rules and routes.
#include "core/utils/addr.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/utils/net.h"
#include "platform/world/world.h"

namespace {

// Prefix length of a netmask in host order; -1 when its ones are not contiguous.
int mask_len(uint32_t m) {
  int len = 0;
  while (len < 32 && (m & (0x80000000u >> len))) ++len;
  uint32_t want = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
  return m == want ? len : -1;
}

// Adds delta (+1 or -1) to the address as one 48-bit number, so that ...:FF + 1 carries into
// the octet before it.
int mac_step(char* mac, int delta) {
  unsigned char m[6];
  if (mac == nullptr || !parse_mac(mac, m)) return -1;
  for (int i = 5; i >= 0; --i) {
    unsigned char before = m[i];
    m[i] = static_cast<unsigned char>(m[i] + delta);
    if ((delta > 0 && before != 0xFF) || (delta < 0 && before != 0x00)) break;
  }
  format_mac(m, mac);
  return 0;
}

}  // namespace

int getmask(const char* netmask) {
  in_addr a;
  if (netmask == nullptr || inet_pton(AF_INET, netmask, &a) != 1) return -1;
  return mask_len(ntohl(a.s_addr));
}

int inet_cidr_to_addr(const char* cidr, in_addr* addr, in_addr* netmask) {
  if (cidr == nullptr) return -1;
  const char* slash = strchr(cidr, '/');
  if (slash == nullptr || slash - cidr >= INET_ADDRSTRLEN) return -1;
  char host[INET_ADDRSTRLEN];
  memcpy(host, cidr, static_cast<size_t>(slash - cidr));
  host[slash - cidr] = '\0';
  const char* p = slash + 1;
  if (*p == '\0' || strlen(p) > 2) return -1;
  int len = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    len = len * 10 + (*p - '0');
  }
  if (len > 32) return -1;
  in_addr a;
  if (inet_pton(AF_INET, host, &a) != 1) return -1;
  if (addr != nullptr) *addr = a;
  if (netmask != nullptr) netmask->s_addr = htonl(len == 0 ? 0 : ~uint32_t{0} << (32 - len));
  return 0;
}

int inet_addr_to_cidr(in_addr addr, in_addr netmask, char* buf, size_t size) {
  if (size > 0) buf[0] = '\0';
  int len = mask_len(ntohl(netmask.s_addr));
  char host[INET_ADDRSTRLEN];
  if (len < 0 || inet_ntop(AF_INET, &addr, host, sizeof host) == nullptr) return -1;
  int n = snprintf(buf, size, "%s/%d", host, len);
  return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

bool parse_mac(const char* text, unsigned char mac[6]) {
  if (text == nullptr) return false;
  unsigned v[6];
  char tail;
  if (sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) !=
      6)
    return false;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<unsigned char>(v[i]);
  return true;
}

void format_mac(const unsigned char mac[6], char* out) {
  snprintf(out, 18, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
           mac[5]);
}

int MAC_ADD(char* mac) { return mac_step(mac, 1); }
int MAC_SUB(char* mac) { return mac_step(mac, -1); }

char* get_ipfrominterface(const char* ifname, char* buf, size_t size) {
  if (size == 0) return buf;
  buf[0] = '\0';
  if (ifname == nullptr || !ifname_valid(ifname)) return buf;
  world::World& w = world::get();
  std::string addr, mask;
  if (w.if_get_addr(ifname, addr) != 0) return buf;
  if (w.if_get_netmask(ifname, mask) != 0) mask = "255.255.255.255";
  in_addr a, m;
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1 || inet_pton(AF_INET, mask.c_str(), &m) != 1 ||
      inet_addr_to_cidr(a, m, buf, size) != 0)
    buf[0] = '\0';
  return buf;
}
