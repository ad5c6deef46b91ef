#include "core/nvram_cli.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/nvram.h"

namespace {

int usage() {
  fputs("usage: nvram get KEY | set KEY=VALUE | unset KEY | show [-0] | commit\n", stderr);
  return 1;
}

unsigned g_read_errors = 0;  // before the command

// A read that found the store unreadable answered as if it were empty: the command fails.
int read_status(int rc) { return nvram_engine::read_errors() != g_read_errors ? 1 : rc; }

int put(std::string_view s) { return fwrite(s.data(), 1, s.size(), stdout) == s.size() ? 0 : 1; }

}  // namespace

int nvram_cli(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* verb = argv[1];
  g_read_errors = nvram_engine::read_errors();
  if (strcmp(verb, "get") == 0 && argc == 3) {
    const char* v = nvram_get(argv[2]);
    if (v == nullptr) return read_status(0);
    put(v);
    return read_status(put("\n"));
  }
  if (strcmp(verb, "set") == 0 && argc == 3) {
    const char* eq = strchr(argv[2], '=');
    if (eq == nullptr) {
      fprintf(stderr, "nvram set: expected KEY=VALUE, got %s\n", argv[2]);
      return 1;
    }
    std::string key(argv[2], static_cast<size_t>(eq - argv[2]));
    // nvram_set explains what is wrong with a key it refuses.
    return nvram_set(key.c_str(), eq + 1) == 0 ? 0 : 1;
  }
  if (strcmp(verb, "unset") == 0 && argc == 3) return nvram_safe_unset(argv[2]) == 0 ? 0 : 1;
  // Values are printed as they are, so a value with a line feed spans lines; -0 ends each
  // entry with a NUL instead, which no value holds: the form to split or count entries by.
  bool nul = argc == 3 && strcmp(argv[2], "-0") == 0;
  if (strcmp(verb, "show") == 0 && (argc == 2 || nul)) {
    int rc = 0;
    const std::string_view end = nul ? std::string_view("\0", 1) : "\n";
    nvram_foreach([&rc, end](std::string_view k, std::string_view v) {
      rc |= put(k);
      rc |= put("=");
      rc |= put(v);
      rc |= put(end);
    });
    return read_status(rc);
  }
  if (strcmp(verb, "commit") == 0 && argc == 2) {
    if (nvram_commit() != 0) {
      fputs("nvram commit: the flash copy could not be written\n", stderr);
      return 1;
    }
    return 0;
  }
  fprintf(stderr, "nvram: unknown command %s\n", verb);
  return usage();
}
