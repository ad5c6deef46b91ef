// IPv6 on the recording world: the DUID files, the DHCPv6 client's and server's configurations
// and radvd's, each handed to the real program; the client script's state, the 6in4 tunnel and
// the stack's switch.
#include <arpa/inet.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "core/utils.h"
#include "lan/lan.h"
#include "tests/unit/wan/wan_fixture.h"
#include "wan/internal.h"

namespace {

// Builds IPv6 settings in nvram, runs the start and stop functions on the recorded system, and
// checks the configuration files, the nvram keys and the commands that come out. Where root and
// the real programs are at hand, the generated files are also handed to dhcp6c, dhcp6s and radvd
// themselves, as a file can match the expected text and still be refused. Some tests reset before
// each row; others carry state from row to row on purpose, because they check what a second start
// or a repeated reply does.
class Ipv6 : public WanTest {
 protected:
  void SetUp() override {
    WanTest::SetUp();
    ipv6_defaults();
  }
  // Kept apart from SetUp() because a test that calls reset() between rows has to put these
  // settings back before it goes on.
  void ipv6_defaults() {
    nvram_set("ipv6_enable", "1");
    nvram_set("ipv6_typ", "ipv6pd");
    nvram_set("dhcp6c_custom", "0");
    nvram_set("lan_hwaddr", "02:00:00:00:00:10");
  }
  // ClientScriptState sets these in the environment of the test process itself, where they would
  // otherwise reach the tests that run after it.
  void TearDown() override {
    for (const char* v :
         {"new_domain_name_servers", "new_domain_name", "new_sip_name", "new_sip_servers"})
      unsetenv(v);
    WanTest::TearDown();
  }
  // A false result makes the callers return early without failing, so on a machine that lacks root
  // or the program only the text checks remain.
  static bool root_and(const char* program) {
    if (geteuid() == 0 && have(program) && have("/usr/bin/unshare")) return true;
    printf("note: %s check skipped (needs root, unshare and the program)\n", program);
    return false;
  }
  // The real wide DHCPv6 daemon (dhcp6c or dhcp6s) reads the file: in network and mount
  // namespaces of its own, with veths named as the file's interfaces (the first is the one it
  // runs on) and a private DUID directory. A file it takes keeps it running until the timeout;
  // one it refuses ends it at once with "failed to parse configuration file".
  void expect_wide_takes(const char* program, const std::string& text, const std::string& name,
                         const std::vector<std::string>& ifs) {
    std::string prog = std::string("/usr/sbin/") + program;
    if (!root_and(prog.c_str())) return;
    // Gives each interface a peer name of its own by counting: for ixp1, br0 and br1 the peers are
    // px0, px1 and px2. Each command ends in "&&", so a link that cannot be made stops the chain
    // before the daemon starts.
    std::string links;
    int n = 0;
    for (const std::string& i : ifs)
      links += "ip link add " + i + " type veth peer name px" + std::to_string(n++) + " && ";
    checked c = check_file(text, name,
                           "timeout 0.5 unshare -n -m sh -c 'mount -t tmpfs none /var/lib/dhcpv6 "
                           "&& mount -t tmpfs none /run && ip link set lo up && " +
                               links + "exec " + prog + " -f -d -c FILE " + ifs[0] + "'");
    // 124 is the status timeout returns when it had to end the command itself, which here means
    // the daemon was still running after half a second.
    EXPECT_EQ(c.status, 124) << name << ": " << c.out;
    EXPECT_EQ(c.out.find("failed to parse"), std::string::npos) << name << ": " << c.out;
  }
  void expect_radvd_takes(const std::string& text, const std::string& name) {
    if (!root_and("/usr/sbin/radvd")) return;
    // With -c radvd only checks the file and exits, so no namespace is needed here.
    checked c = check_file(text, name, "/usr/sbin/radvd -c -C FILE");
    EXPECT_EQ(c.status, 0) << name << ": " << c.out;
    EXPECT_NE(c.out.find("syntax ok"), std::string::npos) << name << ": " << c.out;
  }
  static std::string hex(const std::string& bytes) {
    std::string out;
    char b[4];
    // The bytes must be unsigned: a negative char would be widened with its sign, and 0xaa would
    // print as "ffffffaa", cut to "fff" by the buffer.
    for (unsigned char c : bytes) {
      snprintf(b, sizeof b, "%02x", c);
      out += b;
    }
    return out;
  }
  // br0's addresses as the kernel lists them.
  void lan_addresses(const std::string& rows) { put("/proc/net/if_inet6", rows); }
};

TEST_F(Ipv6, DuidFiles) {
  // The length field is in the host's byte order, so the expected head is built from a real
  // uint16_t instead of a fixed string. It counts what follows: 2 bytes of DUID type (3,
  // link-layer address), 2 of hardware type (1, Ethernet) and the 6 of the MAC.
  uint16_t len = 10;
  std::string head = hex(std::string(reinterpret_cast<const char*>(&len), 2)) + "00030001";
  struct row {
    const char* mac;
    const char* bytes;  // after the length
  } rows[] = {{"02:00:00:00:00:10", "020000000010"},
              {"aa:bb:cc:dd:ee:ff", "aabbccddeeff"},
              {"00:11:22:33:44:55", "001122334455"}};
  for (const row& r : rows) {
    ASSERT_TRUE(wan::write_duid("/var/dhcp6c_duid", r.mac));
    EXPECT_EQ(hex(file("/var/dhcp6c_duid")), head + r.bytes) << r.mac;
  }
  // No MAC, no file: the daemon makes its own DUID rather than take the last one.
  EXPECT_FALSE(wan::write_duid("/var/dhcp6c_duid", "02:00:00:00:00"));
  EXPECT_FALSE(w->exists("/var/dhcp6c_duid"));

  // The client's from the LAN's MAC address.
  start_dhcp6c();
  // Room for 17 characters and the closing NUL.
  char mac[18];
  get_lan_hwaddr(mac);
  unsigned char hw[6];
  ASSERT_TRUE(parse_mac(mac, hw)) << mac;
  EXPECT_EQ(hex(file("/var/dhcp6c_duid")),
            head + hex(std::string(reinterpret_cast<const char*>(hw), 6)));
  nvram_set("dhcp6s_enable", "1");
  // Upper case on purpose: the file holds bytes, so the case of the setting must make no
  // difference. The server has a DUID file apart from the client's.
  nvram_set("lan_hwaddr", "AA:BB:CC:DD:EE:01");
  start_dhcp6s();
  EXPECT_EQ(hex(file("/var/dhcp6s_duid")), head + "aabbccddee01");
}

TEST_F(Ipv6, ClientConfiguration) {
  struct row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    const char* prefix;   // the prefix line
    // The bits between the delegated prefix and a /64: 64 - 56 = 8, 64 - 48 = 16. A length that is
    // unset or 0 counts as 64 and leaves 0.
    const char* sla_len;  // of every prefix interface
    std::vector<std::string> ifs;
  } rows[] = {
      {"unset", {}, "prefix ::/64 infinity;", "sla-len 0;", {"br0"}},
      {"zero", {{"ipv6_pf_len", "0"}}, "prefix ::/64 infinity;", "sla-len 0;", {"br0"}},
      {"48", {{"ipv6_pf_len", "48"}}, "prefix ::/48 infinity;", "sla-len 16;", {"br0"}},
      {"56", {{"ipv6_pf_len", "56"}}, "prefix ::/56 infinity;", "sla-len 8;", {"br0"}},
      {"60", {{"ipv6_pf_len", "60"}}, "prefix ::/60 infinity;", "sla-len 4;", {"br0"}},
      {"64", {{"ipv6_pf_len", "64"}}, "prefix ::/64 infinity;", "sla-len 0;", {"br0"}},
      // Interfaces of their own, each with its sla-id; a word that is no interface is left out.
      {"interfaces",
       {{"ipv6_pf_len", "56"}, {"dhcp6c_custom", "2"}, {"dnsipv6_interfaces", "br0 -x br1"}},
       "prefix ::/56 infinity;",
       "sla-len 8;",
       {"br0", "br1"}},
      // None named: the LAN bridge still gets its prefix.
      {"no interfaces", {{"dhcp6c_custom", "2"}}, "prefix ::/64 infinity;", "sla-len 0;", {"br0"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Drops the row before, whose dhcp6c_custom or ipv6_pf_len would otherwise still apply.
    reset();
    ipv6_defaults();
    for (auto [k, v] : r.settings) nvram_set(k, v);
    start_dhcp6c();
    std::string conf = file("/tmp/dhcp6c.conf");
    // The newlines on both sides make this match a whole line, not a part of a longer one.
    EXPECT_NE(conf.find("\n" + std::string(r.prefix) + "\n"), std::string::npos) << conf;
    // The sla-id is the position among the interfaces that were accepted. From "br0 -x br1", br0
    // gets 0 and br1 gets 1; the refused word uses up no number.
    for (size_t i = 0; i < r.ifs.size(); ++i)
      EXPECT_NE(conf.find(" prefix-interface " + r.ifs[i] + " {\n  sla-id " + std::to_string(i) +
                          ";\n  " + r.sla_len + "\n"),
                std::string::npos)
          << conf;
    EXPECT_EQ(conf.find("prefix-interface -x"), std::string::npos);
    // Compares the full list, so a second start or an extra option such as -n fails as well.
    EXPECT_EQ(w->trace_of("spawn dhcp6c"),
              std::vector<std::string>{"spawn dhcp6c -c /tmp/dhcp6c.conf -T LL ixp1 >/dev/null"});
    if (std::string(r.name) == "unset") expect_golden("wan/ipv6_dhcp6c", conf);
    // The interface the client runs on comes first, as expect_wide_takes() starts the daemon on
    // ifs[0].
    if (std::string(r.name) == "interfaces" || std::string(r.name) == "unset")
      expect_wide_takes("dhcp6c", conf, "dhcp6c.conf", {"ixp1", "br0", "br1"});
  }
}

TEST_F(Ipv6, ClientRawOptionsAndCustomMode) {
  nvram_set("wan_proto", "dhcp_auth");
  // Six digits in mixed case make three whole bytes. The seven digits of the client id below do
  // not, so that option is left out and logged while the others are still written.
  nvram_set("dhcp6c_authentication", "0a1B2c");
  nvram_set("dhcp6c_clientid", "0001000");  // odd: no whole bytes
  nvram_set("dhcp6c_vendorclass", "abc");
  nvram_set("dhcp6c_userclass", "x y");
  nvram_set("dhcp6c_norelease", "1");
  start_dhcp6c();
  std::string conf = file("/tmp/dhcp6c.conf");
  expect_golden("wan/ipv6_dhcp6c_auth", conf);
  // The space after the 1 is needed: without it the search would also find "raw-option 11", which
  // is expected in this file.
  EXPECT_EQ(conf.find("raw-option 1 "), std::string::npos);
  EXPECT_TRUE(logged("dhcp6c_clientid holds no even number of hex digits"));
  // An even number of characters is not enough, each must be a hex digit too. This time option 11
  // disappears.
  nvram_set("dhcp6c_authentication", "0g");
  start_dhcp6c();
  EXPECT_EQ(file("/tmp/dhcp6c.conf").find("raw-option 11"), std::string::npos);
  // The -n comes from dhcp6c_norelease, set above; the starts in ClientConfiguration go without
  // it.
  EXPECT_TRUE(traced("spawn dhcp6c -n -c /tmp/dhcp6c.conf -T LL ixp1"));

  // Custom mode: the owner's file, as it stands, where the client reads it.
  nvram_set("dhcp6c_custom", "1");
  // The text is taken over byte for byte, with none of the generated prefix or interface blocks
  // around it.
  nvram_set("dhcp6c_conf", "interface ixp1 {\n send ia-pd 7;\n};\n");
  start_dhcp6c();
  EXPECT_EQ(file("/tmp/dhcp6c.conf"), "interface ixp1 {\n send ia-pd 7;\n};\n");

  // Only prefix delegation runs the client.
  nvram_set("ipv6_typ", "ipv6native");
  // The earlier starts in this test are in the trace and would hide that this one spawns nothing.
  w->lines.clear();
  start_dhcp6c();
  EXPECT_TRUE(w->trace_of("spawn dhcp6c").empty());
}

TEST_F(Ipv6, ServerConfiguration) {
  nvram_set("dhcp6s_enable", "1");
  nvram_set("ipv6_prefix", "2001:db8:100::");
  nvram_set("ipv6_get_dns", "2001:db8::53");
  nvram_set("ipv6_get_domain", "isp.example");
  nvram_set("dhcp6s_seq_ips", "1");
  nvram_set("dhcp6s_hosts", "host h1 {\n duid 00:01:00:01:aa:bb:cc:dd:ee:ff:00:11;\n};");
  start_dhcp6s();
  std::string conf = file("/tmp/dhcp6s.conf");
  expect_golden("wan/ipv6_dhcp6s", conf);
  EXPECT_TRUE(traced("spawn dhcp6s -c /tmp/dhcp6s.conf br0"));
  expect_wide_takes("dhcp6s", conf, "dhcp6s.conf", {"br0"});

  // A domain that could end the quoted string, a prefix that makes no pool: both left out.
  nvram_set("ipv6_get_domain", "a\"; option x");
  // The last bit lies beyond the network part, so no address range can be built on this value.
  nvram_set("ipv6_prefix", "2001:db8:100::1");
  nvram_unset("dhcp6s_hosts");
  nvram_set("dnsmasq_enable", "1");
  // A row in the kernel's format: the address as 32 hex digits, interface index, prefix length
  // 0x40 = 64, scope 00 for global, flags and name. With dnsmasq on, this address of br0 is what
  // the clients get as name server, although ipv6_get_dns still holds another.
  lan_addresses("20010db8010000000000000000000001 03 40 00 80 br0\n");
  start_dhcp6s();
  conf = file("/tmp/dhcp6s.conf");
  // The whole file is compared, which also proves that the host entry, the domain and the pool are
  // gone.
  EXPECT_EQ(conf,
            "option refreshtime 900;\noption domain-name-servers 2001:db8:100::1;\n\ninterface "
            "br0 {\n\tallow rapid-commit;\n};\n");
  EXPECT_TRUE(logged("ipv6_get_domain holds no domain name"));
  expect_wide_takes("dhcp6s", conf, "dhcp6s-plain.conf", {"br0"});
}

TEST_F(Ipv6, RouterAdvertisements) {
  nvram_set("radvd_enable", "1");
  nvram_set("ipv6_prefix", "2001:db8:100::");
  struct row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    // With ipv6pd 20 bytes come off wan_mtu: 1500 gives 1480, and 1290 would give 1270, below the
    // 1280 that IPv6 requires, so no line is written. Native IPv6 uses wan_mtu in full, and
    // ipv6_mtu takes precedence over both, unreduced.
    const char* mtu_line;  // nullptr: none
    bool stateful;
  } rows[] = {
      {"pd", {{"wan_mtu", "1500"}}, " AdvLinkMTU 1480;", false},
      {"no wan_mtu", {}, nullptr, false},
      {"wan_mtu too small", {{"wan_mtu", "1290"}}, nullptr, false},
      {"native", {{"wan_mtu", "1500"}, {"ipv6_typ", "ipv6native"}}, " AdvLinkMTU 1500;", false},
      {"ipv6_mtu", {{"wan_mtu", "1500"}, {"ipv6_mtu", "1400"}}, " AdvLinkMTU 1400;", false},
      {"stateful",
       {{"dhcp6s_enable", "1"}, {"dhcp6s_seq_ips", "1"}, {"ipv6_get_dns", "2001:db8::53"}},
       nullptr,
       true},
      {"6to4", {{"ipv6_typ", "ipv6to4"}}, nullptr, false},
  };
  size_t spawns = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // There is no reset() in this loop, because radvd has to stay alive from row to row for the
    // signal count at the end. The settings are therefore cleared one at a time.
    nvram_unset("wan_mtu");
    nvram_unset("ipv6_mtu");
    nvram_set("ipv6_typ", "ipv6pd");
    for (auto [k, v] : r.settings) nvram_set(k, v);
    w->lines.clear();
    start_radvd();
    std::string conf = file("/tmp/radvd.conf");
    if (r.mtu_line != nullptr)
      EXPECT_NE(conf.find(std::string("\n") + r.mtu_line + "\n"), std::string::npos) << conf;
    else
      EXPECT_EQ(conf.find("AdvLinkMTU"), std::string::npos) << conf;
    // The two flags move in opposite directions: when the DHCPv6 server hands out addresses, hosts
    // are told to ask it and not to form their own from the prefix.
    EXPECT_NE(conf.find(r.stateful ? " AdvManagedFlag on;" : " AdvManagedFlag off;"),
              std::string::npos);
    EXPECT_NE(conf.find(r.stateful ? "  AdvAutonomous off;" : "  AdvAutonomous on;"),
              std::string::npos);
    EXPECT_EQ(file("/proc/sys/net/ipv6/conf/all/forwarding"), "1");
    spawns += w->trace_of("spawn radvd -C /tmp/radvd.conf").size();
    if (std::string(r.name) == "pd") expect_golden("wan/ipv6_radvd", conf);
    if (std::string(r.name) == "stateful") expect_golden("wan/ipv6_radvd_stateful", conf);
    // For 6to4 the configured ipv6_prefix is not used: the first 48 bits are written as zeros,
    // with subnet 1 behind them.
    if (std::string(r.name) == "6to4") {
      EXPECT_NE(conf.find(" prefix 0:0:0:1::/64 \n"), std::string::npos) << conf;
    }
    expect_radvd_takes(conf, "radvd.conf");
    // Otherwise dhcp6s_enable and dhcp6s_seq_ips from the stateful row would carry over into the
    // 6to4 row.
    for (auto [k, v] : r.settings) nvram_unset(k);
  }

