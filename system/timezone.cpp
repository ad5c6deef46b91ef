#include "system/timezone.h"

#include <stdlib.h>
#include <time.h>

#include <string>

#include "core/conf.h"
#include "core/settings.h"

namespace {

// A POSIX time-zone string is letters, digits and the marks of its own syntax; anything else
// is no zone the C library could read, and a blank or a line break would split the file.
bool tz_string(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '-' || c == ',' || c == '.' || c == '/' || c == ':' || c == '<' || c == '>' ||
          c == '_'))
      return false;
  return true;
}

}  // namespace

void update_timezone() {
  std::string tz = setting_line("timezone", "time_zone");
  if (tz.empty()) return;
  if (!tz_string(tz)) {
    setting_refused("timezone", "time_zone", tz, "no POSIX time-zone string");
    return;
  }
  // The programs started from here on inherit it; those started by others read the file.
  setenv("TZ", tz.c_str(), 1);
  tzset();
  conf_file f("timezone");
  f.value("time_zone", "", tz);
  f.write("/tmp/TZ", 0644);
}
