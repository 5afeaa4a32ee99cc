// The headless emulation of video surfaces.
#include "platform/vidsurf.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/mutex.h"

namespace {

// State shared by every device and surface, on any thread; code that reads or changes a field
// holds the mutex while doing so.
struct Settings {
  platform_mutex mutex;
  bool enabled = true;
  vidsurf_pixel_format desktop{0, 32, 0xFF0000, 0xFF00, 0xFF};
  bool yv12 = true;
  // Remaining failures per step, indexed by the fault's value, so count must stay the last
  // enumerator.
  int32_t faults[static_cast<size_t>(vidsurf_fault::count)] = {};
  int32_t restores = 0;
  vidsurf_yuv_converter converter = nullptr;
};

// Built on the first call, which the language makes safe between threads.
Settings& settings() {
  static Settings s;
  return s;
}

// Whether the step fails this time (each hit uses one of its count).
bool hit(vidsurf_fault fault) {
  // The lock is taken here, so callers call hit without holding the settings mutex themselves.
  platform_lock_guard lock(settings().mutex);
  int32_t& left = settings().faults[static_cast<size_t>(fault)];
  if (left <= 0) return false;
  --left;
  return true;
}

// Brings one masked channel to 8 bits, repeating its high bits in the low ones so that full
// intensity stays full. Value 0xFFFF with mask 0xF800 gives shift 11, bits 5, channel 31; shifted
// up it is 248, and 248 | 7 is 255. A plain shift would leave white at 248.
uint32_t widen(uint32_t value, uint32_t mask) {
  if (mask == 0) return 0;
  int shift = __builtin_ctz(mask);
  int bits = __builtin_popcount(mask);
  uint32_t channel = (value & mask) >> shift;
  channel <<= 8 - bits;
  return channel | (channel >> bits);
}

}  // namespace

struct vidsurf_device {
  int32_t index;
  // Copied when the device is made, so a later change of the monitor layout does not reach it.
  platform_rect monitor;
  platform_window* window;
};

struct vidsurf_surface {
  vidsurf_device* device;
  bool primary;
  platform_window* clip_window;
  vidsurf_description description;
  // Empty for the primary, which has no memory of its own: blits draw straight to the clip window.
  std::vector<uint8_t> pixels;
  // Once set it stays set, failing locks and blits, until vidsurf_restore clears it.
  bool lost;
  // The blit's source as 32-bit pixels, kept from one blit to the next: made
  // anew each picture it was cleared and its pages faulted in every time.
  std::vector<uint32_t> rgb;
};

int32_t vidsurf_enumerate(void (*each)(void* context, const vidsurf_device_info* device),
                          void* context) {
  platform_monitor monitors[platform_display_capacity];
  int32_t count = platform_monitors(monitors, platform_display_capacity);
  for (int32_t i = 0; i < count; ++i) {
    vidsurf_device_info info{};
    // Counted from 1 because vidsurf_create takes a zero byte as the primary device: the second
    // monitor gets 2, which becomes index 1 there.
    info.guid.bytes[0] = static_cast<uint8_t>(i + 1);
    std::snprintf(info.driver, sizeof info.driver, "%s", monitors[i].device_name);
    std::snprintf(info.description, sizeof info.description, "Headless display %d", i + 1);
    info.has_monitor = true;
    info.monitor = monitors[i].rectangle;
    // The info lives for this one pass of the loop, so the callback must copy what it wants to
    // keep. No settings lock is held, so it may create devices.
    each(context, &info);
  }
  return count;
}

int32_t vidsurf_create(const vidsurf_guid* guid, vidsurf_device** device) {
  *device = nullptr;
  {
    // The inner scope ends the lock before hit takes the same mutex below.
    platform_lock_guard lock(settings().mutex);
    if (!settings().enabled) return vidsurf_failed;
  }
  // The fault is tested last, so a refusal by the backend does not use up one of its count.
  if (platform_window_backend() != platform_backend::headless || hit(vidsurf_fault::create))
    return vidsurf_failed;
  platform_monitor monitors[platform_display_capacity];
  int32_t count = platform_monitors(monitors, platform_display_capacity);
  // The zero identity is the primary device.
  int32_t index = guid != nullptr && guid->bytes[0] != 0 ? guid->bytes[0] - 1 : 0;
  if (index >= count) return vidsurf_failed;
  *device = new vidsurf_device{index, monitors[index].rectangle, nullptr};
  return vidsurf_ok;
}

int32_t vidsurf_set_cooperative_level(vidsurf_device* device, platform_window* window) {
  device->window = window;
  return vidsurf_ok;
}

