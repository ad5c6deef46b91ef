// What the WAN's unit tests share: a router with its LAN and its WAN port, the lease in the
// environment as udhcpc hands it over, and short questions about the trace.
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

#include "core/nvram.h"
#include "tests/unit/fixture.h"

class WanTest : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    defaults();
    w->add_iface("br0").flags = 0x1043;
  }
  // A store of the router's basic settings only, and an empty trace and log: one case of a
  // table after another.
  void reset() {
    fresh_store();
    defaults();
    w->lines.clear();
    w->log.clear();
  }
  void defaults() {
    for (auto [k, v] : {std::pair{"wan_proto", "dhcp"},
                        {"wan_ifname", "ixp1"},
                        {"lan_ifname", "br0"},
                        {"lan_ipaddr", "192.168.1.1"},
                        {"lan_netmask", "255.255.255.0"},
                        {"dnsmasq_enable", "0"},
                        {"ipv6_enable", "0"}})
      nvram_set(k, v);
  }
  void TearDown() override {
    for (const char* v : kLeaseVars) unsetenv(v);
    WorldTest::TearDown();
  }

  // The lease of the next event: NAME=VALUE words; every other lease variable is unset.
  void lease(const std::vector<std::string>& vars) {
    for (const char* v : kLeaseVars) unsetenv(v);
    for (const std::string& kv : vars) {
      size_t eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
  }
  // The lease the provider of the tests hands out.
  void plain_lease() {
    lease({"interface=ixp1", "ip=198.51.100.120", "subnet=255.255.255.0", "router=198.51.100.1",
           "dns=198.51.100.1", "domain=isp.example", "lease=43200"});
  }
  int event(const char* name, const char* row = "dhcpc") {
    return run_program({std::string("/tmp/") + row, name}).status;
  }

  // Whether a trace line starts with prefix.
  bool traced(const std::string& prefix) const { return trace_index(prefix) >= 0; }
  // Whether an operation that is not built yet was reached ("wan start_l2tp", "redial start").
  bool reached(const std::string& op) const { return logged(op + ": not built yet"); }
  // The completion ran: it says so in the log.
  bool completed() const { return logged("WAN is up. IP:"); }

  static constexpr const char* kLeaseVars[] = {
      "interface", "ip",    "subnet", "router",       "dns",
      "domain",    "lease", "mtu",    "staticroutes", "msstaticroutes"};
};
