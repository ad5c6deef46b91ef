// The PPP links' files and dials: the options and secrets files of pppd, the PPTP options, the
// L2TP client (xl2tpd's configuration, its pppd options, the dial through its control pipe), the
// PPPoE dial over a port that keeps its own address, and the two-link PPPoE client. The daemons
// around them (modules, redial, heartbeat, the stops) are in ppp_daemons.cpp.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/world/world.h"
#include "wan/internal.h"
#include "wan/wan.h"
#include "wireless/wireless.h"

namespace wan {

namespace {

// Without IPv6 on the WAN the link negotiates none: a pppd that would by default refuses to
// dial on demand without IPv6 addresses ("local/remote LL address required").
constexpr const char* kNoIpv6 = "noipv6";

constexpr const char* kPppoeOptions = "/tmp/ppp/options.pppoe";
constexpr const char* kPptpOptions = "/tmp/ppp/options.pptp";
constexpr const char* kL2tpOptions = "/tmp/ppp/options.l2tp";
constexpr const char* kXl2tpdConf = "/tmp/xl2tpd/xl2tpd.conf";
constexpr const char* kL2tpControl = "/var/run/xl2tpd/l2tp-control";
// xl2tpd makes its control pipe a moment after it starts.
constexpr int kDialTries = 10;
constexpr unsigned kDialPauseMs = 500;

// ppp_mppe holds pppd's MPPE options; any other option (a plugin, a pty command) has no place
// in it.
bool mppe_options(std::string_view v) {
  static const char* const single[] = {
      "nomppe",    "require-mppe", "require-mppe-40", "require-mppe-128",
      "nomppe-40", "nomppe-128",   "nomppe-stateful", "mppe-stateful",
  };
  static const char* const flags[] = {"required", "stateless", "stateful", "no40", "no56", "no128"};
  bool any = false, want_flags = false;
  for (std::string_view w : words(v, " \t")) {
    any = true;
    if (want_flags) {
      for (std::string_view f : words(w, ",")) {
        bool known = false;
        for (const char* k : flags) known = known || f == k;
        if (!known) return false;
      }
      want_flags = false;
      continue;
    }
    if (w == "mppe") {
      want_flags = true;
      continue;
    }
    bool known = false;
    for (const char* k : single) known = known || w == k;
    if (!known) return false;
  }
  return any && !want_flags;
}

// An MTU or MRU for pppd: what LCP can negotiate.
bool ppp_size(const char* key, long long* out) {
  if (nvram_empty(key)) return false;
  if (parse_number(nvram_safe_get(key), 128, 65000, out)) return true;
  setting_refused(kTag, key, nvram_safe_get(key), "no MTU from 128 to 65000");
  return false;
}

// A tunnel server: an address or a host name, nothing that could be read as more.
std::string server_setting(const char* key) {
  std::string v = nvram_safe_get(key);
  if (v.empty() || is_ipv4(v) || is_domain_name(v)) return v;
  setting_refused(kTag, key, v, "no address or host name");
  return {};
}

// A value of xl2tpd.conf: one line, and none of the characters its reader splits at.
bool xl2tpd_value(std::string_view v, std::string& out) {
  if (v.empty() || v.find_first_of("[]=") != std::string_view::npos) return false;
  out = v;
  return true;
}

// A value for a secrets file: always in double quotes, as pppd's reader takes it.
bool secret_word(const std::string& v, std::string& out) {
  if (!is_one_line(v) || !pppd_word(v, out)) return false;
  if (out.empty() || out[0] != '"') out = "\"" + out + "\"";
  return true;
}

void link_scripts() {
  world::World& w = world::get();
  w.symlink("/sbin/rc", "/tmp/ppp/ip-up");
  w.symlink("/sbin/rc", "/tmp/ppp/ip-down");
}

void remove_if_there(const char* path) {
  if (world::get().exists(path)) world::get().remove(path);
}

// The tunnel scripts pppd runs as root, and the directories around them, are root's alone to
// change.
void make_private_dir(const char* path) {
  world::get().mkdir(path, 0755);
  world::get().chmod(path, 0755);
}

void tunnel_links() {
  link_scripts();
  world::get().symlink("/dev/null", "/tmp/ppp/connect-errors");
}

void listen_or_force(const char* action) {
  if (nvram_match("action_service", action)) {
    start_force_to_dial();
    nvram_unset("action_service");
    return;
  }
  std::string lan = setting_ifname(kTag, "lan_ifname");
  if (!lan.empty()) spawn_logged({"listen", lan.c_str()});
}

int write_xl2tpd_conf(const std::string& user) {
  conf_file f(kTag);
  f.text(
      "[global]\nport = 1701\ndebug avp = no\ndebug network = no\ndebug packet = no\n"
      "debug state = no\ndebug tunnel = no\n");
  f.value("l2tp_server_name", "[lac ", server_setting("l2tp_server_name"), "]", xl2tpd_value);
  f.value("l2tp_server_ip", "lns = ", server_setting("l2tp_server_ip"), "", xl2tpd_value);
  auto yes_no = [](const char* key) { return nvram_geti(key) == 0 ? "no" : "yes"; };
  f.line(std::string("require chap = ") + yes_no("l2tp_req_chap"));
  f.line(std::string("refuse pap = ") + yes_no("l2tp_ref_pap"));
  f.text("redial = yes\nredial timeout = 15\n");
  f.line(std::string("require authentication = ") + yes_no("l2tp_req_auth"));
  f.value("ppp_username", "name = ", user, "", xl2tpd_value);
  f.text("pppoptfile = /tmp/ppp/options.l2tp\nlength bit = yes\n");
  return f.write(kXl2tpdConf, 0600);
}

int write_l2tp_options(const std::string& user) {
  conf_file f(kTag);
  long long mtu = 0;
  if (nvram_matchi("mtu_enable", 1) && ppp_size("wan_mtu", &mtu))
    f.line("mtu " + std::to_string(mtu)).line("mru " + std::to_string(mtu));
  f.text("defaultroute\nusepeerdns\n");
  f.value("ppp_username", "user ", user, "", pppd_word);
  bool demand = nvram_matchi("ppp_demand", 1);
  if (demand) {
    f.line("idle " + std::to_string(idle_seconds()));
    f.text("ipcp-accept-remote\nipcp-accept-local\nnoipdefault\nconnect true\nktune\n");
  }
  // No "crtscts" and no "lock": they belong to a serial line, which an L2TP session has none
  // of, and pppd refuses to run its L2TP channel with them (exit 2, option error).
  f.text("default-asyncmap\nnopcomp\nrefuse-eap\nnoaccomp\n");
  if (nvram_geti("l2tp_encrypt") == 0)
    f.text("nomppe\nnoccp\n");
  else
    f.text("mppe required,stateless\nrequire-mschap-v2\n");
  f.text(
      "novj\nnobsdcomp\nnodeflate\nlcp-echo-failure 12\nlcp-echo-interval 30\n"
      "lcp-echo-adaptive\nnoauth\n");
  f.line(nvram_matchi("ipv6_enable", 1) ? "+ipv6" : kNoIpv6);
  f.line(std::string("linkname ") + kWanLinkName);
  if (f.write(kL2tpOptions, 0600) != 0) return -1;
  if (!demand) start_redial();
  return 0;
}

}  // namespace

// Minutes; pppd takes the echo interval, twice the idle seconds, as an int.
long long idle_seconds() { return setting_number(kTag, "ppp_idletime", 0, 17895697, 0) * 60; }

std::string ppp_credential(const char* key) {
  std::string v = setting_line(kTag, key);
  if (v.size() > 255) {
    setting_refused(kTag, key, v, "more than 255 characters");
    return {};
  }
  return v;
}

int write_pppoe_options(const pppoe_options& o) {
  conf_file f(kTag);
  if (o.demand) f.line("connect true");
  std::string plugin = "plugin /usr/lib/rp-pppoe.so";
  const char* extras[][2] = {{"pppoe_service", " rp_pppoe_service "},
                             {"pppoe_host_uniq", " host-uniq "}};
  for (const auto& x : extras) {
    std::string v = nvram_safe_get(x[0]);
    std::string esc;
    if (v.empty()) continue;
    if (is_one_line(v) && pppd_word(v, esc))
      plugin += x[1] + esc;
    else
      setting_refused(kTag, x[0], v, "text an options file cannot carry");
  }
  f.line(plugin);
  f.line("nic-" + o.nic);
  // noccp turns every compression protocol off, MPPC with them.
  f.line(nvram_matchi("ppp_compression", 1) ? "mppc" : "noccp");
  f.text("noipdefault\nnoauth\ndefaultroute\nnoaccomp\nnobsdcomp\nnodeflate\nnopcomp\n");
  std::string mppe = nvram_safe_get("ppp_mppe");
  if (!mppe.empty() && !(is_one_line(mppe) && mppe_options(mppe))) {
    setting_refused(kTag, "ppp_mppe", mppe, "no MPPE options");
    mppe.clear();
  }
  f.line(mppe.empty() ? "nomppe" : mppe);
  if (nvram_matchi("ppp_mlppp", 1)) f.line("mp");
  f.line("usepeerdns");
  f.value("ppp_username", "user ", ppp_credential("ppp_username"), "", pppd_word);
  f.value("ppp_passwd", "password ", ppp_credential("ppp_passwd"), "", pppd_word);
  f.line(nvram_matchi("ppp_asyncmap", 1) ? "asyncmap 0" : "default-asyncmap");
  long long mtu = 0;
  if (nvram_matchi("mtu_enable", 1)) {
    if (ppp_size("wan_mtu", &mtu))
      f.line("mtu " + std::to_string(mtu)).line("mru " + std::to_string(mtu));
  } else {
    if (ppp_size("pppoe_ppp_mtu", &mtu)) f.line("mtu " + std::to_string(mtu));
    if (ppp_size("pppoe_ppp_mru", &mtu)) f.line("mru " + std::to_string(mtu));
  }
  if (nvram_matchi("ppp_debug", 1)) f.line("debug");
  if (o.demand) {
    f.line("demand");
    f.line("idle " + std::to_string(o.idle_seconds));
    f.line("10.112.112.112:10.112.112.113");
    f.line("lcp-echo-interval " + std::to_string(2 * o.idle_seconds));
    f.text(
        "lcp-echo-failure 10\nlcp-echo-adaptive\nipcp-accept-remote\nipcp-accept-local\n"
        "ktune\n");
  } else {
    f.text("persist\nlcp-echo-interval 3\nlcp-echo-failure 20\nlcp-echo-adaptive\n");
  }
  if (nvram_matchi("ipv6_enable", 1)) {
    if (o.dual) {
      f.line("ipv6 ,");
    } else {
      f.line("+ipv6");
      if (o.demand) f.line("ipv6 ,::123");
    }
  } else {
    f.line(kNoIpv6);
  }
  f.line(std::string("linkname ") + kWanLinkName);
  return f.write(kPppoeOptions, 0600);
}

bool write_ppp_secrets(const std::string& user, const std::string& pass) {
  std::string u, p;
  bool fit = secret_word(user, u) && secret_word(pass, p);
  if (!fit) km_loginfo(kTag, "ppp_username or ppp_passwd cannot go into a secrets file: left out");
  for (const char* path : {"/tmp/ppp/pap-secrets", "/tmp/ppp/chap-secrets"}) {
    conf_file f(kTag);
    if (fit) f.line(u + " * " + p + " *");
    if (f.write(path, 0600) != 0) return false;
  }
  return true;
}

int spawn_logged(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  int pid = 0;
  int rc = _log_evalpid(argv.data(), ">/dev/null", 0, &pid);
  // A daemon that could not be started is never reported as started.
  if (rc != 0) km_loginfo(kTag, "%s could not be started", argv[0]);
  return rc;
}

bool ppp_addresses(const char* ifname, std::string& local, std::string& peer) {
  const char* argv[] = {"ip", "-4", "-o", "addr", "show", "dev", ifname, nullptr};
  std::string out;
  if (world::get().capture(argv, out) != 0) return false;
  std::vector<std::string> w;
  for (std::string_view x : words(out, " \t\n")) w.emplace_back(x);
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] == "inet") local = w[i + 1].substr(0, w[i + 1].find('/'));
    if (w[i] == "peer") peer = w[i + 1].substr(0, w[i + 1].find('/'));
  }
  return is_ipv4(local) && is_ipv4(peer);
}

