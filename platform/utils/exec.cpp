// Commands: argument vectors, background programs, shell lines and their one quoting helper;
// modules, which are loaded by running a command.
#include "core/utils/exec.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/utils/lists.h"
#include "core/utils/log.h"
#include "platform/utils/internal.h"
#include "platform/world/world.h"

namespace utils_internal {

// Turns argument vectors, word lists and format strings into commands for the world to run.
// Argument vectors go to its run, either directly or through run_words, which adds the closing
// null; sysprintf and km_system pass a whole line to its shell instead. Output and background
// handling travel in exec_opts, and vformat builds the formatted text.
std::string vformat(const char* fmt, va_list ap) {
  char small[512];
  va_list copy;
  // The first pass uses up a copy, since ap is needed again when the text does not fit.
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the terminator: 511 characters still fit in small, 512 take the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

void chop_newline(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

int run_words(std::vector<const char*>& argv, const world::exec_opts& o, int* pid) {
  // The null stays in the caller's vector, so each run needs a freshly built one.
  argv.push_back(nullptr);
  return world::get().run(argv.data(), o, pid);
}

}  // namespace utils_internal

using utils_internal::run_words;
using utils_internal::vformat;

// A leading '>' in redirect is optional: ">/tmp/x" and "/tmp/x" name the same file. A non-null pid
// is also what asks for a background run.
int _evalpid(const char* const* argv, const char* redirect, int timeout, int* pid) {
  world::exec_opts o;
  if (redirect != nullptr) {
    const char* path = redirect[0] == '>' ? redirect + 1 : redirect;
    if (strcmp(path, "/dev/null") == 0)
      o.silent = true;
    else
      o.redirect = path;
  }
  o.timeout = timeout;
  o.background = pid != nullptr;
  return world::get().run(argv, o, pid);
}

int _log_evalpid(const char* const* argv, const char* redirect, int timeout, int* pid) {
  std::string line;
  for (const char* const* a = argv; a != nullptr && *a != nullptr; ++a) {
    if (!line.empty()) line += ' ';
    line += *a;
  }
  km_loginfo("service", "starting %s", line.c_str());
  return _evalpid(argv, redirect, timeout, pid);
}

namespace utils_detail {
// Mode 1 silences the command, mode 2 logs it first, and other values do neither. The log line is
// built before run_words adds its null, which would otherwise show as a trailing space.
int eval_argv(std::vector<const char*>& argv, int mode) {
  world::exec_opts o;
  o.silent = mode == 1;
  if (mode == 2) {
    std::string line;
    for (const char* a : argv) {
      if (!line.empty()) line += ' ';
      line += a ? a : "";
    }
    km_loginfo("service", "starting %s", line.c_str());
  }
  return run_words(argv, o, nullptr);
}
}  // namespace utils_detail

int eval_words(const std::vector<std::string>& words, bool silent) {
  if (words.empty()) return -1;
  std::vector<const char*> argv;
  argv.reserve(words.size() + 1);
  // These pointers borrow from words, which must stay unchanged until the run returns.
  for (const std::string& w : words) argv.push_back(w.c_str());
  world::exec_opts o;
  o.silent = silent;
  return run_words(argv, o, nullptr);
}

int sysprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = vformat(fmt, ap);
  va_end(ap);
  return world::get().shell(line.c_str());
}

int km_system(const char* command) { return world::get().shell(command); }

namespace {
// Runs the tool once per word and returns the result of the last run, or 0 for a null or empty
// list.
int modules(const char* tool, const char* list) {
  int rc = 0;
  for (std::string_view w : words(list ? list : "")) {
    // A view into the list has no terminator of its own, so the name is copied to get one.
    std::string name(w);
    std::vector<const char*> argv{tool, name.c_str()};
    world::exec_opts o;
    o.silent = true;
    rc = run_words(argv, o, nullptr);
  }
  return rc;
}
}  // namespace

int insmod(const char* list) { return modules("insmod", list); }
int rmmod(const char* list) { return modules("rmmod", list); }

int insmod_params(const char* module, const std::vector<std::string>& params) {
  std::vector<const char*> argv{"insmod", module};
  for (const std::string& p : params) argv.push_back(p.c_str());
  world::exec_opts o;
  o.silent = true;
  return run_words(argv, o, nullptr);
}
