// The small monitors: when each start starts its daemon, what each stop stops, the temperature
// limits, the message bus, and the speed-test client with its identity.
#include <string>
#include <vector>

#include "core/services.h"
#include "tests/unit/fixture.h"
#include "tests/unit/wireless/radio_fixture.h"

namespace {

class Monitors : public WorldTest {
 protected:
  // Looks through the whole trace, so a test that has started the same program before must clear
  // w->lines first.
  bool started(const std::string& prog) { return !w->trace_of("exec " + prog).empty(); }
};

TEST_F(Monitors, StartsByTheirSwitches) {
  struct row {
    const char* name;
    void (*start)();
    const char* prog;
    std::vector<std::pair<const char*, const char*>> settings;
    bool runs;
  } rows[] = {
      {"watchdog by default", start_watchdog, "watchdog", {}, true},
      {"watchdog disabled", start_watchdog, "watchdog", {{"disable_watchdog", "1"}}, false},
      {"process monitor by default", start_process_monitor, "process_monitor", {}, true},
      {"process monitor off",
       start_process_monitor,
       "process_monitor",
       {{"pmonitor_enable", "0"}},
       false},
      {"notifier by default", start_notifier, "notifier", {}, false},
      {"notifier on", start_notifier, "notifier", {{"warn_enabled", "1"}}, true},
      {"reset button", start_resetbutton, "resetbutton", {}, true},
      {"packet queue by default", start_iptqueue, "iptqueue", {}, true},
      {"packet queue off", start_iptqueue, "iptqueue", {{"iptqueue_enable", "0"}}, false},
      {"counter by default", start_ttraff, "ttraff", {}, false},
      {"counter on, WAN up",
       start_ttraff,
       "ttraff",
       {{"ttraff_enable", "1"}, {"wan_proto", "dhcp"}},
       true},
      {"counter on, no WAN",
       start_ttraff,
       "ttraff",
       {{"ttraff_enable", "1"}, {"wan_proto", "disabled"}},
       false},
      {"counter on, no WAN, own interface",
       start_ttraff,
       "ttraff",
       {{"ttraff_enable", "1"}, {"wan_proto", "disabled"}, {"ttraff_iface", "br0"}},
       true},
      {"counter on, client bridge",
       start_ttraff,
       "ttraff",
       {{"ttraff_enable", "1"}, {"wan_proto", "dhcp"}, {"wlan0_mode", "wet"}},
       false},
  };
  wifi_test::add_radio(*w, {});  // one radio
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from its own settings alone; otherwise a ttraff_enable left by one row would
    // still count in the next.
    fresh_store();
    for (const auto& [k, v] : r.settings) nvram_set(k, v);
    // Storing the settings may leave lines of its own, so the trace is emptied just before the
    // start.
    w->lines.clear();
    r.start();
    // The whole list is compared, so a daemon that runs must be started exactly once and without
    // arguments, and one that is off not at all.
    EXPECT_EQ(w->trace_of(std::string("exec ") + r.prog),
              r.runs ? std::vector<std::string>{std::string("exec ") + r.prog}
                     : std::vector<std::string>{});
  }
  // A feeder that runs already is left alone.
  w->add_process("watchdog");
  w->lines.clear();
  start_watchdog();
  EXPECT_FALSE(started("watchdog"));
}

TEST_F(Monitors, StopsByProcessAndDescription) {
  struct row {
    void (*stop)();
    const char* proc;
    const char* desc;
  } rows[] = {
      {stop_watchdog, "watchdog", "watchdog timer"},
      {stop_process_monitor, "process_monitor", "daemon"},
      {stop_notifier, "notifier", "conntrack notifier"},
      {stop_ttraff, "ttraff", "traffic counter daemon"},
      {stop_resetbutton, "resetbutton", "daemon"},
      {stop_iptqueue, "iptqueue", "daemon"},
      {stop_ntpc, "ntpclient", "Network Time Protocol client"},
      {stop_ubus, "ubusd", "daemon"},
      {stop_speedchecker, "scc", "speedchecker"},
  };
  // The process name and the description both end up in the log line, so each pair is pinned here.
  // The name can differ from that of the service: stop_ntpc stops "ntpclient", and
  // stop_speedchecker stops "scc".
  for (const row& r : rows) {
    SCOPED_TRACE(r.proc);
    int pid = w->add_process(r.proc);
    r.stop();
    EXPECT_FALSE(w->find_process(pid)->alive);
    EXPECT_TRUE(logged(std::string(r.proc) + ": " + r.desc + " successfully stopped"));
  }
}

TEST_F(Monitors, ACounterThatIsSwitchedOffIsStoppedAndItsStartRunsNextTime) {
  nvram_set("ttraff_enable", "1");
  nvram_set("wan_proto", "dhcp");
  // This goes through the service command and not straight to start_ttraff, because the memory of
  // what the last start saw belongs to the dispatcher.
  ASSERT_EQ(run_program({"service", "ttraff", "start"}).status, 0);
  int counter = w->add_process("ttraff");
  nvram_set("ttraff_enable", "0");
  // A start with the switch off also has work to do: it must stop the counter that is still
  // running, and not just refrain from starting one.
  run_program({"service", "ttraff", "start"});
  EXPECT_FALSE(w->find_process(counter)->alive);
  // The stop forgot what the last start saw.
  nvram_set("ttraff_enable", "1");
  run_program({"service", "ttraff", "stop"});
  // Without this the exec of the very first start would satisfy the check below.
  w->lines.clear();
  run_program({"service", "ttraff", "start"});
  EXPECT_TRUE(started("ttraff"));
}

