/*
 * Checks the window layer from its arithmetic up to a real display. The stretch tests come first
 * and compare results with hand-worked values, ffmpeg and a slow reference; later tests use the
 * same stretch helper to say what a window's canvas should hold. The message tests run on the
 * headless backend with a hand-moved clock: a recording procedure fills a per-thread log, which is
 * cleared and refilled each time the queue is drained. The X11 tests start a private server and
 * compare its screenshots with the canvas. The backend is fixed while windows exist, so a test has
 * to destroy its windows before the next one can choose.
 */
#include "platform/window.h"
#include "platform/screen_capture.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/message_pump.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_xvfb.h"

namespace {

// The seed fixes the picture, so a failure repeats on the next run. The top byte is kept zero
// because the tests compare whole 32-bit pixels.
std::vector<uint32_t> random_picture(int32_t width, int32_t height, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint32_t> pixels(size_t(width) * size_t(height));
  for (uint32_t& p : pixels) p = random() & 0xFFFFFF;
  return pixels;
}

// Runs one stretch into a fresh buffer. The source row length is passed in bytes (width * 4), the
// destination's in pixels.
std::vector<uint32_t> stretch(const std::vector<uint32_t>& source, int32_t width, int32_t height,
                              int32_t dest_width, int32_t dest_height, platform_rect target,
                              platform_stretch_mode mode = platform_stretch_mode::halftone) {
  // The fill has a nonzero top byte, which no picture from random_picture has, so a pixel the
  // stretch left alone can't be mistaken for a drawn one.
  std::vector<uint32_t> out(size_t(dest_width) * size_t(dest_height), 0xDEADBEEF);
  platform_stretch(out.data(), dest_width, dest_width, dest_height, target, source.data(), width,
                   height, width * 4, mode);
  return out;
}

// Shift 16 picks red, 8 green and 0 blue from a 0x00RRGGBB pixel.
uint32_t channel(uint32_t p, int shift) { return (p >> shift) & 0xFF; }

// At equal sizes each target pixel covers exactly one source pixel, so averaging and plain copying
// must both give the source back bit for bit.
TEST(PlatformStretchTest, IdentityAtOneToOne) {
  for (platform_stretch_mode mode :
       {platform_stretch_mode::halftone, platform_stretch_mode::color_on_color}) {
    auto source = random_picture(37, 21, 1);
    EXPECT_EQ(stretch(source, 37, 21, 37, 21, {0, 0, 37, 21}, mode), source);
  }
}

// 39 x 21 is exactly three times 13 x 7, so every target pixel lies wholly inside one source pixel
// and the average has nothing to mix: target column 5 shows source column 5 / 3 = 1.
TEST(PlatformStretchTest, IntegerEnlargementReplicates) {
  auto source = random_picture(13, 7, 2);
  auto out = stretch(source, 13, 7, 39, 21, {0, 0, 39, 21});
  for (int32_t y = 0; y < 21; ++y)
    for (int32_t x = 0; x < 39; ++x)
      ASSERT_EQ(out[size_t(y) * 39 + size_t(x)], source[size_t(y / 3) * 13 + size_t(x / 3)])
          << x << "," << y;
}

TEST(PlatformStretchTest, AreaAverageOfUnevenShrink) {
  // 3 pixels into 2: the middle source pixel is shared half and half.
  std::vector<uint32_t> source = {0x000000, 0x0000FF, 0x00FF00};
  auto out = stretch(source, 3, 1, 2, 1, {0, 0, 2, 1});
  // Left: (2 * 0 + 1 * 255) / 3 = 85 blue; right: (1 * 255 blue, 2 * 255 green) / 3.
  EXPECT_EQ(out[0], 0x000055u);
  // Green is 2 * 255 / 3 = 170 = 0xAA and blue is 255 / 3 = 85 = 0x55.
  EXPECT_EQ(out[1], 0x00AA55u);
}

TEST(PlatformStretchTest, ClippedTargetKeepsTheScale) {
  auto source = random_picture(64, 36, 3);
  // The whole target is 200 x 90; a window holding its right half is 100 x 90 at x = -100.
  auto whole = stretch(source, 64, 36, 200, 90, {0, 0, 200, 90});
  // The scale has to come from the full target rectangle, not from its visible part. 200 / 64 is
  // not a whole number, so restarting the sampling at the clipped edge would shift the pixels and
  // show up below.
  auto right = stretch(source, 64, 36, 100, 90, {-100, 0, 100, 90});
  for (int32_t y = 0; y < 90; ++y)
    for (int32_t x = 0; x < 100; ++x)
      ASSERT_EQ(right[size_t(y) * 100 + size_t(x)], whole[size_t(y) * 200 + size_t(x + 100)]);
  // Nothing outside the destination is touched: a target fully outside draws nothing.
  auto outside = stretch(source, 64, 36, 10, 10, {20, 20, 40, 40});
  for (uint32_t p : outside) EXPECT_EQ(p, 0xDEADBEEFu);
}

// An outside check of the averaging: at exactly half size each result is the mean of a 2 x 2
// block, which ffmpeg's area scaler computes too.
TEST(PlatformStretchTest, HalfShrinkAgreesWithFfmpegArea) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  constexpr int32_t width = 96, height = 64;
  auto source = random_picture(width, height, 4);
  std::vector<uint8_t> bytes(source.size() * 4);
  // On a little-endian machine a 0x00RRGGBB pixel lies in memory as blue, green, red, zero, which
  // is the bgr0 order named to ffmpeg.
  std::memcpy(bytes.data(), source.data(), bytes.size());
  oracle_write_file(scratch.path() + "/in.bgr0", bytes);
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgr0",
                             "-s", "96x64", "-i", scratch.path() + "/in.bgr0", "-vf",
                             "scale=48:32:flags=area", "-f", "rawvideo", "-pix_fmt", "bgr0",
                             scratch.path() + "/out.bgr0"},
                            nullptr),
            0);
  auto expected = oracle_read_file(scratch.path() + "/out.bgr0");
  // Checked before the loop, which indexes the file's bytes without a bound of its own.
  ASSERT_EQ(expected.size(), size_t(48 * 32 * 4));
  auto out = stretch(source, width, height, 48, 32, {0, 0, 48, 32});
  // Shifts 0, 8 and 16 match bytes 0, 1 and 2 of a bgr0 pixel; the fourth byte is not compared. A
  // difference of 1 is allowed because the two sides may round differently.
  for (size_t i = 0; i < out.size(); ++i)
    for (int shift : {0, 8, 16})
      ASSERT_NEAR(int(channel(out[i], shift)), int(expected[i * 4 + size_t(shift / 8)]), 1)
          << "pixel " << i;
}

