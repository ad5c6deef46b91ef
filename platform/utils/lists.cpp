// Lists: the word walks over a settings value and the field of an entry.
#include "core/utils/lists.h"

#include <cstring>

// Splits settings values into words and entries into fields. The cursor walk copies a word out and
// returns where to resume; an empty word marks the end. word_range's iterator does the same over
// views without copying. Words skip runs of separators, whereas in fields every separator counts.
const char* foreach_last(const char* cursor, char* word, const char* separators, size_t size) {
  if (size > 0) word[0] = '\0';
  if (cursor == nullptr || size == 0) return cursor;
  cursor += strspn(cursor, separators);
  size_t len = strcspn(cursor, separators);
  // A long word is cut, yet the cursor passes all of it: with size 4, "wlan0 x" yields "wla" and
  // resumes at " x".
  size_t n = len < size - 1 ? len : size - 1;
  memcpy(word, cursor, n);
  word[n] = '\0';
  return cursor + len;
}

const char* foreach_first(const char* list, char* word, const char* separators, size_t size) {
  return foreach_last(list, word, separators, size);
}

void word_range::iterator::next() {
  size_t start = rest_.find_first_not_of(seps_);
  if (start == std::string_view::npos) {
    cur_ = std::string_view();
    rest_ = std::string_view();
    done_ = true;
    return;
  }
  rest_.remove_prefix(start);
  size_t end = rest_.find_first_of(seps_);
  if (end == std::string_view::npos) end = rest_.size();
  cur_ = rest_.substr(0, end);
  rest_.remove_prefix(end);
}

// Fields can be empty: in "a>>b" split at '>', index 1 is empty and index 2 is "b". An index past
// the last field gives an empty string as well.
std::string entry_field(std::string_view entry, int index, std::string_view separators) {
  if (index < 0) return {};
  size_t pos = 0;
  for (int i = 0; i < index; ++i) {
    size_t s = entry.find_first_of(separators, pos);
    if (s == std::string_view::npos) return {};
    pos = s + 1;
  }
  size_t end = entry.find_first_of(separators, pos);
  return std::string(entry.substr(pos, end == std::string_view::npos ? end : end - pos));
}

namespace {
char* field_into(char* out, const char* entry, int index, const char* separators) {
  out[0] = '\0';
  if (entry == nullptr || index < 0) return nullptr;
  std::string_view e(entry);
  // Counts the separators here because entry_field returns the same empty string for an empty
  // field and a missing one. For "a>", index 1 returns out holding "", index 2 returns null.
  size_t pos = 0;
  for (int i = 0; i < index; ++i) {
    size_t s = e.find_first_of(separators, pos);
    if (s == std::string_view::npos) return nullptr;
    pos = s + 1;
  }
  std::string f = entry_field(e, index, separators);
  memcpy(out, f.data(), f.size());
  out[f.size()] = '\0';
  return out;
}
}  // namespace

char* getentrybyidx(char* out, const char* entry, int index) {
  return field_into(out, entry, index, ">:");
}

char* getentrybyidx_d(char* out, const char* entry, int index, const char* separators) {
  return field_into(out, entry, index, separators);
}

// A max_len of 0 means no limit. Null, empty and signed text are refused.
bool all_digits(const char* s, size_t max_len) {
  if (s == nullptr || *s == '\0' || (max_len != 0 && strlen(s) > max_len)) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}
