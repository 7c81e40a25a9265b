# The fuzzing build (preset "linux-fuzz"): every library is compiled with libFuzzer's coverage
# hooks and AddressSanitizer + UBSan, so that the targets in fuzz/ find memory faults and undefined
# behaviour in our parsers, not only crashes. Needs clang with its runtime (clang-16,
# libclang-rt-16-dev); g++ has no libFuzzer.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QV_FUZZ needs clang (preset linux-fuzz), not ${CMAKE_CXX_COMPILER_ID}")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 offers std::expected only to a compiler that reports the concepts level of
# C++20's final text; clang 16 implements what <expected> relies on (conditionally trivial
# special members) but still reports the earlier level.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
endif()
