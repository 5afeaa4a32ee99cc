// platform/window.h: the product's window system: windows (top-level, child, full-screen
// popup) with geometry, client rectangles and point mapping; a 32-bit backing canvas per
// window (pixels 0x00RRGGBB, rows top-down) drawn through device contexts, and a present
// step that puts the dirty part of the canvas on the screen. Display devices and monitors
// are plain data. Two backends: X11 (Xlib, MIT-SHM when it works) and headless (window
// records whose canvases tests read, a present counter, a configurable monitor layout).
// The backend is chosen once (platform_settings_platform: x11, headless, or x11 when a
// display connection opens), or by a test before the first window.
// Messages: every thread that makes windows has a message queue (posted messages, sends
// from other threads, timers), woken through an eventfd; WM_PAINT is made from invalidations
// when nothing else is queued. X11 events and the headless backend's injected input become
// messages of the window's own thread.
// Threads: a window is used by the thread that created it (X11 keeps one display connection
// per window-owning thread); posting and sending to a window may come from any thread. The
// lists of devices and monitors and the headless layout may be read from any thread.
// Lock order: the window registry lock -> a queue's lock -> nothing. No lock is held while a
// window procedure runs.
// Ownership: a window is its creator's until platform_window_destroy; children are destroyed
// before their parent by the caller.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/settings.h"

struct platform_window;
struct platform_dc;

struct platform_rect {
  int32_t left, top, right, bottom;
};
struct platform_point {
  int32_t x, y;
};

// A message-only window has a queue and a procedure but nothing on any screen (no display
// server window, no broadcasts): a home for timers and posts of a layer that draws nothing.
// A popup is a top-level window without the window manager's decorations (its own frame
// drawn by the application, moved and sized through hit-test codes); an unmanaged popup is
// outside the window manager's care altogether (X11 override-redirect): menus, tooltips and
// message boxes, placed exactly where asked and never decorated or moved by anyone else.
enum class platform_window_kind : uint8_t {
  top_level,
  child,
  popup_full_screen,
  message_only,
  popup,
  popup_unmanaged,
};
enum class platform_stretch_mode : uint8_t {
  color_on_color,  // nearest source pixel
  halftone,        // area averaging: each target pixel the overlap-weighted mean
};

constexpr int32_t platform_display_name_capacity = 32;
struct platform_display_device {
  char name[platform_display_name_capacity];
  bool attached, primary, mirroring;
};
struct platform_monitor {
  platform_rect rectangle;  // in screen coordinates
  char device_name[platform_display_name_capacity];
};
constexpr int32_t platform_display_capacity = 8;

// --- Backend ---

// The backend windows use: the setting, or when it is unset x11 if a display connection
// opens, else headless (logged once). Never automatic.
platform_backend platform_window_backend();
// Chooses the backend (x11 or headless) before the first window; false when windows exist or
// when x11 is asked for and no display connection opens.
[[nodiscard]] bool platform_window_use_backend(platform_backend backend);

// --- Lifetime ---

// `rectangle` is in screen coordinates for top-level windows and popups (a full-screen popup
// whose rectangle is empty covers the primary monitor), in the parent's client coordinates
// for children. A top-level window or popup made with a `parent` is owned by it (the
// parent is no parent of it: it stays a window of its own on the screen): the window manager
// keeps it above its owner and with it (WM_TRANSIENT_FOR), and it is no task of its own (out
// of the task list and the pager), as an owned window on Windows. Null when the size is not positive, a child has no parent (or a message-only
// one), or the backend refuses (an X11 visual it cannot feed is logged).
[[nodiscard]] platform_window* platform_window_create(platform_window_kind kind,
                                                      platform_window* parent,
                                                      platform_rect rectangle,
                                                      const char* title);
void platform_window_destroy(platform_window* window);  // null is ignored

// --- Geometry ---

platform_window_kind platform_window_kind_of(const platform_window* window);
platform_window* platform_window_parent(const platform_window* window);
// The owner a framed window was made with (null: none); it may be gone since.
platform_window* platform_window_owner(const platform_window* window);
// The window's rectangle in screen coordinates.
platform_rect platform_window_rectangle(const platform_window* window);
// The client rectangle: (0, 0) to the client size.
platform_rect platform_window_client_rectangle(const platform_window* window);
// Moves and resizes (same coordinates as at creation); the canvas keeps its top-left part.
[[nodiscard]] bool platform_window_move(platform_window* window, platform_rect rectangle);
platform_point platform_window_client_to_screen(const platform_window* window,
                                                platform_point point);
platform_point platform_window_screen_to_client(const platform_window* window,
                                                platform_point point);
// Maps `count` points from `from`'s client coordinates to `to`'s (null: the screen).
void platform_window_map_points(const platform_window* from, const platform_window* to,
                                platform_point* points, int32_t count);
// False once the display server is lost or reported the window gone.
bool platform_window_alive(const platform_window* window);
// Whether the kind is a window of its own on the screen that the user moves (top-level or
// popup): it takes the size rules, WM_CLOSE from the window manager and the broadcasts.
bool platform_window_kind_is_framed(platform_window_kind kind);
// The display server's id of the window (0 on the headless backend).
uint64_t platform_window_native_id(const platform_window* window);

