// video/display_layer/display_layer.h: the display window layer, where the video engine's
// display object (media/engine/vs_display.h) shows its pictures. Each display has a window
// thread owning a main window and, inside it, one device window per monitor, each painted by a
// display driver (devices/display_vidsurf.h, else devices/display_stretch.h). A show copies the
// picture, swaps it in under the display's mutex and asks the window thread to repaint, at
// most once per 25 ms. Mouse clicks and arrow keys in the window reach the call-ups. The
// layer follows monitor layout changes. It logs through vs_log as "display_win32". On the
// headless window backend a writer thread ("display_win32 file") writes the painted pictures
// to Y4M files, fed through a bounded queue so that a paint does no file I/O.
// Threads: create, move and destroy come from the application's media-control thread; show
// from the video engine thread; the call-ups run on the window thread, which takes no lock of
// the application's and never waits for another thread. Its overlay text takes the font
// mutex and the internal pool's lock, both innermost (vsm -> font mutex -> int_lock), so no
// holder of them waits for the application either. A paint queues its picture for the file
// writer under "Win32 Display" and the writer's mutex, innermost; close joins the writer with
// no lock held.
// Lock order: "Win32 Display" -> the log's lock; font mutex -> int_lock; "Win32 Display" ->
// the picture file's mutex; "Win32 Display" -> the headless record's lock -> a test watcher's.
// Ownership: a display is the creator's until display_layer_destroy; the window thread owns
// the windows and drivers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct display_layer;   // the handle cell
struct display_record;  // the display itself
struct canvas;
struct surface;
struct platform_rect;
struct platform_point;
struct platform_text_metrics;
struct platform_text_engine;

constexpr size_t display_title_max = 127;

// x and y in 1/65536 of the client width and height; left, down and double are 1 or 0.
using display_mouse_fn = void (*)(void* user, int32_t x, int32_t y, int32_t left, int32_t down,
                                  int32_t double_click);
// 24 up, 25 down, 26 left, 27 right; any other value a typed character.
using display_key_fn = void (*)(void* user, int32_t code);

constexpr int32_t display_key_up = 24;
constexpr int32_t display_key_down = 25;
constexpr int32_t display_key_left = 26;
constexpr int32_t display_key_right = 27;
// The message a display posts its parent once its window exists (both parameters 0).
constexpr uint32_t display_parent_notice = 0x7FFF;
// The throttle: at most one paint request per this many milliseconds.
constexpr uint32_t display_paint_interval_ms = 25;
// The largest size a maximised window takes.
constexpr int32_t display_max_width = 1600;
constexpr int32_t display_max_height = 1200;

// --- Handle API (the media engine's) ---

// A display of width x height (an odd width asks for full screen over the desktop) called
// `title`; `aspect` the width / height in 8.8 fixed point (0: free sizing); `parent` points to
// a parent window handle (platform_window*) or is null. A child display is made hidden at
// its parent's top-left and shown by its first move (display_layer_move_handle), its owner's
// placing of it. Null when it cannot be made.
[[nodiscard]] display_layer* display_layer_create(int32_t width, int32_t height, const char* title,
                                                  int32_t aspect, void* const* parent);
display_layer* display_layer_create_default(int32_t width, int32_t height);
display_layer* display_layer_create_titled(int32_t width, int32_t height, const char* title);
// Copies the picture and requests a paint; 0 when the copy could not be made (the previous
// picture stays).
int32_t display_layer_show(display_layer* display, const surface* picture);
// As show, with an RGB canvas.
int32_t display_layer_show_canvas(display_layer* display, const canvas* image);
void display_layer_set_mouse_callback(display_layer* display, void* user,
                                      display_mouse_fn callback);
void display_layer_set_key_callback(display_layer* display, void* user, display_key_fn callback);
// The address of the main window handle (a platform_window*).
void* display_layer_window_handle(display_layer* display);
// Moves and resizes the main window (screen or parent coordinates); 1 on success.
int display_layer_move_handle(display_layer* display, int32_t x, int32_t y, int32_t width,
                              int32_t height);
void display_layer_destroy(display_layer* display);

// The second copy of the handle API, kept for callers built against it.
display_layer* display_layer_create2(int32_t width, int32_t height, const char* title,
                                     int32_t aspect, void* const* parent);
display_layer* display_layer_create_default2(int32_t width, int32_t height);
display_layer* display_layer_create_titled2(int32_t width, int32_t height, const char* title);
int32_t display_layer_show2(display_layer* display, const surface* picture);
void display_layer_set_mouse_callback2(display_layer* display, void* user,
                                       display_mouse_fn callback);
void display_layer_set_key_callback2(display_layer* display, void* user,
                                     display_key_fn callback);
void display_layer_destroy2(display_layer* display);
void* display_layer_window_handle2(display_layer* display);

// --- The record's own calls ---

[[nodiscard]] display_record* display_layer_open(int32_t width, int32_t height, const char* title,
                                                 int32_t aspect, void* const* parent);
