// The window system's X11 backend: one display connection per window-owning thread, the
// default visual, shared-memory images when MIT-SHM works, plain XPutImage otherwise.
// Xlib's own error handlers end the process; ours log, and mark the windows dead.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/mutex.h"
#include "platform/window_internal.h"
#include "platform/x11_image.h"

namespace {

// How canvas pixels become the visual's pixels.
enum class pixel_packing : uint8_t { as_is, rgb565, rgb555 };

struct Connection {
  Display* display = nullptr;
  int32_t windows = 0;
  Atom protocols = None, delete_window = None;
  int32_t root_width = 0, root_height = 0;
  uint64_t saver_due_ms = 0;  // next screen-saver reset while a hold is taken
};
thread_local Connection thread_connection;

struct Registry {
  platform_mutex mutex;
  std::vector<platform_window*> windows;
  std::vector<Display*> lost;  // connections whose server went away
};
Registry& live() {
  static Registry r;
  return r;
}

}  // namespace

struct window_x11_state {
  Display* display;
  Window id;
  GC gc;
  Visual* visual;
  int depth;
  pixel_packing packing;
  x11_image buffer;  // the visual's copy of the canvas
  XImage* image;     // buffer.image
};

void window_x11_mark_dead(Display* display, unsigned long id) {
  platform_lock_guard lock(live().mutex);
  if (id == 0) live().lost.push_back(display);
  for (platform_window* window : live().windows)
    if (window->x11->display == display && (id == 0 || window->x11->id == id))
      window->dead.store(true);
}

