// The window system's X11 backend under a private server, with the server's own tools as the
// oracles: xdotool types, clicks and drags as a user would, xwininfo and xprop read back what
// the server and a window manager see of the windows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gfx.h"
#include "platform/window.h"
#include "tests/support/message_pump.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_xvfb.h"
#include "tests/support/scoped_window_backend.h"
#include "tests/support/x11_window_id.h"

// After the others: Xlib's macros (None, Bool, Status) would meet them otherwise.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

struct Seen {
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
};

thread_local std::vector<Seen> seen;
thread_local std::vector<std::pair<platform_window*, uintptr_t>> activations;  // WM_NCACTIVATE
// What WM_NCHITTEST answers at a window point: the top 20 rows are the caption, the last
// 4 x 4 pixels the bottom-right sizing corner, the rest the client.
intptr_t frame_hit_test(platform_window* window, intptr_t lparam) {
  platform_point p = platform_window_screen_to_client(
      window, {platform_lparam_x(lparam), platform_lparam_y(lparam)});
  platform_rect client = platform_window_client_rectangle(window);
  if (p.x >= client.right - 4 && p.y >= client.bottom - 4) return platform_ht_bottomright;
  if (p.y < 20) return platform_ht_caption;
  return platform_ht_client;
}

intptr_t x11_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                       intptr_t lparam) {
  if (message == platform_wm_nchittest) return frame_hit_test(window, lparam);
  seen.push_back({message, wparam, lparam});
  if (message == platform_wm_ncactivate) activations.push_back({window, wparam});
  return platform_window_default_procedure(window, message, wparam, lparam);
}
const platform_window_class x11_class{"x11", x11_procedure, 0};

// Runs the thread's messages until `done` holds of what was seen; the deadline only guards a
// hang.
bool pump_until(const std::function<bool(const std::vector<Seen>&)>& done) {
  return message_pump_until([&] { return done(seen); });
}

bool has(const std::vector<Seen>& all, uint32_t message, uintptr_t wparam) {
  for (const Seen& s : all)
    if (s.message == message && s.wparam == wparam) return true;
  return false;
}

std::string tool_output(const std::vector<std::string>& arguments) {
  std::string output;
  if (oracle_tool_run(arguments, &output) != 0) return "(" + arguments[0] + " failed)";
  return output;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Where the window stands among the root's children as the server stacks them, 0 the lowest;
// -1 when it is not one of them.
int stacking_place(const platform_window* window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return -1;
  Window root = None, parent = None, *children = nullptr;
  unsigned count = 0;
  int place = -1;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0)
    for (unsigned i = 0; i < count; ++i)
      if (children[i] == Window(platform_window_native_id(window))) place = int(i);
  if (children != nullptr) XFree(children);
  XCloseDisplay(display);
  return place;
}

class WindowX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.running()) GTEST_SKIP() << server.failure();
    ASSERT_TRUE(platform_window_use_backend(platform_backend::x11));
    seen.clear();
  }
  platform_window* make(platform_window_kind kind, platform_rect rectangle) {
    platform_window* window =
        platform_window_create_with(&x11_class, kind, nullptr, rectangle, "x11 input", nullptr);
    // The map's first paint, so that later waits see only what they cause.
    if (window != nullptr)
      pump_until([](const std::vector<Seen>& s) { return has(s, platform_wm_paint, 0); });
    return window;
  }
  private_xvfb server{"800x600x24"};
};

