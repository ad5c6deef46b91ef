// The access-point files: one golden per kind of network on a radio scripted as the simulated
// radios of the full-kernel test machine announce themselves (tests/vm/wifi_hostapd_files.sh
// hands every golden to the real hostapd there), each also read by that hostapd here; the
// radio header's edge cases; the sections of later networks; the refusals that leave a network
// out; the contract with the radio pass (a file is handed on only when it was opened in this
// pass); the MAC filter lists; the vhtcaps tool.
#include <string>
#include <utility>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "tests/unit/fixture.h"
#include "tests/unit/wireless/radio_fixture.h"
#include "wireless/internal.h"

namespace {

using settings = std::vector<std::pair<std::string, std::string>>;

// What every radio of these tests has: the router's country, its LAN bridge, a base address.
const settings kRadio = {
    {"wlan0_regdomain", "GERMANY"}, {"lan_ifname", "br0"}, {"wlan0_hwaddr", "00:11:22:33:44:50"}};

// The helpers work on the text of the written file, so a test runs in a fixed order: settings into
// nvram, a radio into the fake world, write_hostapd_conf with true for the section that opens the
// file and with false for a section to append, then conf() to read the result back.
class HostapdConf : public WorldTest {
 protected:
  // Adds to what nvram already holds: a later pair replaces an earlier value of the same name, and
  // names it does not mention stay. That is why kRadio is set first and a case's own settings
  // after it, and why a test that starts over calls fresh_store() before this.
  static void set(const settings& s) {
    for (const auto& [k, v] : s) nvram_set(k.c_str(), v);
  }
  // A radio as mac80211_hwsim shows it (2.4 and 5 GHz, HT and VHT), with its interface.
  void hwsim_radio() {
    // The iw text is a capture made under the German regulatory domain, the country kRadio also
    // sets, so the channels the radio offers and the configured country agree.
    wifi_test::fake_radio r;
    r.iw_text = wifi_test::captured("hwsim-phy0-info-DE.txt");
    r.ifname = "wlan0";
    wifi_test::add_radio(*w, r);
  }
  std::string conf(const char* radio = "wlan0") {
    return file(std::string("/tmp/") + radio + "_hostap.conf");
  }
  // The line break put in front of the text lets the first line match like the others. A match
  // must be a whole line including its closing break, so "channel=1" is not found in "channel=11",
  // and a last line without a line break does not count.
  static bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
  }
  // Counts lines that begin with the prefix. A prefix that itself ends in a line break therefore
  // counts whole lines, as "interface=wlan0.1\n" does further down.
  static int count_prefix(const std::string& text, const std::string& prefix) {
    int n = 0;
    // The step after a match is one character, not the length of the match, so the line break that
    // ends one matching line can still begin the next and neighbouring lines are both counted.
    for (size_t at = 0; (at = ("\n" + text).find("\n" + prefix, at)) != std::string::npos; ++at)
      ++n;
    return n;
  }
  // The section of a file that begins with the line (up to the next section).
  static std::string section(const std::string& text, const std::string& opening) {
    // The search runs in the text with one line break in front, so the position of the break found
    // there equals the position of the opening's first letter in the plain text: an opening at the
    // very start gives 0 in both, and the position needs no correction.
    size_t at = ("\n" + text).find("\n" + opening + "\n");
    if (at == std::string::npos) return {};
    // The search starts on the opening's first letter, after the line break before it, so a
    // section that opens with "bss=" does not find itself as its own end. The last section has no
    // following one and runs to the end of the text.
    size_t end = text.find("\nbss=", at);
    // The added 1 keeps the line break that ends the section's last line; without it has_line
    // would miss that line. Lines above the opening are not part of the result, so the radio
    // header before "interface=" is not in the main section.
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
  }

  // hostapd reads the file as it stands: its reader reports any line it cannot take as
  // "Line N: ..." before it needs a radio.
  void expect_hostapd_reads(const std::string& text, const std::string& name) {
    // A failed ASSERT leaves only this helper, not the test that called it; the failure is
    // recorded and the caller goes on.
    ASSERT_TRUE(have("/usr/sbin/hostapd")) << "no hostapd (tools/setup installs it)";
    // The real hostapd opens the paths as they stand in the file, while the lists were written in
    // the fake world. So the lists are copied to a directory under the test's root and the text
    // handed over names the copies.
    std::string read = text;
    // The list files the file names, where it names them (the only change: their place).
    std::string dir = root + "/check-" + name + ".d";
    std::filesystem::create_directories(dir);
    for (const char* list : {"_accept", "_deny"}) {
      for (const char* ifname : {"wlan0", "wlan0.1", "wlan0.2"}) {
        std::string p = std::string("/tmp/") + ifname + list;
        std::string inside = dir + "/" + ifname + list;
        std::string there;
        if (w->read_file(p.c_str(), there)) std::ofstream(inside) << there;
        // The equals sign before and the line break after make the path match as a whole value;
        // the replacement starts at at + 1 to keep the equals sign. A path the text does not name
        // is left alone, so networks without a filter need no special case.
        size_t at = read.find("=" + p + "\n");
        if (at != std::string::npos) read.replace(at + 1, p.size(), inside);
      }
    }
    // Only the output is judged, not the exit status: the radio of the test does not exist for the
    // real program, so it may well fail after it has read the file correctly. The timeout ends a
    // hostapd that keeps running.
    checked c = check_file(read, name, "timeout 10 /usr/sbin/hostapd FILE");
    EXPECT_EQ(c.out.find("Line "), std::string::npos) << name << ":\n" << c.out << "\n" << read;
    // The summary also catches errors hostapd finds when it checks the settings against each
    // other, which need not carry a line number.
    EXPECT_EQ(c.out.find("errors found"), std::string::npos) << name << ":\n" << c.out;
  }
};

