// Start-up and shut-down against the recording world: the boot-failure counter across boots,
// post_sysinit, and the orders of init_start and init_stop as the trace shows them.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/services.h"
#include "core/utils.h"
#include "tests/unit/fixture.h"

namespace {

using Strings = std::vector<std::string>;

// The tests drive one start-up or shut-down call at a time and then read its effects from the
// recording world: w->lines is the trace of recorded actions in order, w->log the messages.
// Settings made by a test are traced too, so tests clear w->lines after their own set-up where the
// exact trace matters.
class Boot : public WorldTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, since the next line builds its path from root.
    WorldTest::SetUp();
    std::filesystem::create_directories(root + "/etc/nvram");
  }
  // The value the flash copy holds: the live store is dropped and the store opened again.
  std::string flash_value(const char* key) {
    // The file goes before the close, so that the reopening read cannot find the live store.
    // Anything set but not yet committed is lost to the rest of the test, so check live values
    // before calling this.
    std::filesystem::remove(root + "/tmp/nvram/store");
    nvram_engine::close();
    const char* v = nvram_get(key);
    // The marker keeps a missing key apart from one that holds an empty string.
    return v ? v : "<unset>";
  }
  // The lines that show the order of a sequence: its steps, the outside commands, the keys it
  // writes, LED 1, signals, hook scripts; the first kernel tuning write as "tuning" (the
  // bridge's netfilter switches belong to the shaper, which the WAN's stop stops; the IPv6
  // switches per interface to the ipv6 service).
  Strings sequence() {
    Strings out;
    bool tuned = false;
    for (const std::string& l : w->lines) {
      // rfind with position 0 can match at the start of the line alone, so it is a plain "begins
      // with" test.
      if (l.rfind("sys /proc/sys/net/", 0) == 0 && l.rfind("sys /proc/sys/net/bridge/", 0) != 0 &&
          l.rfind("sys /proc/sys/net/ipv6/conf/", 0) != 0) {
        // The first tuning write stands for the whole group and the later ones are swallowed. The
        // result therefore shows where tuning begins, not where it ends or how many writes it
        // makes.
        if (!tuned) out.push_back("tuning");
        tuned = true;
        continue;
      }
      // Lines that begin with none of these words are dropped without notice. A new kind of action
      // in a sequence stays invisible to the order tests until its prefix is added here.
      for (const char* p :
           {"step ", "exec startservices", "exec startservice_f", "exec stopservices",
            "nvram set sysup=", "nvram set boot_fails=", "nvram set wl0_lazy_wds=",
            "sys /sys/class/leds/generic_1/", "kill ", "exec /etc/config/", "exec /tmp/.rc_"})
        if (l.rfind(p, 0) == 0) {
          out.push_back(l);
          // One entry per line, even if two prefixes should come to match it.
          break;
        }
    }
    return out;
  }
};

TEST_F(Boot, BootFailureCounterAcrossBoots) {
  const char* const kOk = "info init: no previous bootfails detected! (all ok)";
  const char* const kHopeless =
      "info init: boot still failed after reset. hopeless. do not alter count anymore";
  const char* const kReset = "info init: boot failed 5 times, do reset and reboot";
  // A row is one boot: the counter before, the counter after, and the complete log. Below 5 the
  // count goes up by one with a warning. From 4 the same call warns, resets and ends on 6, hence
  // the two log lines; from 5 it resets without the warning. At 6 and above nothing changes any
  // more, so a router that fails even with factory settings does not reset in a loop.
  struct row {
    const char* before;  // nullptr: never counted
    const char* after;
    const char* last_fail;  // "": not written
    bool reset;
    Strings log;
  } rows[] = {
      {nullptr, "1", "", false, {kOk}},
      {"0", "1", "", false, {kOk}},
      {"1", "2", "2", false, {"info init: boot failed 1 times, will reset after 5 attempts"}},
      {"2", "3", "3", false, {"info init: boot failed 2 times, will reset after 5 attempts"}},
      {"3", "4", "4", false, {"info init: boot failed 3 times, will reset after 5 attempts"}},
      {"4",
       "6",
       "6",
       true,
       {"info init: boot failed 4 times, will reset after 5 attempts", kReset}},
      {"5", "6", "6", true, {kReset}},
      {"6", "6", "", false, {kHopeless}},
      {"7", "7", "", false, {kHopeless}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.before ? r.before : "unset");
    // Each row needs an empty store, since a reset in an earlier row leaves factory settings
    // behind.
    nvram_clear();
    if (r.before) nvram_set("boot_fails", r.before);
    nvram_set("foo", "bar");
    nvram_set("lan_ipaddr", "10.1.1.1");
    // Drops the traces of the set-up writes above, so that what follows belongs to the call under
    // test.
    w->lines.clear();
    w->log.clear();
    start_check_bootfails();
    EXPECT_STREQ(nvram_safe_get("boot_fails"), r.after);
    EXPECT_STREQ(nvram_safe_get("boot_last_fail"), r.last_fail);
    // The whole log is compared, so an extra message fails the row as well as a missing one.
    EXPECT_EQ(w->log, r.log);
    // "foo" has no factory value, so it is gone after a reset and present otherwise.
    EXPECT_EQ(nvram_exists("foo"), !r.reset);
    // Process 1 is init and signal 15 is SIGTERM. Rows without a reset must not signal it at all.
    EXPECT_EQ(w->trace_of("kill 1 15").size(), r.reset ? 1u : 0u);
    if (r.reset) {
      // Factory settings, no radio on the air, and init told to reboot.
      EXPECT_STREQ(nvram_safe_get("router_name"), "kelmor");
      EXPECT_STREQ(nvram_safe_get("lan_ipaddr"), "192.168.1.1");
      // Both spellings of the key are checked, for the four radios 0 to 3.
      for (int n = 0; n <= 3; ++n) {
        EXPECT_TRUE(nvram_nmatch("disabled", "wlan%d_net_mode", n)) << n;
        EXPECT_TRUE(nvram_nmatch("disabled", "wl%d_net_mode", n)) << n;
      }
      EXPECT_EQ(w->trace_of("sleep 20000").size(), 1u);
    }
    // The counter reaches the flash before the call returns.
    if (strcmp(r.before ? r.before : "0", r.after) != 0) {
      EXPECT_EQ(flash_value("boot_fails"), r.after);
    }
  }
}

