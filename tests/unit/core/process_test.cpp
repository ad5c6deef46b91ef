// Stopping and reloading daemons against the recording world's processes and virtual clock.
#include "core/process.h"

#include <signal.h>

#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/utils.h"
#include "tests/unit/fixture.h"

namespace {

using Process = WorldTest;
using lines = std::vector<std::string>;

TEST_F(Process, NothingRunning) {
  nvram_set("console_debug", "1");
  EXPECT_EQ(stop_process("cron", "daemon"), 0);
  // With console_debug at 1 the attempt itself is logged, so this line appears although nothing
  // was found to stop and the call returns 0.
  EXPECT_EQ(w->log, lines{"info cron: daemon trying to stop"});
  EXPECT_TRUE(w->trace_of("kill").empty());
  EXPECT_TRUE(w->trace_of("sleep").empty());

  nvram_set("console_debug", "0");
  EXPECT_EQ(stop_process("cron", "daemon"), 0);
  // The log is not cleared between the two calls, so a size of 1 means the second one added
  // nothing.
  EXPECT_EQ(w->log.size(), 1u) << "without console_debug a missing daemon is not logged";
}

TEST_F(Process, ExitsOnTermWithinTheGracePeriod) {
  int pid = w->add_process("dnsmasq", false, 350);
  EXPECT_EQ(stop_process("dnsmasq", "daemon"), 1);
  EXPECT_EQ(w->find_process(pid)->signals, std::vector<int>{SIGTERM});
  // Each look follows a sleep of 100 ms, so the looks come at 100, 200, 300 and 400 ms, and an
  // exit at 350 ms shows only at the last of them.
  EXPECT_EQ(w->trace_of("sleep").size(), 4u) << "gone at 350 ms, seen at the fourth look";
  EXPECT_EQ(w->log, lines{"info dnsmasq: daemon successfully stopped"});
  EXPECT_EQ(pidof("dnsmasq"), -1);
}

TEST_F(Process, IgnoresTermAndIsKilled) {
  nvram_set("console_debug", "1");
  int a = w->add_process("syslogd", true);
  int b = w->add_process("syslogd", true);
  EXPECT_EQ(stop_process("syslogd", "syslog daemon"), 1);
  // The grace period is exactly 20 polls of 100 ms, then SIGKILL to every one of that name.
  std::vector<std::string> effects;
  // Sleeps and kills are gathered in one list, so that the comparison checks how they interleave
  // and not just how many there are.
  for (const std::string& l : w->lines)
    if (l.rfind("sleep", 0) == 0 || l.rfind("kill", 0) == 0) effects.push_back(l);
  lines expect{"kill " + std::to_string(a) + " 15", "kill " + std::to_string(b) + " 15"};
  for (int i = 0; i < 20; ++i) expect.push_back("sleep 100");
  expect.push_back("kill " + std::to_string(a) + " 9");
  expect.push_back("kill " + std::to_string(b) + " 9");
  EXPECT_EQ(effects, expect);
  // 20 polls of 100 ms make 2000 ms; no time passes after the SIGKILL.
  EXPECT_EQ(w->clock_ms, 2000u);
  EXPECT_EQ(w->log, (lines{"info syslogd: syslog daemon trying to stop",
                           "info syslogd: syslog daemon hanging, send SIGKILL",
                           "info syslogd: syslog daemon successfully stopped"}));
  EXPECT_EQ(pidof("syslogd"), -1);
}

TEST_F(Process, ExitJustInsideOrOutsideTheGracePeriod) {
  // Gone at the last look: no SIGKILL. One poll later: killed.
  int in = w->add_process("inadyn", false, 2000);
  EXPECT_EQ(stop_process("inadyn", "dynamic dns daemon"), 1);
  EXPECT_EQ(w->find_process(in)->signals, std::vector<int>{SIGTERM});
  // The clock already stands at 2000 ms here, so the 2001 ms have to count from this process's own
  // SIGTERM for the stop to run into SIGKILL.
  int out = w->add_process("igmprt", false, 2001);
  EXPECT_EQ(stop_process("igmprt", "multicast daemon"), 1);
  EXPECT_EQ(w->find_process(out)->signals, (std::vector<int>{SIGTERM, SIGKILL}));
  // 20 polls for each of the two stops, since the trace still holds those of the first.
  EXPECT_EQ(w->trace_of("sleep").size(), 40u);
}

TEST_F(Process, Reload) {
  // With no process to signal the result is -1, and neither a kill nor a log line is left behind.
  EXPECT_EQ(reload_process("dnsmasq"), -1);
  EXPECT_TRUE(w->trace_of("kill").empty());
  EXPECT_TRUE(w->log.empty());

  int pid = w->add_process("dnsmasq");
  EXPECT_EQ(reload_process("dnsmasq"), 0);
  EXPECT_EQ(w->find_process(pid)->signals, std::vector<int>{SIGHUP});
  EXPECT_EQ(w->log, lines{"info dnsmasq: config reloaded"});
  EXPECT_EQ(pidof("dnsmasq"), pid) << "a reload keeps the daemon running";
}

}  // namespace
