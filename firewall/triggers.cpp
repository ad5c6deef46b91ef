// The outgoing port triggers (the trigger_out chain), and the check of the protocol names the
// kernel's nDPI match takes.
#include <cstdio>
#include <string>
#include <utility>

#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "firewall/firewall.h"
#include "firewall/internal.h"

namespace fw {

// Reads field 1 as the on/off switch, field 2 as the protocol, 3 and 4 as the outgoing port range
// and 5 and 6 as the range to relate to it.
void port_trigger_rules() {
  for (const setting_entry& e : setting_list(kTag, "port_trigger")) {
    if (!e.has(6) || e.field(1) == "off") continue;
    const std::string& p = e.field(2);
    int ports[4];
    bool ok = p == "tcp" || p == "udp" || p == "both";
    for (int k = 0; k < 4; ++k) {
      // A 0 here means no usable port, and one such port refuses the whole entry.
      ports[k] = parse_port(e.field(static_cast<size_t>(3 + k)));
      if (ports[k] == 0) ok = false;
    }
    if (!ok) {
      e.refuse("is no protocol and port ranges");
      continue;
    }
    // Ranges entered backwards are put in order: 6000 and 5000 give 5000:6000.
    if (ports[0] > ports[1]) std::swap(ports[0], ports[1]);
    if (ports[2] > ports[3]) std::swap(ports[2], ports[3]);
    if (p != "both") {
      rule_chain(
          "trigger_out -p %s -m %s --dport %d:%d -j TRIGGER --trigger-type out --trigger-proto %s "
          "--trigger-match %d-%d --trigger-relate %d-%d",
          p.c_str(), p.c_str(), ports[0], ports[1], p.c_str(), ports[0], ports[1], ports[2],
          ports[3]);
      continue;
    }
    // A --dport match needs tcp or udp named, so "both" takes two rules, each relating all
    // protocols.
    for (const char* q : {"tcp", "udp"})
      rule_chain(
          "trigger_out -p %s --dport %d:%d -j TRIGGER --trigger-type out --trigger-proto all "
          "--trigger-match %d-%d --trigger-relate %d-%d",
          q, ports[0], ports[1], ports[0], ports[1], ports[2], ports[3]);
  }
}

}  // namespace fw

// Tries each "dpi" service name in a scratch chain that nothing here jumps to, and prints those
// iptables refuses.
void start_test_ndpi() {
  eval_va("iptables", "-N", "testchain");
  for (const fw::filter_service& s : fw::get_filter_services()) {
    if (s.prot != "dpi") continue;
    const char* name = s.name.c_str();
    if (eval_va("iptables", "-A", "testchain", "-m", "ndpi", "--proto", name, "-j", "DROP") != 0)
      fprintf(stderr, "error in %s\n", name);
    // Silent because a refused name left no rule to delete; the chain must be empty before -X can
    // remove it.
    eval_va_silence("iptables", "-D", "testchain", "-m", "ndpi", "--proto", name, "-j", "DROP");
  }
  eval_va("iptables", "-X", "testchain");
}
