// The real registry: its listing, its placeholders, the multi-call names and the store's
// command line.
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/entry.h"
#include "core/utils.h"
#include "tests/unit/fixture.h"

namespace {

// The rows that these tests know as not built yet, in one place: the work that builds one of
// them puts another placeholder of the same shape here.
struct known_placeholders {
  const char* start = "chilli";             // a start operation
  const char* main = "addpppoetime";        // a main operation
  const char* event = "addpppoeconnected";  // a main reached through its event name
  const char* watched = "wol";              // a start with deps and proc
  const char* stop = "wol";                 // a stop that shutdown reaches
};
const known_placeholders kNotBuilt;

// A start with deps and no proc (no placeholder has that shape any more), one of the keys it
// watches, and the log line its start writes.
struct {
  const char* row = "vpn_modules";
  const char* key = "pptp_pass";
} const kDepsOnly;
constexpr const char* kDepsOnlyRan = "vpn modules successfully unloaded";

std::string not_built_line(const char* service, const char* op) {
  return std::string(service) + " " + op + ": not built yet\n";
}

class RegistryTest : public WorldTest {
 protected:
  result run(std::vector<std::string> args) { return run_program(std::move(args)); }
};

TEST_F(RegistryTest, HasEveryServiceOnce) {
  std::set<std::string> names;
  for (const service_entry& s : registry()) names.insert(s.name);
  EXPECT_EQ(registry().size(), 169u);
  EXPECT_EQ(names.size(), 169u);
}

TEST_F(RegistryTest, UsageTextMatchesTheGoldenFile) {
  std::ifstream in(TEST_DATA_DIR "/usage.golden", std::ios::binary);
  ASSERT_TRUE(in);
  std::stringstream golden;
  golden << in.rdbuf();
  result r = run({"service"});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, golden.str());
  // The name widths that pick the number of tabs.
  EXPECT_NE(r.out.find("\taddpppoeconnected\t[main]\n"), std::string::npos);
  EXPECT_NE(r.out.find("\tbonding\t\t\t[start] [stop] [restart] (emulated) \n"), std::string::npos);
  EXPECT_NE(r.out.find("\tbridging\t\t[start] [stop] [restart] (emulated) \n"), std::string::npos);
  EXPECT_EQ(run({"/sbin/rc", "lan"}).out.rfind("/sbin/rc servicename", 0), 0u);
}