namespace {

Display* connect() {
  x11_install_error_handlers();
  if (thread_connection.display == nullptr) {
    thread_connection.display = XOpenDisplay(nullptr);
    if (thread_connection.display == nullptr) return nullptr;
    x11_set_exit_handler(thread_connection.display);
    Display* display = thread_connection.display;
    thread_connection.protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    thread_connection.delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    int screen = DefaultScreen(display);
    thread_connection.root_width = DisplayWidth(display, screen);
    thread_connection.root_height = DisplayHeight(display, screen);
    // A change of the screen's size is a display change for every window of the thread.
    XSelectInput(display, RootWindow(display, screen), StructureNotifyMask);
  }
  ++thread_connection.windows;
  return thread_connection.display;
}

void disconnect() {
  if (--thread_connection.windows == 0 && thread_connection.display != nullptr) {
    {
      platform_lock_guard lock(live().mutex);
      std::erase(live().lost, thread_connection.display);
    }
    XCloseDisplay(thread_connection.display);
    thread_connection.display = nullptr;
  }
}

struct VisualRow {
  int bits_per_pixel;
  unsigned long red, green, blue;
  pixel_packing packing;
};
constexpr VisualRow visual_rows[] = {
    {32, 0xFF0000, 0xFF00, 0xFF, pixel_packing::as_is},
    {16, 0xF800, 0x07E0, 0x1F, pixel_packing::rgb565},
    {16, 0x7C00, 0x03E0, 0x1F, pixel_packing::rgb555},
};

bool choose_packing(Display* display, Visual* visual, int depth, pixel_packing* packing) {
  int bits_per_pixel = x11_bits_per_pixel(display, depth);
  if (visual->c_class == TrueColor) {
    for (const VisualRow& row : visual_rows) {
      if (row.bits_per_pixel == bits_per_pixel && row.red == visual->red_mask &&
          row.green == visual->green_mask && row.blue == visual->blue_mask) {
        *packing = row.packing;
        return true;
      }
    }
  }
  std::fprintf(stderr,
               "platform: X visual refused (class %d, depth %d, %d bits a pixel, masks "
               "0x%lx/0x%lx/0x%lx)\n",
               visual->c_class, depth, bits_per_pixel, visual->red_mask, visual->green_mask,
               visual->blue_mask);
  return false;
}

void free_image(window_x11_state* x, bool server_gone = false) {
  x11_image_destroy(x->display, &x->buffer, server_gone);
  x->image = nullptr;
}

bool make_image(window_x11_state* x, int32_t width, int32_t height) {
  free_image(x);
  if (!x11_image_create(x->display, x->visual, x->depth, width, height, &x->buffer)) return false;
  x->image = x->buffer.image;
  return true;
}

bool x11_create(platform_window* window, const char* title) {
  Display* display = connect();
  if (display == nullptr) return false;
  auto* x = new window_x11_state{};
  x->display = display;
  int screen = DefaultScreen(display);
  x->visual = DefaultVisual(display, screen);
  x->depth = DefaultDepth(display, screen);
  if (!choose_packing(display, x->visual, x->depth, &x->packing)) {
    delete x;
    disconnect();
    return false;
  }
  Window parent = window->parent != nullptr ? window->parent->x11->id : RootWindow(display, screen);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = BlackPixel(display, screen);
  // Keys go to the window with the focus or under the pointer; a child leaves them to pass
  // up to its top-level window, which handles them as the keyboard's owner.
  attributes.event_mask = StructureNotifyMask | ExposureMask | ButtonPressMask | ButtonReleaseMask |
                          (window->kind == platform_window_kind::child ? 0 : KeyPressMask);
  attributes.override_redirect = window->kind == platform_window_kind::popup_full_screen;
  const platform_rect& r = window->rectangle;
  x->id = XCreateWindow(display, parent, r.left, r.top, static_cast<unsigned>(window->width),
                        static_cast<unsigned>(window->height), 0, x->depth, InputOutput,
                        x->visual, CWBackPixel | CWEventMask | CWOverrideRedirect, &attributes);
  XStoreName(display, x->id, title);
  if (window->kind == platform_window_kind::top_level) {
    XSetWMProtocols(display, x->id, &thread_connection.delete_window, 1);
    // Sizing is the window manager's: our largest size and aspect become its hints.
    XSizeHints hints{};
    hints.flags = USPosition;
    hints.x = r.left;
    hints.y = r.top;
    if (window->max_size.x > 0 && window->max_size.y > 0) {
      hints.flags |= PMaxSize;
      hints.max_width = window->max_size.x;
      hints.max_height = window->max_size.y;
    }
    if (window->aspect_256 > 0) {
      hints.flags |= PAspect;
      hints.min_aspect.x = hints.max_aspect.x = window->aspect_256;
      hints.min_aspect.y = hints.max_aspect.y = 256;
    }
    XSetWMNormalHints(display, x->id, &hints);
  }
  x->gc = XCreateGC(display, x->id, 0, nullptr);
  if (!make_image(x, window->width, window->height)) {
    XFreeGC(display, x->gc);
    XDestroyWindow(display, x->id);
    delete x;
    disconnect();
    return false;
  }
  window->x11 = x;
  {
    platform_lock_guard lock(live().mutex);
    live().windows.push_back(window);
  }
  // Shown at once; the first present waits for nothing since the map is synchronised here.
  XMapWindow(display, x->id);
  XEvent event;
  while (!window->dead.load()) {
    XWindowEvent(display, x->id, StructureNotifyMask, &event);
    if (event.type == MapNotify) break;
  }
  // A full-screen popup is over everything and takes the keys.
  if (window->kind == platform_window_kind::popup_full_screen && !window->dead.load()) {
    XSetInputFocus(display, x->id, RevertToParent, CurrentTime);
    XSync(display, False);
  }
  return true;
}

void x11_destroy(platform_window* window) {
  window_x11_state* x = window->x11;
  {
    platform_lock_guard lock(live().mutex);
    auto& list = live().windows;
    list.erase(std::remove(list.begin(), list.end(), window), list.end());
  }
  if (!window->dead.load()) {
    free_image(x);
    XFreeGC(x->display, x->gc);
    XDestroyWindow(x->display, x->id);
    XSync(x->display, False);
  } else {
    // Nothing more goes to the server: only our side's memory is freed.
    free_image(x, true);
    XFreeGC(x->display, x->gc);
  }
  delete x;
  disconnect();
}

bool x11_move(platform_window* window) {
  window_x11_state* x = window->x11;
  if (window->dead.load()) return false;
  const platform_rect& r = window->rectangle;
  XMoveResizeWindow(x->display, x->id, r.left, r.top, static_cast<unsigned>(window->width),
                    static_cast<unsigned>(window->height));
  if (x->image->width != window->width || x->image->height != window->height)
    if (!make_image(x, window->width, window->height)) return false;
  XSync(x->display, False);
  return !window->dead.load();
}

// The dirty part of the canvas into the image, in the visual's format.
void pack(platform_window* window, platform_rect dirty) {
  XImage* image = window->x11->image;
  for (int32_t y = dirty.top; y < dirty.bottom; ++y) {
    const uint32_t* in = &window->pixels[size_t(y) * size_t(window->width)];
    char* row = image->data + int64_t{y} * image->bytes_per_line;
    switch (window->x11->packing) {
      case pixel_packing::as_is:
        std::memcpy(row + dirty.left * 4, in + dirty.left, size_t(dirty.right - dirty.left) * 4);
        break;
      case pixel_packing::rgb565:
        for (int32_t x = dirty.left; x < dirty.right; ++x) {
          uint16_t p = platform_pixel_to_565(in[x]);
          std::memcpy(row + x * 2, &p, 2);
        }
        break;
      case pixel_packing::rgb555:
        for (int32_t x = dirty.left; x < dirty.right; ++x) {
          uint16_t p = platform_pixel_to_555(in[x]);
          std::memcpy(row + x * 2, &p, 2);
        }
        break;
    }
  }
}

bool x11_present(platform_window* window, platform_rect dirty) {
  window_x11_state* x = window->x11;
  pack(window, dirty);
  unsigned width = static_cast<unsigned>(dirty.right - dirty.left);
  unsigned height = static_cast<unsigned>(dirty.bottom - dirty.top);
  if (x->buffer.shm_used)
    XShmPutImage(x->display, x->id, x->gc, x->image, dirty.left, dirty.top, dirty.left,
                 dirty.top, width, height, False);
  else
    XPutImage(x->display, x->id, x->gc, x->image, dirty.left, dirty.top, dirty.left, dirty.top,
              width, height);
  // Synchronised, so that the shared image can be written again and errors are seen here.
  XSync(x->display, False);
  return !window->dead.load();
}

uint64_t x11_native_id(const platform_window* window) { return window->x11->id; }

// One monitor: the default screen.
int32_t x11_monitors(platform_monitor* monitors, int32_t capacity) {
  if (capacity < 1) return 0;
  Display* display = connect();
  if (display == nullptr) return 0;
  int screen = DefaultScreen(display);
  monitors[0] = platform_monitor{
      {0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)}, "DISPLAY1"};
  disconnect();
  return 1;
}

