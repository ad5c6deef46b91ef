// WAN: the calls other subsystems make into the WAN connection and its state.
#pragma once

// The interface that carries WAN traffic: the PPP interface while a PPP link is up, else the
// running connection's interface or the WAN port; "br0" when the WAN is disabled.
char* safe_get_wan_face(char* buf);  // buf holds at least 16 bytes
const char* get_wan_ipaddr();        // the WAN address, "0.0.0.0" when there is none
// Rewrites /tmp/resolv.dnsmasq (the upstream servers) and /tmp/resolv.conf from the WAN's name
// servers; anything that is not an address is logged and left out.
int dns_to_resolv();
