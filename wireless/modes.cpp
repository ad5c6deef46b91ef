// The radios' operating modes as other subsystems ask for them, and the WDS links' security
// entries.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/nvram.h"
#include "core/utils.h"
#include "wireless/wireless.h"

namespace {

// The radio interface whose mode is one of modes, or nullptr.
const char* radio_in_mode(const char* const* modes) {
  static char name[16];
  int radios = getdevicecount();
  for (int i = 0; i < radios && i < 16; ++i) {
    const char* mode = nvram_nget("wlan%d_mode", i);
    for (const char* const* m = modes; *m != nullptr; ++m) {
      if (strcmp(mode, *m) != 0) continue;
      snprintf(name, sizeof name, "wlan%d", i);
      return name;
    }
  }
  return nullptr;
}

}  // namespace

const char* getSTA() {
  static const char* const modes[] = {"sta", "wdssta", "wdssta_mtik", "apsta", nullptr};
  return radio_in_mode(modes);
}

const char* getWET() {
  static const char* const modes[] = {"wet", "apstawet", nullptr};
  return radio_in_mode(modes);
}

const char* get_wdev() { return "wlan0"; }

int get_wl_instance(const char* ifname) {
  if (ifname == nullptr) return -1;
  const char* p = strncmp(ifname, "wlan", 4) == 0 ? ifname + 4
                  : strncmp(ifname, "wl", 2) == 0 ? ifname + 2
                                                  : nullptr;
  if (p == nullptr || *p < '0' || *p > '9') return -1;
  return atoi(p);
}

void del_wds_wsec(int unit, int which) {
  char key[32];
  snprintf(key, sizeof key, "wl%d_wds%d", unit, which);
  nvram_unset(key);
}
