// tests/support/media_fatal.h: death tests of the media library's fatal path. os_exitf prints
// "*** os_exitf: [thread <name>] <text>" on standard output and ends the process with
// os_crash_exit_code; the child's standard output is sent to standard error, where GoogleTest
// looks for `pattern` (a regular expression matched after the prefix).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "media/base/os.h"
#include "tests/support/stdout_to_stderr.h"

#define EXPECT_MEDIA_FATAL(statement, pattern)                  \
  do {                                                          \
    GTEST_FLAG_SET(death_test_style, "threadsafe");             \
    EXPECT_EXIT(                                                \
        {                                                       \
          stdout_to_stderr();                                   \
          statement;                                            \
        },                                                      \
        testing::ExitedWithCode(os_crash_exit_code),            \
        std::string("\\*\\*\\* os_exitf: [^\n]*") + (pattern)); \
  } while (0)
