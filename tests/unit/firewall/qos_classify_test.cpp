// The classification rules on the recording world, over a table of svqos_* lists (old and
// malformed entries included): client classes and their marks, device chains routed and
// bridged, services and small packets in their order, and the whole rule set taken by both of
// Debian's iptables backends.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/services.h"
#include "tests/unit/firewall/firewall_fixture.h"

namespace {

class QosClassify : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    shaper_on();
  }
  // The mangle commands of a start, without "exec" and the output redirection.
  std::vector<std::string> rules() const {
    std::vector<std::string> out;
    for (std::string l : w->trace_of("exec ip")) {
      if (l.rfind("exec iptables ", 0) != 0 && l.rfind("exec ip6tables ", 0) != 0) continue;
      l = l.substr(5);
      const std::string quiet = " >/dev/null";
      if (l.size() > quiet.size() && l.compare(l.size() - quiet.size(), quiet.size(), quiet) == 0)
        l.resize(l.size() - quiet.size());
      out.push_back(l);
    }
    return out;
  }
  bool has_rule(const std::string& r) const {
    for (const std::string& l : rules())
      if (l == r) return true;
    return false;
  }
  int count_with(const std::string& part) const {
    int n = 0;
    for (const std::string& l : rules())
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
};

TEST_F(QosClassify, ClientsServicesAndPacketsInOrder) {
  nvram_set("ipv6_enable", "1");
  nvram_set("svqos_svcs", "ssh tcp 22 10 | BitTorrent p2p 0:0 40 | dns both 53 100 |");
  nvram_set("svqos_pkts", "ACK | ICMP |");
  nvram_set("svqos_macs", "00:11:22:33:44:55 100 200 user 0 0 |");
  nvram_set("svqos_ips", "192.168.1.10 300 400 0 0 |");
  nvram_set("svqos_devs", "eth2 100 200 0 10 HTTPS |");
  start_qos();
  std::string text;
  for (const std::string& r : rules()) text += r + "\n";
  expect_golden("firewall/qos_classify", text);
  EXPECT_EQ(file("/tmp/aqos_macs"), "00:11:22:33:44:55\n");
  EXPECT_EQ(file("/tmp/aqos_ips"), "192.168.1.10\n");
}

