// Placeholder until the access-point files land.
#include "core/not_built.h"
#include "core/services.h"
#include "wireless/internal.h"

bool write_hostapd_conf(const char*, bool, int) {
  not_built("wireless", "write_hostapd_conf");
  return false;
}
int vhtcaps_main(int, char**) { return not_built("vhtcaps", "main"); }
