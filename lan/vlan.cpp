// Tagged VLAN interfaces over any device (vlan_tags: 802.1Q through vconfig, 802.1ad through ip),
// and the port-based VLANs of an embedded switch written into its /proc/switch files.
#include "lan/vlan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "lan/bridges.h"
#include "platform/world/world.h"

namespace {

// Turns two kinds of VLAN settings into interfaces and switch state. For tagged VLANs, the
// vlan_tags entries are parsed and checked, then each fit one becomes a stacked interface that is
// given an address or just brought up for its bridge. For the switch, the per-port settings are
// inverted into one port list per VLAN and written under /proc/switch, with interfaces made on the
// switch's Ethernet device. Both paths use vconfig, whose naming mode is shared by the whole
// kernel, so the code that adds interfaces sets the mode it needs first.
constexpr const char* kTag = "vlantagging";

// --- vlan_tags ------------------------------------------------------------------------------

// A vlan_tags entry: parent>id>priority>type (0 802.1Q, 1 802.1ad). The id goes into the
// interface name in its decimal form: "0014" would name an interface vconfig never makes.
struct tag_entry {
  std::string parent, id, prio, type;
  std::string name;  // "<parent>.<id>"
  bool ok;           // fit to be passed on
};

// Reads an entry; false for one without parent or id, which ends the walk.
bool read_tag(const setting_entry& e, tag_entry& t) {
  if (!e.has(0) || !e.has(1)) return false;
  // Stays false through the early returns below: a refused entry still returns true, so the walk
  // goes on to the next entry and each_tag merely skips this one.
  t.ok = false;
  t.parent = e.field(0);
  t.prio = e.has(2) ? e.field(2) : "0";
  t.type = e.has(3) ? e.field(3) : "0";
  long long id, prio;
  if (!parse_number(e.field(1), 0, 4094, &id) || !parse_number(t.prio, 0, 7, &prio)) {
    e.refuse("has no VLAN id 0-4094 or priority 0-7");
    return true;
  }
  // Rebuilt from the parsed number, so id "0014" under eth0 gives "14" and the name "eth0.14".
  t.id = std::to_string(id);
  t.prio = std::to_string(prio);
  t.name = t.parent + "." + t.id;
  // Both names are checked because a fit parent can still make too long a name: 12 characters plus
  // ".100" is 16, and Linux allows 15.
  if (!ifname_valid(t.parent.c_str()) || !ifname_valid(t.name.c_str())) {
    e.refuse("makes no interface name");
    return true;
  }
  t.ok = true;
  return true;
}

// Calls f for the fit entries in list order. The settings are read again on each call, so start
// and stop can make two passes, one per tag type.
template <class F>
void each_tag(F&& f) {
  for (const setting_entry& e : setting_list(kTag, "vlan_tags")) {
    tag_entry t;
    if (!read_tag(e, t)) return;
    if (t.ok) f(t);
  }
}

// A bridged VLAN interface only comes up; its bridge is bridgesif's business.
void vlan_address(const char* name) {
  if (strcmp(nvram_default_nget("1", "%s_bridged", name), "1") == 0) {
    eval_va("ifconfig", name, "0.0.0.0", "up");
    return;
  }
  std::string addr = setting_ipv4(kTag, nkey("%s_ipaddr", name));
  std::string mask = setting_ipv4(kTag, nkey("%s_netmask", name));
  if (addr.empty())
    eval_va("ifconfig", name, "0.0.0.0", "up");
  else if (mask.empty())
    eval_va("ifconfig", name, addr.c_str(), "up");
  else
    eval_va("ifconfig", name, addr.c_str(), "netmask", mask.c_str(), "up");
}

// --- The switch -----------------------------------------------------------------------------

// A /proc/switch file; the board may have no switch, or the switch not this file.
void switch_write(const std::string& path, const std::string& value) {
  world::World& w = world::get();
  if (w.exists(path.c_str())) w.write_sys(path.c_str(), value);
}

// Compares whole words, so "vlan1" is not found in a list that holds only "vlan10".
bool has_word(const char* list, const char* word) {
  for (std::string_view w : words(list))
    if (w == word) return true;
  return false;
}

// The processor port as the switch numbers it, from the LAN VLAN's port list; 0 when none.
int cpu_port() {
  const char* lan = nvram_safe_get("lan_ifnames");
  const char* key = "vlan0ports";
  // The lowest of vlan0, vlan1 and vlan2 in lan_ifnames picks the key; vlan0ports also serves when
  // none of them is there.
  if (has_word(lan, "vlan1") && !has_word(lan, "vlan0"))
    key = "vlan1ports";
  else if (has_word(lan, "vlan2") && !has_word(lan, "vlan1") && !has_word(lan, "vlan0"))
    key = "vlan2ports";
  const char* ports = nvram_safe_get(key);
  int cpu = 0;
  // Later tests override earlier ones: a list with both "5*" and "8*" gives 8, and "7u" beats
  // both.
  if (strstr(ports, "5*")) cpu = 5;
  if (strstr(ports, "8*")) cpu = 8;
  if (strstr(ports, "7u")) cpu = 7;
  return cpu;
}

// The VLAN interface of id on the switch device, made when the processor port joins the VLAN.
void switch_vlan_interface(const char* dev, int id) {
  std::string vid = std::to_string(id);
  // Makes vconfig call the interface "vlan5" for id 5, the name built below; in the parent-and-id
  // mode the later commands would miss it.
  eval_va("vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD");
  eval_va("vconfig", "add", dev, vid.c_str());
  std::string name = "vlan" + vid;
  const char* vif = name.c_str();
  // The WAN's interface is created but gets no MAC address, bridge or IP address here.
  if (nvram_match("wan_ifname", vif)) return;
  const char* mac = nvram_nget("%s_hwaddr", vif);
  if (*mac) set_hwaddr(vif, mac);
  // Bridged unless the setting is "0", so an unset key joins the bridge.
  if (!nvram_nmatch("0", "%s_bridged", vif)) {
    eval_va("ifconfig", vif, "0.0.0.0", "up");
    br_add_interface(getBridge(vif).c_str(), vif);
    return;
  }
  std::string addr = setting_ipv4("setup_vlans", nkey("%s_ipaddr", vif));
  std::string mask = setting_ipv4("setup_vlans", nkey("%s_netmask", vif));
  if (!addr.empty() && !mask.empty())
    eval_va("ifconfig", vif, addr.c_str(), "netmask", mask.c_str(), "up");
  else if (!addr.empty())
    eval_va("ifconfig", vif, addr.c_str(), "up");
  else
    eval_va("ifconfig", vif, "0.0.0.0", "up");
}

// ten counts only together with fast, and nothing counts without fixed: fixed, fast and half give
// "100HD", fixed alone "1000FD".
const char* media_of(bool fixed, bool fast, bool ten, bool half) {
  if (!fixed) return "AUTO";
  if (fast) {
    if (ten) return half ? "10HD" : "10FD";
    return half ? "100HD" : "100FD";
  }
  return half ? "1000HD" : "1000FD";
}

}  // namespace

