// The radios' daemons: hostapd's command line, the replacement of the authenticator a pid file
// names (only while it is ours), the supervision of the one authenticator of the mac80211
// access points and of an interface's own daemon, and the tear-down of the wireless state.
#include <string>
#include <utility>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "tests/unit/fixture.h"
#include "tests/unit/wireless/radio_fixture.h"
#include "wireless/internal.h"
#include "wireless/supplicant.h"

namespace {

class Authenticators : public WorldTest {
 protected:
  static void set(std::initializer_list<std::pair<const char*, const char*>> kv) {
    for (const auto& [k, v] : kv) nvram_set(k, v);
  }
  // The board's radios: radio N on the N-th phy number given, with the network interfaces sysfs
  // shows under each.
  void radios(const std::vector<std::pair<int, std::vector<std::string>>>& phys) {
    for (const auto& [phy, nets] : phys) {
      wifi_test::fake_radio r;
      r.phy = phy;
      wifi_test::add_radio(*w, r);
      for (const std::string& n : nets)
        put("/sys/class/ieee80211/phy" + std::to_string(phy) + "/device/net/" + n + "/ifindex");
    }
  }
  static std::string cmdline(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& a : argv) out += a + '\0';
    return out;
  }
  // A running process of that name with that command line.
  int process(const std::string& name, const std::vector<std::string>& argv) {
    int pid = w->add_process(name);
    put("/proc/" + std::to_string(pid) + "/cmdline", cmdline(argv));
    return pid;
  }
  int global_hostapd(const std::vector<std::string>& confs) {
    std::vector<std::string> argv = {"hostapd", "-B", "-P", "/var/run/global_hostapd.pid"};
    argv.insert(argv.end(), confs.begin(), confs.end());
    int pid = process("hostapd", argv);
    put("/var/run/global_hostapd.pid", std::to_string(pid) + "\n");
    return pid;
  }
  // Radio N as the last pass left it: an access point with its file and its marker.
  void configured_ap(int n) {
    std::string r = "wlan" + std::to_string(n);
    nvram_set((r + "_mode").c_str(), "ap");
    put("/tmp/" + r + "_hostap.conf", "interface=" + r + "\n");
    put("/tmp/" + r + "_configured");
  }
  std::vector<std::string> hostapd_starts() const { return w->trace_of("exec hostapd"); }
};

TEST_F(Authenticators, HostapdCommandLines) {
  struct start_case {
    const char* what;
    const char* ifname;
    std::vector<std::pair<const char*, const char*>> s;
    std::vector<std::string> confs;
    std::string line;
  };
  std::vector<std::string> many;
  std::string many_words;
  for (int i = 11; i >= 0; --i) {
    many.push_back("/tmp/wlan" + std::to_string(i) + "_hostap.conf");
    many_words += " " + many.back();
  }
  const std::vector<start_case> cases = {
      {"global, wpa_debug 2",
       nullptr,
       {{"wpa_debug", "2"}},
       {"/tmp/wlan1_hostap.conf", "/tmp/wlan0_hostap.conf"},
       "exec hostapd -B -P /var/run/global_hostapd.pid -dd -f /tmp/global_hostapd_debug "
       "/tmp/wlan1_hostap.conf /tmp/wlan0_hostap.conf"},
      {"one interface, its own level 3",
       "wlan0",
       {{"wpa_debug", "2"}, {"wlan0_wpa_debug", "3"}},
       {"/tmp/wlan0_hostap.conf"},
       "exec hostapd -B -P /var/run/wlan0_hostapd.pid -ddd -f /tmp/wlan0_debug "
       "/tmp/wlan0_hostap.conf"},
      {"no debugging for another level",
       nullptr,
       {{"wpa_debug", "4"}},
       {"/tmp/wlan0_hostap.conf"},
       "exec hostapd -B -P /var/run/global_hostapd.pid /tmp/wlan0_hostap.conf"},
      {"every file of twelve radios",
       nullptr,
       {{"wpa_debug", "1"}},
       many,
       "exec hostapd -B -P /var/run/global_hostapd.pid -d -f /tmp/global_hostapd_debug" +
           many_words},
  };
  for (const start_case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (const auto& [k, v] : c.s) nvram_set(k, v);
    start_hostapd(c.confs, c.ifname);
    EXPECT_EQ(hostapd_starts(), lines{c.line});
  }
}

