# Every tests/**/<name>_test.cpp becomes build/bin/<name>_test, run by ctest.
# Files named *_concurrency_test.cpp carry the label "concurrency" and are the
# ones the ThreadSanitizer build compiles and runs.
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# GoogleTest is built from source with our flags, so the sanitizers see inside it.
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)
include(${CMAKE_SOURCE_DIR}/cmake/gtest_suites.cmake)

file(GLOB_RECURSE TB_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)

# One precompiled header of GoogleTest, GoogleMock and the standard headers the
# tests use most, built once and reused by every test program: parsing them
# again in each test file was a large part of the build.
set(TB_TEST_DEFINITIONS
    TB_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TB_SHARED_DIR="${CMAKE_SOURCE_DIR}/../shared"
    TB_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
# Test code is compiled unoptimised with line tables only: the product's
# libraries keep the build's -O2 -g, AddressSanitizer works as well on
# unoptimised test code, and it compiles in well under half the time (gtest's
# macros expand into much code that -O2 spent its time on).
set(TB_TEST_COMPILE_OPTIONS -O0 -g1)
# In the address build, test code and GoogleTest carry AddressSanitizer but not
# UndefinedBehaviorSanitizer: the product's libraries keep both, so undefined
# behaviour in what the tests drive is still caught, while UBSan's checks on
# gtest's expanded assertions made each test file about 40% dearer to compile.
if(TB_SANITIZE STREQUAL "address" AND NOT TB_FUZZ)
  list(APPEND TB_TEST_COMPILE_OPTIONS -fno-sanitize=undefined)
  foreach(gtest_target gtest gtest_main gmock gmock_main)
    target_compile_options(${gtest_target} PRIVATE -fno-sanitize=undefined)
  endforeach()
endif()
add_library(tb_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/test_pch.cpp)
target_compile_options(tb_test_pch PRIVATE ${TB_TEST_COMPILE_OPTIONS})
target_link_libraries(tb_test_pch PRIVATE GTest::gtest GTest::gmock)
target_compile_definitions(tb_test_pch PRIVATE ${TB_TEST_DEFINITIONS})
target_include_directories(tb_test_pch PRIVATE ${CMAKE_SOURCE_DIR})
target_precompile_headers(tb_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory>
    <mutex> <string> <string_view> <thread> <vector>)
file(GLOB_RECURSE TB_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
if(TB_TEST_SUPPORT)
  add_library(tb_test_support STATIC ${TB_TEST_SUPPORT})
  target_compile_options(tb_test_support PRIVATE ${TB_TEST_COMPILE_OPTIONS})
  target_include_directories(tb_test_support PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(tb_test_support PUBLIC GTest::gtest GTest::gmock)
  # The window manager's helper maps a probe window of its own (Xlib).
  target_link_libraries(tb_test_support PUBLIC PkgConfig::TB_X11)
endif()

# libspandsp: DTMF receiver and transmitter and plc_fillin, oracles of the DTMF generator,
# DTMF detector and playout buffer tests
# (a test harness only).
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(SPANDSP QUIET IMPORTED_TARGET spandsp)
endif()

# Test files are linked into one program per test folder (tests/shared/misc ->
# build/bin/shared_misc_tests, its *_concurrency_test.cpp files into
# shared_misc_concurrency_tests): linking each file on its own against every
# library cost more than compiling it. ctest runs each test suite in a process
# of its own (cmake/gtest_suites.cmake). Each file keeps its helpers
# in an anonymous namespace, so files of one folder cannot clash.
# Test files whose tests run with nothing else running (see RUN_SERIAL below)
# keep a program of their own.
set(TB_SERIAL_TESTS tunnel_socket_bandwidth_shaped_test)

set(TB_TEST_NAMES "")
set(TB_TEST_GROUPS "")
foreach(source IN LISTS TB_TEST_SOURCES)
  get_filename_component(name ${source} NAME_WE)
  set(is_concurrency OFF)
  if(name MATCHES "_concurrency_test$")
    set(is_concurrency ON)
  endif()
  if(TB_TESTS STREQUAL "concurrency" AND NOT is_concurrency)
    continue()
  endif()
  if(name IN_LIST TB_TEST_NAMES)
    message(FATAL_ERROR "Two test files are named ${name}: test names must be unique")
  endif()
  list(APPEND TB_TEST_NAMES ${name})
  if(name IN_LIST TB_SERIAL_TESTS)
    set(group ${name})
  else()
    get_filename_component(folder ${source} DIRECTORY)
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/tests ${folder})
    # The client's rooms share one program: each links the whole client anyway, and one
    # link of it costs less than one a room.
    string(REGEX REPLACE "^client/.*" "client" folder ${folder})
    string(REPLACE "/" "_" group ${folder})
    if(is_concurrency)
      set(group ${group}_concurrency_tests)
    else()
      set(group ${group}_tests)
    endif()
  endif()
  if(NOT group IN_LIST TB_TEST_GROUPS)
    list(APPEND TB_TEST_GROUPS ${group})
    set(TB_GROUP_${group}_SOURCES "")
    set(TB_GROUP_${group}_CONCURRENCY ${is_concurrency})
  endif()
  list(APPEND TB_GROUP_${group}_SOURCES ${source})
endforeach()

foreach(group IN LISTS TB_TEST_GROUPS)
  set(sources ${TB_GROUP_${group}_SOURCES})
  add_executable(${group} ${sources})
  tb_link_all(${group})
  set(needs_spandsp OFF)
  foreach(source IN LISTS sources)
    tb_link_oracles(${group} ${source})
    file(STRINGS ${source} spandsp_include REGEX "^#include <spandsp\\.h>")
    if(spandsp_include)
      set(needs_spandsp ON)
      if(NOT SPANDSP_FOUND)
        message(FATAL_ERROR "${source} needs libspandsp (libspandsp-dev, pkgconf)")
      endif()
    endif()
  endforeach()
  target_link_libraries(${group} PRIVATE GTest::gtest_main GTest::gmock)
  if(needs_spandsp)
    target_link_libraries(${group} PRIVATE PkgConfig::SPANDSP)
  endif()
  if(TARGET tb_test_support)
    target_link_libraries(${group} PRIVATE tb_test_support)
  endif()
  target_compile_definitions(${group} PRIVATE ${TB_TEST_DEFINITIONS})
  target_compile_options(${group} PRIVATE ${TB_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${group} REUSE_FROM tb_test_pch)
  set(labels unit)
  if(TB_GROUP_${group}_CONCURRENCY)
    set(labels concurrency)
  endif()
  # A test that measures a real path's throughput runs alone: beside a full
  # parallel run its bursts starve and the estimate it checks comes out 0.
  set(run_serial FALSE)
  if(group IN_LIST TB_SERIAL_TESTS)
    set(run_serial TRUE)
  endif()
  # Test suites whose name ends in "Long" run for minutes on the real clock
  # (a session timer's refresh and expiry, say): they carry the label "long",
  # which the default run leaves out (ctest -LE long) and `ctest -L long` runs.
  # Their hang guard is longer: one of them first builds a second tree of the product,
  # and one is a 40-minute demo call with its report.
  set(has_long OFF)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} long_suite REGEX "^(TEST|TEST_F|TEST_P)\\([A-Za-z0-9_]*Long,")
    if(long_suite)
      set(has_long ON)
    endif()
  endforeach()
  set(exclude "")
  if(has_long)
    set(exclude EXCLUDE "*Long.*")
    gtest_discover_tests(${group}
        TEST_FILTER "*Long.*"
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS long TIMEOUT 4200
                   ENVIRONMENT "TB_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
  # One suite per process: TIMEOUT is a whole suite's hang guard, ten times the
  # slowest suite (H264DecodePictures, 6 tests, about 117 s in the ASan tree at
  # ctest -j 2 on 2 cores).
  tb_discover_gtest_suites(${group}
      ${exclude}
      PROPERTIES LABELS "${labels}" TIMEOUT 1200 RUN_SERIAL ${run_serial}
                 ENVIRONMENT "TB_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endforeach()

# The seed corpora of the fuzz targets are also replayed here by a plain main,
# so the compiler that builds the product checks every parser on them too.
if(TB_TESTS STREQUAL "all")
  include(${CMAKE_SOURCE_DIR}/cmake/fuzz_replay.cmake)
endif()
