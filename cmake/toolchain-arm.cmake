# 32-bit little-endian ARM, ARMv5TE with software floating point: the ABI of
# Debian's armel port and of the older boards this firmware still ships on.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(SERVICE_CROSS_TRIPLE arm-linux-gnueabi)
set(CMAKE_C_COMPILER ${SERVICE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SERVICE_CROSS_TRIPLE}-g++)

# 64-bit file offsets, inode numbers and time even on a 32-bit board: without them
# stat() and readdir() fail with EOVERFLOW on large files, large inode numbers and
# 64-bit directory cookies (every directory listing, under qemu-user on a 64-bit
# host), and the clock wraps in 2038.
set(SERVICE_TARGET_FLAGS "-march=armv5te -marm -mfloat-abi=soft -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_C_FLAGS_INIT "${SERVICE_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${SERVICE_TARGET_FLAGS}")

# The boards have no shared C++ runtime to speak of, so every executable
# (the program and its test runner alike) carries its libraries with it.
# ARMv5TE has no exclusive load/store: 64-bit atomics become calls into
# libatomic, which goes last on every link line as a standard library.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -pthread")
set(CMAKE_C_STANDARD_LIBRARIES -latomic)
set(CMAKE_CXX_STANDARD_LIBRARIES -latomic)

set(CMAKE_FIND_ROOT_PATH /usr/${SERVICE_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets CTest and test discovery run target binaries on the build machine.
# Everything is static, so qemu needs no -L prefix (which would also redirect
# the tests' absolute paths into the cross sysroot).
find_program(SERVICE_QEMU qemu-arm)
if(SERVICE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SERVICE_QEMU})
endif()
