// Placeholder until the wireless library lands.
#include "core/not_built.h"
#include "platform/wireless/wifi.h"

int get_ath9k_phy_idx(int) { return not_built("wireless", "get_ath9k_phy_idx") - 2; }
int wifi_radio_of(const char*) { return not_built("wireless", "wifi_radio_of") - 2; }
bool is_mac80211(const char*) { not_built("wireless", "is_mac80211"); return false; }
bool is_ath5k(const char*) { not_built("wireless", "is_ath5k"); return false; }
bool is_ath9k(const char*) { not_built("wireless", "is_ath9k"); return false; }
void invalidate_channelcache() { not_built("wireless", "invalidate_channelcache"); }
int wl_hwaddr(const char*, unsigned char*) { return not_built("wireless", "wl_hwaddr") - 2; }
bool has_2ghz(const char*) { not_built("wireless", "has_2ghz"); return false; }
bool has_5ghz(const char*) { not_built("wireless", "has_5ghz"); return false; }
bool has_6ghz(const char*) { not_built("wireless", "has_6ghz"); return false; }
bool has_ac(const char*) { not_built("wireless", "has_ac"); return false; }
bool has_ax(const char*) { not_built("wireless", "has_ax"); return false; }
bool has_qam256(const char*) { not_built("wireless", "has_qam256"); return false; }
bool has_uapsd(const char*) { not_built("wireless", "has_uapsd"); return false; }
bool has_beacon_limit(const char*) { not_built("wireless", "has_beacon_limit"); return false; }
bool has_static_smps(const char*) { not_built("wireless", "has_static_smps"); return false; }
bool has_dynamic_smps(const char*) { not_built("wireless", "has_dynamic_smps"); return false; }
bool has_airtime_fairness(const char*) { not_built("wireless", "has_airtime_fairness"); return false; }
bool issuperchannel() { not_built("wireless", "issuperchannel"); return false; }
std::string mac80211_get_caps(const char*, bool, bool, bool, bool, int) { not_built("wireless", "mac80211_get_caps"); return {}; }
std::string mac80211_get_vhtcaps(const char*, bool, bool, bool, bool, bool, bool) { not_built("wireless", "mac80211_get_vhtcaps"); return {}; }
int mac80211_get_avail_tx_antenna(const char*) { return not_built("wireless", "mac80211_get_avail_tx_antenna") - 2; }
int mac80211_get_avail_rx_antenna(const char*) { return not_built("wireless", "mac80211_get_avail_rx_antenna") - 2; }
int mac80211_set_antennas(const char*, int, int) { return not_built("wireless", "mac80211_set_antennas") - 2; }
int ieee80211_mhz2ieee(int) { return not_built("wireless", "ieee80211_mhz2ieee") - 2; }
const char* get_channeloffset(const char*, int, int, int*, int*) { not_built("wireless", "get_channeloffset"); return nullptr; }
std::vector<wifi_channel> mac80211_get_channels_simple(const char*, const char*, int, int) { not_built("wireless", "mac80211_get_channels_simple"); return {}; }
bool mac80211autochannel(const char*, int, autochannel_result*) { not_built("wireless", "mac80211autochannel"); return false; }
const char* getIsoName(const char*) { not_built("wireless", "getIsoName"); return nullptr; }
void adjust_regulatory(int) { not_built("wireless", "adjust_regulatory"); }
