// The display window layer: throttle, geometry, call-ups, monitors, lifecycle and overlay on
// the headless window backend (manual clock), and the same window under a private Xvfb with
// xwd, xwininfo, xprop and xdotool as the judges.
#include "video/display_layer/display_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/canvas.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"
#include "media/base/vs_log.h"
#include "platform/clock.h"
#include "platform/gfx.h"
#include "platform/vidsurf.h"
#include "platform/window.h"
#include "tests/devices/show_picture_input.h"
#include "tests/support/child_process.h"
#include "tests/support/heap_bytes.h"
#include "tests/support/message_pump.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_xvfb.h"
#include "tests/support/shown_pictures.h"
#include "video/vutil/font.h"
#include "video/vutil/surface.h"

namespace {

// Log lines caught by the callback that SetUp installs. The mutex is needed because the layer logs
// from its window thread while the test thread counts lines.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> texts;
};
// A function-local static, so that the captureless log callback and the tests reach the same
// store. SetUp empties it, which makes the counts in a fixture test that test's own.
Lines& lines() {
  static Lines l;
  return l;
}
// Adds one for a text that holds the part anywhere in it, so a line with the part twice still
// counts once. Tests can therefore look for a fragment and leave out whatever prefix or ending the
// line has.
size_t count_lines(const std::string& part) {
  std::lock_guard lock(lines().mutex);
  size_t found = 0;
  for (const std::string& text : lines().texts) found += text.find(part) != std::string::npos;
  return found;
}

// One mouse call-up as the layer delivered it. x and y are fractions of the client in 65536ths, so
// the middle is 32768 and a quarter is 16384. left is 1 for the left button and 0 for the right.
// The second press of a double click comes with down 0 and double_click 1, not as another press.
// The defaulted comparison lets whole sequences be checked with one EXPECT_EQ.
struct MouseCall {
  int32_t x, y, left, down, double_click;
  bool operator==(const MouseCall&) const = default;
};
// What the two recording call-ups have received, in order of arrival. One mutex covers both lists,
// since the window thread appends while the test thread reads.
struct Calls {
  std::mutex mutex;
  std::vector<MouseCall> mouse;
  std::vector<int32_t> keys;
};
Calls& calls() {
  static Calls c;
  return c;
}
// Registered with a null context, so the first argument is ignored and the call goes to the shared
// store instead.
void record_mouse(void*, int32_t x, int32_t y, int32_t left, int32_t down, int32_t double_click) {
  std::lock_guard lock(calls().mutex);
  calls().mouse.push_back({x, y, left, down, double_click});
}
void record_key(void*, int32_t code) {
  std::lock_guard lock(calls().mutex);
  calls().keys.push_back(code);
}
// Returns a copy taken under the lock, so that a caller can compare it at leisure while more calls
// come in.
std::vector<MouseCall> mouse_calls() {
  std::lock_guard lock(calls().mutex);
  return calls().mouse;
}
std::vector<int32_t> key_calls() {
  std::lock_guard lock(calls().mutex);
  return calls().keys;
}

// A YUV picture whose luma holds `mark` everywhere.
struct Picture {
  // Holds the three planes one after another: luma, then two quarter-size chroma planes. At 64 x
  // 48 that is 3072 + 768 + 768 = 4608 bytes. The chroma stays at 128, which is neutral, so the
  // picture is a plain grey.
  std::vector<uint8_t> block;
  // Points into block, so the two must live together: a copied Picture would have planes that
  // still refer to the source's block.
  surface planes{};
  Picture(int32_t width, int32_t height, uint8_t mark)
      : block(size_t(width) * size_t(height) * 3 / 2, 128) {
    // Overwrites just the first width x height bytes, the luma. The first byte of a painted
    // picture is therefore its mark, which is what the tests read to tell pictures apart.
    std::fill(block.begin(), block.begin() + ptrdiff_t(width) * height, mark);
    surface_init_i420(width, height, &planes, block.data());
  }
};

// The layer's handle is the address of a window pointer, not the window itself, hence the extra
// dereference. The parent argument of display_layer_create follows the same convention.
platform_window* main_window(display_layer* display) {
  return *static_cast<platform_window**>(display_layer_window_handle(display));
}

class DisplayLayerTest : public ::testing::Test {
 protected:
  // Puts the process-wide state back to a known start: backend, clock, monitor layout, video
  // surfaces, paint record, log and call-ups. The backend is chosen first, before the headless
  // settings that follow it.
  void SetUp() override {
    ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
    // With the manual clock, time moves when a test advances it, so the throttle and the
    // double-click limit give the same result on a slow machine as on a fast one.
    platform_clock_use_manual(1000);
    // Without devices or monitors the backend falls back to its default layout: one device on a
    // 1024 x 768 desktop, which the full-screen test counts on.
    platform_window_headless_set_layout(nullptr, 0, nullptr, 0);
    vidsurf_headless_reset();
    display_headless_reset();
    vs_set_trace_level(0);  // every line of the layer
    {
      std::lock_guard lock(lines().mutex);
      lines().texts.clear();
    }
    vs_set_log_callback([](int32_t, int32_t, const char* text) {
      std::lock_guard lock(lines().mutex);
      lines().texts.push_back(text);
    });
    std::lock_guard lock(calls().mutex);
    calls().mouse.clear();
    calls().keys.clear();
  }
  // Displays go first, while the log callback, layout and clock their window threads use are still
  // in place. The loop ends because close_display takes the entry it is given off the list.
  void TearDown() override {
    while (!open_displays.empty()) close_display(open_displays.back());
    vs_set_log_callback(nullptr);
    vs_set_trace_level(vs_trace_level_initial);
    platform_window_headless_set_layout(nullptr, 0, nullptr, 0);
    vidsurf_headless_reset();
    display_headless_reset();
    platform_clock_use_real();
  }

  // Displays a failed assertion left open are closed at the end: a window thread still
  // running at exit would outlive what it uses.
  static inline std::vector<display_layer*> open_displays;
  // Opens a display and notes it for TearDown. A refused window gives null, which is not noted, so
  // tests of the refusal can use this helper as well.
  static display_layer* open_display(int32_t width, int32_t height, const char* title,
                                     int32_t aspect, void* const* parent) {
    display_layer* display = display_layer_create(width, height, title, aspect, parent);
    if (display == nullptr) return nullptr;
    // Noted before the settle, so the display is already on the list whatever happens after it.
    open_displays.push_back(display);
    // The new window's first exposure is painted once its thread comes to it: settled here,
    // or on a slow machine it paints the test's first picture a second time.
    display_headless_settle();
    return display;
  }
  // Taken off the list before it is destroyed, so TearDown cannot destroy the same display a
  // second time.
  static void close_display(display_layer* display) {
    std::erase(open_displays, display);
    display_layer_destroy(display);
  }

  // Shows after the throttle's interval, then lets the window thread paint.
  static void show_and_paint(display_layer* display, const Picture& picture) {
    platform_clock_advance_ms(display_paint_interval_ms + 5);
    ASSERT_EQ(display_layer_show(display, &picture.planes), 1);
    display_headless_settle();
  }
};

// --- Throttle ---

TEST_F(DisplayLayerTest, ThrottlePaintsOncePerIntervalAndTheLastPictureAfterIt) {
  display_layer* display = open_display(64, 48, "throttle", 0, nullptr);
  ASSERT_NE(display, nullptr);
  display_headless_settle();
  Picture first(64, 48, 10), second(64, 48, 20);
  // The first show comes 30 ms after the window's first paint, which is past the interval, so it
  // paints at once. The second comes 10 ms later and has to wait.
  platform_clock_advance_ms(30);
  ASSERT_EQ(display_layer_show(display, &first.planes), 1);
  display_headless_settle();
  platform_clock_advance_ms(10);
  ASSERT_EQ(display_layer_show(display, &second.planes), 1);
  display_headless_settle();
  // Two shows 10 ms apart: one paint.
  auto painted = display_headless_painted();
  ASSERT_EQ(painted.count, 1u);
  EXPECT_EQ(painted.last[0], 10);
  // No further show: the second picture is painted once the interval has passed.
  platform_clock_advance_ms(display_paint_interval_ms);
  display_headless_settle();
  painted = display_headless_painted();
  ASSERT_EQ(painted.count, 2u);
  EXPECT_EQ(painted.last[0], 20);
  // A long idle stretch with nothing new to show: the deferred paint must not repeat itself, so
  // the count stays at 2.
  platform_clock_advance_ms(200);
  display_headless_settle();
  EXPECT_EQ(display_headless_painted().count, 2u);
  close_display(display);
}

// A latch the window thread waits on inside a call-up, so that messages pile up behind it.
struct Latch {
  std::mutex mutex;
  std::condition_variable changed;
  // Both flags are read and written under the mutex. entered tells the test that the window thread
  // has arrived, and released tells the window thread that it may go on.
  bool entered = false, released = false;
};
// The call-up is registered with a null context, so it finds the test's latch through this
// pointer. It has to be set before the call-up is registered.
Latch* latch;
// Reports that the window thread is inside, then holds it there. The predicate makes the wait hold
// through spurious wake-ups and return at once if the release came first.
void blocking_mouse(void*, int32_t, int32_t, int32_t, int32_t, int32_t) {
  std::unique_lock lock(latch->mutex);
  latch->entered = true;
  latch->changed.notify_all();
  latch->changed.wait(lock, [] { return latch->released; });
}