// Makes the interfaces in two passes over vlan_tags, one per type, then sets the routes once they
// exist.
void start_vlantagging() {
  // Service tags first: an 802.1Q interface may be stacked on one of them.
  each_tag([](const tag_entry& t) {
    if (t.type != "1") return;
    std::vector<std::string> cmd{"ip",      "link", "add",  "link",          t.parent,
                                 "name",    t.name, "type", "vlan",          "proto",
                                 "802.1ad", "id",   t.id,   "egress-qos-map"};
    // Maps all eight kernel priorities to the entry's one priority: with priority 5 the words are
    // "0:5" to "7:5".
    for (int n = 0; n < 8; ++n) cmd.push_back(std::to_string(n) + ":" + t.prio);
    eval_words(cmd);
    vlan_address(t.name.c_str());
  });
  each_tag([](const tag_entry& t) {
    if (t.type != "0") return;
    eval_va("vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD");
    eval_va("vconfig", "add", t.parent.c_str(), t.id.c_str());
    for (int n = 0; n < 8; ++n)
      eval_va("vconfig", "set_egress_map", t.name.c_str(), std::to_string(n).c_str(),
              t.prio.c_str());
    vlan_address(t.name.c_str());
  });
  start_set_routes();
}

// Removes in the reverse order of the start: the 802.1Q interfaces go first, as they may sit on a
// service tag. Interfaces that are already gone are skipped.
void stop_vlantagging() {
  eval_va("vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD");
  each_tag([](const tag_entry& t) {
    if (t.type == "0" && ifexists(t.name.c_str())) eval_va("vconfig", "rem", t.name.c_str());
  });
  each_tag([](const tag_entry& t) {
    if (t.type == "1" && ifexists(t.name.c_str())) eval_va("ip", "link", "delete", t.name.c_str());
  });
}

