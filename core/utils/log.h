// Logging (platform/utils/log.cpp): the system log, the debug channels, the boot's progress lines.
#pragma once

// Informational line under the tag (system log, facility daemon).
void km_loginfo(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Debug line on a channel: always in the trace, in the system log when console_debug is 1.
void km_debug(int channel, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// "<service> successfully started" when result is 0, "<service> failed to start" otherwise.
void km_logstart(const char* service, int result);
// Writes to standard error, as the early boot's progress lines do.
void km_console(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
