// Placeholder until the daemon supervision lands.
#include "core/not_built.h"
#include "core/services.h"
#include "wireless/internal.h"

void start_hostapd(const std::vector<std::string>&, const char*) { not_built("wireless", "start_hostapd"); }
void deconfigure_wifi() { not_built("deconfigurewifi", "start"); }
void delete_ath9k_devices(const char*) { not_built("wireless", "delete_ath9k_devices"); }
void start_deconfigurewifi() { deconfigure_wifi(); }
void start_checkhostapd() { not_built("checkhostapd", "start"); }
void start_restarthostapd() { not_built("restarthostapd", "start"); }
void start_restarthostapd_ifneeded() { not_built("restarthostapd_ifneeded", "start"); }
