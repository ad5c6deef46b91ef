// The station side's files: wpa_supplicant's configuration of an interface in a station-like
// mode (client, client bridge, four-address client, mesh point, ad hoc). mac80211 radios get
// theirs from write_supplicant_conf and the radio configuration starts the daemon; legacy
// radios get theirs, and their daemon, from write_legacy_supplicant, which the `supplicant` tool
// runs too. The 802.1X blocks are in supplicant_eap.cpp, a mesh's or ad-hoc cell's radio lines in
// supplicant_mesh.cpp.
//
// Every file holds pass phrases or keys: it is the owner's only (0600). A network with a value
// the file cannot carry (an SSID of the wrong length, a key wpa_supplicant would refuse, a
// value with a line break) is logged and left out whole; an interface left without a network
// gets no file, and the file of an earlier pass is removed, so that no daemon starts on it.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/process.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "lan/bridges.h"
#include "platform/wireless/wifi.h"
#include "platform/world/world.h"
#include "wireless/if_keys.h"
#include "wireless/internal.h"
#include "wireless/supplicant.h"

namespace supplicant {

const char* value(const char* ifname, const char* name) {
  return nvram_safe_get(if_key(ifname, name).c_str());
}

bool string_value(std::string_view v, std::string& out) {
  return quoted_string(v, out) || hex_string(v, out);
}

namespace {
// wpa_supplicant takes an SSID in hexadecimal: no byte of it can end the line or start another.
bool ssid_hex(std::string_view v, std::string& out) { return v.size() <= 32 && hex_string(v, out); }
}  // namespace

void ssid_line(conf_file& f, const char* ifname, const char* ssid) {
  std::string k = if_key(ifname, "ssid");
  f.value(k, "\tssid=", ssid != nullptr ? ssid : nvram_safe_get(k.c_str()), "", ssid_hex);
}

void sgi_line(conf_file& f, const char* ifname) {
  if (nvram_match(if_key(ifname, "shortgi").c_str(), "0") && is_mac80211(ifname))
    f.line("\tdisable_sgi=1");
}

}  // namespace supplicant

using supplicant::kTag;
using supplicant::value;

