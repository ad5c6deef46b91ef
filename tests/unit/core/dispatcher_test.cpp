// The dispatcher's decisions, on a small table whose operations record that they ran.
#include "core/dispatcher.h"

#include <string>
#include <vector>

#include "tests/unit/fixture.h"

namespace {

// Shared record that the stub operations append to. run() empties it before each dispatch, so a
// test compares it with the effect of its latest command and not with the whole test so far.
std::vector<std::string> calls;
int main_argc;
std::vector<std::string> main_argv;

// The function's own name is what gets recorded, so OP(stop_wan) pushes "stop_wan" and the
// expected lists in the tests must spell the functions exactly.
#define OP(name) \
  void name() { calls.push_back(#name); }
OP(start_both)
OP(stop_both)
OP(start_native)
OP(stop_native)
OP(restart_native)
OP(restart_onlyrestart)
OP(start_onlystart)
OP(start_dp)
OP(start_donly)
OP(start_ponly)
OP(stop_wan)
OP(stop_lan)
OP(stop_syslog)
OP(stop_bridging)
OP(stop_bridgesif)
OP(stop_vlantagging)
OP(stop_first)
OP(stop_last)
#undef OP
// Stopping a watched service forgets its recorded state, as the real stop operations do.
const char* dp_deps() { return "dp_a dp_b"; }
// Must stay the name that StartWithDepsAndProc hands to add_process, or the "unchanged and
// running" case could not be reached.
const char* dp_proc() { return "dpd"; }
void stop_dp() {
  calls.push_back("stop_dp");
  // Without this a stop followed by a start with the same keys and dpd still running would find
  // nothing to do, and the start after the stop in StartWithDepsAndProc would not be recorded.
  nvram_delstates(dp_deps());
}
const char* donly_deps() { return "donly_key"; }
const char* ponly_proc() { return "ponlyd"; }
int tool_main(int argc, char** argv) {
  main_argc = argc;
  main_argv.clear();
  // Walks to the null pointer instead of counting to argc, so the vector and main_argc check each
  // other: "tool main -f" has to give {"tool", "-f"} and 2.
  for (char** a = argv; *a != nullptr; ++a) main_argv.push_back(*a);
  // Neither 0 nor -1, the statuses of the other commands tested here, so a 7 can only be main's
  // own result passed through.
  return 7;
}

// The columns are name, start, deps, proc, stop, main and restart. The rows that shutdown leaves
// for its tail are scattered among the others and stand in a different order from that tail, so
// the shutdown test can tell the two orders apart.
const service_entry table[] = {
    {"first", nullptr, nullptr, nullptr, stop_first, nullptr, nullptr},
    {"lan", nullptr, nullptr, nullptr, stop_lan, nullptr, nullptr},
    {"both", start_both, nullptr, nullptr, stop_both, nullptr, nullptr},
    {"wan", nullptr, nullptr, nullptr, stop_wan, nullptr, nullptr},
    {"native", start_native, nullptr, nullptr, stop_native, nullptr, restart_native},
    {"syslog", nullptr, nullptr, nullptr, stop_syslog, nullptr, nullptr},
    {"onlyrestart", nullptr, nullptr, nullptr, nullptr, nullptr, restart_onlyrestart},
    {"bridging", nullptr, nullptr, nullptr, stop_bridging, nullptr, nullptr},
    {"onlystart", start_onlystart, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"dp", start_dp, dp_deps, dp_proc, stop_dp, nullptr, nullptr},
    {"donly", start_donly, donly_deps, nullptr, nullptr, nullptr, nullptr},
    {"ponly", start_ponly, nullptr, ponly_proc, nullptr, nullptr, nullptr},
    {"tool", nullptr, nullptr, nullptr, nullptr, tool_main, nullptr},
    {"bridgesif", nullptr, nullptr, nullptr, stop_bridgesif, nullptr, nullptr},
    {"vlantagging", nullptr, nullptr, nullptr, stop_vlantagging, nullptr, nullptr},
    {"both", nullptr, nullptr, nullptr, stop_last, nullptr, nullptr},  // shadowed by the first
};

class DispatcherTest : public WorldTest {
 protected:
  // calls lives outside the fixture and outlasts each test, so it has to be emptied here as well
  // as in run().
  void SetUp() override {
    WorldTest::SetUp();
    calls.clear();
  }
  struct result {
    int status;
    std::string out, err;
  };
  // Takes the words behind the program name and owns them for the length of the call, because argv
  // only points into these strings.
  result run(std::vector<std::string> args) {
    args.insert(args.begin(), "service");
    std::vector<char*> argv;
    // The pointers are taken after the insert above, which may move the strings. args must not
    // change again until dispatch has returned.
    for (std::string& a : args) argv.push_back(a.data());
    // The closing null is not counted in argc: {"both", "start"} becomes argc 3 with four
    // pointers.
    argv.push_back(nullptr);
    calls.clear();
    // A global that would otherwise keep the value of the previous command; reset here, it shows
    // only what this dispatch did.
    force_flag = false;
    // Both captures must be ended before run() returns, since googletest allows one capture per
    // stream at a time.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result r;
    r.status = dispatch(table, static_cast<int>(args.size()), argv.data());
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
  }
  // Finds the text anywhere in a level 2 debug line. run() does not clear the trace, so lines of
  // earlier commands in the same test match too; look for a text that only the command in question
  // logs.
  bool debug_logged(const std::string& text) {
    for (const std::string& l : w->trace_of("debug 2 "))
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(DispatcherTest, ArgumentShapesAndMethods) {
  struct row {
    std::vector<std::string> args;
    int status;
    bool usage;
    std::vector<std::string> calls;
    std::string err;
  } rows[] = {
      {{}, -1, true, {}, ""},
      {{"both"}, -1, true, {}, ""},
      {{"both", "start"}, 0, false, {"start_both"}, ""},
      {{"both", "stop"}, 0, false, {"stop_both"}, ""},
      // Emulated restart: stop, then start.
      {{"both", "restart"}, 0, false, {"stop_both", "start_both"}, ""},
      {{"native", "restart"}, 0, false, {"restart_native"}, ""},
      {{"onlyrestart", "restart"}, 0, false, {"restart_onlyrestart"}, ""},
      {{"onlystart", "restart"}, -1, false, {}, ""},
      {{"onlystart", "stop"}, -1, false, {}, ""},
      {{"both", "frobnicate"}, -1, false, {}, ""},
      {{"both", "main"}, -1, false, {}, ""},
      {{"tool", "start"}, -1, false, {}, ""},
      {{"nosuch", "start"}, -1, false, {}, "method nosuch not found\n"},
      {{"nosuch", "main", "x"}, -1, false, {}, "method nosuch not found\n"},
  };
  for (const row& r : rows) {
    std::string label = "args:";
    for (const std::string& a : r.args) label += " " + a;
    SCOPED_TRACE(label);
    result got = run(r.args);
    EXPECT_EQ(got.status, r.status);
    // Usage is recognised by a fragment, but standard error is compared whole. The rows with an
    // empty err therefore also show that a known service lacking the method fails with -1 and
    // prints nothing there.
    EXPECT_EQ(got.out.find("servicename start|stop") != std::string::npos, r.usage);
    EXPECT_EQ(calls, r.calls);
    EXPECT_EQ(got.err, r.err);
  }
}

TEST_F(DispatcherTest, NotFoundIsLoggedWithMethodAndName) {
  run({"onlystart", "stop"});
  EXPECT_TRUE(debug_logged("function stop_onlystart not found"));
  run({"nosuch", "restart"});
  EXPECT_TRUE(debug_logged("function restart_nosuch not found"));
  run({"both", "start"});
  EXPECT_TRUE(debug_logged("call service for both"));
  EXPECT_TRUE(debug_logged("call start for both"));
}

TEST_F(DispatcherTest, ForceFlagOnlyDirectlyBehindTheMethod) {
  run({"both", "start", "-f"});
  EXPECT_TRUE(force_flag);
  // Here -f is the second word behind the method and has no effect.
  run({"both", "start", "x", "-f"});
  EXPECT_FALSE(force_flag);
  run({"both", "start"});
  EXPECT_FALSE(force_flag);
}

TEST_F(DispatcherTest, MainGetsItsNameAndTheArgumentsBehindTheMethod) {
  result r = run({"tool", "main", "a", "b", "c"});
  EXPECT_EQ(r.status, 7);
  // Six words went in, "service tool main a b c". The program name and the method are dropped and
  // the service name becomes argv[0], which leaves four.
  EXPECT_EQ(main_argc, 4);
  EXPECT_EQ(main_argv, (std::vector<std::string>{"tool", "a", "b", "c"}));
  // -f is an ordinary argument for main.
  run({"tool", "main", "-f"});
  EXPECT_EQ(main_argv, (std::vector<std::string>{"tool", "-f"}));
  EXPECT_EQ(main_argc, 2);
  run({"tool", "main"});
  EXPECT_EQ(main_argc, 1);
}

// The steps build on each other through the state recorded in nvram and the process list, so their
// order matters.
TEST_F(DispatcherTest, StartWithDepsAndProc) {
  nvram_set("dp_a", "1");
  nvram_set("dp_b", "x");
  const std::vector<std::string> started{"start_dp"};
  const std::vector<std::string> nothing{};

  EXPECT_EQ(run({"dp", "start"}).status, 0);
  EXPECT_EQ(calls, started) << "no recorded state yet";
  EXPECT_TRUE(debug_logged("dp_deps exists, check nvram params dp_a dp_b"));

  // The keys are as the first start recorded them, so the decision falls to the process check, and
  // no dpd has been added yet.
  run({"dp", "start"});
  EXPECT_EQ(calls, started) << "unchanged, but dpd is not running";
  EXPECT_TRUE(debug_logged("dp_proc exists, check process"));
  EXPECT_TRUE(debug_logged("process died or is not existing, trigger restart"));

  // dpd counts as running from here to the end, so later starts need another cause: the flag, a
  // changed key or a forgotten state.
  w->add_process("dpd");
  run({"dp", "start"});
  EXPECT_EQ(calls, nothing) << "unchanged and running";
  run({"dp", "start", "-f"});
  EXPECT_EQ(calls, started) << "forced";

  // One changed key of the two watched is enough.
  nvram_set("dp_b", "y");
  run({"dp", "start"});
  EXPECT_EQ(calls, started) << "a watched key changed";
  run({"dp", "start"});
  EXPECT_EQ(calls, nothing) << "the start recorded the new state";

  run({"dp", "stop"});
  run({"dp", "start"});
  EXPECT_EQ(calls, started) << "the stop forgot the state";

  // An emulated restart starts without any check.
  run({"dp", "restart"});
  EXPECT_EQ(calls, (std::vector<std::string>{"stop_dp", "start_dp"}));
}

TEST_F(DispatcherTest, StartWithDepsOnlyAndProcOnly) {
  nvram_set("donly_key", "1");
  run({"donly", "start"});
  EXPECT_EQ(calls, std::vector<std::string>{"start_donly"});
  run({"donly", "start"});
  EXPECT_TRUE(calls.empty());
  run({"donly", "start", "-f"});
  EXPECT_EQ(calls, std::vector<std::string>{"start_donly"});
  nvram_set("donly_key", "0");
  run({"donly", "start"});
  EXPECT_EQ(calls, std::vector<std::string>{"start_donly"});

  // A process name alone is not checked.
  w->add_process("ponlyd");
  run({"ponly", "start"});
  // run() cleared the record of the first start, so the single entry expected below is this second
  // one: it ran again although ponlyd is running.
  run({"ponly", "start"});
  EXPECT_EQ(calls, std::vector<std::string>{"start_ponly"});
}

TEST_F(DispatcherTest, ShutdownStopsEverythingThenTheFixedTail) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"shutdown"}, std::vector<std::string>{"shutdown", "now", "-f"}}) {
    result r = run(args);
    EXPECT_EQ(r.status, 0);
    // The first five follow the table, skipping rows without a stop operation. stop_last is among
    // them because shutdown goes row by row and not by name, so the second "both" row is stopped
    // too. The other six come in the tail's own order, whatever their place in the table.
    EXPECT_EQ(calls, (std::vector<std::string>{"stop_first", "stop_both", "stop_native", "stop_dp",
                                               "stop_last", "stop_wan", "stop_vlantagging",
                                               "stop_bridgesif", "stop_bridging", "stop_syslog",
                                               "stop_lan"}));
  }
}

TEST_F(DispatcherTest, FirstMatchingRowWins) {
  run({"both", "stop"});
  // A lookup by name ends at the first "both" row; stop_last here would mean that a later row was
  // taken or that both were.
  EXPECT_EQ(calls, std::vector<std::string>{"stop_both"});
}

}  // namespace
