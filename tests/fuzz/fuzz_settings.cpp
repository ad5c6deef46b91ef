// Fuzz target: the settings reader's entry parsing against a model. An arbitrary value is split
// with arbitrary field and word separators, and every entry, every field and the value as a
// whole go through every accessor and check: the model says what each must give, and what the
// log may show (one line per refusal, with the key, no control character, no secret). Through
// the store, the same value splits the same way and reads the same way as a single value.
//
// Input: a key byte (the key, bit 6: the default separators, bit 7: the value through the
// store as well), the field separators (a length byte % 5, then the bytes), the word
// separators (a length byte % 4, then the bytes), three bytes choosing lo, hi and the fallback
// of the number reads, then the value.
#include <arpa/inet.h>
#include <ftw.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/nvram.h"
#include "core/settings.h"
#include "core/utils/net.h"
#include "platform/store/nvram_engine.h"
#include "platform/world/world_record.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr const char* kTag = "fuzz";

world::RecordingWorld* g_world = nullptr;

[[noreturn]] void fail(const std::string& what) { fuzz::fail("fuzz_settings", what); }
using fuzz::printed;

using fuzz::Key;
const Key kKeys[] = {
    {"mylist", false},      {"wl0_wpa_psk", true}, {"pptp_passwd", true},   {"vpn_secret", true},
    {"lan_ifnames", false}, {"ddns_key", true},    {"static_route", false}, {"http_password", true},
};

// Bounds and fallbacks of the number reads: ranges in use, and the edges of 18 digits.
constexpr long long kDigits18 = 999999999999999999;
const long long kNumbers[] = {
    0,   1,    -1,    2,     7,         10,        15,        100,
    255, 4094, 65535, 86400, LLONG_MAX, LLONG_MIN, kDigits18, kDigits18 + 1};

bool control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// --- The model ---------------------------------------------------------------------------

std::string model_shown(std::string_view value) {
  std::string out;
  for (unsigned char c : value.substr(0, 64)) out += control(c) ? '?' : static_cast<char>(c);
  if (value.size() > 64) out += "...";
  return out;
}

