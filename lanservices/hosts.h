// The hosts file of the LAN's name service.
#pragma once

// Recreates /tmp/hosts: localhost and the router's name with the LAN address.
void rebuild_hosts();
