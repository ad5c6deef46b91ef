// The hosts file: localhost and the router's name, each name once, and names that are none
// left out.
#include "lanservices/hosts.h"

#include <string>

#include "tests/unit/lanservices/lanservices_fixture.h"

namespace {

using Hosts = LanServicesTest;

TEST_F(Hosts, RebuiltWithTheRoutersNameWithoutAndWithTheDomain) {
  put("/tmp/hosts", "10.0.0.9\tstale\n");
  set({{"lan_domain", "home.arpa"}});
  rebuild_hosts();
  EXPECT_EQ(file("/tmp/hosts"),
            "127.0.0.1\tlocalhost\n192.168.1.1\tkelmor\n192.168.1.1\tkelmor.home.arpa\n");
  // The WAN host name wins over the router's name; without a domain the name comes once.
  set({{"wan_hostname", "gw"}, {"lan_domain", ""}});
  rebuild_hosts();
  EXPECT_EQ(file("/tmp/hosts"), "127.0.0.1\tlocalhost\n192.168.1.1\tgw\n");
  set({{"wan_hostname", ""}, {"router_name", ""}});
  rebuild_hosts();
  EXPECT_EQ(file("/tmp/hosts"), "127.0.0.1\tlocalhost\n");
}

TEST_F(Hosts, EntriesComeOnceAndNamesThatAreNoneStayOut) {
  set({{"lan_domain", "lan"}});
  rebuild_hosts();
  add_host_entry("nas", "192.168.1.21", true);
  add_host_entry("nas", "192.168.1.99", true);  // named already
  add_host_entry("localhost", "::1", true);     // never with the domain, and there
  add_host_entry("printer", "192.168.1.20", false);
  add_host_entry("", "192.168.1.30", false);
  add_host_entry("tv", "", false);
  add_host_entry("evil\n6.6.6.6", "192.168.1.31", false);
  add_host_entry("two names", "192.168.1.32", false);
  add_host_entry("x", "not-an-address", false);
  EXPECT_EQ(file("/tmp/hosts"),
            "127.0.0.1\tlocalhost\n192.168.1.1\tkelmor\n192.168.1.1\tkelmor.lan\n"
            "192.168.1.21\tnas.lan\n192.168.1.20\tprinter\n");
  EXPECT_TRUE(logged("(\"evil?6.6.6.6\")"));
  EXPECT_TRUE(logged("(\"two names\")"));
  EXPECT_TRUE(logged("(\"not-an-address\")"));
}

}  // namespace
