// Fuzz target: the writer of generated files with hostile values. A script of literal lines,
// literal text and values (each with one of the escapers, or none) builds a file; no CR, LF or
// NUL of a value may reach it, so the file has exactly the lines its literal parts made, and
// every value left out is logged once, printable, secrets hidden. Every value also goes
// through every escaper, whose output must read back, in its format's own syntax, as the value.
//
// Input: operations until the input ends. An operation byte: % 4 is 0 for a line, 1 for text
// (which may hold line feeds), 2 or 3 for a value, whose key is chosen by the byte / 4, then an
// escaper byte, the prefix, the value and the suffix. A string is a length byte and its bytes
// (255: two bytes of length follow, low first). Literal parts lose their CR, NUL and, but for
// text, LF: they are the program's own.
#include <ftw.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conf.h"
#include "platform/world/world_record.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr const char* kTag = "fuzz";

world::RecordingWorld* g_world = nullptr;

[[noreturn]] void fail(const std::string& what) { fuzz::fail("fuzz_conf", what); }
using fuzz::printed;

using fuzz::Key;
const Key kKeys[] = {
    {"lan_domain", false},    {"ppp_passwd", true}, {"wl0_ssid", false},  {"wl0_wpa_psk", true},
    {"ddns_username", false}, {"vpn_secret", true}, {"http_user", false}, {"ddns_key", true},
};

struct Escaper {
  const char* name;
  conf_escaper fn;
};
const Escaper kEscapers[] = {
    {"none", nullptr},
    {"shell_escape", shell_escape},
    {"pppd_word", pppd_word},
    {"dnsmasq_value", dnsmasq_value},
    {"inadyn_string", inadyn_string},
    {"quoted_string", quoted_string},
    {"hex_string", hex_string},
    {"iptables_word", iptables_word},
    {"account_field", account_field},
};
constexpr size_t kEscaperCount = sizeof kEscapers / sizeof kEscapers[0];

bool control(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool has_control(std::string_view v) {
  for (unsigned char c : v)
    if (control(c)) return true;
  return false;
}
bool has_any(std::string_view v, std::string_view chars) {
  return v.find_first_of(chars) != std::string_view::npos;
}

// --- The readers, as the formats define them --------------------------------------------------

// A POSIX shell word made only of quoted parts ('...' and \x): its value, or none when some of
// it is unquoted or a quote is left open.
std::optional<std::string> shell_unquote(std::string_view w) {
  if (w.size() < 2 || w.front() != '\'' || w.back() != '\'') return std::nullopt;
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < w.size(); ++i) {
    char c = w[i];
    if (quoted) {
      if (c == '\'')
        quoted = false;
      else
        out += c;
    } else if (c == '\'') {
      quoted = true;
    } else if (c == '\\' && i + 1 < w.size()) {
      out += w[++i];
    } else {
      return std::nullopt;
    }
  }
  if (quoted) return std::nullopt;
  return out;
}

// A word of a tokenizer that takes blanks, quotes, backslashes and '#' as syntax (pppd's,
// dnsmasq's): a plain run of other printable bytes is itself; otherwise one "..." string in
// which a backslash comes only before one of escaped, and no other byte of bare appears.
std::optional<std::string> word_unescape(std::string_view w, std::string_view escaped,
                                         std::string_view bare = {}) {
  if (w.empty()) return std::nullopt;
  if (w.front() != '"') {
    if (has_control(w) || has_any(w, " \t\"'\\#") || has_any(w, bare)) return std::nullopt;
    return std::string(w);
  }
  if (w.size() < 2 || w.back() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < w.size(); ++i) {
    char c = w[i];
    if (control(static_cast<unsigned char>(c)) || c == '"' ||
        has_any(std::string_view(&c, 1), bare))
      return std::nullopt;
    if (c == '\\') {
      if (i + 2 >= w.size() || escaped.find(w[i + 1]) == std::string_view::npos)
        return std::nullopt;
      c = w[++i];
    }
    out += c;
  }
  return out;
}

// --- Each escaper's format --------------------------------------------------------------------

void expect_reads_back(const char* esc, std::string_view v, const std::optional<std::string>& got,
                       const std::string& out) {
  if (!got) fail(std::string(esc) + "(" + printed(v) + ") is not of its format: " + printed(out));
  if (*got != v) fail(std::string(esc) + "(" + printed(v) + ") reads back as " + printed(*got));
}

