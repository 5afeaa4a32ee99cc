// platform/screen_capture.cpp: the screen-capture facility: the headless backend, and the
// X11 backend (screen_capture_x11.cpp) when windows are on X11.
#include "platform/screen_capture.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/mutex.h"
#include "platform/screen_capture_x11.h"
#include "platform/window.h"

namespace {

constexpr int32_t default_width = 640;
constexpr int32_t default_height = 480;
constexpr int32_t default_error = 8;  // "not enough memory", the usual answer of a failed set-up
constexpr int32_t format_header_bytes = 40;
constexpr int32_t native_bit_count = 24;
constexpr int32_t pixels_per_metre = 3780;  // 96 dots per inch

// One instance is shared by every headless capture in the process, and its fields are read and
// written under the mutex. A generator and a file can both be set; the copy then prefers the
// generator.
struct settings {
  platform_mutex mutex;
  int32_t width = default_width, height = default_height;
  screen_capture_generator_fn generator = nullptr;
  void* generator_context = nullptr;
  std::vector<uint8_t> file;  // whole frames of the screen's size
  size_t next_file_frame = 0;
  bool faults[static_cast<size_t>(screen_capture_fault::count)] = {};
  int32_t error = default_error;
  uint32_t reads = 0;
};

// Built on first use, so a call made during another file's static initialisation still finds it
// ready.
settings& headless() {
  static settings s;
  return s;
}

// Takes the settings lock itself and releases it on return, so the functions here call it before
// taking that lock, not while holding it. The index is not checked: pass an enumerator below
// count.
bool fault(screen_capture_fault which) {
  platform_lock_guard guard(headless().mutex);
  return headless().faults[static_cast<size_t>(which)];
}

int32_t fault_error() {
  platform_lock_guard guard(headless().mutex);
  return headless().error;
}

}  // namespace

struct screen_capture {
  int32_t width, height;
  bool target;
  bool image;
  // Gates screen_capture_read, which returns 0 rows while this is false.
  bool reads_32;           // the last successful format query asked for 32 bits
  // Sized by the arguments of screen_capture_make_image, which need not match the screen, so the
  // X11 copy and the read compare its size with the screen's first.
  std::vector<uint8_t> pixels;  // the image: rows top-down, 4 bytes a pixel
  uint32_t frame;          // grabs copied so far
  screen_capture_x11* x11;  // null on the headless backend
};

// The size is fixed here for the life of the capture; a later screen_capture_headless_set_size
// affects only captures opened afterwards. If the X11 open fails, x11 stays null and later calls
// take the headless branches, where the zero width fails make_target and the unset target flag
// then stops describe and copy.
screen_capture* screen_capture_open() {
  auto* capture = new screen_capture{};
  if (platform_window_backend() == platform_backend::x11) {
    // A server that cannot be reached leaves the size 0 x 0, which fails the later steps.
    capture->x11 = screen_capture_x11_open(&capture->width, &capture->height);
    return capture;
  }
  platform_lock_guard guard(headless().mutex);
  capture->width = headless().width;
  capture->height = headless().height;
  return capture;
}

void screen_capture_size(const screen_capture* capture, int32_t* width, int32_t* height) {
  *width = capture ? capture->width : 0;
  *height = capture ? capture->height : 0;
}

// Only records that the step was done: describe and copy refuse to run without the flag. The error
// is written on failure only and comes from the headless settings.
bool screen_capture_make_target(screen_capture* capture, int32_t* error) {
  if (capture && capture->x11) {
    capture->target = true;
    return true;
  }
  if (!capture || capture->width <= 0 || fault(screen_capture_fault::make_target)) {
    if (error) *error = fault_error();
    return false;
  }
  capture->target = true;
  return true;
}

bool screen_capture_can_copy(const screen_capture* capture) {
  if (capture && capture->x11) return true;  // the root window can always be read back
  return capture && !fault(screen_capture_fault::can_copy);
}

bool screen_capture_can_read(const screen_capture* capture) {
  if (capture && capture->x11) return capture->target && screen_capture_x11_readable(capture->x11);
  return capture && capture->target && !fault(screen_capture_fault::can_read);
}