TEST_F(DisplayLayerTest, ShowWhilePaintPendingPostsNothing) {
  display_layer* display = open_display(64, 48, "pending", 0, nullptr);
  ASSERT_NE(display, nullptr);
  Latch l;
  latch = &l;
  display_layer_set_mouse_callback(display, nullptr, blocking_mouse);
  // This press is what brings the window thread into blocking_mouse. From then on it handles no
  // messages until the latch is released.
  platform_window_headless_button(main_window(display), platform_mouse_button::left, true, 1, 1);
  {
    // Without this wait the window thread might still be free when the first show posts its paint.
    // It could then paint picture a on its own, and the count would be 2.
    std::unique_lock lock(l.mutex);
    l.changed.wait(lock, [&] { return l.entered; });
  }
  Picture a(64, 48, 1), b(64, 48, 2);
  platform_clock_advance_ms(30);
  ASSERT_EQ(display_layer_show(display, &a.planes), 1);  // posts the paint
  ASSERT_EQ(display_layer_show(display, &b.planes), 1);  // pending: nothing
  {
    // Set under the mutex, so the change cannot slip in between the waiter's check of the
    // predicate and its going to sleep.
    std::lock_guard lock(l.mutex);
    l.released = true;
  }
  l.changed.notify_all();
  display_headless_settle();
  auto painted = display_headless_painted();
  ASSERT_EQ(painted.count, 1u);
  EXPECT_EQ(painted.last[0], 2);  // the pending paint showed the newer picture
  // The call-up is removed before l goes out of scope, because blocking_mouse would otherwise
  // reach the dead latch through the global pointer.
  display_layer_set_mouse_callback(display, nullptr, nullptr);
  close_display(display);
}

// --- The headless record ---

// A long call's pictures: the headless backend records a count and the last picture, so
// 3,000 paints leave the heap where the first ones put it (keeping each picture, as it once
// did, took 86 MB here and 13 MB a second in a headless call).
TEST_F(DisplayLayerTest, ThreeThousandPaintsLeaveTheHeapAsItWas) {
  // A picture here takes 160 x 120 x 3 / 2 = 28,800 bytes. The growth limit of 5 MiB is 5,242,880
  // bytes, so keeping as few as 183 of the 3,000 pictures would already break it, while small
  // allocations elsewhere have room.
  constexpr int32_t kWidth = 160, kHeight = 120;
  constexpr int kWarmUp = 50, kPaints = 3000;
  constexpr size_t kMostGrowthBytes = size_t{5} << 20;
  display_layer* display = open_display(kWidth, kHeight, "long call", 0, nullptr);
  ASSERT_NE(display, nullptr);
  Picture first(kWidth, kHeight, 1), second(kWidth, kHeight, 2);
  // Buffers that the first paints allocate and later ones reuse are in place before the first
  // measurement, so they do not count as growth.
  for (int paint = 0; paint < kWarmUp; ++paint)
    show_and_paint(display, paint % 2 ? second : first);
  const size_t before = heap_bytes_live();
  for (int paint = 0; paint < kPaints; ++paint)
    show_and_paint(display, paint % 2 ? second : first);
  const size_t after = heap_bytes_live();
  const auto painted = display_headless_painted();
  // The warm-up paints count too: 50 + 3,000 = 3,050. Each show must have led to exactly one
  // paint, or the heap figure would speak for fewer pictures than intended.
  EXPECT_EQ(painted.count, uint64_t{kWarmUp + kPaints});
  EXPECT_EQ(painted.width, kWidth);
  EXPECT_EQ(painted.height, kHeight);
  ASSERT_EQ(painted.last.size(), size_t(kWidth) * kHeight * 3 / 2);
  // The last round has index 2,999, which is odd, so it painted the second picture, mark 2.
  EXPECT_EQ(painted.last[0], 2);
  // The limit is added to the earlier size instead of subtracting the two: the sizes are unsigned,
  // and a heap that had shrunk would give a huge difference.
  EXPECT_LT(after, before + kMostGrowthBytes)
      << "the heap grew by " << (after - before) << " bytes";
  close_display(display);
}

// A test's watcher sees each painted picture in order; the record keeps only the last.
TEST_F(DisplayLayerTest, AWatcherSeesEachPaintedPicture) {
  display_layer* display = open_display(64, 48, "watched", 0, nullptr);
  ASSERT_NE(display, nullptr);
  std::vector<uint8_t> marks;
  {
    // Watches for as long as it is in scope. The braces end it before the fourth picture, which
    // must reach the record but not the watcher's list.
    shown_pictures shown;
    // The temporary Picture lives until the full expression ends, and show_and_paint settles
    // before it returns, so the picture outlasts its paint.
    for (uint8_t mark = 1; mark <= 3; ++mark) show_and_paint(display, Picture(64, 48, mark));
    for (const std::vector<uint8_t>& picture : shown.pictures()) marks.push_back(picture[0]);
  }
  show_and_paint(display, Picture(64, 48, 4));  // no watcher now
  EXPECT_EQ(marks, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(display_headless_painted().count, 4u);
  EXPECT_EQ(display_headless_painted().last[0], 4);
  close_display(display);
}

// --- Geometry ---

TEST(DisplayLayerAspectTest, KeepAspectOnProposedRectangles) {
  // aspect is width over height in 256ths, and 0 leaves the rectangle free. For 455 and 640 x 360,
  // the height allows 360 * 455 / 256 = 639. For 300 x 400 the width is the limit: the height
  // becomes 300 * 256 / 455 = 168, and the width is then worked out again from it as 168 * 455 /
  // 256 = 298.
  struct Case {
    int32_t aspect, width, height, want_width, want_height;
  };
  constexpr Case cases[] = {
      {455, 640, 360, 639, 360},
      {455, 300, 400, 298, 168},
      {0, 300, 400, 300, 400},
      {256, 500, 200, 200, 200},
  };
  for (const Case& c : cases) {
    // The corner is off the origin, so an adjustment that mixed up the right edge with the width,
    // or moved the top-left corner, would show.
    int32_t left = 10, top = 20, right = 10 + c.width, bottom = 20 + c.height;
    display_layer_keep_aspect(c.aspect, &left, &top, &right, &bottom);
    EXPECT_EQ(right - left, c.want_width) << c.aspect << " " << c.width << "x" << c.height;
    EXPECT_EQ(bottom - top, c.want_height) << c.aspect << " " << c.width << "x" << c.height;
    EXPECT_EQ(left, 10);
    EXPECT_EQ(top, 20);
  }
  // A minimised window's 0 x 0 client reports 0, not a division by zero.
  EXPECT_EQ(display_layer_fraction(5, 0), 0);
  // The fraction is 512 * 65536 / 1024 = 32768, the middle of the client.
  EXPECT_EQ(display_layer_fraction(512, 1024), 32768);
}

TEST_F(DisplayLayerTest, EdgeDragMaximumSizeAndFullScreen) {
  display_layer* display = open_display(640, 360, "aspect", 455, nullptr);
  ASSERT_NE(display, nullptr);
  platform_window* window = main_window(display);
  // The client is height x aspect wide.
  EXPECT_EQ(platform_window_client_rectangle(window).right, (360 * 455) >> 8);
  // The drag returns the rectangle the window settled on, and also gives the window that size, as
  // the client check after the second drag shows.
  platform_rect result =
      platform_window_headless_drag(window, platform_wmsz_bottomright, {0, 0, 640, 360});
  EXPECT_EQ(result.right - result.left, 639);
  EXPECT_EQ(result.bottom - result.top, 360);
  result = platform_window_headless_drag(window, platform_wmsz_bottomright, {0, 0, 300, 400});
  EXPECT_EQ(result.right - result.left, 298);
  EXPECT_EQ(result.bottom - result.top, 168);
  EXPECT_EQ(platform_window_client_rectangle(window).right, 298);
  platform_minmax_info info{};
  // The window writes its answer into info, so the message is sent, not posted: the local must be
  // filled in before the checks read it.
  platform_window_send(window, platform_wm_getminmaxinfo, 0, reinterpret_cast<intptr_t>(&info));
  // The largest size is a fixed 1600 x 1200, not the 1024 x 768 of the default desktop.
  EXPECT_EQ(info.max_size.x, 1600);
  EXPECT_EQ(info.max_size.y, 1200);
  EXPECT_EQ(info.max_position.x, 0);
  EXPECT_EQ(info.max_position.y, 0);
  close_display(display);

  // An odd width: a full-screen popup of the desktop's size, fractions of the desktop.
  display = open_display(353, 288, "full", 0, nullptr);
  ASSERT_NE(display, nullptr);
  window = main_window(display);
  EXPECT_EQ(platform_window_kind_of(window), platform_window_kind::popup_full_screen);
  platform_rect r = platform_window_rectangle(window);
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.right, 1024);
  EXPECT_EQ(r.bottom, 768);
  display_layer_set_mouse_callback(display, nullptr, record_mouse);
  // The middle of the desktop, 512 of 1024 and 384 of 768, must give 32768 twice. Fractions of the
  // asked 353 x 288 would come out far larger.
  EXPECT_TRUE(display_headless_fire_mouse(512, 384, true, true));
  EXPECT_EQ(mouse_calls(), (std::vector<MouseCall>{{32768, 32768, 1, 1, 0}}));
  close_display(display);
}

