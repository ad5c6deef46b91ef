// The scheduler: its account, the job files under their conditions, the owner's own jobs, and
// the daemon.
#include <ctime>
#include <string>
#include <vector>

#include "core/services.h"
#include "daemons/internal.h"
#include "tests/unit/fixture.h"

namespace {

// The names of the files in /tmp/cron.d that start_cron writes or removes, each under its own
// settings.
const char* const kJobFiles[] = {"check_ps",        "pppoe_reconnect", "check_schedules",
                                 "ppp_peer_backup", "cron_jobs",       "hotss_checkalive"};

class Cron : public WorldTest {
 protected:
  std::string job(const std::string& name) { return file("/tmp/cron.d/" + name); }
  bool has_job(const std::string& name) { return w->exists(("/tmp/cron.d/" + name).c_str()); }
  // Sets every switch and every value the jobs need, so a test can call it again to undo its
  // changes and then spoil a single setting.
  void everything_on() {
    for (const char* k : {"reconnect_enable", "schedule_enable", "jffs_mounted",
                          "pppoeserver_enabled", "pptpd_enable", "hotss_enable"})
      nvram_set(k, "1");
    nvram_set("reconnect_minutes", "15");
    nvram_set("reconnect_hours", "4");
    nvram_set("schedule_hour_time", "2");
    nvram_set("schedule_minutes", "30");
    nvram_set("schedule_hours", "3");
    nvram_set("schedule_weekdays", "1-5");
    nvram_set("cron_jobs", "0 * * * * root echo 100% >/tmp/x\n*/5 * * * * root date");
    nvram_set("wl0_hwaddr", "00:11:22:aa:bb:cc");
    // The space, "&" and the quote in these two values mean something to a shell, so the golden
    // script also pins how they are written into it.
    nvram_set("hotss_operatorid", "op 1&2");
    nvram_set("hotss_locationid", "loc'3");
    nvram_set("os_date", "Mar 3 2025");
  }
};

TEST_F(Cron, EveryJobFileWhenEverythingIsOn) {
  everything_on();
  put("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
  // The job's minute is worked out from the time inside start_cron. Taking the time on both sides
  // allows for the minute changing during the call.
  time_t before = time(nullptr);
  start_cron();
  time_t after = time(nullptr);
  for (const char* name :
       {"check_ps", "pppoe_reconnect", "check_schedules", "ppp_peer_backup", "cron_jobs"})
    expect_golden(std::string("daemons/") + name, job(name));
  expect_golden("daemons/hotss_checkalive.sh", file("/tmp/hotss_checkalive.sh"));
  // The minute is the only part that depends on the clock.
  std::string alive = job("hotss_checkalive");
  const std::string rest = " * * * * root /tmp/hotss_checkalive.sh\n";
  ASSERT_GT(alive.size(), rest.size());
  // From the first space on, the line is fixed; stoi below reads the digits in front of it.
  EXPECT_EQ(alive.substr(alive.find(' ')), rest);
  int minute = std::stoi(alive);
  EXPECT_TRUE(minute == daemons::alive_minute(before) || minute == daemons::alive_minute(after));
  // Cron runs the script by its path, so it must be executable; 0700 leaves it to its owner alone.
  EXPECT_NE(trace_index("write /tmp/hotss_checkalive.sh 0700 "), -1);

  EXPECT_EQ(file("/etc/passwd"),
            "root:x:0:0:root:/root:/bin/sh\n"
            "crontabs:*:0:0:Contab User,,,:/var:/bin/false\n");
  EXPECT_TRUE(w->is_dir("/var/spool/cron"));
  // The directory must be there before the daemon starts, since its jobs are read from it.
  expect_in_order({"mkdir /tmp/cron.d 0700", "exec cron"});
}

TEST_F(Cron, JobsThatAreOffAreRemovedAndCheckPsStays) {
  everything_on();
  start_cron();
  for (const char* k : {"reconnect_enable", "schedule_enable", "jffs_mounted", "hotss_enable"})
    nvram_set(k, "0");
  nvram_set("cron_jobs", "");
  // The second start finds the files of the first, so this checks that they are removed and not
  // merely left unwritten. The two server switches stay on: jffs_mounted at 0 is enough to drop
  // the backup job.
  start_cron();
  for (const char* name : kJobFiles) EXPECT_EQ(has_job(name), std::string(name) == "check_ps");
  EXPECT_FALSE(w->exists("/tmp/hotss_checkalive.sh"));

  // The backup file tells that the flash is there even with no server to back up.
  nvram_set("jffs_mounted", "1");
  nvram_set("pppoeserver_enabled", "0");
  nvram_set("pptpd_enable", "0");
  start_cron();
  EXPECT_TRUE(has_job("ppp_peer_backup"));
  EXPECT_EQ(job("ppp_peer_backup"), "");
  // Only the schedule's hour mode 2 reboots.
  nvram_set("schedule_enable", "1");
  nvram_set("schedule_hour_time", "1");
  start_cron();
  EXPECT_FALSE(has_job("check_schedules"));
}

TEST_F(Cron, TimeFieldsThatCouldRunSomethingElseLeaveTheJobOut) {
  everything_on();
  struct row {
    const char* key;
    const char* value;
    const char* job;
  } rows[] = {
      {"reconnect_minutes", "0 0 * * * root /bin/rm -rf /jffs #", "pppoe_reconnect"},
      {"reconnect_hours", "", "pppoe_reconnect"},
      {"schedule_hours", "3;reboot", "check_schedules"},
      {"schedule_weekdays", "1-5\n* * * * * root /bin/evil", "check_schedules"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.key);
    // Puts back the value that the row before spoiled, so that only this row's key is wrong.
    everything_on();
    nvram_set(r.key, r.value);
    w->log.clear();
    // The first two rows leave a good check_schedules behind, so for the last two this start also
    // has to delete the file of an earlier one.
    start_cron();
    EXPECT_FALSE(has_job(r.job));
    // An empty value counts as not given: the job is left out all the same, but no complaint is
    // expected in the log.
    if (*r.value != '\0') {
      EXPECT_TRUE(logged(std::string(r.key) + " holds no cron time field"));
    }
  }
  // Cron's own forms are fine.
  everything_on();
  nvram_set("reconnect_minutes", "*/10");
  nvram_set("reconnect_hours", "1,13");
  start_cron();
  EXPECT_EQ(job("pppoe_reconnect"), "*/10 1,13 * * * root /sbin/service wan_redial start\n");
}

TEST_F(Cron, TheOwnersJobsAreCopiedFileByFile) {
  put("/tmp/mycron.d/backup", "1 1 * * * root /jffs/backup\n");
  put("/tmp/mycron.d/report", "2 2 * * * root /jffs/report\n");
  put("/tmp/mycron.d/.swap", "x");
  put("/tmp/mycron.d/old/kept", "x");
  put("/jffs/mycron.d/check_ps", "*/5 * * * * root /sbin/check_ps\n");
  start_cron();
  // Each directory gets one cp with its files named one by one. The hidden .swap and the
  // subdirectory old are not among them, which a copy of the whole directory would have brought
  // along.
  EXPECT_EQ(w->trace_of("exec cp"),
            (std::vector<std::string>{
                "exec cp -af /tmp/mycron.d/backup /tmp/mycron.d/report /tmp/cron.d/",
                "exec cp -af /jffs/mycron.d/check_ps /tmp/cron.d/"}));
  // After our own files, so that the owner's version of a job wins; before the daemon reads.
  expect_in_order({"write /tmp/cron.d/check_ps 0644 32",
                   "exec cp -af /jffs/mycron.d/check_ps /tmp/cron.d/", "exec cron"});
}

TEST_F(Cron, SwitchedOffMeansUntouched) {
  int cron = w->add_process("cron");
  nvram_set("cron_enable", "0");
  // Cleared after the setting is stored, so that anything found in the trace would come from
  // start_cron.
  w->lines.clear();
  start_cron();
  EXPECT_TRUE(w->lines.empty());
  EXPECT_TRUE(w->find_process(cron)->alive);

  // On, the running one makes way for the new one, and the account is added only once.
  nvram_set("cron_enable", "1");
  // With cron_enable back at 1 both starts run in full: the first stops the old daemon, and the
  // second meets an account that is already in /etc/passwd.
  start_cron();
  start_cron();
  EXPECT_FALSE(w->find_process(cron)->alive);
  EXPECT_TRUE(logged("cron: daemon successfully stopped"));
  EXPECT_EQ(file("/etc/passwd"), "crontabs:*:0:0:Contab User,,,:/var:/bin/false\n");
  EXPECT_EQ(w->trace_of("exec cron").size(), 2u);
}

TEST_F(Cron, TheOwnersTextIsWrittenAsItStands) {
  // A carriage return, quotes, a backslash, "$HOME" and backticks: none of them may be changed on
  // the way to the file. The one addition is the newline at the end.
  const std::string text = "# mine\r\n0 * * * * root printf '%s\\n' \"$HOME\" `id`";
  nvram_set("cron_jobs", text);
  start_cron();
  EXPECT_EQ(job("cron_jobs"), text + "\n");
  // A NUL would cut it short: the store refuses it, and the old text stays.
  EXPECT_EQ(nvram_set("cron_jobs", std::string_view("a\0b", 3)), -1);
  start_cron();
  EXPECT_EQ(job("cron_jobs"), text + "\n");
}

TEST_F(Cron, TheAliveCheckComesThreeMinutesLater) {
  // Three minutes on, modulo 60: 56 gives 59, and 57 gives 60, which wraps to 0. An unwrapped 60
  // would be no valid cron minute.
  const int pairs[][2] = {{0, 3}, {10, 13}, {56, 59}, {57, 0}, {58, 1}, {59, 2}};
  for (const auto& p : pairs) {
    struct tm t = {};
    // tm_year counts from 1900, so 125 is 2025; the month stays 0, January. With tm_isdst at -1,
    // mktime works out by itself whether summer time applies.
    t.tm_year = 125;
    t.tm_mday = 1;
    t.tm_hour = 12;
    t.tm_min = p[0];
    t.tm_isdst = -1;
    EXPECT_EQ(daemons::alive_minute(mktime(&t)), p[1]) << "at minute " << p[0];
  }
}

}  // namespace
