# Cross-building for 32-bit ARM Linux with the GNU C library (armhf) on a Debian multiarch system: the
# cross compiler from g++-arm-linux-gnueabihf, the libraries as <package>:armhf in /usr/lib/arm-linux-gnueabihf,
# the headers of architecture-independent packages (Asio, nlohmann-json) in /usr/include, and the build tools
# (protoc) of the build machine. Tests run under qemu-user. scripts/test-armhf sets all of this up in a chroot.
#
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Everything is built by this one compiler, so GCC's notes on the argument passing that changed in GCC 7.1
# do not apply.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Multiarch has no separate sysroot: the target's libraries sit beside the build machine's under /usr, told
# apart by CMAKE_LIBRARY_ARCHITECTURE. A find root of /usr/arm-linux-gnueabihf with ONLY modes would hide
# /usr/include and /usr/lib/arm-linux-gnueabihf, so no find root is set and programs come from the build
# machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads the armhf .pc files and the architecture-independent ones, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The build machine's protoc generates the code; it matches the armhf libprotobuf of the same release.
set(Protobuf_PROTOC_EXECUTABLE /usr/bin/protoc CACHE FILEPATH "protoc of the build machine")

# CTest and gtest_discover_tests run the test binaries through the emulator. "-L /" makes qemu take the
# dynamic loader and the libraries from the multiarch paths (/lib/ld-linux-armhf.so.3,
# /usr/lib/arm-linux-gnueabihf), the same ones the binaries were linked against.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
