// The nvram_* calls: key checks, the trace, the convenience forms and the dependency snapshots,
// all on top of the engine's raw lookup and store.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/nvram.h"
#include "platform/store/nvram_engine.h"
#include "platform/world/world.h"

namespace {

// Keys of the snapshot namespace start below 0x20, so a get of such a name (or of "") never
// reaches them.
bool readable_key(const char* key) {
  // The cast matters where char is signed: a UTF-8 lead byte such as 0xc3 would otherwise be
  // negative and count as below 0x20.
  return key != nullptr && static_cast<unsigned char>(key[0]) >= 0x20;
}

// A stored key must print on one line and survive the "key=value" listing.
bool check_key(const char* key, const char* op) {
  const char* why = nullptr;
  if (key == nullptr || *key == '\0') {
    why = "empty key";
  } else {
    for (const char* p = key; *p != '\0' && why == nullptr; ++p)
      if (*p == '=')
        why = "key holds \"=\"";
      else if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
        why = "key holds a control character";
  }
  if (why == nullptr) return true;
  // The refused key is shown with its control bytes escaped (a newline reads \x0a), so that the
  // message stays on one line. A null key prints as "".
  std::string shown;
  for (const char* p = key; p != nullptr && *p != '\0'; ++p) {
    char b[8];
    unsigned char c = static_cast<unsigned char>(*p);
    snprintf(b, sizeof b, c < 0x20 || c == 0x7f ? "\\x%02x" : "%c", c);
    shown += b;
  }
  fprintf(stderr, "nvram: %s \"%s\" refused: %s\n", op, shown.c_str(), why);
  return false;
}

// Secrets never reach a trace in clear.
bool secret_key(std::string_view key) {
  // Works by substring on a lower-cased copy, so it leans towards hiding: "WL_PSK2" matches
  // through "psk", and "monkey" matches through "key". The trace of nvram_set and the file mode in
  // nvram2file both depend on it.
  std::string k(key);
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* w : {"passwd", "password", "secret", "psk", "key", "prv"})
    if (k.find(w) != std::string::npos) return true;
  return false;
}

std::string decimal(long n) {
  char b[24];
  snprintf(b, sizeof b, "%ld", n);
  return b;
}

// Reads a leading decimal number and ignores the rest: "12abc" gives 12, while "abc", "" and an
// unset key give 0. Values beyond int are clamped, so 3000000000 gives INT_MAX.
int to_int(const char* v) {
  if (v == nullptr) return 0;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  if (end == v) return 0;
  return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
}

// A key built printf-style; short keys stay on the stack.
class KeyFormat {
 public:
  KeyFormat(const char* fmt, va_list ap) {
    va_list again;
    // The first vsnprintf uses up ap, so the second pass for a long key needs a copy taken
    // beforehand.
    va_copy(again, ap);
    int n = vsnprintf(small_, sizeof small_, fmt, ap);
    // n leaves out the NUL: 255 characters still fit in small_, 256 go to big_. The extra byte in
    // big_ is for that NUL.
    if (n >= static_cast<int>(sizeof small_)) {
      big_.resize(static_cast<size_t>(n) + 1);
      vsnprintf(big_.data(), big_.size(), fmt, again);
    }
    va_end(again);
    // A failed format becomes the empty key, which the gets treat as unset and check_key refuses.
    if (n < 0) small_[0] = '\0';
  }
  const char* c_str() const { return big_.empty() ? small_ : big_.c_str(); }

 private:
  char small_[256];
  std::string big_;
};

// The words of a snapshot list, or the single key of nvram_state_change, folded into one short
// text: 16 hex digits of a hash over each word's state, so that large values cost nothing.
std::string fingerprint(std::string_view list) {
  std::string enc;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t')) ++i;
    size_t j = i;
    while (j < list.size() && list[j] != ' ' && list[j] != '\t') ++j;
    if (j > i) {
      std::string key(list.substr(i, j - i));
      const char* v = readable_key(key.c_str()) ? nvram_engine::lookup(key) : nullptr;
      // Each word is encoded as key, \x02, state, \x03. An unset key "a" gives "a\x02u\x03" and an
      // empty one "a\x02s0:\x03", so unsetting and emptying count as different states. The length
      // ahead of the value keeps part of a value from passing for the next word.
      enc += key;
      if (v == nullptr) {
        enc += "\x02u";
      } else {
        enc += "\x02s" + decimal(static_cast<long>(strlen(v))) + ":";
        enc += v;
      }
      enc += '\x03';
    }
    i = j;
  }
  // FNV-1a over 64 bits: a change that escapes it is beyond any real concern.
  uint64_t h = 14695981039346656037ull;
  for (char c : enc) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char b[20];
  snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(h));
  return b;
}

