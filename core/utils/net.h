// Interfaces (platform/utils/net.cpp): names the kernel takes, flags and addresses, hardware
// addresses, routes, the lookup of an Ethernet interface by its address.
#pragma once

#include <string>
#include <vector>

// Flags 0x1043 bring the interface up, 0 takes it down; address and netmask are set when given.
int ifconfig(const char* ifname, int flags, const char* addr, const char* netmask);
bool ifexists(const char* ifname);
// A name the kernel takes for an interface that is also safe in a /sys path or a command:
// 1 to 15 bytes, not "." or "..", not beginning with "-", no "/", blank or control character.
bool ifname_valid(const char* name);
int get_hwaddr(const char* ifname, char* out);  // "AA:BB:CC:DD:EE:FF"; 0 on success
int set_hwaddr(const char* ifname, const char* mac);
// Adds the route dst/genmask on ifname, through gateway unless that is "0.0.0.0" or empty.
int route_add(const char* ifname, int metric, const char* dst, const char* gateway,
              const char* genmask);
// The Ethernet interface (hardware type 1) with that address whose index lies in the range;
// the lowest index wins. 0 and its name, or -1 (name "") when there is none.
int find_ether_by_mac(const char* mac, int first_index, int last_index, std::string& name);
// The router's network interfaces that carry a network of their own: every interface of the
// system but loopback and the tunnel, PPP and queueing devices, in name order.
std::vector<std::string> getIfLists();
bool isbridge(const char* ifname);  // the kernel has a bridge of that name
bool isvlan(const char* ifname);    // the kernel has a VLAN interface of that name
