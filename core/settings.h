// The settings reader: the one way policy code takes values out of the store.
//
// A value is read with the kind it must have (an interface name, a number in a range, an IPv4
// address, a MAC address, one line of text). Unset and empty read as "not given": the caller's
// default applies and nothing is logged. A value that is given but unfit is logged under the
// caller's tag with its key and its (masked) value, and then reads as not given too: it never
// reaches a command, a path or a file.
//
// A list is space-separated words; each word is an entry whose fields are split at ">" or ":"
// (or at the separators the caller names), taken by index from 0. An empty field is a field not
// given, exactly like a missing one: its default applies and the fields after it still count
// ("br1>STP>>1400" has no priority and an MTU of 1400). Policy code parses each entry into a
// small record first and then acts on the record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A key built printf-style: nkey("%s_mtu", ifname).
std::string nkey(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A value fit for a log line: control characters as "?", cut at 64 bytes, and the whole value
// hidden ("<hidden>") for a key whose name says it holds a secret.
std::string setting_shown(std::string_view key, std::string_view value);
// True for a key whose value is a secret (passwd, password, secret, psk, key, prv in its name).
bool setting_is_secret(std::string_view key);

// --- Checks on text from anywhere (settings, the command line, the environment, a peer) ------
// These never log; the setting_ forms below add the log line.

// A decimal number: digits only (leading zeros allowed, no sign, no blank), at most 18 of them,
// from lo to hi. The value is the number, so "0014" reads as 14.
bool parse_number(std::string_view text, long long lo, long long hi, long long* out);
// A dotted quad ("192.168.1.1"), as inet_pton takes it.
bool is_ipv4(std::string_view text);
// An IPv6 address, as inet_pton takes it; is_address: either kind.
bool is_ipv6(std::string_view text);
bool is_address(std::string_view text);
// A host or domain name: labels of letters, digits, "-" and "_" between dots, each beginning
// with a letter or digit (so never an option), at most 253 bytes. It holds no blank, comma or
// quote, so it never splits a hosts line, a resolver line or a daemon's option.
bool is_domain_name(std::string_view name);
// A MAC address "AA:BB:CC:DD:EE:FF" into its one text form (upper case); out holds 18 bytes.
bool normalise_mac(std::string_view text, char* out);
// One line of text: no CR, LF or NUL.
bool is_one_line(std::string_view text);

// --- Single values ---------------------------------------------------------------------------

// The value as an interface name (1 to 15 bytes, no "/", blank or control character, not "."
// or "..", not beginning with "-"); "" when not given or unfit.
std::string setting_ifname(const char* tag, const std::string& key);
// The value as a decimal number from lo to hi; fallback when not given or unfit.
long long setting_number(const char* tag, const std::string& key, long long lo, long long hi,
                         long long fallback);
// The value as a dotted-quad address; "" when not given or unfit.
std::string setting_ipv4(const char* tag, const std::string& key);
// The value as a MAC address in its one text form; "" when not given or unfit.
std::string setting_mac(const char* tag, const std::string& key);
// The value as one line of text (any byte but CR, LF and NUL); "" when not given or unfit.
std::string setting_line(const char* tag, const std::string& key);
// Logs the refusal of a value the caller checked itself (a word list, a name of some kind):
// "<key> holds <what> ("<value>"): ignored".
void setting_refused(const char* tag, std::string_view key, std::string_view value,
                     const char* what);

// --- Lists -----------------------------------------------------------------------------------

// Entries longer than this are refused whole (and logged), never cut to a shorter value that
// could mean something else.
constexpr size_t kSettingEntryMax = 255;

class setting_entry {
 public:
  setting_entry(const char* tag, const char* key, std::string_view text, std::string_view seps);

  std::string_view text() const { return text_; }
  size_t size() const { return fields_.size(); }  // fields, empty ones included
  // Field i; "" when the entry has no such field.
  const std::string& field(size_t i) const;
  // Whether field i is given: present and not empty.
  bool has(size_t i) const { return !field(i).empty(); }
  // Field i as a decimal number from lo to hi; fallback when not given, and when unfit (logged).
  long long number(size_t i, long long lo, long long hi, long long fallback) const;
  // Field i as an interface name; nullptr when not given, and when unfit (logged with the
  // entry: "<key>: "<field>" is no interface name, entry left out").
  const char* ifname(size_t i) const;
  // Logs that the entry is left out: "<key>: "<entry>" <why>, left out".
  void refuse(const char* why) const;

 private:
  const char* tag_;
  const char* key_;
  std::string_view text_;
  std::vector<std::string> fields_;
};

// The entries of a list setting, in order: for (const setting_entry& e : setting_list(...)).
// Entries longer than kSettingEntryMax are logged and skipped. An entry lives in its iterator:
// keep the iterator, not a reference taken from a temporary one (*list.begin()).
class setting_list {
 public:
  setting_list(const char* tag, const char* key,
               std::string_view field_seps = ">:", std::string_view word_seps = " ");
  // A list held elsewhere than in the store under key (a value being migrated, say).
  setting_list(const char* tag, const char* key, std::string_view value,
               std::string_view field_seps, std::string_view word_seps);

  class iterator {
   public:
    iterator(const setting_list* list, size_t pos);
    const setting_entry& operator*() const { return entry_; }
    const setting_entry* operator->() const { return &entry_; }
    iterator& operator++();
    bool operator!=(const iterator& o) const { return pos_ != o.pos_; }

   private:
    void load();  // the entry at pos_, or the end; skips entries that are too long
    const setting_list* list_;
    size_t pos_, next_ = 0;
    setting_entry entry_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, value_.size()); }

 private:
  const char* tag_;
  const char* key_;
  std::string_view value_, field_seps_, word_seps_;
};
