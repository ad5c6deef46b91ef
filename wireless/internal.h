// Helpers the wireless files share: each is defined once, in the file named beside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"

// --- Modes (inline: one rule for every file) --------------------------------------------------

inline bool mode_is(std::string_view mode, std::initializer_list<std::string_view> set) {
  for (std::string_view m : set)
    if (mode == m) return true;
  return false;
}
// Access-point modes: the interface is served by hostapd.
inline bool is_ap_mode(std::string_view mode) { return mode_is(mode, {"ap", "wdsap", "apup"}); }
// Station-like modes.
inline bool is_station_mode(std::string_view mode) {
  return mode_is(mode, {"sta", "wet", "wdssta", "wdssta_mtik", "infra", "mesh", "tdma"});
}
// The interface's own daemon is a wpa_supplicant: every station-like mode but "tdma", which runs
// none. The radio configuration, the legacy start and the supervision all ask this one rule.
inline bool uses_supplicant(std::string_view mode) {
  return is_station_mode(mode) && mode != "tdma";
}

// The supplicant's daemon option with the debug level of "%s_wpa_debug": "-B", and "-Bds",
// "-Bdds", "-Bddds" for the levels 1 to 3.
inline const char* supplicant_debug_option(std::string_view ifname) {
  std::string_view d = nvram_safe_get((std::string(ifname) + "_wpa_debug").c_str());
  return d == "1" ? "-Bds" : d == "2" ? "-Bdds" : d == "3" ? "-Bddds" : "-B";
}

// --- LEDs (radios.cpp) -------------------------------------------------------------------------
// The radio LED (11, 12) and the security LED (17, 18) of the radio an interface belongs to:
// interfaces of wlan0 and wlan1 have them, others none.
void radio_led(const char* ifname, int action);
void security_led(const char* ifname, int action);

// --- Radio configuration (radios.cpp) -----------------------------------------------------------
void configure_wifi();
// The interface's MAC address as "AA:BB:CC:DD:EE:FF"; "" when it cannot be read.
std::string format_hwaddr(const char* ifname);
const char* gethtmode(const char* ifname);
void setRTS(const char* ifname);

// --- Drivers (drivers.cpp; the row start_wifi_drivers loads them) ------------------------------
int count_new_phys();

// --- Access-point files (hostapd_conf.cpp) ------------------------------------------------------
// Writes the section of network vap (0 main) of radio into "/tmp/<radio>_hostap.conf": a fresh
// file with the radio header when fresh, else appended. True when the section was written. A
// section that cannot be written (an 802.1X-only network, a network whose key is unfit) writes
// nothing; a fresh one then removes the file, and an append to a file that was not opened fresh
// in this process writes nothing. The caller hands hostapd only files whose opening section
// returned true.
bool write_hostapd_conf(const char* radio, bool fresh, int vap);

// --- Security (hostapd_security.cpp) -------------------------------------------------------------
// The WPA/WPA2/WPA3/OWE lines of section S; false when the network must be left out (its key is
// unfit), logged.
bool write_hostapd_security(conf_file& f, const char* S, bool fresh);
// The security of a section by its "%s_akm": WEP, RADIUS only, WPA words, or open. False when the
// network must be left out.
bool write_section_security(conf_file& f, const char* S, bool fresh);
void build_cipher_lists(const char* S, std::string& pairwise, std::string* group, bool no_tkip);
void load_crypto_modules(const char* S);
// "%s_akm" of S holds the word.
bool akm_has(const char* S, const char* word);
// A WPA pre-shared key as hostapd and wpa_supplicant take it: 8 to 63 printable characters (a
// pass phrase) or 64 hexadecimal digits. Logs the refusal with the key name.
bool wpa_key_ok(const char* tag, const std::string& key, std::string_view value);
// A WEP key: 5 or 13 characters, or 10 or 26 hexadecimal digits.
bool wep_key_ok(const char* tag, const std::string& key, std::string_view value);

// --- Station files (supplicant_conf.cpp) ---------------------------------------------------------
// Writes "/tmp/<ifname>_wpa_supplicant.conf"; true when a file was written.
bool write_supplicant_conf(const char* ifname, bool adhoc);
void write_legacy_supplicant(const char* ifname, const char* ssid);

// --- Daemons (authenticators.cpp) ---------------------------------------------------------------
// Starts hostapd on the files; ifname nullptr: the one global authenticator.
void start_hostapd(const std::vector<std::string>& confs, const char* ifname);
void deconfigure_wifi();
void delete_ath9k_devices(const char* phy);

// --- Legacy radios (legacy.cpp)
// -------------------------------------------------------------------
void configure_single_legacy(int radio);
void set_legacy_macfilter(const char* ifname);
