// The dynamic DNS client: inadyn's configuration for the chosen provider, the addresses the
// provider last confirmed kept across restarts, and the daemon's start and stop.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/process.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "lanservices/internal.h"
#include "platform/world/world.h"

namespace {

constexpr const char* kTag = "ddns";
constexpr const char* kDir = "/tmp/ddns";
constexpr const char* kConf = "/tmp/ddns/inadyn.conf";
constexpr const char* kLog = "/tmp/ddns/ddns.log";
constexpr int kCustom = 5;
constexpr int kProviders = 65;
// Where an IPv6 update learns the router's address when it does not learn it locally.
constexpr const char* kCheckIp6Server = "[2606:4700:4700::1111]";

// The providers by number, in inadyn's "plugin@domain" form: the IPv4 identifier and, for the
// providers that take IPv6 updates, the IPv6 one. Number 5 is the custom provider.
struct provider {
  const char* v4;
  const char* v6;
};
// clang-format off
const provider kTable[kProviders + 1] = {
    {nullptr, nullptr},
    /*  1 */ {"default@dyndns.org",         nullptr},
    /*  2 */ {"default@freedns.afraid.org", "default@freedns.afraid.org"},
    /*  3 */ {"default@zoneedit.com",       "default@zoneedit.com"},
    /*  4 */ {"default@no-ip.com",          "default@no-ip.com"},
    /*  5 */ {nullptr,                      nullptr},
    /*  6 */ {"dyndns@3322.org",            "dyndns@3322.org"},
    /*  7 */ {"default@easydns.com",        "default@easydns.com"},
    /*  8 */ {"default@dhis.org",           "default@dhis.org"},
    /*  9 */ {"default@dnsomatic.com",      "default@dnsomatic.com"},
    /* 10 */ {"default@tunnelbroker.net",   "ipv6tb@he.net"},
    /* 11 */ {"default@duckdns.org",        "default@duckdns.org"},
    /* 12 */ {"dyndns@he.net",              "dyndns@he.net"},
    /* 13 */ {"default@dnsexit.com",        "default@dnsexit.com"},
    /* 14 */ {"default@changeip.com",       "default@changeip.com"},
    /* 15 */ {"default@sitelutions.com",    nullptr},
    /* 16 */ {"default@ipv4.dynv6.com",     "default@dynv6.com"},
    /* 17 */ {"default@dynu.com",           "default@dynu.com"},
    /* 18 */ {"default@selfhost.de",        nullptr},
    /* 19 */ {"default@spdyn.de",           "default@spdyn.de"},
    /* 20 */ {"default@strato.com",         "default@strato.com"},
    /* 21 */ {"default@loopia.com",         "default@loopia.com"},
    /* 22 */ {"default@cloudflare.com",     nullptr},
    /* 23 */ {"default@ovh.com",            nullptr},
    /* 24 */ {"default@gira.de",            "default@gira.de"},
    /* 25 */ {"default@ddnss.de",           "default@ddnss.de"},
    /* 26 */ {"default@dnspod.cn",          "default@dnspod.cn"},
    /* 27 */ {"default@freemyip.com",       "default@freemyip.com"},
    /* 28 */ {"default@duiadns.net",        nullptr},
    /* 29 */ {"ipv4@nsupdate.info",         "ipv6@nsupdate.info"},
    /* 30 */ {"default@cloudxns.net",       nullptr},
    /* 31 */ {"default@pdd.yandex.ru",      nullptr},
    /* 32 */ {"default@domains.google.com", "default@domains.google.com"},
    /* 33 */ {"default@noip.com",           "default@noip.com"},
    /* 34 */ {"default@desec.io",           "default@desec.io"},
    /* 35 */ {"default@ipv64.net",          nullptr},
    /* 36 */ {"default@myonlineportal.net", "default@myonlineportal.net"},
    /* 37 */ {"default@goip.de",            "default@goip.de"},
    /* 38 */ {"default@infomaniak.com",     "default@infomaniak.com"},
    /* 39 */ {"default@porkbun.com",        "default@porkbun.com"},
    /* 40 */ {"default@simply.com",         "default@simply.com"},
    /* 41 */ {"default@twodns.de",          "default@twodns.de"},
    /* 42 */ {"default@dnshome.de",         "default@dnshome.de"},
    /* 43 */ {"default@regfish.de",         "default@regfish.de"},
    /* 44 */ {"default@all-inkl.com",       "default@all-inkl.com"},
    /* 45 */ {"default@domeneshop.no",      "default@domeneshop.no"},
    /* 46 */ {"default@ydns.io",            "default@ydns.io"},
    /* 47 */ {"default@dy.fi",              "default@dy.fi"},
    /* 48 */ {"default@dnsdynamic.org",     nullptr},
    /* 49 */ {"default@now-dns.com",        "default@now-dns.com"},
    /* 50 */ {"default@zonomi.com",         nullptr},
    /* 51 */ {"default@dtdns.com",          nullptr},
    /* 52 */ {"default@tzo.com",            nullptr},
    /* 53 */ {"default@dynsip.org",         nullptr},
    /* 54 */ {"default@mythic-beasts.com",  "default@mythic-beasts.com"},
    /* 55 */ {"default@joker.com",          nullptr},
    /* 56 */ {"default@inwx.de",            "default@inwx.de"},
    /* 57 */ {"default@variomedia.de",      nullptr},
    /* 58 */ {"default@opendns.com",        nullptr},
    /* 59 */ {"default@core-networks.de",   "default@core-networks.de"},
    /* 60 */ {"default@hopper.pw",          "default@hopper.pw"},
    /* 61 */ {"default@dnsmadeeasy.com",    nullptr},
    /* 62 */ {"default@oray.com",           "default@oray.com"},
    /* 63 */ {"default@nic.ru",             "default@nic.ru"},
    /* 64 */ {"default@domainfactory.de",   "default@domainfactory.de"},
    /* 65 */ {"default@ddns.net",           "default@ddns.net"},
};
// clang-format on

// What one start, stop or success needs to know of the provider's settings.
struct ddns_setup {
  int n = 0;
  const char* p4 = nullptr;
  const char* p6 = nullptr;  // null: no IPv6 updates
  bool v6_only = false;
  std::string suffix;  // of the per-provider keys: "" for provider 1, "_<n>" otherwise
  std::vector<std::string> hosts;
  std::vector<std::string> cache4, cache6;  // one file per host name, as inadyn keeps them
};

std::string key(const ddns_setup& s, const char* base) { return base + s.suffix; }

// The provider's host names; one that is no host name is logged and left out (it would also
// name a cache file).
std::vector<std::string> host_names(const std::string& k) {
  std::vector<std::string> out;
  for (const setting_entry& e : setting_list(kTag, k.c_str(), "")) {
    if (is_domain_name(e.text()))
      out.emplace_back(e.text());
    else
      e.refuse("is no host name");
  }
  return out;
}

std::string cache_path(const char* provider, const std::string& host) {
  return std::string(kDir) + "/" + provider + "-" + host + ".cache";
}

// inadyn runs its address command through the shell with INADYN_USER="<user name>" in front,
// unescaped: inside those quotes '"', '\', '$' and '`' would be the shell's.
bool inadyn_command_user(std::string_view value, std::string& out) {
  if (value.find_first_of("\"\\$`") != std::string_view::npos) return false;
  return inadyn_string(value, out);
}

void credentials(conf_file& c, const ddns_setup& s) {
  std::string user = nvram_safe_get(key(s, "ddns_username").c_str());
  std::string pass = nvram_safe_get(key(s, "ddns_passwd").c_str());
  conf_escaper user_esc = nvram_match("ddns_wan_ip", "1") ? inadyn_command_user : inadyn_string;
  // Token providers: the token is the password, or the user name with no password at all.
  if (s.n == 11 || s.n == 28) {
    c.value(key(s, "ddns_passwd"), "password = ", pass, "", inadyn_string);
  } else if (s.n == 27 || s.n == 32) {
    c.value(key(s, "ddns_username"), "username = ", user, "", user_esc);
    c.line("password = \"noneused\"");
  } else {
    c.value(key(s, "ddns_username"), "username = ", user, "", user_esc);
    c.value(key(s, "ddns_passwd"), "password = ", pass, "", inadyn_string);
  }
}

// The lines a section of either family shares: credentials, names, TLS, wildcard, custom
// server.
void common_lines(conf_file& c, const ddns_setup& s) {
  credentials(c, s);
  std::string names;
  for (const std::string& h : s.hosts) {
    std::string q;
    inadyn_string(h, q);
    names += (names.empty() ? "" : ", ") + q;
  }
  c.value(key(s, "ddns_hostname"), "hostname = {", names, "}");
  c.line(nvram_match("ddns_ssl", "1") ? "ssl = true" : "ssl = false");
  if (nvram_match(key(s, "ddns_wildcard").c_str(), "1")) c.line("wildcard = true");
  if (s.n == kCustom) {
    c.value("ddns_custom_5", "ddns-server = ", nvram_safe_get("ddns_custom_5"), "", inadyn_string);
    c.value("ddns_path_5", "ddns-path = ", nvram_safe_get("ddns_path_5"), "", inadyn_string);
  }
}

const char* kCheckWanIp = "checkip-command = \"/sbin/service checkwanip main\"";

void ipv4_section(conf_file& c, const ddns_setup& s) {
  if (s.n == kCustom)
    c.line("custom namecheap {");
  else
    c.line(std::string("provider ") + s.p4 + " {");
  common_lines(c, s);
  if (nvram_match("ddns_wan_ip", "1")) c.line(kCheckWanIp);
  c.line("}");
}

void ipv6_section(conf_file& c, const ddns_setup& s) {
  c.line(std::string("provider ") + s.p6 + " {");
  common_lines(c, s);
  if (nvram_match("ddns_wan_ip", "1")) {
    c.line(kCheckWanIp);
  } else {
    c.line(std::string("checkip-server = \"") + kCheckIp6Server + "\"");
    c.line("checkip-path = /cdn-cgi/trace");
  }
  c.line("}");
}

// The user agent line and the provider's sections: IPv4, IPv6 or both.
void provider_sections(const ddns_setup& s, conf_file& f) {
  std::string agent = std::string("Kelmor ") + nvram_safe_get("KM_BOARD") + "/" +
                      nvram_safe_get("os_version") + " ddns@kelmor.example";
  f.value("KM_BOARD", "user-agent = ", agent, "", inadyn_string);
  if (s.p6 != nullptr) {
    f.line("allow-ipv6 = true");
    if (s.n != 16 && !s.v6_only) ipv4_section(f, s);
    ipv6_section(f, s);
  } else {
    ipv4_section(f, s);
  }
}

// The provider's key names, host names and cache files; with a file, also its sections.
// -1 when ddns_enable names no provider.
int ddns_paths_and_config(ddns_setup& s, conf_file* f) {
  s.n = static_cast<int>(setting_number(kTag, "ddns_enable", 0, kProviders, 0));
  if (s.n < 1) return -1;
  s.p4 = kTable[s.n].v4;
  if (nvram_matchi("ipv6_enable", 1) && nvram_matchi("ddns_ipv6", 1)) {
    s.p6 = kTable[s.n].v6;
    s.v6_only = s.p6 != nullptr && nvram_matchi("ddns_ipv6_only", 1);
  }
  s.suffix = s.n == 1 ? "" : "_" + std::to_string(s.n);
  s.hosts = host_names(key(s, "ddns_hostname"));
  for (const std::string& h : s.hosts) {
    // The custom provider's files go by its section's name.
    s.cache4.push_back(cache_path(s.p4 != nullptr ? s.p4 : "namecheap", h));
    if (s.p6 != nullptr) s.cache6.push_back(cache_path(s.p6, h));
  }
  if (f != nullptr) provider_sections(s, *f);
  return 0;
}

// The settings in force at the last confirmed update, and the keys they mirror. The password
// is kept as a salted hash: its comparison needs no second copy of it in the clear.
struct snapshot {
  const char* buf;
  std::string current;
};
std::vector<snapshot> snapshots(const ddns_setup& s) {
  return {{"ddns_enable_buf", "ddns_enable"},
          {"ddns_username_buf", key(s, "ddns_username")},
          {"ddns_passwd_buf", key(s, "ddns_passwd")},
          {"ddns_ipv6_buf", "ddns_ipv6"},
          {"ddns_hostname_buf", key(s, "ddns_hostname")},
          {"ddns_wildcard_buf", key(s, "ddns_wildcard")},
          {"ddns_ssl_buf", "ddns_ssl"},
          {"ddns_path_buf", "ddns_path_5"},
          {"ddns_custom_buf", "ddns_custom_5"}};
}

bool is_passwd(const snapshot& sn) { return strcmp(sn.buf, "ddns_passwd_buf") == 0; }

bool settings_changed(const ddns_setup& s) {
  for (const snapshot& sn : snapshots(s)) {
    std::string kept = nvram_safe_get(sn.buf);
    std::string now = nvram_safe_get(sn.current.c_str());
    bool same = is_passwd(sn) ? !kept.empty() && md5_crypt(now, kept) == kept : kept == now;
    if (!same) return true;
  }
  return false;
}

void remove_caches() {
  world::World& w = world::get();
  std::vector<std::string> names;
  w.list_dir(kDir, names);
  for (const std::string& n : names)
    if (n.size() > 6 && n.compare(n.size() - 6, 6, ".cache") == 0)
      w.remove((std::string(kDir) + "/" + n).c_str());
}

void seed(const std::vector<std::string>& paths, const char* key, bool v6) {
  std::string addr = nvram_safe_get(key);
  if (addr.empty()) return;
  if (!(v6 ? is_address(addr) && !is_ipv4(addr) : is_ipv4(addr))) {
    setting_refused(kTag, key, addr, "no address");
    return;
  }
  for (const std::string& p : paths) world::get().write_file(p.c_str(), addr + "\n");
}

// The address of the first cache file there is, checked as the family it is for.
std::string cached(const std::vector<std::string>& paths, bool v6) {
  for (const std::string& p : paths) {
    std::string text;
    if (!world::get().read_file(p.c_str(), text)) continue;
    std::string first = text.substr(0, std::min(text.find('\n'), size_t{80}));
    bool ok = v6 ? is_address(first) && !is_ipv4(first) : is_ipv4(first);
    if (ok) return first;
    km_loginfo(kTag, "%s holds no address", p.c_str());
  }
  return "";
}

}  // namespace

