// Shared-memory X images with a plain fallback, and the process's X error handlers.
#include "platform/x11_image.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/window_internal.h"

namespace {

// The three process-wide handler calls must run once, whichever display is opened first; later
// calls to x11_install_error_handlers pass straight through.
std::once_flag handlers_once;

// Returning lets Xlib carry on, where its default handler would end the process. The resource id
// is passed on so that the window code can find what the error belongs to.
int on_error(Display* display, XErrorEvent* event) {
  char text[128] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  std::fprintf(stderr, "platform: X error %d (%s) on resource 0x%lx, request %d\n",
               event->error_code, text, event->resourceid, event->request_code);
  window_x11_mark_dead(display, event->resourceid);
  return 0;
}

// A lost connection concerns no single resource, hence the 0. Returning from here is not enough to
// keep the process alive: Xlib then calls the exit handler, which x11_set_exit_handler replaces
// per display.
int on_io_error(Display* display) {
  std::fprintf(stderr, "platform: connection to the X server lost\n");
  window_x11_mark_dead(display, 0);
  return 0;
}

void on_io_error_exit(Display*, void*) {}

// Attach failures arrive as X errors; the probe catches them. Only one probe runs at a time.
std::mutex probe_mutex;
bool attach_failed = false;
int on_probe_error(Display*, XErrorEvent*) {
  attach_failed = true;
  return 0;
}

bool attach_shared(Display* display, Visual* visual, int depth, int width, int height,
                   x11_image* out) {
  if (!XShmQueryExtension(display)) return false;
  XImage* image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                                  &out->shm, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height));
  if (image == nullptr) return false;
  // The size uses the image's own row length, which may include padding: 400 bytes per line at
  // height 100 needs 40000.
  out->shm.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(height),
                          IPC_CREAT | 0600);
  void* address = out->shm.shmid >= 0 ? shmat(out->shm.shmid, nullptr, 0) : (void*)-1;
  // shmat reports failure with -1, not with null. A segment that was created but not attached must
  // be removed by hand, or it would outlive the process.
  if (address == (void*)-1) {
    if (out->shm.shmid >= 0) shmctl(out->shm.shmid, IPC_RMID, nullptr);
    XDestroyImage(image);
    return false;
  }
  out->shm.shmaddr = image->data = static_cast<char*>(address);
  out->shm.readOnly = False;
  bool attached;
  {
    std::lock_guard<std::mutex> lock(probe_mutex);
    // Errors of earlier requests are delivered to the usual handler first; otherwise they would
    // count as a failed attach.
    XSync(display, False);
    attach_failed = false;
    XErrorHandler previous = XSetErrorHandler(on_probe_error);
    // XShmAttach only queues its request. The second XSync waits for the server, so an error has
    // reached on_probe_error before the flag is read.
    attached = XShmAttach(display, &out->shm) && (XSync(display, False), !attach_failed);
    XSetErrorHandler(previous);
  }
  shmctl(out->shm.shmid, IPC_RMID, nullptr);  // freed once both sides have detached
  if (!attached) {
    XDestroyImage(image);  // a shared image's destroy leaves the segment alone
    shmdt(address);
    return false;
  }
  out->image = image;
  out->shm_used = true;
  return true;
}

}  // namespace

void x11_install_error_handlers() {
  std::call_once(handlers_once, [] {
    XInitThreads();
    XSetErrorHandler(on_error);
    XSetIOErrorHandler(on_io_error);
  });
}

void x11_set_exit_handler(Display* display) {
  XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
}

bool x11_image_create(Display* display, Visual* visual, int depth, int width, int height,
                      x11_image* out) {
  *out = x11_image{};
  if (attach_shared(display, visual, depth, width, height, out)) return true;
  // Passing 0 bytes per line makes Xlib work out the row length, which the allocation below needs.
  out->image = XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                            static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
  if (out->image == nullptr) return false;
  // The pixels must come from the C allocator, because XDestroyImage releases them with free.
  out->image->data =
      static_cast<char*>(std::calloc(size_t(out->image->bytes_per_line), size_t(height)));
  if (out->image->data == nullptr) {
    XDestroyImage(out->image);
    out->image = nullptr;
    return false;
  }
  return true;
}

void x11_image_destroy(Display* display, x11_image* image, bool server_gone) {
  if (image->image == nullptr) return;
  if (image->shm_used && !server_gone) {
    XShmDetach(display, &image->shm);
    // Waits until the server has handled the detach before the local mapping goes.
    XSync(display, False);
  }
  XDestroyImage(image->image);  // frees plain data; a shared image's segment stays
  if (image->shm_used) shmdt(image->shm.shmaddr);
  *image = x11_image{};
}

int x11_bits_per_pixel(Display* display, int depth) {
  // The depth and the stored size differ: depth 24 usually takes 32 bits per pixel.
  int bits = 0, count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
  for (int i = 0; i < count; ++i)
    if (formats[i].depth == depth) bits = formats[i].bits_per_pixel;
  if (formats != nullptr) XFree(formats);
  return bits;
}
