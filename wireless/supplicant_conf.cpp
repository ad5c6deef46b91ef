// Placeholder until the station files land.
#include "core/not_built.h"
#include "core/services.h"
#include "wireless/internal.h"

bool write_supplicant_conf(const char*, bool) { not_built("wireless", "write_supplicant_conf"); return false; }
void write_legacy_supplicant(const char*, const char*) { not_built("wireless", "write_legacy_supplicant"); }
int supplicant_main(int, char**) { return not_built("supplicant", "main"); }
