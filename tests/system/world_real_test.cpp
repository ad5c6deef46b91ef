// The real backend against the real kernel: commands and processes on this machine, interfaces
// and bridges inside a network namespace of their own, and the crash report of a dying child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/utils.h"
#include "platform/world/world.h"
#include "tests/system/support.h"

namespace {

using systest::slurp;
// Tests only compare two readings of this clock, for elapsed times and deadlines.
uint64_t now_ms() { return systest::mono_ms(); }
// Output of a shell line with its errors, for checking the kernel's view independently of the
// backend.
std::string sh(const std::string& line, int* status = nullptr) {
  // The redirection is appended to the text, so in a list or pipeline it would cover only the last
  // command. The callers here pass single commands.
  return systest::sh(line + " 2>&1", status);
}

namespace fs = std::filesystem;

// Reading ends only when every write end of the pipe is closed, so a caller must close its own
// copy first or this waits forever.
std::string read_fd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  // An interrupted read (EINTR) is retried; another error ends the loop just as the end of the
  // data does, with what has arrived so far.
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The words between < and > of an `ip -o link show` line.
std::vector<std::string> link_flags(const std::string& line) {
  // For example, "2: vr0: <BROADCAST,UP> mtu 1500" gives "BROADCAST" and "UP". Without a
  // well-formed pair of brackets the list is empty, so a check that a flag is absent also passes
  // on an error message.
  std::vector<std::string> flags;
  size_t a = line.find('<'), b = line.find('>');
  if (a == std::string::npos || b == std::string::npos || b < a) return flags;
  std::stringstream ss(line.substr(a + 1, b - a - 1));
  std::string w;
  while (std::getline(ss, w, ',')) flags.push_back(w);
  return flags;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool has_pid(const std::vector<int>& v, int pid) {
  return std::find(v.begin(), v.end(), pid) != v.end();
}

// The condition is tried at once and then about every 2 ms, so it must bear being called
// repeatedly. The deadline is looked at only between tries: a slow condition can overrun it.
template <class F>
bool eventually(F cond, int ms = 3000) {
  uint64_t end = now_ms() + static_cast<uint64_t>(ms);
  while (!cond()) {
    if (now_ms() > end) return false;
    usleep(2000);
  }
  return true;
}

// The state letter stands two characters after the closing parenthesis of the name. The last ')'
// is searched because the name may hold some itself: "42 (we) ird (x) S 1" gives 'S'. '?' means no
// such letter was found.
char proc_state(int pid) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t r = s.rfind(')');
  return r == std::string::npos || r + 2 >= s.size() ? '?' : s[r + 2];
}

// A directory of our own that goes away with the test.
struct temp_dir {
  // Empty when the directory could not be made; the destructor then removes nothing.
  std::string path;
  temp_dir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/world-real-XXXXXX";
    path = mkdtemp(tmpl) != nullptr ? tmpl : "";
  }
  ~temp_dir() {
    // With an error_code, remove_all reports a failure there and does not throw one out of the
    // destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// A child we started ourselves; killed and reaped whatever the test's outcome.
struct child_guard {
  pid_t pid = -1;
  ~child_guard() { reap(); }
  // Can be called early and again by the destructor: pid is set to -1 after the first time. The
  // guard on pid <= 0 matters because kill(-1) would signal every process it may, and kill(0) the
  // test's own group.
  void reap() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// The caller owns the backend; each test makes its own.
std::unique_ptr<world::World> real() { return std::unique_ptr<world::World>(world::make_real()); }

// --- Inside a network namespace ---------------------------------------------------------------

// Failed checks of a forked child, sent back to the test as text.
struct checks {
  // A gtest failure recorded in the forked child would vanish with the child's memory, so failures
  // are collected here and travel through a pipe.
  std::string fails;
  void check(bool ok, int line, const std::string& what) {
    if (!ok) fails += "line " + std::to_string(line) + ": " + what + "\n";
  }
};
// Needs a variable named ck in scope. The text is built even when the check passes, so a
// link_line() given as the text runs its command every time.
#define CHECK(c, what) ck.check((c), __LINE__, std::string(#c " -- ") + (what))

// Runs body in a forked child with fresh network and mount namespaces and a /sys of that network
// namespace (as `ip netns exec` sets it up). Everything the body makes dies with the child.
template <class F>
void in_netns(F body) {
  // The skip returns from this function only, not from the calling test, so a test should have
  // nothing after its in_netns call.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Buffered output is written out before the fork; otherwise the child would hold a copy that
  // could be printed twice.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(p[0]);
    alarm(30);  // a hung child must not hang the suite
    checks ck;
    // The order counts: mounts are made private first, so that detaching /sys here does not spread
    // to the machine's own mounts. The new sysfs then shows the network namespace of the process
    // that mounts it, which is why unshare comes before it.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      ck.fails = std::string("unshare: ") + strerror(errno);
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               umount2("/sys", MNT_DETACH) != 0 ||
               mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
      ck.fails = std::string("private /sys: ") + strerror(errno);
    } else {
      body(ck);
    }
    // Sent in one go after the body has returned, so the destructors of the body's objects, such
    // as a temp_dir, have already run.
    ssize_t w = write(p[1], ck.fails.data(), ck.fails.size());
    (void)w;
    // _exit keeps the child from running the parent's exit handlers or going on with the remaining
    // tests.
    _exit(ck.fails.empty() ? 0 : 1);
  }
  close(p[1]);
  // Read to the end before waiting: with more text than the pipe holds, the child would block in
  // write while the parent blocked in waitpid.
  std::string fails = read_fd(p[0]);
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // A body that ran into the alarm shows up here as signal 14, SIGALRM.
  EXPECT_TRUE(WIFEXITED(st)) << "the namespace child died of signal " << WTERMSIG(st);
  EXPECT_EQ(fails, "");
}

std::string link_line(const char* ifname, int* status = nullptr) {
  return sh(std::string("ip -o link show dev ") + ifname, status);
}

TEST(WorldRealNet, InterfaceFlagsAddressesAndMac) {
  in_netns([](checks& ck) {
    auto w = real();
    const char* add[] = {"ip",   "link", "add",  "vr0", "type",
                         "veth", "peer", "name", "vr1", nullptr};
    CHECK(w->run(add) == 0, "veth pair");
    // 15 bytes is the longest name the kernel takes, as IFNAMSIZ is 16 with the terminating zero.
    const char* add15[] = {"ip",   "link", "add",  "vr-fifteen-char", "type", "veth", "peer",
                           "name", "vr2",  nullptr};
    CHECK(w->run(add15) == 0, "15-byte name");
    std::vector<std::string> names = w->if_list();
    std::string listed;
    for (const std::string& n : names) listed += n + " ";
    // A fresh network namespace holds only lo besides what was added. The order is by byte value:
    // '-' comes before '0', so "vr-fifteen-char" precedes "vr0".
    CHECK(names == (std::vector<std::string>{"lo", "vr-fifteen-char", "vr0", "vr1", "vr2"}),
          "only this namespace's interfaces, sorted: " + listed);

    CHECK(w->if_set_flags("vr0", world::IFF_UP_RUNNING) == 0, "up");
    unsigned flags = 0;
    CHECK(w->if_get_flags("vr0", &flags) == 0 && (flags & IFF_UP) != 0, "reads back up");
    auto f = link_flags(link_line("vr0"));
    CHECK(has(f, "UP") && has(f, "BROADCAST") && has(f, "MULTICAST"), link_line("vr0"));

    // A class A address gets /8 from the kernel; the netmask call must narrow it.
    CHECK(w->if_set_addr("vr0", "10.1.2.3") == 0, "address");
    CHECK(w->if_set_netmask("vr0", "255.255.0.0") == 0, "netmask");
    std::string addr_out = sh("ip -o -4 addr show dev vr0");
    CHECK(addr_out.find("inet 10.1.2.3/16 ") != std::string::npos, addr_out);
    std::string a, m;
    CHECK(w->if_get_addr("vr0", a) == 0 && a == "10.1.2.3", a);
    CHECK(w->if_get_netmask("vr0", m) == 0 && m == "255.255.0.0", m);

    // The first byte 0x02 marks a locally administered unicast address; an odd first byte would be
    // multicast, which the kernel refuses for an interface.
    const unsigned char mac[6] = {0x02, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
    CHECK(w->if_set_mac("vr0", mac) == 0, "mac");
    CHECK(link_line("vr0").find("link/ether 02:11:22:aa:bb:cc ") != std::string::npos,
          link_line("vr0"));
    unsigned char got[6] = {};
    CHECK(w->if_get_mac("vr0", got) == 0 && memcmp(got, mac, 6) == 0, "mac reads back");

    // Exactly the flags given: 0 also drops MULTICAST, which an OR of bits would keep.
    CHECK(w->if_set_flags("vr0", 0) == 0, "down");
    f = link_flags(link_line("vr0"));
    CHECK(!has(f, "UP") && !has(f, "MULTICAST"), link_line("vr0"));

    // Refused before the kernel is asked: a truncating copy would reach "vr-fifteen-char".
    CHECK(w->if_get_flags("vr-fifteen-charX", &flags) == -1, "16-byte name");
    CHECK(w->if_set_addr("vr-fifteen-charX", "10.9.9.9") == -1, "16-byte name");
    CHECK(w->if_exists("vr-fifteen-char"), "15-byte name is fine");
    CHECK(w->if_set_addr("vr1", "10.1.2") == -1, "invalid address");
    CHECK(w->if_set_netmask("vr1", "255.255.0.x") == -1, "invalid netmask");
    CHECK(sh("ip -o -4 addr show dev vr1").empty(), "vr1 untouched");
    CHECK(!w->if_exists("nosuch0"), "missing interface");
    CHECK(w->if_get_addr("vr1", a) == -1 && a.empty(), "no address yet");
    CHECK(w->if_get_mac("nosuch0", got) == -1, "missing interface");
  });
}

TEST(WorldRealNet, BridgeAddRemovePortsAndDelete) {
  in_netns([](checks& ck) {
    auto w = real();
    const char* add[] = {"ip",   "link", "add",  "vr0", "type",
                         "veth", "peer", "name", "vr1", nullptr};
    CHECK(w->run(add) == 0, "veth pair");

    CHECK(w->br_add_bridge("brt0") == 0, "addbr");
    CHECK(fs::exists("/sys/class/net/brt0/bridge"), "a bridge in sysfs");
    CHECK(w->br_ports("brt0").empty(), "no ports yet");
    CHECK(w->br_add_bridge("brt0") == -1, "exists already");

    // vr1 goes in before vr0 so that the sorted list expected below differs from the order of
    // adding.
    CHECK(w->br_add_if("brt0", "vr1") == 0, "addif vr1");
    CHECK(w->br_add_if("brt0", "vr0") == 0, "addif vr0");
    CHECK(w->br_ports("brt0") == (std::vector<std::string>{"vr0", "vr1"}), "two ports, sorted");
    CHECK(link_line("vr1").find(" master brt0 ") != std::string::npos, link_line("vr1"));
    CHECK(w->br_add_if("brt0", "nosuch0") == -1, "missing port");
    CHECK(w->br_add_if("nosuch0", "vr0") == -1, "missing bridge");

    CHECK(w->br_del_if("brt0", "vr1") == 0, "delif");
    CHECK(w->br_ports("brt0") == std::vector<std::string>{"vr0"}, "one port left");
    CHECK(link_line("vr1").find(" master ") == std::string::npos, link_line("vr1"));
    CHECK(link_line("vr0").find(" master brt0 ") != std::string::npos, link_line("vr0"));

    // Deleted while up: the kernel alone would refuse.
    CHECK(w->if_set_flags("brt0", world::IFF_UP_RUNNING) == 0, "bridge up");
    CHECK(w->br_del_bridge("brt0") == 0, "delbr of a bridge that is up");
    // Starts at 0, the value for success, so the check below passes only if the command really
    // reported a failure.
    int status = 0;
    link_line("brt0", &status);
    CHECK(status != 0, "ip link no longer shows it");
    CHECK(!fs::exists("/sys/class/net/brt0"), "gone from sysfs");
    // Deleting the bridge releases the port that was still in it; the port itself stays.
    CHECK(link_line("vr0").find(" master ") == std::string::npos, link_line("vr0"));
    // A missing bridge and a bridge without ports give the same empty list, so br_ports cannot
    // tell a caller which it is.
    CHECK(w->br_ports("brt0").empty(), "not a bridge");
    CHECK(w->br_ports("../vr0").empty(), "no path tricks");
    CHECK(w->br_del_bridge("brt0") == -1, "deleted twice");
  });
}

TEST(WorldRealNet, SysWritesMountsAndNodes) {
  in_netns([](checks& ck) {
    auto w = real();
    // The namespace has its own copy of this file.
    CHECK(w->write_sys("/proc/sys/net/ipv4/ip_forward", "1") == 0, "ip_forward");
    // The newline comes from the kernel's own formatting of the value; only "1" was written.
    CHECK(slurp("/proc/sys/net/ipv4/ip_forward") == "1\n", "reads back");

    temp_dir t;
    std::string file = t.path + "/value";
    { std::ofstream(file) << "a much longer old value"; }
    // The new value is shorter on purpose: without truncation the file would read "7 much longer
    // old value".
    CHECK(w->write_sys(file.c_str(), "7") == 0, "existing file");
    CHECK(slurp(file) == "7", "truncated and replaced: " + slurp(file));
    std::string missing = t.path + "/missing";
    CHECK(w->write_sys(missing.c_str(), "1") == -1 && !fs::exists(missing), "never creates");

    std::string mnt = t.path + "/mnt";
    fs::create_directory(mnt);
    CHECK(w->mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") == 0, "mount");
    // The blanks around the path make it match as a whole field of mountinfo, not as the start of
    // a longer path.
    CHECK(slurp("/proc/self/mountinfo").find(" " + mnt + " ") != std::string::npos, "mounted");
    // A file held open inside: the plain unmount is busy, the lazy one succeeds.
    int fd = open((mnt + "/busy").c_str(), O_CREAT | O_WRONLY, 0644);
    CHECK(fd >= 0, "file on the tmpfs");
    CHECK(w->umount(mnt.c_str()) == 0, "umount of a busy mount");
    CHECK(slurp("/proc/self/mountinfo").find(" " + mnt + " ") == std::string::npos, "unmounted");
    if (fd >= 0) close(fd);
    CHECK(w->umount(mnt.c_str()) == -1, "not mounted");

    std::string node = t.path + "/null";
    // The mode carries the file type as well as the permissions; 1 and 3 are the major and minor
    // numbers that stat must give back below.
    CHECK(w->mknod(node.c_str(), S_IFCHR | 0600, 1, 3) == 0, "mknod");
    struct stat st;
    CHECK(stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3),
          "character device 1:3");
  });
}

// --- Commands ---------------------------------------------------------------------------------

TEST(WorldRealRun, ExitStatuses) {
  auto w = real();
  // A program that ran gives its exit status, one killed by a signal 128 plus the signal (137 for
  // SIGKILL), and one that could not be started -1.
  struct row {
    std::vector<const char*> argv;
    int status;
  } rows[] = {
      {{"true"}, 0},
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
      {{"/nonexistent/program"}, -1},
      {{"no-such-program-anywhere"}, -1},  // through PATH
      {{"/etc/passwd"}, -1},               // not executable
  };
  for (row& r : rows) {
    // The terminating null is added once per row, before both runs. It also makes argv[1] readable
    // in the message for rows of a single word.
    r.argv.push_back(nullptr);
    EXPECT_EQ(w->run(r.argv.data()), r.status) << r.argv[0] << " " << (r.argv[1] ? r.argv[1] : "");
    world::exec_opts timed;
    timed.timeout = 5;
    EXPECT_EQ(w->run(r.argv.data(), timed), r.status) << "with a timeout: " << r.argv[0];
  }
}

TEST(WorldRealRun, TimeoutKillsButDoesNotSlowShortCommands) {
  auto w = real();
  world::exec_opts o;
  o.timeout = 1;
  const char* slow[] = {"sleep", "10", nullptr};
  uint64_t t0 = now_ms();
  EXPECT_EQ(w->run(slow, o), -1);
  uint64_t took = now_ms() - t0;
  // The two bounds hold the kill to about the one second asked for: neither early nor after the
  // ten seconds of the sleep.
  EXPECT_GE(took, 950u);
  EXPECT_LT(took, 2000u);

  o.timeout = 5;
  // Ten short commands cost a few milliseconds each; a wait that polls pays its period each time.
  const char* quick[] = {"true", nullptr};
  t0 = now_ms();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(w->run(quick, o), 0);
  // That is 20 ms on average for each command; a wait polling every 100 ms would need about a
  // second for the ten.
  EXPECT_LT(now_ms() - t0, 200u) << "short commands waited for a poll";

  // Another child's exit wakes the wait too; it must not be taken for ours.
  world::exec_opts bg;
  bg.background = true;
  int other = 0;
  const char* brief[] = {"sleep", "0.05", nullptr};
  ASSERT_EQ(w->run(brief, bg, &other), 0);
  // The background child remains ours to reap, also when a later check fails.
  child_guard g{other};
  const char* ours[] = {"sh", "-c", "sleep 0.3; exit 5", nullptr};
  t0 = now_ms();
  // The other child ends after about 50 ms, ours after 300 ms with status 5. Status and elapsed
  // time together show that the wait went on past the first exit.
  EXPECT_EQ(w->run(ours, o), 5);
  EXPECT_GE(now_ms() - t0, 280u);
}

TEST(WorldRealRun, CaptureCollectsStdoutUpToOneMebibyte) {
  auto w = real();
  std::string out;
  const char* printer[] = {"sh", "-c", "printf 'a b\\nc'; echo noise >&2; exit 4", nullptr};
  // Only stdout is collected, byte for byte: the inner newline stays and none is added at the end,
  // while the noise on stderr is left out.
  EXPECT_EQ(w->capture(printer, out), 4);
  EXPECT_EQ(out, "a b\nc");

  // The writer is drained to its end, so it neither blocks nor dies of SIGPIPE.
  const char* big[] = {"head", "-c", "3000000", "/dev/zero", nullptr};
  // Of the 3000000 bytes the first 1048576 are kept and the other 1951424 read and dropped. Status
  // 0 shows that head could write them all.
  EXPECT_EQ(w->capture(big, out), 0);
  EXPECT_EQ(out.size(), 1u << 20);

  const char* missing[] = {"no-such-program-anywhere", nullptr};
  // The string still holds the mebibyte of the previous run, so the check after this shows that a
  // failed start empties it.
  EXPECT_EQ(w->capture(missing, out), -1);
  EXPECT_EQ(out, "");
}

TEST(WorldRealRun, BackgroundRunsInItsOwnSession) {
  auto w = real();
  world::exec_opts o;
  o.background = true;
  int pid = 0;
  const char* argv[] = {"sleep", "30", nullptr};
  // Our stdin is a pipe for the moment, so that the daemon's /dev/null is its own doing.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int saved = dup(0);
  dup2(p[0], 0);
  uint64_t t0 = now_ms();
  // Nothing that could leave the test stands between the two dup2 calls, so stdin is put back
  // before rc is asserted.
  int rc = w->run(argv, o, &pid);
  uint64_t took = now_ms() - t0;
  dup2(saved, 0);
  close(saved);
  close(p[0]);
  close(p[1]);
  ASSERT_EQ(rc, 0);
  child_guard g{pid};
  EXPECT_LT(took, 500u);
  EXPECT_LT(now_ms() - t0, 500u);
  ASSERT_GT(pid, 0);
  // The name is already "sleep" when run returns, so the exec has taken place by then and the pid
  // is that of the program itself.
  EXPECT_EQ(slurp("/proc/" + std::to_string(pid) + "/comm"), "sleep\n");
  EXPECT_NE(proc_state(pid), 'Z');
  // A session's id is the pid of its leader, so equality means the process leads a session of its
  // own.
  EXPECT_EQ(getsid(pid), pid);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");

  int none = 0;
  const char* missing[] = {"no-such-program-anywhere", nullptr};
  // A failed exec is reported to the caller in the background case too, not only when the command
  // is waited for.
  EXPECT_EQ(w->run(missing, o, &none), -1);
}

TEST(WorldRealRun, RedirectAppendsAndSilentDiscards) {
  auto w = real();
  temp_dir t;
  std::string log = t.path + "/out.log";
  std::string courtesy = ">" + log;
  const char* both[] = {"sh", "-c", "echo out; echo err >&2", nullptr};
  world::exec_opts o;
  o.redirect = log.c_str();
  EXPECT_EQ(w->run(both, o), 0);
  // A leading '>' is accepted and means the same file. The four lines checked below show that the
  // second run added to the first one's output.
  o.redirect = courtesy.c_str();
  EXPECT_EQ(w->run(both, o), 0);
  EXPECT_EQ(slurp(log), "out\nerr\nout\nerr\n");

  // Our own stdout and stderr go to a pipe: only the plain run may reach it.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[0]);
    close(p[1]);
    // The redirection of descriptors 1 and 2 stays within this forked child; the test's own output
    // is untouched.
    auto cw = real();
    world::exec_opts quiet;
    quiet.silent = true;
    const char* hidden[] = {"sh", "-c", "echo hidden; echo hidden >&2", nullptr};
    const char* shown[] = {"sh", "-c", "echo shown", nullptr};
    int a = cw->run(hidden, quiet);
    int b = cw->run(shown);
    _exit(a == 0 && b == 0 ? 0 : 1);
  }
  close(p[1]);
  std::string seen = read_fd(p[0]);
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(seen, "shown\n");
}

// --- Processes --------------------------------------------------------------------------------

TEST(WorldRealProc, PidsOfByNameNeverZombiesNorItself) {
  auto w = real();
  temp_dir t;
  std::string sleep_bin = sh("command -v sleep");
  // Drops the trailing newline. On text of newlines only, or none, find_last_not_of gives npos,
  // npos + 1 wraps to 0 and the string becomes empty, which the next line catches.
  sleep_bin.erase(sleep_bin.find_last_not_of('\n') + 1);
  ASSERT_FALSE(sleep_bin.empty());
  // Longer than the 15 bytes the kernel keeps as comm: found through the command line.
  std::string long_name = t.path + "/a-rather-long-sleep-name";
  // The kernel takes comm from the name that was executed, here the link's, and cuts it to
  // "a-rather-long-s".
  fs::create_symlink(sleep_bin, long_name);

  // Declared after the temp_dir and so destroyed before it: the processes are gone when the
  // directory with the link is removed. An assertion that fails midway still kills those already
  // started.
  child_guard plain, longer, odd;
  fflush(nullptr);
  plain.pid = fork();
  ASSERT_GE(plain.pid, 0);
  if (plain.pid == 0) {
    execlp("sleep", "sleep", "30", nullptr);
    _exit(127);
  }
  longer.pid = fork();
  ASSERT_GE(longer.pid, 0);
  if (longer.pid == 0) {
    execl(long_name.c_str(), long_name.c_str(), "30", nullptr);
    _exit(127);
  }
  // A name with blanks and parentheses, which ends only at the last ')' of the stat line.
  odd.pid = fork();
  ASSERT_GE(odd.pid, 0);
  if (odd.pid == 0) {
    prctl(PR_SET_NAME, "we) ird (x", 0, 0, 0);
    for (;;) pause();
  }

  // Until its exec a forked child still bears the test program's name, hence the repeated tries.
  EXPECT_TRUE(eventually([&] { return has_pid(w->pids_of("sleep"), plain.pid); }));
  EXPECT_TRUE(
      eventually([&] { return has_pid(w->pids_of("a-rather-long-sleep-name"), longer.pid); }));
  EXPECT_TRUE(eventually([&] { return has_pid(w->pids_of("we) ird (x"), odd.pid); }));
  // "we" is what a parser stopping at the first ')' would take for the name.
  EXPECT_FALSE(has_pid(w->pids_of("we"), odd.pid));
  EXPECT_FALSE(has_pid(w->pids_of("sleep"), longer.pid)) << "not by a prefix of comm";
  std::vector<int> all = w->pids_of("sleep");
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));

  std::string self = slurp("/proc/self/comm");
  self.erase(self.find_last_not_of('\n') + 1);
  EXPECT_FALSE(has_pid(w->pids_of(self.c_str()), getpid()));

  // Killed but not reaped: listed by the kernel, not running.
  ASSERT_EQ(kill(plain.pid, SIGKILL), 0);
  // The signal takes effect some time after kill returns. Waiting for 'Z' makes sure that the next
  // check meets a zombie and not a process still dying.
  ASSERT_TRUE(eventually([&] { return proc_state(plain.pid) == 'Z'; }));
  EXPECT_FALSE(has_pid(w->pids_of("sleep"), plain.pid));
  plain.reap();
}

