// Configuration files the owner replaces: a file on the flash stands in for a generated one.
#include "core/utils/config.h"

#include <string>

#include "platform/world/world.h"

std::string getdefaultconfig(const char* service, const char* file) {
  std::string own = "/jffs/etc/";
  if (service != nullptr && *service != '\0') own += std::string(service) + "/";
  own += file;
  world::World& w = world::get();
  if (w.exists(own.c_str()) && !w.is_dir(own.c_str())) return own;
  return std::string("/tmp/") + file;
}
