// Small readers of an interface's keys ("<ifname>_<name>") that the steering, switching and
// legacy-radio files share: the key, the operating mode, a signed number.
#pragma once

#include <string>
#include <string_view>

#include "core/nvram.h"
#include "core/settings.h"
#include "core/utils/log.h"

// "<ifname>_<name>".
inline std::string if_key(std::string_view ifname, const char* name) {
  std::string k(ifname);
  k += '_';
  k += name;
  return k;
}

// The key holds exactly this word.
inline bool if_is(std::string_view ifname, const char* name, const char* word) {
  return nvram_match(if_key(ifname, name).c_str(), word);
}

// The operating mode of an interface, "ap" when none is set.
inline std::string if_mode(std::string_view ifname) {
  std::string mode = nvram_safe_get(if_key(ifname, "mode").c_str());
  return mode.empty() ? "ap" : mode;
}

// The value as a decimal number from lo to hi with an optional leading "-" (a signal level in
// dBm, a driver's "automatic" -1); fallback when not given, and when unfit (logged under the tag
// with its key). The settings reader's own numbers have no sign.
inline long long setting_signed(const char* tag, const std::string& key, long long lo, long long hi,
                                long long fallback) {
  std::string_view v = nvram_safe_get(key.c_str());
  if (v.empty()) return fallback;
  bool negative = v[0] == '-';
  long long n = 0;
  if (parse_number(v.substr(negative ? 1 : 0), 0, 1000000000000LL, &n)) {
    if (negative) n = -n;
    if (n >= lo && n <= hi) return n;
  }
  km_loginfo(tag, "%s holds no number from %lld to %lld (\"%s\"): %lld used instead", key.c_str(),
             lo, hi, setting_shown(key, v).c_str(), fallback);
  return fallback;
}
