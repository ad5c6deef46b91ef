// Helpers the daemons' own files and their tests share.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace daemons {

// One time field of a cron line (minutes, hours, days of the week): digits, names and the
// marks "*,-/" only. Anything else (a blank above all) would shift the fields of the line and
// could make the command or its user whatever the value says.
bool cron_field(std::string_view value);

// The minute of the hour at which the hourly hotspot check runs: three minutes after now.
int alive_minute(time_t now);

// A query value of a URL: letters, digits and "-._~" as they are, every other byte as %XX.
std::string url_encoded(std::string_view value);

}  // namespace daemons
