// The store file: checksums, validation, mapping lifetimes, images, and what can be read back
// from a damaged file.
#include <fcntl.h>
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

#include "platform/store/internal.h"
#include "platform/store/nvram_engine.h"

namespace nvram_engine::detail {
namespace {

// The file checks run at every open of the live store, on 32-bit boards too: a 32-bit, four-lane
// multiply hash costs a few instructions a word there, where a 64-bit one is emulated.
constexpr uint32_t kQ1 = 2654435761u, kQ2 = 2246822519u, kQ3 = 3266489917u, kQ4 = 668265263u,
                   kQ5 = 374761393u;
constexpr uint32_t kEntrySeed = 0x454e5452u;
// base_check covers the header only as far as committed: that field moves as records join the log,
// and a check that held it would fail after the first one.
constexpr uint32_t kStaticFields = offsetof(Header, committed);

inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
// memcpy lets p be unaligned. The word is read in the machine's own byte order, so checks agree
// only between machines of one order; validate looks at the order mark first.
inline uint32_t load32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline uint32_t round32(uint32_t acc, uint32_t w) { return rotl32(acc + w * kQ2, 13) * kQ1; }

// Full 16-byte blocks go through four lanes, then whole words, then single bytes: 23 bytes are one
// block, one word and three bytes. The results are stored in files, so changing a step or a
// constant makes existing stores fail their checks.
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

// The hash of the header fields seeds the hash of the rest, so one value covers both. log_start
// must be at least kHeaderSize, or the length wraps. The upper 32 bits of the result are zero.
uint64_t base_check(const char* file, uint32_t log_start) {
  uint32_t seed = hash32(file, kStaticFields, 0);
  return hash32(file + kHeaderSize, log_start - kHeaderSize, seed);
}

uint32_t entry_check(const char* e, size_t n) { return hash32(e, n, kEntrySeed); }

uint32_t key_hash(std::string_view k) {
  uint32_t h = 2166136261u;
  for (char c : k) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

constexpr uint32_t align8(uint32_t n) { return (n + 7) & ~7u; }

// Mappings that were given up but whose text was handed out; they stay mapped until
// release_retired.
std::vector<std::pair<char*, uint32_t>>* g_retired = nullptr;

// Open addressing over a power-of-two table kept at most half full, so that a probe ends at an
// empty slot. Offset 0 marks an empty slot, which works because the header lies there. At 256
// slots the 129th key, with 129 * 2 = 258 > 256, doubles the table.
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
      // A later record for the same key takes over the slot, so the index leads to the newest one.
      g.slots[i].off = off;
      return;
    }
  g.slots[i] = Slot{h, off};
  ++g.used;
}

// Byte order of strcmp: the base is sorted by it, and std::string_view compares the same way.
// k holds no NUL, so strncmp stops inside k only where e ends.
int compare(std::string_view k, const char* e) {
  // "wan" against "wan_if" ties over three bytes, then e goes on, so k sorts first: -1. Against
  // "wa" strncmp already differs at the NUL, so e is not read past its end.
  int r = strncmp(k.data(), e, k.size());
  if (r != 0) return r;
  return e[k.size()] == '\0' ? 0 : -1;
}

struct LogE {
  std::string_view k, v;
  bool set;
};

// Sorts log by key, keeping the last of each key: the newest record wins.
void latest_first(std::vector<LogE>& log) {
  // The sort must be stable: equal keys keep their log order, and the last one overwrites the
  // earlier. a=1, b=2, unset a becomes unset a, b=2.
  std::stable_sort(log.begin(), log.end(), [](const LogE& a, const LogE& b) { return a.k < b.k; });
  size_t out = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (out > 0 && log[out - 1].k == log[i].k)
      log[out - 1] = log[i];
    else
      log[out++] = log[i];
  }
  log.resize(out);
}

