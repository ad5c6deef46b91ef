// The WAN's bring-up on the recording world: each connection type with a first dial and a
// redial (which daemons start, which files are written, whether the completion runs at once),
// the MTU and MAC address of the port, the DHCP client's command line, the stop of the WAN's
// own client only and the PPTP secrets (the PPPoE options are the PPP links' tests).
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "tests/unit/wan/wan_fixture.h"
#include "tests/unit/wireless/radio_fixture.h"
#include "wan/wan.h"

namespace {

// Runs start_wan, stop_wan, start_dhcpc and stop_dhcpc on settings put in nvram and judges them by
// what is left behind: trace lines in w, files under root, interface state, nvram values and log
// lines. Most tests walk a table of rows. Where a row must not inherit the settings or trace of
// the one before, the loop calls reset() first; the MTU test does without, because its rows write
// every setting they depend on. Expected lines are matched by their start where only the daemon
// matters, and whole where a stray option would be an error.
class StartWan : public WanTest {
 protected:
  unsigned mode_of(const std::string& path) {
    // Zeroed because the result of stat is not checked: a missing file then reads as mode 0, which
    // fails a comparison with 0600.
    struct stat st {};
    ::stat((root + path).c_str(), &st);
    // Drops the file type bits, so a regular file's 0100600 compares as 0600.
    return st.st_mode & 07777;
  }
};

// Status 0 is the first dial and 1 the redial. For pppoe the redial process is spawned only at 0;
// for pptp a redial reuses what is there, neither loading the modules nor writing the options file
// again. With l2tp_use_dhcp or pptp_use_dhcp set, the DHCP client starts and the tunnel's daemon
// does not.
TEST_F(StartWan, EachConnectionTypeStartsItsLink) {
  struct row {
    const char* proto;
    std::vector<std::pair<const char*, const char*>> settings;
    int status;
    const char* spawns;  // the link's daemon, "" for none
    // True for the types that start no daemon: there is no lease or dial to wait for, so wanup is
    // already 1 when start_wan returns.
    bool done_at_once;
    std::vector<const char*> ran, not_ran;  // trace lines, by their start
  };
  const char* ppp_modules = "exec insmod ppp_generic";
  const char* redial = "spawn /tmp/ppp/redial";
  const row rows[] = {
      {"dhcp", {}, 0, "spawn udhcpc -i ixp1 ", false, {}, {}},
      {"dhcp_auth", {}, 0, "spawn udhcpc -i ixp1 ", false, {}, {}},
      {"heartbeat", {}, 0, "spawn udhcpc -i ixp1 ", false, {}, {}},
      {"static", {}, 0, "", true, {}, {}},
      {"3g", {}, 0, "", true, {}, {}},
      {"disabled", {}, 0, "", true, {}, {}},
      {"pppoe", {}, 0, "spawn pppd file /tmp/ppp/options.pppoe", false, {ppp_modules, redial}, {}},
      {"pppoe", {}, 1, "spawn pppd file /tmp/ppp/options.pppoe", false, {ppp_modules}, {redial}},
      {"pptp",
       {},
       0,
       "spawn pppd file /tmp/ppp/options.pptp",
       false,
       {ppp_modules, "write /tmp/ppp/options.pptp"},
       {}},
      {"pptp",
       {},
       1,
       "spawn pppd file /tmp/ppp/options.pptp",
       false,
       {},
       {ppp_modules, "write /tmp/ppp/options.pptp"}},
      {"l2tp", {}, 0, "spawn xl2tpd ", false, {"write /tmp/xl2tpd/xl2tpd.conf"}, {}},
      {"l2tp", {{"l2tp_use_dhcp", "1"}}, 0, "spawn udhcpc -i ixp1 ", false, {}, {"spawn xl2tpd"}},
      {"pppoe_dual", {}, 1, "spawn pppd file /tmp/ppp/options.pppoe", false, {}, {redial}},
      {"pppoe_dual",
       {{"pptp_use_dhcp", "1"}},
       0,
       "spawn udhcpc -i ixp1 ",
       false,
       {},
       {"spawn pppd"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.proto) + " status " + std::to_string(r.status));
    // Without this the wanup=1 of the static, 3g and disabled rows would still stand when the
    // pppoe rows expect it unset.
    reset();
    nvram_set("wan_proto", r.proto);
    nvram_set("wan_ipaddr", "198.51.100.20");
    nvram_set("wan_netmask", "255.255.255.0");
    nvram_set("wan_gateway", "198.51.100.1");
    nvram_set("l2tp_server_name", "203.0.113.8");
    // Applied after the common addresses, so a row can override them.
    for (auto [k, v] : r.settings) nvram_set(k, v);
    start_wan(r.status);

    if (*r.spawns != '\0') {
      EXPECT_TRUE(traced(r.spawns)) << r.spawns;
    } else {
      // A row without a daemon has to rule out all three, or a wrongly started one would go
      // unnoticed.
      for (const char* d : {"spawn udhcpc", "spawn pppd", "spawn xl2tpd"}) EXPECT_FALSE(traced(d));
    }
    // Compared both ways: a row that waits for its link also fails if the completion ran too
    // early.
    EXPECT_EQ(nvram_match("wanup", "1"), r.done_at_once) << "the completion ran at once";
    for (const char* l : r.ran) EXPECT_TRUE(traced(l)) << l;
    for (const char* l : r.not_ran) EXPECT_FALSE(traced(l)) << l;
  }
}

TEST_F(StartWan, StaticAddressAndAnnouncement) {
  nvram_set("wan_proto", "static");
  nvram_set("wan_ipaddr", "198.51.100.20");
  nvram_set("wan_netmask", "255.255.255.0");
  nvram_set("wan_gateway", "198.51.100.1");
  start_wan(0);
  EXPECT_EQ(w->ifaces["ixp1"].addr, "198.51.100.20");
  EXPECT_EQ(w->ifaces["ixp1"].netmask, "255.255.255.0");
  expect_in_order({"ifaddr ixp1 198.51.100.20",
                   "exec ip route replace default via 198.51.100.1 dev ixp1", "nvram set wanup=1",
                   "exec gratarp ixp1"});
}

// start_wan writes the corrected values back to nvram. PPPoE spends 8 bytes of a 1500 byte frame,
// so 1500 and 1600 both become 1492, and 400 is raised to 576; it also turns mtu_enable on. L2TP
// raises 1000 to 1200. DHCP with mtu_enable off resets wan_mtu to 1500.
TEST_F(StartWan, MtuByConnectionType) {
  struct row {
    const char* proto;
    const char* mtu_enable;
    const char* wan_mtu;
    const char *want_mtu, *want_enable;
    // In the PPP rows the limit belongs to the link inside, so the port stays at 1500. The static
    // row with mtu_enable on passes its corrected 576 to the port itself.
    const char* port_mtu;  // what the link device gets
  };
  const row rows[] = {
      {"pppoe", "0", "1500", "1492", "1", "1500"},
      {"pppoe", "1", "1600", "1492", "1", "1500"},
      {"pppoe", "1", "400", "576", "1", "1500"},
      {"pptp", "0", "1500", "1460", "0", "1500"},
      {"l2tp", "1", "1000", "1200", "1", "1500"},
      {"dhcp", "0", "1400", "1500", "0", "1400"},  // the port's own MTU setting, ixp1_mtu
      {"dhcp", "1", "1400", "1400", "1", "1400"},
      {"static", "1", "300", "576", "1", "576"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.proto) + " " + r.mtu_enable + " " + r.wan_mtu);
    nvram_set("wan_proto", r.proto);
    nvram_set("mtu_enable", r.mtu_enable);
    nvram_set("wan_mtu", r.wan_mtu);
    // Differs from the 1500 that wan_mtu is reset to, so the first dhcp row shows which of the two
    // settings reaches the port.
    nvram_set("ixp1_mtu", std::string(r.proto) == "dhcp" ? "1400" : "1500");
    start_wan(0);
    EXPECT_EQ(get("wan_mtu"), r.want_mtu);
    EXPECT_EQ(get("mtu_enable"), r.want_enable);
    EXPECT_EQ(file("/sys/class/net/ixp1/mtu"), r.port_mtu);
  }
  EXPECT_EQ(file("/sys/class/net/ixp1/tx_queue_len"), "1000");
}

