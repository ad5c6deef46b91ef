// The utility library against the recording world.
#include "core/utils.h"

#include <signal.h>

#include <string>
#include <vector>

#include "core/conf.h"
#include "tests/unit/fixture.h"
#include "tests/unit/wireless/radio_fixture.h"
#include "wan/wan.h"

namespace {

using Utils = WorldTest;

// Each list goes through both walkers, the range from `words()` and the foreach_first/foreach_last
// pair, so the two have to agree on how separators collapse. "a b  c" is three words, not four,
// and an empty or blank list has none.
TEST_F(Utils, WordWalks) {
  struct row {
    const char* list;
    const char* seps;
    std::vector<std::string> words;
  } rows[] = {
      {"a b  c", " ", {"a", "b", "c"}},
      {"  lead trail  ", " ", {"lead", "trail"}},
      {"", " ", {}},
      {"   ", " ", {}},
      {"x>y:z", ">:", {"x", "y", "z"}},
      {"one", " ", {"one"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.list);
    std::vector<std::string> got;
    for (std::string_view word : words(r.list, r.seps)) got.emplace_back(word);
    EXPECT_EQ(got, r.words);
    std::vector<std::string> walked;
    char word[8];
    // The loop ends on an empty `word`, not on the returned pointer, so both calls have to clear
    // the buffer once nothing is left. For "   " that must happen on the very first call. The
    // longest word in the rows, "trail", fits the eight bytes with its NUL.
    for (const char* c = foreach_first(r.list, word, r.seps, sizeof word); word[0] != '\0';
         c = foreach_last(c, word, r.seps, sizeof word))
      walked.emplace_back(word);
    EXPECT_EQ(walked, r.words);
  }
  // A word longer than the buffer is cut to it, and the walk still goes on behind it.
  char word[4];
  // Four bytes hold three letters and the NUL. The returned position must lie behind all of
  // "abcdefg", or the next step would give "def" instead of "hi".
  const char* c = foreach_first("abcdefg hi", word, " ", sizeof word);
  EXPECT_STREQ(word, "abc");
  foreach_last(c, word, " ", sizeof word);
  EXPECT_STREQ(word, "hi");
}

// Fields differ from the words above: two separators side by side enclose an empty field, so
// "a::c" has "" at 1 and "c" at 2. An empty entry still has a field 0.
TEST_F(Utils, EntryFields) {
  struct row {
    const char* entry;
    int index;
    // A null here picks getentrybyidx, whose built-in separators include both '>' and ':', as
    // "eth0>1:on" shows by splitting into three fields.
    const char* seps;
    const char* field;  // nullptr: no such field
  } rows[] = {
      {"eth0>1:on", 0, nullptr, "eth0"},
      {"eth0>1:on", 1, nullptr, "1"},
      {"eth0>1:on", 2, nullptr, "on"},
      {"eth0>1:on", 3, nullptr, nullptr},
      {"a::c", 1, nullptr, ""},
      {"a::c", 2, nullptr, "c"},
      {"a,b c", 1, ", ", "b"},
      {"a,b c", 2, ", ", "c"},
      {"", 0, nullptr, ""},
      {"x", -1, nullptr, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.entry) + " #" + std::to_string(r.index));
    char out[32];
    char* got = r.seps ? getentrybyidx_d(out, r.entry, r.index, r.seps)
                       : getentrybyidx(out, r.entry, r.index);
    // A missing field and an empty one both leave "" in the buffer; only the return value tells
    // them apart. `out` starts uninitialized, so the failing call has to write the terminator
    // itself.
    if (r.field == nullptr) {
      EXPECT_EQ(got, nullptr);
      EXPECT_STREQ(out, "");
    } else {
      EXPECT_EQ(got, out);
      EXPECT_STREQ(out, r.field);
    }
  }
}

TEST_F(Utils, CommandsAreTracedAsArgumentVectors) {
  // Only `false` is scripted to fail; the other commands here get status 0 without a script.
  w->on_command({"false"}, 1);
  EXPECT_EQ(eval_va("iptables", "-F", "-t", "nat"), 0);
  EXPECT_EQ(eval_va("false"), 1);
  EXPECT_EQ(eval_va_silence("echo", "a b"), 0);
  // The vector carries no length, so the null at its end is what stops the reader.
  const char* argv[] = {"udhcpc", "-i", "ixp1", nullptr};
  int pid = 0;
  // This start is recorded as "spawn" and not as "exec", which is why udhcpc is absent from the
  // list of exec lines below.
  EXPECT_EQ(_evalpid(argv, nullptr, 0, &pid), 0);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pidof("udhcpc"), pid) << "a daemon started in the background runs";
  // Inside single quotes nothing can be escaped, so the quote is closed, an escaped one added and
  // a new one opened: a'b becomes 'a'\''b'.
  EXPECT_EQ(sysprintf("echo %s >/tmp/x", shell_quote("a'b").c_str()), 0);
  EXPECT_EQ(w->trace_of("exec"), (std::vector<std::string>{"exec iptables -F -t nat", "exec false",
                                                           "exec echo 'a b' >/dev/null"}));
  EXPECT_EQ(w->trace_of("spawn"), std::vector<std::string>{"spawn udhcpc -i ixp1"});
  ASSERT_EQ(w->trace_of("shell").size(), 1u);
  // Only the last recorded command is looked at, so the sysprintf call has to stay the last one
  // that runs.
  EXPECT_EQ(w->commands.back(),
            (std::vector<std::string>{"/bin/sh", "-c", "echo 'a'\\''b' >/tmp/x"}));
}

