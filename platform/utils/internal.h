// Helpers the utility library's own files share.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "platform/world/world.h"

namespace utils_internal {

// printf-style text of any length.
std::string vformat(const char* fmt, va_list ap);
// Drops the line feeds and carriage returns that end a log line.
void chop_newline(std::string& s);
// Runs argv (a null entry is appended) with the options.
int run_words(std::vector<const char*>& argv, const world::exec_opts& o, int* pid);

}  // namespace utils_internal
