// Kernel network tuning: conntrack limits and timeouts, TCP congestion control, and the owner's
// kernel parameters from the store.
#include "system/tuning.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/world/world.h"
#include "system/internal.h"

namespace {

// Older and newer kernels name the same limit differently; writing all names reaches whichever
// this one has.
void write_number(const char* key, std::initializer_list<const char*> files) {
  long long n = kernel_number("conntrack", key);
  if (n < 0) return;
  std::string value = std::to_string(n);
  for (const char* f : files) writeprocsysnet(f, value.c_str());
}

void apply_param(void*, const char* dir, const char* key, const char* name) {
  // An empty value means "the kernel's own": nothing is written. Neither is a value of more
  // than one line, which sysctl -w would not take either.
  std::string value = setting_line("sysctl", key);
  if (value.empty()) return;
  char path[128];
  int n = snprintf(path, sizeof path, "%s/%s", dir, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return;
  world::get().write_sys(path, value);
}

void forget_param(void*, const char*, const char* key, const char*) { nvram_unset(key); }

}  // namespace

long long kernel_number(const char* tag, const char* key) {
  return setting_number(tag, key, 0, INT_MAX, -1);
}

void start_conntrack() {
  write_number("ip_conntrack_max",
               {"ipv4/ip_conntrack_max", "ipv4/netfilter/ip_conntrack_max", "nf_conntrack_max"});
  nvram_default_get("ip_conntrack_tcp_timeouts", "3600");
  write_number("ip_conntrack_tcp_timeouts", {"ipv4/netfilter/ip_conntrack_tcp_timeout_established",
                                             "netfilter/nf_conntrack_tcp_timeout_established"});
  nvram_default_get("ip_conntrack_udp_timeouts", "180");
  write_number("ip_conntrack_udp_timeouts",
               {"ipv4/netfilter/ip_conntrack_udp_timeout", "netfilter/nf_conntrack_udp_timeout"});
}

void stop_conntrack() {}

void apply_network_tuning() {
  start_conntrack();
  const char* cc = nvram_default_get("tcp_congestion_control", "westwood");
  if (world::get().exists("/proc/sys/net/ipv4/tcp_available_congestion_control")) {
    // An algorithm name is a plain word; anything else is no name the kernel knows.
    bool ok = *cc != '\0' && strlen(cc) < 16;
    for (const char* p = cc; *p; ++p)
      if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_' || *p == '-'))
        ok = false;
    if (ok)
      writeprocsysnet("ipv4/tcp_congestion_control", cc);
    else
      setting_refused("tuning", "tcp_congestion_control", cc, "no algorithm name");
    return;
  }
  // Older kernels switch each algorithm on or off; vegas is what is left when neither of the
  // other two is chosen.
  bool westwood = strcmp(cc, "westwood") == 0;
  bool bic = strcmp(cc, "bic") == 0;
  writeprocsysnet("ipv4/tcp_westwood", westwood ? "1" : "0");
  writeprocsysnet("ipv4/tcp_vegas_cong_avoid", !westwood && !bic ? "1" : "0");
  writeprocsysnet("ipv4/tcp_bic", bic ? "1" : "0");
  nvram_default_get("net.ipv4.vegas_alpha", "3");
  nvram_default_get("net.ipv4.vegas_beta", "3");
  long long alpha = kernel_number("tuning", "net.ipv4.vegas_alpha");
  long long beta = kernel_number("tuning", "net.ipv4.vegas_beta");
  if (alpha >= 0) writeprocsysnet("ipv4/tcp_vegas_alpha", std::to_string(alpha).c_str());
  if (beta >= 0) writeprocsysnet("ipv4/tcp_vegas_beta", std::to_string(beta).c_str());
}

void start_sysctl_config() { sysctl_apply(SYSCTL_APPLY, apply_param, nullptr); }

void start_sysctl_cleanup() { sysctl_apply(SYSCTL_CLEAN, forget_param, nullptr); }
