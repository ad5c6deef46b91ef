// User hook scripts: executable files in well-known directories, and script text kept in
// configuration keys, run at fixed points of the system's life.
#pragma once

// Runs the scripts of one directory whose names match the pattern, in name order, each waited
// for with its output discarded. "S**" and "K**" select start and kill scripts ("S", two
// characters from "S" and the digits, then a name) that have the owner-execute bit; any other
// pattern is a name suffix (".startup", ".wanup", ...). A missing directory is no error.
void run_script_dir(const char* dir, const char* pattern);

// run_script_dir on /etc/config, /jffs/etc/config, /mmc/etc/config, /tmp/etc/config,
// /usr/local/etc/config, /sd/etc/config and /opt/etc/init.d, in that order.
void run_hook_scripts(const char* pattern);

// Writes the script text of a configuration key to /tmp/.<key> (mode 0700), with a
// "#!/bin/sh" line when the text has no interpreter line and without carriage returns.
// An empty key leaves the file alone.
void write_custom_script(const char* key);

// The firewall's hook point: ".firewall" scripts, then the rc_firewall key's script.
void rc_firewall();
