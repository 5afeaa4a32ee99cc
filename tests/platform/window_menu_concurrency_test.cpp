// Pop-up menus on the headless backend, driven from another thread as a user would while
// the menu's modal loop runs; a painter's border read from the menu's canvas.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "platform/window.h"
#include "tests/support/message_pump.h"

namespace {

struct Seen {
  uint32_t message;
  uintptr_t wparam;
};
thread_local std::vector<Seen> seen;

intptr_t owner_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                         intptr_t lparam) {
  seen.push_back({message, wparam});
  return platform_window_default_procedure(window, message, wparam, lparam);
}
const platform_window_class owner_class{"menu owner", owner_procedure, 0};

// The commands the owner was posted.
std::vector<uintptr_t> commands() {
  seen.clear();
  message_pump_drain(message_pump_keys::as_queued);
  std::vector<uintptr_t> ids;
  for (const Seen& s : seen)
    if (s.message == platform_wm_command) ids.push_back(s.wparam);
  return ids;
}

class WindowMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
    window = platform_window_create_with(&owner_class, platform_window_kind::popup, nullptr,
                                         {100, 50, 500, 350}, "owner", nullptr);
    ASSERT_NE(window, nullptr);
    commands();
  }
  void TearDown() override {
    platform_window_destroy(window);
    platform_window_headless_set_work_area(nullptr);
  }
  platform_window* window = nullptr;
};

struct PainterLog {
  std::vector<uint32_t> drawn_flags;  // of every item drawn, in order
};

platform_point measure_item(void*, const platform_menu_item* item) {
  return {100, (item->flags & platform_mf_separator) != 0 ? 6 : 20};
}
void draw_item(void* context, platform_dc*, platform_rect, const platform_menu_item* item, bool) {
  static_cast<PainterLog*>(context)->drawn_flags.push_back(item->flags);
}

// Drives the menu from another thread once it is shown, as a user would.
template <typename Steps>
uint32_t track_with(platform_menu* menu, platform_window* owner, platform_point at,
                    const platform_menu_painter* painter, Steps steps) {
  std::thread user([&] {
    platform_window* shown = nullptr;
    while ((shown = platform_menu_window(menu)) == nullptr) std::this_thread::yield();
    steps(shown);
  });
  uint32_t picked = platform_menu_track(menu, owner, at, painter);
  user.join();
  return picked;
}

