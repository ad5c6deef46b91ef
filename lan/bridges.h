// Extra bridges, bridge ports and bonds, from the settings lists bridges, bridgesif and
// bondings. The registry operations (start_bridging, start_bridgesif, start_bonding, their stops
// and setportprio_main) are declared in core/services.h; these are the calls other subsystems
// make into this one.
#pragma once

#include <cstddef>

// Spanning tree of a bridge: "Off" switches it off and removes the bridge from mstpctl; "STP",
// "RSTP" and "MSTP" also force that protocol version; any other mode only switches it on.
void set_bridge_stp_mode(const char* bridge, const char* mode);

// The bridge that the first bridgesif entry for ifname names, copied into buf (at least
// FIND_PORT_BRIDGE_SIZE bytes). Returns buf, or nullptr (buf "") when no entry names ifname;
// the walk stops at the first entry without a bridge or an interface.
constexpr size_t FIND_PORT_BRIDGE_SIZE = 256;
char* find_port_bridge(const char* ifname, char* buf);

// 1 when ifname is the enslaved interface of a bondings entry, else 0; a malformed entry ends
// the search with 0.
int is_bond_slave(const char* ifname);

// The spanning-tree mode the settings give a bridge: the mode of its bridges entry, else, for
// the LAN bridge, "STP" when lan_stp is 1 and "Off" otherwise; "Off" for any other bridge.
const char* getBridgeSTPType(const char* bridge);

#include <string>

// The bridge an interface belongs to: the bridgesif entry for it, else the bridge that holds
// it now, else the LAN bridge (lan_ifname, "br0" when empty).
std::string getBridge(const char* ifname);
// The configured spanning tree of a bridge: its bridges entry (mode not "Off", forward delay
// field 4 default 15, maximum age field 5 default 20), else for the LAN bridge lan_stp.
int getBridgeSTP(const char* br);
int getBridgeMaxAge(const char* br);
int getBridgeForwardDelay(const char* br);