// The board's address ends in 50 and the port gets the one ending in 51, unless a clone is enabled
// and is not all zeros.
TEST_F(StartWan, PortAddressIsTheBoardsOrTheClonedOne) {
  struct row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    bool station;
    const char* want;  // "" when the address is left alone
  };
  const row rows[] = {
      {"derived from the board", {}, false, "00:11:22:33:44:51"},
      {"cloned",
       {{"mac_clone_enable", "1"}, {"def_hwaddr", "02:AA:BB:CC:DD:EE"}},
       false,
       "02:AA:BB:CC:DD:EE"},
      {"an empty clone is none",
       {{"mac_clone_enable", "1"}, {"def_hwaddr", "00:00:00:00:00:00"}},
       false,
       "00:11:22:33:44:51"},
      {"a station keeps it", {}, true, ""},
      {"no WAN keeps it", {{"wan_proto", "disabled"}}, false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    reset();
    nvram_set("et0macaddr", "00:11:22:33:44:50");
    for (auto [k, v] : r.settings) nvram_set(k, v);
    if (r.station) {
      // A station needs all three: a radio, the mode sta and the interface wlan0.
      wifi_test::add_radio(*w, {});
      nvram_set("wlan0_mode", "sta");
      w->add_iface("wlan0");
    }
    start_wan(0);
    std::vector<std::string> set = w->trace_of("ifmac ixp1 ");
    std::vector<std::string> want;
    if (*r.want != '\0') want.push_back(std::string("ifmac ixp1 ") + r.want);
    // The whole list is compared, so setting the address twice fails as well as setting it where
    // it should be left alone.
    EXPECT_EQ(set, want);
    // Keeps the station's radio out of the next row, which must leave the address alone for its
    // own reason, the missing WAN.
    wifi_test::clear_radios(*w);
  }
}

