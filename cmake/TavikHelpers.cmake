# Warnings as errors on our own code only.
function(tavik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Test code runs once: it is compiled without optimisation and with line tables only, which
# roughly halves its compile time (the libraries under test keep the build type's optimisation).
set(TAVIK_TEST_OPTIONS -O0 -g1 CACHE STRING "Extra compile options of test code (e.g. -O0;-g to debug one)")

# tavik_test_code(<target>) : a target that only tests use (test programs, their support libraries,
# helper programs and the test backend). Besides the test options, its files are compiled as one
# unity source, so GoogleTest, JSON, fmt and httplib are parsed once per target, not per file.
function(tavik_test_code target)
  tavik_warnings(${target})
  target_compile_options(${target} PRIVATE ${TAVIK_TEST_OPTIONS})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
endfunction()

# Our libraries and the program keep the build type's optimisation, but a RelWithDebInfo build
# gives them line tables only (backtraces and profilers still name functions, files and lines):
# full debug info more than doubles the compile time of the Boost.Beast push client.
# -DTAVIK_DEBUG_INFO=-g restores it.
set(TAVIK_DEBUG_INFO -g1 CACHE STRING "Debug info option of our libraries and program in RelWithDebInfo builds")

# tavik_product_code(<target>) : a library or the program that ships.
function(tavik_product_code target)
  tavik_warnings(${target})
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:${TAVIK_DEBUG_INFO}>")
endfunction()

# tavik_library(<name> SOURCES ... [LIBS ...]) : a library of ours, include root at the repo top.
function(tavik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  tavik_product_code(${name})
endfunction()

# tavik_test(<folder> <name> SOURCES ... [LIBS ...] [RUN_SERIAL]) : a GoogleTest program labelled
# with its folder; RUN_SERIAL runs its tests alone. Its main (tests/support/test_main.cpp) gives
# every run a network namespace and a TMPDIR of its own, so a fixed port needs no RUN_SERIAL.
function(tavik_test folder name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tavik_testmain GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  tavik_test_code(${name})
  set(properties LABELS ${folder})
  if(ARG_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  # gtest_discover_tests keeps only one ENVIRONMENT entry; the source tree reaches tests through
  # tavik::testing::source_dir() (tests/support). Listing a program's tests may wait long for its
  # shared libraries on a busy machine.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties}
    ENVIRONMENT "TAVIK_BIN_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# tavik_test_library(<name> SOURCES ... [LIBS ...]) : a static library of test fixtures.
function(tavik_test_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  tavik_test_code(${name})
endfunction()

# tavik_test_program(<name> SOURCES ... [LIBS ...]) : a program that tests start.
function(tavik_test_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  tavik_test_code(${name})
endfunction()

# tavik_bench(<name> SOURCES ... [LIBS ...]) : a Google Benchmark program.
function(tavik_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  tavik_warnings(${name})
endfunction()
