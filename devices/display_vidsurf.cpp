// The display driver over video surfaces.
#include "devices/display_vidsurf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "devices/canvas.h"
#include "media/base/os.h"
#include "media/base/vs_log.h"
#include "video/vutil/surface.h"

namespace {

// Draws by filling an offscreen video surface and blitting it to the primary surface of the device
// that covers the driver's monitor. display_vidsurf_create picks the device and calls
// display_vidsurf_setup, which makes the device and both surfaces and matches the offscreen format
// to a row of the table below. Each draw reuses those surfaces, or rebuilds them when they are
// missing, too small or of the wrong kind (YUV or RGB), then locks, fills, unlocks and blits.
// Set-up either leaves the device and both surfaces in place or releases them all, so a null
// offscreen pointer means that set-up must run again.
struct FormatRow {
  uint32_t bit_count;
  uint32_t green_mask;  // 0: any
  int32_t code;
  const char* name;
};
// The two 16-bit layouts share a bit count and differ only in the green mask: 0x03E0 has five
// bits, 0x07E0 six.
constexpr FormatRow format_rows[] = {
    {32, 0, canvas_code_rgb32, "DirectDraw 32-bit RGB"},
    {24, 0, canvas_code_rgb24, "DirectDraw 24-bit RGB"},
    {16, 0x03E0, canvas_code_rgb555, "DirectDraw 16-bit RGB 555"},
    {16, 0x07E0, canvas_code_rgb565, "DirectDraw 16-bit RGB 565"},
    {12, 0, display_vidsurf_code_yv12, "DirectDraw YUV 4:2:0"},
};

void console(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// Releases the surfaces before the device they came from, and clears each pointer so that the next
// draw sees a null offscreen and sets up again. After a partial set-up some pointers are still
// null when they are passed on.
void release_all(display_vidsurf* driver) {
  vidsurf_release_surface(driver->offscreen);
  driver->offscreen = nullptr;
  vidsurf_release_surface(driver->primary);
  driver->primary = nullptr;
  vidsurf_release_device(driver->device);
  driver->device = nullptr;
}

// The chain stops at the first failing step, since each later one needs the device; whatever was
// made is then released.
bool display_vidsurf_init(platform_window* device_window, display_vidsurf* driver) {
  bool ok = vidsurf_create(&driver->guid, &driver->device) == vidsurf_ok &&
            vidsurf_set_cooperative_level(driver->device, device_window) == vidsurf_ok &&
            vidsurf_create_primary(driver->device, device_window, &driver->primary) == vidsurf_ok;
  if (!ok) {
    console("Fatal error creating initialising DDraw\n");
    release_all(driver);
  }
  return ok;
}

// Called per device during enumeration, with the driver as context. Each device overlapping the
// driver's monitor rectangle overwrites the guid, so the last match wins.
void display_vidsurf_enum_cb(void* context, const vidsurf_device_info* device) {
  auto* driver = static_cast<display_vidsurf*>(context);
  if (!device->has_monitor) return;
  platform_rect a = device->monitor, b = driver->monitor;
  platform_rect overlap{std::max(a.left, b.left), std::max(a.top, b.top),
                        std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  // Rectangles that only touch do not count: 0 to 1920 against 1920 to 3840 gives left 1920 and
  // right 1920.
  if (overlap.right <= overlap.left || overlap.bottom <= overlap.top) return;
  vs_log(0, 0, "display_ddraw (%i,%i) to (%i,%i) \"%s\" \"%s\"", overlap.left, overlap.top,
         overlap.right, overlap.bottom, device->driver, device->description);
  driver->guid = device->guid;
}

// The picture into the locked surface by the driver's format.
void fill(display_vidsurf* driver, const vidsurf_description& d, uint8_t* data, int32_t pitch,
          const surface* picture, const canvas* image) {
  canvas_surface_lock lock{data, pitch};
  if (image != nullptr) {
    (void)canvas_to_surface_format(image, driver->format_code, &lock);
    return;
  }
  if (driver->yuv_surface) {
    // Clipped to the smaller of picture and surface, so neither is overrun.
    int32_t rows = std::min<int32_t>(picture->height, d.height);
    int32_t bytes = std::min<int32_t>(picture->width, d.width);
    for (int32_t y = 0; y < rows; ++y)
      std::memcpy(data + int64_t{y} * pitch, picture->y + int64_t{y} * picture->stride,
                  size_t(bytes));
    // V comes before U. The planes are placed by the surface's height, not by the rows copied,
    // because set-up rounds the height up. With pitch 640 and height 480, V starts at 640 * 480 =
    // 307200 and U at 307200 + 76800 = 384000.
    uint8_t* v_plane = data + int64_t{d.height} * pitch;
    uint8_t* u_plane = v_plane + int64_t{d.height} * pitch / 4;
    for (int32_t y = 0; y < rows / 2; ++y) {
      std::memcpy(v_plane + int64_t{y} * (pitch / 2),
                  picture->v + int64_t{y} * picture->chroma_stride, size_t(bytes / 2));
      std::memcpy(u_plane + int64_t{y} * (pitch / 2),
                  picture->u + int64_t{y} * picture->chroma_stride, size_t(bytes / 2));
    }
    return;
  }
  // An RGB surface takes a YUV picture by way of a temporary canvas; if that cannot be made, the
  // surface keeps its earlier contents.
  canvas* temporary = display_layer_canvas_from_surface(picture);
  if (temporary == nullptr) return;
  (void)canvas_to_surface_format(temporary, driver->format_code, &lock);
  canvas_destroy(temporary);
}

}  // namespace

// Must be entered with no device or surfaces held, as the pointers are overwritten without a
// release. Returns 1 with everything made and the format chosen, or 0 with everything released.
int32_t display_vidsurf_setup(platform_window* device_window, display_vidsurf* driver, int32_t width,
                            int32_t height, bool yuv_wanted) {
  if (!display_vidsurf_init(device_window, driver)) return 0;
  // Rounds both sides up to a multiple of 16: 1366 becomes 1376, and 768 stays. The surface can
  // therefore be larger than the picture, and later steps use the picture's own size.
  width = (width + 15) & ~15;
  height = (height + 15) & ~15;
  driver->yuv_surface = 0;
  if (yuv_wanted &&
      vidsurf_create_offscreen(driver->device, width, height, true, &driver->offscreen) ==
          vidsurf_ok)
    driver->yuv_surface = 1;
  // Also reached when a YUV surface was wanted but could not be made, so the driver falls back to
  // RGB.
  if (!driver->yuv_surface &&
      vidsurf_create_offscreen(driver->device, width, height, false, &driver->offscreen) !=
          vidsurf_ok) {
    console("Fatal error creating vram surface");
    release_all(driver);
    return 0;
  }
  vidsurf_description d{};
  if (vidsurf_describe(driver->offscreen, &d) != vidsurf_ok) {
    release_all(driver);
    return 0;
  }
  const FormatRow* chosen = nullptr;
  bool bit_count_known = false;
  // The format is read back from the surface actually made. A matching bit count with an unlisted
  // green mask leaves chosen null but sets bit_count_known, which selects the message that reports
  // the mask.
  for (const FormatRow& row : format_rows) {
    if (row.bit_count != d.format.bit_count) continue;
    bit_count_known = true;
    if (row.green_mask == 0 || row.green_mask == d.format.green_mask) chosen = &row;
  }
  if (chosen == nullptr) {
    if (bit_count_known)
      std::printf("*** Unsupported pixel format dwGBitMask=%d!!\n",
                  static_cast<int>(d.format.green_mask));
    else
      std::printf("*** Unsupported pixel format dwRGBBitCount=%d!!\n",
                  static_cast<int>(d.format.bit_count));
    std::fflush(stdout);
    release_all(driver);
    return 0;
  }
  driver->format_code = chosen->code;
  std::snprintf(driver->ops.name, sizeof driver->ops.name, "%s", chosen->name);
  vs_log(0, 0, "display_ddraw Desktop format = %i bpp", static_cast<int32_t>(d.format.bit_count));
  return 1;
}

display_vidsurf* display_vidsurf_create(int32_t width, int32_t height, const char* device_name,
                                    int32_t, platform_window* const* device_window, int32_t left,
                                    int32_t top, int32_t right, int32_t bottom) {
  auto* driver = static_cast<display_vidsurf*>(os_aligned_malloc(sizeof(display_vidsurf)));
  if (driver == nullptr) return nullptr;
  std::memset(driver, 0, sizeof *driver);
  driver->ops.draw = display_vidsurf_draw;
  driver->ops.destroy = display_vidsurf_destroy;
  driver->ops.moved = display_driver_moved;
  std::snprintf(driver->ops.name, sizeof driver->ops.name, "DirectDraw");
  // Must be set before the enumeration, whose callback compares devices with it; the guid found
  // there is in turn needed by set-up.
  driver->monitor = {left, top, right, bottom};
  vidsurf_set_yuv_converter(yuv420_to_rgb32);
  (void)vidsurf_enumerate(display_vidsurf_enum_cb, driver);
  driver->device_window = device_window != nullptr ? *device_window : nullptr;
  driver->full_screen = static_cast<uint8_t>(width & 1);
  width &= ~1;
  std::snprintf(driver->device_name, sizeof driver->device_name, "%s",
                device_name != nullptr ? device_name : "");
  // Starts with an RGB surface; the first paint of a YUV picture makes draw ask for a YUV one. A
  // failed set-up has already released its objects, so only the record is left to free.
  if (!display_vidsurf_setup(driver->device_window, driver, width, height, false)) {
    os_aligned_free(driver);
    return nullptr;
  }
  return driver;
}

// Brings back the surfaces' memory but not the picture: the paint that met the loss ends, and the
// next one fills the surface again. Failures are only printed.
void display_vidsurf_restore(display_vidsurf* driver) {
  int32_t result = vidsurf_restore(driver->offscreen);
  if (result != vidsurf_ok) std::printf("restore vram surf failed: hr=%08x\n", unsigned(result));
  result = vidsurf_restore(driver->primary);
  if (result != vidsurf_ok) std::printf("restore window surf failed: hr=%08x\n", unsigned(result));
  std::fflush(stdout);
}

void display_vidsurf_draw(display_driver_ops* ops, platform_window* main_window,
                        platform_window* device_window, const surface* picture, canvas* image) {
  // The cast needs ops to stand at the very start of the record.
  auto* driver = reinterpret_cast<display_vidsurf*>(ops);
  if (main_window == nullptr || device_window == nullptr) return;
  if (picture == nullptr && image == nullptr) return;
  platform_rect client = platform_window_client_rectangle(main_window);
  platform_point corners[2] = {{client.left, client.top}, {client.right, client.bottom}};
  platform_window_map_points(main_window, device_window, corners, 2);
  int32_t width = image != nullptr ? image->width : picture->width;
  int32_t height = image != nullptr ? image->height : picture->height;
  // A set-up that failed earlier left no surfaces: try it again now.
  bool yuv = image == nullptr;
  if (driver->offscreen == nullptr &&
      !display_vidsurf_setup(device_window, driver, width, height, yuv))
    return;
  vidsurf_description d{};
  int32_t result = vidsurf_describe(driver->offscreen, &d);
  if (result != vidsurf_ok) {
    // Nothing is known of the surface: this paint ends here.
    std::printf("Get surface description failed! hr=%08x\n", unsigned(result));
    std::fflush(stdout);
    return;
  }
  // Rebuilds when the surface is too small or its kind does not suit this paint. A larger one is
  // kept, so shrinking pictures cost no new surfaces.
  if (d.width < width || d.height < height || (yuv && !driver->yuv_surface) ||
      (!yuv && driver->yuv_surface)) {
    release_all(driver);
    if (!display_vidsurf_setup(device_window, driver, width, height, yuv)) return;
    if (vidsurf_describe(driver->offscreen, &d) != vidsurf_ok) return;
  }
  platform_rect window_client = platform_window_client_rectangle(device_window);
  if (window_client.right <= window_client.left || window_client.bottom <= window_client.top)
    return;
  uint8_t* data = nullptr;
  int32_t pitch = 0;
  result = vidsurf_lock(driver->offscreen, width, height, &data, &pitch);
  if (result == vidsurf_surface_lost) {
    display_vidsurf_restore(driver);
    return;
  }
  if (result != vidsurf_ok) {
    std::printf("Lock failed hr=%08x sl=%08x\n", unsigned(result), unsigned(vidsurf_surface_lost));
    std::fflush(stdout);
    return;
  }
  fill(driver, d, data, pitch, picture, image);
  // The surface has to be unlocked before it can be the source of the blit.
  if (vidsurf_unlock(driver->offscreen) != vidsurf_ok) {
    console("Display_ddraw : Unlock failed!\n");
    return;
  }
  // The corners are already in device-window coordinates; this second mapping takes them to the
  // screen.
  platform_window_map_points(device_window, nullptr, corners, 2);
  // The primary surface counts from its monitor's corner, not the desktop's: with the monitor's
  // left at 1920, screen x 2000 becomes 80.
  platform_rect target{corners[0].x - driver->monitor.left, corners[0].y - driver->monitor.top,
                       corners[1].x - driver->monitor.left, corners[1].y - driver->monitor.top};
  // The source is the picture's own width and height, so the padding added by rounding to 16 is
  // not shown.
  result = vidsurf_blit(driver->primary, target, driver->offscreen, width, height);
  if (result == vidsurf_surface_lost)
    display_vidsurf_restore(driver);
  else if (result != vidsurf_ok)
    vs_log(0, 1, "vram->vram blit failure: hr=%08x\n", static_cast<uint32_t>(result));
}

void display_vidsurf_destroy(display_driver_ops* ops) {
  auto* driver = reinterpret_cast<display_vidsurf*>(ops);
  release_all(driver);
  os_aligned_free(driver);
}
