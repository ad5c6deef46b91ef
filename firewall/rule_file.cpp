// The rule file of a build: the writer that gathers its lines in memory, the deferred filter
// lines, the verdict targets, and the skeleton of the mangle and filter tables with the logging
// and brute-force chains. The nat table's rules are nat.cpp's, INPUT and FORWARD are
// input_forward.cpp's.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/settings.h"
#include "core/utils.h"
#include "firewall/firewall.h"
#include "firewall/internal.h"

namespace {

// Builds the text of an iptables rule file in memory between rule_file_begin and rule_file_end, in
// state shared by the whole process. The variadic writers format a line, drop it if it holds a
// control character and add it to g_file; deferred lines gather in g_deferred until
// take_deferred_rules hands them over. set_verdict_targets has to run before a target is asked
// for, since the log level it stores picks the targets and also decides whether filter_section
// declares the log chains they name.
conf_file* g_file = nullptr;
std::string* g_deferred = nullptr;
int g_refused = 0;
int g_log_level = 0;

bool holds_control(std::string_view s) {
  for (char ch : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters.
    unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// Formats the line and hands it to add(prefix, text). A small buffer first: nearly every rule
// fits, and a build writes thousands.
template <class F>
void vformat_line(const char* prefix, const char* fmt, va_list ap, F&& add) {
  char small[512];
  va_list copy;
  // The first vsnprintf uses up its argument list, so it gets the copy, and ap stays fresh for a
  // second pass.
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  std::string big;
  std::string_view text(small, static_cast<size_t>(n));
  // n leaves out the ending zero: 511 characters still fit the 512 bytes, 512 do not. big gets one
  // byte more for that zero and is cut back afterwards.
  if (static_cast<size_t>(n) >= sizeof small) {
    big.resize(static_cast<size_t>(n) + 1);
    vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize(static_cast<size_t>(n));
    text = big;
  }
  // The values were checked before they were formatted in; this is the last guard against a
  // line break that would add a rule of its own.
  if (holds_control(text)) {
    ++g_refused;
    km_loginfo(fw::kTag, "rule left out, it holds a control character: %s",
               setting_shown("rule", text).c_str());
    return;
  }
  add(prefix, text);
}

void append(const char* prefix, const char* fmt, va_list ap) {
  if (g_file == nullptr) return;
  vformat_line(prefix, fmt, ap, [](const char* p, std::string_view text) {
    if (p != nullptr) {
      g_file->text(p);
      g_file->text(" ");
    }
    g_file->text(text);
    g_file->text("\n");
  });
}

}  // namespace

#define RULE_WRITER(name, prefix)   \
  void name(const char* fmt, ...) { \
    va_list ap;                     \
    va_start(ap, fmt);              \
    append(prefix, fmt, ap);        \
    va_end(ap);                     \
  }
RULE_WRITER(rule_line, nullptr)
RULE_WRITER(rule_chain, "-A")
RULE_WRITER(rule_prerouting, "-A PREROUTING")
RULE_WRITER(rule_postrouting, "-A POSTROUTING")
RULE_WRITER(rule_forward, "-A FORWARD")
RULE_WRITER(rule_input, "-A INPUT")
RULE_WRITER(rule_upnp, "-A upnp")
RULE_WRITER(rule_postrouting_insert, "-I POSTROUTING")
#undef RULE_WRITER

void defer_filter_rule(const char* fmt, ...) {
  if (g_deferred == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  vformat_line(nullptr, fmt, ap, [](const char*, std::string_view text) {
    g_deferred->append(text);
    g_deferred->push_back('\n');
  });
  va_end(ap);
}

void set_verdict_targets() {
  g_log_level = 0;
  if (nvram_matchi("log_enable", 1))
    g_log_level = static_cast<int>(setting_number(fw::kTag, "log_level", 0, 1000, 0));
}

// Level 0 gives the plain verdicts, level 1 logs drops and rejects, and from level 2 accepts are
// logged as well.
int firewall_log_level() { return g_log_level; }
const char* drop_target() { return g_log_level > 0 ? "logdrop" : "DROP"; }
const char* accept_target() { return g_log_level > 1 ? "logaccept" : "ACCEPT"; }
// The tcp-reset form is valid only in a rule with -p tcp, so a rule that uses this target has to
// match tcp.
const char* reject_target() {
  return g_log_level > 0 ? "logreject" : "REJECT --reject-with tcp-reset";
}

namespace fw {

void rule_file_begin() {
  rule_file_end();
  g_file = new conf_file(kTag);
  g_deferred = new std::string;
  // Reset here and not in rule_file_end, so that the count can still be read once a build is over.
  g_refused = 0;
}

const std::string& rule_file_text() {
  static const std::string none;
  return g_file != nullptr ? g_file->str() : none;
}

int rule_file_refused() { return g_refused; }

int rule_file_write() {
  // Written whole through a file of its own and renamed into place: a concurrent build never
  // loads a half-written file.
  return g_file != nullptr ? g_file->write(kRuleFile, 0644) : -1;
}

void rule_file_end() {
  delete g_file;
  g_file = nullptr;
  delete g_deferred;
  g_deferred = nullptr;
}

// A block goes in as it stands, line breaks included; the check for control characters is not run
// on it.
void rule_block(const std::string& lines) {
  if (g_file != nullptr) g_file->text(lines);
}

std::string take_deferred_rules() {
  std::string out;
  // The swap empties g_deferred, so a second call does not hand out the same lines again.
  if (g_deferred != nullptr) out.swap(*g_deferred);
  return out;
}

namespace {

// An IPv6 mangle rule applied at once: the old copy goes first, so that builds do not pile
// them up.
template <class... A>
void ip6_mangle(const char* verb, A... rule) {
  eval_va_silence("ip6tables", "-t", "mangle", "-D", rule...);
  eval_va_silence("ip6tables", "-t", "mangle", verb, rule...);
}

void wan_marks(const context& c) {
  rule_prerouting("-i %s -j MARK --set-mark 0x100000", c.wan.c_str());
  rule_postrouting("-o %s -j MARK --set-mark 0x100000", c.wan.c_str());
}

}  // namespace

void mangle_section(const context& c) {
  const char* wan = c.wan.c_str();
  const bool ipv6 = nvram_match("ipv6_enable", "1");
  rule_line("*mangle");
  rule_line(":PREROUTING ACCEPT [0:0]");
  rule_line(":OUTPUT ACCEPT [0:0]");
  bool priority = !c.wan.empty() && nvram_matchi("wan_priority", 1) && isvlan(wan);
  if (priority) {
    // The maps send packet priority 0 out as VLAN priority 6, and 1 as 0. Below, marked packets
    // get class 0:1 and DHCP then gets 0:0, so DHCP leaves with 6 and the rest with 0. The DHCP
    // rule has to come second, because the later class stands.
    eval_va("vconfig", "set_egress_map", wan, "0", "6");
    eval_va("vconfig", "set_egress_map", wan, "1", "0");
    insmod(
        "nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter "
        "ip6table_mangle xt_DSCP xt_CLASSIFY");
    wan_marks(c);
    rule_postrouting("-m mark --mark 0x100000 -j CLASSIFY --set-class 0:1");
    rule_postrouting("-o %s -p udp --dport 67 -j CLASSIFY --set-class 0:0", wan);
    if (ipv6) {
      ip6_mangle("-A", "PREROUTING", "-i", wan, "-j", "MARK", "--set-mark", "0x100000");
      ip6_mangle("-A", "POSTROUTING", "-o", wan, "-j", "MARK", "--set-mark", "0x100000");
      ip6_mangle("-A", "POSTROUTING", "-m", "mark", "--mark", "0x100000", "-j", "CLASSIFY",
                 "--set-class", "0:1");
      ip6_mangle("-A", "POSTROUTING", "-o", wan, "-p", "udp", "--dport", "547", "-j", "CLASSIFY",
                 "--set-class", "0:0");
    }
  }
  if (nvram_matchi("filter_tos", 1)) {
    insmod("xt_DSCP");
    // The TOS rule below depends on these marks; when the priority rules have already written
    // them, a second pair would add nothing.
    if (!priority && !c.wan.empty()) wan_marks(c);
    rule_postrouting("-m mark --mark 0x100000 -j TOS --set-tos 0x00");
    if (ipv6)
      ip6_mangle("-A", "POSTROUTING", "-m", "mark", "--mark", "0x100000", "-j", "TOS", "--set-tos",
                 "0x00");
  }
  rule_line("-A FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu");
  if (!c.wan.empty() && (nvram_match("wan_proto", "iphone") ||
                         nvram_match("wan_proto", "android") || nvram_match("wan_proto", "3g"))) {
    insmod("xt_HL");
    rule_postrouting_insert("-o %s -j TTL --ttl-set 65", wan);
  }
  if (nvram_matchi("privoxy_enable", 1) && nvram_matchi("wshaper_enable", 1)) {
    rule_line("-I OUTPUT -p tcp --sport 8118 -j IMQ --todev 0");
    if (ipv6)
      ip6_mangle("-I", "OUTPUT", "-p", "tcp", "--sport", "8118", "-j", "IMQ", "--todev", "0");
  }
  rule_line("COMMIT");
}

namespace {

void brute_force_chain() {
  bool limited = false;
  for (const char* k : {"limit_telnet", "limit_pptp", "limit_ssh", "limit_ftp"})
    if (nvram_matchi(k, 1)) limited = true;
  // With all four limits off the chain is not declared, so a jump to logbrute must depend on the
  // same settings.
  if (!limited) return;
  rule_line(":logbrute - [0:0]");
  rule_line("-A logbrute -m recent --set --name BRUTEFORCE --rsource");
  // Returns while the source has fewer than 4 hits within 60 seconds. The rule before it has
  // already recorded the current packet, so the fourth one goes on to the rules below.
  rule_line(
      "-A logbrute -m recent ! --update --seconds 60 --hitcount 4 --name BRUTEFORCE --rsource -j "
      "RETURN");
  rule_line("-A logbrute -m limit --limit 1/min --limit-burst 1 -j RETURN");
  if (nvram_matchi("log_enable", 1) && nvram_matchi("log_dropped", 1))
    rule_line(
        "-A logbrute -j LOG --log-prefix \"[DROP BRUTEFORCE] : \" --log-tcp-options "
        "--log-ip-options");
  rule_line("-A logbrute -j DROP");
}

void logging_chains(const context& c) {
  const char* opts = "--log-tcp-sequence --log-tcp-options --log-ip-options";
  // LOG does not end the chain, so the packet still reaches the verdict behind it; matching NEW
  // avoids a log line for each later packet of a connection.
  if (nvram_matchi("log_accepted", 1))
    rule_line("-A logaccept -m state --state NEW -j LOG --log-prefix \"ACCEPT \" %s", opts);
  rule_line("-A logaccept -j ACCEPT");
  if (nvram_matchi("log_dropped", 1)) {
    rule_line("-A logdrop -m state --state NEW -j LOG --log-prefix \"DROP \" %s", opts);
    if (c.gateway && nvram_matchi("filter_invalid", 1))
      rule_line("-A logdrop -m state --state INVALID -j LOG --log-prefix \"DROP \" %s", opts);
  }
  rule_line("-A logdrop -j DROP");
  if (nvram_matchi("log_rejected", 1))
    rule_line("-A logreject -j LOG --log-prefix \"WEBDROP \" %s", opts);
  rule_line("-A logreject -p tcp -j REJECT --reject-with tcp-reset");
}

}  // namespace

void filter_section(const context& c) {
  for (const char* l :
       {"*filter", ":INPUT ACCEPT [0:0]", ":FORWARD ACCEPT [0:0]", ":OUTPUT ACCEPT [0:0]", ""})
    rule_line("%s", l);
  // A chain must be declared before a rule jumps to it, so the declarations precede filter_rules,
  // while the log chains can be filled after it.
  const bool logging = firewall_log_level() > 0;
  if (logging)
    for (const char* l : {":logaccept - [0:0]", ":logdrop - [0:0]", ":logreject - [0:0]", ""})
      rule_line("%s", l);
  for (const char* l : {":trigger_out - [0:0]", ":upnp - [0:0]", ":lan2wan - [0:0]"})
    rule_line("%s", l);
  // Each number from 1 to 20 gets its pair of chains, used or not, so a jump to one loads even
  // when it stays empty.
  for (int i = 1; i <= 20; ++i) {
    rule_line(":grp_%d - [0:0]", i);
    rule_line(":advgrp_%d - [0:0]", i);
  }
  brute_force_chain();
  filter_rules(c);
  if (logging) logging_chains(c);
  rule_line("COMMIT");
}

}  // namespace fw
