# Fuzz targets: -DTAVIK_FUZZ=ON in a build directory of their own, with clang (libFuzzer).
# Every library of ours is built with AddressSanitizer, UndefinedBehaviorSanitizer and the
# fuzzer's coverage; each target under fuzz/ links libFuzzer's main. tools/fuzz.sh runs them.
option(TAVIK_FUZZ "Build the fuzz targets (clang and libFuzzer only)" OFF)
if(TAVIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAVIK_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Undefined behaviour stops the run like a memory fault does, so the fuzzer keeps the input.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
