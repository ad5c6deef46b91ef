// Processes by name and the kernel's /proc and /sys files (platform/utils/procs.cpp).
#pragma once

int pidof(const char* name);  // a pid, or -1 when none of that name runs (zombies do not count)
int killall(const char* name, int sig);  // 0 when at least one process was signalled

int writeproc(const char* path, const char* value);
int writeprocsys(const char* name, const char* value);     // under /proc/sys/
int writeprocsysnet(const char* name, const char* value);  // under /proc/sys/net/
