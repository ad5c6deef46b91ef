// The fast path: one of the forwarding engines that take established connections past the
// firewall and the shaper, chosen by sfe, or none. The firewall, the schedule and the shaper
// stop it around their rule changes. On a platform without an engine its modules and control
// files are not there, and loading or writing them fails without effect.
#include <string>

#include "core/nvram.h"
#include "core/services.h"
#include "core/utils.h"

namespace {

constexpr const char* kShortcutModules = "fast-classifier shortcut-fe-ipv6 shortcut-fe";
constexpr const char* kEcmModules = "ecm hyfi-bridging qca-nss-sfe";
constexpr const char* kNssRedirect = "/proc/sys/dev/nss/general/redirect";

void stop_ecm_frontends() {
  writeproc("/sys/kernel/debug/ecm/front_end_ipv4_stop", "1");
  writeproc("/sys/kernel/debug/ecm/front_end_ipv6_stop", "1");
  writeproc("/sys/kernel/debug/ecm/ecm_db/defunct_all", "1");
}

// Every engine out: what the stop does and what the start does for no engine.
void unload_all() {
  rmmod(kShortcutModules);
  stop_ecm_frontends();
  writeproc(kNssRedirect, "0");
  rmmod(kEcmModules);
  writeproc("/proc/ctf", "0");
}

}  // namespace

void start_sfe() {
  std::string engine = nvram_safe_get("sfe");
  if (engine == "1") {
    eval_va("modprobe", "ipv6");
    insmod("shortcut-fe shortcut-fe-ipv6 fast-classifier");
    writeproc("/proc/ctf", "0");
    stop_ecm_frontends();
    rmmod(kEcmModules);
    writeproc("/sys/fast_classifier/skip_to_bridge_ingress", "1");
    writeproc(kNssRedirect, "0");
    km_loginfo("sfe", "shortcut (SFE) forwarding engine successfully started");
  } else if (engine == "2") {
    rmmod(kShortcutModules);
    stop_ecm_frontends();
    rmmod(kEcmModules);
    writeproc("/proc/ctf", "1");
    writeproc(kNssRedirect, "0");
    km_loginfo("ctf", "fast path (CTF) forwarding successfully started");
  } else if (engine == "3" || engine == "4" || engine == "5") {
    rmmod(kShortcutModules);
    writeproc("/proc/ctf", "0");
    insmod("qca-nss-sfe");
    insmod("hyfi-bridging");
    const char* selection = engine == "3" ? "1" : engine == "4" ? "2" : "4";
    insmod_params("ecm", {std::string("front_end_selection=") + selection});
    writeproc(kNssRedirect, engine == "4" ? "0" : "1");
    const char* message =
        engine == "3"   ? "Enhanced Connection Manager (ECM) forwarding engine successfully started"
        : engine == "4" ? "shortcut (NSS-SFE) forwarding engine successfully started"
                        : "Enhanced Connection Manager (ECM+NSS-SFE) forwarding engine "
                          "successfully started";
    km_loginfo("ecm-nss", "%s", message);
  } else {
    unload_all();
  }
}

void stop_sfe() {
  unload_all();
  km_loginfo("sfe", "shortcut forwarding engine successfully stopped");
}
