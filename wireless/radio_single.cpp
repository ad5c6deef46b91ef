// One radio of the mac80211 family: its main interface made in its operating mode with iw, the
// vifs, the daemons' files, the supplicant of a client radio and the radio's knobs (antennas,
// distance, power, half and quarter rates, noise immunity, airtime fairness).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/settings.h"
#include "core/utils.h"
#include "lan/bridges.h"
#include "platform/wireless/wifi.h"
#include "platform/world/world.h"
#include "wireless/internal.h"
#include "wireless/radio_pass.h"

namespace {

constexpr const char* kTag = "wireless";
constexpr int kWdsLinks = 10;

struct radio {
  int number;
  std::string ifname;  // wlan<N>
  std::string phy;     // phy<n> of the radio
  std::string mode;
};

void debugfs(const std::string& phy, const char* file, const char* value) {
  std::string path = "/sys/kernel/debug/ieee80211/" + phy + "/" + file;
  world::get().write_sys(path.c_str(), value);
}

// 256-QAM on 2.4 GHz, for whichever of the drivers has the switch.
void turbo_qam(const radio& r) {
  if (radio_word(r.ifname, "turbo_qam", "") == "1") {
    for (const char* f : {"ath10k/turboqam", "mt76/turboqam", "brcmfmac/turboqam", "turboqam"})
      debugfs(r.phy, f, "1");
  } else {
    for (const char* f : {"ath10k/turboqam", "mt76/turboqam", "turboqam", "brcmfmac/turboqam"})
      debugfs(r.phy, f, "0");
  }
}

// The stored antenna mask within what the hardware offers: the antennas both have; the
// hardware's own mask when they share none. An unknown hardware mask (0) leaves it as stored.
int fit_mask(int stored, int avail) {
  if (avail == 0) return stored;
  int m = stored & avail;
  return m != 0 ? m : avail;
}

void antennas(const radio& r) {
  const char* dev = r.ifname.c_str();
  int avail_tx = mac80211_get_avail_tx_antenna(dev);
  int avail_rx = mac80211_get_avail_rx_antenna(dev);
  int tx = avail_tx, rx = avail_rx;
  std::string rx_key = nkey("wlan%d_rxantenna", r.number);
  std::string tx_key = nkey("wlan%d_txantenna", r.number);
  if (!nvram_empty(rx_key.c_str()) && !nvram_empty(tx_key.c_str())) {
    long long stored_rx = setting_number(kTag, rx_key, 0, 0xffff, -1);
    long long stored_tx = setting_number(kTag, tx_key, 0, 0xffff, -1);
    if (stored_rx >= 0 && stored_tx >= 0) {
      rx = fit_mask(static_cast<int>(stored_rx), avail_rx);
      tx = fit_mask(static_cast<int>(stored_tx), avail_tx);
      if (rx != stored_rx || tx != stored_tx) {
        nvram_seti(rx_key.c_str(), rx);
        nvram_seti(tx_key.c_str(), tx);
      }
    }
  }
  // A radio with no antenna would send and hear nothing.
  if (tx == 0 || rx == 0) return;
  mac80211_set_antennas(dev, tx, rx);
}

bool has_psk(const std::string& ifname) {
  const char* dev = ifname.c_str();
  return akm_has(dev, "psk") || akm_has(dev, "psk2") || akm_has(dev, "psk3");
}

// `iw <phy> interface add <if> type mp [mesh_id <ssid>]`: an encrypted mesh gets its id from
// the supplicant, which joins it.
void add_mesh_interface(const std::string& phy, const std::string& ifname) {
  std::string ssid = setting_line(kTag, radio_key(ifname, "ssid"));
  if (has_psk(ifname) || ssid.empty())
    eval_va("iw", phy.c_str(), "interface", "add", ifname.c_str(), "type", "mp");
  else
    eval_va("iw", phy.c_str(), "interface", "add", ifname.c_str(), "type", "mp", "mesh_id",
            ssid.c_str());
}

// The channel of a mesh point (set freq) or an ad-hoc cell (ibss join) at the control channel
// freq as iw takes it: the HT word, or for a mesh point at 80 MHz and more iw's width number and
// the centres. The secondary channel and the block come from the radio's channel plan, so the
// word names a channel the band has; a width the plan has no channel for falls back to 20 MHz,
// logged. iw joins an ad-hoc cell no wider than 80 MHz, and names that width only by its word.
struct iw_channel {
  const char* ht = "HT20";
  const char* width = nullptr;  // "80", "160", "80+80": the centre(s) follow
  std::string centre, centre2;
};
iw_channel channel_of(const radio& r, int freq, bool ibss) {
  iw_channel c;
  const char* dev = r.ifname.c_str();
  if (strcmp(gethtmode(dev), "NOHT") == 0) {
    c.ht = "NOHT";
    return c;
  }
  int width = radio_width(r.ifname);
  if (width < 40) return c;
  if (ibss && width > 80) {
    km_loginfo(kTag, "%s: an ad-hoc cell is joined at 80 MHz at most", dev);
    width = 80;
  }
  int sideband = 0, steps = 0;
  const char* ht = get_channeloffset(dev, freq, width, &sideband, &steps);
  if (ht == nullptr) {
    km_loginfo(kTag, "%s: no %d MHz channel at %d MHz, set at 20 MHz", dev,
               width == 8080 ? 80 : width, freq);
    return c;
  }
  if (width == 40) {
    c.ht = ht;
  } else if (ibss) {
    c.ht = "80MHz";
  } else {
    c.centre = std::to_string(freq + sideband * steps * 5);
    c.width = width == 160 ? "160" : "80";
    if (width == 8080) {
      std::string key = radio_key(r.ifname, "channel2");
      long long seg2 = setting_number(kTag, key, 0, 100000, 0);
      if (seg2 > 0) {
        c.width = "80+80";
        c.centre2 = std::to_string(seg2);
      } else {
        km_loginfo(kTag, "%s: 80+80 MHz without a second segment (%s), set at 80 MHz", dev,
                   key.c_str());
      }
    }
  }
  return c;
}

// The main interface in its operating mode, an access-point or station-like one; true for an
// ad-hoc cell.
bool create_main(const radio& r) {
  const char* phy = r.phy.c_str();
  const char* dev = r.ifname.c_str();
  const std::string& mode = r.mode;
  if (is_ap_mode(mode) || mode == "sta" || mode == "wet") {
    eval_va("iw", phy, "interface", "add", dev, "type", "managed");
    return false;
  }
  if (mode == "wdssta") {
    // MikroTik WDS is off unless asked for; stock iw knows no "mtikwds" word at all.
    eval_va("iw", phy, "interface", "add", dev, "type", "managed", "4addr", "on");
    return false;
  }
  if (mode == "wdssta_mtik") {
    eval_va("iw", phy, "interface", "add", dev, "type", "managed", "4addr", "on", "mtikwds", "on");
    return false;
  }
  long long freq = setting_number(kTag, radio_key(r.ifname, "channel"), 0, 100000, 0);
  std::string channel = std::to_string(freq);
  if (mode == "mesh") {
    iw_channel c = channel_of(r, static_cast<int>(freq), false);
    add_mesh_interface(r.phy, r.ifname);
    // iw takes a centre frequency only after a width given as a number.
    if (c.width == nullptr)
      eval_va("iw", "dev", dev, "set", "freq", channel.c_str(), c.ht);
    else if (c.centre2.empty())
      eval_va("iw", "dev", dev, "set", "freq", channel.c_str(), c.width, c.centre.c_str());
    else
      eval_va("iw", "dev", dev, "set", "freq", channel.c_str(), c.width, c.centre.c_str(),
              c.centre2.c_str());
    return false;
  }
  // Only these two are ad-hoc cells: an open cell in the bridge is never a fallback.
  if (!mode_is(mode, {"infra", "tdma"})) return false;
  iw_channel c = channel_of(r, static_cast<int>(freq), true);
  eval_va("iw", phy, "interface", "add", dev, "type", "ibss");
  ifconfig(dev, world::IFF_UP_RUNNING, nullptr, nullptr);
  // An IBSS join takes the mode word only; iw works its centre out from it.
  std::string ssid = setting_line(kTag, radio_key(r.ifname, "ssid"));
  eval_va("iw", "dev", dev, "ibss", "join", ssid.c_str(), channel.c_str(), c.ht);
  return true;
}

// The client's MAC address from the clone key, when cloning is on and the key holds one.
void clone_mac(const std::string& ifname, const char* key) {
  if (!nvram_matchi("mac_clone_enable", 1)) return;
  std::string mac = setting_mac(kTag, key);
  if (mac.empty() || mac == "00:00:00:00:00:00") return;
  set_hwaddr(ifname.c_str(), mac.c_str());
}

void distance(const radio& r) {
  std::string key = nkey("wlan%d_distance", r.number);
  const char* v = nvram_safe_get(key.c_str());
  long long d = 500;
  long long n;
  if (v[0] == '-' && parse_number(v + 1, 0, 1000000000, &n))
    d = 0;  // a negative distance asks for the automatic one, like 0
  else
    d = setting_number(kTag, key, 0, 1000000000, 500);
  eval_va("iw", "phy", r.phy.c_str(), "set", "distance",
          d < 1 ? "auto" : std::to_string(d).c_str());
}

void compression(const std::string& ifname) {
  static const char* const kCompr[] = {nullptr, "lzo", "lzma", "lz4", "zstd"};
  long long fc = setting_number(kTag, radio_key(ifname, "fc"), 0, 1000, 0);
  if (fc >= 1 && fc <= 4) {
    long long th = setting_number(kTag, radio_key(ifname, "fc_th"), 0, 1000000, 512);
    eval_va("iw", "dev", ifname.c_str(), "set", "compr", kCompr[fc], std::to_string(th).c_str());
  } else {
    eval_va("iw", "dev", ifname.c_str(), "set", "compr", "off");
  }
}

// The vif whose access point a client radio's supplicant would steer along when it follows
// its uplink to another channel: the first enabled access-point vif, else the last enabled
// vif; 0 when there is none.
int control_vif(const std::vector<radio_vif>& vifs) {
  int index = 0;
  for (const radio_vif& v : vifs) {
    if (!v.enabled) continue;
    index = v.index;
    if (v.mode == "ap" || v.mode == "wdsap") break;
  }
  return index;
}

// The supplicant of a client main interface.
void start_supplicant(const radio& r, const std::vector<radio_vif>& vifs) {
  const std::string& mode = r.mode;
  int vif = control_vif(vifs);
  bool bridged = radio_bridged(r.ifname);
  bool to_bridge = bridged && (mode_is(mode, {"wdssta", "wdssta_mtik", "wet", "mesh"}) ||
                               (mode == "infra" && vif > 0));
  // A repeater's supplicant cannot take its access points along to its uplink's channel: this
  // wpa_supplicant has no hand-over to hostapd (-H), so they keep the channel they start on.
  if (vif > 0 && mode_is(mode, {"sta", "wdssta", "wdssta_mtik", "wet"}))
    km_loginfo(kTag,
               "%s: taking the access point of %s.%d along to the uplink's channel (-H "
               "/var/run/hostapd/%s.%d) is not supported by this wpa_supplicant: left out",
               r.ifname.c_str(), r.ifname.c_str(), vif, r.ifname.c_str(), vif);
  std::string pid = "/var/run/" + r.ifname + "_wpa_supplicant.pid";
  std::string conf = "/tmp/" + r.ifname + "_wpa_supplicant.conf";
  std::string iface = "-i" + r.ifname;
  std::string bridge = getBridge(r.ifname.c_str());
  std::vector<const char*> argv{"wpa_supplicant", "-P", pid.c_str()};
  if (to_bridge) {
    argv.push_back("-b");
    argv.push_back(bridge.c_str());
  }
  argv.insert(argv.end(), {supplicant_debug_option(r.ifname), "-Dnl80211", iface.c_str()});
  argv.insert(argv.end(), {"-c", conf.c_str(), nullptr});
  _log_evalpid(argv.data(), nullptr, 0, nullptr);
}

// The supplicant of a mesh vif (no pid file of its own).
void start_vif_supplicant(const std::string& vif) {
  std::string conf = "/tmp/" + vif + "_wpa_supplicant.conf";
  std::string iface = "-i" + vif;
  std::string bridge = getBridge(vif.c_str());
  const char* d = supplicant_debug_option(vif);
  if (radio_bridged(vif))
    log_eval_va("wpa_supplicant", "-b", bridge.c_str(), d, "-Dnl80211", iface.c_str(), "-c",
                conf.c_str());
  else
    log_eval_va("wpa_supplicant", d, "-Dnl80211", iface.c_str(), "-c", conf.c_str());
}

// The WDS links of an access-point radio: one four-address interface per peer.
void wds_interfaces(const radio& r) {
  for (int k = 1; k <= kWdsLinks; ++k) {
    std::string ifname = setting_ifname(kTag, nkey("%s_wds%d_if", r.ifname.c_str(), k));
    std::string mac = setting_mac(kTag, nkey("%s_wds%d_hwaddr", r.ifname.c_str(), k));
    long long on = setting_number(kTag, nkey("%s_wds%d_enable", r.ifname.c_str(), k), 0, 3, 0);
    if (ifname.empty() || mac.empty() || on == 0) continue;
    eval_va("iw", r.phy.c_str(), "interface", "add", ifname.c_str(), "type", "wds");
    eval_va("iw", "dev", ifname.c_str(), "set", "peer", mac.c_str());
    ifconfig(ifname.c_str(), world::IFF_UP_RUNNING, "0.0.0.0", nullptr);
  }
}

// The vifs of the radio this path can serve: access points (sections of hostapd's file) and mesh
// points. A vif in any other mode is logged and left unconfigured, out of every bridge.
std::vector<radio_vif> served_vifs(int number) {
  std::vector<radio_vif> vifs = radio_vifs(number);
  for (radio_vif& v : vifs) {
    if (!v.enabled || is_ap_mode(v.mode) || v.mode == "mesh") continue;
    std::string key = radio_key(v.name, "mode");
    km_loginfo(kTag, "%s holds no mode a vif runs (\"%s\"): %s left unconfigured", key.c_str(),
               setting_shown(key, v.mode).c_str(), v.name.c_str());
    v.enabled = false;
  }
  return vifs;
}

}  // namespace

