# RISC-V Linux, 64-bit little-endian (RV64GC, LP64D); tests run under qemu-riscv64.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(VN_TRIPLE riscv64-linux-gnu)
set(VN_TARGET_ROOT /usr/riscv64-linux-gnu)
set(VN_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
