# libFuzzer targets: one program, build-fuzz/bin/tb_fuzz, holds every
# fuzz/<target>_fuzz.cpp, and build-fuzz/bin/<target>_fuzz is a link to it
# that runs the target it is named after.
# ctest replays each seed corpus once (-runs=0); scripts/fuzz runs them longer.
include(${CMAKE_SOURCE_DIR}/cmake/fuzz_targets.cmake)
tb_add_fuzz_program(tb_fuzz ${CMAKE_SOURCE_DIR}/fuzz/libfuzzer_main.cpp)
target_link_options(tb_fuzz PRIVATE -fsanitize=fuzzer)
foreach(target IN LISTS TB_FUZZ_TARGETS)
  add_custom_command(TARGET tb_fuzz POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E create_symlink tb_fuzz ${target}_fuzz
      WORKING_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY} VERBATIM)
  add_test(NAME fuzz.${target}
           COMMAND ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${target}_fuzz -runs=0
                   ${CMAKE_SOURCE_DIR}/fuzz/corpus/${target})
  set_tests_properties(fuzz.${target} PROPERTIES LABELS fuzz TIMEOUT 300)
endforeach()