TEST_F(WindowMenuTest, MenuPicksArePostedAsCommands) {
  platform_menu* menu = platform_menu_create();
  ASSERT_TRUE(platform_menu_append(menu, 0, 3, "Mute outgoing audio"));
  ASSERT_TRUE(platform_menu_append(menu, platform_mf_separator, 0, nullptr));
  ASSERT_TRUE(platform_menu_append(menu, 0, 1, "Full screen"));
  ASSERT_TRUE(platform_menu_append(menu, platform_mf_grayed, 9, "Disconnect"));
  EXPECT_FALSE(platform_menu_append(menu, 0, 5, nullptr));
  ASSERT_TRUE(platform_menu_check(menu, 1, true));
  EXPECT_FALSE(platform_menu_check(menu, 42, true));
  ASSERT_EQ(platform_menu_count(menu), 4);
  EXPECT_EQ(platform_menu_item_at(menu, 2)->flags, platform_mf_checked);
  EXPECT_EQ(platform_menu_item_at(menu, 4), nullptr);
  PainterLog log;
  const platform_menu_painter painter{measure_item, draw_item, &log};
  // Items: 3 at 0-19, the separator at 20-25, 1 at 26-45, 9 at 46-65.
  struct Case {
    const char* name;
    std::function<void(platform_window*)> steps;
    uint32_t want;
  };
  const Case cases[] = {
      {"release on the third item",
       [](platform_window* shown) {
         platform_window_headless_pointer(shown, 50, 30);
         platform_window_headless_button(shown, platform_mouse_button::left, false, 50, 30);
       },
       1},
      {"right release on the first",
       [](platform_window* shown) {
         platform_window_headless_button(shown, platform_mouse_button::right, false, 10, 5);
       },
       3},
      {"keys: down twice skips the separator, return",
       [](platform_window* shown) {
         platform_window_headless_key(shown, platform_vk_down, 0);
         platform_window_headless_key(shown, platform_vk_down, 0);
         platform_window_headless_key(shown, platform_vk_return, '\r');
       },
       1},
      {"escape",
       [](platform_window* shown) { platform_window_headless_key(shown, platform_vk_escape, 0); },
       0},
      {"grayed and separator keep it open, a press outside closes",
       [](platform_window* shown) {
         platform_window_headless_button(shown, platform_mouse_button::left, false, 50, 50);
         platform_window_headless_button(shown, platform_mouse_button::left, false, 50, 22);
         platform_window_headless_button(shown, platform_mouse_button::left, true, 150, 30);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log = {};
    EXPECT_EQ(track_with(menu, window, {120, 80}, &painter, c.steps), c.want);
    EXPECT_EQ(platform_menu_window(menu), nullptr);
    if (c.want == 0)
      EXPECT_TRUE(commands().empty());
    else
      EXPECT_EQ(commands(), std::vector<uintptr_t>{c.want});
    // Every item was drawn, the checked one with its mark.
    ASSERT_GE(log.drawn_flags.size(), 4u);
    EXPECT_EQ(log.drawn_flags[2], platform_mf_checked);
  }
  platform_menu_destroy(menu);
}

struct BoxLog {
  std::vector<platform_rect> boxes;  // of every item drawn, in order
};
void note_box(void* context, platform_dc*, platform_rect box, const platform_menu_item*, bool) {
  static_cast<BoxLog*>(context)->boxes.push_back(box);
}

// A painter's border: the menu grows by it on every side, the ring is drawn in its colour
// (pixel rows and columns of the canvas), the items' boxes lie inside it, and a release on
// the border picks nothing.
TEST_F(WindowMenuTest, ABorderRingsTheItems) {
  platform_menu* menu = platform_menu_create();
  ASSERT_TRUE(platform_menu_append(menu, 0, 7, "Next participant"));
  ASSERT_TRUE(platform_menu_append(menu, platform_mf_separator, 0, nullptr));
  ASSERT_TRUE(platform_menu_append(menu, 0, 8, "Next MCU layout"));
  BoxLog log;
  constexpr uint32_t kRing = 0x123456;
  const platform_menu_painter painter{measure_item, note_box, &log, 2, 0xFF000000u | kRing};
  platform_rect shown_at{};
  std::vector<uint32_t> canvas;
  int32_t width = 0, height = 0;
  // A release on the border, then one inside the second item: 8 picked.
  uint32_t picked = track_with(menu, window, {120, 80}, &painter, [&](platform_window* shown) {
    EXPECT_TRUE(platform_window_wait_idle(shown));  // painted, and nothing is drawing
    shown_at = platform_window_rectangle(shown);
    width = shown_at.right - shown_at.left;
    height = shown_at.bottom - shown_at.top;
    int32_t stride = 0;
    const uint32_t* pixels = platform_window_pixels(shown, &stride);
    for (int32_t y = 0; y < height; ++y)
      canvas.insert(canvas.end(), pixels + y * stride, pixels + y * stride + width);
    platform_window_headless_button(shown, platform_mouse_button::left, false, 1, 10);
    platform_window_headless_button(shown, platform_mouse_button::left, false, 50, 2 + 26 + 10);
  });
  EXPECT_EQ(picked, 8u);
  // Items of 100 x 20, 6 and 20 inside a ring of 2.
  EXPECT_EQ(width, 104);
  EXPECT_EQ(height, 50);
  ASSERT_EQ(canvas.size(), size_t(104 * 50));
  auto at = [&](int32_t x, int32_t y) { return canvas[size_t(y * width + x)] & 0xFFFFFF; };
  for (int32_t x = 0; x < width; ++x)
    for (int32_t y : {0, 1, height - 2, height - 1}) ASSERT_EQ(at(x, y), kRing) << x << "," << y;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x : {0, 1, width - 2, width - 1}) ASSERT_EQ(at(x, y), kRing) << x << "," << y;
  // Inside the ring nothing of it (the drawing is the painter's, which draws nothing here).
  for (int32_t y = 2; y < height - 2; ++y)
    for (int32_t x = 2; x < width - 2; ++x) ASSERT_NE(at(x, y), kRing) << x << "," << y;
  ASSERT_GE(log.boxes.size(), 3u);
  const platform_rect expected[] = {{2, 2, 102, 22}, {2, 22, 102, 28}, {2, 28, 102, 48}};
  for (size_t i = 0; i < 3; ++i) {
    const platform_rect& b = log.boxes[i];
    EXPECT_TRUE(b.left == expected[i].left && b.top == expected[i].top &&
                b.right == expected[i].right && b.bottom == expected[i].bottom)
        << i << ": " << b.left << "," << b.top << "," << b.right << "," << b.bottom;
  }
  platform_menu_destroy(menu);
}

TEST_F(WindowMenuTest, MenuStaysWithinTheWorkArea) {
  platform_rect area{0, 0, 640, 480};
  platform_window_headless_set_work_area(&area);
  platform_menu* menu = platform_menu_create();
  ASSERT_TRUE(platform_menu_append(menu, 0, 7, "Next participant"));
  ASSERT_TRUE(platform_menu_append(menu, 0, 8, "Next MCU layout"));
  const platform_menu_painter painter{measure_item, nullptr, nullptr};
  struct Case {
    platform_point at;
    platform_point want;  // the menu's top-left; it is 100 x 40
  };
  const Case cases[] = {
      {{10, 10}, {10, 10}}, {{600, 10}, {500, 10}}, {{10, 460}, {10, 420}}, {{-20, -5}, {0, 0}}};
  for (const Case& c : cases) {
    platform_point shown_at{-1, -1};
    track_with(menu, window, c.at, &painter, [&](platform_window* shown) {
      platform_rect r = platform_window_rectangle(shown);
      shown_at = {r.left, r.top};
      platform_window_headless_key(shown, platform_vk_escape, 0);
    });
    EXPECT_EQ(shown_at.x, c.want.x);
    EXPECT_EQ(shown_at.y, c.want.y);
  }
  platform_menu_destroy(menu);
}

}  // namespace

