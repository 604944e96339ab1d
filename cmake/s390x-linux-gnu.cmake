# Cross-compiles the Linux program for IBM Z (s390x), a big-endian machine
# that proves the byte handling, with Debian's cross compiler (package
# g++-s390x-linux-gnu); the tests run it under qemu-user, which finds the
# target's C library in /usr/s390x-linux-gnu.
#
#   cmake -S . -B build/s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake
set(FILTRE_BLEU_TRIPLET s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(FILTRE_BLEU_QEMU qemu-s390x)
set(FILTRE_BLEU_DEB_ARCHITECTURE s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-croise.cmake)
