// The real backend: commands, processes, interfaces, bridges and the log, done on this system.
// The base class has already traced each call; paths arrive as router paths and are placed
// under the root here.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/board/board.h"
#include "platform/wireless/nl80211.h"
#include "platform/world/world.h"
#include "platform/world/world_real_radio.h"

extern char** environ;

namespace world {

namespace {

constexpr size_t kCaptureMax = 1 << 20;

bool ifname_ok(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  return strnlen(name, IFNAMSIZ) < IFNAMSIZ;
}

// A name that becomes a path component under /sys must not climb out of it.
bool sys_name_ok(const char* name) {
  return ifname_ok(name) && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
         strcmp(name, "..") != 0;
}

uint64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int status_of(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

int wait_child(pid_t pid) {
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid, &st, 0);
    if (r == pid) return status_of(st);
    if (r < 0 && errno != EINTR) return -1;
  }
}

// Moves a descriptor above the standard three: when the program runs with one of them closed,
// a pipe end could otherwise land on 0, 1 or 2 and be clobbered by the child's own dup2.
int high_fd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int n = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return n;
}

// A spawn's attributes and file actions, released whatever path the caller leaves by.
struct spawn_setup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  spawn_setup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&fa);
  }
  ~spawn_setup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;

  // The child starts clean: no signal blocked and no disposition inherited from us, whatever
  // the caller of this program left ignored (udhcpc and hotplug call us with SIGPIPE ignored).
  void clean_signals(short extra) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra;
#ifdef POSIX_SPAWN_USEVFORK
    flags |= POSIX_SPAWN_USEVFORK;
#endif
    posix_spawnattr_setflags(&attr, flags);
  }
};

int spawn(pid_t* pid, const char* const* argv, spawn_setup& s) {
  int e = posix_spawnp(pid, argv[0], &s.fa, &s.attr, const_cast<char* const*>(argv), environ);
  if (e != 0) {
    errno = e;
    return -1;
  }
  return 0;
}

// Waits for pid at most timeout_s seconds; SIGCHLD is blocked by the caller, so its arrival
// wakes us at once and a short command costs no extra time.
int wait_child_timeout(pid_t pid, int timeout_s) {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  const uint64_t deadline = mono_ms() + static_cast<uint64_t>(timeout_s) * 1000u;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return status_of(st);
    if (r < 0 && errno != EINTR) return -1;
    uint64_t now = mono_ms();
    if (now >= deadline) break;
    uint64_t left = deadline - now;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(left / 1000u);
    ts.tv_nsec = static_cast<long>((left % 1000u) * 1000000u);
    // Any child's SIGCHLD wakes us (a daemon started earlier, too); waitpid above tells ours.
    sigtimedwait(&chld, nullptr, &ts);
  }
  ::kill(pid, SIGKILL);
  wait_child(pid);
  return -1;
}

class RealWorld : public World {
 public:
  RealWorld() = default;
  ~RealWorld() override {
    if (ioctl_fd_ >= 0) ::close(ioctl_fd_);
    if (log_fd_ >= 0) ::close(log_fd_);
  }

  const board_profile& board() const override {
    static const board_profile b = default_board();
    return b;
  }
  bool dry_run() const override { return false; }

 protected:
  int do_run(const char* const* argv, const exec_opts& o, int* pid) override;
  int do_capture(const char* const* argv, std::string& out) override;
  int do_write_sys(const char* path, std::string_view value) override;
  int do_write_fifo(const char* path, std::string_view data) override;
  int do_mknod(const char* path, unsigned mode, unsigned major, unsigned minor) override;
  int do_mount(const char* source, const char* target, const char* fstype, unsigned long flags,
               const char* data) override;
  int do_umount(const char* target) override;
  std::vector<int> do_pids_of(const char* name) override;
  int do_kill(int pid, int sig) override { return ::kill(pid, sig); }
  int do_detach(void (*fn)(void*), void* ctx) override;
  void do_sleep_ms(unsigned ms) override;
  uint64_t do_now_ms() override { return mono_ms(); }
  int64_t do_time_of_day() override { return static_cast<int64_t>(time(nullptr)); }
  int do_if_set_flags(const char* ifname, unsigned flags) override;
  int do_if_get_flags(const char* ifname, unsigned* flags) override;
  int do_if_set_addr(const char* ifname, const char* addr, bool netmask) override;
  int do_if_get_addr(const char* ifname, std::string& addr, bool netmask) override;
  int do_if_get_mac(const char* ifname, unsigned char mac[6]) override;
  int do_if_set_mac(const char* ifname, const unsigned char mac[6]) override;
  std::vector<std::string> do_if_list() override;
  int do_if_index(const char* ifname) override {
    return ifname_ok(ifname) ? static_cast<int>(if_nametoindex(ifname)) : 0;
  }
  int do_br(int op, const char* br, const char* port) override;
  std::vector<std::string> do_br_ports(const char* br) override;
  void do_syslog(int prio, const char* tag, std::string_view msg) override;
  int do_nl80211_dump(int cmd, int ifindex, std::string_view attrs,
                      std::vector<std::string>& messages) override {
    return nl80211::dump(cmd, ifindex, attrs, messages);
  }
  int do_80211priv(const char* ifname, int op, void* data, size_t len) override {
    if (!ifname_ok(ifname)) {
      errno = EINVAL;
      return -1;
    }
    int fd = sock();
    return fd < 0 ? -1 : real_radio::priv80211(fd, ifname, op, data, len);
  }

