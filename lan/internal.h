// Helpers the LAN's own files share.
#pragma once

#include <string>

#include "core/settings.h"

namespace lan {

constexpr const char* kLanBridge = "br0";

// A bridgesif entry: bridge>interface>port priority>hairpin>port spanning tree>path cost.
// A number field not given (or unfit, which is logged) is -1: that setting is left alone.
struct port_entry {
  std::string bridge, ifname;
  long long prio = -1, hairpin = -1, stp = -1, cost = -1;
};
// Reads an entry; false for one without a bridge or an interface.
bool read_port(const setting_entry& e, port_entry& p);
// The entry's port settings, applied to the port ifname of bridge br.
void apply_port_settings(const char* br, const char* ifname, const port_entry& p);

}  // namespace lan
