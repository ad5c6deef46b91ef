// Firewall: the calls other subsystems make into it. The rule file of a build and its writer,
// the verdict targets of the build, the lock that serialises firewall work, the address-range
// blocks, and the questions about the router's mode and interfaces that the rules depend on.
// The registry operations (start_firewall, stop_firewall, start_loadfwmodules and the rest)
// are declared in core/services.h.
#pragma once

#include <string>
#include <vector>

// --- The rule writer -------------------------------------------------------------------------
// While a build runs, each call appends one line to the rule file "/tmp/.ipt", which is kept
// in memory and written once when the build is done: an optional fixed prefix and a blank, the
// formatted text. Values must be checked before they are formatted in; a line that still holds
// a control character is logged and left out. Outside a build the line goes nowhere.
void rule_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void rule_chain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));  // "-A"
void rule_prerouting(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));  // "-A PREROUTING"
void rule_postrouting(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));                                      // "-A POSTROUTING"
void rule_forward(const char* fmt, ...) __attribute__((format(printf, 1, 2)));  // "-A FORWARD"
void rule_input(const char* fmt, ...) __attribute__((format(printf, 1, 2)));    // "-A INPUT"
void rule_upnp(const char* fmt, ...) __attribute__((format(printf, 1, 2)));     // "-A upnp"
void rule_postrouting_insert(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));  // "-I POSTROUTING"
// A whole filter-table line kept for the FORWARD chain, which is written after the nat table:
// a port forward needs both its translation and its acceptance.
void defer_filter_rule(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// --- Verdict targets of the build, from log_enable and log_level ------------------------------
// "DROP"/"logdrop", "ACCEPT"/"logaccept", "REJECT --reject-with tcp-reset"/"logreject".
const char* drop_target();
const char* accept_target();
const char* reject_target();
// The log level the targets were chosen by: log_level when log_enable is 1, else 0.
int firewall_log_level();
// Chooses the targets from the settings; each build does it once at its start.
void set_verdict_targets();

// --- The lock --------------------------------------------------------------------------------
// Firewall builds, stops and schedule changes take turns on "/tmp/.fw_lock". firewall_lock waits
// up to 10 seconds for another holder and then goes on without the lock (logged); its result is
// handed to firewall_unlock. A holder that dies releases the lock with its death.
int firewall_lock();
void firewall_unlock(int lock);

// --- Addresses -------------------------------------------------------------------------------
// The CIDR blocks ("a.b.c.d/n") that cover the closed range first..last exactly, fewest first to
// last. A reversed range is read the right way round; empty when either is no address.
std::vector<std::string> range_to_cidr(const char* first, const char* last);

// --- The router's mode and its interfaces ----------------------------------------------------
// Gateway mode (NAT towards the WAN): wk_mode unset, empty or "gateway".
bool has_gateway();
// The WAN has an address: the WAN is not disabled and wanip is an address other than 0.0.0.0.
bool wanactive(const char* wanip);
// Networks that receive multicast from the WAN: the LAN when block_multicast is 0, and each
// other interface with <if>_multicast 1 that is routed (not bridged, or a bridge itself).
int doMultiCast();
// An interface routed apart from the LAN bridge: <if>_bridged is "0", or it is a bridge.
bool is_routed_interface(const char* ifname);
