// The DHCPv6 client and server: their DUID files and configurations, and their starts and stops.
#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/process.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "lan/lan.h"
#include "platform/world/world.h"
#include "wan/internal.h"
#include "wan/wan.h"

namespace wan {

namespace {

// A raw option given as hex digits ("0a1b2c") in the client's notation ("0a:1b:2c"); "" when
// the value is not an even number of hex digits, which the client could not send as bytes.
std::string raw_hex_option(const char* key) {
  std::string v = setting_line(kIpv6Tag, key);
  if (v.empty()) return {};
  // An empty setting has already returned above without a log line, so only a value that is set
  // but malformed gets refused.
  bool hex = v.size() % 2 == 0;
  for (unsigned char c : v) hex = hex && isxdigit(c);
  if (!hex) {
    setting_refused(kIpv6Tag, key, v, "no even number of hex digits");
    return {};
  }
  std::string out;
  // "0a1b2c" is taken at i = 0, 2 and 4 and comes out as "0a", ":1b", ":2c". The even length
  // checked above keeps the last pair whole.
  for (size_t i = 0; i < v.size(); i += 2) {
    if (i > 0) out += ':';
    out.append(v, i, 2);
  }
  return out;
}

// The bytes of a text, each as ":%02X".
std::string hex_bytes(const std::string& v) {
  std::string out;
  // Room for the colon, two digits and the terminating NUL. The loop reads unsigned char, so a
  // byte above 0x7f is not sign-extended into more digits.
  char b[4];
  for (unsigned char c : v) {
    snprintf(b, sizeof b, ":%02X", c);
    out += b;
  }
  return out;
}

// The low 16 bits of n as two bytes, high byte first: 5 gives "00:05", 300 gives "01:2C". It has
// no trailing colon because hex_bytes puts one before each of its bytes, so the two join directly.
std::string length_bytes(size_t n) {
  char b[8];
  snprintf(b, sizeof b, "%02X:%02X", static_cast<unsigned>((n >> 8) & 0xff),
           static_cast<unsigned>(n & 0xff));
  return b;
}

// The interfaces that get a /64 of the delegated prefix: dnsipv6_interfaces when it names some
// (and dhcp6c_custom is not 0), else the LAN bridge.
std::vector<std::string> prefix_interfaces() {
  std::vector<std::string> out;
  if (!nvram_match("dhcp6c_custom", "0")) {
    std::string list = nvram_safe_get("dnsipv6_interfaces");
    // An overlong list is refused whole, while a bad name further down drops only itself and the
    // rest keep their order.
    if (list.size() > 127) {
      setting_refused(kIpv6Tag, "dnsipv6_interfaces", list, "more than 127 characters");
    } else {
      for (std::string_view w : words(list)) {
        std::string name(w);
        if (name.size() > 31 || !ifname_valid(name.c_str()) || name[0] == '-') {
          setting_refused(kIpv6Tag, "dnsipv6_interfaces", name, "no interface name");
          continue;
        }
        out.push_back(name);
      }
    }
  }
  // The result is never empty: a refused list, or one with no usable name, also ends up at the
  // bridge.
  if (out.empty()) out.push_back("br0");
  return out;
}

// Builds the text in memory, and start_dhcp6c writes it. The interface block opened here stays
// open until the "};" after the dhcp_auth options, so those lines must be added in between.
conf_file dhcp6c_conf(const char* face) {
  conf_file f(kIpv6Tag);
  f.text("interface ")
      .text(face)
      .text(
          " {\n send ia-pd 0;\n send rapid-commit;\n request domain-name-servers;\n script "
          "\"/sbin/dhcp6c-state\";\n");
  if (proto_is("dhcp_auth")) {
    f.line("send raw-option 6 00:0b:00:11:00:17:00:18;");
    std::string auth = raw_hex_option("dhcp6c_authentication");
    if (!auth.empty()) f.line("send raw-option 11 " + auth + ";");
    std::string id = raw_hex_option("dhcp6c_clientid");
    if (!id.empty()) f.line("send raw-option 1 " + id + ";");
    std::string vendor = setting_line(kIpv6Tag, "dhcp6c_vendorclass");
    // Both class options carry a length before their bytes. A vendor class "abc" becomes
    // 00:00:04:0e:00:03:61:62:63, a user class "abc" just 00:03:61:62:63.
    if (!vendor.empty())
      f.line("send raw-option 16 00:00:04:0e:" + length_bytes(vendor.size()) + hex_bytes(vendor) +
             ";");
    std::string user = setting_line(kIpv6Tag, "dhcp6c_userclass");
    if (!user.empty())
      f.line("send raw-option 15 " + length_bytes(user.size()) + hex_bytes(user) + ";");
  }
  int len = ipv6_prefix_len();
  f.text("};\nid-assoc pd 0 {\nprefix ::/" + std::to_string(len) + " infinity;\n");
  // The bits between the delegated prefix and a /64: a /56 leaves 8, a /60 leaves 4. A prefix of
  // /64 or longer gives 0, never a negative number. The sla-id counts up from 0 in the order of
  // prefix_interfaces.
  int sla_len = len < 64 ? 64 - len : 0;
  int i = 0;
  for (const std::string& name : prefix_interfaces())
    f.text(" prefix-interface " + name + " {\n  sla-id " + std::to_string(i++) + ";\n  sla-len " +
           std::to_string(sla_len) + ";\n };\n");
  f.text("};\nid-assoc na 0 { };\n");
  return f;
}

conf_file dhcp6s_conf(const std::string& lan) {
  conf_file f(kIpv6Tag);
  f.line("option refreshtime 900;");
  // Each address is added with its own leading space, so the list can follow the option's name
  // directly.
  std::string servers;
  // With dnsmasq on, clients are given this router's own address on the LAN interface; otherwise
  // they get the addresses of get_dns_list.
  if (nvram_matchi("dnsmasq_enable", 1)) {
    std::string own = getifaddr_any(lan.c_str(), AF_INET6);
    if (!own.empty()) servers = " " + own;
  } else {
    for (const std::string& s : get_dns_list(1)) servers += " " + s;
  }
  f.line("option domain-name-servers" + servers + ";");
  std::string domain = setting_line(kIpv6Tag, "ipv6_get_domain");
  if (!domain.empty()) {
    if (is_domain_name(domain))
      f.line("option domain-name \"" + domain + "\";");
    else
      setting_refused(kIpv6Tag, "ipv6_get_domain", domain, "no domain name");
  }
  f.text("\ninterface " + lan + " {\n");
  bool pool = false;
  if (nvram_matchi("dhcp6s_seq_ips", 1)) {
    // The pool runs from <prefix>1000 to <prefix>ffff: the prefix must end in "::".
    std::string prefix = setting_line(kIpv6Tag, "ipv6_prefix");
    std::string first = prefix + "1000", last = prefix + "ffff";
    // Joining first and testing both ends checks the prefix without parsing it. "2001:db8::" gives
    // 2001:db8::1000 and 2001:db8::ffff, while "2001:db8:1:2" would give a last group of "21000",
    // which is no address.
    pool = is_ipv6(first) && is_ipv6(last);
    if (pool)
      f.text("\tallow rapid-commit;\n\taddress-pool pool1 30 86400;\n};\npool pool1 {\n \t range " +
             first + " to " + last + ";\n};\n");
    else
      setting_refused(kIpv6Tag, "ipv6_prefix", prefix, "no prefix for an address pool");
  }
  // The pool branch closes the interface block itself before it opens the pool block. Without a
  // pool, whether switched off or refused, the block is closed here.
  if (!pool) f.text("\tallow rapid-commit;\n};\n");
  // The owner's own host entries, several lines of the server's syntax.
  const char* hosts = nvram_safe_get("dhcp6s_hosts");
  if (*hosts != '\0') f.text(std::string("\n") + hosts + "\n");
  return f;
}

}  // namespace

// A length of 0 stands for "not set" and becomes 64, so callers never see 0.
int ipv6_prefix_len() {
  long long len = setting_number(kIpv6Tag, "ipv6_pf_len", 0, 128, 0);
  return len == 0 ? 64 : static_cast<int>(len);
}

bool write_duid(const char* path, const char* mac) {
  world::World& w = world::get();
  // The old file goes first, so a missing or malformed MAC leaves no DUID file behind instead of
  // one with an earlier address.
  w.remove(path);
  unsigned char hw[6];
  if (mac == nullptr || !parse_mac(mac, hw)) return false;
  // Counts the 4 bytes of head and the 6 of the MAC, not the length field itself: the file has 12
  // bytes.
  uint16_t len = 10;  // the daemons read the length in the machine's own order
  std::string data(reinterpret_cast<const char*>(&len), sizeof len);
  const unsigned char head[] = {0, 3, 0, 1};  // link-layer address, Ethernet
  data.append(reinterpret_cast<const char*>(head), sizeof head);
  data.append(reinterpret_cast<const char*>(hw), sizeof hw);
  return w.write_file(path, data, 0644) == 0;
}

}  // namespace wan