TEST_F(Authenticators, TheAuthenticatorAPidFileNamesIsReplacedOnlyWhileItIsOurs) {
  // Ours: it goes (and its pid file), then the new one starts.
  int ours = global_hostapd({"/tmp/wlan0_hostap.conf"});
  start_hostapd({"/tmp/wlan0_hostap.conf"}, nullptr);
  EXPECT_EQ(w->find_process(ours)->signals, std::vector<int>{15});
  EXPECT_FALSE(w->find_process(ours)->alive);
  expect_in_order({"kill " + std::to_string(ours) + " 15",
                   "exec hostapd -B -P /var/run/global_hostapd.pid /tmp/wlan0_hostap.conf"});

  // The number taken over by another program, or a hostapd of another pid file (the WAN's
  // 802.1X authenticator): neither gets a signal.
  int other = process("sshd", {"/usr/sbin/sshd", "-D"});
  put("/var/run/global_hostapd.pid", std::to_string(other) + "\n");
  int wan = process("hostapd", {"hostapd", "-B", "-P", "/var/run/hostapdwan.pid", "/tmp/wan.conf"});
  start_hostapd({"/tmp/wlan0_hostap.conf"}, nullptr);
  put("/var/run/global_hostapd.pid", std::to_string(wan) + "\n");
  start_hostapd({"/tmp/wlan0_hostap.conf"}, nullptr);
  EXPECT_TRUE(w->find_process(other)->signals.empty());
  EXPECT_TRUE(w->find_process(wan)->signals.empty());
  EXPECT_EQ(hostapd_starts().size(), 3u);
}

