// The login window's animation timer on the timer thread: it posts repaints that the window's
// own thread takes, disabling clears it, and a window destroyed with its timer armed goes
// cleanly.
#include <gtest/gtest.h>

#include "tests/client/ui/login_fixture.h"

namespace {

using namespace login_test;

class LoginWindowThreads : public LoginWindow {};

// The animation's timer runs on the timer thread: it posts repaints, which the window's own
// thread takes; disabling clears the timer, and a window destroyed with its timer armed goes
// cleanly.
TEST_F(LoginWindowThreads, AnimationTimerPostsRepaintsUntilDisabled) {
  const uint32_t armed_before = timer_get_statistics().active;
  set_state(CLS_CONNECTING);
  ASSERT_TRUE(view().animation_enabled);
  EXPECT_EQ(timer_get_statistics().active, armed_before + 1);
  constexpr uint32_t kRepaints = 4;
  platform_message message;
  while (view().animation_repaints < kRepaints && platform_get_message(&message) > 0)
    platform_dispatch_message(&message);
  EXPECT_GE(view().animation_repaints, kRepaints);
  set_state(CLS_FINISHED);
  EXPECT_FALSE(view().animation_enabled);
  EXPECT_EQ(timer_get_statistics().active, armed_before);

  // Enabled again from a fresh window, then destroyed while armed.
  TearDown();
  SetUp();
  set_state(CLS_CONNECTING);
  while (view().animation_repaints < 1 && platform_get_message(&message) > 0)
    platform_dispatch_message(&message);
  platform_window* animation = view().animation;
  destroy_login_window(login_);
  EXPECT_FALSE(platform_window_exists(animation));
  EXPECT_FALSE(platform_window_exists(login_));
  EXPECT_EQ(timer_get_statistics().active, armed_before);
}

}  // namespace
