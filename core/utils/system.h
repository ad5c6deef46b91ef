// The running system (platform/utils/system.cpp): digests, interface counts, memory, forwarding,
// the clock, the processors online, the privilege to configure interfaces.
#pragma once

#include <cstddef>

// A digest of a text or of a file's contents: at most 40 characters, equal for equal input.
// out holds HASH_STRING_SIZE bytes. 0 on success; -1 (out "") when the file cannot be read.
constexpr size_t HASH_STRING_SIZE = 41;
int hash_string(const char* text, char* out);
int hash_file_string(const char* path, char* out);
int getifcount(const char* prefix);  // interfaces whose names begin with prefix
long long get_mem_free();            // bytes, from /proc/meminfo; 0 when unknown
long long get_mem_total();
int set_ip_forward(const char* value);  // "1": route IPv4 between interfaces
int set_system_clock(long seconds);     // seconds since the epoch; traced as "clock SECONDS"
// Whether this process may configure interfaces at all (a raw IPv4 socket opens).
bool raw_socket_available();
int cpu_online_count();  // processors online, from /sys/devices/system/cpu/online
