// The radios' daemons: hostapd's start on the access-point files, the tear-down of the whole
// wireless state before a configuration pass, and the supervision that brings a dead daemon
// back (rows checkhostapd, restarthostapd, restarthostapd_ifneeded).
//
// A daemon is known by its pid file and by its command line: a pid file names one of ours only
// while that process is hostapd or wpa_supplicant started on that very pid file, so that no
// signal reaches a process that took the number over. The tear-down stops the daemons the
// radios' configuration started, known by the files their command lines name, and no other
// program of the same name.
#include <signal.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/nvram.h"
#include "core/process.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "lan/bridges.h"
#include "lan/lan.h"
#include "platform/wireless/wifi.h"
#include "platform/world/world.h"
#include "wireless/if_keys.h"
#include "wireless/internal.h"
#include "wireless/supplicant.h"

namespace {

constexpr const char* kGlobalPidfile = "/var/run/global_hostapd.pid";
// Where the global authenticator's debugging goes (the per-interface one is "/tmp/<if>_debug").
constexpr const char* kGlobalDebug = "/tmp/global_hostapd_debug";

std::string_view program(const std::vector<std::string>& argv) {
  std::string_view prog = argv.empty() ? std::string_view() : std::string_view(argv[0]);
  size_t slash = prog.rfind('/');
  if (slash != std::string_view::npos) prog.remove_prefix(slash + 1);
  return prog;
}

bool started_on(const std::vector<std::string>& argv, const char* pidfile, const char* name) {
  if (argv.empty() || pidfile == nullptr || program(argv) != name) return false;
  for (size_t i = 1; i + 1 < argv.size(); ++i)
    if (argv[i] == "-P" && argv[i + 1] == pidfile) return true;
  return false;
}

// The command line holds the option as a word of its own, followed by a path of the form
// <prefix><interface name><suffix>.
bool names_path(const std::vector<std::string>& argv, std::string_view option,
                std::string_view prefix, std::string_view suffix) {
  for (size_t i = 1; i + 1 < argv.size(); ++i) {
    std::string_view v = argv[i + 1];
    if (argv[i] != option || v.size() <= prefix.size() + suffix.size() ||
        v.substr(0, prefix.size()) != prefix || v.substr(v.size() - suffix.size()) != suffix)
      continue;
    std::string ifname(v.substr(prefix.size(), v.size() - prefix.size() - suffix.size()));
    if (ifname_valid(ifname.c_str())) return true;
  }
  return false;
}

std::string_view nv(const char* ifname, const char* name) {
  return supplicant::value(ifname, name);
}

bool disabled(const char* ifname) { return nv(ifname, "net_mode") == "disabled"; }

std::vector<std::string> vifs_of(const char* ifname) {
  std::vector<std::string> out;
  std::string k = if_key(ifname, "vifs");
  for (const setting_entry& e : setting_list("wireless", k.c_str(), "")) {
    const char* vif = e.ifname(0);
    if (vif != nullptr) out.emplace_back(vif);
  }
  return out;
}

// -d, -dd or -ddd for debug level 1 to 3, nullptr otherwise.
const char* debug_option(std::string_view level) {
  if (level == "1") return "-d";
  if (level == "2") return "-dd";
  if (level == "3") return "-ddd";
  return nullptr;
}

void remove_file(const char* path) {
  world::World& w = world::get();
  if (w.exists(path)) w.remove(path);
}

// An interface that keeps an address of its own ("%s_bridged" 0) gets it back after hostapd,
// which brought it up anew, started.
void own_address(const char* ifname) {
  if (nv(ifname, "bridged") != "0") return;
  std::string mtu = std::to_string(getMTU(ifname)), txq = std::to_string(getTXQ(ifname));
  eval_va("ifconfig", ifname, "mtu", mtu.c_str());
  eval_va("ifconfig", ifname, "txqueuelen", txq.c_str());
  std::string ip = setting_ipv4("wireless", if_key(ifname, "ipaddr"));
  std::string mask = setting_ipv4("wireless", if_key(ifname, "netmask"));
  if (!ip.empty() && !mask.empty())
    eval_va("ifconfig", ifname, ip.c_str(), "netmask", mask.c_str(), "up");
}

void addresses_after_hostapd(const char* ifname) {
  if (if_mode(ifname) != "sta") own_address(ifname);
  for (const std::string& vif : vifs_of(ifname)) own_address(vif.c_str());
}

// The hostapd files of the access-point radios of the mac80211 family that the last pass
// configured, in the order the pass hands them over (highest radio first).
std::vector<std::string> global_confs() {
  world::World& w = world::get();
  std::vector<std::string> confs;
  for (int n = getdevicecount() - 1; n >= 0; --n) {
    std::string radio = "wlan" + std::to_string(n);
    std::string marker = "/tmp/" + radio + "_configured";
    std::string conf = "/tmp/" + radio + "_hostap.conf";
    if (!is_mac80211(radio.c_str()) || disabled(radio.c_str()) ||
        !is_ap_mode(if_mode(radio.c_str())) || !w.exists(marker.c_str()) || !w.exists(conf.c_str()))
      continue;
    confs.push_back(conf);
  }
  return confs;
}

enum { kCheck = 0, kForce = 1, kIfNeeded = 2 };

// What the supervision of one daemon found: nothing to do, or its pid (0 without one) that
// must be started again, and whether that restart is forced.
struct verdict {
  bool restart = false;
  int pid = 0;
  bool forced = false;
};

verdict judge(const char* pidfile, const char* name, cmdline_check ours, int action) {
  verdict v;
  world::World& w = world::get();
  bool file = w.exists(pidfile);
  if (!file) {
    if (action == kCheck) return v;
    action = kForce;
  }
  std::string text;
  long long pid = 0;
  if (file && w.read_file(pidfile, text)) {
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
    parse_number(text, 1, 4194304, &pid);
  }
  if (pid < 1 && action != kForce) return v;
  v.pid = static_cast<int>(pid);
  v.forced = action == kForce;
  // Alive means: still the daemon that wrote the file. Anything else counts as dead, and gets
  // no signal.
  int alive = pidfile_process(pidfile, name, ours);
  if (alive > 0 && !v.forced) return v;
  if (alive > 0) {
    w.kill(alive, SIGKILL);
    remove_file(pidfile);
  }
  v.restart = true;
  return v;
}

void log_restart(const char* tag, const char* ifname, const verdict& v) {
  if (v.forced)
    km_loginfo(tag, "daemon on %s with pid %d is forced to be restarted....", ifname, v.pid);
  else
    km_loginfo(tag, "daemon on %s with pid %d died, restarting....", ifname, v.pid);
}

// The one authenticator of the mac80211 access-point radios, which no interface's supervision
// watches.
void supervise_global(int action) {
  std::vector<std::string> confs = global_confs();
  if (confs.empty()) return;
  verdict v = judge(kGlobalPidfile, "hostapd", hostapd_cmdline, action);
  if (!v.restart) return;
  log_restart("hostapd", "the access-point radios", v);
  start_hostapd(confs, nullptr);
  for (int n = getdevicecount() - 1; n >= 0; --n) {
    std::string radio = "wlan" + std::to_string(n);
    std::string conf = "/tmp/" + radio + "_hostap.conf";
    for (const std::string& c : confs)
      if (c == conf) addresses_after_hostapd(radio.c_str());
  }
}

// The authenticator a client radio of the mac80211 family starts for its access-point vifs,
// on a file and a pid file of its own; the radio's main interface is its supplicant's.
void supervise_client_radio(const std::string& radio, int action) {
  world::World& w = world::get();
  const char* r = radio.c_str();
  std::string marker = "/tmp/" + radio + "_configured";
  std::string conf = "/tmp/" + radio + "_hostap.conf";
  if (disabled(r) || !uses_supplicant(if_mode(r)) || !w.exists(marker.c_str()) ||
      !w.exists(conf.c_str()))
    return;
  std::string pidfile = "/var/run/" + radio + "_hostapd.pid";
  verdict v = judge(pidfile.c_str(), "hostapd", hostapd_cmdline, action);
  if (!v.restart) return;
  log_restart("hostapd", r, v);
  start_hostapd({conf}, r);
  for (const std::string& vif : vifs_of(r)) own_address(vif.c_str());
}

}  // namespace

