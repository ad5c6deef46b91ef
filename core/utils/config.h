// Configuration files the owner replaces (platform/utils/config.cpp).
#pragma once

#include <string>

// The file a daemon is started with: the owner's own file when one is stored on the flash
// ("/jffs/etc/<service>/<file>", or "/jffs/etc/<file>" when service is null or empty), else
// the generated one, "/tmp/<file>". The owner's file is only read by this program, never
// written: generated files always go to their fixed "/tmp" path.
std::string getdefaultconfig(const char* service, const char* file);
