// Early initialisation helpers shared with the tests.
#pragma once

// Loads the Ethernet drivers of one bus: the recorded ones when the device list is the one they
// were found for, otherwise every candidate in turn, keeping those that add an "eth"
// interface. candidates ends with nullptr. 1 when drivers were loaded from the record or a
// candidate was kept, else 0.
int detect_drivers(const char* devices, const char* detected_key, const char* drivers_key,
                   const char* const* candidates, bool use_insmod);

// The PCI and USB detections of sysinit and detectdrivers.
int detect_pci_drivers();
int detect_usb_drivers();

// LED "generic_<led>" follows the traffic of switch port <phy>.
void set_led_trigger(int phy, int led);