// --- System log -------------------------------------------------------------------------------

// A datagram socket at ROOT/dev/log, as a log daemon holds it.
struct log_listener {
  temp_dir t;
  int fd = -1;
  // On a failed bind fd goes back to -1, which the tests assert on before they use the listener.
  log_listener() {
    fs::create_directories(t.path + "/dev");
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof sun.sun_path, "%s/dev/log", t.path.c_str());
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~log_listener() {
    if (fd >= 0) close(fd);
  }
  // Each call takes one datagram, that is one log line, and returns "" at once when none is
  // queued. It does not wait, so call it only after the sender has finished.
  std::string next() {
    char buf[1024];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
};

TEST(WorldRealLog, LinesGoToDevLogWithDaemonFacility) {
  log_listener l;
  ASSERT_GE(l.fd, 0);
  // The root is in the environment only while the backend is created and is removed right after,
  // so that later tests in this process do not pick it up.
  setenv("SERVICE_ROOT", l.t.path.c_str(), 1);
  unsetenv("SERVICE_DRYRUN");
  unsetenv("SERVICE_TRACE");
  std::unique_ptr<world::World> w(world::make_from_environment());
  unsetenv("SERVICE_ROOT");
  ASSERT_TRUE(w != nullptr);
  ASSERT_FALSE(w->dry_run());
  w->syslog(LOG_INFO, "dnsmasq", "line one\nline two");
  w->syslog(LOG_ERR, "wan", "down");
  // The number is facility times 8 plus severity: daemon is 3 and info 6, so 3 * 8 + 6 = 30; the
  // error line, severity 3, has 27. The newline within the message becomes a blank, which keeps it
  // one line.
  EXPECT_EQ(l.next(), "<30>dnsmasq: line one line two");
  EXPECT_EQ(l.next(), "<27>wan: down");
}

// --- Crash reports ----------------------------------------------------------------------------

volatile int g_depth_stop = 0;

// Recurses until the stack is used up. The volatile stop flag is read at every level and stays 0.
// The volatile pad gives each frame at least 1 KiB, and its use after the call keeps the compiler
// from turning the recursion into a loop.
int overflow(int n) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(n);
  if (g_depth_stop) return pad[0];
  return overflow(n + 1) + pad[0];
}