// Each target pixel's area average computed on its own, the slow way: every source pixel its
// rectangle overlaps, weighted by the overlap, the sum divided (rounded) by the source area.
uint32_t area_average_pixel(const std::vector<uint32_t>& source, int32_t width, int32_t height,
                            int32_t target_width, int32_t target_height, int32_t u, int32_t v) {
  // Positions are scaled so that all edges are whole numbers: target pixel u spans u * width to (u
  // + 1) * width, source pixel x spans x * target_width to (x + 1) * target_width. For 3 pixels
  // into 2, target 0 spans 0-3 and meets source 0 (0-2) by 2 and source 1 (2-4) by 1.
  const auto overlap = [](int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
    // Spans that don't meet give a negative difference, which must count as no weight.
    return std::max<int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
  };
  uint64_t sums[3] = {};
  // Rounding down finds the first source row that reaches into this target row. In the 3 into 2
  // case target 1 starts at 3 / 2 = 1, the pixel shared with target 0. The product is taken in 64
  // bits before dividing.
  const int32_t first_y = static_cast<int32_t>(int64_t{v} * height / target_height);
  const int32_t first_x = static_cast<int32_t>(int64_t{u} * width / target_width);
  // Stops at the first source row that begins at or after the target row's lower edge; the check
  // against height keeps the last row inside the picture.
  for (int32_t y = first_y; y < height && int64_t{y} * target_height < int64_t{v + 1} * height; ++y) {
    const int64_t wy = overlap(int64_t{v} * height, int64_t{v + 1} * height, int64_t{y} * target_height,
                               int64_t{y + 1} * target_height);
    for (int32_t x = first_x; x < width && int64_t{x} * target_width < int64_t{u + 1} * width; ++x) {
      const int64_t wx = overlap(int64_t{u} * width, int64_t{u + 1} * width, int64_t{x} * target_width,
                                 int64_t{x + 1} * target_width);
      const uint32_t p = source[size_t(y) * size_t(width) + size_t(x)];
      // c runs red, green, blue through shifts 16, 8 and 0; the packing below uses the same order.
      for (int c = 0; c < 3; ++c) sums[c] += uint64_t(wx * wy) * channel(p, 16 - 8 * c);
    }
  }
  // The weights of a pixel sum to width x height (in 1/target units squared).
  const uint64_t area = uint64_t(width) * uint64_t(height);
  uint32_t pixel = 0;
  // Adding half the area before dividing rounds to nearest. Since the weights add up to the area,
  // no channel can exceed 255 and spill into its neighbour.
  for (int c = 0; c < 3; ++c) pixel |= uint32_t((sums[c] + area / 2) / area) << (16 - 8 * c);
  return pixel;
}

// The stretch's exact integer results against the slow per-pixel average, over enlargements,
// shrinks and mixes, and sources large enough that a pixel's sums pass 2^32.
TEST(PlatformStretchTest, HalftoneEqualsTheAreaAverageOfEachPixel) {
  struct Case {
    int32_t width, height, target_width, target_height;
  };
  // 50 x 30 to 37 x 61 shrinks across while it enlarges down, so the two directions can't share
  // one assumption. 96 x 64 to 48 x 32 is the even case, where no source pixel is split.
  const Case cases[] = {{37, 21, 50, 30},  {640, 480, 800, 600}, {1280, 720, 800, 600},
                        {96, 64, 48, 32},  {50, 30, 37, 61},     {3000, 2000, 7, 5},
                        {4100, 4100, 3, 2}};
  for (const Case& c : cases) {
    auto source = random_picture(c.width, c.height, uint32_t(c.width + c.target_width));
    auto out = stretch(source, c.width, c.height, c.target_width, c.target_height,
                       {0, 0, c.target_width, c.target_height});
    // Mismatches are counted so that a broken case reports one line with its sizes instead of one
    // line for every pixel.
    int mismatches = 0;
    for (int32_t v = 0; v < c.target_height; ++v)
      for (int32_t u = 0; u < c.target_width; ++u)
        if (out[size_t(v) * size_t(c.target_width) + size_t(u)] !=
            area_average_pixel(source, c.width, c.height, c.target_width, c.target_height, u, v))
          ++mismatches;
    EXPECT_EQ(mismatches, 0) << c.width << "x" << c.height << " to " << c.target_width << "x"
                             << c.target_height;
  }
}

