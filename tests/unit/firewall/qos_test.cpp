// The shaper's start and stop on the recording world: when it runs and when it stops early, the
// download device with and without IMQ, the level filters, the hooks written with the negation
// before the option, rules that do not pile up, and the stop's removals.
#include <string>
#include <vector>

#include "core/services.h"
#include "tests/unit/firewall/firewall_fixture.h"

namespace {

class Qos : public FirewallTest {
 protected:
  // The base set-up runs first because the settings are made on the world it prepares. Choosing
  // sfq fixes the leaf queue for the tests here that do not pick their own.
  void SetUp() override {
    FirewallTest::SetUp();
    shaper_on();
    nvram_set("svqos_aqd", "sfq");
  }
  // The exec lines of the trace, without the module loads (they have their own checks).
  std::string commands() const {
    std::string out;
    // rfind with position 0 is a test for a prefix, so only lines that begin with a module command
    // are dropped.
    for (const std::string& l : w->trace_of("exec "))
      if (l.rfind("exec insmod", 0) != 0 && l.rfind("exec rmmod", 0) != 0) out += l + "\n";
    return out;
  }
  // Compares whole lines, allowing just the output redirection as an extra, so a longer command
  // that merely contains the text does not count.
  bool ran(const std::string& line) const {
    for (const std::string& l : w->lines)
      if (l == line || l == line + " >/dev/null") return true;
    return false;
  }
  // The qdisc and filter lines reach tc through this file, so they are found here and not in the
  // command trace.
  std::string batch() { return file("/tmp/.qos.tc"); }
};

TEST_F(Qos, StartsInWanModeWithIfb) {
  nvram_set("svqos_pkts", "ACK |");
  start_qos();
  expect_golden("firewall/qos_start_wan", commands());
  expect_golden("firewall/qos_start_wan_tc", batch());
  EXPECT_EQ(get("qos_done"), "1");
  // One tc process for the whole tree.
  EXPECT_EQ(w->trace_of("exec tc").size(), 1u);
  // The order matters: ifb0 has to exist and be up before the batch runs, since the batch attaches
  // a tree to it. The imq module is tried first.
  expect_in_order({"sys /proc/sys/net/core/default_qdisc sfq",
                   "sys /sys/fast_classifier/skip_to_bridge_ingress 1",
                   "exec insmod imq >/dev/null", "exec insmod ifb >/dev/null",
                   "exec ip link add ifb0 type ifb", "exec ifconfig ifb0 up",
                   "exec tc -force -batch /tmp/.qos.tc >/dev/null"});
  // Without IMQ the download side reaches ifb0 from the WAN's ingress, its mark restored.
  EXPECT_NE(batch().find("filter add dev ixp1 parent ffff: protocol all prio 10 u32 match u32 0 "
                         "0 action connmark action mirred egress redirect dev ifb0\n"),
            std::string::npos);
  // In this test nothing makes the loading of imq add devices, and the start falls back to ifb0.
  // The next test arranges for them to appear.
  EXPECT_EQ(commands().find("IMQ"), std::string::npos);
}

TEST_F(Qos, ImqKernelInLanModeHooksWithTheNegationOutside) {
  // Makes the recorded "insmod imq" bring imq0 and imq1 into being, as a kernel with IMQ would. It
  // has to be registered before the first start.
  w->on_command_adds({"insmod", "imq"}, {"imq0", "imq1"});
  nvram_set("wshaper_dev", "LAN");
  nvram_set("ipv6_enable", "1");
  nvram_set("block_loopback", "0");
  start_qos();
  start_qos();  // on its own again: the hooks stay single
  for (const char* rule :
       {"INPUT -i ixp1 -j IMQ --todev 0", "FORWARD -i ixp1 -j IMQ --todev 0",
        "INPUT ! -i ixp1 -j IMQ --todev 1", "FORWARD ! -i ixp1 ! -o ixp1 -j IMQ --todev 1",
        "PREROUTING ! -i ixp1 -d 198.51.100.100 -j MARK --set-mark 0x1000000/0xff000000",
        "PREROUTING -j CONNMARK --save-mark"}) {
    SCOPED_TRACE(rule);
    // The trace quotes the negation as a shell would need it: one word "!" of its own.
    std::string words = rule;
    // Turns "INPUT ! -i ixp1" into "INPUT '!' -i ixp1". The quoted word and its space take four
    // characters, so at + 4 resumes just behind them and finds the second negation in the FORWARD
    // rule.
    for (size_t at = words.find("! "); at != std::string::npos; at = words.find("! ", at + 4))
      words.replace(at, 1, "'!'");
    std::string add = "exec iptables -t mangle -A " + words + " >/dev/null";
    std::string del = "exec iptables -t mangle -D " + words + " >/dev/null";
    // Each add follows its delete, in both starts.
    int d1 = trace_index(del), a1 = trace_index(add);
    // The expected order is delete, add, delete, add, and each search begins after the previous
    // hit. A start that added without deleting first would leave a second copy of the hook. A
    // missing line gives -1 and fails the comparison.
    ASSERT_GE(d1, 0);
    ASSERT_GT(a1, d1);
    int d2 = trace_index(del, a1 + 1);
    ASSERT_GT(d2, a1);
    EXPECT_GT(trace_index(add, d2), d2);
  }
  EXPECT_TRUE(ran("exec ip6tables -t mangle -A INPUT -i ixp1 -j IMQ --todev 0"));
  EXPECT_FALSE(
      ran("exec ip6tables -t mangle -A PREROUTING ! -i ixp1 -d 198.51.100.100 -j MARK "
          "--set-mark 0x1000000/0xff000000"));
  EXPECT_EQ(commands().find("!ixp1"), std::string::npos);
  // LAN mode: the bridge hooks and the LAN device; the WAN gets no level filters of its own.
  EXPECT_TRUE(ran("sys /proc/sys/net/bridge/bridge-nf-call-iptables 1"));
  EXPECT_TRUE(ran("exec ifconfig imq1 up"));
  std::string tc = batch();
  // The mark is the class number in hexadecimal: 0x28 is 40 and leads to 1:40, and 0x64 below is
  // 100 and leads to 1:100.
  EXPECT_NE(tc.find("filter add dev imq1 protocol ip parent 1: prio 3 u32 match mark 0x28 0xffff "
                    "flowid 1:40\n"),
            std::string::npos);
  EXPECT_NE(tc.find("filter add dev imq0 protocol ipv6 parent 1: prio 16 u32 match mark 0x64 "
                    "0xffff flowid 1:100\n"),
            std::string::npos);
  EXPECT_EQ(tc.find("filter add dev ixp1 protocol"), std::string::npos);
  EXPECT_EQ(tc.find("ingress"), std::string::npos);
}

TEST_F(Qos, WhenShapingDoesNotRun) {
  struct row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    // These tell apart the two ways of not shaping. With the shaper switched off the fast path is
    // started; in the rows where it is on but cannot run, the fast path is stopped.
    bool sfe_started, sfe_stopped;
  };
  const std::vector<row> rows = {
      {"off", {{"wshaper_enable", "0"}}, true, false},
      {"WAN disabled in WAN mode", {{"wan_proto", "disabled"}}, false, true},
      {"a client bridge", {{"ixp1_mode", "wet"}}, false, true},
      {"no uplink rate", {{"wshaper_uplink", ""}}, false, true},
      {"an unfit rate", {{"wshaper_downlink", "8M"}}, false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    w->lines.clear();
    // A start that completes writes 1 and a stop writes 0, so a 7 that survives shows that neither
    // value was written.
    nvram_set("qos_done", "7");
    // An engine must be chosen, or there would be no start message to tell the rows apart.
    nvram_set("sfe", "1");
    for (const auto& kv : r.settings) nvram_set(kv.first, kv.second);
    start_qos();
    EXPECT_EQ(get("qos_done"), "7");
    EXPECT_EQ(w->trace_of("exec tc").size(), 0u);
    EXPECT_EQ(w->trace_of("exec iptables").size(), 0u);
    EXPECT_EQ(w->trace_of("exec insmod imq").size(), 0u);
    EXPECT_EQ(logged("successfully started"), r.sfe_started);
    EXPECT_EQ(logged("successfully stopped"), r.sfe_stopped);
    // logged() looks at everything recorded so far, so a message from this row would otherwise
    // count for the next one.
    w->log.clear();
    // Unsetting removes whatever the row changed, including ixp1_mode, which must stay unset. The
    // four values that shaping needs are then put back, so each row differs from a working set-up
    // by its own setting alone.
    for (const auto& kv : r.settings) nvram_unset(kv.first);
    nvram_set("wshaper_enable", "1");
    nvram_set("wshaper_uplink", "2000");
    nvram_set("wshaper_downlink", "8000");
    nvram_set("wan_proto", "dhcp");
  }
}

TEST_F(Qos, SettingsThatChooseTheTree) {
  struct row {
    const char *qos_type, *aqd, *congestion;
    const char* root;  // in the tc batch
    const char* leaf_module;
    bool default_qdisc;
  };
  // An empty qos_type builds the same HTB tree as "0", while "1" builds HFSC. An empty or sfq leaf
  // needs no extra module. The bbr row is the one where the default qdisc is not set to sfq.
  for (const row& r : {row{"", "", "cubic", "htb default 30", nullptr, true},
                       row{"0", "sfq", "bbr", "htb default 30", nullptr, false},
                       row{"1", "cake", "cubic", "hfsc default 30", "sch_cake", true},
                       row{"1", "fq_codel", "cubic", "hfsc default 30", "sch_fq_codel", true},
                       row{"0", "pie", "cubic", "htb default 30", "sch_pie", true}}) {
    SCOPED_TRACE(std::string(r.qos_type) + "/" + r.aqd);
    w->lines.clear();
    nvram_set("qos_type", r.qos_type);
    nvram_set("svqos_aqd", r.aqd);
    nvram_set("tcp_congestion_control", r.congestion);
    start_qos();
    EXPECT_NE(batch().find(std::string("qdisc add dev ixp1 root handle 1: ") + r.root),
              std::string::npos);
    std::vector<std::string> extra;
    // The space after the name keeps sch_fq_codel from also matching the load of
    // sch_fq_codel_fast.
    for (const char* m : {"sch_codel", "sch_fq_codel", "sch_fq_codel_fast", "sch_pie", "sch_cake"})
      if (!w->trace_of(std::string("exec insmod ") + m + " ").empty()) extra.push_back(m);
    EXPECT_EQ(extra,
              r.leaf_module ? std::vector<std::string>{r.leaf_module} : std::vector<std::string>{});
    EXPECT_EQ(ran("sys /proc/sys/net/core/default_qdisc sfq"), r.default_qdisc);
  }
}

// With the WAN interface set to the bridge br0, no root tree goes on br0 and no ingress redirect
// is made. The tree on ifb0 is still built and the start still counts as done.
TEST_F(Qos, NoWanOfItsOwnGivesTheLibraryNone) {
  nvram_set("wan_iface", "br0");
  start_qos();
  std::string tc = batch();
  EXPECT_EQ(tc.find("dev br0 root"), std::string::npos);
  EXPECT_EQ(tc.find("dev xx"), std::string::npos);
  EXPECT_NE(tc.find("qdisc add dev ifb0 root handle 1: htb"), std::string::npos);
  EXPECT_EQ(tc.find("ingress"), std::string::npos) << "nothing to redirect";
  EXPECT_EQ(get("qos_done"), "1");
}

TEST_F(Qos, StopRemovesTreesAndModules) {
  // The stop is expected to remove the root trees of these devices too, so they must exist before
  // it runs.
  w->add_iface("eth0");
  w->add_iface("ifb0");
  w->add_iface("vlan2");
  nvram_set("qos_done", "1");
  stop_qos();
  EXPECT_EQ(get("qos_done"), "0");
  std::string tc = batch();
  for (const char* l :
       {"qdisc del dev ixp1 root\n", "qdisc del dev ixp1 ingress\n", "qdisc del dev imq0 root\n",
        "qdisc del dev ifb0 root\n", "qdisc del dev eth0 root\n", "qdisc del dev vlan2 root\n",
        "qdisc del dev br0 ingress\n"})
    EXPECT_NE(tc.find(l), std::string::npos) << l;
  EXPECT_TRUE(ran("sys /proc/sys/net/bridge/bridge-nf-call-arptables 0"));
  std::vector<std::string> modules;
  // "exec rmmod " is 11 characters long, so what remains is the module name and the redirection.
  for (const std::string& l : w->trace_of("exec rmmod")) modules.push_back(l.substr(11));
  EXPECT_EQ(modules.front(), "xt_IMQ >/dev/null");
  EXPECT_EQ(modules.back(), "sch_cbq >/dev/null");
  // Together with the first and last names, the count pins down the list: a module added or
  // dropped in the middle changes the 13.
  EXPECT_EQ(modules.size(), 13u);
}

}  // namespace
