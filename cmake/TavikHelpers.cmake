# Warnings as errors on our own code only.
function(tavik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Build time. Most of a clean build is spent compiling the JSON and GoogleTest headers again in
# every file, and optimising test code that runs once. So:
#  - every library file reuses one precompiled header of the heavy standard and JSON headers, and
#    every test file one that adds GoogleTest (each is compiled once per build, by the
#    tavik_pch_* target made on first use);
#  - test code is compiled without optimisation and with line tables only (the libraries it
#    tests keep the build type's flags).
# A target that reuses a precompiled header must be compiled with the same flags as its maker,
# which the helpers below guarantee; a file that needs other flags sets SKIP_PRECOMPILE_HEADERS.
set(TAVIK_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <sstream> <string> <string_view> <thread> <utility> <vector>
  <nlohmann/json.hpp>)
set(TAVIK_TEST_PCH_HEADERS ${TAVIK_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
set(TAVIK_TEST_OPTIONS -O0 -g1 CACHE STRING "Extra compile options of test programs (e.g. -O0;-g to debug one)")

# tavik_reuse_pch(<target> <maker> <libs> <headers>) : <target> reuses the precompiled header of
# <maker>, which is made here the first time (an empty object library with <target>'s flags).
function(tavik_reuse_pch target maker libs headers)
  if(NOT TARGET ${maker})
    set(source ${PROJECT_BINARY_DIR}/${maker}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Makes the shared precompiled header.\n")
    add_library(${maker} OBJECT ${source})
    target_link_libraries(${maker} PRIVATE ${libs})
    get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
    get_target_property(options ${target} COMPILE_OPTIONS)
    set_target_properties(${maker} PROPERTIES POSITION_INDEPENDENT_CODE "${pic}")
    target_compile_options(${maker} PRIVATE ${options})
    target_precompile_headers(${maker} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${maker})
endfunction()

# tavik_library(<name> SOURCES ... [LIBS ...]) : a library of ours, include root at the repo top.
function(tavik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  tavik_warnings(${name})
  tavik_reuse_pch(${name} tavik_pch_library nlohmann_json::nlohmann_json "${TAVIK_PCH_HEADERS}")
endfunction()

# tavik_test(<folder> <name> SOURCES ... [LIBS ...] [RUN_SERIAL]) : a GoogleTest program labelled
# with its folder; RUN_SERIAL runs its tests alone (e.g. a fixed port).
function(tavik_test folder name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  tavik_warnings(${name})
  target_compile_options(${name} PRIVATE ${TAVIK_TEST_OPTIONS})
  tavik_reuse_pch(${name} tavik_pch_test "nlohmann_json::nlohmann_json;GTest::gtest;GTest::gmock"
                  "${TAVIK_TEST_PCH_HEADERS}")
  set(properties LABELS ${folder})
  if(ARG_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  # gtest_discover_tests keeps only one ENVIRONMENT entry; the source tree reaches tests through
  # tavik::testing::source_dir() (tests/support).
  # Listing a program's tests may wait long for the shared libraries on a busy machine.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties}
    ENVIRONMENT "TAVIK_BIN_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# tavik_bench(<name> SOURCES ... [LIBS ...]) : a Google Benchmark program.
function(tavik_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  tavik_warnings(${name})
endfunction()
