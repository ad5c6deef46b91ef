// The multicast proxy: its file with and without extra networks, each read by igmpproxy in a
// network namespace that has the interfaces it names; when the proxy starts and when not.
#include <unistd.h>

#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "tests/unit/lanservices/lanservices_fixture.h"

namespace {

class Igmprt : public LanServicesTest {
 protected:
  std::string conf() { return file("/tmp/igmpproxy.conf"); }

  // igmpproxy parses the file, then stops where the kernel lacks multicast routing (or runs,
  // on one that has it, until the timeout). Every interface the file names exists in its
  // namespace, bridges as bridges.
  void expect_igmpproxy_takes(const std::string& text, const std::vector<std::string>& ports,
                              const std::vector<std::string>& bridges) {
    if (geteuid() != 0 || !have("/usr/sbin/igmpproxy") || !have("/usr/bin/unshare")) {
      printf("note: igmpproxy check skipped (needs root, unshare and igmpproxy)\n");
      return;
    }
    std::string setup = "ip link set lo up";
    int n = 0;
    auto address = [&](const std::string& dev) {
      ++n;
      setup += " && ip addr add 10." + std::to_string(n) + ".0.1/24 dev " + dev +
               " && ip link set " + dev + " up";
    };
    for (const std::string& p : ports) {
      setup += " && ip link add " + p + " type veth peer name peer" + std::to_string(n);
      address(p);
    }
    for (const std::string& b : bridges) {
      setup += " && ip link add " + b + " type bridge";
      address(b);
    }
    checked c = check_file(
        text, "igmpproxy.conf",
        "unshare -n sh -c '" + setup + " && exec timeout 2 /usr/sbin/igmpproxy -n -d -v -v FILE'");
    EXPECT_EQ(c.out.find("Unable to load config file"), std::string::npos) << c.out;
    EXPECT_EQ(c.out.find("Unknown token"), std::string::npos) << c.out;
    // Past the parse: it matched the file's interfaces with the system's.
    EXPECT_NE(c.out.find("Found config for"), std::string::npos) << c.out;
  }
};

TEST_F(Igmprt, TheWanUpstreamAndTheLanDownstream) {
  set({{"block_multicast", "0"}});
  w->add_iface("br0").bridge = true;
  start_igmprt();
  EXPECT_EQ(conf(),
            "quickleave\nphyint ixp1 upstream  ratelimit 0  threshold 1\n"
            "phyint br0 downstream  ratelimit 0  threshold 1\nphyint ixp0 disabled\n"
            "phyint lo disabled\n");
  EXPECT_EQ(w->trace_of("exec igmprt"), lines{"exec igmprt /tmp/igmpproxy.conf"});
  expect_igmpproxy_takes(conf(), {"ixp0", "ixp1"}, {"br0"});
  // A running proxy keeps its streams.
  w->add_process("igmprt");
  start_igmprt();
  EXPECT_EQ(w->trace_of("exec igmprt").size(), 1u);
}

TEST_F(Igmprt, ExtraNetworksThatAskForMulticast) {
  // wlan0.1 has a network of its own, br1 is a bridge, eth2 is bridged into the LAN and stays
  // out although it asks; the LAN itself receives nothing.
  set({{"block_multicast", "1"},
       {"wlan0.1_bridged", "0"},
       {"wlan0.1_multicast", "1"},
       {"br1_multicast", "1"},
       {"eth2_multicast", "1"}});
  w->add_iface("br0").bridge = true;
  w->add_iface("br1").bridge = true;
  w->add_iface("eth2");
  w->add_iface("wlan0.1");
  std::filesystem::create_directories(root + "/sys/class/net/br1/bridge");
  start_igmprt();
  expect_golden("lanservices/igmpproxy_extra_networks", conf());
  EXPECT_EQ(w->trace_of("exec igmprt").size(), 1u);
  expect_igmpproxy_takes(conf(), {"ixp0", "ixp1", "eth2", "wlan0.1"}, {"br0", "br1"});
}

TEST_F(Igmprt, TheProvidersOwnTvInterface) {
  set({{"wan_proto", "pptp"}, {"tvnicfrom", "eth3"}, {"block_multicast", "0"}});
  w->add_iface("eth3");
  start_igmprt();
  EXPECT_EQ(conf(),
            "quickleave\nphyint eth3 upstream  ratelimit 0  threshold 1 altnet 0.0.0.0/0\n"
            "phyint ixp1 disabled\nphyint br0 downstream  ratelimit 0  threshold 1\n"
            "phyint ixp0 disabled\nphyint lo disabled\n");
  expect_igmpproxy_takes(conf(), {"eth3", "ixp0", "ixp1"}, {"br0"});
}

TEST_F(Igmprt, NothingToServeOrNoWan) {
  // No downstream at all: the file is written, no proxy is started.
  set({{"block_multicast", "1"}});
  start_igmprt();
  EXPECT_NE(conf().find("phyint br0 disabled\nphyint br0:0 disabled\n"), std::string::npos);
  EXPECT_TRUE(w->trace_of("exec igmprt").empty());
  set({{"wan_proto", "disabled"}, {"block_multicast", "0"}});
  w->lines.clear();
  start_igmprt();
  EXPECT_TRUE(w->trace_of("write").empty());

  w->add_process("igmprt");
  stop_igmprt();
  EXPECT_TRUE(logged("multicast daemon successfully stopped"));
}

}  // namespace
