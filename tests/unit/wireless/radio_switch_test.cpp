// Radios switched off and on by the rows, the radio timer's start, and the two signal tools run
// against the virtual clock: each ends here because its GPIO pin goes away, which ends it on a
// router too.
#include <filesystem>
#include <functional>

#include "core/nvram.h"
#include "tests/unit/fixture.h"

namespace {

// Drives the radio rows and the beep and ledtracking tools through run_program, and judges them by
// what the recording world w wrote down: interface flags, pin writes, sleeps and error text. The
// tools loop until a pin write fails, so run_tool hooks the world's sleep and removes the pin's
// directory under root at a chosen sleep. link scripts the iw answers beforehand, and
// pin_and_sleeps reads the rhythm back afterwards. A run uses up the pin, so a test that runs a
// tool again must first lay the directory and its direction file anew.
class RadioSwitch : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    std::filesystem::create_directories(root + "/sys/class/gpio/gpio7");
    put("/sys/class/gpio/gpio7/direction", "out");
  }

  // The world as a tool waits: called with the number of sleeps so far.
  struct script {
    std::function<void(world::RecordingWorld&, int)> step;
    // Counts the sleeps of one run; run_tool makes a new script for each run, so the count starts
    // over.
    int sleeps = 0;
  };
  // Static, because the world takes a plain function and a context pointer; the context is the
  // script of the current run. The count is raised before the call, so the first sleep is number
  // 1.
  static void on_sleep(world::RecordingWorld& rw, void* ctx) {
    auto* s = static_cast<script*>(ctx);
    s->step(rw, ++s->sleeps);
  }
  // Runs a tool; the pin disappears after that many sleeps.
  result run_tool(std::vector<std::string> args, int sleeps,
                  std::function<void(world::RecordingWorld&, int)> more = nullptr) {
    script s;
    std::string dir = root + "/sys/class/gpio/gpio7";
    // The extra step runs before the removal, both inside the same sleep. With sleeps = 2 the tool
    // still finishes its second wait, and its next pin write is the one that fails.
    s.step = [&](world::RecordingWorld& rw, int n) {
      if (more) more(rw, n);
      if (n == sleeps) std::filesystem::remove_all(dir);
    };
    w->on_sleep = on_sleep;
    w->on_sleep_ctx = &s;
    result r = run_program(std::move(args));
    // The context points at the local script, so the hook must be gone before this function
    // returns; a later sleep would otherwise call into a dead object.
    w->on_sleep = nullptr;
    return r;
  }
  // The link of wlan0: one peer, that signal, noise -92 dBm on the channel in use.
  void link(int signal) {
    // The -40 dBm here differs from the link's signal on purpose: with link(-62) the expected snr
    // is 30, which is -62 + 92, so the tools must take the signal from the link answer and use the
    // station dump only to see a peer.
    w->on_command({"iw", "dev", "wlan0", "station", "dump"}, 0,
                  "Station 02:00:00:00:01:00 (on wlan0)\n\tsignal:  \t-40 dBm\n");
    w->on_command({"iw", "dev", "wlan0", "link"}, 0,
                  "Connected to 02:00:00:00:01:00 (on wlan0)\n\tsignal: " + std::to_string(signal) +
                      " dBm\n");
    w->on_command({"iw", "dev", "wlan0", "survey", "dump"}, 0,
                  "Survey data from wlan0\n\tfrequency:\t\t\t2412 MHz [in use]\n"
                  "\tnoise:\t\t\t\t-92 dBm\n");
  }
  // The pin's writes and the sleeps, in order.
  lines pin_and_sleeps() const {
    lines out;
    // Keeps just the last character of a pin write, its 0 or 1, and leaves out other records such
    // as commands, so a trace shows levels and waits alone.
    for (const std::string& l : w->lines)
      if (l.rfind("sys /sys/class/gpio/gpio7/value ", 0) == 0)
        out.push_back("pin " + l.substr(l.size() - 1));
      else if (l.rfind("sleep ", 0) == 0)
        out.push_back(l);
    return out;
  }
};

