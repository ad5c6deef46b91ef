// The DHCP relay: which networks it relays, towards which interface, and lan_proto while it
// runs. dhcpfwd has no Debian package, so its file is checked by its text.
#include <string>

#include "core/nvram.h"
#include "core/services.h"
#include "tests/unit/lanservices/lanservices_fixture.h"
#include "tests/unit/wireless/radio_fixture.h"

namespace {

using Dhcpfwd = LanServicesTest;

const char* kFixed =
    "user\t\troot\ngroup\t\troot\nchroot\t\t/var/run/dhcp-fwd\nlogfile\t\t/tmp/dhcp-fwd.log\n"
    "loglevel\t1\npidfile\t\t/var/run/dhcp-fwd.pid\nulimit core\t0\nulimit stack\t64K\n"
    "ulimit data\t32K\nulimit rss\t200K\nulimit nproc\t0\nulimit nofile\t0\nulimit as\t0\n";

TEST_F(Dhcpfwd, TheLanAndTheRelayedNetworksTowardsTheServerSide) {
  struct row {
    const char* name;
    LanServicesTest::settings s;
    const char* want;  // the file after the fixed block
  } rows[] = {
      {"lan over pppoe",
       {{"dhcpfwd_enable", "1"}, {"dhcpfwd_ip", "198.51.100.1"}, {"wan_proto", "pppoe"}},
       "if\tbr0\ttrue\tfalse\ttrue\nif\tppp0\tfalse\ttrue\ttrue\nname\tbr0\tws-c\n"
       "server\tip\t198.51.100.1\n"},
      // Only an extra network is relayed: it alone, and the router hands out no addresses.
      {"extra network only",
       {{"dhcpfwd_ip", "198.51.100.1"},
        {"mdhcpd", "wlan0.1>On>50>20 br1>fwd>10>10 br2>fwd"},
        {"mdhcpd_count", "3"}},
       "if\tbr1\ttrue\tfalse\ttrue\nif\tbr2\ttrue\tfalse\ttrue\nif\tixp1\tfalse\ttrue\ttrue\n"
       "name\tbr1\tws-c\nname\tbr2\tws-c\nserver\tip\t198.51.100.1\n"},
      {"named server side",
       {{"dhcpfwd_enable", "1"},
        {"dhcpfwd_ip", "10.0.0.2"},
        {"dhcpfwd_ifname", "eth2"},
        {"wan_proto", "l2tp"}},
       "if\tbr0\ttrue\tfalse\ttrue\nif\teth2\tfalse\ttrue\ttrue\nname\tbr0\tws-c\n"
       "server\tip\t10.0.0.2\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    set(r.s);
    start_dhcpfwd();
    EXPECT_EQ(file("/tmp/dhcp-fwd/dhcp-fwd.conf"), std::string(kFixed) + r.want);
    EXPECT_EQ(get("lan_proto"), "static");
    expect_in_order({"mkdir /tmp/dhcp-fwd 0700", "mkdir /var/run/dhcp-fwd 0700",
                     "exec dhcpfwd -c /tmp/dhcp-fwd/dhcp-fwd.conf"});
  }
}

TEST_F(Dhcpfwd, WhenItDoesNotRun) {
  // Nothing to relay.
  set({{"mdhcpd", "wlan0.1>On>50>20"}, {"mdhcpd_count", "1"}, {"dhcpfwd_ip", "198.51.100.1"}});
  start_dhcpfwd();
  EXPECT_EQ(get("lan_proto"), "dhcp");
  EXPECT_FALSE(w->exists("/tmp/dhcp-fwd/dhcp-fwd.conf"));
  // No server to relay to, or one that is no address: said so, not started.
  set({{"dhcpfwd_enable", "1"}, {"dhcpfwd_ip", "10.0.0.2\nserver\tip\t6.6.6.6"}});
  start_dhcpfwd();
  EXPECT_TRUE(w->trace_of("exec dhcpfwd").empty());
  EXPECT_TRUE(logged("dhcpfwd_ip names no server"));
  // A wireless client bridge: the network it joins serves the addresses.
  set({{"lan_proto", "dhcp"}, {"dhcpfwd_ip", "10.0.0.2"}, {"wlan0_mode", "wet"}});
  wifi_test::add_radio(*w, {});
  start_dhcpfwd();
  EXPECT_EQ(get("lan_proto"), "static");
  EXPECT_TRUE(w->trace_of("exec dhcpfwd").empty());

  w->add_process("dhcpfwd");
  stop_dhcpfwd();
  EXPECT_TRUE(w->pids_of("dhcpfwd").empty());
  EXPECT_TRUE(logged("dhcp forwarder successfully stopped"));
}

}  // namespace
