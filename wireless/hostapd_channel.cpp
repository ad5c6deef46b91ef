// The radio header of an access-point file: driver and queues, country, the HT and VHT lines of
// the chosen channel and width, the rates by cell density, channel, beacon and airtime.
#include "wireless/hostapd_channel.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/wireless/wifi.h"
#include "wireless/internal.h"
#include "wireless/radio_pass.h"

namespace {

constexpr const char* kTag = "hostapd";
constexpr int kFirst6ghz = 5950;  // MHz

// The fixed queue parameters of every radio.
constexpr const char* kQueues[] = {
    "wmm_ac_bk_cwmin=4",         "wmm_ac_bk_cwmax=10",      "wmm_ac_bk_aifs=7",
    "wmm_ac_bk_txop_limit=0",    "wmm_ac_bk_acm=0",         "wmm_ac_be_aifs=3",
    "wmm_ac_be_cwmin=4",         "wmm_ac_be_cwmax=10",      "wmm_ac_be_acm=0",
    "wmm_ac_vi_aifs=2",          "wmm_ac_vi_cwmin=3",       "wmm_ac_vi_cwmax=4",
    "wmm_ac_vi_txop_limit=94",   "wmm_ac_vi_acm=0",         "wmm_ac_vo_aifs=2",
    "wmm_ac_vo_cwmin=2",         "wmm_ac_vo_cwmax=3",       "wmm_ac_vo_txop_limit=47",
    "wmm_ac_vo_acm=0",           "tx_queue_data3_aifs=7",   "tx_queue_data3_cwmin=15",
    "tx_queue_data3_cwmax=1023", "tx_queue_data3_burst=0",  "tx_queue_data2_aifs=3",
    "tx_queue_data2_cwmin=15",   "tx_queue_data2_cwmax=63", "tx_queue_data1_aifs=1",
    "tx_queue_data1_cwmin=7",    "tx_queue_data1_cwmax=15", "tx_queue_data1_burst=3.0",
    "tx_queue_data0_aifs=1",     "tx_queue_data0_cwmin=3",  "tx_queue_data0_cwmax=7",
    "tx_queue_data0_burst=1.5",
};

// Net modes that use HT.
bool ht_net_mode(std::string_view m) {
  return mode_is(m, {"ng-only", "na-only", "n2-only", "n5-only", "ac-only", "ax-only", "ax6-only",
                     "ax5-only", "axg-only", "acn-mixed", "xacn-mixed", "mixed"});
}
// Net modes with VHT on 5 GHz (and the ones "ieee80211ac=0" leaves alone).
bool vht_net_mode(std::string_view m) {
  return mode_is(
      m, {"mixed", "ac-only", "acn-mixed", "ax-only", "ax6-only", "ax5-only", "xacn-mixed"});
}
// Net modes whose stations all take LDPC.
bool ldpc_net_mode(std::string_view m) {
  return mode_is(m, {"mixed", "ac-only", "acn-mixed", "axg-only", "xacn-mixed", "ax-only",
                     "ax6-only", "ax5-only"});
}

std::string value(const char* fmt, const char* ifname) {
  return setting_line(kTag, nkey(fmt, ifname));
}
bool is_one(const char* fmt, const char* ifname, bool fallback) {
  const char* v = nvram_safe_get(nkey(fmt, ifname).c_str());
  return *v == '\0' ? fallback : strcmp(v, "1") == 0;
}

// The HT mode word of the configured channel F at width W (the wide channel's side and distance
// into ch); "HT20" when the net mode has no HT or the radio runs WEP; nullptr when the radio's
// domain has no wide channel there.
const char* configured_ht(const char* radio, bool ht, int W, int F, hostapd_channel& ch) {
  if (!ht) return "HT20";
  if (W == 80 || W == 160 || W == 8080)
    return get_channeloffset(radio, F, W, &ch.sideband, &ch.steps);
  if (W == 40) return get_channeloffset(radio, F, 40, &ch.sideband, nullptr);
  return "HT20";
}

// The fixed 5 GHz channel a radio takes when no channel is known: 5500 MHz, wide to the width.
const char* fixed_5ghz(int W, hostapd_channel& ch) {
  ch.freq = 5500;
  if (W == 80 || W == 8080) {
    ch.sideband = 1, ch.steps = 6, ch.freq2 = 5775;
    return "HT40+";
  }
  if (W == 160) {
    ch.sideband = 1, ch.steps = 14;
    return "HT40+";
  }
  if (W == 40) {
    ch.sideband = 1;
    return "HT40+";
  }
  return "HT20";
}

// Place of an automatic channel in its wide block: position bit, side, distance, HT word.
struct block_place {
  int width;
  unsigned char bit;
  int sideband, steps;
  const char* ht;
};
constexpr block_place kPlaces[] = {
    {80, 0x10, -1, 2, "HT40+"},  {80, 0x04, 1, 6, "HT40+"},    {80, 0x20, -1, 6, "HT40-"},
    {80, 0x08, 1, 2, "HT40-"},   {160, 0x01, 1, 14, "HT40+"},  {160, 0x02, 1, 10, "HT40-"},
    {160, 0x04, 1, 6, "HT40+"},  {160, 0x08, 1, 2, "HT40-"},   {160, 0x10, -1, 2, "HT40+"},
    {160, 0x20, -1, 6, "HT40-"}, {160, 0x40, -1, 10, "HT40+"}, {160, 0x80, -1, 14, "HT40-"},
    {40, 0x10, -1, 0, "HT40-"},  {40, 0x08, 1, 0, "HT40+"},
};

// The channel: a client radio's first vif takes a fixed one, a configured channel is kept, and
// 0 asks the automatic choice. Returns the HT mode word (nullptr: none).
const char* choose_channel(const char* radio, bool vif_fresh, bool ht, int W, hostapd_channel& ch) {
  if (vif_fresh && !nvram_match(nkey("%s_mode", radio).c_str(), "mesh")) {
    ch.freq = has_2ghz(radio) ? 2437 : 0;
    // The wide 5 GHz channel only on a radio that has the band: a 2.4 GHz radio keeps its own.
    if (has_5ghz(radio)) return fixed_5ghz(W, ch);
    if (W >= 40) {
      ch.sideband = 1;
      return "HT40+";
    }
    return "HT20";
  }
  ch.freq = static_cast<int>(setting_number(kTag, nkey("%s_channel", radio), 0, 99999, 0));
  ch.freq2 = static_cast<int>(setting_number(kTag, nkey("%s_channel2", radio), 0, 99999, 0));
  if (ch.freq != 0) return configured_ht(radio, ht, W, ch.freq, ch);

  fprintf(stderr, "call mac80211autochannel for interface: %s\n", radio);
  eval_va("ifconfig", radio, "up");
  int flags = (W == 160 || W == 8080) ? 4 : W == 40 ? 1 : W == 80 ? 2 : 0;
  autochannel_result res{};
  if (!mac80211autochannel(radio, flags, &res)) {
    ch.freq = has_2ghz(radio) ? 2437 : 0;
    const char* word = configured_ht(radio, ht, W, ch.freq, ch);
    return has_5ghz(radio) ? fixed_5ghz(W, ch) : word;
  }
  ch.freq = res.freq;
  fprintf(stderr, "mac80211autochannel interface: %s frequency: %d\n", radio, ch.freq);
  const char* word = configured_ht(radio, ht, W, ch.freq, ch);
  if (W != 40 && W != 80 && W != 160 && W != 8080) return "HT20";
  unsigned char place = 0;
  for (const wifi_channel& c : mac80211_get_channels_simple(radio, hostapd_country(), W, 0xff))
    if (c.freq == ch.freq) place = c.flags;
  place &= res.flags;
  const int table_width = W == 8080 ? 80 : W;
  for (const block_place& p : kPlaces) {
    if (p.width != table_width || (place & p.bit) == 0) continue;
    ch.sideband = p.sideband;
    if (p.steps != 0) ch.steps = p.steps;
    word = p.ht;
  }
  return word;
}

void rates(conf_file& f, const char* radio, int F, std::string_view net_mode) {
  long long C = signed_setting(kTag, nkey("%s_cell_density", radio), -99, 99, 0);
  bool L = setting_number(kTag, nkey("%s_legacy", radio), 0, 1, 1) != 0;
  const char *mode, *supported = nullptr, *basic = nullptr;
  if (F >= 4000) {
    mode = "hw_mode=a";
    if (C == 0 || C == 1) {
      supported = "60 90 120 180 240 360 480 540", basic = "60 120 240";
    } else if (C == 2) {
      supported = "120 180 240 360 480 540", basic = "120 240";
    } else {
      supported = "240 360 480 540", basic = "240";
    }
  } else if (net_mode == "b-only") {
    mode = "hw_mode=b";
    if (C == 0 || C == 1)
      supported = "55 110", basic = "55 110";
    else if (C >= 3)
      supported = "110", basic = "110";
  } else {
    mode = "hw_mode=g";
    if ((C == 0 || C == 1) && L) {
      supported = "10 20 55 60 90 110 120 180 240 360 480 540", basic = "55 60 110 120 240";
    } else if (C == 0 || C == 1) {
      supported = "60 90 120 180 240 360 480 540", basic = "60 90 120 240";
    } else if (C == 2 && L) {
      supported = "110 120 180 240 360 480 540", basic = "110 120 240";
    } else if (C == 2) {
      supported = "120 180 240 360 480 540", basic = "120 240";
    } else {
      supported = "240 360 480 540", basic = "240";
    }
  }
  f.line(mode);
  if (supported != nullptr) {
    f.line(std::string("supported_rates=") + supported);
    f.line(std::string("basic_rates=") + basic);
  }
}

}  // namespace

