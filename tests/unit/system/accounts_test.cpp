// Accounts and host name, and the MD5-crypt behind the stored credentials.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/services.h"
#include "core/utils.h"
#include "platform/board/build_settings.h"
#include "tests/unit/fixture.h"

namespace {

using Accounts = WorldTest;

// The MD5-crypt of "password" under the salt "saltsalt", the same answer as the first row of
// KnownAnswers. Being well formed, it is what the tests expect to reach the passwd file unchanged.
const char kHash[] = "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/";

// Spells out the whole passwd file, so a test comparing against it fails on any change of field,
// order or line. The root and reboot accounts share the one hash and differ in their shell; nobody
// keeps a fixed "x" whatever hash is passed.
std::string passwd_for(const std::string& hash) {
  return "root:" + hash + ":0:0:Root User,,,:/tmp/root:/bin/sh\n" + "reboot:" + hash +
         ":0:0:Root User,,,:/tmp/root:/sbin/reboot\n" + "nobody:x:99:99:Nobody:/:/bin/false\n";
}

TEST_F(Accounts, MkfilesWritesAccountsDirectoriesAndResolver) {
  nvram_set("http_passwd", kHash);
  nvram_set("wan_dns", "198.51.100.53");
  start_mkfiles();

  EXPECT_EQ(file("/tmp/etc/passwd"), passwd_for(kHash));
  EXPECT_EQ(file("/tmp/etc/group"), "root:x:0:\nnobody:x:99:\n");
  // These directories must be closed to everyone but the owner, so the exact mode is compared; for
  // the next group only existence matters.
  for (const char* d : {"/tmp/root", "/tmp/root/.ssh", "/tmp/etc", "/var/spool", "/var/spool/cron",
                        "/var/lock", "/var/lock/subsys", "/var/spool/cron/crontabs"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(mode_of(d), 0700u);
  }
  for (const char* d : {"/var/lib", "/var/lib/misc", "/var/tmp", "/var/log"})
    EXPECT_TRUE(w->is_dir(d)) << d;
  // The sticky bit on top of 0777: everyone may create files here, but other users can't remove or
  // rename them.
  EXPECT_EQ(mode_of("/tmp"), 01777u);
  // Picks out the touch commands by their first word, so other commands may come and go, while the
  // order of these two stays fixed.
  std::vector<std::vector<std::string>> touched;
  for (const auto& c : w->commands)
    if (c[0] == "touch") touched.push_back(c);
  EXPECT_EQ(touched,
            (std::vector<std::vector<std::string>>{{"touch", "/var/spool/cron/crontabs/root"},
                                                   {"touch", "/var/log/messages"}}));
  EXPECT_EQ(file("/tmp/resolv.dnsmasq"), "nameserver 198.51.100.53\n");
  EXPECT_FALSE(nvram_exists("unblock"));
}

TEST_F(Accounts, PasswordHashThatWouldOpenOrBreakTheFileLocksTheAccounts) {
  // An empty field would mean login without a password, a colon would shift the fields after it,
  // and a newline would start a second line, here an "evil" account with uid 0. Each must give
  // "*", which no password hashes to.
  for (const char* bad : {"", "$1$x$y:0:0::/:/bin/sh", "hash\nevil::0:0::/:/bin/sh", "a\rb"}) {
    SCOPED_TRACE(bad);
    nvram_set("http_passwd", bad);
    // Cleared for each row, since exactly one log entry per bad hash is expected below.
    w->log.clear();
    start_mkfiles();
    EXPECT_EQ(file("/tmp/etc/passwd"), passwd_for("*"));
    ASSERT_EQ(w->log.size(), 1u);
    EXPECT_NE(w->log[0].find("locked"), std::string::npos) << w->log[0];
  }
}

TEST_F(Accounts, UnblockIsConsumedByMkfiles) {
  nvram_set("http_passwd", kHash);
  nvram_set("unblock", "1");
  start_mkfiles();
  EXPECT_FALSE(nvram_exists("unblock"));
  EXPECT_FALSE(w->trace_of("nvram unset unblock").empty());
}

TEST_F(Accounts, SetuserpasswdNeedsBothArguments) {
  // A known hash is stored first, so a refused call that still wrote something would show.
  nvram_set("http_passwd", kHash);
  // An empty name or password is no credential: the usage, as for a missing one.
  for (std::vector<std::string> args : {std::vector<std::string>{"setuserpasswd", "admin"},
                                        {"setuserpasswd", "", ""},
                                        {"setuserpasswd", "", "pw"},
                                        {"setuserpasswd", "admin", ""}}) {
    // The first row has no third element, hence the size check before args[2] is read.
    SCOPED_TRACE(args.size() > 2 ? "'" + args[1] + "' '" + args[2] + "'" : args[1]);
    result r = run_program(args);
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.err, "usage: setuserpasswd [username] [password]\n");
    EXPECT_STREQ(nvram_safe_get("http_passwd"), kHash);
    EXPECT_FALSE(nvram_exists("http_username"));
    EXPECT_FALSE(w->exists("/tmp/etc/passwd"));
  }
}

TEST_F(Accounts, SetuserpasswdStoresHashesAndRewritesTheShellPassword) {
  struct row {
    const char* old_passwd;
    bool unblocks;
  } rows[] = {{KM_FACTORY_PASSWD_HASH, true}, {kHash, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.old_passwd);
    nvram_set("http_passwd", r.old_passwd);
    // Without this the second row would still find the "unblock=1" line traced by the first.
    w->lines.clear();
    // The colon and newline are legal in a password because only its hash reaches the passwd file.
    EXPECT_EQ(run_program({"setuserpasswd", "boss", "s3cret:\nx"}).status, 0);
    std::string user = nvram_safe_get("http_username");
    std::string pass = nvram_safe_get("http_passwd");
    // The stored hash serves as its own salt: hashing the right word again must reproduce it
    // exactly, though the salt isn't known beforehand.
    EXPECT_EQ(md5_crypt("boss", user), user);
    EXPECT_EQ(md5_crypt("s3cret:\nx", pass), pass);
    EXPECT_NE(pass, md5_crypt("other", pass));
    EXPECT_EQ(file("/tmp/etc/passwd"), passwd_for(pass));
    // The flag is already gone when the program ends, so only the trace can tell whether it was
    // ever set.
    EXPECT_EQ(!w->trace_of("nvram set unblock=1").empty(), r.unblocks);
    EXPECT_FALSE(nvram_exists("unblock"));
  }
}

TEST_F(Accounts, HostAndDomainName) {
  struct row {
    const char* router_name;
    const char* wan_domain;
    const char* host;    // nullptr: left alone
    // Each name is judged by itself: in the last row "lan\n" is refused while "gw" is still
    // written. An empty router_name falls back to "kelmor", but an empty wan_domain writes
    // nothing.
    const char* domain;  // nullptr: left alone
  } rows[] = {
      {"gw", "", "gw", nullptr},
      {"", "lan.example", "kelmor", "lan.example"},
      {"bad\nname", "bad:domain", nullptr, nullptr},
      {"gw", "lan\n", "gw", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.router_name) + "/" + r.wan_domain);
    // Both files go before each row, or the name written by an earlier row would pass for one
    // written by this one.
    w->remove("/proc/sys/kernel/hostname");
    w->remove("/proc/sys/kernel/domainname");
    nvram_set("router_name", r.router_name);
    nvram_set("wan_domain", r.wan_domain);
    start_hostname();
    EXPECT_EQ(w->exists("/proc/sys/kernel/hostname"), r.host != nullptr);
    if (r.host) {
      EXPECT_EQ(file("/proc/sys/kernel/hostname"), r.host);
    }
    EXPECT_EQ(w->exists("/proc/sys/kernel/domainname"), r.domain != nullptr);
    if (r.domain) {
      EXPECT_EQ(file("/proc/sys/kernel/domainname"), r.domain);
    }
  }
}