// --- Window state ---

// Windows are shown when made (but see platform_class_hidden). Minimising asks the window
// manager to iconify the window (XIconifyWindow), and hides it where no window manager runs;
// maximising covers the window's monitor (the rectangle before it is kept for restoring);
// restoring shows the window again at the size it had before either. Where a window manager
// offers a full-screen state, maximising and restoring ask it for that and it moves the
// window both ways (the window follows as from any size change it did not make).
enum class platform_show : uint8_t { hide, show, minimise, maximise, restore };
void platform_window_show(platform_window* window, platform_show command);
bool platform_window_visible(const platform_window* window);
bool platform_window_minimised(const platform_window* window);
bool platform_window_maximised(const platform_window* window);
// Keeps a framed window above the others (_NET_WM_STATE_ABOVE where the window manager
// offers it, else the state property itself and a raise).
void platform_window_set_topmost(platform_window* window, bool topmost);
bool platform_window_topmost(const platform_window* window);
// Marks a framed window as one its owner waits for (a modal dialog or box): the window manager
// is told (_NET_WM_STATE_MODAL, with WM_TRANSIENT_FOR naming the owner), so that it keeps the
// focus on it rather than on its owner.
void platform_window_set_modal(platform_window* window, bool modal);
bool platform_window_modal(const platform_window* window);
// The pointer's shape over the window: the arrow, the sizing arrows (west-east, north-south,
// the two diagonals), the move cross, the pointing hand.
enum class platform_cursor : uint8_t {
  arrow,
  size_we,
  size_ns,
  size_nwse,
  size_nesw,
  size_all,
  hand,
};
void platform_window_set_cursor(platform_window* window, platform_cursor cursor);
platform_cursor platform_window_cursor(const platform_window* window);
// The icon window managers show for the window (_NET_WM_ICON): premultiplied ARGB pixels
// (alpha in the top byte), rows top-down, `width` x `height` (each 1 to 1024). False for a
// bad size or a window without a frame of its own.
bool platform_window_set_icon(platform_window* window, const uint32_t* pixels, int32_t width,
                              int32_t height);
// The icon's size as set (0 x 0: none).
platform_point platform_window_icon_size(const platform_window* window);

// What a window manager sizing a framed window keeps to (WM_NORMAL_HINTS): the smallest
// window, and an aspect of the part beyond the base size (the frame around a picture). Zero
// fields are unset.
struct platform_size_hints {
  int32_t min_width, min_height;
  int32_t base_width, base_height;
  int32_t aspect_width, aspect_height;
};
// Replaces the hints (the largest size the window learned at creation stays). The
// window system's own sizing loop keeps the minimum too.
void platform_window_set_size_hints(platform_window* window, const platform_size_hints& hints);
platform_size_hints platform_window_size_hints(const platform_window* window);

// The window's region: the union of `count` rectangles in window coordinates, outside which
// the pointer does not hit the window (input there goes nowhere) and, on X11, the screen
// shows what lies beneath (the Shape extension; the canvas keeps every pixel). None (count
// 0, or only empty rectangles) makes the window rectangular again. A server without the
// extension leaves the window rectangular on the screen, and the region still rules
// hit-testing. False when the server could not shape the window.
bool platform_window_set_region(platform_window* window, const platform_rect* rectangles,
                                int32_t count);
std::vector<platform_rect> platform_window_region(const platform_window* window);

// The part of the primary monitor windows may cover: the window manager's _NET_WORKAREA on
// X11 when it publishes one, else the whole screen. A change of it is posted to every framed
// window as WM_SETTINGCHANGE (wparam platform_spi_setworkarea).
platform_rect platform_window_work_area();

// The thickness of the frame the window manager puts around a framed window, on each side
// (left, top, right, bottom; _NET_FRAME_EXTENTS on X11, asked for before the window is
// framed): what a placement by the work area adds to the window's own size, so that the whole
// window lies inside. All 0 without a window manager, for an unframed window, or one gone.
platform_rect platform_window_frame_extents(platform_window* window);

// --- Canvas and drawing ---

// The backing canvas: client width x height pixels, `stride_pixels` apart.
uint32_t* platform_window_pixels(platform_window* window, int32_t* stride_pixels);
// A device context on the window's canvas; released by platform_dc_release.
[[nodiscard]] platform_dc* platform_window_get_dc(platform_window* window);
void platform_dc_release(platform_dc* dc);
// Stretches a top-down 32-bit picture (width x height, rows `stride_bytes` apart) onto
// `target` (client coordinates). A target larger than the window is clipped without
// changing the scale. Marks the drawn part dirty. False for an empty picture or target.
bool platform_dc_stretch_dib(platform_dc* dc, platform_rect target, const uint32_t* pixels,
                             int32_t width, int32_t height, int32_t stride_bytes,
                             platform_stretch_mode mode);
// Marks a part of the client area dirty (as drawn by other means).
void platform_window_invalidate(platform_window* window, platform_rect rectangle);
// Puts the dirty rectangle on the screen; false when the window is dead.
bool platform_window_present(platform_window* window);

