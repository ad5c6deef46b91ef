// Placeholder until the radio configuration lands.
#include "core/not_built.h"
#include "core/services.h"
#include "wireless/internal.h"

void radio_led(const char*, int) { not_built("wireless", "radio_led"); }
void security_led(const char*, int) { not_built("wireless", "security_led"); }
void configure_wifi() { not_built("configurewifi", "start"); }
std::string format_hwaddr(const char*) { not_built("wireless", "format_hwaddr"); return {}; }
const char* gethtmode(const char*) { not_built("wireless", "gethtmode"); return "NOHT"; }
void setRTS(const char*) { not_built("wireless", "setRTS"); }
void start_configurewifi() { configure_wifi(); }
void start_vifs() { not_built("vifs", "start"); }
void stop_vifs() { not_built("vifs", "stop"); }
