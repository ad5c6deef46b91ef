// What the fuzz targets of the reader and the writer share: a recording world in a scratch
// directory made once per process and removed at exit, the failure report, and a printable
// form of the bytes a report quotes.
#pragma once

#include <ftw.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/world/world_record.h"

namespace fuzz {

// A key of the store and whether its value is a secret; which keys hold secrets is said by the
// targets, not asked of the reader.
struct Key {
  const char* name;
  bool secret;
};

inline std::string& sandbox() {
  static std::string dir;
  return dir;
}

// Reports a broken property as the sanitizers report their findings, and stops the run.
[[noreturn]] inline void fail(const char* target, const std::string& what) {
  std::string text = std::string(target) + ": " + what.substr(0, 400);
  __sanitizer_report_error_summary(text.c_str());
  abort();
}

inline std::string printed(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 80)) {
    char b[8];
    snprintf(b, sizeof b, c < 0x20 || c >= 0x7f ? "\\x%02x" : "%c", c);
    out += b;
  }
  return out;
}

// The recording world of the run, over a fresh scratch root with /tmp and /etc.
inline world::RecordingWorld& make_world(const char* target) {
  std::string tmpl = std::string("/tmp/") + target + "-XXXXXX";
  const char* dir = mkdtemp(tmpl.data());
  if (dir == nullptr) fail(target, "no scratch directory");
  sandbox() = dir;
  atexit([] {
    nftw(
        sandbox().c_str(),
        [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  });
  mkdir((sandbox() + "/tmp").c_str(), 0755);
  mkdir((sandbox() + "/etc").c_str(), 0755);
  auto* w = new world::RecordingWorld(sandbox());
  world::set_world(w);
  return *w;
}

}  // namespace fuzz