struct golden_case {
  const char* name;  // hostapd_<name>.golden
  // Laid over kRadio in a fresh store, so a case names just what differs from the common radio
  // settings and may override them.
  settings given;
  // Only the number of entries matters to the loop, which passes 1, 2 and so on as the index; the
  // names must therefore stand in the order of the case's own wlan0_vifs for the table to say what
  // is written.
  std::vector<const char*> vifs;  // written after the main network, in order
};

// The files of the table: every key-management family, WEP, the MAC filter, several networks on
// one radio, 40 and 80 MHz on both bands. Channels that need no radar detection (hostapd would
// wait a minute before it enables the access point).
const std::vector<golden_case> kGoldens = {
    {"wpa2_psk",
     {{"wlan0_channel", "2437"},
      {"wlan0_ssid", "router wpa2"},
      {"wlan0_akm", "psk2"},
      {"wlan0_crypto", "aes"},
      {"wlan0_wpa_psk", "correct horse battery"}},
     {}},
    {"wpa3_sae",
     {{"wlan0_channel", "2412"},
      {"wlan0_ssid", "router wpa3"},
      {"wlan0_akm", "psk3"},
      {"wlan0_crypto", "aes"},
      {"wlan0_sae_key", "sae pass word"}},
     {}},
    {"transition",
     {{"wlan0_channel", "2462"},
      {"wlan0_ssid", "router transition"},
      {"wlan0_akm", "psk2 psk3"},
      {"wlan0_crypto", "aes"},
      {"wlan0_wpa_psk", "correct horse battery"}},
     {}},
    {"owe",
     {{"wlan0_channel", "2437"},
      {"wlan0_ssid", "router owe"},
      {"wlan0_akm", "owe"},
      {"wlan0_crypto", "aes"}},
     {}},
    {"wpa2_radius",
     {{"wlan0_channel", "2437"},
      {"wlan0_ssid", "router enterprise"},
      {"wlan0_akm", "wpa2"},
      {"wlan0_crypto", "aes"},
      {"wlan0_radius_ipaddr", "192.0.2.10"},
      {"wlan0_radius_port", "1812"},
      {"wlan0_radius_key", "radius secret"},
      {"wlan0_radius2_ipaddr", "0.0.0.0"},
      {"wlan0_acct", "1"},
      {"wlan0_acct_ipaddr", "192.0.2.10"},
      {"wlan0_acct_key", "accounting secret"},
      {"wan_proto", "disabled"},
      {"lan_ipaddr", "192.168.1.1"}},
     {}},
    {"wpa3_192",
     {{"wlan0_channel", "5180"},
      {"wlan0_ssid", "router suite-b"},
      {"wlan0_akm", "wpa3-192"},
      {"wlan0_radius_ipaddr", "192.0.2.10"},
      {"wlan0_radius_key", "radius secret"},
      {"wan_proto", "disabled"},
      {"lan_ipaddr", "192.168.1.1"}},
     {}},
    {"wep",
     {{"wlan0_channel", "2437"},
      {"wlan0_ssid", "router wep"},
      {"wlan0_akm", "wep"},
      {"wlan0_key1", "abcde"},
      {"wlan0_key2", "0123456789abcdef0123456789"},
      {"wlan0_key", "1"},
      {"wlan0_authmode", "open"}},
     {}},
    {"macfilter",
     {{"wlan0_channel", "2437"},
      {"wlan0_ssid", "router filtered"},
      {"wlan0_akm", "psk2"},
      {"wlan0_crypto", "aes"},
      {"wlan0_wpa_psk", "correct horse battery"},
      {"wlan0_macmode", "allow"},
      {"wlan0_maclist", "02:00:00:00:01:00 aa:bb:cc:dd:ee:ff 11:22:33:44:55"}},
     {}},
    {"vifs",
     {{"wlan0_channel", "2437"},
      {"wlan0_vifs", "wlan0.1 wlan0.2"},
      {"wlan0_ssid", "router main"},
      {"wlan0_akm", "psk2"},
      {"wlan0_crypto", "aes"},
      {"wlan0_wpa_psk", "correct horse battery"},
      {"wlan0.1_ssid", "router guests"},
      {"wlan0.1_akm", "psk3"},
      {"wlan0.1_crypto", "aes"},
      {"wlan0.1_sae_key", "guest pass"},
      {"wlan0.1_ap_isolate", "1"},
      {"wlan0.2_ssid", "router open"},
      {"wlan0.2_akm", "disabled"},
      {"wlan0.2_macmode", "deny"},
      {"wlan0.2_maclist", "02:00:00:00:09:00"}},
     {"wlan0.1", "wlan0.2"}},
    // An open network that sends OWE-capable stations to its OWE twin, and the twin back.
    {"owe_transition",
     {{"wlan0_channel", "2437"},
      {"wlan0_vifs", "wlan0.1"},
      {"wlan0_ssid", "router cafe"},
      {"wlan0_akm", "disabled"},
      {"wlan0_owe_ifname", "wlan0.1"},
      {"wlan0.1_ssid", "router cafe owe"},
      {"wlan0.1_akm", "owe"},
      {"wlan0.1_owe", "1"},
      {"wlan0.1_crypto", "aes"},
      {"wlan0.1_closed", "1"},
      {"wlan0.1_owe_ifname", "wlan0"}},
     {"wlan0.1"}},
    {"5ghz_80",
     {{"wlan0_channel", "5180"},
      {"wlan0_channelbw", "80"},
      {"wlan0_ssid", "router 5 GHz"},
      {"wlan0_akm", "psk2"},
      {"wlan0_crypto", "aes"},
      {"wlan0_wpa_psk", "correct horse battery"}},
     {}},
    {"5ghz_40",
     {{"wlan0_channel", "5200"},
      {"wlan0_channelbw", "40"},
      {"wlan0_net_mode", "na-only"},
      {"wlan0_ssid", "router 5 GHz 40"},
      {"wlan0_akm", "psk2"},
      {"wlan0_crypto", "aes"},
      {"wlan0_wpa_psk", "correct horse battery"}},
     {}},
    // A radar channel: hostapd waits its minute of listening before it enables the network.
    {"5ghz_radar",
     {{"wlan0_channel", "5500"},
      {"wlan0_channelbw", "40"},
      {"wlan0_net_mode", "na-only"},
      {"wlan0_ssid", "router radar channel"},
      {"wlan0_akm", "psk2"},
      {"wlan0_crypto", "aes"},
      {"wlan0_wpa_psk", "correct horse battery"}},
     {}},
    {"2ghz_40",
     {{"wlan0_channel", "2412"},
      {"wlan0_channelbw", "40"},
      {"wlan0_net_mode", "ng-only"},
      {"wlan0_ssid", "router 2.4 GHz 40"},
      {"wlan0_akm", "psk2"},
      {"wlan0_crypto", "aes"},
      {"wlan0_wpa_psk", "correct horse battery"}},
     {}},
    {"radius_only",
     {{"wlan0_channel", "2437"},
      {"wlan0_ssid", "router 802.1X"},
      {"wlan0_akm", "radius"},
      {"wlan0_radius_ipaddr", "192.0.2.10"},
      {"wlan0_radius_key", "radius secret"},
      {"wan_proto", "disabled"},
      {"lan_ipaddr", "192.168.1.1"}},
     {}},
};

