// Stopping and reloading a daemon by its process name.
#pragma once

#include <string>
#include <vector>

// Stops every process of that name: SIGTERM, up to 2 s for it to go, then SIGKILL.
// 1 when one was running (it is gone now), 0 when none was.
int stop_process(const char* name, const char* desc);

// Sends SIGHUP to the process of that name so that it reads its configuration again.
// 0 when the signal went out, -1 when none runs (callers then do a full start).
int reload_process(const char* name);

// The command line of a process, word by word; empty when it is gone.
std::vector<std::string> process_cmdline(int pid);

// The process a pid file names, when it is still the daemon that wrote it: a running process
// of that name whose command line ours() accepts (any, when ours is nullptr). Only the first
// line of the file counts (pppd puts its interface on the second). 0 when there is none.
using cmdline_check = bool (*)(const std::vector<std::string>& argv, const char* pidfile);
int pidfile_process(const char* pidfile, const char* name, cmdline_check ours = nullptr);

// Stops that process as stop_process does (SIGTERM, the grace period, SIGKILL) and nothing
// else of the same name; a pid file that names nothing of ours any more is removed.
// 1 when one was running, 0 when none was.
int stop_pidfile_process(const char* pidfile, const char* name, const char* desc,
                         cmdline_check ours = nullptr);

// The running processes of that name whose command line ours() accepts.
std::vector<int> matching_processes(const char* name, cmdline_check ours);
// Stops all of them as stop_process does, and nothing else of the same name. 1 when one ran.
int stop_matching_processes(const char* name, const char* desc, cmdline_check ours);