// Keys are named by the key, not by the character Shift makes them type: "#" is Shift+3,
// never End. The character still comes with WM_CHAR, right after its key.
TEST_F(WindowX11Test, KeyCodesComeFromTheUnshiftedKey) {
  platform_window* window = make(platform_window_kind::top_level, {0, 0, 200, 100});
  ASSERT_NE(window, nullptr);
  seen.clear();
  // xdotool's type takes the rest of its arguments as the text: it goes in a call of its own.
  ASSERT_EQ(oracle_tool_run({"xdotool", "windowfocus", "--sync", x11_window_id(window), "type", "#%$&("},
                            nullptr),
            0);
  ASSERT_EQ(oracle_tool_run({"xdotool", "key", "F1", "F12", "KP_Add", "KP_Subtract", "plus",
                             "minus", "equal", "alt+Return", "Escape"},
                            nullptr),
            0);
  ASSERT_TRUE(pump_until(
      [](const std::vector<Seen>& s) { return has(s, platform_wm_keydown, platform_vk_escape); }));
  // Each key with the character it typed (0: none), the modifiers left out.
  std::vector<std::pair<uint32_t, uint32_t>> typed;
  std::vector<Seen> system_keys;
  for (const Seen& s : seen) {
    bool modifier = s.wparam == platform_vk_shift || s.wparam == platform_vk_control ||
                    s.wparam == platform_vk_menu;
    if (s.message == platform_wm_keydown && !modifier) {
      EXPECT_EQ(s.lparam & (platform_key_repeat_bit | platform_key_alt_bit), 0);
      typed.push_back({uint32_t(s.wparam), 0});
    }
    if (s.message == platform_wm_char) {
      ASSERT_FALSE(typed.empty());
      typed.back().second = uint32_t(s.wparam);
    }
    if (s.message == platform_wm_syskeydown) system_keys.push_back(s);
  }
  const std::vector<std::pair<uint32_t, uint32_t>> want = {{'3', '#'},
                                                           {'5', '%'},
                                                           {'4', '$'},
                                                           {'7', '&'},
                                                           {'9', '('},
                                                           {platform_vk_f1, 0},
                                                           {platform_vk_f12, 0},
                                                           {platform_vk_add, '+'},
                                                           {platform_vk_subtract, '-'},
                                                           {platform_vk_oem_plus, '+'},
                                                           {platform_vk_oem_minus, '-'},
                                                           {platform_vk_oem_plus, '='},
                                                           {platform_vk_escape, 0x1B}};
  EXPECT_EQ(typed, want);
  // Alt+Return: the Alt key and Return, both system keys typing nothing, Return with the Alt
  // bit.
  ASSERT_EQ(system_keys.size(), 2u);
  EXPECT_EQ(system_keys[0].wparam, platform_vk_menu);
  EXPECT_EQ(system_keys[1].wparam, platform_vk_return);
  EXPECT_NE(system_keys[1].lparam & platform_key_alt_bit, 0);
  platform_window_destroy(window);
}

// A key held down repeats by the server's auto-repeat: every press after the first carries
// the repeat bit.
TEST_F(WindowX11Test, HeldKeyRepeatsWithTheRepeatBit) {
  platform_window* window = make(platform_window_kind::top_level, {0, 0, 200, 100});
  ASSERT_NE(window, nullptr);
  seen.clear();
  ASSERT_EQ(
      oracle_tool_run({"xdotool", "windowfocus", "--sync", x11_window_id(window), "keydown", "a"}, nullptr),
      0);
  auto presses = [](const std::vector<Seen>& s) {
    size_t count = 0;
    for (const Seen& m : s) count += m.message == platform_wm_keydown && m.wparam == 'A';
    return count;
  };
  // Three presses: the first and two repeats.
  bool repeated = pump_until([&](const std::vector<Seen>& s) { return presses(s) >= 3; });
  ASSERT_EQ(oracle_tool_run({"xdotool", "keyup", "a", "key", "b"}, nullptr), 0);
  ASSERT_TRUE(repeated);
  ASSERT_TRUE(
      pump_until([](const std::vector<Seen>& s) { return has(s, platform_wm_keydown, 'B'); }));
  std::vector<intptr_t> bits;
  for (const Seen& s : seen)
    if (s.message == platform_wm_keydown) bits.push_back(s.lparam & platform_key_repeat_bit);
  ASSERT_GE(bits.size(), 4u);
  EXPECT_EQ(bits.front(), 0);
  for (size_t i = 1; i + 1 < bits.size(); ++i) EXPECT_EQ(bits[i], platform_key_repeat_bit) << i;
  // After the release a new press is a first press again.
  EXPECT_EQ(bits.back(), 0);
  platform_window_destroy(window);
}

// The focus moving between windows: WM_NCACTIVATE 1 to the one that gains it, 0 to the one
// that loses it.
TEST_F(WindowX11Test, FocusChangesActivate) {
  platform_window* first = make(platform_window_kind::popup, {0, 0, 100, 100});
  platform_window* second = make(platform_window_kind::popup, {200, 0, 300, 100});
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  seen.clear();
  ASSERT_EQ(oracle_tool_run({"xdotool", "windowfocus", "--sync", x11_window_id(first)}, nullptr), 0);
  ASSERT_TRUE(
      pump_until([](const std::vector<Seen>& s) { return has(s, platform_wm_ncactivate, 1); }));
  ASSERT_EQ(activations.back(), std::make_pair(first, uintptr_t{1}));
  seen.clear();
  activations.clear();
  ASSERT_EQ(oracle_tool_run({"xdotool", "windowfocus", "--sync", x11_window_id(second)}, nullptr), 0);
  ASSERT_TRUE(pump_until([](const std::vector<Seen>& s) {
    return has(s, platform_wm_ncactivate, 0) && has(s, platform_wm_ncactivate, 1);
  }));
  // The first loses the focus before the second gains it, once each.
  const std::vector<std::pair<platform_window*, uintptr_t>> want = {{first, 0}, {second, 1}};
  EXPECT_EQ(activations, want);
  platform_window_destroy(second);
  platform_window_destroy(first);
}