// Each case starts from an empty store, since the nvram names of one case, such as the radius or
// vif settings, would otherwise change the file of the next.
TEST_F(HostapdConf, GoldenFilesOfEachKindOfNetwork) {
  for (const golden_case& c : kGoldens) {
    SCOPED_TRACE(c.name);
    fresh_store();
    // The MAC lists are files of their own beside the configuration. One left by an earlier case
    // would be found by the existence check below and compared with a golden that the present case
    // does not have.
    for (const char* list : {"_accept", "_deny"})
      for (const char* ifname : {"wlan0", "wlan0.1", "wlan0.2"})
        w->remove((std::string("/tmp/") + ifname + list).c_str());
    set(kRadio);
    set(c.given);
    hwsim_radio();
    // An ASSERT here ends the whole test, remaining cases included: without a main section there
    // is no file to which the vifs could be added.
    ASSERT_TRUE(write_hostapd_conf("wlan0", true, 0));
    int vap = 0;
    for (const char* v : c.vifs) {
      (void)v;
      // The index is raised before the call, so the first vif is 1; 0 stands for the main network.
      EXPECT_TRUE(write_hostapd_conf("wlan0", false, ++vap));
    }
    std::string text = conf();
    expect_golden(std::string("wireless/hostapd_") + c.name, text);
    for (const char* list : {"_accept", "_deny"})
      for (const char* ifname : {"wlan0", "wlan0.1", "wlan0.2"}) {
        std::string p = std::string("/tmp/") + ifname + list;
        if (w->exists(p.c_str()))
          expect_golden(std::string("wireless/hostapd_") + c.name + "@" + ifname + list, file(p));
      }
    expect_hostapd_reads(text, c.name);
    // The file holds passphrases and RADIUS secrets in clear text, so only its owner may read it.
    EXPECT_EQ(mode_of("/tmp/wlan0_hostap.conf"), 0600u);
  }
}

// The header's lines by the radio's settings, on the simulated radio (or one with the named
// capability).
struct header_case {
  const char* name;
  settings given;
  // An entry that ends in "]" is matched as the beginning of a line, because the capability list
  // may go on with further flags; other entries must be the complete line.
  std::vector<std::string> lines;   // in this order
  std::vector<std::string> absent;  // line beginnings that must not be there
};

