// The PPP links' events: pppd runs /tmp/ppp/ip-up and /tmp/ppp/ip-down (links to this program)
// with the link in its environment, the two-link PPPoE client reports a lost link, and the
// heartbeat login client its login and logout. Every value pppd hands over is checked as what
// it claims to be before it reaches a key, a route or a resolver file.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/dispatcher.h"
#include "core/hooks.h"
#include "core/nvram.h"
#include "core/process.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/world/world.h"
#include "wan/internal.h"
#include "wan/wan.h"

namespace {

using namespace wan;

constexpr const char* kEventTag = "ppp";
constexpr const char* kLinkFile = "/tmp/ppp/link";
// Before this the clock was never set: a stamp from then means nothing.
constexpr int64_t kClockSet = 1087818159;

void refuse(const char* var, std::string_view value, const char* what) {
  setting_refused(kEventTag, std::string("pppd ") + var, value, what);
}

// The WAN's pppd names its link; an event of another pppd (a server's session, another client)
// is none of the WAN's business. Only the two-link PPPoE client reports links without a name,
// so a nameless event counts only while that client runs.
bool wan_link(const char* event) {
  const char* name = getenv("LINKNAME");
  if (name != nullptr && strcmp(name, kWanLinkName) == 0) return true;
  if ((name == nullptr || *name == '\0') && !world::get().pids_of("pppoecd").empty()) return true;
  km_loginfo(kEventTag, "%s of link \"%s\": not the WAN's link, ignored", event,
             setting_shown("", name != nullptr ? name : "").c_str());
  return false;
}

// An event is never dropped: pppd runs ip-up once per link, and a lost one would leave the
// session without its routes, its name servers and the WAN's completion.
void wait_if_busy(const char* event) {
  if (!wait_for_service_action())
    km_loginfo(kEventTag, "another service action still runs: %s handled anyway", event);
}

std::string env_ipv4(const char* name) {
  char buf[kEnvAddressSize];
  const char* v = read_env_address(buf, name);
  if (v == nullptr) return {};
  if (is_ipv4(v)) return v;
  refuse(name, v, "no IPv4 address");
  return {};
}

std::string env_dns(const char* name) {
  char buf[kEnvAddressSize];
  const char* v = read_env_address(buf, name);
  if (v == nullptr) return {};
  if (is_address(v)) return v;
  refuse(name, v, "no address");
  return {};
}

std::string env_ifname(const char* name) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return {};
  if (valid_dev(v)) return v;
  refuse(name, v, "no interface name");
  return {};
}

// A name the access concentrator gives: shown on the status page, so one printable line.
bool env_label(const char* name, std::string& out) {
  const char* v = getenv(name);
  if (v == nullptr) return false;
  std::string s = v;
  bool printable = s.size() <= 255 && std::all_of(s.begin(), s.end(), [](char c) {
                     unsigned char u = static_cast<unsigned char>(c);
                     return u >= 0x20 && u != 0x7f;
                   });
  if (!printable) {
    refuse(name, s, "no printable line");
    return false;
  }
  out = s;
  return true;
}

// Argument i behind the row name; nullptr when the caller gave fewer.
const char* arg(int argc, char** argv, int i) { return i < argc ? argv[i] : nullptr; }

int link_file_error(const char* path) {
  int err = errno != 0 ? errno : EIO;
  perror(path);
  return err;
}

void store_local_address(const std::string& iface, const std::string& local) {
  ifconfig(iface.c_str(), world::IFF_UP_RUNNING, local.c_str(), "255.255.255.255");
  bool pppoe = proto_is("pppoe") || proto_is("pppoe_dual");
  const char* tunnel_key = proto_is("pptp") ? "pptp_get_ip" : proto_is("l2tp") ? "l2tp_get_ip" : "";
  if (!pppoe && *tunnel_key == '\0') return;
  // A DHCP underlay's address is the lease's, and the lease's events keep it there; a copy of
  // wan_ipaddr would be the previous link's address after a redial.
  if (!dhcp_underlay()) nvram_set("wan_ipaddr_buf", nvram_safe_get("wan_ipaddr"));
  if (pppoe) {
    nvram_set("wan_ipaddr", local);
    nvram_set("wan_netmask", "255.255.255.255");
  } else {
    nvram_set(tunnel_key, local);
  }
}

// --- Link-down ------------------------------------------------------------------------------

