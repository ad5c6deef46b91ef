// The board (platform/board/board.cpp and answers.cpp): its code, radios, LEDs, flash partitions,
// GPIO pins, switch port numbering, and what it says to the settings defaults.
#pragma once

int getRouterBrand();  // the board code; platform/board/board.h names the ones that matter
// Number of radios: the mac80211 phys of this network namespace (platform/wireless/wifi.cpp).
int getdevicecount();
// The board is a client device (its radio is a station by nature).
bool iscpe();
// The radio card behind a legacy radio interface is of the high-power family.
bool isEMP(const char* ifname);
void led_control(int led, int action);
// Index of the board's flash partition of that name, -1 when there is none.
int getMTD(const char* name);
// GPIO pins through /sys/class/gpio (exported first when needed). get_gpio: 0 or 1, -1 when
// the pin cannot be read; set_gpio: 0 on success.
int get_gpio(int pin);
int set_gpio(int pin, int value);
// The switch's own number of a port as the settings number it (0 to 5).
int getPortMapping(int port);

// Board answers to the settings defaults: the hardware type code, whether the boot loader
// starts the image at once, the per-unit Wi-Fi key.
int check_hw_type();
bool check_now_boot();
void setWifiPass();
