// Helpers the WAN's own files share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wan {

constexpr const char* kTag = "wan";

// The connection type, wan_proto.
bool proto_is(const char* p);
// A PPP tunnel over an underlay that takes its address from DHCP: pptp and pppoe_dual with
// pptp_use_dhcp 1, l2tp with l2tp_use_dhcp 1.
bool dhcp_underlay();
// The WAN port: the station interface while the router is a wireless station, else wan_ifname;
// "" when neither is a usable interface name.
std::string wan_port();
// wan_ifname as an interface name, "" when unset or unfit.
std::string wan_ifname();
// A PPP link is up: pppd_pppifname names its interface.
bool ppp_link_up();

// Seconds since the system started.
unsigned uptime_seconds();

// --- Routes (kernel_routes.cpp). Every address is checked before it becomes an argument of ip.

// An interface name that ip can never take for an option.
bool valid_dev(const char* dev);

// The default route via gateway (on dev, or where the kernel finds the gateway when dev is ""),
// replacing the one there was; nothing when it is in place already. 0 on success.
int replace_default_route(const char* dev, const char* gateway);
// Removes every default route on dev but the one through keep_gateway, when that is given.
void delete_default_routes(const char* dev, const char* keep_gateway = nullptr);
// Removes the default route through gateway (on dev unless that is nullptr or "").
void del_default_route(const char* gateway, const char* dev);
// Host routes (/32) to dst, through gateway unless that is "" or "0.0.0.0", on dev unless "".
int add_host_route(const char* dst, const char* gateway, const char* dev);
int del_host_route(const char* dst, const char* gateway, const char* dev);
// The network of addr under a prefix length ("192.168.5.7", 24 -> "192.168.5.0").
std::string network_of(const std::string& addr, int len);

// A route the DHCP server handed out with the lease (classless static routes).
struct lease_route {
  std::string dst;  // network address, host bits clear
  int len = 0;
  std::string gateway;
};
// Reads udhcpc's "staticroutes" text: "DST/LEN GATEWAY" pairs separated by blanks. A pair that
// is not two addresses and a length is logged and left out.
std::vector<lease_route> parse_lease_routes(std::string_view text, const char* what);
// The route file of a DHCP client (/tmp/udhcpstaticroutes, /tmp/tvrouting): one route a line,
// "DST/LEN GATEWAY DEV". Written from parsed routes only; read back as data, never run.
int write_route_file(const char* path, const std::vector<lease_route>& routes, const char* dev);
void apply_route_file(const char* path);

// --- DHCP client (dhcpc.cpp) ---

constexpr const char* kWanPidFile = "/var/run/udhcpc.pid";
constexpr const char* kTvPidFile = "/var/run/udhcpc_tv.pid";
// Stops the DHCP client that pidfile names, when it is a udhcpc started with that pid file;
// a stale file is removed. True when a client was running.
bool stop_dhcp_client(const char* pidfile);
// The VLAN priority map and the mangle marks of a WAN VLAN port with wan_priority 1; the DHCPv6
// client takes the same.
void wan_priority_marks(const char* ifname);

// --- The branches of the bring-up by connection type (wan_protocols.cpp) ---

// port is the WAN port, status as for start_wan.
void start_pppoe_link(int status);
void start_pppoe_dual_link(int status, const std::string& port);
void start_pptp_link(int status, const std::string& port);
void start_l2tp_link(int status, const std::string& port);

// --- State helpers (wan_state.cpp) ---

// The kernel's host name and domain: router_name and wan_domain, else the domain DHCP gave.
void set_host_domain_name();
// The IPv4 address of a host name, "0.0.0.0" when it has none or is no host name.
std::string getIPFromName(const char* name);
// Another service action is running (the front end notes it in /tmp/.service_action while it
// runs one): waits for it to end, up to about ten seconds. False when it was still running.
bool wait_for_service_action();

// --- The WAN's own state keys for a DHCP underlay (dhcpc_events.cpp) ---

// Forgets the underlay's lease (address, mask, gateway), so that the next lease counts as new.
void forget_underlay_lease();

// --- PPP links (ppp.cpp, ppp_daemons.cpp): the calls the bring-up and the DHCP events make
// into them, and what the PPPoE branch of the bring-up shares with them ---

// A user name or a password for pppd's files: whole, never cut to something else; "" when unfit.
std::string ppp_credential(const char* key);
// What tells the PPPoE options of the dual dial (over a port that keeps its own address) from
// those of the plain one.
struct pppoe_options {
  std::string nic;             // the interface PPPoE runs on
  bool demand = false;         // dial on demand (never for the dual dial)
  long long idle_seconds = 0;  // with demand
  bool dual = false;           // persistent, and "ipv6 ," as the only IPv6 line
};
// /tmp/ppp/options.pppoe; 0, or -1 when it could not be written (reported).
int write_pppoe_options(const pppoe_options& o);
// /tmp/ppp/pap-secrets and chap-secrets, mode 0600; false when one could not be written.
bool write_ppp_secrets(const std::string& user, const std::string& pass);
// The IPTV VLANs of the PPPoE port: <base>.0007 carries PPPoE on VDSL, <base>.0008 the IPTV
// client; the base is eth0 under a switch VLAN. Both "" when the names do not fit.
void iptv_vlans(std::string& v7, std::string& v8);
// Removes both where they exist.
void remove_iptv_vlans();
// The demand-dial idle time, ppp_idletime minutes, in seconds.
long long idle_seconds();
// Starts a daemon in the background and logs the start, or that it could not be started.
// 0 when it runs.
int spawn_logged(std::vector<const char*> argv);
// The local and peer address of a point-to-point interface; false unless both are addresses.
bool ppp_addresses(const char* ifname, std::string& local, std::string& peer);
// A demand-dialled link's addresses, read from ifname (4 attempts a second apart) into the
// three keys (the mask is always 255.255.255.255). Nothing is stored when they cannot be read:
// false, and the caller does not complete the WAN.
bool store_demand_addresses(const char* ifname, const char* ipkey, const char* maskkey,
                            const char* gwkey);
