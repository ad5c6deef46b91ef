// The settings store engine: the live file shared by every process, the flash copy, and what
// happens when either is damaged or cannot be read. The file format is in internal.h.
//
// Readers take no lock: a get reads the committed end and the superseded flag from the mapped
// header (no system call) and indexes any records that appeared since. Writers flock() the lock
// file, catch up, write the record past the committed end and then publish it with a release
// store of the new end: a kill before that store leaves the record invisible, and the next writer
// writes over it. When the log is full, the writer compacts: a new file (temporary + rename) with
// everything folded into the base. The old file is flagged superseded before the rename, so every
// process holding it looks at the path again; a compactor killed between the flag and the rename
// leaves a flagged file at the path, which the next writer replaces.
//
// A file that is replaced stays mapped only while pointers handed out from it may be in use:
// until the process exits, or in a process that loops, until its next loop turn.
//
// Damage never costs more than it touched: a damaged live file is replaced by what still reads
// soundly in it (entries and records carry their own checks), with the flash copy's values for
// entries that do not; a damaged flash copy is read the same way with the previous copy's help,
// and is set aside, never overwritten, by the next commit. A store that cannot be read at all
// (the flash copy when there is no live file, both when the live file is damaged) is an error:
// nothing is built on it, no live store is made from nothing, and no commit replaces it.
#include "platform/store/nvram_engine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/nvram.h"
#include "core/utils.h"
#include "platform/store/internal.h"
#include "platform/world/fileio.h"
#include "platform/world/world.h"