bool store_demand_addresses(const char* ifname, const char* ipkey, const char* maskkey,
                            const char* gwkey) {
  std::string local, peer;
  bool got = false;
  for (int i = 0; i < 4 && !(got = ppp_addresses(ifname, local, peer)); ++i) {
    fprintf(stderr, "%s: no address yet\n", ifname);
    world::get().sleep_ms(1000);
  }
  if (!got) {
    km_loginfo(kTag, "%s has no local and peer address: the WAN is not complete", ifname);
    return false;
  }
  nvram_set(ipkey, local);
  nvram_set(maskkey, "255.255.255.255");
  nvram_set(gwkey, peer);
  return true;
}

void resolve_tunnel_server(const std::string& port, const char* namekey, const char* gwkey,
                           const char* ipkey) {
  std::string ip = setting_ipv4(kTag, "wan_ipaddr");
  std::string mask = setting_ipv4(kTag, "wan_netmask");
  if (!port.empty()) ifconfig(port.c_str(), world::IFF_UP_RUNNING, ip.c_str(), mask.c_str());
  dns_to_resolv();
  std::string gw = setting_ipv4(kTag, gwkey);
  std::vector<std::string> dns = get_dns_list(0);
  // The server's name is looked up through the WAN port's own gateway, for a moment.
  for (const std::string& d : dns) add_host_route(d.c_str(), gw.c_str(), nullptr);
  replace_default_route("", gw.c_str());
  std::string server = getIPFromName(server_setting(namekey).c_str());
  if (!gw.empty()) del_default_route(gw.c_str(), nullptr);
  for (const std::string& d : dns) del_host_route(d.c_str(), gw.c_str(), nullptr);
  nvram_set(ipkey, server);
  if (!gw.empty() && gw != "0.0.0.0") add_host_route(server.c_str(), gw.c_str(), nullptr);
}

