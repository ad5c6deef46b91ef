// Helpers the files of system/ share.
#pragma once

#include <string>

// The board's name (devinit.cpp): KM_BOARD, or the board profile's own when KM_BOARD is empty or
// holds more than one line (that refusal logged under tag).
std::string board_name(const char* tag);

// A number for the kernel (an int there) from the settings (tuning.cpp); -1 when the key is not
// given or holds no such number (logged): such a value is never handed to the kernel.
long long kernel_number(const char* tag, const char* key);
