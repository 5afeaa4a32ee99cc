// The timer service's parts that need no timer thread. This process never
// calls timer_init.
#include "shared/timer/timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/misc/log_output.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_start.h"

namespace {

TEST(TimerStateName, names_every_state_and_unknown_values) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "Idle"},       {1, "Sleeping"},     {2, "Marking"},   {3, "Iterating"},
      {4, "Calling up"}, {5, "Post call-up"}, {6, "<unknown>"}, {UINT32_MAX, "<unknown>"},
  };
  for (const auto& [state, name] : cases) EXPECT_STREQ(timer_state_name(state), name);
}

// Expected fields from Python's calendar module, not from our code.
TEST(TimerMsToTm, gives_utc_calendar_fields_of_whole_seconds) {
  struct Case {
    uint64_t ms;
    int year, month, day, hour, minute, second;
  };
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {1'700'000'000'123, 2023, 11, 14, 22, 13, 20},
      {951'868'799'999, 2000, 2, 29, 23, 59, 59},
      {2'147'483'648'999, 2038, 1, 19, 3, 14, 8},  // past 32-bit seconds
      {4'107'585'600'999, 2100, 3, 1, 12, 0, 0},   // 2100 has no 29 February
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    tm fields{};
    timer_ms_to_tm(&fields, c.ms);
    EXPECT_EQ(fields.tm_year + 1900, c.year);
    EXPECT_EQ(fields.tm_mon + 1, c.month);
    EXPECT_EQ(fields.tm_mday, c.day);
    EXPECT_EQ(fields.tm_hour, c.hour);
    EXPECT_EQ(fields.tm_min, c.minute);
    EXPECT_EQ(fields.tm_sec, c.second);
  }
  timer_ms_to_tm(nullptr, 0);  // no record: nothing happens
}

TEST(TimerBeforeInit, refresh_logs_an_error_and_timers_stay_usable) {
  runtime_start_for_tests();
  LogCapture& log = LogCapture::instance();
  log.clear();
  timer_refresh();
  const std::vector<LogCapture::Line> logged = log.lines();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].level, log_level_error);
  EXPECT_EQ(logged[0].text, "refresh when not initialised");

  // Without the thread nothing fires, but arming and clearing keep the books.
  Timer* timer = timer_create_simple();
  ASSERT_NE(timer, nullptr);
  timer_set(
      timer, 10, [](void*, Timer*) { FAIL() << "fired without a thread"; }, nullptr, __FILE__,
      __LINE__);
  EXPECT_EQ(timer_get_statistics().active, 1u);
  timer_clear(timer, __FILE__, __LINE__);
  EXPECT_EQ(timer_get_statistics().active, 0u);
  timer_destroy(timer);
  EXPECT_EQ(timer_get_statistics().state, uint32_t{timer_state_idle});

  char storage[64];
  TextBuffer page = text_buffer_over(storage);
  timer_status_page(&page, 0);
  EXPECT_EQ(page.length, 0);
}

// A timer in the list without a call-up would count as not armed: it could not
// be unlinked any more, and the thread would call through a null pointer.
TEST(TimerBeforeInit, set_with_a_null_callup_disarms_instead_of_listing_an_uncallable_timer) {
  Timer* timer = timer_create_simple();
  ASSERT_NE(timer, nullptr);
  timer_set(timer, 10, nullptr, nullptr, __FILE__, __LINE__);
  EXPECT_EQ(timer_get_statistics().active, 0u);
  timer_set(
      timer, 10, [](void*, Timer*) {}, nullptr, __FILE__, __LINE__);
  EXPECT_EQ(timer_get_statistics().active, 1u);
  timer_set(timer, 20, nullptr, nullptr, __FILE__, __LINE__);
  EXPECT_EQ(timer_get_statistics().active, 0u);
  timer_destroy(timer);
}

}  // namespace