namespace nvram_engine {
namespace {

using namespace detail;

unsigned g_damage = 0;
unsigned g_unreadable_reads = 0;

constexpr uint32_t align4(uint32_t n) { return (n + 3) & ~3u; }

bool same_file(const struct stat& st, dev_t dev, ino_t ino) {
  return st.st_dev == dev && st.st_ino == ino;
}

int lock_file(const std::string& path) {
  if (platform::make_dirs(path.substr(0, path.find_last_of('/'))) != 0) return -1;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) {
      ::close(fd);
      return -1;
    }
  return fd;
}

struct Engine {
  std::string dir, path, tmp, lock_path, commit_lock;
  std::string flash_dir, flash, flash_tmp, prev, prev_tmp;
  Gen cur;
  // cur stands in for the live file: what was recovered from a damaged one, or the flash copy
  // when the live file cannot be made. The first write replaces the live file whole.
  bool fallback = false;
  // Nothing could be read (cur is empty): every write is refused until the store reads again.
  bool unreadable = false;
  bool bad_known = false;  // the damaged file's identity, so that it is reported once
  dev_t bad_dev = 0;
  ino_t bad_ino = 0;
  int lock_fd = -1;
  pid_t lock_pid = 0;  // a forked child shares the parent's lock: it opens its own
};

Engine* eng = nullptr;

void report_damage(const char* what, const std::string& path, const char* why,
                   const std::string& outcome) {
  ++g_damage;
  fprintf(stderr, "nvram: %s %s is damaged (%s); %s\n", what, path.c_str(), why, outcome.c_str());
  km_loginfo("nvram", "%s %s is damaged (%s); %s", what, path.c_str(), why, outcome.c_str());
}

void report_unreadable(const char* what, const std::string& path, int err) {
  fprintf(stderr, "nvram: cannot read the %s %s: %s; the store is not available\n", what,
          path.c_str(), strerror(err));
  km_loginfo("nvram", "cannot read the %s %s: %s; the store is not available", what, path.c_str(),
             strerror(err));
}

// The flash copy as a generation: the file when sound, what can be read back from it with the
// previous copy's help when damaged, the empty store when there is none. -1 (reported) when it
// cannot be read: nothing may be built on it then.
int load_flash(Gen& out) {
  Gen f;
  const char* why = nullptr;
  OpenResult r = open_gen(eng->flash.c_str(), false, true, f, why);
  if (r == kOpenOk) {
    out = std::move(f);
    return 0;
  }
  if (r == kOpenMissing) {
    out = Gen{};
    return 0;
  }
  if (r == kOpenError) {
    report_unreadable("flash copy", eng->flash, errno);
    return -1;
  }
  Recovery rec;
  recover(f, nullptr, false, rec);
  Gen prev;
  if (!rec.frame || !rec.dropped.empty()) {
    const char* pwhy = nullptr;
    OpenResult pr = open_gen(eng->prev.c_str(), false, true, prev, pwhy);
    if (pr == kOpenError) {
      report_unreadable("previous flash copy", eng->prev, errno);
      return -1;
    }
    if (pr == kOpenOk) recover(f, &prev, false, rec);
  }
  if (!make_image(rec.entries, out)) {
    report_unreadable("flash copy", eng->flash, ENOMEM);
    return -1;
  }
  report_damage("flash copy", eng->flash, why,
                describe(rec, "the previous copy") + "; the next commit sets the file aside");
  return 0;
}

// The live file bad is damaged: cur becomes what still reads soundly in it, with the flash
// copy's values where the damage was. 1, or -1 (reported) when nothing can be read at all.
int enter_fallback(Gen& bad, const char* why) {
  bool known = eng->bad_known && bad.dev == eng->bad_dev && bad.ino == eng->bad_ino;
  eng->bad_known = true;
  eng->bad_dev = bad.dev;
  eng->bad_ino = bad.ino;
  eng->fallback = true;
  Recovery rec;
  recover(bad, nullptr, true, rec);
  Gen flash;
  bool have_flash = false;
  if (!rec.frame || !rec.dropped.empty()) {
    have_flash = load_flash(flash) == 0;
    if (have_flash) recover(bad, &flash, true, rec);
  }
  Gen img;
  bool readable = rec.frame || have_flash;  // else load_flash has said why
  if (readable && !make_image(rec.entries, img)) {
    report_unreadable("live store", eng->path, ENOMEM);
    readable = false;
  }
  if (!readable) {
    eng->cur = Gen{};
    eng->unreadable = true;
    return -1;
  }
  if (!known) report_damage("live store", eng->path, why, describe(rec, "the flash copy"));
  eng->cur = std::move(img);
  eng->unreadable = false;
  return 1;
}

void use(Gen&& n) {
  eng->cur = std::move(n);
  eng->fallback = false;
  eng->unreadable = false;
  eng->bad_known = false;
}

int lock() {
  pid_t me = getpid();
  if (eng->lock_fd >= 0 && eng->lock_pid != me) {
    ::close(eng->lock_fd);  // the parent's description; closing our copy keeps its lock
    eng->lock_fd = -1;
  }
  if (eng->lock_fd < 0) {
    if (platform::make_dirs(eng->dir) != 0) return -1;
    eng->lock_fd = ::open(eng->lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (eng->lock_fd < 0) return -1;
    eng->lock_pid = me;
  }
  while (flock(eng->lock_fd, LOCK_EX) != 0)
    if (errno != EINTR) return -1;
  return 0;
}

void unlock() { flock(eng->lock_fd, LOCK_UN); }

// The file at path flagged superseded while this lives, so that every process holding it looks
// at the path again; undo() takes the flag back when the replacement fails. known is its header
// when this process has it mapped already.
class PathFlag {
 public:
  PathFlag(const std::string& path, Header* known) {
    if (known != nullptr) {
      set(known);
      return;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kHeaderSize) {
      void* p = mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) page_ = static_cast<Header*>(p);
    }
    ::close(fd);
    if (page_ != nullptr && page_->magic == kMagic) set(page_);
  }
  PathFlag(const PathFlag&) = delete;
  PathFlag& operator=(const PathFlag&) = delete;
  ~PathFlag() {
    if (page_ != nullptr) munmap(page_, kHeaderSize);
  }
  void undo() {
    if (flagged_ != nullptr) store_release(&flagged_->superseded, 0);
  }

 private:
  void set(Header* h) {
    if (load_acquire(&h->superseded) != 0) return;
    store_release(&h->superseded, 1);
    flagged_ = h;
  }
  Header* page_ = nullptr;     // our own mapping of the header
  Header* flagged_ = nullptr;  // what we flagged
};

// Under the lock: writes a new live file holding exactly e and makes it current.
int install_locked(const std::vector<KV>& e) {
  uint32_t log_start = base_end(e);
  if (log_start == 0 || log_start > kMaxFile - kLogArea) {
    fprintf(stderr, "nvram: the store would grow past %u bytes\n", kMaxFile);
    return -1;
  }
  uint32_t capacity = log_start + kLogArea;
  int fd = ::open(eng->tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "nvram: cannot create %s: %s\n", eng->tmp.c_str(), strerror(errno));
    return -1;
  }
  // The blocks first: on a full file system that is an error here, where writing through the
  // mapping of a file that only looks that large would raise SIGBUS.
  int err = posix_fallocate(fd, 0, capacity);
  struct stat st;
  void* m = MAP_FAILED;
  if (err == 0 && fstat(fd, &st) != 0) err = errno;
  if (err == 0) {
    m = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) err = errno;
  }
  ::close(fd);
  if (err != 0) {
    unlink(eng->tmp.c_str());
    fprintf(stderr, "nvram: cannot make a new live store %s: %s\n", eng->path.c_str(),
            strerror(err));
    return -1;
  }
  fill_image(static_cast<char*>(m), e, log_start, capacity);
  Gen n;
  n.m = Mapping(static_cast<char*>(m), capacity);
  n.map = static_cast<char*>(m);
  n.h = reinterpret_cast<Header*>(n.map);
  n.len = capacity;
  n.seen = log_start;
  n.dev = st.st_dev;
  n.ino = st.st_ino;
  n.writable = n.verified = true;
  // Flag the old file first: a process that sees the flag looks at the path, and finds either
  // this file or, until the rename, the old one, which is still complete.
  Gen& c = eng->cur;
  PathFlag old(eng->path, !eng->fallback && c.h != nullptr && c.writable ? c.h : nullptr);
  if (rename(eng->tmp.c_str(), eng->path.c_str()) != 0) {
    err = errno;
    old.undo();
    unlink(eng->tmp.c_str());
    fprintf(stderr, "nvram: cannot replace the live store %s: %s\n", eng->path.c_str(),
            strerror(err));
    return -1;
  }
  use(std::move(n));
  return 0;
}

