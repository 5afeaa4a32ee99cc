// The login window on the headless backend: its state table with the refusals, the button and
// Enter in each state, the address typed and handed to the main window, the status text
// against the background cache, the background request its children and the main window
// send (judged against ffmpeg's decoding of the background picture), the layout units, and
// the connecting animation's arithmetic.
// Its timer on the timer thread: login_window_concurrency_test.cpp.
#include "client/ui/login_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/base/klav_messages.h"
#include "client/base/klav_resources.h"
#include "platform/gfx.h"
#include "shared/misc/log_output.h"
#include "shared/timer/timer.h"
#include "tests/client/picture_oracle.h"
#include "tests/client/ui/login_fixture.h"
#include "tests/support/message_pump.h"

namespace {

using namespace login_test;

struct StateCase {
  std::vector<uint32_t> steps;  // CM_SET_STATE in order, from CLS_INITIAL
  uint32_t state;
  const char* button;
  bool read_only, animation, label_dark;
  std::vector<std::string> errors;
};
const StateCase kStateCases[] = {
    {{}, CLS_INITIAL, "Connect", false, false, false, {}},
    {{CLS_NEED_ADDRESS}, CLS_NEED_ADDRESS, "Connect", false, false, true, {}},
    {{CLS_CONNECTING}, CLS_CONNECTING, "Cancel", true, true, false, {}},
    {{CLS_FINISHED}, CLS_FINISHED, "Close", true, false, false, {}},
    {{CLS_NEED_ADDRESS, CLS_CONNECTING}, CLS_CONNECTING, "Cancel", true, true, false, {}},
    {{CLS_NEED_ADDRESS, CLS_FINISHED}, CLS_FINISHED, "Close", true, false, false, {}},
    {{CLS_CONNECTING, CLS_FINISHED}, CLS_FINISHED, "Close", true, false, false, {}},
    {{CLS_NEED_ADDRESS, CLS_CONNECTING, CLS_FINISHED}, CLS_FINISHED, "Close", true, false, false,
     {}},
    {{CLS_CONNECTING, CLS_NEED_ADDRESS}, CLS_CONNECTING, "Cancel", true, true, false,
     {"Invalid state change for login win: CLS_NEED_ADDRESS"}},
    {{CLS_FINISHED, CLS_CONNECTING, CLS_NEED_ADDRESS}, CLS_FINISHED, "Close", true, false, false,
     {"Invalid state change for login win: CLS_CONNECTING",
      "Invalid state change for login win: CLS_NEED_ADDRESS"}},
    {{CLS_NEED_ADDRESS, CLS_INITIAL}, CLS_NEED_ADDRESS, "Connect", false, false, true,
     {"Invalid state change for login win: CLS_INITIAL"}},
    {{CLS_INITIAL, CLS_INITIAL}, CLS_INITIAL, "Connect", false, false, false, {}},  // the same
    {{CLS_CONNECTING, CLS_CONNECTING}, CLS_CONNECTING, "Cancel", true, true, false, {}},
    {{CLS_NEED_ADDRESS, 7}, CLS_NEED_ADDRESS, "Connect", false, false, true,
     {"Invalid state change for login win: CLS_?"}},
};

TEST_F(LoginWindow, StateTable) {
  for (const StateCase& row : kStateCases) {
    SCOPED_TRACE(::testing::PrintToString(row.steps));
    TearDown();
    SetUp();
    for (uint32_t step : row.steps) set_state(step, "status");
    login_window_view seen = view();
    EXPECT_EQ(seen.state, row.state);
    EXPECT_STREQ(seen.button_text, row.button);
    EXPECT_EQ(seen.edit_read_only, row.read_only);
    EXPECT_EQ(seen.animation_enabled, row.animation);
    EXPECT_EQ(seen.label_dark, row.label_dark);
    EXPECT_EQ(lines_at(log_level_error), row.errors);
  }
}

TEST_F(LoginWindow, RefusedChangeKeepsTheStatusText) {
  static const char kConnecting[] = "Connecting you to your conference...";
  set_state(CLS_CONNECTING, kConnecting);
  set_state(CLS_NEED_ADDRESS, "other");
  EXPECT_EQ(view().status_text, kConnecting);  // the sender's pointer, kept
  static const char kInvalid[] = "Invalid link";
  set_state(CLS_FINISHED, kInvalid);
  EXPECT_EQ(view().status_text, kInvalid);
}

TEST_F(LoginWindow, NeedingAnAddressClearsAndFocusesTheEdit) {
  platform_window_send(login_, CM_CALL_ADDRESS, 0, reinterpret_cast<intptr_t>("old@h"));
  EXPECT_EQ(view().address, "old@h");
  set_state(CLS_NEED_ADDRESS);
  EXPECT_EQ(view().address, "");
  EXPECT_TRUE(view().edit_focused);
}

struct InputCase {
  uint32_t state;
  const char* typed;
  bool enter;  // else the button
  std::vector<std::string> submitted;
  std::vector<std::string> warnings;
  bool parent_destroyed;
};
const InputCase kInputCases[] = {
    {CLS_NEED_ADDRESS, "demo@127.0.0.1", true, {"demo@127.0.0.1"}, {}, false},
    {CLS_NEED_ADDRESS, "demo@127.0.0.1", false, {"demo@127.0.0.1"}, {}, false},
    {CLS_NEED_ADDRESS, "", true, {""}, {}, false},
    // Read-only: the typing is not taken, and Enter does nothing.
    {CLS_CONNECTING, "x", true, {}, {}, false},
    {CLS_FINISHED, "x", true, {}, {}, false},
    {CLS_INITIAL, "x", false, {}, {"CONNECT button clicked in unexpected state"}, false},
    {CLS_CONNECTING, "", false, {}, {}, true},
    {CLS_FINISHED, "", false, {}, {}, true},
};

TEST_F(LoginWindow, EnterAndTheButtonInEachState) {
  for (const InputCase& row : kInputCases) {
    SCOPED_TRACE(std::string(login_state_name(row.state)) + (row.enter ? " Enter" : " button"));
    TearDown();
    SetUp();
    set_state(row.state);
    type(row.typed);
    if (row.enter)
      type("\r");
    else
      click();
    EXPECT_EQ(parent_.addresses, row.submitted);
    EXPECT_EQ(lines_at(log_level_warning), row.warnings);
    EXPECT_EQ(parent_.destroyed, row.parent_destroyed);
    if (row.parent_destroyed) EXPECT_FALSE(platform_window_exists(login_));
  }
}

TEST_F(LoginWindow, TheEditTakes512CharactersAndSubmits511) {
  set_state(CLS_NEED_ADDRESS);
  type(std::string(600, 'a'));
  type("\b");
  type("bc");  // the 'c' is one too many
  EXPECT_EQ(view().address, std::string(511, 'a') + "b");
  type("\r");
  ASSERT_EQ(parent_.addresses.size(), 1u);
  EXPECT_EQ(parent_.addresses[0], std::string(511, 'a'));
}

TEST_F(LoginWindow, AStatusTextShowsAfterTheNextPaint) {
  set_state(CLS_NEED_ADDRESS);
  message_pump_drain(message_pump_keys::as_queued);
  EXPECT_TRUE(view().background_cached);
  set_state(CLS_CONNECTING, "Connecting you to your conference...");
  EXPECT_FALSE(view().background_cached);  // dropped: the next paint draws the text
  message_pump_drain(message_pump_keys::as_queued);
  EXPECT_TRUE(view().background_cached);
}

// The background behind a rectangle of the screen, copied into a bitmap at a point: the
// background picture (PNG 167 at (64, 98) of the main window, here at the screen's origin)
// blended over the light grey, as ffmpeg decodes it. Without a text engine the label is
// only recorded, so nothing else is drawn there.
TEST_F(LoginWindow, TheBackgroundRequestCopiesThePartBehindTheSendersRectangle) {
  platform_window_set_text_renderer(static_cast<const platform_text_engine*>(nullptr));
  const rgba_picture picture = decode_with_ffmpeg(klav_picture_login_background);
  ASSERT_GT(picture.width, 0) << "ffmpeg could not decode";
  constexpr uint32_t kUntouched = 0x00123456, kGrey = 0xE0E0E0;
  platform_bitmap* bitmap = platform_gfx_bitmap_create(100, 40);
  platform_dc* dc = platform_gfx_memory_dc();
  ASSERT_TRUE(bitmap && dc);
  (void)platform_gfx_select_bitmap(dc, bitmap);
  int32_t stride = 0;
  const uint32_t* pixels = platform_gfx_bitmap_pixels(bitmap, &stride);
  struct Case {
    platform_rect screen;  // the sender's rectangle
    platform_point at;     // where its part goes in the bitmap
  };
  // Straddling the picture's top-left corner, inside it, and at its right edge.
  const Case cases[] = {{{54, 88, 154, 108}, {0, 0}},
                        {{164, 98, 184, 110}, {70, 5}},
                        {{280, 100, 330, 110}, {10, 25}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen.left);
    platform_gfx_fill_rectangle(dc, {0, 0, 100, 40}, {kUntouched});
    ASSERT_TRUE(login_paint_background(login_, dc, c.at, c.screen));
    for (int32_t y = 0; y < 40; ++y)
      for (int32_t x = 0; x < 100; ++x) {
        const uint32_t got = pixels[y * stride + x] & 0xFFFFFF;
        const int32_t dx = x - c.at.x, dy = y - c.at.y;
        if (dx < 0 || dy < 0 || dx >= c.screen.right - c.screen.left ||
            dy >= c.screen.bottom - c.screen.top) {
          ASSERT_EQ(got, kUntouched) << x << "," << y;
          continue;
        }
        const int32_t px = c.screen.left + dx - 64, py = c.screen.top + dy - 98;
        for (int channel = 0; channel < 3; ++channel) {
          const double expected = px < 0 || py < 0 || px >= picture.width || py >= picture.height
                                      ? double((kGrey >> (16 - 8 * channel)) & 255)
                                      : blended_channel(picture.at(px, py), kGrey, channel);
          const double value = (got >> (16 - 8 * channel)) & 255;
          ASSERT_NEAR(value, expected, 1.0) << x << "," << y << " channel " << channel;
        }
      }
  }
  platform_dc_release(dc);
  platform_gfx_bitmap_destroy(bitmap);
}

// The number is also the main window's key-frame request (posted with 0, 0): the login
// window reads a record only from a request of its own size, and answers nothing else.
TEST_F(LoginWindow, TheBackgroundRequestsNumberWithoutItsRecordIsNoRequest) {
  platform_bitmap* bitmap = platform_gfx_bitmap_create(8, 8);
  platform_dc* dc = platform_gfx_memory_dc();
  ASSERT_TRUE(bitmap && dc);
  (void)platform_gfx_select_bitmap(dc, bitmap);
  platform_gfx_fill_rectangle(dc, {0, 0, 8, 8}, {0x123456});
  login_background_request request{{0, 0}, 0, 8, 8, {0, 0, 8, 8}, dc};
  struct Case {
    uintptr_t wparam;
    intptr_t lparam;
  };
  const Case cases[] = {{0, 0},
                        {sizeof request, 0},
                        {0, reinterpret_cast<intptr_t>(&request)},
                        {sizeof request - 1, reinterpret_cast<intptr_t>(&request)}};
  for (const Case& c : cases)
    EXPECT_EQ(platform_window_send(login_, CM_FAST_UPDATE, c.wparam, c.lparam), 0)
        << c.wparam << " " << c.lparam;
  // Posted as the send path posts it, it is taken and nothing is drawn.
  ASSERT_TRUE(platform_window_post(login_, CM_FAST_UPDATE, 0, 0));
  platform_message message;
  while (platform_peek_message(&message)) platform_dispatch_message(&message);
  int32_t stride = 0;
  const uint32_t* pixels = platform_gfx_bitmap_pixels(bitmap, &stride);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x) ASSERT_EQ(pixels[y * stride + x] & 0xFFFFFF, 0x123456u);
  // The same record with its size is painted.
  EXPECT_EQ(platform_window_send(login_, CM_FAST_UPDATE, sizeof request,
                                 reinterpret_cast<intptr_t>(&request)),
            1);
  EXPECT_EQ(pixels[0] & 0xFFFFFF, 0xE0E0E0u);
  platform_dc_release(dc);
  platform_gfx_bitmap_destroy(bitmap);
}