void hostapd_vifs_into_service(const std::vector<std::string>& vifs) {
  for (const std::string& v : vifs) {
    compression(v);
    setRTS(v.c_str());
    radio_attach(v);
  }
}

void configure_single_ath9k(int number, std::vector<hostapd_handover>& global) {
  km_debug(2, "mac80211: start %s", "configure_single_ath9k");
  radio r{number, "wlan" + std::to_string(number), {}, {}};
  int phy = get_ath9k_phy_idx(number);
  km_console("ath9k configure_single: phy%d wlan%d\n", phy, number);
  const char* dev = r.ifname.c_str();
  radio_led(dev, 1);
  if (phy < 0) {
    km_loginfo(kTag, "%s: the radio has no phy, left unconfigured", dev);
    return;
  }
  if (radio_word(r.ifname, "net_mode", "mixed") == "disabled") return;
  r.phy = "phy" + std::to_string(phy);
  r.mode = radio_word(r.ifname, "mode", "ap");
  const std::string& mode = r.mode;
  if (!is_ap_mode(mode) && !is_station_mode(mode)) {
    std::string key = radio_key(r.ifname, "mode");
    km_loginfo(kTag, "%s holds no mode a radio runs (\"%s\"): %s left unconfigured", key.c_str(),
               setting_shown(key, mode).c_str(), dev);
    return;
  }
  const std::vector<radio_vif> vifs = served_vifs(number);

  radio_led(dev, 0);
  turbo_qam(r);
  antennas(r);
  bool adhoc = create_main(r);
  if (nvram_empty(radio_key(r.ifname, "hwaddr").c_str())) {
    std::string mac = format_hwaddr(dev);
    if (!mac.empty()) nvram_set(radio_key(r.ifname, "hwaddr").c_str(), mac);
  }
  distance(r);
  eval_va("iw", "dev", dev, "set", "power_save", "off");
  setRTS(dev);

  bool supplicant = false, main_file = false;
  const bool station = is_station_mode(mode);
  if (station) {
    clone_mac(r.ifname, mode == "sta" ? "def_hwaddr" : "def_whwaddr");
    // A mode that runs no supplicant gets no file holding the network's secrets either.
    if (uses_supplicant(mode)) supplicant = write_supplicant_conf(dev, adhoc);
  } else {
    main_file = write_hostapd_conf(dev, true, 0);
  }

  // A client radio's access-point vifs get a file of their own, opened by the first of them
  // whose network could be written; the others append to it. hostapd makes every access-point
  // vif but the one iw makes to open the file, so their knobs wait for it.
  bool vif_file = false;
  std::vector<std::string> mesh_vifs, hostapd_vifs;
  for (const radio_vif& v : vifs) {
    if (!v.enabled) continue;
    if (v.mode == "mesh") {
      add_mesh_interface(r.phy, v.name);
      if (write_supplicant_conf(v.name.c_str(), false)) mesh_vifs.push_back(v.name);
      compression(v.name);
      setRTS(v.name.c_str());
      continue;
    }
    bool fresh = station && !vif_file;
    if (fresh) eval_va("iw", r.phy.c_str(), "interface", "add", v.name.c_str(), "type", "managed");
    if (!write_hostapd_conf(dev, fresh, v.index)) continue;
    vif_file = vif_file || fresh;
    hostapd_vifs.push_back(v.name);
  }
  compression(r.ifname);

  int width = radio_width(r.ifname);
  int chanbw = width > 1000 ? 80 : width;
  chanbw = std::clamp(chanbw, 2, is_ath5k(dev) ? 40 : 20);
  std::string chanbw_file = std::string(is_ath5k(dev) ? "ath5k" : "ath9k") + "/chanbw";
  debugfs(r.phy, chanbw_file.c_str(), std::to_string(chanbw).c_str());
  std::string power = radio_txpower(r.ifname);
  eval_va("iw", "phy", r.phy.c_str(), "set", "txpower", "fixed", power.c_str());

  std::string conf = "/tmp/" + r.ifname + "_hostap.conf";
  if (supplicant) start_supplicant(r, vifs);
  // The access points beside a client get an authenticator of their own, with its own pid
  // file: the global one starts only after all radios, on the access-point radios' files, and
  // puts their vifs into service then.
  if (vif_file) start_hostapd({conf}, dev);
  if (main_file && global.size() < kHostapdConfMax) global.push_back({conf, hostapd_vifs});

  if (mode == "sta") {
    if (!radio_bridged(r.ifname)) radio_own_address(r.ifname);
  } else if (radio_bridged(r.ifname)) {
    radio_attach(r.ifname);
    ifconfig(dev, world::IFF_UP_RUNNING, "0.0.0.0", nullptr);
  } else {
    radio_own_address(r.ifname);
  }
  if (vif_file) hostapd_vifs_into_service(hostapd_vifs);
  for (const radio_vif& v : vifs) {
    if (!v.enabled || v.mode != "mesh") continue;
    if (std::find(mesh_vifs.begin(), mesh_vifs.end(), v.name) != mesh_vifs.end())
      start_vif_supplicant(v.name);
    radio_attach(v.name);
  }
  if (is_ap_mode(mode)) wds_interfaces(r);
  eval_va("iw", "dev", dev, "set", "txpower", "fixed", power.c_str());
  if (is_ath9k(dev)) {
    long long ani = setting_number(kTag, radio_key(r.ifname, "intmit"), 0, 1, 1);
    debugfs(r.phy, "ath9k/ani", (std::to_string(ani) + "\n").c_str());
  }
  if (has_airtime_fairness(dev))
    debugfs(r.phy, "airtime_flags", radio_word(r.ifname, "atf", "1") == "1" ? "3" : "0");
}
