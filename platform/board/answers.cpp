// What the board family says about itself to the settings defaults (restore_defaults, nvram).
#include "core/utils/board.h"

// The hardware type codes name switch chip families of other board families; an IXP4xx board
// has its Ethernet on the network processor and none of them.
int check_hw_type() { return 0; }

// Only boards whose boot loader starts the image at once need the port priorities switched
// off; RedBoot boards are not among them.
bool check_now_boot() { return false; }

// These boards leave the factory with no per-unit Wi-Fi key in their flash: after a reset the
// radios stay without a secret until the owner sets one.
void setWifiPass() {}