// The authenticators of the mac80211 radios: the global one of the access points, and the one a
// client radio starts for its access-point vifs. Each is brought back when it is dead, by every
// row as its action says, on the files of the radios the last pass configured.
TEST_F(Authenticators, TheRadiosAuthenticatorsAreBroughtBack) {
  enum state { NO_PIDFILE, ALIVE, REUSED, DEAD };
  struct sup_case {
    const char* row;
    state st;
    bool restarted;
    bool killed;
  };
  const std::vector<sup_case> cases = {
      {"checkhostapd", NO_PIDFILE, false, false},
      {"restarthostapd_ifneeded", NO_PIDFILE, true, false},
      {"restarthostapd", NO_PIDFILE, true, false},
      {"checkhostapd", ALIVE, false, false},
      {"restarthostapd_ifneeded", ALIVE, false, false},
      {"restarthostapd", ALIVE, true, true},
      {"checkhostapd", REUSED, true, false},
      // Forced: the number another program took over gets no SIGKILL.
      {"restarthostapd", REUSED, true, false},
      {"checkhostapd", DEAD, true, false},
      {"restarthostapd_ifneeded", DEAD, true, false},
  };
  struct daemon {
    const char* pidfile;
    const char* where;  // in the log
    std::vector<std::string> argv;
    std::string start;
    std::string address;  // the interface with an address of its own gets it back
  };
  const std::vector<daemon> daemons = {
      {"/var/run/wlan3_hostapd.pid",
       "wlan3",
       {"hostapd", "-B", "-P", "/var/run/wlan3_hostapd.pid", "/tmp/wlan3_hostap.conf"},
       "exec hostapd -B -P /var/run/wlan3_hostapd.pid /tmp/wlan3_hostap.conf",
       "exec ifconfig wlan3.1 10.0.3.1 netmask 255.255.255.0 up"},
      {"/var/run/global_hostapd.pid",
       "the access-point radios",
       {"hostapd", "-B", "-P", "/var/run/global_hostapd.pid", "/tmp/wlan2_hostap.conf",
        "/tmp/wlan0_hostap.conf"},
       "exec hostapd -B -P /var/run/global_hostapd.pid /tmp/wlan2_hostap.conf "
       "/tmp/wlan0_hostap.conf",
       "exec ifconfig wlan2 10.0.2.1 netmask 255.255.255.0 up"},
  };
  for (const sup_case& c : cases) {
    SCOPED_TRACE(std::string(c.row) + " " + std::to_string(c.st));
    TearDown();
    SetUp();
    radios({{0, {}}, {1, {}}, {2, {}}, {3, {}}});
    configured_ap(0);
    configured_ap(1);
    nvram_set("wlan1_net_mode", "disabled");  // its file is an old one
    configured_ap(2);
    // A client whose access-point vif has a file of its own: in no list of the global one.
    configured_ap(3);
    set({{"wlan3_mode", "sta"}, {"wlan3_vifs", "wlan3.1"}});
    set({{"wlan2_bridged", "0"}, {"wlan2_ipaddr", "10.0.2.1"}, {"wlan2_netmask", "255.255.255.0"}});
    set({{"wlan3.1_bridged", "0"},
         {"wlan3.1_ipaddr", "10.0.3.1"},
         {"wlan3.1_netmask", "255.255.255.0"}});
    std::vector<int> pids;
    for (const daemon& d : daemons) {
      int pid = 0;
      if (c.st == ALIVE) pid = process("hostapd", d.argv);
      if (c.st == REUSED) pid = process("udhcpc", {"udhcpc", "-i", "ixp1"});
      if (pid != 0) put(d.pidfile, std::to_string(pid) + "\n");
      if (c.st == DEAD) put(d.pidfile, "4242\n");
      pids.push_back(c.st == DEAD ? 4242 : pid);
    }

    run_program({"service", c.row, "start"});
    const lines both = {daemons[0].start, daemons[1].start};
    EXPECT_EQ(hostapd_starts(), c.restarted ? both : lines{});
    for (size_t i = 0; i < daemons.size(); ++i) {
      const daemon& d = daemons[i];
      SCOPED_TRACE(d.where);
      if (c.st == ALIVE || c.st == REUSED) {
        EXPECT_EQ(w->find_process(pids[i])->signals,
                  c.killed ? std::vector<int>{9} : std::vector<int>{});
      }
      if (c.killed) {
        EXPECT_GT(trace_index(std::string("rm ") + d.pidfile), 0);
      }
      if (c.restarted) {
        bool forced = std::string(c.row) == "restarthostapd" || c.st == NO_PIDFILE;
        EXPECT_TRUE(logged("daemon on " + std::string(d.where) + " with pid " +
                           std::to_string(pids[i]) +
                           (forced ? " is forced to be restarted" : " died, restarting")));
        EXPECT_GT(trace_index(d.address), trace_index(d.start));
      }
    }
  }
}

TEST_F(Authenticators, NoAccessPointConfiguredNoAuthenticatorWatched) {
  radios({{0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}});
  set({{"wlan0_mode", "ap"}});
  put("/tmp/wlan0_hostap.conf");  // without the pass's marker
  // Clients: one without the marker, one whose vifs had no network to serve, one disabled,
  // and a "tdma" radio.
  for (int n = 1; n <= 4; ++n) configured_ap(n);
  set({{"wlan1_mode", "sta"}, {"wlan2_mode", "infra"}, {"wlan3_mode", "sta"}});
  set({{"wlan3_net_mode", "disabled"}, {"wlan4_mode", "tdma"}});
  w->remove("/tmp/wlan1_configured");
  w->remove("/tmp/wlan2_hostap.conf");
  run_program({"service", "restarthostapd", "start"});
  EXPECT_TRUE(hostapd_starts().empty());
}

