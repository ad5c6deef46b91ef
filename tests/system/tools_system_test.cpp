// The small tools and the account hashes through the built executable: the crash report of
// crashtest, stored hashes that the real openssl recomputes, getbridge and getipmask against a
// real bridge and veth in a network namespace, and gpio poll against a pin file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/system/support.h"

namespace {

using namespace systest;

namespace fs = std::filesystem;

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct sandbox {
  std::string path;
  sandbox() {
    char tmpl[] = "/tmp/service-tools-XXXXXX";
    path = mkdtemp(tmpl);
    for (const char* d : {"/tmp", "/etc", "/var/run"}) fs::create_directories(path + d);
  }
  ~sandbox() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A child running the service binary with the given arguments and environment, its standard
// output and error on pipes.
struct child {
  pid_t pid = -1;
  int out = -1, err = -1;
  child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int o[2], e[2];
    if (pipe(o) != 0 || pipe(e) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(o[1], 1);
      dup2(e[1], 2);
      close(o[0]);
      close(e[0]);
      // The crash test dies of SIGSEGV on purpose: no core file for it.
      struct rlimit none = {0, 0};
      setrlimit(RLIMIT_CORE, &none);
      for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(SERVICE_BIN));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(SERVICE_BIN, argv.data());
      _exit(127);
    }
    close(o[1]);
    close(e[1]);
    out = o[0];
    err = e[0];
  }
  ~child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
  }
  static std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  int wait_status() {
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return st;
  }
  // The next line of standard output, or "" after the timeout.
  std::string line(int timeout_ms) {
    std::string s;
    char c;
    while (true) {
      struct pollfd p = {out, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return {};
      if (read(out, &c, 1) != 1) return {};
      if (c == '\n') return s;
      s += c;
    }
  }
};

TEST(ToolsSystem, CrashtestReportsItsStepAndDiesOfTheSignal) {
  sandbox sb;
  child c({"crashtest", "start"}, {"SERVICE_ROOT=" + sb.path});
  ASSERT_GT(c.pid, 0);
  std::string err = child::drain(c.err);
  int st = c.wait_status();
  ASSERT_TRUE(WIFSIGNALED(st)) << "status " << st << ", stderr: " << err;
  EXPECT_EQ(WTERMSIG(st), SIGSEGV);
  EXPECT_NE(err.find("crashed with signal 11 (SIGSEGV) in step crashtest"), std::string::npos)
      << err;
}

TEST(ToolsSystem, StoredPasswordHashIsWhatOpensslComputes) {
  if (sh("openssl version >/dev/null 2>&1; echo $?") != "0\n") GTEST_SKIP() << "no openssl";
  sandbox sb;
  const std::string password = "correct horse $battery 'staple'";
  {
    // Dry run: the account files are real under the root, the touch commands are not run.
    child c({"setuserpasswd", "main", "admin", password},
            {"SERVICE_ROOT=" + sb.path, "SERVICE_DRYRUN=1"});
    ASSERT_GT(c.pid, 0);
    std::string err = child::drain(c.err);
    int st = c.wait_status();
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << err;
  }
  std::string passwd = slurp(sb.path + "/tmp/etc/passwd");
  ASSERT_EQ(passwd.rfind("root:$1$", 0), 0u) << passwd;
  std::string hash = passwd.substr(5, passwd.find(':', 5) - 5);
  ASSERT_EQ(hash.size(), 34u) << hash;
  std::string salt = hash.substr(3, 8);
  EXPECT_EQ(sh("openssl passwd -1 -salt " + quote(salt) + " " + quote(password)), hash + "\n");
  EXPECT_NE(passwd.find("\nreboot:" + hash + ":0:0:"), std::string::npos) << passwd;
}

// A network namespace of the test's own, removed whatever happens.
struct netns {
  std::string name;
  bool ok = false;
  netns() {
    name = "svc-tools-" + std::to_string(getpid());
    int st = -1;
    sh("ip netns add " + name + " 2>&1", &st);
    ok = st == 0;
  }
  ~netns() {
    if (ok) sh("ip netns del " + name + " 2>&1");
  }
  std::string run(const std::string& line, int* st = nullptr) {
    return sh("ip netns exec " + name + " " + line + " 2>&1", st);
  }
};

TEST(ToolsSystem, GetbridgeAndGetipmaskOnRealInterfaces) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  netns ns;
  ASSERT_TRUE(ns.ok);
  int st = -1;
  ns.run(
      "sh -c 'ip link add brT type bridge && ip link add vA type veth peer name vB && "
      "ip link set vA master brT && ip addr add 198.51.100.2/25 dev vB && "
      "ip link set vB up && ip link set brT up'",
      &st);
  ASSERT_EQ(st, 0);
  sandbox sb;
  std::string svc = "env SERVICE_ROOT=" + sb.path + " " + SERVICE_BIN;
  EXPECT_EQ(ns.run(svc + " getbridge main vA", &st), "brT\n");
  EXPECT_EQ(st, 0);
  EXPECT_EQ(ns.run(svc + " getbridge main vB"), "br0\n");
  EXPECT_EQ(ns.run(svc + " getipmask main vB", &st), "198.51.100.2/25");
  EXPECT_EQ(st, 0);
  EXPECT_EQ(ns.run(svc + " getipmask main vA"), "");
}

long cpu_ticks(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream in(stat.substr(paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields after the command: state is 3; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Replaces the pin's value the way the kernel presents it: whole, never half-written.
void set_pin(const std::string& root, const char* value) {
  std::string dir = root + "/sys/class/gpio/gpio7";
  std::ofstream(dir + "/value.new") << value;
  fs::rename(dir + "/value.new", dir + "/value");
}

TEST(ToolsSystem, GpioPollReportsChangesWithoutSpinning) {
  sandbox sb;
  fs::create_directories(sb.path + "/sys/class/gpio/gpio7");
  set_pin(sb.path, "0\n");
  child c({"gpio", "main", "poll", "7"}, {"SERVICE_ROOT=" + sb.path});
  ASSERT_GT(c.pid, 0);
  EXPECT_EQ(c.line(2000), "00");
  set_pin(sb.path, "1\n");
  EXPECT_EQ(c.line(2000), "01");
  long before = cpu_ticks(c.pid);
  struct timespec one_second = {1, 0};
  nanosleep(&one_second, nullptr);
  long after = cpu_ticks(c.pid);
  ASSERT_GE(before, 0);
  // A busy loop would use the whole second (100 ticks); ten reads cost next to nothing.
  EXPECT_LT(after - before, 10) << "ticks in one second";
  set_pin(sb.path, "0\n");
  EXPECT_EQ(c.line(2000), "00");
  // Still running: it stops only when killed.
  EXPECT_EQ(waitpid(c.pid, nullptr, WNOHANG), 0);
}

}  // namespace
