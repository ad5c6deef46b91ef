// What the station files (supplicant_conf.cpp), their 802.1X blocks (supplicant_eap.cpp), their
// mesh and ad-hoc lines (supplicant_mesh.cpp) and the radios' daemons (authenticators.cpp) share:
// the pieces of wpa_supplicant's network blocks, the check that a pid file still names a daemon
// of ours, and the supervision's entry points.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/conf.h"

namespace supplicant {

constexpr const char* kTag = "wpa_supplicant";

// The value of "<ifname>_<name>" ("" when unset).
const char* value(const char* ifname, const char* name);

// A text value as wpa_supplicant's string fields take it: in double quotes when it is printable
// and holds no '"' (its line reader pairs quotes left to right, so an inner one could expose a
// '#' as a comment), in hexadecimal otherwise.
bool string_value(std::string_view v, std::string& out);

// "\tssid=<hex>" of the network: ssid, or "%s_ssid" when ssid is null. An SSID is 1 to 32
// bytes; another is logged and refused (the block's refused() counts it).
void ssid_line(conf_file& f, const char* ifname, const char* ssid);
// "\tdisable_sgi=1" for a mac80211 interface whose "%s_shortgi" is 0.
void sgi_line(conf_file& f, const char* ifname);

}  // namespace supplicant

// The fixed BSSID of a client block, from "%s_bssid" without its blanks; none for an empty or
// all-zero one.
void write_bssid_line(conf_file& f, const char* ifname);
// The radio lines of a mesh (mesh) or ad-hoc (adhoc) network block (supplicant_mesh.cpp).
void write_mesh_ibss_lines(conf_file& f, const char* ifname, bool adhoc, bool mesh);
// The 802.1X network blocks of the EAP methods in "%s_akm", in the order TLS, PEAP, TTLS, LEAP;
// ssid null takes "%s_ssid". A block with a value the file cannot carry is logged and left out.
// The number of blocks written.
int write_8021x_networks(conf_file& f, const char* ifname, const char* ssid, bool with_sgi);
// The cipher, key-management and protection lines of an 802.1X block.
void write_8021x_keymgmt(conf_file& f, const char* ifname);

// --- The daemons (authenticators.cpp) -----------------------------------------------------------

// The command line of a daemon this system started on that pid file: hostapd or wpa_supplicant
// by its program name, with "-P <pidfile>" (authenticators.cpp). A pid file whose process now
// runs something else names nothing of ours.
bool hostapd_cmdline(const std::vector<std::string>& argv, const char* pidfile);
bool supplicant_cmdline(const std::vector<std::string>& argv, const char* pidfile);

// Watches the daemon of one interface, hostapd or wpa_supplicant by its mode: action 0 checks,
// 1 forces a restart, 2 restarts it when it is not running. An interface without a daemon of
// its own (no configuration file, a mode that runs none, a disabled one) is not watched. 1 when
// it cost a full restart of the radios and the WAN (a dead supplicant), else 0.
int supervise_daemon(const char* ifname, int action);
// Every daemon of the enabled legacy radios and their vifs, and the one authenticator of the
// mac80211 access-point radios.
void check_daemons(int action);