 private:
  int sock();
  int ifreq_call(unsigned long req, const char* ifname, struct ifreq& ifr);
  bool log_connect();

  int ioctl_fd_ = -1;
  int log_fd_ = -1;
  bool log_connected_ = false;
};

// --- Commands ---------------------------------------------------------------------------------

int RealWorld::do_run(const char* const* argv, const exec_opts& o, int* pid) {
  spawn_setup s;
  short extra = 0;
  std::string out_path;
  if (o.redirect != nullptr) {
    const char* r = o.redirect;
    while (*r == '>') ++r;  // ">file" and ">>file" as callers write them out of habit
    // The bit bucket is the host's, whatever the root.
    out_path = strcmp(r, "/dev/null") == 0 ? std::string(r) : host_path(r);
  } else if (o.silent) {
    out_path = "/dev/null";
  }
  if (!out_path.empty()) {
    posix_spawn_file_actions_addopen(&s.fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&s.fa, 1, 2);
  }
  if (o.background) {
    // A daemon must not hold our terminal or die with our session.
    posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
#ifdef POSIX_SPAWN_SETSID
    extra |= POSIX_SPAWN_SETSID;
#endif
  }
  s.clean_signals(extra);

  const bool timed = !o.background && o.timeout > 0;
  sigset_t chld, old;
  if (timed) {
    // Blocked before the spawn, so an exit right after it is not lost before we wait.
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old);
  }
  pid_t child = -1;
  int rc;
  if (spawn(&child, argv, s) != 0) {
    rc = -1;
  } else if (o.background) {
    if (pid != nullptr) *pid = child;
    rc = 0;
  } else if (timed) {
    rc = wait_child_timeout(child, o.timeout);
  } else {
    rc = wait_child(child);
  }
  if (timed) sigprocmask(SIG_SETMASK, &old, nullptr);
  return rc;
}

int RealWorld::do_capture(const char* const* argv, std::string& out) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  p[0] = high_fd(p[0]);
  p[1] = high_fd(p[1]);
  if (p[0] < 0 || p[1] < 0) {
    if (p[0] >= 0) ::close(p[0]);
    if (p[1] >= 0) ::close(p[1]);
    return -1;
  }
  spawn_setup s;
  // dup2 clears close-on-exec on the child's stdout; both pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&s.fa, p[1], 1);
  s.clean_signals(0);
  pid_t child = -1;
  int started = spawn(&child, argv, s);
  ::close(p[1]);
  if (started != 0) {
    ::close(p[0]);
    return -1;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the limit we keep reading and drop it: a writer that blocks on a full pipe, or dies
    // of SIGPIPE, would change the status we report.
    size_t room = kCaptureMax - std::min(kCaptureMax, out.size());
    out.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  ::close(p[0]);
  return wait_child(child);
}

// --- Files the kernel provides ----------------------------------------------------------------

