// The PPP links on the recording world: the options, secrets and configuration files of each
// link type (golden files, table cases, hostile values), the L2TP dial through xl2tpd's pipe,
// the redial, heartbeat and two-link PPPoE command lines, the stops that take only the WAN's
// own pppd, and the demand-dialled PPPoE link that learns its interface from pppd.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "tests/unit/wan/wan_fixture.h"
#include "wan/internal.h"
#include "wan/wan.h"

namespace {

// A command line as /proc/PID/cmdline holds it.
std::string cmdline(std::initializer_list<const char*> words) {
  std::string out;
  for (const char* w : words) out += std::string(w) + '\0';
  return out;
}

class Ppp : public WanTest {
 protected:
  void SetUp() override {
    WanTest::SetUp();
    nvram_set("ppp_username", "alice@isp");
    nvram_set("ppp_passwd", "secret");
    nvram_set("wan_ipaddr", "198.51.100.20");
    nvram_set("wan_netmask", "255.255.255.0");
  }

  // The WAN pppd as pppd itself behaves: once started it writes its pid file, with the
  // interface it made on the second line.
  std::string made_if = "ppp0";
  static void pppd_writes_pidfile(world::RecordingWorld& rw, void* ctx) {
    Ppp* t = static_cast<Ppp*>(ctx);
    std::vector<int> pids = rw.pids_of("pppd");
    if (pids.empty()) return;
    int pid = *std::max_element(pids.begin(), pids.end());
    if (t->file("/var/run/ppp-wan.pid").rfind(std::to_string(pid) + "\n", 0) == 0) return;
    t->put("/proc/" + std::to_string(pid) + "/cmdline",
           cmdline({"pppd", "file", "/tmp/ppp/options.pppoe"}));
    t->put("/var/run/ppp-wan.pid", std::to_string(pid) + "\n" + t->made_if + "\n");
  }
  void pppd_runs_for_real() {
    w->on_sleep = pppd_writes_pidfile;
    w->on_sleep_ctx = this;
  }
  // A running pppd with that command line and, when pidfile is set, the WAN's pid file naming it.
  int pppd(const std::string& words, bool pidfile) {
    int pid = w->add_process("pppd");
    put("/proc/" + std::to_string(pid) + "/cmdline", words);
    if (pidfile) put("/var/run/ppp-wan.pid", std::to_string(pid) + "\nppp0\n");
    return pid;
  }
  bool alive(int pid) { return w->find_process(pid)->alive; }
  bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
  }
  // The arguments of the last command that began with prog.
  std::vector<std::string> last_command(const std::string& prog) {
    for (auto it = w->commands.rbegin(); it != w->commands.rend(); ++it)
      if (!it->empty() && (*it)[0] == prog) return *it;
    return {};
  }
};

