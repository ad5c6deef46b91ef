// Crash reports (platform/utils/airbag.cpp).
#pragma once

// Installs the handlers that report the recorded step when the process crashes.
void airbag_init();
void airbag_setpostinfo(const char* step);