void start_ddns() {
  ddns_setup s;
  if (ddns_paths_and_config(s, nullptr) != 0) return;
  if (s.hosts.empty()) {
    km_loginfo(kTag, "%s names no host: nothing to update", key(s, "ddns_hostname").c_str());
    return;
  }
  world::World& w = world::get();
  w.mkdir(kDir, 0744);
  conf_file conf(kTag);
  conf.line(s.n == 7 ? "period = 900" : "period = 600");
  conf.line("forced-update = " +
            std::to_string(setting_number(kTag, "ddns_force", 0, 3650, 30) * 86400));
  provider_sections(s, conf);
  conf.line("");
  if (conf.write(kConf) != 0) return;

  if (settings_changed(s)) {
    nvram_unset("ddns_cache");
    nvram_unset("ddns_cache_ipv6");
    w.remove(kLog);
    remove_caches();
  }
  seed(s.cache4, "ddns_cache", false);
  seed(s.cache6, "ddns_cache_ipv6", true);

  std::string level = nvram_safe_get("ddns_loglevel");
  static const char* const levels[] = {"none", "err", "info", "notice", "debug"};
  bool known = false;
  for (const char* l : levels) known = known || level == l;
  if (!known) {
    if (!level.empty()) setting_refused(kTag, "ddns_loglevel", level, "no log level");
    level = "notice";
  }
  std::vector<const char*> argv = {
      "inadyn", "--cache-dir=/tmp/ddns", "-e", "ddns_success", "--exec-mode=compat", "-f", kConf,
      "-P",     "/var/run/inadyn.pid",   "-l", level.c_str()};
  // The first start after a boot waits for the WAN to settle.
  if (nvram_match("ddns_once", "0")) {
    argv.push_back("-t");
    argv.push_back("30");
  }
  argv.push_back("-C");
  argv.push_back(nullptr);
  int rc = _log_evalpid(argv.data(), nullptr, 0, nullptr);
  km_logstart("ddns", rc);
  nvram_set("ddns_once", "1");
}

