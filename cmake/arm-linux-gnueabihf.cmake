# Cross-compiles the Linux program for 32-bit ARM (armhf: a Raspberry Pi
# under 32-bit Raspberry Pi OS) with Debian's cross compiler (package
# g++-arm-linux-gnueabihf); the tests run it under qemu-user, which finds
# the target's C library in /usr/arm-linux-gnueabihf.
#
#   cmake -S . -B build/arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(FILTRE_BLEU_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(FILTRE_BLEU_QEMU qemu-arm)
set(FILTRE_BLEU_DEB_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-croise.cmake)
