// The restriction schedule: whether a window is open at a given time and day, the cron lines
// and the state a build leaves, the filter command's record handling, and filtersync.
#include <stdlib.h>
#include <time.h>

#include <string>

#include "core/settings.h"
#include "core/utils/lock.h"
#include "firewall/firewall.h"
#include "firewall/internal.h"
#include "tests/unit/firewall/firewall_fixture.h"

namespace {

// Tuesday 2 January 2024, 00:00 UTC.
constexpr int64_t kTuesday = 1704153600;

class Schedule : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  // The clock at a day from Tuesday (-2 is Sunday) and an hour and minute.
  void at(int day, int hour, int minute) {
    w->time_of_day_at_start = kTuesday + day * 86400 + hour * 3600 + minute * 60 -
                              static_cast<int64_t>(w->clock_ms / 1000);
  }
  // The same instant as the filter command sees it.
  int run_filter(std::vector<std::string> args) {
    args.insert(args.begin(), "filter");
    return run_program(args).status;
  }
};

TEST_F(Schedule, WindowsDaysAndNow) {
  struct row {
    const char* tod;
    int day, hour, minute;  // day from Tuesday: -2 Sunday, -1 Monday, 3 Friday, 4 Saturday
    int state;
  } rows[] = {
      {"8:0 17:0 1-5", 0, 12, 0, fw::TOD_WINDOW_ON},
      {"8:0 17:0 1-5", 0, 17, 0, fw::TOD_WINDOW_ON},
      {"8:0 17:0 1-5", 0, 17, 1, fw::TOD_OFF},
      {"8:0 17:0 1-5", 0, 7, 59, fw::TOD_OFF},
      {"8:0 17:0 1-5", -2, 12, 0, fw::TOD_OFF},
      {"8:0 17:0 1-3,5", 2, 12, 0, fw::TOD_OFF},
      {"8:0 17:0 0,6", 4, 12, 0, fw::TOD_WINDOW_ON},
      // Overnight: the part after midnight belongs to the day the window opened on.
      {"22:0 6:0 1-5", 0, 23, 30, fw::TOD_WINDOW_ON},
      {"22:0 6:0 1-5", 4, 2, 0, fw::TOD_WINDOW_ON},  // Friday night
      {"22:0 6:0 1-5", -1, 2, 0, fw::TOD_OFF},       // Sunday night
      {"22:0 6:0 1-5", 4, 23, 0, fw::TOD_OFF},
      {"22:0 6:0 1-5", 0, 12, 0, fw::TOD_OFF},
      {"22:0 6:0 0-6", -2, 5, 59, fw::TOD_WINDOW_ON},
      // Start equal to end: round the clock from the listed days on.
      {"8:0 8:0 0-6", 0, 3, 0, fw::TOD_WINDOW_ON},
      {"8:0 8:0 1-5", 4, 7, 0, fw::TOD_WINDOW_ON},
      {"8:0 8:0 1-5", 4, 8, 0, fw::TOD_OFF},
      {"0:0 23:59 0-0", 3, 12, 0, fw::TOD_ALWAYS},
      {"0:0 23:59 0-6", 3, 12, 0, fw::TOD_ALWAYS},
      // Extra blanks, as scanf reads them, still make the window: never a rule left off.
      {"8:0  17:0 1-5 ", 0, 12, 0, fw::TOD_WINDOW_ON},
      {" 8:0 17:0\t1-5\n", 0, 12, 0, fw::TOD_WINDOW_ON},
      // Reversed ranges and days past 6 mark nothing; malformed values are never on.
      {"8:0 17:0 5-1", 0, 12, 0, fw::TOD_OFF},
      {"8:0 17:0 7-9", 0, 12, 0, fw::TOD_OFF},
      {"", 0, 12, 0, fw::TOD_OFF},
      {"8:0 17:0", 0, 12, 0, fw::TOD_OFF},
      {"25:0 6:0 1-5", 0, 23, 30, fw::TOD_OFF},
      {"8:60 17:0 1-5", 0, 12, 0, fw::TOD_OFF},
      {"8:0 17:0 1-5;reboot", 0, 12, 0, fw::TOD_OFF},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.tod) + " day " + std::to_string(r.day) + " " +
                 std::to_string(r.hour) + ":" + std::to_string(r.minute));
    at(r.day, r.hour, r.minute);
    nvram_set("filter_tod1", r.tod);
    EXPECT_EQ(fw::rule_time_state(1, fw::local_now()), r.state);
  }
}

