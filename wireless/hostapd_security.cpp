// The security lines of an access-point section: the key-management words of "<if>_akm" made
// into hostapd's WPA, WPA2, WPA3 and OWE settings, the RADIUS servers, static WEP; and the cipher
// lists, key checks and crypto modules the station side shares.
//
// Every value that reaches the file is checked for what hostapd's reader makes of it: it reads
// a line up to its line feed (at most 4095 bytes, the rest would be a line of its own) and
// takes everything after the first '=' as the value, so a value that is one line of bounded
// length cannot add a directive; the few values that carry syntax of their own (an SAE
// password's "|" options, a WEP key's quotes) are checked for it. A network whose key or
// authentication server would make hostapd refuse the file is logged and left out, so that it
// never takes the radio's other networks down with it.
#include <cstring>
#include <string>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/settings.h"
#include "core/utils.h"
#include "lan/bridges.h"
#include "wan/wan.h"
#include "wireless/internal.h"

namespace {

constexpr const char* kTag = "hostapd";

// The words of "<if>_akm", one bit each.
enum : unsigned {
  kPsk = 1u << 0,
  kPsk2 = 1u << 1,
  kPsk2Sha256 = 1u << 2,
  kPsk3 = 1u << 3,
  kOwe = 1u << 4,
  kWpa = 1u << 5,
  kWpa2 = 1u << 6,
  kWpa3 = 1u << 7,
  kWpa2Sha256 = 1u << 8,
  kWpa2Sha384 = 1u << 9,
  kWpa3_128 = 1u << 10,
  kWpa3_192 = 1u << 11,
  kWep = 1u << 12,
  kRadius = 1u << 13,
  kDisabled = 1u << 14,
};
constexpr unsigned kWpaWords = (1u << 12) - 1;  // psk .. wpa3-192: the WPA family
constexpr unsigned kPersonal = kPsk | kPsk2 | kPsk2Sha256 | kPsk3;
constexpr unsigned kEnterprise =
    kWpa | kWpa2 | kWpa3 | kWpa2Sha256 | kWpa2Sha384 | kWpa3_128 | kWpa3_192;
constexpr unsigned kSaeLike = kWpa3 | kWpa3_192 | kWpa3_128 | kPsk3 | kOwe;
constexpr unsigned kLegacyCapable = kPsk | kPsk2 | kWpa | kWpa2;
// Words that need management-frame protection, or at least want it.
constexpr unsigned kStrong =
    kWpa3_192 | kWpa2Sha256 | kWpa3 | kWpa3_128 | kWpa2Sha384 | kPsk2Sha256 | kPsk3 | kOwe;
constexpr unsigned kSha = kWpa2Sha256 | kWpa2Sha384 | kPsk2Sha256;

struct akm_word {
  const char* word;
  unsigned bit;
};
constexpr akm_word kWords[] = {
    {"psk", kPsk},
    {"psk2", kPsk2},
    {"psk2-sha256", kPsk2Sha256},
    {"psk3", kPsk3},
    {"owe", kOwe},
    {"wpa", kWpa},
    {"wpa2", kWpa2},
    {"wpa3", kWpa3},
    {"wpa2-sha256", kWpa2Sha256},
    {"wpa2-sha384", kWpa2Sha384},
    {"wpa3-128", kWpa3_128},
    {"wpa3-192", kWpa3_192},
    {"wep", kWep},
    {"radius", kRadius},
    {"disabled", kDisabled},
};

// The key-management tokens, in the order hostapd's line lists them.
struct akm_token {
  unsigned when;
  const char* token;
};
constexpr akm_token kTokens[] = {
    {kPsk | kPsk2, "WPA-PSK "},
    {kPsk3, "SAE "},
    {kOwe, "OWE "},
    {kPsk2Sha256, "WPA-PSK-SHA256 "},
    {kWpa | kWpa2 | kWpa3, "WPA-EAP "},
    {kWpa2Sha256, "WPA-EAP-SHA256 "},
    {kWpa2Sha384, "WPA-EAP-SHA384 "},
    {kWpa3_128, "WPA-EAP-SUITE-B "},
    {kWpa3_192, "WPA-EAP-SUITE-B-192 "},
};
constexpr akm_token kFtTokens[] = {
    {kPsk3, "FT-SAE "},
    {kPsk2Sha256 | kPsk2 | kPsk, "FT-PSK "},
    {kWpa3_192, "FT-EAP-SHA384 "},
    {kWpa3_128 | kWpa2Sha256 | kWpa2Sha384 | kWpa | kWpa2 | kWpa3, "FT-EAP "},
};

// Longer values than this are refused: far below hostapd's line of 4095 bytes, far above any
// real secret or identifier.
constexpr size_t kTextMax = 1024;
// hostapd's limit for an FT key holder's identifier (the NAS identifier).
constexpr size_t kNasIdMax = 48;

std::string key_of(const char* fmt, const char* S) { return nkey(fmt, S); }
const char* value_of(const char* fmt, const char* S) {
  return nvram_safe_get(key_of(fmt, S).c_str());
}
bool is(const char* fmt, const char* S, const char* text) {
  return strcmp(value_of(fmt, S), text) == 0;
}

// The words of "<S>_akm"; unknown words are logged when log is set.
unsigned akm_bits(const char* S, bool log) {
  std::string key = key_of("%s_akm", S);
  unsigned bits = 0;
  for (std::string_view w : words(nvram_safe_get(key.c_str()))) {
    unsigned bit = 0;
    for (const akm_word& k : kWords)
      if (w == k.word) bit = k.bit;
    if (bit == 0 && log) setting_refused(kTag, key, w, "a key-management word this system lacks");
    bits |= bit;
  }
  return bits;
}

bool printable_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}
bool all_hex(std::string_view v) {
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A text value of one line of bounded length, not empty.
bool hostapd_text(std::string_view value, std::string& out) {
  if (value.empty() || value.size() > kTextMax) return false;
  out = value;
  return true;
}

void append_word(std::string& list, std::string_view word) {
  if (!list.empty()) list += ' ';
  list += word;
}

void logger_lines(conf_file& f, const char* S) {
  f.line("logger_syslog=-1");
  const char* d = value_of("%s_wpa_debug", S);
  if (*d == '\0' || strcmp(d, "2") == 0)
    f.line("logger_syslog_level=2");
  else if (strcmp(d, "1") == 0)
    f.line("logger_syslog_level=1");
  else if (strcmp(d, "3") == 0)
    f.line("logger_syslog_level=0");
  f.line("logger_stdout=-1");
  f.line("logger_stdout_level=2");
}

// The key line of a personal network into k; false (logged) when the key is unfit. An SAE
// password may hold any byte, but it ends at its first "|" in hostapd's reader (what follows are
// options: the peer's address, an identifier, a VLAN), so a "|" is refused, as is a control
// character.
bool personal_key(conf_file& k, const char* S, unsigned akm) {
  if ((akm & kPersonal) == 0) return true;
  if ((akm & kPersonal) == kPsk3) {
    std::string key = key_of("%s_sae_key", S);
    std::string_view v = nvram_safe_get(key.c_str());
    bool control = false;
    for (unsigned char c : v) control = control || c < 0x20 || c == 0x7f;
    if (v.empty() || v.size() > 255 || control || v.find('|') != v.npos) {
      setting_refused(kTag, key, v, "no SAE password (1 to 255 bytes, no \"|\", no control)");
      return false;
    }
    return k.value(key, "sae_password=", v);
  }
  std::string key = key_of("%s_wpa_psk", S);
  std::string_view v = nvram_safe_get(key.c_str());
  if (!wpa_key_ok(kTag, key, v)) return false;
  return k.value(key, v.size() == 64 ? "wpa_psk=" : "wpa_passphrase=", v);
}

// Fast roaming needs the key holder's identifier (1 to 48 bytes) and the mobility domain (four
// hexadecimal digits): hostapd refuses the file without them. Without them the network runs
// without fast roaming, logged.
bool fast_roaming(const char* S, unsigned akm) {
  if (!is("%s_ft", S, "1") || (akm & kWpaWords & ~kOwe) == 0) return false;
  std::string nas = key_of("%s_nas", S), domain = key_of("%s_domain", S);
  std::string_view n = nvram_safe_get(nas.c_str()), d = nvram_safe_get(domain.c_str());
  bool ok = true;
  if (n.empty() || n.size() > kNasIdMax || !printable_ascii(n)) {
    setting_refused(kTag, nas, n, "no NAS identifier (1 to 48 printable characters)");
    ok = false;
  }
  if (d.size() != 4 || !all_hex(d)) {
    setting_refused(kTag, domain, d, "no mobility domain (four hexadecimal digits)");
    ok = false;
  }
  if (!ok) km_loginfo(kTag, "%s: fast roaming left off", S);
  return ok;
}

// A RADIUS server's three lines (what: "auth" or "acct", key names "<S>_<which>_ipaddr",
// "_port", "_key"); false (logged, nothing added) when its address, port or secret is unfit:
// hostapd refuses a file with an empty secret or an address it cannot read.
bool radius_server(conf_file& f, const char* S, const char* what, const char* which,
                   long long default_port) {
  std::string addr_key = nkey("%s_%s_ipaddr", S, which);
  std::string port_key = nkey("%s_%s_port", S, which);
  std::string secret_key = nkey("%s_%s_key", S, which);
  std::string_view addr = nvram_safe_get(addr_key.c_str());
  std::string_view secret = nvram_safe_get(secret_key.c_str());
  bool ok = true;
  if (!is_address(addr)) {
    setting_refused(kTag, addr_key, addr, "no RADIUS server address");
    ok = false;
  }
  std::string escaped;
  if (!is_one_line(secret) || !hostapd_text(secret, escaped)) {
    setting_refused(kTag, secret_key, secret, "no RADIUS secret (one line, 1 to 1024 bytes)");
    ok = false;
  }
  if (!ok) return false;
  long long port = setting_number(kTag, port_key, 1, 65535, default_port);
  f.value(addr_key, nkey("%s_server_addr=", what), addr);
  f.line(nkey("%s_server_port=%lld", what, port));
  return f.value(secret_key, nkey("%s_server_shared_secret=", what), secret);
}

// The 802.1X lines of an enterprise network; false when its first server is unfit.
bool radius_block(conf_file& f, const char* S) {
  conf_file r(kTag);
  r.line("ieee8021x=1");
  std::string own = setting_ipv4(kTag, key_of("%s_local_ip", S));
  if (!own.empty() && own != "0.0.0.0") {
    r.line("radius_client_addr=" + own);
  } else {
    own = get_wan_ipaddr();
    if (nvram_match("wan_proto", "disabled") || !is_ipv4(own) || own == "0.0.0.0")
      own = setting_ipv4(kTag, "lan_ipaddr");
  }
  if (!own.empty()) r.line("own_ip_addr=" + own);
  r.line("eap_server=0");
  r.line("auth_algs=1");
  r.line(nkey("radius_retry_primary_interval=%lld",
              setting_number(kTag, key_of("%s_radius_retry", S), 0, 2147483647, 600)));
  // No EAP method lines: with eap_server=0 hostapd only relays EAP between the station and the
  // RADIUS server, and the server alone chooses and runs the method. The method list
  // (eap_user_file) belongs to hostapd's own EAP server, which this network does not use.
  if (!radius_server(r, S, "auth", "radius", 1812)) {
    km_loginfo(kTag, "%s: no usable RADIUS server, network left out", S);
    return false;
  }
  std::string_view second = value_of("%s_radius2_ipaddr", S);
  if (!second.empty() && second != "0.0.0.0" && *value_of("%s_radius2_port", S) != '\0' &&
      !radius_server(r, S, "auth", "radius2", 1812))
    km_loginfo(kTag, "%s: second RADIUS server left out", S);
  if (is("%s_acct", S, "1") && !radius_server(r, S, "acct", "acct", 1813))
    km_loginfo(kTag, "%s: RADIUS accounting left out", S);
  f.text(r.str());
  return true;
}

// The caching rule: key caching (PMKSA and opportunistic) for the SAE-like words, none otherwise.
void caching(conf_file& f, unsigned akm) {
  if (akm & kSaeLike) {
    f.line("okc=1");
  } else {
    f.line("okc=0");
    f.line("disable_pmksa_caching=1");
  }
}

void set_flag(const char* S, const char* word) { nvram_nseti(1, "%s_%s", S, word); }

void write_ciphers(conf_file& f, const char* S, unsigned akm, bool fresh) {
  std::string list;
  build_cipher_lists(S, list, nullptr, false);
  const char* mfp = value_of("%s_mfp", S);
  bool mfp_set = strcmp(mfp, "1") == 0 || strcmp(mfp, "-1") == 0;
  if (!list.empty()) {
    f.line("wpa_pairwise=" + list);
    if (akm & kWpa3_192) {
      f.line("group_mgmt_cipher=BIP-GMAC-256");
      f.line("okc=1");
    } else if (akm & kWpa3_128) {
      f.line("group_mgmt_cipher=BIP-GMAC-128");
      f.line("okc=1");
    } else if (mfp_set || (akm & (kWpa3 | kSha | kPsk3 | kOwe))) {
      f.line("group_mgmt_cipher=AES-128-CMAC");
      caching(f, akm);
    } else {
      f.line("okc=0");
      f.line("disable_pmksa_caching=1");
    }
    return;
  }
  const char* crypto = value_of("%s_crypto", S);
  if (strcmp(crypto, "aes") == 0) {
    set_flag(S, "ccmp");
    f.line("wpa_pairwise=CCMP");
  } else if (strcmp(crypto, "ccmp-256") == 0) {
    set_flag(S, "ccmp-256");
    f.line("wpa_pairwise=CCMP-256");
  } else if (strcmp(crypto, "gcmp") == 0) {
    set_flag(S, "gcmp");
    f.line("wpa_pairwise=GCMP");
  } else if (strcmp(crypto, "gcmp-256") == 0) {
    set_flag(S, "gcmp-256");
    f.line("wpa_pairwise=GCMP-256");
  } else if (strcmp(crypto, "tkip") == 0) {
    set_flag(S, "tkip");
    // HT is a setting of the whole radio in hostapd: an "ieee80211n=0" here would switch it off
    // for every network of the radio. hostapd leaves HT out of a TKIP-only network by itself.
    km_loginfo(kTag, "%s: a TKIP-only network cannot use HT (%s)", S, fresh ? "main" : "vif");
    f.line("wpa_pairwise=TKIP");
  } else if (strcmp(crypto, "tkip+aes") == 0) {
    set_flag(S, "ccmp");
    set_flag(S, "tkip");
    f.line("wpa_pairwise=TKIP CCMP");
  } else {
    // No cipher chosen: hostapd's own default would be TKIP alone, which SAE, OWE and
    // management-frame protection cannot use and WPA2 has deprecated.
    f.line("wpa_pairwise=CCMP");
  }
  caching(f, akm);
}

// Static WEP keys: an ASCII key goes in hex (hostapd would take an unquoted one for hex
// digits), a hex key as it is. The default key must be one that is set.
bool write_wep(conf_file& f, const char* S) {
  conf_file keys(kTag);
  bool have[5] = {};
  for (int k = 1; k <= 4; ++k) {
    std::string key = nkey("%s_key%d", S, k);
    std::string_view v = nvram_safe_get(key.c_str());
    if (v.empty() || !wep_key_ok(kTag, key, v)) continue;
    std::string hex;
    if (v.size() == 5 || v.size() == 13)
      hex_string(v, hex);
    else
      hex = v;
    have[k] = keys.value(key, nkey("wep_key%d=", k - 1), hex);
  }
  long long def = setting_number(kTag, key_of("%s_key", S), 1, 4, 1);
  if (!have[def]) {
    km_loginfo(kTag, "%s: the default WEP key %lld is not set, network left out", S, def);
    return false;
  }
  security_led(S, 0);
  logger_lines(f, S);
  const char* mode = value_of("%s_authmode", S);
  f.line(strcmp(mode, "shared") == 0 ? "auth_algs=2"
         : strcmp(mode, "auto") == 0 ? "auth_algs=3"
                                     : "auth_algs=1");
  f.text(keys.str());
  f.line(nkey("wep_default_key=%lld", def - 1));
  return true;
}

}  // namespace