std::optional<long long> model_number(std::string_view t, long long lo, long long hi) {
  if (t.empty() || t.size() > 18) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  long long v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

bool model_ipv4(std::string_view t) {
  int parts = 0;
  size_t at = 0;
  for (;;) {
    size_t dot = t.find('.', at);
    std::string_view p = t.substr(at, dot == std::string_view::npos ? dot : dot - at);
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255 || ++parts > 4) return false;
    if (dot == std::string_view::npos) return parts == 4;
    at = dot + 1;
  }
}

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool model_domain(std::string_view t) {
  if (t.empty() || t.size() > 253) return false;
  for (;;) {
    size_t dot = t.find('.');
    std::string_view label = t.substr(0, dot);
    if (label.empty() || !alnum(label[0])) return false;
    for (char c : label)
      if (!alnum(c) && c != '-' && c != '_') return false;
    if (dot == std::string_view::npos) return true;
    t.remove_prefix(dot + 1);
  }
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<std::string> model_mac(std::string_view t) {
  if (t.size() != 17) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < 17; ++i) {
    char c = t[i];
    if (i % 3 == 2 ? c != ':' : !hex_digit(c)) return std::nullopt;
    out += c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

// Interface names are made of letters, digits and "._-:@" only: nothing a rule file, a daemon's
// configuration or a command line reads as syntax.
bool model_ifname(std::string_view t) {
  if (t.empty() || t.size() > 15 || t[0] == '-' || t == "." || t == "..") return false;
  static const std::string_view kAllowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-:@";
  for (char c : t)
    if (kAllowed.find(c) == std::string_view::npos) return false;
  return true;
}

std::vector<std::string_view> model_split(std::string_view text, std::string_view seps) {
  bool sep[256] = {};
  for (unsigned char c : seps) sep[c] = true;
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || sep[static_cast<unsigned char>(text[i])]) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// --- The log -------------------------------------------------------------------------------

struct Input {
  const Key* key;
  bool defaults, from_store;
  std::string field_seps, word_seps;
  long long lo, hi, fallback;
  std::string value;
};

// The log lines since mark: there must be want of them, each about the key, printable, and for
// a secret key showing nothing but "<hidden>"; shown, when given, is the text a line must quote.
void expect_log(const Input& in, size_t mark, size_t want, const char* what,
                std::string_view shown = {}, bool check_shown = false) {
  const std::vector<std::string>& log = g_world->log;
  if (log.size() - mark != want)
    fail(std::string(what) + ": " + std::to_string(log.size() - mark) + " log lines, not " +
         std::to_string(want));
  for (size_t i = mark; i < log.size(); ++i) {
    const std::string& l = log[i];
    for (unsigned char c : l)
      if (control(c)) fail(std::string(what) + ": a control character in the log: " + printed(l));
    if (l.rfind(std::string("info ") + kTag + ": " + in.key->name, 0) != 0)
      fail(std::string(what) + ": a log line not about the key: " + printed(l));
    size_t quotes = 0;
    for (char c : l) quotes += c == '"';
    if (in.key->secret) {
      if (quotes != 0 && (quotes != 2 || l.find("\"<hidden>\"") == std::string::npos))
        fail(std::string(what) + ": a secret in the log: " + printed(l));
    } else if (check_shown && l.find('"' + model_shown(shown) + '"') == std::string::npos) {
      fail(std::string(what) + ": the log does not show " + printed(shown) + ": " + printed(l));
    }
  }
}

// --- Checks ----------------------------------------------------------------------------------

void check_text(const Input& in, std::string_view t) {
  long long n = 12345;
  std::optional<long long> want = model_number(t, in.lo, in.hi);
  if (parse_number(t, in.lo, in.hi, &n) != want.has_value() || (want && n != *want))
    fail("parse_number(" + printed(t) + ") gives " + std::to_string(n));
  if (parse_number(t, in.lo, in.hi, nullptr) != want.has_value()) fail("parse_number, no out");
  if (is_ipv4(t) != model_ipv4(t)) fail("is_ipv4(" + printed(t) + ")");
  bool v6 = is_ipv6(t);
  // An IPv6 address is hex digits, colons and perhaps a dotted quad at its end, and reads the
  // same once printed in its one form.
  if (v6) {
    in6_addr a, b;
    char back[INET6_ADDRSTRLEN];
    std::string z(t);
    if (z.find(':') == std::string::npos ||
        z.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos ||
        inet_pton(AF_INET6, z.c_str(), &a) != 1 ||
        inet_ntop(AF_INET6, &a, back, sizeof back) == nullptr ||
        inet_pton(AF_INET6, back, &b) != 1 || memcmp(&a, &b, sizeof a) != 0)
      fail("is_ipv6(" + printed(t) + ")");
  }
  if (is_address(t) != (model_ipv4(t) || v6)) fail("is_address(" + printed(t) + ")");
  if (is_domain_name(t) != model_domain(t)) fail("is_domain_name(" + printed(t) + ")");
  // Exactly the 18 bytes the header promises, so that ASan sees a byte more.
  std::unique_ptr<char[]> mac(new char[18]);
  std::optional<std::string> want_mac = model_mac(t);
  bool got = normalise_mac(t, mac.get());
  if (got != want_mac.has_value() || (got && std::string_view(mac.get()) != *want_mac))
    fail("normalise_mac(" + printed(t) + ")");

  std::string shown = setting_shown(in.key->name, t);
  for (unsigned char c : shown)
    if (control(c)) fail("setting_shown holds a control character: " + printed(shown));
  if (in.key->secret ? shown != "<hidden>" : shown != model_shown(t))
    fail("setting_shown(" + printed(t) + ") is " + printed(shown));
}

void check_entry(const Input& in, const setting_entry& e, std::string_view word) {
  if (e.text() != word) fail("entry " + printed(e.text()) + ", not " + printed(word));
  if (e.text().size() > kSettingEntryMax) fail("an entry over the limit came out");
  std::vector<std::string_view> want = model_split(word, in.field_seps);
  if (e.size() != want.size())
    fail("entry " + printed(word) + " has " + std::to_string(e.size()) + " fields");
  // The fields and the separators between them give back the entry.
  std::string joined;
  for (size_t i = 0; i < e.size(); ++i) {
    joined += e.field(i);
    if (joined.size() < word.size()) joined += word[joined.size()];
  }
  if (joined != word) fail("fields joined give " + printed(joined) + ", not " + printed(word));

  for (size_t i = 0; i <= e.size(); ++i) {
    std::string_view f = i < want.size() ? want[i] : std::string_view();
    if (e.field(i) != f) fail("field " + std::to_string(i) + " of " + printed(word));
    if (e.has(i) != !f.empty()) fail("has " + std::to_string(i) + " of " + printed(word));

    size_t mark = g_world->log.size();
    std::optional<long long> n = model_number(f, in.lo, in.hi);
    long long got = e.number(i, in.lo, in.hi, in.fallback);
    if (got != (n ? *n : in.fallback))
      fail("number " + std::to_string(i) + " of " + printed(word) + " is " + std::to_string(got));
    expect_log(in, mark, !f.empty() && !n, "number", word, true);

    mark = g_world->log.size();
    const char* name = e.ifname(i);
    bool fit = model_ifname(f);
    if ((name != nullptr) != fit ||
        (name != nullptr && (std::string_view(name) != f || !ifname_valid(name))))
      fail("ifname " + std::to_string(i) + " of " + printed(word) + " is " +
           (name ? printed(name) : "none"));
    expect_log(in, mark, !f.empty() && !fit, "ifname", f, true);

    check_text(in, f);
  }
  size_t mark = g_world->log.size();
  e.refuse("is refused");
  expect_log(in, mark, 1, "refuse", word, true);
  check_text(in, word);
}

// The entries of a list, walked once: each against the words of the model in order. base is
// the text the list reads, when it is known: an entry is a view of its own word there.
void check_list(const Input& in, const setting_list& list, const char* base) {
  std::vector<std::string_view> words = model_split(in.value, in.word_seps);
  size_t mark = g_world->log.size(), too_long = 0, at = 0;
  for (std::string_view w : words) too_long += w.size() > kSettingEntryMax;
  for (const setting_entry& e : list) {
    while (at < words.size() && (words[at].empty() || words[at].size() > kSettingEntryMax)) ++at;
    if (at == words.size()) fail("an entry past the last word: " + printed(e.text()));
    if (base != nullptr && e.text().data() - base != words[at].data() - in.value.data())
      fail("entry " + printed(e.text()) + " out of place");
    size_t before = g_world->log.size();
    check_entry(in, e, words[at]);
    mark += g_world->log.size() - before;
    ++at;
  }
  while (at < words.size() && (words[at].empty() || words[at].size() > kSettingEntryMax)) ++at;
  if (at != words.size()) fail("entry " + printed(words[at]) + " did not come out");
  expect_log(in, mark, too_long, "entries too long");
}

// The single-value readers on the value as the store holds it.
void check_single(const Input& in) {
  const std::string key = in.key->name;
  const std::string& v = in.value;
  size_t mark = g_world->log.size();
  std::optional<long long> n = model_number(v, in.lo, in.hi);
  if (setting_number(kTag, key, in.lo, in.hi, in.fallback) != (n ? *n : in.fallback))
    fail("setting_number of " + printed(v));
  expect_log(in, mark, !v.empty() && !n, "setting_number", v, true);

  mark = g_world->log.size();
  bool fit = model_ifname(v);
  if (setting_ifname(kTag, key) != (fit ? v : "")) fail("setting_ifname of " + printed(v));
  expect_log(in, mark, !v.empty() && !fit, "setting_ifname", v, true);

  mark = g_world->log.size();
  fit = model_ipv4(v);
  if (setting_ipv4(kTag, key) != (fit ? v : "")) fail("setting_ipv4 of " + printed(v));
  expect_log(in, mark, !v.empty() && !fit, "setting_ipv4", v, true);

  mark = g_world->log.size();
  std::optional<std::string> mac = model_mac(v);
  if (setting_mac(kTag, key) != (mac ? *mac : "")) fail("setting_mac of " + printed(v));
  expect_log(in, mark, !v.empty() && !mac, "setting_mac", v, true);

  mark = g_world->log.size();
  fit = v.find_first_of("\r\n") == std::string::npos;
  if (setting_line(kTag, key) != (fit ? v : "")) fail("setting_line of " + printed(v));
  expect_log(in, mark, !v.empty() && !fit, "setting_line", v, true);
}

Input decode(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  auto byte = [&]() -> uint8_t { return at < s.size() ? static_cast<uint8_t>(s[at++]) : 0; };
  auto bytes = [&](size_t n) {
    std::string out(s.substr(std::min(at, s.size()), n));
    at += n;
    return out;
  };
  Input in;
  uint8_t k = byte();
  in.key = &kKeys[k % (sizeof kKeys / sizeof kKeys[0])];
  in.defaults = (k & 0x40) != 0;
  in.from_store = (k & 0x80) != 0;
  in.field_seps = bytes(byte() % 5);
  in.word_seps = bytes(byte() % 4);
  if (in.defaults) {
    in.field_seps = ">:";
    in.word_seps = " ";
  }
  in.lo = kNumbers[byte() % 16];
  in.hi = kNumbers[byte() % 16];
  in.fallback = kNumbers[byte() % 16];
  in.value = s.substr(std::min(at, s.size()));
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_world = &fuzz::make_world("fuzz-settings");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in = decode(data, size);
  g_world->lines.clear();
  g_world->log.clear();
  check_list(in, setting_list(kTag, in.key->name, in.value, in.field_seps, in.word_seps),
             in.value.data());
  check_text(in, in.value);

  // The store holds any byte but NUL; read back, the value splits and reads the same way.
  if (in.from_store && in.value.find('\0') == std::string::npos) {
    if (nvram_set(in.key->name, std::string_view(in.value)) != 0) fail("set failed");
    g_world->log.clear();
    if (in.defaults)
      check_list(in, setting_list(kTag, in.key->name), nullptr);
    else
      check_list(in, setting_list(kTag, in.key->name, in.field_seps, in.word_seps), nullptr);
    check_single(in);
    // A new store for each input, so that an input reads the same alone as in a run; and a
    // process keeps every generation of the store it saw mapped, which this one would pile up.
    nvram_engine::close_and_unmap();
    unlink((fuzz::sandbox() + "/tmp/nvram/store").c_str());
  }
  return 0;
}
