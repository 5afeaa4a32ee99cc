# fuzz/<target>_fuzz.cpp built with fuzz/replay_main.cpp: runs each seed in
# fuzz/corpus/<target>/ once and names any input that crashes or hangs.
file(GLOB TB_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(source IN LISTS TB_FUZZ_SOURCES)
  get_filename_component(name ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" corpus ${name})
  add_executable(${name}_replay ${source} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  tb_link_all(${name}_replay)
  tb_link_oracles(${name}_replay ${source})
  add_test(NAME fuzz_replay.${corpus}
           COMMAND ${name}_replay ${CMAKE_SOURCE_DIR}/fuzz/corpus/${corpus})
  set_tests_properties(fuzz_replay.${corpus} PROPERTIES LABELS fuzz TIMEOUT 300)
endforeach()