// Records the fingerprint under the snapshot key; non-zero when it differs from the last one.
int snapshot(std::string_view kind, std::string_view what) {
  // The list text itself is part of the snapshot key, so the same names in another order or
  // spacing have a snapshot of their own. The kind keeps lists and single keys apart.
  std::string key(1, nvram_engine::kStateMark);
  key += kind;
  key += what;
  std::string now = fingerprint(what);
  const char* old = nvram_engine::lookup(key);
  // With no earlier fingerprint the answer is "changed", so the first call for a list returns 1.
  if (old != nullptr && now == old) return 0;
  nvram_engine::store(key, now);
  return 1;
}

}  // namespace

const char* nvram_get(const char* key) {
  return readable_key(key) ? nvram_engine::lookup(key) : nullptr;
}

const char* nvram_safe_get(const char* key) {
  const char* v = nvram_get(key);
  return v != nullptr ? v : "";
}

int nvram_geti(const char* key) { return to_int(nvram_get(key)); }

bool nvram_match(const char* key, const char* text) {
  const char* v = nvram_get(key);
  // An unset key matches nothing, not even "".
  return v != nullptr && text != nullptr && strcmp(v, text) == 0;
}

// An unset key differs from any text.
bool nvram_invmatch(const char* key, const char* text) { return !nvram_match(key, text); }

// Compares text, not numbers: a stored "01" does not match 1.
bool nvram_matchi(const char* key, int n) { return nvram_match(key, decimal(n).c_str()); }

bool nvram_invmatchi(const char* key, int n) { return !nvram_matchi(key, n); }

bool nvram_exists(const char* key) { return nvram_get(key) != nullptr; }

bool nvram_empty(const char* key) { return *nvram_safe_get(key) == '\0'; }

int nvram_set(const char* key, std::string_view text) {
  if (!check_key(key, "set")) return -1;
  // The store file keeps values as NUL-terminated strings, so a value with a NUL inside would be
  // cut there when read back.
  if (text.find('\0') != std::string_view::npos) {
    fprintf(stderr, "nvram: set \"%s\" refused: value holds a NUL byte\n", key);
    return -1;
  }
  if (nvram_engine::store(key, text) != 0) return -1;
  std::string word(key);
  word += '=';
  if (secret_key(key))
    word += "<hidden>";
  else
    word += text;
  world::get().trace({"nvram", "set", word});
  return 0;
}

// A null text stores ""; it does not unset the key.
int nvram_set(const char* key, const char* text) {
  return nvram_set(key, std::string_view(text != nullptr ? text : ""));
}

int nvram_seti(const char* key, int n) { return nvram_set(key, decimal(n)); }

// Removing a key that was not set is -1 here, whereas nvram_safe_unset reports 0 for it. Neither
// traces that case.
int nvram_unset(const char* key) {
  if (!check_key(key, "unset")) return -1;
  int r = nvram_engine::erase(key);
  if (r == 0) world::get().trace({"nvram", "unset", key});
  return r == 0 ? 0 : -1;
}

int nvram_safe_unset(const char* key) {
  if (!check_key(key, "unset")) return -1;
  int r = nvram_engine::erase(key);
  if (r == 0) world::get().trace({"nvram", "unset", key});
  return r < 0 ? -1 : 0;
}

const char* nvram_nget(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  KeyFormat k(fmt, ap);
  va_end(ap);
  return nvram_safe_get(k.c_str());
}

int nvram_ngeti(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  KeyFormat k(fmt, ap);
  va_end(ap);
  return nvram_geti(k.c_str());
}

bool nvram_nmatch(const char* text, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  KeyFormat k(fmt, ap);
  va_end(ap);
  return nvram_match(k.c_str(), text);
}

int nvram_nset(const char* text, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  KeyFormat k(fmt, ap);
  va_end(ap);
  return nvram_set(k.c_str(), text);
}

int nvram_nseti(int n, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  KeyFormat k(fmt, ap);
  va_end(ap);
  return nvram_seti(k.c_str(), n);
}

// A get with a side effect: when the key is unset, def is written to the store and then read back,
// so that the caller gets the store's text. If the set is refused or fails, the caller's own def
// pointer comes back instead. With a null def nothing is written and the result may be null.
const char* nvram_default_get(const char* key, const char* def) {
  const char* v = nvram_get(key);
  if (v != nullptr || def == nullptr) return v;
  if (nvram_set(key, def) != 0) return def;
  v = nvram_get(key);
  return v != nullptr ? v : def;
}

