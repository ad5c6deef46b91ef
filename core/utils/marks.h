// Packet marks (platform/utils/marks.cpp).
#pragma once

#include <cstddef>

// Packet mark text "0xVALUE/0xMASK" (for --set-mark and --mark) for a service that owns a
// range of the mark: "FORWARD", "HOTSPOT", "QOS". nullptr (and buf "") for an unknown service
// or a number outside the service's range.
const char* get_NFServiceMark(char* buf, size_t size, const char* service, long mark);
