# What the toolchain files for other Linux machines share, read by each once
# it has set FILTRE_BLEU_TRIPLET (Debian's name of the cross compiler),
# CMAKE_SYSTEM_PROCESSOR, FILTRE_BLEU_QEMU (qemu-user's program for it) and
# FILTRE_BLEU_DEB_ARCHITECTURE (the Debian architecture of the package).
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${FILTRE_BLEU_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${FILTRE_BLEU_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${FILTRE_BLEU_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The tests run the program under qemu-user, with the target's C library
# from the cross compiler's folder.
find_program(QEMU_PROGRAM ${FILTRE_BLEU_QEMU})
if(QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_PROGRAM} -L /usr/${FILTRE_BLEU_TRIPLET})
endif()
