// The IPv6 rules: the command sequence of a factory router and of one with every option on, the
// ends of the chains with and without logging and with the filter off, the remote-access and
// tunnel openings with hostile values, no command at all with IPv6 off, and the sequence run
// through both of Debian's ip6tables backends in a network namespace.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/conf.h"
#include "firewall/firewall.h"
#include "firewall/internal.h"
#include "tests/unit/firewall/firewall_fixture.h"

namespace {

class Firewall6 : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    nvram_set("ipv6_enable", "1");
    nvram_set("ipv6_typ", "ipv6pd");
    w->add_iface("ixp1");
    w->add_iface("lo");
  }

  // The commands of the IPv6 rules alone, one line each, a word with a blank in quotes.
  std::vector<std::string> rules() {
    set_verdict_targets();
    fw::context c = fw::make_context();
    w->commands.clear();
    fw::ipv6_firewall_rules(c);
    std::vector<std::string> out;
    for (const std::vector<std::string>& cmd : w->commands) {
      std::string line;
      for (const std::string& word : cmd) line += (line.empty() ? "" : " ") + shell_word(word);
      out.push_back(line);
    }
    return out;
  }
  static std::string joined(const std::vector<std::string>& l) {
    std::string t;
    for (const std::string& s : l) t += s + "\n";
    return t;
  }
  static int index_of(const std::vector<std::string>& l, const std::string& line) {
    for (size_t i = 0; i < l.size(); ++i)
      if (l[i] == line) return static_cast<int>(i);
    return -1;
  }

  // Every option this firewall reads, on.
  void everything_on() {
    nvram_set("log_enable", "1");
    nvram_set("log_level", "2");
    nvram_set("log_accepted", "1");
    nvram_set("log_dropped", "1");
    nvram_set("log_rejected", "1");
    nvram_set("filter_invalid", "1");
    nvram_set("remote_management", "1");
    nvram_set("http_wanport", "8080");
    nvram_set("remote_mgt_ssh", "1");
    nvram_set("sshd_enable", "1");
    nvram_set("sshd_wanport", "2222");
    nvram_set("sshd_port", "22");
    nvram_set("remote_mgt_telnet", "1");
    nvram_set("telnetd_enable", "1");
    nvram_set("telnet_wanport", "2323");
    nvram_set("wan_proto", "3g");
    nvram_set("ipv6_typ", "ipv6in4");
    nvram_set("ipv6_tun_end_ipv4", "192.0.2.7");
    nvram_set("openvpn_enable", "1");
    nvram_set("openvpn_v6netmask", "2001:db8:5::/64");
    nvram_set("openvpn_proto", "udp6");
    nvram_set("openvpn_port", "1194");
    nvram_set("openvpn_tuntap", "tun");
    // A guest network routed apart from the LAN.
    w->add_iface("wlan1");
    nvram_set("wlan1_bridged", "0");
  }
};

TEST_F(Firewall6, FactoryRulesInTheirOrder) {
  std::vector<std::string> r = rules();
  expect_golden("firewall/ipv6_factory", joined(r));
  // Default deny with nothing from the WAN let in but replies, and a REJECT at each end.
  EXPECT_EQ(r.back(), "ip6tables -A FORWARD -j REJECT --reject-with icmp6-adm-prohibited");
  EXPECT_EQ(index_of(r, "ip6tables -A INPUT -i ixp1 -p tcp --dport 80 -j ACCEPT"), -1);
}

TEST_F(Firewall6, EveryOptionOnWithLogging) {
  everything_on();
  std::vector<std::string> r = rules();
  expect_golden("firewall/ipv6_everything", joined(r));
  // The log prefixes are one word each and keep their blank.
  bool prefix = false;
  for (const std::vector<std::string>& cmd : w->commands)
    for (size_t i = 0; i + 1 < cmd.size(); ++i)
      if (cmd[i] == "--log-prefix" && cmd[i + 1] == "ACCEPT ") prefix = true;
  EXPECT_TRUE(prefix);
  // With logging the chains end in logreject, whose REJECT is for TCP alone.
  EXPECT_GE(index_of(r, "ip6tables -A INPUT -j logreject"), 0);
  EXPECT_GE(index_of(r,
                     "ip6tables -A logreject -p tcp -j REJECT --reject-with "
                     "icmp6-adm-prohibited"),
            0);
  EXPECT_EQ(index_of(r, "ip6tables -A INPUT -j REJECT --reject-with icmp6-adm-prohibited"), -1);
}