TEST_F(WindowX11Test, WindowKindsAndStatesAsTheServerSeesThem) {
  platform_window* top = make(platform_window_kind::top_level, {10, 10, 110, 60});
  platform_window* popup = make(platform_window_kind::popup, {120, 10, 220, 60});
  platform_window* menu = make(platform_window_kind::popup_unmanaged, {230, 10, 330, 60});
  ASSERT_NE(top, nullptr);
  ASSERT_NE(popup, nullptr);
  ASSERT_NE(menu, nullptr);
  // Exposed windows are erased before they are painted.
  seen.clear();
  platform_window* fresh = make(platform_window_kind::popup, {10, 100, 60, 150});
  ASSERT_NE(fresh, nullptr);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].message, platform_wm_erasebkgnd);
  EXPECT_EQ(seen.back().message, platform_wm_paint);
  platform_window_destroy(fresh);

  EXPECT_TRUE(
      contains(tool_output({"xwininfo", "-id", x11_window_id(top)}), "Override Redirect State: no"));
  EXPECT_TRUE(
      contains(tool_output({"xwininfo", "-id", x11_window_id(popup)}), "Override Redirect State: no"));
  EXPECT_TRUE(
      contains(tool_output({"xwininfo", "-id", x11_window_id(menu)}), "Override Redirect State: yes"));
  // The popup asks for no decorations (flags 2: decorations given; decorations 0).
  std::string motif = tool_output({"xprop", "-id", x11_window_id(popup), "_MOTIF_WM_HINTS"});
  EXPECT_TRUE(contains(motif, "= 0x2, 0x0, 0x0, 0x0, 0x0")) << motif;
  EXPECT_FALSE(contains(tool_output({"xprop", "-id", x11_window_id(top), "_MOTIF_WM_HINTS"}), "= 0x"));
  EXPECT_TRUE(
      contains(tool_output({"xprop", "-id", x11_window_id(popup), "WM_PROTOCOLS"}), "WM_DELETE_WINDOW"));
  EXPECT_FALSE(
      contains(tool_output({"xprop", "-id", x11_window_id(menu), "WM_PROTOCOLS"}), "WM_DELETE_WINDOW"));
  // A window manager is told that a framed window takes keys, whose program and which process
  // it is (a new window's focus and a task list's entry depend on them); a menu is not its.
  const std::string described = tool_output({"xprop", "-id", x11_window_id(popup), "WM_HINTS",
                                             "WM_CLASS", "_NET_WM_PID"});
  EXPECT_TRUE(contains(described, "Client accepts input or input focus: True")) << described;
  EXPECT_TRUE(contains(described, "WM_CLASS(STRING) = \"" +
                                      std::string(program_invocation_short_name) + "\""))
      << described;
  EXPECT_TRUE(contains(described, "_NET_WM_PID(CARDINAL) = " + std::to_string(getpid())))
      << described;
  EXPECT_TRUE(contains(tool_output({"xprop", "-id", x11_window_id(menu), "WM_CLASS"}),
                       "not found"));

  // With no window manager running, minimising lowers the window beneath the others, still
  // on the screen (nothing would map it again): below the top-level window made before it.
  ASSERT_GT(stacking_place(popup), stacking_place(top));
  platform_window_show(popup, platform_show::minimise);
  EXPECT_TRUE(contains(tool_output({"xwininfo", "-id", x11_window_id(popup)}), "Map State: IsViewable"));
  EXPECT_LT(stacking_place(popup), stacking_place(top));
  // A click on what shows of it raises it again.
  ASSERT_EQ(oracle_tool_run({"xdotool", "mousemove", "--sync", "170", "35", "click", "1"}, nullptr),
            0);
  EXPECT_TRUE(message_pump_until([&] { return stacking_place(popup) > stacking_place(top); }));
  EXPECT_FALSE(platform_window_minimised(popup));
  platform_window_show(popup, platform_show::restore);
  EXPECT_TRUE(contains(tool_output({"xwininfo", "-id", x11_window_id(popup)}), "Map State: IsViewable"));
  platform_window_show(menu, platform_show::hide);
  EXPECT_TRUE(contains(tool_output({"xwininfo", "-id", x11_window_id(menu)}), "Map State: IsUnMapped"));
  platform_window_show(menu, platform_show::show);
  EXPECT_TRUE(contains(tool_output({"xwininfo", "-id", x11_window_id(menu)}), "Map State: IsViewable"));
  // Maximised: the whole screen; restored: where it was.
  platform_window_show(popup, platform_show::maximise);
  std::string info = tool_output({"xwininfo", "-id", x11_window_id(popup)});
  EXPECT_TRUE(contains(info, "Width: 800")) << info;
  EXPECT_TRUE(contains(info, "Height: 600")) << info;
  platform_window_show(popup, platform_show::restore);
  info = tool_output({"xwininfo", "-id", x11_window_id(popup)});
  EXPECT_TRUE(contains(info, "Absolute upper-left X:  120")) << info;
  EXPECT_TRUE(contains(info, "Width: 100")) << info;

  platform_window_set_topmost(popup, true);
  EXPECT_TRUE(contains(tool_output({"xprop", "-id", x11_window_id(popup), "_NET_WM_STATE"}),
                       "_NET_WM_STATE_ABOVE"));
  platform_window_set_topmost(popup, false);
  EXPECT_FALSE(contains(tool_output({"xprop", "-id", x11_window_id(popup), "_NET_WM_STATE"}),
                        "_NET_WM_STATE_ABOVE"));

  // The icon: width, height, then straight ARGB (a premultiplied half-alpha pixel doubles).
  const uint32_t icon[2] = {0x80402010, 0xFF0000FF};
  ASSERT_TRUE(platform_window_set_icon(popup, icon, 2, 1));
  std::string icon_text =
      tool_output({"xprop", "-id", x11_window_id(popup), "-f", "_NET_WM_ICON", "32x", "_NET_WM_ICON"});
  EXPECT_TRUE(contains(icon_text, "0x2, 0x1, 0x80804020, 0xff0000ff")) << icon_text;

  // The sizing hints a window manager keeps to: the frame as the base, the picture's aspect.
  platform_window_set_size_hints(popup, {336, 296, 16, 116, 4, 3});
  std::string hints = tool_output({"xprop", "-id", x11_window_id(popup), "WM_NORMAL_HINTS"});
  EXPECT_TRUE(contains(hints, "program specified minimum size: 336 by 296")) << hints;
  EXPECT_TRUE(contains(hints, "program specified base size: 16 by 116")) << hints;
  EXPECT_TRUE(contains(hints, "program specified minimum aspect ratio: 4/3")) << hints;
  EXPECT_TRUE(contains(hints, "program specified maximum aspect ratio: 4/3")) << hints;
  platform_window_destroy(menu);
  platform_window_destroy(popup);
  platform_window_destroy(top);
}