TEST_F(StartWan, WithoutAWanTheLanBridgeStaysUp) {
  nvram_set("wan_proto", "disabled");
  start_wan(0);
  EXPECT_TRUE(w->trace_of("ifflags br0 0x0").empty());
  // Bit 1 of the interface flags is IFF_UP.
  EXPECT_EQ(w->ifaces["br0"].flags & 1u, 1u);
  // wanup only says that the completion ran; completed() stays false because there is no link
  // behind it.
  EXPECT_TRUE(completed() == false) << "no WAN is up";
  EXPECT_EQ(get("wanup"), "1") << "the completion ran";
  stop_wan();
  // The trace still holds the lines of start_wan, so this covers both calls.
  EXPECT_TRUE(w->trace_of("ifflags br0 0x0").empty()) << "the LAN's to take down";
}

TEST_F(StartWan, DhcpClientCommandLines) {
  const std::string base = "spawn udhcpc -i ixp1 -p /var/run/udhcpc.pid -s /tmp/dhcpc -O routes";
  // Asked for unless dhcpc_121 is "0"; the plain "-O routes" in base is requested either way.
  const std::string routes = " -O msstaticroutes -O staticroutes";
  struct row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    bool tv;
    std::string want;
  };
  // Values sent with -x and an option number are hex bytes: "ab" becomes 6162 and "x1" becomes
  // 7831. The vendor class goes as text, quoted for the shell only where it needs it: 'acme box'
  // for the space, but a bare V.
  const row rows[] = {
      {"plain", {}, false, base + routes + " >/dev/null"},
      {"no classless routes", {{"dhcpc_121", "0"}}, false, base + " >/dev/null"},
      {"own options",
       {{"dhcpc_vendorclass", "acme box"},
        {"dhcpc_requestip", "198.51.100.130"},
        {"wan_hostname", "kelmor"}},
       false,
       base + routes + " -V 'acme box' -r 198.51.100.130 -x hostname:kelmor >/dev/null"},
      {"authenticated: raw values in hex",
       {{"wan_proto", "dhcp_auth"},
        {"dhcp_authentication", "ab"},
        {"dhcp_clientid", "x1"},
        {"dhcpc_vendorclass", "V"},
        {"dhcp_userclass", "uc"}},
       false,
       base + routes + " -x 0x5a:6162 -x 0x3d:7831 -V V -x 0x4d:7563 >/dev/null"},
      {"a requested address that is none",
       {{"dhcpc_requestip", "-q"}},
       false,
       base + routes + " >/dev/null"},
      {"IPTV: no own options",
       {{"dhcpc_vendorclass", "V"}, {"dhcpc_requestip", "198.51.100.130"}, {"wan_hostname", "k"}},
       true,
       "spawn udhcpc -i ixp1 -p /var/run/udhcpc_tv.pid -s /tmp/dhcpc_tv -O routes" + routes +
           " >/dev/null"},
      {"IPTV keeps the authentication",
       {{"wan_proto", "dhcp_auth"}, {"dhcp_clientid", "x1"}},
       true,
       "spawn udhcpc -i ixp1 -p /var/run/udhcpc_tv.pid -s /tmp/dhcpc_tv -O routes" + routes +
           " -x 0x3d:7831 >/dev/null"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    reset();
    for (auto [k, v] : r.settings) nvram_set(k, v);
    if (r.tv)
      start_dhcpc("ixp1", "/var/run/udhcpc_tv.pid", "/tmp/dhcpc_tv");
    else
      start_dhcpc("ixp1");
    // Exactly one spawn, compared to its last character, so an option that should be absent fails
    // the row.
    EXPECT_EQ(w->trace_of("spawn "), std::vector<std::string>{r.want});
  }
  // A host name the server could not take whole is not sent cut.
  nvram_set("wan_hostname", std::string(128, 'h'));
  // Drops the last row's spawn, so that at(0) below is the command line of this start.
  w->lines.clear();
  start_dhcpc("ixp1");
  EXPECT_EQ(w->trace_of("spawn ").at(0).find("hostname:"), std::string::npos);
  EXPECT_TRUE(logged("wan_hostname holds more than 127 characters"));
  EXPECT_EQ(file("/tmp/dhcpc").size(), 0u);
  // The script path handed to udhcpc with -s is a link, and is_symlink looks at the link itself,
  // whether or not its target exists under root.
  EXPECT_TRUE(std::filesystem::is_symlink(root + "/tmp/dhcpc"));
}