void check_escapers(std::string_view v) {
  const bool nul = v.find('\0') != std::string_view::npos, ctl = has_control(v);
  std::string q = shell_quote(v), out;
  expect_reads_back("shell_quote", v, shell_unquote(q), q);
  if (shell_escape(v, out) == nul || (!nul && out != q)) fail("shell_escape(" + printed(v) + ")");
  // Unquoted only when the shell takes every byte as itself.
  std::string word = shell_word(v);
  if (word != q && (word != v || v.empty() || ctl || has_any(v, " \t'\"\\$`;&|<>()*?[]#~{}!^")))
    fail("shell_word(" + printed(v) + ") is " + printed(word));

  // pppd cuts words past 1023 bytes and reads "@/path" as a file name.
  bool want = v.size() <= 1023 && v.substr(0, 2) != "@/" && !ctl;
  if (pppd_word(v, out) != want) fail("pppd_word(" + printed(v) + ") refused or took it");
  if (want) expect_reads_back("pppd_word", v, word_unescape(out, "\"\\"), out);

  if (dnsmasq_value(v, out)) {
    if (ctl || out.size() > 512) fail("dnsmasq_value(" + printed(v) + ") took it");
    expect_reads_back("dnsmasq_value", v, word_unescape(out, "\"\\", ","), out);
  } else if (!ctl && !has_any(v, ",") && 2 * v.size() + 2 <= 512) {
    fail("dnsmasq_value(" + printed(v) + ") refused it");
  }

  if (inadyn_string(v, out) == ctl) fail("inadyn_string(" + printed(v) + ")");
  if (!ctl) {
    if (out.front() != '"') fail("inadyn_string(" + printed(v) + ") unquoted: " + printed(out));
    expect_reads_back("inadyn_string", v, word_unescape(out, "\"\\$", "$"), out);
  }

  want = !ctl && !has_any(v, "\"");
  if (quoted_string(v, out) != want) fail("quoted_string(" + printed(v) + ")");
  if (want && (out.size() != v.size() + 2 || out.front() != '"' || out.back() != '"' ||
               out.compare(1, v.size(), v) != 0))
    fail("quoted_string(" + printed(v) + ") is " + printed(out));

  if (hex_string(v, out) == v.empty()) fail("hex_string(" + printed(v) + ")");
  if (!v.empty()) {
    std::string back;
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
      auto digit = [&](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        fail("hex_string: " + printed(out));
      };
      back += static_cast<char>(digit(out[i]) * 16 + digit(out[i + 1]));
    }
    if (out.size() != 2 * v.size() || back != v) fail("hex_string(" + printed(v) + ")");
  }

  want = !v.empty() && v.size() <= 1023 && v[0] != '-' && !ctl && !has_any(v, " \"'");
  if (iptables_word(v, out) != want || (want && out != v))
    fail("iptables_word(" + printed(v) + ")");

  want = !ctl && !has_any(v, ":");
  if (account_field(v, out) != want || (want && out != v))
    fail("account_field(" + printed(v) + ")");
}

// --- The script -------------------------------------------------------------------------------

class Script {
 public:
  Script(const uint8_t* data, size_t size) : s_(reinterpret_cast<const char*>(data), size) {}
  bool done() const { return at_ >= s_.size(); }
  uint8_t byte() { return at_ < s_.size() ? static_cast<uint8_t>(s_[at_++]) : 0; }
  std::string str() {
    size_t n = byte();
    if (n == 255) {
      n = byte();
      n |= static_cast<size_t>(byte()) << 8;
    }
    std::string out(s_.substr(std::min(at_, s_.size()), n));
    at_ += n;
    return out;
  }
  std::string literal(bool lines) {
    std::string out;
    for (char c : str())
      if (c != '\r' && c != '\0' && (lines || c != '\n')) out += c;
    return out;
  }

 private:
  std::string_view s_;
  size_t at_ = 0;
};

void check_log(size_t mark, const Key& key) {
  const std::vector<std::string>& log = g_world->log;
  if (log.size() != mark + 1)
    fail("a value left out made " + std::to_string(log.size() - mark) + " log lines");
  const std::string& l = log[mark];
  if (has_control(l)) fail("a control character in the log: " + printed(l));
  if (l.rfind(std::string("info ") + kTag + ": " + key.name + " ", 0) != 0)
    fail("a log line not about the key: " + printed(l));
  // The one quoted part of a line about a secret is "<hidden>".
  size_t quotes = 0;
  for (char c : l) quotes += c == '"';
  if (key.secret && (quotes != 2 || l.find("\"<hidden>\"") == std::string::npos))
    fail("a secret in the log: " + printed(l));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_world = &fuzz::make_world("fuzz-conf");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_world->lines.clear();
  g_world->log.clear();
  Script s(data, size);
  conf_file f(kTag);
  std::string want;
  size_t lines = 0;
  int refused = 0;
  while (!s.done()) {
    uint8_t op = s.byte();
    if (op % 4 == 0) {
      std::string l = s.literal(false);
      f.line(l);
      want += l + '\n';
      ++lines;
      continue;
    }
    if (op % 4 == 1) {
      std::string t = s.literal(true);
      f.text(t);
      want += t;
      for (char c : t) lines += c == '\n';
      continue;
    }
    const Key& key = kKeys[(op / 4) % (sizeof kKeys / sizeof kKeys[0])];
    const Escaper& esc = kEscapers[s.byte() % kEscaperCount];
    std::string prefix = s.literal(false), value = s.str(), suffix = s.literal(false);
    check_escapers(value);

    std::string escaped = value;
    bool kept = !has_any(value, std::string_view("\r\n\0", 3)) &&
                (esc.fn == nullptr || esc.fn(value, escaped));
    size_t mark = g_world->log.size();
    if (f.value(key.name, prefix, value, suffix, esc.fn) != kept)
      fail(std::string(esc.name) + ": value " + printed(value) + (kept ? " left out" : " kept"));
    if (kept) {
      want += prefix + escaped + suffix + '\n';
      ++lines;
      if (g_world->log.size() != mark) fail("a value kept was logged: " + printed(value));
    } else {
      ++refused;
      check_log(mark, key);
    }
  }

  const std::string& text = f.str();
  if (has_any(text, std::string_view("\r\0", 2))) fail("a CR or NUL in the file");
  size_t got_lines = 0;
  for (char c : text) got_lines += c == '\n';
  if (got_lines != lines)
    fail(std::to_string(got_lines) + " lines in the file, not " + std::to_string(lines));
  if (text != want) fail("the file is " + printed(text) + ", not " + printed(want));
  if (f.refused() != refused) fail("refused() is " + std::to_string(f.refused()));

  // Written whole, as it was built.
  if (f.write("/etc/fuzz.conf", 0600) != 0) fail("the write failed");
  std::ifstream in(fuzz::sandbox() + "/etc/fuzz.conf", std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (back != text) fail("the file on disk differs from its text");
  return 0;
}
