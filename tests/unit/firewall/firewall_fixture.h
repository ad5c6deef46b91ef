// What the firewall's tests share: a router with the factory settings and a WAN lease, a build
// of the rule file, and the check that both of Debian's iptables backends take a file.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "core/utils.h"
#include "tests/unit/fixture.h"

class FirewallTest : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    nvram_tuple* t = load_defaults();
    for (nvram_tuple* p = t; p->name != nullptr; ++p) nvram_set(p->name, p->value);
    free_defaults(t);
    // The WAN's state as a DHCP lease leaves it.
    nvram_set("wan_iface", "ixp1");
    nvram_set("wan_ipaddr", "198.51.100.100");
    nvram_set("wan_netmask", "255.255.255.0");
    nvram_set("wan_gateway", "198.51.100.1");
    nvram_set("sfe", "0");
    nvram_set("ipv6_enable", "0");
    w->add_iface("br0").bridge = true;
    put("/sys/class/net/br0/bridge/stp_state", "0");
  }

  // Shaping on over a DHCP WAN on ixp1: 2000 up, 8000 down.
  void shaper_on() {
    nvram_set("wan_proto", "dhcp");
    nvram_set("wshaper_enable", "1");
    nvram_set("wshaper_uplink", "2000");
    nvram_set("wshaper_downlink", "8000");
    w->add_iface("ixp1");
  }

  // The rule file of one build.
  std::string build() {
    start_firewall();
    return file("/tmp/.ipt");
  }

  // Lines of text that start with prefix.
  static std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string l = text.substr(at, end - at);
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
      at = end + 1;
    }
    return out;
  }
  static bool has_line(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
  }

  // Both backends' --test, each in a network namespace of its own: the kernel is asked whether
  // every match and target exists, so the file must be one the router would load. Needs root
  // and the packages; without them the check says so and is skipped.
  void expect_both_backends_take(const std::string& text) {
    if (geteuid() != 0 || access("/usr/sbin/iptables-legacy-restore", X_OK) != 0 ||
        access("/usr/sbin/iptables-nft-restore", X_OK) != 0 ||
        access("/usr/bin/unshare", X_OK) != 0) {
      printf("note: iptables --test skipped (needs root, unshare and both iptables backends)\n");
      return;
    }
    std::string path = root + "/restore-test.ipt";
    std::ofstream(path, std::ios::binary) << text;
    for (const char* backend : {"legacy", "nft"}) {
      checked c = run_line(std::string("unshare -n /usr/sbin/iptables-") + backend +
                           "-restore --test " + path);
      EXPECT_EQ(c.status, 0) << backend << ": " << c.out;
    }
  }
};
