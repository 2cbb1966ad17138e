# What `cmake --install` puts beside a VM, and the packages CPack makes of the same:
#   lib/                        the six libraries (src/CMakeLists.txt)
#   include/vm/                 the VM interface headers, for C and C++
#   bin/vn-elfcheck             the ELF checker, with the natives tables it reads
#                               (share/<project>/natives/)
#   share/doc/<project>/        the porting guide, the README and the change log
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vm DESTINATION include
        FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/doc/PORTING.md ${PROJECT_SOURCE_DIR}/README.md
              ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION share/doc/${PROJECT_NAME})

# The installed checker carries the project's version; in the source tree it reads it from
# this project's CMakeLists.txt.
configure_file(${PROJECT_SOURCE_DIR}/tests/elfcheck.py ${CMAKE_BINARY_DIR}/vn-elfcheck @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/vn-elfcheck DESTINATION bin)

set(CPACK_PACKAGE_NAME vorn-natives)
set(CPACK_PACKAGE_VENDOR "The ${PROJECT_NAME} maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR TGZ)
# A .deb for the machine that builds; a cross build's architecture is the porter's to name.
find_program(VN_DPKG dpkg)
if(VN_DPKG AND NOT CMAKE_CROSSCOMPILING)
  list(APPEND CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_VENDOR}")
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  # The checker is a Python program that runs readelf.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, binutils")
endif()
include(CPack)
