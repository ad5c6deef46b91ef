// The DHCP clients of the WAN side: the WAN's own (/var/run/udhcpc.pid) and the IPTV side
// channel (/var/run/udhcpc_tv.pid). Each is known by its pid file alone, so that stopping one
// never touches the other or any other udhcpc of the system.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// The client is a udhcpc and it writes this pid file: a pid number reused by another program,
// or a udhcpc of someone else's, is not ours to stop.
bool our_client(const std::vector<std::string>& argv, const char* pidfile) {
  for (size_t i = 1; i + 1 < argv.size(); ++i)
    if (argv[i] == "-p" && argv[i + 1] == pidfile) return true;
  return false;
}

// The argument of -x for an option of raw bytes: udhcpc takes them as hex digits only.
std::string hex_option(const char* code, const std::string& raw) {
  std::string out = code;
  char two[3];
  for (unsigned char c : raw) {
    snprintf(two, sizeof two, "%02X", c);
    out += two;
  }
  return out;
}

}  // namespace

bool stop_dhcp_client(const char* pidfile) {
  return stop_pidfile_process(pidfile, "udhcpc", "udhcp client process", our_client) == 1;
}

void wan_priority_marks(const char* ifname) {
  eval_va("vconfig", "set_egress_map", ifname, "0", "6");
  eval_va("vconfig", "set_egress_map", ifname, "1", "0");
  insmod(
      "nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter ip6table_mangle "
      "xt_DSCP xt_CLASSIFY");
  std::vector<std::vector<std::string>> rules = {
      {"PREROUTING", "-i", ifname, "-j", "MARK", "--set-mark", "0x100000"},
      {"POSTROUTING", "-o", ifname, "-j", "MARK", "--set-mark", "0x100000"},
      {"POSTROUTING", "-m", "mark", "--mark", "0x100000", "-j", "CLASSIFY", "--set-class", "0:1"},
  };
  std::vector<const char*> tools{"iptables"};
  if (nvram_match("ipv6_enable", "1")) tools.push_back("ip6tables");
  for (const char* tool : tools) {
    if (strcmp(tool, "ip6tables") == 0)
      rules.push_back({"POSTROUTING", "-o", ifname, "-p", "udp", "--dport", "547", "-j", "CLASSIFY",
                       "--set-class", "0:0"});
    // Deleted first, so that a second start does not add a second copy.
    for (const std::vector<std::string>& rule : rules) {
      for (const char* op : {"-D", "-A"}) {
        std::vector<std::string> argv{tool, "-t", "mangle", op};
        argv.insert(argv.end(), rule.begin(), rule.end());
        eval_words(argv, strcmp(op, "-D") == 0);
      }
    }
  }
}

}  // namespace wan

using namespace wan;

void stop_dhcpc() { stop_dhcp_client(kWanPidFile); }

void start_dhcpc(const char* ifname, const char* pidfile, const char* script) {
  bool own = pidfile == nullptr;
  if (own) pidfile = kWanPidFile;
  if (script == nullptr) script = "/tmp/dhcpc";
  if (!ifname_valid(ifname) || ifname[0] == '-') {
    km_loginfo(kTag, "no DHCP client: \"%s\" is no interface name", ifname ? ifname : "");
    return;
  }
  std::string hostname = setting_line(kTag, "wan_hostname");
  std::string vendor = setting_line(kTag, "dhcpc_vendorclass");
  std::string userclass = setting_line(kTag, "dhcp_userclass");
  std::string auth = setting_line(kTag, "dhcp_authentication");
  std::string clientid = setting_line(kTag, "dhcp_clientid");
  std::string requestip = setting_ipv4(kTag, "dhcpc_requestip");
  world::World& w = world::get();
  w.symlink("/sbin/rc", "/tmp/dhcpc");

  for (const char* key :
       {"wan_get_dns", "wan_gateway", "wan_ipaddr", "wan_netmask", "wan_get_domain"})
    nvram_set(key, "");
  // A new lease for the underlay begins: the next one is news whatever it holds.
  if (own) forget_underlay_lease();

  // Only the client of this pid file: the other side's and anyone else's udhcpc keep running.
  stop_dhcp_client(pidfile);

  std::vector<std::string> argv{"udhcpc", "-i",   ifname, "-p",    pidfile,
                                "-s",     script, "-O",   "routes"};
  if (setting_number(kTag, "dhcpc_121", 0, 1, 1) == 1)
    for (const char* o : {"-O", "msstaticroutes", "-O", "staticroutes"}) argv.push_back(o);
  bool dhcp_auth = proto_is("dhcp_auth");
  if (dhcp_auth) {
    if (!auth.empty()) argv.insert(argv.end(), {"-x", hex_option("0x5a:", auth)});
    if (!clientid.empty()) argv.insert(argv.end(), {"-x", hex_option("0x3d:", clientid)});
    if (!vendor.empty()) argv.insert(argv.end(), {"-V", vendor});
    if (!userclass.empty()) argv.insert(argv.end(), {"-x", hex_option("0x4d:", userclass)});
  }
  if (own) {
    if (!vendor.empty() && !dhcp_auth) argv.insert(argv.end(), {"-V", vendor});
    if (!requestip.empty()) argv.insert(argv.end(), {"-r", requestip});
    if (!hostname.empty()) {
      if (hostname.size() > 127)
        setting_refused(kTag, "wan_hostname", hostname, "more than 127 characters");
      else
        argv.insert(argv.end(), {"-x", "hostname:" + hostname});
    }
  }
  if (nvram_match("wan_priority", "1") && isvlan(ifname)) wan_priority_marks(ifname);

  std::vector<const char*> args;
  for (const std::string& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  // The client runs on past this request: it must not hold our caller's output open.
  int pid = 0;
  _log_evalpid(args.data(), ">/dev/null", 0, &pid);
}
