// The recording backend: a dry run that touches nothing but files under its sandbox root.
#include "platform/world/world_record.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/board/board.h"

namespace world {

// Plays the router's kernel and its commands in memory, so that code under test sees a consistent
// system. Tests script rules, interfaces, processes and radio answers; the do_ overrides look
// these up, change them and keep what was asked in commands, mounts, nl80211_requests and log.
// Time is clock_ms, which do_sleep_ms moves forward, and pending process exits take effect when
// settle() compares them with it. File writes go through host_path(). Scripting has to come before
// the call it should affect, since each override reads the state as it stands at that moment.
RecordingWorld::RecordingWorld(std::string root) : board_(default_board()) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  // A root given as "/sbx//" is kept as "/sbx".
  root_ = std::move(root);
  // The sink is the address of this object's own member, so it holds only while the object stays
  // where it is.
  trace_sink_ = &lines;
  // The board's ports exist from the start, as on the router.
  add_iface("lo").flags = 0x49;
  // Indexes are handed out in call order, so lo has 1, ixp0 has 2 and ixp1 has 3.
  add_iface("ixp0", "00:11:22:33:44:50");
  add_iface("ixp1", "00:11:22:33:44:51");
}

// Pids count up from 1000 and are not reused. The entry stays in the table after the process dies,
// so its signals can still be read by pid.
int RecordingWorld::add_process(const std::string& name, bool ignores_term,
                                unsigned term_delay_ms) {
  process p;
  p.pid = next_pid_++;
  p.name = name;
  p.ignores_term = ignores_term;
  p.term_delay_ms = term_delay_ms;
  procs_.push_back(p);
  return p.pid;
}

// Finds dead and zombie entries too and does not settle first, unlike the lookup by name, which
// returns only a running process. Callers that need a live one must check the state themselves, as
// do_kill does.
RecordingWorld::process* RecordingWorld::find_process(int pid) {
  for (process& p : procs_)
    if (p.pid == pid) return &p;
  return nullptr;
}

RecordingWorld::process* RecordingWorld::find_process(const std::string& name) {
  settle();
  for (process& p : procs_)
    if (p.name == name && p.alive && !p.zombie) return &p;
  return nullptr;
}

void RecordingWorld::on_command(std::vector<std::string> prefix, int status, std::string output) {
  rules_.push_back({std::move(prefix), status, std::move(output)});
}

void RecordingWorld::on_command_adds(std::vector<std::string> prefix,
                                     std::vector<std::string> ifnames) {
  adds_.emplace_back(std::move(prefix), std::move(ifnames));
}

