// The hosts file of the LAN's name service, /tmp/hosts: one line per name, the address, a tab
// and the name.
#pragma once

// Recreates /tmp/hosts: localhost and the router's name with the LAN address, without and with
// the LAN domain.
void rebuild_hosts();
// Adds "address<TAB>name" unless a line names it already. With with_domain the name gets "."
// and lan_domain (when there is one and the name is not "localhost"). A name that is no host
// name, or an address that is none, is logged and left out.
void add_host_entry(const char* name, const char* address, bool with_domain);
