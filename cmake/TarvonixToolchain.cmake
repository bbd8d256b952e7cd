# Compiler and linker settings shared by every target of the project.

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# Every library exports only what its export macro marks.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # ccache caches files built with a precompiled header only when told to tolerate its time stamps and macros.
  set(ccacheLauncher "${CMAKE_COMMAND}" -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" "${CCACHE_PROGRAM}")
  set(CMAKE_C_COMPILER_LAUNCHER ${ccacheLauncher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ccacheLauncher})
endif()

# Image arithmetic must round exactly as written: no fused multiply-adds anywhere.
add_compile_options(-ffp-contract=off)
add_compile_options(-Wall -Wextra -Wpedantic -Wno-unused-parameter)
if(TARVONIX_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()

# LLVM's linker links the test and benchmark programs, each of which takes every object of the plugin, in about a
# third of the time of the default linker; any other linker still works where it is missing.
option(TARVONIX_USE_LLD "Link with LLVM's linker where the compiler can use it" ON)
if(TARVONIX_USE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" TARVONIX_HAVE_LLD)
  if(TARVONIX_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Shared libraries must resolve every symbol at link time.
add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:LINKER:--no-undefined>")

set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")

include(GenerateExportHeader)

# tarvonix_add_library(<name> SOURCES ... [LINK_PUBLIC ...] [LINK_PRIVATE ...])
# One shared library per source folder, with a generated export header <Name>Export.h.
function(tarvonix_add_library name)
  cmake_parse_arguments(ARG "" "EXPORT_MACRO" "SOURCES;LINK_PUBLIC;LINK_PRIVATE" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC
    "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/Source>"
    "$<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/exports>")
  generate_export_header(${name}
    EXPORT_MACRO_NAME ${ARG_EXPORT_MACRO}
    EXPORT_FILE_NAME "${CMAKE_BINARY_DIR}/exports/${name}Export.h")
  target_link_libraries(${name} PUBLIC ${ARG_LINK_PUBLIC} PRIVATE ${ARG_LINK_PRIVATE})
  if(ARG_SOURCES)
    tarvonix_precompile_headers(${name} CORE)
    tarvonix_unity_build(${name})
  endif()
endfunction()
