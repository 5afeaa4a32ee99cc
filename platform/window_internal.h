// platform/window_internal.h: the window record and the backend table shared by the window
// system's common part (window.cpp) and its X11 backend (window_x11.cpp).
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window.h"

struct window_x11_state;
struct window_queue;

struct platform_window {
  platform_window_kind kind;
  platform_window* parent;
  platform_window* owner;   // a framed window's, as made (read by the backend's create)
  platform_rect rectangle;  // screen coordinates, or the parent's client coordinates
  int32_t width, height;    // client size
  std::vector<uint32_t> pixels;
  platform_rect dirty;      // empty when right <= left
  uint32_t presents;
  std::atomic<bool> dead;
  window_x11_state* x11;    // null on the headless backend
  // Messages.
  platform_window_procedure procedure;  // null: the default procedure
  uint32_t class_style;
  void* user_data;
  std::string title;
  window_queue* queue;      // the creating thread's
  bool paint_needed;        // under the queue's lock
  // What the window system learns from the procedure before the backend makes the window.
  platform_point max_size;  // 0: none
  int32_t aspect_256;       // width / height in 1/256, 0: none
  platform_size_hints size_hints;
  // State on the screen (the window's own thread).
  bool visible, minimised, maximised, topmost;
  bool modal;                       // its owner waits for it (a modal dialog or box)
  platform_rect restore_rectangle;  // before maximising
  platform_point icon_size;
  platform_cursor cursor;
  std::vector<platform_rect> region;  // empty: the whole window
  bool erase_needed;                  // under the queue's lock, with paint_needed
  // Pointer input (the window's thread): where the last input landed, for the leave notice;
  // the focus as last told; the window system's own move or size while the button is held.
  enum class pointer_area : uint8_t { none, client, non_client } pointer_at;
  bool active;
  bool dragging;
  bool leave_pending;                // the pointer left during the move or size
  intptr_t drag_code;                // platform_ht_caption or a sizing border
  platform_point drag_start;         // screen
  platform_rect drag_rectangle;      // the window's at the start
  bool disabled;
  int32_t id;                        // a control's id
  void* class_data;
  std::mutex text_mutex;
  std::vector<platform_text_call> text_calls;
};

struct platform_bitmap;
struct platform_region;
struct window_region_deleter {
  void operator()(platform_region* region) const;  // gfx.cpp
};

// A window's DC draws on the window's canvas; a memory DC (window null) on its bitmap.
struct platform_dc {
  platform_window* window;
  platform_bitmap* bitmap = nullptr;
  std::unique_ptr<platform_region, window_region_deleter> clip{};  // null: none
};

// What a backend does beyond the common record.
struct window_backend_ops {
  bool (*create)(platform_window* window, const char* title);
  void (*destroy)(platform_window* window);
  bool (*move)(platform_window* window);
  // The canvas took a new size (whoever changed it: the application, the window manager,
  // another program, full screen): the backend's own copies of it follow before the next
  // present. False when they could not be made (the present then refuses).
  bool (*resize)(platform_window* window);
  bool (*present)(platform_window* window, platform_rect dirty);
  uint64_t (*native_id)(const platform_window* window);
  int32_t (*monitors)(platform_monitor* monitors, int32_t capacity);
  int32_t (*devices)(platform_display_device* devices, int32_t capacity);
  // True when a window manager places the window itself for `command` (its full-screen state
  // for maximise and restore, the size before it kept by the manager): the window system then
  // makes no move of its own and follows what the manager gives.
  bool (*show)(platform_window* window, platform_show command);
  void (*set_topmost)(platform_window* window);
  void (*set_icon)(platform_window* window, const uint32_t* straight_argb);
  void (*set_size_hints)(platform_window* window);
  bool (*set_region)(platform_window* window);  // false: left rectangular
  // Hands a move or size to the window manager (a hit-test code, the screen point where the
  // button went down); false when none offers it, and the window system's own loop does it.
  bool (*move_resize)(platform_window* window, intptr_t code, platform_point screen);
  // The work area when the display server publishes one.
  bool (*work_area)(platform_rect* area);
  // Takes (or gives back) the pointer and the keyboard for the window: all pointer input comes
  // to it in its own coordinates, inside it or not.
  void (*capture)(platform_window* window, bool take);
  void (*set_cursor)(platform_window* window);  // shows window->cursor
  void (*set_title)(platform_window* window);   // shows window->title (framed)
  // The thickness of the frame a window manager puts around a framed window, on each side.
  platform_rect (*frame_extents)(platform_window* window);
  void (*set_modal)(platform_window* window);  // shows window->modal (framed)
};

