// The window system's X11 backend: one display connection per window-owning thread, the
// default visual, shared-memory images when MIT-SHM works, plain XPutImage otherwise.
// Xlib's own error handlers end the process; ours log, and mark the windows dead.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/mutex.h"
#include "platform/window_internal.h"

namespace {

// How canvas pixels become the visual's pixels.
enum class pixel_packing : uint8_t { as_is, rgb565, rgb555 };

struct Connection {
  Display* display = nullptr;
  int32_t windows = 0;
};
thread_local Connection thread_connection;

struct Registry {
  platform_mutex mutex;
  std::vector<platform_window*> windows;
};
Registry& live() {
  static Registry r;
  return r;
}

std::once_flag handlers_once;

void mark_dead(Display* display, unsigned long id);

int on_error(Display* display, XErrorEvent* event) {
  char text[128] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  std::fprintf(stderr, "platform: X error %d (%s) on resource 0x%lx, request %d\n",
               event->error_code, text, event->resourceid, event->request_code);
  mark_dead(display, event->resourceid);
  return 0;
}

int on_io_error(Display* display) {
  std::fprintf(stderr, "platform: connection to the X server lost\n");
  mark_dead(display, 0);
  return 0;
}

void on_io_error_exit(Display*, void*) {}

void install_handlers() {
  std::call_once(handlers_once, [] {
    XInitThreads();
    XSetErrorHandler(on_error);
    XSetIOErrorHandler(on_io_error);
  });
}

// Shared-memory attach failures arrive as X errors; this catches them during the probe.
bool shm_attach_failed = false;
int on_shm_probe_error(Display*, XErrorEvent*) {
  shm_attach_failed = true;
  return 0;
}

}  // namespace

struct window_x11_state {
  Display* display;
  Window id;
  GC gc;
  Visual* visual;
  int depth;
  pixel_packing packing;
  XImage* image;  // the visual's copy of the canvas
  XShmSegmentInfo shm;
  bool shm_used;
};

namespace {

void mark_dead(Display* display, unsigned long id) {
  platform_lock_guard lock(live().mutex);
  for (platform_window* window : live().windows)
    if (window->x11->display == display && (id == 0 || window->x11->id == id))
      window->dead.store(true);
}

Display* connect() {
  install_handlers();
  if (thread_connection.display == nullptr) {
    thread_connection.display = XOpenDisplay(nullptr);
    if (thread_connection.display == nullptr) return nullptr;
    XSetIOErrorExitHandler(thread_connection.display, on_io_error_exit, nullptr);
  }
  ++thread_connection.windows;
  return thread_connection.display;
}

void disconnect() {
  if (--thread_connection.windows == 0 && thread_connection.display != nullptr) {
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
  int bits_per_pixel = 0, count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
  for (int i = 0; i < count; ++i)
    if (formats[i].depth == depth) bits_per_pixel = formats[i].bits_per_pixel;
  if (formats != nullptr) XFree(formats);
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

void free_image(window_x11_state* x) {
  if (x->image == nullptr) return;
  if (x->shm_used) {
    XShmDetach(x->display, &x->shm);
    XSync(x->display, False);
  }
  XDestroyImage(x->image);  // frees the data too, unless it is the shared segment
  if (x->shm_used) shmdt(x->shm.shmaddr);
  x->image = nullptr;
  x->shm_used = false;
}

// An image of the client size: shared memory when the server takes it, else plain.
bool make_image(window_x11_state* x, int32_t width, int32_t height) {
  free_image(x);
  if (XShmQueryExtension(x->display)) {
    XImage* image = XShmCreateImage(x->display, x->visual, static_cast<unsigned>(x->depth),
                                    ZPixmap, nullptr, &x->shm, static_cast<unsigned>(width),
                                    static_cast<unsigned>(height));
    if (image != nullptr) {
      x->shm.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(height),
                            IPC_CREAT | 0600);
      void* address = x->shm.shmid >= 0 ? shmat(x->shm.shmid, nullptr, 0) : (void*)-1;
      if (address != (void*)-1) {
        x->shm.shmaddr = image->data = static_cast<char*>(address);
        x->shm.readOnly = False;
        XSync(x->display, False);
        shm_attach_failed = false;
        XErrorHandler previous = XSetErrorHandler(on_shm_probe_error);
        Bool attached = XShmAttach(x->display, &x->shm);
        XSync(x->display, False);
        XSetErrorHandler(previous);
        shmctl(x->shm.shmid, IPC_RMID, nullptr);  // freed once both sides detach
        if (attached && !shm_attach_failed) {
          x->image = image;
          x->shm_used = true;
          return true;
        }
        shmdt(address);
      } else if (x->shm.shmid >= 0) {
        shmctl(x->shm.shmid, IPC_RMID, nullptr);
      }
      image->data = nullptr;
      XDestroyImage(image);
    }
  }
  x->image = XCreateImage(x->display, x->visual, static_cast<unsigned>(x->depth), ZPixmap, 0,
                          nullptr, static_cast<unsigned>(width), static_cast<unsigned>(height),
                          32, 0);
  if (x->image == nullptr) return false;
  x->image->data = static_cast<char*>(std::calloc(size_t(x->image->bytes_per_line), size_t(height)));
  return x->image->data != nullptr;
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
  attributes.event_mask = StructureNotifyMask | ExposureMask;
  attributes.override_redirect = window->kind == platform_window_kind::popup_full_screen;
  const platform_rect& r = window->rectangle;
  x->id = XCreateWindow(display, parent, r.left, r.top, static_cast<unsigned>(window->width),
                        static_cast<unsigned>(window->height), 0, x->depth, InputOutput,
                        x->visual, CWBackPixel | CWEventMask | CWOverrideRedirect, &attributes);
  XStoreName(display, x->id, title);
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
    if (x->image != nullptr) XDestroyImage(x->image);
    if (x->shm_used) shmdt(x->shm.shmaddr);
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
  if (x->shm_used)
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

}  // namespace

const window_backend_ops window_x11_ops = {x11_create,    x11_destroy,  x11_move,
                                           x11_present,   x11_native_id, x11_monitors,
                                           x11_devices};

bool window_x11_display_opens() {
  install_handlers();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}