// The channel settings are frequencies in MHz while the file takes channel numbers: 5180 gives
// (5180 - 5000) / 5 = 36. The centre is the middle of the block: 42 for channels 36 to 48, 50 for
// 36 to 64, 38 for the pair 36 and 40. Rates are in steps of 100 kbit/s, so "55 110" means 5.5 and
// 11 Mbit/s.
TEST_F(HostapdConf, RadioHeaderBySettings) {
  const std::vector<header_case> cases = {
      {"b only, cell density 2: no rate lines",
       {{"wlan0_channel", "2412"}, {"wlan0_net_mode", "b-only"}, {"wlan0_cell_density", "2"}},
       {"hw_mode=b", "channel=1"},
       {"supported_rates=", "basic_rates=", "ieee80211n="}},
      {"b only, cell density 0",
       {{"wlan0_channel", "2412"}, {"wlan0_net_mode", "b-only"}},
       {"hw_mode=b", "supported_rates=55 110", "basic_rates=55 110"},
       {}},
      {"b only, cell density 3",
       {{"wlan0_channel", "2412"}, {"wlan0_net_mode", "b-only"}, {"wlan0_cell_density", "3"}},
       {"hw_mode=b", "supported_rates=110", "basic_rates=110"},
       {}},
      {"2.4 GHz without legacy rates, cell density 2",
       {{"wlan0_channel", "2412"}, {"wlan0_cell_density", "2"}, {"wlan0_legacy", "0"}},
       {"hw_mode=g", "supported_rates=120 180 240 360 480 540", "basic_rates=120 240"},
       {}},
      {"5 GHz, cell density beyond 2",
       {{"wlan0_channel", "5180"}, {"wlan0_cell_density", "4"}},
       {"hw_mode=a", "supported_rates=240 360 480 540", "basic_rates=240", "channel=36"},
       {}},
      {"5 GHz without VHT still listens for radar",
       {{"wlan0_channel", "5500"}, {"wlan0_net_mode", "a-only"}},
       {"ieee80211d=1", "ieee80211h=1", "hw_mode=a", "channel=100"},
       {"ieee80211n=", "vht_capab="}},
      {"a g-only radio keeps VHT and HT off",
       {{"wlan0_channel", "2437"}, {"wlan0_net_mode", "g-only"}},
       {"tx_queue_data2_burst=0", "wmm_ac_be_txop_limit=64", "ieee80211ac=0",
        "ht_capab=[HT20][SHORT-GI-20]"},
       {"ieee80211n=", "require_ht="}},
      {"ac-only on 5 GHz requires VHT",
       {{"wlan0_channel", "5180"}, {"wlan0_net_mode", "ac-only"}, {"wlan0_channelbw", "80"}},
       {"require_ht=1", "ieee80211n=1", "ieee80211ac=1", "require_vht=1", "ieee80211d=1",
        "ieee80211h=1", "vht_oper_chwidth=1", "vht_oper_centr_freq_seg0_idx=42"},
       {"ieee80211ac=0"}},
      {"40 MHz below the control channel",
       {{"wlan0_channel", "5200"}, {"wlan0_channelbw", "40"}},
       {"ht_capab=[HT40-][SHORT-GI-20][SHORT-GI-40][DSSS_CCK-40]", "vht_oper_chwidth=0",
        "vht_oper_centr_freq_seg0_idx=38", "channel=40"},
       {}},
      {"160 MHz",
       {{"wlan0_channel", "5180"}, {"wlan0_channelbw", "160"}},
       {"ht_capab=[HT40+]", "vht_oper_chwidth=2", "vht_oper_centr_freq_seg0_idx=50"},
       {}},
      {"80+80 MHz",
       {{"wlan0_channel", "5180"}, {"wlan0_channelbw", "80+80"}, {"wlan0_channel2", "5775"}},
       {"vht_oper_chwidth=3", "vht_oper_centr_freq_seg0_idx=42",
        "vht_oper_centr_freq_seg1_idx=155"},
       {}},
      {"20/40 coexistence",
       {{"wlan0_channel", "2412"}, {"wlan0_channelbw", "2040"}},
       {"ieee80211n=1", "obss_interval=300", "ht_capab=[HT40+]"},
       {}},
      {"40 MHz on 2.4 GHz: hostapd's own scan decides",
       {{"wlan0_channel", "2412"}, {"wlan0_channelbw", "40"}},
       {"ieee80211n=1", "ht_capab=[HT40+]", "channel=1"},
       {"obss_interval="}},
      {"WEP keeps HT off",
       {{"wlan0_channel", "2437"},
        {"wlan0_channelbw", "40"},
        {"wlan0_akm", "wep"},
        {"wlan0_key1", "abcde"}},
       {"ht_capab=[HT20]"},
       {"ieee80211n="}},
      {"a beacon interval under 100 stands without vifs",
       {{"wlan0_channel", "2437"}, {"wlan0_bcn", "50"}},
       {"beacon_int=50"},
       {}},
      {"airtime policy",
       {{"wlan0_channel", "2437"}, {"wlan0_at_policy", "2"}, {"wlan0_at_weight", "3"}},
       {"airtime_mode=2", "", "interface=wlan0", "airtime_bss_weight=3", "airtime_bss_limit=0"},
       {}},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store();
    set(kRadio);
    set(c.given);
    hwsim_radio();
    ASSERT_TRUE(write_hostapd_conf("wlan0", true, 0));
    std::string text = conf();
    size_t at = 0;
    // Each search begins where the previous line was found, so a line that is present but stands
    // too early fails as well. The order matters because hostapd applies the settings after an
    // "interface=" or "bss=" line to that network.
    for (const std::string& l : c.lines) {
      // The test for an empty entry must come first, since back() on an empty string is undefined.
      // An empty entry asks for a blank line: with "airtime_mode=2" at the start of the text, the
      // two line breaks are found at position 15.
      size_t p = ("\n" + text).find("\n" + l + (!l.empty() && l.back() == ']' ? "" : "\n"), at);
      ASSERT_NE(p, std::string::npos) << "missing, or out of order: " << l << "\n" << text;
      // Moving on by one steps past the line break before the entry but keeps the one that ends
      // it. After the blank line found at 15 the search resumes at 16, on the second break, which
      // is the one that "interface=wlan0" needs in front of it.
      at = p + 1;
    }
    for (const std::string& a : c.absent) EXPECT_EQ(count_prefix(text, a), 0) << a;
  }
}

// The counterpart of the header case in which 50 stands: here a vif is configured and the driver
// reports a minimum of 100 for intervals shared by several networks, so 50 becomes 100.
TEST_F(HostapdConf, BeaconLimitRaisesTheIntervalWithVifs) {
  set(kRadio);
  set({{"wlan0_channel", "2437"}, {"wlan0_bcn", "50"}, {"wlan0_vifs", "wlan0.1"}});
  wifi_test::fake_radio r;
  r.beacon_min_gcd = 100;
  r.ifname = "wlan0";
  wifi_test::add_radio(*w, r);
  ASSERT_TRUE(write_hostapd_conf("wlan0", true, 0));
  // The file is read when only the main section is written, so the limit has to come from the
  // wlan0_vifs setting: the interval stands in the header and cannot be corrected once a vif is
  // appended.
  EXPECT_TRUE(has_line(conf(), "beacon_int=100"));
}