int nvram_default_geti(const char* key, int def) {
  const char* v = nvram_get(key);
  if (v != nullptr) return to_int(v);
  nvram_seti(key, def);
  return def;
}

// Stores def when the key is unset, though it reads like a plain test.
bool nvram_default_match(const char* key, const char* value, const char* def) {
  const char* v = nvram_default_get(key, def);
  return v != nullptr && value != nullptr && strcmp(v, value) == 0;
}

bool nvram_default_matchi(const char* key, int value, int def) {
  return nvram_default_match(key, decimal(value).c_str(), decimal(def).c_str());
}

const char* nvram_default_nget(const char* def, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  KeyFormat k(fmt, ap);
  va_end(ap);
  const char* v = nvram_default_get(k.c_str(), def);
  return v != nullptr ? v : "";
}

int nvram_default_ngeti(int def, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  KeyFormat k(fmt, ap);
  va_end(ap);
  return nvram_default_geti(k.c_str(), def);
}

bool nvram_default_nmatchi(int n, int def, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  KeyFormat k(fmt, ap);
  va_end(ap);
  return nvram_default_matchi(k.c_str(), n, def);
}

const char* nvram_prefix_get(const char* name, const char* prefix) {
  std::string key = prefix != nullptr ? prefix : "";
  key += '_';
  key += name != nullptr ? name : "";
  return nvram_safe_get(key.c_str());
}

// Looks for word as a whole item between single spaces: "usb" is not found in "usb2 lan". An item
// holds no space, so a word with a space in it is never found.
bool nvhas(const char* key, const char* word) {
  if (word == nullptr || *word == '\0') return false;
  std::string_view v = nvram_safe_get(key), w = word;
  size_t i = 0;
  while (i < v.size()) {
    size_t j = v.find(' ', i);
    if (j == std::string_view::npos) j = v.size();
    if (v.substr(i, j - i) == w) return true;
    i = j + 1;
  }
  return false;
}

int nvram_states(const char* list) { return snapshot("S", list != nullptr ? list : ""); }

// list must be the same text that was given to nvram_states, as it forms the key. Once the
// snapshot is gone, the next nvram_states call for that list returns 1 again.
void nvram_delstates(const char* list) {
  std::string key(1, nvram_engine::kStateMark);
  key += 'S';
  key += list != nullptr ? list : "";
  nvram_engine::erase(key);
}

int nvram_state_change(const char* key) {
  if (key == nullptr || *key == '\0') return 0;
  return snapshot("C", key);
}

int nvram_commit() {
  world::get().trace({"nvram", "commit"});
  return nvram_engine::commit();
}

// The world runs the commit apart (a dry run does it here, so nothing forks behind its back).
void nvram_async_commit() {
  world::get().trace({"nvram", "commit"});
  world::get().detach([](void*) { nvram_engine::commit(); }, nullptr);
}

void nvram_clear() {
  world::get().trace({"nvram", "clear"});
  nvram_engine::clear();
}

// Counts the bytes nvram_getall needs: each entry's text plus '=' and NUL, and one closing NUL. A
// store with just a=1 gives 1 + 1 + 1 + 2 = 5.
int nvram_size() {
  int n = 1;
  nvram_foreach([&](std::string_view k, std::string_view v) {
    n += static_cast<int>(k.size() + v.size() + 2);
  });
  return n;
}

int nvram_getall(char* buf, int size) {
  std::string all;
  nvram_foreach([&](std::string_view k, std::string_view v) {
    all.append(k);
    all += '=';
    all.append(v);
    all += '\0';
  });
  all += '\0';
  // All or nothing: a buffer too small for the whole listing gets an empty string rather than a
  // cut one. Even an empty store needs one byte.
  if (buf == nullptr || size < 0 || all.size() > static_cast<size_t>(size)) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
    return -1;
  }
  memcpy(buf, all.data(), all.size());
  return 0;
}

// Certificates and keys often travel this way: those files are the owner's only.
int nvram2file(const char* key, const char* path) {
  const char* v = nvram_get(key);
  if (v == nullptr || path == nullptr) return -1;
  return world::get().write_file(path, v, secret_key(key) ? 0600 : 0644) == 0 ? 0 : -1;
}

int writenvram(const char* key, const char* path) { return nvram2file(key, path); }

int write_nvram(const char* path, const char* key) { return nvram2file(key, path); }

int fwritenvram(const char* key, FILE* stream) {
  const char* v = nvram_get(key);
  if (v == nullptr || stream == nullptr) return -1;
  // 0 means that the stream took every byte; it is neither flushed nor closed here.
  size_t n = strlen(v);
  return fwrite(v, 1, n, stream) == n ? 0 : -1;
}
