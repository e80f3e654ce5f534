# Build-time rules shared by every target.
#
# Libraries, tools and benchmarks share one precompiled header (built once by
# pelmora_base); test programs share another (built once by the test support
# library) and compile with less optimisation and no debug information: they
# run in seconds either way, and most of a test file's cost is the compiler's
# work on the JSON library and GoogleTest.

set(PELMORA_PCH_HEADERS
  <algorithm> <chrono> <cmath> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <set> <stdexcept> <string> <string_view> <unordered_map> <utility> <vector>
  <nlohmann/json.hpp> "${CMAKE_SOURCE_DIR}/src/base/json.hpp")
set(PELMORA_TEST_PCH_HEADERS ${PELMORA_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
set(PELMORA_TEST_COMPILE_OPTIONS -O0 -g0)
set(PELMORA_TEST_UNITY_BATCH 6)

# pelmora_use_pch(<target>): the libraries' shared precompiled header.
function(pelmora_use_pch target)
  if(target STREQUAL "pelmora_base")
    target_precompile_headers(pelmora_base PRIVATE ${PELMORA_PCH_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM pelmora_base)
  endif()
endfunction()

# pelmora_use_test_pch(<target>): the test programs' shared precompiled header.
function(pelmora_use_test_pch target)
  target_compile_options(${target} PRIVATE ${PELMORA_TEST_COMPILE_OPTIONS})
  if(target STREQUAL "pelmora_testsupport")
    target_precompile_headers(pelmora_testsupport PRIVATE ${PELMORA_TEST_PCH_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM pelmora_testsupport)
  endif()
endfunction()

# pelmora_area(<name> USES <areas...> LIBS <libs...>)
# Builds src/<name>/*.cpp as the static library pelmora_<name>.
function(pelmora_area name)
  cmake_parse_arguments(A "" "" "USES;LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    # An area whose modules have not been written yet.
    add_library(pelmora_${name} INTERFACE)
    target_include_directories(pelmora_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    foreach(u ${A_USES})
      target_link_libraries(pelmora_${name} INTERFACE pelmora_${u})
    endforeach()
    target_link_libraries(pelmora_${name} INTERFACE ${A_LIBS})
    return()
  endif()
  add_library(pelmora_${name} STATIC ${srcs})
  target_include_directories(pelmora_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  foreach(u ${A_USES})
    target_link_libraries(pelmora_${name} PUBLIC pelmora_${u})
  endforeach()
  target_link_libraries(pelmora_${name} PUBLIC ${A_LIBS})
  target_compile_options(pelmora_${name} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  pelmora_use_pch(pelmora_${name})
endfunction()

# pelmora_test_suite(<area> USES <libs...>)
# Builds tests/<area>/*.cpp into one GoogleTest program test_<area>.
function(pelmora_test_suite area)
  cmake_parse_arguments(A "" "" "USES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${area} ${srcs})
  target_include_directories(test_${area} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${area} PRIVATE ${A_USES} pelmora_testsupport GTest::gtest GTest::gtest_main GTest::gmock)
  pelmora_use_test_pch(test_${area})
  # Test files are compiled a few at a time as one unit; each file keeps its
  # helpers in its own namespace (PELMORA_UNITY_ID), so their names stay apart.
  set_target_properties(test_${area} PROPERTIES UNITY_BUILD ${PELMORA_TEST_UNITY} UNITY_BUILD_BATCH_SIZE ${PELMORA_TEST_UNITY_BATCH}
    UNITY_BUILD_UNIQUE_ID PELMORA_UNITY_ID)
  # Without unity builds the namespace is the file's anonymous one.
  target_compile_definitions(test_${area} PRIVATE PELMORA_UNITY_ID=)
  gtest_discover_tests(test_${area} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
