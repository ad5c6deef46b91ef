// Traffic classification for the shaper: the mangle chains that give each packet its class
// mark (per client by MAC, address or device, per service, small control packets) and keep it
// on the connection, so that every packet of a classified connection stays in its class.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/settings.h"
#include "core/utils.h"
#include "firewall/internal.h"
#include "platform/qos/qos.h"

namespace {

// Turns the svqos settings into mangle rules in steps that append to the same chains, so their
// order matters. qos_chains empties the chains and hooks them in, qos_client_rules adds the rules
// for single clients, and qos_service_rules sends packets still at the mark of level 0 through
// SVQOS_SVCS, saves the mark and closes the chains with RETURN. Client rules appended after that
// RETURN would not be reached. The readers drop unfit list entries with a log line, and the rule
// makers work on what is left.
constexpr const char* kTag = "qos";

struct service_entry {  // an svqos_svcs entry
  std::string name, type, ports;
  int level = 0;
};
struct client_entry {  // an svqos_macs, svqos_ips or svqos_devs entry
  std::string who;     // MAC (normalised), address or device; "" when unfit
  // In the order they stand in the entry and go to add_client_classes; for a device with a named
  // service the last one is also that service's level.
  int num[4] = {};
  bool named = false;  // a device entry that names a service
  std::string service;
  int k = 0;  // its client class
};

// The entries of a "|"-separated list, each read with a scanf pattern: read(entry) gives the
// number of fields; the list ends at the first entry with fewer than need.
template <class F>
void walk_list(const std::string& value, int need, F read) {
  const char* p = value.c_str();
  while (*p != '\0') {
    // Too few fields end the whole walk, so a reader that merely refuses an entry still has to
    // return its full count, or the entries after it would be lost.
    if (read(p) < need) break;
    p = strchr(p, '|');
    if (p == nullptr) break;
    ++p;
  }
}

// The numbers of one list entry (up to its "|") fit an int: scanf's %d on a longer one has
// no defined result, and a wrapped rate or level would pass for another.
bool numbers_fit(const char* p) {
  // At most nine digits in a row pass: 999999999 fits a 32-bit int, while ten digits such as
  // 3000000000 may not. Digits inside names count too, and any other character starts the run
  // again.
  int run = 0;
  for (; *p != '\0' && *p != '|'; ++p) {
    run = (*p >= '0' && *p <= '9') ? run + 1 : 0;
    if (run > 9) return false;
  }
  return true;
}

// A leading "-" is refused because iptables would read such a word as an option.
bool plain_word(const std::string& w) {
  if (w.empty() || w[0] == '-') return false;
  for (char c : w)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-' || c == '.'))
      return false;
  return true;
}

bool ipv4_network(const std::string& a) {
  size_t slash = a.find('/');
  long long n;
  if (slash == std::string::npos) return is_ipv4(a);
  return is_ipv4(std::string_view(a).substr(0, slash)) &&
         parse_number(std::string_view(a).substr(slash + 1), 0, 32, &n);
}

bool port_text(const std::string& p) {
  size_t colon = p.find(':');
  long long n;
  std::string_view v(p);
  if (colon == std::string::npos) return parse_number(v, 0, 65535, &n);
  return parse_number(v.substr(0, colon), 0, 65535, &n) &&
         parse_number(v.substr(colon + 1), 0, 65535, &n);
}

std::vector<service_entry> read_services() {
  std::vector<service_entry> out;
  std::string v = setting_line(kTag, "svqos_svcs");
  walk_list(v, 4, [&](const char* p) {
    char name[32], type[32], ports[32];
    int level;
    int n = sscanf(p, "%31s %31s %31s %d ", name, type, ports, &level);
    if (n < 4) return n;
    char mark[32];
    // A level that has no mark is refused here, so mark_of has a value for each service that gets
    // through.
    if (!numbers_fit(p) || !plain_word(name) || !plain_word(type) ||
        qos_nfmark(mark, sizeof mark, level) == nullptr)
      setting_refused(kTag, "svqos_svcs", name, "an unfit service entry");
    else
      out.push_back({name, type, ports, level});
    return n;
  });
  return out;
}

// The caller carries k from one list to the next, so that no two clients share a class: starting
// at 210, two MAC entries take 210 and 220, and the first address then takes 230.
std::vector<client_entry> read_clients(const char* key, int* k) {
  std::vector<client_entry> out;
  std::string v = setting_line(kTag, key);
  const bool macs = strcmp(key, "svqos_macs") == 0, devs = strcmp(key, "svqos_devs") == 0;
  walk_list(v, macs ? 6 : 5, [&](const char* p) {
    char who[32], word[32] = "", name[32] = "";
    client_entry e;
    int n, need;
    if (macs) {
      n = sscanf(p, "%31s %d %d %31s %d %d |", who, &e.num[0], &e.num[1], word, &e.num[2],
                 &e.num[3]);
      need = 6;
    } else if (devs) {
      // The service name comes last and may be missing, so five fields are enough; the scan then
      // puts the "|" that ends the entry into name.
      n = sscanf(p, "%31s %d %d %d %d %31s |", who, &e.num[0], &e.num[1], &e.num[2], &e.num[3],
                 name);
      need = 5;
    } else {
      n = sscanf(p, "%31s %d %d %d %d |", who, &e.num[0], &e.num[1], &e.num[2], &e.num[3]);
      need = 5;
    }
    if (n < need) return n;
    // Every entry has its class, a refused one too: the classes of the others stay as they are.
    e.k = *k;
    *k += 10;
    char mac[18];
    if (!numbers_fit(p)) {
      setting_refused(kTag, key, who, "a number past the largest there is");
      return n;
    }
    if (macs && normalise_mac(who, mac)) {
      e.who = mac;
    } else if (devs && ifname_valid(who)) {
      e.who = who;
      // No name, the end of the entry in its place, or "none": the entry names no service.
      e.named = name[0] != '\0' && strcmp(name, "|") != 0 && strcmp(name, "none") != 0;
      if (e.named) e.service = name;
    } else if (!macs && !devs && ipv4_network(who)) {
      e.who = who;
    } else {
      setting_refused(kTag, key, who, macs ? "no MAC address" : devs ? "no device" : "no address");
      return n;
    }
    out.push_back(e);
    return n;
  });
  return out;
}

std::string mark_of(long level) {
  char buf[32];
  return qos_nfmark(buf, sizeof buf, level) != nullptr ? buf : "";
}

void add_once(std::vector<std::string>& list, const std::string& name) {
  for (const std::string& n : list)
    if (n == name) return;
  list.push_back(name);
}

std::string dev_chain(const std::string& dev, const char* dir) {
  return "FILTER_" + dev + "_" + dir;
}

// Brings a device down at most once per setup, though qos_client_rules asks twice for a bridged
// device in LAN mode. A mac80211 device is left up but still goes on the list.
void take_down(fw::qos_setup& s, const std::string& dev) {
  for (const std::string& d : s.down_devices)
    if (d == dev) return;
  if (!fw::is_mac80211(dev)) eval_va("ifconfig", dev.c_str(), "down");
  s.down_devices.push_back(dev);
}

// On a rebuild -X fails for a chain that something still jumps to, and -N fails because it exists;
// the flush before them leaves it empty all the same. On a first build only -N has an effect.
void new_chain(const fw::qos_setup& s, const std::string& chain) {
  for (const char* op : {"-F", "-X", "-N"}) fw::qos_mangle(s, true, {op, chain});
}

// Rules that only add: qos_mangle with "-A" first.
void append(const fw::qos_setup& s, bool both, std::vector<std::string> rule) {
  rule.insert(rule.begin(), "-A");
  fw::qos_mangle(s, both, std::move(rule));
}

bool telemetry(const std::string& name) {
  return name == "windows-telemetry" || name == "ubnt-telemetry" || name == "ad-telemetry";
}

// The TCP flag names a small-packet item may give, as iptables reads them.
bool tcp_flag(const std::string& f) {
  for (const char* n : {"SYN", "ACK", "FIN", "RST", "URG", "PSH", "ALL", "NONE"})
    if (f == n) return true;
  return false;
}

}  // namespace