// The stretch alone, into any 32-bit destination of `dest_width` x `dest_height`.
void platform_stretch(uint32_t* destination, int32_t dest_stride_pixels, int32_t dest_width,
                      int32_t dest_height, platform_rect target, const uint32_t* pixels,
                      int32_t width, int32_t height, int32_t stride_bytes,
                      platform_stretch_mode mode);

// 0x00RRGGBB to 16-bit 565 and 555 (low bits dropped), shared with the display drivers.
inline uint16_t platform_pixel_to_565(uint32_t p) {
  return static_cast<uint16_t>(((p >> 19) << 11) | (((p >> 10) & 0x3F) << 5) | ((p >> 3) & 0x1F));
}
inline uint16_t platform_pixel_to_555(uint32_t p) {
  return static_cast<uint16_t>((((p >> 19) & 0x1F) << 10) | (((p >> 11) & 0x1F) << 5) |
                               ((p >> 3) & 0x1F));
}

// --- Display devices and monitors ---

int32_t platform_display_devices(platform_display_device* devices, int32_t capacity);
int32_t platform_monitors(platform_monitor* monitors, int32_t capacity);

// --- Messages ---

// Our message numbers (the values the window system's callers expect).
constexpr uint32_t platform_wm_null = 0x0000;
constexpr uint32_t platform_wm_create = 0x0001;
constexpr uint32_t platform_wm_destroy = 0x0002;
constexpr uint32_t platform_wm_move = 0x0003;         // lparam: x | y << 16 (client origin)
constexpr uint32_t platform_wm_size = 0x0005;         // lparam: width | height << 16
constexpr uint32_t platform_wm_setfocus = 0x0007;     // wparam: the window that had it
constexpr uint32_t platform_wm_killfocus = 0x0008;    // wparam: the window taking it
constexpr uint32_t platform_wm_enable = 0x000A;       // wparam: 1 enabled, 0 disabled
constexpr uint32_t platform_wm_settext = 0x000C;      // lparam: const char*; 1: taken
constexpr uint32_t platform_wm_gettext = 0x000D;      // wparam: capacity; lparam: char*
constexpr uint32_t platform_wm_gettextlength = 0x000E;
constexpr uint32_t platform_wm_paint = 0x000F;
constexpr uint32_t platform_wm_close = 0x0010;
constexpr uint32_t platform_wm_quit = 0x0012;
constexpr uint32_t platform_wm_erasebkgnd = 0x0014;     // wparam: platform_dc*; 1: erased
constexpr uint32_t platform_wm_settingchange = 0x001A;  // wparam: platform_spi_*
// Before each pointer message: lparam the hit-test code (low 16 bits) and the pointer
// message (high 16); the procedure sets the cursor, or leaves it to the default procedure,
// which shows the sizing arrows on the sizing border and the arrow elsewhere.
constexpr uint32_t platform_wm_setcursor = 0x0020;
constexpr uint32_t platform_wm_getminmaxinfo = 0x0024;  // lparam: platform_minmax_info*
// WM_DRAWITEM: wparam the control's id, lparam a platform_draw_item*.
constexpr uint32_t platform_wm_drawitem = 0x002B;
constexpr uint32_t platform_wm_displaychange = 0x007E;
constexpr uint32_t platform_wm_nccreate = 0x0081;       // lparam: the creation data
constexpr uint32_t platform_wm_nccalcsize = 0x0083;     // lparam: platform_rect* (window)
constexpr uint32_t platform_wm_nchittest = 0x0084;      // lparam: x | y << 16 (screen)
constexpr uint32_t platform_wm_ncactivate = 0x0086;     // wparam: 1 active, 0 inactive
// Pointer input outside the client code: wparam the hit-test code, lparam the screen point.
constexpr uint32_t platform_wm_ncmousemove = 0x00A0;
constexpr uint32_t platform_wm_nclbuttondown = 0x00A1;
constexpr uint32_t platform_wm_nclbuttonup = 0x00A2;
constexpr uint32_t platform_wm_nclbuttondblclk = 0x00A3;
constexpr uint32_t platform_wm_ncrbuttondown = 0x00A4;
constexpr uint32_t platform_wm_ncrbuttonup = 0x00A5;
constexpr uint32_t platform_wm_ncrbuttondblclk = 0x00A6;
constexpr uint32_t platform_wm_ncmbuttondown = 0x00A7;
constexpr uint32_t platform_wm_ncmbuttonup = 0x00A8;
constexpr uint32_t platform_wm_ncmbuttondblclk = 0x00A9;
constexpr uint32_t platform_wm_keydown = 0x0100;        // wparam: platform_vk_*; lparam below
constexpr uint32_t platform_wm_char = 0x0102;           // wparam: the character
constexpr uint32_t platform_wm_syskeydown = 0x0104;     // a key with Alt held
constexpr uint32_t platform_wm_command = 0x0111;        // wparam: the menu item's id
constexpr uint32_t platform_wm_syscommand = 0x0112;     // wparam: platform_sc_*
constexpr uint32_t platform_wm_initdialog = 0x0110;     // a dialog's controls exist
constexpr uint32_t platform_wm_timer = 0x0113;          // wparam: the timer's id
// A control asks its parent for its colours before drawing: wparam platform_control_colours*
// (filled with the control's own), lparam the control; nonzero when the parent changed them.
constexpr uint32_t platform_wm_ctlcoloredit = 0x0133;
constexpr uint32_t platform_wm_ctlcolorstatic = 0x0138;
// Pointer input on the client code: lparam the client point.
constexpr uint32_t platform_wm_mousemove = 0x0200;
constexpr uint32_t platform_wm_lbuttondown = 0x0201;    // lparam: x | y << 16 (client)
constexpr uint32_t platform_wm_lbuttonup = 0x0202;
constexpr uint32_t platform_wm_lbuttondblclk = 0x0203;
constexpr uint32_t platform_wm_rbuttondown = 0x0204;
constexpr uint32_t platform_wm_rbuttonup = 0x0205;
constexpr uint32_t platform_wm_rbuttondblclk = 0x0206;
constexpr uint32_t platform_wm_mbuttondown = 0x0207;
constexpr uint32_t platform_wm_mbuttonup = 0x0208;
constexpr uint32_t platform_wm_mbuttondblclk = 0x0209;
// The wheel, to the window under the pointer: wparam's high 16 bits the signed turn (120 a
// notch, positive away from the user), lparam the screen point.
constexpr uint32_t platform_wm_mousewheel = 0x020A;
// wparam: the dragged edge (platform_wmsz_*; 0 for the size rules' probe).
constexpr uint32_t platform_wm_sizing = 0x0214;         // lparam: platform_rect* (window)
constexpr uint32_t platform_wm_ncmouseleave = 0x02A2;   // the pointer left the window
constexpr uint32_t platform_wm_mouseleave = 0x02A3;     // (after client or other input)
constexpr uint32_t platform_wm_user = 0x0400;
constexpr uint32_t platform_wm_app_last = 0x7FFF;       // the highest message of our own