TEST_F(Monitors, TemperatureLimitsInBothSensorLayouts) {
  nvram_set("hwmon_temp_max", "70");
  nvram_set("hwmon_temp_hyst", "65");
  start_hwmon();
  const std::string a = "/sys/devices/platform/IXP4XX-I2C.0/i2c-adapter:i2c-0/0-0028/temp";
  const std::string b = "/sys/devices/platform/IXP4XX-I2C.0/i2c-0/0-0028/temp1";
  // The limits are written in hundredths of a degree: 70 becomes "7000", and the hysteresis of 65
  // becomes "6500". Both layouts are written on every start.
  EXPECT_EQ(file(a + "_max"), "7000");
  EXPECT_EQ(file(a + "_max_hyst"), "6500");
  EXPECT_EQ(file(b + "_max"), "7000");
  EXPECT_EQ(file(b + "_max_hyst"), "6500");
  EXPECT_TRUE(logged("hwmon: successfully started"));
  // What is no temperature never reaches the sensor as one.
  nvram_set("hwmon_temp_max", "70; reboot");
  start_hwmon();
  // The value is refused as a whole and 0 takes its place; the leading "70" is not picked out of
  // it.
  EXPECT_EQ(file(a + "_max"), "0");
  EXPECT_TRUE(logged("hwmon_temp_max"));
}

TEST_F(Monitors, TheMessageBusRunsInTheBackground) {
  start_ubus();
  // The trace tells "spawn" from the "exec" of the other monitors; waiting for a bus daemon that
  // stays in the foreground would hold up the start.
  EXPECT_EQ(w->trace_of("spawn ubusd"), std::vector<std::string>{"spawn ubusd"});
}

TEST_F(Monitors, SpeedCheckerIdentityIsMadeOnce) {
  // The kernel's file ends with a newline, which must not get into the stored value.
  put("/proc/sys/kernel/random/uuid", "0f3e5b9a-1c2d-4e5f-8a9b-0c1d2e3f4a5b\n");
  start_speedchecker_init();
  EXPECT_EQ(get("speedchecker_uuid"), "0f3e5b9a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  // Both identities are read from the same file. Here it holds fixed text, so they are equal,
  // while a real kernel makes a new UUID at each read.
  EXPECT_EQ(get("speedchecker_uuid2"), "0f3e5b9a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  // The two values share one commit, which spares the flash a second write.
  EXPECT_EQ(w->trace_of("nvram commit").size(), 1u);

  put("/proc/sys/kernel/random/uuid", "11111111-2222-3333-4444-555555555555\n");
  // Only the second identity is missing now, so the first must survive even though the kernel
  // offers a different UUID.
  nvram_unset("speedchecker_uuid2");
  w->lines.clear();
  start_speedchecker_init();
  EXPECT_EQ(get("speedchecker_uuid"), "0f3e5b9a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(get("speedchecker_uuid2"), "11111111-2222-3333-4444-555555555555");
  // Nothing new: nothing stored, nothing committed.
  w->lines.clear();
  start_speedchecker_init();
  EXPECT_TRUE(w->lines.empty());
  // Without a UUID from the kernel there is no identity to store.
  fresh_store();
  put("/proc/sys/kernel/random/uuid", "not a uuid\n");
  start_speedchecker_init();
  EXPECT_EQ(get("speedchecker_uuid"), "<unset>");
}

TEST_F(Monitors, SpeedCheckerGetsItsValuesAsEnvironmentNotAsAShellLine) {
  // The test never calls start_speedchecker_init, yet this UUID turns up in SCC_JID below:
  // start_speedchecker sees to the identity itself.
  put("/proc/sys/kernel/random/uuid", "0f3e5b9a-1c2d-4e5f-8a9b-0c1d2e3f4a5b\n");
  start_speedchecker();
  EXPECT_TRUE(w->trace_of("spawn").empty()) << "off by default";
  nvram_set("speedchecker_enable", "1");
  // The quotes and the semicolon would end a quoted string in a shell line and start a command of
  // their own. As part of one environment argument they are plain characters.
  nvram_set("os_version", "59429\"; reboot; \"");
  nvram_set("KM_BOARD", "Board `id` $HOME");
  nvram_set("wan_proto", "dhcp");
  nvram_set("wan_ifname", "ixp1");
  start_speedchecker();
  // Still one command in all, since the call made while the switch was unset ran nothing.
  ASSERT_EQ(w->commands.size(), 1u);
  // Each element is one argument, passed on unsplit. env sets the four variables and then runs
  // scc, so "$HOME" and the backticks in the board name arrive unexpanded.
  EXPECT_EQ(w->commands[0],
            (std::vector<std::string>{
                "env",
                "SCC_JID=0f3e5b9a-1c2d-4e5f-8a9b-0c1d2e3f4a5b@speedcheck.kelmor.net/1.1|8298|"
                "kelmor|59429\"; reboot; \"|",
                "SCC_SRV=xmpp.speedcheck.kelmor.net", "SCC_STATS_IF=ixp1",
                "SCC_RNAME=Board `id` $HOME", "scc"}));
  EXPECT_EQ(w->trace_of("spawn env ").size(), 1u);
  // No shell was involved at any point, so there is nothing that could interpret the values.
  EXPECT_TRUE(w->trace_of("shell").empty());
  EXPECT_TRUE(logged("speedchecker: client started"));
}

}  // namespace
