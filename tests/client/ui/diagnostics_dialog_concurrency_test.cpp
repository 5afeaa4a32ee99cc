// The diagnostics dialog with real threads: log lines written while it opens reach its view
// once each and in order, and the refresh that the timer thread posts stops, with nothing left
// armed, once the dialog is closed.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "client/base/klav_messages.h"
#include "tests/client/ui/diagnostics_fixture.h"

namespace {

using namespace diagnostics_test;

class DiagnosticsDialogThreads : public DiagnosticsDialog {};

TEST_F(DiagnosticsDialogThreads, LogViewFollowsTheLogInOrderWhileItOpens) {
  for (int i = 0; i < 20; ++i) app_log_write("before %d", i);
  constexpr int kLines = 300;
  std::thread writer([] {
    for (int i = 0; i < kLines; ++i) app_log_write("while opening %d", i);
  });
  ASSERT_NE(diagnostics_dialog_open(nullptr, kSources), nullptr);
  writer.join();
  pump_while_queued();
  // Every line once, in the log's order: the view is the writer's text.
  EXPECT_EQ(field(diagnostics_log_view), log_text());
  EXPECT_NE(log_text().find("while opening 299\r\n"), std::string::npos);
}


TEST_F(DiagnosticsDialogThreads, RefreshesComeFromTheTimerThreadAndStopWhenTheDialogCloses) {
  meters.timer = timer_create_simple();
  ASSERT_NE(meters.timer, nullptr);
  const uint32_t armed_before = timer_get_statistics().active;
  platform_dialog* dialog = diagnostics_dialog_open(nullptr, kSources);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(timer_get_statistics().active, armed_before + 1);
  platform_window* window = platform_dialog_window(dialog);
  const uint32_t first = diagnostics_refreshes_for_tests();
  constexpr uint32_t kRefreshes = 2;
  platform_message message;
  while (diagnostics_refreshes_for_tests() < first + kRefreshes &&
         platform_get_message(&message) > 0)
    platform_dispatch_message(&message);
  // Closed with the next refresh due: the timer is cleared, the window gone.
  diagnostics_dialog_close();
  EXPECT_EQ(diagnostics_dialog(), nullptr);
  EXPECT_FALSE(platform_window_exists(window));
  EXPECT_EQ(timer_get_statistics().active, armed_before);
  // A refresh that fires for the dialog that is gone does nothing and stops.
  const uint32_t refreshes = diagnostics_refreshes_for_tests();
  diagnostics_refresh_callup(window, meters.timer);
  pump_while_queued();
  EXPECT_EQ(diagnostics_refreshes_for_tests(), refreshes);
  EXPECT_EQ(timer_get_statistics().active, armed_before);
}

// The user's close (a Cancel) forgets the dialog and clears its timer as well.

}  // namespace
