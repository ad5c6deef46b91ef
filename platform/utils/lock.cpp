// File locks over flock(2). The lock file is a real file under the world's root in both
// backends, so a dry run takes turns with a real one on the same sandbox; the wait between
// tries goes through the world's clock, which the recording backend only advances.
#include "core/utils/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/world/world.h"

namespace {
constexpr unsigned kRetryMs = 20;
}

int file_lock(const char* path, unsigned wait_ms) {
  world::World& w = world::get();
  std::string host = w.host_path(path);
  int fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const uint64_t deadline = w.now_ms() + wait_ms;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (w.now_ms() >= deadline) break;
    w.sleep_ms(kRetryMs);
  }
  ::close(fd);
  return -1;
}

void file_unlock(int handle) {
  if (handle < 0) return;
  ::flock(handle, LOCK_UN);
  ::close(handle);
}
