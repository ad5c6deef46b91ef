// Placeholder until the channel and regulatory verbs of the wireless library land.
#include "core/not_built.h"
#include "platform/wireless/wifi.h"

std::string mac80211_get_caps(const char*, bool, bool, bool, bool, int) { not_built("wireless", "mac80211_get_caps"); return {}; }
std::string mac80211_get_vhtcaps(const char*, bool, bool, bool, bool, bool, bool) { not_built("wireless", "mac80211_get_vhtcaps"); return {}; }
int ieee80211_mhz2ieee(int) { return not_built("wireless", "ieee80211_mhz2ieee") - 2; }
const char* get_channeloffset(const char*, int, int, int*, int*) { not_built("wireless", "get_channeloffset"); return nullptr; }
std::vector<wifi_channel> mac80211_get_channels_simple(const char*, const char*, int, int) { not_built("wireless", "mac80211_get_channels_simple"); return {}; }
bool mac80211autochannel(const char*, int, autochannel_result*) { not_built("wireless", "mac80211autochannel"); return false; }
const char* getIsoName(const char*) { not_built("wireless", "getIsoName"); return nullptr; }
void adjust_regulatory(int) { not_built("wireless", "adjust_regulatory"); }
