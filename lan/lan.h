// The LAN bridge br0 and its ports, and the MAC addresses derived from the board's base address.
// The registry operations (start_lan, stop_lan, start_hotplug_net, stop_hotplug_net) are declared
// in core/services.h; these are the calls other subsystems make into this one.
#pragma once

// Decides the bridge's MAC address (lan_hwaddr, taken from the interface or et0macaddr when
// unset) and gives it to ifname.
void set_lan_hwaddr(const char* ifname);
// Puts one LAN port into service: into its bridge when <port>_bridged is 1 or unset, otherwise
// with its own <port>_ipaddr/<port>_netmask.
void attach_lan_interface(const char* ifname);
// The WAN and LAN MAC addresses, into buf (at least 18 bytes); buf is returned.
char* get_wan_hwaddr(char* buf);
char* get_lan_hwaddr(char* buf);
// The board's base address into buf (at least 18 bytes): et0macaddr, also when it is stored
// without separators, else the hardware address of ixp0; "" when there is none.
char* getSystemMac(char* buf);
int getMTU(const char* ifname);  // <ifname>_mtu, 1500 when unset or no number
int getTXQ(const char* ifname);  // <ifname>_txq, 1000 when unset or no number
