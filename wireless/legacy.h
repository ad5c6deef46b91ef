// The legacy-driver radios' helpers that legacy.cpp (the radio and its knobs) and
// legacy_daemons.cpp (the authenticator of an interface) share. configure_single_legacy and
// set_legacy_macfilter, which other files call, are in wireless/internal.h.
#pragma once

// Writes value into the driver knob /proc/sys/dev/<device>/<knob>; a knob the driver does not
// have is skipped. 0 when written.
int set_radio_proc(const char* device, const char* knob, long value);
// The PHY mode, XR and fast frames of target, from the settings of keys_if.
void set_legacy_netmode(const char* keys_if, const char* target);
// The rate limits of target from the settings of keys_if; a minimum rate the channel width
// cannot carry is reset to 0 in the settings.
void set_legacy_rates(const char* keys_if, const char* target);
void set_scanlist(const char* ifname);
void set_legacy_rts(const char* ifname);
// The authenticator of one legacy interface: its hostapd file and daemon, the MAC
// authentication daemon, or an open network.
void write_legacy_hostapd(const char* ifname);