TEST_F(WindowX11Test, WorkAreaFollowsTheWindowManagersProperty) {
  platform_window* window = make(platform_window_kind::popup, {0, 0, 100, 100});
  ASSERT_NE(window, nullptr);
  platform_rect area = platform_window_work_area();
  EXPECT_EQ(area.right, 800);
  EXPECT_EQ(area.bottom, 600);
  seen.clear();
  // Two desktops, the second current: its area counts.
  ASSERT_EQ(oracle_tool_run({"xprop", "-root", "-f", "_NET_CURRENT_DESKTOP", "32c", "-set",
                             "_NET_CURRENT_DESKTOP", "1"},
                            nullptr),
            0);
  ASSERT_EQ(oracle_tool_run({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set",
                             "_NET_WORKAREA", "0, 0, 800, 600, 0, 24, 760, 576"},
                            nullptr),
            0);
  ASSERT_TRUE(pump_until([](const std::vector<Seen>& s) {
    return has(s, platform_wm_settingchange, platform_spi_setworkarea);
  }));
  area = platform_window_work_area();
  EXPECT_EQ(area.left, 0);
  EXPECT_EQ(area.top, 24);
  EXPECT_EQ(area.right, 760);
  EXPECT_EQ(area.bottom, 600);
  platform_window_destroy(window);
}

// Before its first window the process asks the screen's size and the work area, each on a
// connection of the moment. An X server resets itself (its root's properties gone, new
// connections kept waiting) whenever its last client leaves, and without a window manager
// the process may be its only client: neither the backend's choice nor its queries may leave
// the server clientless. A mark put on the root between two queries is still there after
// them, on a first server and on a second started under the same name once the first is gone.
TEST(WindowX11Server, QueriesBeforeAnyWindowLeaveTheServerAsItWas) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    private_xvfb server("800x600x24", /*resets_when_idle=*/true);
    if (!server.running()) GTEST_SKIP() << server.failure();
    ScopedWindowBackend backend(platform_backend::x11);
    ASSERT_TRUE(backend.chosen());
    platform_monitor monitor{};
    ASSERT_EQ(platform_monitors(&monitor, 1), 1);
    ASSERT_EQ(oracle_tool_run({"xprop", "-root", "-f", "TB_MARK", "32c", "-set", "TB_MARK", "7"},
                              nullptr),
              0);
    const platform_rect area = platform_window_work_area();
    EXPECT_EQ(area.right - area.left, 800);
    ASSERT_EQ(platform_monitors(&monitor, 1), 1);
    EXPECT_EQ(monitor.rectangle.right, 800);
    EXPECT_EQ(monitor.rectangle.bottom, 600);
    const std::string mark = tool_output({"xprop", "-root", "TB_MARK"});
    EXPECT_TRUE(contains(mark, "TB_MARK(CARDINAL) = 7")) << mark;
  }
}

