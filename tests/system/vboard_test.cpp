// The virtual board (tools/vboard): a router, a provider and LAN clients in namespaces of their
// own, with the built program where the firmware has it. These tests hold the harness to what
// the other system tests rely on: the board is all there, the router cannot reach the host, and
// the teardown leaves the host as it was, also after a set-up that crashed or failed halfway.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/system/support.h"

namespace {

using systest::collect;
using systest::contains;
using systest::kVboard;
using systest::Result;
using systest::slurp;
using systest::spawn;
using systest::Spawned;
using systest::vboard;

const std::string kInetText = "internet host of the virtual board";

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> dir_entries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A board of this test process; whatever the test's outcome, it goes down with the object.
class Board {
 public:
  explicit Board(const std::string& tag, int clients = 1)
      : prefix_(prefix_for(tag)), clients_(clients) {}
  // Unique to this test process, so that tests run side by side.
  static std::string prefix_for(const std::string& tag) {
    return "vt" + std::to_string(getpid()) + tag;
  }
  ~Board() { vboard({"down", prefix_}); }
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  std::vector<std::string> up_args() const {
    return {
        kVboard, "up", prefix_, "--service", SERVICE_BIN, "--clients", std::to_string(clients_)};
  }
  Result up(const std::vector<std::string>& env = {}) { return collect(spawn(up_args(), env)); }
  Result down() { return vboard({"down", prefix_}); }
  Result router(const std::string& line) { return vboard({"exec", prefix_, "sh", "-c", line}); }
  Result client(int n, const std::string& line) {
    return vboard({"client", prefix_, std::to_string(n), "sh", "-c", line});
  }
  Result isp(const std::string& line) { return vboard({"isp", prefix_, "sh", "-c", line}); }
  // The state directory, the one path that the host and the machines share.
  std::string dir() const { return "/run/vboard/" + prefix_; }
  std::string stubs() const { return slurp(dir() + "/stubs.log"); }
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
  int clients_;
};

// A page of the internet host, fetched with nothing but the shell of a machine.
const char* kFetch =
    "exec 3<>/dev/tcp/203.0.113.10/80 && printf 'GET / HTTP/1.0\\r\\n\\r\\n' >&3 && cat <&3";
std::string fetch_line() { return std::string("bash -c \"") + kFetch + "\""; }

// Everything of the host that a board could leave behind.
struct Footprint {
  std::vector<std::string> netns;       // the board's named network namespaces
  std::vector<std::string> host_links;  // interfaces of the host's own namespace
  std::vector<std::string> mounts;      // the host's mount table, /run/netns aside
  std::vector<std::string> processes;   // live processes that name the board's state directory
  bool state_dir = false;
  std::vector<std::string> tmp_entries;  // /tmp entries that carry the prefix
};

bool zombie_or_gone(const std::string& pid) {
  std::string s = slurp("/proc/" + pid + "/stat");
  size_t r = s.rfind(')');
  return r == std::string::npos || r + 2 >= s.size() || s[r + 2] == 'Z';
}

// A live process by its pid, start time and name: the pid alone may come back as another one.
std::string identity(const std::string& pid) {
  std::string s = slurp("/proc/" + pid + "/stat");
  size_t r = s.rfind(')');
  if (r == std::string::npos) return "";
  std::istringstream fields(s.substr(r + 1));
  std::vector<std::string> w;
  for (std::string x; fields >> x;) w.push_back(x);
  // w[0] is the state (field 3), w[19] the start time (field 22).
  if (w.size() < 20 || w[0] == "Z") return "";
  return pid + " " + w[19] + " " + s.substr(s.find('(') + 1, r - s.find('(') - 1);
}

// The live processes in any namespace of the board's machines. Asked while the board exists:
// once its namespaces are freed, the kernel may hand their numbers to another test's board.
std::set<std::string> board_processes(const Board& b) {
  std::set<std::string> namespaces;
  for (const std::string& m : dir_entries(b.dir())) {
    std::string pid = slurp(b.dir() + "/" + m + "/pid");
    if (pid.empty()) continue;
    pid.erase(pid.find_last_not_of("\n") + 1);
    for (const char* kind : {"net", "mnt", "pid", "uts"}) {
      char link[256];
      ssize_t n = readlink(("/proc/" + pid + "/ns/" + kind).c_str(), link, sizeof link - 1);
      if (n > 0) namespaces.insert(std::string(link, static_cast<size_t>(n)));
    }
  }
  std::set<std::string> found;
  for (const std::string& pid : dir_entries("/proc")) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const char* kind : {"net", "mnt", "pid", "uts"}) {
      char link[256];
      ssize_t n = readlink(("/proc/" + pid + "/ns/" + kind).c_str(), link, sizeof link - 1);
      if (n > 0 && namespaces.count(std::string(link, static_cast<size_t>(n))) != 0) {
        std::string id = identity(pid);
        if (!id.empty()) found.insert(id);
        break;
      }
    }
  }
  return found;
}

