// The access-restriction chains: the clients a rule picks and its verdict, the service chain's
// services, networks, web hosts and telemetry blocks, the port triggers, and the forms only
// the board's patched kernel takes, which are written only where iptables knows them.
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "firewall/internal.h"
#include "tests/unit/firewall/firewall_fixture.h"

namespace {

// Builds the firewall's rule file from nvram settings and compares the restriction and trigger
// chains line by line with what those settings should give. The build tests store their settings,
// and script iptables' answers where needed, before build(), then check the returned text, the log
// and the command trace. Rule N fills grp_N, which picks clients, and advgrp_N, which holds its
// services, networks and web matches. Two tests share set_rules(), so the same settings are seen
// with and without the patched matches; the last one runs a service command instead of a build.
class Restrictions : public FirewallTest {
 protected:
  // iptables' help for a match, as the board's patched build prints it.
  void patched_iptables() {
    // The option names in these help texts decide which form a rule takes, so they have to be
    // scripted before build() runs.
    w->on_command({"iptables", "-m", "mac", "--help"}, 0,
                  "mac match options:\n[!] --mac-source XX\n[!] --mac-destination XX\n");
    w->on_command({"iptables", "-m", "webstr", "--help"}, 0, "--host --url --content\n");
    w->on_command({"iptables", "-m", "ipp2p", "--help"}, 0, "--edk --bit --gnu\n");
    w->on_command({"iptables", "-m", "ndpi", "--help"}, 0, "--proto --risk\n");
  }
  // Rule 1 drops its clients outright, rule 2 filters services and web hosts, rule 14 has the
  // filter state but nothing to filter by, rule 4 has another state and rule 5 has none. Rule 1
  // mixes good and bad entries in its lists, so the lines show which were kept.
  void set_rules() {
    nvram_set("filter_rule1", "$STAT:1$NAME:kids$IF:Any$$");
    nvram_set("filter_mac_grp1", "aa:bb:cc:dd:ee:0f bogus");
    // A range is split into aligned blocks: 10-20 becomes 10/31 (10 and 11), 12/30 (12 to 15),
    // 16/30 (16 to 19) and 20/32. The entries 0 and 0-0 give no line, 300 does not fit an octet
    // and is logged, and a range of full addresses works like a short one.
    nvram_set("filter_ip_grp1", "5 10-20 0 0-0 300 192.168.1.30-192.168.1.31");
    // "both" gives a tcp and a udp line, and the reversed 100:90 is written as 90:100. The
    // disabled entry and the one ending at 99999, past the last port 65535, give no line.
    nvram_set("filter_dport_grp1", "tcp:6000:6010 both:100:90 disable:1:2 udp:1:99999");
    nvram_set("filter_rule2", "$STAT:2$NAME:work$IF:eth1 eth2$$");
    nvram_set("filter_ip_grp2", "7");
    // DNS gives a tcp and a udp line for port 53, ICMP a line without a port, and the unknown name
    // no line.
    nvram_set("filter_port_grp2", "HTTP<&nbsp;>DNS<&nbsp;>ICMP<&nbsp;>nosuch<&nbsp;>");
    nvram_set("filter_web_host2",
              "example.com<&nbsp;>https://news.example.org<&nbsp;>bad\"host<&nbsp;>last.example");
    nvram_set("filter_web_url2", "/ads/<&nbsp;>");
    nvram_set("filter_rule14", "$STAT:2$$");
    nvram_set("filter_ip_grp14", "9");
    nvram_set("filter_rule4", "$STAT:3$$");
    nvram_set("filter_ip_grp4", "4");
    nvram_set("filter_rule5", "$NAME:nostat$$");
    nvram_set("filter_ip_grp5", "5");
  }
};

TEST_F(Restrictions, ClientsAndServicesOnAStockKernel) {
  set_rules();
  std::string text = build();
  expect_golden("firewall/restrictions", text);
  // Debian's iptables knows neither the destination MAC nor webstr: the file stays loadable.
  expect_both_backends_take(text);
  EXPECT_FALSE(logged("refused the rules"));
  // Addresses come in pairs, -s and -d, so traffic to the client is dropped as well as traffic
  // from it. The blank that ends the prefix keeps the lines of grp_14 out of this list.
  EXPECT_EQ(lines_with(text, "-A grp_1 "),
            (std::vector<std::string>{
                "-A grp_1 -m mac --mac-source AA:BB:CC:DD:EE:0F -j DROP",
                "-A grp_1 -s 192.168.1.5 -j DROP",
                "-A grp_1 -d 192.168.1.5 -j DROP",
                "-A grp_1 -s 192.168.1.10/31 -j DROP",
                "-A grp_1 -d 192.168.1.10/31 -j DROP",
                "-A grp_1 -s 192.168.1.12/30 -j DROP",
                "-A grp_1 -d 192.168.1.12/30 -j DROP",
                "-A grp_1 -s 192.168.1.16/30 -j DROP",
                "-A grp_1 -d 192.168.1.16/30 -j DROP",
                "-A grp_1 -s 192.168.1.20/32 -j DROP",
                "-A grp_1 -d 192.168.1.20/32 -j DROP",
                "-A grp_1 -s 192.168.1.30/31 -j DROP",
                "-A grp_1 -d 192.168.1.30/31 -j DROP",
                "-A grp_1 -p tcp --dport 6000:6010 -j DROP",
                "-A grp_1 -p tcp --dport 90:100 -j DROP",
                "-A grp_1 -p udp --dport 90:100 -j DROP",
            }));
  EXPECT_TRUE(logged("filter_mac_grp1 holds no MAC address (\"bogus\")"));
  EXPECT_TRUE(logged("filter_ip_grp1 holds no host number (\"300\")"));
  // Two interfaces times two directions make four lines. They jump to advgrp_2 instead of
  // dropping, because the verdict depends on the service.
  EXPECT_EQ(lines_with(text, "-A grp_2"),
            (std::vector<std::string>{"-A grp_2 -i eth1 -s 192.168.1.7 -j advgrp_2",
                                      "-A grp_2 -i eth2 -s 192.168.1.7 -j advgrp_2",
                                      "-A grp_2 -i eth1 -d 192.168.1.7 -j advgrp_2",
                                      "-A grp_2 -i eth2 -d 192.168.1.7 -j advgrp_2"}));
  // iptables accepts tcp-reset only in a rule with -p tcp, so the web lines name that protocol.
  const char* reject = "-j REJECT --reject-with tcp-reset";
  EXPECT_EQ(
      lines_with(text, "-A advgrp_2"),
      (std::vector<std::string>{
          "-A advgrp_2 -p tcp --dport 80 -j DROP",
          "-A advgrp_2 -p tcp --dport 53 -j DROP",
          "-A advgrp_2 -p udp --dport 53 -j DROP",
          "-A advgrp_2 -p icmp -j DROP",
          std::string("-A advgrp_2 -p tcp -m string --string \"example.com\" --algo bm --from 1 "
                      "--to 600 ") +
              reject,
          std::string("-A advgrp_2 -p tcp -m string --string \"news.example.org\" --algo bm "
                      "--from 1 --to 600 ") +
              reject,
          std::string("-A advgrp_2 -p tcp -m string --string \"/ads/\" --algo bm --from 1 --to "
                      "600 ") +
              reject,
      }));
  EXPECT_TRUE(logged("filter_web_host2 holds no host name"));
  // Rule 14 drops in filter mode too; other states and a missing state give nothing.
  EXPECT_TRUE(has_line(text, "-A grp_14 -s 192.168.1.9 -j DROP"));
  EXPECT_TRUE(lines_with(text, "-A grp_4").empty());
  EXPECT_TRUE(lines_with(text, "-A grp_5").empty());
  // With restrictions, established traffic meets lan2wan before it is accepted.
  EXPECT_LT(text.find("-A FORWARD -j lan2wan"),
            text.find("-A FORWARD -m state --state RELATED,ESTABLISHED"));
  // Each module list is loaded once per build.
  EXPECT_EQ(w->trace_of("exec insmod ipt_webstr").size(), 1u);
}

TEST_F(Restrictions, PatchedKernelFormsWhereIptablesKnowsThem) {
  patched_iptables();
  set_rules();
  nvram_set("filter_rule3", "$STAT:2$$");
  nvram_set("filter_mac_grp3", "00:11:22:33:44:55");
  nvram_set("filter_p2p_grp3", "1");
  nvram_set("filter_port_grp3",
            "BitTorrent<&nbsp;>youtube<&nbsp;>facebook<&nbsp;>tls-expired<&nbsp;>"
            "windows-telemetry<&nbsp;>ubnt-telemetry");
  std::string text = build();
  EXPECT_TRUE(has_line(text, "-A grp_1 -m mac --mac-destination AA:BB:CC:DD:EE:0F -j DROP"));
  EXPECT_TRUE(has_line(text,
                       "-A advgrp_2 -p tcp -m webstr --host "
                       "\"example.com<&nbsp;>https://news.example.org<&nbsp;>last.example\" -j "
                       "REJECT --reject-with tcp-reset"));
  EXPECT_TRUE(has_line(text,
                       "-A advgrp_2 -p tcp -m webstr --url \"/ads/<&nbsp;>\" -j REJECT "
                       "--reject-with tcp-reset"));
  // These are the first build's lines; the checks after the second build must use the new text
  // instead.
  std::vector<std::string> adv = lines_with(text, "-A advgrp_3");
  auto has = [&](const std::string& l) {
    for (const std::string& a : adv)
      if (a == l) return true;
    return false;
  };
  // Protocol names are joined into one --proto list. tls-expired is a condition of tls, not a
  // protocol, so it gets a line of its own with --risk.
  EXPECT_TRUE(has("-A advgrp_3 -m ndpi --proto youtube,facebook -j DROP"));
  EXPECT_TRUE(has("-A advgrp_3 -m ndpi --proto tls --risk 9 -j DROP"));
  EXPECT_TRUE(has("-A advgrp_3 -d 13.68.31.193/32 -j DROP"));
  // filter_p2p_grp3 brings in P2P matches that the service list does not name, such as --xdcc here
  // and gnutella below.
  EXPECT_EQ(lines_with(text, "-A advgrp_3 -m ipp2p").size(), 12u);
  EXPECT_TRUE(has("-A advgrp_3 -m ipp2p --xdcc -j DROP"));
  EXPECT_TRUE(has("-A advgrp_3 -m ndpi --proto gnutella -j DROP"));
  EXPECT_EQ(get("dnsmasq_ms_telemetry"), "1");
  EXPECT_EQ(get("dnsmasq_ubnt_telemetry"), "1");
  // get() gives "<unset>" for a missing setting, so "0" is a stored value.
  EXPECT_EQ(get("dnsmasq_telemetry"), "0");
  // A rule without telemetry leaves the DNS blocks off at the next build.
  nvram_set("filter_port_grp3", "bittorrent");
  text = build();
  EXPECT_TRUE(has_line(text, "-A advgrp_3 -m ipp2p --bit -j DROP"));
  EXPECT_TRUE(has_line(text, "-A advgrp_3 -m ndpi --proto bittorrent -j DROP"));
  EXPECT_EQ(get("dnsmasq_ms_telemetry"), "0");
  EXPECT_EQ(get("dnsmasq_ubnt_telemetry"), "0");
}

TEST_F(Restrictions, OwnServiceDefinitionsAndHostileValues) {
  // The three digits give the length of the value after them: 004 for game, 009 for 3000:3010. Of
  // the four definitions only game is usable: one has rule text in its port, one has no port, and
  // one claims 99 characters for a five-letter name.
  nvram_set("filter_services",
            "$NAME:004:game$PROT:004:both$PORT:009:3000:3010<&nbsp;>"
            "$NAME:003:bad$PROT:003:tcp$PORT:011:80 -j ACCEPT<&nbsp;>"
            "$NAME:009:truncated$PROT:003:tcp<&nbsp;>$NAME:099:short");
  nvram_set("filter_rule1", "$STAT:2$IF:eth1 --jump$$");
  // An entry is taken whole or not at all: "5;reboot" is not read as host 5, so only host 6 gets
  // lines.
  nvram_set("filter_ip_grp1", "5;reboot 6");
  nvram_set("filter_port_grp1", "game<&nbsp;>bad<&nbsp;>truncated<&nbsp;>");
  // Neither URL part gives a line: one holds a blank, the other a quote.
  nvram_set("filter_web_url1", "/a b<&nbsp;>/ok\"x<&nbsp;>");
  std::string text = build();
  EXPECT_EQ(lines_with(text, "-A advgrp_1"),
            (std::vector<std::string>{"-A advgrp_1 -p tcp --dport 3000:3010 -j DROP",
                                      "-A advgrp_1 -p udp --dport 3000:3010 -j DROP"}));
  EXPECT_EQ(lines_with(text, "-A grp_1 "),
            (std::vector<std::string>{"-A grp_1 -i eth1 -s 192.168.1.6 -j advgrp_1",
                                      "-A grp_1 -i eth1 -d 192.168.1.6 -j advgrp_1"}));
  EXPECT_TRUE(logged("filter_services holds no service definition"));
  EXPECT_TRUE(logged("filter_rule1 holds no interface name (\"--jump\")"));
  EXPECT_TRUE(logged("filter_web_url1 holds no URL part"));
  expect_both_backends_take(text);
}

TEST_F(Restrictions, PortTriggers) {
  // The fields are name, state, protocol, the outgoing range and the range to open. Only a and b
  // give lines: c is off, d is neither tcp nor udp, e lacks a number and f ends in a letter.
  nvram_set("port_trigger",
            "a:on:tcp:6000:6010:7000:7010 b:on:both:100:90:7:5 c:off:udp:1:2:3:4 "
            "d:on:icmp:1:2:3:4 e:on:tcp:1:2:3 f:on:udp:1:2:3:x");
  std::string text = build();
  // Both of b's ranges are put in order, 100:90 to 90-100 and 7:5 to 5-7. It needs two lines
  // because --dport needs one protocol, yet both carry --trigger-proto all.
  EXPECT_EQ(lines_with(text, "-A trigger_out"),
            (std::vector<std::string>{
                "-A trigger_out -p tcp -m tcp --dport 6000:6010 -j TRIGGER --trigger-type out "
                "--trigger-proto tcp --trigger-match 6000-6010 --trigger-relate 7000-7010",
                "-A trigger_out -p tcp --dport 90:100 -j TRIGGER --trigger-type out "
                "--trigger-proto all --trigger-match 90-100 --trigger-relate 5-7",
                "-A trigger_out -p udp --dport 90:100 -j TRIGGER --trigger-type out "
                "--trigger-proto all --trigger-match 90-100 --trigger-relate 5-7",
            }));
}

TEST_F(Restrictions, NdpiNameCheck) {
  // Makes iptables refuse this one name, as it would a protocol nDPI does not know.
  w->on_command({"iptables", "-A", "testchain", "-m", "ndpi", "--proto", "tiktok"}, 2);
  result r = run_program({"service", "test_ndpi", "start"});
  // A refused name is reported on standard error but does not fail the command.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "error in tiktok\n");
  EXPECT_EQ(w->trace_of("exec iptables -N").size(), 1u);
  // iptables deletes only an empty chain, so the trial rules have to be taken out before -X. One
  // chain serves the whole run.
  EXPECT_EQ(w->lines.back(), "exec iptables -X testchain");
  EXPECT_FALSE(w->trace_of("exec iptables -D testchain -m ndpi --proto youtube").empty());
}

}  // namespace
