// Packet marks: the ranges of the mark that each of its users owns.
#include "core/utils/marks.h"

#include <cstdio>
#include <cstring>

// The packet mark is shared by three users, each in a range of bits of its own, so that one
// never clears or matches another's: QoS levels and client classes in bits 0-15, hotspot
// (portal) states in bits 16-23, forwarding (NAT loopback) in bits 24-31. A mark is written
// value/mask, so setting it leaves the other ranges alone and matching ignores them.
const char* get_NFServiceMark(char* buf, size_t size, const char* service, long mark) {
  struct range {
    const char* service;
    int shift;
    unsigned long max;
  };
  static const range kRanges[] = {
      {"FORWARD", 24, 0xff},
      {"HOTSPOT", 16, 0xff},
      {"QOS", 0, 0xffff},
  };
  if (size > 0) buf[0] = '\0';
  if (service == nullptr || mark < 0) return nullptr;
  for (const range& r : kRanges) {
    if (strcmp(service, r.service) != 0) continue;
    if (static_cast<unsigned long>(mark) > r.max) return nullptr;
    unsigned long value = static_cast<unsigned long>(mark) << r.shift;
    unsigned long mask = r.max << r.shift;
    int n = snprintf(buf, size, "0x%lx/0x%lx", value & 0xffffffffUL, mask & 0xffffffffUL);
    if (n < 0 || static_cast<size_t>(n) >= size) {
      if (size > 0) buf[0] = '\0';
      return nullptr;
    }
    return buf;
  }
  return nullptr;
}
