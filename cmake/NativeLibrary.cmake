# vn_native_library(<name> TABLE <natives table> SOURCES <files...> [INCLUDE_DIRS <dirs...>])
#
# Builds lib<name>.so (trimmed) and lib<name>_g.so (debug) from the same sources, with the
# entry stubs generated from the table into this directory's build tree. The table also names
# every further symbol the library exports ('export' and 'debug-export' lines). The generator
# also writes natives.list, the table's contents for the ELF checker, the fuzz targets and the
# install; the target's VN_NATIVES_LIST property names it. The libraries carry no C++ runtime
# and name no needed library: every import resolves against the VM process.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Flags a porter's toolchain may lack. Each is a cache variable: set it on the configure line
# (-DVN_STACK_PROTECTOR=) to change it, empty to leave the flag out. doc/PORTING.md lists them.
set(VN_STACK_PROTECTOR -fstack-protector-strong CACHE STRING
    "Stack protector compile option of the libraries; empty for none")
set(VN_FORTIFY_SOURCE 2 CACHE STRING
    "_FORTIFY_SOURCE level the libraries are compiled with; empty for none")
set(VN_HARDENING_LINK_OPTIONS -Wl,-z,relro -Wl,-z,noexecstack CACHE STRING
    "Hardening link options of the libraries (a ;-list); empty for none")
set(VN_LIBGCC gcc CACHE STRING
    "Static compiler support library linked into each library (-nodefaultlibs leaves it out)")
set(VN_LIBC_NONSHARED c_nonshared CACHE STRING
    "Static part of the C library linked into each library (glibc's libc_nonshared); empty for none")
# On PowerPC the stack protector calls __stack_chk_fail_local, which only libc_nonshared
# defines: without that library the protector has to go too, so an empty VN_LIBC_NONSHARED
# empties VN_STACK_PROTECTOR there (the libraries would not link otherwise).
if(VN_LIBC_NONSHARED STREQUAL "" AND NOT VN_STACK_PROTECTOR STREQUAL ""
   AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(powerpc|ppc)")
  message(STATUS "VN_LIBC_NONSHARED is empty on PowerPC: the libraries are built without "
                 "the stack protector (VN_STACK_PROTECTOR ${VN_STACK_PROTECTOR} left out)")
  set(VN_STACK_PROTECTOR "")
endif()

set(VN_LIBRARY_COMPILE_OPTIONS
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fvisibility=hidden
    -fvisibility-inlines-hidden -fPIC ${VN_STACK_PROTECTOR} ${VN_WARNINGS})
include(CheckCXXCompilerFlag)
# Every symbol is bound at load time (-z now, below), so a call into the VM need not go through
# a PLT slot: -fno-plt makes it one indirect call through the GOT entry, where the PLT would
# add a jump of its own to every VM call of every operation. Both builds have it; a compiler
# without the flag (or a target where it means nothing) keeps the PLT.
check_cxx_compiler_flag(-fno-plt VN_HAVE_NO_PLT)
if(VN_HAVE_NO_PLT)
  list(APPEND VN_LIBRARY_COMPILE_OPTIONS -fno-plt)
endif()
# GCC on AArch64 calls its atomics out of line by default: libgcc helpers that pick an
# instruction set at load time, through a constructor that imports __getauxval. Inline, the
# libraries import nothing for their atomics, as on the other targets.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)")
  check_cxx_compiler_flag(-mno-outline-atomics VN_HAVE_NO_OUTLINE_ATOMICS)
  if(VN_HAVE_NO_OUTLINE_ATOMICS)
    list(APPEND VN_LIBRARY_COMPILE_OPTIONS -mno-outline-atomics)
  endif()
endif()
# Immediate binding is part of the contract: dlopen fails at once when the VM lacks a service.
set(VN_LIBRARY_LINK_OPTIONS -nodefaultlibs -nostartfiles -Wl,-z,now ${VN_HARDENING_LINK_OPTIONS}
    -Wl,--no-undefined-version)
# -Bsymbolic binds the library's references to its own definitions at link time (and sets
# DT_SYMBOLIC where the ABI resolves its GOT at load time, as MIPS does): each build's stubs
# call that build's functions and read its own flags, even when both builds, or a VM that
# exports the same names, share one global namespace. The export lists stay as they are.
# --hash-style=both adds the System V DT_HASH table an SVR4 loader looks symbols up through.
list(APPEND VN_LIBRARY_LINK_OPTIONS -Wl,-Bsymbolic -Wl,--hash-style=both)
set(VN_LIBRARY_FORTIFY)
if(NOT VN_FORTIFY_SOURCE STREQUAL "")
  set(VN_LIBRARY_FORTIFY _FORTIFY_SOURCE=${VN_FORTIFY_SOURCE})
endif()

# The two builds differ only in these flags, whatever CMAKE_BUILD_TYPE the preset chose (its
# -O2, -g and -DNDEBUG come first on the command line; these come after and win):
# - debug: -g, DEBUG, TRACING; trimmed: optimised (-O2, no debugging information), TRIMMED;
#   both BREAKPTS.
# - The debug build is compiled -Og, not unoptimised: both builds keep _FORTIFY_SOURCE (the C
#   library's checked string and stdio calls), which needs an optimisation level, and -Og is
#   the one that keeps the code as debuggable as -O0.
# - Neither defines NDEBUG (-UNDEBUG undoes the build type's): the libraries' assertions are
#   keyed on DEBUG, so the debug build checks them and the trimmed build has none.
set(VN_DEBUG_BUILD_OPTIONS -g -Og -UNDEBUG)
set(VN_DEBUG_BUILD_DEFINITIONS DEBUG TRACING)
set(VN_TRIMMED_BUILD_OPTIONS -O2 -g0 -UNDEBUG)
set(VN_TRIMMED_BUILD_DEFINITIONS TRIMMED)

# vn_library_build(<target> <debug|trimmed> <stubs dir> <sources...>): one build of a library
# whose stubs have been generated into <stubs dir> (target <name>_stubs makes them).
function(vn_library_build target variant gen)
  set(map ${gen}/exports.map)
  if(variant STREQUAL "debug")
    set(map ${gen}/exports_g.map)
  endif()
  add_library(${target} SHARED ${ARGN} ${gen}/libstubs.cpp)
  set_target_properties(${target} PROPERTIES PREFIX "lib" OUTPUT_NAME ${target}
                        LINK_DEPENDS ${map})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include ${gen})
  target_compile_options(${target} PRIVATE ${VN_LIBRARY_COMPILE_OPTIONS})
  target_compile_definitions(${target} PRIVATE BREAKPTS ${VN_LIBRARY_FORTIFY})
  if(variant STREQUAL "debug")
    target_compile_options(${target} PRIVATE ${VN_DEBUG_BUILD_OPTIONS})
    target_compile_definitions(${target} PRIVATE ${VN_DEBUG_BUILD_DEFINITIONS})
  else()
    target_compile_options(${target} PRIVATE ${VN_TRIMMED_BUILD_OPTIONS})
    target_compile_definitions(${target} PRIVATE ${VN_TRIMMED_BUILD_DEFINITIONS})
  endif()
  target_link_options(${target} PRIVATE ${VN_LIBRARY_LINK_OPTIONS} -Wl,--version-script=${map})
  target_link_libraries(${target} PRIVATE ${VN_LIBGCC} ${VN_LIBC_NONSHARED})
