// The radio lines of a mesh point's or an ad-hoc cell's network block in a station's file: the
// beacon, the mesh's forwarding and basic rates, the fixed frequency and the wide channel as the
// radio's regulatory domain allows it there.
#include <string>
#include <string_view>

#include "core/conf.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/wireless/wifi.h"
#include "wireless/if_keys.h"
#include "wireless/supplicant.h"

using supplicant::kTag;
using supplicant::value;

namespace {

const char* mesh_basic_rates(long long freq, long long density, bool legacy_rates) {
  if (density == 0 || density == 1) {
    if (freq >= 4000) return "60 120 240";
    return legacy_rates ? "55 60 110 120 240" : "60 90 120 240";
  }
  if (density == 2) return freq < 4000 && legacy_rates ? "110 120 240" : "120 240";
  return "240";
}

// The width word of "%s_channelbw" as the wireless library takes it; 20 for the rest.
int wide_width(std::string_view bw) {
  if (bw == "40" || bw == "2040") return 40;
  if (bw == "80") return 80;
  if (bw == "160") return 160;
  if (bw == "80+80") return 8080;
  return 20;
}

}  // namespace

void write_mesh_ibss_lines(conf_file& f, const char* ifname, bool adhoc, bool mesh) {
  long long freq = setting_number(kTag, if_key(ifname, "channel"), 0, 70200, 0);
  long long beacon = setting_number(kTag, if_key(ifname, "bcn"), 15, 65535, 100);
  if (beacon < 100 && *value(ifname, "vifs") != '\0' && has_beacon_limit(ifname)) beacon = 100;
  f.line("\tbeacon_int=" + std::to_string(beacon));
  f.line("\tdtim_period=" +
         std::to_string(setting_number(kTag, if_key(ifname, "dtim"), 1, 255, 2)));
  if (!mesh) {
    f.line("\tmode=1");
  } else {
    f.line("\tmode=5");
    f.line("\tmesh_fwding=" +
           std::to_string(setting_number(kTag, if_key(ifname, "mesh_fwding"), 0, 1, 1)));
    long long density = setting_number(kTag, if_key(ifname, "cell_density"), 0, 1000, 0);
    bool legacy_rates = setting_number(kTag, if_key(ifname, "legacy"), 0, 1000, 1) != 0;
    f.line(std::string("\tmesh_basic_rates=") + mesh_basic_rates(freq, density, legacy_rates));
  }
  f.line("\tfixed_freq=1");
  f.line("\tfrequency=" + std::to_string(freq));

  // wpa_supplicant takes HT at 20 MHz where the radio has it; ht40=1 lets it pair the control
  // channel with its secondary by the band's plan, and the VHT lines give the wider channel.
  int width = wide_width(value(ifname, "channelbw"));
  int sideband = 0, steps = 0;
  if (width > 20) {
    if (get_channeloffset(ifname, static_cast<int>(freq), width, &sideband, &steps) == nullptr) {
      km_loginfo(kTag, "%s: no %d MHz channel at %lld MHz, joining at 20 MHz", ifname,
                 width == 8080 ? 80 : width, freq);
      width = 20;
    } else {
      f.line("\tht40=1");
    }
  }
  if (width >= 80) {
    std::string centre = std::to_string(freq + static_cast<long long>(sideband) * steps * 5);
    f.line("\tvht=1");
    if (width == 80) {
      f.line("\tmax_oper_chwidth=1");
      f.line("\tvht_center_freq1=" + centre);
    } else if (width == 8080) {
      f.line("\tmax_oper_chwidth=3");
      f.line("\tvht_center_freq1=" + centre);
      f.line("\tvht_center_freq2=" +
             std::to_string(setting_number(kTag, if_key(ifname, "channel2"), 0, 70200, 0)));
    } else {
      f.line("\tmax_oper_chwidth=2");
      f.line("\tvht_center_freq1=" + centre);
    }
  }
  if (adhoc) {
    std::string cell = setting_mac(kTag, if_key(ifname, "cellid"));
    if (!cell.empty()) f.line("\tbssid=" + cell);
  }
}
