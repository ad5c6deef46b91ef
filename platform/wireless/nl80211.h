// nl80211 over generic netlink: the commands and attributes the program asks the kernel for,
// the framing of a dump request and of its answers, a writer and a walker of attribute streams,
// and the client the real world uses (a raw NETLINK_GENERIC socket that resolves the "nl80211"
// family). Callers go through World::nl80211_dump, which answers each dump with the attribute
// stream of every answer message (what follows its generic-netlink header); the recording
// world answers from a script built with the writer below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nl80211 {

// --- Commands and attributes ---------------------------------------------------------------------
constexpr int CMD_GET_WIPHY = 1;
constexpr int CMD_GET_SCAN = 32;
constexpr int CMD_GET_SURVEY = 50;

constexpr int ATTR_WIPHY = 1;
constexpr int ATTR_WIPHY_NAME = 2;
constexpr int ATTR_IFINDEX = 3;
constexpr int ATTR_WIPHY_BANDS = 22;
constexpr int ATTR_BSS = 47;
constexpr int ATTR_SURVEY_INFO = 84;
constexpr int ATTR_INTERFACE_COMBINATIONS = 120;
// A flag: the wiphy dump may answer in many small messages per wiphy (and only then carries
// every attribute: a wiphy too large for one message is otherwise left out of the dump).
constexpr int ATTR_SPLIT_WIPHY_DUMP = 174;
constexpr int ATTR_MAX = 0x161;  // the top-level types a walk keeps

// Nested in ATTR_WIPHY_BANDS: one nest per band, by band number; in it BAND_ATTR_FREQS, one
// nest per channel, of these. The four flags come in the split dump only.
constexpr int BAND_ATTR_FREQS = 1;
enum frequency_attr {
  FREQUENCY_ATTR_FREQ = 1,           // u32, MHz
  FREQUENCY_ATTR_NO_HT40_MINUS = 9,  // no 40 MHz channel with the secondary below,
  FREQUENCY_ATTR_NO_HT40_PLUS = 10,  // above,
  FREQUENCY_ATTR_NO_80MHZ = 11,      // no 80 MHz channel holds it,
  FREQUENCY_ATTR_NO_160MHZ = 12,     // no 160 MHz channel
  FREQUENCY_ATTR_MAX = 12,
};

// Nested in ATTR_BSS.
enum bss_attr {
  BSS_BSSID = 1,
  BSS_FREQUENCY = 2,        // u32, MHz
  BSS_TSF = 3,              // u64
  BSS_BEACON_INTERVAL = 4,  // u16
  BSS_CAPABILITY = 5,       // u16
  BSS_INFORMATION_ELEMENTS = 6,
  BSS_SIGNAL_MBM = 7,     // s32, 1/100 dBm
  BSS_SIGNAL_UNSPEC = 8,  // u8
  BSS_STATUS = 9,         // u32
  BSS_SEEN_MS_AGO = 10,   // u32
  BSS_BEACON_IES = 11,
  BSS_MAX = 11,
};

// Nested in ATTR_SURVEY_INFO.
enum survey_attr {
  SURVEY_FREQUENCY = 1,  // u32, MHz
  SURVEY_NOISE = 2,      // u8, a signed dBm value
  SURVEY_IN_USE = 3,     // flag
  SURVEY_TIME = 4,       // u64, ms the radio was on the channel
  SURVEY_TIME_BUSY = 5,  // u64, ms the channel was busy
  SURVEY_MAX = 5,
};

// --- Attribute streams ---------------------------------------------------------------------------
// One attribute of a walked stream; data points into the stream.
struct attr {
  const unsigned char* data = nullptr;
  size_t len = 0;
  bool present = false;
};

// Walks a stream of attributes into table[0..max] by type (the nested and byte-order bits masked
// off); types above max are passed over, a later attribute of a type replaces an earlier one.
// min_len, when given, holds max + 1 sizes: an attribute shorter than the size of its type
// fails the walk. False when an attribute's header or length runs past the stream, or is
// shorter than a header.
bool parse_attrs(std::string_view stream, attr* table, int max, const uint8_t* min_len = nullptr);
// The attributes of a stream in their order, whatever their type (the entries of a nested list,
// numbered by position); false as parse_attrs fails.
bool list_attrs(std::string_view stream, std::vector<attr>& out);
inline std::string_view bytes(const attr& a) {
  return {reinterpret_cast<const char*>(a.data), a.len};
}

// Unsigned values in host byte order, as the kernel writes them; false when the attribute is
// missing or too short for the type.
bool get_u8(const attr& a, uint8_t* out);
bool get_u16(const attr& a, uint16_t* out);
bool get_u32(const attr& a, uint32_t* out);
bool get_u64(const attr& a, uint64_t* out);

// The writer: an attribute appended to out, padded to four bytes.
void put_attr(std::string& out, uint16_t type, std::string_view data);
void put_u8(std::string& out, uint16_t type, uint8_t v);
void put_u16(std::string& out, uint16_t type, uint16_t v);
void put_u32(std::string& out, uint16_t type, uint32_t v);
void put_u64(std::string& out, uint16_t type, uint64_t v);
// A nested attribute: begin_nest returns where it starts, end_nest closes it there.
size_t begin_nest(std::string& out, uint16_t type);
void end_nest(std::string& out, size_t at);

// --- Netlink framing -----------------------------------------------------------------------------
// A generic-netlink request message: family and command, NLM_F_REQUEST | NLM_F_ACK, with
// NLM_F_DUMP when dump; attrs is its attribute stream.
std::string request(uint16_t family, uint8_t cmd, uint32_t seq, bool dump, std::string_view attrs);
// The request that asks the controller for the id of a family by name.
std::string family_request(uint32_t seq, const char* name);
// The family id in the controller's answer (its attribute stream); 0 when it has none.
uint16_t family_id(std::string_view attrs);

// What one datagram of answers to request seq held. Each answer's attribute stream is appended
// to out; a message that is not ours (another sequence) is passed over.
enum class answered {
  more,   // the answer goes on in the next datagram
  done,   // the dump's end, or the acknowledgement of a request
  error,  // the kernel refused the request: *error holds its errno
  bad,    // a message whose length runs past the datagram or below its headers
};
answered split_answers(std::string_view datagram, uint32_t seq, std::vector<std::string>& out,
                       int* error);

// One request and its answers over a bound NETLINK_GENERIC socket, within timeout_ms in all:
// 0 and every answer's attribute stream appended to out, or -1 with errno (ETIMEDOUT when the
// time ran out, EBADMSG for a malformed answer, the kernel's errno when it refused).
int exchange(int fd, std::string_view req, uint32_t seq, std::vector<std::string>& out,
             int timeout_ms);
// The time the client gives each of its exchanges.
constexpr int kExchangeMs = 5000;

// The client: a dump of a command of the generic-netlink family of that name, over a fresh
// NETLINK_GENERIC socket; 0 and every answer's attribute stream, or -1 with errno (ENOENT when
// the kernel has no such family).
int genl_dump(const char* family, uint8_t cmd, std::string_view attrs,
              std::vector<std::string>& messages);
// The real world's nl80211 dump: a dump of cmd (with ATTR_IFINDEX when ifindex > 0, then the
// attribute stream extra) over a fresh NETLINK_GENERIC socket; 0 and every answer's attribute
// stream, or -1 with errno.
int dump(int cmd, int ifindex, std::string_view extra, std::vector<std::string>& messages);

}  // namespace nl80211