// A derived address changes the first octet of the radio's: the bit for locally administered
// addresses is set and 4 is added for each further vif. From 00 this gives 02 for index 1, 06 for
// index 2 and 0A for index 3.
TEST_F(HostapdConf, VifsAreBssSectionsWithDerivedAddresses) {
  set(kRadio);
  set({{"wlan0_channel", "2437"},
       {"wlan0_vifs", "wlan0.1 wlan0.2 wlan0.3"},
       {"wlan0.3_hwaddr", "02:AA:BB:CC:DD:03"}});
  hwsim_radio();
  ASSERT_TRUE(write_hostapd_conf("wlan0", true, 0));
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(write_hostapd_conf("wlan0", false, i));
  std::string text = conf();
  EXPECT_EQ(count_prefix(text, "interface="), 1);
  EXPECT_EQ(count_prefix(text, "bss="), 3);
  EXPECT_EQ(count_prefix(text, "driver="), 1);
  EXPECT_TRUE(has_line(section(text, "interface=wlan0"), "bssid=00:11:22:33:44:50"));
  EXPECT_TRUE(has_line(section(text, "bss=wlan0.1"), "bssid=02:11:22:33:44:50"));
  EXPECT_TRUE(has_line(section(text, "bss=wlan0.2"), "bssid=06:11:22:33:44:50"));
  // A vif's own address stands.
  EXPECT_TRUE(has_line(section(text, "bss=wlan0.3"), "bssid=02:AA:BB:CC:DD:03"));
  // The derived address is also stored in nvram, under the same name that holds a vif's own
  // address. The parts below therefore need a fresh store, or they would find the stored values
  // instead of deriving new ones.
  EXPECT_EQ(get("wlan0.1_hwaddr"), "02:11:22:33:44:50");
  EXPECT_EQ(get("wlan0.2_hwaddr"), "06:11:22:33:44:50");
  // Only the main section sets the radio's preamble.
  EXPECT_EQ(count_prefix(text, "preamble="), 1);
  EXPECT_TRUE(has_line(section(text, "interface=wlan0"), "preamble=1"));

  // The third vif without an address of its own; and the boards that count up instead.
  fresh_store();
  set(kRadio);
  set({{"wlan0_channel", "2437"}});
  ASSERT_TRUE(write_hostapd_conf("wlan0", true, 0));
  // Index 3 is written with no vif 1 or 2 before it and still gets 0A, so the address follows from
  // the index and not from the number of sections already in the file.
  ASSERT_TRUE(write_hostapd_conf("wlan0", false, 3));
  EXPECT_TRUE(has_line(section(conf(), "bss=wlan0.3"), "bssid=0A:11:22:33:44:50"));
  // With this brand the index is added to the last octet: index 2 turns 50 into 52, and the first
  // octet is 02 instead of 06.
  w->board_.brand = 0x101101;
  fresh_store();
  set(kRadio);
  set({{"wlan0_channel", "2437"}});
  ASSERT_TRUE(write_hostapd_conf("wlan0", true, 0));
  ASSERT_TRUE(write_hostapd_conf("wlan0", false, 2));
  EXPECT_TRUE(has_line(section(conf(), "bss=wlan0.2"), "bssid=02:11:22:33:44:52"));
}

// The radio needs VHT on 2.4 GHz for this, hence the fixture with vht_2g in place of the simulated
// radio. The VHT lines configure the radio, which the networks share, so they stand in the main
// section alone, while vendor_vht=1 is repeated in the vif's.
TEST_F(HostapdConf, TurboQamOnlyInTheFirstSection) {
  set(kRadio);
  set({{"wlan0_channel", "2437"}, {"wlan0_turbo_qam", "1"}, {"wlan0_vifs", "wlan0.1"}});
  wifi_test::fake_radio r;
  r.vht_cap = wifi_test::kVhtCap;
  r.vht_2g = true;
  r.ifname = "wlan0";
  wifi_test::add_radio(*w, r);
  ASSERT_TRUE(write_hostapd_conf("wlan0", true, 0));
  ASSERT_TRUE(write_hostapd_conf("wlan0", false, 1));
  std::string text = conf();
  std::string main = section(text, "interface=wlan0"), vif = section(text, "bss=wlan0.1");
  EXPECT_EQ(count_prefix(main, "vht_capab=["), 1) << main;
  EXPECT_TRUE(has_line(main, "ieee80211ac=1"));
  EXPECT_TRUE(has_line(main, "vht_oper_chwidth=0"));
  EXPECT_TRUE(has_line(main, "vendor_vht=1"));
  EXPECT_TRUE(has_line(vif, "vendor_vht=1"));
  for (const char* p : {"vht_capab=", "ieee80211ac=", "vht_oper_chwidth=", "preamble="})
    EXPECT_EQ(count_prefix(vif, p), 0) << p << "\n" << vif;
}

