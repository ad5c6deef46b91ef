#include "core/conf.h"

#include <cstdio>
#include <cstring>

#include "core/settings.h"
#include "core/utils/log.h"
#include "platform/world/world.h"

namespace {

bool printable(unsigned char c) { return c >= 0x20 && c != 0x7f; }

// pppd reads words of at most 1023 bytes and cuts a longer one, with no more than a warning.
constexpr size_t kPppdWordMax = 1023;
// dnsmasq reads its files in lines of 1024 bytes and takes the rest of a longer line as a line
// of its own; a value of at most half of that leaves its option name and fields the rest.
constexpr size_t kDnsmasqValueMax = 512;
// iptables-restore refuses a word longer than this, and with it the whole file.
constexpr size_t kIptablesWordMax = 1023;

// Letters, digits and a few marks that no reader of ours takes as syntax.
bool plain(std::string_view v, const char* marks) {
  if (v.empty()) return false;
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          (c != '\0' && strchr(marks, c) != nullptr)))
      return false;
  return true;
}

// "..." with a backslash before '"' and '\'; control characters refused.
bool backslash_quoted(std::string_view v, std::string& out) {
  out = "\"";
  for (char c : v) {
    if (!printable(static_cast<unsigned char>(c))) return false;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return true;
}

}  // namespace

conf_file& conf_file::line(std::string_view text) {
  text_.append(text);
  text_ += '\n';
  return *this;
}

conf_file& conf_file::text(std::string_view text) {
  text_.append(text);
  return *this;
}

bool conf_file::value(std::string_view key, std::string_view prefix, std::string_view value,
                      std::string_view suffix, conf_escaper esc) {
  std::string escaped;
  const char* why = nullptr;
  if (!is_one_line(value))
    why = "a line break";
  else if (esc != nullptr && !esc(value, escaped))
    why = "text this file cannot carry";
  if (why != nullptr) {
    setting_refused(tag_, key, value, why);
    ++refused_;
    return false;
  }
  text_.append(prefix);
  text_.append(esc != nullptr ? std::string_view(escaped) : value);
  text_.append(suffix);
  text_ += '\n';
  return true;
}

int conf_file::write(const char* path, unsigned mode) const {
  if (world::get().write_file(path, text_, mode) == 0) return 0;
  perror(path);
  return -1;
}

int conf_file::append(const char* path) const {
  if (world::get().append_file(path, text_) == 0) return 0;
  perror(path);
  return -1;
}

// --- Escapers --------------------------------------------------------------------------------

std::string shell_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string shell_word(std::string_view value) {
  return plain(value, "@%+=:,./_-") ? std::string(value) : shell_quote(value);
}

bool shell_escape(std::string_view value, std::string& out) {
  if (value.find('\0') != std::string_view::npos) return false;
  out = shell_quote(value);
  return true;
}

bool pppd_word(std::string_view value, std::string& out) {
  // In a secrets file "@/path" is no secret but the file to read it from, quoted or not.
  if (value.size() > kPppdWordMax || value.substr(0, 2) == "@/") return false;
  if (plain(value, "@%+=:,./_-")) {
    out = value;
    return true;
  }
  return backslash_quoted(value, out);
}

bool dnsmasq_value(std::string_view value, std::string& out) {
  if (value.find(',') != std::string_view::npos) return false;
  if (plain(value, "@%+=:./_-")) {
    out = value;
  } else if (!backslash_quoted(value, out)) {
    return false;
  }
  return out.size() <= kDnsmasqValueMax;
}

bool inadyn_string(std::string_view value, std::string& out) {
  out = "\"";
  for (char c : value) {
    if (!printable(static_cast<unsigned char>(c))) return false;
    if (c == '"' || c == '\\' || c == '$') out += '\\';
    out += c;
  }
  out += '"';
  return true;
}

bool quoted_string(std::string_view value, std::string& out) {
  out = "\"";
  for (char c : value) {
    if (!printable(static_cast<unsigned char>(c)) || c == '"') return false;
    out += c;
  }
  out += '"';
  return true;
}

bool hex_string(std::string_view value, std::string& out) {
  static const char digits[] = "0123456789abcdef";
  out.clear();
  for (unsigned char c : value) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return !value.empty();
}

bool iptables_word(std::string_view value, std::string& out) {
  if (value.empty() || value.size() > kIptablesWordMax || value[0] == '-') return false;
  for (char c : value)
    if (!printable(static_cast<unsigned char>(c)) || c == ' ' || c == '"' || c == '\'')
      return false;
  out = value;
  return true;
}

bool account_field(std::string_view value, std::string& out) {
  for (char c : value)
    if (c == ':' || !printable(static_cast<unsigned char>(c))) return false;
  out = value;
  return true;
}