// A pid file alone is not enough to get a process signalled: the process must be a udhcpc whose
// command line names this same pid file. In each case the file is gone afterwards.
TEST_F(StartWan, StopDhcpcStopsTheWansOwnClientOnly) {
  // The WAN's client, another udhcpc, and a pid file that names something else.
  int own = w->add_process("udhcpc");
  int other = w->add_process("udhcpc");
  int sleeper = w->add_process("sleep");
  auto cmdline = [&](int pid, const std::string& pidfile) {
    // The arguments in /proc are separated by NUL bytes, so the length is given: 7 + 3 + 5 + 3 =
    // 18. Without it the string would end after "udhcpc".
    std::string c = std::string("udhcpc\0-i\0ixp1\0-p\0", 18) + pidfile + '\0';
    put("/proc/" + std::to_string(pid) + "/cmdline", c);
  };
  cmdline(own, "/var/run/udhcpc.pid");
  cmdline(other, "/tmp/other.pid");
  // Written with a newline here and without one further down; both forms must be read.
  put("/var/run/udhcpc.pid", std::to_string(own) + "\n");
  stop_dhcpc();
  EXPECT_FALSE(w->find_process(own)->alive);
  EXPECT_EQ(w->find_process(other)->signals, std::vector<int>{});
  EXPECT_FALSE(w->exists("/var/run/udhcpc.pid"));
  EXPECT_TRUE(logged("udhcp client process successfully stopped"));

  // A file that a killed client left behind, now naming another program or another client.
  for (int pid : {sleeper, other}) {
    // The first stop logged a success, which would fail the check below.
    w->log.clear();
    put("/var/run/udhcpc.pid", std::to_string(pid));
    stop_dhcpc();
    EXPECT_TRUE(w->find_process(pid)->signals.empty());
    EXPECT_FALSE(w->exists("/var/run/udhcpc.pid"));
    EXPECT_FALSE(logged("successfully stopped"));
    EXPECT_TRUE(logged("names no running udhcpc"));
  }
  // A client that does not go on SIGTERM gets SIGKILL.
  int stubborn = w->add_process("udhcpc", true);
  cmdline(stubborn, "/var/run/udhcpc.pid");
  put("/var/run/udhcpc.pid", std::to_string(stubborn));
  stop_dhcpc();
  EXPECT_FALSE(w->find_process(stubborn)->alive);
  // 15 is SIGTERM and 9 is SIGKILL, each sent once and in that order.
  EXPECT_EQ(w->trace_of("kill " + std::to_string(stubborn)),
            (std::vector<std::string>{"kill " + std::to_string(stubborn) + " 15",
                                      "kill " + std::to_string(stubborn) + " 9"}));
  // Starting the client again stops the old one the same way, and the other one never.
  put("/var/run/udhcpc.pid", std::to_string(other));
  start_dhcpc("ixp1");
  EXPECT_TRUE(w->find_process(other)->signals.empty());
}