int32_t x11_devices(platform_display_device* devices, int32_t capacity) {
  if (capacity < 1) return 0;
  devices[0] = platform_display_device{"DISPLAY1", true, true, false};
  return 1;
}

platform_window* find_window(Display* display, Window id) {
  platform_lock_guard lock(live().mutex);
  for (platform_window* window : live().windows)
    if (window->x11->display == display && window->x11->id == id) return window;
  return nullptr;
}

struct KeyRow {
  KeySym symbol;
  uint32_t key;
};
constexpr KeyRow key_rows[] = {
    {XK_Left, platform_vk_left}, {XK_Up, platform_vk_up},         {XK_Right, platform_vk_right},
    {XK_Down, platform_vk_down}, {XK_Escape, platform_vk_escape},
};

void translate_key(platform_window* window, XKeyEvent* event) {
  char text[8] = {};
  KeySym symbol = NoSymbol;
  int length = XLookupString(event, text, sizeof text, &symbol, nullptr);
  uint32_t key = 0;
  for (const KeyRow& row : key_rows)
    if (row.symbol == symbol) key = row.key;
  // Letters and digits are their upper-case character, as key codes go.
  if (key == 0 && symbol < 0x80) key = uint32_t(symbol >= 'a' && symbol <= 'z' ? symbol - 32 : symbol);
  uint32_t character = length == 1 ? uint8_t(text[0]) : 0;
  window_queue_input(window, platform_wm_keydown, key, 0, character);
}