// A byte count as pppd hands it over and the store keeps it: a non-negative decimal 64-bit
// number.
bool parse_count(const char* text, int64_t* out) {
  if (text == nullptr || *text == '\0') return false;
  int64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    int d = *p - '0';
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// The count a variable or key holds; a missing one is 0, an unfit one too (logged).
int64_t count_of(const char* name, const char* text, bool key) {
  int64_t v = 0;
  if (text == nullptr || *text == '\0') return 0;
  if (parse_count(text, &v)) return v;
  if (key)
    setting_refused(kEventTag, name, text, "no byte count");
  else
    refuse(name, text, "no byte count");
  return 0;
}

// Totals that run for years saturate rather than wrap to a negative figure.
int64_t saturating_add(int64_t a, int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }

void count_traffic() {
  struct counter {
    const char* key;
    const char* var;
  };
  for (const counter& c :
       {counter{"ppp_byte_in", "BYTES_RCVD"}, counter{"ppp_byte_out", "BYTES_SENT"}}) {
    int64_t total = count_of(c.key, nvram_get(c.key), true);
    total = saturating_add(total, count_of(c.var, getenv(c.var), false));
    nvram_set(c.key, std::to_string(total));
  }
  int64_t now = world::get().time_of_day();
  nvram_set("ppp_byte_stamp", now <= kClockSet ? std::string("0") : std::to_string(now));
  nvram_async_commit();
}

void masquerade_underlay() {
  std::string dev = setting_ifname(kEventTag, "pptp_ifname");
  if (!valid_dev(dev.c_str())) return;
  // Every link-down comes here; the rule goes in once.
  if (eval_va_silence("iptables", "-t", "nat", "-C", "POSTROUTING", "-o", dev.c_str(), "-j",
                      "MASQUERADE") != 0)
    eval_va("iptables", "-t", "nat", "-A", "POSTROUTING", "-o", dev.c_str(), "-j", "MASQUERADE");
}

// The underlay's own gateway is the way out again once the tunnel is gone.
std::string underlay_gateway() {
  std::string gw = setting_ipv4(kEventTag, "wan_gateway_buf");
  if (!gw.empty()) nvram_set("wan_gateway", gw);
  return gw;
}

void start_listener() {
  std::string lan = setting_ifname(kEventTag, "lan_ifname");
  if (!valid_dev(lan.c_str())) return;
  spawn_logged({"listen", lan.c_str()});
}

void heartbeat_log(const char* msg) {
  char tag[32];
  snprintf(tag, sizeof tag, "heartbeat[%d]", static_cast<int>(getpid()));
  world::get().syslog(LOG_INFO, tag, msg);
}

void remove_file(const char* path) {
  world::World& w = world::get();
  if (w.exists(path)) w.remove(path);
}

}  // namespace

namespace wan {

char* read_env_address(char* buffer, const char* name) {
  const char* v = getenv(name);
  if (v == nullptr) return nullptr;
  size_t n = 0;
  for (const char* p = v; *p != '\0'; ++p) {
    if (isspace(static_cast<unsigned char>(*p))) continue;
    if (n == kEnvAddressSize - 1) {
      refuse(name, v, "more than 127 characters");
      return nullptr;
    }
    buffer[n++] = *p;
  }
  buffer[n] = '\0';
  return n == 0 ? nullptr : buffer;
}

}  // namespace wan

int ipup_main(int argc, char** argv) {
  if (!wan_link("ipup")) return 0;
  const char* first = arg(argc, argv, 1);
  const char* second = arg(argc, argv, 2);
  if (first != nullptr && strcmp(first, "wwan0") == 0 && second != nullptr &&
      strcmp(second, "fastpath") == 0) {
    wan_done("wwan0");
    return 0;
  }
  // pppd names the interface twice, in IFNAME and as its first argument; either will do.
  std::string iface = env_ifname("IFNAME");
  std::string name = first != nullptr && valid_dev(first) ? first : iface;
  if (iface.empty()) iface = name;
  if (iface.empty()) {
    km_loginfo(kEventTag, "ipup without an interface: ignored");
    return 0;
  }
  stop_process("listen", "activity listener");
  nvram_set("wan_iface", iface);
  wait_if_busy("ipup");

  if (world::get().append_file(kLinkFile, name) != 0) return link_file_error(kLinkFile);
  nvram_set("pppd_pppifname", iface);
  if (proto_is("pppoe") || proto_is("pppoe_dual")) nvram_set("pppoe_ifname", iface);

  std::string local = env_ipv4("IPLOCAL");
  if (!local.empty()) store_local_address(iface, local);
  std::string remote = env_ipv4("IPREMOTE");
  if (!remote.empty()) {
    nvram_set("wan_gateway", remote);
    if (proto_is("pptp")) replace_default_route(iface.c_str(), remote.c_str());
  }
  std::string dns = env_dns("DNS1");
  std::string dns2 = env_dns("DNS2");
  if (!dns2.empty()) dns += (dns.empty() ? "" : " ") + dns2;
  nvram_set("wan_get_dns", dns);

  std::string label;
  if (env_label("AC_NAME", label)) nvram_set("ppp_get_ac", label);
  if (env_label("SRV_NAME", label)) nvram_set("ppp_get_srv", label);
  if (const char* mtu = getenv("MTU"); mtu != nullptr) {
    long long n = 0;
    if (parse_number(mtu, 68, 65535, &n))
      nvram_set("wan_run_mtu", std::to_string(n));
    else
      refuse("MTU", mtu, "no MTU");
  }
  wan_done(iface.c_str());
  return 0;
}

