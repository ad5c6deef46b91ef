// The board: its profile (code, name, flash partitions), radios, LEDs, GPIO pins and the
// numbering of its switch ports.
#include "platform/board/board.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/utils/board.h"
#include "platform/world/world.h"

namespace {

std::string gpio_dir(int pin) { return "/sys/class/gpio/gpio" + std::to_string(pin); }

// The kernel creates the pin's directory when the pin is exported.
bool gpio_export(int pin) {
  world::World& w = world::get();
  std::string dir = gpio_dir(pin);
  if (w.exists(dir.c_str())) return true;
  w.write_sys("/sys/class/gpio/export", std::to_string(pin));
  return w.exists(dir.c_str());
}

}  // namespace

namespace world {

board_profile default_board() {
  // The virtual IXP4xx board that the test harness and the dry run stand for.
  return {0,
          "Virtual IXP4xx",
          {"RedBoot", "linux", "rootfs", "nvram", "config", "jffs2", "FIS directory"}};
}

}  // namespace world

int getRouterBrand() { return world::get().board().brand; }

bool iscpe() { return world::get().board().cpe; }

// The board has one radio card, so the answer is the board's whatever interface asks.
bool isEMP(const char*) { return world::get().board().emp_radio; }

// getdevicecount: the radios are the wireless library's (platform/wireless/wifi.cpp).

void led_control(int led, int action) {
  char path[64];
  snprintf(path, sizeof path, "/sys/class/leds/generic_%d/brightness", led);
  world::get().write_sys(path, action ? "1" : "0");
}

// The IXP4xx boards wire the switch ports in the order the settings number them.
int getPortMapping(int port) { return port; }

int getMTD(const char* name) {
  if (name == nullptr) return -1;
  const std::vector<std::string>& parts = world::get().board().mtd;
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i] == name) return static_cast<int>(i);
  return -1;
}

int get_gpio(int pin) {
  if (pin < 0 || !gpio_export(pin)) return -1;
  std::string v;
  if (!world::get().read_file((gpio_dir(pin) + "/value").c_str(), v)) return -1;
  char* end = nullptr;
  long n = strtol(v.c_str(), &end, 10);
  if (end == v.c_str() || n < 0 || n > 255) return -1;
  return static_cast<int>(n);
}

int set_gpio(int pin, int value) {
  if (pin < 0 || !gpio_export(pin)) return -1;
  world::World& w = world::get();
  std::string dir = gpio_dir(pin);
  std::string direction;
  w.read_file((dir + "/direction").c_str(), direction);
  // "high" and "low" make an input an output with that level at once, without a glitch.
  if (direction.compare(0, 3, "out") != 0)
    return w.write_sys((dir + "/direction").c_str(), value ? "high" : "low");
  return w.write_sys((dir + "/value").c_str(), value ? "1" : "0");
}
