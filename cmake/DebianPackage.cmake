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
set(CPACK_PACKAGE_DESCRIPTION "The debugging agent, datagram socket and audio output libraries
that supply native methods to a bytecode VM, each in a trimmed and a debug build, with the VM
interface headers, the porting guide, an ELF checker (vn-elfcheck) and a demo on a host VM
(vn-demo). A VM loads the libraries by path from their own folder.")
# The checker is a Python program that runs readelf; the demo's own needs come from
# dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, binutils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
