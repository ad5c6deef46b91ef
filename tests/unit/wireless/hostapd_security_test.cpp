// The security lines of an access-point section: each family of key-management words with the
// lines that matter for it, the RADIUS servers and the own address, static WEP, the refusals
// that leave a network out (and never log its secret), the flags written back, the cipher
// lists and the crypto modules.
#include <string>
#include <utility>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "tests/unit/fixture.h"
#include "wireless/internal.h"

namespace {

using settings = std::vector<std::pair<std::string, std::string>>;

// Tests fill nvram through set(), run write() and then check three things: the returned flag, the
// section text, and what reached the log or nvram. The store lasts for the whole test unless
// fresh_store() is called, so a later set() in one test builds on the earlier ones.
class Security : public WorldTest {
 protected:
  // Adds or overwrites the given keys and leaves the others alone. Table tests therefore call
  // fresh_store() before it, while the RADIUS and WEP tests rely on what was set before.
  static void set(const settings& s) {
    for (const auto& [k, v] : s) nvram_set(k.c_str(), v);
  }
  struct section {
    bool ok;
    std::string text;
  };
  // Each call gets its own conf_file, so the text holds the lines of that call alone. Changes to
  // nvram and the log do carry over to the next call.
  static section write(const char* S = "wlan0", bool fresh = true) {
    conf_file f("test");
    bool ok = write_section_security(f, S, fresh);
    return {ok, f.str()};
  }
  // The newline put in front lets the first line of the text match like the rest. The line must
  // match whole: "okc=1" is not found in "okc=10".
  static bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
  }
  // The lines are in the text, in this order (others may come between).
  static void expect_lines(const std::string& text, const std::vector<std::string>& want) {
    size_t at = 0;
    for (const std::string& l : want) {
      // The text gains one newline in front, so p is the newline before the match and p + l.size()
      // is the line's last character. The newline after it stays available to open the next match.
      // For "a" then "b" in "\na\nb\n": p is 0, at becomes 1, and "\nb\n" is found at 2. A line
      // wanted twice must be there twice.
      size_t p = ("\n" + text).find("\n" + l + "\n", at);
      // A failed ASSERT returns from this helper alone; the calling test goes on with its other
      // checks.
      ASSERT_NE(p, std::string::npos) << "missing, or out of order: " << l << "\n" << text;
      at = p + l.size();
    }
  }
  // Searches for a substring, so a distinctive fragment of a secret is enough. An empty secret
  // would be found in every line and fail.
  void expect_hidden(const std::string& secret) {
    for (const std::string& l : w->log) EXPECT_EQ(l.find(secret), std::string::npos) << l;
    for (const std::string& l : w->lines) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
};

struct akm_case {
  const char* name;
  settings given;
  std::vector<std::string> lines;   // in this order
  std::vector<std::string> absent;  // lines (or line beginnings ending in '=') not there
};

// Lines are compared whole, so the space that ends each wpa_key_mgmt value is part of what is
// expected. The rows also fix management frame protection: ieee80211w=0 for plain "psk psk2", 1
// (optional) for "psk2 psk3" and for MBO, 2 (required) for psk3, owe or psk2-sha256 alone and for
// wlan0_mfp=1.
TEST_F(Security, KeyManagementWordsGiveTheirLines) {
  const std::vector<akm_case> cases = {
      {"transition psk2 psk3",
       {{"wlan0_akm", "psk2 psk3"}, {"wlan0_wpa_psk", "correct horse"}},
       {"wpa=2", "ieee80211w=1", "sae_require_mfp=1", "wpa_passphrase=correct horse",
        "wpa_key_mgmt=WPA-PSK SAE ", "sae_groups=19 20 21", "wpa_pairwise=CCMP", "okc=1"},
       {"sae_password="}},
      {"psk3 alone",
       {{"wlan0_akm", "psk3"}, {"wlan0_sae_key", "sae secret"}, {"wlan0_wpa_psk", "unused-pass"}},
       {"wpa=2", "ieee80211w=2", "sae_require_mfp=1", "sae_password=sae secret",
        "wpa_key_mgmt=SAE ", "sae_groups=19 20 21"},
       {"wpa_passphrase=", "ieee80211w=1"}},
      {"psk psk2 without protection asked",
       {{"wlan0_akm", "psk psk2"}, {"wlan0_wpa_psk", "12345678"}},
       {"wpa=3", "ieee80211w=0", "wpa_passphrase=12345678", "wpa_key_mgmt=WPA-PSK ", "okc=0",
        "disable_pmksa_caching=1"},
       {"sae_require_mfp="}},
      {"owe alone",
       {{"wlan0_akm", "owe"}, {"wlan0_owe_ifname", "wlan0.1"}},
       {"wpa=2", "ieee80211w=2", "sae_require_mfp=1", "wpa_key_mgmt=OWE ",
        "owe_transition_ifname=wlan0.1", "owe_groups=19 20 21"},
       {"wpa_passphrase=", "sae_groups="}},
      {"a 64-digit key",
       {{"wlan0_akm", "psk2"},
        {"wlan0_wpa_psk", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}},
       {"wpa_psk=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
       {"wpa_passphrase="}},
      {"psk2 with protection required",
       {{"wlan0_akm", "psk2"},
        {"wlan0_wpa_psk", "12345678"},
        {"wlan0_mfp", "1"},
        {"wlan0_ccmp", "1"}},
       {"ieee80211w=2", "wpa_pairwise=CCMP", "group_mgmt_cipher=AES-128-CMAC", "okc=0"},
       {"sae_require_mfp="}},
      {"psk2 with MBO",
       {{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "12345678"}, {"wlan0_mbo", "1"}},
       {"ieee80211w=1"},
       {"sae_require_mfp="}},
      {"psk2-sha256",
       {{"wlan0_akm", "psk2-sha256"}, {"wlan0_wpa_psk", "12345678"}},
       {"wpa=2", "ieee80211w=2", "wpa_key_mgmt=WPA-PSK-SHA256 "},
       {}},
      {"fast roaming",
       {{"wlan0_akm", "psk2 psk3"},
        {"wlan0_wpa_psk", "12345678"},
        {"wlan0_ft", "1"},
        {"wlan0_nas", "ap1.example"},
        {"wlan0_domain", "a1b2"}},
       {"wpa_key_mgmt=WPA-PSK SAE FT-SAE FT-PSK ", "nas_identifier=ap1.example",
        "mobility_domain=a1b2", "ft_over_ds=0", "ft_psk_generate_local=1", "pmk_r1_push=1",
        "reassociation_deadline=1000"},
       {}},
      {"fast roaming without its identifiers stays off",
       {{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "12345678"}, {"wlan0_ft", "1"}},
       {"wpa_key_mgmt=WPA-PSK "},
       {"nas_identifier=", "mobility_domain=", "pmk_r1_push=1"}},
      {"tkip+aes",
       {{"wlan0_akm", "psk psk2"}, {"wlan0_wpa_psk", "12345678"}, {"wlan0_crypto", "tkip+aes"}},
       {"wpa_pairwise=TKIP CCMP"},
       {}},
      {"logging by debug level",
       {{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "12345678"}, {"wlan0_wpa_debug", "3"}},
       {"logger_syslog=-1", "logger_syslog_level=0", "logger_stdout=-1", "logger_stdout_level=2",
        "eapol_version=1", "eapol_key_index_workaround=0"},
       {"logger_syslog_level=2"}},
  };
  for (const akm_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a new store a row would inherit keys such as wlan0_ft or wlan0_mfp from the rows
    // before it.
    fresh_store();
    set(c.given);
    section s = write();
    // A row that is refused ends the whole test here, so the rows after it do not run.
    ASSERT_TRUE(s.ok);
    expect_lines(s.text, c.lines);
    // There is a newline in front and none behind, so each entry matches as the beginning of a
    // line: "wpa_passphrase=" rules the option out whatever its value.
    for (const std::string& a : c.absent)
      EXPECT_EQ(("\n" + s.text).find("\n" + a), std::string::npos) << a << "\n" << s.text;
  }
}

// No cipher is set here: the word wpa3-192 by itself must bring GCMP-256 and the matching
// management cipher.
TEST_F(Security, Suite_B_192_TakesGcmp256AndItsManagementCipher) {
  set({{"wlan0_akm", "wpa3-192"},
       {"wlan0_radius_ipaddr", "192.0.2.10"},
       {"wlan0_radius_key", "radius-secret"},
       {"lan_ipaddr", "192.168.1.1"},
       {"wan_proto", "disabled"}});
  section s = write();
  ASSERT_TRUE(s.ok);
  expect_lines(s.text, {"wpa=2", "ieee80211w=2", "wpa_key_mgmt=WPA-EAP-SUITE-B-192 ", "ieee8021x=1",
                        "wpa_pairwise=GCMP-256", "group_mgmt_cipher=BIP-GMAC-256", "okc=1"});
}

// One store serves all the passes below, each changing a few keys of the one before.
TEST_F(Security, RadiusServersAndTheOwnAddress) {
  set({{"wlan0_akm", "wpa2"},
       {"wlan0_radius_ipaddr", "192.0.2.10"},
       {"wlan0_radius_port", "1645"},
       {"wlan0_radius_key", "first secret"},
       {"wlan0_radius2_ipaddr", "0.0.0.0"},
       {"wlan0_radius2_port", "1812"},
       {"wlan0_radius2_key", "second"},
       {"wlan0_acct", "1"},
       {"wlan0_acct_ipaddr", "192.0.2.11"},
       {"wlan0_acct_key", "acct secret"},
       {"wan_proto", "dhcp"},
       {"wan_ipaddr", "198.51.100.7"}});
  section s = write();
  ASSERT_TRUE(s.ok);
  // wlan0_acct_port is not set, so 1813 is the default. The own address comes from wan_ipaddr, as
  // wan_proto is dhcp and the network has no wlan0_local_ip yet.
  expect_lines(s.text, {"wpa=2", "wpa_key_mgmt=WPA-EAP ", "ieee8021x=1", "own_ip_addr=198.51.100.7",
                        "eap_server=0", "auth_algs=1", "radius_retry_primary_interval=600",
                        "auth_server_addr=192.0.2.10", "auth_server_port=1645",
                        "auth_server_shared_secret=first secret", "acct_server_addr=192.0.2.11",
                        "acct_server_port=1813", "acct_server_shared_secret=acct secret"});
  // A second server at 0.0.0.0 is no server.
  EXPECT_EQ(s.text.find("auth_server_addr=0.0.0.0"), std::string::npos);
  // The skipped server's key must not be written either. The search covers the whole text, so no
  // other value in this test may contain "second".
  EXPECT_EQ(s.text.find("second"), std::string::npos);
  EXPECT_EQ(s.text.find("radius_client_addr="), std::string::npos);

  // A real second server; an own address of the network's; the LAN's without a WAN.
  set({{"wlan0_radius2_ipaddr", "192.0.2.12"}, {"wlan0_local_ip", "10.0.0.2"}});
  s = write();
  // The second server's port and key are still in the store from the first set(), so a usable
  // address is enough to bring its lines in. The network's own address now wins over the WAN's.
  expect_lines(s.text, {"radius_client_addr=10.0.0.2", "own_ip_addr=10.0.0.2",
                        "auth_server_addr=192.0.2.10", "auth_server_addr=192.0.2.12",
                        "auth_server_port=1812", "auth_server_shared_secret=second"});
  set({{"wlan0_local_ip", ""}, {"wan_proto", "disabled"}, {"lan_ipaddr", "192.168.1.1"}});
  EXPECT_TRUE(has_line(write().text, "own_ip_addr=192.168.1.1"));

  // The RADIUS-only network writes the same block and no WPA line.
  set({{"wlan0_akm", "radius"}});
  s = write();
  ASSERT_TRUE(s.ok);
  expect_lines(s.text, {"ieee8021x=1", "own_ip_addr=192.168.1.1", "eap_server=0",
                        "auth_server_addr=192.0.2.10"});
  EXPECT_EQ(s.text.find("wpa="), std::string::npos);
}

// Settings count keys from 1 and hostapd from 0: wlan0_key1 becomes wep_key0, and wlan0_key=2
// becomes wep_default_key=1. The five characters "abcde" are written as 6162636465, while ten hex
// digits pass unchanged.
TEST_F(Security, StaticWep) {
  set({{"wlan0_akm", "wep"},
       {"wlan0_authmode", "shared"},
       {"wlan0_key1", "abcde"},
       {"wlan0_key2", "0123456789"},
       {"wlan0_key3", "bad"},
       {"wlan0_key", "2"}});
  section s = write();
  ASSERT_TRUE(s.ok);
  // An ASCII key in hex: unquoted, hostapd reads a key as hex digits.
  expect_lines(s.text, {"logger_syslog=-1", "auth_algs=2", "wep_key0=6162636465",
                        "wep_key1=0123456789", "wep_default_key=1"});
  // An unfit key that is not the default is dropped with a log line, and the network is still
  // written.
  EXPECT_EQ(s.text.find("wep_key2="), std::string::npos);
  EXPECT_TRUE(logged("wlan0_key3 holds no WEP key"));
  // The default key must be one that is there.
  set({{"wlan0_key", "3"}});
  // wlan0_key3 still holds "bad" from the first set(), so the default now points at a key that is
  // not written.
  EXPECT_FALSE(write().ok);
}

// Each row has one fault that must make the whole section fail. "short7!" has 7 characters, one
// below the minimum of 8. The RADIUS secret with a line break would otherwise start a
// configuration line of its own, naming another server.
TEST_F(Security, UnfitKeysAndServersLeaveTheNetworkOut) {
  // A null secret means the row has nothing to look for in the log. Otherwise it is the value or a
  // telling part of it.
  struct refusal {
    const char* name;
    settings given;
    const char* secret;  // must appear in no log or trace line
  };
  const std::vector<refusal> cases = {
      {"pass phrase too short", {{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "short7!"}}, "short7!"},
      {"pass phrase with a control character",
       {{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "tab\there-pass"}},
       "here-pass"},
      {"64 characters that are not hex",
       {{"wlan0_akm", "psk2"},
        {"wlan0_wpa_psk", "zz112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}},
       "zz1122334455"},
      {"no key", {{"wlan0_akm", "psk2"}}, nullptr},
      {"SAE password with an option in it",
       {{"wlan0_akm", "psk3"}, {"wlan0_sae_key", "pw|mac=02:00:00:00:00:01"}},
       "pw|mac"},
      {"RADIUS secret with a line break",
       {{"wlan0_akm", "wpa2"},
        {"wlan0_radius_ipaddr", "192.0.2.10"},
        {"wlan0_radius_key", "s3cr3t\nauth_server_addr=203.0.113.1"}},
       "s3cr3t"},
      {"no RADIUS secret", {{"wlan0_akm", "wpa2"}, {"wlan0_radius_ipaddr", "192.0.2.10"}}, nullptr},
      {"RADIUS server that is no address",
       {{"wlan0_akm", "wpa2"}, {"wlan0_radius_ipaddr", "radius"}, {"wlan0_radius_key", "k"}},
       nullptr},
      {"words that name no security", {{"wlan0_akm", "wpa4 psk9"}}, nullptr},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store();
    // Emptied for each row, so that "left out" must come from this row and not from an earlier
    // one.
    w->log.clear();
    set(c.given);
    section s = write();
    EXPECT_FALSE(s.ok);
    EXPECT_TRUE(logged("left out")) << c.name;
    if (c.secret != nullptr) expect_hidden(c.secret);
  }
  // Open is open: nothing written.
  fresh_store();
  // With no wlan0_akm at all the call succeeds and writes nothing, and "disabled" succeeds as
  // well. Unknown words must not end up here: the "wpa4 psk9" row above is refused instead of
  // becoming an open network.
  section open = write();
  EXPECT_TRUE(open.ok);
  EXPECT_EQ(open.text, "");
  set({{"wlan0_akm", "disabled"}});
  EXPECT_TRUE(write().ok);
}

// The second server and the accounting server each have an address but no secret. The first server
// is complete, so the section is still written and only the two incomplete parts are missing, each
// with its own log line.
TEST_F(Security, UnfitAccountingOrSecondServerIsLeftOutAlone) {
  set({{"wlan0_akm", "wpa2"},
       {"wlan0_radius_ipaddr", "192.0.2.10"},
       {"wlan0_radius_key", "first"},
       {"wlan0_radius2_ipaddr", "192.0.2.12"},
       {"wlan0_radius2_port", "1812"},
       {"wlan0_acct", "1"},
       {"wlan0_acct_ipaddr", "192.0.2.11"}});
  section s = write();
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.text.find("192.0.2.12"), std::string::npos);
  EXPECT_EQ(s.text.find("acct_server"), std::string::npos);
  EXPECT_TRUE(logged("second RADIUS server left out"));
  EXPECT_TRUE(logged("RADIUS accounting left out"));
}

TEST_F(Security, TkipOnlyVifKeepsTheRadiosHt) {
  set({{"wlan0.1_akm", "psk2"}, {"wlan0.1_wpa_psk", "12345678"}, {"wlan0.1_crypto", "tkip"}});
  section s = write("wlan0.1", false);
  ASSERT_TRUE(s.ok);
  EXPECT_TRUE(has_line(s.text, "wpa_pairwise=TKIP"));
  // In hostapd ieee80211n belongs to the whole radio, so a line written for this one network would
  // change the others too. The conflict is logged instead.
  EXPECT_EQ(s.text.find("ieee80211n"), std::string::npos);
  EXPECT_TRUE(logged("wlan0.1: a TKIP-only network cannot use HT"));
  // The test set only the word in wlan0.1_crypto; the flag is written back by the call.
  EXPECT_EQ(get("wlan0.1_tkip"), "1");
}

// Each word in wlan0_akm sets a flag of its own, and "aes" in wlan0_crypto sets wlan0_ccmp.
TEST_F(Security, FlagsOfTheWordsAndCiphers) {
  set({{"wlan0_akm", "psk2 psk3 owe"}, {"wlan0_wpa_psk", "12345678"}, {"wlan0_crypto", "aes"}});
  ASSERT_TRUE(write().ok);
  for (const char* k : {"wlan0_psk2", "wlan0_psk3", "wlan0_owe", "wlan0_ccmp"})
    EXPECT_EQ(get(k), "1") << k;
  // psk2 must not raise the flag of psk, although the one name begins with the other.
  EXPECT_EQ(get("wlan0_psk"), "<unset>");
  // Once set, the flag is the cipher list (the next pass reads it).
  section again = write();
  EXPECT_TRUE(has_line(again.text, "wpa_pairwise=CCMP"));
  EXPECT_TRUE(has_line(again.text, "group_mgmt_cipher=AES-128-CMAC"));
}

TEST_F(Security, CipherLists) {
  // group_before is what the caller's group list holds at the call; no_tkip keeps TKIP from being
  // added to the group list.
  struct cipher_case {
    settings given;
    const char* group_before;
    bool no_tkip;
    const char* pairwise;
    const char* group;
  };
  // The group list is wider than the pairwise one. With gcmp-256 and gcmp set and "CCMP" already
  // there, it gains GCMP-256, GCMP and TKIP, and CCMP is not repeated. With no cipher at all both
  // lists stay empty, without even TKIP. The last two rows have no cipher flag: the key-management
  // word picks the cipher.
  const std::vector<cipher_case> cases = {
      {{}, "", false, "", ""},
      {{{"wlan0_ccmp", "1"}}, "", false, "CCMP", "CCMP TKIP"},
      {{{"wlan0_ccmp", "1"}}, "", true, "CCMP", "CCMP"},
      {{{"wlan0_ccmp", "1"}, {"wlan0_tkip", "1"}}, "", false, "CCMP TKIP", "CCMP TKIP"},
      {{{"wlan0_ccmp-256", "1"}}, "", true, "CCMP-256", "CCMP-256 GCMP-256 GCMP CCMP"},
      {{{"wlan0_gcmp-256", "1"}, {"wlan0_gcmp", "1"}},
       "CCMP",
       false,
       "GCMP-256 GCMP",
       "CCMP GCMP-256 GCMP TKIP"},
      {{{"wlan0_akm", "wpa3-192"}}, "", true, "GCMP-256", "GCMP-256 GCMP CCMP"},
      {{{"wlan0_akm", "wpa3-128"}}, "", false, "GCMP", "GCMP CCMP TKIP"},
  };
  for (const cipher_case& c : cases) {
    fresh_store();
    set(c.given);
    std::string pairwise, group = c.group_before, alone;
    build_cipher_lists("wlan0", pairwise, &group, c.no_tkip);
    EXPECT_EQ(pairwise, c.pairwise);
    EXPECT_EQ(group, c.group);
    // A null group list is allowed and must not change the pairwise result.
    build_cipher_lists("wlan0", alone, nullptr, c.no_tkip);
    EXPECT_EQ(alone, c.pairwise);
  }
}

// A WPA key is 8 to 63 printable ASCII characters or 64 hex digits; a WEP key is 5 or 13
// characters, or 10 or 26 hex digits. So "0123456789" fits both, and "012345678g" is a pass phrase
// only. The last value has 12 bytes, a fit length, and is refused for its bytes outside ASCII.
TEST_F(Security, KeyChecks) {
  const std::string hex64(64, 'a');
  struct key_case {
    std::string value;
    bool wpa, wep;
  };
  const std::vector<key_case> cases = {
      {"1234567", false, false},
      {"12345678", true, false},
      {std::string(63, 'x'), true, false},
      {std::string(64, 'x'), false, false},
      {hex64, true, false},
      {"abcde", false, true},
      {"0123456789", true, true},
      {"0123456789abcdef0123456789", true, true},
      {"012345678g", true, false},
      {"abcdefghijklm", true, true},
      {"p\xc3\xa4ss-phrase", false, false},
  };
  for (const key_case& c : cases) {
    EXPECT_EQ(wpa_key_ok("test", "wlan0_wpa_psk", c.value), c.wpa) << c.value;
    EXPECT_EQ(wep_key_ok("test", "wlan0_key1", c.value), c.wep) << c.value;
  }
  // The digits also occur in several of the longer values above, so this one search covers those
  // too.
  expect_hidden("1234567");
}

TEST_F(Security, CryptoModulesByProtection) {
  // Gives the modules loaded for a set of settings, in order and each followed by a space, which
  // is why the expected strings end in one.
  auto loaded = [&](const settings& s) {
    fresh_store();
    set(s);
    // Keeps commands from an earlier call out of this result.
    w->commands.clear();
    load_crypto_modules("wlan0");
    std::string mods;
    for (const auto& c : w->commands)
      if (c.size() >= 2 && c[0] == "insmod") mods += c[1] + " ";
    return mods;
  };
  const std::string base = "crypto_hash crypto_null aead ctr ccm cmac ";
  // The GCM modules come after the base ones. The strings are compared whole, so the load order is
  // checked as well as the set.
  const std::string gcm = base + "gf128mul ghash-generic gcm ";
  EXPECT_EQ(loaded({{"wlan0_akm", "psk2"}}), base);
  EXPECT_EQ(loaded({{"wlan0_akm", "psk2 psk3"}}), gcm);
  // wlan0_mfp=-1 is enough to bring in the GCM modules, even with psk2 alone.
  EXPECT_EQ(loaded({{"wlan0_akm", "psk2"}, {"wlan0_mfp", "-1"}}), gcm);
  EXPECT_EQ(loaded({{"wlan0_akm", "wpa2-sha384"}}), gcm);
  // Reads the store left by the last loaded() call. Words are matched whole, so wpa2 is not found
  // inside wpa2-sha384.
  EXPECT_TRUE(akm_has("wlan0", "wpa2-sha384"));
  EXPECT_FALSE(akm_has("wlan0", "wpa2"));
}

}  // namespace
