// The QoS library: tc trees, client classes, marks and the per-client service rules. The layout
// of the tree and of the marks is described in qos.h.
#include "platform/qos/qos.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/conf.h"
#include "core/settings.h"
#include "core/utils.h"

namespace {

constexpr const char* kTag = "qos";
// The batch file of the tc commands of one request.
constexpr const char* kBatchFile = "/tmp/.qos.tc";

// The side decides which of a client's rates applies on the device. In add_client_classes
// DOWN_SIDE takes the download rate, LAN_SIDE the LAN rate if one is set, and WAN_SIDE the upload
// rate.
enum role { WAN_SIDE, DOWN_SIDE, LAN_SIDE };
struct shaped_device {
  std::string name;
  int rate;  // kbit/s
  role side;
};

// The one set of values that the functions here share. init_qos fills type, aqd, quantum and
// devices, and every later class, leaf and client command reads them, so it has to run before
// clients are added. The batching fields belong to qos_tc_begin, qos_tc and qos_tc_run, and ipv6
// to qos_set_ipv6. Nothing here locks it.
struct state {
  bool batching = false;
  std::vector<std::string> batch;
  std::string type = "htb";
  std::string aqd;
  int quantum = 1514;
  bool ipv6 = false;
  std::vector<shaped_device> devices;
};
state& st() {
  static state s;
  return s;
}

// Checks one word of a tc command. A batch line is split at blanks, so a word with a blank or a
// line break in it would turn into further arguments or a second command.
bool tc_word(std::string_view w) {
  if (w.empty() || w.size() > 64) return false;
  for (char c : w) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              strchr(".:/_-+", c) != nullptr;
    if (!ok) return false;
  }
  return true;
}

std::string kbit(int rate) { return std::to_string(rate) + "kbit"; }

// A plain name for a rule word (a chain, an nDPI protocol): no option, no blank.
bool plain_name(std::string_view w, size_t max) {
  // A leading '-' is refused because iptables would read the word as an option instead of a name.
  if (w.empty() || w.size() > max || w[0] == '-') return false;
  for (char c : w)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-' || c == '.'))
      return false;
  return true;
}

// "a" or "a:b", ports 0-65535.
bool port_range(std::string_view p) {
  // The parsed number is dropped, since the rule is given the original text. "80" takes the first
  // return; "5000:5100" has each half checked on its own.
  size_t colon = p.find(':');
  long long n;
  if (colon == std::string_view::npos) return parse_number(p, 0, 65535, &n);
  return parse_number(p.substr(0, colon), 0, 65535, &n) &&
         parse_number(p.substr(colon + 1), 0, 65535, &n);
}

// An IPv4 address or network "a.b.c.d/n".
bool ipv4_net(std::string_view a) {
  size_t slash = a.find('/');
  if (slash == std::string_view::npos) return is_ipv4(a);
  long long n;
  return is_ipv4(a.substr(0, slash)) && parse_number(a.substr(slash + 1), 0, 32, &n);
}

// Describes a class in both tables below. In kLevels the level is the class number itself, while
// in kClientLevels it is an offset added to the client's number.
struct level_class {
  int level;
  int prio;
  int share;  // percent of the link's rate that is guaranteed
};
// The shares add up to 100 percent, so the guarantees of these five classes fill the link exactly.
// The level is a name and no ranking: 100 has the first priority, then 10, 20, 30 and 40. Class 30
// is also the default of the tree in build_tree.
constexpr level_class kLevels[] = {
    {100, 0, 20}, {10, 1, 30}, {20, 2, 25}, {30, 3, 15}, {40, 4, 10},
};
// The sub-classes of a client class: offset, priority, percent of the client's rate.
constexpr level_class kClientLevels[] = {{1, 0, 40}, {2, 1, 30}, {3, 2, 20}, {4, 3, 10}};

// The product is formed in 64 bits, because a rate of 100000000 times 40 percent does not fit a
// 32-bit int. The floor of 8 kbit/s keeps a small share from rounding to zero: 1 percent of 500 is
// 5 and becomes 8.
int share_of(int rate, int percent) {
  long long r = static_cast<long long>(rate) * percent / 100;
  return r < 8 ? 8 : static_cast<int>(r);
}