TEST(PlatformStretchTest, PixelPacking) {
  // White must fill every bit of the format: 16 in 565, 15 in 555, where the top bit stays clear.
  EXPECT_EQ(platform_pixel_to_565(0x00FFFFFF), 0xFFFF);
  EXPECT_EQ(platform_pixel_to_555(0x00FFFFFF), 0x7FFF);
  EXPECT_EQ(platform_pixel_to_565(0x00F80000), 0xF800);
  // 0xFC is 252, and 252 / 8 rounds down to 31, the largest value five bits hold. The 555 line
  // below expects the same of green, placed at bit 5: 31 * 32 = 0x03E0.
  EXPECT_EQ(platform_pixel_to_565(0x000000FC), 0x001F);
  EXPECT_EQ(platform_pixel_to_555(0x0000FC00), 0x03E0);
}

// --- Messages (headless) ---

// What a test procedure saw, per thread.
thread_local std::vector<uint32_t> seen_messages;
// dispatch_all does not clear this log, so the rectangles asked about while a window was being
// created are still there for a test to read.
thread_local std::vector<platform_rect> seen_sizing;

// Logs, then passes everything on to the default procedure, so the windows behave normally while
// they are watched.
intptr_t recording_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                             intptr_t lparam) {
  // Every pointer input is hit-tested and its cursor set first; the messages it becomes are
  // what these tests follow.
  if (message != platform_wm_nchittest && message != platform_wm_setcursor)
    seen_messages.push_back(message);
  if (message == platform_wm_sizing) {
    // lparam points at the sender's own rectangle, and changing it in place is how the window
    // answers. The copy is logged first, so the log holds the size as proposed: a width of 300 is
    // logged as 300 and answered with 150.
    auto* r = reinterpret_cast<platform_rect*>(lparam);
    seen_sizing.push_back(*r);
    r->right = r->left + (r->right - r->left) / 2;  // this window is never wider than half
  }
  return platform_window_default_procedure(window, message, wparam, lparam);
}
const platform_window_class recording_class{"recording", recording_procedure,
                                            platform_class_double_clicks};
// The same procedure without the double-click flag, to show that the flag decides and not the
// timing alone.
const platform_window_class single_click_class{"single", recording_procedure, 0};

// Returns only what arrives during this drain; anything logged earlier is dropped. The log is per
// thread, so call it on the thread that owns the windows.
std::vector<uint32_t> dispatch_all() {
  seen_messages.clear();
  message_pump_drain();
  return seen_messages;
}

class PlatformMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
    // From here time moves only when a test advances it, which makes the double-click and timer
    // limits exact to the millisecond.
    platform_clock_use_manual(5000);
    window = platform_window_create_with(&recording_class, platform_window_kind::top_level,
                                         nullptr, {0, 0, 200, 100}, "messages", nullptr);
    ASSERT_NE(window, nullptr);
    // Creation queues or sends messages of its own; draining them here lets each test compare
    // complete lists.
    dispatch_all();
  }
  void TearDown() override {
    // A window left alive would make the next test's choice of backend fail.
    platform_window_destroy(window);
    platform_clock_use_real();
  }
  platform_window* window = nullptr;
};

// The paint is asked for twice and before anything else, yet it must come once and last: painting
// waits until the queue has nothing else.
TEST_F(PlatformMessageTest, PostedInOrderOnePaintWhenIdleAndQuit) {
  platform_window_redraw(window);
  platform_window_redraw(window);
  ASSERT_TRUE(platform_window_post(window, platform_wm_user + 1, 0, 0));
  ASSERT_TRUE(platform_window_post(window, platform_wm_user + 2, 0, 0));
  // One key call turns into two messages, the key press for 'A' and the character 'a'.
  platform_window_headless_key(window, 'A', 'a');
  EXPECT_EQ(dispatch_all(), (std::vector<uint32_t>{platform_wm_user + 1, platform_wm_user + 2,
                                                   platform_wm_keydown, platform_wm_char,
                                                   platform_wm_paint}));
  platform_post_quit_message(3);
  platform_message message;
  // 0 is the value that ends a "while (platform_get_message(...) > 0)" loop; the quit code travels
  // in wparam.
  EXPECT_EQ(platform_get_message(&message), 0);
  EXPECT_EQ(message.message, platform_wm_quit);
  EXPECT_EQ(message.wparam, 3u);
  // A window gone takes nothing more.
  platform_window* gone = platform_window_create(platform_window_kind::top_level, nullptr,
                                                 {0, 0, 8, 8}, "gone");
  ASSERT_TRUE(platform_window_post(gone, platform_wm_user, 0, 0));
  platform_window_destroy(gone);
  EXPECT_FALSE(platform_window_exists(gone));
  EXPECT_TRUE(dispatch_all().empty());
}

