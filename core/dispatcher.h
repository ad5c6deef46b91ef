// The command dispatcher: service <name> start|stop|restart|main args... [-f], or shutdown.
#pragma once

#include <span>
#include <string>

#include "core/registry.h"

// Set by -f directly behind the method; lives for the invocation.
extern bool force_flag;

// Dispatches one request over a table. Returns the exit status: 0 after start, stop, restart or
// shutdown (1 when an operation that is not built yet was reached), main's result for main,
// -1 after the usage text and when the service or its method is not found.
int dispatch(std::span<const service_entry> table, int argc, char** argv);

// The usage text, with the program's invocation name.
std::string usage_text(std::span<const service_entry> table, const char* progname);

// The first row of that name, or nullptr.
const service_entry* find_service(std::span<const service_entry> table, const char* name);

// A row's operation run by name from inside a request, as one operation calls another: no
// dependency or process check, no force flag, no recorded state. restart is the row's native
// restart, else its stop and then its start. 0 when the registry row has the operation, -1
// when it does not (nothing runs then).
int service_start(const char* name);
int service_stop(const char* name);
int service_restart(const char* name);
