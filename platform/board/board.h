// The board this build runs on: the profile both backends report (the real one on the router
// and the recording one in the dry run and the tests), and the codes of the boards whose
// quirks the policy code knows about.
#pragma once

#include "platform/world/world.h"

namespace world {

// The board the router, the virtual router and the dry run report.
board_profile default_board();

}  // namespace world

// Board codes as getRouterBrand reports them. What each board is, is the platform's business;
// the policy code compares the code with these names only.
namespace board_code {
constexpr int kSharedPort = 10511;     // one network processor port, shared by LAN and WAN
constexpr int kWlMacRepair = 15895;    // a base address stored without separators is the radio's
constexpr int kWanMacIsBase = 48409;   // the WAN port carries the base address itself
constexpr int kKendinSwitch = 11023;   // an SPI-attached Kendin switch
constexpr int kTwoRadios = 43797;      // two radios, whatever the bus reports
constexpr int kTwoRadiosToo = 46106;   // the same, another model
constexpr int kVlan2OnEt0 = 23318;     // VLAN 2 is carried by the first Ethernet device
constexpr int kVlan2OnEt0Too = 18199;  // the same, another model
}  // namespace board_code

// The firmware's release identity, in one place: what the settings report and the login prompt
// shows.
namespace release {
constexpr const char* kOsVersion = "59429";
constexpr const char* kOsDate = "Jan 31 2025";
constexpr const char* kBanner = "KELMOR v3.0-r59429 std\nRelease: 01/31/25\n";
}  // namespace release