void tc(std::initializer_list<std::string> words) { qos_tc(std::vector<std::string>(words)); }

// Hangs the queue discipline under a class and gives it the class number as its handle, so class
// 1:211 gets 211:. Handles stay distinct on a device as long as the class numbers do.
void leaf(const std::string& dev, int cls) {
  const std::string& aqd = st().aqd;
  std::vector<std::string> w{"qdisc",  "add",
                             "dev",    dev,
                             "parent", "1:" + std::to_string(cls),
                             "handle", std::to_string(cls) + ":"};
  if (aqd == "codel" || aqd == "fq_codel" || aqd == "fq_codel_fast" || aqd == "pie") {
    w.push_back(aqd);
  } else if (aqd == "cake") {
    w.insert(w.end(), {"cake", "besteffort"});
  } else {
    // An unknown or empty name ends up here, so a class gets a leaf whatever the setting says.
    w.insert(w.end(), {"sfq", "perturb", "10"});
  }
  qos_tc(w);
}

// One class of the tree with its guaranteed rate, its ceiling and its priority.
void add_class(const std::string& dev, const std::string& parent, int cls, int rate, int ceil,
               int prio) {
  std::string id = "1:" + std::to_string(cls);
  // hfsc has no priority parameter here. Priority 0 is expressed by a real-time curve (rt) on top
  // of the link share, and the other priorities get just a link share (ls) and an upper limit
  // (ul).
  if (st().type == "hfsc") {
    if (prio == 0)
      tc({"class", "add", "dev", dev, "parent", parent, "classid", id, "hfsc", "rt", "rate",
          kbit(rate), "ls", "rate", kbit(rate), "ul", "rate", kbit(ceil)});
    else
      tc({"class", "add", "dev", dev, "parent", parent, "classid", id, "hfsc", "ls", "rate",
          kbit(rate), "ul", "rate", kbit(ceil)});
  } else {
    tc({"class", "add", "dev", dev, "parent", parent, "classid", id, "htb", "rate", kbit(rate),
        "ceil", kbit(ceil), "prio", std::to_string(prio), "quantum", std::to_string(st().quantum)});
  }
}

// Ties a packet mark to its class. For class 212 the match is mark 0xd4 under mask 0xffff, so the
// bits that other users keep above bit 15 do not disturb it. The class must exist already, which
// is why add_client_classes calls this last.
void mark_filter(const std::string& dev, int cls) {
  char value[16], mask[16];
  get_tcfmark(value, cls, 1);
  get_tcfmark(mask, cls, 2);
  tc({"filter", "add", "dev", dev, "parent", "1:", "protocol", "all", "prio", "20", "u32", "match",
      "mark", value, mask, "flowid", "1:" + std::to_string(cls)});
}

// Builds the root, then class 1:1 at the full link rate, then the level classes below it. That
// common parent is what lets a class borrow up to the link rate but not beyond it.
void build_tree(const shaped_device& d) {
  const std::string& dev = d.name;
  // An old tree has to go first, because a second root with handle 1: could not be added. On a
  // device without one this command fails harmlessly.
  tc({"qdisc", "del", "dev", dev, "root"});
  if (st().type == "hfsc") {
    tc({"qdisc", "add", "dev", dev, "root", "handle", "1:", "hfsc", "default", "30"});
    tc({"class", "add", "dev", dev, "parent", "1:", "classid", "1:1", "hfsc", "sc", "rate",
        kbit(d.rate), "ul", "rate", kbit(d.rate)});
  } else {
    tc({"qdisc", "add", "dev", dev, "root", "handle", "1:", "htb", "default", "30"});
    tc({"class", "add", "dev", dev, "parent", "1:", "classid", "1:1", "htb", "rate", kbit(d.rate),
        "ceil", kbit(d.rate), "quantum", std::to_string(st().quantum)});
  }
  for (const level_class& l : kLevels) {
    add_class(dev, "1:1", l.level, share_of(d.rate, l.share), d.rate, l.prio);
    leaf(dev, l.level);
  }
}

