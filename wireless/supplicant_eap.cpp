// The 802.1X networks of a station's file: one block per EAP method of "%s_akm" (TLS, PEAP,
// TTLS, LEAP, in that order), with the certificates the methods need written from the store
// into the interface's own directory "/tmp/<ifname>" (the owner's only: 0700, the private key
// 0600).
#include <string>
#include <string_view>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/world/world.h"
#include "wireless/if_keys.h"
#include "wireless/internal.h"
#include "wireless/supplicant.h"

using supplicant::kTag;

namespace {

struct eap_method {
  const char* word;  // in "%s_akm", and the prefix of the method's keys
  const char* eap;   // wpa_supplicant's name
};
constexpr eap_method kMethods[] = {
    {"tls", "TLS"}, {"peap", "PEAP"}, {"ttls", "TTLS"}, {"leap", "LEAP"}};

std::string method_key(const char* ifname, const eap_method& m, const char* name) {
  return if_key(ifname, (std::string(m.word) + name).c_str());
}

// A text field of the block (identity, password, phase texts) in quotes or in hexadecimal.
void string_line(conf_file& b, const std::string& k, const char* prefix) {
  b.value(k, prefix, nvram_safe_get(k.c_str()), "", supplicant::string_value);
}
void optional_string_line(conf_file& b, const std::string& k, const char* prefix) {
  if (!nvram_empty(k.c_str())) string_line(b, k, prefix);
}

std::string cert_dir(const char* ifname) { return "/tmp/" + std::string(ifname); }

void make_cert_dir(const char* ifname) {
  world::World& w = world::get();
  std::string dir = cert_dir(ifname);
  w.mkdir(dir.c_str(), 0700);
  w.chmod(dir.c_str(), 0700);
}

// A certificate or key from the store into the interface's directory, rewritten on every pass;
// one the store no longer holds goes. The path, for the block's line.
std::string cert_file(const char* ifname, const char* name, const std::string& k, unsigned mode) {
  world::World& w = world::get();
  std::string path = cert_dir(ifname) + "/" + name;
  if (nvram_empty(k.c_str())) {
    if (w.exists(path.c_str())) w.remove(path.c_str());
  } else if (write_nvram(path.c_str(), k.c_str()) == 0) {
    w.chmod(path.c_str(), mode);
  }
  return path;
}

// The server's CA of PEAP or TTLS, when one is given. Each method has a file of its own: with
// TLS beside them, one shared "ca.pem" would hand the TLS block the other method's CA.
void method_ca(conf_file& b, const char* ifname, const eap_method& m) {
  std::string k = method_key(ifname, m, "8021xca");
  std::string name = std::string(m.word) + "_ca.pem";
  if (nvram_empty(k.c_str())) {
    std::string path = cert_dir(ifname) + "/" + name;
    if (world::get().exists(path.c_str())) world::get().remove(path.c_str());
    return;
  }
  make_cert_dir(ifname);
  b.line("\tca_cert=\"" + cert_file(ifname, name.c_str(), k, 0644) + "\"");
}

void method_lines(conf_file& b, const char* ifname, const eap_method& m) {
  b.line(std::string("\teap=") + m.eap);
  std::string word = m.word;
  if (word == "leap") {
    b.line("\tauth_alg=LEAP");
    b.line("\tproto=WPA RSN");
  }
  string_line(b, method_key(ifname, m, "8021xuser"), "\tidentity=");
  if (word == "tls") {
    make_cert_dir(ifname);
    std::string ca = cert_file(ifname, "ca.pem", method_key(ifname, m, "8021xca"), 0644);
    std::string pem = cert_file(ifname, "user.pem", method_key(ifname, m, "8021xpem"), 0644);
    std::string prv = cert_file(ifname, "user.prv", method_key(ifname, m, "8021xprv"), 0600);
    b.line("\tca_cert=\"" + ca + "\"");
    b.line("\tclient_cert=\"" + pem + "\"");
    b.line("\tprivate_key=\"" + prv + "\"");
    string_line(b, method_key(ifname, m, "8021xpasswd"), "\tprivate_key_passwd=");
    b.line("\teapol_flags=3");
  } else {
    string_line(b, method_key(ifname, m, "8021xpasswd"), "\tpassword=");
  }
  if (word == "peap" || word == "ttls") method_ca(b, ifname, m);
  if (word == "peap") {
    std::string k = method_key(ifname, m, "8021xphase1");
    if (nvram_empty(k.c_str()))
      b.line("\tphase1=\"peapver=0\"");
    else
      string_line(b, k, "\tphase1=");
  }
  optional_string_line(b, method_key(ifname, m, "8021xphase2"), "\tphase2=");
  optional_string_line(b, method_key(ifname, m, "8021xanon"), "\tanonymous_identity=");
  // The owner's own directive for the block: one line, as it stands.
  std::string addopt = method_key(ifname, m, "8021xaddopt");
  if (!nvram_empty(addopt.c_str())) b.value(addopt, "\t", nvram_safe_get(addopt.c_str()));
}

}  // namespace

