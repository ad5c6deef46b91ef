// Tagged VLAN interfaces from vlan_tags, and the port-based VLANs of an embedded switch driven
// through /proc/switch. The registry operations (start_vlantagging, stop_vlantagging,
// start_setup_vlans, start_config_vlan) are declared in core/services.h.
#pragma once

// The Ethernet device that carries the switch: "eth0" when /proc/switch/eth0/enable exists,
// else the first of "eth1" and "eth2" that has one, else "eth0".
const char* get_switch_device();

// The port-based VLAN model (the start operation of the row setup_vlans) and the simpler one
// (config_vlan), under the names other Parts call them by.
void setup_vlans();
void config_vlan();
