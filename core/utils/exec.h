// Commands and modules (platform/utils/exec.cpp): argument vectors, background programs, shell
// lines, and the loading of kernel modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Runs an argument vector (null-terminated) and waits; 0 on success. redirect names a file that
// gets the output (">/dev/null" style paths allowed), timeout is in seconds (0: none); with pid
// non-null the program runs in the background and its pid is stored there.
int _evalpid(const char* const* argv, const char* redirect, int timeout, int* pid);
int _log_evalpid(const char* const* argv, const char* redirect, int timeout, int* pid);

namespace utils_detail {
int eval_argv(std::vector<const char*>& argv, int mode);  // mode: 0 plain, 1 silent, 2 logged
template <class... A>
int eval_pack(int mode, const char* prog, A... args) {
  std::vector<const char*> argv{prog, static_cast<const char*>(args)...};
  return eval_argv(argv, mode);
}
}  // namespace utils_detail

// eval_va("insmod", "ipv6"): the words are the argument vector; no terminating null is needed.
template <class... A>
int eval_va(const char* prog, A... args) {
  return utils_detail::eval_pack(0, prog, args...);
}
template <class... A>
int eval_va_silence(const char* prog, A... args) {
  return utils_detail::eval_pack(1, prog, args...);
}
template <class... A>
int log_eval_va(const char* prog, A... args) {
  return utils_detail::eval_pack(2, prog, args...);
}
// A vector of words built at run time.
int eval_words(const std::vector<std::string>& words, bool silent = false);

// Shell lines. A value from the settings or from a peer enters one only through shell_quote
// (core/conf.h).
int sysprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int km_system(const char* command);

// Load / unload each module of a space-separated list, in order. The result is that of the last.
int insmod(const char* list);
int rmmod(const char* list);
// Loads one module with parameters ("mtddev=3"); they are passed as separate arguments.
int insmod_params(const char* module, const std::vector<std::string>& params);