// iptables -t mangle -A with the words, and the same with ip6tables when both and IPv6 is on.
void mangle_append(const std::vector<std::string>& rule, bool both) {
  // The first word of the rule must be the chain, as it follows -A directly. Only the program name
  // differs for the IPv6 run.
  std::vector<std::string> w{"iptables", "-t", "mangle", "-A"};
  w.insert(w.end(), rule.begin(), rule.end());
  eval_words(w, true);
  if (!both || !st().ipv6) return;
  w[0] = "ip6tables";
  eval_words(w, true);
}

// The match words of a service for one direction ("--dport" or "--sport"); empty when the
// type gives no rule in that form. Each result is one rule's match part.
std::vector<std::vector<std::string>> service_matches(const char* name, const char* type,
                                                      const char* ports, const char* dir) {
  // The type is searched for substrings, so one type may name several kinds and yield several
  // rules. "both" gives a tcp and a udp rule.
  std::vector<std::vector<std::string>> out;
  std::string_view t(type);
  bool tcp = t.find("tcp") != std::string_view::npos || t.find("both") != std::string_view::npos;
  bool udp = t.find("udp") != std::string_view::npos || t.find("both") != std::string_view::npos;
  if (tcp || udp) {
    if (!port_range(ports)) {
      // Bad ports cost just the port rules; the protocol matches below are still tried.
      setting_refused(kTag, name, ports, "no port or port range");
    } else {
      if (tcp) out.push_back({"-p", "tcp", "-m", "tcp", dir, ports});
      if (udp) out.push_back({"-p", "udp", "-m", "udp", dir, ports});
    }
  }
  // The protocol matches see both directions of a flow; they are written once.
  if (strcmp(dir, "--dport") != 0) return out;
  if (t.find("dpi") != std::string_view::npos) {
    if (plain_name(name, 31)) {
      insmod("xt_ndpi");
      out.push_back({"-m", "ndpi", "--proto", name});
    }
  }
  if (t.find("risk") != std::string_view::npos) {
    int risk = get_risk_by_name(name);
    const char* dep = get_dep_by_name(name);
    if (risk > 0 && dep != nullptr) {
      insmod("xt_ndpi");
      out.push_back({"-m", "ndpi", "--proto", dep, "--risk", std::to_string(risk)});
    }
  }
  if (t.find("p2p") != std::string_view::npos) {
    const char* opt = qos_p2p_option(name);
    if (opt != nullptr) {
      insmod("ipt_ipp2p xt_ipp2p");
      out.push_back({"-p", "tcp", "-m", "ipp2p", std::string("--") + opt});
    }
  }
  return out;
}

// Appends the service's rules: chain, the selection of the client, the service's match, and
// the mark of the client's class for the level, for packets still at mark 0.
void client_service_rules(const char* chain, const std::vector<std::string>& who, const char* name,
                          const char* type, const char* ports, int level, int k, const char* dir,
                          bool both) {
  // For client 210 and level 20 the mark is 0xd4/0xffff, and the test for an unmarked packet is
  // 0x0/0xffff. As a marked packet no longer passes that test, the first matching service wins and
  // the order of the calls matters.
  char mark0[32], mark[32];
  qos_nfmark(mark0, sizeof mark0, 0);
  qos_nfmark(mark, sizeof mark, qos_client_class(k, level));
  for (const std::vector<std::string>& m : service_matches(name, type, ports, dir)) {
    std::vector<std::string> rule{chain};
    rule.insert(rule.end(), who.begin(), who.end());
    rule.insert(rule.end(), m.begin(), m.end());
    rule.insert(rule.end(), {"-m", "mark", "--mark", mark0, "-j", "MARK", "--set-mark", mark});
    mangle_append(rule, both);
  }
}

// Multiples of ten leave k+1 to k+4 free for the sub-classes, and starting at 210 keeps clear of
// the level classes up to 100. tc reads class numbers as hexadecimal of at most four digits, so a
// number up to 9999 fits.
bool client_class_ok(int k) { return k >= 210 && k % 10 == 0 && k + 4 <= 9999; }

// The ports are tested just for null here. Their form matters only to tcp and udp types, so
// service_matches checks it there.
bool service_ok(const char* name, const char* type, const char* ports) {
  return name != nullptr && type != nullptr && ports != nullptr && plain_name(name, 31) &&
         is_one_line(type);
}

}  // namespace

