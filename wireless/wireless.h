// Wireless: the calls other subsystems make into the radio configuration.
#pragma once

// The radio interface ("wlan0") that makes the router a wireless station ("sta", "wdssta",
// "wdssta_mtik", "apsta") or a wireless Ethernet bridge ("wet", "apstawet"); nullptr when no
// radio is in such a mode.
const char* getSTA();
const char* getWET();
const char* get_wdev();                   // the board's wireless device, "wlan0"
int get_wl_instance(const char* ifname);  // the radio number of "wl0" or "wlan0"; -1 for none
// Forgets a WDS link's security entry of a radio: peer and key material, "wl<unit>_wds<which>".
void del_wds_wsec(int unit, int which);