// Answers made by `openssl passwd -1 -salt`: they hold even where no openssl runs (the cross
// builds under emulation), and catch a byte-order slip in our MD5.
TEST(Md5Crypt, KnownAnswers) {
  struct row {
    const char* password;
    const char* salt;
    const char* hash;
  } rows[] = {
      {"password", "saltsalt", "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/"},
      {"x", "abc", "$1$abc$OGyl6dDvZCDiGmIVbeuCq/"},
      {"", "12345678", "$1$12345678$xek.CpjQUVgdf/P2N9KQf/"},
      {"admin", "Qw7tNbXe", "$1$Qw7tNbXe$HP./uCFsyEEQ8B.5pqTen/"},
      {"pässwörd-long-enough-to-pass-sixteen-bytes", "./Az09xy",
       "$1$./Az09xy$f329EhHyvn87aJaKysPad1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.password);
    EXPECT_EQ(md5_crypt(r.password, r.salt), r.hash);
    // A whole hash is accepted as the salt, as crypt(3) does, so a check is one call.
    EXPECT_EQ(md5_crypt(r.password, r.hash), r.hash);
  }
  // Salts are cut at eight characters.
  EXPECT_EQ(md5_crypt("password", "saltsaltEXTRA"), "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/");
}

// Returns the hash without its trailing newline, or an empty string on any failure. A real hash is
// never empty, so callers can read that as "no answer". The salt comes first here, the reverse of
// md5_crypt.
std::string openssl_md5crypt(const std::string& salt, const std::string& password) {
  std::string line =
      "openssl passwd -1 -salt " + shell_quote(salt) + " " + shell_quote(password) + " 2>/dev/null";
  FILE* p = popen(line.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives a wait status, not an exit code. A shell that can't find openssl exits non-zero,
  // which ends up here too.
  int st = pclose(p);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return {};
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Md5Crypt, MatchesOpenssl) {
  if (openssl_md5crypt("abc", "x").empty()) GTEST_SKIP() << "no openssl here";
  // Lengths around the 16-byte blocks of the algorithm and the 64-byte blocks of MD5.
  std::vector<std::string> passwords = {"a",
                                        "admin",
                                        std::string(15, 'p'),
                                        std::string(16, 'q'),
                                        std::string(17, 'r'),
                                        std::string(55, 's'),
                                        std::string(64, 't'),
                                        "with space & 'quote'"};
  // Salts of 1, 8, 4 and 7 characters, so the second "$" moves and the full length is covered as
  // well.
  for (const char* salt : {"A", "ab.cd/ef", "Zz09", "7654321"}) {
    for (const std::string& pw : passwords) {
      SCOPED_TRACE(std::string(salt) + " " + pw);
      EXPECT_EQ(md5_crypt(pw, salt), openssl_md5crypt(salt, pw));
    }
  }
  // And a salt of our own choosing: what zencrypt stores, openssl recomputes.
  std::string h = zencrypt("router");
  // 3 for "$1$", 8 of salt, 1 for "$" and 22 of digest make 34. The substr below relies on this
  // layout.
  ASSERT_EQ(h.size(), 34u);
  EXPECT_EQ(openssl_md5crypt(h.substr(3, 8), "router"), h);
}

TEST(Md5Crypt, ZencryptSaltsAreRandom) {
  // A set drops duplicates, so 20 entries after 20 rounds means no salt came twice. With 64 to the
  // power of 8 possible salts, a chance repeat is negligible.
  std::set<std::string> salts;
  const std::string alphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 20; ++i) {
    std::string h = zencrypt("same");
    // Stops the test on a short result, before h[11] is read.
    ASSERT_EQ(h.size(), 34u) << h;
    EXPECT_EQ(h.substr(0, 3), "$1$");
    EXPECT_EQ(h[11], '$');
    std::string salt = h.substr(3, 8);
    EXPECT_EQ(salt.find_first_not_of(alphabet), std::string::npos) << salt;
    EXPECT_EQ(md5_crypt("same", h), h);
    salts.insert(salt);
  }
  EXPECT_EQ(salts.size(), 20u);
}

}  // namespace