TEST_F(DisplayLayerTest, MinimisedClientReportsZeroFractions) {
  display_layer* display = open_display(64, 48, "minimised", 0, nullptr);
  ASSERT_NE(display, nullptr);
  display_layer_set_mouse_callback(display, nullptr, record_mouse);
  // A size message with both halves zero is what the layer sees when its window is minimised.
  platform_window_send(main_window(display), platform_wm_size, 0, platform_make_lparam(0, 0));
  // The click is still delivered, with both fractions 0, because the client has no extent to
  // divide by.
  EXPECT_TRUE(display_headless_fire_mouse(5, 7, true, true));
  EXPECT_EQ(mouse_calls(), (std::vector<MouseCall>{{0, 0, 1, 1, 0}}));
  close_display(display);
}

// --- Call-ups ---

TEST_F(DisplayLayerTest, ClicksAndKeysReachTheCallups) {
  display_layer* display = open_display(64, 48, "callups", 0, nullptr);
  ASSERT_NE(display, nullptr);
  // Before the call-ups are set: dropped.
  EXPECT_FALSE(display_headless_fire_mouse(3, 3, true, true));
  EXPECT_FALSE(display_headless_fire_key(platform_vk_up, 0));
  EXPECT_TRUE(mouse_calls().empty());
  platform_clock_advance_ms(1000);  // the press above is no first half of a double click
  display_layer_set_mouse_callback(display, nullptr, record_mouse);
  display_layer_set_key_callback(display, nullptr, record_key);
  // 16 of 64 is a quarter; 12 of 48 a quarter.
  display_headless_fire_mouse(16, 12, true, true);
  display_headless_fire_mouse(16, 12, true, false);
  platform_clock_advance_ms(100);
  display_headless_fire_mouse(17, 12, true, true);  // within 500 ms and 4 pixels
  display_headless_fire_mouse(17, 12, true, false);
  platform_clock_advance_ms(1000);
  display_headless_fire_mouse(32, 24, false, true);
  display_headless_fire_mouse(32, 24, false, false);
  // Column 17 of 64 gives 17 * 65536 / 64 = 17408. The third entry is the second press of the
  // double click: it has down 0 and double_click 1, and its release follows as an ordinary one.
  // The click after a full second starts afresh, and left is 0 because it is the right button.
  EXPECT_EQ(mouse_calls(), (std::vector<MouseCall>{{16384, 16384, 1, 1, 0},
                                                   {16384, 16384, 1, 0, 0},
                                                   {17408, 16384, 1, 0, 1},
                                                   {17408, 16384, 1, 0, 0},
                                                   {32768, 32768, 0, 1, 0},
                                                   {32768, 32768, 0, 0, 0}}));
  struct KeyCase {
    uint32_t key, character;
  };
  for (KeyCase c : {KeyCase{platform_vk_up, 0}, KeyCase{platform_vk_down, 0},
                    KeyCase{platform_vk_left, 0}, KeyCase{platform_vk_right, 0},
                    KeyCase{'A', 'a'}, KeyCase{platform_vk_escape, 0}})
    display_headless_fire_key(c.key, c.character);
  // Six keys give five codes. The arrows map to 24 to 27 in the order up, down, left, right, the
  // letter arrives as its character 97, and escape, which has no character here, reaches no
  // call-up.
  EXPECT_EQ(key_calls(), (std::vector<int32_t>{24, 25, 26, 27, 97}));
  close_display(display);
}

// --- Monitors ---

const platform_monitor two_monitors[] = {{{0, 0, 1920, 1080}, "DISPLAY1"},
                                         {{1920, 0, 3200, 1024}, "DISPLAY2"}};

TEST_F(DisplayLayerTest, DeviceWindowPerMonitorWithItsDriver) {
  // vidsurf and stretch are how many times the log names each driver, and windows is how many
  // device entries have a window. Each row fixes all three, since a wrong driver choice could
  // still open the right number of windows.
  struct Case {
    const char* name;
    bool emulation;
    bool mirror_attached;
    int32_t vidsurf, stretch, windows;
  };
  constexpr Case cases[] = {
      {"direct draw", true, false, 2, 0, 2},
      {"emulation off", false, false, 0, 2, 2},
      // The mirroring device forces the stretch driver everywhere; its own monitor gets no window.
      {"mirror", true, true, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Emptied for each case, because the counts below are exact and the cases log the same
      // texts.
      std::lock_guard lock(lines().mutex);
      lines().texts.clear();
    }
    // Set before the display is opened, since the driver for each device is chosen while the
    // windows are made.
    vidsurf_headless_set_enabled(c.emulation);
    platform_display_device devices[] = {{"DISPLAY1", true, true, false},
                                         {"DISPLAY2", true, false, c.mirror_attached}};
    platform_window_headless_set_layout(devices, 2, two_monitors, 2);
    display_layer* display = open_display(3200, 1080, "monitors", 0, nullptr);
    ASSERT_NE(display, nullptr);
    display_headless_settle();
    EXPECT_EQ(count_lines("display_win32 Device 0: (0,0) to (1920,1080)"), 1u);
    // The mirroring device's monitor is not even logged as a device, matching the window it does
    // not get.
    EXPECT_EQ(count_lines("display_win32 Device 1: (1920,0) to (3200,1024)"),
              c.mirror_attached ? 0u : 1u);
    EXPECT_EQ(count_lines("display_win32 Using DirectDraw"), size_t(c.vidsurf));
    EXPECT_EQ(count_lines("display_win32 Using GDI (bad)"), size_t(c.stretch));
    display_record* record = display_layer_record(display);
    int32_t windows = 0;
    // An entry may be there without a window, so the entries are walked and the null windows left
    // out of the count.
    for (int32_t i = 0; i < display_layer_device_count(record); ++i)
      windows += display_layer_device_window(record, i) != nullptr;
    EXPECT_EQ(windows, c.windows);
    // The second device window sits at the second monitor's place in the main window.
    if (!c.mirror_attached) {
      // The main window covers both monitors from the origin, so its coordinates equal the
      // desktop's. The bottom is the second monitor's own 1024, not the main window's 1080.
      platform_rect r = platform_window_rectangle(display_layer_device_window(record, 1));
      EXPECT_EQ(r.left, 1920);
      EXPECT_EQ(r.right, 3200);
      EXPECT_EQ(r.bottom, 1024);
    }
    close_display(display);
    vidsurf_headless_reset();
  }
}

TEST_F(DisplayLayerTest, ExtraMonitorsGetNoEntryAndLayoutChangesRebuild) {
  // Two device entries against three monitors: the third monitor's name matches neither, so it is
  // logged and left out.
  platform_display_device devices[] = {{"DISPLAY1", true, true, false},
                                       {"DISPLAY2", true, false, false}};
  const platform_monitor three[] = {two_monitors[0], two_monitors[1],
                                    {{3200, 0, 4000, 600}, "DISPLAY3"}};
  platform_window_headless_set_layout(devices, 2, three, 3);
  display_layer* display = open_display(640, 480, "three", 0, nullptr);
  ASSERT_NE(display, nullptr);
  display_record* record = display_layer_record(display);
  EXPECT_EQ(display_layer_device_count(record), 2);
  EXPECT_EQ(count_lines("Monitor 2 has no device entry"), 1u);
  Picture picture(64, 48, 77);
  show_and_paint(display, picture);
  // Kept as a baseline. The check after the layout change asks for more paints than this, not for
  // an exact number.
  uint64_t painted = display_headless_painted().count;
  EXPECT_GE(painted, 1u);
  // A layout change: logged, the devices rebuilt, and the picture painted again.
  platform_window_headless_set_layout(nullptr, 0, nullptr, 0);
  display_headless_settle();
  EXPECT_EQ(count_lines("display_win32 WM_DISPLAYCHANGE"), 1u);
  EXPECT_EQ(display_layer_device_count(record), 1);
  EXPECT_GT(display_headless_painted().count, painted);
  close_display(display);
}

// --- Lifecycle ---

std::string hooked_name;
void name_hook(const char* name) { hooked_name = name; }

