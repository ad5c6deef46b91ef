// The router's time zone, as the daemons that write time stamps need it applied first.
#pragma once

// Applies the time zone of the settings (time_zone, a POSIX time-zone string such as
// "CET-1CEST,M3.5.0,M10.5.0/3") to this process and to the programs it starts, and writes it
// to /tmp/TZ for the others. Unset: the system's own zone (UTC) stays.
void update_timezone();
