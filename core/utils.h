// The system utility library: command execution, logging, list walking, module loading, process
// lookup, interface and bridge control, small queries about the board and the WAN. Everything
// here acts through the world (platform/world.h), so it is traced and can run as a dry run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// --- Commands -------------------------------------------------------------------------------

// Runs an argument vector (null-terminated) and waits; 0 on success. redirect names a file that
// gets the output (">/dev/null" style paths allowed), timeout is in seconds (0: none); with pid
// non-null the program runs in the background and its pid is stored there.
int _evalpid(const char* const* argv, const char* redirect, int timeout, int* pid);
int _log_evalpid(const char* const* argv, const char* redirect, int timeout, int* pid);

namespace utils_detail {
int eval_argv(std::vector<const char*>& argv, int mode);  // mode: 0 plain, 1 silent, 2 logged
template <class... A>
int eval_pack(int mode, const char* prog, A... args) {
  std::vector<const char*> argv{prog, static_cast<const char*>(args)...};
  return eval_argv(argv, mode);
}
}  // namespace utils_detail

// eval_va("insmod", "ipv6"): the words are the argument vector; no terminating null is needed.
template <class... A>
int eval_va(const char* prog, A... args) {
  return utils_detail::eval_pack(0, prog, args...);
}
template <class... A>
int eval_va_silence(const char* prog, A... args) {
  return utils_detail::eval_pack(1, prog, args...);
}
template <class... A>
int log_eval_va(const char* prog, A... args) {
  return utils_detail::eval_pack(2, prog, args...);
}
// A vector of words built at run time.
int eval_words(const std::vector<std::string>& words, bool silent = false);

// Shell lines. A value from the settings or from a peer enters one only through shell_quote.
int sysprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int km_system(const char* command);
std::string shell_quote(std::string_view value);

// --- Logging --------------------------------------------------------------------------------

// Informational line under the tag (system log, facility daemon).
void km_loginfo(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Debug line on a channel: always in the trace, in the system log when console_debug is 1.
void km_debug(int channel, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// "<service> successfully started" when result is 0, "<service> failed to start" otherwise.
void km_logstart(const char* service, int result);
// Writes to standard error, as the early boot's progress lines do.
void km_console(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// --- Lists ----------------------------------------------------------------------------------

// Word walk over a list: foreach_first copies the first word (at most size-1 bytes, NUL
// terminated) into word and returns the cursor behind it; foreach_last continues from a cursor.
// An empty word ends the walk.
const char* foreach_first(const char* list, char* word, const char* separators, size_t size);
const char* foreach_last(const char* cursor, char* word, const char* separators, size_t size);

// Iterates the words of a list without copying: for (std::string_view w : words(list)) ...
class word_range {
 public:
  word_range(std::string_view list, std::string_view seps) : list_(list), seps_(seps) {}
  class iterator {
   public:
    iterator(std::string_view rest, std::string_view seps) : rest_(rest), seps_(seps) { next(); }
    std::string_view operator*() const { return cur_; }
    iterator& operator++() {
      next();
      return *this;
    }
    bool operator!=(const iterator& o) const { return cur_.data() != o.cur_.data() || done_ != o.done_; }

   private:
    void next();
    std::string_view rest_, seps_, cur_;
    bool done_ = false;
  };
  iterator begin() const { return iterator(list_, seps_); }
  iterator end() const { return iterator(std::string_view(), seps_); }

 private:
  std::string_view list_, seps_;
};
inline word_range words(std::string_view list, std::string_view seps = " ") {
  return word_range(list, seps);
}

// Field index (from 0) of an entry whose fields are separated by ">" or ":"; out gets "" and the
// result is nullptr when there is no such field.
char* getentrybyidx(char* out, const char* entry, int index);
char* getentrybyidx_d(char* out, const char* entry, int index, const char* separators);
std::string entry_field(std::string_view entry, int index, std::string_view separators = ">:");

// --- Modules --------------------------------------------------------------------------------

// Load / unload each module of a space-separated list, in order. The result is that of the last.
int insmod(const char* list);
int rmmod(const char* list);
// Loads one module with parameters ("mtddev=3"); they are passed as separate arguments.
int insmod_params(const char* module, const std::vector<std::string>& params);

// --- Processes ------------------------------------------------------------------------------

int pidof(const char* name);  // a pid, or -1 when none of that name runs (zombies do not count)
int killall(const char* name, int sig);  // 0 when at least one process was signalled

// --- Files under /proc and /sys -------------------------------------------------------------

int writeproc(const char* path, const char* value);
int writeprocsys(const char* name, const char* value);     // under /proc/sys/
int writeprocsysnet(const char* name, const char* value);  // under /proc/sys/net/

// --- Interfaces and bridges -----------------------------------------------------------------

// Flags 0x1043 bring the interface up, 0 takes it down; address and netmask are set when given.
int ifconfig(const char* ifname, int flags, const char* addr, const char* netmask);
bool ifexists(const char* ifname);
int get_hwaddr(const char* ifname, char* out);  // "AA:BB:CC:DD:EE:FF"; 0 on success
int set_hwaddr(const char* ifname, const char* mac);
bool parse_mac(const char* text, unsigned char mac[6]);
int br_add_bridge(const char* br);
int br_del_bridge(const char* br);
int br_add_interface(const char* br, const char* port);
int br_del_interface(const char* br, const char* port);
int br_set_stp_state(const char* br, int on);
int br_set_bridge_prio(const char* br, const char* prio);
int br_set_bridge_forward_delay(const char* br, int seconds);
int br_set_bridge_max_age(const char* br, int seconds);
int br_set_port_prio(const char* br, const char* port, const char* prio);

// --- Crash reports --------------------------------------------------------------------------

// Installs the handlers that report the recorded step when the process crashes.
void airbag_init();
void airbag_setpostinfo(const char* step);

// --- The board and the WAN ------------------------------------------------------------------

int getRouterBrand();
int getdevicecount();  // number of radios
// The interface that carries WAN traffic: the PPP interface while a PPP link is up, else the
// running connection's interface or the WAN port; "br0" when the WAN is disabled.
char* safe_get_wan_face(char* buf);  // buf holds at least 16 bytes
const char* get_wan_ipaddr();        // the WAN address, "0.0.0.0" when there is none
// Rewrites /tmp/resolv.dnsmasq (the upstream servers) and /tmp/resolv.conf from the WAN's name
// servers; anything that is not an address is logged and left out.
int dns_to_resolv();
void led_control(int led, int action);