bool screen_capture_make_image(screen_capture* capture, int32_t width, int32_t height,
                               int32_t* error) {
  // The size is checked before either backend is asked, so the X11 side never sees a zero or
  // negative size.
  bool failed = !capture || width <= 0 || height <= 0 ||
                (capture->x11 ? !screen_capture_x11_make_image(capture->x11, width, height)
                              : fault(screen_capture_fault::make_image));
  if (failed) {
    if (error) *error = fault_error();
    return false;
  }
  // Widening the first factor makes the whole product size_t arithmetic; 640 x 480 takes 1,228,800
  // bytes. The zero fill makes the image black until the first copy.
  capture->pixels.assign(static_cast<size_t>(width) * height * 4, 0);
  capture->image = true;
  return true;
}

bool screen_capture_describe(screen_capture* capture, int32_t bit_count,
                             screen_capture_format* format) {
  // Needs the target and the image made first. A bit count of 0 asks for the native depth; other
  // values than 0 and 32 fail.
  const screen_capture_fault step =
      bit_count == 0 ? screen_capture_fault::describe_native : screen_capture_fault::describe_32;
  if (!capture || !capture->target || !capture->image || (!capture->x11 && fault(step)))
    return false;
  if (bit_count != 0 && bit_count != 32) return false;
  const int32_t native = capture->x11 ? screen_capture_x11_depth(capture->x11) : native_bit_count;
  const int32_t bits = bit_count == 0 ? native : bit_count;
  if (format) {
    *format = {};
    format->width = capture->width;
    format->height = capture->height;
    format->planes = 1;
    format->bit_count = bits;
    // Bits are rounded up to whole bytes and rows have no padding: 640 x 480 gives 921,600 bytes
    // at 24 bits and 1,228,800 at 32, and a depth of 15 counts 2 bytes a pixel.
    format->image_bytes = capture->width * capture->height * ((bits + 7) / 8);
    format->x_pixels_per_metre = pixels_per_metre;
    format->y_pixels_per_metre = pixels_per_metre;
    format->header_bytes = format_header_bytes;
  }
  // A successful native query clears the flag again, so the 32-bit query has to be the last one
  // before reading. A failed query leaves the flag as it was.
  capture->reads_32 = bit_count == 32;
  return true;
}

int32_t screen_capture_planes(const screen_capture* capture, screen_capture_target target) {
  if (capture && capture->x11) return 1;  // X images are single-plane ZPixmaps
  return target == screen_capture_target::memory && fault(screen_capture_fault::extra_planes) ? 2
                                                                                              : 1;
}

bool screen_capture_has_palette(const screen_capture* capture) {
  if (capture && capture->x11) return screen_capture_x11_has_palette(capture->x11);
  return fault(screen_capture_fault::palette);
}

void screen_capture_close(screen_capture* capture) {
  // The X11 close ignores null, so a headless capture needs no test here.
  if (capture) screen_capture_x11_close(capture->x11);
  delete capture;
}

// Checks the set-up flags, then takes the pixels from the X server, the generator or the file, in
// that order of preference. With no headless source the image keeps its contents and the copy
// still succeeds. The frame number advances on success only, so a failed grab does not skip a
// number for the generator.
screen_capture_copy_result screen_capture_copy(screen_capture* capture) {
  if (!capture || !capture->target || !capture->image ||
      (!capture->x11 && fault(screen_capture_fault::select)))
    return screen_capture_copy_result::not_selected;
  if (capture->x11) {
    // The image must hold the whole screen, as the reads take it.
    bool fits = capture->pixels.size() == static_cast<size_t>(capture->width) * capture->height * 4;
    if (!fits || !screen_capture_x11_copy(capture->x11, capture->pixels.data()))
      return screen_capture_copy_result::failed;
    ++capture->frame;
    return screen_capture_copy_result::ok;
  }
  if (fault(screen_capture_fault::copy)) return screen_capture_copy_result::failed;
  const int32_t stride = capture->width * 4;
  const size_t frame_bytes = static_cast<size_t>(stride) * capture->height;
  screen_capture_generator_fn generator;
  void* context;
  {
    // The generator and its context are taken under one lock, so a concurrent change cannot pair
    // one generator with another's context.
    platform_lock_guard guard(headless().mutex);
    settings& s = headless();
    generator = s.generator;
    context = s.generator_context;
    // A file of another screen size does not fit: the image keeps what it holds.
    if (!generator && !s.file.empty() && s.width == capture->width &&
        s.height == capture->height && s.file.size() >= frame_bytes) {
      // The position is shared by all captures, so two of them playing one file take turns at its
      // frames. The remainder is also taken when reading, because a new screen size changes how
      // many frames the file holds: a stored position of 5 with 2 frames reads frame 1.
      const size_t frames = s.file.size() / frame_bytes;
      std::memcpy(capture->pixels.data(), s.file.data() + (s.next_file_frame % frames) * frame_bytes,
                  frame_bytes);
      s.next_file_frame = (s.next_file_frame + 1) % frames;
    }
  }
  if (generator)
    generator(context, capture->frame, capture->pixels.data(), stride, capture->width,
              capture->height);
  ++capture->frame;
  return screen_capture_copy_result::ok;
}