TEST_F(Ppp, PppoeOptionsByTheSettings) {
  nvram_set("wan_proto", "pppoe");
  nvram_set("pppoe_service", "internet");
  nvram_set("pppoe_host_uniq", "a b");
  nvram_set("ppp_mppe", "mppe required,stateless");
  nvram_set("ppp_mlppp", "1");
  nvram_set("ipv6_enable", "1");
  nvram_set("mtu_enable", "1");
  nvram_set("wan_mtu", "1480");
  nvram_set("ppp_passwd", "se cret\"");
  start_wan(0);
  expect_golden("wan/pppoe_options", file("/tmp/ppp/options.pppoe"));
  EXPECT_EQ(mode_of("/tmp/ppp/options.pppoe"), 0600u);
  EXPECT_EQ(mode_of("/tmp/ppp"), 0755u);

  // Demand dialling, with the sizes of their own keys once the MTU is not the WAN's.
  reset();
  pppd_runs_for_real();
  nvram_set("wan_proto", "pppoe");
  nvram_set("ppp_demand", "1");
  nvram_set("ppp_idletime", "5");
  nvram_set("pppoe_ppp_mru", "1400");
  nvram_set("ppp_mppe", "plugin /tmp/evil.so");  // an option that is no MPPE option
  w->add_iface("ppp0");
  w->on_command({"ip", "-4", "-o", "addr", "show", "dev", "ppp0"}, 0,
                "9: ppp0    inet 10.112.112.112 peer 10.112.112.113/32 scope global ppp0\n");
  nvram_set("ppp_username", "alice@isp");
  nvram_set("ppp_passwd", "secret");
  start_wan(0);
  // Without mtu_enable the PPPoE sizes are their own keys'.
  expect_golden("wan/pppoe_options_demand", file("/tmp/ppp/options.pppoe"));
  EXPECT_TRUE(logged("ppp_mppe holds no MPPE options"));

  struct variation {
    std::vector<std::pair<const char*, const char*>> settings;
    std::vector<const char*> lines, absent;
  };
  const variation vars[] = {
      {{{"ppp_compression", "1"}}, {"mppc"}, {"noccp", "nomppc"}},
      {{}, {"noccp", "default-asyncmap", "persist", "linkname wan"}, {"nomppc", "mppc", "demand"}},
      {{{"ppp_asyncmap", "1"}, {"ppp_debug", "1"}}, {"asyncmap 0", "debug"}, {}},
      {{{"ppp_demand", "1"}, {"ppp_idletime", "2"}, {"ipv6_enable", "1"}},
       {"connect true", "idle 120", "lcp-echo-interval 240", "+ipv6", "ipv6 ,::123"},
       {"persist"}},
      // A size pppd cannot negotiate is refused, not written.
      {{{"mtu_enable", "1"}, {"wan_mtu", "99999"}}, {}, {"mtu 99999"}},
  };
  for (const variation& v : vars) {
    reset();
    for (auto [k, val] : v.settings) nvram_set(k, val);
    wan::pppoe_options o;
    o.nic = "ixp1";
    o.demand = nvram_matchi("ppp_demand", 1);
    o.idle_seconds = nvram_geti("ppp_idletime") * 60;
    ASSERT_EQ(wan::write_pppoe_options(o), 0);
    std::string text = file("/tmp/ppp/options.pppoe");
    for (const char* l : v.lines) EXPECT_TRUE(has_line(text, l)) << l << "\n" << text;
    for (const char* l : v.absent) EXPECT_FALSE(has_line(text, l)) << l << "\n" << text;
  }
}

TEST_F(Ppp, HostileValuesNeverAddALineOrAWord) {
  // pppd's options: a user name with a line break is left out; quotes and blanks stay one word.
  nvram_set("ppp_username", "eve\nplugin /tmp/evil.so");
  nvram_set("ppp_passwd", "p\"w\\d x");
  nvram_set("pppoe_service", "isp\nnoauth");
  wan::make_ppp_dir();
  wan::pppoe_options o;
  o.nic = "ixp1";
  ASSERT_EQ(wan::write_pppoe_options(o), 0);
  std::string text = file("/tmp/ppp/options.pppoe");
  EXPECT_EQ(text.find("evil"), std::string::npos);
  EXPECT_TRUE(has_line(text, "plugin /usr/lib/rp-pppoe.so")) << "no service on the plugin line";
  EXPECT_TRUE(has_line(text, "password \"p\\\"w\\\\d x\""));
  EXPECT_TRUE(logged("ppp_username"));

  // The secrets files: the same quoting, the password still the whole password.
  nvram_set("ppp_username", "bob");
  ASSERT_TRUE(wan::write_ppp_secrets("bob", "p\"w\\d x"));
  EXPECT_EQ(file("/tmp/ppp/chap-secrets"), "\"bob\" * \"p\\\"w\\\\d x\" *\n");
  ASSERT_TRUE(wan::write_ppp_secrets("bob", "@/etc/shadow"));
  EXPECT_EQ(file("/tmp/ppp/pap-secrets"), "") << "a secret read from a file is no secret";

  // The PPTP pty line runs through /bin/sh: a server that is no host name never gets there, and
  // a good one is a quoted word inside one word of the options file.
  nvram_set("pptp_server_name", "vpn.example; reboot");
  wan::write_pptp_options(nvram_safe_get("pptp_server_name"), "bob");
  text = file("/tmp/ppp/options.pptp");
  EXPECT_EQ(text.find("reboot"), std::string::npos);
  EXPECT_EQ(text.find("pty"), std::string::npos);
  wan::write_pptp_options("vpn.example", "bob");
  EXPECT_TRUE(has_line(file("/tmp/ppp/options.pptp"),
                       "pty \"pptp 'vpn.example' --localbind '198.51.100.20' --nolaunchpppd "
                       "--nobuffer\""));
  // The owner's own options stay as stored, ended by a line break, before our link name.
  nvram_set("pptp_extraoptions", "refuse-pap\nmaxfail 3");
  wan::write_pptp_options("vpn.example", "bob");
  text = file("/tmp/ppp/options.pptp");
  EXPECT_NE(text.find("noauth\nnoipv6\nrefuse-pap\nmaxfail 3\nlinkname wan\n"), std::string::npos)
      << text;

  // xl2tpd.conf splits at '[', ']' and '=': a user name with one is left out.
  nvram_set("wan_proto", "l2tp");
  nvram_set("l2tp_server_name", "lns.example");
  nvram_set("l2tp_server_ip", "203.0.113.8");
  nvram_set("l2tp_use_dhcp", "1");  // the address is the underlay's lease's: no look-up here
  nvram_set("ppp_username", "bob = [lac x]");
  wan::start_l2tp(0);
  text = file("/tmp/xl2tpd/xl2tpd.conf");
  EXPECT_EQ(text.find("bob"), std::string::npos) << text;
  EXPECT_NE(text.find("[lac lns.example]\nlns = 203.0.113.8\n"), std::string::npos) << text;

  // bpalogin.conf: one line each.
  reset();
  nvram_set("wan_proto", "heartbeat");
  nvram_set("hb_server_ip", "198.51.100.9");
  nvram_set("ppp_username", "bob");
  nvram_set("ppp_passwd", "x\nauthserver evil.example");
  wan::start_heartbeat(0);
  text = file("/tmp/bpalogin.conf");
  EXPECT_EQ(text.find("evil"), std::string::npos);
  EXPECT_TRUE(has_line(text, "authserver 198.51.100.9"));
  EXPECT_EQ(mode_of("/tmp/bpalogin.conf"), 0600u);
}

