// MD5-crypt for the account hashes in the store. Our own MD5 (RFC 1321): the program links no
// crypto library. Bytes are packed little-endian by hand, so big-endian boards get the same
// hashes.
#include "core/utils/crypt.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Builds MD5-crypt hashes of passwords, starting from an incremental MD5. Input enters through
// update, which hashes each full 64-byte block and holds back the rest; final pads, writes the
// digest and resets the object for reuse. md5_crypt feeds password, salt and earlier digests
// through it in an order the format fixes, so a changed step makes stored hashes stop matching.
// zencrypt draws a random salt and hands it to md5_crypt.
class md5 {
 public:
  md5() { reset(); }
  // bytes_ counts all input since the last reset, so bytes_ % 64 is also the fill of buf_: after
  // 70 bytes, 6 are waiting.
  void update(const void* data, size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    size_t have = static_cast<size_t>(bytes_ % 64);
    bytes_ += len;
    if (have != 0) {
      size_t take = len < 64 - have ? len : 64 - have;
      memcpy(buf_ + have, p, take);
      p += take;
      len -= take;
      // Still short of a block: going on would copy to the start of buf_ and overwrite the bytes
      // that wait there.
      if (have + take < 64) return;
      block(buf_);
    }
    for (; len >= 64; p += 64, len -= 64) block(p);
    memcpy(buf_, p, len);
  }
  void update(std::string_view s) { update(s.data(), s.size()); }
  void final(unsigned char out[16]) {
    // Taken before the padding, because update counts the padding in bytes_ too.
    uint64_t bits = bytes_ * 8;
    static const unsigned char pad[64] = {0x80};
    size_t have = static_cast<size_t>(bytes_ % 64);
    // Pads to 56 bytes in the last block, so that the 8 length bytes complete it: 3 waiting bytes
    // take 53 of padding, 60 take 60 and run into one more block.
    update(pad, have < 56 ? 56 - have : 120 - have);
    unsigned char len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (8 * i));
    update(len, 8);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>(h_[i] >> (8 * j));
    reset();
  }

 private:
  void reset() {
    h_[0] = 0x67452301;
    h_[1] = 0xefcdab89;
    h_[2] = 0x98badcfe;
    h_[3] = 0x10325476;
    bytes_ = 0;
  }
  // c must stay within 1 to 31, as a shift by 32 is undefined; S holds 4 to 23.
  static uint32_t rol(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }
  void block(const unsigned char* p) {
    static const uint32_t K[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    static const int S[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
      m[i] = static_cast<uint32_t>(p[4 * i]) | static_cast<uint32_t>(p[4 * i + 1]) << 8 |
             static_cast<uint32_t>(p[4 * i + 2]) << 16 | static_cast<uint32_t>(p[4 * i + 3]) << 24;
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      uint32_t t = d;
      d = c;
      c = b;
      // S has a row of four shifts for each 16 steps: step 17 uses S[1 * 4 + 1], which is 9.
      b = b + rol(a + f + K[i] + m[g], S[(i / 16) * 4 + i % 4]);
      a = t;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
  }

  uint32_t h_[4];
  uint64_t bytes_;
  unsigned char buf_[64];
};

const char kItoa64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Lowest six bits come first: 64 with n = 2 gives "./".
void to64(std::string& out, uint32_t v, int n) {
  while (n-- > 0) {
    out += kItoa64[v & 0x3f];
    v >>= 6;
  }
}

// Fills buf from the kernel's random source; false when there is none.
bool random_bytes(unsigned char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = getrandom(buf + got, len - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == len) return true;
  // Kernels before 3.17 have no getrandom: the device gives the same bytes.
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Starts over, so bytes from a partial getrandom are overwritten.
  got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == len;
}

}  // namespace

// The salt may be bare or a whole stored hash: "$1$abcdefgh$..." is cut down to "abcdefgh".
// Hashing a password with its stored hash as salt therefore gives that same hash again.
std::string md5_crypt(std::string_view pw, std::string_view salt) {
  static constexpr std::string_view magic = "$1$";
  if (salt.substr(0, magic.size()) == magic) salt.remove_prefix(magic.size());
  salt = salt.substr(0, salt.find('$'));
  if (salt.size() > 8) salt = salt.substr(0, 8);

  unsigned char fin[16];
  md5 alt;
  alt.update(pw);
  alt.update(salt);
  alt.update(pw);
  alt.final(fin);

  md5 ctx;
  ctx.update(pw);
  ctx.update(magic);
  ctx.update(salt);
  // Repeats the first digest over the length of the password: 20 characters take 16 bytes, then 4.
  for (size_t left = pw.size(); left > 0; left -= left > 16 ? 16 : left)
    ctx.update(fin, left > 16 ? 16 : left);
  // The historical quirk: a zero byte for each set bit of the length, else the first character.
  static const unsigned char zero = 0;
  // Length 5 is binary 101, read from the low bit: zero byte, first character, zero byte.
  for (size_t i = pw.size(); i != 0; i >>= 1) {
    if (i & 1)
      ctx.update(&zero, 1);
    else
      ctx.update(pw.data(), 1);
  }
  ctx.final(fin);

  // A thousand rounds, to make guessing slower.
  for (int i = 0; i < 1000; ++i) {
    // Round 0 hashes digest and password; round 1 hashes password, salt, password, digest.
    md5 r;
    if (i & 1)
      r.update(pw);
    else
      r.update(fin, 16);
    if (i % 3) r.update(salt);
    if (i % 7) r.update(pw);
    if (i & 1)
      r.update(fin, 16);
    else
      r.update(pw);
    r.final(fin);
  }

  std::string out(magic);
  out += salt;
  out += '$';
  auto b = [&](int i) { return static_cast<uint32_t>(fin[i]); };
  // The format fixes this byte order, with byte 5 closing the fifth group and byte 11 left alone.
  // Five groups of four characters and one of two make 22.
  to64(out, b(0) << 16 | b(6) << 8 | b(12), 4);
  to64(out, b(1) << 16 | b(7) << 8 | b(13), 4);
  to64(out, b(2) << 16 | b(8) << 8 | b(14), 4);
  to64(out, b(3) << 16 | b(9) << 8 | b(15), 4);
  to64(out, b(4) << 16 | b(10) << 8 | b(5), 4);
  to64(out, b(11), 2);
  return out;
}

// Returns an empty string when no random bytes can be had, so callers must check for it before
// storing the result.
std::string zencrypt(std::string_view password) {
  unsigned char raw[8];
  if (!random_bytes(raw, sizeof raw)) return {};
  // 64 salt characters divide 256 evenly: the low six bits carry no bias.
  char salt[9];
  for (size_t i = 0; i < 8; ++i) salt[i] = kItoa64[raw[i] & 0x3f];
  salt[8] = '\0';
  return md5_crypt(password, salt);
}
