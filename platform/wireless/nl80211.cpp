// The generic-netlink client and the attribute walker of nl80211.h. Every length read from an
// answer is checked against what is left before it is used: the walker serves the kernel's
// answers and the scripted ones of the tests alike.
#include "platform/wireless/nl80211.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nl80211 {

namespace {

constexpr size_t kAttrHdr = 4;  // nla_len, nla_type
// Clears the two top bits, the flags for nested and byte order, so a type can serve as a table
// index: a nest of type 22 may arrive as 0x8016 and is filed under 22.
constexpr uint16_t kTypeMask = 0x3fff;

// Rounds up to the next multiple of four: 5 gives 8, and 8 stays 8.
size_t align4(size_t n) { return (n + 3u) & ~size_t{3}; }

// The kernel reports a failure as a negative errno, and errno values stop below 4096; any other
// number in that place is no answer of the kernel's.
bool is_errno(int e) { return e < 0 && e >= -4095; }

template <class T>
bool get_value(const attr& a, T* out) {
  // A longer attribute passes and its leading bytes are taken; on false, *out keeps what the
  // caller put there. The copy goes through memcpy because attributes start on four-byte bounds,
  // which does not align a u64.
  if (!a.present || a.len < sizeof(T)) return false;
  memcpy(out, a.data, sizeof(T));
  return true;
}

template <class T>
void put_value(std::string& out, uint16_t type, T v) {
  put_attr(out, type, std::string_view(reinterpret_cast<const char*>(&v), sizeof v));
}

void put_u16_at(std::string& out, size_t at, uint16_t v) { memcpy(&out[at], &v, sizeof v); }

}  // namespace

// The table needs max + 1 entries. It is cleared first, so types missing from the stream read as
// not present; after a false return it may still hold the attributes met before the bad one.
bool parse_attrs(std::string_view stream, attr* table, int max, const uint8_t* min_len) {
  for (int i = 0; i <= max; ++i) table[i] = attr{};
  const auto* p = reinterpret_cast<const unsigned char*>(stream.data());
  size_t left = stream.size();
  while (left >= kAttrHdr) {
    uint16_t len, type;
    memcpy(&len, p, 2);
    memcpy(&type, p + 2, 2);
    // A length below the header must stop the walk: a length of 0 would give a step of 0 and loop
    // for ever.
    if (len < kAttrHdr || len > left) return false;
    type &= kTypeMask;
    if (type <= max) {
      if (min_len != nullptr && len - kAttrHdr < min_len[type]) return false;
      table[type] = attr{p + kAttrHdr, static_cast<size_t>(len - kAttrHdr), true};
    }
    size_t step = align4(len);
    // The last attribute may come without its padding. With 5 bytes left and a length of 5 the
    // step is 8, and subtracting it from the unsigned left would wrap round to a huge count.
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return true;
}

// Works like parse_attrs without the table, so entries that share a type are all kept. The listed
// attributes point into the stream, which must outlive them.
bool list_attrs(std::string_view stream, std::vector<attr>& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(stream.data());
  size_t left = stream.size();
  while (left >= kAttrHdr) {
    uint16_t len;
    memcpy(&len, p, 2);
    if (len < kAttrHdr || len > left) return false;
    out.push_back(attr{p + kAttrHdr, static_cast<size_t>(len - kAttrHdr), true});
    size_t step = align4(len);
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return true;
}

bool get_u8(const attr& a, uint8_t* out) { return get_value(a, out); }
bool get_u16(const attr& a, uint16_t* out) { return get_value(a, out); }
bool get_u32(const attr& a, uint32_t* out) { return get_value(a, out); }
bool get_u64(const attr& a, uint64_t* out) { return get_value(a, out); }

void put_attr(std::string& out, uint16_t type, std::string_view data) {
  // The length counts header and data but not the padding: a u8 is written with length 5 and takes
  // 8 bytes.
  uint16_t len = static_cast<uint16_t>(kAttrHdr + data.size());
  size_t at = out.size();
  out.resize(at + kAttrHdr);
  put_u16_at(out, at, len);
  put_u16_at(out, at + 2, type);
  out.append(data);
  // The padding is worked out from the size of the whole string, so the attribute stream must
  // start at the beginning of out or at a multiple of four in it.
  out.resize(align4(out.size()), '\0');
}

void put_u8(std::string& out, uint16_t type, uint8_t v) { put_value(out, type, v); }
void put_u16(std::string& out, uint16_t type, uint16_t v) { put_value(out, type, v); }
void put_u32(std::string& out, uint16_t type, uint32_t v) { put_value(out, type, v); }
void put_u64(std::string& out, uint16_t type, uint64_t v) { put_value(out, type, v); }

size_t begin_nest(std::string& out, uint16_t type) {
  size_t at = out.size();
  // Writes a bare header whose length of 4 holds until end_nest overwrites it; what is appended in
  // between becomes the content of the nest.
  put_attr(out, static_cast<uint16_t>(type | NLA_F_NESTED), {});
  return at;
}

void end_nest(std::string& out, size_t at) {
  // The length runs from the nest's own header to the present end of out, so inner nests are
  // closed before outer ones. A nest holding one u32 gets 4 + 8 = 12.
  put_u16_at(out, at, static_cast<uint16_t>(out.size() - at));
}

std::string request(uint16_t family, uint8_t cmd, uint32_t seq, bool dump, std::string_view attrs) {
  struct nlmsghdr nh;
  memset(&nh, 0, sizeof nh);
  // The total covers both headers: with one u32 attribute it is 16 + 4 + 8 = 28.
  nh.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + GENL_HDRLEN + attrs.size());
  nh.nlmsg_type = family;
  // The acknowledgement is what ends a request that is no dump: split_answers reports done on it,
  // and without it exchange would wait until its time ran out.
  nh.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | (dump ? NLM_F_DUMP : 0));
  nh.nlmsg_seq = seq;
  struct genlmsghdr gh;
  memset(&gh, 0, sizeof gh);
  gh.cmd = cmd;
  gh.version = 1;
  std::string msg(reinterpret_cast<const char*>(&nh), sizeof nh);
  msg.resize(NLMSG_HDRLEN, '\0');
  msg.append(reinterpret_cast<const char*>(&gh), sizeof gh);
  msg.resize(NLMSG_HDRLEN + GENL_HDRLEN, '\0');
  msg.append(attrs);
  return msg;
}