  // The first start ran radvd; each later one only had it read its file again.
  EXPECT_EQ(spawns, 1u);
  world::RecordingWorld::process* radvd = w->find_process("radvd");
  ASSERT_NE(radvd, nullptr);
  int pid = radvd->pid;
  // Signal 1 is SIGHUP, on which radvd reads its file again. Seven rows make one spawn and six
  // signals.
  EXPECT_EQ(radvd->signals, std::vector<int>(std::size(rows) - 1, 1));
  // Switched off: it stops, its pid file goes.
  put("/var/run/radvd.pid", "42\n");
  nvram_set("radvd_enable", "0");
  start_radvd();
  // Looked up again by its pid, so that the check is about the same process and not a newer radvd.
  EXPECT_FALSE(w->find_process(pid)->alive);
  EXPECT_FALSE(w->exists("/var/run/radvd.pid"));
}

TEST_F(Ipv6, ClientScriptState) {
  // Decides how much of br0's address counts as prefix. For 2001:db8:100:ab::1 the first 56 bits
  // end in the middle of the group 00ab, which leaves 2001:db8:100::.
  nvram_set("ipv6_pf_len", "56");
  nvram_set("radvd_enable", "1");
  nvram_set("dhcp6s_enable", "1");
  struct row {
    const char* name;
    const char* if_inet6;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<std::pair<const char*, const char*>> keys;
    // True when a reply changes something that is stored. Each row is compared with what the row
    // before left, so their order must be kept.
    bool restarts;
  } rows[] = {
      {"first reply",
       "fe800000000000000000000000000001 03 40 20 80 br0\n"
       "20010db8010000ab0000000000000001 03 40 00 80 br0\n",
       {{"new_domain_name_servers", "2001:db8::53 2001:db8::54"},
        {"new_domain_name", "isp.example. other.example"},
        {"new_sip_servers", "2001:db8::5060"}},
       {{"ipv6_rtr_addr", "2001:db8:100:ab::1"},
        {"ipv6_prefix", "2001:db8:100::"},
        {"ipv6_get_dns", "2001:db8::53 2001:db8::54"},
        {"ipv6_get_domain", "isp.example"},
        {"ipv6_get_sip_servers", "2001:db8::5060"},
        {"ipv6_get_sip_name", "<unset>"}},
       true},
      {"the same again",
       "20010db8010000ab0000000000000001 03 40 00 80 br0\n",
       {{"new_domain_name_servers", "2001:db8::53 2001:db8::54"},
        {"new_domain_name", "isp.example. other.example"},
        {"new_sip_servers", "2001:db8::5060"}},
       {{"ipv6_prefix", "2001:db8:100::"}},
       false},
      // What the peer hands over is checked word by word; what fails is left out.
      {"hostile values",
       "20010db8010000ab0000000000000001 03 40 00 80 br0\n",
       {{"new_domain_name_servers", "2001:db8::53;reboot 2001:db8::54"},
        {"new_domain_name", "a\"b;c"},
        {"new_sip_name", "sip.example\nx"}},
       {{"ipv6_get_dns", "2001:db8::54"},
        {"ipv6_get_domain", "<unset>"},
        {"ipv6_get_sip_name", "<unset>"},
        {"ipv6_get_sip_servers", "<unset>"}},
       true},
      // Only a link-local address: no router address, the prefix stays.
      {"link-local only",
       "fe800000000000000000000000000001 03 40 20 80 br0\n",
       {{"new_domain_name_servers", "2001:db8::54"}},
       {{"ipv6_rtr_addr", "<unset>"}, {"ipv6_prefix", "2001:db8:100::"}},
       true},
  };
  // Nothing is reset between the rows: "the same again" is quiet only because "first reply" stored
  // the same values. From that reply the link-local row of br0 is passed over, and of the two
  // domains the first is kept, without its final dot.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A variable the new row does not name must be absent, as in a reply without that option, not
    // left over from the row before.
    for (const char* v :
         {"new_domain_name_servers", "new_domain_name", "new_sip_name", "new_sip_servers"})
      unsetenv(v);
    for (auto [k, v] : r.env) setenv(k, v, 1);
    lan_addresses(r.if_inet6);
    w->lines.clear();
    // As the client runs its script: a link to the program.
    EXPECT_EQ(run_program({"/sbin/dhcp6c-state"}).status, 0);
    for (auto [k, v] : r.keys) EXPECT_EQ(get(k), v) << k;
    // radvd is spawned anew at each change, unlike a repeated start_radvd(), which only signals
    // the running one. Both daemons and the resolver file follow the same decision.
    EXPECT_EQ(traced("spawn radvd"), r.restarts);
    EXPECT_EQ(traced("spawn dhcp6s"), r.restarts);
    EXPECT_EQ(traced("write /tmp/resolv.conf"), r.restarts);
  }
}