TEST_F(Boot, CounterSwitchedOff) {
  // With 4 a counted boot would reset the store, as the table above shows. The surviving "foo" and
  // the empty log prove that no_bootfails stops the counting and the reset alike.
  nvram_set("boot_fails", "4");
  nvram_set("no_bootfails", "1");
  nvram_set("foo", "bar");
  start_check_bootfails();
  EXPECT_STREQ(nvram_safe_get("boot_fails"), "4");
  EXPECT_STREQ(nvram_safe_get("foo"), "bar");
  EXPECT_TRUE(w->log.empty());
}

TEST_F(Boot, ResetKeepsLanAddressAndRadiosWhenAsked) {
  // A count of 5 makes this very call reset. boot_fail_keepip then carries the three LAN keys
  // across, and boot_fail_open leaves radio 0 on "mixed" instead of "disabled".
  nvram_set("boot_fails", "5");
  nvram_set("boot_fail_keepip", "1");
  nvram_set("boot_fail_open", "1");
  nvram_set("lan_ipaddr", "10.0.0.1");
  nvram_set("lan_netmask", "255.0.0.0");
  nvram_set("lan_gateway", "10.0.0.254");
  start_check_bootfails();
  EXPECT_STREQ(nvram_safe_get("lan_ipaddr"), "10.0.0.1");
  EXPECT_STREQ(nvram_safe_get("lan_netmask"), "255.0.0.0");
  EXPECT_STREQ(nvram_safe_get("lan_gateway"), "10.0.0.254");
  EXPECT_STREQ(nvram_safe_get("wlan0_net_mode"), "mixed");
  // The reset is followed by a reboot, so an address kept in the live store alone would be lost.
  EXPECT_EQ(flash_value("lan_ipaddr"), "10.0.0.1");
}

TEST_F(Boot, AutomaticResetSurvivesTheNextBoot) {
  nvram_set("boot_fails", "5");
  nvram_set("foo", "bar");
  start_check_bootfails();
  // The reboot: the settings pass of the next boot must not take the reset for a new store.
  start_restore_defaults();
  // If the defaults pass wiped the store here, the counter would start over and the radios would
  // lose their "disabled" state.
  EXPECT_STREQ(nvram_safe_get("boot_fails"), "6");
  EXPECT_STREQ(nvram_safe_get("boot_last_fail"), "6");
  EXPECT_STREQ(nvram_safe_get("wlan0_net_mode"), "disabled");
  EXPECT_FALSE(nvram_exists("foo"));
  // The size check below counts messages, so those of the two earlier calls have to go first.
  w->log.clear();
  start_check_bootfails();
  EXPECT_STREQ(nvram_safe_get("boot_fails"), "6");
  EXPECT_EQ(w->log.size(), 1u);
  // A boot that completes clears it; a clear counter is left alone.
  start_reset_bootfails();
  EXPECT_STREQ(nvram_safe_get("boot_fails"), "0");
  // The value alone cannot tell a skipped write from writing "0" again, so the second call is
  // judged by its trace.
  w->lines.clear();
  start_reset_bootfails();
  EXPECT_TRUE(w->trace_of("nvram set boot_fails").empty());
}

