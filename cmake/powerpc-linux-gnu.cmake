# PowerPC Linux, 32-bit big-endian; tests run under qemu-ppc.
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(VN_TRIPLE powerpc-linux-gnu)
set(VN_TARGET_ROOT /usr/powerpc-linux-gnu)
set(VN_QEMU qemu-ppc)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
