// IPv4 address arithmetic for the tools and the rule writers. Strict parsing: a text that is not
// a dotted quad, or a netmask whose ones are not contiguous, is refused rather than guessed at,
// since the result ends up in firewall rules and routes.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/utils.h"

namespace {

// Prefix length of a netmask in host order; -1 when its ones are not contiguous.
int mask_len(uint32_t m) {
  int len = 0;
  while (len < 32 && (m & (0x80000000u >> len))) ++len;
  uint32_t want = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
  return m == want ? len : -1;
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