// One process runs for each word and the double blank yields no empty name. The order counts
// because nf_nat needs nf_conntrack to be loaded already.
TEST_F(Utils, ModulesLoadInListOrder) {
  insmod("nf_conntrack  nf_nat xt_mark");
  rmmod("xt_mark");
  insmod_params("mtdoops", {"mtddev=3"});
  EXPECT_EQ(w->trace_of("exec"),
            (std::vector<std::string>{
                "exec insmod nf_conntrack >/dev/null", "exec insmod nf_nat >/dev/null",
                "exec insmod xt_mark >/dev/null", "exec rmmod xt_mark >/dev/null",
                "exec insmod mtdoops mtddev=3 >/dev/null"}));
}

TEST_F(Utils, ProcessLookupAndSignals) {
  EXPECT_EQ(pidof("dnsmasq"), -1);
  EXPECT_EQ(killall("dnsmasq", SIGTERM), -1);
  int a = w->add_process("dnsmasq");
  // The `true` makes this process ignore SIGTERM: the signal is recorded but the process stays.
  int b = w->add_process("dnsmasq", true);
  w->find_process(w->add_process("zombied"))->zombie = true;
  EXPECT_EQ(pidof("zombied"), -1) << "a zombie is not running";
  // With two processes of one name the first added is found. Once SIGTERM has ended it, the same
  // question gives the second.
  EXPECT_EQ(pidof("dnsmasq"), a);
  EXPECT_EQ(killall("dnsmasq", SIGTERM), 0);
  EXPECT_EQ(pidof("dnsmasq"), b) << "the second one ignores SIGTERM";
  EXPECT_EQ(w->find_process(b)->signals, std::vector<int>{SIGTERM});
  // SIGKILL cannot be ignored, so it also ends the process that outlived SIGTERM.
  EXPECT_EQ(killall("dnsmasq", SIGKILL), 0);
  EXPECT_EQ(pidof("dnsmasq"), -1);
}

// The 500 is the delay in virtual milliseconds between signal and exit. After 400 the process is
// still found, and at exactly 500 it is gone. The clock then reads 500, so killall itself took no
// virtual time.
TEST_F(Utils, VirtualClockAndDelayedExit) {
  int pid = w->add_process("slowd", false, 500);
  EXPECT_EQ(killall("slowd", SIGTERM), 0);
  world::get().sleep_ms(400);
  EXPECT_EQ(pidof("slowd"), pid);
  world::get().sleep_ms(100);
  EXPECT_EQ(pidof("slowd"), -1);
  EXPECT_EQ(world::get().now_ms(), 500u);
}

