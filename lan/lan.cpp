// The LAN: the bridge br0 over the board's fixed ports, its MAC and address, the loopback, the
// LAN default route; and its tear-down. Also the WAN and LAN MAC addresses that the WAN and
// IPv6 code derive from the board's base address.
#include "lan/lan.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "lan/bridges.h"
#include "lan/internal.h"
#include "lanservices/hosts.h"
#include "platform/board/board.h"
#include "platform/world/world.h"
#include "wireless/wireless.h"

namespace {

using lan::kLanBridge;
constexpr const char* kTag = "lan";
constexpr unsigned kUpAllMulti = world::IFF_UP_RUNNING | 0x200;  // and IFF_ALLMULTI

bool starts_with(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

const char* board_ports() {
  return getRouterBrand() == board_code::kSharedPort
             ? "ixp0 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm"
             : "ixp0 ixp1 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm";
}

const char* board_wan_port() {
  return getRouterBrand() == board_code::kSharedPort ? "ixp0" : "ixp1";
}

// The first radio port of the older driver; its mode decides how it joins the LAN.
void attach_wl0(const char* port) {
  std::string mode = nvram_nget("wl%d_mode", 0);
  led_control(6, 1);
  if (mode == "wet" || mode == "apstawet") {
    ifconfig(port, kUpAllMulti, nullptr, nullptr);
    br_add_interface(getBridge(port).c_str(), port);
    led_control(6, 0);
  } else if (mode == "ap") {
    attach_lan_interface(port);
  } else if (mode == "apsta" || mode == "sta") {
    ifconfig(port, kUpAllMulti, nullptr, nullptr);
  } else if (mode == "infra") {
    eval_va("wl", "-i", port, "infra", "0");
    ifconfig(port, kUpAllMulti, nullptr, nullptr);
    std::string ssid = nvram_nget("wl%d_ssid", get_wl_instance(port));
    eval_va("wl", "-i", port, "ssid", ssid.c_str());
    attach_lan_interface(port);
  }
}

// Step 10 for one existing port: the ead arguments, then the port itself.
void bring_up_port(const char* port, std::string& ead) {
  bool radio = starts_with(port, "wlan");
  if (!radio && !starts_with(port, "ra")) {
    ead += ead.empty() ? "-d " : " -d ";
    ead += port;
  }
  km_console("check %s\n", port);
  if (strcmp(port, nvram_safe_get("wan_ifname")) == 0) {
    // A LAN port of an earlier run (no WAN then) that is the WAN port now must not stay in the
    // bridge: the WAN could not use it there.
    std::vector<std::string> members = world::get().br_ports(kLanBridge);
    if (std::find(members.begin(), members.end(), port) != members.end())
      br_del_interface(kLanBridge, port);
    return;
  }
  km_console("name=[%s] lan_ifname=[%s]\n", port, kLanBridge);
  if (ifconfig(port, world::IFF_UP_RUNNING, "0.0.0.0", nullptr) != 0) return;
  // The radio configuration owns the radios' state; only their queue settings are ours.
  if (!radio) eval_va("ifconfig", port, "down");
  std::string mtu = std::to_string(getMTU(port));
  std::string txq = std::to_string(getTXQ(port));
  eval_va("ifconfig", port, "mtu", mtu.c_str());
  eval_va("ifconfig", port, "txqueuelen", txq.c_str());
  const char* hw = nvram_nget("%s_hwaddr", port);
  if (*hw != '\0' && set_hwaddr(port, hw) != 0)
    km_loginfo("lan", "cannot give %s the address in %s_hwaddr", port, port);
  if (!radio) eval_va("ifconfig", port, "up");
  if (strcmp(port, "wl0") == 0)
    attach_wl0(port);
  else
    attach_lan_interface(port);
}

// A MAC address from the settings into buf; false (buf unchanged) when it is not given or unfit.
bool mac_setting(const char* key, char* buf) {
  std::string mac = setting_mac(kTag, key);
  if (mac.empty()) return false;
  snprintf(buf, 18, "%s", mac.c_str());
  return true;
}

}  // namespace

char* getSystemMac(char* buf) {
  buf[0] = '\0';
  const char* base = nvram_safe_get("et0macaddr");
  unsigned char m[6];
  if (parse_mac(base, m)) {
    format_mac(m, buf);
    return buf;
  }
  // Some boot loaders store the address without separators.
  if (strlen(base) == 12 && strspn(base, "0123456789abcdefABCDEF") == 12) {
    for (int i = 0; i < 6; ++i) {
      char pair[3] = {base[2 * i], base[2 * i + 1], '\0'};
      m[i] = static_cast<unsigned char>(strtoul(pair, nullptr, 16));
    }
    format_mac(m, buf);
    return buf;
  }
  // Not stored yet: the first port carries the address the board was made with.
  get_hwaddr("ixp0", buf);
  return buf;
}
int getMTU(const char* ifname) {
  return static_cast<int>(setting_number(kTag, nkey("%s_mtu", ifname), 68, 65535, 1500));
}

int getTXQ(const char* ifname) {
  return static_cast<int>(setting_number(kTag, nkey("%s_txq", ifname), 0, 100000, 1000));
}

char* get_wan_hwaddr(char* buf) {
  getSystemMac(buf);
  if (getRouterBrand() == board_code::kWanMacIsBase || nvram_match("wan_proto", "disabled"))
    return buf;
  MAC_ADD(buf);
  if (!nvram_matchi("port_swap", 1)) return buf;
  mac_setting("et1macaddr", buf);
  MAC_ADD(buf);
  return buf;
}

char* get_lan_hwaddr(char* buf) {
  getSystemMac(buf);
  if (!nvram_matchi("port_swap", 1)) return buf;
  if (!mac_setting("et1macaddr", buf)) MAC_ADD(buf);
  return buf;
}

void set_lan_hwaddr(const char* ifname) {
  char mac[18];
  if (get_hwaddr(ifname, mac) == 0) {
    if (nvram_empty("lan_hwaddr")) nvram_set("lan_hwaddr", mac);
    // An address stored without separators on this board is the radio's, one too high.
    if (getRouterBrand() == board_code::kWlMacRepair &&
        strlen(nvram_safe_get("et0macaddr")) == 12) {
      char wl[32];
      snprintf(wl, sizeof wl, "%s", nvram_safe_get("wl0_hwaddr"));
      if (MAC_SUB(wl) == 0) {
        nvram_set("et0macaddr", wl);
        nvram_unset("lan_hwaddr");
        nvram_unset("wan_hwaddr");
        nvram_commit();
        eval_va("event", "5", "1", "15");
      } else {
        // Nothing to repair it with; a store rewritten on every start would wear the flash.
        km_loginfo("lan", "wl0_hwaddr is no MAC address: et0macaddr left as it is");
      }
    }
  }
  if (nvram_empty("lan_hwaddr")) nvram_set("lan_hwaddr", nvram_safe_get("et0macaddr"));
  const char* hw = nvram_safe_get("lan_hwaddr");
  if (set_hwaddr(ifname, hw) != 0)
    km_loginfo("lan", "cannot give %s the address in lan_hwaddr", ifname);
}

void attach_lan_interface(const char* ifname) {
  const char* bridged = nvram_nget("%s_bridged", ifname);
  if (*bridged == '\0' || strcmp(bridged, "1") == 0) {
    br_add_interface(getBridge(ifname).c_str(), ifname);
    return;
  }
  std::string addr = setting_ipv4(kTag, nkey("%s_ipaddr", ifname));
  std::string mask = setting_ipv4(kTag, nkey("%s_netmask", ifname));
  ifconfig(ifname, world::IFF_UP_RUNNING, addr.c_str(), mask.c_str());
  eval_va("gratarp", ifname);
}

void start_lan() {
  writeprocsysnet("bridge/bridge-nf-call-arptables", "0");
  writeprocsysnet("bridge/bridge-nf-call-ip6tables", "0");
  writeprocsysnet("bridge/bridge-nf-call-iptables", "0");
  writeprocsysnet("ipv4/neigh/default/gc_thresh1", "1");
  nvram_default_get("net.ipv4.neigh.default.gc_interval", "120");
  long long gc = setting_number(kTag, "net.ipv4.neigh.default.gc_interval", 0, 2147483, 120);
  writeprocsysnet("ipv4/neigh/default/gc_interval", std::to_string(gc).c_str());

  std::string old_lan = nvram_safe_get("lan_ifname");
  std::string old_wan = nvram_safe_get("wan_ifname");
  std::string old_ports = nvram_safe_get("lan_ifnames");

  if (!raw_socket_available()) return;

  const char* ports = board_ports();
  std::string wan;
  nvram_set("wan_ifnames", "");
  if (getSTA() == nullptr && getWET() == nullptr && !nvram_match("wan_proto", "disabled")) {
    wan = setting_ifname(kTag, "wan_ifname2");
    if (wan.empty()) wan = board_wan_port();
    nvram_set("wan_ifnames", wan);
  }

  if (nvram_empty("et0macaddr")) {
    char mac[18];
    if (get_hwaddr("ixp0", mac) == 0) nvram_set("et0macaddr", mac);
  }

  if (old_lan != kLanBridge || old_wan != wan || old_ports != ports) {
    nvram_set("lan_ifname", kLanBridge);
    nvram_set("wan_ifname", wan);
    nvram_set("lan_ifnames", ports);
    nvram_async_commit();
  }

  char wdev[10];
  snprintf(wdev, sizeof wdev, "%s", get_wdev());
  start_deconfigurewifi();
  ifconfig(wdev, 0, nullptr, nullptr);
  if (getSTA() != nullptr) {
    char mac[18];
    nvram_set("wan_hwaddr", get_wan_hwaddr(mac));
  }
  ifconfig(wdev, world::IFF_UP_RUNNING, nullptr, nullptr);

  br_add_bridge(kLanBridge);
  eval_va("ifconfig", kLanBridge, "promisc");
  br_set_stp_state(kLanBridge, getBridgeSTP(kLanBridge));
  br_set_bridge_max_age(kLanBridge, getBridgeMaxAge(kLanBridge));
  br_set_bridge_forward_delay(kLanBridge, getBridgeForwardDelay(kLanBridge));
  // An ead of an earlier run watches the old port set.
  killall("ead", SIGKILL);

  std::string ead;
  for (std::string_view w : words(ports)) {
    std::string port(w);
    if (ifexists(port.c_str())) bring_up_port(port.c_str(), ead);
  }
  // The ports are the board's own names, never a setting, so the line needs no quoting.
  if (!ead.empty()) sysprintf("ead %s -B", ead.c_str());

  ifconfig(kLanBridge, world::IFF_UP_RUNNING, nullptr, nullptr);
  eval_va("ifconfig", kLanBridge, "promisc");
  eval_va("ifconfig", "eth0:0", "down");

  // Only the radio's own clone key counts: def_hwaddr clones the WAN port's address, which
  // belongs to the WAN side.
  const char* whw = nvram_safe_get("def_whwaddr");
  if (nvram_matchi("mac_clone_enable", 1) && *whw != '\0' &&
      strcmp(whw, "00:00:00:00:00:00") != 0) {
    eval_va("ifconfig", "wifi0", "down");
    set_hwaddr("wifi0", whw);
  }

  std::string ip = setting_ipv4(kTag, "lan_ipaddr");
  std::string mask = setting_ipv4(kTag, "lan_netmask");
  ifconfig(kLanBridge, world::IFF_UP_RUNNING, ip.c_str(), mask.c_str());

  start_mactelnetd();
  start_configurewifi();

  const char* sta = getSTA();
  nvram_set("sta_ifname", sta ? sta : "");

  set_lan_hwaddr(kLanBridge);
  // The radio pass may have rebuilt the bridge; the address goes on again.
  ifconfig(kLanBridge, world::IFF_UP_RUNNING, ip.c_str(), mask.c_str());
  log_eval_va("gratarp", kLanBridge);

  // An empty gateway is no gateway, just as 0.0.0.0 is not.
  // An address is checked before it becomes an argument: "-x" would be an option to ip.
  std::string gw = setting_ipv4(kTag, "lan_gateway");
  if (!gw.empty() && gw != "0.0.0.0")
    eval_va("ip", "route", "add", "default", "via", gw.c_str(), "dev", kLanBridge);

  ifconfig("lo", world::IFF_UP_RUNNING, "127.0.0.1", "255.0.0.0");
  route_add("lo", 0, "127.0.0.0", "0.0.0.0", "255.0.0.0");

  start_set_routes();
  br_set_stp_state(kLanBridge, getBridgeSTP(kLanBridge));
  rebuild_hosts();
}

void stop_lan() {
  std::string lan = setting_ifname(kTag, "lan_ifname");
  if (lan.empty()) return;
  ifconfig(lan.c_str(), 0, nullptr, nullptr);
  if (lan.compare(0, 2, "br") != 0) return;
  std::string wan = nvram_safe_get("wan_ifname");
  for (const setting_entry& e : setting_list(kTag, "lan_ifnames", "")) {
    // The WAN port is the WAN's to take down.
    if (e.text() == wan) continue;
    const char* port = e.ifname(0);
    if (port == nullptr || !ifexists(port)) continue;
    ifconfig(port, 0, nullptr, nullptr);
    br_del_interface(lan.c_str(), port);
  }
  br_del_bridge(lan.c_str());
}