// One interface's own daemon, by its mode: the supplicant for every station-like mode but
// "tdma", hostapd for access points, none for the rest.
TEST_F(Authenticators, AnInterfacesDaemonIsKnownByItsMode) {
  struct mode_case {
    const char* mode;
    const char* net_mode;
    const char* file;  // the configuration file the pass left
    int full;          // a full restart of the radios and the WAN
    bool hostapd;
  };
  const std::vector<mode_case> cases = {
      {"wet", "mixed", "/tmp/wlan0_wpa_supplicant.conf", 1, false},
      {"mesh", "mixed", "/tmp/wlan0_wpa_supplicant.conf", 1, false},
      {"infra", "mixed", "/tmp/wlan0_wpa_supplicant.conf", 1, false},
      {"wdssta_mtik", "mixed", "/tmp/wlan0_wpa_supplicant.conf", 1, false},
      {"ap", "mixed", "/tmp/wlan0_hostap.conf", 0, true},
      {"tdma", "mixed", "/tmp/wlan0_wpa_supplicant.conf", 0, false},
      {"sta", "disabled", "/tmp/wlan0_wpa_supplicant.conf", 0, false},
      {"sta", "mixed", nullptr, 0, false},  // the pass wrote it no file: no daemon
  };
  for (const mode_case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.net_mode);
    TearDown();
    SetUp();
    set({{"wlan0_mode", c.mode}, {"wlan0_net_mode", c.net_mode}});
    if (c.file != nullptr) put(c.file);
    EXPECT_EQ(supervise_daemon("wlan0", 2), c.full);
    EXPECT_EQ(hostapd_starts(), c.hostapd ? lines{"exec hostapd -B -P /var/run/wlan0_hostapd.pid "
                                                  "/tmp/wlan0_hostap.conf"}
                                          : lines{});
    EXPECT_EQ(logged("wpa_supplicant: daemon on wlan0"), c.full == 1);
  }
}

// An interface's daemon whose number another program took over counts as dead, by every
// action: it is started again, and the other program gets no signal, not even the forced
// restart's SIGKILL.
TEST_F(Authenticators, AnInterfacesDaemonWhoseNumberWasTakenOverCountsAsDead) {
  struct reuse_case {
    const char* mode;
    int action;
    int full;  // the supplicant's restart is a full one
    const char* logged;
  };
  const std::vector<reuse_case> cases = {
      {"sta", 0, 1, "died, restarting"},
      {"sta", 1, 1, "is forced to be restarted"},
      {"ap", 1, 0, "is forced to be restarted"},
      {"ap", 2, 0, "died, restarting"},
  };
  for (const reuse_case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.action));
    TearDown();
    SetUp();
    bool sup = c.full == 1;
    set({{"wlan0_mode", c.mode}});
    put(sup ? "/tmp/wlan0_wpa_supplicant.conf" : "/tmp/wlan0_hostap.conf");
    std::string pidfile = sup ? "/var/run/wlan0_wpa_supplicant.pid" : "/var/run/wlan0_hostapd.pid";
    int ours = sup ? process("wpa_supplicant", {"wpa_supplicant", "-P", pidfile, "-B", "-iwlan0",
                                                "-c", "/tmp/wlan0_wpa_supplicant.conf"})
                   : process("hostapd", {"hostapd", "-B", "-P", pidfile, "/tmp/wlan0_hostap.conf"});
    put(pidfile, std::to_string(ours) + "\n");
    if (c.action == 0) {
      EXPECT_EQ(supervise_daemon("wlan0", 0), 0);  // alive
    }
    int other = process("ntpd", {"ntpd"});
    put(pidfile, std::to_string(other) + "\n");
    EXPECT_EQ(supervise_daemon("wlan0", c.action), c.full);
    EXPECT_TRUE(w->find_process(other)->signals.empty());
    EXPECT_TRUE(logged("with pid " + std::to_string(other) + " " + c.logged));
    if (!sup) {
      EXPECT_EQ(hostapd_starts(),
                lines{"exec hostapd -B -P /var/run/wlan0_hostapd.pid /tmp/wlan0_hostap.conf"});
    }
  }
}

