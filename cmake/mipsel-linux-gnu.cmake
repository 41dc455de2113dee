# The board: 32-bit little-endian MIPS, glibc with a 64-bit time_t and off_t.
# Built with Debian's cross compilers (g++-mipsel-linux-gnu); the unit tests
# run under qemu's user-mode emulator (qemu-user) with the cross C library as
# its root, so gtest_discover_tests and ctest work as on the host. The
# libraries of Debian's mipsel port that programs link beyond the C and C++
# libraries (libmosquitto, GStreamer, libavcodec, libjpeg) come from the board
# root that platform/board-root unpacks (DV_BOARD_ROOT; the environment's
# DEEPVAULT_BOARD_ROOT, else /opt/deepvault/mipsel-root).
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

if(DEFINED ENV{DEEPVAULT_BOARD_ROOT})
  set(DV_BOARD_ROOT_DEFAULT $ENV{DEEPVAULT_BOARD_ROOT})
else()
  set(DV_BOARD_ROOT_DEFAULT /opt/deepvault/mipsel-root)
endif()
set(DV_BOARD_ROOT ${DV_BOARD_ROOT_DEFAULT} CACHE PATH "Debian's mipsel libraries, unpacked (platform/board-root)")
set(DV_BOARD_LIBDIRS ${DV_BOARD_ROOT}/usr/lib/${DV_CROSS_TRIPLE} ${DV_BOARD_ROOT}/lib/${DV_CROSS_TRIPLE})
list(JOIN DV_BOARD_LIBDIRS ":" DV_BOARD_LIBPATH)

# The linker follows the libraries' own dependencies (GLib's on libpcre2,
# libmount, ...) into the board root.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${DV_BOARD_LIBPATH}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${DV_BOARD_LIBPATH}")

# pkg-config is the host's, reading only the board root's .pc files, with
# their paths moved into it.
set(ENV{PKG_CONFIG_LIBDIR} "${DV_BOARD_ROOT}/usr/lib/${DV_CROSS_TRIPLE}/pkgconfig:${DV_BOARD_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${DV_BOARD_ROOT})
set(ENV{PKG_CONFIG_PATH} "")

# The C library from the cross root, the rest from the board root.
find_program(DV_QEMU_MIPSEL qemu-mipsel REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${DV_QEMU_MIPSEL} -L ${DV_CROSS_SYSROOT}
  -E LD_LIBRARY_PATH=${DV_BOARD_LIBPATH})

# Headers and libraries only from the cross root and the board root; programs
# (pkg-config, python) from the host.
set(CMAKE_LIBRARY_ARCHITECTURE ${DV_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${DV_CROSS_SYSROOT} ${DV_BOARD_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