// Hit-test codes: what a WM_NCHITTEST answer says the point is.
constexpr intptr_t platform_ht_nowhere = 0;
constexpr intptr_t platform_ht_client = 1;
constexpr intptr_t platform_ht_caption = 2;      // dragging it moves the window
constexpr intptr_t platform_ht_minbutton = 8;
constexpr intptr_t platform_ht_maxbutton = 9;
constexpr intptr_t platform_ht_left = 10;        // 10-17: the sizing border, by edge
constexpr intptr_t platform_ht_right = 11;
constexpr intptr_t platform_ht_top = 12;
constexpr intptr_t platform_ht_topleft = 13;
constexpr intptr_t platform_ht_topright = 14;
constexpr intptr_t platform_ht_bottom = 15;
constexpr intptr_t platform_ht_bottomleft = 16;
constexpr intptr_t platform_ht_bottomright = 17;
constexpr intptr_t platform_ht_border = 18;      // a border that does not size
constexpr intptr_t platform_ht_close = 20;

// The dragged edge of WM_SIZING (a sizing border's hit-test code less 9).
constexpr uintptr_t platform_wmsz_left = 1;
constexpr uintptr_t platform_wmsz_right = 2;
constexpr uintptr_t platform_wmsz_top = 3;
constexpr uintptr_t platform_wmsz_topleft = 4;
constexpr uintptr_t platform_wmsz_topright = 5;
constexpr uintptr_t platform_wmsz_bottom = 6;
constexpr uintptr_t platform_wmsz_bottomleft = 7;
constexpr uintptr_t platform_wmsz_bottomright = 8;

// WM_SYSCOMMAND's commands (the low four bits are the system's own).
constexpr uintptr_t platform_sc_minimize = 0xF020;
constexpr uintptr_t platform_sc_maximize = 0xF030;
constexpr uintptr_t platform_sc_close = 0xF060;
constexpr uintptr_t platform_sc_restore = 0xF120;

// WM_SETTINGCHANGE's wparam for a new work area.
constexpr uintptr_t platform_spi_setworkarea = 0x002F;

