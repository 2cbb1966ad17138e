# The .deb of the machine that builds (cmake/Install.cmake includes this where dpkg exists and
# the build is not a cross build): Debian's file name, architecture and documentation.
set(VN_DEB_MAINTAINER "vorn-natives maintainers <maintainers@vorn-natives.invalid>" CACHE STRING
    "The Maintainer field of the .deb: a name and an address")
execute_process(COMMAND ${VN_DPKG} --print-architecture OUTPUT_VARIABLE vn_deb_arch
                OUTPUT_STRIP_TRAILING_WHITESPACE)
list(APPEND CPACK_GENERATOR DEB)
# name_version_arch.deb, with Debian's name of the architecture (amd64, not x86_64).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${vn_deb_arch})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VN_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The synopsis, then the description, within Debian's 80 columns.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "native libraries of a bytecode VM's class library")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The debugging agent, datagram socket and audio output libraries that supply
native methods to a bytecode VM, each in a trimmed and a debug build, with the
VM interface headers, the porting guide and the ELF checker vn-elfcheck (and,
from a build with the host VM, the demo vn-demo). A VM loads the libraries by
path from their own folder.")
# The checker is a Python program that runs readelf; the demo's own needs come from
# dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, binutils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Debian's own files: the copyright, a changelog.gz in Debian's format that points at the
# project's change log, and the overrides of lintian's tags the README justifies.
# Its date is the release's in CHANGELOG.md (a build that is not a release: its commit's),
# never the day of the build.
execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/vnversion.py --date
                OUTPUT_VARIABLE vn_deb_date OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${CMAKE_BINARY_DIR}/debian/changelog
     "${VN_PACKAGE} (${VN_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
     "  * Version ${VN_PACKAGE_VERSION}; its changes are in CHANGELOG.md beside this file.\n\n"
     " -- ${VN_DEB_MAINTAINER}  ${vn_deb_date}\n")
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/debian/changelog)
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
        DESTINATION ${VN_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
        DESTINATION share/lintian/overrides RENAME ${VN_PACKAGE})
