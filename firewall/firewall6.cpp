// The IPv6 firewall, applied with single ip6tables commands once the IPv4 file is loaded.
#include "core/not_built.h"
#include "firewall/internal.h"

namespace fw {

void ipv6_firewall_rules() { not_built("firewall", "ipv6_firewall_rules"); }

}  // namespace fw