// A size the window did not make itself (here another program's, as a window manager's or a
// corner drag's would be) reaches the X image too: the whole canvas at the new size is put on
// the screen, and what xwd reads back is it, up to the far corner.
TEST_F(WindowX11Test, AGrowthFromOutsideReachesTheImage) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  for (platform_window_kind kind : {platform_window_kind::top_level, platform_window_kind::popup}) {
    SCOPED_TRACE(int(kind));
    platform_window* window = make(kind, {20, 20, 220, 170});
    ASSERT_NE(window, nullptr);
    seen.clear();
    ASSERT_EQ(oracle_tool_run({"xdotool", "windowsize", "--sync", x11_window_id(window), "500",
                               "420"},
                              nullptr),
              0);
    ASSERT_TRUE(pump_until([&](const std::vector<Seen>&) {
      platform_rect c = platform_window_client_rectangle(window);
      return c.right == 500 && c.bottom == 420;
    }));
    platform_rect client = platform_window_client_rectangle(window);
    platform_dc* dc = platform_window_get_dc(window);
    platform_gfx_fill_rectangle(dc, client, {0x00C08040});
    platform_gfx_fill_rectangle(dc, {480, 400, 500, 420}, {0x000080FF});
    platform_dc_release(dc);
    EXPECT_TRUE(platform_window_present(window));
    EXPECT_TRUE(platform_window_alive(window));
    std::vector<uint8_t> shot = xvfb_screenshot(server.display(), x11_window_id(window),
                                                scratch.path());
    ASSERT_EQ(shot.size(), size_t(500) * 420 * 4);
    auto pixel = [&](int32_t x, int32_t y) {
      const uint8_t* p = &shot[(size_t(y) * 500 + size_t(x)) * 4];
      return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    };
    EXPECT_EQ(pixel(10, 10), 0xC08040u);
    EXPECT_EQ(pixel(300, 300), 0xC08040u);  // beyond the first size
    EXPECT_EQ(pixel(499, 419), 0x0080FFu);  // the far corner
    platform_window_destroy(window);
  }
}

// The region shapes the window on the server and rules where the pointer hits it.
TEST_F(WindowX11Test, RegionShapesTheWindowAndItsHits) {
  platform_window* window = make(platform_window_kind::popup, {100, 100, 200, 180});
  ASSERT_NE(window, nullptr);
  // A band along the top and a narrower block below it: 80 x 70 at (10, 0) overall.
  const platform_rect region[] = {{10, 0, 90, 20}, {20, 20, 80, 70}};
  ASSERT_TRUE(platform_window_set_region(window, region, 2));
  std::string shape = tool_output({"xwininfo", "-shape", "-id", x11_window_id(window)});
  EXPECT_TRUE(contains(shape, "Window shape extents:  80x70+10+0")) << shape;
  // A click beside the lower block (outside the region) reaches nobody here; one inside does.
  seen.clear();
  ASSERT_EQ(oracle_tool_run({"xdotool", "mousemove", "--sync", "105", "150", "click", "1",
                             "mousemove", "--sync", "150", "150", "click", "1"},
                            nullptr),
            0);
  ASSERT_TRUE(
      pump_until([](const std::vector<Seen>& s) { return has(s, platform_wm_lbuttonup, 0); }));
  for (const Seen& s : seen)
    if (s.message == platform_wm_lbuttondown || s.message == platform_wm_lbuttonup)
      EXPECT_EQ(s.lparam, platform_make_lparam(50, 50));
  ASSERT_TRUE(platform_window_set_region(window, nullptr, 0));
  shape = tool_output({"xwininfo", "-shape", "-id", x11_window_id(window)});
  EXPECT_TRUE(contains(shape, "No window shape defined")) << shape;
  platform_window_destroy(window);
}

