// The loggers: the four command forms, the persistent log and its rotation, what the switches
// leave running, and the start decision after a stop.
#include <string>
#include <vector>

#include "core/services.h"
#include "tests/unit/fixture.h"

namespace {

// Runs start_syslog and the service program on the recording world and compares the commands they
// leave in its trace. Each test sets the nvram switches first, starts the loggers, then reads the
// trace through started(), which looks for "exec " plus the program's name. The trace grows with
// every start, so a test empties w->lines before a start whose commands it wants to see alone.
class Syslog : public WorldTest {
 protected:
  std::vector<std::string> started(const char* prog) {
    return w->trace_of(std::string("exec ") + prog);
  }
};

TEST_F(Syslog, CommandByPersistenceAndRemoteHost) {
  struct row {
    const char* name;
    const char* jffs2;
    const char* flash_active;
    const char* remote;
    const char* command;
  } rows[] = {
      {"flash and remote", "1", "0", "10.1.2.3:5514",
       "exec syslogd -t -Z -b 5 -L -R 10.1.2.3:5514 -O /jffs/log/messages"},
      {"flash only", "1", "0", "", "exec syslogd -t -Z -b 5 -L -O /jffs/log/messages"},
      {"remote only", "0", "0", "10.1.2.3", "exec syslogd -t -Z -L -R 10.1.2.3"},
      {"RAM only", "0", "0", "", "exec syslogd -t -Z -L"},
      // A flash update in progress keeps its hands off the flash.
      {"flash busy", "1", "1", "", "exec syslogd -t -Z -L"},
      // The host is one argument of -R whatever it holds; a line break makes it unusable.
      {"odd host", "0", "0", "-x", "exec syslogd -t -Z -L -R -x"},
      {"host of two lines", "0", "0", "10.1.2.3\n-O /etc/x", "exec syslogd -t -Z -L"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Without this, the log made by the "flash only" row would still be there for "remote only",
    // whose command has no /jffs path, and the last check of that row would fail.
    std::filesystem::remove_all(root + "/jffs");
    nvram_set("syslogd_jffs2", r.jffs2);
    nvram_set("flash_active", r.flash_active);
    nvram_set("syslogd_rem_ip", r.remote);
    w->lines.clear();
    start_syslog();
    // Comparing with a list of one checks the exact words and also that the daemon is started
    // once, not twice.
    EXPECT_EQ(started("syslogd"), std::vector<std::string>{r.command});
    EXPECT_EQ(started("klogd"), std::vector<std::string>{"exec klogd"});
    bool flash = std::string(r.command).find("/jffs") != std::string::npos;
    EXPECT_EQ(w->exists("/jffs/log/messages"), flash);
  }
}

TEST_F(Syslog, PersistentLogKeepsTwoOldCopies) {
  nvram_set("syslogd_jffs2", "1");
  put("/jffs/log/messages", "boot three\n");
  put("/jffs/log/messages.old", "boot two\n");
  put("/jffs/log/messages.old.old", "boot one\n");
  // The older copy has to move first: "boot two" goes to .old.old over "boot one", and only then
  // can "boot three" take .old without overwriting it.
  start_syslog();
  EXPECT_EQ(file("/jffs/log/messages"), "");
  EXPECT_EQ(file("/jffs/log/messages.old"), "boot three\n");
  EXPECT_EQ(file("/jffs/log/messages.old.old"), "boot two\n");

  // A log file that cannot be made leaves the log in RAM.
  std::filesystem::remove(root + "/jffs/log/messages");
  // A directory cannot be opened as a log file, and its child keeps a plain remove from clearing
  // it away.
  std::filesystem::create_directories(root + "/jffs/log/messages/in-the-way");
  w->lines.clear();
  start_syslog();
  EXPECT_EQ(started("syslogd"), std::vector<std::string>{"exec syslogd -t -Z -L"});
}

TEST_F(Syslog, SwitchesStopWhatIsOff) {
  int klogd = w->add_process("klogd");
  int syslogd = w->add_process("syslogd");
  // This one switch takes klogd down too, while klogd_enable further down stops klogd alone.
  nvram_set("syslogd_enable", "0");
  start_syslog();
  EXPECT_FALSE(w->find_process(klogd)->alive);
  EXPECT_FALSE(w->find_process(syslogd)->alive);
  EXPECT_TRUE(started("syslogd").empty());
  EXPECT_TRUE(started("klogd").empty());
  EXPECT_TRUE(logged("klogd: kernel log daemon successfully stopped"));
  EXPECT_TRUE(logged("syslogd: syslog daemon successfully stopped"));

  nvram_set("syslogd_enable", "1");
  nvram_set("klogd_enable", "0");
  w->lines.clear();
  start_syslog();
  EXPECT_EQ(started("syslogd").size(), 1u);
  EXPECT_TRUE(started("klogd").empty());
}

TEST_F(Syslog, AStopMakesTheNextStartRun) {
  nvram_set("syslogd_enable", "1");
  ASSERT_EQ(run_program({"service", "syslog", "start"}).status, 0);
  w->add_process("syslogd");
  w->lines.clear();
  run_program({"service", "syslog", "start"});
  EXPECT_TRUE(started("syslogd").empty()) << "unchanged settings, daemon running";
  run_program({"service", "syslog", "stop"});
  // The daemon is put back so that this start meets the same settings and the same running process
  // as the one that did nothing. Only the stop in between can make it run syslogd again.
  w->add_process("syslogd");
  w->lines.clear();
  run_program({"service", "syslog", "start"});
  EXPECT_EQ(started("syslogd").size(), 1u);
}

}  // namespace