// Key codes of WM_KEYDOWN: a code names the key, not the character it types (Shift+3 is
// '3'); letters and digits are their upper-case ASCII codes; a key without a code is 0.
constexpr uint32_t platform_vk_back = 0x08;
constexpr uint32_t platform_vk_tab = 0x09;
constexpr uint32_t platform_vk_return = 0x0D;
constexpr uint32_t platform_vk_shift = 0x10;
constexpr uint32_t platform_vk_control = 0x11;
constexpr uint32_t platform_vk_menu = 0x12;      // Alt
constexpr uint32_t platform_vk_escape = 0x1B;
constexpr uint32_t platform_vk_space = 0x20;
constexpr uint32_t platform_vk_prior = 0x21;     // Page Up
constexpr uint32_t platform_vk_next = 0x22;      // Page Down
constexpr uint32_t platform_vk_end = 0x23;
constexpr uint32_t platform_vk_home = 0x24;
constexpr uint32_t platform_vk_left = 0x25;
constexpr uint32_t platform_vk_up = 0x26;
constexpr uint32_t platform_vk_right = 0x27;
constexpr uint32_t platform_vk_down = 0x28;
constexpr uint32_t platform_vk_insert = 0x2D;
constexpr uint32_t platform_vk_delete = 0x2E;
constexpr uint32_t platform_vk_numpad0 = 0x60;   // 0x60-0x69: the keypad's digits
constexpr uint32_t platform_vk_multiply = 0x6A;  // the keypad's operators
constexpr uint32_t platform_vk_add = 0x6B;
constexpr uint32_t platform_vk_subtract = 0x6D;
constexpr uint32_t platform_vk_decimal = 0x6E;
constexpr uint32_t platform_vk_divide = 0x6F;
constexpr uint32_t platform_vk_f1 = 0x70;        // 0x70-0x7B: F1 to F12
constexpr uint32_t platform_vk_f2 = 0x71;
constexpr uint32_t platform_vk_f3 = 0x72;
constexpr uint32_t platform_vk_f4 = 0x73;
constexpr uint32_t platform_vk_f5 = 0x74;
constexpr uint32_t platform_vk_f6 = 0x75;
constexpr uint32_t platform_vk_f7 = 0x76;
constexpr uint32_t platform_vk_f8 = 0x77;
constexpr uint32_t platform_vk_f9 = 0x78;
constexpr uint32_t platform_vk_f10 = 0x79;
constexpr uint32_t platform_vk_f11 = 0x7A;
constexpr uint32_t platform_vk_f12 = 0x7B;
// The main keyboard's punctuation keys, by their place on a US keyboard.
constexpr uint32_t platform_vk_oem_1 = 0xBA;     // ; :
constexpr uint32_t platform_vk_oem_plus = 0xBB;  // = +
constexpr uint32_t platform_vk_oem_comma = 0xBC;
constexpr uint32_t platform_vk_oem_minus = 0xBD;  // - _
constexpr uint32_t platform_vk_oem_period = 0xBE;
constexpr uint32_t platform_vk_oem_2 = 0xBF;     // / ?
constexpr uint32_t platform_vk_oem_3 = 0xC0;     // ` ~
constexpr uint32_t platform_vk_oem_4 = 0xDB;     // [ {
constexpr uint32_t platform_vk_oem_5 = 0xDC;     // \ |
constexpr uint32_t platform_vk_oem_6 = 0xDD;     // ] }
constexpr uint32_t platform_vk_oem_7 = 0xDE;     // ' "

// WM_KEYDOWN's and WM_SYSKEYDOWN's lparam: a repeat count of 1 in the low 16 bits, Alt held
// in bit 29, and in bit 30 the key was already down (held: the keyboard's auto-repeat).
constexpr intptr_t platform_key_alt_bit = intptr_t{1} << 29;
constexpr intptr_t platform_key_repeat_bit = intptr_t{1} << 30;

// Packs and unpacks the (x, y) of mouse, size and move messages (16 signed bits each).
inline intptr_t platform_make_lparam(int32_t low, int32_t high) {
  return static_cast<intptr_t>((uint32_t(low) & 0xFFFF) | ((uint32_t(high) & 0xFFFF) << 16));
}
inline int32_t platform_lparam_x(intptr_t lparam) { return int16_t(lparam & 0xFFFF); }
inline int32_t platform_lparam_y(intptr_t lparam) { return int16_t((lparam >> 16) & 0xFFFF); }

// An owner-drawn control asks its parent to draw it (WM_DRAWITEM).
constexpr uint32_t platform_odt_combobox = 3;
constexpr uint32_t platform_odt_button = 4;
constexpr uint32_t platform_oda_drawentire = 0x1;
constexpr uint32_t platform_ods_selected = 0x1;  // pressed, or the highlighted list entry
constexpr uint32_t platform_ods_disabled = 0x4;
constexpr uint32_t platform_ods_focus = 0x10;
struct platform_draw_item {
  uint32_t control_type;  // platform_odt_*
  int32_t control_id;
  int32_t item_id;        // a list entry's index, -1 for none
  uint32_t action;        // platform_oda_*
  uint32_t state;         // platform_ods_*
  platform_window* control;
  platform_dc* dc;        // the control's
  platform_rect item;     // in the control's client coordinates
  uintptr_t item_data;
};
struct platform_control_colours {
  uint32_t text, background;  // 0x00RRGGBB
};

// Asked of a framed window's procedure before the window is made: `max_size` the largest
// window, `min_track_size` the smallest (the hints' minimum; equal to the largest, a window
// of fixed size). Zero fields: none.
struct platform_minmax_info {
  platform_point max_size, max_position, min_track_size, max_track_size;
};

struct platform_message {
  platform_window* window;  // null for a thread message (WM_QUIT)
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
  uint32_t character;  // of a WM_KEYDOWN: the character it types (0: none), for translate
  bool shift = false;  // of a keyboard message: Shift was held as the key went down
};

using platform_window_procedure = intptr_t (*)(platform_window* window, uint32_t message,
                                               uintptr_t wparam, intptr_t lparam);