int32_t vidsurf_create_primary(vidsurf_device* device, platform_window* clip_window,
                               vidsurf_surface** surface) {
  // Held for the read of the desktop format, which is copied into the surface.
  platform_lock_guard lock(settings().mutex);
  *surface = new vidsurf_surface{};
  (*surface)->device = device;
  (*surface)->primary = true;
  (*surface)->clip_window = clip_window;
  (*surface)->description = {device->monitor.right - device->monitor.left,
                             device->monitor.bottom - device->monitor.top, 0,
                             settings().desktop};
  return vidsurf_ok;
}

int32_t vidsurf_create_offscreen(vidsurf_device* device, int32_t width, int32_t height, bool yv12,
                                 vidsurf_surface** surface) {
  *surface = nullptr;
  // A bad size is refused before the fault is counted. The limit of 8192 also keeps the int32_t
  // pitch arithmetic below far from overflow.
  if (width <= 0 || height <= 0 || width > 8192 || height > 8192 || hit(vidsurf_fault::offscreen))
    return vidsurf_failed;
  vidsurf_description description{width, height, 0, {}};
  size_t bytes;
  {
    platform_lock_guard lock(settings().mutex);
    if (yv12 && !settings().yv12) return vidsurf_failed;
    if (yv12) {
      description.format = {vidsurf_fourcc_yv12, 12, 0, 0, 0};
      // Rows are rounded up to 16 bytes, so callers must step by the pitch and not the width:
      // width 100 gives pitch 112.
      description.pitch = (width + 15) / 16 * 16;
      // Luma takes pitch * height and the two quarter-size planes half as much again, with one
      // spare row after them. For 100 by 50 that is 5600 + 2800 + 112 = 8512 bytes.
      bytes = size_t(description.pitch) * size_t(height) * 3 / 2 + size_t(description.pitch);
    } else {
      description.format = settings().desktop;
      // Rounds up to whole bytes, so a 15-bit format takes 2 bytes a pixel.
      uint32_t pixel_bytes = (description.format.bit_count + 7) / 8;
      description.pitch = static_cast<int32_t>((width * pixel_bytes + 15) / 16 * 16);
      bytes = size_t(description.pitch) * size_t(height);
    }
  }
  *surface = new vidsurf_surface{};
  (*surface)->device = device;
  (*surface)->description = description;
  (*surface)->pixels.assign(bytes, 0);
  return vidsurf_ok;
}

void vidsurf_release_surface(vidsurf_surface* surface) { delete surface; }
void vidsurf_release_device(vidsurf_device* device) { delete device; }

void vidsurf_set_yuv_converter(vidsurf_yuv_converter converter) {
  platform_lock_guard lock(settings().mutex);
  settings().converter = converter;
}

int32_t vidsurf_describe(vidsurf_surface* surface, vidsurf_description* description) {
  if (hit(vidsurf_fault::describe)) return vidsurf_failed;
  *description = surface->description;
  return vidsurf_ok;
}

int32_t vidsurf_lock(vidsurf_surface* surface, int32_t width, int32_t height, uint8_t** data,
                     int32_t* pitch) {
  // The injected loss marks the surface itself, so one hit keeps failing until the surface is
  // restored.
  if (hit(vidsurf_fault::lock_lost)) surface->lost = true;
  if (surface->lost) return vidsurf_surface_lost;
  // The size is only checked, and the pointer handed out is always the surface's first pixel. It
  // stays valid until release, as the pixel buffer is never resized after creation.
  if (surface->primary || width > surface->description.width ||
      height > surface->description.height || hit(vidsurf_fault::lock))
    return vidsurf_failed;
  *data = surface->pixels.data();
  *pitch = surface->description.pitch;
  return vidsurf_ok;
}

int32_t vidsurf_unlock(vidsurf_surface*) {
  return hit(vidsurf_fault::unlock) ? vidsurf_failed : vidsurf_ok;
}

