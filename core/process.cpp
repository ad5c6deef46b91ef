// Stop and reload helpers shared by most daemon services.
#include "core/process.h"

#include <signal.h>

#include "core/nvram.h"
#include "core/utils.h"
#include "platform/world/world.h"

namespace {

constexpr int kTermPolls = 20;  // 20 sleeps of 100 ms: the grace period a daemon gets
constexpr unsigned kPollMs = 100;
// After SIGKILL the kernel still has to tear the process down; a start that follows must not
// find the old one, so look a few more times, leaving as soon as it is gone.
constexpr int kKillPolls = 5;

bool running(const char* name) { return pidof(name) > 0; }

}  // namespace

int stop_process(const char* name, const char* desc) {
  if (nvram_matchi("console_debug", 1)) km_loginfo(name, "%s trying to stop", desc);
  if (!running(name)) return 0;
  killall(name, SIGTERM);
  world::World& w = world::get();
  bool alive = running(name);
  for (int i = 0; alive && i < kTermPolls; ++i) {
    w.sleep_ms(kPollMs);
    alive = running(name);
  }
  if (alive) {
    km_loginfo(name, "%s hanging, send SIGKILL", desc);
    killall(name, SIGKILL);
    for (int i = 0; i < kKillPolls && running(name); ++i) w.sleep_ms(kPollMs);
  }
  km_loginfo(name, "%s successfully stopped", desc);
  return 1;
}

int reload_process(const char* name) {
  int pid = pidof(name);
  if (pid <= 0) return -1;
  world::get().kill(pid, SIGHUP);
  km_loginfo(name, "config reloaded");
  return 0;
}
