// Bridges as brctl and the kernel's bridge files control them: bridges and their ports, spanning
// tree, timers, priorities and the per-port settings.
#include "core/utils/bridge.h"

#include <string>

#include "core/utils/exec.h"
#include "core/utils/lists.h"
#include "core/utils/net.h"
#include "platform/world/world.h"

int br_add_bridge(const char* br) { return ifname_valid(br) ? world::get().br_add_bridge(br) : -1; }
int br_del_bridge(const char* br) { return ifname_valid(br) ? world::get().br_del_bridge(br) : -1; }

int br_add_interface(const char* br, const char* port) {
  return ifname_valid(br) && ifname_valid(port) ? world::get().br_add_if(br, port) : -1;
}

int br_del_interface(const char* br, const char* port) {
  return ifname_valid(br) && ifname_valid(port) ? world::get().br_del_if(br, port) : -1;
}

namespace {
int bridge_attr(const char* br, const char* port, const char* attr, const std::string& value) {
  if (!ifname_valid(br) || (port != nullptr && !ifname_valid(port))) return -1;
  std::string path = std::string("/sys/class/net/") + br;
  path += port ? std::string("/brif/") + port + "/" : std::string("/bridge/");
  path += attr;
  return world::get().write_sys(path.c_str(), value);
}
}  // namespace

int br_set_stp_state(const char* br, int on) {
  return bridge_attr(br, nullptr, "stp_state", on ? "1" : "0");
}

int br_set_bridge_prio(const char* br, const char* prio) {
  return all_digits(prio) ? bridge_attr(br, nullptr, "priority", prio) : -1;
}

// The kernel keeps bridge timers in hundredths of a second; brctl takes seconds.
int br_set_bridge_forward_delay(const char* br, int seconds) {
  return bridge_attr(br, nullptr, "forward_delay", std::to_string(seconds * 100));
}

int br_set_bridge_max_age(const char* br, int seconds) {
  return bridge_attr(br, nullptr, "max_age", std::to_string(seconds * 100));
}

int br_set_port_prio(const char* br, const char* port, const char* prio) {
  return port != nullptr && all_digits(prio) ? bridge_attr(br, port, "priority", prio) : -1;
}

int br_set_port_hairpin(const char* br, const char* port, int on) {
  return port != nullptr ? bridge_attr(br, port, "hairpin_mode", on ? "1" : "0") : -1;
}

int br_set_path_cost(const char* br, const char* port, int cost) {
  if (port == nullptr || cost < 1 || cost > 65535) return -1;
  return bridge_attr(br, port, "path_cost", std::to_string(cost));
}

// The kernel bridge has no per-port switch for spanning tree; the daemon that runs it for our
// bridges (mstpd) does: a port left out neither sends nor heeds BPDUs.
int br_set_port_stp(const char* br, const char* port, int on) {
  if (!ifname_valid(br) || !ifname_valid(port)) return -1;
  return eval_va("mstpctl", "setportbpdufilter", br, port, on ? "no" : "yes");
}
