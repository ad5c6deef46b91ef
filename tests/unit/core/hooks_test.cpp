// Hook scripts against the recording world: which files run, in what order, and what the
// custom-script keys turn into.
#include "core/hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "tests/unit/fixture.h"

namespace {

using lines = std::vector<std::string>;

// Scripts are real files below root, while what was run is read back from the world's list of
// commands, by router path.
class Hooks : public WorldTest {
 protected:
  // A script file at a router path, with the given mode.
  void script(const std::string& path, unsigned mode = 0755,
              const std::string& text = "#!/bin/sh\n") {
    std::string host = root + path;
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host) << text;
    // Set explicitly, because a file made by ofstream has no execute bit. A failed assertion
    // leaves only this helper, not the test that called it.
    ASSERT_EQ(::chmod(host.c_str(), mode), 0);
  }
  unsigned mode_of(const std::string& path) {
    struct stat st;
    // 0 stands for a missing file, so comparing with 0700 also checks that the file exists.
    if (::stat((root + path).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // The programs run, as their first word.
  lines ran() {
    // Arguments are dropped here; tests that care about them look at w->commands or the exec
    // trace.
    lines out;
    for (const auto& c : w->commands) out.push_back(c.front());
    return out;
  }
};

// The capital letter has to come first, so s10net and xS10net match neither pattern. A number
// alone is not enough, as S10 and S100 show, and neither is S10S, while a doubled letter as in
// SS1x is taken.
TEST_F(Hooks, OrderPatternsPickStartAndKillScripts) {
  struct row {
    const char* name;
    bool s;  // runs under "S**"
    bool k;  // runs under "K**"
  } rows[] = {
      {"S10net", true, false},   {"SS1x", true, false},  {"S99zz.sh", true, false},
      {"S5x", false, false},     {"S1a2", false, false}, {"S10", false, false},
      {"S100", false, false},    {"S10S", false, false}, {"s10net", false, false},
      {"K99stop", false, true},  {"KK1x", false, true},  {"K1S2", false, false},
      {"xS10net", false, false},
  };
  for (const row& r : rows) script(std::string("/opt/etc/init.d/") + r.name);
  for (const char* pattern : {"S**", "K**"}) {
    SCOPED_TRACE(pattern);
    // Commands pile up in the world, so the K** round would otherwise still see the S** scripts.
    w->commands.clear();
    run_script_dir("/opt/etc/init.d", pattern);
    lines expect;
    for (const row& r : rows)
      if (pattern[0] == 'S' ? r.s : r.k) expect.push_back(std::string("/opt/etc/init.d/") + r.name);
    // Scripts run in byte order of their names, not in table order: S10net, S99zz.sh, then SS1x,
    // because 'S' sorts behind '9'.
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(ran(), expect);
  }
}

TEST_F(Hooks, OwnerExecuteBitOnlyForOrderPatterns) {
  script("/opt/etc/init.d/K99stop", 0644);
  script("/opt/etc/init.d/K10exec", 0744);
  // Mode 0654 gives the owner read and write only. For root, access() with X_OK accepts an execute
  // bit of any class, so this file tells a check of the owner's bit from such a call.
  script("/opt/etc/init.d/K20group", 0654);  // executable for the group only
  script("/etc/config/my.startup", 0644);
  run_script_dir("/opt/etc/init.d", "K**");
  EXPECT_EQ(ran(), lines{"/opt/etc/init.d/K10exec"});
  w->commands.clear();
  run_script_dir("/etc/config", ".startup");
  EXPECT_EQ(ran(), lines{"/etc/config/my.startup"}) << "a suffix script is attempted regardless";
}

TEST_F(Hooks, SuffixesAndHowScriptsRun) {
  // The suffix has to end the name, dot included: "wanup" and "a.wanup.bak" are passed over, while
  // ".wanup", nothing but the suffix, counts and sorts first.
  for (const char* n : {"b.wanup", "a.wanup", "wanup", "a.wanup.bak", ".wanup", "c.startup"})
    script(std::string("/jffs/etc/config/") + n);
  run_script_dir("/jffs/etc/config", ".wanup");
  EXPECT_EQ(w->trace_of("exec"), (lines{"exec /jffs/etc/config/.wanup >/dev/null",
                                        "exec /jffs/etc/config/a.wanup >/dev/null",
                                        "exec /jffs/etc/config/b.wanup >/dev/null"}));
  // A failing script does not stop the rest; a missing directory is nothing.
  w->commands.clear();
  // The failing script is the first in order, so the other two can only run if its status is
  // ignored.
  w->on_command({"/jffs/etc/config/.wanup"}, 1);
  run_script_dir("/jffs/etc/config", ".wanup");
  run_script_dir("/nosuch", ".wanup");
  // Three commands, the failed one included; /nosuch added none.
  EXPECT_EQ(ran().size(), 3u);
}

TEST_F(Hooks, OverlongPathIsSkipped) {
  // The path must fit 128 bytes with its terminating NUL.
  const std::string dir = "/tmp/etc/config/";
  // The directory takes 16 bytes and the suffix 5, so 106 letters bring the path to 127, or 128
  // with the NUL.
  const std::string fits = dir + std::string(127 - dir.size() - 5, 'a') + ".ipup";
  // One letter more makes 128 bytes, 129 with the NUL, which is the first length that no longer
  // fits.
  const std::string longer = dir + "b" + fits.substr(dir.size());
  ASSERT_EQ(fits.size(), 127u);
  script(fits);
  script(longer);
  run_script_dir("/tmp/etc/config", ".ipup");
  EXPECT_EQ(ran(), lines{fits});
}

TEST_F(Hooks, HookDirectoriesInOrder) {
  const char* dirs[] = {"/sd/etc/config",  "/opt/etc/init.d",       "/etc/config",
                        "/tmp/etc/config", "/usr/local/etc/config", "/mmc/etc/config",
                        "/jffs/etc/config"};
  // The files are created in another order than the one expected below, so that order cannot come
  // from here.
  for (const char* d : dirs) script(std::string(d) + "/z.prewall");
  script("/etc/config/a.prewall");
  run_hook_scripts(".prewall");
  // Names are sorted within one directory only, and both files of /etc/config run before the next
  // directory begins. The directories keep a fixed order that is not alphabetical: /sd comes
  // behind /usr/local, and /opt/etc/init.d is last.
  EXPECT_EQ(ran(), (lines{"/etc/config/a.prewall", "/etc/config/z.prewall",
                          "/jffs/etc/config/z.prewall", "/mmc/etc/config/z.prewall",
                          "/tmp/etc/config/z.prewall", "/usr/local/etc/config/z.prewall",
                          "/sd/etc/config/z.prewall", "/opt/etc/init.d/z.prewall"}));
}

TEST_F(Hooks, CustomScriptFiles) {
  struct row {
    const char* value;
    const char* file;
  } rows[] = {
      {"echo hi", "#!/bin/sh\necho hi"},
      {"#!/bin/ash\r\necho a\r\necho b\r\n", "#!/bin/ash\necho a\necho b\n"},
      {"#!", "#!/bin/sh\n#!"},  // too short for an interpreter line
      {"ls\r", "#!/bin/sh\nls"},
  };
  // Carriage returns are dropped, a "#!/bin/sh" line is put in front only where the value brings
  // no interpreter line, and no newline is added at the end. The rows write the same file in turn,
  // so the last one, "ls", is what the checks after the loop find.
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    nvram_set("rc_startup", r.value);
    write_custom_script("rc_startup");
    EXPECT_EQ(file("/tmp/.rc_startup"), r.file);
    EXPECT_EQ(mode_of("/tmp/.rc_startup"), 0700u);
  }
  // An emptied key leaves the last file in place.
  nvram_set("rc_startup", "");
  write_custom_script("rc_startup");
  EXPECT_EQ(file("/tmp/.rc_startup"), "#!/bin/sh\nls");
  nvram_unset("rc_startup");
  write_custom_script("rc_startup");
  EXPECT_TRUE(w->exists("/tmp/.rc_startup"));
}

TEST_F(Hooks, CustomScriptThatCannotBeWritten) {
  // The old script goes even when the new text cannot be written: a stale one must not run.
  // A directory where write_file puts its temporary file makes the write fail.
  script("/tmp/.rc_usb", 0700, "#!/bin/sh\necho old\n");
  // The name has to match the writer's temporary file, path plus ".tmp" plus process id. The entry
  // x inside keeps the directory from being removed by a plain unlink or rmdir.
  std::filesystem::create_directories(root + "/tmp/.rc_usb.tmp" + std::to_string(getpid()) + "/x");
  nvram_set("rc_usb", "echo new");
  testing::internal::CaptureStderr();
  start_run_rc_usb();
  std::string err = testing::internal::GetCapturedStderr();
  // rfind from position 0 tests for a prefix: the message must begin with the path, and the
  // system's wording behind it is left open.
  EXPECT_EQ(err.rfind("/tmp/.rc_usb: ", 0), 0u) << err;
  EXPECT_FALSE(w->exists("/tmp/.rc_usb"));
  EXPECT_TRUE(w->trace_of("chmod").empty());
  // Nothing is run after a failed write, neither the old text nor a partly written new one.
  EXPECT_TRUE(w->commands.empty());
}

TEST_F(Hooks, RunRcStartup) {
  nvram_set("rc_startup", "echo up");
  script("/opt/etc/init.d/S20b");
  script("/opt/etc/init.d/S10a");
  // Must not show up below: this operation takes only the S** scripts from the directory, not the
  // .startup suffix.
  script("/opt/etc/init.d/a.startup");
  start_run_rc_startup();
  EXPECT_EQ(ran(), (lines{"/tmp/.rc_startup", "/opt/etc/init.d/S10a", "/opt/etc/init.d/S20b"}));
  // The custom script's output is not sent to /dev/null, unlike that of the hook scripts in
  // SuffixesAndHowScriptsRun.
  EXPECT_EQ(w->trace_of("exec /tmp"), lines{"exec /tmp/.rc_startup"});
}

TEST_F(Hooks, RunRcShutdownRunsAnEarlierFileWhenTheKeyIsEmpty) {
  script("/tmp/.rc_shutdown", 0700, "#!/bin/sh\necho old\n");
  script("/jffs/etc/config/K10x");
  script("/etc/config/K50y");
  nvram_set("rc_shutdown", "");
  start_run_rc_shutdown();
  // The reverse of startup: directory scripts first, the custom file last. K50y runs before K10x
  // because the number orders scripts only within their own directory.
  EXPECT_EQ(ran(), (lines{"/etc/config/K50y", "/jffs/etc/config/K10x", "/tmp/.rc_shutdown"}));
  EXPECT_EQ(file("/tmp/.rc_shutdown"), "#!/bin/sh\necho old\n");
  EXPECT_EQ(file("/sys/class/leds/generic_1/brightness"), "0");
  stop_run_rc_shutdown();
  // Still the three commands of the start, so the stop operation runs nothing.
  EXPECT_EQ(ran().size(), 3u);
}

TEST_F(Hooks, RunRcUsbPassesTheEventAndForgetsIt) {
  nvram_set("usb_reason", "add");
  nvram_set("usb_dev", "sda1; reboot");
  start_run_rc_usb();
  EXPECT_TRUE(w->commands.empty()) << "no rc_usb, no script";
  // The event keys are removed even when there is no script to take them, so a later event cannot
  // pick up old values.
  EXPECT_FALSE(nvram_exists("usb_reason"));
  EXPECT_FALSE(nvram_exists("usb_dev"));

  nvram_set("rc_usb", "logger usb");
  nvram_set("usb_reason", "remove");
  nvram_set("usb_dev", "sda1; reboot");
  start_run_rc_usb();
  // The device text arrives as one argument, with its semicolon and space intact, so no shell has
  // split it or run the part behind the semicolon.
  EXPECT_EQ(w->commands, (std::vector<lines>{{"/tmp/.rc_usb", "remove", "sda1; reboot"}}));
  EXPECT_FALSE(nvram_exists("usb_reason"));
  EXPECT_FALSE(nvram_exists("usb_dev"));
}

TEST_F(Hooks, ModulesWaitOrder) {
  script("/jffs/etc/init.d/rcS");
  script("/etc/init.d/rcS");
  script("/mmc/etc/config/m.startup");
  script("/etc/config/e.startup");
  script("/opt/etc/init.d/S01first");
  nvram_set("rc_custom", "echo custom");
  nvram_set("rc_startup", "echo startup");
  start_modules_wait();
  // Each kind of script goes through its directories before the next kind starts: the rcS files,
  // then the .startup hooks, then the custom startup file and the S** scripts, as in RunRcStartup.
  EXPECT_EQ(ran(),
            (lines{"/etc/init.d/rcS", "/jffs/etc/init.d/rcS", "/etc/config/e.startup",
                   "/mmc/etc/config/m.startup", "/tmp/.rc_startup", "/opt/etc/init.d/S01first"}));
  // rc_custom is written just as the key has it, with no interpreter line added, and is absent
  // from the list above: it is made executable but not run here.
  EXPECT_EQ(file("/tmp/.rc_custom"), "echo custom");
  EXPECT_EQ(mode_of("/tmp/.rc_custom"), 0700u);
}

TEST_F(Hooks, ModulesAndWanup) {
  script("/etc/config/a.startup");
  script("/etc/config/a.wanup");
  start_modules();
  stop_modules();
  start_wanup();
  // One entry for each start, so stop_modules in between ran no script.
  EXPECT_EQ(ran(), (lines{"/etc/config/a.startup", "/etc/config/a.wanup"}));
  EXPECT_FALSE(not_built_reached());
}

TEST_F(Hooks, RcFirewall) {
  script("/etc/config/fw.firewall");
  rc_firewall();
  EXPECT_EQ(ran(), lines{"/etc/config/fw.firewall"}) << "no rc_firewall, no shell";

  w->commands.clear();
  nvram_set("rc_firewall", "iptables -I INPUT -j ACCEPT\r\n");
  rc_firewall();
  EXPECT_EQ(file("/tmp/.rc_firewall"), "#!/bin/sh\niptables -I INPUT -j ACCEPT\n");
  // Asserted because the checks below index both commands.
  ASSERT_EQ(w->commands.size(), 2u);
  EXPECT_EQ(w->commands[0].front(), "/etc/config/fw.firewall");
  // The hook script comes before the shell. The path carries root here because it sits inside the
  // text given to sh -c, whereas scripts run directly are recorded by their router path.
  EXPECT_EQ(
      w->commands[1],
      (lines{"/bin/sh", "-c", "PATH=/sbin:/bin:/usr/sbin:/usr/bin " + root + "/tmp/.rc_firewall"}));
}

}  // namespace
