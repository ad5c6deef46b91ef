// The service registry: the compiled-in table of named services and their operations.
#pragma once

#include <span>

struct service_entry {
  const char* name;
  void (*start)();
  const char* (*deps)();  // space-separated settings keys the running service reflects
  const char* (*proc)();  // name of the service's main process, as pidof looks it up
  void (*stop)();
  int (*main)(int argc, char** argv);
  void (*restart)();
};

// All rows, in table order: the first matching row wins and shutdown walks them in this order.
std::span<const service_entry> registry();