TEST_F(HostapdConf, RoamingAndTimeAdvertisement) {
  set(kRadio);
  set({{"wlan0_channel", "2437"},
       {"wlan0_80211v", "1"},
       {"wlan0_bss_transition", "1"},
       {"wlan0_proxy_arp", "1"},
       {"wlan0_time_advertisement", "1"},
       {"wlan0_time_zone", "Atlantis/Capital"},
       {"wlan0_80211k", "1"},
       {"wlan0_rrm_beacon_report", "1"},
       {"wlan0_mbo", "1"},
       {"wlan0_config", "max_listen_interval=100\nbeacon_prot=1"}});
  hwsim_radio();
  ASSERT_TRUE(write_hostapd_conf("wlan0", true, 0));
  std::string text = conf();
  // The sleep mode and the neighbour report are not among the settings and come out as explicit
  // zeros, and ap_isolate=1 appears next to proxy ARP without a setting of its own. A zone name
  // that is not known gets the Central European rule.
  for (const char* l : {"wnm_sleep_mode=0", "bss_transition=1", "ap_isolate=1", "proxy_arp=1",
                        "time_advertisement=2", "time_zone=CET-1CEST,M3.5.0,M10.5.0/3",
                        "rrm_neighbor_report=0", "rrm_beacon_report=1", "mbo=1",
                        "mbo_cell_data_conn_pref=0", "max_listen_interval=100", "beacon_prot=1"})
    EXPECT_TRUE(has_line(text, l)) << l << "\n" << text;
  // The free text of wlan0_config is taken over line by line after a blank line, its own line
  // break included.
  EXPECT_TRUE(text.find("\n\nmax_listen_interval=100\nbeacon_prot=1\n") != std::string::npos);

  set({{"wlan0_time_zone", "America/New_York"}, {"wlan0_bridged", "0"}});
  // The earlier settings still hold, proxy ARP among them, but without a bridge it is written as 0
  // and the bridge line is gone. Writing the main network again replaces the file, so nothing of
  // the first text remains.
  ASSERT_TRUE(write_hostapd_conf("wlan0", true, 0));
  text = conf();
  EXPECT_TRUE(has_line(text, "time_zone=EST5EDT,M3.2.0,M11.1.0"));
  EXPECT_TRUE(has_line(text, "proxy_arp=0"));
  EXPECT_EQ(count_prefix(text, "bridge="), 0);
}

// What this hostapd cannot do is logged once in the pass and left out of the file, which it
// takes: a station dropped when its signal falls, a floor of a vif's own (the floor is the
// radio's, set by the first section), apup, SSID protection, 40 MHz whatever the neighbours.
TEST_F(HostapdConf, WhatThisHostapdLacksIsLoggedAndLeftOut) {
  set(kRadio);
  set({{"wlan0_channel", "2412"},
       {"wlan0_channelbw", "40"},
       {"wlan0_net_mode", "ng-only"},
       {"wlan0_vifs", "wlan0.1 wlan0.2"},
       {"wlan0_connect", "-70"},
       {"wlan0_stay", "-80"},
       {"wlan0_akm", "psk3"},
       {"wlan0_sae_key", "sae secret"},
       {"wlan0_ssid_protection", "1"},
       {"wlan0.1_mode", "apup"},
       {"wlan0.1_connect", "-60"},
       {"wlan0.2_connect", "-70"}});
  hwsim_radio();
  ASSERT_TRUE(write_hostapd_conf("wlan0", true, 0));
  ASSERT_TRUE(write_hostapd_conf("wlan0", false, 1));
  ASSERT_TRUE(write_hostapd_conf("wlan0", false, 2));
  std::string text = conf();
  std::string main = section(text, "interface=wlan0");
  EXPECT_TRUE(has_line(main, "rssi_reject_assoc_rssi=-70")) << main;
  EXPECT_TRUE(has_line(main, "rssi_ignore_probe_request=-70")) << main;
  // The two lines are those of the main section just checked, so neither vif has written a floor.
  // The second vif asks for -70, the radio's own value, and loses nothing, which is why no message
  // about it is expected below; the first asks for -60 and is logged.
  EXPECT_EQ(count_prefix(text, "rssi_"), 2) << text;
  // Only the unsupported mode is left out: the section of the vif is still written, with its
  // wds_sta line.
  EXPECT_TRUE(has_line(section(text, "bss=wlan0.1"), "wds_sta=1"));
  const char* lines[] = {
      "wlan0: dropping stations heard below -80 dBm (wlan0_stay) is not supported by this "
      "hostapd: left out",
      "wlan0: SSID protection (wlan0_ssid_protection) is not supported by this hostapd: left out",
      "wlan0: 40 MHz whatever the networks around (wlan0_channelbw 40) is not supported by this "
      "hostapd",
      "wlan0.1: mode apup is not supported by this hostapd: left out",
      "wlan0.1: a signal floor of its own (wlan0.1_connect -60) is not supported by this "
      "hostapd, which holds the radio's first network's (-70) for all: left out"};
  for (const char* l : lines) {
    // The count must be exactly one over the three calls, so a message about the radio that was
    // repeated with each vif would fail here as a missing one does.
    int n = 0;
    for (const std::string& m : w->log) n += m.find(l) != std::string::npos ? 1 : 0;
    EXPECT_EQ(n, 1) << l;
  }
  EXPECT_FALSE(logged("wlan0.2:"));
  for (const std::string& m : w->log) EXPECT_EQ(m.find("sae secret"), std::string::npos) << m;
  expect_hostapd_reads(text, "lacking");
}

