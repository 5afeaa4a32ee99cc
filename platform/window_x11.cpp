// The window system's X11 backend: one display connection per window-owning thread, the
// default visual, shared-memory images when MIT-SHM works, plain XPutImage otherwise.
// Xlib's own error handlers end the process; ours log, and mark the windows dead.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/window_internal.h"
#include "platform/x11_image.h"

namespace {

// How canvas pixels become the visual's pixels.
enum class pixel_packing : uint8_t { as_is, rgb565, rgb555 };

// The atoms the backend uses, interned together once per connection.
enum atom_index : uint8_t {
  atom_protocols,
  atom_delete_window,
  atom_motif_hints,
  atom_state,
  atom_state_above,
  atom_state_fullscreen,
  atom_icon,
  atom_moveresize,
  atom_workarea,
  atom_current_desktop,
  atom_supported,
  atom_supporting_check,
  atom_active_window,
  atom_pid,
  atom_window_type,
  atom_window_type_dialog,
  atom_state_skip_taskbar,
  atom_state_skip_pager,
  atom_frame_extents,
  atom_request_frame_extents,
  atom_state_modal,
  atom_count,
};
const char* const atom_names[atom_count] = {
    "WM_PROTOCOLS",      "WM_DELETE_WINDOW",      "_MOTIF_WM_HINTS",
    "_NET_WM_STATE",     "_NET_WM_STATE_ABOVE",   "_NET_WM_STATE_FULLSCREEN",
    "_NET_WM_ICON",      "_NET_WM_MOVERESIZE",    "_NET_WORKAREA",
    "_NET_CURRENT_DESKTOP", "_NET_SUPPORTED",     "_NET_SUPPORTING_WM_CHECK",
    "_NET_ACTIVE_WINDOW",   "_NET_WM_PID",        "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER",
    "_NET_FRAME_EXTENTS", "_NET_REQUEST_FRAME_EXTENTS", "_NET_WM_STATE_MODAL",
};

struct Connection {
  Display* display = nullptr;
  int32_t windows = 0;
  Atom atoms[atom_count] = {};
  int32_t root_width = 0, root_height = 0;
  uint64_t saver_due_ms = 0;  // next screen-saver reset while a hold is taken
  bool shape = false;         // the server has the Shape extension
  bool keys_down[256] = {};   // by key code: a press of a key already down is its repeat
  Cursor cursors[7] = {};     // by platform_cursor, made on first use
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
  // A move or size handed to the window manager on a press, which it has not taken over yet:
  // a release that still reaches us cancels it, or the manager would move the window after
  // the button is up.
  bool move_resize_pending;
};

void window_x11_mark_dead(Display* display, unsigned long id) {
  platform_lock_guard lock(live().mutex);
  if (id == 0) live().lost.push_back(display);
  for (platform_window* window : live().windows)
    if (window->x11->display == display && (id == 0 || window->x11->id == id))
      window->dead.store(true);
}

namespace {

// One connection to each server this process has used, opened with its first window or query
// (or the backend's choice) and kept for the process, never used. An X server with no client
// left resets itself (its keymap compiled anew, the root's properties gone) and refuses
// connections meanwhile; without a window manager the client may be its only client, and each
// query made before the first window (the screen's size, the work area) opened and closed a
// connection of its own: the next start-up step waited a second or more for the reset, or
// found no server and no screen size. A connection to a server that has gone is never
// touched, so nothing reports it; a new server under the same name gets a held connection of
// its own.
struct HeldServer {
  std::string name;
  Display* display;
  bool gone = false;  // its server has closed it; kept, never closed, never used
};

// Whether the server at the other end of a held connection has closed it. The connection is
// never read, so a peek that finds its end is the only sign.
bool server_gone(Display* display) {
  char byte = 0;
  return recv(ConnectionNumber(display), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool hold_server() {
  // Never destroyed: the connections stay to the process's end.
  static auto* held_servers = new std::vector<HeldServer>;
  const std::string name = XDisplayName(nullptr);
  platform_lock_guard lock(live().mutex);
  for (HeldServer& held : *held_servers) {
    if (held.name != name || held.gone) continue;
    if (!server_gone(held.display)) return true;
    held.gone = true;  // not closed: closing it would report the lost server
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  held_servers->push_back({name, display});
  return true;
}

Display* connect() {
  x11_install_error_handlers();
  if (thread_connection.display == nullptr) {
    hold_server();
    thread_connection.display = XOpenDisplay(nullptr);
    if (thread_connection.display == nullptr) return nullptr;
    x11_set_exit_handler(thread_connection.display);
    Display* display = thread_connection.display;
    XInternAtoms(display, const_cast<char**>(atom_names), atom_count, False,
                 thread_connection.atoms);
    int screen = DefaultScreen(display);
    thread_connection.root_width = DisplayWidth(display, screen);
    thread_connection.root_height = DisplayHeight(display, screen);
    // A change of the screen's size is a display change for every window of the thread, a
    // new work area a setting change.
    XSelectInput(display, RootWindow(display, screen), StructureNotifyMask | PropertyChangeMask);
    // A held key then sends presses alone, no release between: a press of a key already down
    // is the auto-repeat.
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(display, True, &detectable);
    int shape_event = 0, shape_error = 0;
    thread_connection.shape = XShapeQueryExtension(display, &shape_event, &shape_error) != 0;
    std::fill(std::begin(thread_connection.keys_down), std::end(thread_connection.keys_down),
              false);
    std::fill(std::begin(thread_connection.cursors), std::end(thread_connection.cursors), None);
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

Atom atom(atom_index index) { return thread_connection.atoms[index]; }

Window root_of(Display* display) { return RootWindow(display, DefaultScreen(display)); }

// A property of the root window as 32-bit items (longs, as Xlib gives them); empty when
// it is missing or of another type.
std::vector<long> root_property(Display* display, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> items;
  if (XGetWindowProperty(display, root_of(display), property, 0, 4096, False, type, &actual,
                         &format, &count, &after, &data) == Success &&
      actual == type && format == 32 && data != nullptr)
    items.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
  if (data != nullptr) XFree(data);
  return items;
}

// Whether a window manager runs and offers `feature` (one of _NET_SUPPORTED).
bool wm_offers(Display* display, Atom feature) {
  if (root_property(display, atom(atom_supporting_check), XA_WINDOW).empty()) return false;
  for (long offered : root_property(display, atom(atom_supported), XA_ATOM))
    if (Atom(offered) == feature) return true;
  return false;
}

// Whether any window manager manages the screen (it owns the WM_Sn selection).
bool wm_running(Display* display) {
  char name[32];
  std::snprintf(name, sizeof name, "WM_S%d", DefaultScreen(display));
  return XGetSelectionOwner(display, XInternAtom(display, name, False)) != None;
}

// Without a window manager nobody gives a window the keys: the window system does, as one
// would. A framed window on the screen is raised and takes the input focus (reverting to the
// pointer's window should it go, as the server's own default is).
void focus_unmanaged(Display* display, Window id) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, id, &attributes) || attributes.map_state != IsViewable) return;
  XRaiseWindow(display, id);
  XSetInputFocus(display, id, RevertToPointerRoot, CurrentTime);
}

// Whether a window the client maps takes the focus without a window manager: a dialog or box
// (a user answers it next).
bool takes_focus_when_mapped(const platform_window* window) {
  return window->kind == platform_window_kind::top_level &&
         (window->class_style & platform_class_dialog) != 0;
}

// Asks the window manager to change a state of a mapped window (EWMH's _NET_WM_STATE request).
void request_state(platform_window* window, Atom state, bool on) {
  window_x11_state* x = window->x11;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = x->id;
  event.xclient.message_type = atom(atom_state);
  event.xclient.format = 32;
  event.xclient.data.l[0] = on ? 1 : 0;  // add or remove
  event.xclient.data.l[1] = long(state);
  event.xclient.data.l[3] = 1;  // from an application
  XSendEvent(x->display, root_of(x->display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

// WM_NORMAL_HINTS from what the window learned at creation and the hints it was given.
void write_normal_hints(platform_window* window, window_x11_state* x) {
  const platform_size_hints& given = window->size_hints;
  XSizeHints hints{};
  // The position given is the window's own (its client area's), as the window system keeps
  // it: the window manager puts its frame around it, not at it.
  hints.flags = USPosition | PWinGravity;
  hints.x = window->rectangle.left;
  hints.y = window->rectangle.top;
  hints.win_gravity = StaticGravity;
  if (window->max_size.x > 0 && window->max_size.y > 0) {
    hints.flags |= PMaxSize;
    hints.max_width = window->max_size.x;
    hints.max_height = window->max_size.y;
  }
  if (given.min_width > 0 || given.min_height > 0) {
    hints.flags |= PMinSize;
    hints.min_width = given.min_width;
    hints.min_height = given.min_height;
  }
  if (given.base_width > 0 || given.base_height > 0) {
    hints.flags |= PBaseSize;
    hints.base_width = given.base_width;
    hints.base_height = given.base_height;
  }
  // The aspect given (of the part beyond the base size), else the whole window's from the
  // creation probe.
  if (given.aspect_width > 0 && given.aspect_height > 0) {
    hints.flags |= PAspect;
    hints.min_aspect.x = hints.max_aspect.x = given.aspect_width;
    hints.min_aspect.y = hints.max_aspect.y = given.aspect_height;
  } else if (window->aspect_256 > 0) {
    hints.flags |= PAspect;
    hints.min_aspect.x = hints.max_aspect.x = window->aspect_256;
    hints.min_aspect.y = hints.max_aspect.y = 256;
  }
  XSetWMNormalHints(x->display, x->id, &hints);
}

// What a window manager asks of a top-level window before it gives it the focus and a place
// in its task list: that it takes keys (WM_HINTS input), whose program it is (WM_CLASS, by the
// program's name) and which process (_NET_WM_PID). Without the first, a window manager may
// leave a new window unfocused, so that a first start's dialog does not take what is typed.
void describe_to_window_manager(Display* display, Window id) {
  XWMHints hints{};
  hints.flags = InputHint | StateHint;
  hints.input = True;
  hints.initial_state = NormalState;
  XSetWMHints(display, id, &hints);
  std::string name = program_invocation_short_name;
  std::string class_name = name;
  if (!class_name.empty()) class_name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
  XClassHint class_hint{name.data(), class_name.data()};
  XSetClassHint(display, id, &class_hint);
  const long pid = long(getpid());
  XChangeProperty(display, id, thread_connection.atoms[atom_pid], XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
}

// The states a window asks for on its own (_NET_WM_STATE, written while no window manager
// runs or before the window is mapped): above the others when topmost; modal while its owner
// waits for it; out of the task list and the pager when owned (a dialog or box is its owner's,
// no task of its own).
std::vector<Atom> own_states(const platform_window* window) {
  std::vector<Atom> states;
  if (window->topmost) states.push_back(atom(atom_state_above));
  if (window->modal) states.push_back(atom(atom_state_modal));
  if (window->owner != nullptr) {
    states.push_back(atom(atom_state_skip_taskbar));
    states.push_back(atom(atom_state_skip_pager));
  }
  return states;
}
void write_own_states(const platform_window* window, Display* display, Window id) {
  std::vector<Atom> states = own_states(window);
  XChangeProperty(display, id, atom(atom_state), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(states.data()), int(states.size()));
}

// What the window is to the window manager beyond a plain window, before it is mapped: kept
// above its owner and with it (WM_TRANSIENT_FOR), a dialog (_NET_WM_WINDOW_TYPE).
void describe_role(const platform_window* window, Display* display, Window id) {
  const platform_window* owner = window->owner;
  if (owner != nullptr && platform_window_exists(owner) && owner->x11 != nullptr &&
      owner->x11->display != nullptr)
    XSetTransientForHint(display, id, owner->x11->id);
  if ((window->class_style & platform_class_dialog) != 0) {
    Atom type = atom(atom_window_type_dialog);
    XChangeProperty(display, id, atom(atom_window_type), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&type), 1);
  }
  write_own_states(window, display, id);
}

// _MOTIF_WM_HINTS asking for no decorations: flags (decorations given), functions,
// decorations (none), input mode, status.
void drop_decorations(Display* display, Window id) {
  long hints[5] = {2, 0, 0, 0, 0};
  XChangeProperty(display, id, atom(atom_motif_hints), atom(atom_motif_hints), 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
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
  attributes.event_mask =
      StructureNotifyMask | ExposureMask | ButtonPressMask | ButtonReleaseMask |
      PointerMotionMask | LeaveWindowMask |
      (window->kind == platform_window_kind::child
           ? 0
           : KeyPressMask | KeyReleaseMask | FocusChangeMask) |
      // A framed window hears the window manager's answer about its frame.
      (platform_window_kind_is_framed(window->kind) ? PropertyChangeMask : 0);
  attributes.override_redirect = window->kind == platform_window_kind::popup_full_screen ||
                                 window->kind == platform_window_kind::popup_unmanaged;
  const platform_rect& r = window->rectangle;
  x->id = XCreateWindow(display, parent, r.left, r.top, static_cast<unsigned>(window->width),
                        static_cast<unsigned>(window->height), 0, x->depth, InputOutput,
                        x->visual, CWBackPixel | CWEventMask | CWOverrideRedirect, &attributes);
  XStoreName(display, x->id, title);
  if (platform_window_kind_is_framed(window->kind)) {
    XSetWMProtocols(display, x->id, &thread_connection.atoms[atom_delete_window], 1);
    describe_to_window_manager(display, x->id);
    describe_role(window, display, x->id);
    // Sizing is the window manager's: our largest size and aspect become its hints.
    write_normal_hints(window, x);
    if (window->kind == platform_window_kind::popup) drop_decorations(display, x->id);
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
  // Shown at once (unless made hidden); the first present waits for nothing since the map is
  // synchronised here.
  if (window->visible) {
    XMapWindow(display, x->id);
    XEvent event;
    while (!window->dead.load()) {
      XWindowEvent(display, x->id, StructureNotifyMask, &event);
      if (event.type == MapNotify) break;
    }
  }
  // A full-screen popup is over everything and takes the keys.
  if (window->kind == platform_window_kind::popup_full_screen && !window->dead.load()) {
    XSetInputFocus(display, x->id, RevertToParent, CurrentTime);
    XSync(display, False);
  }
  if (window->visible && takes_focus_when_mapped(window) && !window->dead.load() &&
      !wm_running(display)) {
    focus_unmanaged(display, x->id);
    XSync(display, False);
  }
  return true;
}

// Without a window manager a window that goes with the focus hands it to its owner (the
// server would give it to whatever lies under the pointer).
void focus_owner_after(platform_window* window) {
  window_x11_state* x = window->x11;
  const platform_window* owner = window->owner;
  if (owner == nullptr || !platform_window_exists(owner) || owner->x11 == nullptr ||
      wm_running(x->display))
    return;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(x->display, &focus, &revert);
  if (focus == x->id) focus_unmanaged(x->display, owner->x11->id);
}

void x11_destroy(platform_window* window) {
  window_x11_state* x = window->x11;
  {
    platform_lock_guard lock(live().mutex);
    auto& list = live().windows;
    list.erase(std::remove(list.begin(), list.end(), window), list.end());
  }
  if (!window->dead.load()) {
    focus_owner_after(window);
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
  XSync(x->display, False);
  return !window->dead.load() && x->image != nullptr;
}

// The image (or shared segment) made again at the canvas's size, whoever changed it: our own
// move, or a ConfigureNotify from the window manager or another program.
bool x11_resize(platform_window* window) {
  window_x11_state* x = window->x11;
  if (x->image != nullptr && x->image->width == window->width &&
      x->image->height == window->height)
    return true;
  if (window->dead.load()) {
    free_image(x, true);
    return false;
  }
  if (make_image(x, window->width, window->height)) return true;
  std::fprintf(stderr, "platform: no X image of %dx%d for window 0x%lx\n", window->width,
               window->height, x->id);
  return false;
}

// The dirty part of the canvas into the image, in the visual's format; `dirty` lies within
// both (x11_present clips it).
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
  // Never past an image whose size was not checked: one that could not follow a size change
  // (or none at all) takes only what it holds.
  if (x->image == nullptr && !x11_resize(window)) return false;
  dirty.right = std::min({dirty.right, window->width, x->image->width});
  dirty.bottom = std::min({dirty.bottom, window->height, x->image->height});
  if (dirty.right <= dirty.left || dirty.bottom <= dirty.top) return !window->dead.load();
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

bool x11_show(platform_window* window, platform_show command) {
  window_x11_state* x = window->x11;
  if (window->dead.load()) return false;
  Display* display = x->display;
  bool managed = false;
  switch (command) {
    case platform_show::hide:
      XUnmapWindow(display, x->id);
      break;
    case platform_show::show:
      XMapWindow(display, x->id);
      if (takes_focus_when_mapped(window) && !wm_running(display)) {
        XSync(display, False);
        focus_unmanaged(display, x->id);
      }
      break;
    case platform_show::minimise:
      // With nobody to iconify it, the window goes beneath the others rather than off the
      // screen: nothing would map it again, and a click on what shows of it brings it back.
      if (wm_running(display))
        XIconifyWindow(display, x->id, DefaultScreen(display));
      else
        XLowerWindow(display, x->id);
      break;
    case platform_show::maximise:
    case platform_show::restore:
      XMapRaised(display, x->id);
      // A window manager with a full-screen state puts the window over its monitor and back
      // where it was itself (a size given meanwhile would become the one it puts back);
      // without one the window system moves it.
      managed = wm_offers(display, atom(atom_state_fullscreen));
      if (managed)
        request_state(window, atom(atom_state_fullscreen), command == platform_show::maximise);
      break;
  }
  XSync(display, False);
  return managed;
}

void x11_set_topmost(platform_window* window) {
  window_x11_state* x = window->x11;
  if (window->dead.load()) return;
  // A window manager manages a mapped window's states; one not mapped yet states its own.
  if (window->visible && wm_offers(x->display, atom(atom_state_above))) {
    request_state(window, atom(atom_state_above), window->topmost);
  } else {
    // Nobody to ask: the state is written for a window manager that comes later, and the
    // window raised.
    write_own_states(window, x->display, x->id);
    if (window->topmost) XRaiseWindow(x->display, x->id);
  }
  XSync(x->display, False);
}

void x11_set_modal(platform_window* window) {
  window_x11_state* x = window->x11;
  if (window->dead.load()) return;
  if (window->visible && wm_offers(x->display, atom(atom_state_modal)))
    request_state(window, atom(atom_state_modal), window->modal);
  else
    write_own_states(window, x->display, x->id);
  XSync(x->display, False);
}

void x11_set_icon(platform_window* window, const uint32_t* straight_argb) {
  window_x11_state* x = window->x11;
  if (window->dead.load()) return;
  // CARDINAL items are longs on the client's side: width, height, then the pixels.
  size_t count = size_t(window->icon_size.x) * size_t(window->icon_size.y);
  std::vector<long> items(2 + count);
  items[0] = window->icon_size.x;
  items[1] = window->icon_size.y;
  for (size_t i = 0; i < count; ++i) items[2 + i] = long(straight_argb[i]);
  XChangeProperty(x->display, x->id, atom(atom_icon), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(items.data()), int(items.size()));
  XSync(x->display, False);
}

void x11_set_size_hints(platform_window* window) {
  if (window->dead.load()) return;
  write_normal_hints(window, window->x11);
  XSync(window->x11->display, False);
}

bool x11_set_region(platform_window* window) {
  window_x11_state* x = window->x11;
  if (window->dead.load() || !thread_connection.shape) return false;
  if (window->region.empty()) {
    XShapeCombineMask(x->display, x->id, ShapeBounding, 0, 0, None, ShapeSet);
  } else {
    std::vector<XRectangle> rectangles;
    for (const platform_rect& r : window->region)
      rectangles.push_back({short(r.left), short(r.top),
                            static_cast<unsigned short>(r.right - r.left),
                            static_cast<unsigned short>(r.bottom - r.top)});
    XShapeCombineRectangles(x->display, x->id, ShapeBounding, 0, 0, rectangles.data(),
                            int(rectangles.size()), ShapeSet, Unsorted);
  }
  XSync(x->display, False);
  return !window->dead.load();
}

// _NET_WM_MOVERESIZE's directions by hit-test code (caption: move).
struct MoveResizeRow {
  intptr_t code;
  long direction;
};
constexpr MoveResizeRow move_resize_rows[] = {
    {platform_ht_topleft, 0},    {platform_ht_top, 1},        {platform_ht_topright, 2},
    {platform_ht_right, 3},      {platform_ht_bottomright, 4}, {platform_ht_bottom, 5},
    {platform_ht_bottomleft, 6}, {platform_ht_left, 7},       {platform_ht_caption, 8},
};

// _NET_WM_MOVERESIZE_CANCEL's direction.
constexpr long move_resize_cancel = 11;

void send_move_resize(window_x11_state* x, platform_point screen, long direction) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = x->id;
  event.xclient.message_type = atom(atom_moveresize);
  event.xclient.format = 32;
  event.xclient.data.l[0] = screen.x;
  event.xclient.data.l[1] = screen.y;
  event.xclient.data.l[2] = direction;
  event.xclient.data.l[3] = Button1;
  event.xclient.data.l[4] = 1;  // from an application
  XSendEvent(x->display, root_of(x->display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(x->display);
}

bool x11_move_resize(platform_window* window, intptr_t code, platform_point screen) {
  window_x11_state* x = window->x11;
  if (window->dead.load() || !wm_offers(x->display, atom(atom_moveresize))) return false;
  for (const MoveResizeRow& row : move_resize_rows) {
    if (row.code != code) continue;
    // The window manager takes the pointer: the press's own grab is let go first.
    XUngrabPointer(x->display, CurrentTime);
    send_move_resize(x, screen, row.direction);
    x->move_resize_pending = true;
    return true;
  }
  return false;
}

// The left button's press or release on a window: a release while a move or size handed to
// the window manager is still ours (the manager has not grabbed the pointer) cancels it.
void settle_move_resize(platform_window* window, const XButtonEvent& e) {
  window_x11_state* x = window->x11;
  if (!x->move_resize_pending || e.button != Button1) return;
  x->move_resize_pending = false;
  if (e.type == ButtonRelease && !window->dead.load())
    send_move_resize(x, {e.x_root, e.y_root}, move_resize_cancel);
}

// _NET_FRAME_EXTENTS of a window (left, right, top, bottom) as a platform_rect of
// thicknesses; false while the window manager has not set it.
bool read_frame_extents(Display* display, Window id, platform_rect* frame) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(display, id, atom(atom_frame_extents), 0, 4, False, XA_CARDINAL, &actual,
                         &format, &count, &after, &data) == Success &&
      actual == XA_CARDINAL && format == 32 && count == 4 && data != nullptr) {
    const long* items = reinterpret_cast<const long*>(data);
    auto thickness = [](long value) { return int32_t(std::clamp(value, 0L, 4096L)); };
    *frame = {thickness(items[0]), thickness(items[2]), thickness(items[1]), thickness(items[3])};
    found = true;
  }
  if (data != nullptr) XFree(data);
  return found;
}

// The PropertyNotify of _NET_FRAME_EXTENTS on the window `argument` points to.
Bool is_frame_extents_change(Display*, XEvent* event, XPointer argument) {
  return event->type == PropertyNotify &&
         event->xproperty.window == *reinterpret_cast<const Window*>(argument) &&
         event->xproperty.atom == atom(atom_frame_extents);
}

// How long the window manager may take to answer _NET_REQUEST_FRAME_EXTENTS: it answers at
// once; the bound only keeps a window manager that never does from stopping the thread.
constexpr auto frame_extents_answer_bound = std::chrono::milliseconds(1000);

platform_rect x11_frame_extents(platform_window* window) {
  window_x11_state* x = window->x11;
  platform_rect frame{0, 0, 0, 0};
  if (window->dead.load() || !platform_window_kind_is_framed(window->kind)) return frame;
  Display* display = x->display;
  if (read_frame_extents(display, x->id, &frame) || !wm_running(display) ||
      !wm_offers(display, atom(atom_request_frame_extents)))
    return frame;
  // A window the manager has not framed yet: it tells the frame it would give on request.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = x->id;
  event.xclient.message_type = atom(atom_request_frame_extents);
  event.xclient.format = 32;
  XSendEvent(display, root_of(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XFlush(display);
  const auto deadline = std::chrono::steady_clock::now() + frame_extents_answer_bound;
  XEvent answer;
  while (!XCheckIfEvent(display, &answer, is_frame_extents_change,
                        reinterpret_cast<XPointer>(&x->id))) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || window->dead.load()) break;
    pollfd wait{ConnectionNumber(display), POLLIN, 0};
    (void)poll(&wait, 1, int(std::min<int64_t>(left.count(), 50)));
  }
  (void)read_frame_extents(display, x->id, &frame);
  return frame;
}

// _NET_WORKAREA: x, y, width, height for each desktop; the current desktop's.
bool x11_work_area(platform_rect* area) {
  Display* display = connect();
  if (display == nullptr) return false;
  std::vector<long> items = root_property(display, atom(atom_workarea), XA_CARDINAL);
  std::vector<long> current = root_property(display, atom(atom_current_desktop), XA_CARDINAL);
  size_t desktop = current.empty() ? 0 : size_t(std::max(0L, current[0]));
  bool found = false;
  if (items.size() >= 4 * (desktop + 1)) {
    const long* a = &items[4 * desktop];
    *area = platform_rect{int32_t(a[0]), int32_t(a[1]), int32_t(a[0] + a[2]), int32_t(a[1] + a[3])};
    found = a[2] > 0 && a[3] > 0;
  }
  disconnect();
  return found;
}

void x11_capture(platform_window* window, bool take) {
  window_x11_state* x = window->x11;
  if (window->dead.load()) return;
  if (take) {
    XGrabPointer(x->display, x->id, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                 GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    XGrabKeyboard(x->display, x->id, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  } else {
    XUngrabPointer(x->display, CurrentTime);
    XUngrabKeyboard(x->display, CurrentTime);
  }
  XSync(x->display, False);
}

// The cursor font's shapes, by platform_cursor.
constexpr unsigned cursor_shapes[] = {
    XC_left_ptr,        XC_sb_h_double_arrow, XC_sb_v_double_arrow, XC_top_left_corner,
    XC_top_right_corner, XC_fleur,            XC_hand2,
};

void x11_set_cursor(platform_window* window) {
  window_x11_state* x = window->x11;
  if (window->dead.load()) return;
  auto index = static_cast<size_t>(window->cursor);
  Cursor& cursor = thread_connection.cursors[index];
  if (cursor == None) cursor = XCreateFontCursor(x->display, cursor_shapes[index]);
  XDefineCursor(x->display, x->id, cursor);
  XFlush(x->display);
}

platform_window* find_window(Display* display, Window id) {
  platform_lock_guard lock(live().mutex);
  for (platform_window* window : live().windows)
    if (window->x11->display == display && window->x11->id == id) return window;
  return nullptr;
}

// Key codes by the key's unshifted keysym: a code names the key, whatever character the
// modifiers make it type.
struct KeyRow {
  KeySym symbol;
  uint32_t key;
};
constexpr KeyRow key_rows[] = {
    {XK_BackSpace, platform_vk_back},     {XK_Tab, platform_vk_tab},
    {XK_Return, platform_vk_return},      {XK_KP_Enter, platform_vk_return},
    {XK_Shift_L, platform_vk_shift},      {XK_Shift_R, platform_vk_shift},
    {XK_Control_L, platform_vk_control},  {XK_Control_R, platform_vk_control},
    {XK_Alt_L, platform_vk_menu},         {XK_Alt_R, platform_vk_menu},
    {XK_Escape, platform_vk_escape},      {XK_space, platform_vk_space},
    {XK_Prior, platform_vk_prior},        {XK_Next, platform_vk_next},
    {XK_End, platform_vk_end},            {XK_Home, platform_vk_home},
    {XK_Left, platform_vk_left},          {XK_Up, platform_vk_up},
    {XK_Right, platform_vk_right},        {XK_Down, platform_vk_down},
    {XK_Insert, platform_vk_insert},      {XK_Delete, platform_vk_delete},
    {XK_KP_Prior, platform_vk_prior},     {XK_KP_Next, platform_vk_next},
    {XK_KP_End, platform_vk_end},         {XK_KP_Home, platform_vk_home},
    {XK_KP_Left, platform_vk_left},       {XK_KP_Up, platform_vk_up},
    {XK_KP_Right, platform_vk_right},     {XK_KP_Down, platform_vk_down},
    {XK_KP_Insert, platform_vk_insert},   {XK_KP_Delete, platform_vk_delete},
    {XK_KP_Multiply, platform_vk_multiply}, {XK_KP_Add, platform_vk_add},
    {XK_KP_Subtract, platform_vk_subtract}, {XK_KP_Decimal, platform_vk_decimal},
    {XK_KP_Divide, platform_vk_divide},
    {XK_semicolon, platform_vk_oem_1},    {XK_equal, platform_vk_oem_plus},
    {XK_plus, platform_vk_oem_plus},      {XK_comma, platform_vk_oem_comma},
    {XK_minus, platform_vk_oem_minus},    {XK_period, platform_vk_oem_period},
    {XK_slash, platform_vk_oem_2},        {XK_grave, platform_vk_oem_3},
    {XK_bracketleft, platform_vk_oem_4},  {XK_backslash, platform_vk_oem_5},
    {XK_bracketright, platform_vk_oem_6}, {XK_apostrophe, platform_vk_oem_7},
};

uint32_t key_code_of(KeySym symbol) {
  if (symbol >= XK_a && symbol <= XK_z) return uint32_t(symbol - XK_a + 'A');
  if (symbol >= XK_A && symbol <= XK_Z) return uint32_t(symbol);
  if (symbol >= XK_0 && symbol <= XK_9) return uint32_t(symbol);
  if (symbol >= XK_F1 && symbol <= XK_F12) return uint32_t(platform_vk_f1 + (symbol - XK_F1));
  if (symbol >= XK_KP_0 && symbol <= XK_KP_9)
    return uint32_t(platform_vk_numpad0 + (symbol - XK_KP_0));
  for (const KeyRow& row : key_rows)
    if (row.symbol == symbol) return row.key;
  return 0;
}

void translate_key(platform_window* window, XKeyEvent* event) {
  bool& down = thread_connection.keys_down[event->keycode & 0xFF];
  if (event->type == KeyRelease) {
    down = false;
    return;
  }
  platform_key_press press = down ? platform_key_press::repeat : platform_key_press::first;
  down = true;
  char text[8] = {};
  KeySym typed = NoSymbol;
  int length = XLookupString(event, text, sizeof text, &typed, nullptr);
  uint32_t key = key_code_of(XLookupKeysym(event, 0));
  bool alt = (event->state & Mod1Mask) != 0 || key == platform_vk_menu;
  uint32_t character = length == 1 ? uint8_t(text[0]) : 0;
  window_queue_key(window, key, character, alt, press, (event->state & ShiftMask) != 0);
}

// Without a window manager, a press in a framed window (or in a window within it) raises that
// window and gives it the focus, as a click-to-focus manager would; a window lowered for
// minimising is then back on the screen. Pop-ups the client places itself (menus, lists) take
// no focus: the keys stay with the window that opened them.
void click_to_focus(Display* display, platform_window* window) {
  platform_window* top = platform_window_top_level(window);
  if (top == nullptr || top->x11 == nullptr || !platform_window_kind_is_framed(top->kind) ||
      wm_running(display))
    return;
  // Its dialogs and boxes stay above it, as a window manager keeps them; one it waits for (a
  // modal box) takes the focus in its stead.
  std::vector<Window> owned;
  Window waited_for = None;
  {
    platform_lock_guard lock(live().mutex);
    for (const platform_window* other : live().windows) {
      if (other->owner != top || other->dead.load()) continue;
      owned.push_back(other->x11->id);
      if (other->modal) waited_for = other->x11->id;
    }
  }
  focus_unmanaged(display, top->x11->id);
  for (Window id : owned) XRaiseWindow(display, id);
  if (waited_for != None) focus_unmanaged(display, waited_for);
  // The record is its own thread's to change; a window of another thread is only raised.
  if (top->x11->display == display) top->minimised = false;
}

void translate(Display* display, XEvent* event) {
  int screen = DefaultScreen(display);
  if (event->xany.window == RootWindow(display, screen)) {
    // Every thread's connection hears the root: each tells its own windows.
    if (event->type == ConfigureNotify &&
        (event->xconfigure.width != thread_connection.root_width ||
         event->xconfigure.height != thread_connection.root_height)) {
      thread_connection.root_width = event->xconfigure.width;
      thread_connection.root_height = event->xconfigure.height;
      window_queue_broadcast_mine(platform_wm_displaychange);
    }
    if (event->type == PropertyNotify && event->xproperty.atom == atom(atom_workarea))
      window_queue_broadcast_mine(platform_wm_settingchange, platform_spi_setworkarea);
    return;
  }
  platform_window* window = find_window(display, event->xany.window);
  if (window == nullptr) return;
  switch (event->type) {
    case ButtonPress:
    case ButtonRelease: {
      constexpr platform_mouse_button buttons[] = {
          platform_mouse_button::left, platform_mouse_button::middle, platform_mouse_button::right};
      const XButtonEvent& e = event->xbutton;
      settle_move_resize(window, e);
      if (event->type == ButtonPress) click_to_focus(display, window);
      // The wheel's notches are presses of buttons 4 (away from the user) and 5.
      if (event->type == ButtonPress && (e.button == Button4 || e.button == Button5)) {
        const int16_t turn = e.button == Button4 ? 120 : -120;
        window_queue_input(window, platform_wm_mousewheel, uintptr_t(uint16_t(turn)) << 16,
                           platform_make_lparam(e.x_root, e.y_root), 0);
        return;
      }
      if (e.button < Button1 || e.button > Button3) return;  // sideways wheels and beyond
      window_queue_button(window, buttons[e.button - Button1], event->type == ButtonPress,
                          {e.x, e.y}, {e.x_root, e.y_root});
      return;
    }
    case MotionNotify: {
      const XMotionEvent& e = event->xmotion;
      window_queue_pointer(window, {e.x, e.y}, {e.x_root, e.y_root});
      return;
    }
    case LeaveNotify:
      // Grabs move the pointer's owner, not the pointer.
      if (event->xcrossing.mode == NotifyNormal) window_queue_leave(window);
      return;
    case FocusIn:
    case FocusOut: {
      const XFocusChangeEvent& e = event->xfocus;
      if (e.mode == NotifyGrab || e.mode == NotifyUngrab || e.detail == NotifyInferior ||
          e.detail == NotifyPointer)
        return;
      // Keys held while the focus went elsewhere are released there.
      if (event->type == FocusOut)
        std::fill(std::begin(thread_connection.keys_down), std::end(thread_connection.keys_down),
                  false);
      window_queue_focus(window, event->type == FocusIn);
      return;
    }
    case KeyPress:
    case KeyRelease:
      translate_key(window, &event->xkey);
      return;
    case Expose: {
      const XExposeEvent& e = event->xexpose;
      platform_window_invalidate(window, {e.x, e.y, e.x + e.width, e.y + e.height});
      window_queue_redraw_erased(window);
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
      if (event->xclient.message_type == atom(atom_protocols) &&
          Atom(event->xclient.data.l[0]) == atom(atom_delete_window))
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

void window_x11_set_foreground(platform_window* window) {
  window_x11_state* x = window->x11;
  if (window->dead.load()) return;
  XRaiseWindow(x->display, x->id);
  if (wm_offers(x->display, atom(atom_active_window))) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = x->id;
    event.xclient.message_type = atom(atom_active_window);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // from an application
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x->display, root_of(x->display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    // The focus may only go to a window on the screen (else the server answers BadMatch).
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x->display, x->id, &attributes) &&
        attributes.map_state == IsViewable)
      XSetInputFocus(x->display, x->id, RevertToParent, CurrentTime);
  }
  XSync(x->display, False);
}

namespace {

void x11_set_title(platform_window* window) {
  window_x11_state* x = window->x11;
  XStoreName(x->display, x->id, window->title.c_str());
  XFlush(x->display);
}

}  // namespace

const window_backend_ops window_x11_ops = {
    x11_create,       x11_destroy,    x11_move,          x11_resize,
    x11_present,      x11_native_id,  x11_monitors,      x11_devices,
    x11_show,         x11_set_topmost, x11_set_icon,     x11_set_size_hints,
    x11_set_region,   x11_move_resize, x11_work_area,    x11_capture,
    x11_set_cursor,   x11_set_title,    x11_frame_extents, x11_set_modal};

// The connection that proves the display opens is the held one: one opened and closed here
// would leave the server clientless and resetting as the first window's connection arrives.
bool window_x11_display_opens() {
  x11_install_error_handlers();
  return hold_server();
}