bool hostapd_cmdline(const std::vector<std::string>& argv, const char* pidfile) {
  return started_on(argv, pidfile, "hostapd");
}

bool supplicant_cmdline(const std::vector<std::string>& argv, const char* pidfile) {
  return started_on(argv, pidfile, "wpa_supplicant");
}

void start_hostapd(const std::vector<std::string>& confs, const char* ifname) {
  std::string pidfile =
      ifname == nullptr ? kGlobalPidfile : "/var/run/" + std::string(ifname) + "_hostapd.pid";
  // The authenticator this replaces holds the radios' interfaces and its control sockets: a new
  // one started beside it would find them taken. It goes first, and only if it is ours.
  stop_pidfile_process(pidfile.c_str(), "hostapd", "hostapd daemon", hostapd_cmdline);
  if (confs.empty()) return;
  std::vector<const char*> argv = {"hostapd", "-B", "-P", pidfile.c_str()};
  std::string_view level =
      ifname == nullptr ? nvram_safe_get("wpa_debug") : nv(ifname, "wpa_debug");
  std::string debug_file =
      ifname == nullptr ? kGlobalDebug : "/tmp/" + std::string(ifname) + "_debug";
  if (const char* d = debug_option(level)) argv.insert(argv.end(), {d, "-f", debug_file.c_str()});
  // hostapd takes any number of files; every access-point radio's is handed over.
  for (const std::string& c : confs) argv.push_back(c.c_str());
  argv.push_back(nullptr);
  _log_evalpid(argv.data(), nullptr, 0, nullptr);
}

