// The station files: one golden per kind of network (client with WPA2, SAE, a 64-digit key and
// none, mesh with SAE and open, ad hoc, 802.1X), each handed to wpa_supplicant's own reader as
// it stands; what this wpa_supplicant lacks; the refusals that leave a network out; hostile values;
// certificates and their modes; the owner's own directives; the legacy start and the supplicant
// tool.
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

class Supplicant : public WorldTest {
 protected:
  static void set(const settings& s) {
    for (const auto& [k, v] : s) nvram_set(k.c_str(), v);
  }
  std::string conf(const char* ifname = "wlan0") {
    return file(std::string("/tmp/") + ifname + "_wpa_supplicant.conf");
  }
  static bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
  }

  // wpa_supplicant reads the file as it stands: any "Line N: ..." is a refusal.
  void expect_supplicant_takes(const std::string& text, const std::string& name) {
    ASSERT_TRUE(have("/usr/sbin/wpa_supplicant")) << "no wpa_supplicant (tools/setup installs it)";
    checked c = check_file(text, name, "/usr/sbin/wpa_supplicant -i nosuchwlan0 -D none -c FILE");
    EXPECT_EQ(c.out.find("Line "), std::string::npos) << name << ":\n" << c.out << "\n" << text;
    EXPECT_EQ(c.out.find("Failed to read"), std::string::npos) << name << ":\n" << c.out;
  }
  static std::string cmdline(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& a : argv) out += a + '\0';
    return out;
  }
  // Nothing of a secret reached the log or the trace.
  void expect_hidden(const std::string& secret) {
    for (const std::string& l : w->log) EXPECT_EQ(l.find(secret), std::string::npos) << l;
    for (const std::string& l : w->lines) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
};

struct golden_case {
  const char* name;
  bool adhoc;
  settings s;
  std::vector<std::string> lines;  // the lines that matter in it, besides the golden
};

