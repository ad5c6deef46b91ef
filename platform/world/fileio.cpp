/*
 * Writes whole buffers to a descriptor in a loop and creates directory chains by recursing on the
 * parent first, both answering 0 or -1.
 */
#include "platform/world/fileio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int make_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) return 0;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : -1;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && make_dirs(path.substr(0, slash), 0755) != 0)
    return -1;
  // EEXIST counts as success, since another process may create the directory between the stat and
  // this call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return -1;
  return 0;
}

}  // namespace platform
