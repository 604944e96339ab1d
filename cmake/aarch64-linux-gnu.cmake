# Cross-compiles the Linux program for 64-bit ARM (arm64: a Raspberry Pi 3,
# 4 or 5 under 64-bit Raspberry Pi OS) with Debian's cross compiler
# (package g++-aarch64-linux-gnu); the tests run it under qemu-user, which
# finds the target's C library in /usr/aarch64-linux-gnu.
#
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The Debian architecture of the package that CPack makes.
set(FILTRE_BLEU_DEB_ARCHITECTURE arm64)

find_program(QEMU_PROGRAM qemu-aarch64)
if(QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_PROGRAM} -L /usr/aarch64-linux-gnu)
endif()
