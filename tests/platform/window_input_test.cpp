// The window system's input rules on the headless backend: pointer input through hit-testing,
// the leave and focus notices, moving and sizing by edge, keys with their lparam bits, window
// states, the work area and the region.
#include <gtest/gtest.h>

#include <vector>

#include "platform/clock.h"
#include "platform/ui.h"
#include "platform/window.h"
#include "tests/support/message_pump.h"

namespace {

struct Seen {
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
};

thread_local std::vector<Seen> seen;
thread_local intptr_t hit_code = platform_ht_client;  // what WM_NCHITTEST answers
thread_local std::vector<intptr_t> hit_points;        // the points it was asked about
thread_local std::vector<intptr_t> cursor_requests;   // WM_SETCURSOR's lparams
thread_local std::vector<uintptr_t> sizing_edges;
thread_local bool keep_four_by_three = false;

// Keeps a 4:3 client area as a sizing frame would: a top or bottom edge sets the width from
// the height, any other edge the height from the width; the edge opposite the dragged one
// stays where it was.
void four_by_three(uintptr_t edge, platform_rect* r) {
  bool vertical = edge == platform_wmsz_top || edge == platform_wmsz_bottom;
  bool moves_top =
      edge == platform_wmsz_top || edge == platform_wmsz_topleft || edge == platform_wmsz_topright;
  if (vertical) {
    int32_t width = (r->bottom - r->top) * 4 / 3;
    r->right = r->left + width;
  } else {
    int32_t height = (r->right - r->left) * 3 / 4;
    if (moves_top)
      r->top = r->bottom - height;
    else
      r->bottom = r->top + height;
  }
}

intptr_t input_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                         intptr_t lparam) {
  if (message == platform_wm_nchittest) {
    hit_points.push_back(lparam);
    return hit_code;
  }
  if (message == platform_wm_setcursor) {
    cursor_requests.push_back(lparam);
    return platform_window_default_procedure(window, message, wparam, lparam);
  }
  seen.push_back({message, wparam, lparam});
  if (message == platform_wm_sizing) {
    sizing_edges.push_back(wparam);
    if (keep_four_by_three && wparam != 0)
      four_by_three(wparam, reinterpret_cast<platform_rect*>(lparam));
  }
  return platform_window_default_procedure(window, message, wparam, lparam);
}
const platform_window_class input_class{"input", input_procedure, platform_class_double_clicks};
const platform_window_class single_click_class{"single clicks", input_procedure, 0};

std::vector<Seen> dispatch_all() {
  seen.clear();
  message_pump_drain();
  return seen;
}

// The seen messages of these numbers only.
std::vector<Seen> only(const std::vector<Seen>& all, std::initializer_list<uint32_t> messages) {
  std::vector<Seen> kept;
  for (const Seen& s : all)
    for (uint32_t m : messages)
      if (s.message == m) kept.push_back(s);
  return kept;
}

class WindowInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
    platform_clock_use_manual(5000);
    hit_code = platform_ht_client;
    hit_points.clear();
    sizing_edges.clear();
    keep_four_by_three = false;
    window = platform_window_create_with(&input_class, platform_window_kind::popup, nullptr,
                                         {100, 50, 500, 350}, "input", nullptr);
    ASSERT_NE(window, nullptr);
    dispatch_all();
  }
  void TearDown() override {
    platform_window_destroy(window);
    platform_window_headless_set_work_area(nullptr);
    platform_clock_use_real();
  }
  platform_window* window = nullptr;
};

