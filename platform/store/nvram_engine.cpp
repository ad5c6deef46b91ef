// The settings store engine.
//
// One data file, mapped shared by every process that uses the store:
//
//   header   magic, byte-order mark, version, entry count, end of the base, file size,
//            committed end of the log (atomic), superseded flag (atomic), checksum of the base
//   index    one 32-bit offset per base entry, in key order (binary search)
//   base     "key\0value\0" entries, sorted, immutable once the file is in place
//   log      append-only records {length, type, check, "key\0[value\0]"} up to the committed end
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
// Nothing is ever unmapped: pointers handed out by lookup stay valid for the life of the process.
// Fields are native-endian and the byte-order mark rejects a file from another byte order.
#include "platform/store/nvram_engine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/nvram.h"
#include "core/utils.h"
#include "platform/world/fileio.h"
#include "platform/world/world.h"

namespace nvram_engine {
namespace {

constexpr uint32_t kMagic = 0x5453564eu;  // "NVST" on a little-endian machine
constexpr uint32_t kOrderMark = 0x01020304u;
constexpr uint32_t kVersion = 2;
constexpr uint32_t kLogArea = 64u << 10;
constexpr uint32_t kMaxRecords = 512;      // bounds what a fresh process indexes at open
constexpr uint32_t kMaxFile = 256u << 20;  // far beyond any real store; keeps offsets sane
constexpr uint32_t kRecSet = 1, kRecUnset = 2;

struct Header {
  uint32_t magic;
  uint32_t order;
  uint32_t version;
  uint32_t count;       // base entries
  uint32_t log_start;   // end of the base, 8-aligned
  uint32_t capacity;    // file size
  uint32_t committed;   // end of the published log records; atomic
  uint32_t superseded;  // non-zero once a newer file replaces this one; atomic
  uint64_t check;       // over the fields above committed and the bytes [64, log_start)
  uint32_t reserved[6];
};
static_assert(sizeof(Header) == 64);
constexpr uint32_t kHeaderSize = sizeof(Header);
constexpr uint32_t kStaticFields = offsetof(Header, committed);

struct RecHead {
  uint32_t len;  // whole record, 4-aligned
  uint32_t type;
  uint32_t check;  // over type and body
};
constexpr uint32_t kRecHead = sizeof(RecHead);

// --- checksums -----------------------------------------------------------------------------

// The file checks run at every open of the live store, on 32-bit boards too: a 32-bit, four-lane
// multiply hash costs a few instructions a word there, where a 64-bit one is emulated.
constexpr uint32_t kQ1 = 2654435761u, kQ2 = 2246822519u, kQ3 = 3266489917u, kQ4 = 668265263u,
                   kQ5 = 374761393u;

inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
inline uint32_t load32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline uint32_t round32(uint32_t acc, uint32_t w) { return rotl32(acc + w * kQ2, 13) * kQ1; }

uint32_t hash32(const void* data, size_t n, uint32_t seed) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  const unsigned char* end = p + n;
  uint32_t h;
  if (n >= 16) {
    uint32_t a = seed + kQ1 + kQ2, b = seed + kQ2, c = seed, d = seed - kQ1;
    do {
      a = round32(a, load32(p));
      b = round32(b, load32(p + 4));
      c = round32(c, load32(p + 8));
      d = round32(d, load32(p + 12));
      p += 16;
    } while (end - p >= 16);
    h = rotl32(a, 1) + rotl32(b, 7) + rotl32(c, 12) + rotl32(d, 18);
  } else {
    h = seed + kQ5;
  }
  h += static_cast<uint32_t>(n);
  for (; end - p >= 4; p += 4) h = rotl32(h + load32(p) * kQ3, 17) * kQ4;
  for (; p < end; ++p) h = rotl32(h + *p * kQ5, 11) * kQ1;
  h ^= h >> 15;
  h *= kQ2;
  h ^= h >> 13;
  h *= kQ3;
  h ^= h >> 16;
  return h;
}

uint32_t record_check(uint32_t type, const char* body, size_t len) {
  return hash32(body, len, type);
}

uint64_t base_check(const char* file, uint32_t log_start) {
  uint32_t seed = hash32(file, kStaticFields, 0);
  return hash32(file + kHeaderSize, log_start - kHeaderSize, seed);
}

uint32_t key_hash(std::string_view k) {
  uint32_t h = 2166136261u;
  for (char c : k) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

uint32_t load_acquire(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store_release(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
constexpr uint32_t align4(uint32_t n) { return (n + 3) & ~3u; }
constexpr uint32_t align8(uint32_t n) { return (n + 7) & ~7u; }

// Byte order of strcmp: the base is sorted by it, and std::string_view compares the same way.
// k holds no NUL, so strncmp stops inside k only where e ends.
int compare(std::string_view k, const char* e) {
  int r = strncmp(k.data(), e, k.size());
  if (r != 0) return r;
  return e[k.size()] == '\0' ? 0 : -1;
}

// --- one mapped file -----------------------------------------------------------------------

struct Slot {
  uint32_t hash;
  uint32_t off;  // record offset; 0 marks a free slot
};

// A generation: one mapped file (the live store or the flash copy), or the empty store.
struct Gen {
  char* map = nullptr;
  Header* h = nullptr;  // nullptr: the empty store
  uint32_t len = 0;
  uint32_t seen = 0;  // end of the log records indexed so far
  uint32_t records = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  bool live = false;
  bool writable = false;
  bool verified = false;    // the base checksum has been checked (or we wrote the file)
  std::vector<Slot> slots;  // latest record of each key in the log
  uint32_t used = 0;

  const uint32_t* index() const { return reinterpret_cast<const uint32_t*>(map + kHeaderSize); }
  const char* rec_key(uint32_t off) const { return map + off + kRecHead; }
  uint32_t rec_type(uint32_t off) const {
    RecHead r;
    memcpy(&r, map + off, sizeof r);
    return r.type;
  }
};

bool same_file(const struct stat& st, dev_t dev, ino_t ino) {
  return st.st_dev == dev && st.st_ino == ino;
}

std::vector<std::pair<char*, size_t>>* g_maps = nullptr;  // every mapping, for close_and_unmap
unsigned g_damage = 0;

void remember_map(char* m, size_t n) {
  if (g_maps == nullptr) g_maps = new std::vector<std::pair<char*, size_t>>;
  g_maps->emplace_back(m, n);
}

void slot_insert(Gen& g, uint32_t off) {
  if ((g.used + 1) * 2 > g.slots.size()) {
    std::vector<Slot> old;
    old.swap(g.slots);
    g.slots.assign(old.empty() ? 256 : old.size() * 2, Slot{0, 0});
    g.used = 0;
    for (const Slot& s : old)
      if (s.off != 0) {
        size_t m = g.slots.size() - 1, i = s.hash & m;
        while (g.slots[i].off != 0) i = (i + 1) & m;
        g.slots[i] = s;
        ++g.used;
      }
  }
  const char* key = g.rec_key(off);
  uint32_t h = key_hash(key);
  size_t m = g.slots.size() - 1, i = h & m;
  for (; g.slots[i].off != 0; i = (i + 1) & m)
    if (g.slots[i].hash == h && strcmp(g.rec_key(g.slots[i].off), key) == 0) {
      g.slots[i].off = off;
      return;
    }
  g.slots[i] = Slot{h, off};
  ++g.used;
}

// The latest log record of key, or 0.
uint32_t slot_find(const Gen& g, std::string_view key) {
  if (g.used == 0) return 0;
  uint32_t h = key_hash(key);
  size_t m = g.slots.size() - 1, i = h & m;
  for (; g.slots[i].off != 0; i = (i + 1) & m)
    if (g.slots[i].hash == h && compare(key, g.rec_key(g.slots[i].off)) == 0) return g.slots[i].off;
  return 0;
}

// Indexes the records in [seen, upto). A reason when one is malformed.
const char* index_log(Gen& g, uint32_t upto) {
  if (upto < g.seen || upto > g.len || upto % 4 != 0) return "bad log end";
  while (g.seen < upto) {
    uint32_t left = upto - g.seen;
    RecHead r;
    if (left < kRecHead + 4) return "log record cut short";
    memcpy(&r, g.map + g.seen, sizeof r);
    if (r.len < kRecHead + 4 || r.len % 4 != 0 || r.len > left) return "bad log record length";
    if (r.type != kRecSet && r.type != kRecUnset) return "unknown log record";
    const char* body = g.map + g.seen + kRecHead;
    size_t n = r.len - kRecHead;
    if (record_check(r.type, body, n) != r.check) return "log record checksum mismatch";
    // The body ends in NUL, so every string in it is bounded.
    if (body[n - 1] != '\0' || body[0] == '\0') return "malformed log record";
    if (r.type == kRecSet && strlen(body) + 1 >= n) return "log record without value";
    slot_insert(g, g.seen);
    g.seen += r.len;
    ++g.records;
  }
  return nullptr;
}

// A reason when the mapped file is not a sound store. Readers of the live store check its frame
// only: the file is made whole by one writer and renamed into place, so its base cannot tear,
// and checksumming it on every request would cost more than the rest of a request. The flash
// copy, and a live file before a process first writes to it, get the full check.
const char* validate(const Gen& g, bool check_base) {
  if (g.len < kHeaderSize) return "truncated";
  const Header* h = g.h;
  if (h->magic != kMagic) return "not a store file";
  if (h->order != kOrderMark) return "written with another byte order";
  if (h->version != kVersion) return "unknown version";
  if (h->capacity != g.len) return h->capacity > g.len ? "truncated" : "size mismatch";
  if (h->count > (g.len - kHeaderSize) / 4) return "bad entry count";
  uint32_t entries = kHeaderSize + h->count * 4;
  if (h->log_start < entries || h->log_start > g.len || h->log_start % 8 != 0)
    return "bad base size";
  uint32_t committed = load_acquire(&h->committed);
  if (committed < h->log_start || committed > g.len) return "bad log end";
  if (check_base && base_check(g.map, h->log_start) != h->check) return "checksum mismatch";
  if (h->count > 0 && g.map[h->log_start - 1] != '\0') return "unterminated base";
  const uint32_t* idx = g.index();
  for (uint32_t i = 0; i < h->count; ++i)
    if (idx[i] < entries || idx[i] >= h->log_start) return "bad index";
  return nullptr;
}

enum { kOpenOk, kOpenMissing, kOpenDamaged, kOpenError };

// Maps path; on kOpenDamaged why holds the reason and g the file's identity.
int open_gen(const char* path, bool live, Gen& g, const char*& why) {
  bool writable = live;
  int fd = ::open(path, (live ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0 && live && errno == EACCES) {
    writable = false;
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return errno == ENOENT ? kOpenMissing : kOpenError;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return kOpenError;
  }
  g = Gen{};
  g.dev = st.st_dev;
  g.ino = st.st_ino;
  g.live = live;
  g.writable = writable;
  if (st.st_size < static_cast<off_t>(kHeaderSize) || st.st_size > static_cast<off_t>(kMaxFile)) {
    ::close(fd);
    why = st.st_size < static_cast<off_t>(kHeaderSize) ? "truncated" : "too large";
    return kOpenDamaged;
  }
  g.len = static_cast<uint32_t>(st.st_size);
  void* m = mmap(nullptr, g.len, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) return kOpenError;
  remember_map(static_cast<char*>(m), g.len);
  g.map = static_cast<char*>(m);
  g.h = reinterpret_cast<Header*>(g.map);
  why = validate(g, !live);
  g.verified = !live;
  if (why == nullptr) {
    g.seen = g.h->log_start;
    why = index_log(g, load_acquire(&g.h->committed));
  }
  if (why != nullptr) {
    g.h = nullptr;
    return kOpenDamaged;
  }
  return kOpenOk;
}

// --- entries and images --------------------------------------------------------------------

struct KV {
  std::string_view k, v;
};

struct Op {
  std::string_view key, value;
  bool set;
};

// The whole content of g, sorted, with op applied.
void collect(const Gen& g, bool with_states, const Op* op, std::vector<KV>& out) {
  struct LogE {
    std::string_view k, v;
    bool set;
  };
  std::vector<LogE> log;
  if (g.h != nullptr)
    for (const Slot& s : g.slots)
      if (s.off != 0) {
        const char* k = g.rec_key(s.off);
        size_t kl = strlen(k);
        bool set = g.rec_type(s.off) == kRecSet;
        log.push_back({std::string_view(k, kl), set ? std::string_view(k + kl + 1) : "", set});
      }
  if (op != nullptr) {
    auto it = std::find_if(log.begin(), log.end(), [&](const LogE& e) { return e.k == op->key; });
    if (it != log.end())
      *it = {op->key, op->value, op->set};
    else
      log.push_back({op->key, op->value, op->set});
  }
  std::sort(log.begin(), log.end(), [](const LogE& a, const LogE& b) { return a.k < b.k; });
  uint32_t count = g.h != nullptr ? g.h->count : 0;
  out.clear();
  out.reserve(count + log.size());
  auto emit = [&](std::string_view k, std::string_view v) {
    if (with_states || k[0] != kStateMark) out.push_back({k, v});
  };
  size_t j = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const char* e = g.map + g.index()[i];
    std::string_view k(e);
    for (; j < log.size() && log[j].k < k; ++j)
      if (log[j].set) emit(log[j].k, log[j].v);
    if (j < log.size() && log[j].k == k) {
      if (log[j].set) emit(k, log[j].v);
      ++j;
    } else {
      emit(k, std::string_view(e + k.size() + 1));
    }
  }
  for (; j < log.size(); ++j)
    if (log[j].set) emit(log[j].k, log[j].v);
}

uint32_t base_end(const std::vector<KV>& e) {
  uint64_t n = kHeaderSize + 4ull * e.size();
  for (const KV& kv : e) n += kv.k.size() + kv.v.size() + 2;
  return n > kMaxFile ? 0 : align8(static_cast<uint32_t>(n));
}

// Lays out a store file in dst (capacity bytes, zeroed): the entries as base, an empty log.
void fill_image(char* dst, const std::vector<KV>& e, uint32_t log_start, uint32_t capacity) {
  Header h{};
  h.magic = kMagic;
  h.order = kOrderMark;
  h.version = kVersion;
  h.count = static_cast<uint32_t>(e.size());
  h.log_start = log_start;
  h.capacity = capacity;
  h.committed = log_start;
  memcpy(dst, &h, sizeof h);
  uint32_t* idx = reinterpret_cast<uint32_t*>(dst + kHeaderSize);
  uint32_t pos = kHeaderSize + h.count * 4;
  for (size_t i = 0; i < e.size(); ++i) {
    idx[i] = pos;
    memcpy(dst + pos, e[i].k.data(), e[i].k.size());
    pos += static_cast<uint32_t>(e[i].k.size()) + 1;
    memcpy(dst + pos, e[i].v.data(), e[i].v.size());
    pos += static_cast<uint32_t>(e[i].v.size()) + 1;
  }
  uint64_t check = base_check(dst, log_start);
  memcpy(dst + offsetof(Header, check), &check, sizeof check);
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

// --- the engine ----------------------------------------------------------------------------

struct Engine {
  std::string dir, path, tmp, lock_path, commit_lock, flash_dir, flash, flash_tmp;
  Gen cur;
  // cur stands in for a damaged or missing live file (the flash copy or empty); the first write
  // replaces the live file whole.
  bool fallback = false;
  bool bad_known = false;  // the damaged file's identity, so that it is reported once
  dev_t bad_dev = 0;
  ino_t bad_ino = 0;
  int lock_fd = -1;
  pid_t lock_pid = 0;  // a forked child shares the parent's lock: it opens its own
};

Engine* eng = nullptr;

void report(const char* what, const std::string& path, const char* why, const char* instead) {
  ++g_damage;
  fprintf(stderr, "nvram: %s %s is damaged (%s); %s\n", what, path.c_str(), why, instead);
  km_loginfo("nvram", "%s %s is damaged (%s); %s", what, path.c_str(), why, instead);
}

// The flash copy as a generation, or the empty store when it is missing or damaged.
Gen load_flash() {
  Gen f;
  const char* why = nullptr;
  int r = open_gen(eng->flash.c_str(), false, f, why);
  if (r == kOpenDamaged) report("flash copy", eng->flash, why, "starting empty");
  if (r != kOpenOk) f = Gen{};
  return f;
}

void enter_fallback(const Gen& bad, const char* why) {
  if (!eng->bad_known || bad.dev != eng->bad_dev || bad.ino != eng->bad_ino)
    report("live store", eng->path, why, "using the flash copy");
  eng->bad_known = true;
  eng->bad_dev = bad.dev;
  eng->bad_ino = bad.ino;
  eng->fallback = true;
  eng->cur = load_flash();
}

void use(Gen&& n) {
  eng->cur = std::move(n);
  eng->fallback = false;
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

// Under the lock: writes a new live file holding exactly e and makes it current.
int install_locked(const std::vector<KV>& e) {
  uint32_t log_start = base_end(e);
  if (log_start == 0 || log_start > kMaxFile - kLogArea) return -1;
  uint32_t capacity = log_start + kLogArea;
  int fd = ::open(eng->tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  void* m = MAP_FAILED;
  if (ftruncate(fd, capacity) == 0 && fstat(fd, &st) == 0)
    m = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) return -1;
  remember_map(static_cast<char*>(m), capacity);
  fill_image(static_cast<char*>(m), e, log_start, capacity);
  // Flag the old file first: a process that sees the flag looks at the path, and finds either
  // this file or, until the rename, the old one, which is still complete.
  Header* old = !eng->fallback && eng->cur.h != nullptr && eng->cur.writable ? eng->cur.h : nullptr;
  if (old != nullptr) store_release(&old->superseded, 1);
  if (rename(eng->tmp.c_str(), eng->path.c_str()) != 0) {
    if (old != nullptr) store_release(&old->superseded, 0);
    return -1;
  }
  Gen n;
  n.map = static_cast<char*>(m);
  n.h = reinterpret_cast<Header*>(n.map);
  n.len = capacity;
  n.seen = log_start;
  n.dev = st.st_dev;
  n.ino = st.st_ino;
  n.live = n.writable = n.verified = true;
  use(std::move(n));
  return 0;
}

// Under the lock, before the first write to a live file that was only framed at open.
const char* verify_base(Gen& g) {
  if (g.verified) return nullptr;
  if (base_check(g.map, g.h->log_start) != g.h->check) return "checksum mismatch";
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
// for a damaged one, -1 on failure.
int sync_locked() {
  struct stat st;
  if (::stat(eng->path.c_str(), &st) != 0) {
    if (errno != ENOENT) return -1;
    // First use after boot: the live store starts from the flash copy.
    Gen flash = load_flash();
    std::vector<KV> e;
    collect(flash, false, nullptr, e);
    return install_locked(e);
  }
  Gen& c = eng->cur;
  if (!eng->fallback && c.h != nullptr && same_file(st, c.dev, c.ino)) {
    const char* why = verify_base(c);
    if (why == nullptr) why = index_log(c, load_acquire(&c.h->committed));
    if (why != nullptr) {
      enter_fallback(c, why);
      return 1;
    }
    // A compactor died between flagging this file and renaming its successor.
    if (load_acquire(&c.h->superseded) != 0) return rewrite_locked(nullptr);
    return 0;
  }
  if (eng->fallback && eng->bad_known && same_file(st, eng->bad_dev, eng->bad_ino)) return 1;
  Gen n;
  const char* why = nullptr;
  int r = open_gen(eng->path.c_str(), true, n, why);
  if (r == kOpenError || r == kOpenMissing) return -1;
  // The file we had was replaced behind our back (removed and made anew): tell its readers.
  if (!eng->fallback && c.h != nullptr && c.writable) store_release(&c.h->superseded, 1);
  if (r == kOpenOk) why = verify_base(n);
  if (r == kOpenDamaged || why != nullptr) {
    enter_fallback(n, why);
    return 1;
  }
  use(std::move(n));
  return 0;
}

// Without the lock: attaches to the file at the path, or creates it when missing.
void attach() {
  Gen n;
  const char* why = nullptr;
  int r = open_gen(eng->path.c_str(), true, n, why);
  if (r == kOpenOk) {
    use(std::move(n));
    return;
  }
  if (r == kOpenDamaged) {
    enter_fallback(n, why);
    return;
  }
  if (lock() == 0) {
    r = sync_locked();
    unlock();
    if (r >= 0) return;
  }
  if (!eng->fallback) {
    fprintf(stderr, "nvram: cannot open the live store %s: %s\n", eng->path.c_str(),
            strerror(errno));
    eng->fallback = true;
    eng->bad_known = false;
    eng->cur = load_flash();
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
    int r = compare(key, e);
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
  if (!c.writable) return -1;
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
  slot_insert(c, off);
  c.seen = off + static_cast<uint32_t>(len);
  ++c.records;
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

}  // namespace

const char* lookup(std::string_view key) {
  ready();
  refresh();
  return find(key);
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
  if (!image.empty() && platform::make_dirs(eng->flash_dir) == 0)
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
  std::vector<KV> e;
  collect(eng->cur, with_states, nullptr, e);
  for (const KV& kv : e) f(ctx, kv.k, kv.v);
}

void for_each(void (*f)(void* ctx, std::string_view key, std::string_view value), void* ctx) {
  visit(false, f, ctx);
}

void close() {
  if (eng == nullptr) return;
  if (eng->lock_fd >= 0) ::close(eng->lock_fd);
  delete eng;
  eng = nullptr;
}

unsigned damage_reports() { return g_damage; }

void close_and_unmap() {
  close();
  if (g_maps == nullptr) return;
  for (auto& m : *g_maps) munmap(m.first, m.second);
  g_maps->clear();
}

}  // namespace nvram_engine
