// The screen grab on X11.
#include "platform/screen_capture_x11.h"

#include <X11/Xutil.h>

#include <cstring>

#include "platform/x11_image.h"

struct screen_capture_x11 {
  Display* display;
  Window root;
  Visual* visual;
  int depth;
  int bits_per_pixel;
  x11_image buffer;
  int32_t width, height;  // of the image
};

namespace {

// A channel of `bits` bits widened to 8 by repeating its top bits.
uint32_t widen(uint32_t value, int bits) {
  value <<= 8 - bits;
  return value | (value >> bits);
}

struct Layout {
  int bits_per_pixel;
  unsigned long red, green, blue;
  int red_shift, green_shift, blue_shift, red_bits, green_bits, blue_bits;
};
// Each row's shifts and bit counts must agree with its masks: 0x07E0 starts at bit 5 and is 6 bits
// wide.
constexpr Layout layouts[] = {
    {32, 0xFF0000, 0xFF00, 0xFF, 16, 8, 0, 8, 8, 8},
    {16, 0xF800, 0x07E0, 0x1F, 11, 5, 0, 5, 6, 5},
    {16, 0x7C00, 0x03E0, 0x1F, 10, 5, 0, 5, 5, 5},
};

// Matches storage size and all three masks, since the two 16-bit layouts differ only in masks.
// Null means the pixels cannot be converted, and both the readable query and the copy rest on
// that.
const Layout* layout_of(const screen_capture_x11* grab) {
  if (grab->visual->c_class != TrueColor) return nullptr;
  for (const Layout& layout : layouts)
    if (layout.bits_per_pixel == grab->bits_per_pixel && layout.red == grab->visual->red_mask &&
        layout.green == grab->visual->green_mask && layout.blue == grab->visual->blue_mask)
      return &layout;
  return nullptr;
}

}  // namespace

// On failure the size is left unwritten, so the caller's initial values stand.
screen_capture_x11* screen_capture_x11_open(int32_t* width, int32_t* height) {
  x11_install_error_handlers();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  x11_set_exit_handler(display);
  auto* grab = new screen_capture_x11{};
  grab->display = display;
  int screen = DefaultScreen(display);
  grab->root = RootWindow(display, screen);
  grab->visual = DefaultVisual(display, screen);
  grab->depth = DefaultDepth(display, screen);
  grab->bits_per_pixel = x11_bits_per_pixel(display, grab->depth);
  *width = DisplayWidth(display, screen);
  *height = DisplayHeight(display, screen);
  return grab;
}

void screen_capture_x11_close(screen_capture_x11* grab) {
  if (grab == nullptr) return;
  // The image is released through the connection, so it goes before the display is closed.
  x11_image_destroy(grab->display, &grab->buffer, false);
  XCloseDisplay(grab->display);
  delete grab;
}

bool screen_capture_x11_readable(const screen_capture_x11* grab) {
  return layout_of(grab) != nullptr;
}

// A DirectColor visual counts as having no palette here, yet layout_of still rejects it as
// unreadable.
bool screen_capture_x11_has_palette(const screen_capture_x11* grab) {
  return grab->visual->c_class != TrueColor && grab->visual->c_class != DirectColor;
}

int32_t screen_capture_x11_depth(const screen_capture_x11* grab) { return grab->depth; }

bool screen_capture_x11_make_image(screen_capture_x11* grab, int32_t width, int32_t height) {
  // The old image goes first and the size drops to zero, so a failed creation leaves no stale size
  // behind.
  x11_image_destroy(grab->display, &grab->buffer, false);
  grab->width = grab->height = 0;
  if (!x11_image_create(grab->display, grab->visual, grab->depth, width, height, &grab->buffer))
    return false;
  grab->width = width;
  grab->height = height;
  return true;
}

// Fetches the root window into the X image, by shared memory or over the connection, then converts
// row by row. The caller supplies room for the image's width x height x 4 bytes.
bool screen_capture_x11_copy(screen_capture_x11* grab, uint8_t* pixels) {
  const Layout* layout = layout_of(grab);
  XImage* image = grab->buffer.image;
  if (layout == nullptr || image == nullptr) return false;
  if (grab->buffer.shm_used) {
    if (!XShmGetImage(grab->display, grab->root, image, 0, 0, AllPlanes)) return false;
  } else if (XGetSubImage(grab->display, grab->root, 0, 0, static_cast<unsigned>(grab->width),
                          static_cast<unsigned>(grab->height), AllPlanes, ZPixmap, image, 0,
                          0) == nullptr) {
    return false;
  }
  for (int32_t y = 0; y < grab->height; ++y) {
    // Server rows may be padded, so the input steps by bytes_per_line while the output rows are
    // packed.
    const char* in = image->data + int64_t{y} * image->bytes_per_line;
    uint8_t* out = pixels + int64_t{y} * grab->width * 4;
    if (layout->bits_per_pixel == 32) {
      for (int32_t x = 0; x < grab->width; ++x) {
        uint32_t p;
        std::memcpy(&p, in + x * 4, 4);
        // Clears the unused top byte, whose content the server does not define.
        p &= 0xFFFFFF;
        std::memcpy(out + x * 4, &p, 4);
      }
      continue;
    }
    for (int32_t x = 0; x < grab->width; ++x) {
      uint16_t p;
      std::memcpy(&p, in + x * 2, 2);
      // For example, 0xF800 in the 5-6-5 layout gives red 31, widened to 255, and the output pixel
      // 0xFF0000.
      uint32_t red = widen((p >> layout->red_shift) & ((1u << layout->red_bits) - 1), layout->red_bits);
      uint32_t green =
          widen((p >> layout->green_shift) & ((1u << layout->green_bits) - 1), layout->green_bits);
      uint32_t blue =
          widen((p >> layout->blue_shift) & ((1u << layout->blue_bits) - 1), layout->blue_bits);
      uint32_t q = (red << 16) | (green << 8) | blue;
      std::memcpy(out + x * 4, &q, 4);
    }
  }
  return true;
}