TEST_F(WindowInputTest, HitTestCodesChooseTheMessages) {
  enum class Input : uint8_t { move, left_down, left_up, right_up, middle_down };
  struct Case {
    const char* name;
    intptr_t code;
    Input input;
    uint32_t want;      // 0: nothing
    bool screen_point;  // lparam: the screen point (else the client point)
  };
  const Case cases[] = {
      {"client motion", platform_ht_client, Input::move, platform_wm_mousemove, false},
      {"client press", platform_ht_client, Input::left_down, platform_wm_lbuttondown, false},
      {"client right release", platform_ht_client, Input::right_up, platform_wm_rbuttonup, false},
      {"client middle", platform_ht_client, Input::middle_down, platform_wm_mbuttondown, false},
      {"caption motion", platform_ht_caption, Input::move, platform_wm_ncmousemove, true},
      {"close press", platform_ht_close, Input::left_down, platform_wm_nclbuttondown, true},
      {"close release", platform_ht_close, Input::left_up, platform_wm_nclbuttonup, true},
      {"minimise release", platform_ht_minbutton, Input::left_up, platform_wm_nclbuttonup, true},
      {"caption right release", platform_ht_caption, Input::right_up, platform_wm_ncrbuttonup,
       true},
      {"border motion", platform_ht_bottomright, Input::move, platform_wm_ncmousemove, true},
      {"nowhere", platform_ht_nowhere, Input::move, platform_wm_ncmousemove, true},
      {"transparent", -1, Input::move, 0, false},
  };
  const int32_t x = 30, y = 7;  // the window's client origin is (100, 50) on the screen
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hit_code = c.code;
    hit_points.clear();
    platform_clock_advance_ms(10'000);  // no double clicks
    switch (c.input) {
      case Input::move:
        platform_window_headless_pointer(window, x, y);
        break;
      case Input::left_down:
      case Input::left_up:
        platform_window_headless_button(window, platform_mouse_button::left,
                                        c.input == Input::left_down, x, y);
        break;
      case Input::right_up:
        platform_window_headless_button(window, platform_mouse_button::right, false, x, y);
        break;
      case Input::middle_down:
        platform_window_headless_button(window, platform_mouse_button::middle, true, x, y);
        break;
    }
    auto got = dispatch_all();
    // Every input was hit-tested, at its screen point.
    ASSERT_EQ(hit_points.size(), 1u);
    EXPECT_EQ(hit_points[0], platform_make_lparam(130, 57));
    if (c.want == 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, c.want);
    if (c.screen_point) {
      EXPECT_EQ(got[0].wparam, uintptr_t(c.code));
      EXPECT_EQ(got[0].lparam, platform_make_lparam(130, 57));
    } else {
      EXPECT_EQ(got[0].lparam, platform_make_lparam(x, y));
    }
  }
  // A caption double click (two presses within the time and distance) is the non-client
  // double click, which the default procedure turns into maximising.
  hit_code = platform_ht_caption;
  platform_clock_advance_ms(10'000);
  platform_window_headless_button(window, platform_mouse_button::left, true, x, y);
  platform_window_headless_button(window, platform_mouse_button::left, false, x, y);
  platform_window_headless_button(window, platform_mouse_button::left, true, x, y);
  auto got = only(dispatch_all(), {platform_wm_nclbuttondblclk, platform_wm_syscommand});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].wparam, platform_sc_maximize);
  EXPECT_TRUE(platform_window_maximised(window));
}