endfunction()

function(vn_native_library name)
  cmake_parse_arguments(A "" "TABLE" "SOURCES;INCLUDE_DIRS" ${ARGN})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${name}_stubs)
  set(table ${CMAKE_CURRENT_SOURCE_DIR}/${A_TABLE})
  # The generator runs once per change of its inputs, for both builds: the stamp is the
  # command's one output, and the generated files, rewritten only when their text changes
  # (so a no-op change recompiles nothing), are its byproducts.
  set(stamp ${gen}/stubs.stamp)
  set(generated ${gen}/libstubs.cpp ${gen}/natives.h ${gen}/exports.map ${gen}/exports_g.map
                ${gen}/natives.list)
  add_custom_command(
    OUTPUT ${stamp}
    BYPRODUCTS ${generated}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/genstubs.py ${table} ${gen}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${table} ${PROJECT_SOURCE_DIR}/tools/genstubs.py ${PROJECT_SOURCE_DIR}/tools/vnversion.py
    COMMENT "Generating entry stubs of ${name}")
  add_custom_target(${name}_stubs DEPENDS ${stamp})

  set(sources)
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(src ${src} ABSOLUTE)
    list(APPEND sources ${src})
  endforeach()
  foreach(variant trimmed debug)
    set(target ${name})
    if(variant STREQUAL "debug")
      set(target ${name}_g)
    endif()
    vn_library_build(${target} ${variant} ${gen} ${sources})
    target_include_directories(${target} PRIVATE ${A_INCLUDE_DIRS})
    add_dependencies(${target} ${name}_stubs)
  endforeach()
  # What vn_switched_build needs to build the library once more.
  set_target_properties(${name} PROPERTIES VN_STUBS_DIR ${gen} VN_SOURCES "${sources}"
                        VN_INCLUDE_DIRS "${A_INCLUDE_DIRS}" VN_NATIVES_LIST ${gen}/natives.list)
endfunction()

# vn_switched_build(<target> LIBRARY <name> [DEFINITIONS <switches...>] [OPTIONS <flags...>]):
# one more trimmed build of library <name>, as lib<target>.so in this directory's build tree
# (never beside the six libraries), with build switches or compiler flags that select code
# the target's own processor does not use, so that the tests run that code too.
function(vn_switched_build target)
  cmake_parse_arguments(A "" "LIBRARY" "DEFINITIONS;OPTIONS" ${ARGN})
  get_target_property(gen ${A_LIBRARY} VN_STUBS_DIR)
  get_target_property(sources ${A_LIBRARY} VN_SOURCES)
  get_target_property(includes ${A_LIBRARY} VN_INCLUDE_DIRS)
  vn_library_build(${target} trimmed ${gen} ${sources})
  target_include_directories(${target} PRIVATE ${includes})
  target_compile_definitions(${target} PRIVATE ${A_DEFINITIONS})
  target_compile_options(${target} PRIVATE ${A_OPTIONS})
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  add_dependencies(${target} ${A_LIBRARY}_stubs)
endfunction()
