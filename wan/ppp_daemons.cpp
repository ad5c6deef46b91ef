// The daemons around the PPP links: the PPP and PPTP pass-through modules, the redial daemon,
// the forced dial of a demand-dialled link, the heartbeat login client, and the stop of every
// link. Only the WAN's own pppd is ever stopped here: the PPTP server's clients and the PPPoE
// server's subscribers run pppds of their own.
#include <syslog.h>

#include <cstdio>
#include <string>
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

namespace wan {

namespace {

constexpr const char* kHbConf = "/tmp/bpalogin.conf";
constexpr const char* kXl2tpdPidFile = "/var/run/xl2tpd.pid";

// The heartbeat provider's login domains and the label of its login host in them. The names
// here stand in for the provider's own: a firmware builder for that provider puts them here.
constexpr const char* kHbDomains[] = {"hb1.example", "hb2.example", "hb3.example", "hb4.example",
                                      "hb5.example"};
constexpr const char* kHbLoginHost = "login";

// A pppd we started: its options come from one of our files, "file /tmp/ppp/options.<link>"
// (xl2tpd hands its pppd the same words for our pppoptfile).
bool our_pppd(const std::vector<std::string>& argv, const char* /*pidfile*/) {
  for (size_t i = 1; i + 1 < argv.size(); ++i)
    if (argv[i] == "file")
      for (const char* ours :
           {"/tmp/ppp/options.pppoe", "/tmp/ppp/options.pptp", "/tmp/ppp/options.l2tp"})
        if (argv[i + 1] == ours) return true;
  return false;
}

bool our_xl2tpd(const std::vector<std::string>& argv, const char* pidfile) {
  for (size_t i = 1; i + 1 < argv.size(); ++i)
    if (argv[i] == "-p" && argv[i + 1] == pidfile) return true;
  return false;
}

void remove_link_file() {
  world::World& w = world::get();
  if (w.exists("/tmp/ppp/link")) w.remove("/tmp/ppp/link");
}

void del_server_route(const char* key) {
  std::string server = setting_ipv4(kTag, key);
  std::string port = wan_ifname();
  if (!server.empty() && server != "0.0.0.0") del_host_route(server.c_str(), "", port.c_str());
}

void hb_log(int prio, const std::string& msg) { world::get().syslog(prio, "heartbeat", msg); }

}  // namespace

int wan_pppd(std::string* ifname) {
  int pid = pidfile_process(kWanPppdPidFile, "pppd", our_pppd);
  if (pid == 0) {
    // A persistent pppd removes its pid file while it waits to dial again, and is still ours.
    std::vector<int> ours = matching_processes("pppd", our_pppd);
    if (ifname != nullptr) ifname->clear();
    return ours.empty() ? 0 : ours.front();
  }
  if (ifname != nullptr) {
    ifname->clear();
    std::string text;
    if (pid > 0 && world::get().read_file(kWanPppdPidFile, text)) {
      size_t nl = text.find('\n');
      std::string second = nl == std::string::npos ? "" : text.substr(nl + 1);
      second = second.substr(0, second.find('\n'));
      if (ifname_valid(second.c_str())) *ifname = second;
    }
  }
  return pid;
}

// Every pppd of ours, also one that waits between two dials without a pid file; no other.
int stop_wan_pppd(const char* desc) {
  int stopped = stop_matching_processes("pppd", desc, our_pppd);
  world::World& w = world::get();
  if (w.exists(kWanPppdPidFile)) w.remove(kWanPppdPidFile);
  return stopped;
}

void make_ppp_dir() {
  world::World& w = world::get();
  w.mkdir("/tmp/ppp", 0755);
  w.chmod("/tmp/ppp", 0755);
}

void start_heartbeat(int status) {
  if (!proto_is("heartbeat")) return;
  std::string hb_ip = nvram_safe_get("hb_server_ip");
  std::string domain_got = nvram_safe_get("wan_get_domain");
  hb_log(LOG_DEBUG, "hb_server_ip[" + setting_shown("hb_server_ip", hb_ip) + "] wan_get_domain[" +
                        setting_shown("wan_get_domain", domain_got) + "]");
  if (!hb_ip.empty() && !is_ipv4(hb_ip) && !is_domain_name(hb_ip)) {
    setting_refused(kTag, "hb_server_ip", hb_ip, "no address or host name");
    hb_ip.clear();
  }
  // The client keeps no longer names: a longer one is refused rather than cut to another host.
  if (hb_ip.size() > 19) {
    setting_refused(kTag, "hb_server_ip", hb_ip, "a name longer than 19 characters");
    hb_ip.clear();
  }
  std::string server, domain;
  if (!hb_ip.empty() && hb_ip != "0.0.0.0") {
    server = hb_ip;
  } else {
    for (const char* d : kHbDomains)
      if (domain_got == d) domain = d;
    if (!domain.empty()) {
      server = kHbLoginHost;
    } else {
      hb_log(LOG_ERR, "Can't find HB server from domain! Use gateway.");
      server = setting_ipv4(kTag, "wan_gateway");
    }
  }
  std::string name = domain.empty() ? server : server + "." + domain;
  nvram_set("hb_server_name", name);
  hb_log(LOG_INFO, "Connecting to HB server [" + name + "]");

  conf_file f(kTag);
  f.value("ppp_username", "username ", setting_line(kTag, "ppp_username"));
  f.value("ppp_passwd", "password ", setting_line(kTag, "ppp_passwd"));
  f.value("hb_server_name", "authserver ", server);
  if (!domain.empty()) f.value("wan_get_domain", "authdomain ", domain);
  f.text(
      "localport 5050\nlogging syslog\ndebuglevel 2\nminheartbeatinterval 60\n"
      "maxheartbeatinterval 420\nconnectedprog hb_connect\ndisconnectedprog hb_disconnect\n");
  if (f.write(kHbConf, 0600) != 0) {
    hb_log(LOG_ERR, std::string("Can't write ") + kHbConf);
    return;
  }
  make_ppp_dir();
  if (world::get().exists("/tmp/hb_connect_success"))
    spawn_logged({"bpalogin", "-c", kHbConf, "-t"});
  else
    spawn_logged({"bpalogin", "-c", kHbConf});
  if (!nvram_matchi("ppp_demand", 1) && status == 0) start_redial();
}

}  // namespace wan