long long signed_setting(const char* tag, const std::string& key, long long lo, long long hi,
                         long long fallback) {
  std::string_view v = nvram_safe_get(key.c_str());
  if (v.empty()) return fallback;
  long long n;
  bool minus = v[0] == '-';
  if (parse_number(v.substr(minus ? 1 : 0), 0, hi > -lo ? hi : -lo, &n)) {
    if (minus) n = -n;
    if (n >= lo && n <= hi) return n;
  }
  setting_refused(tag, key, v, "no number in its range");
  return fallback;
}

const char* hostapd_country() {
  const char* name = nvram_safe_get("wlan0_regdomain");
  const char* iso = getIsoName(*name != '\0' ? name : "UNITED_STATES");
  return iso != nullptr ? iso : "DE";
}

std::string hostapd_vhtcaps(const char* radio, int W) {
  return mac80211_get_vhtcaps(radio, is_one("%s_shortgi", radio, true),
                              W == 80 || W == 160 || W == 8080, W == 160, W == 8080,
                              is_one("%s_subf", radio, false), is_one("%s_mubf", radio, false));
}

// hostapd takes the centres of the segments as channel numbers.
void write_vht_oper(conf_file& f, const hostapd_channel& ch) {
  const int seg0 = ieee80211_mhz2ieee(ch.sideband * ch.steps * 5 + ch.freq);
  switch (ch.width) {
    case 8080:
      f.line("vht_oper_chwidth=3");
      f.line(nkey("vht_oper_centr_freq_seg0_idx=%d", seg0));
      f.line(nkey("vht_oper_centr_freq_seg1_idx=%d", ieee80211_mhz2ieee(ch.freq2)));
      break;
    case 160:
      f.line("vht_oper_chwidth=2");
      f.line(nkey("vht_oper_centr_freq_seg0_idx=%d", seg0));
      break;
    case 80:
      f.line("vht_oper_chwidth=1");
      f.line(nkey("vht_oper_centr_freq_seg0_idx=%d", seg0));
      break;
    case 40:
      f.line("vht_oper_chwidth=0");
      f.line(
          nkey("vht_oper_centr_freq_seg0_idx=%d", ieee80211_mhz2ieee(ch.sideband * 10 + ch.freq)));
      break;
    default:
      f.line("vht_oper_chwidth=0");
  }
}

