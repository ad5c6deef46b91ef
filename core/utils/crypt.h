// Password hashes (platform/utils/crypt.cpp).
#pragma once

#include <string>
#include <string_view>

// MD5-crypt ("$1$" salt "$" hash), as crypt(3) and openssl passwd -1 make it. The salt is cut
// at 8 characters or a "$"; a leading "$1$" is skipped, so a whole hash may be passed.
std::string md5_crypt(std::string_view password, std::string_view salt);
// MD5-crypt with a fresh random salt from the kernel; "" when the kernel gives no randomness.
std::string zencrypt(std::string_view password);