TEST_F(DisplayLayerTest, ParentNoticeThreadNameRefusalAndFailedCopy) {
  platform_window* parent =
      platform_window_create(platform_window_kind::top_level, nullptr, {0, 0, 320, 240}, "p");
  ASSERT_NE(parent, nullptr);
  // The hook is in place just while the display is opened, and the earlier one is put back
  // straight after, so names given to later threads do not overwrite the one under test.
  os_thread_named_fn saved_hook = os_thread_named_callback.exchange(name_hook);
  void* parent_handle = parent;
  display_layer* display = open_display(160, 120, "child", 0, &parent_handle);
  ASSERT_NE(display, nullptr);
  os_thread_named_callback.store(saved_hook);
  EXPECT_EQ(hooked_name, "display_win32 winThread");
  // The window thread keeps the screen awake while the display exists.
  EXPECT_EQ(platform_screen_saver_holds(), 1);
  EXPECT_EQ(count_lines("SetThreadExecutionState returned 80000003 (success)"), 1u);
  EXPECT_EQ(platform_window_parent(main_window(display)), parent);
  // Empties this thread's queue and keeps what was meant for the parent. Its paint messages come
  // from the window system and are left out, so the layer's single notice remains: message 32767
  // with both parameters 0.
  std::vector<platform_message> to_parent;
  platform_message message;
  while (platform_peek_message(&message))
    if (message.window == parent && message.message != platform_wm_paint)
      to_parent.push_back(message);
  ASSERT_EQ(to_parent.size(), 1u);
  EXPECT_EQ(to_parent[0].message, 32767u);
  EXPECT_EQ(to_parent[0].wparam, 0u);
  EXPECT_EQ(to_parent[0].lparam, 0);

  // A copy that cannot be made: 0, and the previous picture stays.
  Picture kept(64, 48, 5), lost(64, 48, 6);
  show_and_paint(display, kept);
  // The layer copies the shown picture through the default memory manager, so swapping its alloc
  // for one that returns null makes the copy fail. The old function is put back before anything
  // else needs memory from it.
  mmgr_fxns* memory = get_default_mmgr();
  auto saved_alloc = memory->alloc;
  memory->alloc = [](size_t) -> void* { return nullptr; };
  // Well past the throttle's interval, so the throttle has no part in the outcome.
  platform_clock_advance_ms(100);
  EXPECT_EQ(display_layer_show(display, &lost.planes), 0);
  memory->alloc = saved_alloc;
  // Forces a repaint without a new show. The layer can paint just what it still holds, so a last
  // picture of 5 proves that the failed copy did not disturb the earlier one.
  platform_window_send(main_window(display), platform_wm_paint, 0, 0);
  display_headless_settle();
  auto painted = display_headless_painted();
  ASSERT_GE(painted.count, 2u);
  EXPECT_EQ(painted.last[0], 5);
  close_display(display);
  EXPECT_EQ(count_lines("display_win32 Display object destroyed"), 1u);
  // The hold on the screen saver ends with the display, so opening and closing leaves the count
  // where it began.
  EXPECT_EQ(platform_screen_saver_holds(), 0);
  platform_window_destroy(parent);

  // A window that cannot be made.
  display_headless_refuse(true);
  // Gives back null and leaves nothing to close. The refusal is switched off afterwards so that
  // later windows can be made.
  EXPECT_EQ(open_display(64, 48, "refused", 0, nullptr), nullptr);
  EXPECT_EQ(count_lines("display_win32 Window thread failed"), 1u);
  display_headless_refuse(false);
}

// A child display waits hidden at its parent's top-left until its owner places it: until
// then it covers nothing of the parent. Its first move shows it where it was put; a display
// of its own (no parent) is shown as it is made.
TEST_F(DisplayLayerTest, AChildIsShownByItsFirstMoveWhereItWasPut) {
  platform_window* parent =
      platform_window_create(platform_window_kind::top_level, nullptr, {100, 50, 916, 744}, "p");
  ASSERT_NE(parent, nullptr);
  void* parent_handle = parent;
  display_layer* display = open_display(800, 600, "child", 0, &parent_handle);
  ASSERT_NE(display, nullptr);
  platform_window* window = main_window(display);
  EXPECT_FALSE(platform_window_visible(window));
  // The rectangle is in screen coordinates, so a child at its parent's top-left reports the
  // parent's own 100, 50.
  platform_rect r = platform_window_rectangle(window);
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 50);
  struct Place {
    int32_t x, y, width, height;
  };
  // Places are relative to the parent, so 8, 58 lands at 108, 108 on the screen. The second place
  // keeps the corner and shrinks the size, which checks a move of a window that is already
  // visible.
  const Place places[] = {{8, 58, 800, 600}, {8, 58, 600, 450}};
  for (const Place& p : places) {
    ASSERT_EQ(display_layer_move_handle(display, p.x, p.y, p.width, p.height), 1);
    EXPECT_TRUE(platform_window_visible(window));
    r = platform_window_rectangle(window);
    EXPECT_EQ(r.left, 100 + p.x);
    EXPECT_EQ(r.top, 50 + p.y);
    EXPECT_EQ(r.right - r.left, p.width);
    EXPECT_EQ(r.bottom - r.top, p.height);
  }
  close_display(display);
  // What the child's life left in this thread's queue is handled while the parent still exists to
  // receive it.
  platform_message message;
  while (platform_peek_message(&message)) platform_dispatch_message(&message);
  platform_window_destroy(parent);

  display = open_display(64, 48, "own", 0, nullptr);
  ASSERT_NE(display, nullptr);
  EXPECT_TRUE(platform_window_visible(main_window(display)));
  close_display(display);
}

TEST_F(DisplayLayerTest, RoundsOfCreateShowFromAnotherThreadAndDestroy) {
  Picture picture(64, 48, 9);
  for (int round = 0; round < 200; ++round) {
    display_layer* display = open_display(64, 48, "rounds", 0, nullptr);
    ASSERT_NE(display, nullptr);
    // Shows come from a thread that neither created the display nor owns its window. Five steps of
    // 13 ms mix shows that paint with shows the throttle defers.
    std::thread shower([&] {
      for (int i = 0; i < 5; ++i) {
        platform_clock_advance_ms(13);
        EXPECT_EQ(display_layer_show(display, &picture.planes), 1);
      }
    });
    // Joined before the close, so no show can reach a destroyed display. There is no settle, so a
    // paint may still be pending when the destroy starts, which is part of what the rounds
    // exercise.
    shower.join();
    close_display(display);
  }
  // One line for each of the 200 rounds: a destroy that did not finish, or ran twice, would change
  // the count.
  EXPECT_EQ(count_lines("display_win32 Display object destroyed"), 200u);
}

// The destroying thread owns a window that a third thread sends to meanwhile.
TEST_F(DisplayLayerTest, DestroyFromAWindowOwningThreadThatIsSentTo) {
  platform_window* own =
      platform_window_create(platform_window_kind::top_level, nullptr, {0, 0, 32, 32}, "own");
  ASSERT_NE(own, nullptr);
  display_layer* display = open_display(64, 48, "sent", 0, nullptr);
  ASSERT_NE(display, nullptr);
  // -1 stands for no answer yet. The window's default answer to this message is 0, so the two
  // cannot be confused.
  std::atomic<intptr_t> answer{-1};
  // A send between threads blocks the sender until the owner of the window takes the message, and
  // the owner is busy closing the display. The close has to finish whether the message arrives
  // before, during or after it.
  std::thread sender([&] { answer = platform_window_send(own, platform_wm_user + 7, 0, 0); });
  close_display(display);
  // The sender's message runs once this thread looks at its queue again.
  platform_message message;
  while (answer.load() == -1) (void)platform_peek_message(&message);
  // The sender is finished before its target is destroyed, so the window outlives the send.
  sender.join();
  EXPECT_EQ(answer.load(), 0);
  platform_window_destroy(own);
}

// --- Overlay ---

TEST_F(DisplayLayerTest, OverlayTextAtTraceLevelZero) {
  // At level 0 the overlay is drawn and at level 1 it is not. The level is set before the display
  // is opened, so the window's first paint follows it too.
  for (int32_t level : {0, 1}) {
    SCOPED_TRACE(level);
    vs_set_trace_level(level);
    display_layer* display = open_display(64, 48, "overlay", 0, nullptr);
    ASSERT_NE(display, nullptr);
    display_headless_settle();
    uint32_t first_paint_ms = os_time_ms();  // the clock stood still since the window came
    Picture picture(64, 48, 3);
    show_and_paint(display, picture);
    uint32_t second_paint_ms = os_time_ms();
    platform_window* device = display_layer_device_window(display_layer_record(display), 0);
    ASSERT_NE(device, nullptr);
    auto texts = platform_window_text_calls(device);
    if (level == 1) {
      EXPECT_TRUE(texts.empty());
    } else {
      // Each paint (the black canvas at first, then the picture) draws the text twice; the
      // driver names the surface format it chose.
      ASSERT_EQ(texts.size(), 4u);
      // One expected text per paint. The time is padded to eight places, so 1000 is printed after
      // four spaces, and the comparison covers that padding.
      char expected[2][128];
      std::snprintf(expected[0], sizeof expected[0],
                    "Video device 0 (DirectDraw 32-bit RGB) @ (0,0)-(64,48) %8ums",
                    first_paint_ms);
      std::snprintf(expected[1], sizeof expected[1],
                    "Video device 0 (DirectDraw YUV 4:2:0) @ (0,0)-(64,48) %8ums",
                    second_paint_ms);
      // The calls come in pairs, and i / 2 picks the paint: calls 0 and 1 belong to the first, 2
      // and 3 to the second. Within a pair, black at 2, 2 comes before white at 1, 1, so the black
      // is a shadow under the white text. The other order would cover the white.
      for (size_t i = 0; i < texts.size(); i += 2) {
        EXPECT_EQ(texts[i].text, expected[i / 2]);
        EXPECT_EQ(texts[i].x, 2);
        EXPECT_EQ(texts[i].y, 2);
        EXPECT_EQ(texts[i].colour, 0x000000u);
        EXPECT_EQ(texts[i + 1].text, expected[i / 2]);
        EXPECT_EQ(texts[i + 1].x, 1);
        EXPECT_EQ(texts[i + 1].y, 1);
        EXPECT_EQ(texts[i + 1].colour, 0xFFFFFFu);
      }
    }
    close_display(display);
  }
}

