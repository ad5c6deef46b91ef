// The DNS and DHCP server's configuration, /tmp/dnsmasq.conf, from the settings: where it
// listens, the upstream servers, IPv6, the domain, the DHCP ranges of the LAN and the extra
// networks, static leases, and the fixed and optional lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/settings.h"
#include "core/utils.h"
#include "firewall/firewall.h"
#include "lanservices/hosts.h"
#include "lanservices/internal.h"
#include "platform/world/world.h"
#include "wan/wan.h"
#include "wireless/wireless.h"

namespace lanservices {

namespace {

constexpr const char* kTag = "dnsmasq";
// Where the web proxy publishes its automatic configuration while it runs transparently.
constexpr const char* kProxyPac = "http://config.privoxy.org/wpad.dat";
// The canary domain that tells browsers to keep to the network's resolver, and the private
// relay's two domains: answered with nothing, so that queries stay with this server.
constexpr const char* kRedirectDot =
    "address=/use-application-dns.net/mask.icloud.com/mask-h2.icloud.com/";
// More static leases than addresses in a /16 is a damaged setting.
constexpr long long kStaticLeasesMax = 65536;

// The items of one list option ("interface=a,b"), each once, in order.
class items {
 public:
  void add(const std::string& v) {
    if (!v.empty() && std::find(list_.begin(), list_.end(), v) == list_.end()) list_.push_back(v);
  }
  std::string joined() const {
    std::string out;
    for (const std::string& v : list_) out += (out.empty() ? "" : ",") + v;
    return out;
  }

