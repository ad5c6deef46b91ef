// Addresses (platform/utils/addr.cpp): IPv4 arithmetic, hardware addresses and their one text
// form, the address of an interface.
#pragma once

#include <netinet/in.h>

#include <cstddef>

// Prefix length of a dotted-quad netmask; -1 when the text is no netmask.
int getmask(const char* netmask);
// "a.b.c.d/len" into address and netmask; 0 on success, -1 when the text is not that.
int inet_cidr_to_addr(const char* cidr, in_addr* addr, in_addr* netmask);
// "a.b.c.d/len" of an address and a netmask; 0 on success, -1 for a netmask that is none.
int inet_addr_to_cidr(in_addr addr, in_addr netmask, char* buf, size_t size);
// "address/prefix" of an interface into buf; "" when it has no address.
char* get_ipfrominterface(const char* ifname, char* buf, size_t size);

// "AA:BB:CC:DD:EE:FF" (hex pairs, ":" between them) into six bytes.
bool parse_mac(const char* text, unsigned char mac[6]);
// The one text form of a hardware address: upper case, colons; out holds 18 bytes.
void format_mac(const unsigned char mac[6], char* out);
// One more or one less than the address "AA:BB:CC:DD:EE:FF", in place, carrying across the
// octets; the result is upper case. 0 on success, -1 (text unchanged) when it is no address.
int MAC_ADD(char* mac);
int MAC_SUB(char* mac);
