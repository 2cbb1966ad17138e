# AArch64 Linux, 64-bit little-endian; tests run under qemu-aarch64. The libraries are
# compiled with -mno-outline-atomics (cmake/NativeLibrary.cmake) whatever toolchain file
# builds them.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VN_TRIPLE aarch64-linux-gnu)
set(VN_TARGET_ROOT /usr/aarch64-linux-gnu)
set(VN_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
