// What the store's files share: the file format, mapped generations, and the checks and
// recovery of files (nvram_format.cpp). The engine proper is nvram_engine.cpp.
//
// A store file (the live store and the flash copy alike), native-endian:
//
//   header   magic, byte-order mark, version, entry count, end of the base, file size,
//            committed end of the log (atomic), superseded flag (atomic), checksum of the base
//   index    one 32-bit offset per base entry, in key order (binary search)
//   checks   one 32-bit check per base entry, over its "key\0value\0": what survives damage
//   base     "key\0value\0" entries, sorted, then at least one NUL, to an 8-byte boundary
//   log      append-only records {length, type, check, "key\0[value\0]"} up to the committed end
//
// The two NULs that end every base let a reader bound any entry with one offset check: an
// offset below the base's last byte starts a key that ends inside the base, and its value too.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nvram_engine::detail {

constexpr uint32_t kMagic = 0x5453564eu;  // "NVST" on a little-endian machine
constexpr uint32_t kOrderMark = 0x01020304u;
constexpr uint32_t kVersion = 3;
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

struct RecHead {
  uint32_t len;  // whole record, 4-aligned
  uint32_t type;
  uint32_t check;  // over type and body
};
constexpr uint32_t kRecHead = sizeof(RecHead);

constexpr uint32_t entries_start(uint32_t count) { return kHeaderSize + 8 * count; }
inline uint32_t load_acquire(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void store_release(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

uint32_t record_check(uint32_t type, const char* body, size_t len);

// A mapped store file, or a private image (a store put together from a damaged one). Once a
// pointer into it has left the engine it stays mapped until the process's loop turns
// (loop_turn), or for good in a process that does not loop; otherwise it goes as soon as the
// engine lets go of it.
class Mapping {
 public:
  Mapping() = default;
  Mapping(char* p, uint32_t n) : p_(p), n_(n) {}
  Mapping(Mapping&& o) noexcept { take(o); }
  Mapping& operator=(Mapping&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { reset(); }
  void hand_out() { handed_ = true; }
  void forget_handed() { handed_ = false; }
  void reset();

 private:
  void take(Mapping& o) {
    p_ = o.p_;
    n_ = o.n_;
    handed_ = o.handed_;
    o.p_ = nullptr;
    o.n_ = 0;
    o.handed_ = false;
  }
  char* p_ = nullptr;
  uint32_t n_ = 0;
  bool handed_ = false;
};

// Mappings kept for pointers handed out: released at the next loop turn.
void release_retired();
size_t retired_count();

struct Slot {
  uint32_t hash;
  uint32_t off;  // record offset; 0 marks a free slot
};

// A generation: one mapped file (the live store or the flash copy), a private image, or the
// empty store. Move-only: the mapping goes with it.
struct Gen {
  Mapping m;
  char* map = nullptr;
  Header* h = nullptr;  // nullptr: the empty store, or a damaged file (map still readable)
  uint32_t len = 0;
  uint32_t seen = 0;  // end of the log records indexed so far
  uint32_t records = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  bool writable = false;
  bool verified = false;    // checksum and key order checked (or we wrote the file)
  std::vector<Slot> slots;  // latest record of each key in the log
  uint32_t used = 0;

  const uint32_t* index() const { return reinterpret_cast<const uint32_t*>(map + kHeaderSize); }
  const uint32_t* checks() const { return index() + h->count; }
  const char* rec_key(uint32_t off) const { return map + off + kRecHead; }
  uint32_t rec_type(uint32_t off) const;
};

// Indexes the records in [seen, upto). A reason when one is malformed.
const char* index_log(Gen& g, uint32_t upto);
// The latest log record of key, or 0.
uint32_t slot_find(const Gen& g, std::string_view key);

// A reason when the mapped file is not a sound store. Every check keeps reads inside the file;
// full adds the base checksum and the key order, which cost a pass over the whole base.
const char* validate(const Gen& g, bool full);

enum OpenResult { kOpenOk, kOpenMissing, kOpenDamaged, kOpenError };
// Maps path (read-write when live and allowed). kOpenDamaged: why holds the reason and g the
// file's identity and, when it could be mapped, its bytes. kOpenError: errno tells.
OpenResult open_gen(const char* path, bool live, bool full, Gen& g, const char*& why);

struct KV {
  std::string_view k, v;
};
struct Op {
  std::string_view key, value;
  bool set;
};

// The whole content of g, sorted, with op applied.
void collect(const Gen& g, bool with_states, const Op* op, std::vector<KV>& out);
// The end of a base holding e (8-aligned), 0 when it would be too large.
uint32_t base_end(const std::vector<KV>& e);
// Lays out a store file in dst (capacity bytes, zeroed): the entries as base, an empty log.
void fill_image(char* dst, const std::vector<KV>& e, uint32_t log_start, uint32_t capacity);
// A private image holding exactly e, as a generation; false when memory runs out.
bool make_image(const std::vector<KV>& e, Gen& out);

// What could be read from a damaged file.
struct Recovery {
  std::vector<std::string> keep;      // owns the text of entries
  std::vector<KV> entries;            // sorted, the log folded in
  size_t kept = 0;                    // entries and records of the damaged file that read soundly
  std::vector<std::string> restored;  // keys taken from the older copy
  std::vector<std::string> dropped;   // unreadable entries, by their key as far as it reads
  bool frame = true;                  // whether anything of the file could be read
};
// Reads what is still sound in a damaged file: base entries whose own check holds and that keep
// the key order, and the log records that check. A key the damage may have touched (one that
// sorts between two sound neighbours with an unreadable entry between them) takes its value from
// older, the copy before, when that has it. older may be nullptr.
void recover(const Gen& bad, const Gen* older, bool with_states, Recovery& out);
// "12 entries kept, 1 taken from the flash copy (a), 2 unreadable dropped (b, ?)".
std::string describe(const Recovery& r, const char* older_name);

// Recomputes the entry checks and the base checksum of a file image in place.
void seal(char* file, size_t len);

}  // namespace nvram_engine::detail
