# ctest runs a GoogleTest program one test suite per process: a ctest test
# named after the suite (`DrawnDialogTest`, `WindowManagers/ClientDialogClose`)
# runs `<program> --gtest_filter=<suite>.*`. Most tests take well under a
# second, and a process of their own cost more than the test itself (start-up
# under the sanitizers, a static link of the whole product, the fixture's
# set-up); a suite's tests share that. GoogleTest still prints each test's
# result, so a failing run names the failed test under --output-on-failure.
#
# As with gtest_discover_tests(... DISCOVERY_MODE PRE_TEST), the suites are
# listed when ctest starts (`<program> --gtest_list_tests`), again only after
# the program changed, so a build adds no step.
#
# tb_discover_gtest_suites(<target>
#     [EXCLUDE <gtest pattern>]           # tests left out (*Long.*), in the listing and in each run
#     [PROPERTIES <test properties>...])  # LABELS, TIMEOUT, ENVIRONMENT, ...
#
# A suite whose tests each need a fresh process stays one ctest test per
# GoogleTest test (`Suite.test`): list it here with the reason.
set(TB_PER_TEST_SUITES
    # The product's tunnel layer is set up once per process (its object list,
    # its queue thread, its settings, the clock it was started on) and has no
    # way back; each of these tests starts it in the state it checks.
    KlavTunnelLayer
    KlavTunnelServed
    FirstGet/KlavTunnelServedRoute)

set(TB_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(tb_discover_gtest_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXCLUDE" "PROPERTIES")
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  # The properties go through as one bracket argument, so lists inside them
  # (several ENVIRONMENT entries, say) keep their semicolons.
  file(GENERATE OUTPUT ${include_file} CONTENT
"if(EXISTS [==[$<TARGET_FILE:${target}>]==])
  if(NOT EXISTS [==[${tests_file}]==] OR
     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==] OR
     NOT [==[${tests_file}]==] IS_NEWER_THAN \${CMAKE_CURRENT_LIST_FILE})
    include([==[${TB_GTEST_SUITES_SCRIPT}]==])
    tb_write_gtest_suites([==[$<TARGET_FILE:${target}>]==] [==[${tests_file}]==]
        [==[${CMAKE_CURRENT_BINARY_DIR}]==] [==[${arg_EXCLUDE}]==]
        [==[${TB_PER_TEST_SUITES}]==] [==[${arg_PROPERTIES}]==])
  endif()
  include([==[${tests_file}]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# At ctest's start: lists the program's tests and writes one add_test per suite
# (or per test, for the suites in per_test_suites) into tests_file.
function(tb_write_gtest_suites program tests_file working_dir exclude per_test_suites properties)
  set(filter "")
  if(exclude)
    set(filter "-${exclude}")
  endif()
  execute_process(COMMAND ${program} --gtest_list_tests --gtest_filter=*${filter}
                  WORKING_DIRECTORY ${working_dir}
                  TIMEOUT 60
                  OUTPUT_VARIABLE listing
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${program} --gtest_list_tests failed (${result}):\n${listing}")
  endif()
  # A parameterised suite's or test's line ends in a comment holding its value
  # (any text, brackets and semicolons too): only the names before it count.
  string(REGEX REPLACE "[ ]*#[^\n]*" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")

  set(suites "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite ${CMAKE_MATCH_1})
      list(APPEND suites ${suite})
      set(tests_of_${suite} "")
    elseif(line MATCHES "^  +([^ ]+)$")
      list(APPEND tests_of_${suite} ${CMAKE_MATCH_1})
    endif()
  endforeach()

  set(props "")
  foreach(word IN LISTS properties)
    string(APPEND props " [==[${word}]==]")
  endforeach()
  set(script "")
  foreach(suite IN LISTS suites)
    # list(FIND), not if(IN_LIST): ctest reads this file with no project policies set.
    list(FIND per_test_suites ${suite} per_test)
    if(per_test GREATER -1)
      foreach(test IN LISTS tests_of_${suite})
        string(APPEND script
            "add_test([==[${suite}.${test}]==] [==[${program}]==] [==[--gtest_filter=${suite}.${test}]==])\n"
            "set_tests_properties([==[${suite}.${test}]==] PROPERTIES WORKING_DIRECTORY [==[${working_dir}]==]\n"
            "    SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] ${props})\n")
      endforeach()
    else()
      # The suite counts as skipped only when every one of its tests skipped;
      # otherwise it passes or fails on the tests that ran.
      list(LENGTH tests_of_${suite} count)
      string(APPEND script
          "add_test([==[${suite}]==] [==[${program}]==] [==[--gtest_filter=${suite}.*${filter}]==])\n"
          "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${working_dir}]==]\n"
          "    SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\] ${count} tests?, listed below]==] ${props})\n")
    endif()
  endforeach()
  file(WRITE ${tests_file} "${script}")
endfunction()