// With no window manager to hand them to, caption and border drags are the window system's own.
TEST_F(WindowX11Test, CaptionAndBorderDragsWithoutAWindowManager) {
  platform_window* window = make(platform_window_kind::popup, {50, 40, 350, 240});
  ASSERT_NE(window, nullptr);
  seen.clear();
  // A press in the caption, a move of 30 right and 20 down, the release; then the pointer
  // leaves the window.
  ASSERT_EQ(
      oracle_tool_run({"xdotool", "mousemove", "--sync", "150", "50", "mousedown", "1", "mousemove",
                       "--sync", "180", "70", "mouseup", "1", "mousemove", "--sync", "700", "500"},
                      nullptr),
      0);
  ASSERT_TRUE(
      pump_until([](const std::vector<Seen>& s) { return has(s, platform_wm_ncmouseleave, 0); }));
  EXPECT_TRUE(has(seen, platform_wm_nclbuttondown, platform_ht_caption));
  std::string info = tool_output({"xwininfo", "-id", x11_window_id(window)});
  EXPECT_TRUE(contains(info, "Absolute upper-left X:  80")) << info;
  EXPECT_TRUE(contains(info, "Absolute upper-left Y:  60")) << info;
  EXPECT_TRUE(contains(info, "Width: 300")) << info;
  // The bottom-right corner (the window now spans 80-379 and 60-259): 40 wider, 30 taller.
  seen.clear();
  ASSERT_EQ(oracle_tool_run(
                {"xdotool", "mousemove", "--sync", "378", "258", "mousedown", "1", "mousemove",
                 "--sync", "418", "288", "mouseup", "1", "mousemove", "--sync", "700", "500"},
                nullptr),
            0);
  ASSERT_TRUE(
      pump_until([](const std::vector<Seen>& s) { return has(s, platform_wm_ncmouseleave, 0); }));
  EXPECT_TRUE(has(seen, platform_wm_sizing, platform_wmsz_bottomright));
  // Over the corner the default procedure showed the diagonal sizing arrows.
  EXPECT_EQ(platform_window_cursor(window), platform_cursor::size_nwse);
  EXPECT_TRUE(platform_window_alive(window));
  info = tool_output({"xwininfo", "-id", x11_window_id(window)});
  EXPECT_TRUE(contains(info, "Width: 340")) << info;
  EXPECT_TRUE(contains(info, "Height: 230")) << info;
  EXPECT_TRUE(contains(info, "Absolute upper-left X:  80")) << info;
  // A click in the client area: the client message at the client point.
  seen.clear();
  ASSERT_EQ(oracle_tool_run({"xdotool", "mousemove", "--sync", "100", "160", "click", "3",
                             "mousemove", "--sync", "700", "500"},
                            nullptr),
            0);
  ASSERT_TRUE(
      pump_until([](const std::vector<Seen>& s) { return has(s, platform_wm_mouseleave, 0); }));
  bool clicked = false;
  for (const Seen& s : seen)
    if (s.message == platform_wm_rbuttonup) {
      clicked = true;
      EXPECT_EQ(s.lparam, platform_make_lparam(20, 100));
    }
  EXPECT_TRUE(clicked);
  EXPECT_EQ(platform_window_cursor(window), platform_cursor::arrow);
  platform_window_destroy(window);
}

}  // namespace