void display_layer_close(display_record* record);
int32_t display_layer_set_surface(display_record* record, const surface* picture);
int32_t display_layer_set_canvas(display_record* record, const canvas* image);
void display_layer_set_aspect(display_record* record, int32_t aspect);
void display_layer_set_mouse(display_record* record, void* user, display_mouse_fn callback);
void display_layer_set_key(display_record* record, void* user, display_key_fn callback);
void* display_layer_record_window(display_record* record);
int32_t display_layer_move(display_record* record, int32_t x, int32_t y, int32_t width,
                           int32_t height);
// Asks the window thread to repaint, at most once per display_paint_interval_ms.
void display_layer_paint_request(display_record* record);
display_record* display_layer_record(display_layer* display);
// The device window of table entry `index` (null beyond the table or for a monitor without
// one), for status output and tests; read it on the window thread or once the display settled.
struct platform_window* display_layer_device_window(display_record* record, int32_t index);
int32_t display_layer_device_count(display_record* record);

// The window system's text call on this layer's windows: `text` (8-bit codes, at most
// font_draw_max_codes) drawn with the font of slot 0 (nothing while the font module is not
// started) at unit scale into a 32-bit canvas of width x height pixels, its top-left corner
// at (x, y), in `colour` (0x00RRGGBB) over a transparent background. Inside the text's box
// (font_get_extent where font_draw_text puts the text) each channel is blended as
// font_draw_text blends luma; outside it nothing changes. Returns the rectangle rewritten
// (empty when none).
platform_rect display_layer_draw_text(uint32_t* pixels, int32_t stride_pixels, int32_t width,
                                      int32_t height, int32_t x, int32_t y, uint32_t colour,
                                      const char* text);
// The size of `text`'s box as display_layer_draw_text draws it (its right end past x and its
// ink's height); 0 x 0 for an empty text or before the font module started.
platform_point display_layer_text_extent(const char* text);
// The font of slot 0 as the default GUI font: the ink height of the printable characters, no
// external leading, the width of "x" (all 0 before the font module started).
platform_text_metrics display_layer_text_metrics();
// The three as the window system's text seam (platform_window_set_text_renderer): the start-up
// installs it (once the font module runs) where it has no font of the desktop's, and a display
// opening installs it only when no engine is installed at all.
extern const platform_text_engine display_layer_text_engine;

// Keeps the aspect (8.8) on a proposed window rectangle being dragged.
void display_layer_keep_aspect(int32_t aspect, int32_t* left, int32_t* top, int32_t* right,
                               int32_t* bottom);
// The mouse fraction (16.16) of a client coordinate in a client side of `size` (0: 0).
int32_t display_layer_fraction(int32_t coordinate, int32_t size);

// --- Headless test support (on the headless window backend) ---

struct display_headless_info {
  bool open;
  int32_t width, height;
  std::string title;
  int32_t aspect;
  void* const* parent;
  int32_t x, y, window_width, window_height;  // the last move
};

// Forgets the painted record, the refusal and a held writer, completes the picture file and
// takes the next from TB_DISPLAY_Y4M. A display still open stays open, and a watcher stays.
void display_headless_reset();
// Whether the next creations are refused (the window cannot be made).
void display_headless_refuse(bool refuse);
// The picture file's queue: pictures painted and not yet written. A paint that finds it full
// drops its picture from the file (not from the painted record) and counts it.
constexpr size_t display_file_queue_pictures = 32;

// Each picture a device paint hands its driver from now on is also written to a Y4M file
// (empty path: none) by a writer thread, through a queue of `queue_pictures`. The first
// picture starts `path`; each change of size starts the next file, named by
// display_headless_file_name (display.y4m, display.1.y4m, ...). The file is complete once the
// display that painted closes (or at the next reset or set_file), which logs the pictures
// written and dropped. Any file open before is completed first. TB_DISPLAY_Y4M names the
// file at a reset.
void display_headless_set_file(const std::string& path,
                               size_t queue_pictures = display_file_queue_pictures);
// Holds the writer back (true) or lets it go; a close drains the queue even when held.
void display_headless_hold_writer(bool hold);
// The name of picture file `index`: `path` for 0, else ".index" put before the extension
// (the name's last dot), or after the name when it has none.
std::string display_headless_file_name(const std::string& path, int32_t index);
// The display opened last (open false once it is destroyed).
display_headless_info display_headless_current();
// What device paints handed their drivers since the reset: how many, and the last one packed
// as Y, U, V. Its size does not grow with the call (pictures are not kept).
struct display_headless_painted_record {
  uint64_t count;
  int32_t width, height;  // of the last picture
  std::vector<uint8_t> last;
};
display_headless_painted_record display_headless_painted();
// A test's watcher of each picture a device paint hands its driver (packed as Y, U, V), called
// on the window thread with the display's mutex and the record's lock held: it keeps what it
// needs and calls nothing of the display. One at a time; null removes it, once a call in
// progress has returned.
using display_headless_watcher = void (*)(void* context, int32_t width, int32_t height,
                                          const std::vector<uint8_t>& picture);
void display_headless_watch(display_headless_watcher watcher, void* context);
// Waits until the current display's window thread has nothing left to do.
void display_headless_settle();
// Input injected into the current display's main window at client (x, y), then settled;
// false when there is no display or the call-up is not set.
bool display_headless_fire_mouse(int32_t x, int32_t y, bool left, bool down);
bool display_headless_fire_key(uint32_t key, uint32_t character);
