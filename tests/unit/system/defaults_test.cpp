// Settings migration and defaults against the recording world.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/services.h"
#include "core/utils.h"
#include "platform/board/build_settings.h"
#include "tests/unit/fixture.h"
#include "tests/unit/wireless/radio_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// Most tests set up a store of some age, run start_nvram (migration) or start_restore_defaults
// (factory values and fixes), and read the keys back. Tests that concern order or passing values
// look at the trace instead, since a later step may already have changed the store.
class Defaults : public WorldTest {
 protected:
  // Every key of the store with the prefix.
  Strings keys_with(const std::string& prefix) {
    Strings out;
    nvram_foreach([&](std::string_view k, std::string_view) {
      // substr from 0 is fine on a key shorter than the prefix: it gives the whole key, which then
      // does not match. The name is copied, so the list does not depend on the store's memory.
      if (k.substr(0, prefix.size()) == prefix) out.emplace_back(k);
    });
    return out;
  }
};

TEST_F(Defaults, RadioNamesOfOlderFirmware) {
  // Version 4 makes start_nvram go through every later step up to 10, the rename of the radios
  // being the first.
  nvram_set("nvram_ver", "4");
  // Key and value both hold a radio name, so one entry shows both being renamed.
  nvram_set("ath1_ssid", "ath1");
  nvram_set("bat_ath0_x", "1");
  nvram_set("athlete", "ath0x");
  // The doubled blank shows that a changed list is written back with single blanks; ath0.1 keeps
  // its suffix.
  nvram_set("lan_ifnames", "ixp0  ath0 ath0.1");
  nvram_set("wan_ifname", "ixp1");
  // None of these words is a radio: "bath0" and "path" do not begin with "ath", and "ath" has no
  // digit.
  nvram_set("note", "bath0 path ath");
  w->lines.clear();
  start_nvram();
  // The version is raised once the walk is done, so a walk cut short is done again.
  int renamed = trace_index("nvram set wlan1_ssid=wlan1");
  // A missing rename would give -1, which would pass the comparison below.
  ASSERT_GE(renamed, 0);
  EXPECT_LT(renamed, trace_index("nvram set nvram_ver=5"));
  EXPECT_EQ(get("ath1_ssid"), "<unset>");
  EXPECT_EQ(get("wlan1_ssid"), "wlan1");
  EXPECT_EQ(get("bat_ath0_x"), "<unset>");
  EXPECT_EQ(get("bat_wlan0_x"), "1");
  // No digit behind "ath": the key stays, though a word of its value is a radio's.
  EXPECT_EQ(get("athlete"), "wlan0x");
  EXPECT_EQ(get("lan_ifnames"), "ixp0 wlan0 wlan0.1");
  EXPECT_EQ(get("note"), "bath0 path ath");
  EXPECT_EQ(get("wan_ifname"), "ixp1");
  // Not set above, so this value comes from the migration.
  EXPECT_EQ(get("block_multicast"), "1");
  EXPECT_EQ(get("nvram_ver"), "10");
}

TEST_F(Defaults, EntryFormatsOfVersionFive) {
  nvram_set("nvram_ver", "4");
  // Missing fields are filled in: "br1:ath0:1" has three and gains 0, 1 and 100, while br2 with
  // all six keeps its own numbers. static_route keeps its colons and gains an empty last field.
  // The radio names inside the entries are renamed in the same run.
  struct row {
    const char* key;
    const char* before;
    const char* after;
  } rows[] = {
      {"bridgesif", "br1:ath0:1 br2:eth1:2:3:0:50 br3:x",
       "br1>wlan0>1>0>1>100 br2>eth1>2>3>0>50 br3:x"},
      {"vlan_tags", "ath0.1:3:1 eth0:7:0", "wlan0.1>3>1 eth0>7>0"},
      {"static_route", "10.0.0.0:255.0.0.0:10.0.0.1:1:ath1",
       "10.0.0.0:255.0.0.0:10.0.0.1:1:wlan1:"},
      {"mdhcpd", "br1:On:100:50:3600", "br1>On>100>50>3600"},
      {"olsrd_interfaces", "ath0:a:b:c:d:e:f:g:h:i", "wlan0>a>b>c>d>e>f>g>h>i"},
  };
  // All rows are set before the one call, because that call raises nvram_ver and a later one would
  // convert nothing.
  for (const row& r : rows) nvram_set(r.key, r.before);
  start_nvram();
  for (const row& r : rows) EXPECT_EQ(get(r.key), r.after) << r.key;
  // What is no entry of the older format stays as it was, and the log names it.
  Strings unconverted;
  // The log may hold other messages; the test is about these alone.
  for (const std::string& l : w->log)
    if (l.find("not converted") != std::string::npos) unconverted.push_back(l);
  EXPECT_EQ(unconverted, Strings{"info nvram: bridgesif: \"br3:x\" has 2 fields, no entry of the "
                                 "older format: not converted"});
  // Once upgraded, a store is not converted again.
  nvram_set("vlan_tags", "eth1:1:1");
  start_nvram();
  EXPECT_EQ(get("vlan_tags"), "eth1:1:1");
}