void translate(Display* display, XEvent* event) {
  int screen = DefaultScreen(display);
  if (event->xany.window == RootWindow(display, screen)) {
    if (event->type == ConfigureNotify &&
        (event->xconfigure.width != thread_connection.root_width ||
         event->xconfigure.height != thread_connection.root_height)) {
      thread_connection.root_width = event->xconfigure.width;
      thread_connection.root_height = event->xconfigure.height;
      window_queue_broadcast(platform_wm_displaychange);
    }
    return;
  }
  platform_window* window = find_window(display, event->xany.window);
  if (window == nullptr) return;
  switch (event->type) {
    case ButtonPress:
    case ButtonRelease: {
      unsigned button = event->xbutton.button;
      if (button != Button1 && button != Button3) return;
      window_queue_button(window,
                          button == Button1 ? platform_mouse_button::left
                                            : platform_mouse_button::right,
                          event->type == ButtonPress, event->xbutton.x, event->xbutton.y);
      return;
    }
    case KeyPress:
      translate_key(window, &event->xkey);
      return;
    case Expose: {
      const XExposeEvent& e = event->xexpose;
      platform_window_invalidate(window, {e.x, e.y, e.x + e.width, e.y + e.height});
      platform_window_redraw(window);
      return;
    }
    case ConfigureNotify: {
      const XConfigureEvent& e = event->xconfigure;
      platform_point origin{e.x, e.y};
      if (window->kind != platform_window_kind::child) {
        // A window manager's frame makes the event's position the frame's: ask the root.
        Window child;
        XTranslateCoordinates(display, e.window, RootWindow(display, screen), 0, 0, &origin.x,
                              &origin.y, &child);
      }
      window_apply_geometry(window, {origin.x, origin.y, origin.x + e.width, origin.y + e.height});
      return;
    }
    case ClientMessage:
      if (event->xclient.message_type == thread_connection.protocols &&
          Atom(event->xclient.data.l[0]) == thread_connection.delete_window)
        window_queue_input(window, platform_wm_close, 0, 0, 0);
      return;
    default:
      return;
  }
}

}  // namespace

int window_x11_thread_fd() {
  return thread_connection.display != nullptr ? ConnectionNumber(thread_connection.display) : -1;
}

bool window_x11_pump() {
  Display* display = thread_connection.display;
  if (display == nullptr) return true;
  auto lost = [&] {
    platform_lock_guard lock(live().mutex);
    return std::find(live().lost.begin(), live().lost.end(), display) != live().lost.end();
  };
  if (lost()) return false;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    translate(display, &event);
    if (lost()) return false;
  }
  return !lost();
}

bool window_x11_events_queued() {
  Display* display = thread_connection.display;
  return display != nullptr && XEventsQueued(display, QueuedAlready) > 0;
}

uint64_t window_x11_keep_awake(uint64_t now_ms) {
  Display* display = thread_connection.display;
  if (display == nullptr || platform_screen_saver_holds() == 0) return UINT64_MAX;
  if (now_ms < thread_connection.saver_due_ms) return thread_connection.saver_due_ms;
  int timeout_s = 0, interval = 0, blanking = 0, exposures = 0;
  XGetScreenSaver(display, &timeout_s, &interval, &blanking, &exposures);
  XResetScreenSaver(display);
  XFlush(display);
  window_screen_saver_reset_counted();
  // Half the server's timeout, and at most every 30 s (the server's own timer is what a reset
  // restarts; resetting more often only wakes the server).
  uint64_t period_ms = std::max<uint64_t>(30'000, uint64_t(std::max(timeout_s, 0)) * 500);
  thread_connection.saver_due_ms = now_ms + period_ms;
  return thread_connection.saver_due_ms;
}

void window_x11_raise(platform_window* window) {
  window_x11_state* x = window->x11;
  if (window->dead.load()) return;
  XRaiseWindow(x->display, x->id);
  XFlush(x->display);
}

const window_backend_ops window_x11_ops = {x11_create,    x11_destroy,  x11_move,
                                           x11_present,   x11_native_id, x11_monitors,
                                           x11_devices};

bool window_x11_display_opens() {
  x11_install_error_handlers();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}