// The backend a window lives on.
const window_backend_ops& window_ops_of(const platform_window* window);

// --- Queues (window_queue.cpp) ---

// Registers a new window with the calling thread's queue, and removes it (its posted
// messages, timers and pending sends dropped).
void window_queue_attach(platform_window* window);
void window_queue_detach(platform_window* window);
// Input from a backend, for the window's thread: a button (double clicks decided here, one
// rule for every backend), a key (WM_KEYDOWN typing `character`), or any message.
void window_queue_button(platform_window* window, platform_mouse_button button, bool down,
                         platform_point client, platform_point screen);
// Whether the left button's release for the window waits in its queue (its press is handled
// while the release already came).
bool window_queue_release_waiting(const platform_window* window);
// Pointer motion, the pointer leaving the window, a focus change; a key (WM_KEYDOWN, or
// WM_SYSKEYDOWN with Alt) with its lparam bits and whether Shift was held.
void window_queue_pointer(platform_window* window, platform_point client, platform_point screen);
void window_queue_leave(platform_window* window);
void window_queue_focus(platform_window* window, bool focused);
void window_queue_key(platform_window* window, uint32_t key, uint32_t character, bool alt,
                      platform_key_press press, bool shift = false);
void window_queue_input(platform_window* window, uint32_t message, uintptr_t wparam,
                        intptr_t lparam, uint32_t character);
// The calling thread's display server went away: its next platform_get_message returns 0.
void window_queue_connection_lost();
// Every framed window is posted `message` (with `wparam`), or those of the calling thread
// (a display server's notices reach each thread's own connection).
void window_queue_broadcast(uint32_t message, uintptr_t wparam = 0);
void window_queue_broadcast_mine(uint32_t message, uintptr_t wparam = 0);
// Marks the window for repaint with its background erased first (WM_ERASEBKGND).
void window_queue_redraw_erased(platform_window* window);
// --- Moving and sizing (window.cpp) ---

// The default procedure's work on WM_NCLBUTTONDOWN (a move or size begins), a double click
// on the caption, and WM_SYSCOMMAND.
intptr_t window_default_pointer(platform_window* window, uint32_t message, uintptr_t wparam,
                                intptr_t lparam);
// Pointer input while the window system's own move or size runs: motion moves or sizes the
// window, the left button's release ends it.
void window_drag_step(platform_window* window, uint32_t message, platform_point screen);
// A size the user asks for by dragging `edge`: WM_SIZING with it, then the smallest size the
// hints allow, keeping the edge opposite the dragged one where it was.
void window_size_by_edge(platform_window* window, uintptr_t edge, platform_rect* rectangle);
// Whether a window point lies within the window's region (always, without one).
bool window_region_contains(const platform_window* window, platform_point point);
// Counts a screen-saver reset a backend made.
void window_screen_saver_reset_counted();
// The window's geometry as the display server reports it: canvas resized, WM_SIZE and
// WM_MOVE sent when they changed.
void window_apply_geometry(platform_window* window, platform_rect rectangle);

// The X11 backend: open_test tells whether a display connection opens.
extern const window_backend_ops window_x11_ops;
bool window_x11_display_opens();
// Marks the X11 windows of `display` dead: the one whose id is `id`, or all when it is 0.
void window_x11_mark_dead(struct _XDisplay* display, unsigned long id);
// The calling thread's display connection, -1 when it has none.
int window_x11_thread_fd();
// Turns the calling thread's pending X events into messages; false once the connection is
// lost.
bool window_x11_pump();
// Whether Xlib holds events of the calling thread's connection not yet turned into messages.
bool window_x11_events_queued();
// With a screen-saver hold taken, resets the server's screen saver when due; the platform
// clock time of the next reset (UINT64_MAX: none).
uint64_t window_x11_keep_awake(uint64_t now_ms);
// Raises the window.
void window_x11_raise(platform_window* window);
// Raises it and asks for the keyboard focus (the window manager's way where it offers one).
void window_x11_set_foreground(platform_window* window);