// The owner's window closes while its menu is open, and its procedure destroys the menu as
// a main window does when it goes: the tracking loop ends with nothing picked and the menu
// is freed after the loop let go of it (AddressSanitizer sees any use after the free).
platform_menu* closing_owners_menu = nullptr;
intptr_t closing_owner_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                                 intptr_t lparam) {
  if (message == platform_wm_user) {
    platform_menu_destroy(closing_owners_menu);
    closing_owners_menu = nullptr;
    platform_window_destroy(window);
    return 0;
  }
  return platform_window_default_procedure(window, message, wparam, lparam);
}
const platform_window_class closing_owner_class{"closing menu owner", closing_owner_procedure, 0};

TEST_F(WindowMenuTest, AnOwnerThatClosesWithItsMenuOpenFreesTheMenuAfterTheLoop) {
  platform_window* owner = platform_window_create_with(
      &closing_owner_class, platform_window_kind::popup, nullptr, {100, 50, 500, 350}, "closing",
      nullptr);
  ASSERT_NE(owner, nullptr);
  closing_owners_menu = platform_menu_create();
  platform_menu* menu = closing_owners_menu;
  ASSERT_TRUE(platform_menu_append(menu, 0, 3, "Mute outgoing audio"));
  ASSERT_TRUE(platform_menu_append(menu, 0, 1, "Full screen"));
  PainterLog log;
  const platform_menu_painter painter{measure_item, draw_item, &log};
  const uint32_t picked = track_with(menu, owner, {120, 80}, &painter, [&](platform_window*) {
    ASSERT_TRUE(platform_window_post(owner, platform_wm_user, 0, 0));
  });
  EXPECT_EQ(picked, 0u);
  EXPECT_EQ(closing_owners_menu, nullptr);
  EXPECT_FALSE(platform_window_exists(owner));
}
