// The dynamic DNS client: inadyn's file for every provider, through inadyn's own check, with
// two host names and a hostile password; the remembered address and when it is forgotten; the
// start line, the stop and the success hook.
#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/services.h"
#include "tests/unit/lanservices/lanservices_fixture.h"

namespace {

// A password that inadyn's reader would cut ('"'), take as an escape ('\') or as an
// environment variable ("${HOME}").
const char* kHostilePassword = "p\"w\\d${HOME}$x";

class Ddns : public LanServicesTest {
 protected:
  void provider(int n, const settings& more = {}) {
    std::string sfx = n == 1 ? "" : "_" + std::to_string(n);
    set({{"ddns_enable", std::to_string(n)},
         {strdup_key("ddns_username" + sfx), "user"},
         {strdup_key("ddns_passwd" + sfx), kHostilePassword},
         {strdup_key("ddns_hostname" + sfx), "a.example.com b.example.net"},
         {"KM_BOARD", "Virtual IXP4xx"},
         {"os_version", "59429"},
         {"ddns_force", "10"}});
    set(more);
  }
  // Keys built at run time, kept for the store's calls.
  const char* strdup_key(const std::string& k) { return keys_.emplace_back(k).c_str(); }
  std::string conf() { return file("/tmp/ddns/inadyn.conf"); }

  // inadyn's own check. This machine's inadyn knows fewer providers than the router's: for
  // one it does not know, the rest of the file is checked with a provider it does.
  void expect_inadyn_takes(std::string text, const std::string& name) {
    ASSERT_TRUE(have("/usr/sbin/inadyn")) << "no inadyn (tools/setup installs it)";
    for (int tries = 0; tries < 3; ++tries) {
      checked c = check_file(text, name, "/usr/sbin/inadyn --check-config -f FILE");
      const std::string unknown = "Cannot find an DDNS plugin for provider '";
      size_t at = c.out.find(unknown);
      if (c.status == 0 || at == std::string::npos) {
        EXPECT_EQ(c.status, 0) << name << ": " << c.out << "\n" << text;
        return;
      }
      std::string id = c.out.substr(at + unknown.size());
      id = id.substr(0, id.find('\''));
      size_t pos = text.find("provider " + id + " {");
      ASSERT_NE(pos, std::string::npos) << c.out;
      text.replace(pos, id.size() + 11, "provider default@dyndns.org {");
      ++substituted;
    }
    ADD_FAILURE() << name << ": too many unknown providers";
  }
  int substituted = 0;

