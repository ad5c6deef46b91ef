// The routes the WAN itself needs: its default route, host routes to servers and tunnel peers,
// and the routes DHCP servers hand out with a lease, kept as data and installed from it. Every
// word is checked before it becomes an argument of ip.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/world/world.h"
#include "wan/internal.h"
#include "wan/wan.h"

namespace wan {

namespace {

bool has_gateway(const char* gw) {
  return gw != nullptr && *gw != '\0' && strcmp(gw, "0.0.0.0") != 0;
}

// A route of the kernel's main table, as /proc/net/route lists it (addresses as the kernel
// holds them, in network order).
struct kernel_route {
  std::string dev;
  uint32_t dst = 0, gateway = 0, mask = 0;
  long metric = 0;
};

std::vector<kernel_route> main_table() {
  std::vector<kernel_route> out;
  std::string text;
  // The dry run has no table: nothing is in place there.
  world::get().read_file("/proc/net/route", text);
  // From here on, at is the newline before the line to be read. An empty text has none, so the
  // loop never runs and the table is empty.
  size_t at = text.find('\n');  // the header line
  while (at != std::string::npos && at + 1 < text.size()) {
    size_t end = text.find('\n', at + 1);
    std::string line = text.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    at = end;
    char dev[32];
    unsigned dst, gw, flags, mask;
    int ref, use;
    long metric;
    // The width 31 leaves room for the NUL in dev. Flags, ref and use are read only to reach the
    // metric and the mask; a line that does not yield all eight fields is skipped.
    if (sscanf(line.c_str(), "%31s %x %x %x %d %d %ld %x", dev, &dst, &gw, &flags, &ref, &use,
               &metric, &mask) != 8)
      continue;
    out.push_back({dev, dst, gw, mask, metric});
  }
  return out;
}

uint32_t addr_of(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

std::string text_of(uint32_t addr) {
  in_addr a{};
  a.s_addr = addr;
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

// A leading '-' is refused because ip would take the word for an option.
bool valid_dev(const char* dev) { return dev != nullptr && ifname_valid(dev) && dev[0] != '-'; }

std::string network_of(const std::string& addr, int len) {
  in_addr a{};
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1 || len < 0 || len > 32) return {};
  uint32_t mask = len == 0 ? 0 : htonl(~0u << (32 - len));
  return text_of(a.s_addr & mask);
}

// Returns 0 without running ip when the route is already there, -1 when an argument is unusable,
// and otherwise the result of ip.
int replace_default_route(const char* dev, const char* gateway) {
  if (!has_gateway(gateway) || !is_ipv4(gateway)) return -1;
  bool on_dev = dev != nullptr && *dev != '\0';
  if (on_dev && !valid_dev(dev)) return -1;
  bool in_place = false;
  for (const kernel_route& r : main_table())
    if (r.dst == 0 && r.mask == 0 && r.metric == 0 && r.gateway == addr_of(gateway) &&
        (!on_dev || r.dev == dev))
      in_place = true;
  if (in_place) return 0;
  std::vector<std::string> argv{"ip", "route", "replace", "default", "via", gateway};
  if (on_dev) {
    argv.push_back("dev");
    argv.push_back(dev);
  }
  return eval_words(argv);
}

void delete_default_routes(const char* dev, const char* keep_gateway) {
  if (!valid_dev(dev)) return;
  // 0 means that no route is kept, which is also what a missing or malformed gateway leads to.
  uint32_t keep = keep_gateway != nullptr && is_ipv4(keep_gateway) ? addr_of(keep_gateway) : 0;
  // The loop runs over a copy of the table, so deleting routes does not disturb it.
  for (const kernel_route& r : main_table()) {
    if (r.dst != 0 || r.mask != 0 || r.dev != dev) continue;
    // A route through the kept gateway with another metric, say 100, is still deleted.
    if (keep != 0 && r.gateway == keep && r.metric == 0) continue;
    std::vector<std::string> argv{"ip", "route", "del", "default"};
    // Gateway, device and metric are all spelled out so that ip removes this very entry and not
    // the one being kept. A route straight onto the link has no gateway to name.
    if (r.gateway != 0) {
      argv.push_back("via");
      argv.push_back(text_of(r.gateway));
    }
    for (const char* w : {"dev", dev, "metric"}) argv.push_back(w);
    argv.push_back(std::to_string(r.metric));
    eval_words(argv);
  }
}

void del_default_route(const char* gateway, const char* dev) {
  if (!has_gateway(gateway) || !is_ipv4(gateway)) return;
  std::vector<std::string> argv{"ip", "route", "del", "default", "via", gateway};
  if (dev != nullptr && *dev != '\0') {
    // A bad device name ends the call. Dropping the word instead would let the command remove the
    // default route of another interface.
    if (!valid_dev(dev)) return;
    argv.push_back("dev");
    argv.push_back(dev);
  }
  eval_words(argv, true);
}

namespace {
int host_route(const char* verb, const char* dst, const char* gateway, const char* dev) {
  if (dst == nullptr || !is_ipv4(dst) || strcmp(dst, "0.0.0.0") == 0) return -1;
  std::vector<std::string> argv{"ip", "route", verb, std::string(dst) + "/32"};
  if (has_gateway(gateway)) {
    if (!is_ipv4(gateway)) return -1;
    argv.push_back("via");
    argv.push_back(gateway);
  }
  if (dev != nullptr && *dev != '\0') {
    if (!valid_dev(dev)) return -1;
    argv.push_back("dev");
    argv.push_back(dev);
  }
  // A route that is not there is no failure of a clean-up.
  return eval_words(argv, strcmp(verb, "del") == 0);
}
}  // namespace

int add_host_route(const char* dst, const char* gateway, const char* dev) {
  // With "replace", adding a route a second time is no error.
  return host_route("replace", dst, gateway, dev);
}

int del_host_route(const char* dst, const char* gateway, const char* dev) {
  return host_route("del", dst, gateway, dev);
}

// --- Routes of a lease ---------------------------------------------------------------------

std::vector<lease_route> parse_lease_routes(std::string_view text, const char* what) {
  std::vector<lease_route> out;
  std::vector<std::string> w;
  for (std::string_view word : words(text, " \t\n")) w.emplace_back(word);
  // Words are taken in pairs, destination then gateway, so a bad pair drops only itself. With an
  // odd count the last gateway is empty, which is_ipv4 turns down.
  for (size_t i = 0; i < w.size(); i += 2) {
    std::string dst = w[i], gw = i + 1 < w.size() ? w[i + 1] : "";
    size_t slash = dst.find('/');
    long long len = -1;
    std::string net = slash == std::string::npos ? "" : dst.substr(0, slash);
    if (slash == std::string::npos || !is_ipv4(net) ||
        !parse_number(std::string_view(dst).substr(slash + 1), 0, 32, &len) || !is_ipv4(gw)) {
      km_loginfo(kTag, "%s: route \"%s %s\" of the lease is no route: left out", what,
                 setting_shown("", dst).c_str(), setting_shown("", gw).c_str());
      continue;
    }
    out.push_back({network_of(net, static_cast<int>(len)), static_cast<int>(len), gw});
  }
  return out;
}

int write_route_file(const char* path, const std::vector<lease_route>& routes, const char* dev) {
  conf_file f(kTag);
  for (const lease_route& r : routes)
    f.line(r.dst + "/" + std::to_string(r.len) + " " + r.gateway + " " + dev);
  return f.write(path);
}

void apply_route_file(const char* path) {
  std::string text;
  if (!world::get().read_file(path, text)) return;
  for (const setting_entry& e : setting_list(kTag, path, text, " ", "\n")) {
    std::vector<lease_route> r = parse_lease_routes(e.field(0) + " " + e.field(1), path);
    // A line without exactly three fields leaves dev null, which valid_dev refuses below. The
    // first two fields go through the same parser as the lease did, so the file's content is
    // checked again before use.
    const char* dev = e.size() == 3 ? e.ifname(2) : nullptr;
    if (r.size() != 1 || !valid_dev(dev)) {
      e.refuse("is no route");
      continue;
    }
    std::vector<std::string> argv{"ip", "route", "replace",
                                  r[0].dst + "/" + std::to_string(r[0].len)};
    if (has_gateway(r[0].gateway.c_str())) {
      argv.push_back("via");
      argv.push_back(r[0].gateway);
    }
    argv.push_back("dev");
    argv.push_back(dev);
    // The result is not looked at, so one route that ip rejects does not keep the following ones
    // from being installed.
    eval_words(argv);
  }
}

}  // namespace wan