TEST_F(Ipv6, SixInFourTunnel) {
  nvram_set("ipv6_typ", "ipv6in4");
  nvram_set("wan_ipaddr", "198.51.100.120");
  nvram_set("ipv6_tun_end_ipv4", "198.51.100.1");
  nvram_set("ipv6_tun_client_addr", "2001:db8:50::2");
  nvram_set("ipv6_tun_client_addr_pref", "64");
  nvram_set("ipv6_prefix", "2001:db8:51::");
  // 776 is the kernel's link type for a sit tunnel.
  put("/sys/class/net/ip6tun/type", "776\n");
  wan::setup_ipv6in4_tunnel("ixp1");
  // wan_mtu was not set, so the set-up fills in 1500; the tunnel's 1480 further down is that less
  // the 20 bytes of the outer IPv4 header.
  EXPECT_EQ(get("wan_mtu"), "1500");
  std::vector<std::string> ip;
  for (const std::string& l : w->trace_of("exec ip ")) ip.push_back(l);
  // Exact list and order: an old tunnel of that name goes before the new one is added, and the
  // interface is up before it gets its address and route. 2000::/3 covers all global unicast
  // addresses, so it serves as the default route.
  EXPECT_EQ(ip, (std::vector<std::string>{
                    "exec ip tunnel del ip6tun",
                    "exec ip tunnel add ip6tun mode sit ttl 64 local 198.51.100.120 remote "
                    "198.51.100.1",
                    "exec ip link set ip6tun mtu 1480",
                    "exec ip link set ip6tun up",
                    "exec ip -6 addr add 2001:db8:50::2/64 dev ip6tun",
                    "exec ip -6 addr add 2001:db8:51::/64 dev br0",
                    "exec ip -6 route add 2000::/3 dev ip6tun",
                }));

  // Removal takes a sit tunnel only: a real WAN port (6to4, 6rd) is never deleted.
  struct row {
    const char* typ;
    const char* ixp1_type;
    std::vector<std::string> want;
  } rows[] = {
      {"ipv6in4", "1", {"exec ip tunnel del ip6tun"}},
      {"ipv6to4", "1", {"exec ip -6 addr flush dev br0 scope global"}},
      {"ipv6rd", "776", {"exec ip tunnel del ixp1", "exec ip -6 addr flush dev br0 scope global"}},
      {"ipv6pd", "776", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.typ);
    nvram_set("ipv6_typ", r.typ);
    put("/sys/class/net/ixp1/type", std::string(r.ixp1_type) + "\n");
    w->lines.clear();
    wan::remove_ipv6_tunnel("ixp1");
    EXPECT_EQ(w->trace_of("exec ip "), r.want);
  }
  // No broker, no tunnel.
  nvram_set("ipv6_typ", "ipv6in4");
  // Without the remote end's address the set-up must not get as far as adding the tunnel.
  nvram_unset("ipv6_tun_end_ipv4");
  w->lines.clear();
  wan::setup_ipv6in4_tunnel("ixp1");
  EXPECT_TRUE(w->trace_of("exec ip tunnel add").empty());
}

