// What the LAN services' tests share: a LAN in the store, settings set in one go, and the
// daemons' own readers run on the files the services write.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/nvram.h"
#include "tests/unit/fixture.h"

class LanServicesTest : public WorldTest {
 protected:
  using settings = std::vector<std::pair<const char*, std::string>>;

  // The factory LAN: br0 with 192.168.1.1/24 handing out 50 addresses from .100.
  void SetUp() override {
    WorldTest::SetUp();
    set({{"lan_ifname", "br0"},
         {"lan_ipaddr", "192.168.1.1"},
         {"lan_netmask", "255.255.255.0"},
         {"lan_proto", "dhcp"},
         {"dnsmasq_enable", "1"},
         {"dhcpfwd_enable", "0"},
         {"dhcp_start", "192.168.1.100"},
         {"dhcp_num", "50"},
         {"dhcp_lease", "1440"},
         {"router_name", "kelmor"},
         {"wan_proto", "dhcp"},
         {"wan_ifname", "ixp1"}});
  }
  static void set(const settings& s) {
    for (const auto& [k, v] : s) nvram_set(k, v);
  }

  // dnsmasq's own syntax check of a configuration. An included file of the router's /etc is
  // read from the sandbox.
  void expect_dnsmasq_takes(std::string text, const std::string& name) {
    ASSERT_TRUE(have("/usr/sbin/dnsmasq")) << "no dnsmasq (tools/setup installs dnsmasq-base)";
    const std::string inc = "conf-file=/etc/";
    for (size_t at = text.find(inc); at != std::string::npos; at = text.find(inc, at + 1))
      text.replace(at, inc.size(), "conf-file=" + root + "/etc/");
    checked c = check_file(text, name, "/usr/sbin/dnsmasq --test -C FILE");
    EXPECT_EQ(c.status, 0) << name << ": " << c.out;
    EXPECT_NE(c.out.find("syntax check OK"), std::string::npos) << name << ": " << c.out;
  }
};
