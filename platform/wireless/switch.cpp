// Placeholder until radio switching lands.
#include "core/not_built.h"
#include "platform/wireless/wifi.h"

int getassoclist(const char*, std::vector<std::string>&) { return not_built("wireless", "getassoclist") - 2; }
int getWifiInfo(const char*, int) { not_built("wireless", "getWifiInfo"); return 0; }
void radio_off(int) { not_built("wireless", "radio_off"); }
void radio_on(int) { not_built("wireless", "radio_on"); }