TEST_F(Firewall6, FilterOffLetsEverythingPassFromTheTop) {
  nvram_set("filter", "off");
  std::vector<std::string> r = rules();
  int input = index_of(r, "ip6tables -I INPUT -j ACCEPT");
  int forward = index_of(r, "ip6tables -I FORWARD -j ACCEPT");
  ASSERT_GE(input, 0);
  ASSERT_GE(forward, 0);
  // Inserted after every rule has been appended, so they come first in the chains.
  for (size_t i = input; i < r.size(); ++i) EXPECT_EQ(r[i].find(" -A "), std::string::npos) << r[i];
  EXPECT_EQ(index_of(r, "ip6tables -A INPUT -j REJECT --reject-with icmp6-adm-prohibited"), -1);
}

TEST_F(Firewall6, IpFilterOnlyWhenIpv6IsNotOff) {
  nvram_set("ipv6_enable", "0");
  start_firewall();
  EXPECT_TRUE(w->trace_of("exec ip6tables").empty());
  nvram_unset("ipv6_enable");
  start_firewall();
  EXPECT_FALSE(w->trace_of("exec ip6tables -P INPUT DROP").empty());
}

TEST_F(Firewall6, RemoteAccessAndTunnelsTakeOnlyCheckedValues) {
  everything_on();
  // Remote management limited to IPv4 sources stays closed over IPv6.
  nvram_set("remote_ip_any", "0");
  nvram_set("remote_ip", "192.0.2.10 20");
  nvram_set("sshd_port", "22 -j ACCEPT");
  nvram_set("ipv6_tun_end_ipv4", "192.0.2.7 -j ACCEPT");
  nvram_set("openvpn_port", "1194;reboot");
  std::vector<std::string> r = rules();
  for (const std::string& l : r) {
    EXPECT_EQ(l.find("--dport 8080"), std::string::npos) << l;
    EXPECT_EQ(l.find("-i ixp1 -p tcp"), std::string::npos) << l;
    EXPECT_EQ(l.find("-p icmp -s"), std::string::npos) << l;
    EXPECT_EQ(l.find("-p udp --dport 1194"), std::string::npos) << l;
  }
  EXPECT_TRUE(logged("remote management is limited to IPv4 sources")) << "said why";
  // What needs no value still goes in.
  EXPECT_GE(index_of(r, "iptables -I INPUT -p 41 -j logaccept"), 0);
  EXPECT_GE(index_of(r, "ip6tables -A FORWARD -o ip6tun -j logaccept"), 0);
  EXPECT_GE(index_of(r, "ip6tables -I INPUT -i tun2 -j logaccept"), 0);
}

// The sequence through the real ip6tables of both backends, in a fresh network namespace each:
// every rule must be taken (only the deletion of a rule not there yet may fail), and the chains
// must hold them in the order given.
TEST_F(Firewall6, BothBackendsTakeTheRules) {
  if (geteuid() != 0 || access("/usr/sbin/ip6tables-legacy", X_OK) != 0 ||
      access("/usr/sbin/ip6tables-nft", X_OK) != 0 || access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root, unshare and both ip6tables backends";
  }
  everything_on();
  std::vector<std::string> r = rules();
  for (const char* backend : {"legacy", "nft"}) {
    // The IPv4 file of the same build has made its logging chains.
    std::string script = std::string("iptables-") + backend + " -N logaccept\n";
    for (const std::string& l : r) {
      if (l.rfind("insmod ", 0) == 0) continue;
      std::string cmd = l;
      std::string prog = cmd.substr(0, cmd.find(' '));
      cmd = prog + "-" + backend + cmd.substr(prog.size());
      bool may_fail = cmd.find(" -D ") != std::string::npos;
      script += cmd + (may_fail ? " 2>/dev/null\n" : " || echo \"refused: " + l + "\"\n");
    }
    script += std::string("ip6tables-") + backend + "-save -t filter\n";
    std::string out = check_file(script, "rules6.sh", "unshare -n sh FILE").out;
    EXPECT_EQ(out.find("refused"), std::string::npos) << backend << ":\n" << out;
    // The tunnel's openings first (inserted last), the reject into logreject at the end.
    EXPECT_NE(out.find("-A INPUT -i tun2 -j logaccept\n-A INPUT -i ixp1 -p udp -m udp --dport "
                       "1194 -j logaccept"),
              std::string::npos)
        << backend << ":\n"
        << out;
    EXPECT_NE(out.find("-A INPUT -j logreject\n"), std::string::npos) << backend << ":\n" << out;
  }
}

}  // namespace
