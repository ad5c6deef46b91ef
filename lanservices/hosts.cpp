// The hosts file of the LAN's name service. Its body comes with the DNS and DHCP server.
#include "lanservices/hosts.h"

#include "core/not_built.h"

void rebuild_hosts() { not_built("lanservices", "rebuild_hosts"); }
