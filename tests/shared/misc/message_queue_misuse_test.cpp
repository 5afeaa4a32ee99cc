// A queue created before message_queue_init ends the process with exit code 1
// and one line on the standard output. This program never initialises the
// module, so the child of the death test starts uninitialised too.
#include <gtest/gtest.h>

#include "shared/misc/message_queue.h"
#include "tests/support/output_routing.h"
#include "tests/support/runtime_start.h"

namespace {

TEST(MessageQueueMisuse, create_before_init_exits_1_with_the_line_on_stdout) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  runtime_start_for_tests();
  EXPECT_EXIT(
      {
        output_route_stdout_only();
        (void)message_queue_create_fixed(nullptr, nullptr, 20, 8, __FILE__, __LINE__);
      },
      ::testing::ExitedWithCode(1), "^message queue system not initialised\n$");
  EXPECT_EXIT(
      {
        output_route_stdout_only();
        (void)message_queue_create_variable(nullptr, nullptr, 16384, __FILE__, __LINE__);
      },
      ::testing::ExitedWithCode(1), "^message queue system not initialised\n$");
}

}  // namespace