// Class styles. Windows are shown as they are made, except those of a class made hidden,
// which wait for platform_window_show (a child that its owner places once it knows where:
// until then it covers nothing of its parent, and the parent takes the input there).
constexpr uint32_t platform_class_double_clicks = 1;
constexpr uint32_t platform_class_hidden = 2;
// A dialog to the window manager (_NET_WM_WINDOW_TYPE_DIALOG): framed as one, offered no
// maximise.
constexpr uint32_t platform_class_dialog = 4;
struct platform_window_class {
  const char* name;
  platform_window_procedure procedure;
  uint32_t style;
};

// A window with a procedure: WM_NCCREATE (lparam `creation_data`) then WM_CREATE are sent
// before this returns. Null as platform_window_create gives null.
[[nodiscard]] platform_window* platform_window_create_with(const platform_window_class* window_class,
                                                           platform_window_kind kind,
                                                           platform_window* parent,
                                                           platform_rect rectangle,
                                                           const char* title,
                                                           void* creation_data);
void platform_window_set_user_data(platform_window* window, void* data);
void* platform_window_user_data(const platform_window* window);
const char* platform_window_title(const platform_window* window);
// What a procedure leaves to the system: WM_CLOSE destroys the window, WM_PAINT validates it,
// WM_SIZING and WM_GETMINMAXINFO keep what they were given, WM_NCHITTEST answers client,
// WM_SETCURSOR shows the cursor that the hit-test code calls for;
// WM_NCLBUTTONDOWN on the caption or a sizing border moves or sizes the window (the window
// manager's move (_NET_WM_MOVERESIZE) where it offers one, else the window system's own:
// while the button is held, pointer motion becomes WM_SIZING with the dragged edge, then
// WM_SIZE and WM_MOVE); a double click on the caption is WM_SYSCOMMAND maximise (restore
// when maximised); WM_SYSCOMMAND minimise, maximise and restore show the window so, close
// sends WM_CLOSE. Otherwise 0.
intptr_t platform_window_default_procedure(platform_window* window, uint32_t message,
                                           uintptr_t wparam, intptr_t lparam);

// Queues `message` for the window's thread; false when the window is gone.
bool platform_window_post(platform_window* window, uint32_t message, uintptr_t wparam,
                          intptr_t lparam);
// Runs the window's procedure on its thread and returns its result: directly on that thread,
// else queued there while this thread waits, running sends made to it meanwhile (two
// threads sending to each other do not deadlock). 0 when the window is or becomes gone.
intptr_t platform_window_send(platform_window* window, uint32_t message, uintptr_t wparam,
                              intptr_t lparam);
// Waits for the calling thread's next message; 0 for WM_QUIT, or once the display server of
// the thread's windows is lost; else 1.
int32_t platform_get_message(platform_message* message);
// The next message without waiting; false when there is none. Sends are run meanwhile.
bool platform_peek_message(platform_message* message);
// A WM_KEYDOWN that types a character posts WM_CHAR after it (on the window's own thread, as
// the next message, ahead of input already queued); true when it did.
bool platform_translate_message(const platform_message* message);
// Calls the message's window procedure; 0 for a thread message.
intptr_t platform_dispatch_message(const platform_message* message);
// Whether Shift was held for the keyboard message the calling thread last took from its
// queue: the key state in step with the queue, which Tab reads to go backwards.
bool platform_shift_held();
// The calling thread's next platform_get_message returns 0 (with `code` in wparam).
void platform_post_quit_message(int32_t code);
// Posts `message` to the window once `delay_ms` have passed on the platform clock (one
// pending timer per window and id: a second replaces the first). False when the window is
// gone.
bool platform_window_post_delayed(platform_window* window, uint32_t message, uintptr_t wparam,
                                  intptr_t lparam, uint32_t delay_ms, uint32_t timer_id);
// Marks the whole client area for repaint: WM_PAINT follows once the queue is otherwise
// empty, one per window however often this is called.
void platform_window_redraw(platform_window* window);
// Clears the pending repaint.
void platform_window_validate(platform_window* window);
// Whether the window still exists (not yet destroyed); any thread.
bool platform_window_exists(const platform_window* window);
// Brings the window above its siblings (top-level: raises it on the screen).
void platform_window_raise(platform_window* window);
// Raises a framed window and asks for the keyboard focus for it: through the window manager
// (_NET_ACTIVE_WINDOW) where it offers that, else the server's input focus itself.
void platform_window_set_foreground(platform_window* window);
// Whether the window belongs to the calling thread (its messages are this thread's).
bool platform_window_is_mine(const platform_window* window);

// --- Keyboard focus, procedures, text and enabling ---

