// The PPP links' calls that the WAN bring-up and the DHCP events make: the PPTP options, the
// L2TP client, the dial over a port with its own address, the heartbeat login. Their bodies
// come with the PPP links.
#include "core/not_built.h"
#include "wan/internal.h"

namespace wan {

void write_pptp_options(const char*, const char*) { not_built("wan", "write_pptp_options"); }
void start_l2tp(int) { not_built("wan", "start_l2tp"); }
void dial_pppoe_dual(int) { not_built("wan", "dial_pppoe_dual"); }
void start_heartbeat(int) { not_built("wan", "start_heartbeat"); }
void dial_pppoecd(int) { not_built("wan", "dial_pppoecd"); }
int wan_pppd(std::string*) { return not_built("wan", "wan_pppd"), 0; }
int stop_wan_pppd(const char*) { return not_built("wan", "stop_wan_pppd"), 0; }
void make_ppp_dir() { not_built("wan", "make_ppp_dir"); }

}  // namespace wan