void stop_ddns() {
  stop_process("inadyn", "dynamic dns daemon");
  world::World& w = world::get();
  ddns_setup s;
  if (ddns_paths_and_config(s, nullptr) == 0) {
    for (const std::string& p : s.cache4) w.remove(p.c_str());
    for (const std::string& p : s.cache6) w.remove(p.c_str());
  }
  if (nvram_matchi("ddns_enable", 0)) w.remove(kConf);
  w.remove(kLog);
}

int ddns_success_main(int, char**) {
  ddns_setup s;
  if (ddns_paths_and_config(s, nullptr) == 0) {
    std::string v4 = cached(s.cache4, false);
    if (!v4.empty()) nvram_set("ddns_cache", v4);
    std::string v6 = cached(s.cache6, true);
    if (!v6.empty()) nvram_set("ddns_cache_ipv6", v6);
  }
  for (const snapshot& sn : snapshots(s)) {
    std::string now = nvram_safe_get(sn.current.c_str());
    if (!is_passwd(sn)) {
      nvram_set(sn.buf, now);
      continue;
    }
    std::string hash = zencrypt(now);
    // Without randomness no hash: the next start then simply updates again.
    if (hash.empty())
      nvram_unset(sn.buf);
    else
      nvram_set(sn.buf, hash);
  }
  nvram_async_commit();
  return 0;
}