const std::vector<golden_case>& golden_cases() {
  static const std::vector<golden_case> cases = {
      {"psk2",
       false,
       {{"wlan0_mode", "sta"},
        {"wlan0_akm", "psk2"},
        {"wlan0_ssid", "router-wpa2"},
        {"wlan0_wpa_psk", "correct-horse-battery"},
        {"wlan0_crypto", "aes"},
        {"wlan0_bgscan_mode", "simple"},
        {"wlan0_bgscan_threshold", "-70"}},
       {"ap_scan=1", "\tpsk=\"correct-horse-battery\"", "\tproto=RSN", "\tkey_mgmt=WPA-PSK",
        "\tpairwise=CCMP", "\tgroup=CCMP TKIP", "\tieee80211w=0",
        "\tbgscan=\"simple:30:-70:300\""}},
      {"sae",
       false,
       {{"wlan0_mode", "sta"},
        {"wlan0_akm", "psk3"},
        {"wlan0_ssid", "router-sae"},
        {"wlan0_sae_key", "sae secret \"one\""},
        {"wlan0_crypto", "aes"}},
       {"sae_groups=19 20 21", "\tproto=RSN", "\tieee80211w=2", "\tkey_mgmt=SAE",
        "\tsae_password=7361652073656372657420226f6e6522"}},
      {"psk_hex",
       false,
       {{"wlan0_mode", "wet"},
        {"wlan0_akm", "psk psk2"},
        {"wlan0_ssid", "router-hex"},
        {"wlan0_wpa_psk", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
        {"wlan0_crypto", "tkip+aes"}},
       {"\tpsk=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", "\tproto=WPA RSN",
        "\tpairwise=CCMP TKIP"}},
      {"open",
       false,
       {{"wlan0_mode", "sta"},
        {"wlan0_akm", "disabled"},
        {"wlan0_ssid", "router-open"},
        {"wlan0_net_mode", "g-only"}},
       {"\tkey_mgmt=NONE", "\tdisable_ht=1", "\tdisable_vht=1", "\tscan_ssid=1"}},
      {"mesh_sae",
       false,
       {{"wlan0_mode", "mesh"},
        {"wlan0_akm", "psk3"},
        {"wlan0_ssid", "router-mesh"},
        {"wlan0_sae_key", "mesh-secret"},
        {"wlan0_crypto", "aes"},
        {"wlan0_channel", "2412"}},
       {"\tmode=5", "\tgroup=CCMP", "\tfrequency=2412", "\tmesh_fwding=1",
        "\tmesh_basic_rates=55 60 110 120 240"}},
      {"mesh_open",
       false,
       {{"wlan0_mode", "mesh"},
        {"wlan0_akm", "disabled"},
        {"wlan0_ssid", "router-mesh-open"},
        {"wlan0_channel", "2437"}},
       {"\tmode=5", "\tkey_mgmt=NONE", "\tfixed_freq=1"}},
      {"adhoc",
       true,
       {{"wlan0_mode", "infra"},
        {"wlan0_akm", "disabled"},
        {"wlan0_ssid", "router-adhoc"},
        {"wlan0_channel", "2462"},
        {"wlan0_channelbw", "20"},
        {"wlan0_cellid", "02:11:22:33:44:55"}},
       {"ap_scan=2", "\tmode=1", "\tbssid=02:11:22:33:44:55", "\tdisable_ht40=1"}},
      {"eap",
       false,
       {{"wlan0_mode", "sta"},
        {"wlan0_akm", "tls peap wpa2"},
        {"wlan0_ssid", "router-eap"},
        {"wlan0_crypto", "aes"},
        {"wlan0_ccmp", "1"},
        {"wlan0_tls8021xuser", "client@example.net"},
        {"wlan0_tls8021xpasswd", "key \"pass\""},
        {"wlan0_tls8021xca", "-----BEGIN CERTIFICATE-----\ntls ca\n-----END CERTIFICATE-----\n"},
        {"wlan0_tls8021xpem", "-----BEGIN CERTIFICATE-----\nuser\n-----END CERTIFICATE-----\n"},
        {"wlan0_tls8021xprv", "-----BEGIN PRIVATE KEY-----\nkey\n-----END PRIVATE KEY-----\n"},
        {"wlan0_peap8021xuser", "peap-user"},
        {"wlan0_peap8021xpasswd", "peap \"secret\""},
        {"wlan0_peap8021xca", "-----BEGIN CERTIFICATE-----\npeap ca\n-----END CERTIFICATE-----\n"},
        {"wlan0_peap8021xphase2", "auth=MSCHAPV2"},
        {"wlan0_peap8021xanon", "anonymous@example.net"}},
       {"\teap=TLS", "\teap=PEAP", "\tkey_mgmt=WPA-EAP", "\tieee80211w=0", "\teapol_flags=3",
        "\tca_cert=\"/tmp/wlan0/ca.pem\"", "\tca_cert=\"/tmp/wlan0/peap_ca.pem\"",
        "\tprivate_key=\"/tmp/wlan0/user.prv\"", "\tphase1=\"peapver=0\"",
        "\tphase2=\"auth=MSCHAPV2\"", "\tanonymous_identity=\"anonymous@example.net\""}},
  };
  return cases;
}

TEST_F(Supplicant, EveryKindOfNetworkWritesItsGoldenFileThatTheDaemonTakes) {
  for (const golden_case& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    set(c.s);
    ASSERT_TRUE(write_supplicant_conf("wlan0", c.adhoc));
    std::string text = conf();
    expect_golden(std::string("wireless/supplicant_") + c.name, text);
    for (const std::string& l : c.lines) EXPECT_TRUE(has_line(text, l)) << l << "\n" << text;
    EXPECT_EQ(mode_of("/tmp/wlan0_wpa_supplicant.conf"), 0600u);
    expect_supplicant_takes(text, c.name);
  }
}

TEST_F(Supplicant, SsidsAreWrittenInHexadecimalAndAMeshHasNoScanNorTkipGroup) {
  // A hostile SSID: quotes, a comment sign, a directive after a blank.
  set({{"wlan0_mode", "mesh"},
       {"wlan0_akm", "psk2 psk3"},
       {"wlan0_ssid", "a\"b#c key_mgmt=NONE"},
       {"wlan0_wpa_psk", "pass#word\"s"},
       {"wlan0_ccmp", "1"},
       {"wlan0_tkip", "1"}});
  ASSERT_FALSE(write_supplicant_conf("wlan0", false));  // '"' and '#' in one pass phrase
  nvram_set("wlan0_wpa_psk", "pass\"word");
  ASSERT_TRUE(write_supplicant_conf("wlan0", false));
  std::string text = conf();
  EXPECT_TRUE(has_line(text, "\tssid=6122622363206b65795f6d676d743d4e4f4e45")) << text;
  EXPECT_TRUE(has_line(text, "\tpsk=\"pass\"word\"")) << text;
  EXPECT_EQ(text.find("ap_scan"), std::string::npos) << text;
  EXPECT_TRUE(has_line(text, "\tkey_mgmt=SAE")) << text;
  EXPECT_TRUE(has_line(text, "\tpairwise=CCMP TKIP")) << text;
  EXPECT_TRUE(has_line(text, "\tgroup=CCMP")) << text;
  expect_supplicant_takes(text, "hostile-ssid");
}

// SSID protection and the station's spatial-multiplexing power save are not in this
// wpa_supplicant: asked for, each is logged once in the pass, and the file it takes has neither.
TEST_F(Supplicant, WhatThisSupplicantLacksIsLoggedAndLeftOut) {
  set({{"wlan0_mode", "sta"},
       {"wlan0_akm", "psk3"},
       {"wlan0_ssid", "router-sae"},
       {"wlan0_sae_key", "sae secret"},
       {"wlan0_ssid_protection", "1"},
       {"wlan0_smps", "2"}});
  ASSERT_TRUE(write_supplicant_conf("wlan0", false));
  std::string text = conf();
  for (const char* l :
       {"wlan0: SSID protection (wlan0_ssid_protection) is not supported by this wpa_supplicant: "
        "left out",
        "wlan0: the spatial-multiplexing power save (wlan0_smps) is not supported by this "
        "wpa_supplicant: left out"}) {
    int n = 0;
    for (const std::string& m : w->log) n += m.find(l) != std::string::npos ? 1 : 0;
    EXPECT_EQ(n, 1) << l;
  }
  expect_hidden("sae secret");
  expect_supplicant_takes(text, "lacking");
}

TEST_F(Supplicant, NetworksWithAValueTheFileCannotCarryAreLeftOut) {
  struct refusal {
    const char* what;
    settings s;
    const char* logged;  // the key the log names
    const char* secret;  // must not reach the log or the trace
  };
  const std::vector<refusal> cases = {
      {"SSID with a line break",
       {{"wlan0_akm", "psk2"}, {"wlan0_ssid", "net\nnetwork={"}, {"wlan0_wpa_psk", "12345678"}},
       "wlan0_ssid",
       nullptr},
      {"SSID of 33 bytes",
       {{"wlan0_akm", "disabled"}, {"wlan0_ssid", std::string(33, 's')}},
       "wlan0_ssid",
       nullptr},
      {"empty SSID", {{"wlan0_akm", "disabled"}}, "wlan0_ssid", nullptr},
      {"pass phrase of 7 characters",
       {{"wlan0_akm", "psk2"}, {"wlan0_ssid", "n"}, {"wlan0_wpa_psk", "short77"}},
       "wlan0_wpa_psk",
       "short77"},
      {"64 characters that are no key",
       {{"wlan0_akm", "psk2"}, {"wlan0_ssid", "n"}, {"wlan0_wpa_psk", std::string(64, 'g')}},
       "wlan0_wpa_psk",
       "gggggggg"},
      {"pass phrase with a line break",
       {{"wlan0_akm", "psk2"}, {"wlan0_ssid", "n"}, {"wlan0_wpa_psk", "line\nbreak1"}},
       "wlan0_wpa_psk",
       "break1"},
      {"SAE without a password",
       {{"wlan0_akm", "psk3"}, {"wlan0_ssid", "n"}, {"wlan0_wpa_psk", "12345678"}},
       "wlan0_sae_key",
       nullptr},
      {"SAE password with a line break",
       {{"wlan0_akm", "psk3"}, {"wlan0_ssid", "n"}, {"wlan0_sae_key", "sae\nsecret9"}},
       "wlan0_sae_key",
       "secret9"},
      {"WEP without its default key",
       {{"wlan0_akm", "wep"}, {"wlan0_ssid", "n"}, {"wlan0_key1", "abcde"}, {"wlan0_key", "2"}},
       "default WEP key 2",
       "abcde"},
      {"WEP key of 6 characters",
       {{"wlan0_akm", "wep"}, {"wlan0_ssid", "n"}, {"wlan0_key1", "abcdef"}},
       "wlan0_key1",
       "abcdef"},
      {"fixed BSSID that is no MAC",
       {{"wlan0_akm", "disabled"}, {"wlan0_ssid", "n"}, {"wlan0_bssid", "00:11:22:33:44:zz"}},
       "wlan0_bssid",
       nullptr},
      {"mesh point with WPA2 only",
       {{"wlan0_mode", "mesh"},
        {"wlan0_akm", "psk2"},
        {"wlan0_ssid", "n"},
        {"wlan0_wpa_psk", "12345678"}},
       "SAE (psk3) only",
       "12345678"},
      {"security the station side lacks",
       {{"wlan0_akm", "owe"}, {"wlan0_ssid", "n"}},
       "owe",
       nullptr},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    put("/tmp/wlan0_wpa_supplicant.conf", "network={\n}\n");  // an earlier pass's
    nvram_set("wlan0_mode", "sta");
    set(c.s);
    EXPECT_FALSE(write_supplicant_conf("wlan0", false));
    EXPECT_FALSE(w->exists("/tmp/wlan0_wpa_supplicant.conf"));
    EXPECT_TRUE(logged(c.logged));
    if (c.secret != nullptr) expect_hidden(c.secret);
  }
}

TEST_F(Supplicant, WepKeysGoInHexadecimalWithTheirIndex) {
  set({{"wlan0_mode", "sta"},
       {"wlan0_akm", "wep"},
       {"wlan0_ssid", "old"},
       {"wlan0_authmode", "shared"},
       {"wlan0_key1", "abcde"},
       {"wlan0_key2", "0011223344"},
       {"wlan0_key", "2"}});
  ASSERT_TRUE(write_supplicant_conf("wlan0", false));
  std::string text = conf();
  for (const char* l : {"\tauth_alg=SHARED", "\twep_key0=6162636465", "\twep_key1=0011223344",
                        "\twep_tx_keyidx=1", "\tkey_mgmt=NONE"})
    EXPECT_TRUE(has_line(text, l)) << l << "\n" << text;
  expect_supplicant_takes(text, "wep");
  expect_hidden("abcde");
}

TEST_F(Supplicant, FixedBssidLosesItsBlanksAndAZeroOneIsNone) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"00:11:22:33:44:55 ", "\tbssid=00:11:22:33:44:55"},
      {" aa:bb:cc:dd:ee:ff", "\tbssid=AA:BB:CC:DD:EE:FF"},
      {"00:00:00:00:00:00", nullptr},
      {"", nullptr},
  };
  for (const auto& [bssid, line] : cases) {
    SCOPED_TRACE(bssid);
    set({{"wlan0_mode", "sta"}, {"wlan0_ssid", "n"}, {"wlan0_bssid", bssid}});
    ASSERT_TRUE(write_supplicant_conf("wlan0", false));
    if (line != nullptr)
      EXPECT_TRUE(has_line(conf(), line)) << conf();
    else
      EXPECT_EQ(conf().find("bssid"), std::string::npos) << conf();
  }
}

