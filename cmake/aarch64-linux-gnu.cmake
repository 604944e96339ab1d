# Cross-compiles the Linux program for 64-bit ARM (arm64: a Raspberry Pi 3,
# 4 or 5 under 64-bit Raspberry Pi OS) with Debian's cross compiler
# (package g++-aarch64-linux-gnu), and
# tests it under qemu-user.
#
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(FILTRE_BLEU_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(FILTRE_BLEU_QEMU qemu-aarch64)
set(FILTRE_BLEU_DEB_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-croise.cmake)
