/*
 * Exercises a table of guarded words in which registering writes the slot index, XORed with a
 * fixed constant, into the caller's word. Verifying compares the words with those values, and
 * deregistering frees the slot for the next caller. Slot reuse is tested in process; the fatal
 * cases run in death-test children, which send stdout to stderr because gtest matches the message
 * against stderr.
 */
#include "media/base/stackcheck.h"

#include <gtest/gtest.h>

#include "media/base/os.h"
#include "tests/support/stdout_to_stderr.h"

namespace {

class StackcheckDeath : public ::testing::Test {
 protected:
  // The threadsafe style starts the child by running the test binary again instead of continuing
  // from a plain fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(Stackcheck, registered_words_hold_their_slot_value_until_deregistered) {
  uint32_t first = 0, second = 0;
  stackcheck_register(&first, "first");
  stackcheck_register(&second, "second");
  EXPECT_EQ(first, 0u ^ 0xC0FFEE12u);
  EXPECT_EQ(second, 1u ^ 0xC0FFEE12u);
  stackcheck_verify();
  stackcheck_deregister(&first);
  // The freed slot is taken again first.
  uint32_t third = 0;
  stackcheck_register(&third, "third");
  EXPECT_EQ(third, 0u ^ 0xC0FFEE12u);
  stackcheck_verify();
  stackcheck_deregister(&second);
  stackcheck_deregister(&third);
}

TEST_F(StackcheckDeath, a_ninth_registration_is_fatal) {
  // One word more than there are slots, so the last registration finds the table full.
  static uint32_t areas[stackcheck_slots + 1];
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        for (uint32_t& area : areas) stackcheck_register(&area, "area");
      },
      testing::ExitedWithCode(os_crash_exit_code), "max stackchecks reached\n");
}

TEST_F(StackcheckDeath, an_overwritten_word_is_fatal_with_slot_label_and_values) {
  static uint32_t areas[2];
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        stackcheck_register(&areas[0], "dsp stack");
        stackcheck_register(&areas[1], "codec stack");
        areas[1] = 0xDEADBEEF;
        stackcheck_verify();
      },
      testing::ExitedWithCode(os_crash_exit_code),
      "stackcheck failed i=1 txt=codec stack \\(deadbeef c0ffee13\\)\n");
}

TEST_F(StackcheckDeath, deregistering_an_unknown_area_is_fatal) {
  static uint32_t area;
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        stackcheck_deregister(&area);
      },
      testing::ExitedWithCode(os_crash_exit_code), "Stackcheck deregister failed\n");
}

}  // namespace
