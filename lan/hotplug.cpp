// Network hotplug: a new interface's queues are spread over the processors, and the station
// sub-interfaces the radio driver makes ("wlan0.sta1") follow their radio into its bridge.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "lan/bridges.h"
#include "lan/internal.h"

namespace {

constexpr int kQueues = 8;

// A file of the interface under /sys/class/net; one the kernel lacks is left out.
void write_net_sysfs(const char* file, const char* value, const char* ifname) {
  char path[64];
  if (snprintf(path, sizeof path, "/sys/class/net/%s/%s", ifname, file) >=
      static_cast<int>(sizeof path))
    return;
  writeproc(path, value);
}

// Queue k is handled by processor k, when there is one.
void spread_queues(const char* ifname, int cpus) {
  unsigned mask = cpus >= 32 ? ~0u : (1u << cpus) - 1;
  char file[40], value[16];
  for (int k = 0; k < kQueues; ++k) {
    snprintf(value, sizeof value, "%x", mask & (1u << k));
    snprintf(file, sizeof file, "queues/rx-%d/rps_cpus", k);
    write_net_sysfs(file, value, ifname);
    snprintf(file, sizeof file, "queues/tx-%d/xps_cpus", k);
    write_net_sysfs(file, value, ifname);
  }
  // The kernel reads the flow count as a decimal number.
  for (int k = 0; k < kQueues; ++k) {
    snprintf(file, sizeof file, "queues/rx-%d/rps_flow_cnt", k);
    write_net_sysfs(file, "256", ifname);
  }
  writeprocsysnet("core/rps_sock_flow_entries", "1024");
}

// The parent radio of a station sub-interface ("wlan0" of "wlan0.sta1"); "" for any other.
std::string station_parent(const char* ifname) {
  if (strncmp(ifname, "wlan", 4) != 0) return {};
  const char* dot = strrchr(ifname, '.');
  if (dot == nullptr || strncmp(dot + 1, "sta", 3) != 0) return {};
  return std::string(ifname, static_cast<size_t>(dot - ifname)).substr(0, 31);
}

bool parent_bridged(const std::string& parent) {
  // Radios are bridged unless told otherwise, as in the radio configuration.
  const char* v = nvram_nget("%s_bridged", parent.c_str());
  return *v == '\0' || strcmp(v, "1") == 0;
}

// The parent's bridgesif port settings, on the new interface in each of the parent's bridges.
void apply_parent_port_settings(const std::string& parent, const char* ifname) {
  for (const setting_entry& e : setting_list("hotplug", "bridgesif")) {
    lan::port_entry p;
    if (!lan::read_port(e, p) || p.ifname != parent || !ifname_valid(p.bridge.c_str())) continue;
    lan::apply_port_settings(p.bridge.c_str(), ifname, p);
  }
}

}  // namespace

void start_hotplug_net() {
  const char* ifname = getenv("INTERFACE");
  const char* action = getenv("ACTION");
  if (ifname == nullptr || action == nullptr) return;
  if (!ifname_valid(ifname)) {
    km_loginfo("hotplug", "INTERFACE holds no usable interface name: event ignored");
    return;
  }
  bool add = strcmp(action, "add") == 0;
  bool remove = strcmp(action, "remove") == 0;
  int cpus = cpu_online_count();
  if (add && cpus > 1) spread_queues(ifname, cpus);

  std::string parent = station_parent(ifname);
  if (parent.empty() || !ifname_valid(parent.c_str())) return;
  if (add) {
    eval_va("ifconfig", ifname, "up");
    if (!parent_bridged(parent)) return;
    br_add_interface(getBridge(parent.c_str()).c_str(), ifname);
    apply_parent_port_settings(parent, ifname);
  } else if (remove) {
    eval_va("ifconfig", ifname, "down");
    if (parent_bridged(parent)) br_del_interface(getBridge(parent.c_str()).c_str(), ifname);
  }
}

void stop_hotplug_net() {}