// Before each pointer message the window is asked for its cursor, with the hit-test code and
// the message; the default shows the sizing arrows on the sizing border.
TEST_F(WindowInputTest, CursorFollowsTheHitTestCode) {
  struct Case {
    intptr_t code;
    platform_cursor want;
  };
  const Case cases[] = {
      {platform_ht_client, platform_cursor::arrow},
      {platform_ht_left, platform_cursor::size_we},
      {platform_ht_right, platform_cursor::size_we},
      {platform_ht_top, platform_cursor::size_ns},
      {platform_ht_bottom, platform_cursor::size_ns},
      {platform_ht_topleft, platform_cursor::size_nwse},
      {platform_ht_bottomright, platform_cursor::size_nwse},
      {platform_ht_topright, platform_cursor::size_nesw},
      {platform_ht_bottomleft, platform_cursor::size_nesw},
      {platform_ht_caption, platform_cursor::arrow},
      {platform_ht_close, platform_cursor::arrow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    hit_code = c.code;
    cursor_requests.clear();
    platform_window_headless_pointer(window, 10, 10);
    dispatch_all();
    ASSERT_EQ(cursor_requests.size(), 1u);
    EXPECT_EQ(cursor_requests[0], intptr_t(c.code | (platform_wm_mousemove << 16)));
    EXPECT_EQ(platform_window_cursor(window), c.want);
  }
  // A button's request names the button's message.
  hit_code = platform_ht_client;
  cursor_requests.clear();
  platform_window_headless_button(window, platform_mouse_button::right, true, 10, 10);
  dispatch_all();
  ASSERT_EQ(cursor_requests.size(), 1u);
  EXPECT_EQ(cursor_requests[0] >> 16, intptr_t(platform_wm_rbuttondown));
  // A window setting its own cursor keeps it.
  platform_window_set_cursor(window, platform_cursor::hand);
  EXPECT_EQ(platform_window_cursor(window), platform_cursor::hand);
}

// A class without double clicks still gets them on its caption and borders; in its client
// area a second press stays a press.
TEST_F(WindowInputTest, NonClientDoubleClicksForEveryClass) {
  platform_window* plain = platform_window_create_with(
      &single_click_class, platform_window_kind::popup, nullptr, {0, 0, 100, 100}, "plain",
      nullptr);
  ASSERT_NE(plain, nullptr);
  struct Case {
    intptr_t code;
    uint32_t want;
  };
  const Case cases[] = {{platform_ht_client, platform_wm_lbuttondown},
                        {platform_ht_caption, platform_wm_nclbuttondblclk},
                        {platform_ht_close, platform_wm_nclbuttondblclk}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    hit_code = c.code;
    platform_clock_advance_ms(10'000);
    platform_window_headless_button(plain, platform_mouse_button::left, true, 10, 10);
    platform_window_headless_button(plain, platform_mouse_button::left, false, 10, 10);
    platform_window_headless_button(plain, platform_mouse_button::left, true, 10, 10);
    auto got = only(dispatch_all(), {platform_wm_lbuttondown, platform_wm_lbuttondblclk,
                                     platform_wm_nclbuttondown, platform_wm_nclbuttondblclk});
    // The first press, then the second as the case wants it (a caption press starts the
    // window system's move, whose release is its own).
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].message, c.want);
    platform_window_headless_button(plain, platform_mouse_button::left, false, 10, 10);
    dispatch_all();
  }
  platform_window_destroy(plain);
}

TEST_F(WindowInputTest, LeaveFollowsTheLastInputAndFocusChanges) {
  platform_window_headless_leave(window);  // no input yet: nothing
  EXPECT_TRUE(dispatch_all().empty());
  hit_code = platform_ht_client;
  platform_window_headless_pointer(window, 5, 5);
  platform_window_headless_leave(window);
  platform_window_headless_leave(window);  // already left
  auto got = dispatch_all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].message, platform_wm_mouseleave);
  hit_code = platform_ht_caption;
  platform_window_headless_pointer(window, 5, 5);
  platform_window_headless_leave(window);
  got = dispatch_all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].message, platform_wm_ncmouseleave);

  platform_window_headless_focus(window, true);
  platform_window_headless_focus(window, true);  // no change: nothing
  platform_window_headless_focus(window, false);
  got = dispatch_all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, platform_wm_ncactivate);
  EXPECT_EQ(got[0].wparam, 1u);
  EXPECT_EQ(got[1].message, platform_wm_ncactivate);
  EXPECT_EQ(got[1].wparam, 0u);
}