TEST(LoginLayout, UnitsAndPlaces) {
  struct Row {
    int32_t n, numerator, denominator, result;
  };
  for (const Row& row : {Row{5, 3, 2, 8}, Row{-5, 3, 2, -8}, Row{5, -3, 2, -8}, Row{7, 1, 4, 2},
                         Row{6, 1, 4, 2}, Row{7, 1, 0, -1}})
    EXPECT_EQ(login_multiply_divide(row.n, row.numerator, row.denominator), row.result);
  // A font 13 pixels high without external leading, 6 pixels wide on average
  // ((300 + 26) / 52 = 6): V(n) = n * 13 / 8 and H(n) = n * 6 / 4, rounded.
  const login_font_metrics metrics{13, 0, 300};
  EXPECT_EQ(login_unit_v(metrics, 68), 111);  // 110.5
  EXPECT_EQ(login_unit_v(metrics, 3), 5);     // 4.875
  EXPECT_EQ(login_unit_h(metrics, 237), 356); // 355.5
  login_layout at_origin = login_layout_of(metrics, {0, 0});
  // Edit: x 24, y V(68) + V(3) + V(8) = 111 + 5 + 13, H(237) x V(14) = 356 x 23.
  EXPECT_EQ(at_origin.edit.left, 24);
  EXPECT_EQ(at_origin.edit.top, 129);
  EXPECT_EQ(at_origin.edit.right, 380);
  EXPECT_EQ(at_origin.edit.bottom, 152);
  // Button: H(50) = 75 wide, its right edge on the edit's, V(7) = 11 below it.
  EXPECT_EQ(at_origin.button.right, at_origin.edit.right);
  EXPECT_EQ(at_origin.button.left, 305);
  EXPECT_EQ(at_origin.button.top, 163);
  EXPECT_EQ(at_origin.button.bottom, 186);
  // Animation: 92 x 12 at x 24, V(7) below the button.
  EXPECT_EQ(at_origin.animation.left, 24);
  EXPECT_EQ(at_origin.animation.top, 197);
  EXPECT_EQ(at_origin.animation.right - at_origin.animation.left, 92);
  EXPECT_EQ(at_origin.animation.bottom - at_origin.animation.top, 12);
  // In a login window at (8, 38) of its parent the places move by that offset.
  login_layout moved = login_layout_of(metrics, {8, 38});
  EXPECT_EQ(moved.edit.left, 16);
  EXPECT_EQ(moved.edit.top, 91);
  EXPECT_EQ(moved.animation.top, 159);
}

