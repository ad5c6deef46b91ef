// The firewall service: a build under the lock writes the whole IPv4 rule file once, loads it
// with iptables-restore and checks that it was taken, then applies the IPv6 rules, runs the
// user's hooks and restarts what the reload wiped; the stop flushes the tables. Also the module
// list, the kernel tuning of every build and the one-to-one NAT aliases left on the WAN side.
#include "firewall/firewall.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/hooks.h"
#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "core/utils/lock.h"
#include "firewall/internal.h"
#include "platform/world/world.h"
#include "wan/wan.h"
#include "wireless/wireless.h"

using fw::kTag;

namespace {

constexpr const char* kLockFile = "/tmp/.fw_lock";
constexpr unsigned kLockWaitMs = 10000;
// What iptables-restore said about the last file it was given.
constexpr const char* kRestoreLog = "/tmp/.ipt.log";
// The one-to-one NAT aliases in force, "label address" a line, so that the next build and the
// stop remove exactly those that are there.
constexpr const char* kAliasFile = "/tmp/.fw_nat_aliases";

constexpr const char* kModules =
    "iptable_raw iptable_mangle nf_conntrack_h323 xt_NFLOG xt_length xt_REDIRECT xt_CT xt_limit "
    "xt_TCPMSS xt_connbytes xt_connlimit xt_CLASSIFY xt_recent xt_conntrack xt_state xt_string "
    "xt_LOG xt_iprange xt_tcpmss xt_NETMAP compat_xtables ipt_MASQUERADE iptable_filter "
    "nf_reject_ipv4 ipt_REJECT nf_nat_h323 ipt_TRIGGER nf_nat_masquerade_ipv4 ipt_ah";

struct tunable {
  const char* path;  // below /proc/sys/net/
  const char* key;
  const char* def;
};
constexpr tunable kTuning[] = {
    {"core/netdev_max_backlog", "net.core.netdev_max_backlog", "2048"},
    {"ipv4/tcp_fin_timeout", "net.ipv4.tcp_fin_timeout", "40"},
    {"ipv4/tcp_keepalive_intvl", "net.ipv4.tcp_keepalive_intvl", "30"},
    {"ipv4/tcp_keepalive_probes", "net.ipv4.tcp_keepalive_probes", "5"},
    {"ipv4/tcp_keepalive_time", "net.ipv4.tcp_keepalive_time", "120"},
    {"ipv4/tcp_retries2", "net.ipv4.tcp_retries2", "5"},
    {"ipv4/tcp_syn_retries", "net.ipv4.tcp_syn_retries", "3"},
    {"ipv4/tcp_synack_retries", "net.ipv4.tcp_synack_retries", "3"},
    {"ipv4/tcp_tw_recycle", "net.ipv4.tcp_tw_recycle", "0"},
    {"ipv4/tcp_tw_reuse", "net.ipv4.tcp_tw_reuse", "1"},
    {"ipv4/icmp_ignore_bogus_error_responses", "net.ipv4.icmp_ignore_bogus_error_responses", "1"},
    {"ipv4/icmp_echo_ignore_broadcasts", "net.ipv4.icmp_echo_ignore_broadcasts", "1"},
    {"ipv4/tcp_rfc1337", "net.ipv4.tcp_rfc1337", "1"},
    {"ipv4/tcp_syncookies", "net.ipv4.tcp_syncookies", "1"},
    {"netfilter/nf_conntrack_checksum", "net.netfilter.nf_conntrack_checksum", "0"},
    {"ipv4/conf/default/arp_ignore", "net.ipv4.conf.default.arp_ignore", "1"},
    {"ipv4/conf/all/arp_ignore", "net.ipv4.conf.all.arp_ignore", "1"},
};

// A kernel setting from the store, its default stored when it has none; only a number reaches
// the kernel's file.
void tune(const char* path, const char* key, const char* def) {
  nvram_default_get(key, def);
  long long n = setting_number(kTag, key, 0, 2147483647, -1);
  if (n >= 0) writeprocsysnet(path, std::to_string(n).c_str());
}

// A port that may be switched off: unset, empty and 0 are off without a word; anything else
// must be a port.
int optional_port(const char* key) {
  const char* v = nvram_safe_get(key);
  if (*v == '\0' || atoi(v) == 0) return 0;
  return static_cast<int>(setting_number(kTag, key, 1, 65535, 0));
}

bool port_trigger_in_force() {
  for (const setting_entry& e : setting_list(kTag, "port_trigger"))
    if (e.has(6) && e.field(1) != "off") return true;
  return false;
}

}  // namespace