TEST_F(WindowInputTest, DraggedEdgesSizeTheWindow) {
  keep_four_by_three = true;
  platform_window_set_size_hints(window, {320, 240, 0, 0, 4, 3});
  struct Case {
    const char* name;
    uintptr_t edge;
    platform_rect proposed;
    platform_rect want;
  };
  // The window starts 400x300 at (100, 50).
  const Case cases[] = {
      {"bottom to 600 high", platform_wmsz_bottom, {100, 50, 500, 650}, {100, 50, 900, 650}},
      {"right to 500 wide", platform_wmsz_right, {100, 50, 600, 650}, {100, 50, 600, 425}},
      {"top-left to 400 wide", platform_wmsz_topleft, {200, 0, 600, 425}, {200, 125, 600, 425}},
      {"left below the smallest", platform_wmsz_left, {500, 125, 600, 425}, {280, 125, 600, 365}},
      {"top below the smallest", platform_wmsz_top, {280, 300, 600, 365}, {280, 125, 600, 365}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sizing_edges.clear();
    platform_rect got = platform_window_headless_drag(window, c.edge, c.proposed);
    EXPECT_EQ(sizing_edges, std::vector<uintptr_t>{c.edge});
    EXPECT_EQ(got.left, c.want.left);
    EXPECT_EQ(got.top, c.want.top);
    EXPECT_EQ(got.right, c.want.right);
    EXPECT_EQ(got.bottom, c.want.bottom);
    platform_rect now = platform_window_rectangle(window);
    EXPECT_EQ(now.right - now.left, c.want.right - c.want.left);
    EXPECT_EQ(now.bottom - now.top, c.want.bottom - c.want.top);
    EXPECT_EQ(now.left, c.want.left);
    EXPECT_EQ(now.top, c.want.top);
  }
}

// With no window manager to hand it to, the window system moves and sizes the window itself
// while the left button is held on the caption or a border.
TEST_F(WindowInputTest, OwnLoopMovesAndSizesWhileTheButtonIsHeld) {
  keep_four_by_three = true;
  // The bottom-right corner: WM_SIZING with its edge, then WM_SIZE.
  hit_code = platform_ht_bottomright;
  platform_window_headless_button(window, platform_mouse_button::left, true, 398, 298);
  dispatch_all();
  platform_window_headless_pointer(window, 478, 318);  // 80 right, 20 down
  auto got = dispatch_all();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].message, platform_wm_sizing);
  EXPECT_EQ(got[0].wparam, platform_wmsz_bottomright);
  EXPECT_EQ(only(got, {platform_wm_size}).size(), 1u);
  platform_rect r = platform_window_rectangle(window);
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 50);
  EXPECT_EQ(r.right - r.left, 480);
  EXPECT_EQ(r.bottom - r.top, 360);
  platform_window_headless_button(window, platform_mouse_button::left, false, 478, 318);
  EXPECT_TRUE(dispatch_all().empty());  // the release ends the loop and is its own
  // The caption: moved, not sized, no WM_SIZING.
  hit_code = platform_ht_caption;
  platform_clock_advance_ms(10'000);
  platform_window_headless_button(window, platform_mouse_button::left, true, 50, 5);
  dispatch_all();
  platform_window_headless_pointer(window, 60, -5);  // 10 right, 10 up
  got = dispatch_all();
  EXPECT_TRUE(only(got, {platform_wm_sizing, platform_wm_size}).empty());
  ASSERT_EQ(only(got, {platform_wm_move}).size(), 1u);
  r = platform_window_rectangle(window);
  EXPECT_EQ(r.left, 110);
  EXPECT_EQ(r.top, 40);
  EXPECT_EQ(r.right - r.left, 480);
  platform_window_headless_button(window, platform_mouse_button::left, false, 50, 5);
  dispatch_all();
  // Over: motion is hit-tested again.
  hit_points.clear();
  platform_window_headless_pointer(window, 70, 5);
  got = dispatch_all();
  EXPECT_EQ(hit_points.size(), 1u);
  EXPECT_EQ(platform_window_rectangle(window).left, 110);
}

