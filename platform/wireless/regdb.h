// The rules of a country in the kernel's regulatory database (platform/wireless/regdb.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/wireless/phy_info.h"

namespace wifi {

struct reg_rule {
  uint32_t start_khz = 0, end_khz = 0;
  uint32_t max_bw_khz = 0;  // the widest channel the rule allows
  int max_dbm = 0;          // EIRP
  bool no_ir = false;
  bool dfs = false;
  // The widest channel is the whole span of this rule and the rules it touches (AUTO-BW): two
  // rules of 80 MHz at most that meet allow a 160 MHz channel across them.
  bool auto_bw = false;
};

// The rules of the country alpha2 in the database's text db; false when the file is no
// database of the version we read, or the country is not in it.
bool regdb_rules(const std::string& db, const char* alpha2, std::vector<reg_rule>& rules);

// The phy's channels as the country's rules would have them, as the kernel applies them: a
// channel is allowed when one rule holds all of its 20 MHz, or else when the rules that hold the
// channels 20 MHz below and above it touch and together hold it (then with the flags of both
// and the lower power). A channel's bandwidth flags follow the widest channel its rule allows
// (the narrower of two rules). False when the database or the country cannot be read.
bool for_country(const phy_info& phy, const char* alpha2, phy_info& out);

}  // namespace wifi