int l2tp_dial(const char* server) {
  std::string name = server != nullptr ? server : "";
  if (name.empty() || !(is_ipv4(name) || is_domain_name(name))) {
    km_loginfo(kTag, "no L2TP server to dial");
    return -1;
  }
  world::World& w = world::get();
  std::string line = "c " + name + "\n";
  for (int i = 0; i < kDialTries; ++i) {
    if (w.write_fifo(kL2tpControl, line) == 0) return 0;
    w.sleep_ms(kDialPauseMs);
  }
  km_loginfo(kTag, "cannot dial %s: %s takes no line", name.c_str(), kL2tpControl);
  return -1;
}

void write_pptp_options(const char* server, const char* user) {
  make_ppp_dir();
  tunnel_links();
  conf_file f(kTag);
  f.text("defaultroute\nusepeerdns\n");
  // pppd hands the pty command to /bin/sh: every value in it is one quoted shell word, and the
  // whole command one word of the options file.
  std::string host = server != nullptr ? server : "";
  if (!host.empty() && (is_ipv4(host) || is_domain_name(host))) {
    std::string pty = "pptp " + shell_quote(host);
    std::string local = setting_ipv4(kTag, "wan_ipaddr");
    if (!local.empty()) pty += " --localbind " + shell_quote(local);
    pty += " --nolaunchpppd";
    if (nvram_geti("pptp_reorder") == 0) pty += " --nobuffer";
    bool sync = nvram_matchi("pptp_synchronous", 1);
    if (sync) pty += " --sync";
    f.value("pptp_server_name", "pty ", pty, "", pppd_word);
    if (sync) f.line("sync");
  } else {
    setting_refused(kTag, "pptp_server_name", host, "no address or host name");
  }
  f.value("ppp_username", "user ", user != nullptr ? user : "", "", pppd_word);
  long long mtu = 0;
  if (nvram_matchi("mtu_enable", 1) && ppp_size("wan_mtu", &mtu))
    f.line("mtu " + std::to_string(mtu));
  bool demand = nvram_matchi("ppp_demand", 1);
  if (demand) {
    f.line("idle " + std::to_string(idle_seconds()));
    f.text(
        "demand\npersist\n10.64.64.64:10.112.112.112\nipcp-accept-remote\nipcp-accept-local\n"
        "connect true\nnoipdefault\nktune\n");
  }
  f.text(nvram_geti("pptp_encrypt") == 0 ? "nomppe\nnoccp\n" : "mppe required,stateless\n");
  f.text(
      "default-asyncmap\nnopcomp\nnoaccomp\nnovj\nnobsdcomp\nnodeflate\nlcp-echo-failure 20\n"
      "lcp-echo-interval 3\nlcp-echo-adaptive\nnoipdefault\nlock\nnoauth\n");
  if (!nvram_matchi("ipv6_enable", 1)) f.line(kNoIpv6);
  // The owner's own pppd options, as stored; our link name comes after them, so that the stop
  // still finds this pppd.
  std::string extra = nvram_safe_get("pptp_extraoptions");
  if (!extra.empty()) {
    f.text(extra);
    if (extra.back() != '\n') f.text("\n");
  }
  f.line(std::string("linkname ") + kWanLinkName);
  if (f.write(kPptpOptions, 0600) != 0) return;
  if (!demand) start_redial();
}