// The client area is the whole window: WM_NCCALCSIZE is a notice with the window's
// rectangle, sent at creation and before each WM_SIZE.
TEST_F(WindowInputTest, NonClientSizeNotices) {
  seen.clear();
  platform_window* other = platform_window_create_with(
      &input_class, platform_window_kind::popup, nullptr, {10, 20, 110, 70}, "other", nullptr);
  ASSERT_NE(other, nullptr);
  auto created = only(seen, {platform_wm_nccreate, platform_wm_nccalcsize, platform_wm_create});
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created[0].message, platform_wm_nccreate);
  EXPECT_EQ(created[1].message, platform_wm_nccalcsize);
  EXPECT_EQ(created[2].message, platform_wm_create);
  EXPECT_EQ(platform_window_client_rectangle(other).right, 100);
  seen.clear();
  platform_window_headless_drag(other, platform_wmsz_right, {10, 20, 150, 70});
  auto sized = only(seen, {platform_wm_nccalcsize, platform_wm_size});
  ASSERT_EQ(sized.size(), 2u);
  EXPECT_EQ(sized[0].message, platform_wm_nccalcsize);
  EXPECT_EQ(sized[1].lparam, platform_make_lparam(140, 50));
  platform_window_destroy(other);
}

TEST_F(WindowInputTest, KeyBitsAndAltEnter) {
  struct Case {
    const char* name;
    uint32_t key, character;
    bool alt;
    platform_key_press press;
    uint32_t want_message;
    intptr_t want_lparam;
    bool types;
  };
  const Case cases[] = {
      {"first press", 'A', 'a', false, platform_key_press::first, platform_wm_keydown, 1, true},
      {"auto-repeat", 'A', 'a', false, platform_key_press::repeat, platform_wm_keydown,
       1 | platform_key_repeat_bit, true},
      {"alt+enter", platform_vk_return, '\r', true, platform_key_press::first,
       platform_wm_syskeydown, 1 | platform_key_alt_bit, false},
      {"F11", platform_vk_f11, 0, false, platform_key_press::first, platform_wm_keydown, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_window_headless_key_with(window, c.key, c.character, c.alt, c.press);
    auto got = dispatch_all();
    ASSERT_EQ(got.size(), c.types ? 2u : 1u);
    EXPECT_EQ(got[0].message, c.want_message);
    EXPECT_EQ(got[0].wparam, c.key);
    EXPECT_EQ(got[0].lparam, c.want_lparam);
    if (c.types) {
      EXPECT_EQ(got[1].message, platform_wm_char);
      EXPECT_EQ(got[1].wparam, c.character);
      // The character carries the press's bits: a repeat is told apart there too.
      EXPECT_EQ(got[1].lparam, c.want_lparam);
    }
  }
  // The Windows codes the window's keys are known by.
  EXPECT_EQ(platform_vk_f1, 0x70u);
  EXPECT_EQ(platform_vk_f12, 0x7Bu);
  EXPECT_EQ(platform_vk_add, 0x6Bu);
  EXPECT_EQ(platform_vk_subtract, 0x6Du);
  EXPECT_EQ(platform_vk_oem_plus, 0xBBu);
  EXPECT_EQ(platform_vk_oem_minus, 0xBDu);
}

TEST_F(WindowInputTest, ShowStates) {
  platform_monitor monitor{};
  ASSERT_EQ(platform_monitors(&monitor, 1), 1);
  EXPECT_TRUE(platform_window_visible(window));
  platform_window_show(window, platform_show::minimise);
  EXPECT_TRUE(platform_window_minimised(window));
  EXPECT_FALSE(platform_window_visible(window));
  platform_window_show(window, platform_show::restore);
  EXPECT_TRUE(platform_window_visible(window));
  platform_window_show(window, platform_show::maximise);
  platform_rect r = platform_window_rectangle(window);
  EXPECT_EQ(r.left, monitor.rectangle.left);
  EXPECT_EQ(r.right, monitor.rectangle.right);
  EXPECT_EQ(r.bottom, monitor.rectangle.bottom);
  // A maximised window is not dragged by its caption.
  hit_code = platform_ht_caption;
  platform_window_headless_button(window, platform_mouse_button::left, true, 10, 10);
  platform_window_headless_pointer(window, 40, 40);
  dispatch_all();
  EXPECT_EQ(platform_window_rectangle(window).left, monitor.rectangle.left);
  platform_window_send(window, platform_wm_syscommand, platform_sc_restore, 0);
  r = platform_window_rectangle(window);
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 50);
  EXPECT_EQ(r.right, 500);
  EXPECT_EQ(r.bottom, 350);
  EXPECT_FALSE(platform_window_maximised(window));
  platform_window_show(window, platform_show::hide);
  EXPECT_FALSE(platform_window_visible(window));
  platform_window_show(window, platform_show::show);
  EXPECT_TRUE(platform_window_visible(window));
  platform_window_set_topmost(window, true);
  EXPECT_TRUE(platform_window_topmost(window));

  // Icons: a size within 1 to 1024 on each side, framed windows only.
  std::vector<uint32_t> icon(16 * 16, 0x80402010);
  EXPECT_TRUE(platform_window_set_icon(window, icon.data(), 16, 16));
  EXPECT_EQ(platform_window_icon_size(window).x, 16);
  EXPECT_FALSE(platform_window_set_icon(window, icon.data(), 0, 16));
  EXPECT_FALSE(platform_window_set_icon(window, icon.data(), 1025, 1));
  platform_window* child =
      platform_window_create(platform_window_kind::child, window, {0, 0, 16, 16}, "child");
  ASSERT_NE(child, nullptr);
  EXPECT_FALSE(platform_window_set_icon(child, icon.data(), 16, 16));
  platform_window_destroy(child);
}