TEST_F(Ppp, PptpOptions) {
  nvram_set("pptp_server_name", "vpn.example");
  wan::write_pptp_options("vpn.example", "alice@isp");
  expect_golden("wan/ppp_pptp_options", file("/tmp/ppp/options.pptp"));
  EXPECT_TRUE(traced("spawn /tmp/ppp/redial")) << "a persistent link has its redial daemon";

  struct variation {
    std::vector<std::pair<const char*, const char*>> settings;
    std::vector<const char*> lines, absent;
  };
  const variation vars[] = {
      {{{"pptp_reorder", "1"}, {"pptp_synchronous", "1"}, {"pptp_encrypt", "1"}},
       {"pty \"pptp 'vpn.example' --localbind '198.51.100.20' --nolaunchpppd --sync\"", "sync",
        "mppe required,stateless"},
       {"nomppe", "noccp"}},
      {{{"ppp_demand", "1"}, {"ppp_idletime", "3"}, {"mtu_enable", "1"}, {"wan_mtu", "1400"}},
       {"idle 180", "demand", "10.64.64.64:10.112.112.112", "connect true", "mtu 1400"},
       {}},
  };
  for (const variation& v : vars) {
    reset();
    for (auto [k, val] : v.settings) nvram_set(k, val);
    nvram_set("wan_ipaddr", "198.51.100.20");
    wan::write_pptp_options("vpn.example", "alice@isp");
    std::string text = file("/tmp/ppp/options.pptp");
    for (const char* l : v.lines) EXPECT_TRUE(has_line(text, l)) << l << "\n" << text;
    for (const char* l : v.absent) EXPECT_FALSE(has_line(text, l)) << l << "\n" << text;
    EXPECT_EQ(nvram_matchi("ppp_demand", 1), !traced("spawn /tmp/ppp/redial"));
  }
}

