# What `cmake --install` puts beside a VM, and the packages CPack makes of the same. The
# libraries are loaded by path, never linked with -l, so they and the headers live in folders
# named for the package, not in the system's own:
#   lib/<multiarch>/vorn-natives/     the six libraries (lib/vorn-natives/ where the compiler
#                                     names no multiarch folder)
#   include/vorn-natives/vm/          the VM interface headers, for C and C++ (-I .../include/
#                                     vorn-natives, then #include "vm/services.h")
#   bin/vn-elfcheck                   the ELF checker
#   bin/vn-demo                       the demo on the host VM (every build but the
#                                     libraries-only one)
#   share/vorn-natives/               what the checker reads: each library's list of native
#                                     methods and exports (<library>.natives), the import
#                                     tables (imports.txt) and the targets (targets.txt)
#   share/doc/vorn-natives/           the porting guide, the README, the change log, and the
#                                     worked C VMs in examples/
set(VN_PACKAGE vorn-natives)
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(vn_default_libdir lib/${CMAKE_LIBRARY_ARCHITECTURE}/${VN_PACKAGE})
else()
  set(vn_default_libdir lib/${VN_PACKAGE})
endif()
set(VN_INSTALL_LIBDIR ${vn_default_libdir} CACHE STRING
    "Where the install puts the six libraries, under the prefix")
set(VN_INSTALL_INCLUDEDIR include/${VN_PACKAGE})
set(VN_INSTALL_DATADIR share/${VN_PACKAGE})
set(VN_INSTALL_DOCDIR share/doc/${VN_PACKAGE})

install(TARGETS dbgagent dbgagent_g udpnet udpnet_g sound sound_g
        LIBRARY DESTINATION ${VN_INSTALL_LIBDIR})
# The installed trimmed builds lose their symbol tables (their dynamic symbols stay); the debug
# builds keep theirs, which a debugger of the VM reads and the checker asks for. (install
# --strip, and CPack's CPACK_STRIP_FILES with it, would strip both.)
if(CMAKE_STRIP)
  foreach(lib dbgagent udpnet sound)
    install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VN_INSTALL_LIBDIR}/lib${lib}.so\"
                  COMMAND_ERROR_IS_FATAL ANY)")
  endforeach()
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vm DESTINATION ${VN_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
foreach(lib dbgagent udpnet sound)
  get_target_property(list ${lib} VN_NATIVES_LIST)
  install(FILES ${list} DESTINATION ${VN_INSTALL_DATADIR} RENAME ${lib}.natives)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/tools/imports.txt ${PROJECT_SOURCE_DIR}/tools/targets.txt
        DESTINATION ${VN_INSTALL_DATADIR})
# The README links to the guide as it lies in the source tree; installed, both lie in one
# folder, so the installed copy links to its neighbour. Its links to files that are not
# installed (tests/README.md, bench/README.md, cmake/...) become the plain names.
file(READ ${PROJECT_SOURCE_DIR}/README.md vn_readme)
string(REPLACE "](doc/PORTING.md" "](PORTING.md" vn_readme "${vn_readme}")
string(REGEX REPLACE "\\[([^]]*)\\]\\((tests|bench|cmake)/[^)]*\\)" "\\1" vn_readme "${vn_readme}")
file(WRITE ${CMAKE_BINARY_DIR}/installed/README.md "${vn_readme}")
install(FILES ${PROJECT_SOURCE_DIR}/doc/PORTING.md ${CMAKE_BINARY_DIR}/installed/README.md
              ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${VN_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/udp_vm.c ${PROJECT_SOURCE_DIR}/examples/agent_vm.c
        DESTINATION ${VN_INSTALL_DOCDIR}/examples)

# The installed checker carries the version and the folders of the install: it is the source
# tree's tools/elfcheck.py with those filled in.
file(READ ${PROJECT_SOURCE_DIR}/tools/elfcheck.py vn_checker)
string(REPLACE "INSTALLED = None" "INSTALLED = {\"version\": \"${VN_VERSION_TEXT}\", \"natives\": \"${VN_INSTALL_DATADIR}\", \"include\": \"${VN_INSTALL_INCLUDEDIR}\"}"
       vn_checker "${vn_checker}")
file(WRITE ${CMAKE_BINARY_DIR}/installed/vn-elfcheck "${vn_checker}")
install(PROGRAMS ${CMAKE_BINARY_DIR}/installed/vn-elfcheck DESTINATION bin)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/tools/elfcheck.py
             ${PROJECT_SOURCE_DIR}/CHANGELOG.md)

# The package's processor: the toolchain's, or else the one the compiler builds for (the first
# field of its target triple).
set(VN_PACKAGE_PROCESSOR ${CMAKE_SYSTEM_PROCESSOR})
if(NOT VN_PACKAGE_PROCESSOR)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE vn_triple
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE vn_rc)
  if(vn_rc EQUAL 0 AND vn_triple MATCHES "^([^-]+)-")
    set(VN_PACKAGE_PROCESSOR ${CMAKE_MATCH_1})
  else()
    message(FATAL_ERROR "The toolchain names no CMAKE_SYSTEM_PROCESSOR and ${CMAKE_CXX_COMPILER} "
                        "-dumpmachine gives none: set CMAKE_SYSTEM_PROCESSOR in the toolchain "
                        "file (the packages are named for it).")
  endif()
endif()

set(CPACK_PACKAGE_NAME ${VN_PACKAGE})
set(CPACK_PACKAGE_VENDOR "The ${PROJECT_NAME} maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# A release packages as its version (1.1.0), any other build as the version and its commit
# (1.1.0+g1a2b3c4), as --version names it.
execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/vnversion.py --package
                OUTPUT_VARIABLE VN_PACKAGE_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_PACKAGE_VERSION ${VN_PACKAGE_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${VN_PACKAGE_VERSION}-${VN_PACKAGE_PROCESSOR})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR TGZ)
# A .deb for the machine that builds; a cross build's architecture is the porter's to name.
find_program(VN_DPKG dpkg)
if(VN_DPKG AND NOT CMAKE_CROSSCOMPILING)
  include(cmake/DebianPackage.cmake)
endif()
include(CPack)
