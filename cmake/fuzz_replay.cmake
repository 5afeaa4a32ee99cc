# fuzz/<target>_fuzz.cpp replayed in the test tree, from the objects the tree
# compiles once:
# - by a plain main, build/bin/fuzz_replay: `fuzz_replay TARGET fuzz/corpus/TARGET`
#   runs each seed once and names any input that crashes or hangs;
# - with clang, by libFuzzer's own driver too (build/bin/<target>_fuzz, as in the
#   libFuzzer tree but without coverage), so every target is checked to link and
#   run under libFuzzer without compiling the product a second time for it.
include(${CMAKE_SOURCE_DIR}/cmake/fuzz_targets.cmake)
tb_add_fuzz_program(fuzz_replay ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
foreach(target IN LISTS TB_FUZZ_TARGETS)
  add_test(NAME fuzz_replay.${target}
           COMMAND fuzz_replay ${target} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${target})
  set_tests_properties(fuzz_replay.${target} PROPERTIES LABELS fuzz TIMEOUT 300)
endforeach()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  tb_add_libfuzzer_program()
endif()