// --- tc commands -------------------------------------------------------------------------------

void qos_tc_begin() {
  // Starts collecting: until qos_tc_run, qos_tc stores its commands instead of running them. Lines
  // left from an earlier batch are thrown away.
  st().batching = true;
  st().batch.clear();
}

// The way every tc command of the tree takes. One unfit or empty word drops the whole command,
// since leaving out just the word would shift the meaning of the others.
void qos_tc(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    if (!tc_word(w)) {
      km_loginfo(kTag, "a tc command holds the word \"%s\": left out",
                 setting_shown("", w).c_str());
      return;
    }
    if (!line.empty()) line += ' ';
    line += w;
  }
  if (st().batching) {
    st().batch.push_back(line);
    return;
  }
  std::vector<std::string> argv{"tc"};
  argv.insert(argv.end(), words.begin(), words.end());
  eval_words(argv, true);
}

int qos_tc_run() {
  state& s = st();
  // Batching ends before the early return, so later commands run at once even when the batch was
  // empty or the file cannot be written.
  s.batching = false;
  if (s.batch.empty()) return 0;
  conf_file f(kTag);
  for (const std::string& l : s.batch) f.line(l);
  s.batch.clear();
  if (f.write(kBatchFile, 0600) != 0) return -1;
  // With -force tc goes on after a failed line. The batch relies on this, as build_tree opens with
  // a delete that fails on a fresh device.
  return eval_va_silence("tc", "-force", "-batch", kBatchFile);
}

// --- The tree ----------------------------------------------------------------------------------

int init_qos(const char* type, int uplink, int downlink, const char* wan, int mtu, const char* imq,
             const char* aqd, const char* lan_imq) {
  // The checks below come before the state is touched, so a refused call leaves the earlier
  // settings and devices in place. A wan of "xx" means there is no WAN device to shape. The result
  // 0 says that the commands were issued, not that tc accepted them.
  state& s = st();
  if (uplink <= 0 || downlink <= 0 || uplink > 100000000 || downlink > 100000000) {
    km_loginfo(kTag, "the rates %d and %d kbit/s are no link rates: no shaping", uplink, downlink);
    return -1;
  }
  if (imq == nullptr || !ifname_valid(imq) || wan == nullptr ||
      (strcmp(wan, "xx") != 0 && !ifname_valid(wan)) ||
      (lan_imq != nullptr && !ifname_valid(lan_imq))) {
    km_loginfo(kTag, "no shaping: a device to shape has no interface name");
    return -1;
  }
  s.type = type != nullptr && strcmp(type, "hfsc") == 0 ? "hfsc" : "htb";
  s.aqd = aqd != nullptr ? aqd : "";
  // The quantum is one full frame, the MTU plus the 14-byte Ethernet header: 1500 gives 1514. An
  // MTU outside 576 to 65535 counts as 1500.
  s.quantum = (mtu >= 576 && mtu <= 65535 ? mtu : 1500) + 14;
  s.devices.clear();
  if (strcmp(wan, "xx") != 0) s.devices.push_back({wan, uplink, WAN_SIDE});
  s.devices.push_back({imq, downlink, DOWN_SIDE});
  if (lan_imq != nullptr) s.devices.push_back({lan_imq, uplink, LAN_SIDE});
  for (const shaped_device& d : s.devices) build_tree(d);
  return 0;
}

void deinit_qos(const char* wan, const char* imq, const char* lan_imq) {
  if (wan != nullptr && strcmp(wan, "xx") != 0) {
    tc({"qdisc", "del", "dev", wan, "root"});
    tc({"qdisc", "del", "dev", wan, "ingress"});
  }
  for (const char* d : {imq, lan_imq})
    if (d != nullptr) tc({"qdisc", "del", "dev", d, "root"});
  // With the list empty, add_client_classes refuses clients until init_qos runs again.
  st().devices.clear();
}

