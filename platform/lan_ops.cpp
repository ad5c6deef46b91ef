// Board and interface answers for the LAN bring-up and the network hotplug: MAC address
// arithmetic, the board's base address, the radios that make the router a wireless client, the
// configured spanning tree and port settings, routes, and the processors that share the queues.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/nvram.h"
#include "core/utils.h"
#include "platform/world.h"

namespace {

void format_mac(const unsigned char m[6], char* out) {
  snprintf(out, 18, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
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

// The radio interface whose mode is one of modes, or nullptr.
const char* radio_in_mode(const char* const* modes) {
  static char name[16];
  int radios = getdevicecount();
  for (int i = 0; i < radios && i < 16; ++i) {
    const char* mode = nvram_nget("wlan%d_mode", i);
    for (const char* const* m = modes; *m != nullptr; ++m) {
      if (strcmp(mode, *m) != 0) continue;
      snprintf(name, sizeof name, "wlan%d", i);
      return name;
    }
  }
  return nullptr;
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

int MAC_ADD(char* mac) { return mac_step(mac, 1); }
int MAC_SUB(char* mac) { return mac_step(mac, -1); }

char* getSystemMac(char* buf) {
  buf[0] = '\0';
  const char* base = nvram_safe_get("et0macaddr");
  unsigned char m[6];
  if (parse_mac(base, m)) {
    format_mac(m, buf);
    return buf;
  }
  // Some boot loaders store the address without separators.
  if (strlen(base) == 12 && strspn(base, "0123456789abcdefABCDEF") == 12) {
    for (int i = 0; i < 6; ++i) {
      char pair[3] = {base[2 * i], base[2 * i + 1], '\0'};
      m[i] = static_cast<unsigned char>(strtoul(pair, nullptr, 16));
    }
    format_mac(m, buf);
    return buf;
  }
  // Not stored yet: the first port carries the address the board was made with.
  get_hwaddr("ixp0", buf);
  return buf;
}

const char* getSTA() {
  static const char* const modes[] = {"sta", "wdssta", "wdssta_mtik", "apsta", nullptr};
  return radio_in_mode(modes);
}

const char* getWET() {
  static const char* const modes[] = {"wet", "apstawet", nullptr};
  return radio_in_mode(modes);
}

const char* get_wdev() { return "wlan0"; }

int get_wl_instance(const char* ifname) {
  if (ifname == nullptr) return -1;
  const char* p = strncmp(ifname, "wlan", 4) == 0 ? ifname + 4
                  : strncmp(ifname, "wl", 2) == 0 ? ifname + 2
                                                  : nullptr;
  if (p == nullptr || *p < '0' || *p > '9') return -1;
  return atoi(p);
}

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

int getMTU(const char* ifname) { return numeric_or(nvram_nget("%s_mtu", ifname), 68, 65535, 1500); }

int getTXQ(const char* ifname) { return numeric_or(nvram_nget("%s_txq", ifname), 0, 100000, 1000); }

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
