// Bytes of what networks announce, for the tests of the element decoder and the site survey:
// hex pairs, elements, and the legacy driver's result entries.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace survey_test {

// Bytes from hex pairs ("2d 1a ef"), blanks ignored.
inline std::string hex(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
    p += 2;
  }
  return out;
}

// An element: id, length, body.
inline std::string ie(int id, const std::string& body) {
  return std::string(1, static_cast<char>(id)) + static_cast<char>(body.size()) + body;
}

// A legacy driver's result entry: the 64-byte fixed part in this machine's byte order (length,
// frequency, noise -95 dBm, signal -55 dBm, capability 0x0431, BSSID 00:15:6d:aa:bb:cc, rate
// class 12, active 2000 ms, busy 500 ms), then the name and the elements. len, when given, is
// the length the entry claims.
inline std::string legacy_entry(uint16_t freq, const std::string& name, const std::string& ies,
                                int len = -1) {
  std::string e(64, '\0');
  uint16_t total = static_cast<uint16_t>(len >= 0 ? len : 64 + name.size() + ies.size());
  uint16_t cap = 0x0431;
  uint64_t active = 2000, busy = 500;
  memcpy(&e[0], &total, 2);
  memcpy(&e[2], &freq, 2);
  e[6] = static_cast<char>(161);  // noise -95
  e[7] = 40;                      // signal -55
  memcpy(&e[10], &cap, 2);
  memcpy(&e[13], "\x00\x15\x6d\xaa\xbb\xcc", 6);
  e[19] = 12;
  e[35] = static_cast<char>(name.size());
  e[36] = static_cast<char>(ies.size());
  memcpy(&e[48], &active, 8);
  memcpy(&e[56], &busy, 8);
  return e + name + ies;
}

}  // namespace survey_test
