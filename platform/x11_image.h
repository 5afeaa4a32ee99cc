// platform/x11_image.h: client-side X images in shared memory when the server takes it
// (MIT-SHM), plain otherwise; shared by the window system's X11 backend and the screen grab.
// Threads: the thread that owns the display connection.
#pragma once
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

struct x11_image {
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool shm_used = false;
};

// An image of `width` x `height` at the visual's depth; false when neither kind can be made.
bool x11_image_create(Display* display, Visual* visual, int depth, int width, int height,
                      x11_image* out);
// Frees it; with `server_gone` nothing more is sent to the server.
void x11_image_destroy(Display* display, x11_image* image, bool server_gone);
// The bits a pixel of the visual's depth takes in images (0 when the depth has no format).
int x11_bits_per_pixel(Display* display, int depth);
// Sets the handlers that log X errors instead of ending the process (once per process).
void x11_install_error_handlers();
// Keeps a lost connection from ending the process (after the I/O error handler logged it).
void x11_set_exit_handler(Display* display);
