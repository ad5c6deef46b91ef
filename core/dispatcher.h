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