 private:
  std::vector<std::string> list_;
};

uint32_t to_u32(const std::string& dotted) {
  in_addr a;
  inet_pton(AF_INET, dotted.c_str(), &a);
  return ntohl(a.s_addr);
}

std::string to_dotted(uint32_t v) {
  in_addr a;
  a.s_addr = htonl(v);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// An interface's own network: "<if>_ipaddr" and "<if>_netmask", both addresses, the mask a
// real one; false (logged where unfit) otherwise.
bool own_network(const std::string& ifname, std::string& addr, std::string& mask) {
  addr = setting_ipv4(kTag, nkey("%s_ipaddr", ifname.c_str()));
  mask = setting_ipv4(kTag, nkey("%s_netmask", ifname.c_str()));
  if (addr.empty() || mask.empty()) return false;
  if (getmask(mask.c_str()) < 0) {
    setting_refused(kTag, nkey("%s_netmask", ifname.c_str()), mask, "no netmask");
    return false;
  }
  return true;
}

// The last address of a range of count addresses that begins at first, kept within first's
// subnet under mask: the broadcast address and what lies beyond it belong to no host of it,
// and dnsmasq refuses the whole file for a range that crosses subnets. False when first is no
// host address of its subnet.
bool dhcp_range_end(uint32_t first, long long count, uint32_t mask, uint32_t* last, bool* clamped) {
  uint32_t network = first & mask, broadcast = network | ~mask;
  *clamped = false;
  if (broadcast - network < 2 || first == network || first == broadcast || count < 1) return false;
  uint64_t end = static_cast<uint64_t>(first) + static_cast<uint64_t>(count) - 1;
  if (end > broadcast - 1) {
    end = broadcast - 1;
    *clamped = true;
  }
  *last = static_cast<uint32_t>(end);
  return true;
}

struct static_lease {
  std::string mac, name, ip;
  long long minutes = -1;  // -1: infinite
};

// The first static_leasenum entries of static_leases, "MAC=name=address=minutes" each; one
// without a usable MAC, name or address is logged and left out.
std::vector<static_lease> read_static_leases(long long count) {
  std::vector<static_lease> out;
  long long round = 0;
  for (const setting_entry& e : setting_list(kTag, "static_leases", "=", " ")) {
    if (round++ >= count) break;
    char mac[18];
    if (!e.has(0) || !e.has(1) || !e.has(2)) {
      e.refuse("lacks a MAC address, a name or an address");
      continue;
    }
    if (!normalise_mac(e.field(0), mac)) {
      e.refuse("has no MAC address");
      continue;
    }
    if (!is_domain_name(e.field(1))) {
      e.refuse("has no host name");
      continue;
    }
    if (!is_ipv4(e.field(2))) {
      e.refuse("has no IPv4 address");
      continue;
    }
    static_lease l;
    l.mac = mac;
    l.name = e.field(1);
    l.ip = e.field(2);
    l.minutes = e.number(3, 1, 0xffffffffLL, -1);
    out.push_back(l);
  }
  return out;
}

// A list setting of interface names for the listening line (blanks or commas between them).
void add_ifname_list(items& list, const char* key) {
  for (const setting_entry& e : setting_list(kTag, key, "", " ,")) {
    std::string v(e.text());
    if (ifname_valid(v.c_str()) && is_domain_name(v))
      list.add(v);
    else
      e.refuse("is no interface name");
  }
}

void add_address_list(items& list, const char* key) {
  for (const setting_entry& e : setting_list(kTag, key, "", " ,")) {
    std::string v(e.text());
    if (is_address(v))
      list.add(v);
    else
      e.refuse("is no address");
  }
}

// The LAN side as the server sees it.
struct lan_side {
  std::string ifname, ip, mask, ip6;
  bool dns_served, dhcp_served;
};

lan_side read_lan() {
  lan_side l;
  l.ifname = setting_ifname(kTag, "lan_ifname");
  if (!l.ifname.empty() && !is_domain_name(l.ifname)) {
    setting_refused(kTag, "lan_ifname", l.ifname, "an interface name no option can carry");
    l.ifname.clear();
  }
  l.ip = setting_ipv4(kTag, "lan_ipaddr");
  l.mask = setting_ipv4(kTag, "lan_netmask");
  bool relay = nvram_matchi("dhcpfwd_enable", 1);
  l.dns_served = !relay || nvram_matchi("dns_crypt", 1);
  l.dhcp_served = getWET() == nullptr && nvram_match("lan_proto", "dhcp") && !relay;
  if (nvram_matchi("ipv6_enable", 1) && !l.ifname.empty())
    l.ip6 = getifaddr_any(l.ifname.c_str(), AF_INET6);
  return l;
}

// The listening line: the hotspot's interface, or listening addresses while the PPTP server
// runs (its tunnels come and go), or the interfaces.
void listening_line(conf_file& conf, const lan_side& lan, const std::vector<extra_net>& nets) {
  bool hotspot = nvram_matchi("chilli_enable", 1) || nvram_matchi("hotss_enable", 1);
  bool by_address = !hotspot && nvram_matchi("pptpd_enable", 1);
  bool ipv6 = nvram_matchi("ipv6_enable", 1);
  char face[16];
  std::string wan_face = safe_get_wan_face(face);
  std::string wan_port = nvram_safe_get("wan_ifname");
  items list;
  if (hotspot) {
    std::string hs = setting_ifname(
        kTag, nvram_matchi("hotss_enable", 1) ? "hotss_interface" : "chilli_interface");
    if (is_domain_name(hs))
      list.add(hs);
    else if (!hs.empty())
      setting_refused(kTag, "hotspot interface", hs, "an interface name no option can carry");
    if (lan.dns_served) list.add(lan.ifname);
  } else {
    if (by_address) {
      list.add("127.0.0.1");
      if (lan.dns_served) {
        list.add(lan.ip);
        list.add(lan.ip6);
      }
    } else if (lan.dns_served) {
      list.add(lan.ifname);
    }
    // Interfaces that have a network of their own.
    for (const std::string& ifname : getIfLists()) {
      if (ifname == wan_face || ifname == wan_port || ifname == lan.ifname) continue;
      if (!is_domain_name(ifname)) continue;
      std::string ip = setting_ipv4(kTag, nkey("%s_ipaddr", ifname.c_str()));
      if (ip.empty() || ip == "0.0.0.0") continue;
      list.add(by_address ? ip : ifname);
    }
    if (by_address) {
      add_address_list(list, "dnsmasq_addlisten");
    } else {
      add_ifname_list(list, "dnsmasq_addif");
      add_ifname_list(list, "dnsmasq_addifvpn");
    }
  }
  for (const extra_net& n : nets) {
    std::string ip, mask;
    if (n.state == "Off" || !own_network(n.ifname, ip, mask)) continue;
    if (by_address) {
      list.add(ip);
      if (ipv6) list.add(getifaddr_any(n.ifname.c_str(), AF_INET6));
    } else {
      list.add(n.ifname);
    }
  }
  conf.value("listen", by_address ? "listen-address=" : "interface=", list.joined());
}

void ipv6_lines(conf_file& conf) {
  const char* mode = nvram_matchi("dnsipv6_rastate", 0) ? "ra-stateless" : "slaac";
  long long minutes = setting_number(kTag, "dnsipv6_leasetime", 0, 0xffffffffLL, 1440);
  std::string lease = minutes == 0 ? "infinite" : std::to_string(minutes) + "m";
  // The host part of the range: hexadecimal groups.
  auto host_part = [](const char* key) {
    std::string v = setting_line(kTag, key);
    bool ok = !v.empty() && v.size() <= 39 &&
              v.find_first_not_of("0123456789abcdefABCDEF:") == std::string::npos;
    if (!ok && !v.empty()) setting_refused(kTag, key, v, "no address part");
    return ok ? v : std::string();
  };
  std::string first = host_part("dnsipv6_range_start");
  std::string last = host_part("dnsipv6_range_end");
  long long lifetime = setting_number(kTag, "dnsipv6_ralifetime", 0, 9000, -1);
  for (const setting_entry& e : setting_list(kTag, "dnsipv6_interfaces", "")) {
    std::string ifname(e.text());
    if (ifname.size() > 32 || !ifname_valid(ifname.c_str()) || !is_domain_name(ifname)) {
      e.refuse("is no interface name");
      continue;
    }
    if (!first.empty() && !last.empty())
      conf.line("dhcp-range=::" + first + ",::" + last + ",constructor:" + ifname + ",ra-names," +
                mode + "," + lease);
    conf.line("ra-param=" + ifname + ",10" +
              (lifetime >= 0 ? "," + std::to_string(lifetime) : std::string()));
  }
  conf.line("enable-ra");
  conf.line("quiet-dhcp6");
  conf.line("quiet-ra");
}

void domain_line(conf_file& conf) {
  const char* keys_lan[] = {"lan_domain"};
  const char* keys_wan[] = {"wan_domain", "wan_get_domain"};
  bool wan = nvram_match("dhcp_domain", "wan");
  const char* const* keys = wan ? keys_wan : keys_lan;
  size_t n = wan ? 2 : 1;
  for (size_t i = 0; i < n; ++i) {
    std::string d = setting_line(kTag, keys[i]);
    if (d.empty()) continue;
    // The provider's domain too: a comma would start another field, and anything else that
    // is no name has no business in the file.
    if (!is_domain_name(d)) {
      setting_refused(kTag, keys[i], d, "no domain name");
      continue;
    }
    conf.value(keys[i], "domain=", d);
    return;
  }
}

// One dhcp-range line; false when the range is left out.
bool range_line(conf_file& conf, const std::string& ifname, uint32_t first, long long count,
                const std::string& mask, long long minutes, const char* what) {
  uint32_t last;
  bool clamped;
  if (!dhcp_range_end(first, count, to_u32(mask), &last, &clamped)) {
    km_loginfo(kTag, "%s: %s is no host address of its subnet, range left out", what,
               to_dotted(first).c_str());
    return false;
  }
  if (clamped)
    km_loginfo(kTag, "%s: %lld addresses from %s pass the end of the subnet, range ends at %s",
               what, count, to_dotted(first).c_str(), to_dotted(last).c_str());
  conf.line("dhcp-range=" + ifname + "," + to_dotted(first) + "," + to_dotted(last) + "," + mask +
            "," + std::to_string(minutes) + "m");
  return true;
}

void dhcp_section(conf_file& conf, const lan_side& lan, const std::vector<extra_net>& nets,
                  bool leases_changed, bool jffs_leases) {
  // a. Where the leases are kept.
  if (nvram_matchi("dhcpd_usenvram", 1)) {
    conf.line("leasefile-ro");
    conf.line("dhcp-script=/etc/lease_update.sh");
  } else {
    conf.line(jffs_leases ? "dhcp-leasefile=/jffs/dnsmasq.leases"
                          : "dhcp-leasefile=/tmp/dnsmasq.leases");
  }
  long long dhcp_num = setting_number(kTag, "dhcp_num", 1, 0xffffffLL, 50);
  long long lease_num = setting_number(kTag, "static_leasenum", 0, kStaticLeasesMax, 0);
  struct served {
    const extra_net* net;
    std::string ip, mask;
  };
  std::vector<served> on;
  for (const extra_net& n : nets) {
    served s{&n, "", ""};
    if (n.state == "On" && own_network(n.ifname, s.ip, s.mask)) on.push_back(s);
  }
  // b. The lease maximum.
  long long max = lan.dhcp_served ? dhcp_num + lease_num : 0;
  for (const served& s : on) max += std::max(s.net->count, 0LL);
  conf.line("dhcp-lease-max=" + std::to_string(max));
  // c. The router option of each network.
  if (lan.dhcp_served && !lan.ifname.empty() && !lan.ip.empty())
    conf.line("dhcp-option=" + lan.ifname + ",3," + lan.ip);
  for (const served& s : on) conf.line("dhcp-option=" + s.net->ifname + ",3," + s.ip);
  // d. WINS.
  std::string wins = setting_ipv4(kTag, "wan_wins");
  if (!wins.empty() && wins != "0.0.0.0") conf.line("dhcp-option=44," + wins);
  // e. No DNS of our own: the clients get the upstream servers.
  if (nvram_matchi("dns_dnsmasq", 0)) {
    conf.line("port=0");
    std::string v4, v6;
    for (const std::string& s : get_dns_list(0)) v4 += "," + s;
    for (const std::string& s : get_dns_list(1)) v6 += ",[" + s + "]";
    if (!v4.empty() || !v6.empty()) {
      if (nvram_matchi("ipv6_enable", 1) && nvram_matchi("dnsipv6_enable", 1))
        conf.line("dhcp-option=option6:dns-server" + v6);
      conf.line("dhcp-option=option:dns-server" + v4);
    }
  }
  // f.
  if (nvram_matchi("auth_dnsmasq", 1)) conf.line("dhcp-authoritative");
  // g. The LAN's range.
  if (lan.dhcp_served) {
    std::string start = setting_ipv4(kTag, "dhcp_start");
    long long minutes = setting_number(kTag, "dhcp_lease", 1, 0xffffffffLL, 1440);
    if (!start.empty() && !lan.ifname.empty() && !lan.mask.empty() &&
        getmask(lan.mask.c_str()) >= 0)
      range_line(conf, lan.ifname, to_u32(start), dhcp_num, lan.mask, minutes, "dhcp_start");
  }
  // h. The extra networks' ranges, from their own network and the entry's first host.
  for (const served& s : on) {
    const extra_net& n = *s.net;
    if (n.first < 0 || n.count < 1) {
      km_loginfo(kTag, "mdhcpd: %s has no first host or count, range left out", n.ifname.c_str());
      continue;
    }
    uint32_t mask = to_u32(s.mask), network = to_u32(s.ip) & mask;
    if (static_cast<uint64_t>(n.first) > static_cast<uint64_t>(~mask)) {
      km_loginfo(kTag, "mdhcpd: host %lld lies outside the network of %s, range left out", n.first,
                 n.ifname.c_str());
      continue;
    }
    range_line(conf, n.ifname, network + static_cast<uint32_t>(n.first), n.count, s.mask, n.lease,
               n.ifname.c_str());
  }
  // i. Static leases, which the hosts file names too.
  if (lease_num <= 0) return;
  bool hosts_rebuilt = false;
  for (const static_lease& l : read_static_leases(lease_num)) {
    conf.line("dhcp-host=" + l.mac + "," + l.name + "," + l.ip + "," +
              (l.minutes < 0 ? std::string("infinite") : std::to_string(l.minutes) + "m"));
    std::string key = nkey("dnsmasq_lease_%s", l.ip.c_str());
    if (leases_changed && nvram_exists(key.c_str())) nvram_unset(key.c_str());
    if (!hosts_rebuilt) {
      rebuild_hosts();
      hosts_rebuilt = true;
    }
    add_host_entry(l.name.c_str(), l.ip.c_str(), true);
  }
}

}  // namespace

int write_dnsmasq_conf(bool leases_changed, bool jffs_leases) {
  conf_file conf(kTag);
  lan_side lan = read_lan();
  std::vector<extra_net> nets = extra_nets(kTag);

  listening_line(conf, lan, nets);
  conf.line("resolv-file=/tmp/resolv.dnsmasq");
  if (nvram_matchi("dnsmasq_strict", 1)) conf.line("strict-order");
  if (nvram_matchi("ipv6_enable", 1) && nvram_matchi("dnsipv6_enable", 1)) ipv6_lines(conf);
  domain_line(conf);
  if (lan.dhcp_served || have_extra_nets(kTag))
    dhcp_section(conf, lan, nets, leases_changed, jffs_leases);

  conf.line("bogus-priv");
  // The special-use names the firmware's own list keeps local; dnsmasq would refuse to start
  // at all over a conf-file that is not there.
  if (world::get().exists("/etc/rfc6761.conf"))
    conf.line("conf-file=/etc/rfc6761.conf");
  else
    km_loginfo(kTag, "no /etc/rfc6761.conf: special-use names are forwarded");
  conf.line("clear-on-reload");
  if (nvram_matchi("dnssec_proxy", 1)) conf.line("proxy-dnssec");
  if (nvram_matchi("dnsmasq_rc", 1)) conf.line("dhcp-rapid-commit");
  if (nvram_matchi("dnsmasq_no_dns_rebind", 1)) conf.line("stop-dns-rebind");
  if (nvram_matchi("dnsmasq_add_mac", 1)) conf.line("add-mac");

  // Automatic proxy configuration (option 252): none, the proxy's own, or ours.
  if (!nvram_matchi("privoxy_enable", 1))
    conf.line("dhcp-option=252,\"\\n\"");
  else if (nvram_matchi("privoxy_transp_enable", 1))
    conf.line(std::string("dhcp-option=252,") + kProxyPac);
  else if (!lan.ip.empty())
    conf.line("dhcp-option=252,http://" + lan.ip + "/wpad.dat");

  std::string options = nvram_safe_get("dnsmasq_options");
  if (options.find("cache-size=") == std::string::npos)
    conf.line("cache-size=" +
              std::to_string(setting_number(kTag, "dnsmasq_cachesize", 0, 1000000, 1500)));
  if (options.find("dns-forward-max=") == std::string::npos)
    conf.line("dns-forward-max=" +
              std::to_string(setting_number(kTag, "dnsmasq_forward_max", 1, 1000000, 150)));

  if (nvram_matchi("dnsmasq_ms_telemetry", 1))
    for (size_t i = kUbntTelemetryCount; i < kUbntTelemetryCount + kMsTelemetryCount; ++i)
      conf.line(std::string("server=/") + kTelemetryHosts[i] + "/");
  if (nvram_matchi("dnsmasq_ubnt_telemetry", 1))
    for (size_t i = 0; i < kUbntTelemetryCount; ++i)
      conf.line(std::string("server=/") + kTelemetryHosts[i] + "/");
  if (nvram_matchi("dns_redirectdot", 1)) conf.line(kRedirectDot);

  // The owner's own lines, as they stand: they are the point of the setting.
  conf.text(options);
  return conf.write("/tmp/dnsmasq.conf");
}

}  // namespace lanservices
