// Small file helpers shared by the platform's own file I/O (the world's file calls and the
// settings store). Host paths; no tracing.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Writes all n bytes, going on after short writes and signals. 0, or -1 with errno.
int write_all(int fd, const char* p, size_t n);
// Creates path and every missing parent (parents 0755); an existing directory is fine.
int make_dirs(const std::string& path, unsigned mode = 0755);

}  // namespace platform
