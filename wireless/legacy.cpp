// Placeholder until the legacy-driver radios land.
#include "core/not_built.h"
#include "core/services.h"
#include "wireless/internal.h"

void configure_single_legacy(int) { not_built("wireless", "configure_single_legacy"); }
void set_legacy_macfilter(const char*) { not_built("wireless", "set_legacy_macfilter"); }