TEST(LoginAnimation, DotsPhaseAndAlphas) {
  for (int32_t i = 0; i < login_animation_dots; ++i)
    EXPECT_EQ(login_dot_x(i, 92, 12), 24 * i);
  struct PhaseRow {
    uint64_t now_ms, start_ms;
    double phase;
  };
  for (const PhaseRow& row : {PhaseRow{1000, 1000, 0.0}, PhaseRow{1300, 1000, 1.5},
                              PhaseRow{3000, 1000, 0.0}, PhaseRow{2999, 1000, 9.995},
                              PhaseRow{5300, 1000, 1.5}, PhaseRow{1200, 1000, 1.0}})
    EXPECT_NEAR(login_animation_phase(row.now_ms, row.start_ms), row.phase, 1e-9)
        << row.now_ms;
  struct AlphaRow {
    double phase;
    uint32_t alphas[5];
  };
  const AlphaRow rows[] = {
      {1.5, {72, 36, 0, 0, 0}},     // 2^1.5 * 25.5 = 72.1, 2^0.5 * 25.5 = 36.06
      {0.0, {25, 0, 0, 0, 0}},      // each dot starts at 25
      {3.0, {204, 102, 51, 25, 0}}, // dot 0 at its brightest
      {4.5, {72, 144, 144, 72, 36}},  // dot 0 fading, dot 4 rising
      {6.0, {25, 51, 102, 204, 102}},
      {6.5, {0, 36, 72, 144, 144}},
      {9.9, {0, 0, 0, 0, 27}},      // the last dot fading out
      {8.0, {0, 0, 25, 51, 102}},
  };
  for (const AlphaRow& row : rows)
    for (int32_t i = 0; i < 5; ++i)
      EXPECT_EQ(login_dot_alpha(row.phase, i), row.alphas[i]) << row.phase << " dot " << i;
}

}  // namespace