TEST_F(Defaults, PortVlansRenumberedThenDropped) {
  // Version 5 is past the radio rename, so the port VLAN steps are the ones seen here.
  nvram_set("nvram_ver", "5");
  nvram_set("port0vlans", "1 16 18 21");
  nvram_set("port3vlans", "19 20 31 32");
  w->lines.clear();
  start_nvram();
  // The renumbered list can be seen in the trace alone, because a later step of the same run
  // deletes the key. The mapping is no plain multiplication: 16 becomes 16000, but 18 becomes
  // 19000 and 21 becomes 18000, while 1 and 32 stay. The quote belongs to the searched text, as
  // the trace puts this value in quotes.
  EXPECT_EQ(w->trace_of("nvram set 'port0vlans"),
            Strings{"nvram set 'port0vlans=1 16000 19000 18000'"});
  EXPECT_EQ(w->trace_of("nvram set 'port3vlans"),
            Strings{"nvram set 'port3vlans=20000 21000 31000 32'"});
  EXPECT_EQ(get("port0vlans"), "<unset>");
  EXPECT_EQ(get("portvlan_count"), "16");
  EXPECT_EQ(get("wifi_display"), "wlan0");
  EXPECT_EQ(get("vlans"), "0");
  EXPECT_EQ(get("nvram_ver"), "10");

  // A current store keeps what the version steps would change.
  nvram_set("port0vlans", "16");
  start_nvram();
  EXPECT_EQ(get("port0vlans"), "16");
}

TEST_F(Defaults, QosListsPaddedEntryByEntry) {
  // At the current version no upgrade step applies, so the padding is shown to run whatever the
  // version.
  nvram_set("nvram_ver", "10");
  // Entries end with "|". In svqos_ips each is padded with 0 to five fields, so "a b c" becomes "a
  // b c 0 0", and the lone "x" is dropped. In svqos_macs the length is six, so "m2 1 2 3" gains
  // two zeros, and entries whose fourth field is hostapd or pppd are dropped.
  struct row {
    const char* key;
    const char* before;
    const char* after;
  } rows[] = {
      {"svqos_ips", "a b c | d e f g |", "a b c 0 0 | d e f g 0 |"},
      // An old entry at the end keeps its place.
      {"svqos_ips", "a b c d e | f g h |", "a b c d e | f g h 0 0 |"},
      {"svqos_ips", "a b c d e |", "a b c d e |"},
      {"svqos_ips", "x | a b c d e |", "a b c d e |"},
      {"svqos_macs", "m1 1 2 hostapd x y | m2 1 2 3 | m3 1 2 3 4 |",
       "m2 1 2 3 0 0 | m3 1 2 3 4 0 |"},
      {"svqos_macs", "m4 1 2 pppd | m5 1 2 3 4 5 |", "m5 1 2 3 4 5 |"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.before);
    nvram_set(r.key, r.before);
    start_nvram();
    EXPECT_EQ(get(r.key), r.after);
    // Rewriting a rewritten list changes nothing.
    start_nvram();
    EXPECT_EQ(get(r.key), r.after);
  }
}

