# fuzz/<target>_fuzz.cpp replayed by one program, build/bin/fuzz_replay:
# `fuzz_replay TARGET fuzz/corpus/TARGET` runs each seed once and names any
# input that crashes or hangs.
include(${CMAKE_SOURCE_DIR}/cmake/fuzz_targets.cmake)
tb_add_fuzz_program(fuzz_replay ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
foreach(target IN LISTS TB_FUZZ_TARGETS)
  add_test(NAME fuzz_replay.${target}
           COMMAND fuzz_replay ${target} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${target})
  set_tests_properties(fuzz_replay.${target} PROPERTIES LABELS fuzz TIMEOUT 300)
endforeach()