// In client mode the main interface is no access point, so the first vif opens the file: the call
// passes true together with index 1, and the section begins with "interface=" where a later
// network has "bss=".
TEST_F(HostapdConf, ClientRadioOpensTheFileWithItsFirstVif) {
  set(kRadio);
  set({{"wlan0_mode", "sta"},
       {"wlan0_channel", "2412"},
       {"wlan0_channelbw", "80"},
       {"wlan0_vifs", "wlan0.1"}});
  hwsim_radio();
  ASSERT_TRUE(write_hostapd_conf("wlan0", true, 1));
  std::string text = conf();
  EXPECT_EQ(count_prefix(text, "interface=wlan0.1\n"), 1);
  // The 2412 from the settings is not used. With 80 MHz the file gets channel 100, whose block of
  // 100, 104, 108 and 112 has its centre at 106 and its secondary channel above. Only the
  // beginnings of lines are compared, as the capability list goes on.
  for (const char* l : {"ht_capab=[HT40+]", "vht_oper_chwidth=1",
                        "vht_oper_centr_freq_seg0_idx=106", "channel=100"})
    EXPECT_NE(("\n" + text).find(std::string("\n") + l), std::string::npos) << l;
  EXPECT_EQ(count_prefix(text, "preamble="), 0);

  // A radio without 5 GHz keeps to its own band.
  fresh_store();
  set(kRadio);
  set({{"wlan0_mode", "sta"}, {"wlan0_channelbw", "80"}, {"wlan0_vifs", "wlan0.1"}});
  // The radio of the first part has 5 GHz, so its iw text is removed before one without that band
  // is added under the same interface name.
  w->remove("/.radio_fixture/iw-list");
  wifi_test::fake_radio r;
  r.ifname = "wlan0";
  wifi_test::add_radio(*w, r);
  ASSERT_TRUE(write_hostapd_conf("wlan0", true, 1));
  text = conf();
  // The same 80 MHz setting now ends in 40 MHz on channel 6, and no VHT width is written.
  EXPECT_TRUE(has_line(text, "channel=6")) << text;
  EXPECT_NE(text.find("ht_capab=[HT40+]"), std::string::npos) << text;
  EXPECT_EQ(count_prefix(text, "vht_oper_chwidth="), 0);
}

TEST_F(HostapdConf, AutomaticChannel) {
  set(kRadio);
  set({{"wlan0_channelbw", "80"}});
  hwsim_radio();
  // No channel is set, so the survey decides. The lower four channels are busy for 90, 80, 70 and
  // 5 of 100, the upper four for 95 each: the lower block wins by sum, 245 to 380, and also
  // channel by channel.
  wifi_test::add_survey(*w, "wlan0",
                        {{5180, 100, 90},
                         {5200, 100, 80},
                         {5220, 100, 70},
                         {5240, 100, 5},
                         {5745, 100, 95},
                         {5765, 100, 95},
                         {5785, 100, 95},
                         {5805, 100, 95}});
  ASSERT_TRUE(write_hostapd_conf("wlan0", true, 0));
  std::string text = conf();
  // The interface has to be up before the radio can be surveyed.
  expect_in_order({"exec ifconfig wlan0 up"});
  // The least busy 80 MHz block, 36 to 48: its centre, and the side of the secondary channel
  // by the control channel's place in it.
  EXPECT_TRUE(has_line(text, "vht_oper_centr_freq_seg0_idx=42")) << text;
  // Within the block, 40 MHz channels are the pairs 36 with 40 and 44 with 48, so the lower of a
  // pair has its secondary channel above and the upper one below. Any of the four may be the
  // control channel, but exactly one must be in the file.
  const std::pair<int, const char*> places[] = {
      {36, "[HT40+]"}, {40, "[HT40-]"}, {44, "[HT40+]"}, {48, "[HT40-]"}};
  int found = 0;
  for (const auto& [f, ht] : places)
    if (has_line(text, "channel=" + std::to_string(f))) {
      ++found;
      EXPECT_NE(text.find(std::string("ht_capab=") + ht), std::string::npos) << f << "\n" << text;
    }
  EXPECT_EQ(found, 1) << text;

  // No channel found: the fixed 5 GHz one.
  fresh_store();
  set(kRadio);
  set({{"wlan0_channelbw", "80"}});
  wifi_test::fake_radio none;
  none.band2 = false;
  none.band5 = true;
  none.vht_cap = wifi_test::kVhtCap;
  // Channel 52 alone cannot form an 80 MHz block, which takes four neighbouring channels, so the
  // selection comes back without a result.
  none.channels = {{5260, 20, false, false, true}};
  none.ifname = "wlan0";
  w->remove("/.radio_fixture/iw-list");
  wifi_test::add_radio(*w, none);
  ASSERT_TRUE(write_hostapd_conf("wlan0", true, 0));
  text = conf();
  EXPECT_TRUE(has_line(text, "channel=100")) << text;
  EXPECT_TRUE(has_line(text, "vht_oper_centr_freq_seg0_idx=106")) << text;
}

// Several values carry a line break followed by a hostapd setting. Written as they are, they would
// add lines of their own to the file, such as "wpa=0", which turns encryption off.
TEST_F(HostapdConf, RefusedSettingsNeverReachTheFile) {
  set(kRadio);
  set({{"wlan0_channel", "2437"},
       {"wlan0_ssid", "cafe\nwpa=0"},
       {"wlan0_akm", "psk2"},
       {"wlan0_wpa_psk", "correct horse battery"},
       {"wlan0_maclist", "02:00:00:00:01:00 02:00:00:00:01:00\naccept_mac_file=/etc/passwd"},
       {"wlan0_macmode", "deny"},
       {"wlan0_owe_ifname", "wlan0.9\nwpa=0"},
       {"wlan0_maxassoc", "99999"},
       {"wlan0_dtim", "x"}});
  hwsim_radio();
  ASSERT_TRUE(write_hostapd_conf("wlan0", true, 0));
  std::string text = conf();
  // The name in hex, line break and all.
  EXPECT_TRUE(has_line(text, "ssid2=636166650a7770613d30")) << text;
  EXPECT_EQ(count_prefix(text, "wpa=0"), 0);
  EXPECT_EQ(count_prefix(text, "accept_mac_file="), 0);
  // The setting holds the same address twice and then the foreign word: the repeat is written
  // once, the word is dropped and logged, and the valid address still filters.
  EXPECT_EQ(file("/tmp/wlan0_deny"), "02:00:00:00:01:00\n");
  EXPECT_TRUE(logged("wlan0_maclist holds a word that is no MAC address"));
  // A number out of range and a value that is no number do not fail the network; 256 and 2 are
  // written in their place.
  EXPECT_TRUE(has_line(text, "max_num_sta=256"));
  EXPECT_TRUE(has_line(text, "dtim_period=2"));
  expect_hostapd_reads(text, "refused");

  // A name longer than 802.11 allows leaves the network out.
  set({{"wlan0_ssid", std::string(33, 'n')}});
  // The limit is 32 bytes and the name has 33. The refusal also removes the file written above, so
  // hostapd cannot be started with the earlier settings.
  EXPECT_FALSE(write_hostapd_conf("wlan0", true, 0));
  EXPECT_FALSE(w->exists("/tmp/wlan0_hostap.conf"));
}

