// What the board family says about itself to the settings defaults (restore_defaults, nvram).
#include <cstdio>

#include "core/nvram.h"
#include "core/utils.h"

// The hardware type codes name switch chip families of other board families; an IXP4xx board
// has its Ethernet on the network processor and none of them.
int check_hw_type() { return 0; }

// Only boards whose boot loader starts the image at once need the port priorities switched
// off; RedBoot boards are not among them.
bool check_now_boot() { return false; }

// These boards leave the factory with no per-unit Wi-Fi key in their flash: after a reset the
// radios stay without a secret until the owner sets one.
void setWifiPass() {}

// A WDS link's security entry of a radio: peer and key material, "wl<unit>_wds<which>".
void del_wds_wsec(int unit, int which) {
  char key[32];
  snprintf(key, sizeof key, "wl%d_wds%d", unit, which);
  nvram_unset(key);
}