TEST_F(Ppp, L2tpConfigurationAndDial) {
  nvram_set("wan_proto", "l2tp");
  nvram_set("l2tp_server_name", "lns.example");
  nvram_set("l2tp_wan_gateway", "198.51.100.1");
  nvram_set("l2tp_req_chap", "1");
  w->on_command({"getent", "ahostsv4", "lns.example"}, 0, "203.0.113.8 STREAM lns.example\n");
  put("/var/run/xl2tpd/l2tp-control");  // the pipe xl2tpd has made
  wan::start_l2tp(0);
  expect_golden("wan/ppp_xl2tpd_conf", file("/tmp/xl2tpd/xl2tpd.conf"));
  expect_golden("wan/ppp_l2tp_options", file("/tmp/ppp/options.l2tp"));
  EXPECT_EQ(get("l2tp_server_ip"), "203.0.113.8");
  EXPECT_EQ(file("/tmp/ppp/chap-secrets"), "\"alice@isp\" * \"secret\" *\n");
  for (const char* d : {"/tmp/ppp", "/tmp/xl2tpd", "/var/run/xl2tpd"}) EXPECT_EQ(mode_of(d), 0755u);
  expect_in_order(
      {"spawn xl2tpd -c /tmp/xl2tpd/xl2tpd.conf -p /var/run/xl2tpd.pid -C "
       "/var/run/xl2tpd/l2tp-control >/dev/null",
       "sleep 1000", "fifo /var/run/xl2tpd/l2tp-control 14"});
  EXPECT_EQ(file("/var/run/xl2tpd/l2tp-control"), "c lns.example\n");

  // The redial leaves every file as it was: it only starts xl2tpd again and dials.
  put("/tmp/xl2tpd/xl2tpd.conf", "as it was");
  put("/var/run/xl2tpd/l2tp-control");
  w->lines.clear();
  int old = w->add_process("xl2tpd");
  put("/proc/" + std::to_string(old) + "/cmdline",
      cmdline({"xl2tpd", "-c", "/tmp/xl2tpd/xl2tpd.conf", "-p", "/var/run/xl2tpd.pid"}));
  put("/var/run/xl2tpd.pid", std::to_string(old) + "\n");
  wan::start_l2tp(1);
  EXPECT_TRUE(w->trace_of("write /tmp/ppp/").empty());
  EXPECT_TRUE(w->trace_of("write /tmp/xl2tpd/").empty());
  EXPECT_EQ(file("/tmp/xl2tpd/xl2tpd.conf"), "as it was");
  EXPECT_FALSE(alive(old)) << "the old xl2tpd is stopped by its pid file";
  EXPECT_TRUE(traced("spawn xl2tpd "));
  EXPECT_EQ(file("/var/run/xl2tpd/l2tp-control"), "c lns.example\n");

  // No pipe: a few seconds of tries, a line in the log, and no file made in its place.
  std::filesystem::remove(root + "/var/run/xl2tpd/l2tp-control");
  w->clock_ms = 0;
  wan::start_l2tp(1);
  EXPECT_FALSE(w->exists("/var/run/xl2tpd/l2tp-control"));
  EXPECT_TRUE(logged("cannot dial lns.example"));
  EXPECT_LE(w->clock_ms, 7000u);
  EXPECT_GE(w->clock_ms, 5000u);

  // Over a DHCP port the lease event routed the server through the port's gateway; the start
  // that follows keeps that route.
  nvram_set("l2tp_use_dhcp", "1");
  nvram_set("l2tp_server_ip", "203.0.113.8");
  w->lines.clear();
  wan::start_l2tp(0);
  EXPECT_TRUE(w->trace_of("exec ip route del 203.0.113.8").empty());
  stop_l2tp();
  EXPECT_FALSE(w->trace_of("exec ip route del 203.0.113.8").empty());
}

TEST_F(Ppp, DualPppoeDialsWithoutCompleting) {
  nvram_set("wan_proto", "pppoe_dual");
  nvram_set("wan_ipaddr_static", "198.51.100.30");
  nvram_set("wan_netmask_static", "255.255.255.0");
  nvram_set("ipv6_enable", "1");
  w->add_iface("ixp1.0007");
  auto dhcp_client = [this] {
    int pid = w->add_process("udhcpc");
    put("/proc/" + std::to_string(pid) + "/cmdline",
        cmdline({"udhcpc", "-i", "ixp1", "-p", "/var/run/udhcpc.pid", "-s", "/tmp/dhcpc"}));
    put("/var/run/udhcpc.pid", std::to_string(pid) + "\n");
    return pid;
  };
  int udhcpc = dhcp_client();
  wan::dial_pppoe_dual(0);
  expect_golden("wan/ppp_pppoe_dual_options", file("/tmp/ppp/options.pppoe"));
  EXPECT_TRUE(traced("exec vconfig rem ixp1.0007"));
  EXPECT_EQ(w->ifaces["ixp1"].addr, "198.51.100.30");
  EXPECT_TRUE(traced("spawn /tmp/ppp/redial"));
  EXPECT_FALSE(completed()) << "the link-up event completes the WAN";
  EXPECT_FALSE(alive(udhcpc)) << "a static port needs no DHCP client";

  // Over a DHCP port the dial runs from that port's lease event: its client keeps running to
  // renew the address the link runs over.
  nvram_set("pptp_use_dhcp", "1");
  udhcpc = dhcp_client();
  wan::dial_pppoe_dual(0);
  EXPECT_TRUE(alive(udhcpc));
}