void delete_ath9k_devices(const char* phy) {
  km_debug(2, "mac80211: start %s", "delete_ath9k_devices");
  world::World& w = world::get();
  std::vector<std::string> phys;
  if (phy != nullptr) {
    phys.emplace_back(phy);
  } else {
    std::vector<std::string> all;
    w.list_dir("/sys/class/ieee80211", all);
    for (const std::string& p : all)
      if (p.compare(0, 3, "phy") == 0) phys.push_back(p);
  }
  for (const std::string& p : phys) {
    if (!ifname_valid(p.c_str())) continue;
    std::vector<std::string> nets;
    w.list_dir(("/sys/class/ieee80211/" + p + "/device/net").c_str(), nets);
    for (const std::string& dev : nets) {
      if (!ifname_valid(dev.c_str())) continue;
      br_del_interface(getBridge(dev.c_str()).c_str(), dev.c_str());
      eval_va("ifconfig", dev.c_str(), "down");
      eval_va("iw", dev.c_str(), "del");
    }
  }
  km_debug(2, "mac80211: leave %s", "delete_ath9k_devices");
}

namespace {

void deconfigure_legacy(const std::string& radio) {
  const char* r = radio.c_str();
  for (int k = 0; k < 10; ++k) {
    std::string wds = radio + ".wds" + std::to_string(k);
    if (!ifexists(wds.c_str())) continue;
    br_del_interface("br0", wds.c_str());
    eval_va("ifconfig", wds.c_str(), "down");
  }
  if (ifexists(r)) {
    br_del_interface("br0", r);
    eval_va("ifconfig", r, "down");
  }
  std::vector<std::string> vifs;
  for (int i = 1; i <= 9; ++i) vifs.push_back(radio + "." + std::to_string(i));
  for (const std::string& vif : vifs)
    if (ifexists(vif.c_str())) eval_va("ifconfig", vif.c_str(), "down");
  if (ifexists(r)) eval_va("wlanconfig", r, "destroy");
  for (const std::string& vif : vifs)
    if (ifexists(vif.c_str())) eval_va("wlanconfig", vif.c_str(), "destroy");
}

// The names of a radio's interfaces: the main one, the vifs of its list, and those that an
// earlier list left files of in /tmp (a directory or a supplicant file named after them).
std::vector<std::string> radio_interfaces(const std::string& radio) {
  std::vector<std::string> out = {radio};
  for (const std::string& vif : vifs_of(radio.c_str()))
    if (vif != radio) out.push_back(vif);
  std::string prefix = radio + ".";
  std::string suffix = "_wpa_supplicant.conf";
  world::World& w = world::get();
  std::vector<std::string> names;
  w.list_dir("/tmp", names);
  for (std::string n : names) {
    if (n.compare(0, prefix.size(), prefix) != 0) continue;
    if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
      n.resize(n.size() - suffix.size());
    else if (!w.is_dir(("/tmp/" + n).c_str()))
      continue;
    if (!ifname_valid(n.c_str())) continue;
    bool known = false;
    for (const std::string& o : out) known = known || o == n;
    if (!known) out.push_back(n);
  }
  return out;
}

// The certificates and keys an 802.1X station's file points at, in the interface's directory;
// the directory goes too once nothing else is in it.
void remove_certificates(const std::string& ifname) {
  world::World& w = world::get();
  std::string dir = "/tmp/" + ifname;
  if (!w.is_dir(dir.c_str())) return;
  for (const char* f : {"ca.pem", "user.pem", "user.prv", "peap_ca.pem", "ttls_ca.pem"})
    remove_file((dir + "/" + f).c_str());
  std::vector<std::string> left;
  w.list_dir(dir.c_str(), left);
  if (left.empty()) w.remove(dir.c_str());
}

void deconfigure_mac80211(int n, const std::string& radio,
                          const std::vector<std::string>& interfaces) {
  km_debug(2, "mac80211: start %s", "deconfigure_single_ath9k");
  int phy = get_ath9k_phy_idx(n);
  km_console("ath9k deconfigure_single: phy%d wlan%d\n", phy, n);
  // The files the last pass wrote for the radio, by the names of its interfaces: the main
  // interface's hostapd file and every supplicant file (a mesh vif's holds its key).
  remove_file(("/tmp/" + radio + "_hostap.conf").c_str());
  for (const std::string& i : interfaces)
    remove_file(("/tmp/" + i + "_wpa_supplicant.conf").c_str());
  if (phy >= 0) {
    std::string name = "phy" + std::to_string(phy);
    delete_ath9k_devices(name.c_str());
  }
  km_debug(2, "mac80211: leave %s", "deconfigure_single_ath9k");
}

// The daemons the radio configuration starts, by their command lines: other programs of the
// same names (a wired 802.1X supplicant, the WAN's authenticator, daemons that another network
// namespace runs) are left alone.
bool our_hostapd(const std::vector<std::string>& argv, const char*) {
  if (program(argv) != "hostapd") return false;
  for (size_t i = 1; i + 1 < argv.size(); ++i)
    if (argv[i] == "-P" && argv[i + 1] == kGlobalPidfile) return true;
  return names_path(argv, "-P", "/var/run/", "_hostapd.pid");
}

// Every supplicant of ours reads "/tmp/<if>_wpa_supplicant.conf", the mesh vifs' too, which
// have no pid file.
bool our_supplicant(const std::vector<std::string>& argv, const char*) {
  return program(argv) == "wpa_supplicant" &&
         names_path(argv, "-c", "/tmp/", "_wpa_supplicant.conf");
}

bool radio_interface(std::string_view ifname) {
  for (int n = 0; n < getdevicecount(); ++n) {
    std::string radio = "wlan" + std::to_string(n);
    if (ifname == radio || ifname.substr(0, radio.size() + 1) == radio + ".") return true;
    for (const std::string& vif : vifs_of(radio.c_str()))
      if (ifname == vif) return true;
  }
  return false;
}

// The MAC authentication daemon: "wrt-radauth [-n1|-n2|-n3] <if> <server> ...", on the
// interface of one of the radios.
bool our_radauth(const std::vector<std::string>& argv, const char*) {
  if (program(argv) != "wrt-radauth" || argv.size() < 2) return false;
  size_t at = argv[1] == "-n1" || argv[1] == "-n2" || argv[1] == "-n3" ? 2 : 1;
  return at < argv.size() && radio_interface(argv[at]);
}

}  // namespace

