# IBM Z Linux (s390x), 64-bit big-endian; tests run under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(VN_TRIPLE s390x-linux-gnu)
set(VN_TARGET_ROOT /usr/s390x-linux-gnu)
set(VN_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
