# 32-bit big-endian MIPS (o32 ABI), the other family the firmware is built for.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(SERVICE_CROSS_TRIPLE mips-linux-gnu)
set(CMAKE_C_COMPILER ${SERVICE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SERVICE_CROSS_TRIPLE}-g++)

# 64-bit file offsets, inode numbers and time even on a 32-bit board: without them
# stat() and readdir() fail with EOVERFLOW on large files, large inode numbers and
# 64-bit directory cookies (every directory listing, under qemu-user on a 64-bit
# host), and the clock wraps in 2038.
set(SERVICE_TARGET_FLAGS "-EB -mabi=32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_C_FLAGS_INIT "${SERVICE_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${SERVICE_TARGET_FLAGS}")

# Every executable carries its libraries: the boards have no shared C++ runtime.
# 32-bit MIPS has no 64-bit atomic instructions; those go through libatomic.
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
find_program(SERVICE_QEMU qemu-mips)
if(SERVICE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SERVICE_QEMU})
endif()
