// The running system: digests of device lists, interface counts, memory, forwarding, the system
// clock, the processors online and the privilege to configure interfaces.
#include "core/utils/system.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/utils/lists.h"
#include "core/utils/procs.h"
#include "platform/world/world.h"

namespace {

// Two independent 64-bit hashes over the bytes, so the digest does not depend on the host's
// word size or byte order: a list read on the router and in the dry run digest alike.
void digest(std::string_view data, char* out) {
  uint64_t a = 0xcbf29ce484222325ull;  // FNV-1a
  uint64_t b = 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(data.size());
  for (unsigned char c : data) {
    a = (a ^ c) * 0x100000001b3ull;
    b = (b + c) * 0xff51afd7ed558ccdull;
    b ^= b >> 29;
  }
  snprintf(out, HASH_STRING_SIZE, "%016" PRIx64 "%016" PRIx64, a, b);
}

// "MemFree:   123456 kB" -> bytes; 0 when the line is missing.
long long meminfo_bytes(const char* field) {
  std::string info;
  if (!world::get().read_file("/proc/meminfo", info)) return 0;
  size_t n = strlen(field);
  for (size_t at = 0; at < info.size();) {
    size_t end = info.find('\n', at);
    if (end == std::string::npos) end = info.size();
    if (info.compare(at, n, field) == 0 && at + n < info.size() && info[at + n] == ':')
      return strtoll(info.c_str() + at + n + 1, nullptr, 10) * 1024;
    at = end + 1;
  }
  return 0;
}

}  // namespace

int hash_string(const char* text, char* out) {
  digest(text != nullptr ? text : "", out);
  return 0;
}

int hash_file_string(const char* path, char* out) {
  std::string data;
  out[0] = '\0';
  if (!world::get().read_file(path, data)) return -1;
  digest(data, out);
  return 0;
}

int getifcount(const char* prefix) {
  size_t n = strlen(prefix);
  int count = 0;
  for (const std::string& name : world::get().if_list())
    if (name.compare(0, n, prefix) == 0) ++count;
  return count;
}

long long get_mem_free() { return meminfo_bytes("MemFree"); }

long long get_mem_total() { return meminfo_bytes("MemTotal"); }

int set_ip_forward(const char* value) { return writeprocsysnet("ipv4/ip_forward", value); }

// The world has no clock of its own: the dry run only traces the change, the router makes it.
int set_system_clock(long seconds) {
  world::World& w = world::get();
  char s[24];
  snprintf(s, sizeof s, "%ld", seconds);
  w.trace({"clock", s});
  if (w.dry_run()) return 0;
  struct timeval tv = {static_cast<time_t>(seconds), 0};
  return settimeofday(&tv, nullptr) == 0 ? 0 : -1;
}

bool raw_socket_available() {
  // The dry run configures nothing, so it needs no privilege either.
  if (world::get().dry_run()) return true;
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) return false;
  close(fd);
  return true;
}

int cpu_online_count() {
  // "0-3" or "0,2-3": the list the kernel keeps of the processors that run.
  std::string list;
  if (world::get().read_file("/sys/devices/system/cpu/online", list)) {
    int n = 0;
    for (std::string_view range : words(list, ",\n")) {
      std::string r(range);
      int lo = 0, hi = 0;
      int got = sscanf(r.c_str(), "%d-%d", &lo, &hi);
      if (got == 1) hi = lo;
      if (got >= 1 && hi >= lo) n += hi - lo + 1;
    }
    if (n > 0) return n;
  }
  if (world::get().dry_run()) return 1;
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}
