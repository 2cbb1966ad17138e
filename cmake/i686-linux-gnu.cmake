# x86 Linux, 32-bit little-endian with real 32-bit pointers; tests run natively on an x86-64
# host. The test programs use the cross toolchain's own loader and libraries (the cross
# packages install them under /usr/i686-linux-gnu), so no 32-bit system libraries are needed.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VN_TRIPLE i686-linux-gnu)
set(VN_TARGET_ROOT /usr/i686-linux-gnu)
set(VN_QEMU "")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,--dynamic-linker=${VN_TARGET_ROOT}/lib/ld-linux.so.2 -Wl,-rpath,${VN_TARGET_ROOT}/lib")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
