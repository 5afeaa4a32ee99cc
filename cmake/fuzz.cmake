# libFuzzer targets: fuzz/<target>_fuzz.cpp -> build-fuzz/bin/<target>_fuzz.
# ctest replays each seed corpus once (-runs=0); scripts/fuzz runs them longer.
file(GLOB TB_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(source IN LISTS TB_FUZZ_SOURCES)
  get_filename_component(name ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" corpus ${name})
  add_executable(${name} ${source})
  tb_link_all(${name})
  tb_link_oracles(${name} ${source})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_test(NAME fuzz.${corpus}
           COMMAND ${name} -runs=0 ${CMAKE_SOURCE_DIR}/fuzz/corpus/${corpus})
  set_tests_properties(fuzz.${corpus} PROPERTIES LABELS fuzz TIMEOUT 300)
endforeach()