TEST_F(PlatformMessageTest, DoubleClicksWithinTimeAndDistance) {
  platform_window* single = platform_window_create_with(
      &single_click_class, platform_window_kind::top_level, nullptr, {0, 0, 50, 50}, "s", nullptr);
  ASSERT_NE(single, nullptr);
  struct Case {
    const char* name;
    platform_window* target;
    uint64_t gap_ms;
    int32_t dx;
    platform_mouse_button second;
    uint32_t want;
  };
  // Both limits are inclusive: 500 ms and 4 pixels still make a double click, 501 ms or 5 pixels
  // do not.
  const Case cases[] = {
      {"double", window, 500, 4, platform_mouse_button::left, platform_wm_lbuttondblclk},
      {"right double", window, 100, 0, platform_mouse_button::right, platform_wm_rbuttondblclk},
      {"too late", window, 501, 0, platform_mouse_button::left, platform_wm_lbuttondown},
      {"too far", window, 100, 5, platform_mouse_button::left, platform_wm_lbuttondown},
      {"other button", window, 100, 0, platform_mouse_button::right, platform_wm_rbuttondown},
      {"class without", single, 100, 0, platform_mouse_button::left, platform_wm_lbuttondown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_mouse_button first = c.second;
    // The case's name selects its behaviour here, so renaming "other button" would make it press
    // the same button twice.
    if (std::string(c.name) == "other button") first = platform_mouse_button::left;
    // Ten seconds put the previous case's last press out of reach, so this case's first press
    // can't pair with it.
    platform_clock_advance_ms(10'000);
    platform_window_headless_button(c.target, first, true, 10, 10);
    platform_window_headless_button(c.target, first, false, 10, 10);
    platform_clock_advance_ms(c.gap_ms);
    platform_window_headless_button(c.target, c.second, true, 10 + c.dx, 10);
    auto seen = dispatch_all();
    // Press, release and second press; the last of them is the one each case judges.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2], c.want);
  }
  // A third quick press after a double click starts over.
  platform_window_headless_button(window, platform_mouse_button::left, true, 10, 10);
  // The clock stands still through these three presses, so time alone would allow the third to be
  // a double click as well. It stays a plain press because the second used up the pair.
  platform_window_headless_button(window, platform_mouse_button::left, true, 10, 10);
  platform_window_headless_button(window, platform_mouse_button::left, true, 10, 10);
  EXPECT_EQ(dispatch_all(), (std::vector<uint32_t>{platform_wm_lbuttondown,
                                                   platform_wm_lbuttondblclk,
                                                   platform_wm_lbuttondown}));
  platform_window_destroy(single);
}

TEST_F(PlatformMessageTest, DelayedPostOnThePlatformClock) {
  ASSERT_TRUE(platform_window_post_delayed(window, platform_wm_user + 5, 0, 0, 30, 1));
  // The same timer again replaces the first.
  ASSERT_TRUE(platform_window_post_delayed(window, platform_wm_user + 6, 0, 0, 30, 1));
  // 29 ms is one short of the 30 ms delay; the single millisecond below makes it due exactly on
  // time.
  platform_clock_advance_ms(29);
  EXPECT_TRUE(dispatch_all().empty());
  platform_clock_advance_ms(1);
  EXPECT_EQ(dispatch_all(), (std::vector<uint32_t>{platform_wm_user + 6}));
  // The timer fires once and does not repeat.
  EXPECT_TRUE(dispatch_all().empty());
}

TEST_F(PlatformMessageTest, EdgeDragLayoutBroadcastAndSizeRules) {
  platform_rect result =
      platform_window_headless_drag(window, platform_wmsz_right, {0, 0, 300, 120});
  // The drag proposed a width of 300, and the window's answer to the sizing message halved it. The
  // height, which the procedure leaves alone, stays 120.
  EXPECT_EQ(result.right, 150);
  EXPECT_EQ(platform_window_client_rectangle(window).right, 150);
  EXPECT_EQ(platform_window_client_rectangle(window).bottom, 120);
  // Read straight from the log: calling dispatch_all here would clear what the drag delivered.
  EXPECT_NE(std::find(seen_messages.begin(), seen_messages.end(), platform_wm_size),
            seen_messages.end());
  platform_window* child = platform_window_create_with(
      &recording_class, platform_window_kind::child, window, {0, 0, 10, 10}, "child", nullptr);
  ASSERT_NE(child, nullptr);
  // Removes the child's creation messages. Both windows write to one log, so a child told of the
  // new layout would show as a second display change below.
  dispatch_all();
  platform_window_headless_set_layout(nullptr, 0, nullptr, 0);
  // Top-level windows only.
  EXPECT_EQ(dispatch_all(), (std::vector<uint32_t>{platform_wm_displaychange}));
  platform_window_destroy(child);
  // The size rules were asked before the window existed, with the aspect probe.
  EXPECT_EQ(seen_sizing.front().right - seen_sizing.front().left, 65536);
  // The probe was logged before the procedure halved it, hence the full width of 65536 above and
  // not 32768.
  EXPECT_EQ(seen_sizing.front().bottom - seen_sizing.front().top, 256);
}

TEST_F(PlatformMessageTest, MessageOnlyWindowsTakePostsButNoBroadcasts) {
  platform_window* quiet = platform_window_create_with(
      &recording_class, platform_window_kind::message_only, nullptr, {0, 0, 1, 1}, "q", nullptr);
  ASSERT_NE(quiet, nullptr);
  // A message-only window can't be the parent of a child window.
  EXPECT_EQ(platform_window_create(platform_window_kind::child, quiet, {0, 0, 1, 1}, "c"),
            nullptr);
  dispatch_all();
  platform_window_headless_set_layout(nullptr, 0, nullptr, 0);
  // Posted after the layout change, so it must also arrive after the broadcast.
  ASSERT_TRUE(platform_window_post(quiet, platform_wm_user + 3, 0, 0));
  // The top-level window alone is told of the new layout; the post reaches the quiet one.
  EXPECT_EQ(dispatch_all(),
            (std::vector<uint32_t>{platform_wm_displaychange, platform_wm_user + 3}));
  platform_window_destroy(quiet);
}

// Two threads sending to each other's windows both go on.
platform_window* answering_window;
// Answers one message only after a send back to the first thread's window. The added 1 shows that
// the reply passed through here: 41 becomes 42.
intptr_t forwarding_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                              intptr_t lparam) {
  if (message == platform_wm_user + 1)
    return platform_window_send(answering_window, platform_wm_user + 2, 0, 0) + 1;
  // Ends the message loop of the thread that owns this window, which is what lets the test join
  // it.
  if (message == platform_wm_destroy) platform_post_quit_message(0);
  return platform_window_default_procedure(window, message, wparam, lparam);
}
intptr_t answering_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                             intptr_t lparam) {
  if (message == platform_wm_user + 2) return 41;
  return platform_window_default_procedure(window, message, wparam, lparam);
}