TEST_F(Supplicant, EapBlocksKeepTheirOwnCertificatesAndOnlyTheUnfitBlockGoes) {
  for (const golden_case& c : golden_cases())
    if (std::string(c.name) == "eap") set(c.s);
  ASSERT_TRUE(write_supplicant_conf("wlan0", false));
  std::string text = conf();
  EXPECT_LT(text.find("\teap=TLS"), text.find("\teap=PEAP"));
  EXPECT_EQ(mode_of("/tmp/wlan0"), 0700u);
  EXPECT_EQ(mode_of("/tmp/wlan0/user.prv"), 0600u);
  EXPECT_EQ(file("/tmp/wlan0/ca.pem"), nvram_safe_get("wlan0_tls8021xca"));
  EXPECT_EQ(file("/tmp/wlan0/peap_ca.pem"), nvram_safe_get("wlan0_peap8021xca"));
  EXPECT_EQ(file("/tmp/wlan0/user.prv"), nvram_safe_get("wlan0_tls8021xprv"));
  expect_hidden("\"pass\"");
  expect_hidden("\"secret\"");

  // A PEAP identity that would add a line of its own: the PEAP block goes, TLS stays; a CA the
  // store no longer holds goes with it.
  nvram_set("wlan0_peap8021xuser", "user\n}\nnetwork={");
  nvram_unset("wlan0_peap8021xca");
  ASSERT_TRUE(write_supplicant_conf("wlan0", false));
  text = conf();
  EXPECT_NE(text.find("\teap=TLS"), std::string::npos);
  EXPECT_EQ(text.find("\teap=PEAP"), std::string::npos) << text;
  EXPECT_FALSE(w->exists("/tmp/wlan0/peap_ca.pem"));
  EXPECT_TRUE(logged("wlan0_peap8021xuser"));

  // With no method left, no file.
  nvram_set("wlan0_tls8021xuser", "bad\r");
  EXPECT_FALSE(write_supplicant_conf("wlan0", false));
  EXPECT_FALSE(w->exists("/tmp/wlan0_wpa_supplicant.conf"));
}