TEST_F(Ipv6, StackOnAndOff) {
  start_ipv6();
  EXPECT_TRUE(traced("exec insmod ipv6"));
  // With 2 the kernel accepts router advertisements even while it forwards; with 1 it ignores them
  // once forwarding is on, as start_radvd() sets it. Stopping puts the 1 back.
  EXPECT_EQ(file("/proc/sys/net/ipv6/conf/ixp1/accept_ra"), "2");
  EXPECT_EQ(file("/proc/sys/net/ipv6/conf/all/disable_ipv6"), "0");
  EXPECT_TRUE(logged("ipv6: successfully started"));
  stop_ipv6();
  EXPECT_EQ(file("/proc/sys/net/ipv6/conf/ixp1/accept_ra"), "1");
  EXPECT_EQ(file("/proc/sys/net/ipv6/conf/all/disable_ipv6"), "1");
  // The stack goes last, after the modules that need it.
  std::vector<std::string> rm = w->trace_of("exec rmmod");
  // front() and back() below are undefined on an empty vector, so the test has to end here if
  // nothing was removed.
  ASSERT_FALSE(rm.empty());
  EXPECT_EQ(rm.back(), "exec rmmod ipv6 >/dev/null");
  EXPECT_EQ(rm.front(), "exec rmmod ipcomp6 >/dev/null");

  // Switched off, start_ipv6() loads no module, and the stack is still disabled afterwards.
  nvram_set("ipv6_enable", "0");
  w->lines.clear();
  start_ipv6();
  EXPECT_TRUE(w->trace_of("exec insmod").empty());
  EXPECT_EQ(file("/proc/sys/net/ipv6/conf/all/disable_ipv6"), "1");
}

}  // namespace
