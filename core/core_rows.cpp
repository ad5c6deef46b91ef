// Rows that are part of the core and do nothing: the radios of this board need no separate
// configuration step and no access-point daemon on the WAN side.
#include "core/services.h"

void start_hostapdwan() {}
void start_wlconf() {}
void stop_wlconf() {}