// The device window's canvas, copied.
std::vector<uint32_t> device_canvas(platform_window* device, int32_t width, int32_t height) {
  // The stride is in pixels and may exceed the width, so rows are copied one by one. In the copy a
  // pixel is at row * width + column. Copying also keeps the canvas from before the overlay, which
  // the next paint overwrites.
  int32_t stride = 0;
  const uint32_t* pixels = platform_window_pixels(device, &stride);
  std::vector<uint32_t> copy;
  for (int32_t row = 0; row < height; ++row) {
    const uint32_t* line = pixels + ptrdiff_t(row) * stride;
    copy.insert(copy.end(), line, line + width);
  }
  return copy;
}

// 8-bit text as the text drawing's codes.
std::vector<uint16_t> codes_of(const std::string& text) {
  // Where char is signed, a byte of 0xE9 would widen to 0xFFE9, and the mask brings it back to
  // 0xE9. The zero at the end is the terminator the text drawing stops at.
  std::vector<uint16_t> codes(text.begin(), text.end());
  for (uint16_t& code : codes) code &= 0xFF;
  codes.push_back(0);
  return codes;
}

TEST_F(DisplayLayerTest, OverlayTextIsDrawnWithTheTextDrawing) {
  font_module_init();
  font_record* font = font_slot(0);
  ASSERT_NE(font, nullptr);
  // Wide enough for the whole text, and so narrow that the text runs off the right edge.
  struct Case {
    int32_t width, height;
  };
  for (const Case& size : {Case{480, 96}, Case{120, 40}}) {
    SCOPED_TRACE(size.width);
    // The same picture is painted twice, first at level 1 without the overlay and then at level 0
    // with it. Whatever differs between the two canvases is therefore the text.
    vs_set_trace_level(1);
    display_layer* display = open_display(size.width, size.height, "overlay", 0, nullptr);
    ASSERT_NE(display, nullptr);
    display_headless_settle();
    // A luma ramp with neutral chroma: every channel of the painted canvas is the picture's
    // converted luma, so a channel is a picture copy the text drawing can work on.
    Picture picture(size.width, size.height, 0);
    // The luma runs from 40 to 219 and differs from pixel to pixel. Row 4, column 10 gives 40 +
    // (30 + 20) % 180 = 90. On such a ground the blend is tested at many levels, and text in the
    // wrong place does not pass as it might on a flat one.
    for (int32_t row = 0; row < size.height; ++row)
      for (int32_t column = 0; column < size.width; ++column)
        picture.planes.y[row * size.width + column] = uint8_t(40 + (column * 3 + row * 5) % 180);
    show_and_paint(display, picture);
    platform_window* device = display_layer_device_window(display_layer_record(display), 0);
    ASSERT_NE(device, nullptr);
    const std::vector<uint32_t> before = device_canvas(device, size.width, size.height);

    vs_set_trace_level(0);
    show_and_paint(display, picture);
    const std::vector<uint32_t> after = device_canvas(device, size.width, size.height);
    auto texts = platform_window_text_calls(device);
    // Just the second paint drew text, so there is one shadow call and one white call.
    ASSERT_EQ(texts.size(), 2u);

    // The oracle: the recorded calls drawn straight onto a copy of the picture, the text's
    // top-left corner at the call's point, each kept inside its text's box (the blend takes a
    // little off samples of the run buffers it passes with no coverage; outside the box the
    // canvas keeps them).
    std::vector<uint8_t> block(size_t(size.width) * size_t(size.height) * 3 / 2, 128);
    // The low byte serves as luma, since the three colour channels of a grey pixel are equal.
    // Starting from the painted canvas, not from the source picture, leaves the colour conversion
    // out of the comparison.
    for (size_t i = 0; i < before.size(); ++i) block[i] = uint8_t(before[i] & 0xFF);
    int32_t box_left = INT32_MAX, box_top = INT32_MAX, box_right = INT32_MIN,
            box_bottom = INT32_MIN;
    for (const platform_text_call& call : texts) {
      std::vector<uint16_t> codes = codes_of(call.text);
      int min_x, min_y, max_x, max_y;
      // Measured with the pen at the origin. 0x10000 is a scale of one, and the results are in
      // 256ths of a pixel.
      font_get_extent(font, codes.data(), 0, 0, &min_x, &min_y, &max_x, &max_y, 0x10000,
                      0x10000);
      // The call gives the top of the text but the drawing wants the pen's line, so the pen moves
      // down by the height above it. With min_y at -2560, that is ten pixels below the call's y.
      const int pen_y = call.y - (min_y >> 8);
      EXPECT_EQ(call.y * 256, pen_y * 256 + min_y);  // whole-pixel metrics at unit scale
      // Drawn on a copy, from which just the text's box goes back into block. The white text is
      // then drawn over the result of the shadow, as on the window.
      std::vector<uint8_t> drawn = block;
      surface target{};
      surface_init_i420(size.width, size.height, &target, drawn.data());
      // The canvas is grey, so one channel of the colour is enough. It is passed in bits 16 to 23:
      // 0 for the shadow, 0xFF0000 for the white text.
      font_draw_text(font, codes.data(), call.x, pen_y, &target, 0, 0, size.width, size.height,
                     (call.colour & 0xFF) << 16, 0, 0x10000, 0x10000);
      // Where the text drawing puts the text: its pen starts 1.5 pixels right of x.
      font_get_extent(font, codes.data(), call.x * 256 + 384, pen_y * 256, &min_x, &min_y,
                      &max_x, &max_y, 0x10000, 0x10000);
      const int32_t left = min_x >> 8, top = min_y >> 8;
      // The far edges are rounded up, so a partly covered pixel is in the box: 2561 becomes (2561
      // + 255) >> 8 = 11. In the narrow case the text runs past the picture, and the minimum keeps
      // the loops inside the block.
      const int32_t right = std::min((max_x + 255) >> 8, size.width);
      const int32_t bottom = std::min((max_y + 255) >> 8, size.height);
      for (int32_t row = top; row < bottom; ++row)
        for (int32_t column = left; column < right; ++column)
          block[size_t(row) * size_t(size.width) + size_t(column)] =
              drawn[size_t(row) * size_t(size.width) + size_t(column)];
      // Grows to hold both texts: the shadow's box lies one pixel right of and below the white
      // one's.
      box_left = std::min(box_left, left);
      box_top = std::min(box_top, top);
      box_right = std::max(box_right, right);
      box_bottom = std::max(box_bottom, bottom);
    }

    // Starting from the extremes lets the first changed pixel set all four sides. If nothing
    // changed, the extremes remain and the checks on the sides fail.
    int32_t changed_left = INT32_MAX, changed_top = INT32_MAX, changed_right = INT32_MIN,
            changed_bottom = INT32_MIN, outside = 0, mismatched = 0;
    for (int32_t row = 0; row < size.height; ++row) {
      for (int32_t column = 0; column < size.width; ++column) {
        const size_t at = size_t(row) * size_t(size.width) + size_t(column);
        const bool inside = column >= box_left && column < box_right && row >= box_top &&
                            row < box_bottom;
        const uint32_t luma = block[at];
        // Inside the box the canvas must equal the oracle exactly, with the luma repeated in the
        // three channels: 0x5A gives 0x5A5A5A. Outside it, the count of changed pixels does the
        // checking instead.
        if (inside) mismatched += after[at] != (luma << 16 | luma << 8 | luma);
        if (after[at] == before[at]) continue;
        changed_left = std::min(changed_left, column);
        changed_top = std::min(changed_top, row);
        // The right and bottom sides are exclusive, one past the last changed pixel, so they
        // compare directly with the box.
        changed_right = std::max(changed_right, column + 1);
        changed_bottom = std::max(changed_bottom, row + 1);
        outside += !inside;
      }
    }
    EXPECT_EQ(mismatched, 0);
    EXPECT_EQ(outside, 0) << changed_left << "," << changed_top << "-" << changed_right << ","
                          << changed_bottom << " box " << box_left << "," << box_top << "-"
                          << box_right << "," << box_bottom;
    // The glyphs reach the extent's sides (within the blank columns and rows a glyph box
    // may keep): the text is all there, at its place.
    EXPECT_LE(changed_left - box_left, 1);
    EXPECT_LE(changed_top - box_top, 1);
    EXPECT_LE(box_right - changed_right, 1);
    EXPECT_LE(box_bottom - changed_bottom, 1);
    close_display(display);
  }
}