void fw::qos_chains(const qos_setup& s) {
  for (const char* c : {"SVQOS_SVCS", "FILTER_OUT", "FILTER_IN"}) new_chain(s, c);
  // Restoring comes first in each chain: a packet of a classified connection gets its saved mark
  // back, and the tests for level 0 further down then pass it by.
  append(s, true, {"FILTER_OUT", "-j", "CONNMARK", "--restore-mark"});
  append(s, true, {"FILTER_IN", "-j", "CONNMARK", "--restore-mark"});
  // Deleting the jump before inserting it keeps a rebuild from leaving two, which would run the
  // chain twice for each packet.
  qos_mangle(s, true, {"-D", "PREROUTING", "-j", "FILTER_IN"});
  qos_mangle(s, true, {"-I", "PREROUTING", "-j", "FILTER_IN"});
  qos_mangle(s, true, {"-D", "POSTROUTING", "-j", "FILTER_OUT"});
  qos_mangle(s, true, {"-I", "POSTROUTING", "-j", "FILTER_OUT"});
}

// Takes MACs first, then addresses, then devices. The default rules match only the mark of level 0
// and replace it, so where several fit a packet in one chain, the earliest wins.
void fw::qos_client_rules(qos_setup& s) {
  insmod("xt_physdev");
  const std::string mark0 = mark_of(0);
  const std::vector<service_entry> svcs = read_services();
  int k = 210;
  const std::vector<client_entry> macs = read_clients("svqos_macs", &k);
  const std::vector<client_entry> ips = read_clients("svqos_ips", &k);
  const std::vector<client_entry> devs = read_clients("svqos_devs", &k);

  conf_file mac_file(kTag), ip_file(kTag);
  for (const client_entry& c : macs) {
    mac_file.value("svqos_macs", "", c.who);
    add_client_classes(c.k, c.num[0], c.num[1], c.num[2], c.num[3]);
    for (const service_entry& v : svcs)
      add_client_mac_srvfilter(v.name.c_str(), v.type.c_str(), v.ports.c_str(), v.level, c.k,
                               c.who.c_str());
    // The default mark is that of the client's class plus 3, so 213 for the client at 210. It
    // stands in FILTER_IN alone, since the mac match reads only the source address of an incoming
    // frame.
    append(s, true,
           {"FILTER_IN", "-m", "mac", "--mac-source", c.who, "-m", "mark", "--mark", mark0, "-j",
            "MARK", "--set-mark", mark_of(c.k + 3)});
  }
  for (const client_entry& c : ips) {
    ip_file.value("svqos_ips", "", c.who);
    add_client_classes(c.k, c.num[0], c.num[1], c.num[2], c.num[3]);
    for (const service_entry& v : svcs)
      add_client_ip_srvfilter(v.name.c_str(), v.type.c_str(), v.ports.c_str(), v.level, c.k,
                              c.who.c_str());
    const std::string m = mark_of(c.k + 3);
    for (const char* chain : {"FILTER_OUT", "FILTER_IN"})
      for (const char* dir : {"-s", "-d"})
        append(s, false,
               {chain, dir, c.who, "-m", "mark", "--mark", mark0, "-j", "MARK", "--set-mark", m});
  }

  // Devices: their chains and hooks first, then their classes and services, then defaults.
  for (const client_entry& c : devs) {
    const std::string& dev = c.who;
    const std::string in = dev_chain(dev, "IN"), out = dev_chain(dev, "OUT");
    if (!c.named) add_once(s.unserviced, dev);
    // Both chains have to exist before the hooks below name them, as iptables refuses a jump to an
    // unknown chain.
    new_chain(s, in);
    new_chain(s, out);
    const bool bridged = nvram_match(nkey("%s_bridged", dev.c_str()).c_str(), "1");
    if (s.lan_mode) {
      if (bridged) take_down(s, dev);
      qos_hook_device(s, dev, bridged);
    }
    if (!bridged) {
      qos_mangle_again(s, true, {"FILTER_IN", "-i", dev, "-j", in});
      qos_mangle_again(s, true, {"FILTER_OUT", "-o", dev, "-j", out});
    } else {
      take_down(s, dev);
      // For a bridged device -i and -o would see the bridge, so physdev matches the port itself.
      // The outgoing port is known only for bridged traffic, which is why the second rule asks for
      // that too.
      qos_mangle_again(s, true, {"FILTER_IN", "-m", "physdev", "--physdev-in", dev, "-j", in});
      qos_mangle_again(
          s, true,
          {"FILTER_OUT", "-m", "physdev", "--physdev-is-bridged", "--physdev-out", dev, "-j", out});
    }
  }
  for (const client_entry& c : devs) {
    add_client_classes(c.k, c.num[0], c.num[1], c.num[2], c.num[3]);
    const std::string in = dev_chain(c.who, "IN"), out = dev_chain(c.who, "OUT");
    // A named service brings the rules of that one definition and no default rule later. Traffic
    // that does not match it, or all of it when no definition has the name, leaves the device's
    // chains with its mark unchanged.
    if (c.named) {
      // The same service definitions the access restrictions name.
      for (const filter_service& d : get_filter_services()) {
        if (d.name != c.service) continue;
        std::string ports = d.port.find(':') == std::string::npos ? d.port + ":" + d.port : d.port;
        for (const std::string& chain : {in, out})
          add_client_dev_srvfilter(d.name.c_str(), d.prot.c_str(), ports.c_str(), c.num[3], c.k,
                                   chain.c_str());
        break;
      }
    } else {
      for (const service_entry& v : svcs)
        for (const std::string& chain : {in, out})
          add_client_dev_srvfilter(v.name.c_str(), v.type.c_str(), v.ports.c_str(), v.level, c.k,
                                   chain.c_str());
    }
  }
  // Defaults go in last, behind the service rules of each device. RETURN then hands the packet
  // back to FILTER_IN or FILTER_OUT, where the mark is still to be saved.
  for (const client_entry& c : devs) {
    const std::string in = dev_chain(c.who, "IN"), out = dev_chain(c.who, "OUT");
    if (!c.named)
      for (const std::string& chain : {in, out})
        qos_mangle_again(
            s, true,
            {chain, "-m", "mark", "--mark", mark0, "-j", "MARK", "--set-mark", mark_of(c.k + 3)});
    for (const std::string& chain : {in, out}) qos_mangle_again(s, true, {chain, "-j", "RETURN"});
  }
  s.unserviced.clear();
  mac_file.write("/tmp/aqos_macs");
  ip_file.write("/tmp/aqos_ips");
}

