# MIPS32 Linux, big-endian (o32); tests run under qemu-mips.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(VN_TRIPLE mips-linux-gnu)
set(VN_TARGET_ROOT /usr/mips-linux-gnu)
set(VN_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
