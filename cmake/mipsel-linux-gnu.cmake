# The board: 32-bit little-endian MIPS, glibc with a 64-bit time_t and off_t.
# Built with Debian's cross compilers (g++-mipsel-linux-gnu); the unit tests
# run under qemu's user-mode emulator (qemu-user) with the cross C library as
# its root, so gtest_discover_tests and ctest work as on the host.
#
#   cmake -S . -B build-mipsel -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(DV_CROSS_TRIPLE mipsel-linux-gnu)
set(DV_CROSS_SYSROOT /usr/${DV_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${DV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${DV_CROSS_TRIPLE}-g++)

# Every translation unit, ours and GoogleTest's, must agree on the width of
# time_t and off_t: the board's C library is built for 64-bit ones.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")

find_program(DV_QEMU_MIPSEL qemu-mipsel REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${DV_QEMU_MIPSEL} -L ${DV_CROSS_SYSROOT})

# Headers and libraries only from the cross root; programs (pkg-config,
# python) from the host.
set(CMAKE_FIND_ROOT_PATH ${DV_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
