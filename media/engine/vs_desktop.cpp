// media/engine/vs_desktop.cpp: the desktop-capture object.
#include "media/engine/vs_desktop.h"

#include <cstddef>
#include <cstdint>

#include "media/base/mmgr.h"
#include "media/base/vs_log.h"
#include "media/base/vs_mem.h"
#include "media/base/vs_object.h"
#include "video/vutil/vs_surface.h"
#include "media/engine/vstream_internal.h"
#include "platform/screen_capture.h"
#include "video/vutil/plane_draw.h"
#include "video/vutil/surface.h"

struct vstream_desktop {
  vs_object header;
  vs_frame_port::output out;
  surface* picture;  // the latest screen picture, or null
  uint32_t run_count;
  screen_capture* capture;
  int32_t width, height;  // the screen's
};

namespace {

constexpr int bytes_per_pixel = 4;
// Screens beyond this are not taken at all: the grab's buffer would be absurd.
constexpr int32_t screen_dimension_max = 16384;

// The set-up after registration; each failing step is logged and ends it, leaving a
// working object whose grabs do what the completed steps allow.
void prepare(vstream_desktop* desktop) {
  screen_capture* capture = desktop->capture;
  screen_capture_size(capture, &desktop->width, &desktop->height);
  vs_log(0, 0, "vstream_desktop res %d x %d", desktop->width, desktop->height);
  int32_t error = 0;
  if (!screen_capture_make_target(capture, &error)) {
    vs_log(0, 1, "vstream_desktop CreateCompatibleDC() failed, error=%d", error);
    return;
  }
  if (!screen_capture_can_copy(capture)) {
    vs_log(0, 1, "vstream_desktop BitBlit not supported");
    return;
  }
  if (!screen_capture_can_read(capture)) {
    vs_log(0, 1, "vstream_desktop GetDIBits() not supported");
    return;
  }
  if (!screen_capture_make_image(capture, desktop->width, desktop->height, &error)) {
    vs_log(0, 1, "vstream_desktop failed to create memory bitmap, error=%d", error);
    return;
  }
  screen_capture_format format{};
  if (!screen_capture_describe(capture, 0, &format)) {
    vs_log(0, 1, "vstream_desktop GetDIBits() failed, call #1");
    return;
  }
  vs_log(0, 0, "Bitmap info: %ix%ix%i s=%i", format.width, format.height, format.bit_count,
         format.header_bytes);
  vs_log(0, 0, "Bitmap info: planes=%i compression=%i sizeimage=%i res %ix%i", format.planes,
         format.compression, format.image_bytes, format.x_pixels_per_metre,
         format.y_pixels_per_metre);
  if (!screen_capture_describe(capture, 32, &format)) {
    vs_log(0, 1, "vstream_desktop GetDIBits() failed, call #2");
    return;
  }
  vs_log(0, 0, "vstream_desktop got bitmap format");
  const int32_t memory_planes = screen_capture_planes(capture, screen_capture_target::memory);
  vs_log(0, 0, "vstream_desktop display context has %d planes!",
         screen_capture_planes(capture, screen_capture_target::screen));
  vs_log(0, 0, "vstream_desktop memory context has %d planes!", memory_planes);
  if (memory_planes > 1) {
    vs_log(0, 1, "vstream_desktop number of planes in memory context is more than 1");
    return;
  }
  if (screen_capture_has_palette(capture)) vs_log(0, 1, "vstream_desktop Display is not truecolour");
}

// Halves 32-bit rows in place, averaging 2 x 2 blocks channel by channel: each output pixel
// lies at or before the first input it reads, so the walk never overwrites what it still
// needs.
void halve(uint8_t* pixels, int32_t* width, int32_t* height) {
  const int32_t source_stride = *width * bytes_per_pixel;
  const int32_t out_width = *width / 2;
  const int32_t out_height = *height / 2;
  for (int32_t row = 0; row < out_height; ++row) {
    const uint8_t* top = pixels + static_cast<size_t>(2 * row) * source_stride;
    const uint8_t* bottom = top + source_stride;
    uint8_t* out = pixels + static_cast<size_t>(row) * out_width * bytes_per_pixel;
    for (int32_t column = 0; column < out_width; ++column) {
      const int32_t at = column * 2 * bytes_per_pixel;
      for (int channel = 0; channel < bytes_per_pixel; ++channel) {
        const int sum = top[at + channel] + top[at + bytes_per_pixel + channel] +
                        bottom[at + channel] + bottom[at + bytes_per_pixel + channel];
        out[column * bytes_per_pixel + channel] = static_cast<uint8_t>((sum + 2) >> 2);
      }
    }
  }
  *width = out_width;
  *height = out_height;
}

// One grab into `buffer`; false (logged where the platform said why) when it failed.
bool grab(vstream_desktop* desktop, uint8_t* buffer) {
  switch (screen_capture_copy(desktop->capture)) {
    case screen_capture_copy_result::ok:
      break;
    case screen_capture_copy_result::not_selected:
      return false;
    case screen_capture_copy_result::failed:
      vs_log(0, 1, "vstream_desktop Blit not ok");
      return false;
  }
  if (screen_capture_read(desktop->capture, buffer, desktop->width * bytes_per_pixel) <
      desktop->height) {
    vs_log(0, 1, "vstream_desktop Yikes");
    return false;
  }
  return true;
}

// The grabbed screen as a new picture: halved until it is a valid picture, cut to what the
// converter writes (width a multiple of 4, height even), so that no sample of the picture is
// left unwritten. Null when no picture could be made.
surface* convert(uint8_t* buffer, int32_t width, int32_t height) {
  while (width > surface_width_max || height > surface_height_max) halve(buffer, &width, &height);
  const int32_t picture_width = width & ~3;
  const int32_t picture_height = height & ~1;
  if (picture_width <= 0 || picture_height <= 0) return nullptr;
  surface* picture = vs_surface_create(picture_width, picture_height, "Desktop");
  if (!picture) return nullptr;
  // Halved rows lie packed, as the grab's did.
  rgb_to_yuv420(buffer, width * bytes_per_pixel, picture_width, picture_height, picture->y, picture->u,
                picture->v, picture->stride, picture->chroma_stride);
  return picture;
}

}  // namespace