TEST_F(Defaults, RunTimeStateOfTheLastBoot) {
  nvram_set("nvram_ver", "10");
  nvram_set("forward_port7", "x");
  nvram_set("filter_services3", "x");
  nvram_set("tod20_enabled", "1");
  nvram_set("wan_get_dns", "198.51.100.1");
  // Two tunnels give failure states for 1 and 2; the check on oet3 below shows that the walk stops
  // there.
  nvram_set("oet_tunnels", "2");
  nvram_set("svqos_port2bw", "full");
  nvram_set("openvpn_lzo", "1");
  nvram_set("openvpncl_lzo", "0");
  nvram_set("svqos_aqd", "bogus");
  nvram_set("hopseq", "3");
  start_nvram();
  for (const char* k : {"forward_port7", "filter_services3", "tod20_enabled"})
    EXPECT_EQ(get(k), "<unset>") << k;
  // An empty result means that the key is present but emptied, unlike the numbered keys above,
  // which are removed.
  EXPECT_EQ(get("wan_get_dns"), "");
  EXPECT_EQ(get("filter_id"), "1");
  EXPECT_EQ(get("forward_cur"), "0");
  EXPECT_EQ(get("oet1_failstate"), "0");
  EXPECT_EQ(get("oet2_failstate"), "0");
  EXPECT_EQ(get("oet3_failstate"), "<unset>");
  EXPECT_EQ(get("svqos_port2bw"), "FULL");
  // Old numeric settings become words: 1 turns into "adaptive" and 0 into "no".
  EXPECT_EQ(get("openvpn_lzo"), "adaptive");
  EXPECT_EQ(get("openvpncl_lzo"), "no");
  // An unknown queueing discipline falls back to sfq.
  EXPECT_EQ(get("svqos_aqd"), "sfq");
  EXPECT_EQ(get("hopdwell"), "1000");
  EXPECT_EQ(get("hopseq"), "0");
}

// Every boot resets the failure state of each tunnel; a count no router has would make that
// walk fill the store for minutes.
TEST_F(Defaults, TunnelCountIsBounded) {
  // The bound is inclusive: 128 tunnels give 128 states. A count outside the range is refused
  // outright and not cut down to 128, so 129 writes none.
  struct row {
    const char* count;
    int reset;  // failure states written
    bool refused;
  } rows[] = {{"128", 128, false}, {"129", 0, true}, {"-1", 0, true}, {"999999999", 0, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.count);
    // Without this the 128 states of the first row would be counted again in the later ones.
    nvram_clear();
    nvram_set("nvram_ver", "10");
    nvram_set("oet_tunnels", r.count);
    w->log.clear();
    start_nvram();
    int states = 0;
    nvram_foreach([&](std::string_view k, std::string_view) {
      if (k.substr(0, 3) == "oet" && k.find("_failstate") != std::string_view::npos) ++states;
    });
    EXPECT_EQ(states, r.reset);
    EXPECT_EQ(get("oet128_failstate"), r.reset == 128 ? "0" : "<unset>");
    // The searched text ends with the stored count, so the message has to quote the value it
    // refused.
    EXPECT_EQ(logged(std::string("oet_tunnels holds no number from 0 to 128 (\"") + r.count),
              r.refused);
  }
}