// Needs the tree of init_qos on the device, as the filter hangs on 1: and sends to class 1:100.
// The flags byte is read at offset 33, which is 20 bytes of IP header plus 13 of TCP; hence the
// match on the header length. Priority 1 puts it ahead of the mark filters at 20.
void init_ackprio(const char* wan) {
  if (wan == nullptr || strcmp(wan, "xx") == 0) return;
  // IPv4 with a 20-byte header, TCP, a total length below 64 bytes and the ACK flag alone.
  tc({"filter", "add",   "dev",   wan,    "parent",   "1:",  "protocol", "ip",     "prio",
      "1",      "u32",   "match", "ip",   "protocol", "6",   "0xff",     "match",  "u8",
      "0x05",   "0x0f",  "at",    "0",    "match",    "u16", "0x0000",   "0xffc0", "at",
      "2",      "match", "u8",    "0x10", "0xff",     "at",  "33",       "flowid", "1:100"});
}

// Incoming packets reach the ingress hook before iptables can mark them. The connmark action
// therefore copies the connection's mark to the packet first, and the redirect then hands it to a
// device whose filters can sort by that mark.
void qos_ingress_redirect(const char* dev, const char* to) {
  tc({"qdisc", "add", "dev", dev, "handle", "ffff:", "ingress"});
  tc({"filter",   "add",    "dev",    dev,      "parent",   "ffff:", "protocol", "all",
      "prio",     "10",     "u32",    "match",  "u32",      "0",     "0",        "action",
      "connmark", "action", "mirred", "egress", "redirect", "dev",   to});
}

// Adds a client's class and its four sub-classes on each shaped device. Rates are in kbit/s, and 0
// means no rate of its own. On a 50000 link a client with 10000 gets rate and ceiling 10000, split
// 4000, 3000, 2000 and 1000; without a rate it is guaranteed 500 and may reach 50000. A level not
// in kLevels gets priority 3.
int add_client_classes(int k, int up, int down, int lanrate, int level) {
  state& s = st();
  if (!client_class_ok(k) || s.devices.empty()) return -1;
  int prio = 3;
  for (const level_class& l : kLevels)
    if (l.level == level) prio = l.prio;
  for (const shaped_device& d : s.devices) {
    int want = d.side == DOWN_SIDE ? down : d.side == LAN_SIDE && lanrate > 0 ? lanrate : up;
    // A client without a rate of its own may use the whole link, guaranteed a little of it.
    int rate = want > 0 && want < d.rate ? want : share_of(d.rate, 1);
    int ceil = want > 0 && want < d.rate ? want : d.rate;
    add_class(d.name, "1:1", k, rate, ceil, prio);
    std::string parent = "1:" + std::to_string(k);
    for (const level_class& c : kClientLevels) {
      // Each sub-class may rise to the client's ceiling, so an idle sub-class leaves its share to
      // the others.
      add_class(d.name, parent, k + c.level, share_of(rate, c.share), ceil, c.prio);
      leaf(d.name, k + c.level);
      mark_filter(d.name, k + c.level);
    }
  }
  return 0;
}

// Maps a level to the sub-class that carries it, so the offsets must agree with kClientLevels.
// Levels 100 and 10 share the first one; 30 and any unknown level use the third. For k 210, level
// 40 gives 214.
int qos_client_class(int k, int level) {
  switch (level) {
    case 100:
    case 10:
      return k + 1;
    case 20:
      return k + 2;
    case 40:
      return k + 4;
    default:
      return k + 3;
  }
}

// --- Marks -------------------------------------------------------------------------------------

const char* qos_nfmark(char* buf, size_t size, long level) {
  return get_NFServiceMark(buf, size, "QOS", level);
}

// Writes the value (part 1) or the mask (part 2) as separate words, since u32 takes them apart
// where iptables wants value/mask. The buffer must hold 16 bytes. A level or part out of range
// yields an empty text, which qos_tc then refuses along with its command.
const char* get_tcfmark(char* buf, long level, int part) {
  buf[0] = '\0';
  if (level < 0 || level > 0xffff || (part != 1 && part != 2)) return buf;
  snprintf(buf, 16, "0x%lx", part == 1 ? level : 0xffffL);
  return buf;
}

// --- Service rules of a client -------------------------------------------------------------------

void qos_set_ipv6(bool on) { st().ipv6 = on; }

