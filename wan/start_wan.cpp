// The WAN's bring-up: the port's preparation (MAC address, MTU, queue length), then the branch
// of the connection type in wan_proto. The PPP branches are in wan_protocols.cpp.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "lan/bridges.h"
#include "lan/lan.h"
#include "platform/board/board.h"
#include "platform/world/world.h"
#include "wan/internal.h"
#include "wan/wan.h"
#include "wireless/wireless.h"

using namespace wan;

namespace {

// For these types start_wan prepares the port instead of the face, because the face may be the PPP
// interface, which exists only while the link is up.
bool ppp_type() {
  return proto_is("pppoe") || proto_is("pppoe_dual") || proto_is("pptp") || proto_is("l2tp");
}

// Text that does not parse as a MAC address counts as zero too, so callers need one test for "no
// usable address".
bool all_zero(const std::string& mac) {
  unsigned char m[6];
  if (!parse_mac(mac.c_str(), m)) return true;
  for (unsigned char b : m)
    if (b != 0) return false;
  return true;
}

// The address the WAN port is to carry.
std::string wan_mac(const std::string& link) {
  char buf[32] = "";
  std::string clone = setting_mac(kTag, "def_hwaddr");
  // A clone wins over every derived address, but a switched-on clone that is empty or all zero
  // falls through to the derivation below.
  if (nvram_matchi("mac_clone_enable", 1) && !clone.empty() && !all_zero(clone)) return clone;
  const char* radio = getSTA();
  if (radio == nullptr) radio = getWET();
  if (radio != nullptr && (link == radio || proto_is("l2tp") || proto_is("pppoe") ||
                           proto_is("pppoe_dual") || proto_is("pptp"))) {
    if (nvram_matchi("port_swap", 1)) {
      std::string et1 = setting_mac(kTag, "et1macaddr");
      // et1macaddr is advanced by two MAC_ADD steps; when it is empty, et0macaddr stands in and
      // takes three.
      int steps = 2;
      if (et1.empty()) {
        et1 = setting_mac(kTag, "et0macaddr");
        steps = 3;
      }
      snprintf(buf, sizeof buf, "%s", et1.c_str());
      for (int i = 0; i < steps; ++i) MAC_ADD(buf);
      return buf;
    }
    if (getRouterBrand() == board_code::kWanMacIsBase) return setting_mac(kTag, "pci/1/1/macaddr");
    getSystemMac(buf);
    MAC_ADD(buf);
    MAC_ADD(buf);
    return buf;
  }
  return get_wan_hwaddr(buf);
}

long long clamp(long long v, long long lo, long long hi) { return v < lo ? lo : v > hi ? hi : v; }

// wan_mtu (and mtu_enable) as the connection type allows them.
long long clamp_mtu() {
  long long mtu = setting_number(kTag, "wan_mtu", 0, 65535, 1500);
  bool enabled = !nvram_matchi("mtu_enable", 0);
  long long want = mtu;
  if (proto_is("pppoe") || proto_is("pppoe_dual")) {
    // An mtu_enable of 0 cannot mean 1500 here: PPPoE takes 8 bytes of each Ethernet frame, so the
    // setting is switched on and 1492 stored. With it on, 1500 becomes 1492 and 400 becomes 576.
    if (!enabled) {
      nvram_seti("mtu_enable", 1);
      want = 1492;
    } else {
      want = clamp(mtu, 576, 1492);
    }
  } else if (proto_is("pptp") || proto_is("l2tp")) {
    // Applies whatever mtu_enable says: 1500 becomes 1460 and 1000 becomes 1200.
    want = clamp(mtu, 1200, 1460);
  } else {
    want = enabled ? std::max(mtu, 576LL) : 1500;
  }
  // Written only on a change, or when the setting is empty: a default of 1500 that needs no
  // clamping would otherwise not be stored.
  if (want != mtu || nvram_empty("wan_mtu")) nvram_seti("wan_mtu", static_cast<int>(want));
  return want;
}

void set_sys(const std::string& ifname, const char* file, long long value) {
  world::get().write_sys(("/sys/class/net/" + ifname + "/" + file).c_str(), std::to_string(value));
}

// When the address cannot be read, wan_hwaddr keeps its earlier value. The buffer fits 17
// characters and the terminator.
void store_hwaddr(const std::string& ifname) {
  char mac[18];
  if (!ifname.empty() && get_hwaddr(ifname.c_str(), mac) == 0) nvram_set("wan_hwaddr", mac);
}

// The address has to be on the interface before wan_done, which sets the routes through it.
void start_static(const std::string& face) {
  std::string ip = setting_ipv4(kTag, "wan_ipaddr");
  std::string mask = setting_ipv4(kTag, "wan_netmask");
  ifconfig(face.c_str(), world::IFF_UP_RUNNING, ip.c_str(), mask.c_str());
  wan_done(face.c_str());
  eval_va("gratarp", face.c_str());
}

}  // namespace