int32_t screen_capture_read(screen_capture* capture, uint8_t* buffer, int32_t stride_bytes) {
  // Every check comes before the first write, so a failed read leaves the buffer untouched. The
  // stride may exceed the row: at width 640 a row is 2560 bytes, and a stride of 2600 leaves the
  // last 40 bytes of each row as they were.
  if (!capture || !buffer || !capture->image || !capture->reads_32 ||
      stride_bytes < capture->width * 4 ||
      capture->pixels.size() < static_cast<size_t>(capture->width) * capture->height * 4 ||
      (!capture->x11 && fault(screen_capture_fault::read)))
    return 0;
  const size_t row_bytes = static_cast<size_t>(capture->width) * 4;
  for (int32_t row = 0; row < capture->height; ++row)
    std::memcpy(buffer + static_cast<size_t>(row) * stride_bytes,
                capture->pixels.data() + row * row_bytes, row_bytes);
  platform_lock_guard guard(headless().mutex);
  // Counts successful reads of either backend, although the counter lives in the headless
  // settings.
  ++headless().reads;
  return capture->height;
}

// --- Headless settings ---

void screen_capture_headless_reset() {
  settings& s = headless();
  platform_lock_guard guard(s.mutex);
  s.width = default_width;
  s.height = default_height;
  s.generator = nullptr;
  s.generator_context = nullptr;
  s.file.clear();
  s.next_file_frame = 0;
  for (bool& f : s.faults) f = false;
  s.error = default_error;
  s.reads = 0;
}

void screen_capture_headless_set_size(int32_t width, int32_t height) {
  platform_lock_guard guard(headless().mutex);
  headless().width = width;
  headless().height = height;
}

// A file set earlier is kept, so passing a null generator lets that file play again.
void screen_capture_headless_set_generator(screen_capture_generator_fn generator, void* context) {
  platform_lock_guard guard(headless().mutex);
  headless().generator = generator;
  headless().generator_context = context;
}

// The file is read whole before the lock is taken, so slow disk access does not hold up other
// threads' captures.
bool screen_capture_headless_set_file(const char* path) {
  std::FILE* file = path ? std::fopen(path, "rb") : nullptr;
  if (!file) return false;
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + got);
  std::fclose(file);
  settings& s = headless();
  platform_lock_guard guard(s.mutex);
  const size_t frame_bytes = static_cast<size_t>(s.width) * s.height * 4;
  // The zero test also protects the division below. Returning here leaves the earlier file,
  // position and generator in place.
  if (frame_bytes == 0 || bytes.size() < frame_bytes) return false;
  // Drops a partial frame at the end: at 640 x 480, 3,000,000 bytes shrink to 2,457,600, which is
  // two frames.
  bytes.resize(bytes.size() / frame_bytes * frame_bytes);
  s.file = std::move(bytes);
  s.next_file_frame = 0;
  // The copy prefers a generator, so one left installed would hide the new file.
  s.generator = nullptr;
  s.generator_context = nullptr;
  return true;
}

void screen_capture_headless_set_fault(screen_capture_fault which, bool on) {
  // The enumerator count is the array's length, so it and anything above it would index past the
  // end.
  if (which >= screen_capture_fault::count) return;
  platform_lock_guard guard(headless().mutex);
  headless().faults[static_cast<size_t>(which)] = on;
}

void screen_capture_headless_set_error(int32_t error) {
  platform_lock_guard guard(headless().mutex);
  headless().error = error;
}

uint32_t screen_capture_headless_reads() {
  platform_lock_guard guard(headless().mutex);
  return headless().reads;
}