TEST_F(Boot, InitStartOrder) {
  // A nonzero count is needed to see the clearing: with "0" stored, start_reset_bootfails writes
  // nothing and the line "nvram set boot_fails=0" would be missing.
  nvram_set("boot_fails", "3");
  nvram_set("wl_lazy_wds", "1");
  w->lines.clear();
  start_init_start();
  // Full equality catches a step that is missing, added or moved. start_setup_vlans is expected
  // twice, before the bridges and again after the LAN. sysup=1 comes after the services and before
  // the WAN. The failure counter is cleared near the end, so a boot that dies in an earlier step
  // keeps its count.
  EXPECT_EQ(sequence(), (Strings{
                            "tuning",
                            "nvram set wl0_lazy_wds=1",
                            "step start_jffs2",
                            "step start_syslog",
                            "step start_ipv6",
                            "step start_resetbutton",
                            "step start_setup_vlans",
                            "step start_bridging",
                            "step start_ubus",
                            "step start_lan",
                            "step start_setup_vlans",
                            "step start_ipvs",
                            "step start_bonding",
                            "step start_mkfiles",
                            "step start_stabridge",
                            "step start_vlantagging",
                            "step start_bridgesif",
                            "step start_usteer",
                            "exec startservices",
                            "nvram set sysup=1",
                            "step start_wan_boot",
                            "step start_ttraff",
                            "step start_radio_on",
                            "step start_radio_timer",
                            "step start_chilli",
                            "step start_wifidog",
                            "step start_httpd",
                            "sys /sys/class/leds/generic_1/brightness 1",
                            "step stop_resetbutton",
                            "step start_resetbutton",
                            "nvram set boot_fails=0",
                            "exec startservice_f modules_wait",
                        }));
}

TEST_F(Boot, InitStartRadioButton) {
  // The radios start off only if the button is enabled and "off at boot" is set; either one alone
  // leaves them on.
  struct row {
    const char* button;
    const char* boot_off;
    bool off;
  } rows[] = {{"1", "1", true}, {"1", "0", false}, {"0", "1", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.button) + r.boot_off);
    nvram_set("radiooff_button", r.button);
    nvram_set("radiooff_boot_off", r.boot_off);
    w->lines.clear();
    start_init_start();
    // The cut-off prefix matches start_radio_on and start_radio_off but not start_radio_timer, so
    // the comparison also shows that just one of the two ran.
    Strings steps = w->trace_of("step start_radio_o");
    EXPECT_EQ(steps, Strings{r.off ? "step start_radio_off" : "step start_radio_on"});
    if (!r.off) continue;
    // The radios' LEDs show them off, before the radio timer starts.
    int from = trace_index("step start_radio_off");
    int to = trace_index("step start_radio_timer");
    // trace_index gives -1 for a line that is not there, and the loop below uses this value as an
    // index, so the test must stop here.
    ASSERT_GE(from, 0);
    ASSERT_GT(to, from);
    Strings leds;
    for (int i = from; i < to; ++i)
      if (w->lines[i].rfind("sys /sys/class/leds/", 0) == 0) leds.push_back(w->lines[i]);
    // Nothing else may write an LED between the two steps.
    EXPECT_EQ(leds, (Strings{"sys /sys/class/leds/generic_16/brightness 1",
                             "sys /sys/class/leds/generic_17/brightness 1",
                             "sys /sys/class/leds/generic_18/brightness 1"}));
  }
}

TEST_F(Boot, InitStopOrder) {
  // Two clients of the same name show that the stop kills every one, not just the first it finds.
  int a = w->add_process("udhcpc", true);
  int b = w->add_process("udhcpc", true);
  std::filesystem::create_directories(root + "/etc/config");
  // The hook is created with mode 0755 and expected to run near the end of the stop.
  ASSERT_EQ(w->write_file("/etc/config/K10stop", "#!/bin/sh\n", 0755), 0);
  nvram_set("rc_shutdown", "echo bye");
  start_init_stop();
  // The DHCP clients are killed before the services and the network steps. LED 1 goes dark and the
  // two scripts run after the last stop step, with the hook ahead of the script from rc_shutdown.
  EXPECT_EQ(sequence(), (Strings{
                            "kill " + std::to_string(a) + " 9",
                            "kill " + std::to_string(b) + " 9",
                            "exec stopservices",
                            "step stop_radio_timer",
                            "step stop_ttraff",
                            "step stop_wan",
                            "step stop_stabridge",
                            "step stop_ipvs",
                            "step stop_bridging",
                            "step stop_bonding",
                            "step stop_bridgesif",
                            "step stop_vlantagging",
                            "step stop_usteer",
                            "step stop_ubus",
                            "step stop_lan",
                            "step stop_resetbutton",
                            "step stop_ipv6",
                            "step start_run_rc_shutdown",
                            "sys /sys/class/leds/generic_1/brightness 0",
                            "exec /etc/config/K10stop >/dev/null",
                            "exec /tmp/.rc_shutdown",
                        }));
  // Killed outright, even a client that would not stop on SIGTERM.
  EXPECT_EQ(w->find_process("udhcpc"), nullptr);
}