std::vector<std::string> still_alive(const std::set<std::string>& processes) {
  std::vector<std::string> alive;
  for (const std::string& p : processes)
    if (identity(p.substr(0, p.find(' '))) == p) alive.push_back(p);
  return alive;
}

Footprint footprint(const Board& b) {
  Footprint f;
  for (const std::string& n : dir_entries("/run/netns"))
    if (n.rfind(b.prefix() + "-", 0) == 0) f.netns.push_back(n);
  f.host_links = dir_entries("/sys/class/net");
  std::istringstream mi(slurp("/proc/self/mountinfo"));
  for (std::string line; std::getline(mi, line);) {
    std::istringstream ws(line);
    std::vector<std::string> w;
    for (std::string x; ws >> x;) w.push_back(x);
    // Other tests' `ip netns add` come and go under /run/netns; the rest is the host's own.
    if (w.size() < 5 || w[4].rfind("/run/netns", 0) == 0) continue;
    f.mounts.push_back(w[4] + " " + w[w.size() - 2] + " " + w[w.size() - 3]);
  }
  std::sort(f.mounts.begin(), f.mounts.end());
  for (const std::string& pid : dir_entries("/proc")) {
    if (pid.find_first_not_of("0123456789") != std::string::npos || zombie_or_gone(pid)) continue;
    std::string cmd = slurp("/proc/" + pid + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (contains(cmd, b.dir() + " ") || contains(cmd, b.dir() + "/")) {
      // The test's own `vboard` commands are not the board.
      if (!contains(cmd, "/tools/vboard/vboard ")) f.processes.push_back(pid + " " + cmd);
    }
  }
  f.state_dir = exists(b.dir());
  for (const std::string& n : dir_entries("/tmp"))
    if (contains(n, b.prefix())) f.tmp_entries.push_back(n);
  return f;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += x + "\n";
  return s;
}

std::vector<std::string> added(const std::vector<std::string>& before,
                               const std::vector<std::string>& after) {
  std::vector<std::string> out;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(out));
  return out;
}

void expect_host_as_before(const Footprint& before, const Board& b) {
  Footprint after = footprint(b);
  EXPECT_EQ(joined(after.netns), joined(before.netns));
  EXPECT_EQ(joined(added(before.host_links, after.host_links)), "") << "new host interfaces";
  EXPECT_EQ(joined(added(before.mounts, after.mounts)), "") << "new host mounts";
  EXPECT_EQ(joined(added(after.mounts, before.mounts)), "") << "host mounts gone";
  EXPECT_EQ(joined(after.processes), "");
  EXPECT_FALSE(after.state_dir) << b.dir();
  EXPECT_EQ(joined(after.tmp_entries), joined(before.tmp_entries));
}