TEST_F(Schedule, BuildWritesJumpsCronLinesAndState) {
  at(0, 23, 30);
  nvram_set("filter_rule1", "$STAT:1$NAME:always$$");
  nvram_set("tod1_enabled", "1");  // stale: rule 1 has no window
  nvram_set("filter_rule2", "$STAT:1$NAME:allday$$");
  nvram_set("filter_tod2", "0:0 23:59 0-6");
  nvram_set("filter_rule3", "$STAT:1$NAME:night$$");
  nvram_set("filter_tod3", "22:0 6:0 1-5");
  nvram_set("filter_rule4", "$STAT:1$NAME:school$$");
  nvram_set("filter_tod4", "8:0 15:30 1-5");
  nvram_set("tod4_enabled", "1");
  nvram_set("filter_rule5", "$STAT:1$NAME:weekdays$$");
  nvram_set("filter_tod5", "8:0 8:0 1-5");
  nvram_set("filter_tod6", "8:0 17:0 1-5");  // no rule: nothing
  nvram_set("filter_rule7", "$STAT:1$$");
  nvram_set("filter_tod7", "garbage");
  std::string text = build();
  EXPECT_EQ(lines_with(text, "-A lan2wan"),
            (std::vector<std::string>{"-A lan2wan -j grp_1", "-A lan2wan -j grp_2",
                                      "-A lan2wan -j grp_3", "-A lan2wan -j grp_5"}));
  EXPECT_EQ(file("/tmp/.rule"), "0,1,1,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n");
  const std::string cron =
      "00 22 * * 1-5 root /sbin/filter add 3\n"
      "00  6 * * 2-6 root /sbin/filter del 3\n"
      "00  8 * * 1-5 root /sbin/filter add 4\n"
      "30 15 * * 1-5 root /sbin/filter del 4\n"
      "00  8 * * 1-5 root /sbin/filter add 5\n"
      "00  8 * * 6 root /sbin/filter del 5\n";
  EXPECT_EQ(file("/tmp/crontab"), cron);
  EXPECT_EQ(file("/tmp/cron.d/restrictions"), cron);
  EXPECT_EQ(get("tod1_enabled"), "<unset>");
  EXPECT_EQ(get("tod3_enabled"), "1");
  EXPECT_EQ(get("tod4_enabled"), "<unset>");
  EXPECT_EQ(get("tod5_enabled"), "1");
  EXPECT_TRUE(logged("filter_tod7 holds no time window"));

  // Without windows the job file goes; the record is rewritten.
  for (int i : {3, 4, 5}) nvram_unset(nkey("filter_tod%d", i).c_str());
  build();
  EXPECT_FALSE(w->exists("/tmp/cron.d/restrictions"));
  EXPECT_EQ(file("/tmp/crontab"), "");
}

// When the state files cannot be written, the rules in force now are still jumped to.
TEST_F(Schedule, UnwritableStateStillWritesTheJumps) {
  at(0, 12, 0);
  nvram_set("filter_rule1", "$STAT:1$$");
  nvram_set("filter_rule2", "$STAT:1$$");
  nvram_set("filter_tod2", "8:0 17:0 0-6");
  put("/tmp/.rule/x");  // a directory where the record goes
  put("/tmp/crontab/x");
  std::string text = build();
  EXPECT_TRUE(has_line(text, "-A lan2wan -j grp_1"));
  EXPECT_TRUE(has_line(text, "-A lan2wan -j grp_2"));
  EXPECT_TRUE(logged("/tmp/.rule cannot be written"));
  EXPECT_TRUE(logged("/tmp/crontab cannot be written"));
}

