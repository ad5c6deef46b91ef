// Helpers the firewall's own files share: the values of one build, the records the rule lists
// are read into, the section builders, and the parts of the firewall that come later.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

namespace fw {

constexpr const char* kTag = "firewall";
constexpr const char* kRuleFile = "/tmp/.ipt";

// The sources remote management is open to (remote_ip_any and remote_ip).
struct remote_sources {
  bool any = true;
  std::vector<std::string> blocks;
};

// What a build decides once and every section reads. An address or interface that the
// settings give unfit is "" here, and the rules that need it are left out.
struct context {
  std::string wan;    // the WAN interface; "" when there is none
  std::string wanip;  // the WAN address, "0.0.0.0" when there is none
  bool wan_up = false;
  bool gateway = false;
  bool filter_on = true;  // filter is not "off"
  std::string lan;        // lan_ifname
  std::string lanip, lanmask;
  int lanbits = -1;    // prefix length of lan_netmask
  std::string cclass;  // the first three octets of lan_ipaddr and a dot
  std::vector<std::string> ifaces;
  int webfilter_bits = 0;
  bool dmz_active = false;
  std::string dmz_host;  // the DMZ host's address
  bool remote_web = false, remote_ssh = false, remote_telnet = false;
  remote_sources remote;  // read only when one of the three is on
  int web_lanport = 80;
  int http_wanport = 0, sshd_wanport = 0, telnet_wanport = 0, sshd_port = 0;  // 0: none
  bool port_triggers = false;  // a port trigger is in force: the TRIGGER hooks are needed
  // One-to-one NAT aliases this build configured, "label address" each.
  std::vector<std::string> aliases;
};

// The values of a build, from the settings and the WAN's state.
context make_context();
// Gathers the whole rule file of a build in memory (rule_file_text); rule_file_end frees it.
// Besides the text it configures what the sections need (one-to-one aliases, loopback files).
void build_rule_file(context& c);

// The interfaces of the list other than the WAN interface and the LAN bridge.
std::vector<std::string> other_interfaces(const context& c);
// Dual-access WAN: pppoe_dual, or pptp/l2tp with wan_dualaccess 1.
bool dual_access_wan();

// --- The rule file of a build (rule_file.cpp) --------------------------------------------------
void rule_file_begin();
// The text gathered since rule_file_begin, and the number of lines left out.
const std::string& rule_file_text();
int rule_file_refused();
// Writes the gathered text to the rule file; 0 on success.
int rule_file_write();
void rule_file_end();
// The deferred filter lines gathered so far, handed over once (the buffer is emptied).
std::string take_deferred_rules();
// Lines that were checked when they were made (the deferred ones), added as they stand.
void rule_block(const std::string& lines);
void mangle_section(const context& c);
void filter_section(const context& c);

// --- List records (nat_lists.cpp) ----------------------------------------------------------
enum { PROTO_TCP = 1, PROTO_UDP = 2 };

struct port_forward {  // a forward_spec word
  bool enabled = false;
  int protos = 0;
  int ext_port = 0;
  std::string to_addr;
  int to_port = 0;
  std::string source;  // "" when any source may use it
};
struct range_forward {  // a forward_port word
  bool enabled = false;
  int protos = 0;
  int first = 0, last = 0;
  std::string target;  // an address; a host number is completed with the LAN's first octets
};
struct one_to_one {  // a forward_ip word
  bool enabled = false;
  std::string external, internal;
};
struct nat_route {  // a static_route word marked for NAT
  std::string network;
  int bits = 0;
};
struct upnp_mapping {  // forward_port<n>
  int ext_port = 0;    // the first port of each range is the one used
  int octet = 0;       // the last octet of the LAN client's address
  int int_port = 0;
  int protos = 0;
  bool enabled = false;
};

std::vector<port_forward> read_forward_spec();
std::vector<range_forward> read_forward_port(const std::string& cclass);
std::vector<one_to_one> read_forward_ip();
std::vector<nat_route> read_static_route_nat();
remote_sources read_remote_ip();
// The mapping word of a UPnP client; false when it is malformed or names no usable host.
bool parse_upnp_mapping(std::string_view word, upnp_mapping* out);
// "tcp", "udp" or "both" as PROTO_ bits; 0 for anything else.
int parse_protocol(std::string_view word);
// A port 1-65535; 0 when the text is none.
int parse_port(std::string_view text);
// One "<protocol>:<first port>:<last port>" entry of a port-range list, ports in order; false
// for an entry switched off ("disable") or incomplete, and false, logged, for one that is unfit.
struct port_range {
  int protos = 0;  // PROTO_ bits
  int first = 0, last = 0;
};
bool read_port_range(const setting_entry& e, port_range* out);
// An address, or "address/prefix", or a comma-separated list of those (iptables -s and -d).
bool is_address_list(std::string_view text);

// --- NAT (nat.cpp) -------------------------------------------------------------------------
void nat_prerouting(context& c);
void nat_postrouting(const context& c);
void dns_redirect_rules(const context& c, const char* exclude);
void conntrack_bypass();
void conntrack_bypass_off();
// The DNAT form configures the WAN aliases of the external addresses and notes them in aliases.
void one_to_one_nat(const context& c, bool snat, std::vector<std::string>* aliases);

// --- Router input and forwarding (input_forward.cpp) -------------------------------------------
void filter_rules(const context& c);
void input_rules(const context& c);
void forward_rules(const context& c);
void bridge_rules(const context& c, const char* chain, bool forward);

// --- Later parts, each a placeholder where its body will go ---------------------------------
// The access-restriction chains, schedules and port triggers (restrictions.cpp).
void restriction_rules(const char* cclass);

// --- Restrictions (restrictions.cpp, schedule.cpp, triggers.cpp, filter_tables.cpp) ----------
constexpr int kRestrictionRules = 20;

// The local time a schedule is checked against: hour * 100 + minute, and the weekday
// (0 = Sunday), from the system clock and TZ.
struct local_time {
  int now = 0;
  int today = 0;
};
local_time local_now();

// A time window "<h>:<m> <h>:<m> <days>" read from filter_tod<i>; days as a bit per weekday.
struct time_window {
  int start = 0, end = 0;  // hour * 100 + minute
  unsigned days = 0;
};
// Whether the text is a window whose times and days are all well-formed.
bool parse_time_window(std::string_view text, time_window* out);
// Bits of the weekdays a day list names ("1-5", "0,6", "1-3,5"); numbers outside 0-6 and
// reversed ranges mark nothing.
unsigned day_bits(std::string_view days);
// Whether the window is open at t. A window that runs past midnight (start >= end) belongs to
// the day it began on: after midnight it is the day before that must be listed.
bool window_open(const time_window& w, const local_time& t);
// The days as a cron day-of-week field ("1-5", "0,2-4"); "" when none.
std::string cron_days(unsigned days);

// What filter_tod<i> says: the rule is off now (0), always on (1), or on now by its window (2).
enum { TOD_OFF = 0, TOD_ALWAYS = 1, TOD_WINDOW_ON = 2 };
int rule_time_state(int i, const local_time& t);
// Whether rule i is set and has a window (so the schedule, not the build alone, switches it).
bool rule_has_window(int i);
// Writes the jumps of lan2wan for the rules in force at t, the schedule for cron and the state
// record; the jumps go in even when the files cannot be written.
void schedule_rules(const local_time& t);
// Switches rule n's jump on or off in the running kernel and in the state record, under the
// firewall lock; 0 on success.
int switch_rule(bool on, int n);

// The service definitions rules may name: the built-in table and the owner's own
// (filter_services, in the "$NAME:003:abc$PROT:..." form).
struct filter_service {
  std::string name, prot, port;
};
std::vector<filter_service> get_filter_services();
// Definitions in the marked form, each separated by "<&nbsp;>"; malformed ones are left out.
std::vector<filter_service> parse_filter_services(std::string_view text);
// The address blocks of a telemetry service ("windows-telemetry", "ad-telemetry",
// "ubnt-telemetry"); false for any other name.
struct telemetry_block {
  unsigned char a, b, c, d, bits;
};
bool telemetry_table(std::string_view name, const telemetry_block** table, size_t* count);

// The trigger_out chain of the port triggers.
void port_trigger_rules();
// --- IPv6 (firewall6.cpp) ------------------------------------------------------------------
// The IPv6 rules of the build, applied with single ip6tables commands after the IPv4 file is
// loaded, with the verdict targets and remote-access flags of the same build.
void ipv6_firewall_rules(const context& c);

// --- Shaping (qos.cpp, qos_classify.cpp) -------------------------------------------------------
// What a start of the shaper decided, and the device lists the classification fills.
struct qos_setup {
  std::string wan;        // the WAN interface; "" when there is none (the library gets "xx")
  bool lan_mode = false;  // wshaper_dev is "LAN"
  bool ipv6 = false;      // ipv6_enable is 1
  bool imq = false;       // the kernel has IMQ devices; without them IFB devices are fed by tc
  std::string down_dev;   // the download device: "imq0", or "ifb0"
  std::string lan_dev;    // LAN mode: "imq1" or "ifb1"; "" otherwise
  std::string lan;        // lan_ifname, where the LAN side enters without IMQ
  std::vector<std::string> down_devices;  // taken down while hooked, brought up again
  std::vector<std::string> unserviced;    // device entries that name no service
};
// iptables -t mangle with the words (and ip6tables when both and IPv6 is on); qos_mangle_again
// deletes the rule first, so that a start on its own does not pile rules up.
void qos_mangle(const qos_setup& s, bool both, std::vector<std::string> words);
void qos_mangle_again(const qos_setup& s, bool both, const std::vector<std::string>& rule);
// Interfaces in client-bridge mode ("wet"), which leave no WAN of the router's own to shape.
int wet_interface_count();
// A mac80211 wireless device, which is never taken down for hooking.
bool is_mac80211(const std::string& dev);
// Hooks what arrives on dev into the download device: the IMQ target, or a tc redirect.
void qos_hook_device(const qos_setup& s, const std::string& dev, bool physdev);
// The classification chains and their hooks, the per-client and per-device rules, and the
// service and small-packet rules, in the order the shaper's start runs them.
void qos_chains(const qos_setup& s);
void qos_client_rules(qos_setup& s);
void qos_service_rules(const qos_setup& s);

}  // namespace fw