// The bookkeeping that all boards share: the state root goes with the last board, and so does
// /run/netns (which `ip netns add` leaves behind) when a board made it. Other tests may run an
// `ip netns add` of their own at any time: when their traces show, the /run/netns check is
// left out. Looked at under the boards' own lock, when no board is half made or half removed.
class SharedState {
 public:
  explicit SharedState(const std::string& prefix)
      : prefix_(prefix), had_netns_(exists("/run/netns")) {}
  void sample() {
    for (const std::string& n : dir_entries("/run/netns"))
      if (n.rfind(prefix_ + "-", 0) != 0) foreign_ = true;
  }
  void expect_as_before() {
    struct timespec last_down;
    clock_gettime(CLOCK_REALTIME, &last_down);
    int lock = open("/run", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    bool boards = false;
    for (const std::string& n : dir_entries("/run/vboard")) boards = boards || n[0] != '.';
    if (!boards) {
      EXPECT_FALSE(exists("/run/vboard")) << "/run/vboard outlived the last board";
    }
    struct stat st;
    if (!had_netns_ && !foreign_ && !boards && stat("/run/netns", &st) == 0 &&
        dir_entries("/run/netns").empty() &&
        (st.st_mtim.tv_sec < last_down.tv_sec ||
         (st.st_mtim.tv_sec == last_down.tv_sec && st.st_mtim.tv_nsec <= last_down.tv_nsec))) {
      ADD_FAILURE() << "an empty /run/netns was left";
    }
    close(lock);
  }

 private:
  std::string prefix_;
  bool had_netns_;
  bool foreign_ = false;
};

class VBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    Result r = vboard({"install"});
    ASSERT_EQ(r.status, 0) << r.out;
  }
};

TEST_F(VBoard, HasItsMachinesPortsProgramAndStubs) {
  Board b("a", 2);
  Result up = b.up();
  ASSERT_EQ(up.status, 0) << up.out;

  Result links = b.router("ip -o link show");
  EXPECT_TRUE(contains(links.out, " ixp0@")) << links.out;
  EXPECT_TRUE(contains(links.out, " ixp1@")) << links.out;
  EXPECT_TRUE(contains(b.isp("ip -o addr show dev eth0").out, "198.51.100.1/24"));
  // Both clients and the router's LAN port meet on the board's switch.
  ASSERT_EQ(b.router("ip addr add 203.0.113.129/25 dev ixp0 && ip link set ixp0 up").status, 0);
  ASSERT_EQ(b.client(1, "ip addr add 203.0.113.131/25 dev eth0").status, 0);
  ASSERT_EQ(b.client(2, "ip addr add 203.0.113.132/25 dev eth0").status, 0);
  Result ping = b.client(1, "busybox ping -c 1 -W 3 203.0.113.129");
  EXPECT_EQ(ping.status, 0) << ping.out;
  ping = b.client(2, "busybox ping -c 1 -W 3 203.0.113.131");
  EXPECT_EQ(ping.status, 0) << ping.out;

  // The program the board runs is the one built, under its firmware names.
  EXPECT_EQ(b.router("cat /sbin/service").out, slurp(SERVICE_BIN));
  EXPECT_EQ(b.router("readlink -f /sbin/rc").out, "/usr/sbin/service\n");
  EXPECT_EQ(b.router("readlink -f /usr/sbin/nvram").out, "/usr/sbin/service\n");
  Result nv = b.router("nvram set vboard_probe=42 && nvram get vboard_probe");
  EXPECT_EQ(nv.status, 0) << nv.out;
  EXPECT_EQ(nv.out, "42\n");

  Result tools = b.router("insmod ipv6 && modprobe -r sch_cake && ledtool 4 1 && hwclock -s -u");
  EXPECT_EQ(tools.status, 0) << tools.out;
  EXPECT_EQ(b.stubs(), "insmod ipv6\nmodprobe -r sch_cake\nledtool 4 1\nhwclock -s -u\n");
  // The init program's startservice_f is logged and hands the request on as `start -f`.
  Result direct = b.router("service vboard_no_such_service start -f");
  Result via = b.router("startservice_f vboard_no_such_service");
  EXPECT_EQ(via.status, direct.status);
  EXPECT_EQ(via.out, direct.out);
  EXPECT_TRUE(contains(b.stubs(), "\nstartservice_f vboard_no_such_service\n")) << b.stubs();
}