fw::context fw::make_context() {
  fw::context c;
  char buf[16];
  std::string wan = safe_get_wan_face(buf);
  if (nvram_match("wan_proto", "pptp") && nvram_empty("pptp_get_ip")) {
    const char* sta = getSTA();
    wan = sta != nullptr ? sta : nvram_safe_get("wan_ifname");
  }
  if (!wan.empty() && !ifname_valid(wan.c_str())) {
    km_loginfo(kTag, "the WAN interface \"%s\" is no interface name: no WAN rules",
               setting_shown("wan_ifname", wan).c_str());
    wan.clear();
  }
  c.wan = wan;
  const char* wanip = get_wan_ipaddr();
  c.wanip = is_ipv4(wanip) ? wanip : "0.0.0.0";
  c.wan_up = wanactive(c.wanip.c_str());
  c.gateway = has_gateway();
  c.filter_on = !nvram_match("filter", "off");
  c.lan = setting_ifname(kTag, "lan_ifname");
  c.lanip = setting_ipv4(kTag, "lan_ipaddr");
  c.lanmask = setting_ipv4(kTag, "lan_netmask");
  c.lanbits = c.lanmask.empty() ? -1 : getmask(c.lanmask.c_str());
  if (c.lanbits < 0) c.lanmask.clear();
  if (!c.lanip.empty()) c.cclass = c.lanip.substr(0, c.lanip.rfind('.') + 1);
  c.ifaces = getIfLists();
  c.webfilter_bits =
      (nvram_matchi("block_cookie", 1) ? 4 : 0) + (nvram_matchi("block_java", 1) ? 1 : 0) +
      (nvram_matchi("block_activex", 1) ? 2 : 0) + (nvram_matchi("block_proxy", 1) ? 8 : 0);
  const char* dmz = nvram_safe_get("dmz_ipaddr");
  if (c.gateway && nvram_matchi("dmz_enable", 1) && *dmz != '\0' && atoi(dmz) != 0) {
    // The DMZ host is kept as its host number in the LAN.
    long long host = setting_number(kTag, "dmz_ipaddr", 1, 254, 0);
    if (host != 0 && !c.cclass.empty()) {
      c.dmz_active = true;
      c.dmz_host = c.cclass + std::to_string(host);
    }
  }
  if (nvram_matchi("remote_mgt_https", 1))
    c.web_lanport = static_cast<int>(setting_number(kTag, "https_lanport", 1, 65535, 443));
  else
    c.web_lanport = static_cast<int>(setting_number(kTag, "http_lanport", 1, 65535, 80));
  c.http_wanport = optional_port("http_wanport");
  c.sshd_wanport = optional_port("sshd_wanport");
  c.telnet_wanport = optional_port("telnet_wanport");
  c.sshd_port = optional_port("sshd_port");
  c.remote_web = nvram_matchi("remote_management", 1) && c.http_wanport != 0;
  c.remote_ssh =
      nvram_matchi("remote_mgt_ssh", 1) && c.sshd_wanport != 0 && nvram_matchi("sshd_enable", 1);
  c.remote_telnet = nvram_matchi("remote_mgt_telnet", 1) && c.telnet_wanport != 0 &&
                    nvram_matchi("telnetd_enable", 1);
  if (c.remote_web || c.remote_ssh || c.remote_telnet) c.remote = fw::read_remote_ip();
  if (c.remote_ssh && c.sshd_port == 0)
    km_loginfo(kTag, "remote ssh stays closed: sshd_port names no port");
  c.port_triggers = port_trigger_in_force();
  return c;
}