namespace login_test {
namespace {

platform_window* child_with_id(platform_window* parent, int32_t id) {
  for (platform_window* child : platform_window_children(parent))
    if (platform_window_id(child) == id) return child;
  return nullptr;
}

void pump() {
  message_pump_drain();
}

TEST_F(LoginWindow, KeysForTheMainWindowReachTheFocusedEditAndTabMovesToTheButton) {
  set_state(CLS_NEED_ADDRESS);
  platform_window* edit = child_with_id(login_, login_address_edit_id);
  platform_window* button = child_with_id(login_, login_button_id);
  ASSERT_NE(edit, nullptr);
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(platform_window_focus(), edit);
  for (char c : std::string("demo@h"))
    platform_window_headless_key(main_, uint32_t(std::toupper(c)), uint32_t(c));
  pump();
  EXPECT_EQ(view().address, "demo@h");
  platform_window_headless_key(main_, platform_vk_tab, '\t');
  pump();
  EXPECT_EQ(platform_window_focus(), button);
  // Return on the focused button clicks it: the typed address goes to the main window.
  platform_window_headless_key(main_, platform_vk_return, '\r');
  pump();
  EXPECT_EQ(parent_.addresses, std::vector<std::string>{"demo@h"});
  EXPECT_EQ(view().address, "demo@h");
}

// Shift+Tab, typed into the main window, moves the focus between the edit and the button as
// Tab does (with two tab stops the ring is the same both ways; the order itself is the
// controls' table test) and types nothing into the edit; the animation is no tab stop.
TEST_F(LoginWindow, ShiftTabGoesBackRoundTheEditAndTheButton) {
  set_state(CLS_NEED_ADDRESS);
  platform_window* edit = child_with_id(login_, login_address_edit_id);
  platform_window* button = child_with_id(login_, login_button_id);
  ASSERT_NE(edit, nullptr);
  ASSERT_NE(button, nullptr);
  const struct {
    bool shift;
    platform_window* to;
  } steps[] = {{true, button}, {true, edit}, {false, button}, {true, edit}};
  for (const auto& step : steps) {
    if (step.shift)
      platform_window_headless_shift_key(main_, platform_vk_tab, '\t');
    else
      platform_window_headless_key(main_, platform_vk_tab, '\t');
    pump();
    EXPECT_EQ(platform_window_focus(), step.to);
  }
  EXPECT_EQ(view().address, "");
}

TEST_F(LoginWindow, ButtonIsDrawnInARoundedFrameWithItsStateText) {
  platform_window* button = child_with_id(login_, login_button_id);
  ASSERT_NE(button, nullptr);
  const char* texts[] = {"Connect", "Cancel", "Close"};
  const uint32_t states[] = {CLS_NEED_ADDRESS, CLS_CONNECTING, CLS_FINISHED};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(texts[i]);
    set_state(states[i]);
    pump();
    platform_window_send(button, platform_wm_paint, 0, 0);
    std::vector<platform_text_call> calls = platform_window_text_calls(button);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().text, texts[i]);
    EXPECT_EQ(calls.back().colour, 0x333333u);
  }
  int32_t stride = 0;
  const uint32_t* pixels = platform_window_pixels(button, &stride);
  platform_rect r = platform_window_client_rectangle(button);
  // The frame's top and bottom edges are grey, the face inside them is not.
  EXPECT_EQ(pixels[r.right / 2] & 0xFFFFFF, 0x7E7E7Eu);
  EXPECT_NE(pixels[2 * stride + 2] & 0xFFFFFF, 0x7E7E7Eu);
  EXPECT_EQ(pixels[(r.bottom - 1) * stride + r.right / 2] & 0xFFFFFF, 0x7E7E7Eu);
}

