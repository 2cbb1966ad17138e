# vn_native_library(<name> TABLE <natives table> SOURCES <files...> [INCLUDE_DIRS <dirs...>])
#
# Builds lib<name>.so (trimmed) and lib<name>_g.so (debug) from the same sources, with the
# entry stubs generated from the table into this directory's build tree. The table also names
# every further symbol the library exports ('export' and 'debug-export' lines). The libraries
# carry no C++ runtime and name no needed library: every import resolves against the VM process.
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

set(VN_LIBRARY_COMPILE_OPTIONS
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fvisibility=hidden
    -fvisibility-inlines-hidden -fPIC ${VN_STACK_PROTECTOR} -Wall -Wextra -Werror)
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

function(vn_native_library name)
  cmake_parse_arguments(A "" "TABLE" "SOURCES;INCLUDE_DIRS" ${ARGN})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${name}_stubs)
  set(table ${CMAKE_CURRENT_SOURCE_DIR}/${A_TABLE})
  add_custom_command(
    OUTPUT ${gen}/libstubs.cpp ${gen}/natives.h ${gen}/exports.map ${gen}/exports_g.map
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/genstubs.py ${table} ${gen}
    DEPENDS ${table} ${PROJECT_SOURCE_DIR}/tools/genstubs.py
    COMMENT "Generating entry stubs of ${name}")

  foreach(variant trimmed debug)
    if(variant STREQUAL "debug")
      set(target ${name}_g)
      set(map ${gen}/exports_g.map)
    else()
      set(target ${name})
      set(map ${gen}/exports.map)
    endif()
    add_library(${target} SHARED ${A_SOURCES} ${gen}/libstubs.cpp)
    set_target_properties(${target} PROPERTIES PREFIX "lib" OUTPUT_NAME ${target}
                          LINK_DEPENDS ${map})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include ${gen}
                               ${A_INCLUDE_DIRS})
    target_compile_options(${target} PRIVATE ${VN_LIBRARY_COMPILE_OPTIONS})
    target_compile_definitions(${target} PRIVATE BREAKPTS ${VN_LIBRARY_FORTIFY})
    if(variant STREQUAL "debug")
      # -Og keeps the debug build debuggable and lets _FORTIFY_SOURCE work.
      target_compile_options(${target} PRIVATE -g -Og)
      target_compile_definitions(${target} PRIVATE DEBUG TRACING)
    else()
      target_compile_options(${target} PRIVATE -O2)
      target_compile_definitions(${target} PRIVATE TRIMMED NDEBUG)
    endif()
    target_link_options(${target} PRIVATE ${VN_LIBRARY_LINK_OPTIONS}
                        -Wl,--version-script=${map})
    target_link_libraries(${target} PRIVATE ${VN_LIBGCC} ${VN_LIBC_NONSHARED})
  endforeach()
endfunction()