TEST_F(RegistryTest, PlaceholdersSaySoAndFail) {
  result r = run({"service", kNotBuilt.start, "start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, not_built_line(kNotBuilt.start, "start"));
  EXPECT_EQ(w->log.back(), std::string("info ") + kNotBuilt.start + ": " + kNotBuilt.start +
                               " start: not built yet");

  r = run({"service", kNotBuilt.main, "main", "a", "b", "c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, not_built_line(kNotBuilt.main, "main"));

  // The shut-down walk goes on past placeholders and reports each: the rows in table order,
  // then those of the fixed tail in its own order. A built stop may reach other rows'
  // placeholders on its way (the WAN's reaches the VPN's), so each row reports what its stop
  // reports when it runs alone.
  const std::vector<std::string> tail{"wan",      "vlantagging", "bridgesif",
                                      "bridging", "syslog",      "lan"};
  auto in_tail = [&](const char* name) {
    for (const std::string& t : tail)
      if (t == name) return true;
    return false;
  };
  std::string want;
  size_t reported = 0;
  auto alone = [&](const char* name) {
    std::string err = run({"service", name, "stop"}).err;
    if (err == not_built_line(name, "stop")) ++reported;
    want += err;
  };
  for (const service_entry& s : registry())
    if (s.stop != nullptr && !in_tail(s.name)) alone(s.name);
  for (const std::string& t : tail)
    if (find_service(registry(), t.c_str())->stop != nullptr) alone(t.c_str());
  r = run({"service", "shutdown"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, want);
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.find(": not built yet"), std::string::npos) << line;
  EXPECT_GT(reported, 20u);
  EXPECT_NE(r.err.find(not_built_line(kNotBuilt.stop, "stop")), std::string::npos);
}

TEST_F(RegistryTest, CoreRowsAreReal) {
  for (std::vector<std::string> args : {std::vector<std::string>{"service", "hostapdwan", "start"},
                                        {"service", "wlconf", "start"},
                                        {"service", "wlconf", "restart"},
                                        {"service", "wlconf", "stop", "-f"}}) {
    result r = run(args);
    EXPECT_EQ(r.status, 0) << args[1] << " " << args[2];
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(run({"service", "hostapdwan", "stop"}).status, -1);
}

TEST_F(RegistryTest, AWatchedStartRunsOnlyWhenNeeded) {
  const char* row = kNotBuilt.watched;
  const std::string proc = find_service(registry(), row)->proc();
  for (std::string_view key : words(find_service(registry(), row)->deps())) {
    std::string k(key);
    nvram_set(k.c_str(), "1");
  }
  w->add_process(proc);
  const std::string ran = not_built_line(row, "start");
  EXPECT_EQ(run({"service", row, "start"}).err, ran);
  // Unchanged settings and the process running: nothing to do.
  result r = run({"service", row, "start"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run({"service", row, "start", "-f"}).err, ran);
  killall(proc.c_str(), 9);
  EXPECT_EQ(run({"service", row, "start"}).err, ran);
}

TEST_F(RegistryTest, AStartWithoutAProcessToCheck) {
  // The start says in the log that it ran.
  auto started = [&](std::vector<std::string> args) {
    w->log.clear();
    run(std::move(args));
    return logged(kDepsOnlyRan);
  };
  nvram_set(kDepsOnly.key, "1");
  EXPECT_TRUE(started({"service", kDepsOnly.row, "start"}));
  EXPECT_FALSE(started({"service", kDepsOnly.row, "start"}));
  EXPECT_TRUE(started({"service", kDepsOnly.row, "start", "-f"}));
}

TEST_F(RegistryTest, EventNamesActAsMainRequests) {
  result r = run({std::string("/tmp/") + kNotBuilt.event, "bound"});
  EXPECT_EQ(r.err, not_built_line(kNotBuilt.event, "main"));
  bool logged = false;
  for (const std::string& l : w->trace_of("debug 2 "))
    if (l.find(std::string("call main for ") + kNotBuilt.event) != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
  // A name without a main operation is the ordinary dispatcher.
  EXPECT_EQ(run({"/usr/sbin/lan"}).status, -1);

  // A daemon's script may come without PATH: the daemons in sbin are still found.
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  unsetenv("PATH");
  run({std::string("/tmp/") + kNotBuilt.event, "bound"});
  const char* now = getenv("PATH");
  EXPECT_STREQ(now, "/sbin:/usr/sbin:/bin:/usr/bin");
  setenv("PATH", path.c_str(), 1);
}

TEST_F(RegistryTest, NvramCommandLine) {
  EXPECT_EQ(run({"nvram", "set", "lan_ipaddr=192.168.1.1"}).status, 0);
  EXPECT_EQ(run({"nvram", "set", "motd=a=b\nline two"}).status, 0);
  EXPECT_EQ(run({"nvram", "get", "lan_ipaddr"}).out, "192.168.1.1\n");
  EXPECT_EQ(run({"nvram", "get", "motd"}).out, "a=b\nline two\n");
  EXPECT_EQ(run({"nvram", "show"}).out, "lan_ipaddr=192.168.1.1\nmotd=a=b\nline two\n");
  EXPECT_EQ(run({"nvram", "unset", "motd"}).status, 0);
  EXPECT_EQ(run({"nvram", "get", "motd"}).out, "");
  EXPECT_EQ(run({"nvram", "commit"}).status, 0);

  struct bad {
    std::vector<std::string> args;
  } refused[] = {{{"nvram", "set", "novalue"}},
                 {{"nvram", "set", "=value"}},
                 {{"nvram", "frob", "x"}},
                 {{"nvram"}},
                 {{"nvram", "get"}},
                 {{"nvram", "set", "bad\x01key=1"}}};
  for (const bad& b : refused) {
    result r = run(b.args);
    EXPECT_EQ(r.status, 1) << b.args.back();
    EXPECT_FALSE(r.err.empty()) << b.args.back();
  }
  EXPECT_EQ(run({"nvram", "show"}).out, "lan_ipaddr=192.168.1.1\n");
}

}  // namespace