void start_wan(int status) {
  char buf[16];
  std::string face = safe_get_wan_face(buf);
  world::World& w = world::get();
  // Waits at most ten seconds for the station interface, then goes on with or without it.
  if (const char* sta = getSTA())
    for (int i = 0; i < 10 && !ifexists(sta); ++i) w.sleep_ms(1000);
  rmmod("n_hdlc");
  std::string port_name = wan_ifname();
  if (face != "wwan0" && !port_name.empty())
    eval_va("ifconfig", port_name.c_str(), "allmulti", "promisc");
  start_firewall();
  if (nvram_matchi("wan_testmode", 1)) {
    fprintf(stderr, "[SERVICE WAN] testmode\n");
    status = 0;
  }
  if ((!nvram_matchi("dtag_vlan8", 1) && nvram_matchi("dtag_bng", 1)) ||
      nvram_matchi("wan_vdsl", 0))
    stop_igmprt();
  std::string port = wan_port();
  if (!raw_socket_available()) return;

  const bool disabled = proto_is("disabled");
  // The result is copied into a string, so the later reuse of buf does not change face or link.
  std::string link = ppp_type() ? port : face;
  // Without a WAN the face is the LAN bridge: it stays up, it is the LAN's.
  bool lan_bridge = link == "br0" || link == nvram_safe_get("lan_ifname");
  if (!link.empty() && !lan_bridge) ifconfig(link.c_str(), 0, nullptr, nullptr);

  std::string mac = wan_mac(link);
  if (!disabled) {
    if (all_zero(mac)) {
      fprintf(stderr, "Write WAN mac fail : \n");
    } else if (getSTA() == nullptr && getWET() == nullptr && face != "br0" && face != "wwan0" &&
               !link.empty()) {
      // The link is down already (above): the address can change.
      set_hwaddr(link.c_str(), mac.c_str());
    }
  }

  long long mtu = clamp_mtu();
  // PPP types leave the port at getMTU, since the clamped value is for the link inside it. For
  // DHCP or static, a wan_mtu of 1400 is written as 1400, while 1500 also means getMTU.
  if (!link.empty()) set_sys(link, "mtu", ppp_type() || mtu == 1500 ? getMTU(link.c_str()) : mtu);
  if (ifname_valid(face.c_str())) set_sys(face, "tx_queue_len", getTXQ(face.c_str()));

  // A disabled WAN still runs wan_done, which restarts the dependent services and sets up LAN
  // IPv6; only the link and its dialling are left out.
  if (disabled) {
    store_hwaddr(link);
    wan_done(face.c_str());
    return;
  }
  if (!link.empty()) ifconfig(link.c_str(), world::IFF_UP_RUNNING, nullptr, nullptr);
  if (nvram_match("wl0_mode", "infra")) {
    eval_va("wl", "infra", "0");
    eval_va("wl", "ssid", setting_line(kTag, "wl0_ssid").c_str());
  }
  set_host_domain_name();
  nvram_set("pppd_pppifname", "");

  // A type that matches none of these names is brought up as static. The static branch completes
  // the WAN itself through wan_done.
  if (proto_is("dhcp") || proto_is("dhcp_auth") || proto_is("heartbeat"))
    start_dhcpc(face.c_str());
  else if (proto_is("pppoe"))
    start_pppoe_link(status);
  else if (proto_is("pppoe_dual"))
    start_pppoe_dual_link(status, port);
  else if (proto_is("pptp"))
    start_pptp_link(status, port);
  else if (proto_is("l2tp"))
    start_l2tp_link(status, port);
  else
    start_static(face);

  // A PPP interface has no hardware address, so the port's is recorded in its place.
  store_hwaddr(face.compare(0, 3, "ppp") == 0 ? port_name : face);
  // The face is asked for again because dialling may have changed it since the start of the
  // function.
  if (proto_is("l2tp")) delete_default_routes(safe_get_wan_face(buf));
  br_set_stp_state("br0", getBridgeSTP("br0"));
}

void start_wan_boot() { start_wan(0); }

// Status 1 makes the PPTP branch skip modules, secrets and forwarding, and keeps the PPPoE branch
// from starting the redialler again.
void start_wan_redial() { start_wan(1); }