// Works on an existing interface as well: it keeps its index and other state, and only a mac that
// parses into six hex parts replaces the old one. An index is not given out again after its
// interface is deleted.
RecordingWorld::iface& RecordingWorld::add_iface(const std::string& name, const char* mac) {
  iface& i = ifaces[name];
  if (i.index == 0) i.index = next_ifindex_++;
  if (mac != nullptr) {
    unsigned v[6];
    if (sscanf(mac, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6)
      for (int k = 0; k < 6; ++k) i.mac[k] = static_cast<unsigned char>(v[k]);
  }
  return i;
}

std::vector<std::string> RecordingWorld::trace_of(std::string_view prefix) const {
  std::vector<std::string> out;
  // compare() stops at the end of a line shorter than the prefix, so such a line simply does not
  // match.
  for (const std::string& l : lines)
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  return out;
}

// The result points into rules_, so it is good only until the next on_command, which may move the
// vector's elements.
const RecordingWorld::rule* RecordingWorld::match(const char* const* argv) const {
  const rule* best = nullptr;
  for (const rule& r : rules_) {
    size_t n = 0;
    bool ok = true;
    for (; n < r.prefix.size(); ++n) {
      // The null test comes first: it ends the comparison when the command has fewer words than
      // the rule, before a null pointer could reach the string comparison.
      if (argv[n] == nullptr || r.prefix[n] != argv[n]) {
        ok = false;
        break;
      }
    }
    // With >= the later of two rules with the same words wins, so a test can script a command
    // anew. With rules "ip" and "ip link", the command "ip link show" gets the second and "ip
    // addr" the first.
    if (ok && (best == nullptr || r.prefix.size() >= best->prefix.size())) best = &r;
  }
  return best;
}

namespace {
std::string base_name(const char* path) {
  const char* s = strrchr(path, '/');
  return s ? s + 1 : path;
}
}  // namespace

// Records the command, then applies its effects in order: new interfaces, redirected output,
// background process. argv must end with a null pointer.
int RecordingWorld::do_run(const char* const* argv, const exec_opts& o, int* pid) {
  std::vector<std::string> words;
  for (const char* const* a = argv; *a != nullptr; ++a) words.emplace_back(*a);
  commands.push_back(words);
  const rule* r = match(argv);
  // No rule counts as success, so the interfaces appear then too. The size test before std::equal
  // keeps it from reading past the command's words, and a name that already exists is left
  // untouched.
  if (r == nullptr || r->status == 0)
    for (const auto& [prefix, names] : adds_)
      if (prefix.size() <= words.size() && std::equal(prefix.begin(), prefix.end(), words.begin()))
        for (const std::string& n : names)
          if (ifaces.count(n) == 0) add_iface(n);
  if (o.redirect != nullptr && r != nullptr && !r->output.empty()) {
    // ">/tmp/out" and "/tmp/out" name the same sandbox file, and output is appended in both cases.
    const char* path = o.redirect[0] == '>' ? o.redirect + 1 : o.redirect;
    if (strcmp(path, "/dev/null") != 0) {
      int fd = ::open(host_path(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ssize_t w = ::write(fd, r->output.data(), r->output.size());
        (void)w;
        ::close(fd);
      }
    }
  }
  if (o.background) {
    // A daemon started in the background is running from now on, with its command line.
    int p = add_process(base_name(argv[0]));
    // Only a background run sets *pid; after a foreground run the caller's variable is unchanged.
    if (pid != nullptr) *pid = p;
    std::string line;
    // Each word ends with a NUL, the layout of the kernel's own /proc/PID/cmdline, so readers of
    // that file can split it as usual.
    for (const std::string& word : words) line.append(word).push_back('\0');
    std::string dir = host_path(("/proc/" + std::to_string(p)).c_str());
    ::mkdir(host_path("/proc").c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    int fd = ::open((dir + "/cmdline").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t n = ::write(fd, line.data(), line.size());
      (void)n;
      ::close(fd);
    }
    return r ? r->status : 0;
  }
  return r ? r->status : 0;
}

int RecordingWorld::do_capture(const char* const* argv, std::string& out) {
  std::vector<std::string> words;
  for (const char* const* a = argv; *a != nullptr; ++a) words.emplace_back(*a);
  commands.push_back(words);
  const rule* r = match(argv);
  // Without a rule, out keeps what the caller had in it. Unlike do_run, a capture never makes
  // interfaces appear.
  if (r == nullptr) return 0;
  out = r->output;
  return r->status;
}

int RecordingWorld::do_write_sys(const char* path, std::string_view value) {
  // /proc and /sys are not there in a sandbox: keep what was written where a test can read it.
  std::string p = host_path(path);
  size_t slash = p.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = p.substr(0, slash);
    // Creates each parent in turn: for "/s/proc/sys" it makes "/s", "/s/proc" and "/s/proc/sys".
    // Starting at 1 skips the leading slash. Errors are ignored because most parents usually
    // exist; a real failure shows when the open below fails.
    for (size_t i = 1; i <= dir.size(); ++i)
      if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
  }
  // Truncating leaves just the last value written, as a reader of a kernel setting would expect.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  ssize_t w = ::write(fd, value.data(), value.size());
  ::close(fd);
  return w == static_cast<ssize_t>(value.size()) ? 0 : -1;
}

int RecordingWorld::do_write_fifo(const char* path, std::string_view data) {
  // There is no O_CREAT, so a missing file is an error. With O_NONBLOCK a real pipe that has no
  // reader fails at once instead of hanging the test.
  int fd = ::open(host_path(path).c_str(), O_WRONLY | O_NONBLOCK | O_APPEND | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t w = ::write(fd, data.data(), data.size());
  ::close(fd);
  return w == static_cast<ssize_t>(data.size()) ? 0 : -1;
}

int RecordingWorld::do_mknod(const char*, unsigned, unsigned, unsigned) { return 0; }

int RecordingWorld::do_mount(const char* source, const char* target, const char* fstype,
                             unsigned long, const char*) {
  // Each mount uses up one entry, a 0 included: with {EBUSY, 0} the first mount fails and the
  // second is recorded.
  if (!mount_results.empty()) {
    int e = mount_results.front();
    mount_results.pop_front();
    if (e != 0) {
      errno = e;
      return -1;
    }
  }
  // Both spaces are written even when fstype or source is null, so the target is what follows the
  // last space; do_umount relies on that.
  mounts.push_back(std::string(fstype ? fstype : "") + " " + (source ? source : "") + " " + target);
  return 0;
}

int RecordingWorld::do_umount(const char* target) {
  // Searches from the newest mount backwards, so stacked mounts on one target come off in reverse
  // order.
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    size_t sp = it->find_last_of(' ');
    if (it->compare(sp + 1, std::string::npos, target) == 0) {
      // A reverse iterator's base() is one element past the one it refers to; stepping on first
      // makes base() point at the entry to erase.
      mounts.erase(std::next(it).base());
      return 0;
    }
  }
  errno = EINVAL;
  return -1;
}

// Exits are applied lazily, so code that reads alive has to call this first or it may see a
// process whose time has passed.
void RecordingWorld::settle() {
  for (process& p : procs_)
    if (p.alive && p.exit_at != 0 && clock_ms >= p.exit_at) p.alive = false;
}

std::vector<int> RecordingWorld::do_pids_of(const char* name) {
  settle();
  std::vector<int> out;
  for (const process& p : procs_)
    if (p.alive && !p.zombie && p.name == name) out.push_back(p.pid);
  return out;
}

int RecordingWorld::do_kill(int pid, int sig) {
  settle();
  process* p = find_process(pid);
  if (p == nullptr || !p->alive || p->zombie) {
    errno = ESRCH;
    return -1;
  }
  // Signal 0 only asks whether the process exists, so it is not recorded.
  if (sig == 0) return 0;
  p->signals.push_back(sig);
  if (sig == SIGKILL) {
    p->alive = false;
  } else if (sig == SIGTERM && !p->ignores_term) {
    // Only the first SIGTERM sets the exit time. With a delay of 300, a signal at 1000 sets 1300,
    // and another at 1200 does not postpone it. Other signals are just recorded.
    if (p->term_delay_ms == 0)
      p->alive = false;
    else if (p->exit_at == 0)
      p->exit_at = clock_ms + p->term_delay_ms;
  }
  return 0;
}

// Nothing runs apart in a dry run: the work is done when the caller goes on, as the trace says.
int RecordingWorld::do_detach(void (*fn)(void*), void* ctx) {
  // fn has finished before this returns, so its changes are already visible to the caller.
  fn(ctx);
  return 0;
}

void RecordingWorld::do_sleep_ms(unsigned ms) {
  clock_ms += ms;
  // Settling before the hook lets it see the processes that ended during this sleep.
  settle();
  if (on_sleep != nullptr) on_sleep(*this, on_sleep_ctx);
}

uint64_t RecordingWorld::do_now_ms() { return clock_ms; }

int64_t RecordingWorld::do_time_of_day() {
  // Whole seconds only: at clock_ms 1999 the time has moved on by 1.
  return time_of_day_at_start + static_cast<int64_t>(clock_ms / 1000);
}

int RecordingWorld::do_if_set_flags(const char* ifname, unsigned flags) {
  auto it = ifaces.find(ifname);
  if (it == ifaces.end()) return -1;
  it->second.flags = flags;
  return 0;
}

int RecordingWorld::do_if_get_flags(const char* ifname, unsigned* flags) {
  auto it = ifaces.find(ifname);
  if (it == ifaces.end()) return -1;
  *flags = it->second.flags;
  return 0;
}

int RecordingWorld::do_if_set_addr(const char* ifname, const char* addr, bool netmask) {
  auto it = ifaces.find(ifname);
  in_addr a;
  // inet_pton takes only full dotted quads, so "10.0.0" is refused and the old value stays. The
  // null test must come before it.
  if (it == ifaces.end() || addr == nullptr || inet_pton(AF_INET, addr, &a) != 1) return -1;
  (netmask ? it->second.netmask : it->second.addr) = addr;
  return 0;
}

int RecordingWorld::do_if_get_addr(const char* ifname, std::string& addr, bool netmask) {
  auto it = ifaces.find(ifname);
  if (it == ifaces.end()) return -1;
  const std::string& v = netmask ? it->second.netmask : it->second.addr;
  // An interface that exists but has no address fails just like an unknown one, and addr is left
  // alone.
  if (v.empty()) return -1;
  addr = v;
  return 0;
}

int RecordingWorld::do_if_get_mac(const char* ifname, unsigned char mac[6]) {
  auto it = ifaces.find(ifname);
  if (it == ifaces.end()) return -1;
  memcpy(mac, it->second.mac, 6);
  return 0;
}

int RecordingWorld::do_if_set_mac(const char* ifname, const unsigned char mac[6]) {
  auto it = ifaces.find(ifname);
  if (it == ifaces.end()) return -1;
  memcpy(it->second.mac, mac, 6);
  return 0;
}

std::vector<std::string> RecordingWorld::do_if_list() {
  std::vector<std::string> out;
  // The map is sorted, so names come in alphabetical order, not in order of creation or index.
  for (const auto& [name, i] : ifaces) out.push_back(name);
  return out;
}

int RecordingWorld::do_if_index(const char* ifname) {
  auto it = ifaces.find(ifname);
  // 0 is the failure value here, as with if_nametoindex, not a success.
  if (it == ifaces.end() || it->second.index <= 0) {
    errno = ENODEV;
    return 0;
  }
  return it->second.index;
}

int RecordingWorld::do_br(int op, const char* br, const char* port) {
  auto b = ifaces.find(br);
  switch (op) {
    case BR_ADD_BRIDGE:
      if (b != ifaces.end()) return -1;
      add_iface(br).bridge = true;
      return 0;
    case BR_DEL_BRIDGE:
      if (b == ifaces.end() || !b->second.bridge) return -1;
      // Ports are released before the bridge goes; one that kept the old master would be refused
      // by every later BR_ADD_IF.
      for (auto& [name, i] : ifaces)
        if (i.master == br) i.master.clear();
      ifaces.erase(b);
      return 0;
    case BR_ADD_IF: {
      auto p = ifaces.find(port);
      // A port can have one master at a time, so moving it to another bridge needs BR_DEL_IF
      // first. A bridge cannot be its own port.
      if (b == ifaces.end() || !b->second.bridge || p == ifaces.end() ||
          !p->second.master.empty() || p->first == br)
        return -1;
      p->second.master = br;
      return 0;
    }
    case BR_DEL_IF: {
      auto p = ifaces.find(port);
      if (b == ifaces.end() || p == ifaces.end() || p->second.master != br) return -1;
      p->second.master.clear();
      return 0;
    }
  }
  return -1;
}

std::vector<std::string> RecordingWorld::do_br_ports(const char* br) {
  std::vector<std::string> out;
  for (const auto& [name, i] : ifaces)
    if (i.master == br) out.push_back(name);
  return out;
}

int RecordingWorld::do_nl80211_dump(int cmd, int ifindex, std::string_view attrs,
                                    std::vector<std::string>& messages) {
  // Recorded before the outcome is looked up, so failed dumps are kept too. A scripted error wins
  // over a scripted answer for the same command.
  nl80211_requests.push_back({cmd, ifindex, std::string(attrs)});
  auto e = nl80211_errors.find(cmd);
  if (e != nl80211_errors.end()) {
    errno = e->second;
    return -1;
  }
  auto a = nl80211_answers.find(cmd);
  if (a != nl80211_answers.end()) messages = a->second;
  return 0;
}

int RecordingWorld::do_80211priv(const char* ifname, int, void* data, size_t len) {
  auto a = priv80211_answers.find(ifname != nullptr ? ifname : "");
  if (a == priv80211_answers.end()) {
    errno = ENODEV;
    return -1;
  }
  // A 10-byte answer for a 4-byte buffer copies 4 bytes and returns 4, so the caller cannot tell
  // that it was cut.
  size_t n = std::min(len, a->second.size());
  memcpy(data, a->second.data(), n);
  return static_cast<int>(n);
}

void RecordingWorld::do_syslog(int prio, const char* tag, std::string_view msg) {
  static const char* const names[] = {"emerg",   "alert",  "crit", "err",
                                      "warning", "notice", "info", "debug"};
  // The low three bits of prio are the severity and the rest is the facility: LOG_DAEMON | LOG_ERR
  // is 27, and 27 & 7 is 3, "err". The mask also keeps the index inside the table.
  log.push_back(std::string(names[prio & 7]) + " " + tag + ": " + std::string(msg));
}

}  // namespace world