// The keyboard focus is the calling thread's: at most one of its windows has it. A key
// (WM_KEYDOWN, WM_SYSKEYDOWN, WM_CHAR) that comes to a top-level window goes, as it leaves
// the queue, to the focused window when that lies within the top-level window; a key whose
// window is disabled goes nowhere. Gives `window` the focus (null: none): WM_KILLFOCUS to the
// window losing it, then WM_SETFOCUS to `window`; returns the window that had it. Null and
// nothing changes for a window of another thread or a disabled one.
platform_window* platform_window_set_focus(platform_window* window);
// The calling thread's focused window, null for none.
platform_window* platform_window_focus();
// The top-level window (or popup) a window lies in: itself when it is no child.
platform_window* platform_window_top_level(platform_window* window);
// Replaces the window's procedure (subclassing) and gives back the old one, which the new one
// calls for what it leaves alone: the default procedure when the window had none.
platform_window_procedure platform_window_set_procedure(platform_window* window,
                                                        platform_window_procedure procedure);
// Enables or disables the window: a change sends WM_ENABLE; a disabled window takes no
// pointer or key input and loses the focus. Whether it was enabled before.
bool platform_window_enable(platform_window* window, bool enable);
bool platform_window_enabled(const platform_window* window);
// The window's text through WM_SETTEXT and WM_GETTEXTLENGTH/WM_GETTEXT (the default procedure
// keeps it as the title, which a framed window shows).
bool platform_window_set_text(platform_window* window, const char* text);
std::string platform_window_text(platform_window* window);
// A control's id, told to its parent with its notifications (0: none).
void platform_window_set_id(platform_window* window, int32_t id);
int32_t platform_window_id(const platform_window* window);
// A window class's own record for the window, apart from the user data (which stays the
// application's, a subclass's among them).
void platform_window_set_class_data(platform_window* window, void* data);
void* platform_window_class_data(const platform_window* window);
// The window's children on its thread, in the order they were made.
std::vector<platform_window*> platform_window_children(const platform_window* window);

// --- Pop-up menus ---

// A menu of items shown in an unmanaged popup by a modal loop. Item flags are Windows' MF_*.
struct platform_menu;
constexpr uint32_t platform_mf_grayed = 0x0001;     // shown, never picked
constexpr uint32_t platform_mf_checked = 0x0008;
constexpr uint32_t platform_mf_separator = 0x0800;  // a line between items, no id
struct platform_menu_item {
  uint32_t id;
  uint32_t flags;
  std::string text;
};
[[nodiscard]] platform_menu* platform_menu_create();
// Null is ignored. A shown menu (its owner's procedure may destroy it from inside the tracking
// loop) is freed once the loop lets go of it, the loop ending with nothing picked.
void platform_menu_destroy(platform_menu* menu);
// Adds an item at the end; false for a null menu or text of an item that is no separator.
bool platform_menu_append(platform_menu* menu, uint32_t flags, uint32_t id, const char* text);
// Sets or clears an item's check mark; false when no item has the id.
bool platform_menu_check(platform_menu* menu, uint32_t id, bool checked);
int32_t platform_menu_count(const platform_menu* menu);
// The item at `index` (0 up), null beyond the last.
const platform_menu_item* platform_menu_item_at(const platform_menu* menu, int32_t index);

// How items look: the window system draws no text of its own, so the caller measures and
// draws them. Either entry may be null: an item is then 24 pixels high (separators 8) and
// 10 pixels a character wide, drawn as a plain box with its text through platform_dc_text.
// A border of `border` pixels in `border_colour` (0x00RRGGBB) goes around the items, drawn
// by the window system: the menu is that much larger on each side and the items' boxes lie
// inside it.
struct platform_menu_painter {
  platform_point (*measure)(void* context, const platform_menu_item* item);  // width, height
  // Draws `item` into `box` (menu window coordinates) through `dc`.
  void (*draw)(void* context, platform_dc* dc, platform_rect box, const platform_menu_item* item,
               bool highlighted);
  void* context;
  int32_t border = 0;
  uint32_t border_colour = 0;
};
// Shows the menu with its top-left corner at `screen` (moved to stay within the work area)
// and runs the calling thread's messages until an item is picked (a button released on it,
// or Return on the highlighted one), or the menu is dismissed (Escape, a press outside it,
// the owner gone). The pointer and the keyboard are the menu's meanwhile. A pick is posted
// to `owner` as WM_COMMAND with the item's id, and returned; 0 when none. A WM_QUIT taken
// meanwhile ends the menu and is posted again. `painter` may be null.
uint32_t platform_menu_track(platform_menu* menu, platform_window* owner, platform_point screen,
                             const platform_menu_painter* painter);
// The window of the menu while it is shown, else null; any thread (for tests driving it).
platform_window* platform_menu_window(const platform_menu* menu);

// --- Text ---

struct platform_text_call {
  int32_t x, y;
  uint32_t colour;  // 0x00RRGGBB
  std::string text;
};
// Draws `text` with the default font, transparent background, at (x, y). Every call is
// recorded on the window (the last platform_text_record_capacity); the glyphs come from the
// installed text renderer (without one nothing is drawn).
void platform_dc_text(platform_dc* dc, int32_t x, int32_t y, uint32_t colour, const char* text);
constexpr size_t platform_text_record_capacity = 64;
std::vector<platform_text_call> platform_window_text_calls(const platform_window* window);
// Where the glyphs come from: a renderer that draws into the window's canvas (and marks it
// dirty). The window system cannot reach the font engine, which lives above it. Until a
// renderer is set, text is only recorded.
using platform_text_renderer = void (*)(platform_window* window, int32_t x, int32_t y,
                                        uint32_t colour, const char* text);