// The radios' side of the board on a machine without simulated radios: the report says there
// are none, taking radios fails and says what to load; the radios' daemons that the program
// stops by name stay running under that name, their command lines noted.
TEST_F(VBoard, RadiosWhereThereAreNoneAndTheRadioDaemons) {
  Board b("r", 1);
  Result up = b.up();
  ASSERT_EQ(up.status, 0) << up.out;
  Result report = vboard({"wifi", b.prefix()});
  EXPECT_EQ(report.status, 0) << report.out;
  EXPECT_EQ(report.out, "no radios\n");
  if (access("/sys/module/mac80211_hwsim", F_OK) != 0) {
    Result take = vboard({"radios", b.prefix(), "1"});
    EXPECT_NE(take.status, 0) << take.out;
    EXPECT_TRUE(contains(take.out, "mac80211_hwsim")) << take.out;
  }

  Result start =
      b.router("wland -i wlan0 && wrt-radauth -n wlan0 10.0.0.1 1812 && wlanconfig wlan0 destroy");
  EXPECT_EQ(start.status, 0) << start.out;
  EXPECT_EQ(b.stubs(),
            "wland -i wlan0\nwrt-radauth -n wlan0 10.0.0.1 1812\nwlanconfig wlan0 destroy\n");
  Result ps = b.router("ps -eo args | grep -c -e '^/sbin/wland ' -e '^/sbin/wrt-radauth '");
  EXPECT_EQ(ps.out, "2\n") << b.router("ps -eo pid,args").out;
  EXPECT_EQ(b.router("ps -eo args | grep -c '^/sbin/wlanconfig'").out, "0\n") << "a tool exits";
}

