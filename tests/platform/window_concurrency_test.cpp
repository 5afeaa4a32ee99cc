// Window threads under ThreadSanitizer: sends crossing between threads, and displays made,
// shown to from another thread and destroyed in rounds.
#include "platform/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "media/base/vs_log.h"
#include "tests/support/message_pump.h"
#include "video/vutil/surface.h"
#include "video/display_layer/display_layer.h"

namespace {

// Raised by whichever thread runs a window's procedure. Both window threads can do so at once, so
// the count is atomic.
std::atomic<int> answered{0};

intptr_t counting_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                            intptr_t lparam) {
  // Answers with wparam + 1, so a send of 7 must return 8 and even a send of 0 returns a nonzero
  // 1. A reply handed to the wrong waiting sender shows up as a wrong number.
  if (message == platform_wm_user + 1) {
    answered.fetch_add(1);
    return static_cast<intptr_t>(wparam) + 1;
  }
  if (message == platform_wm_destroy) platform_post_quit_message(0);
  return platform_window_default_procedure(window, message, wparam, lparam);
}

// Two threads send to each other's windows while a third posts: every send is answered with its
// own result, and neither waiting thread stalls the other.
TEST(PlatformWindowConcurrencyTest, SendsCrossBetweenThreads) {
  ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
  const platform_window_class window_class{"counting", counting_procedure, 0};
  constexpr int sends = 300;
  std::atomic<platform_window*> windows[2] = {nullptr, nullptr};
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  auto run = [&](int self) {
    platform_window* mine = platform_window_create_with(
        &window_class, platform_window_kind::top_level, nullptr, {0, 0, 8, 8}, "w", nullptr);
    // The pointer is stored before ready is raised, so a thread that reads ready as 2 finds both
    // windows in the array.
    windows[self] = mine;
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    platform_window* other = windows[1 - self].load();
    for (int i = 0; i < sends; ++i)
      if (platform_window_send(other, platform_wm_user + 1, uintptr_t(i), 0) != i + 1)
        wrong.fetch_add(1);
    // Done sending: keep answering until the other is done too, then leave.
    ready.fetch_add(1);
    // The count reaches 2 when both windows exist and 4 when both threads have finished sending. A
    // thread that left at 3 would stop answering while the other still waits on a send.
    while (ready.load() < 4) {
      message_pump_drain(message_pump_keys::as_queued);
      std::this_thread::yield();
    }
    message_pump_drain(message_pump_keys::as_queued);
    platform_window_destroy(mine);
  };
  std::thread a(run, 0), b(run, 1);
  std::thread poster([&] {
    while (ready.load() < 2) std::this_thread::yield();
    // Alternates between the windows, 50 posts each. The number differs from the sent message, so
    // these posts don't raise answered.
    for (int i = 0; i < 100; ++i)
      (void)platform_window_post(windows[i & 1].load(), platform_wm_user + 2, 0, 0);
  });
  a.join();
  b.join();
  poster.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(answered.load(), 2 * sends);
}

// A global because the log callback is a plain function pointer and its lambda can capture
// nothing.
std::atomic<int> destroyed_lines{0};

TEST(PlatformWindowConcurrencyTest, DisplayRoundsWithShowsFromAnotherThread) {
  ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
  vs_set_trace_level(0);
  vs_set_log_callback([](int32_t, int32_t, const char* text) {
    if (std::strcmp(text, "display_win32 Display object destroyed") == 0)
      destroyed_lines.fetch_add(1);
  });
  // I420 takes one and a half bytes per pixel: 3072 of luma and two chroma planes of 768, 4608 in
  // all.
  std::vector<uint8_t> block(64 * 48 * 3 / 2, 100);
  surface picture{};
  surface_init_i420(64, 48, &picture, block.data());
  constexpr int rounds = 200;
  for (int round = 0; round < rounds; ++round) {
    display_layer* display = display_layer_create(64, 48, "rounds", 0, nullptr);
    ASSERT_NE(display, nullptr);
    std::thread shower([&] {
      for (int i = 0; i < 5; ++i) EXPECT_EQ(display_layer_show(display, &picture), 1);
    });
    // Joined before the display is destroyed, so no show can still be running on it. Creation and
    // destruction stay on the test's thread.
    shower.join();
    display_layer_destroy(display);
  }
  vs_set_log_callback(nullptr);
  // The callback and the level are put back because later tests in the process share them.
  vs_set_trace_level(vs_trace_level_initial);
  EXPECT_EQ(destroyed_lines.load(), rounds);
}

}  // namespace
