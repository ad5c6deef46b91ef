// The regulatory database the kernel loads (/lib/firmware/regulatory.db, from wireless-regdb):
// the rules of a country, to tell a radio's channels in a country other than the domain in
// force. The file is big-endian: a header ("RGDB", version), a list of countries ending in an
// entry without rules, each pointing (in units of four bytes) at its collection of rules.
#include "platform/wireless/regdb.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/world/world.h"

namespace wifi {

namespace {

constexpr const char* kRegdb = "/lib/firmware/regulatory.db";
constexpr unsigned kNoIr = 0x08, kDfs = 0x04, kAutoBw = 0x10;

unsigned be16(const std::string& d, size_t at) {
  return static_cast<unsigned>(static_cast<unsigned char>(d[at])) << 8 |
         static_cast<unsigned char>(d[at + 1]);
}
uint32_t be32(const std::string& d, size_t at) {
  return static_cast<uint32_t>(be16(d, at)) << 16 | be16(d, at + 2);
}

// The rule that holds the 20 MHz channel centred at freq (MHz), nullptr when none does.
const reg_rule* rule_for(const std::vector<reg_rule>& rules, int freq) {
  uint32_t lo = static_cast<uint32_t>(freq - 10) * 1000, hi = lo + 20000;
  for (const reg_rule& r : rules)
    if (r.start_khz <= lo && hi <= r.end_khz) return &r;
  return nullptr;
}

// The widest channel a rule allows, in kHz. An AUTO-BW rule allows the span of the run of rules
// it belongs to, the neighbours in the list that meet or overlap it, as the kernel counts it.
uint32_t rule_bandwidth(const std::vector<reg_rule>& rules, const reg_rule& r) {
  if (!r.auto_bw) return r.max_bw_khz;
  size_t at = static_cast<size_t>(&r - rules.data());
  size_t first = at, last = at;
  while (first > 0 && rules[first - 1].end_khz >= rules[first].start_khz) --first;
  while (last + 1 < rules.size() && rules[last + 1].start_khz <= rules[last].end_khz) ++last;
  return rules[last].end_khz - rules[first].start_khz;
}

// The bandwidth flags of a channel whose rules allow at most bw_khz.
void set_bandwidth(phy_channel& c, uint32_t bw_khz) {
  c.no_ht40_minus = c.no_ht40_plus = bw_khz < 40000;
  c.no_80 = bw_khz < 80000;
  c.no_160 = bw_khz < 160000;
}

}  // namespace

bool regdb_rules(const std::string& db, const char* alpha2, std::vector<reg_rule>& rules) {
  rules.clear();
  if (db.size() < 8 || db.compare(0, 4, "RGDB") != 0 || be32(db, 4) != 20) return false;
  for (size_t at = 8; at + 4 <= db.size(); at += 4) {
    size_t coll = static_cast<size_t>(be16(db, at + 2)) << 2;
    if (coll == 0) break;
    if (db[at] != alpha2[0] || db[at + 1] != alpha2[1]) continue;
    if (coll + 4 > db.size()) return false;
    unsigned len = static_cast<unsigned char>(db[coll]);
    unsigned n = static_cast<unsigned char>(db[coll + 1]);
    size_t ptrs = coll + ((len + 1) & ~1u);
    if (ptrs + 2 * n > db.size()) return false;
    for (unsigned i = 0; i < n; ++i) {
      size_t r = static_cast<size_t>(be16(db, ptrs + 2 * i)) << 2;
      if (r + 16 > db.size() || static_cast<unsigned char>(db[r]) < 16) return false;
      unsigned flags = static_cast<unsigned char>(db[r + 1]);
      reg_rule rule;
      rule.max_dbm = static_cast<int>(be16(db, r + 2)) / 100;
      rule.start_khz = be32(db, r + 4);
      rule.end_khz = be32(db, r + 8);
      rule.max_bw_khz = be32(db, r + 12);
      rule.no_ir = flags & kNoIr;
      rule.dfs = flags & kDfs;
      rule.auto_bw = flags & kAutoBw;
      rules.push_back(rule);
    }
    return true;
  }
  return false;
}

bool for_country(const phy_info& phy, const char* alpha2, phy_info& out) {
  std::string db;
  std::vector<reg_rule> rules;
  if (alpha2 == nullptr || alpha2[0] == '\0' || alpha2[1] == '\0' ||
      !world::get().read_file(kRegdb, db) || !regdb_rules(db, alpha2, rules))
    return false;
  out = phy;
  for (phy_channel& c : out.channels) {
    const reg_rule* r = rule_for(rules, c.freq);
    c.disabled = false;
    if (r != nullptr) {
      c.no_ir = r->no_ir, c.radar = r->dfs, c.max_dbm = r->max_dbm;
      set_bandwidth(c, rule_bandwidth(rules, *r));
      continue;
    }
    const reg_rule* below = rule_for(rules, c.freq - 20);
    const reg_rule* above = rule_for(rules, c.freq + 20);
    uint32_t lo = static_cast<uint32_t>(c.freq - 10) * 1000, hi = lo + 20000;
    if (below != nullptr && above != nullptr && below->end_khz == above->start_khz &&
        below->start_khz <= lo && hi <= above->end_khz) {
      c.no_ir = below->no_ir || above->no_ir;
      c.radar = below->dfs || above->dfs;
      c.max_dbm = std::min(below->max_dbm, above->max_dbm);
      set_bandwidth(c, std::min(rule_bandwidth(rules, *below), rule_bandwidth(rules, *above)));
      continue;
    }
    c.disabled = true;
    c.no_ir = c.radar = false;
    c.max_dbm = 0;
    set_bandwidth(c, 0);
  }
  // As the kernel does: no 40 MHz toward a neighbour that is missing, off, or held to 20 MHz.
  auto narrow = [&](int freq) {
    const phy_channel* n = out.channel(freq);
    return n == nullptr || n->disabled || (n->no_ht40_minus && n->no_ht40_plus);
  };
  std::vector<bool> below, above;
  for (const phy_channel& c : out.channels) {
    below.push_back(narrow(c.freq - 20));
    above.push_back(narrow(c.freq + 20));
  }
  for (size_t i = 0; i < out.channels.size(); ++i) {
    out.channels[i].no_ht40_minus = out.channels[i].no_ht40_minus || below[i];
    out.channels[i].no_ht40_plus = out.channels[i].no_ht40_plus || above[i];
  }
  return true;
}

}  // namespace wifi