TEST_F(VBoard, RouterCannotReachTheHost) {
  Board b("b");
  ASSERT_EQ(b.up().status, 0);
  struct stat nvram_before;
  bool had_nvram = stat("/tmp/nvram", &nvram_before) == 0;
  std::string hostname = slurp("/proc/sys/kernel/hostname");
  std::string writeback = slurp("/proc/sys/vm/dirty_writeback_centisecs");
  std::string host_service = slurp("/usr/sbin/service");
  std::string other = std::to_string(std::atoi(writeback.c_str()) + 7);

  Result r = b.router(
      "nvram set vboard_probe=1 && nvram commit && echo x > /etc/vboard-probe && "
      "mkdir -p /jffs/vboard-probe && touch /run/vboard-probe && hostname vboard-probe && "
      "echo " +
      other +
      " > /proc/sys/vm/dirty_writeback_centisecs && "
      "cat /proc/sys/vm/dirty_writeback_centisecs /etc/vboard-probe && hostname && "
      "echo vboard-probe2 > /proc/sys/kernel/hostname && uname -n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, other + "\nx\nvboard-probe\nvboard-probe2\n");

  struct stat nvram_after;
  bool has_nvram = stat("/tmp/nvram", &nvram_after) == 0;
  EXPECT_EQ(has_nvram, had_nvram);
  if (had_nvram && has_nvram) {
    EXPECT_EQ(nvram_after.st_mtime, nvram_before.st_mtime);
  }
  // Should the board ever leak, give the host its files and values back while reporting it.
  for (const char* leaked : {"/etc/vboard-probe", "/jffs/vboard-probe", "/run/vboard-probe"}) {
    EXPECT_FALSE(exists(leaked)) << leaked;
    std::remove(leaked);
  }
  for (auto [file, value] : {std::pair{"/proc/sys/kernel/hostname", hostname},
                             std::pair{"/proc/sys/vm/dirty_writeback_centisecs", writeback}}) {
    std::string now = slurp(file);
    EXPECT_EQ(now, value) << file;
    if (now != value) std::ofstream(file) << value;
  }
  EXPECT_EQ(slurp("/usr/sbin/service"), host_service);

  // The firmware signals process 1 to reboot: the board's init takes it, not the host's.
  // The signal goes only from a shell that is in the board's pid namespace (its /proc knows
  // the shell's own pid) and whose process 1 is the board's init.
  Result term = b.router(
      "read -r me _ < /proc/self/stat && [ \"$me\" = $$ ] && "
      "grep -q tools/vboard/init /proc/1/cmdline && kill -TERM 1");
  EXPECT_EQ(term.status, 0) << term.out;
  // The init takes the signal when its wait returns, a moment after kill returned.
  for (int i = 0; i < 200 && !contains(b.stubs(), "init SIGTERM\n"); ++i) usleep(10000);
  EXPECT_TRUE(contains(b.stubs(), "init SIGTERM\n")) << b.stubs();
  EXPECT_EQ(b.router("true").status, 0) << "the board survives it";

  // The early boot sets the clock to 0: nothing in the router may set the host's clock.
  Result caps = b.router("grep CapBnd /proc/self/status");
  unsigned long long bounding =
      std::strtoull(caps.out.c_str() + caps.out.find(':') + 1, nullptr, 16);
  ASSERT_NE(bounding, 0u) << caps.out;
  EXPECT_EQ(bounding & (1ull << 25), 0u) << "CAP_SYS_TIME is in the bounding set: " << caps.out;
}

TEST_F(VBoard, ProviderLeasesAnAddressAndServesTheInternetHost) {
  Board b("c");
  ASSERT_EQ(b.up().status, 0);
  std::string host_resolv = slurp("/etc/resolv.conf");
  Result page = b.isp(fetch_line());
  EXPECT_TRUE(contains(page.out, kInetText)) << page.out;

  Result lease = b.router("ip link set ixp1 up && udhcpc -f -q -n -i ixp1 -t 5 -T 1 -s " + b.dir() +
                          "/lib/udhcpc.script");
  ASSERT_EQ(lease.status, 0) << lease.out;
  Result addr = b.router("ip -4 -o addr show dev ixp1");
  EXPECT_TRUE(contains(addr.out, "inet 198.51.100.1")) << addr.out;
  EXPECT_TRUE(contains(slurp(b.dir() + "/isp/dnsmasq.leases"), "02:00:00:00:00:11"));
  // The lease's default route and name server take the router to the internet host.
  page = b.router(fetch_line());
  EXPECT_TRUE(contains(page.out, kInetText)) << page.out;
  Result dns = b.router("busybox nslookup internet.example");
  EXPECT_TRUE(contains(dns.out, "203.0.113.10")) << dns.out;
  EXPECT_EQ(slurp("/etc/resolv.conf"), host_resolv);
}

TEST_F(VBoard, TeardownLeavesTheHostAsItWas) {
  Board b("d");
  SharedState shared(b.prefix());
  Footprint before = footprint(b);
  Result up = b.up();
  ASSERT_EQ(up.status, 0) << up.out;
  std::printf("%s", up.out.c_str());
  // Leave something running in every machine, and state in the router.
  EXPECT_EQ(b.router("sleep 600 > /dev/null 2>&1 & nvram set k=v && nvram commit").status, 0);
  EXPECT_EQ(b.client(1, "sleep 600 > /dev/null 2>&1 &").status, 0);
  EXPECT_EQ(b.isp("sleep 600 > /dev/null 2>&1 &").status, 0);
  shared.sample();
  std::set<std::string> processes = board_processes(b);
  // Three machines: each an init with its holder and its sleep, and what was started in it.
  ASSERT_GE(processes.size(), 14u) << joined({processes.begin(), processes.end()});

  Result down = b.down();
  EXPECT_EQ(down.status, 0) << down.out;
  std::printf("%s", down.out.c_str());
  expect_host_as_before(before, b);
  EXPECT_EQ(joined(still_alive(processes)), "");
  shared.expect_as_before();

  down = b.down();
  EXPECT_EQ(down.status, 0) << "a second down: " << down.out;
  expect_host_as_before(before, b);
}

// A set-up killed or failing after each of its steps: a failure cleans up by itself, and after
// a crash `down` finds whatever was made.
TEST_F(VBoard, TeardownAfterASetUpThatCrashedOrFailed) {
  struct Case {
    const char* env;
    int status;
  };
  const Case cases[] = {
      {"VBOARD_DIE_AFTER=namespaces", 128 + SIGKILL},
      {"VBOARD_DIE_AFTER=wires", 128 + SIGKILL},
      {"VBOARD_DIE_AFTER=machines", 128 + SIGKILL},
      {"VBOARD_DIE_AFTER=isp", 128 + SIGKILL},
      {"VBOARD_FAIL_AFTER=namespaces", 1},
      {"VBOARD_FAIL_AFTER=machines", 1},
      {"VBOARD_FAIL_AFTER=isp", 1},
  };
  SharedState shared(Board::prefix_for("e"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    Board b("e");
    Footprint before = footprint(b);
    Result up = b.up({c.env});
    EXPECT_EQ(up.status, c.status) << up.out;
    shared.sample();
    std::set<std::string> processes = board_processes(b);
    if (c.status == 1) {
      expect_host_as_before(before, b);
    } else {
      EXPECT_TRUE(exists(b.dir())) << "the crash left nothing to clean up: not a real test";
    }
    Result down = b.down();
    EXPECT_EQ(down.status, 0) << down.out;
    expect_host_as_before(before, b);
    EXPECT_EQ(joined(still_alive(processes)), "");
  }
  shared.expect_as_before();
}

TEST_F(VBoard, TwoBoardsLiveSideBySide) {
  Board a("f"), b("g");
  // Both set up at once: the shared bookkeeping must not trip over itself.
  Spawned sa = spawn(a.up_args()), sb = spawn(b.up_args());
  Result ua = collect(sa), ub = collect(sb);
  ASSERT_EQ(ua.status, 0) << ua.out;
  ASSERT_EQ(ub.status, 0) << ub.out;
  Result again = a.up();
  EXPECT_NE(again.status, 0) << "a second board under a taken prefix";
  EXPECT_TRUE(contains(again.out, "exists")) << again.out;
  EXPECT_EQ(a.router("true").status, 0) << "the refused set-up took down the board it found";

  EXPECT_EQ(a.router("nvram set side=a && insmod only_a").status, 0);
  EXPECT_EQ(b.router("nvram set side=b").status, 0);
  EXPECT_EQ(a.router("nvram get side").out, "a\n");
  EXPECT_EQ(b.router("nvram get side").out, "b\n");
  EXPECT_EQ(a.stubs(), "insmod only_a\n");
  EXPECT_EQ(b.stubs(), "");
  // The same provider addresses on both boards: each router's lease comes from its own.
  std::string dhcp = "ip link set ixp1 up && udhcpc -f -q -n -i ixp1 -t 5 -T 1 -s ";
  EXPECT_EQ(a.router(dhcp + a.dir() + "/lib/udhcpc.script").status, 0);
  EXPECT_TRUE(contains(slurp(a.dir() + "/isp/dnsmasq.leases"), "02:00:00:00:00:11"));
  EXPECT_EQ(slurp(b.dir() + "/isp/dnsmasq.leases"), "");

  ASSERT_EQ(a.down().status, 0);
  EXPECT_EQ(b.router("nvram get side").out, "b\n");
  EXPECT_TRUE(contains(b.isp(fetch_line()).out, kInetText));
}

}  // namespace
