# Cross-compiles the Linux program for IBM Z (s390x), a big-endian machine
# that proves the byte handling, with Debian's cross compiler (package
# g++-s390x-linux-gnu); the tests run it under qemu-user, which finds the
# target's C library in /usr/s390x-linux-gnu.
#
#   cmake -S . -B build/s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The Debian architecture of the package that CPack makes.
set(FILTRE_BLEU_DEB_ARCHITECTURE s390x)

find_program(QEMU_PROGRAM qemu-s390x)
if(QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_PROGRAM} -L /usr/s390x-linux-gnu)
endif()
