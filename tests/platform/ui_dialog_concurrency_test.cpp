// A modeless dialog reached by posts from another thread: every post taken in order on the
// dialog's own thread, and none once the dialog has ended itself.
#include <gtest/gtest.h>

#include <thread>

#include "platform/ui.h"
#include "tests/platform/ui_dialog_fixture.h"

namespace {

using namespace ui_dialog_test;

class PlatformDialogThreads : public PlatformDialogTest {};

TEST_F(PlatformDialogThreads, AModelessDialogTakesPostsInOrderUntilItIsGone) {
  Seen seen;
  platform_dialog* dialog = platform_dialog_create_modeless(kTemplate, nullptr, kProcedures, &seen);
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(seen.commands.empty());  // no default button pressed for a modeless one
  platform_window* window = platform_dialog_window(dialog);
  EXPECT_EQ(platform_dialog_from_window(window), dialog);
  constexpr int kPosts = 200;
  std::thread poster([window] {
    for (int i = 0; i < kPosts; ++i)
      ASSERT_TRUE(platform_window_post(window, platform_wm_user + 5, uintptr_t(i), 0));
  });
  pump_until([&] { return seen.messages.size() == size_t(kPosts); });
  poster.join();
  for (int i = 0; i < kPosts; ++i) ASSERT_EQ(seen.messages[size_t(i)], i);
  // Ended from inside its own call-up: gone once that returns, posts then do nothing.
  seen.end_on_message = true;
  ASSERT_TRUE(platform_window_post(window, platform_wm_user + 5, 1000, 0));
  pump_until([&] { return seen.destroyed == 1; });
  EXPECT_FALSE(platform_window_exists(window));
  EXPECT_FALSE(platform_window_post(window, platform_wm_user + 5, 1001, 0));
  EXPECT_EQ(platform_dialog_from_window(window), nullptr);
  EXPECT_EQ(seen.messages.size(), size_t(kPosts + 1));
}

}  // namespace