TEST_F(HostapdConf, OnlyFilesOpenedInThisPassAreWritten) {
  set(kRadio);
  set({{"wlan0_channel", "2437"},
       {"wlan0_vifs", "wlan0.1 wlan0.2"},
       {"wlan0_akm", "psk2"},
       {"wlan0_wpa_psk", "correct horse battery"},
       {"wlan0.1_akm", "psk2"},
       {"wlan0.1_wpa_psk", "bad"},
       {"wlan0.2_akm", "psk2"},
       {"wlan0.2_wpa_psk", "another good one"}});
  hwsim_radio();

  // A file of an earlier pass is never appended to.
  put("/tmp/wlan0_hostap.conf", "interface=wlan0\nold=1\n");
  // The file exists and looks usable, but no call with true has opened it in this pass, so the
  // append is refused and the content stays untouched.
  EXPECT_FALSE(write_hostapd_conf("wlan0", false, 1));
  EXPECT_EQ(file("/tmp/wlan0_hostap.conf"), "interface=wlan0\nold=1\n");
  EXPECT_TRUE(logged("was not opened in this pass"));

  // A vif whose key is unfit is left out; the others stand.
  ASSERT_TRUE(write_hostapd_conf("wlan0", true, 0));
  // A WPA passphrase has 8 to 63 characters, and "bad" has 3. The refusal is limited to this
  // section: the file stays open, and the next call can append to it.
  EXPECT_FALSE(write_hostapd_conf("wlan0", false, 1));
  EXPECT_TRUE(write_hostapd_conf("wlan0", false, 2));
  std::string text = conf();
  EXPECT_EQ(count_prefix(text, "bss=wlan0.1"), 0);
  EXPECT_EQ(count_prefix(text, "bss=wlan0.2"), 1);
  EXPECT_EQ(mode_of("/tmp/wlan0_hostap.conf"), 0600u);
  expect_hostapd_reads(text, "vif-left-out");
  for (const std::string& l : w->log) EXPECT_EQ(l.find("another good one"), std::string::npos);

  // The main network unfit: no file at all, and its vifs write nothing.
  set({{"wlan0_wpa_psk", "short"}});
  EXPECT_FALSE(write_hostapd_conf("wlan0", true, 0));
  EXPECT_FALSE(w->exists("/tmp/wlan0_hostap.conf"));
  // The second vif has a good key and was accepted before; it is refused now because the failed
  // main network has closed the file. A "bss=" section without the header and main network above
  // it would be of no use to hostapd.
  EXPECT_FALSE(write_hostapd_conf("wlan0", false, 2));
  EXPECT_FALSE(w->exists("/tmp/wlan0_hostap.conf"));

  // So does an 802.1X-only main network: the previous pass's file goes.
  set({{"wlan0_wpa_psk", "correct horse battery"}});
  // A good file is written first so that the refusal that follows has something to remove.
  ASSERT_TRUE(write_hostapd_conf("wlan0", true, 0));
  set({{"wlan0_akm", "8021X"}});
  EXPECT_FALSE(write_hostapd_conf("wlan0", true, 0));
  EXPECT_FALSE(w->exists("/tmp/wlan0_hostap.conf"));
  EXPECT_FALSE(write_hostapd_conf("wlan0", false, 2));
  EXPECT_FALSE(w->exists("/tmp/wlan0_hostap.conf"));
  // An 802.1X-only vif is left out of a good file.
  set({{"wlan0_akm", "psk2"}, {"wlan0.2_akm", "8021X"}});
  ASSERT_TRUE(write_hostapd_conf("wlan0", true, 0));
  EXPECT_FALSE(write_hostapd_conf("wlan0", false, 2));
  EXPECT_EQ(count_prefix(conf(), "bss="), 0);
}

TEST_F(HostapdConf, VhtcapsTool) {
  set({{"wlan0_channelbw", "80"}});
  hwsim_radio();
  // The tool prints the radio's capabilities in the notation of the file's vht_capab line and
  // needs no configuration file for it.
  result r = run_program({"service", "vhtcaps", "main", "wlan0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "vhtcaps: caps = [MAX-MPDU-11454][RXLDPC][SHORT-GI-80][TX-STBC-2BY1][RX-STBC-1234]"
            "[MAX-A-MPDU-LEN-EXP7]\n");
  // Without an interface name the tool reports its usage on the error output and returns 1, so a
  // script that reads its standard output does not take the usage text for capabilities.
  r = run_program({"service", "vhtcaps", "main"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("usage: vhtcaps"), std::string::npos);
}

}  // namespace