namespace {

// A window of a class made hidden is made unmapped on the server, and a click where it stands
// goes to its parent (at the parent's point); shown, it is mapped and takes the click itself
// (at its own point).
TEST_F(WindowX11Test, AHiddenClassWaitsUnmappedForItsShow) {
  platform_window* parent = make(platform_window_kind::top_level, {0, 0, 300, 200});
  ASSERT_NE(parent, nullptr);
  static const platform_window_class hidden_class{"hidden child", x11_procedure,
                                                  platform_class_hidden};
  platform_window* child = platform_window_create_with(
      &hidden_class, platform_window_kind::child, parent, {20, 20, 120, 120}, "child", nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_FALSE(platform_window_visible(child));
  std::string info = tool_output({"xwininfo", "-id", x11_window_id(child)});
  EXPECT_TRUE(contains(info, "Map State: IsUnMapped")) << info;
  struct Step {
    bool show;
    platform_point screen;  // of the click (a new point each time: --sync waits for a move)
    platform_point client;  // where it lands: the parent's point, or the child's
  };
  for (const Step step : {Step{false, {50, 50}, {50, 50}}, Step{true, {60, 60}, {40, 40}}}) {
    if (step.show) platform_window_show(child, platform_show::show);
    seen.clear();
    ASSERT_EQ(oracle_tool_run({"xdotool", "mousemove", "--sync", std::to_string(step.screen.x),
                               std::to_string(step.screen.y), "click", "1"},
                              nullptr),
              0);
    ASSERT_TRUE(
        pump_until([](const std::vector<Seen>& s) { return has(s, platform_wm_lbuttonup, 0); }));
    for (const Seen& s : seen)
      if (s.message == platform_wm_lbuttonup)
        EXPECT_EQ(s.lparam, platform_make_lparam(step.client.x, step.client.y)) << step.show;
  }
  info = tool_output({"xwininfo", "-id", x11_window_id(child)});
  EXPECT_TRUE(contains(info, "Map State: IsViewable")) << info;
  platform_window_destroy(child);
  platform_window_destroy(parent);
}

platform_point measure_menu_item(void*, const platform_menu_item*) {
  return {100, 20};
}

// A pop-up menu on the server: an override-redirect window holding the pointer; a click on an
// item is posted to the owner as WM_COMMAND.
TEST_F(WindowX11Test, MenuClickPostsTheCommand) {
  platform_window* owner = make(platform_window_kind::popup, {0, 0, 300, 200});
  ASSERT_NE(owner, nullptr);
  platform_menu* menu = platform_menu_create();
  ASSERT_TRUE(platform_menu_append(menu, 0, 3, "Mute outgoing audio"));
  ASSERT_TRUE(platform_menu_append(menu, 0, 1, "Full screen"));
  const platform_menu_painter painter{measure_menu_item, nullptr, nullptr};
  std::string shown_info;
  int clicked = -1;
  std::thread user([&] {
    platform_window* shown = nullptr;
    while ((shown = platform_menu_window(menu)) == nullptr) std::this_thread::yield();
    shown_info = tool_output({"xwininfo", "-id", x11_window_id(shown)});
    // The second item: 20 to 39 below the menu's top at 100.
    clicked =
        oracle_tool_run({"xdotool", "mousemove", "--sync", "150", "130", "click", "1"}, nullptr);
  });
  uint32_t picked = platform_menu_track(menu, owner, {100, 100}, &painter);
  user.join();
  EXPECT_EQ(clicked, 0);
  EXPECT_EQ(picked, 1u);
  EXPECT_TRUE(contains(shown_info, "Override Redirect State: yes")) << shown_info;
  EXPECT_TRUE(contains(shown_info, "Absolute upper-left X:  100")) << shown_info;
  EXPECT_TRUE(contains(shown_info, "Height: 40")) << shown_info;
  seen.clear();
  ASSERT_TRUE(
      pump_until([](const std::vector<Seen>& s) { return has(s, platform_wm_command, 1); }));
  platform_menu_destroy(menu);
  platform_window_destroy(owner);
}

// --- With a window manager ---

// A stand-in window manager on a connection of the test's own: it announces what it offers
// (_NET_SUPPORTING_WM_CHECK, _NET_SUPPORTED, the WM_S0 selection) and takes the root's
// substructure redirection, so that the requests applications send it arrive here as
// ClientMessage events, which the tests read as EWMH and ICCCM spell them.
class StandInWindowManager {
 public:
  explicit StandInWindowManager(const std::vector<const char*>& offered) {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    Window root = DefaultRootWindow(display_);
    check_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    XChangeProperty(display_, root, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&check_), 1);
    std::vector<Atom> atoms;
    for (const char* name : offered) atoms.push_back(atom(name));
    XChangeProperty(display_, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(atoms.data()), int(atoms.size()));
    XSetSelectionOwner(display_, atom("WM_S0"), check_, CurrentTime);
    XSelectInput(display_, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~StandInWindowManager() {
    if (display_ == nullptr) return;
    Window root = DefaultRootWindow(display_);
    XDeleteProperty(display_, root, atom("_NET_SUPPORTING_WM_CHECK"));
    XDeleteProperty(display_, root, atom("_NET_SUPPORTED"));
    XCloseDisplay(display_);
  }
  bool running() const { return display_ != nullptr; }
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // Whether a request of `type` has come so far (the server synchronised first: whatever an
  // application sent before has arrived); the rest read is dropped.
  bool any_request(const char* type) {
    Atom wanted = atom(type);
    XSync(display_, False);
    bool found = false;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      found = found || (event.type == ClientMessage && event.xclient.message_type == wanted);
    }
    return found;
  }

  // The next request of `type`, running the test thread's messages meanwhile (the requests
  // come from its windows' procedures); false when none came before the hang guard.
  bool next_request(const char* type, XClientMessageEvent* request) {
    Atom wanted = atom(type);
    return message_pump_until([&] {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ClientMessage && event.xclient.message_type == wanted) {
          *request = event.xclient;
          return true;
        }
      }
      return false;
    });
  }

 private:
  Display* display_ = nullptr;
  Window check_ = None;
};

