// Placeholder until the driver loading lands.
#include "core/not_built.h"
#include "core/services.h"
#include "wireless/internal.h"

void start_wifi_drivers() { not_built("wifi_drivers", "start"); }
int count_new_phys() { return not_built("wireless", "count_new_phys") - 1; }