const char* get_switch_device() {
  world::World& w = world::get();
  if (!w.exists("/proc/switch/eth0/enable")) {
    if (w.exists("/proc/switch/eth1/enable")) return "eth1";
    if (w.exists("/proc/switch/eth2/enable")) return "eth2";
  }
  return "eth0";
}

// Collects the port lists in memory first and writes them to the switch last, since each setting
// names the VLANs of one port while the switch wants the ports of one VLAN. With wan_vdsl 1 and
// fromvdsl not 1 it only resets vdsl_state and leaves the switch alone.
void setup_vlans() {
  if (!nvram_exists("port5vlans") || nvram_match("vlans", "0")) return;
  if (nvram_match("wan_vdsl", "1") && !nvram_match("fromvdsl", "1")) {
    nvram_set("vdsl_state", "0");
    return;
  }

  // Words 0 to 15999 name a VLAN index; the lists exist for indexes 0 to portvlan_count + 1.
  const int count = static_cast<int>(setting_number("setup_vlans", "portvlan_count", 0, 15998, 0));
  const int lists_size = count + 2;
  std::vector<std::string> lists(lists_size);
  std::vector<int> ids(lists_size);
  // An index without a portvlanlist entry is its own VLAN id. With portvlan_count 3 and the
  // entries 10 and 20, ids is 10, 20, 2, 3, 4.
  for (int k = 0; k < lists_size; ++k) ids[k] = k;
  {
    int k = 0;
    for (const setting_entry& e : setting_list("setup_vlans", "portvlanlist", "")) {
      if (k >= lists_size) break;
      ids[k] = static_cast<int>(e.number(0, 0, 4094, k));
      ++k;
    }
  }
  const std::string dev = get_switch_device();
  const std::string sw = "/proc/switch/" + dev;
  const int cpu = cpu_port();
  bool tagged[6] = {};

  for (int p = 0; p <= 5; ++p) {
    char key[16];
    snprintf(key, sizeof key, "port%dvlans", p);
    if (!nvram_exists(key)) continue;
    const int P = getPortMapping(p);
    std::vector<int> nums;
    for (const setting_entry& e : setting_list("setup_vlans", key, "")) {
      long long n;
      if (parse_number(e.text(), 0, 99999, &n))
        nums.push_back(static_cast<int>(n));
      else
        e.refuse("is no number");
    }
    // A pass of its own, because 16000 may stand after the VLAN indexes it applies to.
    for (int n : nums)
      if (n == 16000) tagged[p] = true;
    bool mark[5] = {};  // 17000 to 21000
    for (int n : nums) {
      if (n >= 16000) {
        // 17000 sets mark[0] and 21000 mark[4]; other numbers from 16000 up never reach the lists.
        if (n % 1000 == 0 && n >= 17000 && n <= 21000) mark[(n - 17000) / 1000] = true;
        continue;
      }
      if (n >= lists_size) {
        km_loginfo("setup_vlans", "port%dvlans: VLAN index %d is beyond portvlan_count, left out",
                   p, n);
        continue;
      }
      // Port 5 is the processor's side, so each VLAN it joins also needs an interface, named by
      // VLAN id and not by index.
      if (p == 5) switch_vlan_interface(dev.c_str(), ids[n]);
      char add[16];
      // The leading space separates the words of the list: switch port 2, tagged, adds " 2t".
      snprintf(add, sizeof add, " %d%s", P, tagged[p] ? "t" : "");
      lists[n] += add;
    }
    const bool fixed = mark[0], fast = mark[1], ten = mark[2], half = mark[3], off = mark[4];
    const std::string port = sw + "/port/" + std::to_string(P);
    // Only switch ports 0 to 4 can be switched off; a higher one is enabled whatever its marks,
    // and its media is left alone.
    switch_write(port + "/enable", P <= 4 && off ? "0" : "1");
    if (P > 4) continue;
    if (!world::get().exists((port + "/media").c_str())) continue;
    if (!fixed) km_console("set port %d to AUTO\n", P);
    switch_write(port + "/media", media_of(fixed, fast, ten, half));
  }

  // The switch marks the processor port with "*" in a VLAN's list.
  for (int k = 0; k < count; ++k) {
    std::string rebuilt;
    for (std::string_view w : words(lists[k])) {
      if (!rebuilt.empty()) rebuilt += ' ';
      // Only the first character is tested and kept, so "5" and "5t" both become "5*"; " 1 2t 5t"
      // turns into "1 2t 5*". When cpu is 0 the words are just joined again.
      if (cpu != 0 && (w[0] == '5' || w[0] == '7' || w[0] == '8')) {
        rebuilt += w[0];
        rebuilt += '*';
      } else {
        rebuilt += w;
      }
    }
    lists[k] = rebuilt;
  }
  // All lists are blanked before the first new one is written, so an old membership never stands
  // beside a new one. This must stay a separate loop: indexes that share an id share a file, and a
  // later blank would follow an earlier list.
  for (int k = 0; k < count; ++k)
    switch_write(sw + "/vlan/" + std::to_string(ids[k]) + "/ports", " ");
  for (int k = 0; k < count; ++k) {
    km_console("configure vlan ports to %s\n", lists[k].c_str());
    switch_write(sw + "/vlan/" + std::to_string(ids[k]) + "/ports", lists[k]);
  }
}