vstream_desktop* vs_desktop_create(int32_t id) {
  vs_lock_guard guard;
  auto* desktop = static_cast<vstream_desktop*>(vs_crit_malloc(sizeof(vstream_desktop)));
  desktop->header.id = id;
  desktop->header.run = vs_desktop_run;
  desktop->out = {vs_frame_output_disconnected_marker, desktop, vs_desktop_get_frame, nullptr, 0,
                  0};
  vs_register(&desktop->header, vs_type_desktop);
  desktop->capture = screen_capture_open();
  prepare(desktop);
  return desktop;
}

vs_frame_port::output* vs_desktop_get_output(vstream_desktop* desktop) {
  if (!desktop) return nullptr;
  vs_lock_guard guard;
  ++desktop->out.frame_counter;
  return &desktop->out;
}

void vs_desktop_free_picture(vstream_desktop* desktop) {
  if (!desktop) return;
  vs_lock_guard guard;
  vs_free(desktop->picture);
  desktop->picture = nullptr;
}

vs_object* vs_desktop_object(vstream_desktop* desktop) {
  return desktop ? &desktop->header : nullptr;
}

int vs_desktop_destroy(vstream_desktop* desktop) {
  if (!desktop) return 0;
  // The consumer check and the free form one vsm section: a connect on another thread
  // (connects change the fan-out under vsm) cannot slip in between them.
  vs_lock_guard guard;
  if (desktop->out.fan_out != 0) return 0;
  screen_capture_close(desktop->capture);
  vs_deregister(&desktop->header);
  vs_free(desktop->picture);
  vs_crit_free(desktop);
  return 1;
}

bool vs_desktop_get_frame(void* owner, surface** picture) {
  auto* desktop = static_cast<vstream_desktop*>(owner);
  *picture = desktop->picture;
  return desktop->picture != nullptr;
}

void vs_desktop_run(vs_object* object, int) {
  auto* desktop = reinterpret_cast<vstream_desktop*>(object);
  if (++desktop->run_count % vs_desktop_grab_interval != 0) return;
  const int32_t width = desktop->width;
  const int32_t height = desktop->height;
  if (width <= 0 || height <= 0 || width > screen_dimension_max || height > screen_dimension_max)
    return;
  // The picture and the counter change only after a whole grab: a failed one leaves the last
  // good picture in place instead of handing on a buffer that was never written.
  mmgr_fxns* memory = vs_mem_allocator();
  auto* buffer =
      static_cast<uint8_t*>(memory->alloc(static_cast<size_t>(width) * height * bytes_per_pixel));
  if (!buffer) return;
  surface* picture = grab(desktop, buffer) ? convert(buffer, width, height) : nullptr;
  memory->free(buffer);
  if (!picture) return;
  vs_free(desktop->picture);
  desktop->picture = picture;
  ++desktop->out.frame_counter;
}
