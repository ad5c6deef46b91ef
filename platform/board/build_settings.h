// Build settings: values a firmware builder chooses when configuring the build (CMake cache
// variables SERVICE_FACTORY_USER_HASH and SERVICE_FACTORY_PASSWD_HASH, passed as compile
// definitions).
#pragma once

// The factory administrator credentials, as MD5-crypt hashes of the user name and the
// password. While they are in force the remote shells stay off.
#if !defined(KM_FACTORY_USER_HASH) || !defined(KM_FACTORY_PASSWD_HASH)
#error "the factory credential hashes come from the build (see CMakeLists.txt)"
#endif