TEST_F(Defaults, ResetDecision) {
  // Any one of three things causes a reset: no router_name, sv_restore_defaults at "1", or the
  // product name INSPECTION. The row "kept" has none of them and must hold on to its settings.
  struct row {
    const char* name;
    const char* router_name;  // nullptr: unset
    const char* sv_restore;
    const char* product;
    bool reset;
  } rows[] = {
      {"new store", nullptr, "0", nullptr, true},
      {"kept", "mine", "0", nullptr, false},
      {"asked for", "mine", "1", nullptr, true},
      {"inspection", "mine", "0", "INSPECTION", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nvram_clear();
    if (r.router_name) nvram_set("router_name", r.router_name);
    nvram_set("sv_restore_defaults", r.sv_restore);
    if (r.product) nvram_set("product_name", r.product);
    // "foo" has no factory value and must vanish on a reset. The three keys after it hold values
    // that differ from the factory's, so a reset shows as a change.
    nvram_set("foo", "bar");
    nvram_set("lan_ipaddr", "10.9.9.9");
    nvram_set("lan_ifname", "br7");
    nvram_set("filter", "off");
    start_restore_defaults();
    EXPECT_EQ(get("foo"), r.reset ? "<unset>" : "bar");
    EXPECT_EQ(get("lan_ipaddr"), r.reset ? "192.168.1.1" : "10.9.9.9");
    EXPECT_EQ(get("lan_ifname"), r.reset ? "br0" : "br7");
    EXPECT_EQ(get("filter"), r.reset ? "on" : "off");
    // Removed in every row, so that the name cannot ask for another reset at the next boot.
    EXPECT_EQ(get("product_name"), "<unset>");
    // Missing keys are filled in either way.
    EXPECT_EQ(get("wan_proto"), "dhcp");
    EXPECT_EQ(get("lan_ifnames"), "ixp0 wlan0 wlan1 wlan2 wlan3");
    EXPECT_EQ(get("http_passwd"), KM_FACTORY_PASSWD_HASH);
    EXPECT_EQ(get("os_version"), "59429");
    EXPECT_EQ(get("KM_BOARD"), "Virtual IXP4xx");
  }
}

TEST_F(Defaults, RadioCountPrunesFactoryKeys) {
  // The factory keys for wl1 and wl2 stay only where there is a second or third radio; those of
  // wl0 stay even without any. The last row has no radio in the world but keeps wl1 because of its
  // board.
  struct row {
    int phys;
    int brand;
    bool wl1, wl2;
  } rows[] = {{0, 0, false, false},
              {1, 0, false, false},
              {2, 0, true, false},
              {3, 0, true, true},
              {0, 43797, true, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.phys) + " radios, board " + std::to_string(r.brand));
    nvram_clear();
    // The world outlives the row, so radios added earlier would be counted again.
    wifi_test::clear_radios(*w);
    for (int i = 0; i < r.phys; ++i) {
      wifi_test::fake_radio radio;
      radio.phy = i;
      wifi_test::add_radio(*w, radio);
    }
    w->board_.brand = r.brand;
    nvram_set("wl1_own", "x");  // present before: not the table's to remove
    // Together with the next line this rules out a reset, which would remove wl1_own as well.
    nvram_set("router_name", "r");
    nvram_set("sv_restore_defaults", "0");
    start_restore_defaults();
    EXPECT_EQ(get("wl0_ssid"), "kelmor");
    // If wl1_own is the one key left, the factory keys were pruned; any other result means they
    // are still there.
    EXPECT_EQ(keys_with("wl1_") != Strings{"wl1_own"}, r.wl1);
    EXPECT_EQ(!keys_with("wl2_").empty(), r.wl2);
  }
}

TEST_F(Defaults, FixesOnEveryBoot) {
  struct row {
    const char* dhcp_start;
    const char* lan_ipaddr;
    const char* after;
  } rows[] = {{"100", "10.0.0.1", "10.0.0.100"},
              {"7", "172.16.5.1", "172.16.5.7"},
              {"192.168.5.7", "10.0.0.1", "192.168.5.7"},
              {"", "10.0.0.1", ""},
              {"ab", "10.0.0.1", "ab"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.dhcp_start);
    nvram_set("router_name", "r");
    nvram_set("sv_restore_defaults", "0");
    nvram_set("dhcp_start", r.dhcp_start);
    nvram_set("lan_ipaddr", r.lan_ipaddr);
    start_restore_defaults();
    EXPECT_EQ(get("dhcp_start"), r.after);
  }
  // The first number of the list is taken over as the overclocking value.
  nvram_set("clkfreq", "266,133,66");
  // Neither value is in hash form, and both are replaced by the factory pair. The pair further
  // down, in the "$1$" form, is kept.
  nvram_set("http_username", "admin");
  nvram_set("http_passwd", "plain");
  nvram_set("wanup", "1");
  nvram_set("shutdown", "1");
  start_restore_defaults();
  EXPECT_EQ(get("overclocking"), "266");
  EXPECT_EQ(get("http_username"), KM_FACTORY_USER_HASH);
  EXPECT_EQ(get("http_passwd"), KM_FACTORY_PASSWD_HASH);
  EXPECT_EQ(get("wanup"), "0");
  EXPECT_EQ(get("shutdown"), "<unset>");
  // An own administrator stays.
  nvram_set("http_username", "$1$abcdefgh$owner");
  nvram_set("http_passwd", "$1$abcdefgh$secret");
  start_restore_defaults();
  EXPECT_EQ(get("http_passwd"), "$1$abcdefgh$secret");
}

