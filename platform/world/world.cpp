// The world's common half: path placement under the root, the trace, and the file operations,
// which both backends perform for real under the root (for the recording backend the root is a
// sandbox directory).
#include "platform/world/world.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/conf.h"
#include "platform/world/fileio.h"
#include "platform/world/world_record.h"

namespace world {

namespace {

// get() prefers g_override while it is set. g_default is built by the first get() that finds no
// override and then kept, so set_world(nullptr) leads back to that same world.
World* g_override = nullptr;
World* g_default = nullptr;

// Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644 reads
// "0644".
std::string octal(unsigned mode) {
  char b[16];
  snprintf(b, sizeof b, "0%o", mode & 07777);
  return b;
}

std::string num(long long n) {
  char b[24];
  snprintf(b, sizeof b, "%lld", n);
  return b;
}

const char* prio_name(int prio) {
  static const char* const names[] = {"emerg",   "alert",  "crit", "err",
                                      "warning", "notice", "info", "debug"};
  // The mask keeps the index within the eight names and drops a facility or-ed into prio:
  // LOG_DAEMON | LOG_ERR is 27, and 27 & 7 is 3, "err".
  return names[prio & 7];
}

}  // namespace

World::World() = default;

World::~World() {
  // Descriptor 2 is the process's own stderr, which open_trace borrows for "-", so it stays open.
  if (trace_fd_ > 2) ::close(trace_fd_);
}

// With root "/tmp/box", "/etc/x" becomes "/tmp/box/etc/x". A relative path, or any path when the
// root is empty, comes back as it is; null gives the root itself.
std::string World::host_path(const char* path) const {
  if (path == nullptr) return root_;
  if (path[0] != '/' || root_.empty()) return path;
  return root_ + path;
}

// The sink gets the line unchanged, line breaks included; only the copy for the descriptor is
// flattened. A failed write is ignored, so that a broken trace does not fail the operation it
// reports.
void World::trace_line(std::string_view line) {
  if (trace_sink_ != nullptr) trace_sink_->emplace_back(line);
  if (trace_fd_ < 0) return;
  std::string l(line);
  // One line per effect, even when a value holds a line break.
  for (char& c : l)
    if (c == '\n') c = ' ';
  l += '\n';
  platform::write_all(trace_fd_, l.data(), l.size());
}

namespace {
constexpr std::string_view kFailed = "failed";

// A word of a line after its verb. A last word that reads "failed" goes in quotes, so that a
// bare "failed" at the end of a line only ever reports a failure.
std::string word(std::string_view w, bool last) {
  return last && w == kFailed ? "'failed'" : shell_word(w);
}

std::string words_line(std::initializer_list<std::string_view> words) {
  std::string line;
  size_t i = 0;
  for (std::string_view w : words) {
    // The first word is the verb, never quoted.
    if (i == 0) {
      line = w;
    } else {
      line += ' ';
      // i + 1 equals the size only at the last word, so {"rm", "failed"} reads "rm 'failed'" and
      // differs from a removal that failed.
      line += word(w, i + 1 == words.size());
    }
    ++i;
  }
  return line;
}
}  // namespace

void World::trace(std::initializer_list<std::string_view> words) {
  if (trace_sink_ == nullptr && trace_fd_ < 0) return;
  trace_line(words_line(words));
}

// Hands rc back unchanged, so a wrapper can do its work, trace it and return in one statement. The
// line is written after the effect, since it has to tell the outcome.
int World::traced(int rc, std::initializer_list<std::string_view> words) {
  if (trace_sink_ == nullptr && trace_fd_ < 0) return rc;
  // Callers read errno after a failure (perror, EBUSY from a mount): the trace must not change it.
  int e = errno;
  std::string line = words_line(words);
  if (rc != 0) {
    line += ' ';
    line += kFailed;
  }
  trace_line(line);
  errno = e;
  return rc;
}

void World::open_trace(const char* target) {
  // An unset or empty SERVICE_TRACE ends here and no descriptor is opened.
  if (target == nullptr || *target == '\0') return;
  if (strcmp(target, "-") == 0) {
    trace_fd_ = 2;
    return;
  }
  // O_APPEND puts each write at the end of the file, so processes can share one trace; O_CLOEXEC
  // keeps the descriptor out of the programs started. When the open fails, the program goes on
  // without this trace.
  trace_fd_ = ::open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (trace_fd_ < 0)
    fprintf(stderr, "service: cannot open trace %s: %s\n", target, strerror(errno));
}

namespace {
std::string argv_words(const char* verb, const char* const* argv) {
  std::string line = verb;
  for (const char* const* a = argv; *a != nullptr; ++a) {
    line += ' ';
    line += word(*a, a[1] == nullptr);
  }
  return line;
}
}  // namespace

// A program named by its absolute path lives under the root like every other path; programs
// found through PATH and the arguments are left as they are.
template <class F>
int World::with_host_program(const char* const* argv, F&& f) {
  // prog and the vector own what f is given, so the array is valid only until f returns. argv[0]
  // must not be null, which run and capture check first.
  std::string prog = host_path(argv[0]);
  std::vector<const char*> a{prog.c_str()};
  for (const char* const* p = argv + 1; *p != nullptr; ++p) a.push_back(*p);
  a.push_back(nullptr);
  return f(a.data());
}

int World::run(const char* const* argv, const exec_opts& o, int* pid) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  if (trace_sink_ != nullptr || trace_fd_ >= 0) {
    std::string line;
    // secret_arg is an index into argv, where 0 is the program, so only a positive value hides a
    // word. The substitution is made in a copy for the trace; do_run still gets the real argument.
    if (o.secret_arg > 0) {
      std::vector<const char*> shown;
      for (int i = 0; argv[i] != nullptr; ++i)
        shown.push_back(i == o.secret_arg ? "<hidden>" : argv[i]);
      shown.push_back(nullptr);
      line = argv_words(o.background ? "spawn" : "exec", shown.data());
    } else {
      line = argv_words(o.background ? "spawn" : "exec", argv);
    }
    if (o.timeout > 0) line += " timeout=" + num(o.timeout);
    if (o.silent) line += " >/dev/null";
    if (o.redirect != nullptr) line += " >>" + shell_word(o.redirect);
    // Written before the program starts, so an exec or spawn line carries no "failed"; the caller
    // learns the outcome from the return value.
    trace_line(line);
  }
  // Only a real run of an absolute program under a root needs its path moved: with root
  // "/tmp/box", "/sbin/ip" is started as "/tmp/box/sbin/ip" but traced as "/sbin/ip".
  if (root_.empty() || argv[0][0] != '/' || dry_run()) return do_run(argv, o, pid);
  return with_host_program(argv, [&](const char* const* a) { return do_run(a, o, pid); });
}