bool akm_has(const char* S, const char* word) { return nvhas(key_of("%s_akm", S).c_str(), word); }

bool wpa_key_ok(const char* tag, const std::string& key, std::string_view value) {
  if ((value.size() == 64 && all_hex(value)) ||
      (value.size() >= 8 && value.size() <= 63 && printable_ascii(value)))
    return true;
  setting_refused(tag, key, value,
                  "no WPA key (8 to 63 printable characters or 64 hexadecimal digits)");
  return false;
}

bool wep_key_ok(const char* tag, const std::string& key, std::string_view value) {
  if (((value.size() == 5 || value.size() == 13) && printable_ascii(value)) ||
      ((value.size() == 10 || value.size() == 26) && all_hex(value)))
    return true;
  setting_refused(tag, key, value,
                  "no WEP key (5 or 13 characters, or 10 or 26 hexadecimal digits)");
  return false;
}

void build_cipher_lists(const char* S, std::string& pairwise, std::string* group, bool no_tkip) {
  unsigned akm = akm_bits(S, false);
  std::string candidates;
  auto add = [&](const char* p, const char* with, const char* without) {
    append_word(pairwise, p);
    append_word(candidates, no_tkip ? without : with);
  };
  if (is("%s_ccmp", S, "1")) add("CCMP", "CCMP TKIP", "CCMP");
  if (is("%s_tkip", S, "1")) {
    append_word(pairwise, "TKIP");
    append_word(candidates, "TKIP");
  }
  if (is("%s_ccmp-256", S, "1"))
    add("CCMP-256", "CCMP-256 GCMP-256 GCMP CCMP TKIP", "CCMP-256 GCMP-256 GCMP CCMP");
  if (is("%s_gcmp-256", S, "1") || (akm & kWpa3_192))
    add("GCMP-256", "GCMP-256 GCMP CCMP TKIP", "GCMP-256 GCMP CCMP");
  if (is("%s_gcmp", S, "1") || (akm & kWpa3_128)) add("GCMP", "GCMP CCMP TKIP", "GCMP CCMP");
  if (group == nullptr) return;
  for (std::string_view w : words(candidates)) {
    bool present = false;
    for (std::string_view g : words(*group)) present = present || g == w;
    if (!present) append_word(*group, w);
  }
}