// base and log both sorted and unique by key: the base with the log folded in.
void fold(const std::vector<KV>& base, const std::vector<LogE>& log, bool with_states,
          std::vector<KV>& out) {
  out.clear();
  out.reserve(base.size() + log.size());
  auto emit = [&](std::string_view k, std::string_view v) {
    if (with_states || k.empty() || k[0] != kStateMark) out.push_back({k, v});
  };
  // A merge: base a, c with log b set, c unset gives a, b. At c, b is emitted first, then the
  // removal swallows c. A removal of a key that the base lacks just vanishes.
  size_t j = 0;
  for (const KV& b : base) {
    for (; j < log.size() && log[j].k < b.k; ++j)
      if (log[j].set) emit(log[j].k, log[j].v);
    if (j < log.size() && log[j].k == b.k) {
      if (log[j].set) emit(b.k, log[j].v);
      ++j;
    } else {
      emit(b.k, b.v);
    }
  }
  for (; j < log.size(); ++j)
    if (log[j].set) emit(log[j].k, log[j].v);
}

// A key as it reads, for a message: short, on one line.
std::string shown(std::string_view k) {
  std::string s;
  for (size_t i = 0; i < k.size() && i < 48; ++i) {
    unsigned char c = static_cast<unsigned char>(k[i]);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c);
      s += b;
    } else {
      s += static_cast<char>(c);
    }
  }
  if (k.size() > 48) s += "...";
  return s.empty() ? "?" : s;
}

void list_names(std::string& out, const std::vector<std::string>& names) {
  out += " (";
  for (size_t i = 0; i < names.size() && i < 8; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > 8) out += ", ...";
  out += ")";
}

}  // namespace

// The type serves as the seed, so a set record whose type turned into unset fails its check even
// with a sound body.
uint32_t record_check(uint32_t type, const char* body, size_t len) {
  return hash32(body, len, type);
}

// Text already handed out must stay readable, so such a mapping is parked instead of unmapped. The
// fields are cleared either way, which makes a second reset do nothing.
void Mapping::reset() {
  if (p_ == nullptr) return;
  if (handed_) {
    if (g_retired == nullptr) g_retired = new std::vector<std::pair<char*, uint32_t>>;
    g_retired->emplace_back(p_, n_);
  } else {
    munmap(p_, n_);
  }
  p_ = nullptr;
  n_ = 0;
  handed_ = false;
}

void release_retired() {
  if (g_retired == nullptr) return;
  for (auto& m : *g_retired) munmap(m.first, m.second);
  g_retired->clear();
}

size_t retired_count() { return g_retired != nullptr ? g_retired->size() : 0; }

uint32_t Gen::rec_type(uint32_t off) const {
  RecHead r;
  memcpy(&r, map + off, sizeof r);
  return r.type;
}

// Gives the offset of the newest log record for key, or 0. That record may be a removal, so a hit
// does not mean that the key has a value. The test of used also covers a table without slots,
// where size() - 1 would wrap.
uint32_t slot_find(const Gen& g, std::string_view key) {
  if (g.used == 0) return 0;
  uint32_t h = key_hash(key);
  size_t m = g.slots.size() - 1, i = h & m;
  for (; g.slots[i].off != 0; i = (i + 1) & m)
    if (g.slots[i].hash == h && compare(key, g.rec_key(g.slots[i].off)) == 0) return g.slots[i].off;
  return 0;
}

