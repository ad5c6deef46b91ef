// The PPP-family branches of the WAN bring-up: PPPoE with its options file and the IPTV VLANs,
// PPPoE over a port that keeps an address of its own, PPTP and L2TP. Dialling, redialling and
// hanging up are the PPP links' (ppp.cpp).
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/process.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/world/world.h"
#include "wan/internal.h"
#include "wan/wan.h"
#include "wireless/wireless.h"

namespace wan {

namespace {

constexpr const char* kPppOptions = "/tmp/ppp/options.pppoe";

// A user name or a password for pppd's files: whole, never cut to something else.
std::string credential(const char* key) {
  std::string v = setting_line(kTag, key);
  if (v.size() > 255) {
    setting_refused(kTag, key, v, "more than 255 characters");
    return {};
  }
  return v;
}

void iptv_marker() {
  if (nvram_matchi("pptp_iptv", 1))
    nvram_set("tvnicfrom", nvram_safe_get("wan_iface"));
  else if (nvram_exists("tvnicfrom"))
    nvram_unset("tvnicfrom");
}

void start_dhcp_underlay(const std::string& port) {
  nvram_set("wan_get_dns", "");
  start_dhcpc(port.c_str());
}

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

bool positive(const char* key, long long* out) {
  return !nvram_empty(key) && parse_number(nvram_safe_get(key), 1, 65535, out);
}

void make_vlan(const std::string& base, const char* id, const std::string& name) {
  if (ifexists(name.c_str())) return;
  eval_va("vconfig", "set_name_type", "DEV_PLUS_VID");
  eval_va("vconfig", "add", base.c_str(), id);
  ifconfig(name.c_str(), world::IFF_UP_RUNNING, nullptr, nullptr);
}

// The interface PPPoE runs on: the WAN port, or, on VDSL with the provider's tagging, VLAN 7
// of it (with the IPTV client on VLAN 8).
std::string pppoe_nic() {
  std::string wan = wan_ifname();
  std::string base = wan.rfind("vlan", 0) == 0 ? "eth0" : wan;
  std::string v7 = base + ".0007", v8 = base + ".0008";
  if (!ifname_valid(v7.c_str())) return wan;
  if (!nvram_matchi("wan_vdsl", 1)) {
    for (const std::string& v : {v7, v8})
      if (ifexists(v.c_str())) eval_va("vconfig", "rem", v.c_str());
    return wan;
  }
  if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("dtag_bng", 0)) {
    make_vlan(base, "8", v8);
    nvram_set("tvnicfrom", v8);
    world::get().symlink("/sbin/rc", "/tmp/dhcpc_tv");
    start_dhcpc(v8.c_str(), kTvPidFile, "/tmp/dhcpc_tv");
  }
  make_vlan(base, "7", v7);
  return v7;
}

void write_pppoe_options(const std::string& nic, bool demand, long long idle_seconds) {
  conf_file f(kTag);
  if (demand) f.line("connect true");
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
  f.line("nic-" + nic);
  if (nvram_matchi("ppp_compression", 1))
    f.line("mppc");
  else
    f.line("noccp").line("nomppc");
  f.text("noipdefault\nnoauth\ndefaultroute\nnoaccomp\nnobsdcomp\nnodeflate\nnopcomp\n");
  std::string mppe = nvram_safe_get("ppp_mppe");
  if (!mppe.empty() && !(is_one_line(mppe) && mppe_options(mppe))) {
    setting_refused(kTag, "ppp_mppe", mppe, "no MPPE options");
    mppe.clear();
  }
  f.line(mppe.empty() ? "nomppe" : mppe);
  if (nvram_matchi("ppp_mlppp", 1)) f.line("mp");
  f.line("usepeerdns");
  f.value("ppp_username", "user ", credential("ppp_username"), "", pppd_word);
  f.value("ppp_passwd", "password ", credential("ppp_passwd"), "", pppd_word);
  f.line(nvram_matchi("ppp_asyncmap", 1) ? "asyncmap 0" : "default-asyncmap");
  long long mtu = 0;
  if (nvram_matchi("mtu_enable", 1)) {
    if (positive("wan_mtu", &mtu)) {
      f.line("mtu " + std::to_string(mtu));
      f.line("mru " + std::to_string(mtu));
    }
  } else {
    if (positive("pppoe_ppp_mtu", &mtu)) f.line("mtu " + std::to_string(mtu));
    if (positive("pppoe_ppp_mru", &mtu)) f.line("mru " + std::to_string(mtu));
  }
  if (nvram_matchi("ppp_debug", 1)) f.line("debug");
  if (demand) {
    f.line("demand");
    f.line("idle " + std::to_string(idle_seconds));
    f.line("10.112.112.112:10.112.112.113");
    f.line("lcp-echo-interval " + std::to_string(2 * idle_seconds));
    f.text(
        "lcp-echo-failure 10\nlcp-echo-adaptive\nipcp-accept-remote\nipcp-accept-local\n"
        "ktune\n");
  } else {
    f.text("persist\nlcp-echo-interval 3\nlcp-echo-failure 20\nlcp-echo-adaptive\n");
  }
  if (nvram_matchi("ipv6_enable", 1)) {
    f.line("+ipv6");
    if (demand) f.line("ipv6 ,::123");
  }
  f.write(kPppOptions, 0600);
}

// The local and peer address of a PPP interface.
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

void spawn_logged(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  int pid = 0;
  _log_evalpid(argv.data(), ">/dev/null", 0, &pid);
}

// A value for a secrets file: always in double quotes, as pppd's reader takes it.
bool secret_word(const std::string& v, std::string& out) {
  if (!is_one_line(v) || !pppd_word(v, out)) return false;
  if (out.empty() || out[0] != '"') out = "\"" + out + "\"";
  return true;
}

bool write_secrets(const std::string& user, const std::string& pass) {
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

}  // namespace

void start_pppoe_link(int status) {
  world::World& w = world::get();
  bool demand = nvram_matchi("ppp_demand", 1);
  long long idle = setting_number(kTag, "ppp_idletime", 0, 35791394, 0) * 60;
  w.mkdir("/tmp/ppp", 0777);
  write_pppoe_options(pppoe_nic(), demand, idle);
  w.symlink("/sbin/rc", "/tmp/ppp/ip-up");
  w.symlink("/sbin/rc", "/tmp/ppp/ip-down");
  for (const char* f : {"/tmp/ppp/log", "/tmp/ppp/connect-log", "/tmp/ppp/set-pppoepid"})
    if (w.exists(f)) w.remove(f);
  stop_dhcpc();
  stop_pptp();
  stop_process("pppd", "PPP daemon");
  start_pppmodules();
  spawn_logged({"pppd", "file", kPppOptions});
  if (!demand) {
    if (status != 1) start_redial();
    return;
  }
  // A demand-dialled link has its interface and addresses before the first packet.
  for (int i = 0; i < 6 && ifconfig("ppp0", world::IFF_UP_RUNNING, nullptr, nullptr) != 0; ++i)
    w.sleep_ms(1000);
  std::string local, peer;
  for (int i = 0; i < 4 && !ppp_addresses("ppp0", local, peer); ++i) {
    fprintf(stderr, "ppp0: no address yet\n");
    w.sleep_ms(1000);
  }
  nvram_set("wan_ipaddr", is_ipv4(local) ? local : "0.0.0.0");
  nvram_set("wan_netmask", "255.255.255.255");
  nvram_set("wan_gateway", is_ipv4(peer) ? peer : "0.0.0.0");
  wan_done("ppp0");
  if (nvram_match("action_service", "start_pppoe")) {
    w.sleep_ms(3000);
    start_force_to_dial();
    nvram_unset("action_service");
  }
}

void start_pppoe_dual_link(int status, const std::string& port) {
  iptv_marker();
  if (nvram_matchi("pptp_use_dhcp", 1)) {
    start_dhcp_underlay(port);
    return;
  }
  const char* sta = getSTA();
  std::string under = sta != nullptr ? std::string(sta) : setting_ifname(kTag, "wan_iface");
  std::string ip = setting_ipv4(kTag, "wan_ipaddr_static");
  std::string mask = setting_ipv4(kTag, "wan_netmask_static");
  if (!under.empty()) ifconfig(under.c_str(), world::IFF_UP_RUNNING, ip.c_str(), mask.c_str());
  dns_to_resolv();
  std::string gw = setting_ipv4(kTag, "pptp_wan_gateway_static");
  for (const std::string& d : get_dns_list(0)) add_host_route(d.c_str(), gw.c_str(), under.c_str());
  if (!gw.empty()) del_default_route(gw.c_str(), under.c_str());
  start_firewall();
  dial_pppoe_dual(status);
}

void start_pptp_link(int status, const std::string& port) {
  iptv_marker();
  stop_dhcpc();
  stop_pppoe();
  stop_vpn_modules();
  std::string user = credential("ppp_username");
  std::string pass = credential("ppp_passwd");
  if (status != 1) {
    start_pppmodules();
    insmod("gre");
    insmod("pptp");
    write_pptp_options(nvram_safe_get("pptp_server_name"), user.c_str());
    world::get().mkdir("/tmp/ppp", 0777);
    if (!write_secrets(user, pass)) return;
    if (set_ip_forward("1") != 0) perror("/proc/sys/net/ipv4/ip_forward");
  }
  nvram_set("pptp_ifname", port);
  world::World& w = world::get();
  if (nvram_matchi("pptp_use_dhcp", 1)) {
    nvram_set("wan_get_dns", "");
    if (nvram_exists("dhcpc_done")) nvram_unset("dhcpc_done");
    start_dhcpc(port.c_str());
    for (int i = 0; i < 60 && !nvram_matchi("dhcpc_done", 1); ++i) w.sleep_ms(1000);
    stop_dhcpc();
    write_pptp_options(nvram_safe_get("pptp_server_ip"), user.c_str());
  } else {
    std::string ip = setting_ipv4(kTag, "wan_ipaddr");
    std::string mask = setting_ipv4(kTag, "wan_netmask");
    if (!port.empty()) ifconfig(port.c_str(), world::IFF_UP_RUNNING, ip.c_str(), mask.c_str());
    dns_to_resolv();
    std::string gw = setting_ipv4(kTag, "pptp_wan_gateway");
    std::vector<std::string> dns = get_dns_list(0);
    // The server's name is looked up through the WAN port's own gateway, for a moment.
    for (const std::string& d : dns) add_host_route(d.c_str(), gw.c_str(), nullptr);
    replace_default_route("", gw.c_str());
    std::string server = getIPFromName(nvram_safe_get("pptp_server_name"));
    if (!gw.empty()) del_default_route(gw.c_str(), nullptr);
    for (const std::string& d : dns) del_host_route(d.c_str(), gw.c_str(), nullptr);
    nvram_set("pptp_server_ip", server);
    if (!gw.empty() && gw != "0.0.0.0") add_host_route(server.c_str(), gw.c_str(), nullptr);
  }
  spawn_logged({"pppd", "file", "/tmp/ppp/options.pptp"});
  if (nvram_matchi("ppp_demand", 1)) {
    if (nvram_match("action_service", "start_pptp") ||
        nvram_match("action_service", "start_l2tp")) {
      start_force_to_dial();
      nvram_unset("action_service");
    } else {
      std::string lan = setting_ifname(kTag, "lan_ifname");
      if (!lan.empty()) spawn_logged({"listen", lan.c_str()});
    }
  }
  stop_wland();
  stop_firewall();
  start_firewall();
  start_wland();
}

void start_l2tp_link(int status, const std::string& port) {
  iptv_marker();
  if (nvram_matchi("l2tp_use_dhcp", 1))
    start_dhcp_underlay(port);
  else
    start_l2tp(status);
}

}  // namespace wan
