// The recording backend: files under the sandbox root are real, everything else is a scripted
// state. Unit tests create one, script it, install it with world::set_world and read its trace.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/world/world.h"

namespace world {

class RecordingWorld : public World {
 public:
  // root: the sandbox directory (must not be "/"); trace lines are kept in memory as well.
  explicit RecordingWorld(std::string root);

  // A scripted process. It exits when it gets SIGKILL, or SIGTERM unless ignores_term; an exit
  // on SIGTERM happens term_delay_ms after the signal on the virtual clock.
  struct process {
    int pid = 0;
    std::string name;
    bool ignores_term = false;
    unsigned term_delay_ms = 0;
    bool zombie = false;  // listed in the process table but no longer running
    bool alive = true;
    uint64_t exit_at = 0;      // virtual time of a pending exit, 0 when none
    std::vector<int> signals;  // every signal it received, in order
  };
  // Adds a running process and returns its pid.
  int add_process(const std::string& name, bool ignores_term = false, unsigned term_delay_ms = 0);
  process* find_process(int pid);
  process* find_process(const std::string& name);

  // What a command answers. The rule whose words are a prefix of the command's argv wins
  // (the longest such rule); with none, status 0 and no output. Shell lines are matched as the
  // three words "/bin/sh" "-c" LINE.
  void on_command(std::vector<std::string> prefix, int status, std::string output = {});
  // Every command run, as its words.
  std::vector<std::vector<std::string>> commands;
  // Interfaces that appear when a command whose words begin with prefix runs and succeeds (a
  // driver that makes its ports when it loads).
  void on_command_adds(std::vector<std::string> prefix, std::vector<std::string> ifnames);

  // A scripted interface.
  struct iface {
    unsigned flags = 0;
    std::string addr, netmask;
    unsigned char mac[6] = {};
    bool bridge = false;
    std::string master;  // bridge this port belongs to
    int index = 0;       // its interface index; 0 has none (if_index fails)
  };
  std::map<std::string, iface> ifaces;
  // A new interface takes the next index (lo is 1); a test may set another.
  iface& add_iface(const std::string& name, const char* mac = nullptr);

  std::vector<std::string> lines;  // the trace of this world
  std::vector<std::string> log;    // system log lines: "<prio> <tag>: <msg>"
  uint64_t clock_ms = 0;           // the virtual clock
  // The system clock at virtual time 0, in seconds since the epoch; it runs with clock_ms. 0 is
  // a clock nobody has set.
  int64_t time_of_day_at_start = 0;
  // Called after every sleep, once the clock has moved: a test changes the world there while a
  // loop under test waits (a pin that changes, a file that appears).
  void (*on_sleep)(RecordingWorld& w, void* ctx) = nullptr;
  void* on_sleep_ctx = nullptr;
  std::vector<std::string> mounts;  // "fstype source target" of every mount in force
  // Scripted outcomes of the coming mounts, in order: 0 succeeds, an errno value (EINVAL,
  // EBUSY ...) fails with that errno and mounts nothing. With none left, mounts succeed.
  std::deque<int> mount_results;
  board_profile board_;

  // Radios. What an nl80211 dump of a command answers, whatever the interface index: the
  // attribute stream of each message (built with the writer of platform/wireless/nl80211.h). A
  // command with nothing scripted answers no message; one in nl80211_errors fails with that
  // errno. Every dump asked for is kept, with the attributes its request carried.
  std::map<int, std::vector<std::string>> nl80211_answers;
  std::map<int, int> nl80211_errors;
  struct nl80211_request {
    int cmd;
    int ifindex;
    std::string attrs;  // besides the interface index
    bool operator==(const nl80211_request&) const = default;
  };
  std::vector<nl80211_request> nl80211_requests;
  // The legacy driver's answer to a private request, by interface (cut to the caller's buffer);
  // an interface with none fails the request.
  std::map<std::string, std::string> priv80211_answers;

  const board_profile& board() const override { return board_; }
  bool dry_run() const override { return true; }

  // Trace lines that start with the given words (e.g. "exec insmod").
  std::vector<std::string> trace_of(std::string_view prefix) const;

 protected:
  int do_run(const char* const* argv, const exec_opts& o, int* pid) override;
  int do_capture(const char* const* argv, std::string& out) override;
  int do_write_sys(const char* path, std::string_view value) override;
  // A scripted file stands for the pipe: the data is appended to it; a missing one fails.
  int do_write_fifo(const char* path, std::string_view data) override;
  int do_mknod(const char* path, unsigned mode, unsigned major, unsigned minor) override;
  int do_mount(const char* source, const char* target, const char* fstype, unsigned long flags,
               const char* data) override;
  int do_umount(const char* target) override;
  std::vector<int> do_pids_of(const char* name) override;
  int do_kill(int pid, int sig) override;
  int do_detach(void (*fn)(void*), void* ctx) override;
  void do_sleep_ms(unsigned ms) override;
  uint64_t do_now_ms() override;
  int64_t do_time_of_day() override;
  int do_if_set_flags(const char* ifname, unsigned flags) override;
  int do_if_get_flags(const char* ifname, unsigned* flags) override;
  int do_if_set_addr(const char* ifname, const char* addr, bool netmask) override;
  int do_if_get_addr(const char* ifname, std::string& addr, bool netmask) override;
  int do_if_get_mac(const char* ifname, unsigned char mac[6]) override;
  int do_if_set_mac(const char* ifname, const unsigned char mac[6]) override;
  std::vector<std::string> do_if_list() override;
  int do_if_index(const char* ifname) override;
  int do_br(int op, const char* br, const char* port) override;
  std::vector<std::string> do_br_ports(const char* br) override;
  void do_syslog(int prio, const char* tag, std::string_view msg) override;
  int do_nl80211_dump(int cmd, int ifindex, std::string_view attrs,
                      std::vector<std::string>& messages) override;
  int do_80211priv(const char* ifname, int op, void* data, size_t len) override;

 private:
  struct rule {
    std::vector<std::string> prefix;
    int status;
    std::string output;
  };
  const rule* match(const char* const* argv) const;
  void settle();  // applies pending exits whose time has come
  std::vector<rule> rules_;
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> adds_;
  std::deque<process> procs_;  // stable addresses for find_process
  int next_pid_ = 1000;
  int next_ifindex_ = 1;
};

}  // namespace world
