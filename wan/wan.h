// WAN: the calls other subsystems make into the WAN connection and its state. The registry
// operations (start_wan_boot, stop_wan, dhcpc_main, start_set_routes, ...) are declared in
// core/services.h.
#pragma once

#include <string>
#include <vector>

// The interface that carries WAN traffic: the PPP interface while a PPP link is up, else the
// running connection's interface or the WAN port; "br0" when the WAN is disabled.
char* safe_get_wan_face(char* buf);  // buf holds at least 16 bytes
const char* get_wan_ipaddr();        // the WAN address, "0.0.0.0" when there is none
// Rewrites /tmp/resolv.dnsmasq (the upstream servers) and /tmp/resolv.conf from the WAN's name
// servers; anything that is not an address is logged and left out.
int dns_to_resolv();
// The WAN's name servers, the static ones (wan_dns) first, each once: IPv4 addresses for 0,
// IPv6 addresses (ipv6_get_dns too) otherwise.
std::vector<std::string> get_dns_list(int v6);
// Whether WAN link num (0, or 1 for the second PPPoE link) is up: for the PPP types and the
// heartbeat login its link file exists, for the others wanup is 1.
bool check_wan_link(int num);

// Brings the WAN up for the connection type in wan_proto: prepares the port (MAC, MTU, queue)
// and starts the link (DHCP client, PPP dial, static address). status 1 dials a connection
// again whose set-up exists.
void start_wan(int status);
// Finishes a connection that has its address, on ifname: routes, resolver files, IPv6, the
// restart of every WAN-dependent service, the ".ipup" hooks; wanup is 1 afterwards.
void wan_done(const char* ifname);
// Starts a DHCP client on ifname: the WAN's own (no pidfile) or a side channel (IPTV).
void start_dhcpc(const char* ifname, const char* pidfile = nullptr, const char* script = nullptr);
// Writes the expiry of the lease (uptime plus seconds) to /tmp/udhcpc.expires.
void write_lease_expiry(long long seconds);

// The default route of the LAN gateway and of the WAN, the user's static routes and policy
// rules, and the routes the DHCP servers handed out.
void set_routes();
// Adds ("add") or removes ("del") the policy rules of a pbr_rule-format list.
void apply_policy_rules(const char* action, const char* list);