// Under the lock, before the first write to a live file that was only bounds-checked at open.
const char* verify_base(Gen& g) {
  if (g.verified) return nullptr;
  if (const char* why = validate(g, true)) return why;
  g.verified = true;
  return nullptr;
}

int rewrite_locked(const Op* op) {
  std::vector<KV> e;
  collect(eng->cur, true, op, e);
  return install_locked(e);
}

// Under the lock: makes cur the live file at the path (creating it from the flash copy when
// missing) with every published record indexed. 0 when cur is the live file, 1 when it stands in
// for a damaged one, -1 on failure (reported).
int sync_locked() {
  struct stat st;
  if (::stat(eng->path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      fprintf(stderr, "nvram: cannot open the live store %s: %s\n", eng->path.c_str(),
              strerror(errno));
      return -1;
    }
    // First use after boot: the live store starts from the flash copy, never from nothing when
    // that cannot be read.
    Gen flash;
    if (load_flash(flash) != 0) {
      eng->unreadable = true;
      return -1;
    }
    std::vector<KV> e;
    collect(flash, false, nullptr, e);
    return install_locked(e);
  }
  Gen& c = eng->cur;
  if (!eng->fallback && c.h != nullptr && same_file(st, c.dev, c.ino)) {
    const char* why = verify_base(c);
    if (why == nullptr) why = index_log(c, load_acquire(&c.h->committed));
    if (why != nullptr) return enter_fallback(c, why);
    // A compactor died between flagging this file and renaming its successor.
    if (load_acquire(&c.h->superseded) != 0) return rewrite_locked(nullptr);
    return 0;
  }
  if (eng->fallback && eng->bad_known && same_file(st, eng->bad_dev, eng->bad_ino))
    return eng->unreadable ? -1 : 1;
  Gen n;
  const char* why = nullptr;
  OpenResult r = open_gen(eng->path.c_str(), true, false, n, why);
  if (r == kOpenError || r == kOpenMissing) {
    fprintf(stderr, "nvram: cannot open the live store %s: %s\n", eng->path.c_str(),
            strerror(errno));
    return -1;
  }
  // The file we had was replaced behind our back (removed and made anew): tell its readers.
  if (!eng->fallback && c.h != nullptr && c.writable) store_release(&c.h->superseded, 1);
  if (r == kOpenOk) why = verify_base(n);
  if (why != nullptr) return enter_fallback(n, why);
  use(std::move(n));
  return 0;
}