// Extends the index from g.seen to upto, so a later call reads just the new records. On a fault it
// returns the reason and leaves g.seen at the bad record; those before it stay indexed.
const char* index_log(Gen& g, uint32_t upto) {
  if (upto < g.seen || upto > g.len || upto % 4 != 0) return "bad log end";
  while (g.seen < upto) {
    uint32_t left = upto - g.seen;
    RecHead r;
    if (left < kRecHead + 4) return "log record cut short";
    memcpy(&r, g.map + g.seen, sizeof r);
    // The length is checked before anything relies on it: zero would loop forever, and one above
    // left would read beyond the log.
    if (r.len < kRecHead + 4 || r.len % 4 != 0 || r.len > left) return "bad log record length";
    if (r.type != kRecSet && r.type != kRecUnset) return "unknown log record";
    const char* body = g.map + g.seen + kRecHead;
    size_t n = r.len - kRecHead;
    if (record_check(r.type, body, n) != r.check) return "log record checksum mismatch";
    // The body ends in NUL, so every string in it is bounded.
    if (body[n - 1] != '\0' || body[0] == '\0') return "malformed log record";
    // A set record needs a byte after the key's NUL. Body "ab\0\0" is key ab with an empty value,
    // 3 < 4; "abc\0" has no value, 4 >= 4, and is refused.
    if (r.type == kRecSet && strlen(body) + 1 >= n) return "log record without value";
    slot_insert(g, g.seen);
    g.seen += r.len;
    ++g.records;
  }
  return nullptr;
}

// Readers of the live store run the bounded checks only: the file is made whole by one writer
// and renamed into place, so its base cannot tear, and a pass over the whole base on every
// request would cost more than the rest of the request. The flash copy, and a live file before
// a process first writes to it, get the full check.
const char* validate(const Gen& g, bool full) {
  if (g.len < kHeaderSize) return "truncated";
  const Header* h = reinterpret_cast<const Header*>(g.map);
  if (h->magic != kMagic) return "not a store file";
  if (h->order != kOrderMark) return "written with another byte order";
  if (h->version != kVersion) return "unknown version";
  if (h->capacity != g.len) return h->capacity > g.len ? "truncated" : "size mismatch";
  // Each entry takes 8 bytes of index and check words; dividing the room instead of multiplying
  // the count avoids an overflow.
  if (h->count > (g.len - kHeaderSize) / 8) return "bad entry count";
  uint32_t entries = entries_start(h->count);
  if (h->log_start < entries || h->log_start > g.len || h->log_start % 8 != 0)
    return "bad base size";
  uint32_t committed = load_acquire(&h->committed);
  if (committed < h->log_start || committed > g.len) return "bad log end";
  if (h->count > 0) {
    // With two NULs at the end of the base, a key at any offset up to log_start - 2 ends there at
    // the latest, and its value ends by log_start - 1. So strlen on either stays inside the base
    // even when the checksum was not compared.
    if (h->log_start < entries + 2 || g.map[h->log_start - 1] != '\0' ||
        g.map[h->log_start - 2] != '\0')
      return "unterminated base";
    const uint32_t* idx = g.index();
    uint32_t last = h->log_start - 2;
    for (uint32_t i = 0; i < h->count; ++i)
      if (idx[i] < entries || idx[i] > last) return "bad index";
  }
  if (!full) return nullptr;
  if (base_check(g.map, h->log_start) != h->check) return "checksum mismatch";
  const char* prev = nullptr;
  for (uint32_t i = 0; i < h->count; ++i) {
    const char* k = g.map + g.index()[i];
    if (*k == '\0') return "empty key";
    // Equal keys fail too: fold needs the base sorted and free of duplicates.
    if (prev != nullptr && strcmp(prev, k) >= 0) return "index out of key order";
    prev = k;
  }
  return nullptr;
}