// The connecting animation over a login window that needs an address.
class LoginAnimationPaint : public LoginWindow {
 protected:
  // Paints the animation while it is disabled, the background behind it alone: its window,
  // its pixels and their stride.
  void paint_background(platform_window** animation, const uint32_t** pixels, int32_t* stride) {
    set_state(CLS_NEED_ADDRESS);
    pump();
    *animation = view().animation;
    ASSERT_NE(*animation, nullptr);
    platform_window_send(*animation, platform_wm_paint, 0, 0);
    *pixels = platform_window_pixels(*animation, stride);
  }
};

// The dots blend the orange (245, 128, 37) over the background with each dot's alpha at the
// phase of the paint: the alpha read back from the blue channel lies within what the phases
// between the times before and after the paint give.
TEST_F(LoginAnimationPaint, AnimationBlendsEachDotWithItsPhaseAlpha) {
  platform_window* animation = nullptr;
  const uint32_t* pixels = nullptr;
  int32_t stride = 0;
  ASSERT_NO_FATAL_FAILURE(paint_background(&animation, &pixels, &stride));
  const int32_t half = login_animation_height / 2;
  std::vector<uint32_t> base;
  for (int32_t i = 0; i < 4; ++i) base.push_back(pixels[half * stride + 24 * i + half]);
  set_state(CLS_CONNECTING);
  ASSERT_TRUE(view().animation_enabled);
  for (int round = 0; round < 5; ++round) {
    uint64_t before = timer_now();
    platform_window_send(animation, platform_wm_paint, 0, 0);
    uint64_t after = timer_now();
    uint64_t start = view().animation_start_ms;
    for (int32_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      uint32_t low = 255, high = 0;
      for (uint64_t t = before; t <= after; ++t)
        for (double step = 0; step < 1; step += 0.25) {
          uint32_t a = login_dot_alpha(login_animation_phase(t, start) + step * 0.005, i);
          low = std::min(low, a);
          high = std::max(high, a);
        }
      int32_t d = int32_t(base[size_t(i)] & 0xFF);
      int32_t out = int32_t(pixels[half * stride + 24 * i + half] & 0xFF);
      ASSERT_NE(d, 37);
      double alpha = double(out - d) * 255.0 / double(37 - d);
      EXPECT_GE(alpha, double(low) - 2.5);
      EXPECT_LE(alpha, double(high) + 2.5);
    }
  }
}