// Without the lock: attaches to the file at the path, or creates it when missing.
void attach() {
  Gen n;
  const char* why = nullptr;
  OpenResult r = open_gen(eng->path.c_str(), true, false, n, why);
  if (r == kOpenOk) {
    use(std::move(n));
    return;
  }
  if (r == kOpenDamaged) {
    enter_fallback(n, why);
    return;
  }
  int err = errno;
  if (r == kOpenMissing && lock() == 0) {
    int s = sync_locked();
    unlock();
    if (s >= 0) return;
  }
  eng->fallback = true;
  eng->bad_known = false;
  if (eng->unreadable) {
    eng->cur = Gen{};
    return;
  }
  if (r == kOpenError) report_unreadable("live store", eng->path, err);
  // Reads go on from the flash copy; writes keep trying to make the live file.
  Gen f;
  if (load_flash(f) == 0) {
    eng->cur = std::move(f);
  } else {
    eng->cur = Gen{};
    eng->unreadable = true;
  }
}

// The store opens itself on first use, under the root of the world in force then.
void ready() {
  if (eng != nullptr) return;
  eng = new Engine;
  const std::string& root = world::get().root();
  eng->dir = root + "/tmp/nvram";
  eng->path = eng->dir + "/store";
  eng->tmp = eng->dir + "/store.tmp";
  eng->lock_path = eng->dir + "/lock";
  eng->commit_lock = eng->dir + "/commit.lock";
  eng->flash_dir = root + "/etc/nvram";
  eng->flash = eng->flash_dir + "/store";
  eng->flash_tmp = eng->flash_dir + "/store.tmp";
  eng->prev = eng->flash_dir + "/store.prev";
  eng->prev_tmp = eng->flash_dir + "/store.prev.tmp";
  attach();
}

// Before every read: two loads from the mapped header, a system call only while the file is
// being replaced or stands in for a damaged one.
void refresh() {
  Gen& c = eng->cur;
  if (eng->fallback) {
    struct stat st;
    if (::stat(eng->path.c_str(), &st) != 0) return;
    if (eng->bad_known && same_file(st, eng->bad_dev, eng->bad_ino)) return;
    attach();
    return;
  }
  if (c.h == nullptr) return;
  if (load_acquire(&c.h->superseded) != 0) {
    struct stat st;
    if (::stat(eng->path.c_str(), &st) == 0 && !same_file(st, c.dev, c.ino)) {
      attach();
      return;
    }
  }
  uint32_t end = load_acquire(&c.h->committed);
  if (end == c.seen) return;
  if (const char* why = index_log(c, end)) enter_fallback(c, why);
}

