// The radio header of an access-point file and the channel it chooses (hostapd_channel.cpp),
// for the section writer (hostapd_conf.cpp).
#pragma once

#include <string>

#include "core/conf.h"

// The channel a header chose, and the VHT capabilities at its width.
struct hostapd_channel {
  int width = 20;    // 5, 10, 20, 40, 80, 160; 8080 for 80+80
  int freq = 0;      // control channel, MHz
  int freq2 = 0;     // centre of the second segment of an 80+80 channel
  int sideband = 0;  // direction from the control channel to the centre (+1, -1)
  int steps = 6;     // distance to the centre in 5 MHz steps
  std::string vhtcaps;
};

// The radio's VHT capability text at that width, with its guard-interval and beam-forming
// settings.
std::string hostapd_vhtcaps(const char* radio, int width);
// Writes the header of the radio's file: driver, queues, country, HT and VHT, rates, channel,
// beacon and airtime, and an empty line. vif_fresh: the file opens with a vif's section (the
// radio itself is a client).
void write_hostapd_header(conf_file& f, const char* radio, bool vif_fresh, hostapd_channel& ch);
// vht_oper_chwidth and the centres of the channel's segments (as channel numbers).
void write_vht_oper(conf_file& f, const hostapd_channel& ch);
// The two-letter country of every radio: wlan0_regdomain's, "DE" for a name the table lacks.
const char* hostapd_country();
// A number that may be negative ("-128"), from lo to hi; fallback when not given, and when
// unfit (logged).
long long signed_setting(const char* tag, const std::string& key, long long lo, long long hi,
                         long long fallback);
