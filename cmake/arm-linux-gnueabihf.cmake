# ARMv7 Linux, little-endian, hard float; tests run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VN_TRIPLE arm-linux-gnueabihf)
set(VN_TARGET_ROOT /usr/arm-linux-gnueabihf)
set(VN_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