// No O_CREAT: a missing pipe is never made into a file. O_NONBLOCK: a pipe without a reader
// fails with ENXIO instead of blocking, and a line shorter than PIPE_BUF goes in whole or not.
int RealWorld::do_write_fifo(const char* path, std::string_view data) {
  int fd = ::open(host_path(path).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int rc = -1;
  if (::fstat(fd, &st) != 0) {
    rc = -1;
  } else if (!S_ISFIFO(st.st_mode)) {
    errno = EINVAL;
  } else {
    ssize_t w;
    do {
      w = ::write(fd, data.data(), data.size());
    } while (w < 0 && errno == EINTR);
    rc = w == static_cast<ssize_t>(data.size()) ? 0 : -1;
  }
  int e = errno;
  ::close(fd);
  errno = e;
  return rc;
}

int RealWorld::do_write_sys(const char* path, std::string_view value) {
  int fd = ::open(host_path(path).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = 0;
  const char* p = value.data();
  size_t n = value.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      rc = -1;
      break;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  if (::close(fd) != 0) rc = -1;
  return rc;
}

int RealWorld::do_mknod(const char* path, unsigned mode, unsigned major, unsigned minor) {
  return ::mknod(host_path(path).c_str(), mode, makedev(major, minor));
}

int RealWorld::do_mount(const char* source, const char* target, const char* fstype,
                        unsigned long flags, const char* data) {
  // A device or a directory to bind lives under the root like any path; "tmpfs", "proc" and
  // the like are names, not paths.
  std::string src = source != nullptr && source[0] == '/' ? host_path(source) : "";
  return ::mount(src.empty() ? source : src.c_str(), host_path(target).c_str(), fstype, flags,
                 data);
}

int RealWorld::do_umount(const char* target) {
  std::string t = host_path(target);
  if (::umount2(t.c_str(), 0) == 0) return 0;
  // A daemon still holding a file there must not keep the stop from finishing.
  if (errno == EBUSY) return ::umount2(t.c_str(), MNT_DETACH);
  return -1;
}

// --- Processes --------------------------------------------------------------------------------

std::vector<int> RealWorld::do_pids_of(const char* name) {
  std::vector<int> pids;
  if (name == nullptr || *name == '\0') return pids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  const pid_t self = getpid();
  char path[64];
  char buf[512];
  while (struct dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) S ...": comm may hold blanks and ')', so it ends at the last ')'.
    char* open = strchr(buf, '(');
    char* close = strrchr(buf, ')');
    if (open == nullptr || close == nullptr || close < open || close[1] != ' ') continue;
    char state = close[2];
    // A zombie has exited; only its parent's wait is missing.
    if (state == 'Z' || state == 'X' || state == 'x') continue;
    *close = '\0';
    bool match = strcmp(open + 1, name) == 0;
    if (!match) {
      // comm holds 15 bytes of the name; the command line has all of it.
      snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
      fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      n = ::read(fd, buf, sizeof buf - 1);
      ::close(fd);
      if (n <= 0) continue;
      buf[n] = '\0';  // argv[0] ends at its own NUL, or here when it is longer than buf
      const char* slash = strrchr(buf, '/');
      const char* base = slash != nullptr ? slash + 1 : buf;
      match = strcmp(buf, name) == 0 || strcmp(base, name) == 0;
    }
    if (match) pids.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// The caller reaps the middle process at once; the worker, orphaned, is reaped by init, so that
// no caller collects zombies however long it runs.
int RealWorld::do_detach(void (*fn)(void*), void* ctx) {
  pid_t mid = fork();
  if (mid < 0) {
    fn(ctx);  // no process to spare: do the work here rather than not at all
    return -1;
  }
  if (mid == 0) {
    pid_t worker = fork();
    if (worker <= 0) fn(ctx);
    _exit(0);
  }
  while (waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

// --- Time -------------------------------------------------------------------------------------

void RealWorld::do_sleep_ms(unsigned ms) {
  struct timespec ts, rem;
  ts.tv_sec = static_cast<time_t>(ms / 1000u);
  ts.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
  while (nanosleep(&ts, &rem) != 0 && errno == EINTR) ts = rem;
}

// --- Interfaces -------------------------------------------------------------------------------

int RealWorld::sock() {
  if (ioctl_fd_ < 0) ioctl_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return ioctl_fd_;
}

int RealWorld::ifreq_call(unsigned long req, const char* ifname, struct ifreq& ifr) {
  if (!ifname_ok(ifname)) return -1;
  int fd = sock();
  if (fd < 0) return -1;
  strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  ifr.ifr_name[IFNAMSIZ - 1] = '\0';
  return ioctl(fd, req, &ifr) < 0 ? -1 : 0;
}

int RealWorld::do_if_set_flags(const char* ifname, unsigned flags) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = static_cast<short>(flags);
  return ifreq_call(SIOCSIFFLAGS, ifname, ifr);
}

int RealWorld::do_if_get_flags(const char* ifname, unsigned* flags) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  if (ifreq_call(SIOCGIFFLAGS, ifname, ifr) != 0) return -1;
  if (flags != nullptr) *flags = static_cast<unsigned short>(ifr.ifr_flags);
  return 0;
}

int RealWorld::do_if_set_addr(const char* ifname, const char* addr, bool netmask) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  if (addr == nullptr || inet_pton(AF_INET, addr, &sin.sin_addr) != 1) return -1;
  memcpy(&ifr.ifr_addr, &sin, sizeof sin);
  return ifreq_call(netmask ? SIOCSIFNETMASK : SIOCSIFADDR, ifname, ifr);
}

int RealWorld::do_if_get_addr(const char* ifname, std::string& addr, bool netmask) {
  addr.clear();
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_addr.sa_family = AF_INET;
  if (ifreq_call(netmask ? SIOCGIFNETMASK : SIOCGIFADDR, ifname, ifr) != 0) return -1;
  struct sockaddr_in sin;
  memcpy(&sin, netmask ? &ifr.ifr_netmask : &ifr.ifr_addr, sizeof sin);
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text) == nullptr) return -1;
  addr = text;
  return 0;
}

