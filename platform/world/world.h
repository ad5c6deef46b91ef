// The one way out to the world. Service code decides; everything it does to the system (commands,
// daemons, files, /proc and /sys, processes, signals, time, interfaces, bridges, the system log)
// goes through the World chosen at process start:
//   - the real backend acts on the system;
//   - the recording backend (SERVICE_DRYRUN=1) acts only on files under the sandbox root and
//     answers everything else from a scripted state with a virtual clock.
// Both write the trace (SERVICE_TRACE), one line per effect; docs/trace.md describes its format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace world {

// How a command runs.
struct exec_opts {
  const char* redirect = nullptr;  // file (router path) that receives stdout and stderr
  bool silent = false;             // discard stdout and stderr
  bool background = false;         // do not wait; the pid is returned through the pid argument
  int timeout = 0;                 // seconds to wait before the command is killed; 0 waits for ever
  int secret_arg = -1;             // index of an argument (a password) the trace shows <hidden>
};

// The board this program runs on: what the platform library reports about it.
struct board_profile {
  int brand;                     // numeric board code (getRouterBrand)
  const char* name;              // board name, the default of KM_BOARD
  std::vector<std::string> mtd;  // flash partition names by index ("RedBoot", "linux", ...)
  bool cpe = false;        // a client device: its radio joins a network rather than serving one
  bool emp_radio = false;  // its radio card is of the high-power family that needs "powerfix"
};

constexpr unsigned IFF_UP_RUNNING = 0x1043;  // UP | BROADCAST | RUNNING | MULTICAST

class World {
 public:
  World();
  virtual ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // --- Commands. argv ends with a null entry. Result: exit status (0 success), -1 when the
  // program could not be started or was killed by the timeout; background: 0 and *pid.
  int run(const char* const* argv, const exec_opts& o = {}, int* pid = nullptr);
  // Runs argv and collects its standard output (at most 1 MiB).
  int capture(const char* const* argv, std::string& out);
  // Runs one line through /bin/sh -c. Values from settings enter it only through shell_quote
  // (core/conf.h).
  int shell(const char* line, const exec_opts& o = {});

  // --- Files. Paths are the router's absolute paths; they are placed under the root.
  // write_file replaces the file whole and atomically (temporary file, then rename).
  int write_file(const char* path, std::string_view data, unsigned mode = 0644);
  int append_file(const char* path, std::string_view data);
  // Writes data into a named pipe that is there already, without waiting: the path is never
  // created, and a pipe nobody reads fails at once. 0 when all of it went in.
  int write_fifo(const char* path, std::string_view data);
  bool read_file(const char* path, std::string& out) const;
  // A file of a process under /proc ("cmdline", "stat"): the machine's, like pids_of.
  bool read_proc(int pid, const char* name, std::string& out) const;
  bool exists(const char* path) const;
  bool is_dir(const char* path) const;
  int remove(const char* path);                // a file or an empty directory
  int mkdir(const char* path, unsigned mode);  // with missing parents; existing is fine
  int symlink(const char* target, const char* path);
  int chmod(const char* path, unsigned mode);
  int list_dir(const char* path, std::vector<std::string>& names) const;  // sorted, no . and ..
  // Writes a value into a /proc or /sys file that the kernel provides (no create, no rename).
  int write_sys(const char* path, std::string_view value);
  int mknod(const char* path, unsigned mode, unsigned major, unsigned minor);
  int mount(const char* source, const char* target, const char* fstype, unsigned long flags,
            const char* data);
  int umount(const char* target);

  // --- Processes.
  std::vector<int> pids_of(const char* name);  // running processes of that command name
  int kill(int pid, int sig);
  // Runs fn(ctx) in a process of its own that nobody waits for: the real backend forks twice,
  // so that init reaps it and the caller collects no zombie; the recording backend runs it
  // here, to completion, before it returns. detach writes no trace line: the caller traces what
  // it hands over. 0, or -1 when no process could be made and fn ran here instead.
  int detach(void (*fn)(void*), void* ctx);

  // --- Time.
  void sleep_ms(unsigned ms);
  uint64_t now_ms();  // monotonic milliseconds
  // Seconds since the epoch by the system clock, which reads 1970 and on until something sets
  // it (a board without a battery-backed clock boots there).
  int64_t time_of_day();

  // --- Interfaces (addresses are dotted quads, MACs six bytes).
  int if_set_flags(const char* ifname, unsigned flags);
  int if_get_flags(const char* ifname, unsigned* flags);
  int if_set_addr(const char* ifname, const char* addr);
  int if_set_netmask(const char* ifname, const char* mask);
  int if_get_addr(const char* ifname, std::string& addr);
  int if_get_netmask(const char* ifname, std::string& mask);
  int if_get_mac(const char* ifname, unsigned char mac[6]);
  int if_set_mac(const char* ifname, const unsigned char mac[6]);
  bool if_exists(const char* ifname);
  std::vector<std::string> if_list();  // names of all interfaces, sorted
  // The index of an interface in this process's network namespace (the kernel's requests that
  // name an interface take it); 0 when there is no such interface.
  int if_index(const char* ifname);