TEST_F(RadioSwitch, RowsSwitchTheirRadioAndTheirStopsDoNothing) {
  w->add_iface("wlan0").flags = world::IFF_UP_RUNNING;
  w->add_iface("wlan0.1").flags = world::IFF_UP_RUNNING;
  w->add_iface("wlan1").flags = world::IFF_UP_RUNNING;
  // The row's number picks the radio together with its vif: wlan0.1 goes down with wlan0, while
  // wlan1 stays up. Bit 1 of the flags is IFF_UP.
  EXPECT_EQ(run_program({"service", "radio_off_0", "start"}).status, 0);
  EXPECT_EQ(w->ifaces["wlan0"].flags & 1u, 0u);
  EXPECT_EQ(w->ifaces["wlan0.1"].flags & 1u, 0u);
  EXPECT_EQ(w->ifaces["wlan1"].flags & 1u, 1u);
  EXPECT_EQ(run_program({"service", "radio_on_0", "start"}).status, 0);
  EXPECT_EQ(w->ifaces["wlan0"].flags & 1u, 1u);
  // Without a number the row reaches wlan1 too, which the numbered rows above left up.
  EXPECT_EQ(run_program({"service", "radio_off", "start"}).status, 0);
  EXPECT_EQ(w->ifaces["wlan1"].flags & 1u, 0u);
  // Drops the flag changes of the starts, so that the search below sees only what the stops did.
  w->lines.clear();
  for (const char* row : {"radio_off", "radio_on_2", "radio_off_1"})
    EXPECT_EQ(run_program({"service", row, "stop"}).status, 0) << row;
  EXPECT_EQ(trace_index("ifflags"), -1);
  EXPECT_FALSE(not_built_reached());
}

TEST_F(RadioSwitch, TimerStartsOnlyWithAScheduleAndARadioOn) {
  // A net mode left unset counts as a radio that is on: the last row starts the timer though wlan0
  // and wlan1 are disabled, because wlan2 is not.
  struct {
    std::vector<std::pair<const char*, const char*>> set;
    bool starts;
  } cases[] = {
      {{}, false},
      {{{"radio0_timer_enable", "0"}, {"radio1_timer_enable", "0"}}, false},
      {{{"radio1_timer_enable", "1"}}, true},
      {{{"radio0_timer_enable", "1"},
        {"wlan0_net_mode", "disabled"},
        {"wlan1_net_mode", "disabled"},
        {"wlan2_net_mode", "disabled"}},
       false},
      {{{"radio2_timer_enable", "1"},
        {"wlan0_net_mode", "disabled"},
        {"wlan1_net_mode", "disabled"}},
       true},
  };
  for (const auto& c : cases) {
    // Keys set by one row would otherwise still be there for the next. The number of keys differs
    // in each row, so it is enough to name a failing one.
    fresh_store();
    for (const auto& [k, v] : c.set) nvram_set(k, v);
    w->lines.clear();
    run_program({"service", "radio_timer", "start"});
    EXPECT_EQ(trace_index("spawn radio_timer") >= 0, c.starts) << c.set.size();
  }
}

TEST_F(RadioSwitch, BeepIntervalFollowsTheSignal) {
  // The expected intervals follow 66 * (31 - snr) ms: snr 30 gives 66 and snr 0 gives 2046. The
  // same wait follows the on and the off write.
  struct {
    int signal;
    lines trace;
    const char* said;
  } cases[] = {
      // snr 30: the shortest interval; snr 0: the longest.
      {-62, {"pin 1", "sleep 66", "pin 0", "sleep 66"}, "snr is 30, beep interval 66\n"},
      {-92, {"pin 1", "sleep 2046", "pin 0", "sleep 2046"}, "snr is 0, beep interval 2046\n"},
      // snr 31 and more: a steady tone.
      {-61, {"pin 1", "sleep 100", "pin 1", "sleep 100"}, "snr perfect, full beep (31)\n"},
  };
  for (const auto& c : cases) {
    w->lines.clear();
    link(c.signal);
    std::filesystem::create_directories(root + "/sys/class/gpio/gpio7");
    put("/sys/class/gpio/gpio7/direction", "out");
    result r = run_tool({"beep", "wlan0", "7", "0"}, 2);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(pin_and_sleeps(), c.trace) << c.signal;
    // Only the start is compared, because the tool goes on to report the failed pin write after
    // it.
    EXPECT_EQ(r.err.substr(0, strlen(c.said)), c.said);
    EXPECT_NE(r.err.find("beep: cannot set gpio 7\n"), std::string::npos) << r.err;
  }
}

