#include "core/settings.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>

#include "core/nvram.h"
#include "core/utils/addr.h"
#include "core/utils/log.h"
#include "core/utils/net.h"

namespace {

constexpr size_t kShownMax = 64;

const std::string kEmpty;

// What a refused number becomes: its default, or nothing when the default is a mark outside
// the range ("not given").
void fallback_text(long long lo, long long hi, long long fallback, char* out, size_t size) {
  if (fallback < lo || fallback > hi)
    snprintf(out, size, "left out");
  else
    snprintf(out, size, "%lld used instead", fallback);
}

}  // namespace

std::string nkey(const char* fmt, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  vsnprintf(out.data(), out.size(), fmt, ap);
  va_end(ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

bool setting_is_secret(std::string_view key) {
  for (std::string_view word : {"passwd", "password", "secret", "psk", "key", "prv"})
    if (key.find(word) != std::string_view::npos) return true;
  return false;
}

std::string setting_shown(std::string_view key, std::string_view value) {
  if (setting_is_secret(key)) return "<hidden>";
  std::string out(value.substr(0, kShownMax));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (value.size() > kShownMax) out += "...";
  return out;
}

bool parse_number(std::string_view text, long long lo, long long hi, long long* out) {
  if (text.empty() || text.size() > 18) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  if (out != nullptr) *out = v;
  return true;
}

bool is_ipv4(std::string_view text) {
  // inet_pton would stop at a NUL and pass "1.2.3.4\0junk".
  if (text.empty() || text.size() >= INET_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return false;
  std::string s(text);
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool is_ipv6(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return false;
  std::string s(text);
  in6_addr a;
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

bool is_address(std::string_view text) { return is_ipv4(text) || is_ipv6(text); }

bool is_domain_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  bool label_start = true;
  for (char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '.') {
      if (label_start) return false;
      label_start = true;
      continue;
    }
    if (!alnum && c != '-' && c != '_') return false;
    if (label_start && !alnum) return false;
    label_start = false;
  }
  return !label_start;
}

bool normalise_mac(std::string_view text, char* out) {
  unsigned char m[6];
  if (text.size() != 17) return false;
  for (size_t i = 0; i < 17; ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (i % 3 == 2 ? c != ':' : !hex) return false;
  }
  std::string s(text);
  if (!parse_mac(s.c_str(), m)) return false;
  format_mac(m, out);
  return true;
}

bool is_one_line(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void setting_refused(const char* tag, std::string_view key, std::string_view value,
                     const char* what) {
  std::string k(key);
  km_loginfo(tag, "%s holds %s (\"%s\"): ignored", k.c_str(), what,
             setting_shown(key, value).c_str());
}

std::string setting_ifname(const char* tag, const std::string& key) {
  const char* v = nvram_safe_get(key.c_str());
  if (*v == '\0') return {};
  if (ifname_valid(v)) return v;
  km_loginfo(tag, "%s holds no usable interface name (\"%s\"): ignored", key.c_str(),
             setting_shown(key, v).c_str());
  return {};
}

long long setting_number(const char* tag, const std::string& key, long long lo, long long hi,
                         long long fallback) {
  const char* v = nvram_safe_get(key.c_str());
  if (*v == '\0') return fallback;
  long long n;
  if (parse_number(v, lo, hi, &n)) return n;
  char outcome[40];
  fallback_text(lo, hi, fallback, outcome, sizeof outcome);
  km_loginfo(tag, "%s holds no number from %lld to %lld (\"%s\"): %s", key.c_str(), lo, hi,
             setting_shown(key, v).c_str(), outcome);
  return fallback;
}

std::string setting_ipv4(const char* tag, const std::string& key) {
  const char* v = nvram_safe_get(key.c_str());
  if (*v == '\0') return {};
  if (is_ipv4(v)) return v;
  setting_refused(tag, key, v, "no IPv4 address");
  return {};
}

std::string setting_mac(const char* tag, const std::string& key) {
  const char* v = nvram_safe_get(key.c_str());
  if (*v == '\0') return {};
  char mac[18];
  if (normalise_mac(v, mac)) return mac;
  setting_refused(tag, key, v, "no MAC address");
  return {};
}

std::string setting_line(const char* tag, const std::string& key) {
  std::string_view v = nvram_safe_get(key.c_str());
  if (v.empty()) return {};
  if (is_one_line(v)) return std::string(v);
  setting_refused(tag, key, v, "a line break");
  return {};
}

// --- Lists -----------------------------------------------------------------------------------

setting_entry::setting_entry(const char* tag, const char* key, std::string_view text,
                             std::string_view seps)
    : tag_(tag), key_(key), text_(text) {
  if (text.empty()) return;
  for (;;) {
    size_t at = text.find_first_of(seps);
    fields_.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

const std::string& setting_entry::field(size_t i) const {
  return i < fields_.size() ? fields_[i] : kEmpty;
}

long long setting_entry::number(size_t i, long long lo, long long hi, long long fallback) const {
  const std::string& f = field(i);
  if (f.empty()) return fallback;
  long long n;
  if (parse_number(f, lo, hi, &n)) return n;
  char outcome[40];
  fallback_text(lo, hi, fallback, outcome, sizeof outcome);
  km_loginfo(tag_, "%s: field %zu of \"%s\" is no number from %lld to %lld: %s", key_, i,
             setting_shown(key_, text_).c_str(), lo, hi, outcome);
  return fallback;
}

const char* setting_entry::ifname(size_t i) const {
  const std::string& f = field(i);
  if (f.empty()) return nullptr;
  // Checked as a C string, a field holding a NUL would pass for the name before it.
  if (f.find('\0') == std::string::npos && ifname_valid(f.c_str())) return f.c_str();
  km_loginfo(tag_, "%s: \"%s\" is no interface name, entry left out", key_,
             setting_shown(key_, f).c_str());
  return nullptr;
}

void setting_entry::refuse(const char* why) const {
  km_loginfo(tag_, "%s: \"%s\" %s, left out", key_, setting_shown(key_, text_).c_str(), why);
}

setting_list::setting_list(const char* tag, const char* key, std::string_view field_seps,
                           std::string_view word_seps)
    : setting_list(tag, key, nvram_safe_get(key), field_seps, word_seps) {}

setting_list::setting_list(const char* tag, const char* key, std::string_view value,
                           std::string_view field_seps, std::string_view word_seps)
    : tag_(tag), key_(key), value_(value), field_seps_(field_seps), word_seps_(word_seps) {}

setting_list::iterator::iterator(const setting_list* list, size_t pos)
    : list_(list), pos_(pos), entry_(list->tag_, list->key_, {}, list->field_seps_) {
  load();
}

setting_list::iterator& setting_list::iterator::operator++() {
  pos_ = next_;
  load();
  return *this;
}

void setting_list::iterator::load() {
  std::string_view v = list_->value_;
  for (;;) {
    size_t start = v.find_first_not_of(list_->word_seps_, pos_);
    if (start == std::string_view::npos) {
      pos_ = next_ = v.size();
      return;
    }
    size_t end = v.find_first_of(list_->word_seps_, start);
    if (end == std::string_view::npos) end = v.size();
    std::string_view word = v.substr(start, end - start);
    pos_ = start;
    next_ = end;
    if (word.size() <= kSettingEntryMax) {
      entry_ = setting_entry(list_->tag_, list_->key_, word, list_->field_seps_);
      return;
    }
    km_loginfo(list_->tag_, "%s: an entry of %zu bytes is too long, left out", list_->key_,
               word.size());
    pos_ = end;
  }
}
