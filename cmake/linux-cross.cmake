# What the cross toolchain files share: a Linux target whose compilers are
# ${VN_TRIPLE}-gcc and ${VN_TRIPLE}-g++, whose headers and libraries lie under
# VN_TARGET_ROOT, and whose tests run under the user-mode emulator VN_QEMU with that root
# (natively when VN_QEMU is empty). Set those, and CMAKE_SYSTEM_PROCESSOR, then include this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VN_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VN_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${VN_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(VN_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VN_QEMU} -L ${VN_TARGET_ROOT})
endif()