namespace {

constexpr const char* kCtrl = "ctrl_interface=/var/run/wpa_supplicant";

std::string conf_path(const char* ifname) {
  return "/tmp/" + std::string(ifname) + "_wpa_supplicant.conf";
}

// The security words of "%s_akm" the station side knows.
struct akm_words {
  bool psk, psk2, psk2_sha256, psk3, tls, peap, ttls, leap;
  bool any_psk() const { return psk || psk2 || psk2_sha256 || psk3; }
  bool any_eap() const { return tls || peap || ttls || leap; }
  // SAE with its own password: WPA3 personal without a WPA2 pass phrase beside it.
  bool sae_only() const { return psk3 && !psk && !psk2 && !psk2_sha256; }
};

akm_words read_akm(const char* ifname) {
  return {akm_has(ifname, "psk"),  akm_has(ifname, "psk2"), akm_has(ifname, "psk2-sha256"),
          akm_has(ifname, "psk3"), akm_has(ifname, "tls"),  akm_has(ifname, "peap"),
          akm_has(ifname, "ttls"), akm_has(ifname, "leap")};
}

// The flags that record which pre-shared-key words the network uses.
void set_psk_flags(const char* ifname, const akm_words& a) {
  if (a.psk) nvram_nseti(1, "%s_psk", ifname);
  if (a.psk2) nvram_nseti(1, "%s_psk2", ifname);
  if (a.psk2_sha256) nvram_nseti(1, "%s_psk2-sha256", ifname);
  if (a.psk3) nvram_nseti(1, "%s_psk3", ifname);
}

std::string_view net_mode(const char* ifname) {
  std::string_view m = value(ifname, "net_mode");
  return m.empty() ? "mixed" : m;
}

bool ht_net_mode(std::string_view m) {
  return mode_is(m, {"n-only", "n2-only", "ac-only", "acn-mixed", "ax-only", "ax6-only", "ax5-only",
                     "xacn-mixed", "n5-only", "na-only", "ng-only", "mixed", "axg-only"});
}

bool vht_net_mode(std::string_view m) {
  return mode_is(
      m, {"ac-only", "acn-mixed", "ax-only", "ax6-only", "ax5-only", "xacn-mixed", "mixed"});
}

// "%s_channelbw" as a number of MHz ("80+80" counts as 80, unset as 0).
long long channel_width(const char* ifname) {
  std::string k = if_key(ifname, "channelbw");
  if (nvram_match(k.c_str(), "80+80")) return 80;
  return setting_number(kTag, k, 0, 100000, 0);
}

// The lines that hold the station to what the radio is set to: VHT, HT and its width, the
// short guard interval. The station's spatial-multiplexing power save is not in this
// wpa_supplicant: one asked for (secured networks) is logged.
void radio_lines(conf_file& b, const char* ifname, bool secured) {
  std::string_view m = net_mode(ifname);
  if (!vht_net_mode(m) && !(secured && m == "axg-only")) b.line("\tdisable_vht=1");
  bool narrow = channel_width(ifname) < 40;
  if (!ht_net_mode(m)) {
    b.line("\tdisable_ht=1");
    if (secured && narrow) b.line("\tdisable_ht40=1");
  } else {
    std::string smps = if_key(ifname, "smps");
    if (secured && !is_ath5k(ifname) && setting_number(kTag, smps, 0, 3, 0) != 0)
      km_loginfo(kTag,
                 "%s: the spatial-multiplexing power save (%s) is not supported by this "
                 "wpa_supplicant: left out",
                 ifname, smps.c_str());
    if (narrow) b.line("\tdisable_ht40=1");
  }
  supplicant::sgi_line(b, ifname);
}

// The lines after the SSID: which access point a client takes, or the mesh or ad-hoc radio.
void join_lines(conf_file& b, const char* ifname, bool adhoc, bool mesh) {
  if (!adhoc && !mesh) {
    write_bssid_line(b, ifname);
    b.line("\tscan_ssid=1");
  } else {
    write_mesh_ibss_lines(b, ifname, adhoc, mesh);
  }
}

// The WEP keys, in hexadecimal as wpa_supplicant takes them all (5 or 13 characters bare would
// be read as hexadecimal and the file refused). False when the network must be left out: an
// unfit key, or no default key (it would join as an open network).
bool wep_lines(conf_file& b, const char* ifname) {
  b.line(nvram_match(if_key(ifname, "authmode").c_str(), "shared") ? "\tauth_alg=SHARED"
                                                                   : "\tauth_alg=OPEN");
  bool have[5] = {};
  for (int i = 1; i <= 4; ++i) {
    std::string k = nkey("%s_key%d", ifname, i);
    std::string v = nvram_safe_get(k.c_str());
    if (v.empty()) continue;
    if (!wep_key_ok(kTag, k, v)) return false;
    std::string hex = v;
    if (v.size() == 5 || v.size() == 13) hex_string(v, hex);
    have[i] = b.value(k, "\twep_key" + std::to_string(i - 1) + "=", hex);
  }
  long long tx = setting_number(kTag, if_key(ifname, "key"), 1, 4, 1);
  if (!have[tx]) {
    km_loginfo(kTag, "%s: the default WEP key %lld is not set, network left out", ifname, tx);
    return false;
  }
  b.line("\twep_tx_keyidx=" + std::to_string(tx - 1));
  return true;
}

// The global lines of a file: the control socket, how networks are found (a mesh point does
// not scan for them), and for secured networks re-authentication and the EAPOL version.
void header(conf_file& f, const char* ifname, bool adhoc, bool mesh, bool secured) {
  f.line(kCtrl);
  if (!mesh) f.line(adhoc ? "ap_scan=2" : "ap_scan=1");
  if (!secured) return;
  f.line("fast_reauth=1");
  f.line("eapol_version=" +
         std::to_string(setting_number(kTag, if_key(ifname, "eapol_version"), 1, 3, 1)));
}

// Adds a network block to the file unless one of its values was refused.
bool add_block(conf_file& f, const conf_file& b, const char* ifname) {
  if (b.refused() > 0) {
    km_loginfo(kTag, "%s: network left out", ifname);
    return false;
  }
  f.text(b.str());
  return true;
}

bool open_network(conf_file& f, const char* ifname, const char* ssid, bool wep, bool adhoc,
                  bool mesh, bool legacy) {
  header(f, ifname, adhoc, mesh, false);
  conf_file b(kTag);
  b.line("network={");
  if (!legacy) radio_lines(b, ifname, false);
  supplicant::ssid_line(b, ifname, ssid);
  join_lines(b, ifname, adhoc, mesh);
  b.line("\tkey_mgmt=NONE");
  if (wep && !wep_lines(b, ifname)) return false;
  b.line("}");
  return add_block(f, b, ifname);
}

void bgscan_line(conf_file& b, const char* ifname) {
  std::string_view mode = value(ifname, "bgscan_mode");
  if (mode != "simple" && mode != "learn") return;
  long long s = setting_number(kTag, if_key(ifname, "bgscan_short_int"), 0, 86400, 0);
  long long t = setting_signed(kTag, if_key(ifname, "bgscan_threshold"), -120, 0, 0);
  long long l = setting_number(kTag, if_key(ifname, "bgscan_long_int"), 0, 86400, 0);
  std::string text = std::string(mode) + ":" + std::to_string(s ? s : 30) + ":" +
                     std::to_string(t ? t : -45) + ":" + std::to_string(l ? l : 300);
  if (mode == "learn") text += ":/tmp/" + std::string(ifname) + "_bgscan.db";
  b.line("\tbgscan=\"" + text + "\"");
}

// The key management. A mesh point takes SAE alone (wpa_supplicant refuses any other word on
// one): false, logged, for a mesh without it.
bool key_mgmt_line(conf_file& b, const char* ifname, const akm_words& a, bool mesh) {
  if (mesh) {
    if (!a.psk3) {
      km_loginfo(kTag, "%s: a mesh point is secured with SAE (psk3) only, network left out",
                 ifname);
      return false;
    }
    b.line("\tkey_mgmt=SAE");
    return true;
  }
  bool ft = nvram_match(if_key(ifname, "ft").c_str(), "1");
  std::string km;
  auto add = [&km](bool on, const char* token) {
    if (!on) return;
    if (!km.empty()) km += ' ';
    km += token;
  };
  add(a.psk || a.psk2, "WPA-PSK");
  add(a.psk2_sha256, "WPA-PSK-SHA256");
  add(a.psk3, "SAE");
  add(ft && a.psk3, "FT-SAE");
  add(ft && (a.psk || a.psk2), "FT-PSK");
  b.line("\tkey_mgmt=" + km);
  return true;
}

// Management-frame protection. A WPA3 or SHA-256 network without a WPA2 word beside it needs
// it; the legacy driver takes only what "%s_mfp" asks for.
void protection_line(conf_file& b, const char* ifname, const akm_words& a, bool legacy) {
  std::string_view mfp = value(ifname, "mfp");
  bool strong = !legacy && (a.psk3 || a.psk2_sha256);
  bool older = a.psk || a.psk2;
  if (mfp == "1" || (strong && !older))
    b.line("\tieee80211w=2");
  else if (mfp == "-1" || strong)
    b.line("\tieee80211w=1");
  else if (mfp == "0" || mfp.empty())
    b.line("\tieee80211w=0");
}

// A mesh has no TKIP: a group cipher list without it.
std::string without_tkip(std::string_view list) {
  std::string out;
  for (std::string_view w : words(list)) {
    if (w == "TKIP") continue;
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

void cipher_lines(conf_file& b, const char* ifname, bool mesh) {
  std::string pairwise, group;
  build_cipher_lists(ifname, pairwise, &group, mesh);
  if (pairwise.empty()) {
    std::string_view crypto = value(ifname, "crypto");
    if (crypto == "aes" || crypto == "tkip+aes") nvram_nseti(1, "%s_ccmp", ifname);
    if (crypto == "tkip" || crypto == "tkip+aes") nvram_nseti(1, "%s_tkip", ifname);
    if (crypto == "aes")
      pairwise = "CCMP", group = "CCMP TKIP";
    else if (crypto == "tkip")
      pairwise = group = "TKIP";
    else if (crypto == "ccmp-256")
      pairwise = group = "CCMP-256";
    else if (crypto == "gcmp")
      pairwise = group = "GCMP";
    else if (crypto == "gcmp-256")
      pairwise = group = "GCMP-256";
    else if (crypto == "tkip+aes")
      pairwise = group = "CCMP TKIP";
  }
  if (mesh) group = without_tkip(group);
  if (!pairwise.empty()) b.line("\tpairwise=" + pairwise);
  if (!group.empty()) b.line("\tgroup=" + group);
}

// The key: SAE's own password, or the WPA pass phrase (8 to 63 characters, in quotes) or
// pre-shared key (64 hexadecimal digits, bare). False when the network must be left out.
bool key_line(conf_file& b, const char* ifname, const akm_words& a) {
  if (a.sae_only()) {
    std::string k = if_key(ifname, "sae_key");
    std::string v = nvram_safe_get(k.c_str());
    if (v.empty()) {
      km_loginfo(kTag, "%s holds no SAE password: network left out", k.c_str());
      return false;
    }
    return b.value(k, "\tsae_password=", v, "", supplicant::string_value);
  }
  std::string k = if_key(ifname, "wpa_psk");
  std::string v = nvram_safe_get(k.c_str());
  if (!wpa_key_ok(kTag, k, v)) return false;
  if (v.size() == 64) return b.value(k, "\tpsk=", v);
  // A pass phrase cannot go in hexadecimal (that would be the key itself), and the line reader
  // takes a '#' after an inner '"' for a comment.
  if (v.find('"') != std::string::npos && v.find('#') != std::string::npos) {
    setting_refused(kTag, k, v, "both '\"' and '#', which wpa_supplicant cannot read back");
    return false;
  }
  return b.value(k, "\tpsk=\"", v, "\"");
}

bool psk_network(conf_file& f, const char* ifname, const char* ssid, const akm_words& a, bool adhoc,
                 bool mesh, bool legacy) {
  header(f, ifname, adhoc, mesh, true);
  if (a.psk3) f.line("sae_groups=19 20 21");
  conf_file b(kTag);
  b.line("network={");
  if (!legacy) radio_lines(b, ifname, true);
  supplicant::ssid_line(b, ifname, ssid);
  join_lines(b, ifname, adhoc, mesh);
  if (!legacy) bgscan_line(b, ifname);
  if (!key_mgmt_line(b, ifname, a, mesh)) return false;
  protection_line(b, ifname, a, legacy);
  cipher_lines(b, ifname, mesh);
  if (a.psk && !a.psk2 && !a.psk2_sha256 && !a.psk3 && !mesh)
    b.line("\tproto=WPA");
  else if (a.psk && !mesh)
    b.line("\tproto=WPA RSN");
  else
    b.line("\tproto=RSN");
  if (!key_line(b, ifname, a)) return false;
  b.line("}");
  if (!add_block(f, b, ifname)) return false;
  std::string protection = if_key(ifname, "ssid_protection");
  if (!legacy && a.psk3 && nvram_match(protection.c_str(), "1"))
    km_loginfo(kTag, "%s: SSID protection (%s) is not supported by this wpa_supplicant: left out",
               ifname, protection.c_str());
  return true;
}

bool eap_networks(conf_file& f, const char* ifname, const char* ssid, bool with_sgi) {
  header(f, ifname, false, false, true);
  return write_8021x_networks(f, ifname, ssid, with_sgi) > 0;
}

// Writes the file of ifname, or removes an earlier one when there is no network to write. The
// owner's own directives ("%s_supplicantext") end the file as they stand: adding them is what
// the setting is for.
bool finish(conf_file& f, const char* ifname, bool ok, bool secured) {
  world::World& w = world::get();
  std::string path = conf_path(ifname);
  if (!ok) {
    if (w.exists(path.c_str())) w.remove(path.c_str());
    return false;
  }
  std::string ext = value(ifname, "supplicantext");
  if (!ext.empty()) {
    f.text(ext);
    if (ext.back() != '\n') f.text("\n");
  }
  if (secured) security_led(ifname, 0);
  return f.write(path.c_str(), 0600) == 0;
}

// The file of ifname by its "%s_akm": pre-shared key or SAE, else 802.1X methods, else WEP or
// open; nothing for other words. ssid, when given, stands for "%s_ssid"; *eap tells that the
// file holds 802.1X networks. True when the file was written.
bool write_station_file(const char* ifname, const char* ssid, bool adhoc, bool legacy, bool* eap) {
  if (!ifname_valid(ifname)) {
    setting_refused(kTag, "ifname", ifname != nullptr ? ifname : "", "no interface name");
    return false;
  }
  bool mesh = !legacy && nvram_match(if_key(ifname, "mode").c_str(), "mesh");
  akm_words a = read_akm(ifname);
  set_psk_flags(ifname, a);
  load_crypto_modules(ifname);
  std::string_view akm = value(ifname, "akm");
  if (akm.empty()) akm = "disabled";
  conf_file f(kTag);
  *eap = false;
  if (a.any_psk())
    return finish(f, ifname, psk_network(f, ifname, ssid, a, adhoc, mesh, legacy), true);
  if (a.any_eap()) {
    *eap = true;
    return finish(f, ifname, eap_networks(f, ifname, ssid, !legacy), true);
  }
  if (akm == "disabled" || akm == "wep") {
    bool wep = akm == "wep";
    return finish(f, ifname, open_network(f, ifname, ssid, wep, adhoc, mesh, legacy), wep);
  }
  km_loginfo(kTag, "%s: no station security for \"%.*s\", no file", ifname,
             static_cast<int>(akm.size()), akm.data());
  return finish(f, ifname, false, false);
}

}  // namespace

bool write_supplicant_conf(const char* ifname, bool adhoc) {
  bool eap;
  return write_station_file(ifname, nullptr, adhoc, false, &eap);
}

void write_bssid_line(conf_file& f, const char* ifname) {
  std::string v = std::string(value(ifname, "bssid")).substr(0, 31);
  std::erase(v, ' ');
  if (v.size() != 17 || v == "00:00:00:00:00:00") return;
  f.value(if_key(ifname, "bssid"), "\tbssid=", v, "", [](std::string_view mac, std::string& out) {
    char b[18];
    if (!normalise_mac(mac, b)) return false;
    out = b;
    return true;
  });
}

void write_legacy_supplicant(const char* ifname, const char* ssid) {
  bool eap;
  if (!write_station_file(ifname, ssid, false, true, &eap)) return;
  if (eap) eval_va("iwpriv", ifname, "hostroaming", "2");
  std::string pidfile = "/var/run/" + std::string(ifname) + "_wpa_supplicant.pid";
  std::string conf = conf_path(ifname);
  // A second supplicant on the interface would find the control socket taken and give up: the
  // one running (a start of the `supplicant` tool with another SSID) goes first.
  stop_pidfile_process(pidfile.c_str(), "wpa_supplicant", "wpa_supplicant daemon",
                       supplicant_cmdline);
  const char* d = supplicant_debug_option(ifname);
  std::string iface = "-i" + std::string(ifname);
  std::string bridge;
  std::vector<const char*> argv = {"wpa_supplicant", "-P", pidfile.c_str()};
  std::string_view mode = value(ifname, "mode");
  if (mode_is(mode, {"wdssta", "mesh", "wdssta_mtik"}) &&
      nvram_match(if_key(ifname, "bridged").c_str(), "1")) {
    bridge = getBridge(ifname);
    argv.insert(argv.end(), {"-b", bridge.c_str()});
  }
  argv.insert(argv.end(), {d, "-Dwext", iface.c_str(), "-c", conf.c_str(), nullptr});
  _log_evalpid(argv.data(), nullptr, 0, nullptr);
}

int supplicant_main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: supplicant <ifname> [ssid]\n");
    return 1;
  }
  if (!ifname_valid(argv[1])) {
    fprintf(stderr, "supplicant: \"%s\" is no interface name\n", argv[1]);
    return 1;
  }
  write_legacy_supplicant(argv[1], argc == 3 ? argv[2] : nullptr);
  return 0;
}