TEST_F(Supplicant, EapWithoutKeyManagementWordKeepsTheDaemonsDefault) {
  set({{"wlan0_mode", "sta"},
       {"wlan0_akm", "ttls"},
       {"wlan0_ssid", "corp"},
       {"wlan0_ttls8021xuser", "u"},
       {"wlan0_ttls8021xpasswd", "p"}});
  ASSERT_TRUE(write_supplicant_conf("wlan0", false));
  EXPECT_EQ(conf().find("key_mgmt"), std::string::npos) << conf();
  expect_supplicant_takes(conf(), "ttls");
}

TEST_F(Supplicant, TheOwnersDirectivesAreKeptAsTheyStand) {
  set({{"wlan0_mode", "sta"},
       {"wlan0_akm", "peap wpa2"},
       {"wlan0_ssid", "corp"},
       {"wlan0_peap8021xuser", "u"},
       {"wlan0_peap8021xpasswd", "p"},
       {"wlan0_peap8021xaddopt", "fragment_size=1300"},
       {"wlan0_supplicantext", "p2p_disabled=1\nupdate_config=0"}});
  ASSERT_TRUE(write_supplicant_conf("wlan0", false));
  std::string text = conf();
  EXPECT_TRUE(has_line(text, "\tfragment_size=1300")) << text;
  EXPECT_TRUE(text.ends_with("}\np2p_disabled=1\nupdate_config=0\n")) << text;
  expect_supplicant_takes(text, "addopt");
  // The block's own option is one line: one with a line break takes its network out.
  nvram_set("wlan0_peap8021xaddopt", "fragment_size=1300\n}\nnetwork={");
  EXPECT_FALSE(write_supplicant_conf("wlan0", false));
}

