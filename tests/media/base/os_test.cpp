/*
 * Checks the os_ layer one call at a time: aligned memory, time, console, error exits, mutexes,
 * semaphores and hooks with fixed answers. A fatal error goes from os_exitf to the fatal handler,
 * whose default runs the crash hook, and ends the process with os_crash_exit_code unless the
 * handler ends it first. Those tests run in a child process, so the handlers they install do not
 * reach other tests. The test thread was not made by os_thread_create, which is why expected
 * messages call it "Unknown". Tests that change the clock or standard input put them back.
 */
#include "media/base/os.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "tests/support/stdout_to_stderr.h"

namespace {

class OsDeath : public ::testing::Test {
 protected:
  // The child starts the program anew and runs the test from its beginning, so it does not inherit
  // a half-copied set of threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// --- Memory ---

TEST(OsMemory, blocks_are_aligned_and_rounded_up_to_128_bytes) {
  // Sizes on both sides of a multiple of 128. For example, 127 gives 254 / 128 = 1 unit, so 128
  // bytes; 129 gives 2 units, 256 bytes; 1000 gives 8 units, 1024 bytes. Size 0 still yields a
  // real block of 128.
  const size_t kSizes[] = {0, 1, 127, 128, 129, 1000};
  for (size_t size : kSizes) {
    auto* block = static_cast<unsigned char*>(os_aligned_malloc(size));
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 128, 0u) << size;
    // The whole rounded size belongs to the block (the sanitizer would catch an overrun).
    size_t rounded = size == 0 ? 128 : (size + 127) / 128 * 128;
    std::memset(block, 0xA5, rounded);
    os_aligned_free(block);
  }
}

TEST(OsMemory, impossible_size_gives_null) {
  // Adding 127 to SIZE_MAX wraps round to 126, which would round to a size of 0; the call must
  // answer null and not hand out a tiny block.
  EXPECT_EQ(os_aligned_malloc(SIZE_MAX), nullptr);
}

// --- Time and console ---

TEST(OsTime, follows_the_platform_clock) {
  platform_clock_use_manual(5000);
  EXPECT_EQ(os_time_ms(), 5000u);
  platform_clock_advance_ms(250);
  EXPECT_EQ(os_time_ms(), 5250u);
  platform_clock_use_real();
}

// Puts a pipe on standard input for the test's duration.
class PipeOnStdin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(ends_), 0);
    // Keeps a second descriptor for the real standard input, since dup2 closes the original one.
    saved_ = dup(STDIN_FILENO);
    ASSERT_EQ(dup2(ends_[0], STDIN_FILENO), STDIN_FILENO);
  }
  void TearDown() override {
    // Putting the old input back also closes the pipe's copy on descriptor 0.
    dup2(saved_, STDIN_FILENO);
    close(saved_);
    close(ends_[0]);
    // A negative value means the test has closed this end itself. Closing the number again could
    // hit a descriptor opened since then.
    if (ends_[1] >= 0) close(ends_[1]);
  }
  int ends_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(PipeOnStdin, getch_returns_a_waiting_byte_then_minus_one_when_input_closes) {
  ASSERT_EQ(write(ends_[1], "k", 1), 1);
  EXPECT_EQ(os_getch(), 'k');
  // This is the only write end, so closing it makes the next read report the end of input.
  close(ends_[1]);
  ends_[1] = -1;
  EXPECT_EQ(os_getch(), -1);
}

TEST(OsPrint, printf_prefixes_and_cuts_at_240_characters) {
  testing::internal::CaptureStdout();
  os_printf("value=%d name=%s", 42, "vs");
  os_printf("%s", std::string(300, 'a').c_str());
  std::string output = testing::internal::GetCapturedStdout();
  // The limit covers the text without the prefix: 236 characters, three dots and the newline make
  // 240. The short line gets a newline although its format has none.
  std::string expected = "os_printf:value=42 name=vs\nos_printf:" + std::string(236, 'a') + "...\n";
  EXPECT_EQ(output, expected);
}

// --- Errors ---

TEST(OsError, errorf_prints_the_thread_and_returns) {
  // The message brings its own newline and os_errorf adds another, hence the blank line at the end
  // of the expected text.
  testing::internal::CaptureStdout();
  os_errorf("bad packet %d\n", 7);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "*** os_errorf: [thread Unknown] bad packet 7\n\n");
  EXPECT_FALSE(os_exiting());
}

TEST_F(OsDeath, exitf_prints_and_ends_with_the_crash_code) {
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        os_exitf("broken %s %d\n", "guard", 3);
      },
      testing::ExitedWithCode(os_crash_exit_code),
      "\\*\\*\\* os_exitf: \\[thread Unknown\\] broken guard 3\n\nCrashing\\.\\.\\.\n");
}

// Shows that the hook receives the formatted message alone, without the prefix and thread name
// that are printed.
void crash_hook_writes(const char* message) {
  std::fprintf(stderr, "crash hook saw <%s>", message);
  std::fflush(stderr);
}