void deconfigure_wifi() {
  world::World& w = world::get();
  stop_matching_processes("wrt-radauth", "Radius daemon", our_radauth);
  stop_matching_processes("hostapd", "hostapd daemon", our_hostapd);
  stop_matching_processes("wpa_supplicant", "wpa_supplicant daemon", our_supplicant);
  std::vector<std::string> run;
  w.list_dir("/var/run", run);
  for (const std::string& n : run)
    if (n.compare(0, 3, "ath") == 0) remove_file(("/var/run/" + n).c_str());
  int radios = getdevicecount();
  for (int n = 0; n < radios; ++n) {
    std::string radio = "wlan" + std::to_string(n);
    security_led(radio.c_str(), 1);
    radio_led(radio.c_str(), 1);
    std::vector<std::string> interfaces = radio_interfaces(radio);
    if (is_mac80211(radio.c_str()))
      deconfigure_mac80211(n, radio, interfaces);
    else
      deconfigure_legacy(radio);
    for (const std::string& i : interfaces) remove_certificates(i);
    remove_file(("/tmp/" + radio + "_configured").c_str());
  }
  invalidate_channelcache();
}

int supervise_daemon(const char* ifname, int action) {
  if (!ifname_valid(ifname) || disabled(ifname)) return 0;
  std::string mode = if_mode(ifname);
  bool supplicant = uses_supplicant(mode);
  if (!supplicant && !is_ap_mode(mode)) return 0;  // no daemon of its own
  std::string conf =
      "/tmp/" + std::string(ifname) + (supplicant ? "_wpa_supplicant.conf" : "_hostap.conf");
  // No file, no daemon: the pass left the interface without one (an open legacy access
  // point, a network whose key was refused).
  if (!world::get().exists(conf.c_str())) return 0;
  const char* name = supplicant ? "wpa_supplicant" : "hostapd";
  std::string pidfile = "/var/run/" + std::string(ifname) + "_" + name + ".pid";
  verdict v =
      judge(pidfile.c_str(), name, supplicant ? supplicant_cmdline : hostapd_cmdline, action);
  if (!v.restart) return 0;
  log_restart(name, ifname, v);
  if (!supplicant) {
    start_hostapd({conf}, ifname);
    addresses_after_hostapd(ifname);
    return 0;
  }
  deconfigure_wifi();
  configure_wifi();
  start_wan_boot();
  return 1;
}

void check_daemons(int action) {
  int radios = getdevicecount();
  bool any_mac80211 = false;
  for (int n = 0; n < radios; ++n) {
    std::string radio = "wlan" + std::to_string(n);
    if (is_mac80211(radio.c_str())) {
      any_mac80211 = true;
      supervise_client_radio(radio, action);
      continue;
    }
    if (disabled(radio.c_str())) continue;
    // A full restart has brought every daemon back: the walk ends there.
    if (supervise_daemon(radio.c_str(), action) != 0) return;
    for (const std::string& vif : vifs_of(radio.c_str()))
      if (supervise_daemon(vif.c_str(), action) != 0) return;
  }
  if (any_mac80211) supervise_global(action);
}

void start_deconfigurewifi() { deconfigure_wifi(); }
void start_checkhostapd() { check_daemons(kCheck); }
void start_restarthostapd() { check_daemons(kForce); }
void start_restarthostapd_ifneeded() { check_daemons(kIfNeeded); }