using namespace wan;

void start_dhcp6c() {
  if (!nvram_matchi("ipv6_enable", 1) || !nvram_match("ipv6_typ", "ipv6pd")) return;
  // Until these are set again, dhcp6s_conf finds no prefix for its address pool.
  for (const char* key : {"ipv6_prefix", "ipv6_rtr_addr", "ipv6_get_dns"}) nvram_unset(key);

  char mac[18];
  get_lan_hwaddr(mac);
  std::string hw = mac;
  // The second source is asked only when the LAN gives no address. If both are empty, write_duid
  // just removes the file and the start goes on.
  if (hw.empty()) hw = setting_mac(kIpv6Tag, "et0macaddr_safe");
  write_duid("/var/dhcp6c_duid", hw.c_str());

  char face[16];
  safe_get_wan_face(face);
  // The name ends up as the last argument of dhcp6c, where a leading '-' would be read as an
  // option.
  if (!ifname_valid(face) || face[0] == '-') {
    km_loginfo(kIpv6Tag, "no DHCPv6 client: \"%s\" is no interface name", face);
    return;
  }
  if (nvram_matchi("dhcp6c_custom", 1)) {
    // The owner's own configuration, as it stands.
    if (nvram_exists("dhcp6c_conf")) writenvram("dhcp6c_conf", kDhcp6cConf);
  } else {
    // One path for the generated file and the one the client reads.
    dhcp6c_conf(face).write(kDhcp6cConf);
  }
  if (nvram_match("wan_priority", "1") && isvlan(face)) wan_priority_marks(face);

  // The vector holds bare pointers, which is enough because face outlives the call. spawn_logged
  // adds the closing null pointer. The path after -c is also what reads_our_ipv6_conf later
  // recognises this client by.
  std::vector<const char*> argv{"dhcp6c"};
  if (nvram_match("dhcp6c_norelease", "1")) argv.push_back("-n");
  for (const char* a : {"-c", kDhcp6cConf, "-T", "LL"}) argv.push_back(a);
  argv.push_back(face);
  spawn_logged(argv);
}

