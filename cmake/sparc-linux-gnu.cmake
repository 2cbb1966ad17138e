# SPARC V8+ Linux, 32-bit big-endian: the sparc64 cross compiler with -m32 and its 32-bit
# multilib; tests run under qemu-sparc32plus. The emulator's root must hold the 32-bit
# libraries in lib/, where the multilib keeps them in lib32/: configuring makes that root in
# the build tree, lib a link to the multilib's lib32. VN_SPARC_CPU picks the processor (v8
# builds for SPARC V8, which has no compare-and-swap; its programs do not run under
# qemu-sparc32plus, which emulates V8+).
set(CMAKE_SYSTEM_PROCESSOR sparc)
set(VN_TRIPLE sparc64-linux-gnu)
set(VN_SPARC_CPU "" CACHE STRING "SPARC processor for -mcpu (empty: the compiler's V8+ default)")
set(flags -m32)
if(VN_SPARC_CPU)
  string(APPEND flags " -mcpu=${VN_SPARC_CPU}")
endif()
set(CMAKE_C_FLAGS_INIT "${flags}")
set(CMAKE_CXX_FLAGS_INIT "${flags}")
set(VN_TARGET_ROOT ${CMAKE_BINARY_DIR}/sparc32-root)
set(VN_QEMU qemu-sparc32plus)
get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT in_try_compile AND NOT EXISTS ${VN_TARGET_ROOT}/lib)
  file(MAKE_DIRECTORY ${VN_TARGET_ROOT})
  file(CREATE_LINK /usr/${VN_TRIPLE}/lib32 ${VN_TARGET_ROOT}/lib SYMBOLIC)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
