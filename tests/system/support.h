// What the system tests share: running a program and collecting what it printed, reading a
// file, a shell line's output, the virtual board's command, and a test fixture on a board of
// its own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace systest {

inline const std::string kVboard = std::string(SOURCE_DIR) + "/tools/vboard/vboard";

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output and standard error together
};

// A command started with standard input from /dev/null and its standard output and standard
// error on one pipe; the extra environment entries come before the caller's.
struct Spawned {
  pid_t pid = -1;
  int fd = -1;
};

inline Spawned spawn(const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
  std::vector<std::string> envs = env;
  for (char** e = environ; *e != nullptr; ++e) envs.push_back(*e);
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(p[1], 1);
    dup2(p[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(p[1]);
  return {pid, p[0]};
}

// Reads what a spawned command prints until it is done, and waits for it.
inline Result collect(Spawned s) {
  Result r;
  char buf[4096];
  ssize_t n;
  while ((n = read(s.fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) r.out.append(buf, static_cast<size_t>(n));
  close(s.fd);
  int st = 0;
  if (s.pid > 0 && waitpid(s.pid, &st, 0) == s.pid)
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Runs argv (argv[0] a path) and waits for it.
inline Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return collect(spawn(args, env));
}

// The virtual board's command with these arguments.
inline Result vboard(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), kVboard);
  return run(args, env);
}

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Standard output of a shell line and its exit status.
inline std::string sh(const std::string& line, int* status = nullptr) {
  std::string out;
  FILE* p = popen(line.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

inline uint64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// A shell line's output without the line ends and blanks that end it (ip ends its lines with a
// blank).
inline std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A test on a virtual board of its own, up before the test and down after it however the test
// ended. The derived fixture gives a tag, which with the pid makes the board's prefix, so that
// the fixtures of one test process, and test processes side by side, never share a board.
class BoardTest : public ::testing::Test {
 protected:
  explicit BoardTest(std::string tag, int clients = 1) : tag_(std::move(tag)), clients_(clients) {}

  void SetUp() final {
    if (geteuid() != 0) GTEST_SKIP() << "the virtual board needs root";
    Result inst = vboard({"install"});
    ASSERT_EQ(inst.status, 0) << inst.out;
    prefix_ = tag_ + std::to_string(getpid());
    Result up =
        vboard({"up", prefix_, "--service", SERVICE_BIN, "--clients", std::to_string(clients_)});
    ASSERT_EQ(up.status, 0) << up.out;
    state_ = chomp(vboard({"dir", prefix_}).out);
    prepare();
  }
  void TearDown() override {
    // Also after a set-up that failed halfway: down takes whatever part of the board exists.
    if (!prefix_.empty()) vboard({"down", prefix_});
  }
  // What the fixture adds to each fresh board; it runs only once the board is up, so that a
  // skipped or failed set-up never reaches it.
  virtual void prepare() {}

  // A shell line in the router, in LAN client n, in the provider.
  Result router(const std::string& line) { return vboard({"exec", prefix_, "sh", "-c", line}); }
  Result client(int n, const std::string& line) {
    return vboard({"client", prefix_, std::to_string(n), "sh", "-c", line});
  }
  Result client(const std::string& line) { return client(1, line); }
  Result isp(const std::string& line) { return vboard({"isp", prefix_, "sh", "-c", line}); }
  // What a shell line in the router prints.
  std::string out(const std::string& line) { return chomp(router(line).out); }
  // A setting of the router's store, blanks at its end and all: only the line end goes.
  std::string nvram(const std::string& key) {
    std::string v = router("nvram get " + key).out;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  // Waits for a shell condition in the router, looking every 20 ms.
  bool wait_for(const std::string& cond, int seconds = 5) {
    return router("i=0; until " + cond + "; do [ $i -lt " + std::to_string(seconds * 50) +
                  " ] || exit 1; sleep 0.02; i=$((i+1)); done")
               .status == 0;
  }
  // A request's exit status is 0, or 1 where it reached a subsystem that is not built yet and
  // said so: its placeholder alone may make the status 1.
  static void request_ok(const Result& r, const std::string& placeholder = ": not built yet") {
    if (r.status == 1)
      EXPECT_TRUE(contains(r.out, placeholder)) << r.out;
    else
      EXPECT_EQ(r.status, 0) << r.out;
  }

  std::string prefix_;  // the board's
  std::string state_;   // its state directory, which the host sees too

 private:
  std::string tag_;
  int clients_;
};

}  // namespace systest