TEST_F(OsDeath, default_fatal_handler_runs_the_crash_hook_first) {
  EXPECT_EXIT(
      {
        os_set_crash_hook(crash_hook_writes);
        os_exitf("stop");
      },
      testing::ExitedWithCode(os_crash_exit_code), "crash hook saw <stop>");
}

// Also prints os_exiting, to show that the flag is set before the handler is called. Leaves
// through _exit, which runs no exit handlers or static destructors, so 7 is the code the parent
// sees.
[[noreturn]] void handler_exits_with_7(const char* message) {
  std::fprintf(stderr, "handler saw <%s>, exiting=%d", message, os_exiting() ? 1 : 0);
  std::fflush(stderr);
  _exit(7);
}

TEST_F(OsDeath, fatal_handler_can_be_replaced) {
  // The ^ makes the handler's text the very first output. The crash hook is installed as well, and
  // its text in front would break the match: a replaced handler takes the hook's call with it.
  EXPECT_EXIT(
      {
        os_set_crash_hook(crash_hook_writes);
        os_set_fatal_handler(handler_exits_with_7);
        os_exitf("x=%d", 1);
      },
      testing::ExitedWithCode(7), "^handler saw <x=1>, exiting=1$");
}

void handler_returns(const char*) {}

// Code after os_exitf may rely on never being reached, so the exit must not depend on what the
// handler does.
TEST_F(OsDeath, a_fatal_handler_that_returns_still_ends_the_process) {
  EXPECT_EXIT(
      {
        os_set_fatal_handler(handler_returns);
        os_exitf("stop");
      },
      testing::ExitedWithCode(os_crash_exit_code), "");
}

// Calls os_exitf while the first call is still running. If that called the handler again, the two
// would recurse without end.
void handler_fails_again(const char*) {
  os_exitf("second failure");
}

TEST_F(OsDeath, a_failure_inside_the_fatal_handler_ends_at_once) {
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        os_set_fatal_handler(handler_fails_again);
        os_exitf("first failure");
      },
      testing::ExitedWithCode(os_crash_exit_code), "first failure(.|\n)*second failure");
}

// Returning is the whole check, as a thread that parked here would hang the test.
TEST(OsError, park_after_exit_returns_while_not_exiting) {
  os_thread_park_after_exit();
  SUCCEED();
}

// --- Mutexes ---

TEST(OsMutex, is_recursive_and_counts_the_depth) {
  os_mutex* mutex = os_mutex_create("vsm");
  ASSERT_NE(mutex, nullptr);
  os_mutex_lock(mutex);
  // Both lock functions raise the same count, and both unlock functions lower it.
  os_mutex_lock2(mutex);
  EXPECT_EQ(os_mutex_count(mutex), 2);
  os_mutex_unlock_nocheck(mutex);
  os_mutex_unlock(mutex);
  EXPECT_EQ(os_mutex_count(mutex), 0);
  os_mutex_destroy(mutex);
}

TEST(OsMutex, null_mutex_is_ignored) {
  os_mutex_lock(nullptr);
  os_mutex_unlock(nullptr);
  os_mutex_destroy(nullptr);
  EXPECT_EQ(os_mutex_count(nullptr), 0);
  EXPECT_FALSE(os_mutex_held_by_caller(nullptr));
}

TEST(OsMutex, only_the_holder_is_told_it_holds_the_mutex) {
  os_mutex* mutex = os_mutex_create("as_mutex");
  ASSERT_NE(mutex, nullptr);
  EXPECT_FALSE(os_mutex_held_by_caller(mutex));
  os_mutex_lock(mutex);
  os_mutex_lock(mutex);
  EXPECT_TRUE(os_mutex_held_by_caller(mutex));
  // Starts as true, so the test fails if the other thread never stores its answer.
  bool other_thread_holds = true;
  std::thread([&] { other_thread_holds = os_mutex_held_by_caller(mutex); }).join();
  EXPECT_FALSE(other_thread_holds);
  os_mutex_unlock(mutex);
  EXPECT_TRUE(os_mutex_held_by_caller(mutex));  // still one level deep
  os_mutex_unlock(mutex);
  EXPECT_FALSE(os_mutex_held_by_caller(mutex));
  os_mutex_destroy(mutex);
}

// Freeing a held mutex would leave its holder with a dangling pointer. The call therefore prints
// an error and changes nothing, so the unlock and the second destroy below still work.
TEST(OsMutex, destroying_a_held_mutex_reports_and_keeps_it) {
  os_mutex* mutex = os_mutex_create("cammut");
  ASSERT_NE(mutex, nullptr);
  os_mutex_lock(mutex);
  testing::internal::CaptureStdout();
  os_mutex_destroy(mutex);
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "*** os_errorf: [thread Unknown] os_mutex_destroy mutex=cammut count=1: still held, not "
      "freed\n\n");
  os_mutex_unlock(mutex);  // still usable: it was not freed
  os_mutex_destroy(mutex);
}

