// The firewall service on the recording world: the steps of a start and a stop in their order,
// the lock, a refused rule file, the one-to-one NAT aliases, the connection-tracking bypass, and
// settings that must not reach a rule as they stand.
#include "firewall/firewall.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/utils/lock.h"
#include "tests/unit/firewall/firewall_fixture.h"

namespace {

class Firewall : public FirewallTest {};

TEST_F(Firewall, StartRunsItsStepsInOrder) {
  nvram_set("sfe", "1");
  nvram_set("wd_enable", "1");
  nvram_set("openvpncl_enable", "1");
  nvram_set("arp_spoofing", "1");
  // One hook of each suffix, because each kind has its own place: .prewall before the modules,
  // .firewall after the rules are loaded, .wanup after that.
  put("/etc/config/a.prewall", "#!/bin/sh\n");
  put("/etc/config/b.firewall", "#!/bin/sh\n");
  put("/etc/config/c.wanup", "#!/bin/sh\n");
  nvram_set("rc_firewall", "iptables -A INPUT -j ACCEPT");
  start_firewall();
  // Other commands may lie between the listed ones: of the modules only the first and the last
  // checked below appear here. The size in the write entry is taken from the finished file, so
  // that single write must have held the whole rule text.
  expect_in_order({
      "log info sfe 'shortcut forwarding engine successfully stopped'",
      "exec /etc/config/a.prewall >/dev/null",
      "exec insmod iptable_raw >/dev/null",
      "exec insmod ipt_ah >/dev/null",
      "shell 'cat /proc/net/ip_conntrack_flush 2>&1'",
      "shell 'cat /proc/sys/net/netfilter/nf_conntrack_flush 2>&1'",
      "sys /proc/net/arp_spoofing_enable 1",
      "sys /sys/fast_classifier/skip_to_bridge_ingress 1",
      "sys /proc/sys/net/core/netdev_max_backlog 2048",
      "sys /proc/sys/net/ipv4/conf/all/arp_ignore 1",
      "write /tmp/.ipt 0644 " + std::to_string(file("/tmp/.ipt").size()),
      "exec iptables-restore /tmp/.ipt >>/tmp/.ipt.log",
      "exec /etc/config/b.firewall >/dev/null",
      "exec /etc/config/c.wanup >/dev/null",
      "sys /proc/sys/net/ipv4/ip_forward 1",
      "log info wifidog 'wifidog stop: not built yet'",
      "log info wifidog 'wifidog start: not built yet'",
      "exec /tmp/openvpncl_fw.sh",
      "log info sfe 'shortcut (SFE) forwarding engine successfully started'",
      "log info splashd 'splashd stop: not built yet'",
      "log info splashd 'splashd start: not built yet'",
      "exec wrtbwmon setup /tmp/bw.db",
      "sys /proc/sys/net/core/default_qdisc sfq",
  });
  EXPECT_EQ(get("net.ipv4.tcp_fin_timeout"), "40") << "defaults are stored";
  // With the next check this places the user's script between the two hooks. A script that was not
  // written would have index -1, and the hook's index cannot be below that, so the check also
  // catches its absence.
  EXPECT_LT(trace_index("exec /etc/config/b.firewall"), trace_index("write /tmp/.rc_firewall"));
  EXPECT_LT(trace_index("write /tmp/.rc_firewall"), trace_index("exec /etc/config/c.wanup"));
  // The modules in their order, each on its own, before anything else is loaded.
  std::vector<std::string> modules;
  // Cuts the module's name out of the line: "exec insmod " is 12 characters and " >/dev/null" is
  // 11, together 23. "exec insmod ipt_ah >/dev/null" has 29, which leaves the 6 of "ipt_ah".
  for (const std::string& l : w->trace_of("exec insmod"))
    modules.push_back(l.substr(12, l.size() - 23));
  // Keeps the first 29 names and drops modules loaded later for single features. Had fewer been
  // loaded, resize would fill up with empty strings and the comparison would fail.
  modules.resize(29);
  EXPECT_EQ(modules, (std::vector<std::string>{"iptable_raw",
                                               "iptable_mangle",
                                               "nf_conntrack_h323",
                                               "xt_NFLOG",
                                               "xt_length",
                                               "xt_REDIRECT",
                                               "xt_CT",
                                               "xt_limit",
                                               "xt_TCPMSS",
                                               "xt_connbytes",
                                               "xt_connlimit",
                                               "xt_CLASSIFY",
                                               "xt_recent",
                                               "xt_conntrack",
                                               "xt_state",
                                               "xt_string",
                                               "xt_LOG",
                                               "xt_iprange",
                                               "xt_tcpmss",
                                               "xt_NETMAP",
                                               "compat_xtables",
                                               "ipt_MASQUERADE",
                                               "iptable_filter",
                                               "nf_reject_ipv4",
                                               "ipt_REJECT",
                                               "nf_nat_h323",
                                               "ipt_TRIGGER",
                                               "nf_nat_masquerade_ipv4",
                                               "ipt_ah"}));
}

TEST_F(Firewall, StopFlushesAndRemovesWhatTheStartLeft) {
  // Gives the start an alias to make, so that the stop has ixp1:0 to clear and a list file to
  // remove.
  nvram_set("forward_ip", "cam:on:198.51.100.201>192.168.1.40");
  nvram_set("apd_enable", "1");
  start_firewall();
  w->lines.clear();
  stop_firewall();
  expect_in_order({
      "exec tc -force -batch /tmp/.qos.tc >/dev/null",
      "exec iptables -t raw -F",
      "exec iptables -F",
      "exec iptables -t nat -F",
      "exec iptables -t mangle -F",
      "exec rmmod ipt_webstr >/dev/null",
      "exec rmmod xt_ipp2p >/dev/null",
      "exec rmmod ipt_mark >/dev/null",
      "exec rmmod xt_mac >/dev/null",
      "exec ifconfig ixp1:0 0.0.0.0",
      "rm /tmp/.fw_nat_aliases",
      "exec rmmod qca-nss-sfe >/dev/null",
      "exec wrtbwmon setup /tmp/bw.db",
  });
  // The stop still removes the qca-nss-sfe module with sfe at 0; only the message about a stopped
  // engine depends on the setting.
  EXPECT_EQ(trace_index("log info sfe 'shortcut forwarding engine successfully stopped"), -1)
      << "sfe is 0";
}

// Aliases are numbered over the words that are read, the same at every build, and a build
// removes the ones of the last build that it does not make again.
TEST_F(Firewall, OneToOneAliasesFollowTheList) {
  // The middle word has x where the outside address belongs, so it is skipped without using up a
  // number: a gets ixp1:0 and b gets ixp1:1, not ixp1:2.
  nvram_set(
      "forward_ip",
      "a:on:198.51.100.201>192.168.1.40 bad:on:x>192.168.1.41 b:on:198.51.100.202>192.168.1.42");
  start_firewall();
  expect_in_order({"exec ifconfig ixp1:0 198.51.100.201 netmask 255.255.255.255 up",
                   "exec ifconfig ixp1:1 198.51.100.202 netmask 255.255.255.255 up"});
  EXPECT_EQ(file("/tmp/.fw_nat_aliases"), "ixp1:0 198.51.100.201\nixp1:1 198.51.100.202\n");
  // With a gone, b moves from ixp1:1 to ixp1:0. The name ixp1:1 stands in the last build's list
  // but is not made again, so that one is cleared.
  nvram_set("forward_ip", "b:on:198.51.100.202>192.168.1.42");
  w->lines.clear();
  start_firewall();
  expect_in_order({"exec ifconfig ixp1:0 198.51.100.202 netmask 255.255.255.255 up",
                   "exec ifconfig ixp1:1 0.0.0.0"});
  // ixp1:0 is in the old list too, but it was made again in this build; clearing it would take
  // away the address that b has just received.
  EXPECT_EQ(trace_index("exec ifconfig ixp1:0 0.0.0.0"), -1);
  // Without a WAN address no alias is made, and none of the last build stays.
  nvram_set("wan_ipaddr", "0.0.0.0");
  w->lines.clear();
  start_firewall();
  EXPECT_NE(trace_index("exec ifconfig ixp1:0 0.0.0.0"), -1);
  EXPECT_FALSE(w->exists("/tmp/.fw_nat_aliases"));
}

// Untracked packets match no NEW rule and no translation: only a router that does no NAT at
// all gets the bypass, never a gateway whose WAN is down for now.
TEST_F(Firewall, ConntrackBypassOnlyWithoutGatewayMode) {
  const std::string add = "exec iptables -t raw -A PREROUTING -j NOTRACK";
  const std::string del = "exec iptables -t raw -D PREROUTING -j NOTRACK >/dev/null";
  // The factory mode is a gateway, and its WAN is down here. The DNS redirect gives the nat table
  // a rule that would stop matching if packets went untracked.
  nvram_set("wan_ipaddr", "0.0.0.0");
  nvram_set("dns_redirect", "1");
  std::string text = build();
  EXPECT_EQ(trace_index(add), -1);
  EXPECT_NE(trace_index(del), -1);
  EXPECT_TRUE(has_line(text, "-A PREROUTING -i br0 -p udp --dport 53 -j DNAT --to 192.168.1.1"));
  for (const char* mode : {"router", "ospf"}) {
    nvram_set("wk_mode", mode);
    w->lines.clear();
    build();
    EXPECT_NE(trace_index(add), -1) << mode;
  }
  // wk_mode is still "ospf" from the loop's last pass. Only sfe has changed, so it must be what
  // keeps the bypass out.
  nvram_set("sfe", "1");
  w->lines.clear();
  build();
  EXPECT_EQ(trace_index(add), -1) << "the fast path takes untracked traffic its own way";
  // A gateway with its WAN up removes it.
  nvram_unset("wk_mode");
  nvram_set("sfe", "0");
  nvram_set("wan_ipaddr", "198.51.100.100");
  w->lines.clear();
  build();
  EXPECT_EQ(trace_index(add), -1);
  EXPECT_NE(trace_index(del), -1);
}

TEST_F(Firewall, RefusedRuleFileIsReportedWithItsLine) {
  // Sets the answer of the faked command: status 2 and this output. The log is expected to quote
  // the output's first line, and the number 3 from its second line is used to look up the third
  // line of the rule file.
  w->on_command({"iptables-restore"}, 2,
                "iptables-restore v1.8.9 (legacy): invalid portrange (min > max)\n"
                "Error occurred at line: 3\n"
                "Try `iptables-restore -h' or 'iptables-restore --help' for more information.\n");
  // Run as a program rather than by a direct call, so that the error output can be checked as well
  // as the log.
  result r = run_program({"service", "firewall", "start"});
  EXPECT_TRUE(
      logged("iptables-restore refused the rules (status 2), the old ones stay: "
             "iptables-restore v1.8.9 (legacy): invalid portrange (min > max)"));
  EXPECT_TRUE(logged("line 3: :OUTPUT ACCEPT [0:0]"));
  EXPECT_NE(r.err.find("firewall: line 3: :OUTPUT ACCEPT [0:0]"), std::string::npos) << r.err;
  // The build goes on: the rest of the router still gets its hooks and forwarding.
  EXPECT_NE(trace_index("sys /proc/sys/net/ipv4/ip_forward 1"), -1);
  w->on_command({"iptables-restore"}, 0);
  w->lines.clear();
  // The log is kept apart from the trace, and the first run's message would still be found in it.
  w->log.clear();
  run_program({"service", "firewall", "start"});
  EXPECT_FALSE(logged("refused"));
}

TEST_F(Firewall, LockWaitsForAHolderThenGoesOn) {
  // Another process holds the lock (flock on the sandbox's lock file).
  int held = ::open((root + "/tmp/.fw_lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  start_firewall();
  EXPECT_TRUE(logged("the firewall lock was not free within 10 s: going on without it"));
  // Time is the world's own clock, which the wait moves forward. The upper bound leaves 200 ms for
  // the last step of the wait, and both bounds count on a clock that starts near zero.
  EXPECT_GE(w->clock_ms, 10000u);
  EXPECT_LT(w->clock_ms, 10200u);
  EXPECT_NE(trace_index("exec iptables-restore"), -1);
  // Released by the holder: the next build takes it at once and lets go of it at the end.
  ::close(held);
  w->log.clear();
  uint64_t before = w->clock_ms;
  start_firewall();
  EXPECT_FALSE(logged("lock"));
  // Exact equality holds only if the build did not wait at all for the free lock.
  EXPECT_EQ(w->clock_ms, before);
  // Had the build kept its descriptor open, its flock would refuse this one, so getting the lock
  // proves the release.
  int probe = file_lock("/tmp/.fw_lock", 0);
  EXPECT_GE(probe, 0) << "the build released the lock";
  file_unlock(probe);
  EXPECT_TRUE(w->exists("/tmp/.fw_lock")) << "the lock file stays; removing it would let two in";
}

TEST_F(Firewall, UnfitSettingsNeverBecomeRules) {
  // With the filter off, the management ports are closed one by one, so an unusable port number
  // would go straight into a rule.
  nvram_set("filter", "off");
  nvram_set("http_wanport", "");
  nvram_set("sshd_port", "0");
  std::string text = build();
  // Closing an empty port would void the whole file.
  EXPECT_EQ(text.find("--dport  -j"), std::string::npos);
  EXPECT_EQ(text.find("--dport 0 "), std::string::npos);
  EXPECT_TRUE(has_line(text, "-A INPUT -p tcp -i ixp1 --dport 80 -j DROP"));
  EXPECT_TRUE(has_line(text, "-A INPUT -p tcp -i ixp1 --dport 23 -j DROP"));
  // The order of the words tells the rules apart: the web and telnet rules above have "-p tcp -i
  // ixp1", the SSH rule has "-i ixp1 -p tcp". None of the second form means that port 0 gave no
  // SSH rule; with port 22 it appears below.
  EXPECT_EQ(lines_with(text, "-A INPUT -i ixp1 -p tcp --dport").size(), 0u);
  nvram_set("sshd_port", "22");
  nvram_set("http_wanport", "8080");
  text = build();
  EXPECT_TRUE(has_line(text, "-A INPUT -p tcp -i ixp1 --dport 8080 -j DROP"));
  EXPECT_TRUE(has_line(text, "-A INPUT -i ixp1 -p tcp --dport 22 -j DROP"));

  // Line breaks, blanks and quotes in values: each such word is left out and logged, the
  // rest of the firewall stands.
  nvram_set("filter", "on");
  // Copied as it stands, the line break would start a new line in the rule file, and
  // iptables-restore would read "-A INPUT -j ACCEPT" as a rule of its own. The good word b in the
  // same setting must still give its rule for port 81.
  nvram_set("forward_spec",
            "a:on:tcp:80\n-A INPUT -j ACCEPT>192.168.1.5:80 b:on:tcp:81>192.168.1.6:81");
  nvram_set("forward_port", "c:on:tcp:1000:2000>192.168.1.7\" d:on:tcp:3000:3001>192.168.1.8");
  nvram_set("forward_port0", "5000>192.168.1.10:6000,tcp\n-A INPUT -j ACCEPT,on");
  nvram_set("upnp_enable", "1");
  nvram_set("lan_ifname", "br0 -j ACCEPT");
  nvram_set("no_route_if", "eth9/x eth8");
  nvram_set("dmz_enable", "1");
  nvram_set("dmz_ipaddr", "50 -j ACCEPT");
  nvram_set("remote_management", "1");
  nvram_set("http_wanport", "80 -j");
  text = build();
  EXPECT_EQ(text.find("-A INPUT -j ACCEPT"), std::string::npos);
  // Catches a value pasted into the middle of a rule: "br0 -j ACCEPT" as an interface would leave
  // the jump followed by the rule's further options.
  EXPECT_EQ(text.find("-j ACCEPT -"), std::string::npos);
  EXPECT_EQ(text.find('"'), std::string::npos);
  EXPECT_EQ(text.find("eth9"), std::string::npos);
  EXPECT_TRUE(has_line(text,
                       "-A PREROUTING -p tcp -m tcp -d 198.51.100.100 --dport 81 -j DNAT "
                       "--to-destination 192.168.1.6:81"));
  EXPECT_TRUE(has_line(text,
                       "-A PREROUTING -p tcp -d 198.51.100.100 --dport 3000:3001 -j DNAT "
                       "--to-destination 192.168.1.8"));
  EXPECT_TRUE(has_line(text, "-A INPUT -p udp -i eth8 --dport 520 -j DROP"));
  EXPECT_EQ(text.find("DNAT --to-destination 192.168.1.50"), std::string::npos) << "no DMZ";
  EXPECT_EQ(text.find("--dport 80 -j DNAT --to-destination 192.168.1.1"), std::string::npos);
  // Each refused setting has to be named in the log, so that a missing rule can be traced back to
  // its cause.
  for (const char* key : {"forward_spec", "forward_port", "forward_port0", "lan_ifname",
                          "no_route_if", "dmz_ipaddr", "http_wanport"})
    EXPECT_TRUE(logged(key)) << key;
  EXPECT_TRUE(has_line(text, "-A INPUT -j DROP"));
  expect_both_backends_take(text);
}

TEST_F(Firewall, TransparentProxyLeavesForgedRouterTrafficToInput) {
  nvram_set("privoxy_enable", "1");
  nvram_set("privoxy_transp_enable", "1");
  nvram_set("privoxy_transp_exclude", "192.168.1.9");
  std::string text = build();
  // Takes the nat table alone, from its header to the first COMMIT after it, because the filter
  // table's own DROP rules would spoil the next check.
  std::string nat = text.substr(text.find("*nat"));
  nat = nat.substr(0, nat.find("COMMIT"));
  EXPECT_EQ(nat.find("DROP"), std::string::npos) << "the nat table takes no DROP";
  // A packet with the router's address as both source and destination is only sent past the
  // redirect here. The INPUT rule checked below drops it, except on lo, where the router's real
  // traffic to itself arrives.
  EXPECT_TRUE(
      has_line(nat, "-A PREROUTING -p tcp -s 192.168.1.1 -d 192.168.1.1 --dport 80 -j RETURN"));
  EXPECT_TRUE(has_line(nat, "-A PREROUTING -p tcp -s 192.168.1.9 --dport 80 -j ACCEPT"));
  EXPECT_TRUE(has_line(nat,
                       "-A PREROUTING -p tcp ! -d 198.51.100.100 --dport 80 -j DNAT --to "
                       "192.168.1.1:8118"));
  EXPECT_TRUE(
      has_line(text, "-I INPUT ! -i lo -p tcp -s 192.168.1.1 -d 192.168.1.1 --dport 80 -j DROP"));
  expect_both_backends_take(text);
}

TEST_F(Firewall, ForwardsToTheRouterTheDmzAndUpnp) {
  nvram_set("dmz_enable", "1");
  nvram_set("dmz_ipaddr", "50");
  nvram_set("forward_port", "x:off:both:7000:7010>50 y:off:tcp:8000:8010>51");
  // The target is the router itself, so after translation the packet goes through INPUT and not
  // FORWARD. The opening therefore names port 22, the port after translation, and not 2000.
  nvram_set("forward_spec", "self:on:tcp:2000>192.168.1.1:22");
  nvram_set("upnp_enable", "1");
  nvram_set("forward_port0", "6000-6001>10.20.30.40:7000,both,on,game");
  nvram_set("forward_port7", "6100>10.20.30.41:7100,udp,off,old");
  std::string text = build();
  // A closed range to the DMZ host stays open to it; others are closed.
  EXPECT_EQ(text.find("192.168.1.50 --dport 7000:7010"), std::string::npos);
  EXPECT_TRUE(
      has_line(text, "-A FORWARD -i ixp1 -p tcp -m tcp -d 192.168.1.51 --dport 8000:8010 -j DROP"));
  EXPECT_TRUE(
      has_line(text, "-A PREROUTING -d 198.51.100.100 -j DNAT --to-destination 192.168.1.50"));
  EXPECT_TRUE(has_line(text, "-A FORWARD -o br0 -d 192.168.1.50 -j ACCEPT"));
  EXPECT_TRUE(has_line(text, "-I INPUT -i ixp1 -p tcp -m tcp -d 192.168.1.1 --dport 22 -j ACCEPT"));
  // UPnP hosts are always in the LAN's /24, whatever address the client gave.
  EXPECT_TRUE(has_line(text,
                       "-A upnp -i ixp1 -p tcp -d 198.51.100.100 --dport 6000 -j DNAT "
                       "--to-destination 192.168.1.40:7000"));
  // The filter table sees the packet after the nat table has changed it, so this rule names the
  // inner host and port 7000 instead of the WAN address and 6000.
  EXPECT_TRUE(
      has_line(text, "-A upnp -i ixp1 -p udp -m udp -d 192.168.1.40 --dport 7000 -j ACCEPT"));
  EXPECT_EQ(text.find("--to-destination 192.168.1.41"), std::string::npos);
  EXPECT_TRUE(has_line(text, "-A upnp -i ixp1 -p udp -m udp -d 192.168.1.41 --dport 7100 -j DROP"));
  expect_both_backends_take(text);
}

TEST_F(Firewall, FilterOffAndWanDownShapes) {
  nvram_set("filter", "off");
  std::string text = build();
  // Cuts off what comes before the filter table, as other tables may hold chains and jumps of the
  // same names.
  std::string filter = text.substr(text.find("*filter"));
  EXPECT_EQ(lines_with(filter, "-A INPUT").size(), 5u) << "only the management ports";
  EXPECT_FALSE(has_line(filter, "-A FORWARD -j DROP"));
  EXPECT_TRUE(has_line(filter, "-A FORWARD -j upnp"));
  EXPECT_TRUE(has_line(filter, "-A FORWARD -j lan2wan"));

  nvram_set("filter", "on");
  nvram_set("wan_ipaddr", "0.0.0.0");
  // Isolation is tested on an interface that exists and is not bridged, so it gets INPUT rules
  // under its own name.
  nvram_set("eth2_isolation", "1");
  nvram_set("eth2_bridged", "0");
  w->add_iface("eth2");
  text = build();
  filter = text.substr(text.find("*filter"));
  EXPECT_EQ(filter.find("-j upnp"), std::string::npos);
  EXPECT_EQ(filter.find("-j lan2wan"), std::string::npos) << "declared, not jumped to";
  EXPECT_EQ(lines_with(filter, "-A FORWARD").size(), 0u);
  EXPECT_EQ(lines_with(filter, "-A INPUT").size(), 5u) << filter;
  // The pair works together: with the DROP first, new connections from eth2 to the router are
  // refused, while packets of known connections reach the ACCEPT.
  EXPECT_TRUE(has_line(filter, "-A INPUT -i eth2 -m state --state NEW -j DROP"));
  EXPECT_TRUE(has_line(filter, "-A INPUT -i eth2 -j ACCEPT"));
}

TEST_F(Firewall, PptpWanTakesItsTunnelOnThePortUnderTheSession) {
  // The session runs on ppp0, but the packets that carry it come in on ixp1, so protocol 47 needs
  // an opening on both. The one on ixp1 is limited to the server's address.
  nvram_set("wan_proto", "pptp");
  nvram_set("pptp_ifname", "ixp1");
  nvram_set("pptp_server_ip", "203.0.113.20");
  nvram_set("pptp_get_ip", "192.0.2.100");
  nvram_set("pppd_pppifname", "ppp0");
  w->add_iface("ppp0").flags = 0x1043;
  std::string filter = build();
  filter = filter.substr(filter.find("*filter"));
  EXPECT_TRUE(has_line(filter, "-A INPUT -i ppp0 -p 47 -j ACCEPT")) << filter;
  EXPECT_TRUE(has_line(filter, "-A INPUT -i ixp1 -s 203.0.113.20 -p 47 -j ACCEPT"))
      << "the server's GRE arrives on the port, not on ppp0";
  // The address is not cut back to its valid beginning: with a bad value the rule for the server
  // is left out altogether.
  nvram_set("pptp_server_ip", "203.0.113.20 -j DROP");
  filter = build();
  EXPECT_EQ(filter.find("-s 203.0.113.20"), std::string::npos);
}

}  // namespace
