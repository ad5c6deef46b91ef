// Stopping and reloading a daemon by its process name.
#pragma once

// Stops every process of that name: SIGTERM, up to 2 s for it to go, then SIGKILL.
// 1 when one was running (it is gone now), 0 when none was.
int stop_process(const char* name, const char* desc);

// Sends SIGHUP to the process of that name so that it reads its configuration again.
// 0 when the signal went out, -1 when none runs (callers then do a full start).
int reload_process(const char* name);