void load_crypto_modules(const char* S) {
  insmod("crypto_hash crypto_null aead ctr ccm cmac");
  const char* mfp = value_of("%s_mfp", S);
  if (strcmp(mfp, "1") == 0 || strcmp(mfp, "-1") == 0 || (akm_bits(S, false) & kStrong))
    insmod("gf128mul ghash-generic gcm");
}

bool write_hostapd_security(conf_file& f, const char* S, bool fresh) {
  const unsigned akm = akm_bits(S, false);
  // What can make the network unusable is settled first, before any line or flag.
  conf_file key(kTag), radius(kTag);
  if (!personal_key(key, S, akm)) {
    km_loginfo(kTag, "%s: no usable key, network left out", S);
    return false;
  }
  if ((akm & kEnterprise) && !radius_block(radius, S)) return false;
  const bool ft = fast_roaming(S, akm);

  security_led(S, 0);
  // Bridged is "1" or unset, as the radio pass puts the interface into its bridge.
  if (is("%s_bridged", S, "1") || *value_of("%s_bridged", S) == '\0')
    f.value(key_of("%s_bridged", S), "bridge=", getBridge(S));
  logger_lines(f, S);
  f.line(nkey("eapol_version=%lld", setting_number(kTag, key_of("%s_eapol_version", S), 1, 2, 1)));
  f.line("eapol_key_index_workaround=0");
  if (is("%s_disable_eapol_key_retries", S, "1")) f.line("wpa_disable_eapol_key_retries=1");
  if (is("%s_ssid_protection", S, "1"))
    km_loginfo(kTag,
               "%s: SSID protection (%s_ssid_protection) is not supported by this hostapd: "
               "left out",
               S, S);
  f.line(nkey("wpa=%d",
              ((akm & (kPsk | kWpa)) ? 1 : 0) | ((akm & kWpaWords & ~(kPsk | kWpa)) ? 2 : 0)));
  for (const akm_word& w : kWords)
    if (w.bit & akm & kWpaWords) set_flag(S, w.word);

  const char* mfp = value_of("%s_mfp", S);
  bool require = false, first_optional = false;
  if ((akm & kLegacyCapable) == 0 && (akm & kStrong)) {
    require = true;
  } else if (strcmp(mfp, "1") == 0) {
    require = true;
  } else if ((akm & (kSha | kSaeLike)) || strcmp(mfp, "-1") == 0) {
    first_optional = true;
    f.line("ieee80211w=1");
  } else if (is("%s_mbo", S, "1")) {
    f.line("ieee80211w=1");
  } else if (*mfp == '\0' || strcmp(mfp, "0") == 0) {
    f.line("ieee80211w=0");
  }
  if (require) f.line("ieee80211w=2");
  if ((require || first_optional) && (akm & kSaeLike)) f.line("sae_require_mfp=1");

  f.text(key.str());
  std::string mgmt = "wpa_key_mgmt=";
  for (const akm_token& t : kTokens)
    if (akm & t.when) mgmt += t.token;
  if (ft)
    for (const akm_token& t : kFtTokens)
      if (akm & t.when) mgmt += t.token;
  f.line(mgmt);
  if (akm & kOwe) {
    std::string owe = setting_ifname(kTag, key_of("%s_owe_ifname", S));
    if (!owe.empty()) f.line("owe_transition_ifname=" + owe);
    f.line("owe_groups=19 20 21");
  }
  if (akm & kPsk3) f.line("sae_groups=19 20 21");
  if (ft) {
    f.value(key_of("%s_nas", S), "nas_identifier=", value_of("%s_nas", S));
    f.value(key_of("%s_domain", S), "mobility_domain=", value_of("%s_domain", S));
    f.line(nkey("ft_over_ds=%lld", setting_number(kTag, key_of("%s_ft_over_ds", S), 0, 1, 0)));
    f.line("ft_psk_generate_local=1");
    f.line("pmk_r1_push=1");
    f.line(nkey("reassociation_deadline=%lld",
                setting_number(kTag, key_of("%s_deadline", S), 1000, 65535, 1000)));
  }
  f.text(radius.str());
  write_ciphers(f, S, akm, fresh);
  // Unset, hostapd's own interval (a day) applies rather than none at all.
  long long rekey = setting_number(kTag, key_of("%s_wpa_gtk_rekey", S), 0, 2147483647, -1);
  if (rekey >= 0) f.line(nkey("wpa_group_rekey=%lld", rekey));
  f.line(nkey("wpa_strict_rekey=%lld",
              setting_number(kTag, key_of("%s_wpa_strict_rekey", S), 0, 1, 0)));
  return true;
}

bool write_section_security(conf_file& f, const char* S, bool fresh) {
  const unsigned akm = akm_bits(S, true);
  if (akm & kWep) return write_wep(f, S);
  if (akm & kWpaWords) return write_hostapd_security(f, S, fresh);
  if (akm & kRadius) {
    if (!radius_block(f, S)) return false;
    return true;
  }
  if ((akm & kDisabled) || *value_of("%s_akm", S) == '\0') return true;
  // Words that name no security this system knows must not become an open network.
  km_loginfo(kTag, "%s: %s names no known security, network left out", S,
             key_of("%s_akm", S).c_str());
  return false;
}
