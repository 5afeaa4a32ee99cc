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
enum class platform_window_kind : uint8_t { top_level, child, popup_full_screen, message_only };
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
// for children. Null when the size is not positive, a child has no parent (or a message-only
// one), or the backend refuses (an X11 visual it cannot feed is logged).
[[nodiscard]] platform_window* platform_window_create(platform_window_kind kind,
                                                      platform_window* parent,
                                                      platform_rect rectangle,
                                                      const char* title);
void platform_window_destroy(platform_window* window);  // null is ignored

// --- Geometry ---

platform_window_kind platform_window_kind_of(const platform_window* window);
platform_window* platform_window_parent(const platform_window* window);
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
// The display server's id of the window (0 on the headless backend).
uint64_t platform_window_native_id(const platform_window* window);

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
constexpr uint32_t platform_wm_paint = 0x000F;
constexpr uint32_t platform_wm_close = 0x0010;
constexpr uint32_t platform_wm_quit = 0x0012;
constexpr uint32_t platform_wm_settingchange = 0x001A;
constexpr uint32_t platform_wm_getminmaxinfo = 0x0024;  // lparam: platform_minmax_info*
constexpr uint32_t platform_wm_displaychange = 0x007E;
constexpr uint32_t platform_wm_nccreate = 0x0081;       // lparam: the creation data
constexpr uint32_t platform_wm_keydown = 0x0100;        // wparam: platform_vk_*
constexpr uint32_t platform_wm_char = 0x0102;           // wparam: the character
constexpr uint32_t platform_wm_command = 0x0111;        // wparam: the menu item's id
constexpr uint32_t platform_wm_timer = 0x0113;          // wparam: the timer's id
constexpr uint32_t platform_wm_lbuttondown = 0x0201;    // lparam: x | y << 16 (client)
constexpr uint32_t platform_wm_lbuttonup = 0x0202;
constexpr uint32_t platform_wm_lbuttondblclk = 0x0203;
constexpr uint32_t platform_wm_rbuttondown = 0x0204;
constexpr uint32_t platform_wm_rbuttonup = 0x0205;
constexpr uint32_t platform_wm_rbuttondblclk = 0x0206;
constexpr uint32_t platform_wm_sizing = 0x0214;         // lparam: platform_rect* (window)
constexpr uint32_t platform_wm_user = 0x0400;
constexpr uint32_t platform_wm_app_last = 0x7FFF;       // the highest message of our own

// Key codes of WM_KEYDOWN (letters and digits are their upper-case ASCII codes).
constexpr uint32_t platform_vk_return = 0x0D;
constexpr uint32_t platform_vk_escape = 0x1B;
constexpr uint32_t platform_vk_end = 0x23;
constexpr uint32_t platform_vk_home = 0x24;
constexpr uint32_t platform_vk_left = 0x25;
constexpr uint32_t platform_vk_up = 0x26;
constexpr uint32_t platform_vk_right = 0x27;
constexpr uint32_t platform_vk_down = 0x28;

// Packs and unpacks the (x, y) of mouse, size and move messages (16 signed bits each).
inline intptr_t platform_make_lparam(int32_t low, int32_t high) {
  return static_cast<intptr_t>((uint32_t(low) & 0xFFFF) | ((uint32_t(high) & 0xFFFF) << 16));
}
inline int32_t platform_lparam_x(intptr_t lparam) { return int16_t(lparam & 0xFFFF); }
inline int32_t platform_lparam_y(intptr_t lparam) { return int16_t((lparam >> 16) & 0xFFFF); }

struct platform_minmax_info {
  platform_point max_size, max_position, min_track_size, max_track_size;
};

struct platform_message {
  platform_window* window;  // null for a thread message (WM_QUIT)
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
  uint32_t character;  // of a WM_KEYDOWN: the character it types (0: none), for translate
};

using platform_window_procedure = intptr_t (*)(platform_window* window, uint32_t message,
                                               uintptr_t wparam, intptr_t lparam);
// Class styles.
constexpr uint32_t platform_class_double_clicks = 1;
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
// WM_SIZING and WM_GETMINMAXINFO keep what they were given. 0.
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
// A WM_KEYDOWN that types a character posts WM_CHAR after it; true when it did.
bool platform_translate_message(const platform_message* message);
// Calls the message's window procedure; 0 for a thread message.
intptr_t platform_dispatch_message(const platform_message* message);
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
// Presses or releases a mouse button at client point (x, y) of `window` (left or right): the
// button message goes to the window's thread; a second press of the same button within
// 500 ms and 4 pixels becomes the double-click message where the class takes double clicks.
enum class platform_mouse_button : uint8_t { left, right };
void platform_window_headless_button(platform_window* window, platform_mouse_button button,
                                     bool down, int32_t x, int32_t y);
// A key press: WM_KEYDOWN with `key`, typing `character` (0: none).
void platform_window_headless_key(platform_window* window, uint32_t key, uint32_t character);
// A user dragging the window's edge: WM_SIZING with `proposed` (screen coordinates) is sent
// on the window's thread, then the window takes the result (WM_SIZE, WM_MOVE). The result.
platform_rect platform_window_headless_drag(platform_window* window, platform_rect proposed);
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