TEST_F(Boot, InitRestartCopiesLazyWdsOnly) {
  nvram_set("wl_lazy_wds", "1");
  w->lines.clear();
  start_init_restart();
  EXPECT_STREQ(nvram_safe_get("wl0_lazy_wds"), "1");
  // The raw trace is compared instead of sequence(), so any other recorded action, not just a
  // known step, fails the test.
  EXPECT_EQ(w->lines, Strings{"nvram set wl0_lazy_wds=1"});
}

TEST_F(Boot, PostSysinitOnAFreshStore) {
  start_post_sysinit();
  Strings leds = w->trace_of("sys /sys/class/leds/");
  // resize would pad a shorter list with empty strings, so the length is checked first. The 14 are
  // generic_0 plus the 13 LEDs of the loop below; LED writes after those are ignored.
  ASSERT_GE(leds.size(), 14u);
  leds.resize(14);
  Strings want{"sys /sys/class/leds/generic_0/brightness 0"};
  for (int led : {8, 9, 1, 6, 11, 12, 13, 4, 3, 7, 16, 17, 18})
    want.push_back("sys /sys/class/leds/generic_" + std::to_string(led) + "/brightness 1");
  EXPECT_EQ(leds, want);
  // Migrated, defaulted, forwarding on, the writeback interval written.
  EXPECT_STREQ(nvram_safe_get("nvram_ver"), "10");
  EXPECT_STREQ(nvram_safe_get("router_name"), "kelmor");
  EXPECT_STREQ(nvram_safe_get("lan_ipaddr"), "192.168.1.1");
  // This key depends on the board: the next test sets another brand and finds "et0" in it.
  EXPECT_FALSE(nvram_exists("vlan2hwname"));
  EXPECT_EQ(file("/proc/sys/net/ipv4/ip_forward"), "1");
  EXPECT_EQ(file("/proc/sys/vm/dirty_writeback_centisecs"), "1500");
  // The text is compared literally, so a new version, revision or release date has to be changed
  // here too.
  EXPECT_EQ(file("/tmp/loginprompt"),
            "KELMOR v3.0-r59429 std\nRelease: 01/31/25\nBoard: Virtual IXP4xx\n");
}

TEST_F(Boot, LoginPromptBoardName) {
  // The name is chosen in three steps: alternate_name if set and free of line breaks, else
  // KM_BOARD under the same rule, else the board's own name. An empty alternate_name still counts
  // as set and gives "Board: " with nothing behind it. A carriage return spoils a name just as a
  // newline does.
  struct row {
    const char* alternate;  // nullptr: unset
    const char* km_board;   // nullptr: as the defaults left it
    const char* board_line;
  } rows[] = {{nullptr, nullptr, "Board: Virtual IXP4xx\n"},
              {"Lab router", nullptr, "Board: Lab router\n"},
              {"", nullptr, "Board: \n"},
              // A name that would break the prompt's lines gives way to the board's own.
              {"two\nlines", nullptr, "Board: Virtual IXP4xx\n"},
              {"two\nlines", "Bench unit", "Board: Bench unit\n"},
              {"two\nlines", "also\rtwo", "Board: Virtual IXP4xx\n"},
              {nullptr, "also\ntwo", "Board: Virtual IXP4xx\n"}};
  w->board_.brand = 23318;
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.alternate ? r.alternate : "unset") + "/" +
                 (r.km_board ? r.km_board : "-"));
    // With a router_name the store is not taken for a new one, so the names set below survive the
    // defaults pass.
    nvram_set("router_name", "r");
    if (r.alternate)
      nvram_set("alternate_name", r.alternate);
    else
      nvram_unset("alternate_name");
    // Without a name in the row the key keeps its value from the step before, which is why the
    // loop puts it back at its end.
    if (r.km_board) nvram_set("KM_BOARD", r.km_board);
    w->log.clear();
    start_post_sysinit();
    std::string prompt = file("/tmp/loginprompt");
    EXPECT_EQ(prompt.substr(prompt.find("Board:")), r.board_line);
    // Checked in both directions: the message must be absent when alternate_name is fine or unset,
    // even if KM_BOARD is the one with the break.
    EXPECT_EQ(logged("alternate_name holds a line break"),
              r.alternate != nullptr && strchr(r.alternate, '\n') != nullptr);
    // The store is not cleared between rows, so a name left here would leak into the next one.
    nvram_set("KM_BOARD", "Virtual IXP4xx");
  }
  EXPECT_STREQ(nvram_safe_get("vlan2hwname"), "et0");
}

}  // namespace
