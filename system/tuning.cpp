// Kernel network tuning: conntrack limits and timeouts, TCP congestion control, and the owner's
// kernel parameters from the store.
#include "system/tuning.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/nvram.h"
#include "core/services.h"
#include "core/utils.h"
#include "platform/world/world.h"

namespace {

// Older and newer kernels name the same limit differently; writing all names reaches whichever
// this one has. A value that is no number is not handed to the kernel at all.
void write_number(const char* key, const char* value, std::initializer_list<const char*> files) {
  if (*value == '\0') return;
  if (!all_digits(value, 10)) {
    km_loginfo("conntrack", "%s is not a number: left out", key);
    return;
  }
  for (const char* f : files) writeprocsysnet(f, value);
}

// A kernel parameter value: one line of words, as sysctl -w takes it.
bool param_value_ok(const char* v) {
  for (; *v; ++v)
    if ((static_cast<unsigned char>(*v) < 0x20 && *v != '\t') || *v == 0x7f) return false;
  return true;
}

void apply_param(void*, const char* dir, const char* key, const char* name) {
  const char* value = nvram_safe_get(key);
  // An empty value means "the kernel's own": nothing is written.
  if (*value == '\0') return;
  if (!param_value_ok(value)) {
    km_loginfo("sysctl", "%s holds a control character: left out", key);
    return;
  }
  char path[128];
  int n = snprintf(path, sizeof path, "%s/%s", dir, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return;
  world::get().write_sys(path, value);
}

void forget_param(void*, const char*, const char* key, const char*) { nvram_unset(key); }

}  // namespace

void start_conntrack() {
  write_number("ip_conntrack_max", nvram_safe_get("ip_conntrack_max"),
               {"ipv4/ip_conntrack_max", "ipv4/netfilter/ip_conntrack_max", "nf_conntrack_max"});
  write_number("ip_conntrack_tcp_timeouts", nvram_default_get("ip_conntrack_tcp_timeouts", "3600"),
               {"ipv4/netfilter/ip_conntrack_tcp_timeout_established",
                "netfilter/nf_conntrack_tcp_timeout_established"});
  write_number("ip_conntrack_udp_timeouts", nvram_default_get("ip_conntrack_udp_timeouts", "180"),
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
      km_loginfo("tuning", "tcp_congestion_control is no algorithm name: left out");
    return;
  }
  // Older kernels switch each algorithm on or off; vegas is what is left when neither of the
  // other two is chosen.
  bool westwood = strcmp(cc, "westwood") == 0;
  bool bic = strcmp(cc, "bic") == 0;
  writeprocsysnet("ipv4/tcp_westwood", westwood ? "1" : "0");
  writeprocsysnet("ipv4/tcp_vegas_cong_avoid", !westwood && !bic ? "1" : "0");
  writeprocsysnet("ipv4/tcp_bic", bic ? "1" : "0");
  const char* alpha = nvram_default_get("net.ipv4.vegas_alpha", "3");
  const char* beta = nvram_default_get("net.ipv4.vegas_beta", "3");
  if (all_digits(alpha, 10))
    writeprocsysnet("ipv4/tcp_vegas_alpha", alpha);
  else
    km_loginfo("tuning", "net.ipv4.vegas_alpha is not a number: left out");
  if (all_digits(beta, 10))
    writeprocsysnet("ipv4/tcp_vegas_beta", beta);
  else
    km_loginfo("tuning", "net.ipv4.vegas_beta is not a number: left out");
}

void start_sysctl_config() { sysctl_apply(SYSCTL_APPLY, apply_param, nullptr); }

void start_sysctl_cleanup() { sysctl_apply(SYSCTL_CLEAN, forget_param, nullptr); }