void fw::qos_service_rules(const qos_setup& s) {
  const std::string mark0 = mark_of(0);
  if (nvram_match("wk_mode", "ospf"))
    append(s, true, {"FILTER_OUT", "-p", "ospf", "-j", "MARK", "--set-mark", mark0});
  // MARK does not end a chain, so a packet that fits several services passes all their rules and
  // keeps the mark of the last one: the order of the entries decides.
  for (const service_entry& v : read_services()) {
    const std::string m = mark_of(v.level);
    const bool both = v.type.find("both") != std::string::npos;
    const bool udp = both || v.type.find("udp") != std::string::npos;
    const bool tcp = both || v.type.find("tcp") != std::string::npos;
    // Ports are checked only when a port rule would use them, and bad ones cost the entry just
    // those rules; its dpi, risk or p2p part is still handled below.
    if ((udp || tcp) && !port_text(v.ports)) {
      setting_refused(kTag, "svqos_svcs", v.ports, "no port or port range");
    } else {
      for (const char* proto : {"udp", "tcp"}) {
        if (!(proto[0] == 'u' ? udp : tcp)) continue;
        for (const char* dir : {"--dport", "--sport"})
          append(s, true,
                 {"SVQOS_SVCS", "-p", proto, "-m", proto, dir, v.ports, "-j", "MARK", "--set-mark",
                  m});
      }
    }
    if (telemetry(v.name)) continue;
    if (v.type.find("dpi") != std::string::npos) {
      insmod("xt_ndpi");
      append(s, false,
             {"SVQOS_SVCS", "-m", "ndpi", "--proto", v.name, "-j", "MARK", "--set-mark", m});
    }
    if (v.type.find("risk") != std::string::npos) {
      insmod("xt_ndpi");
      // The rule needs a positive number from one lookup and a --proto value from the other;
      // without either, none is written.
      int risk = get_risk_by_name(v.name.c_str());
      const char* dep = get_dep_by_name(v.name.c_str());
      if (risk > 0 && dep != nullptr)
        append(s, false,
               {"SVQOS_SVCS", "-m", "ndpi", "--proto", dep, "--risk", std::to_string(risk), "-j",
                "MARK", "--set-mark", m});
    }
    if (v.type.find("p2p") != std::string::npos) {
      const char* opt = qos_p2p_option(v.name.c_str());
      if (opt == nullptr) continue;
      insmod("ipt_ipp2p xt_ipp2p");
      append(s, false,
             {"SVQOS_SVCS", "-p", "tcp", "-m", "ipp2p", std::string("--") + opt, "-j", "MARK",
              "--set-mark", m});
    }
  }
  // The order is fixed: services for packets still at level 0, then the save to the connection,
  // then RETURN. Saving earlier would miss the mark a service has just set.
  append(s, true, {"FILTER_IN", "-m", "mark", "--mark", mark0, "-j", "SVQOS_SVCS"});
  append(s, true, {"FILTER_IN", "-j", "CONNMARK", "--save-mark"});
  append(s, true, {"FILTER_IN", "-j", "RETURN"});
  // Packets the router sends itself do not pass PREROUTING, so this is where they first meet the
  // services.
  append(s, true, {"FILTER_OUT", "-m", "mark", "--mark", mark0, "-j", "SVQOS_SVCS"});

  std::string pkts = setting_line(kTag, "svqos_pkts");
  walk_list(pkts, 1, [&](const char* p) {
    char item[8];
    int n = sscanf(p, "%4s ", item);
    if (n < 1) return n;
    std::string f = item;
    // CLASSIFY sets the class of this packet alone and leaves the mark as it is, so a small ACK
    // goes to 1:100 while its connection keeps its own class. The target is not allowed in
    // PREROUTING, hence FILTER_OUT.
    if (f == "ICMP")
      append(s, false, {"FILTER_OUT", "-p", "icmp", "-j", "CLASSIFY", "--set-class", "1:100"});
    else if (tcp_flag(f))
      append(s, true,
             {"FILTER_OUT", "-p", "tcp", "-m", "tcp", "--tcp-flags", f, f, "-m", "length",
              "--length", "0:64", "-j", "CLASSIFY", "--set-class", "1:100"});
    else
      setting_refused(kTag, "svqos_pkts", f, "no packet kind");
    return n;
  });
  append(s, true, {"FILTER_OUT", "-j", "CONNMARK", "--save-mark"});
  append(s, true, {"FILTER_OUT", "-j", "RETURN"});
  append(s, true, {"SVQOS_SVCS", "-j", "RETURN"});
}