using namespace wan;

void start_pppmodules() {
  insmod(
      "zlib_inflate zlib_deflate slhc crc-ccitt ppp_generic bsd_comp ppp_deflate ppp_async "
      "ppp_synctty ppp_mppe pppox pppoe");
}

void stop_pppmodules() {
  rmmod(
      "pppoe pppox ppp_mppe ppp_synctty ppp_async ppp_deflate bsd_comp ppp_generic slhc "
      "crc-ccitt");
}

void start_vpn_modules() {
  stop_vpn_modules();
  if (!nvram_matchi("pptp_pass", 1)) return;
  const char* steps[][2] = {
      {"nf_conntrack_proto_gre ip_conntrack_proto_gre", "nf_conntrack_proto_gre"},
      {"nf_nat_proto_gre ip_nat_proto_gre", "nf_nat_proto_gre"},
      {"nf_conntrack_pptp ip_conntrack_pptp", "nf_conntrack_pptp"},
      {"nf_nat_pptp ip_nat_pptp", "nf_nat_pptp"},
  };
  for (const auto& s : steps) {
    insmod(s[0]);
    km_loginfo("vpn modules", "%s successfully loaded", s[1]);
  }
}

void stop_vpn_modules() {
  rmmod(
      "nf_nat_pptp nf_conntrack_pptp nf_nat_proto_gre nf_conntrack_proto_gre ip_nat_pptp "
      "ip_nat_proto_gre ip_conntrack_pptp ip_conntrack_proto_gre");
  km_loginfo("vpn modules", "vpn modules successfully unloaded");
  nvram_delstates(vpn_modules_deps());
}

void start_redial() {
  world::World& w = world::get();
  if (pidof("redial") > 0) stop_redial();
  make_ppp_dir();
  w.symlink("/sbin/redial", "/tmp/ppp/redial");
  std::string period = std::to_string(setting_number(kTag, "ppp_redialperiod", 5, 86400, 30));
  const char* argv[] = {"/tmp/ppp/redial", period.c_str(), nullptr};
  int pid = 0;
  km_logstart("ppp_redial", _log_evalpid(argv, ">/dev/null", 0, &pid));
}

void stop_redial() { stop_process("redial", "ppp redial daemon"); }

void start_force_to_dial() {
  world::World& w = world::get();
  std::string gw = setting_ipv4(kTag, "wan_gateway");
  w.sleep_ms(1000);
  if (proto_is("l2tp")) {
    std::string server = nvram_safe_get("l2tp_server_name");
    l2tp_dial(server.c_str());
  } else if (proto_is("heartbeat")) {
    start_heartbeat(0);
  } else if (!gw.empty()) {
    // Traffic towards the peer makes the demand-dialled link dial.
    const char* argv[] = {"ping", "-c", "1", gw.c_str(), nullptr};
    world::exec_opts o;
    o.timeout = 3;
    o.silent = true;
    w.run(argv, o);
  } else {
    km_loginfo(kTag, "no gateway to send the dialling packet to");
  }
}

void stop_force_to_dial() {}

void start_heartbeat_boot() { start_heartbeat(0); }
void stop_heartbeat_boot() { stop_heartbeat(); }
void start_heartbeat_redial() { start_heartbeat(1); }
void stop_heartbeat_redial() { stop_heartbeat(); }

void stop_heartbeat() {
  stop_process("bpalogin", "bpalogin");
  remove_link_file();
}

void start_l2tp_boot() { start_l2tp(0); }
void start_l2tp_redial() { start_l2tp(1); }

void stop_pppoe() {
  remove_link_file();
  stop_wan_pppd("pppoe process");
  if (!nvram_matchi("wan_vdsl", 1)) return;
  // On VDSL PPPoE ran over the VLAN the bring-up made on the port; the port itself stays up.
  std::string v7, v8;
  iptv_vlans(v7, v8);
  if (v7.empty() || !ifexists(v7.c_str())) return;
  ifconfig(v7.c_str(), 0, nullptr, nullptr);
  eval_va("vconfig", "rem", v7.c_str());
}

void stop_pppoe_dual() {
  remove_link_file();
  stop_wan_pppd("pppoe daemon");
}

void stop_pptp() {
  del_server_route("pptp_server_ip");
  remove_link_file();
  stop_wan_pppd("daemon");
  stop_process("pptp", "daemon");
  stop_process("listen", "activity daemon");
}

void wan::stop_l2tp_link(bool keep_server_route) {
  if (!keep_server_route) del_server_route("l2tp_server_ip");
  remove_link_file();
  stop_wan_pppd("daemon");
  stop_pidfile_process(kXl2tpdPidFile, "xl2tpd", "daemon", our_xl2tpd);
  stop_process("listen", "connectivity listener");
}

void stop_l2tp() { stop_l2tp_link(false); }