  // --- Bridges (as brctl does them).
  int br_add_bridge(const char* br);
  int br_del_bridge(const char* br);
  int br_add_if(const char* br, const char* port);
  int br_del_if(const char* br, const char* port);
  std::vector<std::string> br_ports(const char* br);  // sorted; empty when not a bridge

  // --- Radios.
  // A dump of an nl80211 command (platform/wireless/nl80211.h), for the interface of that index
  // when ifindex > 0, with the attribute stream attrs added to the request: 0 and the attribute
  // stream of every answer, or -1 when the kernel refused the request or could not be asked.
  int nl80211_dump(int cmd, int ifindex, std::vector<std::string>& messages,
                   std::string_view attrs = {});
  // The legacy driver's private request op on the interface, with data (len bytes) for its
  // answer: the number of bytes it answered (at most len), or -1.
  int do80211priv(const char* ifname, int op, void* data, size_t len);

  // --- System log. prio is a syslog priority (LOG_INFO, LOG_DEBUG ...).
  void syslog(int prio, const char* tag, std::string_view msg);

  // --- The board.
  virtual const board_profile& board() const = 0;

  // --- Trace: one line of words, quoted where needed. Backends and the platform layer call it.
  void trace(std::initializer_list<std::string_view> words);
  void trace_line(std::string_view line);

  // The sandbox root ("" for /) and the router path placed under it.
  const std::string& root() const { return root_; }
  std::string host_path(const char* path) const;

  virtual bool dry_run() const = 0;

  // Sends the trace to a file (appended) or, for "-", to standard error.
  void open_trace(const char* target);

 protected:
  // A file by its path on this machine, not placed under the root.
  bool read_host_file(const char* host, std::string& out) const;
  friend World* make_from_environment();

  virtual int do_run(const char* const* argv, const exec_opts& o, int* pid) = 0;
  virtual int do_capture(const char* const* argv, std::string& out) = 0;
  virtual int do_write_sys(const char* path, std::string_view value) = 0;
  virtual int do_write_fifo(const char* path, std::string_view data) = 0;
  virtual int do_mknod(const char* path, unsigned mode, unsigned major, unsigned minor) = 0;
  virtual int do_mount(const char* source, const char* target, const char* fstype,
                       unsigned long flags, const char* data) = 0;
  virtual int do_umount(const char* target) = 0;
  virtual std::vector<int> do_pids_of(const char* name) = 0;
  virtual int do_kill(int pid, int sig) = 0;
  virtual int do_detach(void (*fn)(void*), void* ctx) = 0;
  virtual void do_sleep_ms(unsigned ms) = 0;
  virtual uint64_t do_now_ms() = 0;
  virtual int64_t do_time_of_day() = 0;
  virtual int do_if_set_flags(const char* ifname, unsigned flags) = 0;
  virtual int do_if_get_flags(const char* ifname, unsigned* flags) = 0;
  virtual int do_if_set_addr(const char* ifname, const char* addr, bool netmask) = 0;
  virtual int do_if_get_addr(const char* ifname, std::string& addr, bool netmask) = 0;
  virtual int do_if_get_mac(const char* ifname, unsigned char mac[6]) = 0;
  virtual int do_if_set_mac(const char* ifname, const unsigned char mac[6]) = 0;
  virtual std::vector<std::string> do_if_list() = 0;
  virtual int do_if_index(const char* ifname) = 0;
  virtual int do_br(int op, const char* br, const char* port) = 0;  // op: see br_op
  virtual std::vector<std::string> do_br_ports(const char* br) = 0;
  virtual void do_syslog(int prio, const char* tag, std::string_view msg) = 0;
  virtual int do_nl80211_dump(int cmd, int ifindex, std::string_view attrs,
                              std::vector<std::string>& messages) = 0;
  virtual int do_80211priv(const char* ifname, int op, void* data, size_t len) = 0;

  template <class F>
  int with_host_program(const char* const* argv, F&& f);
  // Traces an effect once it is done, with the word "failed" at the end when rc is not 0;
  // returns rc, errno as the effect left it.
  int traced(int rc, std::initializer_list<std::string_view> words);

  enum br_op { BR_ADD_BRIDGE, BR_DEL_BRIDGE, BR_ADD_IF, BR_DEL_IF };

  std::string root_;
  int trace_fd_ = -1;                               // SERVICE_TRACE, -1 when off
  std::vector<std::string>* trace_sink_ = nullptr;  // in-memory copy (recording backend)
};

// The world of this process: created on first use from SERVICE_DRYRUN, SERVICE_ROOT and
// SERVICE_TRACE. Tests install their own with set_world.
World& get();
void set_world(World* w);  // w stays owned by the caller; nullptr returns to the default

// Creates the backend the environment asks for; nullptr and a message when it cannot.
World* make_from_environment();
World* make_real();

}  // namespace world
