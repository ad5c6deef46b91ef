// The authenticator of one legacy-driver interface: hostapd on its own file for WPA and WEP
// networks, the MAC authentication daemon against a RADIUS server, or an open network.
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/settings.h"
#include "core/utils.h"
#include "lan/bridges.h"
#include "platform/world/world.h"
#include "wireless/if_keys.h"
#include "wireless/internal.h"
#include "wireless/legacy.h"

namespace {

constexpr const char* kTag = "wireless";

// The key-management words the legacy driver's hostapd serves.
bool wants_wpa(const char* ifname) {
  static const char* const kWords[] = {"psk",  "psk2",     "psk2-sha256", "psk3",
                                       "wpa",  "wpa2",     "wpa2-sha256", "wpa2-sha384",
                                       "wpa3", "wpa3-192", "wpa3-128"};
  for (const char* w : kWords)
    if (akm_has(ifname, w)) return true;
  return false;
}

// A network that cannot have the security it asks for is not served at all: its interface goes
// down rather than up as an open network.
void refuse_network(const char* ifname, const std::string& akm, const char* why) {
  km_loginfo(kTag, "%s: security \"%s\" %s: the network is left down", ifname,
             setting_shown("akm", akm).c_str(), why);
  eval_va("ifconfig", ifname, "down");
}

// The file holds the network's key: only its daemon reads it.
void write_and_start(conf_file& f, const char* ifname) {
  std::string path = std::string("/tmp/") + ifname + "_hostap.conf";
  if (f.write(path.c_str(), 0600) != 0) return;
  start_hostapd({path}, ifname);
}

// MAC authentication against a RADIUS server. The daemon takes the shared secret on its command
// line, where every process that lists processes can read it; its interface is fixed, so the
// secret is at least kept out of the trace and the log.
void start_radauth(const char* ifname) {
  std::string ip = setting_ipv4(kTag, if_key(ifname, "radius_ipaddr"));
  long long port = setting_number(kTag, if_key(ifname, "radius_port"), 1, 65535, -1);
  std::string secret = setting_line(kTag, if_key(ifname, "radius_key"));
  if (ip.empty() || port < 0) {
    refuse_network(ifname, "radius", "has no RADIUS server address and port");
    return;
  }
  std::string port_text = std::to_string(port);
  std::vector<const char*> argv{"wrt-radauth"};
  switch (setting_number(kTag, if_key(ifname, "radmactype"), 0, 3, 0)) {
    case 0:
      argv.push_back("-n1");
      break;
    case 1:
      argv.push_back("-n2");
      break;
    case 2:
      argv.push_back("-n3");
      break;
    default:
      break;
  }
  argv.insert(argv.end(), {ifname, ip.c_str(), port_text.c_str()});
  world::exec_opts o;
  o.background = true;
  o.secret_arg = static_cast<int>(argv.size());
  argv.insert(argv.end(), {secret.c_str(), "1", "1", "0", nullptr});
  std::string shown;
  for (size_t i = 0; argv[i] != nullptr; ++i) {
    if (i > 0) shown += ' ';
    shown += static_cast<int>(i) == o.secret_arg ? "<hidden>" : argv[i];
  }
  km_loginfo("service", "starting %s", shown.c_str());
  int pid = 0;
  world::get().run(argv.data(), o, &pid);
}

}  // namespace

void write_legacy_hostapd(const char* ifname) {
  std::string akm = nvram_safe_get(if_key(ifname, "akm").c_str());
  if (akm.empty()) akm = "disabled";
  // 802.1X alone is the station side's.
  if (akm == "8021X") return;
  load_crypto_modules(ifname);
  bool wep = akm_has(ifname, "wep");

  if (!wep && wants_wpa(ifname)) {
    conf_file f(kTag);
    f.line(std::string("interface=") + ifname);
    f.line("driver=madwifi");
    if (!write_hostapd_security(f, ifname, true)) {
      refuse_network(ifname, akm, "cannot be configured");
      return;
    }
    f.line("");
    // The owner's own lines, as they stand: they are the point of the setting.
    std::string extra = nvram_safe_get(if_key(ifname, "config").c_str());
    if (!extra.empty()) {
      f.text(extra);
      if (extra.back() != '\n') f.text("\n");
    }
    write_and_start(f, ifname);
    return;
  }

  if (wep) {
    conf_file f(kTag);
    f.line(std::string("interface=") + ifname);
    if (if_is(ifname, "bridged", "1")) {
      std::string br = getBridge(ifname);
      if (ifname_valid(br.c_str())) f.line("bridge=" + br);
    }
    f.line("driver=madwifi");
    f.line("debug=0");
    // The logger lines, the authentication algorithms and the keys.
    if (!write_section_security(f, ifname, true)) {
      refuse_network(ifname, akm, "cannot be configured");
      return;
    }
    write_and_start(f, ifname);
    return;
  }

  if (akm == "radius") {
    start_radauth(ifname);
    return;
  }
  if (akm == "disabled") {
    eval_va("iwconfig", ifname, "key", "off");
    return;
  }
  // Opportunistic encryption, and any word this driver's daemon does not know: opening the
  // network instead would serve it without the protection it asks for.
  refuse_network(ifname, akm, "is not available on this radio");
}