TEST_F(WindowX11Test, RequestsGoToAWindowManagerThatOffersThem) {
  // Made before the stand-in takes the redirection (it maps nothing itself).
  platform_window* window = make(platform_window_kind::popup, {100, 100, 400, 300});
  ASSERT_NE(window, nullptr);
  StandInWindowManager manager(
      {"_NET_WM_MOVERESIZE", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_FULLSCREEN"});
  ASSERT_TRUE(manager.running());
  auto id = static_cast<Window>(platform_window_native_id(window));
  XClientMessageEvent request{};

  platform_window_set_topmost(window, true);
  ASSERT_TRUE(manager.next_request("_NET_WM_STATE", &request));
  EXPECT_EQ(request.window, id);
  EXPECT_EQ(request.data.l[0], 1);  // add
  EXPECT_EQ(Atom(request.data.l[1]), manager.atom("_NET_WM_STATE_ABOVE"));

  // Minimising asks it to iconify (ICCCM's WM_CHANGE_STATE, IconicState) and leaves the
  // window to it: still mapped here.
  platform_window_show(window, platform_show::minimise);
  ASSERT_TRUE(manager.next_request("WM_CHANGE_STATE", &request));
  EXPECT_EQ(request.window, id);
  EXPECT_EQ(request.data.l[0], IconicState);
  EXPECT_TRUE(contains(tool_output({"xwininfo", "-id", x11_window_id(window)}), "Map State: IsViewable"));
  platform_window_show(window, platform_show::restore);

  platform_window_show(window, platform_show::maximise);
  ASSERT_TRUE(manager.next_request("_NET_WM_STATE", &request));
  EXPECT_EQ(request.data.l[0], 1);
  EXPECT_EQ(Atom(request.data.l[1]), manager.atom("_NET_WM_STATE_FULLSCREEN"));
  platform_window_show(window, platform_show::restore);
  ASSERT_TRUE(manager.next_request("_NET_WM_STATE", &request));
  EXPECT_EQ(request.data.l[0], 0);  // remove

  // A press in the caption (the window's top 20 rows) hands the move to the manager: the
  // press's root point, direction 8 (move), button 1, from an application.
  ASSERT_EQ(
      oracle_tool_run({"xdotool", "mousemove", "--sync", "150", "110", "mousedown", "1"}, nullptr),
      0);
  ASSERT_TRUE(manager.next_request("_NET_WM_MOVERESIZE", &request));
  EXPECT_EQ(request.window, id);
  EXPECT_EQ(request.data.l[0], 150);
  EXPECT_EQ(request.data.l[1], 110);
  EXPECT_EQ(request.data.l[2], 8);
  EXPECT_EQ(request.data.l[3], 1);
  EXPECT_EQ(request.data.l[4], 1);
  // The stand-in never takes the pointer, so the release still comes here: the move is
  // cancelled (direction 11), or a real manager would go on moving with the button up.
  ASSERT_EQ(oracle_tool_run({"xdotool", "mouseup", "1"}, nullptr), 0);
  ASSERT_TRUE(manager.next_request("_NET_WM_MOVERESIZE", &request));
  EXPECT_EQ(request.window, id);
  EXPECT_EQ(request.data.l[2], 11);
  EXPECT_EQ(request.data.l[3], 1);
  // The bottom-right corner: direction 4.
  ASSERT_EQ(
      oracle_tool_run({"xdotool", "mousemove", "--sync", "398", "298", "mousedown", "1"}, nullptr),
      0);
  ASSERT_TRUE(manager.next_request("_NET_WM_MOVERESIZE", &request));
  EXPECT_EQ(request.data.l[2], 4);
  ASSERT_EQ(oracle_tool_run({"xdotool", "mouseup", "1"}, nullptr), 0);
  platform_window_destroy(window);
}

// A quick click on the caption: the press and the release reach the window's thread in one
// batch (xdotool has clicked and gone before the thread reads its events). It is a click: the
// manager is never asked to move the window (it would start the move with the button already
// up, and the window would follow the pointer), and the pointer moving on leaves the window
// where it was.
TEST_F(WindowX11Test, AClickInOneBatchIsNeverAMoveRequest) {
  platform_window* window = make(platform_window_kind::popup, {100, 100, 400, 300});
  ASSERT_NE(window, nullptr);
  StandInWindowManager manager({"_NET_WM_MOVERESIZE"});
  ASSERT_TRUE(manager.running());
  for (int click = 0; click < 3; ++click) {
    SCOPED_TRACE(click);
    seen.clear();
    // A new point each time: --sync waits for the pointer to get there.
    ASSERT_EQ(oracle_tool_run({"xdotool", "mousemove", "--sync", std::to_string(150 + 10 * click),
                               "110", "click", "1"},
                              nullptr),
              0);
    ASSERT_TRUE(pump_until([](const std::vector<Seen>& s) {
      return has(s, platform_wm_nclbuttondown, platform_ht_caption) ||
             has(s, platform_wm_nclbuttondblclk, platform_ht_caption);
    }));
    EXPECT_FALSE(manager.any_request("_NET_WM_MOVERESIZE"));
    // The pointer goes on into the client area; the window follows it no more.
    ASSERT_EQ(oracle_tool_run({"xdotool", "mousemove", "--sync", "250", "250"}, nullptr), 0);
    ASSERT_TRUE(
        pump_until([](const std::vector<Seen>& s) { return has(s, platform_wm_mousemove, 0); }));
  }
  EXPECT_EQ(platform_window_rectangle(window).left, 100);
  EXPECT_EQ(platform_window_rectangle(window).top, 100);
  platform_window_destroy(window);
}

}  // namespace
