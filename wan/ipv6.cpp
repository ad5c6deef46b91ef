// IPv6 on the router: the stack switched on and off, the 6in4 tunnel, router advertisements, and
// the state the DHCPv6 client hands over through its script.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/process.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/world/world.h"
#include "wan/internal.h"
#include "wan/wan.h"

namespace wan {

namespace {

constexpr const char* kModules =
    "ipv6 tunnel4 ip_tunnel sit xfrm_algo esp6 ah6 mip6 tunnel6 ip6_tunnel xfrm6_mode_beet "
    "xfrm6_mode_ro xfrm6_mode_transport xfrm6_mode_tunnel xfrm6_tunnel xfrm_ipcomp ipcomp6";
constexpr const char* kRadvdPid = "/var/run/radvd.pid";
// The smallest link MTU IPv6 takes; radvd refuses a smaller one.
constexpr long long kMinIpv6Mtu = 1280;
constexpr int kArphrdSit = 776;

bool typ_is(const char* t) { return nvram_match("ipv6_typ", t); }

// The interface whose router advertisements give the router its own address: the WAN face, the
// LAN when there is no WAN.
std::string ra_device() {
  if (proto_is("disabled")) return setting_ifname(kIpv6Tag, "lan_ifname");
  char face[16];
  safe_get_wan_face(face);
  return ifname_valid(face) ? face : "";
}

void write_accept_ra(const char* value) {
  std::string dev = ra_device();
  if (!dev.empty()) writeprocsysnet(("ipv6/conf/" + dev + "/accept_ra").c_str(), value);
}

// The kernel says the device is a sit tunnel: nothing else is ever deleted as one.
bool is_sit_tunnel(const char* dev) {
  if (!ifname_valid(dev)) return false;
  std::string type;
  if (!world::get().read_file(("/sys/class/net/" + std::string(dev) + "/type").c_str(), type))
    return false;
  long long n = 0;
  while (!type.empty() && (type.back() == '\n' || type.back() == ' ')) type.pop_back();
  return parse_number(type, 0, 65535, &n) && n == kArphrdSit;
}

// A link MTU from mtu_key when it is set, else from wan_mtu less deduct; 0 when neither is a
// number that leaves at least the IPv6 minimum.
long long link_mtu(const char* mtu_key, int deduct) {
  long long mtu = 0;
  if (!nvram_empty(mtu_key)) {
    mtu = setting_number(kIpv6Tag, mtu_key, kMinIpv6Mtu, 65535, 0);
  } else if (!nvram_empty("wan_mtu")) {
    mtu = setting_number(kIpv6Tag, "wan_mtu", 0, 65535, 0);
    mtu = mtu > 0 ? mtu - deduct : 0;
  }
  return mtu >= kMinIpv6Mtu ? mtu : 0;
}

conf_file radvd_conf(const std::string& lan, bool stateful, long long mtu) {
  conf_file f(kIpv6Tag);
  bool to4 = typ_is("ipv6to4");
  std::string prefix = "0:0:0:1::";
  if (!to4) {
    prefix = setting_line(kIpv6Tag, "ipv6_prefix");
    if (!prefix.empty() && !is_ipv6(prefix)) {
      setting_refused(kIpv6Tag, "ipv6_prefix", prefix, "no IPv6 prefix");
      prefix.clear();
    }
    if (prefix.empty()) prefix = "::";
  }
  f.text("interface " + lan +
         "\n{\n IgnoreIfMissing on;\n AdvSendAdvert on;\n MinRtrAdvInterval 3;\n "
         "MaxRtrAdvInterval 10;\n AdvHomeAgentFlag off;\n AdvManagedFlag ");
  f.text(stateful ? "on" : "off");
  f.text(";\n AdvOtherConfigFlag on;\n");
  if (mtu > 0) f.text(" AdvLinkMTU " + std::to_string(mtu) + ";\n");
  f.text(" prefix " + prefix + "/64 \n {\n  AdvOnLink on;\n  AdvAutonomous ");
  f.text(stateful ? "off" : "on");
  f.text(";\n  AdvValidLifetime 30;\n  AdvPreferredLifetime 20;\n");
  if (to4) {
    char face[16];
    safe_get_wan_face(face);
    if (ifname_valid(face)) f.text("  Base6to4Interface " + std::string(face) + ";\n");
  }
  f.text(" };\n");
  std::vector<std::string> dns = get_dns_list(2);
  if (!dns.empty()) {
    f.text(" RDNSS");
    for (const std::string& d : dns) f.text(" " + d);
    f.text("{};\n");
  }
  f.text("};\n");
  return f;
}

// The words of an environment variable the client script hands over that pass check, joined by
// blanks; at most max of them. "" when the variable is unset or none passes.
std::string checked_words(const char* var, bool (*check)(std::string_view), size_t max = 16) {
  const char* v = getenv(var);
  if (v == nullptr) return {};
  std::string out;
  size_t n = 0;
  for (std::string_view w : words(v, " \t")) {
    std::string word(w);
    if (check == is_domain_name && word.size() > 1 && word.back() == '.') word.pop_back();
    if (!check(word)) {
      km_loginfo(kIpv6Tag, "%s: \"%s\" left out", var, setting_shown(var, word).c_str());
      continue;
    }
    if (n++ == max) break;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

const char* or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace

int set_if_changed(const char* key, const char* value) {
  const char* now = nvram_get(key);
  if (value == nullptr) {
    if (now == nullptr) return 0;
    nvram_unset(key);
    return 1;
  }
  if (now != nullptr && strcmp(now, value) == 0) return 0;
  nvram_set(key, value);
  return 1;
}

void remove_ipv6_tunnel(const char* ifname) {
  bool to4 = typ_is("ipv6to4") || typ_is("ipv6rd");
  const char* dev = typ_is("ipv6in4") ? kTunnelIf : to4 ? ifname : nullptr;
  if (dev != nullptr && is_sit_tunnel(dev)) eval_va("ip", "tunnel", "del", dev);
  if (to4) {
    std::string lan = setting_ifname(kIpv6Tag, "lan_ifname");
    if (!lan.empty()) eval_va("ip", "-6", "addr", "flush", "dev", lan.c_str(), "scope", "global");
  }
}

void setup_ipv6in4_tunnel(const char* ifname) {
  std::string remote = setting_ipv4(kIpv6Tag, "ipv6_tun_end_ipv4");
  std::string client = setting_line(kIpv6Tag, "ipv6_tun_client_addr");
  if (!client.empty() && !is_ipv6(client)) {
    setting_refused(kIpv6Tag, "ipv6_tun_client_addr", client, "no IPv6 address");
    client.clear();
  }
  long long client_len = setting_number(kIpv6Tag, "ipv6_tun_client_addr_pref", 1, 128, 64);
  std::string prefix = setting_line(kIpv6Tag, "ipv6_prefix");
  if (!prefix.empty() && !is_ipv6(prefix)) {
    setting_refused(kIpv6Tag, "ipv6_prefix", prefix, "no IPv6 prefix");
    prefix.clear();
  }
  nvram_default_get("wan_mtu", "1500");

  remove_ipv6_tunnel(ifname);

  std::string local = get_wan_ipaddr();
  if (remote.empty() || !is_ipv4(local) || local == "0.0.0.0") {
    km_loginfo(kIpv6Tag, "no 6in4 tunnel: %s",
               remote.empty() ? "no broker address" : "no WAN address");
    return;
  }
  eval_va("ip", "tunnel", "add", kTunnelIf, "mode", "sit", "ttl", "64", "local", local.c_str(),
          "remote", remote.c_str());
  long long mtu = link_mtu("ipv6_mtu", 20);
  if (mtu > 0) eval_va("ip", "link", "set", kTunnelIf, "mtu", std::to_string(mtu).c_str());
  eval_va("ip", "link", "set", kTunnelIf, "up");
  if (!client.empty())
    eval_va("ip", "-6", "addr", "add", (client + "/" + std::to_string(client_len)).c_str(), "dev",
            kTunnelIf);
  std::string lan = setting_ifname(kIpv6Tag, "lan_ifname");
  if (!prefix.empty() && !lan.empty())
    eval_va("ip", "-6", "addr", "add", (prefix + "/" + std::to_string(ipv6_prefix_len())).c_str(),
            "dev", lan.c_str());
  eval_va("ip", "-6", "route", "add", "2000::/3", "dev", kTunnelIf);
}

}  // namespace wan

using namespace wan;

void start_ipv6() {
  if (nvram_matchi("ipv6_enable", 0)) {
    writeprocsysnet("ipv6/conf/all/disable_ipv6", "1");
    return;
  }
  insmod(kModules);
  write_accept_ra("2");
  writeprocsysnet("ipv6/conf/all/disable_ipv6", "0");
  km_loginfo(kIpv6Tag, "successfully started");
}

void stop_ipv6() {
  // The load list backwards, so that each module goes before those it needs.
  std::vector<std::string_view> mods;
  for (std::string_view m : words(kModules)) mods.insert(mods.begin(), m);
  std::string list;
  for (std::string_view m : mods) list += (list.empty() ? "" : " ") + std::string(m);
  rmmod(list.c_str());
  write_accept_ra("1");
  writeprocsysnet("ipv6/conf/all/disable_ipv6", "1");
  km_loginfo(kIpv6Tag, "successfully stopped");
}

void stop_radvd() {
  stop_matching_processes("radvd", "daemon", reads_our_ipv6_conf);
  world::World& w = world::get();
  if (w.exists(kRadvdPid)) w.remove(kRadvdPid);
}

void start_radvd() {
  if (!nvram_matchi("ipv6_enable", 1) || !nvram_matchi("radvd_enable", 1)) {
    stop_radvd();
    return;
  }
  bool stateful = nvram_matchi("dhcp6s_enable", 1) &&
                  (nvram_matchi("dhcp6s_seq_ips", 1) || !nvram_empty("dhcp6s_hosts"));
  // A tunnel carries 20 bytes of IPv4 header in the WAN's MTU; a native link does not.
  long long mtu = link_mtu("ipv6_mtu", typ_is("ipv6native") ? 0 : 20);
  writeprocsysnet("ipv6/conf/all/forwarding", "1");
  if (nvram_matchi("radvd_custom", 1)) {
    if (writenvram("radvd_conf", kRadvdConf) != 0) return;
  } else {
    std::string lan = setting_ifname(kIpv6Tag, "lan_ifname");
    if (lan.empty()) {
      km_loginfo(kIpv6Tag, "no router advertisements: lan_ifname names no interface");
      return;
    }
    if (radvd_conf(lan, stateful, mtu).write(kRadvdConf) != 0) return;
  }
  // Ours reads the file again; another program's radvd is none of this.
  std::vector<int> ours = matching_processes("radvd", reads_our_ipv6_conf);
  if (!ours.empty()) {
    for (int pid : ours) world::get().kill(pid, SIGHUP);
    km_loginfo("radvd", "config reloaded");
    return;
  }
  spawn_logged({"radvd", "-C", kRadvdConf});
}

void restart_radvd() { start_radvd(); }

int dhcp6c_state_main(int, char**) {
  int changed = 0;
  std::string lan = setting_ifname(kIpv6Tag, "lan_ifname");
  std::string rtr = lan.empty() ? "" : getifaddr_any(lan.c_str(), AF_INET6);
  in6_addr a;
  // A link-local address is no address of the delegated prefix.
  if (!rtr.empty() && (inet_pton(AF_INET6, rtr.c_str(), &a) != 1 ||
                       (a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80)))
    rtr.clear();
  changed |= set_if_changed("ipv6_rtr_addr", or_null(rtr));
  if (inet_pton(AF_INET6, nvram_safe_get("ipv6_rtr_addr"), &a) == 1) {
    int len = ipv6_prefix_len();
    for (int bit = len; bit < 128; ++bit) a.s6_addr[bit / 8] &= ~(0x80 >> (bit % 8));
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, text, sizeof text);
    changed |= set_if_changed("ipv6_prefix", text);
  }
  changed |=
      set_if_changed("ipv6_get_dns", or_null(checked_words("new_domain_name_servers", is_ipv6)));
  // One domain: the DHCPv6 server hands it on as a single name.
  changed |= set_if_changed("ipv6_get_domain",
                            or_null(checked_words("new_domain_name", is_domain_name, 1)));
  changed |=
      set_if_changed("ipv6_get_sip_name", or_null(checked_words("new_sip_name", is_domain_name)));
  changed |=
      set_if_changed("ipv6_get_sip_servers", or_null(checked_words("new_sip_servers", is_ipv6)));
  if (changed) {
    dns_to_resolv();
    stop_radvd();
    start_radvd();
    stop_dhcp6s();
    start_dhcp6s();
  }
  return 0;
}
