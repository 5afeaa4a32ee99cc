// client/ui/main_window_internal.h: what the main window's parts share: its state, the
// full-screen switch, the commands of its menu and buttons, and the help. Private to
// main_window*.cpp and their tests.
// Threads: the main thread, except call_up, which senders on other threads read.
#pragma once
#include <atomic>
#include <cstdint>

#include "client/ui/main_window_layout.h"

struct platform_menu;
struct platform_bitmap;

struct main_window_state {
  platform_window* window = nullptr;
  main_window_metrics metrics{};
  std::atomic<bool> call_up{false};
  bool full_screen = false;
  bool always_on_top = false;
  bool window_active = true;
  bool audio_muted = false, video_muted = false;
  bool sharing = false;  // the desktop is being sent: the window is hidden meanwhile
  platform_menu* menu = nullptr;
  int32_t video_rx_width = 0, video_rx_height = 0;  // from CM_VIDEO_RX_SIZE
  // What the last layout computed: the frame region (window less video area) for painting,
  // the video area, and the full-screen picture with its bars.
  main_window_region frame_region{};
  platform_rect video_area{};
  main_window_fit fit{};
  platform_rect display_rect{};  // what the display was last given
  // The look: the logo (both states stacked), the frame picture kept between paints, and the
  // tooltip window of the button groups.
  platform_bitmap* logo = nullptr;
  platform_bitmap* picture = nullptr;
  platform_dc* picture_dc = nullptr;
  platform_window* tooltip = nullptr;
  // The window region is applied again only for a new size or a change of full screen
  // (a move brings a layout too).
  platform_point region_size{};
  bool region_full_screen = false;
};

main_window_state& main_window_state_get();

// Maximises or restores the window while the call is up, and checks menu item 1.
void main_window_toggle_full_screen();
// WM_COMMAND of the menu and the bottom-left buttons (commands 1 to 11 and 16).
void main_window_run_command(platform_window* window, uint32_t command);
// The three image-button groups; a released item acts: bottom-left items 0-5 run commands 1,
// 6, 7, 5, 4 and 3 (only once the login window is gone), the bottom-right item 0 is Help, the
// top-right item 0 closes the window and item 1 minimises it. -1 (released outside) does
// nothing.
enum class main_window_group : uint8_t { bottom_left, bottom_right, top_right };
void main_window_on_button(platform_window* window, main_window_group group, int32_t item);
// The button groups (main_window_buttons.cpp): made at creation (the top-right group's
// height, the button band's, is returned) and released at destruction. The top-right group
// follows the pointer through the window's hit-testing (its item under the point, or -1) and
// its non-client press and release; the bottom groups follow the client mouse.
int32_t main_window_buttons_create(platform_window* window);
// The icon window managers show (PNG 114); without the picture the window has none.
void main_window_set_icon(platform_window* window);
void main_window_buttons_destroy();
int32_t main_window_top_right_hover(platform_window* window, int32_t x, int32_t y);
void main_window_top_right_press(platform_window* window);
void main_window_top_right_release(platform_window* window);
enum class main_window_mouse : uint8_t { move, press, release, leave };
void main_window_buttons_mouse(platform_window* window, main_window_mouse event, int32_t x,
                               int32_t y);
void main_window_buttons_mute_images(bool audio_muted, bool video_muted);
struct image_control_tooltip;
const image_control_tooltip& main_window_buttons_tooltip();
// Draws the groups into `dc` (a surface of the window's size): the call's buttons only when
// asked.
void main_window_buttons_draw(platform_dc* dc, bool with_bottom_left);
// The hot button's rectangle in window coordinates (the first group with one); false when no
// button is hot.
bool main_window_buttons_hot_rectangle(platform_rect* rectangle);
// Where the groups' tooltip goes: called on every change of its text or visibility.
void main_window_buttons_on_tooltip(void (*changed)(void* context,
                                                    const image_control_tooltip* tooltip),
                                    void* context);
// The pop-up menu: made once (items in their order with their texts), checks kept current.
platform_menu* main_window_menu_build();
void main_window_menu_check(uint32_t command, bool checked);
// Opens the menu at a screen point and runs it (modal); the pick comes as WM_COMMAND.
void main_window_menu_open(platform_window* window, platform_point screen);
void main_window_menu_destroy();
// How the menu is drawn: items as high as the default font's line and 8 more (at least 20),
// on the frame's light grey, the hot item in the outline's grey with white ink, a tick left
// of a checked item's text, a separator as a line; the whole menu inside a 1-pixel border
// of the window outline's grey, so that its light grey stands apart from the frame's below.
constexpr uint32_t main_window_menu_colour = 0xE0E0E0;
constexpr int32_t main_window_menu_border = 1;
constexpr uint32_t main_window_menu_border_colour = 0x7E7E7E;
constexpr uint32_t main_window_menu_hot_colour = 0x7E7E7E;
constexpr uint32_t main_window_menu_ink = 0x000000;
constexpr uint32_t main_window_menu_hot_ink = 0xFFFFFF;
constexpr uint32_t main_window_menu_line_colour = 0x9A9A9A;
struct platform_menu_painter;
extern const platform_menu_painter main_window_menu_painter;
// The window's keys: WM_KEYDOWN, WM_CHAR and WM_SYSKEYDOWN.
void main_window_on_key_down(platform_window* window, uint32_t key, intptr_t lparam);
void main_window_on_char(platform_window* window, uint32_t character, intptr_t lparam);
void main_window_on_sys_key_down(uint32_t key, intptr_t lparam);
// The groups' tooltip window (main_window_tooltip.cpp): an unmanaged popup made hidden at
// creation, following the groups' tooltip (shown beside the hot button with its text, hidden
// when the tooltip is), destroyed with the window. Null (and "Unable to create tooltips")
// when it cannot be made.
platform_window* main_window_tooltip_create(platform_window* owner);
void main_window_tooltip_destroy();
platform_window* main_window_tooltip_window();
// Its look: a pale box with a black outline and the text, `width` x `height`.
void main_window_tooltip_paint(platform_dc* dc, int32_t width, int32_t height, const char* text);
// Its place for a hot button `hot` (screen coordinates): below it, above when it would leave
// the work area's bottom, pushed inside the work area's left, right and top.
platform_rect main_window_tooltip_place(platform_rect hot, platform_point size,
                                        platform_rect work_area);
// The frame picture of the window as it stands (its size, layout, focus, logo, title, login
// window and buttons) painted into `dc`, a surface of the window's size: what WM_PAINT
// blits through the frame region.
void main_window_paint_to(platform_window* window, platform_dc* dc);
