// The system utility library over the world.
#include "core/utils.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/nvram.h"
#include "platform/world.h"

namespace {

// Formats in up to two passes: text that fits the stack buffer is returned from there, and longer
// text gets a heap string of exactly the length the first pass measured. A formatting error yields
// an empty string.
std::string vformat(const char* fmt, va_list ap) {
  char small[512];
  va_list copy;
  // vsnprintf consumes the va_list it is given, so the first pass works on a copy and leaves ap
  // fresh for the second.
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // n excludes the terminator, so 511 characters still fit in small, while 512 would have lost the
  // last one and take the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // The extra byte is for the terminator vsnprintf writes: a 600-character result gets 601 bytes,
  // then shrinks back to 600.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

void chop_newline(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

// Appends the null that ends an argument list, so callers pass the vector without one and must not
// run the same vector twice.
int run_words(std::vector<const char*>& argv, const world::exec_opts& o, int* pid) {
  argv.push_back(nullptr);
  return world::get().run(argv.data(), o, pid);
}

}  // namespace

// --- Commands -------------------------------------------------------------------------------

int _evalpid(const char* const* argv, const char* redirect, int timeout, int* pid) {
  world::exec_opts o;
  if (redirect != nullptr) {
    // The leading '>' is optional: ">/tmp/out" and "/tmp/out" name the same target.
    const char* path = redirect[0] == '>' ? redirect + 1 : redirect;
    if (strcmp(path, "/dev/null") == 0)
      o.silent = true;
    else
      o.redirect = path;
  }
  o.timeout = timeout;
  // Asking for the pid is what makes the command run in the background; with a null pid it runs in
  // the foreground.
  o.background = pid != nullptr;
  return world::get().run(argv, o, pid);
}

int _log_evalpid(const char* const* argv, const char* redirect, int timeout, int* pid) {
  std::string line;
  for (const char* const* a = argv; a != nullptr && *a != nullptr; ++a) {
    if (!line.empty()) line += ' ';
    line += *a;
  }
  km_loginfo("service", "starting %s", line.c_str());
  return _evalpid(argv, redirect, timeout, pid);
}

namespace utils_detail {
// Mode 1 silences the command, mode 2 logs the command line before running it, and any other value
// does neither. The vector comes back with a null appended by run_words.
int eval_argv(std::vector<const char*>& argv, int mode) {
  world::exec_opts o;
  o.silent = mode == 1;
  if (mode == 2) {
    std::string line;
    for (const char* a : argv) {
      if (!line.empty()) line += ' ';
      line += a ? a : "";
    }
    km_loginfo("service", "starting %s", line.c_str());
  }
  return run_words(argv, o, nullptr);
}
}  // namespace utils_detail

// The argument pointers borrow from words, which must stay unchanged until the run returns. An
// empty list has no program to run and gives -1.
int eval_words(const std::vector<std::string>& words, bool silent) {
  if (words.empty()) return -1;
  std::vector<const char*> argv;
  // One slot more than the words, for the null that run_words adds.
  argv.reserve(words.size() + 1);
  for (const std::string& w : words) argv.push_back(w.c_str());
  world::exec_opts o;
  o.silent = silent;
  return run_words(argv, o, nullptr);
}

// The formatted line is parsed by a shell, so a value that must stay one literal word has to go
// through shell_quote first.
int sysprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = vformat(fmt, ap);
  va_end(ap);
  return world::get().shell(line.c_str());
}

int km_system(const char* command) { return world::get().shell(command); }

// Within single quotes the shell takes every character literally except the quote itself. Each
// quote in the value therefore closes the string, adds an escaped quote and reopens it: it's
// becomes 'it'\''s'. An empty value becomes '', which the shell still counts as an argument.
std::string shell_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

// --- Logging --------------------------------------------------------------------------------

void km_loginfo(const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  chop_newline(msg);
  world::get().syslog(LOG_INFO, tag, msg);
}

// The message is traced on every call, but reaches the system log only when console_debug matches
// 1.
void km_debug(int channel, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  chop_newline(msg);
  world::World& w = world::get();
  // Twelve bytes hold the longest 32-bit int, "-2147483648", with its terminator.
  char ch[12];
  snprintf(ch, sizeof ch, "%d", channel);
  w.trace({"debug", ch, msg});
  if (nvram_matchi("console_debug", 1)) w.syslog(LOG_DEBUG, "service", msg);
}

void km_logstart(const char* service, int result) {
  if (result == 0)
    km_loginfo(service, "%s successfully started", service);
  else
    km_loginfo(service, "%s failed to start (%d)", service, result);
}

void km_console(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  // stderr gets the text with its own line ending; the newline is cut only afterwards, for the
  // trace.
  fputs(msg.c_str(), stderr);
  chop_newline(msg);
  world::get().trace({"console", msg});
}

// --- Lists ----------------------------------------------------------------------------------

const char* foreach_last(const char* cursor, char* word, const char* separators, size_t size) {
  // Clearing word first makes an empty word the sign that the list is finished, also for a null
  // cursor.
  if (size > 0) word[0] = '\0';
  if (cursor == nullptr || size == 0) return cursor;
  // Skipping the whole run of separators means leading or doubled ones never produce an empty
  // word.
  cursor += strspn(cursor, separators);
  size_t len = strcspn(cursor, separators);
  size_t n = len < size - 1 ? len : size - 1;
  memcpy(word, cursor, n);
  word[n] = '\0';
  // The cursor moves past the full word even when the copy was cut. With size 4, "abcdef gh"
  // yields "abc" and then "gh", not "def".
  return cursor + len;
}

// The first step equals every later one, because the whole state of the walk is the cursor; the
// list itself is not modified.
const char* foreach_first(const char* list, char* word, const char* separators, size_t size) {
  return foreach_last(list, word, separators, size);
}

// Moves to the next word by trimming rest_ from the front. cur_ is a view into the caller's text,
// not a copy, so that text must outlive the iteration. When only separators remain, both views are
// emptied and done_ ends the loop.
void word_range::iterator::next() {
  size_t start = rest_.find_first_not_of(seps_);
  if (start == std::string_view::npos) {
    cur_ = std::string_view();
    rest_ = std::string_view();
    done_ = true;
    return;
  }
  rest_.remove_prefix(start);
  size_t end = rest_.find_first_of(seps_);
  if (end == std::string_view::npos) end = rest_.size();
  cur_ = rest_.substr(0, end);
  rest_.remove_prefix(end);
}

// Fields count from 0 and, unlike the word lists above, adjacent separators enclose an empty
// field: in "a>>c" with separator '>', field 1 is empty and field 2 is "c". A missing field also
// gives an empty string, so the result alone cannot tell the two apart.
std::string entry_field(std::string_view entry, int index, std::string_view separators) {
  if (index < 0) return {};
  size_t pos = 0;
  for (int i = 0; i < index; ++i) {
    size_t s = entry.find_first_of(separators, pos);
    if (s == std::string_view::npos) return {};
    pos = s + 1;
  }
  size_t end = entry.find_first_of(separators, pos);
  return std::string(entry.substr(pos, end == std::string_view::npos ? end : end - pos));
}

namespace {
// Tells a missing field (null) from an empty one (out, holding ""). entry_field returns the same
// for both, so the separators are walked here first to prove that the field exists. out is emptied
// in either case.
char* field_into(char* out, const char* entry, int index, const char* separators) {
  out[0] = '\0';
  if (entry == nullptr || index < 0) return nullptr;
  std::string_view e(entry);
  size_t pos = 0;
  for (int i = 0; i < index; ++i) {
    size_t s = e.find_first_of(separators, pos);
    if (s == std::string_view::npos) return nullptr;
    pos = s + 1;
  }
  std::string f = entry_field(e, index, separators);
  memcpy(out, f.data(), f.size());
  out[f.size()] = '\0';
  return out;
}
}  // namespace

char* getentrybyidx(char* out, const char* entry, int index) {
  return field_into(out, entry, index, ">:");
}

char* getentrybyidx_d(char* out, const char* entry, int index, const char* separators) {
  return field_into(out, entry, index, separators);
}

// --- Modules --------------------------------------------------------------------------------

namespace {
// Runs the tool once per name, in list order, and carries on after a failure; the result is that
// of the last run, or 0 for a null or empty list.
int modules(const char* tool, const char* list) {
  int rc = 0;
  for (std::string_view w : words(list ? list : "")) {
    // A string_view has no terminator of its own, so each name is copied before it becomes an
    // argument.
    std::string name(w);
    std::vector<const char*> argv{tool, name.c_str()};
    world::exec_opts o;
    o.silent = true;
    rc = run_words(argv, o, nullptr);
  }
  return rc;
}
}  // namespace

int insmod(const char* list) { return modules("insmod", list); }
int rmmod(const char* list) { return modules("rmmod", list); }

// One module per call, with each parameter passed as a separate argument, so a value containing
// spaces stays whole.
int insmod_params(const char* module, const std::vector<std::string>& params) {
  std::vector<const char*> argv{"insmod", module};
  for (const std::string& p : params) argv.push_back(p.c_str());
  world::exec_opts o;
  o.silent = true;
  return run_words(argv, o, nullptr);
}

// --- Processes ------------------------------------------------------------------------------

int pidof(const char* name) {
  if (name == nullptr || *name == '\0') return -1;
  std::vector<int> pids = world::get().pids_of(name);
  return pids.empty() ? -1 : pids.front();
}

int killall(const char* name, int sig) {
  if (name == nullptr || *name == '\0') return -1;
  world::World& w = world::get();
  // Stays -1 unless at least one process took the signal; one success is enough for 0, even if
  // others failed.
  int rc = -1;
  for (int pid : w.pids_of(name))
    if (w.kill(pid, sig) == 0) rc = 0;
  return rc;
}

// --- Files under /proc and /sys -------------------------------------------------------------

int writeproc(const char* path, const char* value) {
  return world::get().write_sys(path, value ? value : "");
}

// The name is appended as a path, so it is written with slashes: "kernel/panic" leads to
// /proc/sys/kernel/panic.
int writeprocsys(const char* name, const char* value) {
  std::string p = std::string("/proc/sys/") + name;
  return writeproc(p.c_str(), value);
}

int writeprocsysnet(const char* name, const char* value) {
  std::string p = std::string("/proc/sys/net/") + name;
  return writeproc(p.c_str(), value);
}

// --- Interfaces and bridges -----------------------------------------------------------------

bool all_digits(const char* s, size_t max_len) {
  // A max_len of 0 means no limit. Null and empty text are refused, so a true result means at
  // least one digit and no sign.
  if (s == nullptr || *s == '\0' || (max_len != 0 && strlen(s) > max_len)) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

bool ifname_valid(const char* name) {
  if (name == nullptr) return false;
  size_t n = strlen(name);
  // Linux keeps interface names in 16 bytes including the terminator, hence 15. Names also become
  // path components in bridge_attr, where ".", ".." or a slash would lead to another directory.
  if (n == 0 || n > 15 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and be
  // refused as control characters.
  for (const char* p = name; *p; ++p)
    if (*p == '/' || static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7f) return false;
  return true;
}

// Each setting is attempted even if an earlier one failed, and a failed address or netmask turns
// the result into -1. A null or empty address or netmask leaves that setting alone.
int ifconfig(const char* ifname, int flags, const char* addr, const char* netmask) {
  if (!ifname_valid(ifname)) return -1;
  world::World& w = world::get();
  int rc = w.if_set_flags(ifname, static_cast<unsigned>(flags));
  if (addr != nullptr && *addr != '\0' && w.if_set_addr(ifname, addr) != 0) rc = -1;
  if (netmask != nullptr && *netmask != '\0' && w.if_set_netmask(ifname, netmask) != 0) rc = -1;
  return rc;
}

bool ifexists(const char* ifname) { return ifname_valid(ifname) && world::get().if_exists(ifname); }

bool parse_mac(const char* text, unsigned char mac[6]) {
  if (text == nullptr) return false;
  unsigned v[6];
  char tail;
  // The final %c catches trailing text: a clean address converts exactly 6 items, while
  // "00:11:22:33:44:55x" converts 7 and is refused. mac is written only after this check, so a
  // failure leaves it untouched.
  if (sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) !=
      6)
    return false;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<unsigned char>(v[i]);
  return true;
}

int get_hwaddr(const char* ifname, char* out) {
  unsigned char m[6];
  out[0] = '\0';
  if (!ifname_valid(ifname) || world::get().if_get_mac(ifname, m) != 0) return -1;
  // Seventeen characters and the terminator: out must hold 18 bytes.
  snprintf(out, 18, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  return 0;
}

int set_hwaddr(const char* ifname, const char* mac) {
  unsigned char m[6];
  if (!ifname_valid(ifname) || !parse_mac(mac, m)) return -1;
  return world::get().if_set_mac(ifname, m);
}

int br_add_bridge(const char* br) { return ifname_valid(br) ? world::get().br_add_bridge(br) : -1; }
int br_del_bridge(const char* br) { return ifname_valid(br) ? world::get().br_del_bridge(br) : -1; }

int br_add_interface(const char* br, const char* port) {
  return ifname_valid(br) && ifname_valid(port) ? world::get().br_add_if(br, port) : -1;
}

int br_del_interface(const char* br, const char* port) {
  return ifname_valid(br) && ifname_valid(port) ? world::get().br_del_if(br, port) : -1;
}

namespace {
// A null port selects the bridge's own attributes, otherwise those of the port: br0, eth1 and
// "priority" give /sys/class/net/br0/brif/eth1/priority. Both names are checked before they enter
// the path.
int bridge_attr(const char* br, const char* port, const char* attr, const std::string& value) {
  if (!ifname_valid(br) || (port != nullptr && !ifname_valid(port))) return -1;
  std::string path = std::string("/sys/class/net/") + br;
  path += port ? std::string("/brif/") + port + "/" : std::string("/bridge/");
  path += attr;
  return world::get().write_sys(path.c_str(), value);
}
}  // namespace

int br_set_stp_state(const char* br, int on) {
  return bridge_attr(br, nullptr, "stp_state", on ? "1" : "0");
}

int br_set_bridge_prio(const char* br, const char* prio) {
  return all_digits(prio) ? bridge_attr(br, nullptr, "priority", prio) : -1;
}

// The kernel keeps bridge timers in hundredths of a second; brctl takes seconds.
int br_set_bridge_forward_delay(const char* br, int seconds) {
  return bridge_attr(br, nullptr, "forward_delay", std::to_string(seconds * 100));
}

// Converts like the forward delay: 20 seconds is written as 2000.
int br_set_bridge_max_age(const char* br, int seconds) {
  return bridge_attr(br, nullptr, "max_age", std::to_string(seconds * 100));
}

int br_set_port_prio(const char* br, const char* port, const char* prio) {
  return all_digits(prio) ? bridge_attr(br, port, "priority", prio) : -1;
}

// --- The board and the WAN ------------------------------------------------------------------

int getRouterBrand() { return world::get().board().brand; }

int getdevicecount() {
  std::vector<std::string> phys;
  // Each wireless radio has one entry in this directory; if it cannot be listed, the count is 0.
  if (world::get().list_dir("/sys/class/ieee80211", phys) != 0) return 0;
  return static_cast<int>(phys.size());
}

namespace {
bool is_ppp_proto(const char* proto) {
  static const char* const ppp[] = {"pppoe", "pppoe_dual", "pptp", "l2tp", "3g", "pppoa"};
  for (const char* p : ppp)
    if (strcmp(proto, p) == 0) return true;
  return false;
}
}  // namespace

// Picks the interface by priority: br0 when the WAN is disabled, then the PPP interface for PPP
// protocols, then wan_iface, then wan_ifname. A PPP protocol whose pppd_pppifname is still empty
// falls through to the later choices.
char* safe_get_wan_face(char* buf) {
  const char* proto = nvram_safe_get("wan_proto");
  const char* face;
  if (strcmp(proto, "disabled") == 0)
    face = "br0";
  else if (is_ppp_proto(proto) && *nvram_safe_get("pppd_pppifname") != '\0')
    face = nvram_safe_get("pppd_pppifname");
  else if (*nvram_safe_get("wan_iface") != '\0')
    face = nvram_safe_get("wan_iface");
  else
    face = nvram_safe_get("wan_ifname");
  // buf must hold 16 bytes, the kernel's limit for an interface name with its terminator.
  snprintf(buf, 16, "%s", face);
  return buf;
}

const char* get_wan_ipaddr() {
  const char* proto = nvram_safe_get("wan_proto");
  const char* ip;
  if (strcmp(proto, "disabled") == 0)
    ip = "0.0.0.0";
  else if (strcmp(proto, "pptp") == 0)
    ip = nvram_safe_get("pptp_get_ip");
  else if (strcmp(proto, "l2tp") == 0)
    ip = nvram_safe_get("l2tp_get_ip");
  else
    ip = nvram_safe_get("wan_ipaddr");
  return *ip ? ip : "0.0.0.0";
}

// Writes the upstream list for the forwarder and the router's own resolv.conf. Returns the number
// of distinct servers accepted, which may be 0, or -1 if either write failed.
int dns_to_resolv() {
  // Upstream servers: the static ones first, then those the provider gave.
  std::string servers;
  int count = 0;
  for (const char* key : {"wan_dns", "wan_get_dns"}) {
    for (std::string_view w : words(nvram_safe_get(key))) {
      std::string s(w);
      in_addr a4;
      in6_addr a6;
      if (inet_pton(AF_INET, s.c_str(), &a4) != 1 && inet_pton(AF_INET6, s.c_str(), &a6) != 1) {
        km_loginfo("resolv", "%s holds %s, which is not an address: left out", key, s.c_str());
        continue;
      }
      if (servers.find("nameserver " + s + "\n") != std::string::npos) continue;
      servers += "nameserver " + s + "\n";
      ++count;
    }
  }
  world::World& w = world::get();
  // Written even when no server was accepted, so entries from an earlier run do not linger.
  int rc = w.write_file("/tmp/resolv.dnsmasq", servers, 0644);
  // With the local forwarder running, the router itself asks it.
  std::string conf = nvram_matchi("dnsmasq_enable", 1) ? "nameserver 127.0.0.1\n" : servers;
  const char* domain = nvram_safe_get("wan_get_domain");
  bool domain_ok = *domain != '\0';
  // The domain lands in a line-based file: a space would split it into two search domains and a
  // newline would start a new directive. One such character, or a comment sign, drops the whole
  // search line; the servers are still written.
  for (const char* p = domain; *p; ++p)
    if (static_cast<unsigned char>(*p) <= 0x20 || *p == '#' || *p == ';') domain_ok = false;
  if (domain_ok) conf = "search " + std::string(domain) + "\n" + conf;
  // Attempted even if the first write failed, so one bad file does not keep the other from being
  // updated.
  if (w.write_file("/tmp/resolv.conf", conf, 0644) != 0) rc = -1;
  return rc == 0 ? count : -1;
}

void led_control(int led, int action) {
  char path[64];
  snprintf(path, sizeof path, "/sys/class/leds/generic_%d/brightness", led);
  // Any nonzero action lights the LED. The write's result is dropped, so a board without this LED
  // goes unreported.
  world::get().write_sys(path, action ? "1" : "0");
}