TEST_F(StartWan, PptpSecretsAreQuotedAndPrivate) {
  nvram_set("wan_proto", "pptp");
  nvram_set("ppp_username", "bob");
  // The password is p"w\d. In the secrets files the quote and the backslash each get a backslash
  // in front, or pppd would end the quoted word early or swallow a character.
  nvram_set("ppp_passwd", "p\"w\\d");
  nvram_set("pptp_server_name", "203.0.113.7");
  // The default route through this gateway is set and then removed before pppd starts. The /32
  // route to the server stays, so the tunnel's own packets keep leaving by the port.
  nvram_set("pptp_wan_gateway", "198.51.100.1");
  nvram_set("wan_ipaddr", "198.51.100.20");
  nvram_set("wan_netmask", "255.255.255.0");
  start_wan(0);
  for (const char* f : {"/tmp/ppp/pap-secrets", "/tmp/ppp/chap-secrets"}) {
    EXPECT_EQ(file(f), "\"bob\" * \"p\\\"w\\\\d\" *\n") << f;
    // The files hold the password in clear text, so only their owner may read them.
    EXPECT_EQ(mode_of(f), 0600u) << f;
  }
  EXPECT_EQ(get("pptp_server_ip"), "203.0.113.7");
  EXPECT_EQ(get("pptp_ifname"), "ixp1");
  // The server is reached through the port's own gateway, by a host route.
  expect_in_order({"exec ip route replace default via 198.51.100.1",
                   "exec ip route del default via 198.51.100.1 >/dev/null",
                   "exec ip route replace 203.0.113.7/32 via 198.51.100.1",
                   "spawn pppd file /tmp/ppp/options.pptp >/dev/null"});
}

TEST_F(StartWan, TestModeDialsAfreshAndCompletesNothing) {
  nvram_set("wan_testmode", "1");
  nvram_set("wan_proto", "pppoe");
  // The test mode messages go to stderr, not to the log. Only one capture can be open at a time,
  // so each is fetched before the next begins.
  testing::internal::CaptureStderr();
  start_wan(1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[SERVICE WAN] testmode\n"), std::string::npos);
  EXPECT_TRUE(traced("spawn /tmp/ppp/redial")) << "a redial in test mode is a first dial";

  nvram_set("wan_proto", "static");
  nvram_set("wan_ipaddr", "198.51.100.20");
  // A static WAN normally sets this to 1 before start_wan returns, so a 0 at the end shows that
  // the completion was skipped. wan_testmode is still on from above.
  nvram_set("wanup", "0");
  testing::internal::CaptureStderr();
  start_wan(0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[WAN IF] testmode: skipping wan_done\n"), std::string::npos);
  EXPECT_EQ(get("wanup"), "0");
}

}  // namespace
