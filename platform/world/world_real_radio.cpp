// The real backend's private requests of the legacy radio driver, through the wireless
// extensions' request block.
#include "platform/world/world_real_radio.h"

#include <net/if.h>
#include <sys/ioctl.h>
// After net/if.h, whose definitions keep linux/if.h's out.
#include <linux/wireless.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace world::real_radio {

// The legacy driver's private requests take their buffer through the wireless-extensions
// request: inline when it fits the request itself, by pointer otherwise; the driver sets the
// length it answered.
int priv80211(int fd, const char* ifname, int op, void* data, size_t len) {
  if (data == nullptr || len > 0xffff) {
    errno = EINVAL;
    return -1;
  }
  struct iwreq iwr;
  memset(&iwr, 0, sizeof iwr);
  strncpy(iwr.ifr_name, ifname, IFNAMSIZ - 1);
  if (len < IFNAMSIZ) {
    memcpy(iwr.u.name, data, len);
  } else {
    iwr.u.data.pointer = data;
    iwr.u.data.length = static_cast<uint16_t>(len);
  }
  if (ioctl(fd, static_cast<unsigned long>(op), &iwr) < 0) return -1;
  if (len < IFNAMSIZ) {
    memcpy(data, iwr.u.name, len);
    return static_cast<int>(len);
  }
  return std::min<int>(iwr.u.data.length, static_cast<int>(len));
}

}  // namespace world::real_radio