// Tells our daemons from others of the same name by the configuration file they were started with.
// The scan skips the program name and stops one short of the end, since a flag in last place has
// no path after it. The paths must match exactly, so changing how a daemon is started here also
// affects whether its stop finds it.
bool wan::reads_our_ipv6_conf(const std::vector<std::string>& argv, const char*) {
  for (size_t i = 1; i + 1 < argv.size(); ++i)
    if ((argv[i] == "-c" || argv[i] == "-C") &&
        (argv[i + 1] == kDhcp6cConf || argv[i + 1] == kDhcp6sConf || argv[i + 1] == kRadvdConf))
      return true;
  return false;
}

void stop_dhcp6c() { stop_matching_processes("dhcp6c", "daemon", reads_our_ipv6_conf); }

void start_dhcp6s() {
  // Both switches must be on. Unlike the client, the server does not depend on ipv6_typ.
  if (!nvram_matchi("ipv6_enable", 1) || !nvram_matchi("dhcp6s_enable", 1)) return;
  std::string mac = setting_mac(kIpv6Tag, "lan_hwaddr");
  write_duid("/var/dhcp6s_duid", mac.c_str());
  std::string lan = setting_ifname(kIpv6Tag, "lan_ifname");
  if (lan.empty()) {
    km_loginfo(kIpv6Tag, "no DHCPv6 server: lan_ifname names no interface");
    return;
  }
  if (nvram_matchi("dhcp6s_custom", 1)) {
    // With a custom setup but nothing stored, the file is left as it is and the server still
    // starts. A failed write ends the start, here as for the generated file.
    if (nvram_exists("dhcp6s_conf") && writenvram("dhcp6s_conf", kDhcp6sConf) != 0) return;
  } else if (dhcp6s_conf(lan).write(kDhcp6sConf) != 0) {
    return;
  }
  spawn_logged({"dhcp6s", "-c", kDhcp6sConf, lan.c_str()});
}

void stop_dhcp6s() { stop_matching_processes("dhcp6s", "daemon", reads_our_ipv6_conf); }