TEST_F(PlatformMessageTest, CrossThreadSendsDoNotDeadlock) {
  const platform_window_class answering{"answering", answering_procedure, 0};
  const platform_window_class forwarding{"forwarding", forwarding_procedure, 0};
  // Set before the second thread starts, because the forwarding procedure reads it there without a
  // lock.
  answering_window = platform_window_create_with(&answering, platform_window_kind::top_level,
                                                 nullptr, {0, 0, 8, 8}, "answering", nullptr);
  ASSERT_NE(answering_window, nullptr);
  // Atomic because the second thread publishes the pointer while this one spins on it.
  std::atomic<platform_window*> other{nullptr};
  std::thread owner([&] {
    // Created on the second thread so that this thread's loop serves it; sends from the test then
    // really cross threads.
    other = platform_window_create_with(&forwarding, platform_window_kind::top_level, nullptr,
                                        {0, 0, 8, 8}, "other", nullptr);
    platform_message message;
    while (platform_get_message(&message) > 0) platform_dispatch_message(&message);
  });
  while (other.load() == nullptr) std::this_thread::yield();
  // This thread waits for the other, which meanwhile sends back to this thread's window.
  EXPECT_EQ(platform_window_send(other.load(), platform_wm_user + 1, 0, 0), 42);
  // The close leads through the default procedure to the destroy message, then to the quit that
  // ends the loop. A break anywhere in that chain would leave the join waiting.
  ASSERT_TRUE(platform_window_post(other.load(), platform_wm_close, 0, 0));
  owner.join();
  // A send to a window gone answers 0 at once.
  EXPECT_EQ(platform_window_send(other.load(), platform_wm_user + 1, 0, 0), 0);
  platform_window_destroy(answering_window);
}

// Child positions are given relative to the parent and reported in screen coordinates: 100 + 10 =
// 110 across and 50 + 20 = 70 down.
TEST(PlatformWindowHeadlessTest, GeometryAndPointMapping) {
  ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
  platform_window* top =
      platform_window_create(platform_window_kind::top_level, nullptr, {100, 50, 420, 290}, "t");
  ASSERT_NE(top, nullptr);
  platform_window* child =
      platform_window_create(platform_window_kind::child, top, {10, 20, 110, 70}, "c");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(platform_window_create(platform_window_kind::child, nullptr, {0, 0, 5, 5}, "x"),
            nullptr);
  // Left and right are both 5, so the rectangle is empty and creation is refused.
  EXPECT_EQ(platform_window_create(platform_window_kind::top_level, nullptr, {5, 5, 5, 9}, "x"),
            nullptr);
  platform_rect r = platform_window_rectangle(child);
  EXPECT_EQ(r.left, 110);
  EXPECT_EQ(r.top, 70);
  EXPECT_EQ(r.right, 210);
  EXPECT_EQ(r.bottom, 120);
  platform_rect client = platform_window_client_rectangle(child);
  EXPECT_EQ(client.right, 100);
  EXPECT_EQ(client.bottom, 50);
  platform_point p = platform_window_client_to_screen(child, {1, 2});
  EXPECT_EQ(p.x, 111);
  EXPECT_EQ(p.y, 72);
  p = platform_window_screen_to_client(top, {111, 72});
  // The top window's origin is taken off: 111 - 100 = 11 and 72 - 50 = 22.
  EXPECT_EQ(p.x, 11);
  EXPECT_EQ(p.y, 22);
  platform_point points[2] = {{0, 0}, {5, 5}};
  // Moves points by the child's offset of (10, 20) in its parent: (0, 0) becomes (10, 20) and (5,
  // 5) becomes (15, 25).
  platform_window_map_points(child, top, points, 2);
  EXPECT_EQ(points[0].x, 10);
  EXPECT_EQ(points[1].y, 25);
  ASSERT_TRUE(platform_window_move(top, {0, 0, 200, 100}));
  // The child keeps its offset when the parent moves, so with the parent at 0 its screen position
  // is 10.
  EXPECT_EQ(platform_window_rectangle(child).left, 10);
  EXPECT_TRUE(platform_window_alive(top));
  EXPECT_EQ(platform_window_native_id(top), 0u);
  // Windows exist: the backend is fixed.
  EXPECT_FALSE(platform_window_use_backend(platform_backend::headless));
  platform_window_destroy(child);
  platform_window_destroy(top);
}

