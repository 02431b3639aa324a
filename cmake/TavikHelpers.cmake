# Warnings as errors on our own code only.
function(tavik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# tavik_library(<name> SOURCES ... [LIBS ...]) : a library of ours, include root at the repo top.
function(tavik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  tavik_warnings(${name})
endfunction()

# tavik_test(<folder> <name> SOURCES ... [LIBS ...]) : a GoogleTest program labelled with its folder.
function(tavik_test folder name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  tavik_warnings(${name})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${folder}
    ENVIRONMENT "TAVIK_BIN_DIR=${PROJECT_BINARY_DIR}")
  # gtest_discover_tests keeps only one ENVIRONMENT entry, so the source tree is compiled in.
  target_compile_definitions(${name} PRIVATE TAVIK_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# tavik_bench(<name> SOURCES ... [LIBS ...]) : a Google Benchmark program.
function(tavik_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  tavik_warnings(${name})
endfunction()
