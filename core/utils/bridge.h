// Bridges (platform/utils/bridge.cpp): bridges and their ports, spanning tree, timers,
// priorities and the per-port settings, as brctl and the kernel's bridge files do them.
#pragma once

int br_add_bridge(const char* br);
int br_del_bridge(const char* br);
int br_add_interface(const char* br, const char* port);
int br_del_interface(const char* br, const char* port);
int br_set_stp_state(const char* br, int on);
int br_set_bridge_prio(const char* br, const char* prio);
int br_set_bridge_forward_delay(const char* br, int seconds);
int br_set_bridge_max_age(const char* br, int seconds);
int br_set_port_prio(const char* br, const char* port, const char* prio);
// Port setters of a bridge; 0 on success, -1 for a name that is no interface name.
int br_set_port_hairpin(const char* br, const char* port, int on);
int br_set_path_cost(const char* br, const char* port, int cost);  // 1 to 65535
int br_set_port_stp(const char* br, const char* port, int on);     // 0: the port stays out
