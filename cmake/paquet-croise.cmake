# Read by CPack when the package is for another machine than this one:
# its Depends, from the versions of the C library whose symbols the program
# uses (GLIBC_2.17 and the like), as dpkg-shlibdeps would compute them from
# the target's own libraries. The C++ runtime and libgcc are linked in.
execute_process(COMMAND ${CPACK_FILTRE_BLEU_OBJDUMP} -T ${CPACK_FILTRE_BLEU_PROGRAMME}
                OUTPUT_VARIABLE symboles RESULT_VARIABLE resultat)
if(NOT resultat EQUAL 0)
  message(FATAL_ERROR "${CPACK_FILTRE_BLEU_OBJDUMP} cannot read ${CPACK_FILTRE_BLEU_PROGRAMME}")
endif()
string(REGEX MATCHALL "GLIBC_[0-9]+\\.[0-9]+(\\.[0-9]+)?" versions "${symboles}")
set(plus_haute 0)
foreach(version ${versions})
  string(REPLACE "GLIBC_" "" version "${version}")
  if(version VERSION_GREATER plus_haute)
    set(plus_haute ${version})
  endif()
endforeach()
if(plus_haute STREQUAL "0")
  message(FATAL_ERROR "${CPACK_FILTRE_BLEU_PROGRAMME} uses no versioned symbol of the C library")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${plus_haute})")