void platform_window_set_text_renderer(platform_text_renderer renderer);

// The default GUI font's line: height (ascent and descent), the space added between lines,
// and the average character width, in pixels.
struct platform_text_metrics {
  int32_t height, external_leading, average_width;
};
// The whole text seam: drawing into any 32-bit canvas (returning the rectangle rewritten) and
// answering sizes. Installed by the start-up once the font engine runs, so that frame, menu
// and login texts have glyphs before any display exists, and again (the same functions) by
// the display layer when a display opens. It also sets the window renderer above to draw
// through `draw`; null removes both.
struct platform_text_engine {
  platform_rect (*draw)(uint32_t* pixels, int32_t stride_pixels, int32_t width, int32_t height,
                        int32_t x, int32_t y, uint32_t colour, const char* text);
  platform_point (*extent)(const char* text);  // the text's box: width and height
  platform_text_metrics (*metrics)();
};
// (Removing it takes a typed null: a bare nullptr would fit both overloads.)
void platform_window_set_text_renderer(const platform_text_engine* engine);
const platform_text_engine* platform_window_text_engine();  // null: none

// --- Screen saver ---

// While at least one hold is taken, neither the screen saver nor display power saving starts:
// X11 resets the server's screen saver at half its timeout (at most every 30 s) from the
// holding thread's message loop, changing no server setting.
void platform_screen_saver_hold();
void platform_screen_saver_release();
// Holds taken and not released; resets done (every backend counts them).
int32_t platform_screen_saver_holds();
uint32_t platform_screen_saver_resets();

// --- Headless backend ---

// Whether the next window creations fail.
void platform_window_headless_refuse(bool refuse);
// Pointer input from every backend goes through WM_NCHITTEST on the window's thread as the
// message is taken from the queue: the client code gives WM_MOUSEMOVE and the button
// messages with the client point, any other code the WM_NC* message with the code in wparam
// and the screen point; a point outside the window's region goes nowhere. The pointer
// leaving the window gives WM_MOUSELEAVE or WM_NCMOUSELEAVE after the last input it had (none
// when it had none); a change of the focus WM_NCACTIVATE.

// Presses or releases a mouse button at client point (x, y) of `window`: the button message
// goes to the window's thread; a second press of the same button within 500 ms and 4 pixels
// becomes the double-click message, in the client area where the class takes double clicks
// and outside it always.
enum class platform_mouse_button : uint8_t { left, right, middle };
void platform_window_headless_button(platform_window* window, platform_mouse_button button,
                                     bool down, int32_t x, int32_t y);
// The pointer moving to client point (x, y), leaving the window, and the window gaining or
// losing the focus.
void platform_window_headless_pointer(platform_window* window, int32_t x, int32_t y);
void platform_window_headless_leave(platform_window* window);
void platform_window_headless_focus(platform_window* window, bool focused);
// A key press: WM_KEYDOWN with `key`, typing `character` (0: none).
void platform_window_headless_key(platform_window* window, uint32_t key, uint32_t character);
// The same with Shift held (platform_shift_held answers true while it is handled).
void platform_window_headless_shift_key(platform_window* window, uint32_t key,
                                        uint32_t character);
// The same with Alt held (WM_SYSKEYDOWN, which types nothing) or as the keyboard's
// auto-repeat of a held key (the repeat bit).
enum class platform_key_press : uint8_t { first, repeat };
void platform_window_headless_key_with(platform_window* window, uint32_t key,
                                       uint32_t character, bool alt, platform_key_press press);
// A user dragging the window's `edge` (platform_wmsz_*): WM_SIZING with the edge and
// `proposed` (screen coordinates) is sent on the window's thread, then the window takes the
// result (WM_SIZE, WM_MOVE). The result.
platform_rect platform_window_headless_drag(platform_window* window, uintptr_t edge,
                                            platform_rect proposed);
// Replaces the work area (null: the primary monitor); every framed window is posted
// WM_SETTINGCHANGE.
void platform_window_headless_set_work_area(const platform_rect* work_area);
// The frame every framed headless window is given from now on (all 0 at first).
void platform_window_headless_set_frame_extents(platform_rect frame);
// Waits until the thread owning `window` has nothing left to do: no posted message, send or
// repaint, no timer due, and it is waiting for more. False when the window is gone. Not while
// another thread destroys the window's thread (the queue goes with it).
bool platform_window_wait_idle(const platform_window* window);

// Replaces the layout (at most platform_display_capacity of each); null restores the default,
// one device "DISPLAY1" with one monitor of TB_DESKTOP at (0, 0). Every top-level window is
// posted WM_DISPLAYCHANGE.
void platform_window_headless_set_layout(const platform_display_device* devices,
                                         int32_t device_count, const platform_monitor* monitors,
                                         int32_t monitor_count);
// Presents of the window so far.
uint32_t platform_window_headless_presents(const platform_window* window);