TEST_F(Authenticators, TearDownRemovesTheRadiosFilesByInterfaceName) {
  // Radio 0 is phy1: the files named after phy numbers would be radio 1's. Its mesh vif has a
  // name of its own, and wlan0.7 is left from an earlier list.
  radios({{1, {"wlan0", "wlan0.1", "mon0"}}});
  set({{"wlan0_vifs", "wlan0.1 mesh0"}});
  const std::vector<std::string> gone = {
      "/tmp/wlan0_hostap.conf", "/tmp/wlan0_wpa_supplicant.conf",
      "/tmp/wlan0.1_wpa_supplicant.conf", "/tmp/wlan0.7_wpa_supplicant.conf",
      "/tmp/mesh0_wpa_supplicant.conf", "/tmp/wlan0_configured", "/var/run/ath0.pid",
      // The 802.1X certificates and keys of each interface.
      "/tmp/wlan0/ca.pem", "/tmp/wlan0/user.pem", "/tmp/wlan0/user.prv", "/tmp/mesh0/peap_ca.pem",
      "/tmp/wlan0.7/ttls_ca.pem", "/tmp/wlan0.1/user.prv"};
  // A directory goes with its last file.
  const std::vector<std::string> gone_dirs = {"/tmp/wlan0", "/tmp/mesh0", "/tmp/wlan0.7"};
  const std::vector<std::string> kept = {"/tmp/wlan1_hostap.conf", "/tmp/wlan1_wpa_supplicant.conf",
                                         "/var/run/dnsmasq.pid", "/tmp/wlan1/ca.pem",
                                         "/tmp/wlan0.1/notes"};
  for (const std::string& f : gone) put(f);
  for (const std::string& f : kept) put(f);
  w->add_iface("wlan0").master = "br0";
  w->ifaces["br0"].bridge = true;
  // The radios' daemons go; others of the same names stay: a wired 802.1X supplicant, the WAN's
  // authenticator, a station's of another network namespace, a RADIUS client of another
  // interface.
  struct proc_case {
    const char* name;
    std::vector<std::string> argv;
    bool stopped;
  };
  const std::vector<proc_case> procs = {
      {"hostapd",
       {"hostapd", "-B", "-P", "/var/run/global_hostapd.pid", "/tmp/wlan0_hostap.conf"},
       true},
      {"hostapd",
       {"hostapd", "-B", "-P", "/var/run/wlan0_hostapd.pid", "/tmp/wlan0_hostap.conf"},
       true},
      {"wpa_supplicant",
       {"wpa_supplicant", "-P", "/var/run/wlan0_wpa_supplicant.pid", "-B", "-Dnl80211", "-iwlan0",
        "-c", "/tmp/wlan0_wpa_supplicant.conf"},
       true},
      {"wpa_supplicant",
       {"wpa_supplicant", "-B", "-Dnl80211", "-imesh0", "-c", "/tmp/mesh0_wpa_supplicant.conf"},
       true},
      {"wrt-radauth",
       {"wrt-radauth", "-n1", "wlan0.1", "10.0.0.2", "1812", "key", "1", "1", "0"},
       true},
      {"wpa_supplicant",
       {"wpa_supplicant", "-i", "eth0.2", "-D", "wired", "-c", "/etc/wan_8021x.conf"},
       false},
      {"wpa_supplicant",
       {"wpa_supplicant", "-B", "-P", "/run/scratch/sta1-wpa.pid", "-i", "wlan5", "-c",
        "/run/scratch/sta1-wpa.conf"},
       false},
      {"hostapd", {"hostapd", "-B", "-P", "/var/run/hostapdwan.pid", "/tmp/wan.conf"}, false},
      {"hostapd", {"hostapd", "/tmp/hostapd.conf"}, false},
      {"wrt-radauth", {"wrt-radauth", "eth1", "10.0.0.2", "1812", "key", "1", "1", "0"}, false},
  };
  std::vector<int> pids;
  for (const proc_case& p : procs) pids.push_back(process(p.name, p.argv));

  run_program({"service", "deconfigurewifi", "start"});
  for (const std::string& f : gone) EXPECT_FALSE(w->exists(f.c_str())) << f;
  for (const std::string& d : gone_dirs) EXPECT_FALSE(w->exists(d.c_str())) << d;
  for (const std::string& f : kept) EXPECT_TRUE(w->exists(f.c_str())) << f;
  for (size_t i = 0; i < procs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(w->find_process(pids[i])->alive, !procs[i].stopped);
    EXPECT_EQ(w->find_process(pids[i])->signals,
              procs[i].stopped ? std::vector<int>{15} : std::vector<int>{});
  }
  // Every interface of the phy, ours or not.
  expect_in_order({"exec ifconfig mon0 down", "exec iw mon0 del"});
  expect_in_order({"brctl delif br0 wlan0", "exec ifconfig wlan0 down", "exec iw wlan0 del"});
  expect_in_order({"exec ifconfig wlan0.1 down", "exec iw wlan0.1 del"});
}

}  // namespace