TEST(Airbag, ReportsTheStepAndDiesOfTheSignal) {
  struct row {
    const char* what;
    int sig;
    std::string step;
    std::string expect;
  } rows[] = {
      {"raise", SIGSEGV, "firewall", "signal 11 (SIGSEGV) in step firewall"},
      // The handler needs its own stack here: the process has none left.
      {"overflow", SIGSEGV, "wan", "signal 11 (SIGSEGV) in step wan"},
      {"abort", SIGABRT, std::string(300, 'x'),
       "signal 6 (SIGABRT) in step " + std::string(63, 'x')},
  };
  // Each row crashes in a child of its own with a fresh listener, so no report can be mistaken for
  // another row's. The 300-byte step name is expected back cut to 63 bytes.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    log_listener l;
    ASSERT_GE(l.fd, 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // These crashes are intended, so they should leave no core files behind.
      struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      dup2(p[1], 2);
      close(p[0]);
      close(p[1]);
      setenv("SERVICE_ROOT", l.t.path.c_str(), 1);
      // Set up before the step name and the crash, and after stderr and SERVICE_ROOT point at the
      // test's pipe and socket.
      airbag_init();
      airbag_setpostinfo(r.step.c_str());
      if (strcmp(r.what, "raise") == 0) raise(r.sig);
      if (strcmp(r.what, "overflow") == 0) overflow(0);
      if (strcmp(r.what, "abort") == 0) abort();
      // Reached only if the signal did not end the process; the exit then fails the WIFSIGNALED
      // check in the parent.
      _exit(0);
    }
    close(p[1]);
    std::string err = read_fd(p[0]);
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // The handler must not swallow the crash: after its report the process still ends by the same
    // signal, so a parent sees the true cause.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == r.sig) << "status " << st;
    EXPECT_EQ(err, "service: crashed with " + r.expect + "\n");
    // 26 is 3 * 8 + 2, daemon facility with critical severity. The log line carries no newline,
    // unlike the text on stderr.
    EXPECT_EQ(l.next(), "<26>service: crashed with " + r.expect);
  }
}

}  // namespace