int32_t vidsurf_blit(vidsurf_surface* primary, platform_rect target, vidsurf_surface* source,
                     int32_t width, int32_t height) {
  if (hit(vidsurf_fault::blit_lost)) source->lost = true;
  if (source->lost || primary->lost) return vidsurf_surface_lost;
  const vidsurf_description& d = source->description;
  if (!primary->primary || primary->clip_window == nullptr || width <= 0 || height <= 0 ||
      width > d.width || height > d.height)
    return vidsurf_failed;
  // The source as 32-bit pixels; both ways below write every one.
  std::vector<uint32_t>& picture = source->rgb;
  picture.resize(size_t(width) * size_t(height));
  const uint8_t* base = source->pixels.data();
  if (d.format.fourcc == vidsurf_fourcc_yv12) {
    vidsurf_yuv_converter converter;
    {
      // Held only to copy the pointer, so the conversion runs without blocking other users of the
      // settings.
      platform_lock_guard lock(settings().mutex);
      converter = settings().converter;
    }
    if (converter == nullptr) return vidsurf_failed;
    // In YV12 the V plane comes before U. With pitch 112 and height 50, V starts at 5600 and U at
    // 7000, each having 25 rows of 56 bytes.
    const uint8_t* v = base + size_t(d.height) * size_t(d.pitch);
    const uint8_t* u = v + size_t(d.height) * size_t(d.pitch) / 4;
    converter(base, u, v, d.pitch, d.pitch / 2, width, height,
              reinterpret_cast<uint8_t*>(picture.data()), width * 4);
  } else {
    uint32_t pixel_bytes = (d.format.bit_count + 7) / 8;
    if (pixel_bytes < 2 || pixel_bytes > 4) return vidsurf_failed;
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) {
        // Cleared for each pixel because a 2- or 3-byte copy leaves the upper bytes untouched.
        uint32_t value = 0;
        std::memcpy(&value, base + size_t(y) * size_t(d.pitch) + size_t(x) * pixel_bytes,
                    pixel_bytes);
        picture[size_t(y) * size_t(width) + size_t(x)] =
            widen(value, d.format.red_mask) << 16 | widen(value, d.format.green_mask) << 8 |
            widen(value, d.format.blue_mask);
      }
  }
  // Monitor coordinates to the clip window's client coordinates.
  const platform_rect& monitor = primary->device->monitor;
  // Adding the monitor's origin gives desktop coordinates: on a monitor starting at 1920, a target
  // left of 10 becomes 1930.
  platform_point corners[2] = {{target.left + monitor.left, target.top + monitor.top},
                               {target.right + monitor.left, target.bottom + monitor.top}};
  platform_window_map_points(nullptr, primary->clip_window, corners, 2);
  platform_dc* dc = platform_window_get_dc(primary->clip_window);
  bool drawn = platform_dc_stretch_dib(dc, {corners[0].x, corners[0].y, corners[1].x, corners[1].y},
                                       picture.data(), width, height, width * 4,
                                       platform_stretch_mode::halftone);
  // Released before the result is looked at, so a failed draw gives the context back too.
  platform_dc_release(dc);
  if (!drawn || !platform_window_present(primary->clip_window)) return vidsurf_failed;
  return vidsurf_ok;
}

// The pixels are left as they were, and the call is counted even if the surface was not lost.
int32_t vidsurf_restore(vidsurf_surface* surface) {
  surface->lost = false;
  platform_lock_guard lock(settings().mutex);
  ++settings().restores;
  return vidsurf_ok;
}

// The converter is kept: it is registered by vidsurf_set_yuv_converter and is not part of the test
// configuration.
void vidsurf_headless_reset() {
  Settings& s = settings();
  platform_lock_guard lock(s.mutex);
  s.enabled = true;
  s.desktop = {0, 32, 0xFF0000, 0xFF00, 0xFF};
  s.yv12 = true;
  for (int32_t& f : s.faults) f = 0;
  s.restores = 0;
}

// Consulted only by vidsurf_create; devices already made go on working.
void vidsurf_headless_set_enabled(bool enabled) {
  platform_lock_guard lock(settings().mutex);
  settings().enabled = enabled;
}

// Existing surfaces keep the format copied at their creation, so only later ones follow the
// change.
void vidsurf_headless_set_desktop_format(uint32_t bit_count, uint32_t red_mask,
                                         uint32_t green_mask, uint32_t blue_mask) {
  platform_lock_guard lock(settings().mutex);
  settings().desktop = {0, bit_count, red_mask, green_mask, blue_mask};
}

void vidsurf_headless_set_yv12(bool offered) {
  platform_lock_guard lock(settings().mutex);
  settings().yv12 = offered;
}

// Replaces what was left of the count and does not add to it; hit treats a negative number like 0.
void vidsurf_headless_set_fault(vidsurf_fault fault, int32_t times) {
  platform_lock_guard lock(settings().mutex);
  settings().faults[static_cast<size_t>(fault)] = times;
}

int32_t vidsurf_headless_restores() {
  platform_lock_guard lock(settings().mutex);
  return settings().restores;
}