void write_hostapd_header(conf_file& f, const char* radio, bool vif_fresh, hostapd_channel& ch) {
  const std::string net_mode = [&] {
    std::string m = value("%s_net_mode", radio);
    return m.empty() ? std::string("mixed") : m;
  }();
  const bool ath5k = is_ath5k(radio);
  f.line("driver=nl80211");
  f.line("ctrl_interface=/var/run/hostapd");
  for (const char* q : kQueues) f.line(q);
  f.line(std::string("country_code=") + hostapd_country());
  if (ath5k || mode_is(net_mode, {"ac-only", "mixed", "acn-mixed", "ax6-only", "ax5-only",
                                  "ax-only", "axg-only", "xacn-mixed"})) {
    f.line("tx_queue_data2_burst=2.0");
    f.line("wmm_ac_be_txop_limit=0");
  } else {
    f.line("tx_queue_data2_burst=0");
    f.line("wmm_ac_be_txop_limit=64");
  }
  if (has_ac(radio) && !vht_net_mode(net_mode)) f.line("ieee80211ac=0");

  ch = hostapd_channel{};
  ch.width = radio_width(radio);
  const int W = ch.width;
  const bool ht = ht_net_mode(net_mode) && !nvram_match(nkey("%s_akm", radio).c_str(), "wep");
  const char* word = choose_channel(radio, vif_fresh, ht, W, ch);
  const int F = ch.freq;

  if (!ath5k) {
    if (ht) {
      if (!mode_is(net_mode, {"mixed", "ng-only", "na-only"})) f.line("require_ht=1");
      f.line("ieee80211n=1");
      // hostapd scans before it takes a 40 MHz channel and keeps to 20 MHz beside networks in
      // the way. With 20/40 coexistence the stations scan as well (every 300 seconds), and the
      // radio goes back to 40 MHz once none reports one; a 40 MHz channel whatever the
      // neighbours is not in this hostapd.
      if (nvram_match(nkey("%s_channelbw", radio).c_str(), "2040"))
        f.line("obss_interval=300");
      else if (W >= 40 && F < 4000 && word != nullptr && strncmp(word, "HT40", 4) == 0)
        km_loginfo(kTag,
                   "%s: 40 MHz whatever the networks around (%s_channelbw 40) is not supported "
                   "by this hostapd: left out, it takes 40 MHz when its scan finds the channels "
                   "free",
                   radio, radio);
    }
    bool ldpc = ldpc_net_mode(net_mode) || is_one("%s_ldpc", radio, true);
    int smps = static_cast<int>(setting_number(kTag, nkey("%s_smps", radio), 0, 3, 0));
    std::string caps = mac80211_get_caps(radio, is_one("%s_shortgi", radio, true),
                                         is_one("%s_gf", radio, false), W > 20, ldpc, smps);
    const char* smps_flag = smps == 1 && has_static_smps(radio)    ? "[SMPS-STATIC]"
                            : smps == 2 && has_dynamic_smps(radio) ? "[SMPS-DYNAMIC]"
                                                                   : nullptr;
    if (word != nullptr)
      f.line("ht_capab=[" + std::string(word) + "]" + caps + (smps_flag ? smps_flag : ""));
    else if (smps_flag != nullptr)
      f.line("ht_capab=" + caps + smps_flag);
  }

  ch.vhtcaps = hostapd_vhtcaps(radio, W);
  bool radar_lines = false;  // ieee80211d and ieee80211h written
  if (has_ac(radio) && (has_5ghz(radio) || has_6ghz(radio)) && F >= 4000 &&
      vht_net_mode(net_mode)) {
    if (!ch.vhtcaps.empty()) f.line("vht_capab=" + ch.vhtcaps);
    if (net_mode == "ac-only" || net_mode == "acn-mixed" || net_mode == "mixed") {
      f.line("ieee80211ac=1");
      if (net_mode == "ac-only") f.line("require_vht=1");
      if (net_mode == "acn-mixed") f.line("require_ht=1");
      radar_lines = true;
      f.line("ieee80211d=1");
      f.line("ieee80211h=1");
    }
    write_vht_oper(f, ch);
  }
  // On 5 GHz hostapd runs the radar detection a radar channel needs only with ieee80211h; without
  // it, it refuses such a channel and the radio stays down, whatever the net mode.
  if (!radar_lines && F >= 4000 && F < kFirst6ghz) {
    f.line("ieee80211d=1");
    f.line("ieee80211h=1");
  }

  rates(f, radio, F, net_mode);
  f.line(nkey("channel=%d", ieee80211_mhz2ieee(F)));
  long long beacon = setting_number(kTag, nkey("%s_bcn", radio), 15, 65535, 100);
  if (!value("%s_vifs", radio).empty() && has_beacon_limit(radio) && beacon < 100) beacon = 100;
  f.line(nkey("beacon_int=%lld", beacon));
  const char* at = nvram_safe_get(nkey("%s_at_policy", radio).c_str());
  if (strcmp(at, "0") == 0 || strcmp(at, "1") == 0 || strcmp(at, "2") == 0)
    f.line(std::string("airtime_mode=") + at);
  f.line("");
}