std::string family_request(uint32_t seq, const char* name) {
  std::string attrs;
  // The family name is sent with its terminating zero, hence the one byte more than strlen.
  put_attr(attrs, CTRL_ATTR_FAMILY_NAME, std::string_view(name, strlen(name) + 1));
  return request(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, seq, false, attrs);
}

uint16_t family_id(std::string_view attrs) {
  attr t[CTRL_ATTR_FAMILY_ID + 1];
  uint16_t id = 0;
  if (!parse_attrs(attrs, t, CTRL_ATTR_FAMILY_ID) || !get_u16(t[CTRL_ATTR_FAMILY_ID], &id))
    return 0;
  return id;
}

answered split_answers(std::string_view datagram, uint32_t seq, std::vector<std::string>& out,
                       int* error) {
  const char* p = datagram.data();
  size_t left = datagram.size();
  while (left >= NLMSG_HDRLEN) {
    struct nlmsghdr nh;
    memcpy(&nh, p, sizeof nh);
    // Checked before the body is cut out, as the subtraction below would wrap for a length under
    // the header size.
    if (nh.nlmsg_len < NLMSG_HDRLEN || nh.nlmsg_len > left) return answered::bad;
    std::string_view body(p + NLMSG_HDRLEN, nh.nlmsg_len - NLMSG_HDRLEN);
    size_t step = NLMSG_ALIGN(nh.nlmsg_len);
    bool ours = nh.nlmsg_seq == seq;
    if (ours && nh.nlmsg_type == NLMSG_DONE) {
      // A dump that failed on its way ends with the error in place of the count.
      int e = 0;
      // An end message too short to hold a number leaves e at 0 and counts as a normal end.
      if (body.size() >= sizeof e) memcpy(&e, body.data(), sizeof e);
      if (e >= 0) return answered::done;
      if (!is_errno(e)) return answered::bad;
      if (error != nullptr) *error = -e;
      return answered::error;
    }
    if (ours && nh.nlmsg_type == NLMSG_ERROR) {
      int e = 0;
      if (body.size() < sizeof e) return answered::bad;
      memcpy(&e, body.data(), sizeof e);
      if (e == 0) return answered::done;  // the acknowledgement
      if (!is_errno(e)) return answered::bad;
      if (error != nullptr) *error = -e;
      return answered::error;
    }
    // Types below NLMSG_MIN_TYPE are netlink's own control messages, such as a no-op, and carry no
    // generic-netlink header to strip.
    if (ours && nh.nlmsg_type >= NLMSG_MIN_TYPE) {
      if (body.size() < GENL_HDRLEN) return answered::bad;
      out.emplace_back(body.substr(GENL_HDRLEN));
    }
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return answered::more;
}

namespace {

// The monotonic clock keeps a deadline in place when the wall clock is set.
uint64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

int exchange(int fd, std::string_view req, uint32_t seq, std::vector<std::string>& out,
             int timeout_ms) {
  // A timeout of zero or less makes the deadline the present moment: the request is still sent,
  // then the loop fails with ETIMEDOUT.
  const uint64_t deadline = mono_ms() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0);
  struct sockaddr_nl kernel;
  memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = sendto(fd, req.data(), req.size(), 0, reinterpret_cast<struct sockaddr*>(&kernel),
               sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(req.size())) return -1;
  // A dump message holds at most a page or two of attributes; a datagram larger than the buffer
  // is a truncated answer, never read as a whole one.
  std::string buf(64 * 1024, '\0');
  for (;;) {
    // The whole exchange has its time: messages that are passed over (another sender's, another
    // request's) do not make it longer.
    uint64_t now = mono_ms();
    if (now >= deadline) {
      errno = ETIMEDOUT;
      return -1;
    }
    struct pollfd p = {fd, POLLIN, 0};
    // The check above guarantees a positive wait, no longer than timeout_ms, so the cast to int
    // loses nothing and poll never gets a negative, endless timeout.
    int ready = poll(&p, 1, static_cast<int>(deadline - now));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) continue;  // the deadline, told above
    struct sockaddr_nl from;
    socklen_t fromlen = sizeof from;
    // MSG_TRUNC makes the call return the datagram's full length even when the buffer cut it,
    // which the size check below relies on. MSG_DONTWAIT sends a false wake-up back to poll
    // instead of blocking past the deadline.
    n = recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT,
                 reinterpret_cast<struct sockaddr*>(&from), &fromlen);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return -1;
    if (static_cast<size_t>(n) > buf.size()) {
      errno = EMSGSIZE;
      return -1;
    }
    if (from.nl_pid != 0) continue;  // only the kernel answers
    int e = 0;
    // Answers gather in out from one datagram to the next; those appended before a failure stay
    // there, and genl_dump clears them.
    switch (split_answers(std::string_view(buf.data(), static_cast<size_t>(n)), seq, out, &e)) {
      case answered::more:
        continue;
      case answered::done:
        return 0;
      case answered::error:
        errno = e;
        return -1;
      case answered::bad:
        errno = EBADMSG;
        return -1;
    }
  }
}