// Every pixel of the connecting animation lies between the background behind it and the dot's
// colour: the dots are round blends, with no dark corner where the square the dot is drawn
// in shows past its ellipse.
TEST_F(LoginAnimationPaint, AnimationPixelsLieBetweenTheBackgroundAndTheDot) {
  platform_window* animation = nullptr;
  const uint32_t* pixels = nullptr;
  int32_t stride = 0;
  ASSERT_NO_FATAL_FAILURE(paint_background(&animation, &pixels, &stride));
  const platform_rect client = platform_window_client_rectangle(animation);
  std::vector<uint32_t> background;
  for (int32_t y = 0; y < client.bottom; ++y)
    background.insert(background.end(), pixels + y * stride, pixels + y * stride + client.right);
  set_state(CLS_CONNECTING);
  constexpr uint32_t kDotColour = 0xF58025;
  int32_t dotted = 0;
  // Paints over a cycle of two seconds, so that every dot is drawn at each of its brightnesses.
  for (int round = 0; round < 40; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(login_animation_period_ms));
    platform_window_send(animation, platform_wm_paint, 0, 0);
    pixels = platform_window_pixels(animation, &stride);
    for (int32_t y = 0; y < client.bottom; ++y)
      for (int32_t x = 0; x < client.right; ++x) {
        const uint32_t seen = pixels[y * stride + x], behind = background[size_t(y * client.right + x)];
        dotted += (seen & 0xFFFFFF) != (behind & 0xFFFFFF);
        for (int shift = 0; shift <= 16; shift += 8) {
          const int32_t a = int32_t(behind >> shift & 0xFF), b = int32_t(kDotColour >> shift & 0xFF);
          const int32_t c = int32_t(seen >> shift & 0xFF);
          ASSERT_GE(c, std::min(a, b) - 2) << "at " << x << "," << y << " round " << round;
          ASSERT_LE(c, std::max(a, b) + 2) << "at " << x << "," << y << " round " << round;
        }
      }
  }
  EXPECT_GT(dotted, 0);
}

}  // namespace
}  // namespace login_test
