// The writer of generated files and the escapers of the formats we write; the shell and pppd
// read back what the escapers make of hostile values.
#include "core/conf.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/unit/fixture.h"

namespace {

using Conf = WorldTest;

// What a command line prints, standard error included, and its exit status.
std::string output_of(const std::string& line, int* status = nullptr) {
  FILE* p = popen(line.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

TEST_F(Conf, ValuesThatWouldBreakALineAreLeftOutAndLogged) {
  struct row {
    const char* key;
    std::string_view value;
    bool kept;
    const char* log;  // the log line of a value left out
  } rows[] = {
      {"lan_domain", "example.net", true, nullptr},
      {"lan_hostname", "", true, nullptr},
      {"wan_domain", "evil\nserver=6.6.6.6", false,
       "info dnsmasq: wan_domain holds a line break (\"evil?server=6.6.6.6\"): ignored"},
      {"dhcp_domain", "evil\rx", false,
       "info dnsmasq: dhcp_domain holds a line break (\"evil?x\"): ignored"},
      {"wan_hostname", std::string_view("cut\0here", 8), false,
       "info dnsmasq: wan_hostname holds a line break (\"cut?here\"): ignored"},
      {"http_passwd", "s3cr3t\nx", false,
       "info dnsmasq: http_passwd holds a line break (\"<hidden>\"): ignored"},
  };
  conf_file f("dnsmasq");
  f.line("# generated");
  for (const row& r : rows) {
    SCOPED_TRACE(r.key);
    w->log.clear();
    EXPECT_EQ(f.value(r.key, "domain=", r.value), r.kept);
    EXPECT_EQ(w->log, r.log ? lines{r.log} : lines{});
  }
  // A value the format's escaper cannot carry is left out the same way.
  w->log.clear();
  EXPECT_FALSE(f.value("lan_domain", "domain=", "a,b", "", dnsmasq_value));
  EXPECT_TRUE(f.value("lan_domain", "domain=", "my net", ",local", dnsmasq_value));
  EXPECT_EQ(w->log,
            lines{"info dnsmasq: lan_domain holds text this file cannot carry (\"a,b\"): ignored"});
  EXPECT_EQ(f.refused(), 5);
  EXPECT_EQ(f.str(), "# generated\ndomain=example.net\ndomain=\ndomain=\"my net\",local\n");
}

TEST_F(Conf, TheFileIsWrittenOnceWithItsMode) {
  conf_file f("test");
  f.line("a=1").text("b=").text("2\n");
  ASSERT_EQ(f.write("/tmp/x.conf", 0600), 0);
  EXPECT_EQ(w->trace_of("write"), lines{"write /tmp/x.conf 0600 8"});
  EXPECT_EQ(file("/tmp/x.conf"), "a=1\nb=2\n");
  struct stat st;
  ASSERT_EQ(stat((root + "/tmp/x.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second write replaces the file whole, mode included, and leaves no temporary file.
  conf_file g("test");
  g.line("c=3");
  ASSERT_EQ(g.write("/tmp/x.conf"), 0);
  EXPECT_EQ(file("/tmp/x.conf"), "c=3\n");
  ASSERT_EQ(stat((root + "/tmp/x.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::vector<std::string> names;
  ASSERT_EQ(w->list_dir("/tmp", names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"x.conf"}));

  // Where it cannot be written: perror names the path, and the trace says it failed.
  put("/tmp/afile", "x");
  w->lines.clear();
  testing::internal::CaptureStderr();
  EXPECT_EQ(g.write("/tmp/afile/x.conf"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "/tmp/afile/x.conf: Not a directory\n");
  EXPECT_EQ(w->lines, lines{"write /tmp/afile/x.conf 0644 4 failed"});
}

TEST_F(Conf, EscapersOnHostileValues) {
  const std::string a512(512, 'a'), a1023(1023, 'a'), a1024(1024, 'a');
  struct row {
    const char* name;
    conf_escaper esc;
    std::string value;
    const char* out;  // nullptr: refused
  } rows[] = {
      {"shell", shell_escape, "plain", "'plain'"},
      {"shell", shell_escape, "it's", "'it'\\''s'"},
      {"shell", shell_escape, "", "''"},
      {"shell", shell_escape, std::string("a\0b", 3), nullptr},

      {"pppd", pppd_word, "user@isp.net", "user@isp.net"},
      {"pppd", pppd_word, "a b", "\"a b\""},
      {"pppd", pppd_word, "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"pppd", pppd_word, "back\\slash", "\"back\\\\slash\""},
      {"pppd", pppd_word, "#x", "\"#x\""},
      {"pppd", pppd_word, "", "\"\""},
      {"pppd", pppd_word, "@home", "@home"},
      {"pppd", pppd_word, "@/etc/shadow", nullptr},
      {"pppd", pppd_word, "a\tb", nullptr},
      {"pppd", pppd_word, "del\x7f", nullptr},
      {"pppd", pppd_word, a1023, a1023.c_str()},
      {"pppd", pppd_word, a1024, nullptr},

      {"dnsmasq", dnsmasq_value, "example.net", "example.net"},
      {"dnsmasq", dnsmasq_value, "my net", "\"my net\""},
      {"dnsmasq", dnsmasq_value, "a\"b\\", "\"a\\\"b\\\\\""},
      {"dnsmasq", dnsmasq_value, "#x", "\"#x\""},
      {"dnsmasq", dnsmasq_value, "", "\"\""},
      {"dnsmasq", dnsmasq_value, "a,b", nullptr},
      {"dnsmasq", dnsmasq_value, "a\tb", nullptr},
      {"dnsmasq", dnsmasq_value, a512, a512.c_str()},
      {"dnsmasq", dnsmasq_value, std::string(513, 'a'), nullptr},
      // The limit is on the text written: escaping counts.
      {"dnsmasq", dnsmasq_value, std::string(256, '"'), nullptr},

      {"quoted", quoted_string, "My WiFi #1", "\"My WiFi #1\""},
      {"quoted", quoted_string, "", "\"\""},
      {"quoted", quoted_string, "\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"quoted", quoted_string, "a\"b", nullptr},
      {"quoted", quoted_string, "a\tb", nullptr},
      {"hex", hex_string, "ab", "6162"},
      {"hex", hex_string, std::string("\n\x7f\0\xff", 4), "0a7f00ff"},
      {"hex", hex_string, "", nullptr},

      {"iptables", iptables_word, "192.168.1.0/24", "192.168.1.0/24"},
      {"iptables", iptables_word, "a\\b", "a\\b"},
      {"iptables", iptables_word, "-j", nullptr},
      {"iptables", iptables_word, "", nullptr},
      {"iptables", iptables_word, "a b", nullptr},
      {"iptables", iptables_word, "a\"b", nullptr},
      {"iptables", iptables_word, "a'b", nullptr},
      {"iptables", iptables_word, "a\tb", nullptr},
      {"iptables", iptables_word, a1023, a1023.c_str()},
      {"iptables", iptables_word, a1024, nullptr},

      {"account", account_field, "/bin/sh", "/bin/sh"},
      {"account", account_field, "", ""},
      {"account", account_field, "J\xc3\xb6rg, room 1", "J\xc3\xb6rg, room 1"},
      {"account", account_field, "root:0", nullptr},
      {"account", account_field, "a\nroot::0:0::/:/bin/sh", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + r.value.substr(0, 30));
    std::string out = "untouched";
    bool ok = r.esc(r.value, out);
    EXPECT_EQ(ok, r.out != nullptr);
    if (ok && r.out != nullptr) {
      EXPECT_EQ(out, r.out);
    }
  }
  // shell_word leaves plain words as they are; anything else as shell_quote has it.
  for (const char* v : {"plain", "a=b,c:d/e.f_g-h@i%j+k", "-n"}) EXPECT_EQ(shell_word(v), v);
  for (const char* v : {"", "a b", "$x", "~root", "*", "it's"})
    EXPECT_EQ(shell_word(v), shell_quote(v)) << v;
}

TEST_F(Conf, TheShellReadsBackWhatItWasGiven) {
  for (const char* v : {"plain", "",          "it's", "'",  "''",    "$(reboot)", "a b;c|d&e",
                        "`id`",  "new\nline", "\\'",  "\\", "$HOME", "\"$HOME\"", "*",
                        "~",     "a\tb",      "-n",   "!",  "#x",    "%s",        "\xc3\xa9"}) {
    SCOPED_TRACE(v);
    for (const std::string& word : {shell_quote(v), shell_word(v)}) {
      int status = -1;
      EXPECT_EQ(output_of("printf %s " + word, &status), v) << word;
      EXPECT_EQ(status, 0);
    }
  }
}

// pppd's own tokenizer reads an options file holding "name <word>", and its dump of the options
// in effect shows what it took. pppd wants /dev/ppp before it dumps, and this machine's kernel
// may have no PPP: a private mount namespace gets a /dev of its own where /dev/ppp opens (as
// /dev/null), and an empty system options file.
class Pppd : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
    if (access("/usr/sbin/pppd", X_OK) != 0) GTEST_SKIP() << "no pppd (tools/setup installs ppp)";
    int status = -1;
    output_of("unshare -m true 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "no mount namespace here";
    std::filesystem::create_directories(root + "/dev");
  }

  // What pppd prints for an options file holding text: its warnings and its option dump.
  std::string pppd_reads(const std::string& text) {
    std::string options = root + "/tmp/options";
    put("/tmp/options", text);
    std::string line =
        "unshare -m sh -c '"
        "mount --make-rprivate / && for n in null ppp; do"
        " touch \"$2/$n\" && mount --bind /dev/null \"$2/$n\" || exit 99; done &&"
        " mount --bind \"$2\" /dev &&"
        " { [ ! -e /etc/ppp/options ] || mount --bind /dev/null /etc/ppp/options; } &&"
        " exec pppd file \"$1\" pty /bin/true noauth dryrun nodetach dump' sh " +
        options + " " + root + "/dev 2>&1";
    int status = -1;
    std::string out = output_of(line, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  // The value of an option in pppd's dump ("name VALUE\t\t# (from FILE)"), in pppd's escapes
  // undone: a backslash before '"' and '\', \xNN for other bytes it will not print.
  static std::string dumped(const std::string& out, const std::string& option) {
    size_t at = out.find("\n" + option + " ");
    if (at == std::string::npos) return "<not in the dump>";
    at += option.size() + 2;
    size_t end = out.find("\t\t# (from", at);
    std::string v, raw = out.substr(at, end - at);
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\' || i + 1 == raw.size()) {
        v += raw[i];
      } else if (raw[i + 1] == 'x' && i + 3 < raw.size()) {
        v += static_cast<char>(std::stoi(raw.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else {
        v += raw[++i];
      }
    }
    return v;
  }
};

TEST_F(Pppd, ReadsAWordBackAsTheValue) {
  for (const char* v : {"user@isp.net", "a b", "say \"hi\"", "back\\slash", "x\\", "\\x41",
                        "#not-a-comment", "it's", "$(reboot)", " lead", "trail ", "-nodetach",
                        "a\"b\\\"c", "\xc3\xbcn\xc3\xaf", "\xc4\x80"}) {
    SCOPED_TRACE(v);
    std::string word;
    ASSERT_TRUE(pppd_word(v, word));
    std::string out = pppd_reads("name " + word + "\n");
    EXPECT_EQ(dumped(out, "name"), v) << out;
  }
}

TEST_F(Pppd, TakesTheLongestWordWeWriteWhole) {
  // One byte more and pppd cuts the word, with no more than a warning: the escaper's limit.
  std::string word;
  ASSERT_TRUE(pppd_word(std::string(1023, 'a'), word));
  EXPECT_EQ(pppd_reads("ipparam " + word + "\n").find("too long"), std::string::npos);
  EXPECT_NE(pppd_reads("ipparam " + std::string(1024, 'a') + "\n").find("too long"),
            std::string::npos);
  EXPECT_FALSE(pppd_word(std::string(1024, 'a'), word));
}

// inadyn's reader takes "\"", "\\" and "\$" inside a quoted string for the character, and
// "${NAME}" for an environment variable; the escaper leaves it nothing else to read.
TEST_F(Conf, InadynStrings) {
  struct row {
    std::string value;
    const char* out;  // nullptr: refused
  } rows[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash\\", "\"back\\\\slash\\\\\""},
      {"${HOME}$x", "\"\\${HOME}\\$x\""},
      {"it's #1 `id`", "\"it's #1 `id`\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"a\tb", nullptr},
      {"a\nb", nullptr},
      {"del\x7f", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    std::string out;
    bool ok = inadyn_string(r.value, out);
    EXPECT_EQ(ok, r.out != nullptr);
    if (ok && r.out != nullptr) {
      EXPECT_EQ(out, r.out);
    }
  }
}

}  // namespace