TEST_F(WindowInputTest, WorkAreaAndItsChange) {
  platform_monitor monitor{};
  ASSERT_EQ(platform_monitors(&monitor, 1), 1);
  platform_rect area = platform_window_work_area();
  EXPECT_EQ(area.right, monitor.rectangle.right);
  EXPECT_EQ(area.bottom, monitor.rectangle.bottom);
  platform_rect panel_above{0, 30, 800, 600};
  platform_window_headless_set_work_area(&panel_above);
  auto got = only(dispatch_all(), {platform_wm_settingchange});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].wparam, platform_spi_setworkarea);
  area = platform_ui_work_area();
  EXPECT_EQ(area.top, 30);
  EXPECT_EQ(area.right, 800);
  platform_window_headless_set_work_area(nullptr);
  EXPECT_EQ(platform_window_work_area().top, monitor.rectangle.top);
}

TEST_F(WindowInputTest, RegionRulesHitTesting) {
  // Two bands: the top 20 rows, and a square lower down.
  const platform_rect region[] = {{0, 0, 400, 20}, {100, 100, 200, 200}};
  ASSERT_TRUE(platform_window_set_region(window, region, 2));
  EXPECT_EQ(platform_window_region(window).size(), 2u);
  struct Case {
    int32_t x, y;
    bool hit;
  };
  const Case cases[] = {{0, 0, true},     {399, 19, true},  {5, 20, false},   {99, 150, false},
                        {100, 100, true}, {199, 199, true}, {200, 150, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    platform_window_headless_button(window, platform_mouse_button::right, true, c.x, c.y);
    EXPECT_EQ(dispatch_all().size(), c.hit ? 1u : 0u);
  }
  ASSERT_TRUE(platform_window_set_region(window, nullptr, 0));
  platform_window_headless_button(window, platform_mouse_button::right, false, 5, 50);
  EXPECT_EQ(dispatch_all().size(), 1u);
}

}  // namespace