// The text seam before any display: installed over the font engine, it gives the window
// system's text calls glyphs on a window and on a memory bitmap, and answers sizes that hold
// what it draws.
TEST(DisplayLayerTextEngineTest, GlyphsAndSizesBeforeAnyDisplay) {
  // There is no fixture here, so the test picks the backend and sets up the fonts itself.
  ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
  font_module_init();
  const platform_text_engine* no_engine = nullptr;
  // The engine setting is shared by the process, and an earlier display may have left one in
  // place, so it is cleared to test the state without one.
  platform_window_set_text_renderer(no_engine);
  // The -1 values could not come from a real font, so they show whether a refused query wrote to
  // the result.
  platform_text_metrics metrics{-1, -1, -1};
  EXPECT_FALSE(platform_gfx_text_metrics(&metrics));
  EXPECT_EQ(metrics.height, -1);  // untouched without an engine
  platform_window_set_text_renderer(&display_layer_text_engine);
  ASSERT_EQ(platform_window_text_engine(), &display_layer_text_engine);
  ASSERT_TRUE(platform_gfx_text_metrics(&metrics));
  RecordProperty("height", metrics.height);
  RecordProperty("average_width", metrics.average_width);
  EXPECT_GT(metrics.height, 6);
  EXPECT_EQ(metrics.external_leading, 0);
  EXPECT_GT(metrics.average_width, 2);
  EXPECT_LT(metrics.average_width, metrics.height);

  constexpr int32_t width = 160, height = 40;
  const char* text = "Full screen";
  platform_point size{0, 0};
  ASSERT_TRUE(platform_gfx_text_extent(text, &size));
  // The text has 11 characters, so even with narrow letters it should be wider than half of 11
  // average widths. At an average of 6, that means more than 33 pixels.
  EXPECT_GT(size.x, 11 * metrics.average_width / 2);
  EXPECT_LE(size.y, metrics.height);

  // On a memory bitmap, centred in a rectangle: every changed pixel lies in the box the
  // extent gives, and the glyphs come within a pixel of its sides.
  platform_bitmap* bitmap = platform_gfx_bitmap_create(width, height);
  platform_dc* memory = platform_gfx_memory_dc();
  (void)platform_gfx_select_bitmap(memory, bitmap);
  // One flat ground, so that any pixel which differs from it was touched by the text.
  platform_gfx_fill_rectangle(memory, {0, 0, width, height}, {0xE0E0E0});
  platform_gfx_draw_text(memory, {0, 0, width, height}, 0x333333, text,
                         platform_text_center | platform_text_vertical_center);
  // The same halving that the centring flags call for: a text 61 wide in 160 starts at (160 - 61)
  // / 2 = 49.
  const int32_t box_left = (width - size.x) / 2, box_top = (height - size.y) / 2;
  int32_t stride = 0;
  const uint32_t* pixels = platform_gfx_bitmap_pixels(bitmap, &stride);
  // The right and bottom sides can start at 0, because the first changed pixel raises them to at
  // least 1.
  int32_t changed_left = INT32_MAX, changed_top = INT32_MAX, changed_right = 0, changed_bottom = 0;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      if (pixels[y * stride + x] == 0xE0E0E0u) continue;
      changed_left = std::min(changed_left, x);
      changed_top = std::min(changed_top, y);
      changed_right = std::max(changed_right, x + 1);
      changed_bottom = std::max(changed_bottom, y + 1);
    }
  EXPECT_GE(changed_left, box_left);
  EXPECT_GE(changed_top, box_top);
  EXPECT_LE(changed_right, box_left + size.x);
  EXPECT_LE(changed_bottom, box_top + size.y);
  EXPECT_LE(changed_top - box_top, 1);
  EXPECT_LE(box_left + size.x - changed_right, 1);
  EXPECT_LE(box_top + size.y - changed_bottom, 1);

  // On a window: the same call draws the same glyphs (the canvas has no alpha byte).
  platform_window* window =
      platform_window_create(platform_window_kind::top_level, nullptr, {0, 0, width, height}, "t");
  ASSERT_NE(window, nullptr);
  platform_dc* dc = platform_window_get_dc(window);
  platform_gfx_fill_rectangle(dc, {0, 0, width, height}, {0xE0E0E0});
  platform_gfx_draw_text(dc, {0, 0, width, height}, 0x333333, text,
                         platform_text_center | platform_text_vertical_center);
  platform_dc_release(dc);
  int32_t window_stride = 0;
  const uint32_t* canvas = platform_window_pixels(window, &window_stride);
  // With the bitmap's result already checked against the extent, an exact match carries those
  // checks over to the window.
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      ASSERT_EQ(canvas[y * window_stride + x], pixels[y * stride + x] & 0xFFFFFFu) << x << "," << y;
  ASSERT_EQ(platform_window_text_calls(window).size(), 1u);
  platform_window_destroy(window);
  platform_dc_release(memory);
  platform_gfx_bitmap_destroy(bitmap);
  // Cleared again, so the next test does not start with this one's engine.
  platform_window_set_text_renderer(no_engine);
}

// --- Picture file ---

// ffprobe's reading of a Y4M: "width,height,pictures", empty when it cannot read it.
std::string probe_y4m(const std::string& path) {
  std::string out;
  // Counting frames makes ffprobe read the whole stream, so the number is the pictures really in
  // the file. The output format leaves out the section name, which gives lines such as 64,48,3.
  if (oracle_tool_run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                       "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0",
                       path},
                      &out) != 0)
    return {};
  auto found = oracle_output_lines(out);
  // Anything but a single line is treated as unreadable, so a surprising report fails the
  // comparison instead of matching by chance.
  return found.size() == 1 ? found[0] : std::string();
}

bool file_exists(const std::string& path) {
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    std::fclose(file);
    return true;
  }
  return false;
}

TEST(DisplayLayerFileNameTest, SizeChangesNumberTheFileBeforeItsExtension) {
  // Number 0 keeps the name as it is, and later numbers go before the extension. A dot in a
  // directory's name is no extension, and neither is a dot that begins the file's own name; in
  // those cases the number goes at the end.
  EXPECT_EQ(display_headless_file_name("/run/display.y4m", 0), "/run/display.y4m");
  EXPECT_EQ(display_headless_file_name("/run/display.y4m", 1), "/run/display.1.y4m");
  EXPECT_EQ(display_headless_file_name("/run/display.y4m", 12), "/run/display.12.y4m");
  EXPECT_EQ(display_headless_file_name("shown.y4m", 2), "shown.2.y4m");
  EXPECT_EQ(display_headless_file_name("/run.d/display", 1), "/run.d/display.1");
  EXPECT_EQ(display_headless_file_name("/run/.y4m", 1), "/run/.y4m.1");
}

TEST_F(DisplayLayerTest, EachSizeChangeStartsAFileFfprobeReads) {
  // Declared before the display, so the directory is still there when the file is closed.
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string path = scratch.path() + "/display.y4m";
  display_headless_set_file(path);
  display_layer* display = open_display(64, 48, "file", 0, nullptr);
  ASSERT_NE(display, nullptr);
  // The transmit size drops and comes back: three runs of one size each.
  for (uint8_t mark = 1; mark <= 3; ++mark) show_and_paint(display, Picture(64, 48, mark));
  for (uint8_t mark = 4; mark <= 5; ++mark) show_and_paint(display, Picture(32, 24, mark));
  // Back at the first size, but the first file is already finished: the run gets a file of its
  // own, number 2, and is not appended to number 0.
  show_and_paint(display, Picture(64, 48, 6));
  ASSERT_EQ(display_headless_painted().count, 6u);
  // The files are read after the close, which is when the pictures are written out and the summary
  // line is logged.
  close_display(display);
  EXPECT_EQ(probe_y4m(path), "64,48,3");
  EXPECT_EQ(probe_y4m(scratch.path() + "/display.1.y4m"), "32,24,2");
  EXPECT_EQ(probe_y4m(scratch.path() + "/display.2.y4m"), "64,48,1");
  EXPECT_FALSE(file_exists(scratch.path() + "/display.3.y4m"));
  // The pictures in each file are the ones painted, in order: the luma of each.
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {path, {1, 2, 3}}, {scratch.path() + "/display.1.y4m", {4, 5}},
      {scratch.path() + "/display.2.y4m", {6}}};
  for (const auto& [name, marks] : files) {
    std::string out;
    // signalstats reports the mean luma of each picture. The pictures are flat, so the mean is the
    // mark itself, and the list gives both which pictures are in the file and their order.
    ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-i", name, "-vf",
                               "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-",
                               "-f", "null", "-"},
                              &out),
              0);
    std::vector<uint8_t> averages;
    // The prefix is 23 characters long, so substr(23) starts at the number. Adding 0.5 before the
    // cast rounds to the nearest whole, where a mean printed as 2.9999 would otherwise be cut to
    // 2.
    for (const std::string& line : oracle_output_lines(out))
      if (line.rfind("lavfi.signalstats.YAVG=", 0) == 0)
        averages.push_back(static_cast<uint8_t>(std::stod(line.substr(23)) + 0.5));
    EXPECT_EQ(averages, marks) << name;
  }
  EXPECT_EQ(count_lines("closed: 6 pictures written, 0 dropped"), 1u);
}