void start_l2tp(int status) {
  world::World& w = world::get();
  std::string port = wan_port();
  stop_pppoe();
  stop_pptp();
  stop_l2tp_link(nvram_matchi("l2tp_use_dhcp", 1));
  insmod("n_hdlc");
  if (!nvram_matchi("l2tp_use_dhcp", 1))
    resolve_tunnel_server(port, "l2tp_server_name", "l2tp_wan_gateway", "l2tp_server_ip");
  std::string user = ppp_credential("ppp_username");
  std::string pass = ppp_credential("ppp_passwd");
  if (status != 1) {
    start_pppmodules();
    insmod("ipv6 udp_tunnel ip6_udp_tunnel l2tp_core l2tp_netlink l2tp_ppp");
    make_ppp_dir();
    make_private_dir("/var/run/xl2tpd");
    make_private_dir("/tmp/xl2tpd");
    tunnel_links();
    if (write_xl2tpd_conf(user) != 0 || write_l2tp_options(user) != 0 ||
        !write_ppp_secrets(user, pass))
      return;
    if (set_ip_forward("1") != 0) perror("/proc/sys/net/ipv4/ip_forward");
  }
  spawn_logged({"xl2tpd", "-c", kXl2tpdConf, "-p", "/var/run/xl2tpd.pid", "-C", kL2tpControl});
  w.sleep_ms(1000);
  if (!nvram_matchi("ppp_demand", 1))
    l2tp_dial(server_setting("l2tp_server_name").c_str());
  else
    listen_or_force("start_l2tp");
}

