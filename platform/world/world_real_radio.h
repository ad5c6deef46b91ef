// The real backend's requests to the radios that need more than a call into the wireless
// library (platform/world/world_real_radio.cpp).
#pragma once

#include <cstddef>

namespace world::real_radio {

// The legacy driver's private request op on the interface (a name the caller has checked) over
// the socket fd, with data (len bytes) for its answer: the number of bytes it answered (at most
// len), or -1 with errno.
int priv80211(int fd, const char* ifname, int op, void* data, size_t len);

}  // namespace world::real_radio