TEST_F(Ppp, RedialAndHeartbeatCommandLines) {
  nvram_set("ppp_redialperiod", "60");
  int old = w->add_process("redial");
  start_redial();
  EXPECT_FALSE(alive(old));
  EXPECT_TRUE(traced("ln -s /sbin/redial /tmp/ppp/redial"));
  EXPECT_TRUE(traced("spawn /tmp/ppp/redial 60 >/dev/null"));
  EXPECT_TRUE(logged("ppp_redial successfully started"));
  // A daemon that cannot be started says so instead of passing for started.
  w->on_command({"pppd"}, -1);
  wan::spawn_logged({"pppd", "file", "/tmp/ppp/options.pppoe"});
  EXPECT_TRUE(logged("pppd could not be started"));

  nvram_set("wan_proto", "heartbeat");
  nvram_set("wan_gateway", "198.51.100.1");
  struct choice {
    const char* hb_server_ip;
    const char* domain;
    const char *server_name, *authserver, *authdomain;
  };
  const choice rows[] = {
      {"198.51.100.9", "hb1.example", "198.51.100.9", "198.51.100.9", nullptr},
      {"0.0.0.0", "hb3.example", "login.hb3.example", "login", "hb3.example"},
      {"", "isp.example", "198.51.100.1", "198.51.100.1", nullptr},
      {"this-name-is-too-long.example", "", "198.51.100.1", "198.51.100.1", nullptr},
  };
  for (const choice& c : rows) {
    SCOPED_TRACE(c.server_name);
    nvram_set("hb_server_ip", c.hb_server_ip);
    nvram_set("wan_get_domain", c.domain);
    w->log.clear();
    wan::start_heartbeat(1);
    EXPECT_EQ(get("hb_server_name"), c.server_name);
    std::string conf = file("/tmp/bpalogin.conf");
    EXPECT_TRUE(has_line(conf, std::string("authserver ") + c.authserver)) << conf;
    EXPECT_EQ(conf.find("authdomain") != std::string::npos, c.authdomain != nullptr);
    if (c.authdomain) {
      EXPECT_TRUE(has_line(conf, std::string("authdomain ") + c.authdomain));
    }
    EXPECT_TRUE(logged(std::string("Connecting to HB server [") + c.server_name + "]"));
  }
  EXPECT_TRUE(logged("err heartbeat: Can't find HB server from domain! Use gateway."));
  EXPECT_EQ(last_command("bpalogin"),
            (std::vector<std::string>{"bpalogin", "-c", "/tmp/bpalogin.conf"}));
  put("/tmp/hb_connect_success");
  w->lines.clear();
  wan::start_heartbeat(0);
  EXPECT_EQ(last_command("bpalogin").back(), "-t");
  EXPECT_TRUE(traced("spawn /tmp/ppp/redial")) << "a first start brings the redial daemon";

  nvram_set("wan_proto", "dhcp");
  w->lines.clear();
  wan::start_heartbeat(0);
  EXPECT_FALSE(traced("spawn bpalogin")) << "only for the heartbeat connection type";
}

TEST_F(Ppp, TwoLinkPppoeClient) {
  nvram_set("wan_mtu", "1492");
  nvram_set("ppp_redialperiod", "30");
  nvram_set("ppp_service", "svc");
  nvram_set("ppp_username_1", "bob");
  nvram_set("ppp_passwd_1", "pw1");
  nvram_set("ppp_demand_1", "0");
  nvram_set("ppp_ac_1", "ac one");
  wan::dial_pppoecd(0);
  EXPECT_EQ(last_command("pppoecd"), (std::vector<std::string>{"pppoecd", "ixp1",
                                                               "-u",      "alice@isp",
                                                               "-p",      "secret",
                                                               "-r",      "1492",
                                                               "-t",      "1492",
                                                               "-i",      "0",
                                                               "-I",      "10",
                                                               "-T",      "20",
                                                               "-P",      "0",
                                                               "-N",      "5",
                                                               "-C",      "disconnected_pppoe",
                                                               "-R",      "-s",
                                                               "svc",     "-k"}));
  EXPECT_FALSE(logged("secret")) << "the password is not logged";
  EXPECT_TRUE(traced("spawn pppoecd ixp1 -u alice@isp -p '<hidden>' -r 1492")) << "nor traced";
  for (const std::string& l : w->lines) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  EXPECT_EQ(get("pppoe_ifname0"), "");

  wan::dial_pppoecd(1);
  std::vector<std::string> argv = last_command("pppoecd");
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "-R"), 0);
  EXPECT_EQ(argv[3], "bob");
  EXPECT_EQ(argv.end()[-3], "-a");
  EXPECT_EQ(argv.end()[-2], "ac one");
}