// Resets the switch before enabling VLANs and writing the port lists, then makes the interfaces
// for VLANs 0 to 15. An empty vlan<i>ports leaves that VLAN's file unwritten.
void config_vlan() {
  const std::string sw = std::string("/proc/switch/") + get_switch_device();
  switch_write(sw + "/reset", "1");
  switch_write(sw + "/enable_vlan", "1");
  for (int i = 0; i < 16; ++i) {
    std::string ports = setting_line("config_vlan", nkey("vlan%dports", i));
    if (!ports.empty()) switch_write(sw + "/vlan/" + std::to_string(i) + "/ports", ports);
  }
  eval_va("vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD");
  world::World& w = world::get();
  for (int i = 0; i < 16; ++i) {
    // The device is found in two steps: vlan1hwname "et0" leads to et0macaddr, and the interface
    // with that address becomes the parent of vlan1. A VLAN for which a step fails is skipped.
    const char* hw = nvram_nget("vlan%dhwname", i);
    if (*hw == '\0') continue;
    const char* mac = nvram_nget("%smacaddr", hw);
    if (*mac == '\0') continue;
    std::string ifname;
    if (find_ether_by_mac(mac, 1, 16, ifname) != 0) continue;
    unsigned flags = 0;
    // 0x1 is IFF_UP; the parent is brought up when it is down or its flags cannot be read, and one
    // already up keeps its address.
    if (w.if_get_flags(ifname.c_str(), &flags) != 0 || !(flags & 0x1))
      eval_va("ifconfig", ifname.c_str(), "0.0.0.0", "up");
    eval_va("vconfig", "add", ifname.c_str(), std::to_string(i).c_str());
  }
}

void start_setup_vlans() { setup_vlans(); }
void start_config_vlan() { config_vlan(); }