// Two exchanges share one socket: the first asks the controller for the family's id, the second
// sends the dump to that id. Each step runs only while rc is 0, so a failure falls through to the
// common close.
int genl_dump(const char* family_name, uint8_t cmd, std::string_view attrs,
              std::vector<std::string>& messages) {
  messages.clear();
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  if (fd < 0) return -1;
  struct sockaddr_nl self;
  memset(&self, 0, sizeof self);
  self.nl_family = AF_NETLINK;
  int rc = bind(fd, reinterpret_cast<struct sockaddr*>(&self), sizeof self);
  std::vector<std::string> ctrl;
  // The two requests get different numbers, so a late message of the first is passed over while
  // the second is read. For process 1234 the base is 315904 and the requests carry 315905 and
  // 315906.
  uint32_t seq = static_cast<uint32_t>(getpid()) << 8;
  ++seq;
  // A kernel that never answers must not hold the request for ever.
  if (rc == 0) rc = exchange(fd, family_request(seq, family_name), seq, ctrl, kExchangeMs);
  uint16_t family = rc == 0 && !ctrl.empty() ? family_id(ctrl.front()) : 0;
  if (rc == 0 && family == 0) {
    errno = ENOENT;
    rc = -1;
  }
  if (rc == 0) {
    ++seq;
    rc = exchange(fd, request(family, cmd, seq, true, attrs), seq, messages, kExchangeMs);
  }
  // close may change errno, so the value that explains the failure is kept across it.
  int e = errno;
  ::close(fd);
  errno = e;
  // A dump that broke off half way leaves an empty list, so a caller cannot take part of the
  // answers for the whole.
  if (rc != 0) messages.clear();
  return rc;
}

int dump(int cmd, int ifindex, std::string_view extra, std::vector<std::string>& messages) {
  std::string attrs;
  // An ifindex of 0 or less leaves the attribute out. When present it takes 8 bytes, so the stream
  // in extra still starts on a four-byte bound.
  if (ifindex > 0) put_u32(attrs, ATTR_IFINDEX, static_cast<uint32_t>(ifindex));
  attrs.append(extra);
  return genl_dump("nl80211", static_cast<uint8_t>(cmd), attrs, messages);
}

}  // namespace nl80211
