// The whole rule file for the settings profiles that matter, against its golden copy and
// against both of Debian's iptables backends; and the parts of the skeleton that depend on the
// log settings and on features only the board's patched kernel has.
#include <string>
#include <utility>
#include <vector>

#include "firewall/firewall.h"
#include "tests/unit/firewall/firewall_fixture.h"

namespace {

using settings = std::vector<std::pair<const char*, const char*>>;

// Builds complete rule files from groups of settings and checks them as a whole, by golden copy
// and by loading, or by single lines where stock iptables cannot load them. Settings go into the
// store before build(), which turns them into the text that the checks read. The profile test
// starts from a new sandbox for each profile; the other tests build again on the same store, so a
// setting stays in force until it is overwritten.
class RuleFile : public FirewallTest {
 protected:
  void apply(const settings& s) {
    for (const auto& [k, v] : s) nvram_set(k, v);
  }
};

TEST_F(RuleFile, ProfilesMatchTheirGoldenFilesAndLoad) {
  struct profile {
    const char* name;
    settings s;
    bool routed;  // the board has an extra routed port and the guest bridge
  } profiles[] = {
      {"factory", {}, false},
      {"wan_down", {{"wan_ipaddr", "0.0.0.0"}, {"dns_redirect", "1"}}, false},
      {"dmz", {{"dmz_enable", "1"}, {"dmz_ipaddr", "50"}}, false},
      {"port_forwards",
       {{"forward_spec",
         "web:on:tcp:8080>192.168.1.50:80 dns:on:both:53>192.168.1.53:53 "
         "ssh:off:tcp:2222>192.168.1.60:22 rdp:on:tcp:3389>192.168.1.70:3389>203.0.113.0/24 "
         "vpn:on:udp:1194>192.168.1.1:1194"},
        {"forward_port",
         "games:on:both:27000:27015>70 media:off:tcp:6000:6010>192.168.1.80 "
         "sip:on:udp:5060:5070>192.168.1.90"}},
       false},
      {"remote_management",
       {{"remote_management", "1"},
        {"remote_ip_any", "0"},
        {"remote_ip", "198.51.100.10 20"},
        {"remote_mgt_ssh", "1"},
        {"sshd_enable", "1"},
        {"sshd_wanport", "2222"},
        {"sshd_port", "22"},
        {"limit_ssh", "1"}},
       false},
      {"one_to_one",
       {{"forward_ip", "cam:on:198.51.100.201>192.168.1.40 nas:off:198.51.100.202>192.168.1.41"}},
       false},
      {"routed_and_guest",
       {{"eth2_bridged", "0"},
        {"eth2_ipaddr", "10.0.2.1"},
        {"eth2_netmask", "255.255.255.0"},
        {"eth2_isolation", "1"},
        {"wl0_br1_enable", "1"},
        {"br1_ipaddr", "192.168.2.1"},
        {"br1_netmask", "255.255.255.0"},
        {"br1_nat", "1"},
        {"bridges", "br1>STP>32768>1500"},
        {"no_firewall_if", "eth3"}},
       true},
      {"log_targets",
       {{"log_enable", "1"},
        {"log_level", "2"},
        {"log_accepted", "1"},
        {"log_dropped", "1"},
        {"log_rejected", "1"},
        {"filter_invalid", "1"},
        {"limit_ssh", "1"}},
       false},
  };
  for (const profile& p : profiles) {
    SCOPED_TRACE(p.name);
    // Each profile needs an empty store and a new world, or dmz_enable, for one, would still be on
    // in the profiles after it. TearDown() comes first because SetUp() overwrites root, and the
    // old directory could then no longer be removed.
    TearDown();
    SetUp();
    apply(p.s);
    // The interfaces and the bridge's kernel file must be there before build() runs, since the
    // settings of this profile name them.
    if (p.routed) {
      w->add_iface("eth2");
      w->add_iface("eth3");
      w->add_iface("br1").bridge = true;
      put("/sys/class/net/br1/bridge/stp_state", "0");
    }
    std::string text = build();
    ASSERT_FALSE(text.empty());
    // The golden copy shows any change in the text; the loading check after it shows whether
    // iptables takes that text, which a golden copy alone cannot tell.
    expect_golden(std::string("firewall/") + p.name, text);
    expect_both_backends_take(text);
    EXPECT_FALSE(logged("refused the rules"));
    EXPECT_FALSE(logged("left out"));
  }
}

TEST_F(RuleFile, VerdictTargetsAndLoggingChainsFollowTheLogSettings) {
  // Logging needs log_enable at 1 and a level above 0. Level 1 logs drops and rejects, level 2 and
  // up accepts too, and a negative level counts as 0.
  struct row {
    const char* enable;
    const char* level;
    const char *drop, *accept, *reject;
  } rows[] = {
      {"0", "2", "DROP", "ACCEPT", "REJECT --reject-with tcp-reset"},
      {"1", "0", "DROP", "ACCEPT", "REJECT --reject-with tcp-reset"},
      {"1", "-1", "DROP", "ACCEPT", "REJECT --reject-with tcp-reset"},
      {"1", "1", "logdrop", "ACCEPT", "logreject"},
      {"1", "2", "logdrop", "logaccept", "logreject"},
      {"1", "7", "logdrop", "logaccept", "logreject"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.enable) + "/" + r.level);
    nvram_set("log_enable", r.enable);
    nvram_set("log_level", r.level);
    std::string text = build();
    EXPECT_STREQ(drop_target(), r.drop);
    EXPECT_STREQ(accept_target(), r.accept);
    EXPECT_STREQ(reject_target(), r.reject);
    // The expected drop target tells whether the chains exist. The accept target would not do: at
    // level 1 it is still plain ACCEPT, though the logaccept chain is written.
    const bool chains = std::string(r.drop) == "logdrop";
    EXPECT_EQ(has_line(text, ":logdrop - [0:0]"), chains);
    EXPECT_EQ(has_line(text, "-A logdrop -j DROP"), chains);
    EXPECT_EQ(has_line(text, "-A logaccept -j ACCEPT"), chains);
    EXPECT_EQ(has_line(text, "-A logreject -p tcp -j REJECT --reject-with tcp-reset"), chains);
    // No rule names a chain that is not there.
    if (!chains) {
      EXPECT_EQ(text.find("log"), std::string::npos);
    }
    EXPECT_TRUE(has_line(text, std::string("-A INPUT -j ") + r.drop));
  }
}