int World::capture(const char* const* argv, std::string& out) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  // The closing " |" tells a captured program from one started by run. There are no options here,
  // so the arguments are traced as they are.
  if (trace_sink_ != nullptr || trace_fd_ >= 0) trace_line(argv_words("exec", argv) + " |");
  out.clear();
  if (root_.empty() || argv[0][0] != '/' || dry_run()) return do_capture(argv, out);
  return with_host_program(argv, [&](const char* const* a) { return do_capture(a, out); });
}

// Calls do_run directly rather than run, so the trace holds one "shell" line and no "exec" line,
// and /bin/sh is not moved under the root.
int World::shell(const char* line, const exec_opts& o) {
  trace({"shell", line});
  const char* argv[] = {"/bin/sh", "-c", line, nullptr};
  return do_run(argv, o, nullptr);
}

namespace {
// The data goes to a temporary file beside dst, and rename then swaps it in at once: a reader sees
// the old content or the new, never half. The pid in the name keeps two processes apart: process
// 42 writes "x" through "x.tmp42".
int replace_file(const std::string& dst, std::string_view data, unsigned mode) {
  std::string tmp = dst + ".tmp" + num(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
  if (fd < 0) return -1;
  int rc = platform::write_all(fd, data.data(), data.size());
  // The mode given to open is cut by the umask and ignored for a file that already exists; fchmod
  // sets it exactly, before the file appears under its final name.
  if (rc == 0) rc = ::fchmod(fd, mode & 07777);
  // close can report a write error that came late, so it is checked before the rename replaces the
  // old file.
  if (::close(fd) != 0) rc = -1;
  if (rc == 0) rc = ::rename(tmp.c_str(), dst.c_str());
  if (rc != 0) {
    // unlink may overwrite errno, and the caller should see why the write failed.
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
  }
  return rc == 0 ? 0 : -1;
}

// Adds to the file in place, without a temporary copy. An existing file keeps its mode; a new one
// gets 0644 less the umask.
int append_to(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int rc = platform::write_all(fd, data.data(), data.size());
  if (::close(fd) != 0) rc = -1;
  return rc;
}
}  // namespace

int World::write_file(const char* path, std::string_view data, unsigned mode) {
  int rc = replace_file(host_path(path), data, mode);
  // The trace shows the path as the caller gave it, without the root, and the size of the data
  // instead of its content.
  return traced(rc, {"write", path, octal(mode), num(static_cast<long long>(data.size()))});
}

int World::append_file(const char* path, std::string_view data) {
  int rc = append_to(host_path(path), data);
  return traced(rc, {"append", path, num(static_cast<long long>(data.size()))});
}

int World::write_fifo(const char* path, std::string_view data) {
  int rc = do_write_fifo(path, data);
  return traced(rc, {"fifo", path, num(static_cast<long long>(data.size()))});
}

bool World::read_proc(int pid, const char* name, std::string& out) const {
  std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  // The process table is the machine's, as pids_of reads it, sandbox root or not; a dry run
  // answers from its scripted files.
  if (dry_run()) return read_file(path.c_str(), out);
  return read_host_file(path.c_str(), out);
}

bool World::read_file(const char* path, std::string& out) const {
  return read_host_file(host_path(path).c_str(), out);
}

// Reads until end of file instead of asking for the size first, because files in /proc report a
// size of 0. An empty file gives true with out empty; false means the open failed.
bool World::read_host_file(const char* host, std::string& out) const {
  out.clear();
  int fd = ::open(host, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// lstat does not follow a link, so a symlink whose target is gone still exists here, while is_dir
// follows links and accepts one that leads to a directory.
bool World::exists(const char* path) const {
  struct stat st;
  return ::lstat(host_path(path).c_str(), &st) == 0;
}

bool World::is_dir(const char* path) const {
  struct stat st;
  return ::stat(host_path(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A path that is not there gives -1 and no trace line, as nothing was attempted. A symlink to a
// directory is itself unlinked, and a real directory goes only when it is empty.
int World::remove(const char* path) {
  std::string p = host_path(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return -1;
  int rc = S_ISDIR(st.st_mode) ? ::rmdir(p.c_str()) : ::unlink(p.c_str());
  return traced(rc, {"rm", path});
}

int World::mkdir(const char* path, unsigned mode) {
  // Trailing slashes must go: for "/a/b/" make_dirs would take "/a/b" as the parent and create it
  // with 0755, and the mode asked for would be lost.
  std::string p = host_path(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return traced(platform::make_dirs(p, mode & 07777), {"mkdir", path, octal(mode)});
}

// The old entry is unlinked first because symlink fails on an existing name. target is stored as
// given, without the root.
int World::symlink(const char* target, const char* path) {
  std::string p = host_path(path);
  ::unlink(p.c_str());
  return traced(::symlink(target, p.c_str()), {"ln", "-s", target, path});
}

int World::chmod(const char* path, unsigned mode) {
  return traced(::chmod(host_path(path).c_str(), mode & 07777), {"chmod", octal(mode), path});
}

int World::list_dir(const char* path, std::vector<std::string>& names) const {
  names.clear();
  DIR* d = ::opendir(host_path(path).c_str());
  if (d == nullptr) return -1;
  while (struct dirent* e = ::readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir promises no order; sorting gives callers the same sequence on each call.
  std::sort(names.begin(), names.end());
  return 0;
}

int World::write_sys(const char* path, std::string_view value) {
  return traced(do_write_sys(path, value), {"sys", path, value});
}

int World::mknod(const char* path, unsigned mode, unsigned major, unsigned minor) {
  // octal() drops the type bits, so the kind has a word of its own: S_IFBLK | 0660 is traced as
  // "b" and "0660".
  const char* kind = S_ISBLK(mode) ? "b" : "c";
  int rc = do_mknod(path, mode, major, minor);
  return traced(rc, {"mknod", path, kind, num(major), num(minor), octal(mode)});
}

int World::mount(const char* source, const char* target, const char* fstype, unsigned long flags,
                 const char* data) {
  int rc = do_mount(source, target, fstype, flags, data);
  // A string_view must not be built from a null pointer, so absent strings are traced as empty
  // words; do_mount has already had the original pointers.
  return traced(rc, {"mount", fstype ? fstype : "", source ? source : "", target,
                     num(static_cast<long long>(flags)), data ? data : ""});
}

int World::umount(const char* target) { return traced(do_umount(target), {"umount", target}); }

std::vector<int> World::pids_of(const char* name) { return do_pids_of(name); }

int World::kill(int pid, int sig) {
  return traced(do_kill(pid, sig), {"kill", num(pid), num(sig)});
}

int World::detach(void (*fn)(void*), void* ctx) { return do_detach(fn, ctx); }

void World::sleep_ms(unsigned ms) {
  trace({"sleep", num(ms)});
  do_sleep_ms(ms);
}

uint64_t World::now_ms() { return do_now_ms(); }

int64_t World::time_of_day() { return do_time_of_day(); }

int World::if_set_flags(const char* ifname, unsigned flags) {
  char f[16];
  snprintf(f, sizeof f, "0x%x", flags);
  return traced(do_if_set_flags(ifname, flags), {"ifflags", ifname, f});
}

int World::if_get_flags(const char* ifname, unsigned* flags) {
  return do_if_get_flags(ifname, flags);
}

int World::if_set_addr(const char* ifname, const char* addr) {
  // Address and netmask share one backend call, here and in the getters below; the last argument
  // is true for the netmask.
  return traced(do_if_set_addr(ifname, addr, false), {"ifaddr", ifname, addr});
}

int World::if_set_netmask(const char* ifname, const char* mask) {
  return traced(do_if_set_addr(ifname, mask, true), {"ifmask", ifname, mask});
}

int World::if_get_addr(const char* ifname, std::string& addr) {
  return do_if_get_addr(ifname, addr, false);
}

int World::if_get_netmask(const char* ifname, std::string& mask) {
  return do_if_get_addr(ifname, mask, true);
}

int World::if_get_mac(const char* ifname, unsigned char mac[6]) {
  return do_if_get_mac(ifname, mac);
}

int World::if_set_mac(const char* ifname, const unsigned char mac[6]) {
  // Six pairs of digits, five colons and the closing NUL make 18.
  char m[18];
  snprintf(m, sizeof m, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
           mac[5]);
  return traced(do_if_set_mac(ifname, mac), {"ifmac", ifname, m});
}

// Asks for the flags and drops them: a failure of that request, whatever its cause, counts as no
// interface.
bool World::if_exists(const char* ifname) {
  unsigned flags;
  return do_if_get_flags(ifname, &flags) == 0;
}

std::vector<std::string> World::if_list() { return do_if_list(); }

// Interface indexes start at 1, so 0 stands for none. A negative answer from the backend is folded
// into it, and both are traced as failed.
int World::if_index(const char* ifname) {
  if (ifname == nullptr) return 0;
  int index = do_if_index(ifname);
  if (index < 0) index = 0;
  traced(index > 0 ? 0 : -1, {"ifindex", ifname});
  return index;
}

int World::br_add_bridge(const char* br) {
  // The four bridge changes go through do_br and differ in the operation code; the port is null
  // when the bridge itself is added or removed.
  return traced(do_br(BR_ADD_BRIDGE, br, nullptr), {"brctl", "addbr", br});
}

int World::br_del_bridge(const char* br) {
  return traced(do_br(BR_DEL_BRIDGE, br, nullptr), {"brctl", "delbr", br});
}

int World::br_add_if(const char* br, const char* port) {
  return traced(do_br(BR_ADD_IF, br, port), {"brctl", "addif", br, port});
}

int World::br_del_if(const char* br, const char* port) {
  return traced(do_br(BR_DEL_IF, br, port), {"brctl", "delif", br, port});
}

std::vector<std::string> World::br_ports(const char* br) { return do_br_ports(br); }

int World::nl80211_dump(int cmd, int ifindex, std::vector<std::string>& messages,
                        std::string_view attrs) {
  messages.clear();
  int rc = do_nl80211_dump(cmd, ifindex, attrs, messages);
  // Messages that arrived before a failure are dropped, so the caller gets a complete dump or
  // nothing.
  if (rc != 0) messages.clear();
  if (trace_sink_ == nullptr && trace_fd_ < 0) return rc == 0 ? 0 : -1;
  // The line names the types of the attributes the request carried besides the index.
  std::string types;
  // Each attribute starts with a 16-bit length, which counts the 4-byte header, and a 16-bit type;
  // the next one begins at a multiple of 4. A length of 6 moves on by (6 + 3) & ~3 = 8.
  for (size_t at = 0; at + 4 <= attrs.size();) {
    uint16_t len, type;
    memcpy(&len, attrs.data() + at, 2);
    memcpy(&type, attrs.data() + at + 2, 2);
    // A length below the header's own size is malformed, and 0 would keep the loop on the same
    // spot forever.
    if (len < 4) break;
    // The two top bits of a netlink type are flags for nesting and byte order; without them 0x8003
    // is named as 3.
    types += (types.empty() ? "" : ",") + num(type & 0x3fff);
    at += (len + 3u) & ~3u;
  }
  if (types.empty()) return traced(rc == 0 ? 0 : -1, {"nl80211", "dump", num(cmd), num(ifindex)});
  return traced(rc == 0 ? 0 : -1, {"nl80211", "dump", num(cmd), num(ifindex), types});
}

int World::do80211priv(const char* ifname, int op, void* data, size_t len) {
  // No interface, no request: a name is what the driver is asked by.
  if (ifname == nullptr) {
    errno = EINVAL;
    return -1;
  }
  char o[16];
  snprintf(o, sizeof o, "0x%x", static_cast<unsigned>(op));
  int n = do_80211priv(ifname, op, data, len);
  // The result never exceeds the caller's buffer: with len 16, an answer of 40 becomes 16. The
  // cast keeps the comparison signed; against a size_t, -1 would turn into a huge number and pass
  // for a long answer.
  if (n > static_cast<long long>(len)) n = static_cast<int>(len);
  traced(n < 0 ? -1 : 0, {"priv80211", ifname, o, num(static_cast<long long>(len))});
  return n < 0 ? -1 : n;
}

void World::syslog(int prio, const char* tag, std::string_view msg) {
  trace({"log", prio_name(prio), tag, msg});
  do_syslog(prio, tag, msg);
}

// --- Selection --------------------------------------------------------------------------------

World* make_from_environment() {
  const char* r = getenv("SERVICE_ROOT");
  // Trailing slashes are cut because host_path appends paths that begin with one. SERVICE_ROOT "/"
  // therefore ends up empty, which means no root.
  std::string root = r ? r : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  const char* dry = getenv("SERVICE_DRYRUN");
  World* w;
  // Only the exact value "1" asks for a dry run; any other value selects the real backend.
  if (dry != nullptr && strcmp(dry, "1") == 0) {
    // A dry run acts on files for real, so it needs a sandbox to act in.
    if (root.empty()) {
      fprintf(stderr, "service: SERVICE_DRYRUN=1 needs SERVICE_ROOT set to a sandbox directory\n");
      return nullptr;
    }
    w = new RecordingWorld(root);
  } else {
    w = make_real();
    if (w == nullptr) return nullptr;
    w->root_ = root;
  }
  w->open_trace(getenv("SERVICE_TRACE"));
  return w;
}

// The environment is read when the default world is built, so later changes to the variables have
// no effect on it. Without a world the process ends through _exit, which skips exit handlers and
// destructors; callers can therefore use the reference unchecked.
World& get() {
  if (g_override != nullptr) return *g_override;
  if (g_default == nullptr) {
    g_default = make_from_environment();
    if (g_default == nullptr) _exit(1);
  }
  return *g_default;
}

// The world is neither copied nor deleted here: the caller keeps it alive while it is installed.
void set_world(World* w) { g_override = w; }

}  // namespace world