TEST(PlatformWindowHeadlessTest, StretchLandsInTheCanvasAndPresentCounts) {
  ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
  platform_window* window =
      platform_window_create(platform_window_kind::top_level, nullptr, {0, 0, 64, 32}, "w");
  ASSERT_NE(window, nullptr);
  auto source = random_picture(16, 8, 5);
  platform_dc* dc = platform_window_get_dc(window);
  // A target of zero width draws nothing and reports failure.
  EXPECT_FALSE(platform_dc_stretch_dib(dc, {0, 0, 0, 8}, source.data(), 16, 8, 64,
                                       platform_stretch_mode::halftone));
  ASSERT_TRUE(platform_dc_stretch_dib(dc, {0, 0, 64, 32}, source.data(), 16, 8, 64,
                                      platform_stretch_mode::halftone));
  platform_dc_release(dc);
  int32_t stride = 0;
  const uint32_t* pixels = platform_window_pixels(window, &stride);
  EXPECT_EQ(stride, 64);
  auto expected = stretch(source, 16, 8, 64, 32, {0, 0, 64, 32});
  // The canvas can be read as one run only because its stride, checked above, equals the width of
  // 64 pixels. The 64 passed to the stretch calls is something else: 16 source pixels of 4 bytes.
  EXPECT_EQ(std::vector<uint32_t>(pixels, pixels + 64 * 32), expected);
  // Drawing into the canvas is not presenting; the count moves only with the call below.
  EXPECT_EQ(platform_window_headless_presents(window), 0u);
  EXPECT_TRUE(platform_window_present(window));
  EXPECT_EQ(platform_window_headless_presents(window), 1u);
  platform_window_destroy(window);
}

TEST(PlatformWindowHeadlessTest, DisplayLayout) {
  ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
  // With no layout set, this setting alone gives the size of the one monitor.
  platform_settings_set(platform_setting::desktop, "800x600");
  platform_monitor monitors[platform_display_capacity];
  ASSERT_EQ(platform_monitors(monitors, platform_display_capacity), 1);
  EXPECT_EQ(monitors[0].rectangle.right, 800);
  EXPECT_EQ(monitors[0].rectangle.bottom, 600);
  platform_display_device devices[2] = {{"DISPLAY1", true, true, false},
                                        {"DISPLAY2", true, false, false}};
  platform_monitor layout[2] = {{{0, 0, 1920, 1080}, "DISPLAY1"},
                                {{1920, 0, 3200, 1024}, "DISPLAY2"}};
  platform_window_headless_set_layout(devices, 2, layout, 2);
  ASSERT_EQ(platform_monitors(monitors, platform_display_capacity), 2);
  EXPECT_EQ(monitors[1].rectangle.left, 1920);
  EXPECT_STREQ(monitors[1].device_name, "DISPLAY2");
  platform_display_device listed[platform_display_capacity];
  ASSERT_EQ(platform_display_devices(listed, platform_display_capacity), 2);
  EXPECT_FALSE(listed[1].primary);
  // A full-screen popup covers the primary monitor.
  platform_window* popup =
      platform_window_create(platform_window_kind::popup_full_screen, nullptr, {}, "p");
  ASSERT_NE(popup, nullptr);
  // The popup was created with an empty rectangle and takes its size from the first monitor, 1920
  // wide, not from the 3200 of both together.
  EXPECT_EQ(platform_window_rectangle(popup).right, 1920);
  platform_window_destroy(popup);
  // Layout and setting outlive the test's windows, so both are put back for the tests that follow.
  platform_window_headless_set_layout(nullptr, 0, nullptr, 0);
  platform_settings_set(platform_setting::desktop, nullptr);
}

// --- X11 under a private server ---