const char* find(std::string_view key) {
  const Gen& c = eng->cur;
  if (c.h == nullptr) return nullptr;
  if (uint32_t off = slot_find(c, key)) {
    if (c.rec_type(off) != kRecSet) return nullptr;
    const char* k = c.rec_key(off);
    return k + key.size() + 1;
  }
  const uint32_t* idx = c.index();
  uint32_t lo = 0, hi = c.h->count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    const char* e = c.map + idx[mid];
    int r = strncmp(key.data(), e, key.size());
    if (r == 0) r = e[key.size()] == '\0' ? 0 : -1;
    if (r == 0) return e + key.size() + 1;
    if (r < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return nullptr;
}

// Under the lock, on the live file: one log record, or a compaction when the log is full.
int append_locked(const Op& op) {
  Gen& c = eng->cur;
  if (!c.writable) {
    fprintf(stderr, "nvram: the live store %s is read-only\n", eng->path.c_str());
    return -1;
  }
  uint64_t body = op.key.size() + 1 + (op.set ? op.value.size() + 1 : 0);
  uint64_t len = align4(static_cast<uint32_t>(std::min<uint64_t>(body + kRecHead, kMaxFile)));
  if (c.records >= kMaxRecords || len > c.len - c.seen) return rewrite_locked(&op);
  char* p = c.map + c.seen;
  // Bytes past the committed end may hold a record of a killed writer: overwrite all of them.
  char* b = p + kRecHead;
  memcpy(b, op.key.data(), op.key.size());
  b[op.key.size()] = '\0';
  if (op.set) {
    memcpy(b + op.key.size() + 1, op.value.data(), op.value.size());
    b[body - 1] = '\0';
  }
  memset(b + body, 0, len - kRecHead - body);
  RecHead r{static_cast<uint32_t>(len), op.set ? kRecSet : kRecUnset, 0};
  r.check = record_check(r.type, b, len - kRecHead);
  memcpy(p, &r, sizeof r);
  uint32_t off = c.seen;
  store_release(&c.h->committed, off + static_cast<uint32_t>(len));
  index_log(c, off + static_cast<uint32_t>(len));
  return 0;
}

int change(const Op& op) {
  ready();
  if (op.key.empty() || op.key.size() + op.value.size() > kMaxFile / 2) return -1;
  if (lock() != 0) {
    fprintf(stderr, "nvram: cannot lock %s: %s\n", eng->lock_path.c_str(), strerror(errno));
    return -1;
  }
  int rc = sync_locked();
  if (rc >= 0) {
    const char* old = find(op.key);
    if (!op.set && old == nullptr)
      rc = 1;
    else if (op.set && old != nullptr && op.value == old)
      rc = 0;  // unchanged: nothing to write
    else
      rc = rc == 1 ? rewrite_locked(&op) : append_locked(op);
  }
  unlock();
  if (rc < 0) fprintf(stderr, "nvram: cannot write the live store %s\n", eng->path.c_str());
  return rc;
}

// The flash copy in place, before a commit replaces it: kept beside the new one as the previous
// copy when sound, set aside under a name of its own when damaged, and not replaced at all when
// it cannot be read. 0 when the commit may go on.
int make_way_for_commit() {
  Gen old;
  const char* why = nullptr;
  OpenResult r = open_gen(eng->flash.c_str(), false, true, old, why);
  if (r == kOpenMissing) return 0;
  if (r == kOpenError) {
    report_unreadable("flash copy", eng->flash, errno);
    return -1;
  }
  if (r == kOpenOk) {
    // A hard link: the old copy costs no writing, and a kill leaves both names sound.
    unlink(eng->prev_tmp.c_str());
    if (link(eng->flash.c_str(), eng->prev_tmp.c_str()) != 0 ||
        rename(eng->prev_tmp.c_str(), eng->prev.c_str()) != 0) {
      fprintf(stderr, "nvram: commit: cannot keep the previous copy %s: %s\n", eng->prev.c_str(),
              strerror(errno));
      unlink(eng->prev_tmp.c_str());
    }
    return 0;
  }
  for (int i = 1; i < 100; ++i) {
    std::string aside = eng->flash + ".damaged";
    if (i > 1) aside += "." + std::to_string(i);
    if (link(eng->flash.c_str(), aside.c_str()) == 0) {
      report_damage("flash copy", eng->flash, why, "set aside as " + aside);
      return 0;
    }
    if (errno != EEXIST) break;
  }
  fprintf(stderr,
          "nvram: commit: cannot set the damaged flash copy %s aside: %s; not replacing it\n",
          eng->flash.c_str(), strerror(errno));
  return -1;
}

}  // namespace

