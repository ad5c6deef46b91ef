// Start-up and shut-down helpers.
#pragma once

// Announces a step of the start-up or shut-down sequence: the crash reporter names it if the
// program dies in it, and the trace shows it as "step NAME".
void boot_step(const char* name);