int RealWorld::do_if_get_mac(const char* ifname, unsigned char mac[6]) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  if (ifreq_call(SIOCGIFHWADDR, ifname, ifr) != 0) return -1;
  memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  return 0;
}

int RealWorld::do_if_set_mac(const char* ifname, const unsigned char mac[6]) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
  return ifreq_call(SIOCSIFHWADDR, ifname, ifr);
}

std::vector<std::string> RealWorld::do_if_list() {
  // The netlink answer belongs to our network namespace even where /sys was mounted in another.
  std::vector<std::string> names;
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) return names;
  for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name != nullptr; ++i)
    names.emplace_back(i->if_name);
  if_freenameindex(list);
  std::sort(names.begin(), names.end());
  return names;
}

// --- Bridges ----------------------------------------------------------------------------------

int RealWorld::do_br(int op, const char* br, const char* port) {
  if (!ifname_ok(br)) return -1;
  int fd = sock();
  if (fd < 0) return -1;
  if (op == BR_ADD_BRIDGE || op == BR_DEL_BRIDGE) {
    // The kernel copies a whole IFNAMSIZ buffer, not just the string.
    char name[IFNAMSIZ] = {};
    strncpy(name, br, IFNAMSIZ - 1);
    if (op == BR_DEL_BRIDGE) {
      // brctl refuses to delete a bridge that is up (the kernel says EBUSY); a stop that
      // tears the LAN down wants it gone, so we take it down first.
      unsigned flags = 0;
      if (do_if_get_flags(br, &flags) == 0 && (flags & IFF_UP) != 0)
        do_if_set_flags(br, flags & ~static_cast<unsigned>(IFF_UP));
    }
    return ioctl(fd, op == BR_ADD_BRIDGE ? SIOCBRADDBR : SIOCBRDELBR, name) < 0 ? -1 : 0;
  }
  if (!ifname_ok(port)) return -1;
  unsigned idx = if_nametoindex(port);
  if (idx == 0) return -1;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_ifindex = static_cast<int>(idx);
  return ifreq_call(op == BR_ADD_IF ? SIOCBRADDIF : SIOCBRDELIF, br, ifr);
}

std::vector<std::string> RealWorld::do_br_ports(const char* br) {
  std::vector<std::string> ports;
  if (!sys_name_ok(br)) return ports;
  std::string dir = std::string("/sys/class/net/") + br + "/brif";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return ports;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ports.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(ports.begin(), ports.end());
  return ports;
}

// --- System log -------------------------------------------------------------------------------

bool RealWorld::log_connect() {
  if (log_fd_ < 0) log_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (log_fd_ < 0) return false;
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof sun);
  sun.sun_family = AF_UNIX;
  std::string path = host_path("/dev/log");
  if (path.size() >= sizeof sun.sun_path) return false;
  memcpy(sun.sun_path, path.c_str(), path.size() + 1);
  return connect(log_fd_, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun) == 0;
}

void RealWorld::do_syslog(int prio, const char* tag, std::string_view msg) {
  // Tried again at each line while nobody listens: the log daemon may be the very thing this
  // request starts.
  if (!log_connected_) log_connected_ = log_connect();
  if (!log_connected_) return;
  char pri[16];
  snprintf(pri, sizeof pri, "<%d>", LOG_DAEMON | (prio & LOG_PRIMASK));
  std::string line = pri;
  line += tag != nullptr ? tag : "service";
  line += ": ";
  line.append(msg);
  for (size_t i = 0; i < line.size(); ++i)
    if (line[i] == '\n') line[i] = ' ';
  if (send(log_fd_, line.data(), line.size(), MSG_NOSIGNAL) >= 0) return;
  // The log daemon was restarted (a syslog restart does exactly that): connect anew, once.
  if (errno == ECONNREFUSED || errno == ENOTCONN) {
    log_connected_ = log_connect();
    if (log_connected_) send(log_fd_, line.data(), line.size(), MSG_NOSIGNAL);
  }
}

}  // namespace

World* make_real() { return new RealWorld(); }

}  // namespace world