TEST_F(DisplayLayerTest, AFullQueueDropsPicturesAndTheCloseLogsTheCount) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string path = scratch.path() + "/display.y4m";
  // Room for two pictures in the queue. With the writer held from the start nothing leaves it, so
  // of five paints the first two are queued and three are dropped.
  display_headless_set_file(path, 2);
  display_headless_hold_writer(true);
  display_layer* display = open_display(64, 48, "full", 0, nullptr);
  ASSERT_NE(display, nullptr);
  for (uint8_t mark = 1; mark <= 5; ++mark) show_and_paint(display, Picture(64, 48, mark));
  // Every paint finished while the writer held the file back: paints do not write it.
  EXPECT_EQ(display_headless_painted().count, 5u);
  EXPECT_FALSE(file_exists(path));
  // Closed while the writer is still held. Releasing it earlier could free a place in the queue
  // and change the count of dropped pictures.
  close_display(display);
  display_headless_hold_writer(false);
  EXPECT_EQ(probe_y4m(path), "64,48,2");
  EXPECT_EQ(count_lines("closed: 2 pictures written, 3 dropped (queue full)"), 1u)
      << "the close reports the pictures the full queue dropped";
  // The two queued were the first two painted.
  auto bytes = oracle_read_file(path);
  const std::string text(bytes.begin(), bytes.end());
  // In a Y4M file a picture is the six bytes of FRAME and a newline, followed by its luma, so the
  // byte at +6 is the mark. If no FRAME is found, first + 1 wraps to 0 and the second search fails
  // as well, so checking second covers both.
  const size_t first = text.find("FRAME\n"), second = text.find("FRAME\n", first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(bytes[first + 6], 1);
  EXPECT_EQ(bytes[second + 6], 2);
}

// --- X11 ---

std::vector<uint8_t> testsrc_yuv(const scratch_directory& scratch, const char* format) {
  // The format is part of the name: the X11 test hands this same file back to ffmpeg as
  // testsrc.yuv420p.
  std::string path = scratch.path() + "/testsrc." + format;
  if (oracle_tool_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                       "testsrc=size=352x288:rate=1", "-frames:v", "1", "-f", "rawvideo",
                       "-pix_fmt", format, path},
                      nullptr) != 0)
    return {};
  return oracle_read_file(path);
}

std::string hex_id(uint64_t id) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(id));
  return text;
}

// A failed tool gives an empty string. The X11 test relies on this to show that a destroyed window
// can no longer be found.
std::string tool_output(const std::vector<std::string>& arguments) {
  std::string out;
  if (oracle_tool_run(arguments, &out) != 0) return {};
  return out;
}