// kOpenError leaves the cause in errno, and kOpenDamaged puts a reason in why. A damaged file that
// could be mapped stays mapped in g with a null h, so recover can still read its bytes while
// collect takes it as empty.
OpenResult open_gen(const char* path, bool live, bool full, Gen& g, const char*& why) {
  bool writable = live;
  // O_NONBLOCK: something other than a file at the path must not hang the request.
  int fd = ::open(path, (live ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && live && errno == EACCES) {
    writable = false;
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) return errno == ENOENT ? kOpenMissing : kOpenError;
  struct stat st;
  int fe = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (fe != 0) {
    ::close(fd);
    // close may change errno, so the cause is put back afterwards. A failed mmap below is handled
    // in the same way.
    errno = fe;
    return kOpenError;
  }
  g = Gen{};
  g.dev = st.st_dev;
  g.ino = st.st_ino;
  g.writable = writable;
  if (st.st_size < static_cast<off_t>(kHeaderSize) || st.st_size > static_cast<off_t>(kMaxFile)) {
    ::close(fd);
    why = st.st_size < static_cast<off_t>(kHeaderSize) ? "truncated" : "too large";
    return kOpenDamaged;
  }
  uint32_t len = static_cast<uint32_t>(st.st_size);
  void* m = mmap(nullptr, len, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
  int e = errno;
  ::close(fd);
  if (m == MAP_FAILED) {
    errno = e;
    return kOpenError;
  }
  g.m = Mapping(static_cast<char*>(m), len);
  g.map = static_cast<char*>(m);
  g.len = len;
  why = validate(g, full);
  if (why == nullptr) {
    g.h = reinterpret_cast<Header*>(g.map);
    g.verified = full;
    g.seen = g.h->log_start;
    why = index_log(g, load_acquire(&g.h->committed));
  }
  if (why != nullptr) {
    g.h = nullptr;
    g.slots.clear();
    g.used = g.records = 0;
    return kOpenDamaged;
  }
  return kOpenOk;
}

// op, when given, is one more change laid over the log as if it were the newest record. The
// results point into g's mapping and into op, so both must outlive out.
void collect(const Gen& g, bool with_states, const Op* op, std::vector<KV>& out) {
  std::vector<LogE> log;
  std::vector<KV> base;
  if (g.h != nullptr) {
    for (const Slot& s : g.slots)
      if (s.off != 0) {
        const char* k = g.rec_key(s.off);
        size_t kl = strlen(k);
        bool set = g.rec_type(s.off) == kRecSet;
        log.push_back({std::string_view(k, kl), set ? std::string_view(k + kl + 1) : "", set});
      }
    base.reserve(g.h->count);
    for (uint32_t i = 0; i < g.h->count; ++i) {
      const char* e = g.map + g.index()[i];
      std::string_view k(e);
      base.push_back({k, std::string_view(e + k.size() + 1)});
    }
  }
  if (op != nullptr) {
    auto it = std::find_if(log.begin(), log.end(), [&](const LogE& e) { return e.k == op->key; });
    if (it != log.end())
      *it = {op->key, op->value, op->set};
    else
      log.push_back({op->key, op->value, op->set});
  }
  std::sort(log.begin(), log.end(), [](const LogE& a, const LogE& b) { return a.k < b.k; });
  fold(base, log, with_states, out);
}

// Adds up the index and check words, then per entry the key, the value and two NULs. A base with
// entries gets one byte more, because validate wants two NULs at the end even after a non-empty
// last value. The sum is 64-bit so that it does not wrap before the size test; 0 means too large.
uint32_t base_end(const std::vector<KV>& e) {
  uint64_t n = entries_start(0) + 8ull * e.size() + (e.empty() ? 0 : 1);
  for (const KV& kv : e) n += kv.k.size() + kv.v.size() + 2;
  return n > kMaxFile ? 0 : align8(static_cast<uint32_t>(n));
}

// e must be sorted and without duplicates, log_start must come from base_end, and dst must be
// zero-filled: the gap between the last entry and log_start is not written here, yet validate
// expects NULs there.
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
  uint32_t* chk = idx + h.count;
  uint32_t pos = entries_start(h.count);
  for (size_t i = 0; i < e.size(); ++i) {
    uint32_t at = pos;
    idx[i] = at;
    memcpy(dst + pos, e[i].k.data(), e[i].k.size());
    pos += static_cast<uint32_t>(e[i].k.size()) + 1;
    memcpy(dst + pos, e[i].v.data(), e[i].v.size());
    pos += static_cast<uint32_t>(e[i].v.size()) + 1;
    chk[i] = entry_check(dst + at, pos - at);
  }
  uint64_t check = base_check(dst, log_start);
  memcpy(dst + offsetof(Header, check), &check, sizeof check);
}

// The capacity equals the end of the base, so the image has no room for log records. The anonymous
// mapping supplies the zeros that fill_image relies on. out is untouched when this fails.
bool make_image(const std::vector<KV>& e, Gen& out) {
  uint32_t end = base_end(e);
  if (end == 0) return false;
  void* p = mmap(nullptr, end, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  fill_image(static_cast<char*>(p), e, end, end);
  out = Gen{};
  out.m = Mapping(static_cast<char*>(p), end);
  out.map = static_cast<char*>(p);
  out.h = reinterpret_cast<Header*>(out.map);
  out.len = out.seen = end;
  out.verified = true;
  return true;
}

// Judges each entry by its own check, so one bad spot costs only what it touches. Sound base
// entries go to kept, with gaps marking where some were lost; older may fill just those gaps;
// sound log records go on top. The views in out.entries point into bad and older, which must stay
// mapped.
void recover(const Gen& bad, const Gen* older, bool with_states, Recovery& out) {
  out = Recovery{};
  std::vector<KV> kept;
  std::vector<size_t> gaps;  // positions in kept where unreadable entries were, ascending
  std::vector<LogE> log;
  const Header* h = bad.len >= kHeaderSize ? reinterpret_cast<const Header*>(bad.map) : nullptr;
  out.frame = h != nullptr && h->magic == kMagic && h->order == kOrderMark &&
              h->version == kVersion && h->count <= (bad.len - kHeaderSize) / 8 &&
              h->log_start >= entries_start(h->count) && h->log_start <= bad.len;
  if (!out.frame) {
    gaps.push_back(0);
  } else {
    const char* m = bad.map;
    const uint32_t count = h->count, entries = entries_start(count), end = h->log_start;
    const uint32_t* idx = reinterpret_cast<const uint32_t*>(m + kHeaderSize);
    const uint32_t* chk = idx + count;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t off = idx[i];
      bool ok = false, key_read = false;
      std::string_view key;
      if (off >= entries && off < end) {
        const char* p = m + off;
        const char* kz = static_cast<const char*>(memchr(p, 0, end - off));
        if (kz != nullptr) {
          key = std::string_view(p, static_cast<size_t>(kz - p));
          key_read = true;
          const char* v = kz + 1;
          const char* vz =
              v < m + end ? static_cast<const char*>(memchr(v, 0, static_cast<size_t>(m + end - v)))
                          : nullptr;
          // The key must also sort after the last kept one, or the merge with older and fold would
          // meet an unsorted list.
          ok = vz != nullptr && !key.empty() &&
               entry_check(p, static_cast<size_t>(vz + 1 - p)) == chk[i] &&
               (kept.empty() || kept.back().k < key);
          if (ok) kept.push_back({key, std::string_view(v, static_cast<size_t>(vz - v))});
        }
      }
      if (!ok) {
        if (gaps.empty() || gaps.back() != kept.size()) gaps.push_back(kept.size());
        out.dropped.push_back(key_read ? shown(key) : "?");
      }
    }
    out.kept = kept.size();
    // Records up to the published end, or as far as they go when that field is gone. One whose
    // check fails is skipped: its frame still tells where the next begins.
    uint32_t committed = load_acquire(&h->committed);
    uint32_t upto = committed >= end && committed <= bad.len ? committed : bad.len;
    for (uint32_t pos = end; upto - pos >= kRecHead + 4;) {
      RecHead r;
      memcpy(&r, m + pos, sizeof r);
      // Without a believable length there is no telling where the next record starts, so reading
      // ends here.
      if (r.len < kRecHead + 4 || r.len % 4 != 0 || r.len > upto - pos ||
          (r.type != kRecSet && r.type != kRecUnset))
        break;
      const char* body = m + pos + kRecHead;
      size_t n = r.len - kRecHead;
      const char* kz = static_cast<const char*>(memchr(body, 0, n));
      bool ok = record_check(r.type, body, n) == r.check && body[n - 1] == '\0' &&
                body[0] != '\0' && (r.type != kRecSet || strlen(body) + 1 < n);
      if (ok) {
        std::string_view k(body);
        log.push_back(
            {k, r.type == kRecSet ? std::string_view(body + k.size() + 1) : "", r.type == kRecSet});
        ++out.kept;
      } else {
        out.dropped.push_back(kz != nullptr ? shown(std::string_view(body, kz - body)) : "?");
      }
      pos += r.len;
    }
    latest_first(log);
  }
  std::vector<KV> base;
  if (older != nullptr && !gaps.empty()) {
    std::vector<KV> ref;
    collect(*older, with_states, nullptr, ref);
    // With kept a, d and a gap at 1, older's b and c sort before d at i = 1 and are restored. Its
    // e comes at i = 2, where nothing was lost, so the damaged base did not hold it and bringing
    // it back could undo a removal.
    size_t i = 0;
    for (const KV& r : ref) {
      while (i < kept.size() && kept[i].k < r.k) base.push_back(kept[i++]);
      if (i < kept.size() && kept[i].k == r.k) continue;  // the sound entry wins
      // r sorts between kept[i - 1] and kept[i]: the damage may have touched it.
      if (std::binary_search(gaps.begin(), gaps.end(), i)) {
        base.push_back(r);
        out.restored.push_back(shown(r.k));
      }
    }
    while (i < kept.size()) base.push_back(kept[i++]);
  } else {
    base.swap(kept);
  }
  // The log goes on last, so its records win over restored entries too.
  fold(base, log, with_states, out.entries);
}

std::string describe(const Recovery& r, const char* older_name) {
  std::string s;
  char b[96];
  if (!r.frame) {
    if (older_name == nullptr || r.restored.empty()) return "nothing in it reads; starting empty";
    snprintf(b, sizeof b, "nothing in it reads; %zu entries taken from %s", r.restored.size(),
             older_name);
    return b;
  }
  snprintf(b, sizeof b, "%zu entries kept", r.kept);
  s = b;
  if (!r.restored.empty()) {
    snprintf(b, sizeof b, ", %zu taken from %s", r.restored.size(), older_name);
    s += b;
    list_names(s, r.restored);
  }
  if (!r.dropped.empty()) {
    snprintf(b, sizeof b, ", %zu unreadable dropped", r.dropped.size());
    s += b;
    list_names(s, r.dropped);
  }
  return s;
}

void seal(char* file, size_t len) {
  if (len < kHeaderSize) return;
  Header h;
  memcpy(&h, file, sizeof h);
  // A header that does not hold together leaves the image as it is, since the places of the check
  // words follow from count and log_start.
  if (h.count > (len - kHeaderSize) / 8 || h.log_start > len ||
      h.log_start < entries_start(h.count))
    return;
  uint32_t* idx = reinterpret_cast<uint32_t*>(file + kHeaderSize);
  uint32_t* chk = idx + h.count;
  const uint32_t entries = entries_start(h.count), end = h.log_start;
  for (uint32_t i = 0; i < h.count; ++i) {
    if (idx[i] < entries || idx[i] >= end) continue;
    const char* p = file + idx[i];
    const char* kz = static_cast<const char*>(memchr(p, 0, end - idx[i]));
    if (kz == nullptr || kz + 1 >= file + end) continue;
    const char* vz = static_cast<const char*>(memchr(kz + 1, 0, file + end - (kz + 1)));
    if (vz != nullptr) chk[i] = entry_check(p, static_cast<size_t>(vz + 1 - p));
  }
  // Comes after the entries' checks, because the base check covers those words too.
  uint64_t check = base_check(file, h.log_start);
  memcpy(file + offsetof(Header, check), &check, sizeof check);
}

}  // namespace nvram_engine::detail