// The rules go to IPv6 as well when it is on, because a MAC address selects the client in either
// family.
void add_client_mac_srvfilter(const char* name, const char* type, const char* ports, int level,
                              int k, const char* mac) {
  char norm[18];
  if (!service_ok(name, type, ports) || !client_class_ok(k) || mac == nullptr ||
      !normalise_mac(mac, norm)) {
    km_loginfo(kTag, "a MAC client's service is unfit: left out");
    return;
  }
  // The MAC is seen only on what the client sends; the reply keeps the mark on the connection.
  client_service_rules("FILTER_IN", {"-m", "mac", "--mac-source", norm}, name, type, ports, level,
                       k, "--dport", true);
}

// Covers both directions: packets from the client match the service as destination port, packets
// to it as source port. The address is IPv4, so no ip6tables rule is written.
void add_client_ip_srvfilter(const char* name, const char* type, const char* ports, int level,
                             int k, const char* address) {
  if (!service_ok(name, type, ports) || !client_class_ok(k) || address == nullptr ||
      !ipv4_net(address)) {
    km_loginfo(kTag, "an address client's service is unfit: left out");
    return;
  }
  client_service_rules("FILTER_IN", {"-s", address}, name, type, ports, level, k, "--dport", false);
  client_service_rules("FILTER_OUT", {"-d", address}, name, type, ports, level, k, "--sport",
                       false);
}

// Here the chain itself selects the device's traffic, so the rules carry no client match. Both
// port directions go into that one chain. 28 characters is the longest chain name iptables takes.
void add_client_dev_srvfilter(const char* name, const char* type, const char* ports, int level,
                              int k, const char* chain) {
  if (!service_ok(name, type, ports) || !client_class_ok(k) || chain == nullptr ||
      !plain_name(chain, 28)) {
    km_loginfo(kTag, "a device's service is unfit: left out");
    return;
  }
  client_service_rules(chain, {}, name, type, ports, level, k, "--dport", true);
  client_service_rules(chain, {}, name, type, ports, level, k, "--sport", true);
}

// --- Named services ----------------------------------------------------------------------------

namespace {

// The option is kept without its dashes; service_matches puts "--" in front. Two names may share
// an option, as bearshare and gnutella do.
struct p2p_name {
  const char* name;
  const char* option;
};
constexpr p2p_name kP2P[] = {
    {"applejuice", "apple"}, {"ares", "ares"},     {"bearshare", "gnu"}, {"bittorrent", "bit"},
    {"directconnect", "dc"}, {"edonkey", "edk"},   {"gnutella", "gnu"},  {"kazaa", "kazaa"},
    {"mute", "mute"},        {"soulseek", "soul"}, {"waste", "waste"},   {"winmx", "winmx"},
    {"xdcc", "xdcc"},
};

// A risk is matched together with the protocol it belongs to, so each row supplies both words of
// the rule.
struct ndpi_risk {
  const char* name;
  const char* proto;
  int risk;
};
constexpr ndpi_risk kRisks[] = {
    {"binary-download", "http", 4}, {"tls-self-signed", "tls", 6}, {"tls-obsolete", "tls", 7},
    {"tls-weak-cipher", "tls", 8},  {"tls-expired", "tls", 9},
};

// Both lookups below go through this search, so the number and the protocol they return for a name
// come from the same row. Case is ignored.
const ndpi_risk* risk_of(const char* name) {
  if (name == nullptr) return nullptr;
  for (const ndpi_risk& r : kRisks)
    if (strcasecmp(r.name, name) == 0) return &r;
  return nullptr;
}

}  // namespace

const char* qos_p2p_option(const char* name) {
  if (name == nullptr) return nullptr;
  for (const p2p_name& p : kP2P)
    if (strcasecmp(p.name, name) == 0) return p.option;
  return nullptr;
}

// 0 stands for an unknown name; service_matches writes no rule for it.
int get_risk_by_name(const char* name) {
  const ndpi_risk* r = risk_of(name);
  return r != nullptr ? r->risk : 0;
}

const char* get_dep_by_name(const char* name) {
  const ndpi_risk* r = risk_of(name);
  return r != nullptr ? r->proto : nullptr;
}
