// The fast path: each engine's modules and control files, the unload of all of them, and the
// firewall's stop and start around its rules.
#include <string>
#include <vector>

#include "core/services.h"
#include "tests/unit/firewall/firewall_fixture.h"

namespace {

class Offload : public FirewallTest {};

// The value of sfe picks the engine, and one call to start_sfe both clears away the others and
// loads the chosen one. Values 3, 4 and 5 share the ecm module and differ in front_end_selection
// (1, 2, 4) and in the redirect switch (1, 0, 1).
TEST_F(Offload, EachEngineLoadsItsOwnAndUnloadsTheOthers) {
  struct row {
    const char* sfe;
    std::vector<std::string> steps;
    const char* log;  // "" for none
  } rows[] = {
      {"1",
       {"exec modprobe ipv6", "exec insmod shortcut-fe >/dev/null",
        "exec insmod fast-classifier >/dev/null", "sys /proc/ctf 0",
        "sys /sys/kernel/debug/ecm/front_end_ipv4_stop 1", "exec rmmod ecm >/dev/null",
        "exec rmmod qca-nss-sfe >/dev/null", "sys /sys/fast_classifier/skip_to_bridge_ingress 1",
        "sys /proc/sys/dev/nss/general/redirect 0"},
       "info sfe: shortcut (SFE) forwarding engine successfully started"},
      {"2",
       {"exec rmmod fast-classifier >/dev/null", "exec rmmod shortcut-fe >/dev/null",
        "sys /sys/kernel/debug/ecm/ecm_db/defunct_all 1", "exec rmmod qca-nss-sfe >/dev/null",
        "sys /proc/ctf 1", "sys /proc/sys/dev/nss/general/redirect 0"},
       "info ctf: fast path (CTF) forwarding successfully started"},
      {"3",
       {"exec rmmod shortcut-fe >/dev/null", "sys /proc/ctf 0",
        "exec insmod qca-nss-sfe >/dev/null", "exec insmod hyfi-bridging >/dev/null",
        "exec insmod ecm front_end_selection=1 >/dev/null",
        "sys /proc/sys/dev/nss/general/redirect 1"},
       "info ecm-nss: Enhanced Connection Manager (ECM) forwarding engine successfully started"},
      {"4",
       {"exec insmod ecm front_end_selection=2 >/dev/null",
        "sys /proc/sys/dev/nss/general/redirect 0"},
       "info ecm-nss: shortcut (NSS-SFE) forwarding engine successfully started"},
      {"5",
       {"exec insmod ecm front_end_selection=4 >/dev/null",
        "sys /proc/sys/dev/nss/general/redirect 1"},
       "info ecm-nss: Enhanced Connection Manager (ECM+NSS-SFE) forwarding engine successfully "
       "started"},
      {"0",
       {"exec rmmod fast-classifier >/dev/null", "sys /sys/kernel/debug/ecm/front_end_ipv6_stop 1",
        "sys /proc/sys/dev/nss/general/redirect 0", "exec rmmod hyfi-bridging >/dev/null",
        "sys /proc/ctf 0"},
       ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.sfe);
    // Without clearing both records, steps and messages left by the previous engine could satisfy
    // or spoil the checks for this one.
    w->lines.clear();
    w->log.clear();
    nvram_set("sfe", r.sfe);
    start_sfe();
    expect_in_order(r.steps);
    if (*r.log != '\0') {
      // Exactly one message is allowed, so no second engine may report a start; the ASSERT also
      // guards the index below.
      ASSERT_EQ(w->log.size(), 1u);
      EXPECT_EQ(w->log[0], r.log);
    } else {
      // With sfe at 0 the unloading still runs, but nothing is inserted and nothing is logged.
      EXPECT_TRUE(w->log.empty());
      EXPECT_TRUE(w->trace_of("exec insmod").empty());
    }
  }
  w->log.clear();
  // The last row left sfe at 0, so this stop runs with no engine chosen and still reports the
  // shortcut engine as stopped.
  stop_sfe();
  EXPECT_EQ(
      w->log,
      (std::vector<std::string>{"info sfe: shortcut forwarding engine successfully stopped"}));
}

// From the shortcut engine to the connection manager, through a firewall restart.
TEST_F(Offload, FirewallRestartSwitchesEngines) {
  nvram_set("sfe", "1");
  start_firewall();
  nvram_set("sfe", "3");
  // The trace must hold the second start alone: the first one loads shortcut-fe, which the last
  // check requires to be absent.
  w->lines.clear();
  start_firewall();
  int stop = trace_index("exec rmmod shortcut-fe >/dev/null");
  int ecm = trace_index("exec insmod ecm front_end_selection=1 >/dev/null");
  // trace_index gives -1 for a line that is not there, and -1 would pass the "before" check below,
  // so the unload must first be shown to exist.
  EXPECT_GE(stop, 0);
  EXPECT_LT(stop, trace_index("exec iptables-restore"));
  // The old engine goes before the rules are loaded and the new one comes after, so the rules are
  // replaced while neither is loaded.
  EXPECT_GT(ecm, trace_index("exec iptables-restore"));
  EXPECT_EQ(trace_index("exec insmod shortcut-fe"), -1);
}

}  // namespace