 private:
  std::deque<std::string> keys_{};
};

TEST_F(Ddns, EveryProviderWritesAFileInadynTakes) {
  for (bool ipv6 : {false, true}) {
    for (int n = 1; n <= 65; ++n) {
      SCOPED_TRACE("provider " + std::to_string(n) + (ipv6 ? " with IPv6" : ""));
      TearDown();
      SetUp();
      provider(n, {{"ipv6_enable", ipv6 ? "1" : "0"}, {"ddns_ipv6", "1"}});
      start_ddns();
      std::string c = conf();
      ASSERT_FALSE(c.empty());
      EXPECT_NE(c.find("\nhostname = {\"a.example.com\", \"b.example.net\"}\n"), std::string::npos);
      if (n != 11 && n != 28) {
        EXPECT_NE(c.find("\nusername = \"user\"\n"), std::string::npos);
      }
      if (n != 27 && n != 32) {
        EXPECT_NE(c.find("\npassword = \"p\\\"w\\\\d\\${HOME}\\$x\"\n"), std::string::npos);
      }
      expect_inadyn_takes(c, "ddns" + std::to_string(n));
    }
  }
  printf("note: %d sections named a provider this machine's inadyn does not know\n", substituted);
}

TEST_F(Ddns, FilesOfTheProvidersThatDiffer) {
  struct row {
    const char* name;
    int n;
    LanServicesTest::settings s;
  } rows[] = {
      {"dyndns", 1, {{"ddns_wildcard", "1"}, {"ddns_ssl", "1"}, {"ddns_wan_ip", "1"}}},
      {"custom",
       5,
       {{"ddns_custom_5", "dynamicdns.park-your-domain.com"},
        {"ddns_path_5", "/update?domain=%h&password=%p&ip=%i"}}},
      {"period_900", 7, {}},
      {"password_only", 11, {}},
      {"no_password", 27, {}},
      // IPv6 in use: both sections; IPv6 only: the IPv6 section; provider 16 always so.
      {"both_families", 29, {{"ipv6_enable", "1"}, {"ddns_ipv6", "1"}}},
      {"ipv6_only", 29, {{"ipv6_enable", "1"}, {"ddns_ipv6", "1"}, {"ddns_ipv6_only", "1"}}},
      {"provider_16", 16, {{"ipv6_enable", "1"}, {"ddns_ipv6", "1"}, {"ddns_wan_ip", "1"}}},
      // IPv6 asked for where the provider has no IPv6 updates: the IPv4 section alone.
      {"no_ipv6_identifier", 15, {{"ipv6_enable", "1"}, {"ddns_ipv6", "1"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    provider(r.n, r.s);
    start_ddns();
    expect_golden(std::string("lanservices/inadyn_") + r.name, conf());
    expect_inadyn_takes(conf(), r.name);
  }
}

TEST_F(Ddns, ValuesThatWouldAddALineStayOut) {
  // A line break would add a checkip-command, which inadyn runs as root.
  provider(1, {{"ddns_passwd", "x\"\ncheckip-command = \"/bin/reboot"},
               {"ddns_username", "u\rv"},
               {"ddns_hostname", "a.example.com evil\"name b.example.net/../../x"},
               {"KM_BOARD", "Board\ncheckip-command = \"/bin/reboot\""}});
  start_ddns();
  std::string c = conf();
  EXPECT_EQ(c.find("checkip-command"), std::string::npos) << c;
  EXPECT_EQ(c.find("password"), std::string::npos);
  EXPECT_EQ(c.find("username"), std::string::npos);
  EXPECT_EQ(c.find("user-agent"), std::string::npos);
  EXPECT_NE(c.find("\nhostname = {\"a.example.com\"}\n"), std::string::npos) << c;
  EXPECT_TRUE(logged("ddns_passwd holds a line break (\"<hidden>\")"));
  EXPECT_TRUE(logged("\"evil\"name\" is no host name, left out"));
  expect_inadyn_takes(c, "hostile");

  // inadyn hands the user name to the shell that runs the address command, inside double
  // quotes of its own: what the shell takes there stays out while the command is in the file.
  for (const char* user : {"x\" ; touch /tmp/owned ; : \"", "a$(id)", "a`id`", "a\\"}) {
    SCOPED_TRACE(user);
    provider(1, {{"ddns_username", user}, {"ddns_wan_ip", "1"}});
    start_ddns();
    EXPECT_EQ(conf().find("username"), std::string::npos) << conf();
    EXPECT_NE(conf().find("checkip-command"), std::string::npos);
    provider(1, {{"ddns_username", user}, {"ddns_wan_ip", "0"}});
    start_ddns();
    EXPECT_NE(conf().find("username = "), std::string::npos) << conf();
  }
}

TEST_F(Ddns, TheStartLine) {
  // Out of range: nothing at all.
  for (const char* n : {"0", "66", "x"}) {
    provider(1, {{"ddns_enable", n}});
    start_ddns();
    EXPECT_TRUE(w->trace_of("exec inadyn").empty()) << n;
  }
  provider(1, {{"ddns_once", "0"}, {"ddns_loglevel", "debug"}});
  start_ddns();
  // The first start after the boot waits; the next ones do not.
  provider(1, {{"ddns_loglevel", "loud"}});
  start_ddns();
  EXPECT_EQ(w->trace_of("exec inadyn"),
            (lines{"exec inadyn --cache-dir=/tmp/ddns -e ddns_success --exec-mode=compat -f "
                   "/tmp/ddns/inadyn.conf -P /var/run/inadyn.pid -l debug -t 30 -C",
                   "exec inadyn --cache-dir=/tmp/ddns -e ddns_success --exec-mode=compat -f "
                   "/tmp/ddns/inadyn.conf -P /var/run/inadyn.pid -l notice -C"}));
  EXPECT_EQ(get("ddns_once"), "1");
  EXPECT_TRUE(logged("ddns successfully started"));
  EXPECT_NE(conf().find("period = 600\nforced-update = 864000\n"), std::string::npos);
}

TEST_F(Ddns, TheConfirmedAddressIsKeptUntilASettingChanges) {
  provider(3);
  const std::string a = "/tmp/ddns/default@zoneedit.com-a.example.com.cache";
  const std::string b = "/tmp/ddns/default@zoneedit.com-b.example.net.cache";
  // inadyn confirmed an update: the hook takes the address and the settings in force.
  put(b, "203.0.113.7\n");
  EXPECT_EQ(run_program({"ddns_success"}).status, 0);
  EXPECT_EQ(get("ddns_cache"), "203.0.113.7");
  EXPECT_EQ(get("ddns_hostname_buf"), "a.example.com b.example.net");
  EXPECT_EQ(get("ddns_enable_buf"), "3");
  // The password is remembered as a salted hash, never as itself.
  EXPECT_EQ(get("ddns_passwd_buf").rfind("$1$", 0), 0u);
  EXPECT_EQ(get("ddns_passwd_buf").find("HOME"), std::string::npos);

  // A restart with the same settings hands inadyn the address again, for each host name.
  stop_ddns();
  EXPECT_FALSE(w->exists(b.c_str()));
  start_ddns();
  EXPECT_EQ(file(a), "203.0.113.7\n");
  EXPECT_EQ(file(b), "203.0.113.7\n");

  // Only the password changes: the address is forgotten, so inadyn updates at once.
  set({{"ddns_passwd_3", "new"}});
  put("/tmp/ddns/ddns.log", "old log\n");
  start_ddns();
  EXPECT_EQ(get("ddns_cache"), "<unset>");
  EXPECT_FALSE(w->exists(a.c_str()));
  EXPECT_FALSE(w->exists(b.c_str()));
  EXPECT_FALSE(w->exists("/tmp/ddns/ddns.log"));

  // A cache file that holds no address is not taken.
  put(a, "x; reboot\n");
  EXPECT_EQ(run_program({"ddns_success"}).status, 0);
  EXPECT_EQ(get("ddns_cache"), "<unset>");
  EXPECT_TRUE(logged("holds no address"));
}

// What inadyn makes of the escaped strings: a custom provider on the loopback of a network
// namespace of its own, a listener in place of the provider's server, the update sent once.
// The credentials it sends are the settings, byte for byte.
TEST_F(Ddns, InadynSendsTheCredentialsAsTheyWereSet) {
  if (geteuid() != 0 || !have("/usr/sbin/inadyn") || !have("/usr/bin/nc") ||
      !have("/usr/bin/unshare")) {
    printf("note: skipped (needs root, unshare, inadyn and nc)\n");
    return;
  }
  const std::string user = "us er'#;|&<>";
  provider(5, {{"ddns_username_5", user},
               {"ddns_custom_5", "127.0.0.1:8080"},
               {"ddns_path_5", "/update?h=%h&i=%i"},
               {"ddns_wan_ip", "1"}});
  start_ddns();
  std::string text = conf();
  // The router's own address check is not here: an address of the test's instead.
  const std::string check = "/sbin/service checkwanip main";
  ASSERT_NE(text.find(check), std::string::npos) << text;
  text.replace(text.find(check), check.size(), "/bin/echo 203.0.113.7");
  std::string dir = root + "/inadyn";
  std::filesystem::create_directories(dir + "/cache");
  std::ofstream(dir + "/inadyn.conf") << text;
  checked c = run_line(
      "unshare -n sh -c 'ip link set lo up && "
      "{ printf \"HTTP/1.0 200 OK\\r\\n\\r\\ngood 203.0.113.7\\n\" | "
      "timeout 5 nc -N -l 127.0.0.1 8080 > " +
      dir +
      "/request & } && sleep 0.2 && "
      "timeout 5 inadyn -1 -n --cache-dir=" +
      dir + "/cache -f " + dir + "/inadyn.conf; wait'");
  std::string request;
  {
    std::ifstream in(dir + "/request");
    std::stringstream ss;
    ss << in.rdbuf();
    request = ss.str();
  }
  ASSERT_NE(request.find("GET /update?h=a.example.com&i=203.0.113.7 "), std::string::npos)
      << c.out << request;
  size_t at = request.find("Authorization: Basic ");
  ASSERT_NE(at, std::string::npos) << request;
  std::string b64 = request.substr(at + 21, request.find('\r', at) - at - 21);
  checked decoded = run_line("printf %s " + b64 + " | base64 -d");
  EXPECT_EQ(decoded.out, user + ":" + kHostilePassword);
}

TEST_F(Ddns, StopLeavesTheFileOnlyWhileAProviderIsChosen) {
  provider(1);
  start_ddns();
  w->add_process("inadyn");
  put("/tmp/ddns/ddns.log", "x");
  stop_ddns();
  EXPECT_TRUE(w->pids_of("inadyn").empty());
  EXPECT_TRUE(w->exists("/tmp/ddns/inadyn.conf"));
  EXPECT_FALSE(w->exists("/tmp/ddns/ddns.log"));
  set({{"ddns_enable", "0"}});
  stop_ddns();
  EXPECT_FALSE(w->exists("/tmp/ddns/inadyn.conf"));
}

}  // namespace