// What the radio says: the wide channel and its centre, the beacon interval vifs need, the
// short guard interval.
TEST_F(Supplicant, TheRadioDecidesTheMeshAndAdHocRadioLines) {
  struct radio_case {
    const char* what;
    const char* driver;
    settings s;
    bool adhoc;
    std::vector<std::string> present, absent;
  };
  const std::vector<radio_case> cases = {
      {"mesh at 80 MHz on 5180",
       "ath9k",
       {{"wlan0_mode", "mesh"}, {"wlan0_channel", "5180"}, {"wlan0_channelbw", "80"}},
       false,
       {"\tht40=1", "\tvht=1", "\tmax_oper_chwidth=1", "\tvht_center_freq1=5210",
        "\tmesh_basic_rates=60 120 240"},
       {"\tdisable_ht40=1"}},
      {"ad hoc at 40 MHz on 2412 with vifs and a short beacon",
       "ath9k",
       {{"wlan0_mode", "infra"},
        {"wlan0_channel", "2412"},
        {"wlan0_channelbw", "2040"},
        {"wlan0_vifs", "wlan0.1"},
        {"wlan0_bcn", "50"},
        {"wlan0_shortgi", "0"}},
       true,
       {"\tht40=1", "\tbeacon_int=100", "\tdisable_sgi=1", "\tmode=1"},
       {"\tvht=1"}},
  };
  for (const radio_case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    wifi_test::fake_radio r;
    r.band5 = true;
    r.vht_cap = wifi_test::kVhtCap;
    r.beacon_min_gcd = 100;
    r.driver = c.driver;
    wifi_test::add_radio(*w, r);
    set({{"wlan0_ssid", "n"}, {"wlan0_akm", "disabled"}});
    set(c.s);
    ASSERT_TRUE(write_supplicant_conf("wlan0", c.adhoc));
    std::string text = conf();
    for (const std::string& l : c.present) EXPECT_TRUE(has_line(text, l)) << l << "\n" << text;
    for (const std::string& l : c.absent) EXPECT_FALSE(has_line(text, l)) << l << "\n" << text;
    expect_supplicant_takes(text, std::string("radio-") + c.driver + "-" + c.s[0].second);
  }
}