struct X11Case {
  const char* screen;
  int32_t window_width, window_height;  // the picture is 352 x 288
  const char* shot_format;              // ffmpeg's name of the screenshot's pixels
  int bytes_per_pixel;
};
// The first case doubles the 352 x 288 picture to 704 x 576. The other two show it unscaled, so
// they exercise only the conversion to 16 and 15 bits.
constexpr X11Case kX11Cases[] = {
    {"1024x768x24", 704, 576, "bgr0", 4},
    {"640x480x16", 352, 288, "rgb565le", 2},
    {"640x480x15", 352, 288, "rgb555le", 2},
};

// Returns an empty vector when ffmpeg fails; the caller's size check turns that into a test
// failure.
std::vector<uint8_t> testsrc_bgr0(const scratch_directory& scratch) {
  std::string path = scratch.path() + "/testsrc.bgr0";
  if (oracle_tool_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                       "testsrc=size=352x288:rate=1", "-frames:v", "1", "-f", "rawvideo",
                       "-pix_fmt", "bgr0", path},
                      nullptr) != 0)
    return {};
  return oracle_read_file(path);
}

TEST(PlatformWindowX11Test, WindowContentsEqualTheCanvas) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  auto picture_bytes = testsrc_bgr0(scratch);
  ASSERT_EQ(picture_bytes.size(), size_t(352 * 288 * 4));
  std::vector<uint32_t> picture(352 * 288);
  std::memcpy(picture.data(), picture_bytes.data(), picture_bytes.size());
  // Clears the unused fourth byte, so the picture's pixels can be compared whole like those of
  // random_picture.
  for (uint32_t& p : picture) p &= 0xFFFFFF;
  for (const X11Case& c : kX11Cases) {
    SCOPED_TRACE(c.screen);
    // Lives for one case; the window is destroyed at the end of the loop body, before this server
    // goes.
    private_xvfb server(c.screen);
    if (!server.running()) GTEST_SKIP() << server.failure();
    // The backend is chosen once per process: the first case chooses it.
    if (platform_window_backend() != platform_backend::x11)
      ASSERT_TRUE(platform_window_use_backend(platform_backend::x11));
    platform_window* window = platform_window_create(
        platform_window_kind::top_level, nullptr, {30, 20, 30 + c.window_width,
                                                   20 + c.window_height}, "x11 test");
    ASSERT_NE(window, nullptr);
    platform_dc* dc = platform_window_get_dc(window);
    ASSERT_TRUE(platform_dc_stretch_dib(dc, {0, 0, c.window_width, c.window_height},
                                        picture.data(), 352, 288, 352 * 4,
                                        platform_stretch_mode::halftone));
    platform_dc_release(dc);
    ASSERT_TRUE(platform_window_present(window));
    int32_t stride = 0;
    const uint32_t* canvas = platform_window_pixels(window, &stride);
    // The canvas is checked against the stretch first and the screenshot against the canvas
    // afterwards, so a failure tells whether the drawing or the transfer to the server went wrong.
    auto expected = stretch(picture, 352, 288, c.window_width, c.window_height,
                            {0, 0, c.window_width, c.window_height});
    ASSERT_EQ(std::vector<uint32_t>(canvas, canvas + expected.size()), expected);
    char id[32];
    std::snprintf(id, sizeof id, "0x%llx",
                  static_cast<unsigned long long>(platform_window_native_id(window)));
    auto bytes = xvfb_screenshot(server.display(), id, scratch.path(), c.shot_format);
    size_t count = size_t(c.window_width) * size_t(c.window_height);
    ASSERT_EQ(bytes.size(), count * size_t(c.bytes_per_pixel));
    for (size_t i = 0; i < count; ++i) {
      uint32_t p = canvas[i];
      if (c.bytes_per_pixel == 4) {
        // The screenshot is in bgr0 order, so the first byte is blue and goes to the lowest bits.
        uint32_t shot_pixel = uint32_t(bytes[i * 4]) | uint32_t(bytes[i * 4 + 1]) << 8 |
                              uint32_t(bytes[i * 4 + 2]) << 16;
        ASSERT_EQ(shot_pixel, p) << "pixel " << i;
      } else {
        uint16_t shot_pixel = uint16_t(bytes[i * 2] | bytes[i * 2 + 1] << 8);
        // The fifth character tells the formats apart: '6' in rgb565le, '5' in rgb555le. A new
        // 16-bit entry in the table has to fit this test.
        uint16_t packed = c.shot_format[4] == '6' ? platform_pixel_to_565(p)
                                                   : platform_pixel_to_555(p);
        ASSERT_EQ(shot_pixel, packed) << "pixel " << i;
      }
    }
    platform_window_destroy(window);
  }
}

TEST(PlatformWindowX11Test, OneMonitorTheScreen) {
  private_xvfb server("800x600x24");
  if (!server.running()) GTEST_SKIP() << server.failure();
  ASSERT_TRUE(platform_window_use_backend(platform_backend::x11));
  platform_monitor monitor{};
  ASSERT_EQ(platform_monitors(&monitor, 1), 1);
  EXPECT_EQ(monitor.rectangle.right, 800);
  EXPECT_EQ(monitor.rectangle.bottom, 600);
}