namespace {

void nat_section(fw::context& c) {
  for (const char* l : {"*nat", ":PREROUTING ACCEPT [0:0]", ":POSTROUTING ACCEPT [0:0]",
                        ":OUTPUT ACCEPT [0:0]", "", ":upnp - [0:0]"})
    rule_line("%s", l);
  if (c.wan_up) {
    fw::nat_prerouting(c);
    fw::nat_postrouting(c);
  } else {
    fw::dns_redirect_rules(c, nullptr);
    // Untracked packets never match a NEW rule nor a translation: the bypass is for a router
    // that does no NAT at all, never for a gateway whose WAN is only down for now.
    if (c.gateway)
      fw::conntrack_bypass_off();
    else
      fw::conntrack_bypass();
  }
  rule_line("COMMIT");
}

}  // namespace

void fw::build_rule_file(context& c) {
  set_verdict_targets();
  rule_file_begin();
  mangle_section(c);
  nat_section(c);
  filter_section(c);
}

namespace {

// The line the kernel's tool names in its message ("line: 7", "line 7 failed"); 0 when none.
int refused_line(const std::string& message) {
  size_t at = message.find("line");
  while (at != std::string::npos) {
    size_t p = at + 4;
    while (p < message.size() && (message[p] == ':' || message[p] == ' ')) ++p;
    int n = atoi(message.c_str() + p);
    if (n > 0) return n;
    at = message.find("line", at + 4);
  }
  return 0;
}

std::string nth_line(const std::string& text, int n) {
  size_t start = 0;
  for (int i = 1; i < n && start != std::string::npos; ++i) {
    start = text.find('\n', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos || start >= text.size()) return "";
  return text.substr(start, text.find('\n', start) - start);
}

// Loads the file and says so when the kernel's tool refuses it: one refused line leaves the
// previous rules in force, and that must not go unnoticed.
int load_rule_file(const std::string& text) {
  world::World& w = world::get();
  w.remove(kRestoreLog);
  const char* argv[] = {"iptables-restore", fw::kRuleFile, nullptr};
  int rc = _evalpid(argv, kRestoreLog, 0, nullptr);
  if (rc == 0) return 0;
  std::string out, first;
  w.read_file(kRestoreLog, out);
  for (std::string_view l : words(out, "\n"))
    if (l.find_first_not_of(' ') != std::string_view::npos && l.rfind("Try `", 0) != 0) {
      first = l;
      break;
    }
  km_loginfo(kTag, "iptables-restore refused the rules (status %d), the old ones stay: %s", rc,
             first.c_str());
  fprintf(stderr, "firewall: iptables-restore refused the rules (status %d): %s\n", rc,
          first.c_str());
  int n = refused_line(out);
  if (n > 0) {
    std::string line = nth_line(text, n);
    km_loginfo(kTag, "line %d: %s", n, line.c_str());
    fprintf(stderr, "firewall: line %d: %s\n", n, line.c_str());
  }
  return rc;
}

// The aliases of the record that are well-formed: "<interface>:<n> <address>".
std::vector<std::string> recorded_aliases() {
  std::vector<std::string> out;
  std::string text;
  if (!world::get().read_file(kAliasFile, text)) return out;
  for (std::string_view line : words(text, "\n")) {
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string label(line.substr(0, blank));
    if (ifname_valid(label.c_str()) && label.find(':') != std::string::npos &&
        is_ipv4(line.substr(blank + 1)))
      out.emplace_back(line);
  }
  return out;
}

void remove_alias(const std::string& entry) {
  std::string label = entry.substr(0, entry.find(' '));
  eval_va("ifconfig", label.c_str(), "0.0.0.0");
}

// Removes the aliases of the last build that this one did not make again, and records these.
void keep_aliases(const std::vector<std::string>& now) {
  for (const std::string& old : recorded_aliases()) {
    std::string label = old.substr(0, old.find(' '));
    bool again = false;
    for (const std::string& n : now)
      if (n.substr(0, n.find(' ')) == label) again = true;
    if (!again) remove_alias(old);
  }
  if (now.empty()) {
    world::get().remove(kAliasFile);
    return;
  }
  conf_file record(kTag);
  for (const std::string& n : now) record.value("forward_ip", "", n);
  record.write(kAliasFile, 0600);
}

}  // namespace

int firewall_lock() {
  int lock = file_lock(kLockFile, kLockWaitMs);
  if (lock < 0)
    km_loginfo(kTag, "the firewall lock was not free within %u s: going on without it",
               kLockWaitMs / 1000);
  return lock;
}

void firewall_unlock(int lock) { file_unlock(lock); }

void start_loadfwmodules() {
  // Modules built into the kernel, or missing from it, fail to load; the rules that need them
  // say so when they are loaded.
  for (std::string_view m : words(kModules)) {
    std::string name(m);
    if (insmod(name.c_str()) != 0) km_debug(2, "firewall: module %s not loaded", name.c_str());
  }
}

void start_firewall() {
  int lock = firewall_lock();
  if (!nvram_match("sfe", "0")) stop_sfe();
  run_hook_scripts(".prewall");
  start_loadfwmodules();
  km_system("cat /proc/net/ip_conntrack_flush 2>&1");
  km_system("cat /proc/sys/net/netfilter/nf_conntrack_flush 2>&1");
  writeproc("/proc/net/arp_spoofing_enable", nvram_matchi("arp_spoofing", 1) ? "1" : "0");
  writeproc("/sys/fast_classifier/skip_to_bridge_ingress", "1");
  for (const tunable& t : kTuning) tune(t.path, t.key, t.def);

  fw::context c = fw::make_context();
  fw::build_rule_file(c);
  keep_aliases(c.aliases);
  if (fw::rule_file_refused() > 0)
    km_loginfo(kTag, "%d rules left out, the rest is loaded", fw::rule_file_refused());
  if (fw::rule_file_write() == 0)
    load_rule_file(fw::rule_file_text());
  else
    km_loginfo(kTag, "%s cannot be written: the old rules stay", fw::kRuleFile);
  fw::rule_file_end();

  if (!nvram_match("ipv6_enable", "0")) fw::ipv6_firewall_rules(c);
  rc_firewall();
  start_wanup();
  if (world::get().write_sys("/proc/sys/net/ipv4/ip_forward", "1") != 0)
    perror("/proc/sys/net/ipv4/ip_forward");
  if (nvram_matchi("ipv6_enable", 1))
    tune("ipv6/conf/all/forwarding", "net.ipv6.conf.all.forwarding", "1");
  if (nvram_matchi("wd_enable", 1)) {
    stop_wifidog();
    start_wifidog();
  }
  if (nvram_matchi("chilli_enable", 1) || nvram_matchi("hotss_enable", 1)) {
    stop_chilli();
    start_chilli();
  }
  if (nvram_matchi("openvpncl_enable", 1)) eval_va("/tmp/openvpncl_fw.sh");
  if (nvram_matchi("openvpn_enable", 1)) eval_va("/tmp/openvpnsrv_fw.sh");
  if (nvram_matchi("pppoeserver_enabled", 1)) {
    stop_pppoeserver();
    start_pppoeserver();
  }
  start_sfe();
  stop_splashd();
  start_splashd();
  start_sysctl_config();
  eval_va("wrtbwmon", "setup", "/tmp/bw.db");
  start_qos();
  firewall_unlock(lock);
}

void stop_firewall() {
  int lock = firewall_lock();
  stop_qos();
  eval_va("iptables", "-t", "raw", "-F");
  if (!nvram_match("sfe", "0")) stop_sfe();
  eval_va("iptables", "-F");
  eval_va("iptables", "-t", "nat", "-F");
  eval_va("iptables", "-t", "mangle", "-F");
  rmmod("ipt_webstr ipt_layer7 xt_layer7 ipt_ipp2p xt_ipp2p");
  if (nvram_geti("apd_enable") != 0) {
    rmmod("ipt_mark xt_mark");
    rmmod("ipt_mac xt_mac");
  }
  for (const std::string& a : recorded_aliases()) remove_alias(a);
  world::get().remove(kAliasFile);
  start_sfe();
  firewall_unlock(lock);
  eval_va("wrtbwmon", "setup", "/tmp/bw.db");
}
