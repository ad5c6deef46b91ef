// The writer of generated line-oriented files (daemon configurations, scripts, account files,
// name lists), and the escaping helpers of the formats this system writes, one each.
//
// A file's text is built whole in memory, from literal lines (the program's own text) and
// value lines (text that carries a value from the settings or from a peer), and written once,
// through the world's atomic write, with its mode. A value holding CR, LF or NUL could start a
// line of its own in the daemon's file: it is logged with its key and its line is left out,
// never written. A value the format's escaper cannot represent is treated the same way.
#pragma once

#include <string>
#include <string_view>

// An escaper turns a value into the text the target format reads back as that value; false
// when the format cannot carry it.
using conf_escaper = bool (*)(std::string_view value, std::string& out);

class conf_file {
 public:
  explicit conf_file(const char* tag) : tag_(tag) {}

  // A line of the program's own text; a line feed is added.
  conf_file& line(std::string_view text);
  // Text of the program's own, added as it stands (several lines, or a part of one).
  conf_file& text(std::string_view text);
  // prefix + value + suffix and a line feed; the value escaped first when esc is given. A value
  // that is not one line, or that esc refuses, is logged under the tag with key and the line
  // is left out. True when the line was added.
  bool value(std::string_view key, std::string_view prefix, std::string_view value,
             std::string_view suffix = {}, conf_escaper esc = nullptr);

  const std::string& str() const { return text_; }
  // Lines left out so far.
  int refused() const { return refused_; }
  // Writes the text to path with mode, replacing the file whole; on failure the path is
  // reported with perror and -1 returned.
  int write(const char* path, unsigned mode = 0644) const;
  // Adds the text to the end of an existing file (a later section of a daemon's file that
  // several writers build in turn); -1 and perror on failure.
  int append(const char* path) const;

 private:
  const char* tag_;
  std::string text_;
  int refused_ = 0;
};

// --- Escapers, one per target syntax ---------------------------------------------------------

// POSIX shell: the value as one word in single quotes ('it'\''s'), so that it can never change
// what a line does. shell_word leaves a word of plain characters unquoted (the trace uses it).
std::string shell_quote(std::string_view value);
std::string shell_word(std::string_view value);
bool shell_escape(std::string_view value, std::string& out);
// pppd's options and secrets files (one tokenizer reads both): a plain word as it is, anything
// else in double quotes with backslash before '"' and '\'. An empty value is "". Refused: more
// than 1023 bytes (pppd would cut it), control characters, and "@/..." (a secrets file reads
// the secret from that path).
bool pppd_word(std::string_view value, std::string& out);
// dnsmasq option values: a plain value as it is, else in double quotes with '"' and '\'
// escaped. A comma separates the fields of most options, so it is refused; so is a value whose
// text is over 512 bytes (a line past 1024 bytes would go on as a line of its own).
bool dnsmasq_value(std::string_view value, std::string& out);
// inadyn's strings: "..." with a backslash before '\', '"' and '$' (inadyn's reader takes
// "${NAME}" for an environment variable even inside quotes); control characters refused.
bool inadyn_string(std::string_view value, std::string& out);
// hostapd's and wpa_supplicant's strings: "..." around printable text without '"'. Anything
// else goes in hex (hex_string), which both take for SSIDs.
bool quoted_string(std::string_view value, std::string& out);
bool hex_string(std::string_view value, std::string& out);
// iptables-restore words: printable text without blanks or quotes, not beginning with '-'
// (which would make it an option), at most 1023 bytes.
bool iptables_word(std::string_view value, std::string& out);
// A field of a colon-separated account file (passwd, group): no ':' and no control character.
bool account_field(std::string_view value, std::string& out);
