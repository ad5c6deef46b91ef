// The store fuzz target's input: up to three store files (the live store, the flash copy and
// the copy before it) and a script of operations.
//
//   flags   bit 0-2: the live store, flash copy, previous copy is there; bit 3-5: its checks are
//           recomputed after it is read (damage in the layout that no checksum catches); bit 6:
//           the live store is padded with zeros to the size its header gives (so that an input
//           need not carry an empty log area)
//   then, for each file that is there: its length (16 bits, little-endian) and its bytes
//   the rest: the script
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_store {

enum { kLive, kFlash, kPrev, kFiles };

struct Input {
  bool has[kFiles] = {};
  bool seal[kFiles] = {};
  bool extend_live = false;
  std::string file[kFiles];
  std::string script;
};

inline Input decode(const uint8_t* d, size_t n) {
  Input in;
  if (n == 0) return in;
  uint8_t flags = d[0];
  size_t at = 1;
  for (int f = 0; f < kFiles; ++f) {
    in.has[f] = (flags >> f) & 1;
    in.seal[f] = (flags >> (3 + f)) & 1;
    if (!in.has[f]) continue;
    size_t len = 0;
    if (at + 2 <= n) len = d[at] | static_cast<size_t>(d[at + 1]) << 8;
    at = at + 2 <= n ? at + 2 : n;
    if (len > n - at) len = n - at;
    in.file[f].assign(reinterpret_cast<const char*>(d + at), len);
    at += len;
  }
  in.extend_live = (flags >> 6) & 1;
  in.script.assign(reinterpret_cast<const char*>(d + at), n - at);
  return in;
}

inline std::string encode(const Input& in) {
  std::string out(1, '\0');
  for (int f = 0; f < kFiles; ++f) {
    if (!in.has[f]) continue;
    out[0] = static_cast<char>(out[0] | 1 << f | (in.seal[f] ? 1 << (3 + f) : 0));
    size_t len = in.file[f].size() < 0xffff ? in.file[f].size() : 0xffff;
    out += static_cast<char>(len & 0xff);
    out += static_cast<char>(len >> 8);
    out.append(in.file[f], 0, len);
  }
  if (in.extend_live) out[0] = static_cast<char>(out[0] | 1 << 6);
  return out + in.script;
}

}  // namespace fuzz_store