TEST_F(Utils, InterfacesAndBridges) {
  EXPECT_EQ(ifconfig("ixp0", world::IFF_UP_RUNNING, "192.168.1.1", "255.255.255.0"), 0);
  // 0x1043 is 0x1000 + 0x40 + 0x2 + 0x1, in Linux's interface flags multicast, running, broadcast
  // and up.
  EXPECT_EQ(w->ifaces["ixp0"].flags, 0x1043u);
  EXPECT_EQ(w->ifaces["ixp0"].addr, "192.168.1.1");
  EXPECT_EQ(w->ifaces["ixp0"].netmask, "255.255.255.0");
  EXPECT_EQ(ifconfig("ixp0", 0, nullptr, nullptr), 0);
  EXPECT_EQ(w->ifaces["ixp0"].flags, 0u);
  EXPECT_EQ(ifconfig("nosuch0", world::IFF_UP_RUNNING, nullptr, nullptr), -1);
  EXPECT_EQ(ifconfig("ixp0", world::IFF_UP_RUNNING, "300.1.1.1", nullptr), -1);

  // Seventeen characters of address and the NUL.
  char mac[18];
  EXPECT_EQ(get_hwaddr("ixp0", mac), 0);
  EXPECT_STREQ(mac, "00:11:22:33:44:50");
  EXPECT_EQ(set_hwaddr("ixp0", "02:aa:bb:cc:dd:ee"), 0);
  EXPECT_EQ(get_hwaddr("ixp0", mac), 0);
  // The address was set in lower case and reads back in upper case, so text comparisons have to
  // allow for that.
  EXPECT_STREQ(mac, "02:AA:BB:CC:DD:EE");
  // Exactly six octets are taken; five and seven are both refused.
  EXPECT_EQ(set_hwaddr("ixp0", "02:aa:bb:cc:dd"), -1);
  EXPECT_EQ(set_hwaddr("ixp0", "02:aa:bb:cc:dd:ee:ff"), -1);

  EXPECT_EQ(br_add_bridge("br0"), 0);
  EXPECT_EQ(br_add_bridge("br0"), -1);
  EXPECT_EQ(br_add_interface("br0", "ixp0"), 0);
  EXPECT_EQ(br_add_interface("br0", "nosuch"), -1);
  EXPECT_EQ(world::get().br_ports("br0"), std::vector<std::string>{"ixp0"});
  EXPECT_EQ(br_del_interface("br0", "ixp1"), -1);
  EXPECT_EQ(br_del_interface("br0", "ixp0"), 0);
  EXPECT_TRUE(world::get().br_ports("br0").empty());
  // The call takes seconds and the sysfs file hundredths of a second, so 15 is written as 1500.
  EXPECT_EQ(br_set_bridge_forward_delay("br0", 15), 0);
  EXPECT_EQ(file("/sys/class/net/br0/bridge/forward_delay"), "1500");
  EXPECT_EQ(br_set_port_prio("br0", "ixp0", "32"), 0);
  EXPECT_EQ(file("/sys/class/net/br0/brif/ixp0/priority"), "32");
  EXPECT_EQ(br_del_bridge("br0"), 0);

  // Names from the settings end up in paths and commands: refuse what is not an interface name.
  // A leading "-" would make an option of it.
  for (const char* bad : {"../../etc", "br 0", "", "abcdefghijklmnop", "a/b", "-br0", "--help"}) {
    // "abcdefghijklmnop" has 16 characters, one more than Linux leaves for a name beside its NUL.
    EXPECT_EQ(br_add_bridge(bad), -1) << bad;
    EXPECT_EQ(br_set_stp_state(bad, 1), -1) << bad;
  }
  EXPECT_EQ(br_set_bridge_prio("br0", "1; reboot"), -1);
}

TEST_F(Utils, InterfaceNamesHoldNothingAFileOrCommandReadsAsSyntax) {
  // Dots, colons, dashes and '@' are fine inside a name, though ".." alone is refused below
  // because it climbs in a path.
  for (const char* good : {"eth0", "ixp1.0007", "br0:1", "wlan0-1", "ppp_wan", "veth@if2"})
    EXPECT_TRUE(ifname_valid(good)) << good;
  // A quote ends an iptables-restore word, braces and ';' or '#' restructure a daemon's file,
  // '+' is iptables' wildcard, '-' first an option.
  for (const char* bad : {"", "a\"b", "a'b", "a\\b", "br0{};#", "x;y", "eth+", "+", "-i", "a b",
                          "a/b", "sixteen-chars-xx", "..", "a\nb"})
    EXPECT_FALSE(ifname_valid(bad)) << bad;
}

TEST_F(Utils, ProcWrites) {
  // The two helpers differ in their root: this path is taken below /proc/sys/net, the next one
  // below /proc/sys.
  EXPECT_EQ(writeprocsysnet("ipv4/ip_forward", "1"), 0);
  EXPECT_EQ(writeprocsys("vm/swappiness", "10"), 0);
  EXPECT_EQ(file("/proc/sys/net/ipv4/ip_forward"), "1");
  EXPECT_EQ(file("/proc/sys/vm/swappiness"), "10");
  EXPECT_EQ(w->trace_of("sys"), (std::vector<std::string>{"sys /proc/sys/net/ipv4/ip_forward 1",
                                                          "sys /proc/sys/vm/swappiness 10"}));
}