TEST_F(Ppp, StopsTakeOnlyTheWansOwnPppd) {
  std::string ours = cmdline({"pppd", "file", "/tmp/ppp/options.pptp"});
  std::string server = cmdline({"pppd", "local", "file", "/etc/ppp/options.pptpd"});
  struct row {
    const char* name;
    void (*stop)();
  };
  const row rows[] = {{"pppoe", stop_pppoe},
                      {"pppoe_dual", stop_pppoe_dual},
                      {"pptp", stop_pptp},
                      {"l2tp", stop_l2tp}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    int theirs = pppd(server, false);
    int wan_pppd = pppd(ours, true);
    put("/tmp/ppp/link", "ppp0");
    r.stop();
    EXPECT_FALSE(alive(wan_pppd));
    EXPECT_TRUE(alive(theirs)) << "a PPTP server's pppd is none of ours";
    EXPECT_FALSE(w->exists("/tmp/ppp/link"));
  }
  // A pid file naming the server's pppd is stale: the pppd is left alone, the file removed.
  int theirs = pppd(server, true);
  stop_pppoe();
  EXPECT_TRUE(alive(theirs));
  EXPECT_FALSE(w->exists("/var/run/ppp-wan.pid"));
  // A persistent pppd drops its pid file while it waits to dial again after a hang-up: it is
  // still the WAN's, and a redial must not leave it beside the new one.
  int waiting = pppd(ours, false);
  EXPECT_EQ(wan::wan_pppd(), waiting);
  stop_pppoe();
  EXPECT_FALSE(alive(waiting));
  EXPECT_TRUE(alive(theirs));

  // VDSL: the VLAN PPPoE ran over goes, the port stays up.
  nvram_set("wan_vdsl", "1");
  nvram_set("wan_iface", "ixp1");
  w->add_iface("ixp1.0007").flags = 0x1043;
  w->ifaces["ixp1"].flags = 0x1043;
  stop_pppoe();
  EXPECT_TRUE(traced("exec vconfig rem ixp1.0007"));
  EXPECT_EQ(w->ifaces["ixp1"].flags, 0x1043u);
}

TEST_F(Ppp, DemandPppoeLearnsItsInterfaceFromPppd) {
  nvram_set("wan_proto", "pppoe");
  nvram_set("ppp_demand", "1");
  nvram_set("ppp_idletime", "5");
  nvram_set("wan_ipaddr", "198.51.100.20");
  nvram_set("wan_gateway", "198.51.100.1");
  made_if = "ppp3";  // another pppd (a PPPoE server's subscriber) has ppp0
  pppd_runs_for_real();
  w->add_iface("ppp0");
  w->add_iface("ppp3");
  w->on_command({"ip", "-4", "-o", "addr", "show", "dev", "ppp0"}, 0,
                "9: ppp0    inet 10.0.0.1 peer 10.0.0.2/32 scope global ppp0\n");

  // ppp3 has no addresses yet: nothing is stored and the WAN is not complete.
  start_wan(0);
  EXPECT_EQ(get("wan_ipaddr"), "198.51.100.20");
  EXPECT_EQ(get("wan_gateway"), "198.51.100.1");
  EXPECT_FALSE(completed());
  EXPECT_TRUE(logged("ppp3 has no local and peer address"));

  w->on_command({"ip", "-4", "-o", "addr", "show", "dev", "ppp3"}, 0,
                "9: ppp3    inet 10.112.112.112 peer 10.112.112.113/32 scope global ppp3\n");
  start_wan(0);
  EXPECT_EQ(get("wan_ipaddr"), "10.112.112.112");
  EXPECT_EQ(get("wan_gateway"), "10.112.112.113");
  EXPECT_EQ(get("wan_netmask"), "255.255.255.255");
  EXPECT_TRUE(completed());
  EXPECT_TRUE(traced("exec ip route replace default via 10.112.112.113 dev ppp3"));
}

}  // namespace