const char* lookup(std::string_view key) {
  ready();
  refresh();
  if (eng->unreadable) ++g_unreadable_reads;
  const char* v = find(key);
  if (v != nullptr) eng->cur.m.hand_out();
  return v;
}

int store(std::string_view key, std::string_view value) { return change({key, value, true}); }

int erase(std::string_view key) { return change({key, {}, false}); }

int commit() {
  ready();
  int cfd = lock_file(eng->commit_lock);
  if (cfd < 0 || lock() != 0) {
    fprintf(stderr, "nvram: commit: cannot lock the store: %s\n", strerror(errno));
    if (cfd >= 0) ::close(cfd);
    return -1;
  }
  std::vector<char> image;
  if (sync_locked() >= 0) {
    std::vector<KV> e;
    collect(eng->cur, false, nullptr, e);
    uint32_t end = base_end(e);
    if (end != 0) {
      image.assign(end, '\0');
      fill_image(image.data(), e, end, end);
    }
  }
  unlock();
  int rc = -1;
  int fd = -1;
  if (!image.empty() && platform::make_dirs(eng->flash_dir) == 0 && make_way_for_commit() == 0)
    fd = ::open(eng->flash_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    bool ok = platform::write_all(fd, image.data(), image.size()) == 0 && fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && rename(eng->flash_tmp.c_str(), eng->flash.c_str()) == 0) {
      // The rename is durable only once the directory is.
      int dfd = ::open(eng->flash_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd >= 0) {
        rc = fsync(dfd) == 0 ? 0 : -1;
        ::close(dfd);
      }
    } else {
      unlink(eng->flash_tmp.c_str());
    }
  }
  ::close(cfd);
  if (rc != 0)
    fprintf(stderr, "nvram: commit to %s failed: %s\n", eng->flash.c_str(), strerror(errno));
  return rc;
}

void clear() {
  ready();
  if (lock() != 0) {
    fprintf(stderr, "nvram: cannot lock %s: %s\n", eng->lock_path.c_str(), strerror(errno));
    return;
  }
  if (sync_locked() < 0 || install_locked({}) != 0)
    fprintf(stderr, "nvram: cannot clear the live store %s\n", eng->path.c_str());
  unlock();
}

void visit(bool with_states, void (*f)(void*, std::string_view, std::string_view), void* ctx) {
  ready();
  refresh();
  if (eng->unreadable) ++g_unreadable_reads;
  std::vector<KV> e;
  collect(eng->cur, with_states, nullptr, e);
  if (!e.empty()) eng->cur.m.hand_out();
  for (const KV& kv : e) f(ctx, kv.k, kv.v);
}

void for_each(void (*f)(void* ctx, std::string_view key, std::string_view value), void* ctx) {
  visit(false, f, ctx);
}

void loop_turn() {
  if (eng != nullptr) eng->cur.m.forget_handed();
  release_retired();
}

void close() {
  if (eng == nullptr) return;
  if (eng->lock_fd >= 0) ::close(eng->lock_fd);
  delete eng;
  eng = nullptr;
}

unsigned damage_reports() { return g_damage; }

unsigned read_errors() { return g_unreadable_reads; }

void close_and_unmap() {
  close();
  release_retired();
}

void seal(char* file, size_t len) { detail::seal(file, len); }

}  // namespace nvram_engine
