# vn_native_library(<name> TABLE <natives table> SOURCES <files...> [INCLUDE_DIRS <dirs...>]
#                   [EXPORTS <names...>] [DEBUG_EXPORTS <names...>])
#
# Builds lib<name>.so (trimmed) and lib<name>_g.so (debug) from the same sources, with the
# entry stubs generated from the table into this directory's build tree. The libraries carry
# no C++ runtime and name no needed library: every import resolves against the VM process.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(VN_LIBRARY_COMPILE_OPTIONS
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fvisibility=hidden
    -fvisibility-inlines-hidden -fPIC -fstack-protector-strong -Wall -Wextra -Werror)
set(VN_LIBRARY_LINK_OPTIONS -nodefaultlibs -nostartfiles -Wl,-z,relro,-z,now -Wl,-z,noexecstack
    -Wl,--no-undefined-version)

function(vn_native_library name)
  cmake_parse_arguments(A "" "TABLE" "SOURCES;INCLUDE_DIRS;EXPORTS;DEBUG_EXPORTS" ${ARGN})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${name}_stubs)
  set(table ${CMAKE_CURRENT_SOURCE_DIR}/${A_TABLE})
  set(export_args)
  foreach(e IN LISTS A_EXPORTS)
    list(APPEND export_args --export ${e})
  endforeach()
  foreach(e IN LISTS A_DEBUG_EXPORTS)
    list(APPEND export_args --debug-export ${e})
  endforeach()
  add_custom_command(
    OUTPUT ${gen}/libstubs.cpp ${gen}/natives.h ${gen}/exports.map ${gen}/exports_g.map
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/genstubs.py ${table} ${gen}
            ${export_args}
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
    target_compile_definitions(${target} PRIVATE BREAKPTS)
    if(variant STREQUAL "debug")
      # -Og keeps the debug build debuggable and lets _FORTIFY_SOURCE work.
      target_compile_options(${target} PRIVATE -g -Og)
      target_compile_definitions(${target} PRIVATE DEBUG TRACING _FORTIFY_SOURCE=2)
    else()
      target_compile_options(${target} PRIVATE -O2)
      target_compile_definitions(${target} PRIVATE TRIMMED NDEBUG _FORTIFY_SOURCE=2)
    endif()
    target_link_options(${target} PRIVATE ${VN_LIBRARY_LINK_OPTIONS}
                        -Wl,--version-script=${map})
    target_link_libraries(${target} PRIVATE gcc ${VN_LIBC_NONSHARED})
  endforeach()
endfunction()