int ipdown_main(int, char**) {
  if (!wan_link("ipdown")) return 0;
  wait_if_busy("ipdown");
  // The link is gone, and with it the WAN; pppd dials again and the next link-up completes it.
  nvram_seti("wanup", 0);
  run_hook_scripts(".ipdown");
  led_control(4, 1);
  stop_ddns();
  stop_ntpc();
  remove_file(kLinkFile);

  std::string port = wan_ifname();
  if (proto_is("l2tp")) {
    nvram_set("wan_get_dns", "");
    dns_to_resolv();
    del_host_route(nvram_safe_get("l2tp_server_ip"), nvram_safe_get("wan_gateway_buf"),
                   port.c_str());
    std::string gw = underlay_gateway();
    if (!gw.empty() && !port.empty()) replace_default_route(port.c_str(), gw.c_str());
  } else if (proto_is("pptp")) {
    std::string gw = underlay_gateway();
    if (!gw.empty()) replace_default_route("", gw.c_str());
    masquerade_underlay();
  }
  nvram_set("pppoe_ifname", "");
  nvram_set("pppd_pppifname", "");
  if (nvram_matchi("ppp_traffic", 1)) count_traffic();

  if (nvram_matchi("ppp_demand", 1) &&
      (proto_is("pptp") || proto_is("l2tp") || proto_is("pppoe_dual") || proto_is("pppoe"))) {
    // The next packet from the LAN dials again.
    stop_process("listen", "activity listener");
    start_listener();
  }
  return 1;
}

int disconnected_pppoe_main(int argc, char** argv) {
  const char* a = arg(argc, argv, 1);
  long long link = -1;
  if (a == nullptr || !parse_number(a, 0, 1, &link)) {
    km_loginfo(kEventTag, "disconnected_pppoe: \"%s\" is no link (0 or 1): ignored",
               setting_shown("", a != nullptr ? a : "").c_str());
    return 0;
  }
  const char* suffix = link == 1 ? "_1" : "";
  if (!nvram_matchi(nkey("ppp_demand%s", suffix).c_str(), 1) || !nvram_empty("action_service"))
    return 0;

  world::World& w = world::get();
  std::string pid_key = nkey("pppoe_pid%lld", link);
  long long pid = setting_number(kEventTag, pid_key, 1, 4194304, 0);
  std::vector<int> clients = w.pids_of("pppoecd");
  // Only the client of this link is ever signalled, never whatever took its stale pid.
  if (pid > 0 && std::find(clients.begin(), clients.end(), static_cast<int>(pid)) != clients.end())
    w.kill(static_cast<int>(pid), SIGTERM);
  else if (pid > 0)
    km_loginfo(kEventTag, "%s: %lld is no running pppoecd: not signalled", pid_key.c_str(), pid);

  remove_file(link == 1 ? "/tmp/ppp/link_1" : kLinkFile);
  std::string ifname_key = nkey("pppoe_ifname%lld", link);
  if (nvram_exists(ifname_key.c_str())) nvram_unset(ifname_key.c_str());
  nvram_set(nkey("wan_get_dns%s", suffix).c_str(), "");
  dial_pppoecd(static_cast<int>(link));
  dns_to_resolv();
  service_restart("dnsmasq");
  return 0;
}

int hb_connect_main(int argc, char** argv) {
  const char* port = arg(argc, argv, 1);
  const char* name = arg(argc, argv, 2);
  const char* server = arg(argc, argv, 3);
  long long n = 0;
  if (port == nullptr || name == nullptr || server == nullptr ||
      !parse_number(port, 1, 65535, &n) || *name == '\0' || strlen(name) > 64 ||
      !is_one_line(name) || !is_ipv4(server)) {
    // The name only goes into the link file: one short line is all it needs to be.
    km_loginfo(kEventTag, "hb_connect wants a port, a name and a server address: ignored");
    return 22;
  }
  heartbeat_log("The user has been logged in successfully");
  make_ppp_dir();
  if (world::get().append_file(kLinkFile, name) != 0) return link_file_error(kLinkFile);
  char face[16];
  safe_get_wan_face(face);
  wan_done(face);

  // The login server's heartbeats come in to the WAN address; a reconnect finds its rule there.
  std::string ip = setting_ipv4(kEventTag, "wan_ipaddr");
  if (!valid_dev(face) || ip.empty()) {
    km_loginfo(kEventTag, "hb_connect: no WAN interface or address for the heartbeat rule");
    return 1;
  }
  std::string dport = std::to_string(n);
  std::vector<std::string> rule{"INPUT", "-i", face,      "-p",  "udp", "-s",    server,
                                "-d",    ip,   "--dport", dport, "-j",  "ACCEPT"};
  std::vector<std::string> check{"iptables", "-C"}, insert{"iptables", "-I"};
  check.insert(check.end(), rule.begin(), rule.end());
  insert.insert(insert.end(), rule.begin(), rule.end());
  if (eval_words(check, true) != 0) eval_words(insert);
  return 1;
}

int hb_disconnect_main(int argc, char** argv) {
  heartbeat_log("The user has been logged out");
  const char* flag = arg(argc, argv, 1);
  if (flag == nullptr || strcmp(flag, "1") != 0) stop_wan();
  remove_file(kLinkFile);
  return 0;
}
