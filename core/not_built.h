// The single placeholder for operations that are not built yet: it says so on standard error
// and in the log, and makes the request's exit status 1.
#pragma once

int not_built(const char* service, const char* operation);  // returns 1
bool not_built_reached();  // true once a placeholder ran in this process
void not_built_reset();    // forgets that, for tests that run several requests in one process
