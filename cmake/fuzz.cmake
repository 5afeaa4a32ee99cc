# The libFuzzer tree (scripts/fuzz): every target and the product compiled with
# coverage for libFuzzer (-fsanitize=fuzzer-no-link, cmake/sanitizers.cmake), so
# a long run is guided by what the parsers do. One program, build-fuzz/bin/tb_fuzz,
# holds every fuzz/<target>_fuzz.cpp, and build-fuzz/bin/<target>_fuzz is a link
# to it that runs the target it is named after. ctest replays each seed corpus
# once (-runs=0); scripts/fuzz runs them longer.
include(${CMAKE_SOURCE_DIR}/cmake/fuzz_targets.cmake)
tb_add_libfuzzer_program()
