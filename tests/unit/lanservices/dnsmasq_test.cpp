// The DNS and DHCP server: the configuration over a table of settings, each file also through
// dnsmasq's own check; hostile values; the start, stop and restart and the rows around them.
#include <algorithm>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "lanservices/hosts.h"
#include "tests/unit/lanservices/lanservices_fixture.h"

namespace {

class Dnsmasq : public LanServicesTest {
 protected:
  std::string conf() { return file("/tmp/dnsmasq.conf"); }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(Dnsmasq, ConfigurationOverTheSettings) {
  struct row {
    const char* name;
    LanServicesTest::settings s;
    std::vector<std::string> interfaces;  // in the kernel besides the board's ports
    bool special_names = false;           // the firmware's list of special-use names is there
  } rows[] = {
      {"factory", {}, {}, true},
      // The range runs into the broadcast address: it ends at the last host.
      {"end_of_subnet", {{"dhcp_start", "192.168.1.250"}, {"dhcp_num", "10"}}, {}},
      // Another mask: the range carries into the third octet inside the /16, and a second
      // range would end at the subnet's last host.
      {"mask_16",
       {{"lan_ipaddr", "10.0.0.1"},
        {"lan_netmask", "255.255.0.0"},
        {"dhcp_start", "10.0.1.250"},
        {"dhcp_num", "20"},
        {"mdhcpd", "br1>On>100>100>60"},
        {"mdhcpd_count", "1"},
        {"br1_ipaddr", "172.16.5.129"},
        {"br1_netmask", "255.255.255.128"}},
       {}},
      // Extra networks: at index 0 and later, one switched off, one without a network, one
      // relayed; an interface with an address of its own, and the owner's interfaces.
      {"extra_networks",
       {{"mdhcpd",
         "wlan0.1>On>50>20 br2>Off>10>10>60 br3>On>10>20>120 eth5>On>10>10 br4>fwd>10>10"},
        {"mdhcpd_count", "5"},
        {"wlan0.1_ipaddr", "192.168.2.1"},
        {"wlan0.1_netmask", "255.255.255.0"},
        {"br2_ipaddr", "192.168.3.1"},
        {"br2_netmask", "255.255.255.0"},
        {"br3_ipaddr", "10.8.0.1"},
        {"br3_netmask", "255.255.252.0"},
        {"br4_ipaddr", "192.168.4.1"},
        {"br4_netmask", "255.255.255.0"},
        {"eth1_ipaddr", "192.168.9.1"},
        {"dnsmasq_addif", "tun0,tun1"},
        {"dnsmasq_addifvpn", "tap0"}},
       {"eth1", "wlan0.1"}},
      // The relay serves the LAN: no LAN interface, range, lease share or router option.
      {"relay", {{"dhcpfwd_enable", "1"}, {"dns_crypt", "0"}}, {}},
      // The relay with the PPTP server and an extra network at index 0: listening addresses,
      // one comma between two of them.
      {"relay_pptpd_extra",
       {{"dhcpfwd_enable", "1"},
        {"dns_crypt", "0"},
        {"pptpd_enable", "1"},
        {"mdhcpd", "br1>On>100>20>60"},
        {"mdhcpd_count", "1"},
        {"br1_ipaddr", "192.168.2.1"},
        {"br1_netmask", "255.255.255.0"},
        {"dnsmasq_addlisten", "10.9.9.9"}},
       {}},
      {"pptpd_served",
       {{"pptpd_enable", "1"}, {"eth1_ipaddr", "192.168.9.1"}, {"ipv6_enable", "1"}},
       {"eth1"}},
      {"hotspot", {{"chilli_enable", "1"}, {"chilli_interface", "wlan0"}}, {}},
      // Static leases, malformed words among them.
      {"static_leases",
       {{"static_leases",
         "00:11:22:33:44:55=printer=192.168.1.20= bad=x=192.168.1.30 "
         "00:11:22:33:44:66=nas=192.168.1.21=60 aa:bb:cc:dd:ee:ff=bad,name=192.168.1.22 "
         "00:11:22:33:44:77==192.168.1.23 00:11:22:33:44:88=tv=1.2.3 "
         "00:11:22:33:44:99=late=192.168.1.24=30"},
        {"static_leasenum", "6"},
        {"lan_domain", "home.arpa"}},
       {}},
      // IPv6, no DNS of its own (the clients get the upstream servers), the WAN's domain.
      {"ipv6",
       {{"ipv6_enable", "1"},
        {"dnsipv6_enable", "1"},
        {"dnsipv6_interfaces", "br0 wlan0.1"},
        {"dnsipv6_range_start", "1000"},
        {"dnsipv6_range_end", "2000"},
        {"dnsipv6_rastate", "0"},
        {"dnsipv6_leasetime", "0"},
        {"dnsipv6_ralifetime", "1800"},
        {"dns_dnsmasq", "0"},
        {"wan_dns", "9.9.9.9"},
        {"wan_get_dns", "198.51.100.1 bogus"},
        {"ipv6_get_dns", "2001:db8::53"},
        {"dhcp_domain", "wan"},
        {"wan_get_domain", "isp.example"}},
       {}},
      // Encrypted DNS kept to the router, the small block list, every optional line, the
      // owner's own lines (which hold the cache size, so no generated one).
      {"dot_and_options",
       {{"dns_redirectdot", "1"},
        {"dnsmasq_ubnt_telemetry", "1"},
        {"dnsmasq_strict", "1"},
        {"dnssec_proxy", "1"},
        {"dnsmasq_rc", "1"},
        {"dnsmasq_no_dns_rebind", "1"},
        {"dnsmasq_add_mac", "1"},
        {"auth_dnsmasq", "1"},
        {"wan_wins", "192.168.1.5"},
        {"privoxy_enable", "1"},
        {"dhcpd_usenvram", "1"},
        {"dnsmasq_forward_max", "300"},
        {"dnsmasq_options", "cache-size=300\nlog-queries\n"}},
       {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    set(r.s);
    if (r.special_names) put("/etc/rfc6761.conf", "server=/test/\nserver=/invalid/\n");
    for (const std::string& i : r.interfaces) w->add_iface(i);
    put("/proc/net/if_inet6",
        "20010db8000000010000000000000001 05 40 00 80 br0\n"
        "fe800000000000000000000000000001 05 40 20 80 br0\n");
    start_dnsmasq();
    expect_golden(std::string("lanservices/dnsmasq_") + r.name, conf());
    expect_dnsmasq_takes(conf(), r.name);
  }
}

TEST_F(Dnsmasq, RangeEndLogsWhereItWasCut) {
  set({{"dhcp_start", "192.168.1.250"}, {"dhcp_num", "10"}});
  start_dnsmasq();
  EXPECT_NE(conf().find("dhcp-range=br0,192.168.1.250,192.168.1.254,255.255.255.0,1440m\n"),
            std::string::npos);
  EXPECT_TRUE(
      logged("dhcp_start: 10 addresses from 192.168.1.250 pass the end of the subnet, "
             "range ends at 192.168.1.254"));
  // A start that is the broadcast address has no range at all.
  set({{"dhcp_start", "192.168.1.255"}});
  start_dnsmasq();
  EXPECT_EQ(conf().find("dhcp-range="), std::string::npos);
  EXPECT_TRUE(logged("192.168.1.255 is no host address of its subnet"));
}

TEST_F(Dnsmasq, TheLargeBlockListAndTheProxyAddresses) {
  set({{"dnsmasq_ms_telemetry", "1"}, {"privoxy_enable", "1"}, {"privoxy_transp_enable", "1"}});
  start_dnsmasq();
  std::string c = conf();
  EXPECT_EQ(count(c, "\nserver=/"), 371u);
  EXPECT_NE(c.find("\nserver=/vortex.data.microsoft.com/\n"), std::string::npos);
  EXPECT_EQ(c.find("server=/trace.svc.ui.com/"), std::string::npos) << "the other list";
  EXPECT_NE(c.find("\ndhcp-option=252,http://config.privoxy.org/wpad.dat\n"), std::string::npos);
  expect_dnsmasq_takes(c, "telemetry");
  set({{"privoxy_transp_enable", "0"}});
  start_dnsmasq();
  EXPECT_NE(conf().find("\ndhcp-option=252,http://192.168.1.1/wpad.dat\n"), std::string::npos);
}

TEST_F(Dnsmasq, HostileValuesNeverReachTheFile) {
  set({{"dhcp_domain", "wan"},
       // From the provider's DHCP answer: a second line would be a script run as root.
       {"wan_get_domain", "isp.example\ndhcp-script=/tmp/evil"},
       {"wan_domain", "a,b"},
       {"lan_ifname", "br0,eth9"},
       {"dnsmasq_addif", "tun0 x\"y"},
       {"mdhcpd", "wlan0,1>On>50>20"},
       {"mdhcpd_count", "1"},
       {"static_leases", "00:11:22:33:44:55=a,b=192.168.1.20= 00:11:22:33:44:56=-x=192.168.1.21"},
       {"static_leasenum", "2"},
       {"wan_wins", "1.2.3.4,5.6.7.8"},
       {"dhcp_lease", "60,evil"},
       {"dnsipv6_range_start", "1000,::1"}});
  start_dnsmasq();
  std::string c = conf();
  EXPECT_EQ(c.find("dhcp-script"), std::string::npos);
  EXPECT_EQ(c.find("domain="), std::string::npos);
  EXPECT_EQ(c.find("evil"), std::string::npos);
  EXPECT_EQ(c.find("eth9"), std::string::npos);
  EXPECT_EQ(c.find("dhcp-host"), std::string::npos);
  EXPECT_EQ(c.find("dhcp-option=44"), std::string::npos);
  EXPECT_EQ(c.rfind("interface=tun0\n", 0), 0u) << c;
  for (const char* l :
       {"wan_get_domain holds a line break", "wan_domain holds no domain name", "lan_ifname holds",
        "has no host name, left out", "wan_wins holds", "dhcp_lease holds"})
    EXPECT_TRUE(logged(l)) << l;
  EXPECT_EQ(file("/tmp/hosts").find("a,b"), std::string::npos);
  expect_dnsmasq_takes(c, "hostile");
}

TEST_F(Dnsmasq, StartsTheDaemonWithTheFileOfTheOwnersChoice) {
  start_dnsmasq();
  expect_in_order({"write /tmp/dnsmasq.conf 0644 " + std::to_string(conf().size()),
                   "write /tmp/resolv.dnsmasq 0644 0",
                   "exec dnsmasq -u root -g root -C /tmp/dnsmasq.conf"});
  // The owner's own file on the flash is the one started with; ours is still written.
  put("/jffs/etc/dnsmasq/dnsmasq.conf", "interface=br0\n");
  w->lines.clear();
  start_dnsmasq();
  expect_in_order({"write /tmp/dnsmasq.conf 0644 " + std::to_string(conf().size()),
                   "exec dnsmasq -u root -g root -C /jffs/etc/dnsmasq/dnsmasq.conf"});
  EXPECT_EQ(file("/jffs/etc/dnsmasq/dnsmasq.conf"), "interface=br0\n");

  // Our file cannot be written: said so, and nothing is started.
  std::filesystem::remove(root + "/tmp/dnsmasq.conf");
  std::filesystem::create_directories(root + "/tmp/dnsmasq.conf/x");
  w->lines.clear();
  testing::internal::CaptureStderr();
  start_dnsmasq();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("/tmp/dnsmasq.conf: "), std::string::npos);
  EXPECT_TRUE(w->trace_of("exec dnsmasq").empty());
}

TEST_F(Dnsmasq, ADhcpLanSwitchesTheServerOnAndKeepsIt) {
  set({{"dnsmasq_enable", "0"}});
  start_dnsmasq();
  EXPECT_EQ(get("dnsmasq_enable"), "1");
  EXPECT_EQ(w->trace_of("exec dnsmasq").size(), 1u);
  // A static LAN with the server off: it is stopped, nothing is written.
  set({{"lan_proto", "static"}, {"dnsmasq_enable", "0"}});
  w->add_process("dnsmasq");
  put("/tmp/resolv.dnsmasq", "nameserver 198.51.100.1\n");
  put("/tmp/dnsmasq.conf", "old\n");
  w->lines.clear();
  start_dnsmasq();
  EXPECT_EQ(get("dnsmasq_enable"), "0");
  EXPECT_TRUE(w->trace_of("exec dnsmasq").empty());
  EXPECT_EQ(conf(), "old\n");
  EXPECT_FALSE(w->exists("/tmp/resolv.dnsmasq"));
}

TEST_F(Dnsmasq, WhereTheLeasesAreKept) {
  // On the flash when it is mounted and asked for; a lease file opened there for appending.
  set({{"jffs_mounted", "1"}, {"dhcpd_usejffs", "1"}});
  put("/jffs/.keep");
  start_dnsmasq();
  EXPECT_NE(conf().find("\ndhcp-leasefile=/jffs/dnsmasq.leases\n"), std::string::npos);
  EXPECT_TRUE(w->exists("/jffs/dnsmasq.leases"));
  // Not mounted: RAM.
  set({{"jffs_mounted", "0"}});
  start_dnsmasq();
  EXPECT_NE(conf().find("\ndhcp-leasefile=/tmp/dnsmasq.leases\n"), std::string::npos);
  // In the store, through the lease script, which becomes executable for root only.
  set({{"dhcpd_usenvram", "1"}});
  put("/etc/lease_update.sh", "#!/bin/sh\n");
  w->lines.clear();
  start_dnsmasq();
  EXPECT_NE(conf().find("\nleasefile-ro\ndhcp-script=/etc/lease_update.sh\n"), std::string::npos);
  EXPECT_EQ(w->trace_of("chmod"), lines{"chmod 0700 /etc/lease_update.sh"});
}

TEST_F(Dnsmasq, ChangedStaticLeasesForgetTheirStoredLeases) {
  set({{"static_leases", "00:11:22:33:44:55=printer=192.168.1.20="},
       {"static_leasenum", "1"},
       {"dnsmasq_lease_192.168.1.20", "kept"}});
  start_dnsmasq();
  EXPECT_EQ(get("dnsmasq_lease_192.168.1.20"), "<unset>") << "the first start counts as a change";
  set({{"dnsmasq_lease_192.168.1.20", "kept"}});
  start_dnsmasq();
  EXPECT_EQ(get("dnsmasq_lease_192.168.1.20"), "kept") << "unchanged";
  set({{"static_leases", "00:11:22:33:44:55=printer=192.168.1.20=60"}});
  start_dnsmasq();
  EXPECT_EQ(get("dnsmasq_lease_192.168.1.20"), "<unset>");
  EXPECT_EQ(file("/tmp/hosts"),
            "127.0.0.1\tlocalhost\n192.168.1.1\tkelmor\n192.168.1.20\tprinter\n");
}

TEST_F(Dnsmasq, StopRestartAndTheRowsAroundThem) {
  put("/tmp/resolv.dnsmasq", "nameserver 198.51.100.1\n");
  w->add_process("dnsmasq");
  stop_dnsmasq();
  EXPECT_FALSE(w->exists("/tmp/resolv.dnsmasq"));
  // The second stop finds no daemon and leaves the file that came since.
  put("/tmp/resolv.dnsmasq", "nameserver 198.51.100.1\n");
  stop_dnsmasq();
  EXPECT_TRUE(w->exists("/tmp/resolv.dnsmasq"));

  int pid = w->add_process("dnsmasq");
  w->lines.clear();
  result r = run_program({"service", "restart_dns", "main"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(w->find_process(pid)->signals, std::vector<int>{15});
  expect_in_order({"kill " + std::to_string(pid) + " 15",
                   "write /tmp/dnsmasq.conf 0644 " + std::to_string(conf().size()),
                   "exec dnsmasq -u root -g root -C /tmp/dnsmasq.conf"});

  w->add_process("dnsmasq");
  r = run_program({"service", "dns_clear_resolv", "start"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file("/tmp/resolv.conf"), " ");
  EXPECT_TRUE(w->pids_of("dnsmasq").empty());
  EXPECT_EQ(run_program({"service", "dns_clear_resolv", "stop"}).status, 0);
}

}  // namespace
