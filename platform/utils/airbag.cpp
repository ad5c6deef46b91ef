// Crash reports. When the program dies of a fault, the console and the system log learn which
// step of which service it was in; then the process dies of the same signal, so a parent (init,
// a hotplug script) sees the real cause. The handler runs in a dying process: it uses nothing
// but write(2), sendto(2) and a few other async-signal-safe calls, no allocation, no World.
#include "core/utils/airbag.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kStepMax = 64;
char g_step[kStepMax];

struct sockaddr_un g_log_addr;
socklen_t g_log_len = 0;
bool g_installed = false;

// The handler must run when the fault is a stack overflow, so it gets a stack of its own. A
// fixed size: SIGSTKSZ is no constant in current glibc.
alignas(16) char g_altstack[64 * 1024];

struct signal_name {
  int sig;
  const char* name;
};
const signal_name kSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"}, {SIGSYS, "SIGSYS"},
};

size_t put_str(char* buf, size_t at, size_t cap, const char* s, size_t max = ~size_t{0}) {
  for (size_t i = 0; i < max && s[i] != '\0' && at < cap; ++i) buf[at++] = s[i];
  return at;
}

size_t put_num(char* buf, size_t at, size_t cap, int n) {
  char digits[12];
  size_t k = 0;
  unsigned v = n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
  do {
    digits[k++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && k < sizeof digits);
  if (n < 0 && at < cap) buf[at++] = '-';
  while (k > 0 && at < cap) buf[at++] = digits[--k];
  return at;
}

void on_crash(int sig) {
  const char* name = "?";
  for (const signal_name& s : kSignals)
    if (s.sig == sig) name = s.name;

  // "<PRI>" stays in front for the log and is skipped on the console.
  char msg[192];
  const size_t cap = sizeof msg - 1;  // room for the console's newline
  size_t n = put_num(msg, put_str(msg, 0, cap, "<"), cap, LOG_DAEMON | LOG_CRIT);
  n = put_str(msg, n, cap, ">");
  const size_t text = n;
  n = put_str(msg, n, cap, "service: crashed with signal ");
  n = put_num(msg, n, cap, sig);
  n = put_str(msg, n, cap, " (");
  n = put_str(msg, n, cap, name);
  n = put_str(msg, n, cap, ") in step ");
  n = put_str(msg, n, cap, g_step[0] != '\0' ? g_step : "(none)", kStepMax);

  // socket() and sendto() are safe here; making the socket only now keeps a request that
  // never crashes from paying for it.
  if (g_log_len != 0) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      sendto(fd, msg, n, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&g_log_addr), g_log_len);
      close(fd);
    }
  }
  msg[n++] = '\n';
  ssize_t w = write(2, msg + text, n - text);
  (void)w;

  // SA_RESETHAND has put the default action back: unblocking and raising ends the process
  // with this signal. A fault that raise cannot repeat comes back when we return.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

}  // namespace

void airbag_init() {
  if (g_installed) return;
  g_installed = true;

  // The log address is worked out now; the handler sends to it by address, so a log daemon
  // that starts after us still gets the report.
  const char* root = getenv("SERVICE_ROOT");
  if (root == nullptr) root = "";
  size_t rlen = strlen(root);
  while (rlen > 0 && root[rlen - 1] == '/') --rlen;
  static const char kLog[] = "/dev/log";
  if (rlen + sizeof kLog <= sizeof g_log_addr.sun_path) {
    memset(&g_log_addr, 0, sizeof g_log_addr);
    g_log_addr.sun_family = AF_UNIX;
    memcpy(g_log_addr.sun_path, root, rlen);
    memcpy(g_log_addr.sun_path + rlen, kLog, sizeof kLog);
    g_log_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + rlen + sizeof kLog);
  }

  stack_t ss;
  memset(&ss, 0, sizeof ss);
  ss.ss_sp = g_altstack;
  ss.ss_size = sizeof g_altstack;
  sigaltstack(&ss, nullptr);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_crash;
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (const signal_name& s : kSignals) sigaction(s.sig, &sa, nullptr);
}

void airbag_setpostinfo(const char* step) {
  if (step == nullptr) step = "";
  size_t n = strnlen(step, kStepMax - 1);
  // The first byte goes last, behind fences, so that a crash in the middle of the copy still
  // finds a terminated string.
  g_step[0] = '\0';
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (n > 1) memcpy(g_step + 1, step + 1, n - 1);
  g_step[n] = '\0';
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_step[0] = step[0];
}
