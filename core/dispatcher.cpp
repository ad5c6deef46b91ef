/*
 * Turns a command line into one operation on a table row, or stops the whole table for shutdown. A
 * requested start first passes a check of configuration, process and force flag; stop, restart and
 * main call the row's functions directly. The by-name helpers serve calls between operations and
 * look in the registry rather than in a table passed to them. Placeholders reached on the way set
 * a process-wide flag, which becomes the exit status after start, stop, restart and shutdown.
 */
#include "core/dispatcher.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/not_built.h"
#include "core/nvram.h"
#include "core/utils.h"

bool force_flag = false;

namespace {

void append_format(std::string& out, const char* fmt, const char* a, const char* b) {
  char line[256];
  snprintf(line, sizeof line, fmt, a, b);
  out += line;
}

// A row without deps starts unconditionally. Otherwise changed values, or a missing snapshot, are
// enough to start it. With unchanged values, a row with proc starts if its process is gone; if the
// process runs, or the row has no proc, only -f starts it.
void start_decision(const service_entry& s) {
  if (s.deps == nullptr) {
    s.start();
    return;
  }
  const char* deps = s.deps();
  km_debug(2, "%s_deps exists, check nvram params %s\n", s.name, deps);
  bool run;
  // This call also records the current values when they differ, so asking twice would give a
  // different answer. It must stay the single test before the start.
  if (nvram_states(deps) != 0) {
    run = true;
  } else if (s.proc != nullptr) {
    km_debug(2, "%s_proc exists, check process\n", s.name);
    if (pidof(s.proc()) == -1) {
      km_debug(2, "process died or is not existing, trigger restart\n");
      run = true;
    } else {
      run = force_flag;
    }
  } else {
    run = force_flag;
  }
  if (!run) return;
  s.start();
  // The state in force when the service started becomes the recorded one.
  nvram_states(deps);
}

int finish() { return not_built_reached() ? 1 : 0; }

int not_found(const char* method, const char* name) {
  km_debug(2, "function %s_%s not found\n", method, name);
  return -1;
}

// Stopped last, in this order, because the rest depends on them.
constexpr const char* shutdown_tail[] = {"wan",      "vlantagging", "bridgesif",
                                         "bridging", "syslog",      "lan"};

// The table order decides the first pass, which skips the tail names; the second pass follows the
// tail's own order, wherever those rows stand in the table.
int shutdown_walk(std::span<const service_entry> table) {
  for (const service_entry& s : table) {
    bool in_tail = false;
    for (const char* t : shutdown_tail)
      if (strcmp(s.name, t) == 0) in_tail = true;
    if (!in_tail && s.stop != nullptr) s.stop();
  }
  for (const char* t : shutdown_tail) {
    const service_entry* s = find_service(table, t);
    if (s != nullptr && s->stop != nullptr) s->stop();
  }
  return finish();
}

}  // namespace

const service_entry* find_service(std::span<const service_entry> table, const char* name) {
  for (const service_entry& s : table)
    if (strcmp(s.name, name) == 0) return &s;
  return nullptr;
}

int service_start(const char* name) {
  const service_entry* s = find_service(registry(), name);
  if (s == nullptr || s->start == nullptr) return -1;
  s->start();
  return 0;
}

int service_stop(const char* name) {
  const service_entry* s = find_service(registry(), name);
  if (s == nullptr || s->stop == nullptr) return -1;
  s->stop();
  return 0;
}

int service_restart(const char* name) {
  const service_entry* s = find_service(registry(), name);
  if (s == nullptr) return -1;
  if (s->restart != nullptr) {
    s->restart();
    return 0;
  }
  // Both halves are checked before either runs, so a row that cannot start again is not left
  // stopped.
  if (s->start == nullptr || s->stop == nullptr) return -1;
  s->stop();
  s->start();
  return 0;
}

std::string usage_text(std::span<const service_entry> table, const char* progname) {
  std::string out = progname;
  out += " servicename start|stop|restart|shutdown|main args... [-f]\n";
  out +=
      "commands:\n"
      "start    : starts a registered service\n"
      "stop     : stops a registered service\n"
      "restart  : restarts a registered service\n"
      "shutdown : shutdown all service\n\n"
      "options:\n"
      "-f : force start of service, no matter if neccessary\n"
      "List of services:\n";
  auto line = [&out](const char* name, const char* text) {
    size_t len = strlen(name);
    // With tab stops every 8 columns the text begins at column 32 for names up to 23 characters: a
    // 5-character name ends at column 13 and three tabs lead to 16, 24 and 32.
    const char* fmt = len >= 16 ? "\t%s\t%s\n" : len >= 8 ? "\t%s\t\t%s\n" : "\t%s\t\t\t%s\n";
    append_format(out, fmt, name, text);
  };
  for (const service_entry& s : table) {
    if (s.start == nullptr && s.stop == nullptr) continue;
    char text[128] = "";
    if (s.start) strcat(text, "[start] ");
    if (s.stop) strcat(text, "[stop] ");
    if (s.start && s.stop)
      strcat(text, s.restart ? "[restart] (native) " : "[restart] (emulated) ");
    else if (s.restart)
      strcat(text, "[restart] (native) ");
    line(s.name, text);
  }
  out += "\nList of main routines:\n";
  for (const service_entry& s : table)
    if (s.main) line(s.name, "[main]");
  return out;
}

int dispatch(std::span<const service_entry> table, int argc, char** argv) {
  airbag_init();
  if (argc < 2 || (argc == 2 && strcmp(argv[1], "shutdown") != 0)) {
    std::string u = usage_text(table, argv[0]);
    fwrite(u.data(), 1, u.size(), stdout);
    return -1;
  }
  const char* name = argv[1];
  km_debug(2, "call service for %s\n", name);
  if (argc > 3 && strcmp(argv[3], "-f") == 0) force_flag = true;
  airbag_setpostinfo(name);

  // Handled before argv[2] is read, because shutdown may come with no method; beyond this point
  // argc is at least 3.
  if (strcmp(name, "shutdown") == 0) return shutdown_walk(table);

  const char* method = argv[2];
  const service_entry* s = find_service(table, name);
  if (s == nullptr) {
    km_debug(2, "function %s_%s not found\n", method, name);
    fprintf(stderr, "method %s not found\n", name);
    return -1;
  }
  if (strcmp(method, "start") == 0 && s->start) {
    km_debug(2, "call start for %s\n", name);
    start_decision(*s);
    return finish();
  }
  if (strcmp(method, "stop") == 0 && s->stop) {
    km_debug(2, "call stop for %s\n", name);
    s->stop();
    return finish();
  }
  if (strcmp(method, "restart") == 0 && ((s->start && s->stop) || s->restart)) {
    km_debug(2, "call restart for %s\n", name);
    if (s->restart) {
      s->restart();
    } else {
      s->stop();
      s->start();
    }
    return finish();
  }
  if (strcmp(method, "main") == 0 && s->main) {
    km_debug(2, "call main for %s\n", name);
    // main sees its service name as argv[0], then the arguments behind the method.
    std::vector<char*> args;
    args.reserve(static_cast<size_t>(argc));
    args.push_back(const_cast<char*>(s->name));
    for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    // For "service dhcpc main a b" argc is 5, and main receives 3 arguments: dhcpc, a and b. A -f
    // behind main stays among them.
    return s->main(argc - 2, args.data());
  }
  return not_found(method, name);
}
