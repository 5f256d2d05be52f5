# libFuzzer targets. g++ has no libFuzzer and clang's libstdc++ support lacks std::expected, so the
# fuzz build uses clang with libc++; the fuzzer runtime itself is built against libstdc++, which is
# therefore linked as well (the two never share a symbol: libc++ lives in std::__1).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VORNAKITE_FUZZ needs clang (use the fuzz preset)")
endif()
# Undefined behaviour stops a run as address faults do, as in the ci preset.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
execute_process(COMMAND g++ -print-file-name=libstdc++.so OUTPUT_VARIABLE VK_LIBSTDCXX
                OUTPUT_STRIP_TRAILING_WHITESPACE)

# How long each target runs under ctest. The test command's short run checks every target over
# its seeds and a little beyond; a longer search is a configure away (-DVORNAKITE_FUZZ_SECONDS=600).
set(VORNAKITE_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under ctest")

# vk_add_fuzzer(<name> SOURCES ... DEPS ... [CORPUS dir] [SECONDS n])
# Registers a CTest entry (label fuzz) that runs the target for SECONDS (default
# VORNAKITE_FUZZ_SECONDS) over a copy of the seed corpus, so the committed seeds are never
# rewritten. One input that runs longer than 25 s counts as a hang and fails the run.
function(vk_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS;SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS ${VORNAKITE_FUZZ_SECONDS})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} -fsanitize=fuzzer ${VK_LIBSTDCXX})
  set(work "${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus")
  set(seeds "")
  if(ARG_CORPUS)
    set(seeds "${ARG_CORPUS}")
  endif()
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
                   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
                   sh -c "rm -rf '${work}' && mkdir -p '${work}' && \
                          $<TARGET_FILE:${name}> -max_total_time=${ARG_SECONDS} -timeout=25 -rss_limit_mb=4096 \
                          -max_len=65536 -print_final_stats=1 '${work}' ${seeds}")
  # The limit only ends a hung run: ten times its length, and never under five minutes.
  math(EXPR limit "${ARG_SECONDS} * 10")
  if(limit LESS 300)
    set(limit 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
endfunction()
