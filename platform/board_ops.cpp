// Board queries and small controls: flash partitions, GPIO pins, the bridge of a port, an
// interface's address, packet marks.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/nvram.h"
#include "core/utils.h"
#include "platform/world.h"

namespace {

std::string gpio_dir(int pin) { return "/sys/class/gpio/gpio" + std::to_string(pin); }

// The kernel creates the pin's directory when the pin is exported.
bool gpio_export(int pin) {
  world::World& w = world::get();
  std::string dir = gpio_dir(pin);
  if (w.exists(dir.c_str())) return true;
  w.write_sys("/sys/class/gpio/export", std::to_string(pin));
  return w.exists(dir.c_str());
}

}  // namespace

int getMTD(const char* name) {
  if (name == nullptr) return -1;
  const std::vector<std::string>& parts = world::get().board().mtd;
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i] == name) return static_cast<int>(i);
  return -1;
}

int get_gpio(int pin) {
  if (pin < 0 || !gpio_export(pin)) return -1;
  std::string v;
  if (!world::get().read_file((gpio_dir(pin) + "/value").c_str(), v)) return -1;
  char* end = nullptr;
  long n = strtol(v.c_str(), &end, 10);
  if (end == v.c_str() || n < 0 || n > 255) return -1;
  return static_cast<int>(n);
}

int set_gpio(int pin, int value) {
  if (pin < 0 || !gpio_export(pin)) return -1;
  world::World& w = world::get();
  std::string dir = gpio_dir(pin);
  std::string direction;
  w.read_file((dir + "/direction").c_str(), direction);
  // "high" and "low" make an input an output with that level at once, without a glitch.
  if (direction.compare(0, 3, "out") != 0)
    return w.write_sys((dir + "/direction").c_str(), value ? "high" : "low");
  return w.write_sys((dir + "/value").c_str(), value ? "1" : "0");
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
