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
    bool operator!=(const iterator& o) const {
      return cur_.data() != o.cur_.data() || done_ != o.done_;
    }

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
// A name the kernel takes for an interface that is also safe in a /sys path or a command:
// 1 to 15 bytes, not "." or "..", no "/", blank or control character.
bool ifname_valid(const char* name);
// True for a non-empty run of decimal digits (of at most max_len, when max_len is not 0): a
// number from the settings that may go to the kernel or a command as it stands.
bool all_digits(const char* s, size_t max_len = 0);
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

// --- Accounts, flash, GPIO, bridges, marks, addresses, kernel parameters --------------------
// (platform/crypt.cpp, board_ops.cpp, netaddr.cpp, sysctl_table.cpp)

#include <netinet/in.h>

// MD5-crypt ("$1$" salt "$" hash), as crypt(3) and openssl passwd -1 make it. The salt is cut
// at 8 characters or a "$"; a leading "$1$" is skipped, so a whole hash may be passed.
std::string md5_crypt(std::string_view password, std::string_view salt);
// MD5-crypt with a fresh random salt from the kernel; "" when the kernel gives no randomness.
std::string zencrypt(std::string_view password);

// Index of the board's flash partition of that name, -1 when there is none.
int getMTD(const char* name);

// GPIO pins through /sys/class/gpio (exported first when needed). get_gpio: 0 or 1, -1 when
// the pin cannot be read; set_gpio: 0 on success.
int get_gpio(int pin);
int set_gpio(int pin, int value);

// The bridge an interface belongs to: the bridgesif entry for it, else the bridge that holds
// it now, else the LAN bridge (lan_ifname, "br0" when empty).
std::string getBridge(const char* ifname);
// "address/prefix" of an interface into buf; "" when it has no address.
char* get_ipfrominterface(const char* ifname, char* buf, size_t size);

// Packet mark text "0xVALUE/0xMASK" (for --set-mark and --mark) for a service that owns a
// range of the mark: "FORWARD", "HOTSPOT", "QOS". nullptr (and buf "") for an unknown service
// or a number outside the service's range.
const char* get_NFServiceMark(char* buf, size_t size, const char* service, long mark);

// Prefix length of a dotted-quad netmask; -1 when the text is no netmask.
int getmask(const char* netmask);
// "a.b.c.d/len" into address and netmask; 0 on success, -1 when the text is not that.
int inet_cidr_to_addr(const char* cidr, in_addr* addr, in_addr* netmask);
// "a.b.c.d/len" of an address and a netmask; 0 on success, -1 for a netmask that is none.
int inet_addr_to_cidr(in_addr addr, in_addr netmask, char* buf, size_t size);

// The router's tunable kernel parameters. For each, fn gets its directory under /proc/sys, its
// store key (the sysctl name: "net.ipv4.tcp_syncookies") and its file name. SYSCTL_APPLY
// presents the parameters this kernel has; SYSCTL_CLEAN presents all of them.
enum sysctl_mode { SYSCTL_APPLY, SYSCTL_CLEAN };
void sysctl_apply(int mode,
                  void (*fn)(void* ctx, const char* dir, const char* key, const char* name),
                  void* ctx);

// --- Boot: driver detection, the clock, memory, the factory settings ------------------------
// (platform/detect.cpp, defaults_board.cpp, defaults_table.cpp)

// A digest of a text or of a file's contents: at most 40 characters, equal for equal input.
// out holds HASH_STRING_SIZE bytes. 0 on success; -1 (out "") when the file cannot be read.
constexpr size_t HASH_STRING_SIZE = 41;
int hash_string(const char* text, char* out);
int hash_file_string(const char* path, char* out);
int getifcount(const char* prefix);  // interfaces whose names begin with prefix
long long get_mem_free();            // bytes, from /proc/meminfo; 0 when unknown
long long get_mem_total();
int set_ip_forward(const char* value);  // "1": route IPv4 between interfaces
int set_system_clock(long seconds);     // seconds since the epoch; traced as "clock SECONDS"

// Board answers to the settings defaults: the hardware type code, whether the boot loader
// starts the image at once, the per-unit Wi-Fi key, a WDS link's security entry.
int check_hw_type();
bool check_now_boot();
void setWifiPass();
void del_wds_wsec(int unit, int which);

// The factory settings, in table order, ended by an entry whose name is nullptr.
struct nvram_tuple {
  const char* name;
  const char* value;
};
nvram_tuple* load_defaults();
void free_defaults(nvram_tuple* table);

// --- Bridge ports, switch ports, interfaces by address (platform/l2_ops.cpp) ----------------

// Port setters of a bridge; 0 on success, -1 for a name that is no interface name.
int br_set_port_hairpin(const char* br, const char* port, int on);
int br_set_path_cost(const char* br, const char* port, int cost);  // 1 to 65535
int br_set_port_stp(const char* br, const char* port, int on);     // 0: the port stays out
// The switch's own number of a port as the settings number it (0 to 5).
int getPortMapping(int port);
// The Ethernet interface (hardware type 1) with that address whose index lies in the range;
// the lowest index wins. 0 and its name, or -1 (name "") when there is none.
int find_ether_by_mac(const char* mac, int first_index, int last_index, std::string& name);

// --- LAN bring-up and network hotplug (platform/lan_ops.cpp) --------------------------------

// One more or one less than the address "AA:BB:CC:DD:EE:FF", in place, carrying across the
// octets; the result is upper case. 0 on success, -1 (text unchanged) when it is no address.
int MAC_ADD(char* mac);
int MAC_SUB(char* mac);
// The board's base address into buf (at least 18 bytes): et0macaddr, also when it is stored
// without separators, else the hardware address of ixp0; "" when there is none.
char* getSystemMac(char* buf);
// The radio interface ("wlan0") that makes the router a wireless station ("sta", "wdssta",
// "wdssta_mtik", "apsta") or a wireless Ethernet bridge ("wet", "apstawet"); nullptr when no
// radio is in such a mode.
const char* getSTA();
const char* getWET();
const char* get_wdev();                   // the board's wireless device, "wlan0"
int get_wl_instance(const char* ifname);  // the radio number of "wl0" or "wlan0"; -1 for none
// The configured spanning tree of a bridge: its bridges entry (mode not "Off", forward delay
// field 4 default 15, maximum age field 5 default 20), else for the LAN bridge lan_stp.
int getBridgeSTP(const char* br);
int getBridgeMaxAge(const char* br);
int getBridgeForwardDelay(const char* br);
int getMTU(const char* ifname);  // <ifname>_mtu, 1500 when unset or no number
int getTXQ(const char* ifname);  // <ifname>_txq, 1000 when unset or no number
// Adds the route dst/genmask on ifname, through gateway unless that is "0.0.0.0" or empty.
int route_add(const char* ifname, int metric, const char* dst, const char* gateway,
              const char* genmask);
// Whether this process may configure interfaces at all (a raw IPv4 socket opens).
bool raw_socket_available();
int cpu_online_count();  // processors online, from /sys/devices/system/cpu/online
