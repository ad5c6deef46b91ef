// The access-point files: one golden per kind of network on a radio scripted as the simulated
// radios of the full-kernel test machine announce themselves (tests/vm/wifi_hostapd_files.sh
// hands every golden to the real hostapd there), each also read by the stock hostapd here; the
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

// Items only the router's own hostapd build knows; the stock one refuses the file over them.
constexpr const char* kRouterOnly[] = {
    "signal_connect=",  "signal_stay=",   "signal_poll_time=", "signal_strikes=", "apup=",
    "ssid_protection=", "no_country_ie=", "frequency=",        "dynamic_ht40=",   "noscan="};

// What every radio of these tests has: the router's country, its LAN bridge, a base address.
const settings kRadio = {
    {"wlan0_regdomain", "GERMANY"}, {"lan_ifname", "br0"}, {"wlan0_hwaddr", "00:11:22:33:44:50"}};

class HostapdConf : public WorldTest {
 protected:
  static void set(const settings& s) {
    for (const auto& [k, v] : s) nvram_set(k.c_str(), v);
  }
  // A radio as mac80211_hwsim shows it (2.4 and 5 GHz, HT and VHT), with its interface.
  void hwsim_radio() {
    wifi_test::fake_radio r;
    r.iw_text = wifi_test::captured("hwsim-phy0-info-DE.txt");
    r.ifname = "wlan0";
    wifi_test::add_radio(*w, r);
  }
  std::string conf(const char* radio = "wlan0") {
    return file(std::string("/tmp/") + radio + "_hostap.conf");
  }
  static bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
  }
  static int count_prefix(const std::string& text, const std::string& prefix) {
    int n = 0;
    for (size_t at = 0; (at = ("\n" + text).find("\n" + prefix, at)) != std::string::npos; ++at)
      ++n;
    return n;
  }
  // The section of a file that begins with the line (up to the next section).
  static std::string section(const std::string& text, const std::string& opening) {
    size_t at = ("\n" + text).find("\n" + opening + "\n");
    if (at == std::string::npos) return {};
    size_t end = text.find("\nbss=", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
  }

  // The stock hostapd reads the file (without the router's own items): its reader reports any
  // line it cannot take as "Line N: ..." before it needs a radio.
  void expect_hostapd_reads(const std::string& text, const std::string& name) {
    ASSERT_TRUE(have("/usr/sbin/hostapd")) << "no hostapd (tools/setup installs it)";
    std::string stock;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      at = end == std::string::npos ? text.size() : end + 1;
      bool ours = false;
      for (const char* p : kRouterOnly) ours = ours || line.rfind(p, 0) == 0;
      // The stock build takes a wide channel's centre as a channel index.
      if (line.rfind("vht_oper_centr_freq_seg", 0) == 0 && line.find("_idx_freq=") != line.npos) {
        size_t eq = line.find('=');
        int f = std::stoi(line.substr(eq + 1));
        line = line.substr(0, eq - 5) + "=" + std::to_string((f - 5000) / 5);
      }
      if (!ours) stock += line + "\n";
    }
    // The list files the file names, where it names them.
    std::string dir = root + "/check-" + name + ".d";
    std::filesystem::create_directories(dir);
    for (const char* list : {"_accept", "_deny"}) {
      for (const char* ifname : {"wlan0", "wlan0.1", "wlan0.2"}) {
        std::string p = std::string("/tmp/") + ifname + list;
        std::string inside = dir + "/" + ifname + list;
        std::string there;
        if (w->read_file(p.c_str(), there)) std::ofstream(inside) << there;
        size_t at = stock.find("=" + p + "\n");
        if (at != std::string::npos) stock.replace(at + 1, p.size(), inside);
      }
    }
    checked c = check_file(stock, name, "timeout 10 /usr/sbin/hostapd FILE");
    EXPECT_EQ(c.out.find("Line "), std::string::npos) << name << ":\n" << c.out << "\n" << stock;
    EXPECT_EQ(c.out.find("errors found"), std::string::npos) << name << ":\n" << c.out;
  }
};

struct golden_case {
  const char* name;  // hostapd_<name>.golden
  settings given;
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

TEST_F(HostapdConf, GoldenFilesOfEachKindOfNetwork) {
  for (const golden_case& c : kGoldens) {
    SCOPED_TRACE(c.name);
    fresh_store();
    for (const char* list : {"_accept", "_deny"})
      for (const char* ifname : {"wlan0", "wlan0.1", "wlan0.2"})
        w->remove((std::string("/tmp/") + ifname + list).c_str());
    set(kRadio);
    set(c.given);
    hwsim_radio();
    ASSERT_TRUE(write_hostapd_conf("wlan0", true, 0));
    int vap = 0;
    for (const char* v : c.vifs) {
      (void)v;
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
    EXPECT_EQ(mode_of("/tmp/wlan0_hostap.conf"), 0600u);
  }
}

}  // namespace