TEST_F(Defaults, RuntimeLimitsFollowMemory) {
  // The two limits follow different figures. The second and third row show it: 200000 kB in total
  // gives the larger sshd_rw although less is free, while ip_conntrack_max drops from 32768 to
  // 4096 with the free memory. Without the file both take their smallest value.
  struct row {
    const char* meminfo;  // nullptr: no /proc/meminfo
    const char* conntrack;
    const char* sshd_rw;
  } rows[] = {
      {"MemTotal:  1000000 kB\nMemFree:  300000 kB\n", "65536", "262144"},
      {"MemTotal:  120000 kB\nMemFree:  100000 kB\n", "32768", "24576"},
      {"MemTotal:  200000 kB\nMemFree:  60000 kB\n", "4096", "262144"},
      {nullptr, "4096", "24576"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.meminfo ? r.meminfo : "none");
    // Stored limits are not recalculated, so each row has to start without them.
    nvram_clear();
    std::filesystem::remove(root + "/proc/meminfo");
    if (r.meminfo) put("/proc/meminfo", r.meminfo);
    start_restore_defaults();
    EXPECT_EQ(get("ip_conntrack_max"), r.conntrack);
    EXPECT_EQ(get("sshd_rw"), r.sshd_rw);
    EXPECT_EQ(get("ip_conntrack_tcp_timeouts"), "3600");
  }
  // Stored values are the owner's.
  nvram_set("ip_conntrack_max", "1234");
  start_restore_defaults();
  EXPECT_EQ(get("ip_conntrack_max"), "1234");
}

TEST_F(Defaults, WebStyleAndPortForwardHooks) {
  // Both styles are installed, so the "kromo" below is a choice and not the one possible answer.
  std::filesystem::create_directories(root + "/www/style/pwc");
  std::filesystem::create_directories(root + "/www/style/kromo");
  std::filesystem::create_directories(root + "/etc/config");
  ASSERT_EQ(w->write_file("/etc/config/fw.pf", "#!/bin/sh\n", 0755), 0);
  start_restore_defaults();
  EXPECT_EQ(get("router_style"), "kromo");
  // The .pf hooks run before any default is stored.
  int hook = trace_index("exec /etc/config/fw.pf");
  // Without this check a hook that did not run would give -1 and pass the order check below.
  EXPECT_NE(hook, -1);
  EXPECT_LT(hook, trace_index("nvram set lan_ifname=br0"));
  // An installed style that is already stored is not replaced.
  nvram_set("router_style", "pwc");
  start_restore_defaults();
  EXPECT_EQ(get("router_style"), "pwc");
}

TEST_F(Defaults, DefaultsStoresTheWholeTable) {
  nvram_set("foo", "bar");
  start_defaults();
  EXPECT_EQ(get("foo"), "<unset>");
  // The table ends at the entry with a null name and has to be given back with free_defaults.
  nvram_tuple* t = load_defaults();
  size_t n = 0;
  for (const nvram_tuple* p = t; p->name != nullptr; ++p, ++n) EXPECT_EQ(get(p->name), p->value);
  free_defaults(t);
  // An empty table would pass the loop above without checking anything.
  EXPECT_GT(n, 40u);
  // No radio is given a key by the factory.
  EXPECT_EQ(get("wlan0_wpa_psk"), "");
  EXPECT_EQ(get("wlan0_akm"), "psk2");
  // On flash when the call returns.
  std::filesystem::remove(root + "/tmp/nvram/store");
  nvram_engine::close();
  EXPECT_EQ(get("router_name"), "kelmor");
  EXPECT_EQ(get("foo"), "<unset>");
}

TEST_F(Defaults, FactoryTableGivesAWorkingRouter) {
  nvram_tuple* t = load_defaults();
  // Searches the table itself, not the store. It reads t by reference, so it must not be called
  // after free_defaults.
  auto value = [&](const char* key) -> std::string {
    for (const nvram_tuple* p = t; p->name != nullptr; ++p)
      if (strcmp(p->name, key) == 0) return p->value;
    return "<none>";
  };
  EXPECT_EQ(value("lan_ipaddr"), "192.168.1.1");
  EXPECT_EQ(value("lan_netmask"), "255.255.255.0");
  EXPECT_EQ(value("lan_proto"), "dhcp");
  EXPECT_EQ(value("wan_proto"), "dhcp");
  EXPECT_EQ(value("wan_ifname"), "ixp1");
  EXPECT_EQ(value("filter"), "on");
  EXPECT_EQ(value("remote_management"), "0");
  EXPECT_EQ(value("nvram_ver"), "10");
  // Every key once, and nothing a line-oriented file could not take.
  Strings names;
  // The names are copied into strings because they are compared after the table is freed.
  for (const nvram_tuple* p = t; p->name != nullptr; ++p) {
    names.emplace_back(p->name);
    EXPECT_EQ(strpbrk(p->value, "\r\n"), nullptr) << p->name;
  }
  free_defaults(t);
  // adjacent_find compares neighbours only, so duplicates must be sorted next to each other first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

}  // namespace
