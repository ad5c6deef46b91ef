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

// The global authenticator of the mac80211 access points: brought back when it is dead, by
// every row as its action says, on the files of the radios the last pass configured.
TEST_F(Authenticators, TheGlobalAuthenticatorIsBroughtBack) {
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
      {"checkhostapd", DEAD, true, false},
      {"restarthostapd_ifneeded", DEAD, true, false},
  };
  const std::string want =
      "exec hostapd -B -P /var/run/global_hostapd.pid /tmp/wlan2_hostap.conf "
      "/tmp/wlan0_hostap.conf";
  for (const sup_case& c : cases) {
    SCOPED_TRACE(std::string(c.row) + " " + std::to_string(c.st));
    TearDown();
    SetUp();
    radios({{0, {}}, {1, {}}, {2, {}}, {3, {}}});
    configured_ap(0);
    configured_ap(1);
    nvram_set("wlan1_net_mode", "disabled");  // its file is an old one
    configured_ap(2);
    set({{"wlan3_mode", "sta"}});  // a station: no file of hostapd's
    put("/tmp/wlan3_configured");
    set({{"wlan2_bridged", "0"}, {"wlan2_ipaddr", "10.0.2.1"}, {"wlan2_netmask", "255.255.255.0"}});
    int pid = 0;
    if (c.st == ALIVE) pid = global_hostapd({"/tmp/wlan2_hostap.conf", "/tmp/wlan0_hostap.conf"});
    if (c.st == REUSED) {
      pid = process("udhcpc", {"udhcpc", "-i", "ixp1"});
      put("/var/run/global_hostapd.pid", std::to_string(pid) + "\n");
    }
    if (c.st == DEAD) put("/var/run/global_hostapd.pid", "4242\n");

    run_program({"service", c.row, "start"});
    EXPECT_EQ(hostapd_starts(), c.restarted ? lines{want} : lines{});
    if (pid != 0) {
      EXPECT_EQ(w->find_process(pid)->signals, c.killed ? std::vector<int>{9} : std::vector<int>{});
    }
    if (c.killed) {
      EXPECT_GT(trace_index("rm /var/run/global_hostapd.pid"), 0);
    }
    if (c.restarted) {
      EXPECT_TRUE(logged(c.st == NO_PIDFILE || c.killed ? "is forced to be restarted"
                                                        : "died, restarting"));
      // The radio with an address of its own gets it back.
      EXPECT_GT(trace_index("exec ifconfig wlan2 10.0.2.1 netmask 255.255.255.0 up"),
                trace_index("exec hostapd"));
    }
  }
}

TEST_F(Authenticators, NoAccessPointConfiguredNoAuthenticatorWatched) {
  radios({{0, {}}});
  set({{"wlan0_mode", "ap"}});
  put("/tmp/wlan0_hostap.conf");  // without the pass's marker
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

TEST_F(Authenticators, AnInterfacesSupplicantWhoseNumberWasTakenOverCountsAsDead) {
  set({{"wlan0_mode", "sta"}});
  put("/tmp/wlan0_wpa_supplicant.conf");
  const char* pidfile = "/var/run/wlan0_wpa_supplicant.pid";
  int sup = process("wpa_supplicant", {"wpa_supplicant", "-P", pidfile, "-B", "-iwlan0"});
  put(pidfile, std::to_string(sup) + "\n");
  EXPECT_EQ(supervise_daemon("wlan0", 0), 0);  // alive
  int other = process("ntpd", {"ntpd"});
  put(pidfile, std::to_string(other) + "\n");
  EXPECT_EQ(supervise_daemon("wlan0", 0), 1);
  EXPECT_TRUE(w->find_process(other)->signals.empty());
  EXPECT_TRUE(logged("with pid " + std::to_string(other) + " died, restarting"));
}

TEST_F(Authenticators, TearDownRemovesTheRadiosFilesByInterfaceName) {
  // Radio 0 is phy1: the files named after phy numbers would be radio 1's.
  radios({{1, {"wlan0", "wlan0.1", "mon0"}}});
  set({{"wlan0_vifs", "wlan0.1"}});
  for (const char* f : {"/tmp/wlan0_hostap.conf", "/tmp/wlan0_wpa_supplicant.conf",
                        "/tmp/wlan0.1_wpa_supplicant.conf", "/tmp/wlan0.7_wpa_supplicant.conf",
                        "/tmp/wlan1_hostap.conf", "/tmp/wlan1_wpa_supplicant.conf",
                        "/tmp/wlan0_configured", "/var/run/ath0.pid", "/var/run/dnsmasq.pid"})
    put(f);
  w->add_iface("wlan0").master = "br0";
  w->ifaces["br0"].bridge = true;
  int hostapd = w->add_process("hostapd");

  run_program({"service", "deconfigurewifi", "start"});
  for (const char* gone : {"/tmp/wlan0_hostap.conf", "/tmp/wlan0_wpa_supplicant.conf",
                           "/tmp/wlan0.1_wpa_supplicant.conf", "/tmp/wlan0.7_wpa_supplicant.conf",
                           "/tmp/wlan0_configured", "/var/run/ath0.pid"})
    EXPECT_FALSE(w->exists(gone)) << gone;
  for (const char* kept :
       {"/tmp/wlan1_hostap.conf", "/tmp/wlan1_wpa_supplicant.conf", "/var/run/dnsmasq.pid"})
    EXPECT_TRUE(w->exists(kept)) << kept;
  EXPECT_FALSE(w->find_process(hostapd)->alive);
  // Every interface of the phy, ours or not.
  expect_in_order({"exec ifconfig mon0 down", "exec iw mon0 del"});
  expect_in_order({"brctl delif br0 wlan0", "exec ifconfig wlan0 down", "exec iw wlan0 del"});
  expect_in_order({"exec ifconfig wlan0.1 down", "exec iw wlan0.1 del"});
}

}  // namespace