TEST_F(RadioSwitch, BeepWaitsForAPeerAndForASignalThatMakesSense) {
  w->on_command({"iw", "dev", "wlan0", "station"}, 0, "");
  w->on_command({"iw", "dev", "wlan0", "link"}, 0, "Connected to x\n\tsignal: -95 dBm\n");
  w->on_command({"iw", "dev", "wlan0", "survey", "dump"}, 0,
                "\tfrequency:\t\t\t2412 MHz [in use]\n\tnoise:\t\t\t\t-92 dBm\n");
  // A peer after the first wait, a usable signal after the second; polarity 1 inverts the pin.
  result r = run_tool({"beep", "wlan0", "7", "1"}, 4, [](world::RecordingWorld& rw, int n) {
    if (n == 1)
      rw.on_command({"iw", "dev", "wlan0", "station", "dump"}, 0,
                    "Station 02:00:00:00:01:00 (on wlan0)\n");
    if (n == 2)
      rw.on_command({"iw", "dev", "wlan0", "link"}, 0, "Connected to x\n\tsignal: -70 dBm\n");
  });
  // The snr line comes twice for a single full beep: the link is measured again at the start of
  // the next one, before the write that fails.
  EXPECT_EQ(r.err,
            "not associated, wait 5 seconds\nsnr is -3, invalid\nsnr is 22, beep interval 594\n"
            "snr is 22, beep interval 594\nbeep: cannot set gpio 7\n");
  // No pin write comes before the first usable signal. Polarity 1 makes the sounding half a 0, and
  // the interval is 66 * (31 - 22) = 594.
  EXPECT_EQ(pin_and_sleeps(),
            (lines{"sleep 5000", "sleep 100", "pin 0", "sleep 594", "pin 1", "sleep 594"}));
}

TEST_F(RadioSwitch, LedBlinksFasterAsTheSignalNearsItsBest) {
  // The tool sleeps before it writes, so three sleeps leave two writes in each trace. The steady
  // state begins at 30 - 5 = 25, short of snr-max itself.
  struct {
    std::vector<std::string> args;
    lines trace;
    const char* said;
  } cases[] = {
      // snr-max 30: below a sixth of it (5) the slowest blink, 0.5 s.
      {{"5"},
       {"sleep 500", "pin 1", "sleep 500", "pin 0", "sleep 500"},
       "use testsnr 5\nelse\n7,1\nelse\n7,0\n"},
      // Within reach of the best: the polarity, looked at every 50 ms.
      {{"30"},
       {"sleep 50", "pin 1", "sleep 50", "pin 1", "sleep 50"},
       "use testsnr 30\nsnr >= snr_max - snr_min\n7,1\n"},
      // Measured, snr 17: x 12 of 25, 1000 - 12 * 875 / 25 = 580 units of 500 us.
      {{}, {"sleep 290", "pin 1", "sleep 290", "pin 0", "sleep 290"}, "else\n7,1\nelse\n7,0\n"},
  };
  for (const auto& c : cases) {
    w->lines.clear();
    link(-75);
    std::filesystem::create_directories(root + "/sys/class/gpio/gpio7");
    put("/sys/class/gpio/gpio7/direction", "out");
    std::vector<std::string> args{"ledtracking", "wlan0", "7", "1", "30"};
    // The optional last argument replaces the measured snr; without it the tool works from
    // link(-75), which gives -75 + 92 = 17.
    args.insert(args.end(), c.args.begin(), c.args.end());
    result r = run_tool(args, 3);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(pin_and_sleeps(), c.trace) << args.size();
    EXPECT_EQ(r.err.substr(0, strlen(c.said)), c.said);
  }
}

TEST_F(RadioSwitch, ToolsRefuseWrongArguments) {
  // Covers a wrong number of arguments, a name that begins with a dash, digits followed by a
  // letter, and a polarity other than 0 or 1.
  struct {
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {{"beep", "wlan0", "7"}, "beep <interface> <gpio> <polarity>\n"},
      {{"beep", "wlan0", "7", "0", "1"}, "beep <interface> <gpio> <polarity>\n"},
      {{"beep", "-i", "7", "0"}, "beep: invalid interface -i\n"},
      {{"beep", "wlan0", "7x", "0"}, "beep: invalid gpio 7x\n"},
      {{"beep", "wlan0", "7", "2"}, "beep: invalid polarity 2\n"},
      {{"ledtracking", "wlan0", "7", "0"},
       "ledtracking <interfacex> <gpio> <polarity> <snr-max>\n"},
      {{"ledtracking", "wlan0", "7", "0", "x"}, "ledtracking: invalid snr-max x\n"},
  };
  for (const auto& c : cases) {
    result r = run_program(c.args);
    EXPECT_EQ(r.status, 1) << c.said;
    EXPECT_EQ(r.err, c.said);
  }
  // Checked once after all the rows, since they share one world: no refused call got as far as
  // running iw.
  EXPECT_TRUE(w->commands.empty());
}

}  // namespace