void dial_pppoe_dual(int status) {
  std::string port = wan_port();
  stop_pppoe();
  stop_pptp();
  stop_l2tp();
  stop_pppoe_dual();
  if (!nvram_matchi("pptp_use_dhcp", 1) && !port.empty()) {
    std::string ip = setting_ipv4(kTag, "wan_ipaddr_static");
    std::string mask = setting_ipv4(kTag, "wan_netmask_static");
    ifconfig(port.c_str(), world::IFF_UP_RUNNING, ip.c_str(), mask.c_str());
  }
  make_ppp_dir();
  remove_iptv_vlans();
  pppoe_options o;
  o.nic = wan_ifname();
  o.dual = true;
  if (write_pppoe_options(o) != 0) return;
  link_scripts();
  for (const char* f : {"/tmp/ppp/log", "/tmp/ppp/connect-log", "/tmp/ppp/set-pppoepid"})
    remove_if_there(f);
  // Over a DHCP port this dial runs from the port's own lease event: its client stays, to
  // keep renewing the address the link runs over.
  if (!nvram_matchi("pptp_use_dhcp", 1)) stop_dhcpc();
  stop_pptp();
  stop_wan_pppd("daemon");
  start_pppmodules();
  spawn_logged({"pppd", "file", kPppoeOptions});
  // The link-up event completes the WAN once pppd has a link.
  if (status != 1) start_redial();
}