TEST_F(OsDeath, unlocking_an_unlocked_mutex_is_fatal_with_name_and_count) {
  os_mutex* mutex = os_mutex_create("as_packet_buf");
  ASSERT_NE(mutex, nullptr);
  // The child has made its own mutex by running the test from the start; the destroy below frees
  // the parent's.
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        os_mutex_unlock(mutex);
      },
      testing::ExitedWithCode(os_crash_exit_code), "os_mutex_unlock mutex=as_packet_buf count=0\n");
  os_mutex_destroy(mutex);
}

TEST_F(OsDeath, unlock_nocheck_of_an_unlocked_mutex_is_fatal_too) {
  os_mutex* mutex = os_mutex_create("vsm");
  ASSERT_NE(mutex, nullptr);
  // Even the nocheck variant refuses a count of 0, and it reports under the name os_mutex_unlock.
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        os_mutex_unlock_nocheck(mutex);
      },
      testing::ExitedWithCode(os_crash_exit_code), "os_mutex_unlock mutex=vsm count=0\n");
  os_mutex_destroy(mutex);
}

// --- Semaphores ---

TEST(OsSemaphore, post_beyond_the_maximum_answers_2_and_keeps_the_count) {
  os_semaphore* semaphore = os_semaphore_create(0, 10);
  ASSERT_NE(semaphore, nullptr);
  // A post that succeeds answers with the same value as a wait that succeeds.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(os_semaphore_post(semaphore), os_semaphore_taken);
  // The eleventh post is refused and leaves the count at 10, so the next wait brings it to 9.
  EXPECT_EQ(os_semaphore_post(semaphore), os_semaphore_at_maximum);
  EXPECT_EQ(os_semaphore_count(semaphore), 10);
  EXPECT_EQ(os_semaphore_wait(semaphore, 0), os_semaphore_taken);
  EXPECT_EQ(os_semaphore_count(semaphore), 9);
  EXPECT_EQ(os_semaphore_destroy(semaphore), 0);
}

TEST(OsSemaphore, wait_with_timeout_0_on_an_unposted_semaphore_answers_1_at_once) {
  os_semaphore* semaphore = os_semaphore_create(0, 4);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(os_semaphore_wait(semaphore, 0), os_semaphore_timed_out);
  EXPECT_EQ(os_semaphore_count(semaphore), 0);
  os_semaphore_destroy(semaphore);
}

TEST(OsSemaphore, test_looks_without_taking) {
  os_semaphore* semaphore = os_semaphore_create(0, 1);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(os_semaphore_test(semaphore), os_semaphore_not_signalled);
  ASSERT_EQ(os_semaphore_post(semaphore), os_semaphore_taken);
  // Asking reports the unit but leaves it there; the count of 1 below confirms it.
  EXPECT_EQ(os_semaphore_test(semaphore), os_semaphore_taken);
  EXPECT_EQ(os_semaphore_count(semaphore), 1);
  os_semaphore_destroy(semaphore);
}

TEST(OsSemaphore, initial_count_is_kept_and_impossible_figures_refused) {
  os_semaphore* semaphore = os_semaphore_create(3, 5);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(os_semaphore_count(semaphore), 3);
  os_semaphore_destroy(semaphore);
  // The maximum must be at least 1 and the initial count must lie between 0 and the maximum;
  // otherwise nothing is created.
  EXPECT_EQ(os_semaphore_create(0, 0), nullptr);
  EXPECT_EQ(os_semaphore_create(-1, 5), nullptr);
  EXPECT_EQ(os_semaphore_create(6, 5), nullptr);
}

TEST(OsSemaphore, null_semaphore_answers_0) {
  // Returns at once in spite of the 100 ms, since there is nothing to wait on.
  EXPECT_EQ(os_semaphore_wait(nullptr, 100), 0);
  EXPECT_EQ(os_semaphore_post(nullptr), 0);
  EXPECT_EQ(os_semaphore_count(nullptr), 0);
}

// --- Hooks ---

TEST(OsHooks, do_nothing_but_answer_as_documented) {
  int value = 5;
  EXPECT_EQ(os_interrupts_disable(), 0xBEEFBEEFu);
  os_interrupts_restore(0xBEEFBEEFu);
  EXPECT_EQ(os_addr_identity(&value), &value);
  EXPECT_EQ(os_addr_identity2(&value), &value);
  uint32_t words[4] = {1, 2, 3, 4};
  os_platform_query_zero(&words[0], &words[1], &words[2], &words[3]);
  // The words started as 1 to 4, and their OR is 0 only if each of them was cleared.
  EXPECT_EQ(words[0] | words[1] | words[2] | words[3], 0u);
  words[2] = 9;
  // Accepts a null output pointer. Only the third word was set again, so it alone can show that
  // the call writes.
  os_platform_query_zero2(&words[0], &words[1], &words[2], nullptr);
  EXPECT_EQ(words[2], 0u);
}

}  // namespace
