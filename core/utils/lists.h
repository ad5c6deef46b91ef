// Lists (platform/utils/lists.cpp): the word walks over a settings value and the fields of an
// entry, as the platform library offers them. Policy code reads lists through the settings
// reader (core/settings.h), which is built on these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Word walk over a list: foreach_first copies the first word (at most size-1 bytes, NUL
// terminated) into word and returns the cursor behind it; foreach_last continues from a cursor.
// An empty word ends the walk.
const char* foreach_first(const char* list, char* word, const char* separators, size_t size);
const char* foreach_last(const char* cursor, char* word, const char* separators, size_t size);

// Iterates the words of a list without copying: for (std::string_view w : words(list)) ...
class word_range {
 public:
  word_range(std::string_view list, std::string_view seps) : list_(list), seps_(seps) {}
  class iterator {
   public:
    iterator(std::string_view rest, std::string_view seps) : rest_(rest), seps_(seps) { next(); }
    std::string_view operator*() const { return cur_; }
    iterator& operator++() {
      next();
      return *this;
    }
    bool operator!=(const iterator& o) const {
      return cur_.data() != o.cur_.data() || done_ != o.done_;
    }

   private:
    void next();
    std::string_view rest_, seps_, cur_;
    bool done_ = false;
  };
  iterator begin() const { return iterator(list_, seps_); }
  iterator end() const { return iterator(std::string_view(), seps_); }

 private:
  std::string_view list_, seps_;
};
inline word_range words(std::string_view list, std::string_view seps = " ") {
  return word_range(list, seps);
}

// Field index (from 0) of an entry whose fields are separated by ">" or ":"; out gets "" and the
// result is nullptr when there is no such field.
char* getentrybyidx(char* out, const char* entry, int index);
char* getentrybyidx_d(char* out, const char* entry, int index, const char* separators);
std::string entry_field(std::string_view entry, int index, std::string_view separators = ">:");

// True for a non-empty run of decimal digits (of at most max_len, when max_len is not 0).
bool all_digits(const char* s, size_t max_len = 0);