// A refused visual is logged and gives no window; a lost server marks windows dead rather than
// ending the process.
TEST(PlatformWindowX11Test, LostServerMarksWindowsDead) {
  // Held by pointer so that the server can be ended while the window still exists.
  auto server = std::make_unique<private_xvfb>("320x240x24");
  if (!server->running()) GTEST_SKIP() << server->failure();
  ASSERT_TRUE(platform_window_use_backend(platform_backend::x11));
  platform_window* window =
      platform_window_create(platform_window_kind::top_level, nullptr, {0, 0, 64, 64}, "lost");
  ASSERT_NE(window, nullptr);
  server.reset();
  platform_window_invalidate(window, {0, 0, 64, 64});
  // The server is gone by now, so this must fail and return. Destroying the dead window below has
  // to work as well.
  EXPECT_FALSE(platform_window_present(window));
  EXPECT_FALSE(platform_window_alive(window));
  platform_window_destroy(window);
}

// On an 8-bit screen creation must return null with the server still running, unlike the 15, 16
// and 24-bit screens above.
TEST(PlatformWindowX11Test, RefusedVisual) {
  private_xvfb server("320x240x8");
  if (!server.running()) GTEST_SKIP() << server.failure();
  ASSERT_TRUE(platform_window_use_backend(platform_backend::x11));
  EXPECT_EQ(platform_window_create(platform_window_kind::top_level, nullptr, {0, 0, 64, 64}, "8"),
            nullptr);
}

// The grab answers every capability from the default visual and reads the screen as xwd does.
TEST(PlatformWindowX11Test, ScreenGrabEqualsXwdOfTheRoot) {
  private_xvfb server("1024x768x24");
  if (!server.running()) GTEST_SKIP() << server.failure();
  ASSERT_TRUE(platform_window_use_backend(platform_backend::x11));
  // Drawn unscaled into a window of exactly this size, so the grabbed pixels can be compared with
  // the picture directly.
  auto picture = random_picture(200, 120, 21);
  platform_window* window = platform_window_create(platform_window_kind::top_level, nullptr,
                                                   {100, 50, 300, 170}, "known");
  ASSERT_NE(window, nullptr);
  platform_dc* dc = platform_window_get_dc(window);
  ASSERT_TRUE(platform_dc_stretch_dib(dc, {0, 0, 200, 120}, picture.data(), 200, 120, 800,
                                      platform_stretch_mode::halftone));
  platform_dc_release(dc);
  ASSERT_TRUE(platform_window_present(window));

  screen_capture* capture = screen_capture_open();
  int32_t width = 0, height = 0;
  screen_capture_size(capture, &width, &height);
  EXPECT_EQ(width, 1024);
  EXPECT_EQ(height, 768);
  int32_t error = 0;
  // The steps build on each other: the target, then the image at the screen's size, then the copy,
  // and only then the read.
  ASSERT_TRUE(screen_capture_make_target(capture, &error));
  EXPECT_TRUE(screen_capture_can_copy(capture));
  EXPECT_TRUE(screen_capture_can_read(capture));
  ASSERT_TRUE(screen_capture_make_image(capture, width, height, &error));
  screen_capture_format format{};
  ASSERT_TRUE(screen_capture_describe(capture, 0, &format));
  EXPECT_EQ(format.bit_count, 24);
  // Asking for 32 bits changes the answer: with 0 the description above gives the screen's own 24.
  ASSERT_TRUE(screen_capture_describe(capture, 32, &format));
  EXPECT_EQ(format.bit_count, 32);
  EXPECT_EQ(format.planes, 1);
  EXPECT_EQ(screen_capture_planes(capture, screen_capture_target::screen), 1);
  EXPECT_EQ(screen_capture_planes(capture, screen_capture_target::memory), 1);
  EXPECT_FALSE(screen_capture_has_palette(capture));
  ASSERT_EQ(screen_capture_copy(capture), screen_capture_copy_result::ok);
  std::vector<uint8_t> grab(size_t(width) * size_t(height) * 4);
  // The read returns the number of rows it delivered, so anything less than the height is a
  // partial grab.
  ASSERT_EQ(screen_capture_read(capture, grab.data(), width * 4), height);
  screen_capture_close(capture);

  // The window's part is the known picture.
  for (int32_t y = 0; y < 120; ++y)
    for (int32_t x = 0; x < 200; ++x) {
      uint32_t p;
      // The window starts at (100, 50) on a screen 1024 wide, so its first pixel is number 50 *
      // 1024 + 100 = 51300, at byte 205200.
      std::memcpy(&p, &grab[(size_t(y + 50) * 1024 + size_t(x + 100)) * 4], 4);
      ASSERT_EQ(p, picture[size_t(y) * 200 + size_t(x)]) << x << "," << y;
    }
  scratch_directory scratch;
  auto expected = xvfb_screenshot(server.display(), "", scratch.path());
  ASSERT_EQ(expected.size(), grab.size());
  // Only the three colour bytes of each pixel are compared; the fourth carries no colour.
  for (size_t i = 0; i < grab.size(); i += 4)
    ASSERT_EQ(std::memcmp(&grab[i], &expected[i], 3), 0) << "pixel " << i / 4;
  // The window stays up until here because the screenshot must show the same screen as the grab.
  platform_window_destroy(window);
}

}  // namespace