// The groups are written even when no rule is set. The filter command inserts a jump to grp_N
// between builds, and iptables refuses a jump to a chain that does not exist.
TEST_F(RuleFile, BruteForceChainOnlyWithALimitAndTwentyGroupsAlways) {
  std::string text = build();
  EXPECT_EQ(text.find("logbrute"), std::string::npos);
  // The colon ties the prefix to chain declarations, and advgrp_ chains do not match it.
  EXPECT_EQ(lines_with(text, ":grp_").size(), 20u);
  EXPECT_EQ(lines_with(text, ":advgrp_").size(), 20u);
  // A limit on one service is enough to bring in the chain.
  nvram_set("limit_telnet", "1");
  text = build();
  EXPECT_TRUE(has_line(text, ":logbrute - [0:0]"));
  EXPECT_TRUE(has_line(text, "-A logbrute -j DROP"));
  EXPECT_EQ(text.find("BRUTEFORCE] : "), std::string::npos) << "logged only with log_dropped";
}

// Matches and targets that only the board's patched kernel has are written as the features
// ask; Debian's iptables refuses them, so they are checked by their text.
TEST_F(RuleFile, PatchedKernelFeaturesAreWrittenByText) {
  nvram_set("block_java", "1");
  nvram_set("block_proxy", "1");
  nvram_set("privoxy_enable", "1");
  nvram_set("wshaper_enable", "1");
  nvram_set("port_trigger", "irc:on:tcp:6660:6669:113:113");
  std::string text = build();
  EXPECT_TRUE(has_line(text,
                       "-A FORWARD -i br0 -o ixp1 -p tcp -m webstr --content 9 -j REJECT "
                       "--reject-with tcp-reset"));
  // Privoxy answers clients from local port 8118, so its replies pass OUTPUT and not FORWARD; this
  // line hands them to the shaper's IMQ device.
  EXPECT_TRUE(has_line(text, "-I OUTPUT -p tcp --sport 8118 -j IMQ --todev 0"));
  // A trigger works in three places: trigger_out notes the outgoing connection, while the dnat and
  // in hooks let the related incoming one through to the client.
  EXPECT_TRUE(has_line(text, "-A PREROUTING -d 198.51.100.100 -j TRIGGER --trigger-type dnat"));
  EXPECT_TRUE(has_line(text, "-A FORWARD -i ixp1 -o br0 -j TRIGGER --trigger-type in"));
  EXPECT_FALSE(w->trace_of("exec insmod ipt_webstr").empty());
  // Without a port trigger in force there is nothing for the hooks to do.
  nvram_set("port_trigger", "irc:off:tcp:6660:6669:113:113");
  text = build();
  // The search is case-sensitive, so it finds the target and not the trigger_out chain. The jump
  // to that chain stays, and an empty chain just returns to FORWARD.
  EXPECT_EQ(text.find("TRIGGER"), std::string::npos);
  EXPECT_TRUE(has_line(text, "-A FORWARD -i br0 -j trigger_out"));
}

TEST_F(RuleFile, MobileWanAndWanPriorityMarkTheWanInMangle) {
  nvram_set("wan_proto", "3g");
  nvram_set("wan_iface", "ppp0");
  nvram_set("pppd_pppifname", "ppp0");
  nvram_set("wan_priority", "1");
  nvram_set("filter_tos", "1");
  // Egress maps exist only on VLAN devices, and this entry presents ppp0 as one.
  put("/proc/net/vlan/ppp0", "");
  std::string text = build();
  // Each table ends with COMMIT and mangle comes first, so the text up to the first COMMIT is that
  // table alone.
  std::string mangle = text.substr(0, text.find("COMMIT"));
  // Both wan_priority and filter_tos are on here, yet the mark must be set by a single line.
  EXPECT_EQ(lines_with(mangle, "-A PREROUTING -i ppp0 -j MARK --set-mark 0x100000").size(), 1u)
      << "the TOS reset does not mark twice";
  // The mark set on arrival is what picks out the WAN's packets here, after routing.
  EXPECT_TRUE(has_line(mangle, "-A POSTROUTING -m mark --mark 0x100000 -j TOS --set-tos 0x00"));
  EXPECT_TRUE(has_line(mangle, "-I POSTROUTING -o ppp0 -j TTL --ttl-set 65"));
  // The arguments are the packet priority and then the VLAN priority: 0 is sent as 6, and 1 as 0.
  expect_in_order({"exec vconfig set_egress_map ppp0 0 6", "exec vconfig set_egress_map ppp0 1 0"});
}

}  // namespace
