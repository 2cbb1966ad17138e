# PowerPC Linux, 32-bit big-endian; tests run under qemu-ppc.
# For a C library without glibc's libc_nonshared, configure with -DVN_LIBC_NONSHARED= and
# -DVN_STACK_PROTECTOR= together: the PowerPC stack protector calls __stack_chk_fail_local,
# which only libc_nonshared holds (cmake/NativeLibrary.cmake).
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(VN_TRIPLE powerpc-linux-gnu)
set(VN_TARGET_ROOT /usr/powerpc-linux-gnu)
set(VN_QEMU qemu-ppc)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
