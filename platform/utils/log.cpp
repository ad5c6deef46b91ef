// Logging: the system log, the debug channels and the progress lines of the early boot.
#include "core/utils/log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

#include "core/nvram.h"
#include "platform/utils/internal.h"
#include "platform/world/world.h"

using utils_internal::chop_newline;
using utils_internal::vformat;

// Formats each message with vformat, trims its line end and passes it to the world as a system log
// entry, a trace record or both. km_logstart builds on km_loginfo.
void km_loginfo(const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  chop_newline(msg);
  world::get().syslog(LOG_INFO, tag, msg);
}

void km_debug(int channel, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  chop_newline(msg);
  world::World& w = world::get();
  char ch[12];
  snprintf(ch, sizeof ch, "%d", channel);
  // Traced whatever the setting says; console_debug decides only about the system log.
  w.trace({"debug", ch, msg});
  if (nvram_matchi("console_debug", 1)) w.syslog(LOG_DEBUG, "service", msg);
}

void km_logstart(const char* service, int result) {
  if (result == 0)
    km_loginfo(service, "%s successfully started", service);
  else
    km_loginfo(service, "%s failed to start (%d)", service, result);
}

void km_console(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  // Printed before the trim, so stderr keeps the caller's line end and the trace does not.
  fputs(msg.c_str(), stderr);
  chop_newline(msg);
  world::get().trace({"console", msg});
}
