# Compile time: precompiled headers and unity builds, each with an option that turns it off.

# Precompiled headers: the standard library, Eigen, fmt, GoogleTest and the host's most included headers are
# parsed once per target instead of once per file (they are most of the time of a typical file). The headers of a
# level are those every target of that level may include; a target gets the level of what it links.
#
# TARVONIX_PRECOMPILED_HEADERS=OFF (the `strict` preset) builds without them, so that a file which does not
# include what it uses still fails to compile there.
option(TARVONIX_PRECOMPILED_HEADERS "Precompile the most included headers of every large target" ON)

set(TARVONIX_PCH_STANDARD
  <algorithm> <array> <atomic> <cmath> <cstddef> <cstdint> <filesystem> <functional> <limits> <map> <memory>
  <mutex> <optional> <stdexcept> <string> <string_view> <thread> <type_traits> <unordered_map> <utility> <variant>
  <vector>)
set(TARVONIX_PCH_CORE ${TARVONIX_PCH_STANDARD}
  <Eigen/Core> <Eigen/Geometry> <fmt/format.h>
  <TarvonixCore/Log.h> <TarvonixCore/Parameter.h> <TarvonixCore/Properties.h> <TarvonixCore/Signal.h>)
set(TARVONIX_PCH_LIB ${TARVONIX_PCH_CORE}
  <TarvonixLib/algorithms/Algorithm.h> <TarvonixLib/data/OwningDataList.h> <TarvonixLib/data/SharedImage.h>
  <TarvonixLib/data/SharedImageSet.h> <TarvonixLib/gl/GlImage.h> <TarvonixLib/image/TypedImage.h>)
set(TARVONIX_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)

# tarvonix_precompile_headers(<target> <CORE|LIB> [TEST] [SHARE <group>] [EXTRA <header>...])
# Targets that name the same SHARE group use the precompiled headers of the group's first target instead of
# building their own: a group's targets must have the same header list and the compile options that shape the
# headers (OpenMP, position-independent code). GCC's -Winvalid-pch, which CMake adds, then -Werror turn a
# mismatch into a build error rather than a silent slow-down.
function(tarvonix_precompile_headers target level)
  if(NOT TARVONIX_PRECOMPILED_HEADERS)
    return()
  endif()
  cmake_parse_arguments(ARG "TEST" "SHARE" "EXTRA" ${ARGN})
  set(headers ${TARVONIX_PCH_${level}})
  if(NOT headers)
    message(FATAL_ERROR "tarvonix_precompile_headers: unknown level '${level}'")
  endif()
  if(ARG_TEST)
    list(APPEND headers ${TARVONIX_PCH_TEST})
  endif()
  list(APPEND headers ${ARG_EXTRA})
  set(owner "")
  if(ARG_SHARE)
    get_property(owner GLOBAL PROPERTY TARVONIX_PCH_GROUP_${ARG_SHARE})
    get_property(ownerHeaders GLOBAL PROPERTY TARVONIX_PCH_GROUP_HEADERS_${ARG_SHARE})
    if(owner AND NOT ownerHeaders STREQUAL headers)
      message(FATAL_ERROR "tarvonix_precompile_headers: ${target} and ${owner} share '${ARG_SHARE}' "
        "but precompile different headers")
    endif()
  endif()
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${headers})
    if(ARG_SHARE)
      set_property(GLOBAL PROPERTY TARVONIX_PCH_GROUP_${ARG_SHARE} ${target})
      set_property(GLOBAL PROPERTY TARVONIX_PCH_GROUP_HEADERS_${ARG_SHARE} "${headers}")
    endif()
  endif()
  # Code inlined from a precompiled standard header loses its system-header mark, and GCC 12 then reports its
  # known false positives in std::string's inlined copies (out-of-bounds memcpy of a short string's buffer).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
      -Wno-restrict)
  endif()
endfunction()

# Unity builds: the sources of a target compiled a few at a time as one file, so that the headers, templates and
# inline functions they share are compiled once per batch (about half the time of compiling every file alone). Every
# library and test program takes part, so their files keep their file-local names apart: a log category, a key or
# a helper that two files would both define is named after its file or shared from a header.
# TARVONIX_UNITY_BUILD=OFF (the `strict` preset) compiles every file alone.
option(TARVONIX_UNITY_BUILD "Compile the sources of every library and test program in batches" ON)

# tarvonix_unity_build(<target> [BATCH n])
function(tarvonix_unity_build target)
  if(NOT TARVONIX_UNITY_BUILD)
    return()
  endif()
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  if(NOT ARG_BATCH)
    set(ARG_BATCH 6)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_BATCH})
  # A batch includes its sources, and GCC then takes a file-local type used by the file's own classes (a test
  # fixture in an anonymous namespace, say) for one that a header leaks into other files.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