TEST_F(Schedule, FilterCommandSwitchesOneRecordValue) {
  put("/tmp/.rule", "0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n");
  EXPECT_EQ(run_filter({"add", "2"}), 0);
  EXPECT_EQ(file("/tmp/.rule"), "0,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n");
  expect_in_order(
      {"exec iptables -D lan2wan -j grp_2 >/dev/null", "exec iptables -I lan2wan -j grp_2"});
  w->lines.clear();
  EXPECT_EQ(run_filter({"del", "3"}), 0);
  EXPECT_EQ(file("/tmp/.rule"), "0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n");
  EXPECT_EQ(w->trace_of("exec iptables"),
            (std::vector<std::string>{"exec iptables -D lan2wan -j grp_3 >/dev/null"}));

  // Words and numbers that name no rule do nothing; too few arguments print the usage.
  w->lines.clear();
  for (std::vector<std::string> args : {std::vector<std::string>{"del", "0"},
                                        {"foo", "3"},
                                        {"add", "21"},
                                        {"add", "-1"},
                                        {"add", "3x"}})
    EXPECT_EQ(run_filter(args), 0);
  result r = run_program({"filter", "add"});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.err, "usage: filter [add|del] number\n");
  EXPECT_TRUE(w->trace_of("exec iptables").empty());
  EXPECT_EQ(file("/tmp/.rule"), "0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n");

  // A short or missing record changes nothing, and the lock is free again after.
  put("/tmp/.rule", "1,0,1,x,1,\n");
  EXPECT_EQ(run_filter({"add", "4"}), 1);
  EXPECT_EQ(file("/tmp/.rule"), "1,0,1,x,1,\n");
  w->remove("/tmp/.rule");
  EXPECT_EQ(run_filter({"add", "1"}), 1);
  EXPECT_TRUE(w->trace_of("exec iptables").empty());
  int lock = file_lock("/tmp/.fw_lock", 0);
  EXPECT_GE(lock, 0) << "the lock was left held";
  file_unlock(lock);
}

TEST_F(Schedule, FiltersyncSwitchesWindowedRulesOnly) {
  EXPECT_EQ(run_program({"service", "filtersync", "main"}).status, 0);
  EXPECT_TRUE(w->trace_of("exec iptables").empty()) << "no build yet";

  nvram_set("sfe", "1");
  at(0, 23, 30);
  nvram_set("filter_rule1", "$STAT:1$$");  // always on
  nvram_set("filter_rule3", "$STAT:1$$");
  nvram_set("filter_tod3", "22:0 6:0 1-5");
  nvram_set("filter_rule4", "$STAT:1$$");
  nvram_set("filter_tod4", "7:0 8:0 0-6");
  build();
  nvram_set("tod1_enabled", "1");  // stale
  // Wednesday 07:00: the night window has closed, the morning one is open.
  at(1, 7, 0);
  w->lines.clear();
  EXPECT_EQ(run_program({"service", "filtersync", "main"}).status, 0);
  EXPECT_EQ(w->trace_of("exec iptables"),
            (std::vector<std::string>{"exec iptables -D lan2wan -j grp_3 >/dev/null",
                                      "exec iptables -D lan2wan -j grp_4 >/dev/null",
                                      "exec iptables -I lan2wan -j grp_4"}));
  EXPECT_EQ(file("/tmp/.rule"), "0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n");
  EXPECT_EQ(get("tod3_enabled"), "<unset>");
  EXPECT_EQ(get("tod4_enabled"), "1");
  EXPECT_EQ(get("tod1_enabled"), "1") << "not the schedule's to touch";
  // The fast path is out while the rules change.
  EXPECT_LT(trace_index("log info sfe 'shortcut forwarding engine successfully stopped'"),
            trace_index("exec iptables -D lan2wan -j grp_3"));
  EXPECT_GT(trace_index("log info sfe 'shortcut (SFE) forwarding engine successfully started'"),
            trace_index("exec iptables -I lan2wan -j grp_4"));
  // Nothing to change: nothing done, the fast path left alone.
  w->lines.clear();
  size_t logs = w->log.size();
  EXPECT_EQ(run_program({"service", "filtersync", "main"}).status, 0);
  EXPECT_TRUE(w->trace_of("exec").empty());
  EXPECT_EQ(w->log.size(), logs);

  // A jump iptables refuses is no switch: reported, not recorded, tried again the next time;
  // and with the shaper on the fast path stays stopped.
  nvram_set("wshaper_enable", "1");
  at(1, 23, 0);  // the night window opens again
  w->on_command({"iptables", "-I", "lan2wan", "-j", "grp_3"}, 1);
  w->lines.clear();
  EXPECT_EQ(run_program({"service", "filtersync", "main"}).status, 1);
  EXPECT_EQ(get("tod3_enabled"), "<unset>");
  EXPECT_TRUE(logged("restriction 3 not switched on: iptables refused the jump"));
  EXPECT_EQ(trace_index("log info sfe 'shortcut (SFE) forwarding engine successfully started'"),
            -1);
  w->on_command({"iptables", "-I", "lan2wan", "-j", "grp_3"}, 0);
  EXPECT_EQ(run_program({"service", "filtersync", "main"}).status, 0);
  EXPECT_EQ(get("tod3_enabled"), "1");
}

}  // namespace