void dial_pppoecd(int link) {
  if (link != 0 && link != 1) {
    km_loginfo(kTag, "no PPPoE link %d", link);
    return;
  }
  world::World& w = world::get();
  std::string port = wan_port();
  const char* sfx = link == 0 ? "" : "_1";
  std::string ifkey = nkey("pppoe_ifname%d", link);
  nvram_set(ifkey.c_str(), "");
  if (port.empty()) {
    km_loginfo(kTag, "no WAN port for the PPPoE client");
    return;
  }
  auto key = [sfx](const char* base) { return std::string(base) + sfx; };
  std::string user = ppp_credential(key("ppp_username").c_str());
  std::string pass = ppp_credential(key("ppp_passwd").c_str());
  std::string mtu = std::to_string(setting_number(kTag, "wan_mtu", 128, 65000, 1492));
  bool demand = nvram_matchi(key("ppp_demand").c_str(), 1);
  std::string idle = demand ? std::to_string(idle_seconds()) : "0";
  std::string redial =
      std::to_string(setting_number(kTag, "ppp_redialperiod", 5, 86400, 30) / 5 - 1);
  std::string num = std::to_string(link);
  std::vector<std::string> argv = {
      "pppoecd", port, "-u", user, "-p", pass, "-r", mtu,  "-t",   mtu,  "-i",
      idle,      "-I", "10", "-T", "20", "-P", num,  "-N", redial, "-C", "disconnected_pppoe"};
  if (link == 0) argv.push_back("-R");
  std::string service = setting_line(kTag, key("ppp_service"));
  if (!service.empty()) argv.insert(argv.end(), {"-s", service});
  std::string ac = setting_line(kTag, key("ppp_ac"));
  if (!ac.empty()) argv.insert(argv.end(), {"-a", ac});
  if (nvram_matchi("ppp_static", 1)) {
    std::string ip = setting_ipv4(kTag, "ppp_static_ip");
    if (!ip.empty()) argv.insert(argv.end(), {"-L", ip});
  }
  argv.push_back("-k");

  make_ppp_dir();
  link_scripts();
  w.symlink("/sbin/rc", "/tmp/ppp/set-pppoepid");
  for (const char* f : {"/tmp/ppp/log", "/tmp/ppp/options.pppoe", "/tmp/ppp/connect-errors"})
    remove_if_there(f);
  start_pppmodules();
  // The password is an argument of the client: the log gets the line without it.
  std::vector<const char*> a;
  std::string shown;
  world::exec_opts bg;
  bg.background = true;
  bg.silent = true;
  for (size_t i = 0; i < argv.size(); ++i) {
    a.push_back(argv[i].c_str());
    bool secret = i > 0 && argv[i - 1] == "-p";
    if (secret) bg.secret_arg = static_cast<int>(i);
    shown += (i ? " " : "") + (secret ? std::string("<hidden>") : argv[i]);
  }
  a.push_back(nullptr);
  int pid = 0;
  km_loginfo("service", "starting %s", shown.c_str());
  if (w.run(a.data(), bg, &pid) != 0) {
    km_loginfo(kTag, "pppoecd could not be started");
    return;
  }

  if (!demand || !raw_socket_available()) return;
  std::string ifname;
  for (int i = 0; i < 6; ++i) {
    ifname = setting_ifname(kTag, ifkey);
    if (!ifname.empty() && ifconfig(ifname.c_str(), world::IFF_UP_RUNNING, nullptr, nullptr) == 0)
      break;
    ifname.clear();
    w.sleep_ms(1000);
  }
  if (ifname.empty()) {
    km_loginfo(kTag, "PPPoE link %d made no interface: the WAN is not complete", link);
    return;
  }
  if (!store_demand_addresses(ifname.c_str(), key("wan_ipaddr").c_str(), key("wan_netmask").c_str(),
                              key("wan_gateway").c_str()))
    return;
  wan_done(ifname.c_str());
  if (nvram_match("action_service", "start_pppoe") ||
      nvram_match("action_service", "start_pppoe_1")) {
    w.sleep_ms(3000);
    start_force_to_dial();
    nvram_unset("action_service");
  }
}

}  // namespace wan
