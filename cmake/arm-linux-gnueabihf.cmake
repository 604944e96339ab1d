# Cross-compiles the Linux program for 32-bit ARM (armhf: a Raspberry Pi
# under 32-bit Raspberry Pi OS) with Debian's cross compiler (package
# g++-arm-linux-gnueabihf); the tests run it under qemu-user, which finds
# the target's C library in /usr/arm-linux-gnueabihf.
#
#   cmake -S . -B build/arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The Debian architecture of the package that CPack makes.
set(FILTRE_BLEU_DEB_ARCHITECTURE armhf)

find_program(QEMU_PROGRAM qemu-arm)
if(QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_PROGRAM} -L /usr/arm-linux-gnueabihf)
endif()
