// The addresses an interface has in either family (platform/utils/ifaddr.cpp).
#pragma once

#include <string>

// An address of the interface in the family (AF_INET or AF_INET6): for IPv6 a global one when
// it has one, else any other; "" when it has none.
std::string getifaddr_any(const char* ifname, int family);
