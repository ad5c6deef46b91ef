// The real registry: its listing, its placeholders, the multi-call names and the store's
// command line.
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/entry.h"
#include "core/utils.h"
#include "tests/unit/fixture.h"

namespace {

class RegistryTest : public WorldTest {
 protected:
  struct result {
    int status;
    std::string out, err;
  };
  result run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    not_built_reset();
    force_flag = false;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result r;
    r.status = program_main(static_cast<int>(args.size()), argv.data());
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
  }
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
  result r = run({"service", "chilli", "start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "chilli start: not built yet\n");
  EXPECT_EQ(w->log.back(), "info chilli: chilli start: not built yet");

  r = run({"service", "checkwanip", "main", "a", "b", "c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "checkwanip main: not built yet\n");

  // The shut-down walk goes on past placeholders and reports each: the rows in table order,
  // then those of the fixed tail in its own order.
  r = run({"service", "shutdown"});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> tail{"wan",      "vlantagging", "bridgesif",
                                      "bridging", "syslog",      "lan"};
  auto rank = [&](const std::string& name) {
    for (size_t i = 0; i < tail.size(); ++i)
      if (tail[i] == name) return registry().size() + i;
    for (size_t i = 0; i < registry().size(); ++i)
      if (name == registry()[i].name) return i;
    return registry().size() + tail.size();
  };
  std::istringstream lines(r.err);
  std::string line;
  size_t last = 0, reported = 0;
  while (std::getline(lines, line)) {
    ASSERT_NE(line.find(" stop: not built yet"), std::string::npos) << line;
    size_t at = rank(line.substr(0, line.find(' ')));
    EXPECT_GE(at, last) << line;
    last = at;
    ++reported;
  }
  EXPECT_GT(reported, 50u);
  EXPECT_NE(r.err.find("syslog stop: not built yet\n"), std::string::npos);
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

TEST_F(RegistryTest, SyslogStartsOnlyWhenNeeded) {
  nvram_set("syslogd_enable", "1");
  nvram_set("syslogd_rem_ip", "");
  nvram_set("klogd_enable", "1");
  w->add_process("syslogd");
  EXPECT_EQ(run({"service", "syslog", "start"}).err, "syslog start: not built yet\n");
  // Unchanged settings and syslogd running: nothing to do.
  result r = run({"service", "syslog", "start"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run({"service", "syslog", "start", "-f"}).err, "syslog start: not built yet\n");
  killall("syslogd", 9);
  EXPECT_EQ(run({"service", "syslog", "start"}).err, "syslog start: not built yet\n");
}

TEST_F(RegistryTest, VpnModulesHasNoProcessToCheck) {
  nvram_set("pptp_pass", "1");
  EXPECT_EQ(run({"service", "vpn_modules", "start"}).status, 1);
  EXPECT_EQ(run({"service", "vpn_modules", "start"}).status, 0);
  EXPECT_EQ(run({"service", "vpn_modules", "start", "-f"}).status, 1);
}

TEST_F(RegistryTest, EventNamesActAsMainRequests) {
  result r = run({"/tmp/dhcpc", "bound"});
  EXPECT_EQ(r.err, "dhcpc main: not built yet\n");
  bool logged = false;
  for (const std::string& l : w->trace_of("debug 2 "))
    if (l.find("call main for dhcpc") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
  // A name without a main operation is the ordinary dispatcher.
  EXPECT_EQ(run({"/usr/sbin/lan"}).status, -1);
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
