// The IPv6 tunnels the WAN's completion and tear-down rebuild and remove. Their bodies come
// with IPv6.
#include "core/not_built.h"
#include "wan/internal.h"

namespace wan {

void remove_ipv6_tunnel(const char*) { not_built("wan", "remove_ipv6_tunnel"); }
void setup_ipv6in4_tunnel(const char*) { not_built("wan", "setup_ipv6in4_tunnel"); }

}  // namespace wan