int write_8021x_networks(conf_file& f, const char* ifname, const char* ssid, bool with_sgi) {
  int written = 0;
  for (const eap_method& m : kMethods) {
    if (!akm_has(ifname, m.word)) continue;
    conf_file b(kTag);
    b.line("network={");
    if (with_sgi) supplicant::sgi_line(b, ifname);
    supplicant::ssid_line(b, ifname, ssid);
    write_bssid_line(b, ifname);
    b.line("\tscan_ssid=1");
    write_8021x_keymgmt(b, ifname);
    method_lines(b, ifname, m);
    b.line("}");
    if (b.refused() > 0) {
      km_loginfo(kTag, "%s: the %s network left out", ifname, m.eap);
      continue;
    }
    f.text(b.str());
    ++written;
  }
  return written;
}

void write_8021x_keymgmt(conf_file& f, const char* ifname) {
  auto has = [ifname](const char* w) { return akm_has(ifname, w); };
  bool wpa = has("wpa") || has("wpa2") || has("wpa3");
  bool sha256 = has("wpa2-sha256"), sha384 = has("wpa2-sha384");
  bool suiteb = has("wpa3-128"), suiteb192 = has("wpa3-192");
  bool enterprise = wpa || sha256 || sha384 || suiteb || suiteb192;

  std::string pairwise, group;
  build_cipher_lists(ifname, pairwise, &group, false);
  if (!pairwise.empty() && enterprise) {
    f.line("\tpairwise=" + pairwise);
    f.line("\tgroup=" + group);
  }

  bool ft = nvram_match(if_key(ifname, "ft").c_str(), "1");
  std::string km;
  auto add = [&km](bool on, const char* token) {
    if (!on) return;
    if (!km.empty()) km += ' ';
    km += token;
  };
  add(wpa, "WPA-EAP");
  add(sha256, "WPA-EAP-SHA256");
  add(sha384, "WPA-EAP-SHA384");
  add(suiteb, "WPA-EAP-SUITE-B");
  add(suiteb192, "WPA-EAP-SUITE-B-192");
  add(ft && (suiteb || sha256 || wpa), "FT-EAP");
  add(ft && (suiteb192 || sha384), "FT-EAP-SHA384");
  add(has("802.1x"), "IEEE8021X");
  // An empty list is refused by wpa_supplicant, the whole file with it: without a word the
  // block keeps the daemon's own default.
  if (!km.empty()) f.line("\tkey_mgmt=" + km);

  if (!enterprise) return;
  std::string_view mfp = nvram_safe_get(if_key(ifname, "mfp").c_str());
  bool strong = has("wpa3") || suiteb192 || suiteb || sha256 || sha384;
  bool older = has("psk") || has("psk2") || has("wpa") || has("wpa2");
  if (mfp == "1" || (strong && !older))
    f.line("\tieee80211w=2");
  else if (strong || mfp == "-1")
    f.line("\tieee80211w=1");
  else if (mfp == "0" || mfp.empty())
    f.line("\tieee80211w=0");
}