// --- The legacy path: the file and the daemon.

TEST_F(Supplicant, LegacyStartReplacesOnlyItsOwnSupplicant) {
  set({{"wlan0_mode", "wdssta"},
       {"wlan0_bridged", "1"},
       {"wlan0_wpa_debug", "2"},
       {"wlan0_akm", "psk2"},
       {"wlan0_ssid", "n"},
       {"wlan0_wpa_psk", "12345678"},
       {"lan_ifname", "br0"}});
  int old = w->add_process("wpa_supplicant");
  const char* pidfile = "/var/run/wlan0_wpa_supplicant.pid";
  put(pidfile, std::to_string(old) + "\n");
  put("/proc/" + std::to_string(old) + "/cmdline",
      cmdline({"wpa_supplicant", "-P", pidfile, "-B", "-Dwext", "-iwlan0"}));
  int other = w->add_process("wpa_supplicant");  // another interface's

  ASSERT_EQ(run_program({"service", "supplicant", "main", "wlan0", "other-net"}).status, 0);
  EXPECT_TRUE(has_line(conf(), "\tssid=6f746865722d6e6574")) << conf();  // "other-net"
  EXPECT_FALSE(w->find_process(old)->alive);
  EXPECT_TRUE(w->find_process(other)->alive);
  EXPECT_TRUE(w->find_process(other)->signals.empty());
  expect_in_order(
      {"exec wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -b br0 -Bdds "
       "-Dwext -iwlan0 -c /tmp/wlan0_wpa_supplicant.conf"});
}

TEST_F(Supplicant, LegacyEapAsksTheDriverToRoamFirst) {
  set({{"wlan0_mode", "sta"},
       {"wlan0_akm", "leap 802.1x"},
       {"wlan0_ssid", "corp"},
       {"wlan0_leap8021xuser", "u"},
       {"wlan0_leap8021xpasswd", "p"}});
  write_legacy_supplicant("wlan0", nullptr);
  std::string text = conf();
  EXPECT_TRUE(has_line(text, "\tkey_mgmt=IEEE8021X")) << text;
  EXPECT_TRUE(has_line(text, "\tauth_alg=LEAP")) << text;
  expect_supplicant_takes(text, "leap");
  expect_in_order({"exec iwpriv wlan0 hostroaming 2",
                   "exec wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -B -Dwext -iwlan0 "
                   "-c /tmp/wlan0_wpa_supplicant.conf"});
}

TEST_F(Supplicant, ToolRefusesWhatIsNoInterfaceAndStartsNothingWithoutAFile) {
  EXPECT_EQ(run_program({"service", "supplicant", "main"}).status, 1);
  EXPECT_EQ(run_program({"service", "supplicant", "main", "../etc"}).status, 1);
  set({{"wlan0_akm", "psk2"}, {"wlan0_ssid", "n"}, {"wlan0_wpa_psk", "short"}});
  EXPECT_EQ(run_program({"service", "supplicant", "main", "wlan0"}).status, 0);
  EXPECT_EQ(trace_index("exec wpa_supplicant"), -1);
  EXPECT_FALSE(w->exists("/tmp/wlan0_wpa_supplicant.conf"));
}

}  // namespace