TEST(DisplayLayerX11Test, PictureGeometryHintsAndInput) {
  // The server has to be running before the X11 backend is chosen, and it outlives the displays
  // the test opens on it.
  private_xvfb server("1024x768x24");
  if (!server.running()) GTEST_SKIP() << server.failure();
  if (platform_window_backend() != platform_backend::x11)
    ASSERT_TRUE(platform_window_use_backend(platform_backend::x11));
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  auto yuv = testsrc_yuv(scratch, "yuv420p");
  ASSERT_EQ(yuv.size(), size_t(352 * 288 * 3 / 2));
  // ffmpeg's own conversion of those YUV pixels.
  std::string rgb_path = scratch.path() + "/ffmpeg.bgr0";
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt",
                             "yuv420p", "-s", "352x288", "-i", scratch.path() + "/testsrc.yuv420p",
                             "-f", "rawvideo", "-pix_fmt", "bgr0", rgb_path},
                            nullptr),
            0);
  auto ffmpeg_rgb = oracle_read_file(rgb_path);
  ASSERT_EQ(ffmpeg_rgb.size(), size_t(352 * 288 * 4));
  surface picture{};
  surface_init_i420(352, 288, &picture, yuv.data());
  std::vector<uint8_t> ours(352 * 288 * 4);
  // Our own conversion is the exact reference for the screenshots. ffmpeg's is a looser check on
  // it, further down, since two converters may round differently.
  yuv420_to_rgb32(picture.y, picture.u, picture.v, 352, 176, 352, 288, ours.data(), 352 * 4);
  {
    // These tests do not use the fixture, so calls left by earlier ones are cleared here.
    std::lock_guard lock(calls().mutex);
    calls().mouse.clear();
    calls().keys.clear();
  }

  display_layer* display = display_layer_create(352, 288, "x11 display", 0, nullptr);
  ASSERT_NE(display, nullptr);
  display_layer_set_mouse_callback(display, nullptr, record_mouse);
  display_layer_set_key_callback(display, nullptr, record_key);
  ASSERT_EQ(display_layer_show(display, &picture), 1);
  platform_window* window = main_window(display);
  std::string id = hex_id(platform_window_native_id(window));
  // Painted once the throttle's deferred paint came: the screenshot equals our conversion.
  std::vector<uint8_t> bytes;
  // Polls for at most 200 x 50 ms = 10 s and stops as soon as the screenshot matches. Real time
  // passes here, and the show may come inside the throttle's interval.
  for (int attempt = 0; attempt < 200 && bytes != ours; ++attempt) {
    platform_sleep_ms(50);
    bytes = xvfb_screenshot(server.display(), id, scratch.path());
    // The fourth byte of a pixel carries no colour, so it is set to 0, the value it has in our
    // conversion.
    for (size_t i = 3; i < bytes.size(); i += 4) bytes[i] = 0;
  }
  ASSERT_EQ(bytes, ours);
  int worst = 0;
  // The fourth byte is skipped, and the largest difference in any colour channel may be 3 steps.
  for (size_t i = 0; i < ours.size(); ++i)
    if (i % 4 != 3) worst = std::max(worst, std::abs(int(ours[i]) - int(ffmpeg_rgb[i])));
  EXPECT_LE(worst, 3);
  std::string info = tool_output({"xwininfo", "-display", server.display(), "-id", id});
  EXPECT_NE(info.find("Width: 352"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 288"), std::string::npos) << info;

  // Clicks, a double click and the arrow keys through the server.
  const std::string d = server.display();
  auto xdotool = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xdotool");
    return oracle_tool_run(arguments, nullptr);
  };
  // The middle of 352 x 288 gives 32768 twice. The later point, 88 and 72, is a quarter of the way
  // in both directions and gives 16384.
  ASSERT_EQ(xdotool({"mousemove", "--sync", "176", "144"}), 0);
  ASSERT_EQ(xdotool({"click", "1"}), 0);
  ASSERT_EQ(xdotool({"mousemove", "--sync", "88", "72"}), 0);
  ASSERT_EQ(xdotool({"click", "3"}), 0);
  // Two clicks 100 ms apart: the second press is the double click.
  ASSERT_EQ(xdotool({"click", "--repeat", "2", "--delay", "100", "1"}), 0);
  ASSERT_EQ(xdotool({"key", "Up", "Down", "Left", "Right", "a", "Escape"}), 0);
  // Button 3 gives left 0. The left click that follows at the same point is not a double click,
  // because the press before it was the other button. The repeated click then gives its second
  // press as down 0 with double_click 1.
  const std::vector<MouseCall> want_mouse = {
      {32768, 32768, 1, 1, 0}, {32768, 32768, 1, 0, 0}, {16384, 16384, 0, 1, 0},
      {16384, 16384, 0, 0, 0}, {16384, 16384, 1, 1, 0}, {16384, 16384, 1, 0, 0},
      {16384, 16384, 1, 0, 1}, {16384, 16384, 1, 0, 0}};
  const std::vector<int32_t> want_keys = {24, 25, 26, 27, 97};
  // The keys were sent last, so once their codes are in, the mouse calls sent before them have
  // arrived too.
  for (int attempt = 0; attempt < 200 && key_calls() != want_keys; ++attempt)
    platform_sleep_ms(50);
  EXPECT_EQ(mouse_calls(), want_mouse);
  EXPECT_EQ(key_calls(), want_keys);
  display_layer_destroy(display);
  EXPECT_TRUE(tool_output({"xwininfo", "-display", d, "-id", id}).empty());

  // The window manager's hints: largest size and the aspect for both bounds.
  display = display_layer_create(640, 360, "aspect", 455, nullptr);
  ASSERT_NE(display, nullptr);
  std::string hints = tool_output({"xprop", "-display", d, "-id",
                                   hex_id(platform_window_native_id(main_window(display))),
                                   "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.find("program specified maximum size: 1600 by 1200"), std::string::npos)
      << hints;
  EXPECT_NE(hints.find("program specified minimum aspect ratio: 455/256"), std::string::npos)
      << hints;
  EXPECT_NE(hints.find("program specified maximum aspect ratio: 455/256"), std::string::npos)
      << hints;
  display_layer_destroy(display);

  // An odd width covers the screen; the picture is the area-averaged stretch of ours.
  display = display_layer_create(353, 288, "full", 0, nullptr);
  ASSERT_NE(display, nullptr);
  EXPECT_GE(platform_screen_saver_holds(), 1);
  EXPECT_GE(platform_screen_saver_resets(), 1u);
  ASSERT_EQ(display_layer_show(display, &picture), 1);
  id = hex_id(platform_window_native_id(main_window(display)));
  // The bytes are copied into 32-bit pixels, and the result back into bytes, so that neither
  // buffer is read through a pointer of the wrong type or alignment.
  std::vector<uint32_t> source(352 * 288);
  std::memcpy(source.data(), ours.data(), ours.size());
  std::vector<uint32_t> stretched(1024 * 768);
  platform_stretch(stretched.data(), 1024, 1024, 768, {0, 0, 1024, 768}, source.data(), 352, 288,
                   352 * 4, platform_stretch_mode::halftone);
  std::vector<uint8_t> want(stretched.size() * 4);
  std::memcpy(want.data(), stretched.data(), want.size());
  bytes.clear();
  for (int attempt = 0; attempt < 200 && bytes != want; ++attempt) {
    platform_sleep_ms(50);
    bytes = xvfb_screenshot(d, id, scratch.path());
    for (size_t i = 3; i < bytes.size(); i += 4) bytes[i] = 0;
  }
  ASSERT_EQ(bytes.size(), want.size());
  EXPECT_TRUE(bytes == want);
  info = tool_output({"xwininfo", "-display", d, "-id", id});
  EXPECT_NE(info.find("Absolute upper-left X:  0"), std::string::npos) << info;
  EXPECT_NE(info.find("Width: 1024"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 768"), std::string::npos) << info;
  {
    // The first display's calls are dropped, so the wait for two entries below counts just the new
    // press and release.
    std::lock_guard lock(calls().mutex);
    calls().mouse.clear();
  }
  display_layer_set_mouse_callback(display, nullptr, record_mouse);
  ASSERT_EQ(xdotool({"mousemove", "--sync", "512", "384", "click", "1"}), 0);
  for (int attempt = 0; attempt < 200 && mouse_calls().size() < 2; ++attempt)
    platform_sleep_ms(50);
  EXPECT_EQ(mouse_calls(),
            (std::vector<MouseCall>{{32768, 32768, 1, 1, 0}, {32768, 32768, 1, 0, 0}}));
  display_layer_destroy(display);
  // Both displays with a hold are gone by now, so a count above 0 would mean that a destroy kept
  // one.
  EXPECT_EQ(platform_screen_saver_holds(), 0);
}

TEST(DisplayLayerX11Test, ChildNoticeAndLostServer) {
  // Held by pointer, so that the test can end the server while a display is still open.
  auto server = std::make_unique<private_xvfb>("640x480x24");
  if (!server->running()) GTEST_SKIP() << server->failure();
  if (platform_window_backend() != platform_backend::x11)
    ASSERT_TRUE(platform_window_use_backend(platform_backend::x11));
  // The parent lives on a thread of its own, as an application's window would.
  std::atomic<platform_window*> parent{nullptr};
  std::atomic<int> notices{0};
  std::atomic<bool> stop{false};
  // The window procedure is a plain function and cannot capture, but it may use a static. The
  // static points at this run's counter.
  static std::atomic<int>* notice_count;
  notice_count = &notices;
  platform_window_class parent_class{"parent", [](platform_window* w, uint32_t message,
                                                  uintptr_t wparam, intptr_t lparam) -> intptr_t {
    // Counts the notice and still passes the message on, so the parent otherwise behaves as a
    // default window.
    if (message == 32767) ++*notice_count;
    return platform_window_default_procedure(w, message, wparam, lparam);
  }, 0};
  // One thread creates the window, runs its message loop and destroys it, since a window's
  // messages go to the thread that made it. Without the loop the notice would sit in the queue
  // uncounted.
  std::thread owner([&] {
    parent = platform_window_create_with(&parent_class, platform_window_kind::top_level, nullptr,
                                         {0, 0, 400, 300}, "parent", nullptr);
    while (!stop.load()) {
      message_pump_drain(message_pump_keys::as_queued);
      platform_sleep_ms(5);
    }
    platform_window_destroy(parent.load());
  });
  while (parent.load() == nullptr) platform_sleep_ms(5);
  void* parent_handle = parent.load();
  display_layer* display = display_layer_create(200, 150, "child", 0, &parent_handle);
  ASSERT_NE(display, nullptr);
  // Waits up to 200 x 20 ms = 4 s for the first notice. The check after it asks for exactly one.
  for (int attempt = 0; attempt < 200 && notices.load() == 0; ++attempt) platform_sleep_ms(20);
  EXPECT_EQ(notices.load(), 1);
  display_layer_destroy(display);

  // A lost server ends the window thread; the destroy returns.
  display = display_layer_create(200, 150, "lost", 0, nullptr);
  ASSERT_NE(display, nullptr);
  // The parent's thread is finished first, so its window is destroyed while the server is still
  // there and just the display under test meets the loss.
  stop = true;
  owner.join();
  server.reset();
  // The check is that this call returns: a window thread still waiting for the lost server would
  // leave the test hanging here.
  display_layer_destroy(display);
}

// The picture file is written on X11 too: a windowed run counts its pictures as a headless
// one does.
TEST(DisplayLayerX11Test, PicturesReachTheFileOnX11Too) {
  private_xvfb server("640x480x24");
  if (!server.running()) GTEST_SKIP() << server.failure();
  if (platform_window_backend() != platform_backend::x11)
    ASSERT_TRUE(platform_window_use_backend(platform_backend::x11));
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string path = scratch.path() + "/display.y4m";
  display_headless_set_file(path);
  display_layer* display = display_layer_create(64, 48, "file on x11", 0, nullptr);
  ASSERT_NE(display, nullptr);
  for (uint8_t mark = 1; mark <= 3; ++mark) {
    // Past the throttle's interval, so that each show paints at once.
    platform_sleep_ms(display_paint_interval_ms + 5);
    Picture picture(64, 48, mark);
    ASSERT_EQ(display_layer_show(display, &picture.planes), 1);
    display_headless_settle();
  }
  display_layer_destroy(display);
  EXPECT_EQ(probe_y4m(path), "64,48,3");
  display_headless_set_file("");
}

// The tool's display mode: the picture on the screen, and the call-ups printed.
TEST(DisplayLayerX11Test, ShowPictureDisplayPrintsCallups) {
  private_xvfb server("1024x768x24");
  if (!server.running()) GTEST_SKIP() << server.failure();
  scratch_directory scratch;
  show_picture_input input;
  // A fatal failure inside the helper returns from the helper alone, and this wrapper makes it end
  // the test as well.
  ASSERT_NO_FATAL_FAILURE(make_show_picture_input(scratch.path(), &input));
  ChildProcess shown({input.tool, input.y4m, "--display", "352x288"});
  ASSERT_TRUE(shown.started());
  std::string line;
  // An empty line also ends the loop, so a tool that stops before it names its window fails the
  // assertion below instead of looping on.
  do {
    line = shown.read_line();  // driver console lines come first
  } while (!line.empty() && line.rfind("window 0x", 0) != 0);
  ASSERT_EQ(line.rfind("window 0x", 0), 0u) << line;
  // Skips the seven characters of "window " and leaves the 0x number that the X tools take as an
  // id.
  std::string id = line.substr(7);
  std::string info = tool_output({"xwininfo", "-display", server.display(), "-id", id});
  EXPECT_NE(info.find("Width: 352"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 288"), std::string::npos) << info;
  auto bytes = xvfb_screenshot(server.display(), id, scratch.path());
  ASSERT_EQ(bytes.size(), input.canvas_bytes.size());
  // Compares the three colour bytes of each pixel and skips the fourth. Asserting per pixel names
  // the first one that differs.
  for (size_t i = 0; i < bytes.size(); i += 4)
    ASSERT_EQ(std::memcmp(&bytes[i], &input.canvas_bytes[i], 3), 0) << "pixel " << i / 4;
  ASSERT_EQ(oracle_tool_run({"xdotool", "mousemove", "--sync", "176", "144", "click", "1"},
                            nullptr),
            0);
  // The numbers are printed in the call-up's order: x, y, left, down, double click. The press and
  // then the release arrive at the middle of the window.
  EXPECT_EQ(shown.read_line(), "mouse 32768 32768 1 1 0");
  EXPECT_EQ(shown.read_line(), "mouse 32768 32768 1 0 0");
  ASSERT_EQ(oracle_tool_run({"xdotool", "key", "Left"}, nullptr), 0);
  EXPECT_EQ(shown.read_line(), "key 26");
}

}  // namespace
