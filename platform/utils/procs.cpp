// Processes by name, and the files under /proc and /sys.
#include "core/utils/procs.h"

#include <string>

#include "platform/world/world.h"

// Finds and signals processes by name through the world, and writes values to kernel files, with
// the /proc/sys helpers only adding their prefix before writeproc.
int pidof(const char* name) {
  if (name == nullptr || *name == '\0') return -1;
  std::vector<int> pids = world::get().pids_of(name);
  return pids.empty() ? -1 : pids.front();
}

int killall(const char* name, int sig) {
  if (name == nullptr || *name == '\0') return -1;
  world::World& w = world::get();
  // Stays -1 when no process matches or every kill fails; one delivered signal is enough for 0.
  int rc = -1;
  for (int pid : w.pids_of(name))
    if (w.kill(pid, sig) == 0) rc = 0;
  return rc;
}
int writeproc(const char* path, const char* value) {
  return world::get().write_sys(path, value ? value : "");
}

int writeprocsys(const char* name, const char* value) {
  std::string p = std::string("/proc/sys/") + name;
  return writeproc(p.c_str(), value);
}

int writeprocsysnet(const char* name, const char* value) {
  std::string p = std::string("/proc/sys/net/") + name;
  return writeproc(p.c_str(), value);
}