TEST_F(Utils, WanFaceAndAddress) {
  struct row {
    const char* proto;
    const char* pppifname;
    // For PPP protocols a set pppd_pppifname wins even over this one; otherwise wan_iface is
    // taken, then wan_ifname. With the WAN disabled the answer is br0.
    const char* iface;
    const char* face;
    const char* ip;
  } rows[] = {
      {"dhcp", "", "", "ixp1", "203.0.113.7"},
      {"dhcp", "", "vlan2", "vlan2", "203.0.113.7"},
      {"pppoe", "ppp0", "ixp1", "ppp0", "203.0.113.7"},
      {"pppoe", "", "", "ixp1", "203.0.113.7"},
      {"pptp", "ppp1", "", "ppp1", "198.51.100.9"},
      {"disabled", "", "", "br0", "0.0.0.0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.proto) + "/" + r.pppifname + "/" + r.iface);
    // All settings are written for each row, empty ones too, so that nothing from the row before
    // decides the result.
    nvram_set("wan_proto", r.proto);
    nvram_set("wan_ifname", "ixp1");
    nvram_set("pppd_pppifname", r.pppifname);
    nvram_set("wan_iface", r.iface);
    nvram_set("wan_ipaddr", "203.0.113.7");
    nvram_set("pptp_get_ip", "198.51.100.9");
    char face[16];
    EXPECT_STREQ(safe_get_wan_face(face), r.face);
    EXPECT_STREQ(get_wan_ipaddr(), r.ip);
  }
  nvram_set("wan_proto", "static");
  nvram_set("wan_ipaddr", "");
  EXPECT_STREQ(get_wan_ipaddr(), "0.0.0.0");

  // A wireless client: its WAN is the station interface, which the LAN bring-up leaves out of
  // wan_ifname; a PPP link over it is still the PPP interface.
  wifi_test::add_radio(*w, {});
  nvram_set("wlan0_mode", "sta");
  nvram_set("wan_ifname", "");
  nvram_set("wan_iface", "");
  nvram_set("pppd_pppifname", "");
  nvram_set("wan_proto", "dhcp");
  char face[16];
  EXPECT_STREQ(safe_get_wan_face(face), "wlan0");
  nvram_set("wan_proto", "pppoe");
  nvram_set("pppd_pppifname", "ppp0");
  EXPECT_STREQ(safe_get_wan_face(face), "ppp0");
}

TEST_F(Utils, ResolverFilesHoldOnlyAddresses) {
  nvram_set("wan_dns", "198.51.100.53");
  nvram_set("wan_get_dns", "203.0.113.53 198.51.100.53 2001:db8::53 evil\noptions x 300.1.2.3");
  nvram_set("wan_get_domain", "example.net");
  EXPECT_EQ(dns_to_resolv(), 3);
  EXPECT_EQ(file("/tmp/resolv.dnsmasq"),
            "nameserver 198.51.100.53\nnameserver 203.0.113.53\nnameserver 2001:db8::53\n");
  EXPECT_EQ(file("/tmp/resolv.conf"),
            "search example.net\nnameserver 198.51.100.53\nnameserver 203.0.113.53\n"
            "nameserver 2001:db8::53\n");
  // With dnsmasq on, resolv.conf names only the local resolver, and a domain holding a newline
  // gets no search line.
  nvram_set("dnsmasq_enable", "1");
  nvram_set("wan_get_domain", "bad\ndomain");
  dns_to_resolv();
  EXPECT_EQ(file("/tmp/resolv.conf"), "nameserver 127.0.0.1\n");
}

TEST_F(Utils, LogLines) {
  km_loginfo("dnsmasq", "%s successfully started\n", "daemon");
  km_logstart("cron", 0);
  // The second argument is the start's result: 0 logs success, anything else here the failure with
  // its number.
  km_logstart("cron", 2);
  EXPECT_EQ(w->log, (std::vector<std::string>{"info dnsmasq: daemon successfully started",
                                              "info cron: cron successfully started",
                                              "info cron: cron failed to start (2)"}));
  km_debug(2, "quiet %d\n", 1);
  EXPECT_EQ(w->log.size(), 3u) << "debug lines reach the log only with console_debug";
  EXPECT_EQ(w->trace_of("debug"), std::vector<std::string>{"debug 2 'quiet 1'"});
  // The setting is read at the call, so it takes effect for the very next line.
  nvram_set("console_debug", "1");
  km_debug(2, "loud");
  EXPECT_EQ(w->log.back(), "debug service: loud");
}

TEST_F(Utils, BoardQueries) {
  EXPECT_EQ(getRouterBrand(), 0);
  w->board_.brand = 10511;
  EXPECT_EQ(getRouterBrand(), 10511);
  EXPECT_EQ(getdevicecount(), 0);
  wifi_test::fake_radio r;
  wifi_test::add_radio(*w, r);
  // The phy number changes before the second add, so that the two radios are distinct phys.
  r.phy = 1;
  wifi_test::add_radio(*w, r);
  EXPECT_EQ(getdevicecount(), 2);
}

}  // namespace