// A tunnel server behind a static underlay: gives port its address, resolves the server's name
// (namekey) through the underlay's gateway (gwkey), stores the address in ipkey and leaves a
// host route to it.
void resolve_tunnel_server(const std::string& port, const char* namekey, const char* gwkey,
                           const char* ipkey);
// The L2TP dial line "c <server>" into xl2tpd's control pipe; 0 when it went in.
int l2tp_dial(const char* server);

void write_pptp_options(const char* server, const char* user);
void start_l2tp(int status);
void dial_pppoe_dual(int status);
void start_heartbeat(int status);
// The two-link PPPoE client for link 0 or 1 (started again by disconnected_pppoe).
void dial_pppoecd(int link);

// The WAN's own pppd. Every pppd this program starts for the WAN (PPPoE, dual PPPoE, PPTP, and
// the one xl2tpd starts for L2TP) carries "linkname wan": pppd then writes /var/run/ppp-wan.pid
// (its pid, and on a second line the interface once it made one) and hands LINKNAME=wan to
// its link scripts. The pppds of the PPTP and PPPoE servers carry no such name, so neither
// their sessions nor their interfaces are ever taken for the WAN's.
constexpr const char* kWanLinkName = "wan";
constexpr const char* kWanPppdPidFile = "/var/run/ppp-wan.pid";
// The WAN pppd's pid, 0 when none runs; its interface into ifname when pppd has made one.
int wan_pppd(std::string* ifname = nullptr);
// Stops the WAN's pppd and no other pppd; desc names it in the log. 1 when one ran.
int stop_wan_pppd(const char* desc);
// /tmp/ppp, where the link scripts pppd runs as root live: mode 0755, whoever creates it.
void make_ppp_dir();
// stop_l2tp; a start over a DHCP port keeps the route to the server its lease event made.
void stop_l2tp_link(bool keep_server_route);

// --- IPv6 (ipv6.cpp: the stack, the tunnels, radvd, the client's state; ipv6_conf.cpp: the
// DUIDs and the DHCPv6 client and server) ---

constexpr const char* kIpv6Tag = "ipv6";
// The 6in4 tunnel to the broker.
constexpr const char* kTunnelIf = "ip6tun";
constexpr const char* kDhcp6cConf = "/tmp/dhcp6c.conf";
constexpr const char* kDhcp6sConf = "/tmp/dhcp6s.conf";
constexpr const char* kRadvdConf = "/tmp/radvd.conf";
// A daemon of ours reads one of our files: radvd "-C /tmp/radvd.conf", dhcp6c and dhcp6s
// "-c /tmp/dhcp6?.conf". Another program's instance of the same daemon is left alone.
bool reads_our_ipv6_conf(const std::vector<std::string>& argv, const char* pidfile);

// Removes the tunnel of the IPv6 type in use (ipv6in4: ip6tun; ipv6to4, ipv6rd: ifname), and
// only when that device is a sit tunnel: a WAN port is never taken for one.
void remove_ipv6_tunnel(const char* ifname);
// The 6in4 tunnel from the WAN address to the broker, its address, the LAN prefix and the route
// of the IPv6 internet through it.
void setup_ipv6in4_tunnel(const char* ifname);
// Stores value under key when it differs (nullptr: clears a key that is there); 1 when the
// store changed.
int set_if_changed(const char* key, const char* value);
// ipv6_pf_len, 64 when unset or 0.
int ipv6_prefix_len();
// The DUID file of a DHCPv6 daemon (12 bytes: the length 10 in the machine's own order, then
// type 3, hardware type 1 and the MAC, in network order) from a MAC "AA:BB:CC:DD:EE:FF". The old
// file is removed first; false (no file) when mac does not parse.
bool write_duid(const char* path, const char* mac);

}  // namespace wan

// --- Link events (ppp_events.cpp) ---

namespace wan {

// What read_env_address takes: 127 characters and the terminating NUL.
constexpr size_t kEnvAddressSize = 128;
// pppd's value of an address variable (IPLOCAL, IPREMOTE, DNS1, DNS2) without its blanks, in
// buffer (kEnvAddressSize bytes), which it returns; nullptr when the variable is unset or holds
// nothing but blanks, and when it is longer than 127 characters (logged with its name: a value
// cut short could be another address).
char* read_env_address(char* buffer, const char* name);

}  // namespace wan