// Old four-word MAC and three-word address entries stop their list (the boot rewrites them to
// the current form); refused entries keep their class number, so the next ones keep theirs.
TEST_F(QosClassify, ClassNumbersOverListsAndFormats) {
  struct row {
    const char *name, *macs, *ips, *devs;
    std::vector<std::string> marked;  // "<who> <mark>" of the client default rules
  };
  const std::vector<row> rows = {
      {"three MACs then two addresses",
       "00:00:00:00:00:01 1 1 user 0 0 | 00:00:00:00:00:02 1 1 user 0 0 | 00:00:00:00:00:03 1 1 "
       "user 0 0 |",
       "10.0.0.1 1 1 0 0 | 10.0.0.0/24 1 1 0 0 |",
       "",
       {"00:00:00:00:00:01 0xd5", "00:00:00:00:00:02 0xdf", "00:00:00:00:00:03 0xe9",
        "10.0.0.1 0xf3", "10.0.0.0/24 0xfd"}},
      {"an unfit MAC keeps its class",
       "zz:00 1 1 user 0 0 | 00:00:00:00:00:02 1 1 user 0 0 |",
       "",
       "",
       {"00:00:00:00:00:02 0xdf"}},
      {"an old short entry ends the list",
       "00:00:00:00:00:01 1 1 user | 00:00:00:00:00:02 1 1 u 0 0 |",
       "10.0.0.1 5 5 | 10.0.0.2 1 1 0 0 |",
       "",
       {}},
      {"a value that tries to add options",
       "",
       "10.0.0.1,-j 1 1 0 0 | 10.0.0.2 1 1 0 0 |",
       "-i 1 1 0 0 |",
       {"10.0.0.2 0xdf"}},
      {"a rate past the largest int is refused, not wrapped",
       "",
       "10.0.0.1 4294967297 0 0 0 | 10.0.0.2 1 1 0 0 |",
       "",
       {"10.0.0.2 0xdf"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    w->lines.clear();
    nvram_set("svqos_macs", r.macs);
    nvram_set("svqos_ips", r.ips);
    nvram_set("svqos_devs", r.devs);
    start_qos();
    std::vector<std::string> got;
    for (const std::string& l : rules()) {
      if (l.rfind("iptables -t mangle -A FILTER_IN ", 0) != 0 ||
          l.find("-m mark --mark 0x0/0xffff -j MARK") == std::string::npos)
        continue;
      size_t at = l.find("--mac-source ");
      size_t from = at != std::string::npos ? at + 13 : l.find("-d ");
      if (at == std::string::npos) {
        if (from == std::string::npos) continue;
        from += 3;
      }
      std::string who = l.substr(from, l.find(' ', from) - from);
      size_t m = l.find("--set-mark ") + 11;
      got.push_back(who + " " + l.substr(m, l.find('/', m) - m));
    }
    EXPECT_EQ(got, r.marked);
    EXPECT_EQ(count_with("10.0.0.1,-j"), 0);
    EXPECT_EQ(count_with("FILTER_-i"), 0);
  }
  EXPECT_TRUE(logged("svqos_macs"));
}

// A device entry without a service name names none, wherever it stands in the list.
TEST_F(QosClassify, DeviceEntriesWithoutServiceAndBridgedOnes) {
  nvram_set("svqos_svcs", "ssh tcp 22 10 |");
  nvram_set("eth3_bridged", "1");
  put("/sys/class/net/wlan0/phy80211", "");
  nvram_set("wlan0_bridged", "1");
  nvram_set("svqos_devs",
            "eth1 100 200 0 10 | eth3 1 1 0 0 none | wlan0 1 1 0 0 SSH | eth4 1 1 0 10");
  start_qos();
  // eth1 (k 210), eth3 (220) and eth4 (240) name no service: the default mark and every
  // svqos_svcs entry; wlan0 (230) gets its named service at the entry's level (0: standard).
  for (const char* d : {"eth1", "eth3", "eth4"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(count_with(std::string("-A FILTER_") + d + "_IN -p tcp -m tcp --dport 22 "), 1);
    EXPECT_EQ(count_with(std::string("-A FILTER_") + d + "_OUT -m mark --mark 0x0/0xffff -j MARK"),
              1);
  }
  EXPECT_TRUE(
      has_rule("iptables -t mangle -A FILTER_eth4_OUT -m mark --mark 0x0/0xffff -j MARK "
               "--set-mark 0xf3/0xffff"));
  EXPECT_TRUE(
      has_rule("iptables -t mangle -A FILTER_wlan0_IN -p tcp -m tcp --dport 22:22 -m "
               "mark --mark 0x0/0xffff -j MARK --set-mark 0xe9/0xffff"));
  EXPECT_EQ(count_with("FILTER_wlan0_IN -m mark --mark 0x0/0xffff -j MARK"), 0);
  // Routed by -i/-o, bridged by physdev; bridged ones down while hooked, the radio never.
  EXPECT_TRUE(has_rule("iptables -t mangle -A FILTER_IN -i eth1 -j FILTER_eth1_IN"));
  EXPECT_TRUE(
      has_rule("iptables -t mangle -A FILTER_OUT -m physdev --physdev-is-bridged "
               "--physdev-out eth3 -j FILTER_eth3_OUT"));
  EXPECT_EQ(w->trace_of("exec ifconfig eth3 down").size(), 1u);
  EXPECT_TRUE(w->trace_of("exec ifconfig wlan0 down").empty());
  EXPECT_GT(trace_index("exec ifconfig eth3 up"), trace_index("exec tc -force -batch"));
  EXPECT_TRUE(w->trace_of("exec ifconfig wlan0 up").empty());
  EXPECT_TRUE(w->trace_of("exec ifconfig eth1 down").empty());
}

TEST_F(QosClassify, ServiceKinds) {
  nvram_set("svqos_svcs",
            "BitTorrent p2p 0:0 40 | unknownp2p p2p 0:0 40 | windows-telemetry dpi 0:0 40 | "
            "skype dpi 0:0 20 | tls-expired risk 0:0 30 | web tcp 80,443 10 | ftp tcp 20:21 10 |");
  start_qos();
  EXPECT_TRUE(has_rule(
      "iptables -t mangle -A SVQOS_SVCS -p tcp -m ipp2p --bit -j MARK --set-mark 0x28/0xffff"));
  EXPECT_EQ(count_with("unknownp2p"), 0);
  EXPECT_EQ(count_with("-m ipp2p"), 1);
  EXPECT_EQ(count_with("windows-telemetry"), 0);
  EXPECT_TRUE(
      has_rule("iptables -t mangle -A SVQOS_SVCS -m ndpi --proto skype -j MARK --set-mark "
               "0x14/0xffff"));
  EXPECT_TRUE(
      has_rule("iptables -t mangle -A SVQOS_SVCS -m ndpi --proto tls --risk 9 -j MARK "
               "--set-mark 0x1e/0xffff"));
  EXPECT_EQ(count_with("80,443"), 0) << "a port list is no port range";
  EXPECT_EQ(count_with("--dport 20:21"), 1);
  EXPECT_TRUE(logged("no port or port range"));
}

// Everything but the features stock kernels lack (IMQ, ipp2p, nDPI) loaded for real: the
// rules go into a fresh namespace as the start runs them, on both backends.
TEST_F(QosClassify, BothBackendsTakeTheRules) {
  if (geteuid() != 0 || access("/usr/sbin/iptables-legacy", X_OK) != 0 ||
      access("/usr/sbin/iptables-nft", X_OK) != 0 || access("/usr/bin/unshare", X_OK) != 0) {
    printf("note: iptables check skipped (needs root, unshare and both iptables backends)\n");
    return;
  }
  nvram_set("ipv6_enable", "1");
  nvram_set("svqos_svcs", "ssh tcp 22 10 | dns both 53 100 | rtp udp 10000:20000 20 |");
  nvram_set("svqos_pkts", "ACK | SYN | ICMP |");
  nvram_set("svqos_macs", "00:11:22:33:44:55 100 200 user 0 0 |");
  nvram_set("svqos_ips", "192.168.1.10 300 400 0 0 | 192.168.2.0/24 1 1 0 0 |");
  nvram_set("eth3_bridged", "1");
  nvram_set("svqos_devs", "eth2 100 200 0 10 HTTPS | eth3 1 1 0 0 |");
  nvram_set("block_loopback", "0");
  start_qos();
  for (const char* backend : {"legacy", "nft"}) {
    SCOPED_TRACE(backend);
    std::string script = "set -u\nfail=0\n";
    for (const std::string& r : rules()) {
      bool v6 = r.rfind("ip6tables", 0) == 0;
      std::string cmd =
          std::string(v6 ? "ip6tables-" : "iptables-") + backend + r.substr(v6 ? 9 : 8);
      // Deleting or flushing what is not there yet fails by design.
      bool may_fail = r.find(" -D ") != std::string::npos || r.find(" -X ") != std::string::npos ||
                      r.find(" -F ") != std::string::npos;
      script +=
          cmd + (may_fail ? " 2>/dev/null\n" : " || { echo \"refused: " + cmd + "\"; fail=1; }\n");
    }
    script += "exit $fail\n";
    checked c = check_file(script, "rules.sh", "unshare -n sh FILE");
    EXPECT_EQ(c.status, 0) << c.out;
  }
}

}  // namespace
