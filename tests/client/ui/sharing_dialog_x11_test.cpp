// The sharing dialog as a person meets it on a private X server of two sizes, with a window
// manager (openbox, which frames it with a title) and without: the whole window, the frame that
// _NET_FRAME_EXTENTS tells of included, lies at the bottom right of the screen, every button
// inside it, and tesseract reads "Stop" whole there; a click on it (xdotool) ends the dialog.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "client/call/klav_token.h"
#include "client/ui/sharing_dialog.h"
#include "platform/ui.h"
#include "platform/ui_font.h"
#include "platform/ui_internal.h"
#include "platform/window.h"
#include "tests/client/call/klav_service_stub.h"
#include "tests/client/screen_oracle.h"
#include "tests/client/x11_window_tree.h"
#include "tests/support/eventually.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_openbox.h"
#include "tests/support/private_xvfb.h"
#include "tests/support/scoped_window_backend.h"
#include "tests/support/x11_wait.h"
#include "tests/support/x11_window_id.h"

namespace {

// The dialog's window, kept by a host around the drawn one for the test's user thread.
std::atomic<platform_window*> dialog_window{nullptr};
platform_window* make_and_keep(platform_dialog* dialog, platform_window* owner) {
  platform_window* window = ui_dialog_drawn_host()->make_window(dialog, owner);
  dialog_window.store(window);
  return window;
}
void run_modeless(platform_dialog* dialog) {
  ui_dialog_drawn_host()->run_modeless(dialog);
}
void run_modal(platform_dialog* dialog) {
  ui_dialog_drawn_host()->run_modal(dialog);
}
constexpr ui_dialog_host kKeepingHost{make_and_keep, run_modeless, run_modal};

// What xwininfo says of a window: its absolute place and size.
struct window_info {
  int x = -1, y = -1, width = -1, height = -1;
};
window_info xwininfo(const std::string& id) {
  std::string text;
  window_info info;
  if (oracle_tool_run({"xwininfo", "-id", id}, &text) != 0) return info;
  const auto number = [&](const char* label, int* value) {
    const size_t at = text.find(label);
    if (at != std::string::npos)
      std::sscanf(text.c_str() + at + std::string(label).size(), "%d", value);
  };
  number("Absolute upper-left X:", &info.x);
  number("Absolute upper-left Y:", &info.y);
  number("Width:", &info.width);
  number("Height:", &info.height);
  return info;
}

using Screen = std::tuple<const char*, bool>;  // the server's size, openbox running

class SharingDialogX11 : public ::testing::TestWithParam<Screen> {};

TEST_P(SharingDialogX11, TheWholeDialogAndItsStopAreOnTheScreen) {
  const std::string size = std::get<0>(GetParam());
  int screen_width = 0, screen_height = 0;
  ASSERT_EQ(std::sscanf(size.c_str(), "%dx%d", &screen_width, &screen_height), 2);
  private_xvfb server((size + "x24").c_str());
  if (!server.running()) GTEST_SKIP() << server.failure();
  std::unique_ptr<private_openbox> manager;
  if (std::get<1>(GetParam())) {
    manager = std::make_unique<private_openbox>();
    if (!manager->running()) GTEST_SKIP() << manager->failure();
  }
  const platform_text_engine* engine = platform_ui_font_engine();
  if (engine == nullptr) GTEST_SKIP() << "no UI face (fonts-dejavu-core?)";
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  ScopedWindowBackend backend(platform_backend::x11);
  ASSERT_TRUE(backend.chosen());
  platform_window_set_text_renderer(engine);
  klav_stub::install();
  klav_token_reset_for_tests();
  dialog_window.store(nullptr);
  ui_dialog_set_host(&kKeepingHost);

  // The user, on a thread of their own while the dialog runs on this one.
  window_info whole{}, stop{};
  frame_extents frame{};
  std::string read;
  std::thread user([&] {
    if (!eventually([] { return dialog_window.load() != nullptr && sharing_dialog_running(); },
                    kX11WaitMs))
      return;
    const std::string id = x11_window_id(dialog_window.load());
    // Under a window manager the frame comes as it manages the window; the dialog is placed by
    // it: its place read until it settles where the frame puts it.
    const std::string properties = x11_xprop_when(id, [&](const std::string& p) {
      return !std::get<1>(GetParam()) || p.find("_NET_FRAME_EXTENTS") != std::string::npos;
    });
    frame = frame_of(properties);
    window_info last{};
    const window_info dialog = eventually_read(
        [&] { return xwininfo(id); },
        [&](const window_info& now) {
          const bool same = now.x == last.x && now.y == last.y && now.width == last.width;
          last = now;
          return same && now.x + now.width + frame.right == screen_width;
        },
        kX11WaitMs);
    whole = {dialog.x - frame.left, dialog.y - frame.top, dialog.width + frame.left + frame.right,
             dialog.height + frame.top + frame.bottom};
    stop = xwininfo(x11_window_matching("^Stop$"));
    read = eventually_read(
        [&] {
          return ocr_text(take_screen_shot(server, screen_width, screen_height, scratch.path()),
                          {stop.x, stop.y, stop.x + stop.width, stop.y + stop.height},
                          scratch.path(), ocr_layout::line);
        },
        [](const std::string& text) { return ocr_reads(text, "Stop"); }, kX11WaitMs);
    (void)oracle_tool_run(
        {"xdotool", "mousemove", "--sync", std::to_string(stop.x + stop.width / 2),
         std::to_string(stop.y + stop.height / 2), "click", "1"},
        nullptr);
  });
  const int32_t ended_by = sharing_dialog_run(nullptr);
  user.join();
  ui_dialog_set_host(nullptr);
  platform_window_set_text_renderer(static_cast<const platform_text_engine*>(nullptr));
  klav_services_replace(nullptr);

  const std::string place = std::to_string(whole.width) + "x" + std::to_string(whole.height) + "+" +
                            std::to_string(whole.x) + "+" + std::to_string(whole.y);
  EXPECT_EQ(ended_by, sharing_dialog_stop) << place;
  if (std::get<1>(GetParam())) EXPECT_GT(frame.top, 0);  // openbox's title
  // The whole window at the bottom right, inside the screen.
  EXPECT_EQ(whole.x + whole.width, screen_width) << place;
  EXPECT_EQ(whole.y + whole.height, screen_height) << place;
  EXPECT_GE(whole.x, 0) << place;
  EXPECT_GE(whole.y, 0) << place;
  // Stop whole inside the screen, and read there.
  EXPECT_GE(stop.x, 0);
  EXPECT_GE(stop.y, 0);
  EXPECT_LE(stop.x + stop.width, screen_width) << stop.x << "," << stop.y;
  EXPECT_LE(stop.y + stop.height, screen_height) << stop.x << "," << stop.y;
  EXPECT_TRUE(ocr_reads(read, "Stop")) << read;
}

INSTANTIATE_TEST_SUITE_P(Screens, SharingDialogX11,
                         ::testing::Combine(::testing::Values("1280x1024", "1024x768"),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Screen>& info) {
                           return std::string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_under_openbox"
                                                           : "_without_a_window_manager");
                         });

}  // namespace
