// platform/screen_capture.h: grabs of the whole screen for the desktop-capture object
// (media/engine/vs_desktop.h). A capture is prepared in steps, each of which can fail or
// report a capability on its own, so that the object can log exactly which step stopped it:
// the screen and its size, an off-screen target, the copy and read capabilities, an image of
// the screen's size, the image's format at the native depth and at 32 bits, plane counts
// and whether the target works through a palette. A grab then copies the screen into the
// image and reads the image out as 32-bit pixels (blue lowest, top byte unused) in rows
// top-down.
// This build has the headless backend only: tests set the screen's size, where its pixels
// come from (a generator call-up, or a raw file of 32-bit frames played in a loop) and
// which step fails or which capability is missing (screen_capture_headless_*). A display
// server backend later fills the same calls.
// Threads: any thread; the headless settings have their own lock, never held while the
// generator runs. One capture is used by one thread at a time.
// Ownership: a capture is the opener's until screen_capture_close.
#pragma once
#include <cstddef>
#include <cstdint>

struct screen_capture;

// What the image's format query reports.
struct screen_capture_format {
  int32_t width, height;  // height negative for rows top-down
  int32_t planes;
  int32_t bit_count;
  int32_t compression;  // 0: plain pixels
  int32_t image_bytes;
  int32_t x_pixels_per_metre, y_pixels_per_metre;
  int32_t header_bytes;
};

// The two drawing targets a plane count is asked of.
enum class screen_capture_target : uint8_t { screen, memory };

// What a copy of the screen into the image gave.
enum class screen_capture_copy_result : uint8_t {
  ok,
  not_selected,  // the image could not be made the off-screen target's current one
  failed,        // the transfer itself failed
};

// --- Set-up ---

// The whole screen; never null (a screen that cannot be reached has size 0 x 0 and fails
// the later steps).
[[nodiscard]] screen_capture* screen_capture_open();
void screen_capture_size(const screen_capture* capture, int32_t* width, int32_t* height);
// The off-screen target the grab draws into; false with the platform's error code.
[[nodiscard]] bool screen_capture_make_target(screen_capture* capture, int32_t* error);
// The screen can be copied from (block transfer).
[[nodiscard]] bool screen_capture_can_copy(const screen_capture* capture);
// The off-screen target's image can be read as device-independent pixels.
[[nodiscard]] bool screen_capture_can_read(const screen_capture* capture);
// The image of `width` x `height` pixels; false with the platform's error code.
[[nodiscard]] bool screen_capture_make_image(screen_capture* capture, int32_t width,
                                             int32_t height, int32_t* error);
// The image's format as read out at `bit_count` bits (0: the image's own depth); false when
// the query fails. After a successful query at 32 bits the grab reads 32-bit pixels.
[[nodiscard]] bool screen_capture_describe(screen_capture* capture, int32_t bit_count,
                                           screen_capture_format* format);
int32_t screen_capture_planes(const screen_capture* capture, screen_capture_target target);
// The off-screen target works through a palette (not true colour).
[[nodiscard]] bool screen_capture_has_palette(const screen_capture* capture);
// Frees the image, the target and the screen; null is ignored.
void screen_capture_close(screen_capture* capture);

// --- Grab ---

// The screen into the image.
[[nodiscard]] screen_capture_copy_result screen_capture_copy(screen_capture* capture);
// The image as rows of 32-bit pixels, top row first, `stride_bytes` apart, into `buffer`
// (room for the screen's height rows); the number of rows read, 0 on failure.
[[nodiscard]] int32_t screen_capture_read(screen_capture* capture, uint8_t* buffer,
                                          int32_t stride_bytes);

// --- Headless backend ---

// The steps a test can make fail (or, for the capabilities, answer no).
enum class screen_capture_fault : uint8_t {
  make_target,
  can_copy,
  can_read,
  make_image,
  describe_native,
  describe_32,
  extra_planes,  // the off-screen target reports 2 planes
  palette,       // the off-screen target works through a palette
  select,        // the copy finds the image cannot be selected
  copy,
  read,
  count
};

// Fills one frame of 32-bit pixels (width x height, rows `stride_bytes` apart); `frame`
// counts the grabs from 0.
using screen_capture_generator_fn = void (*)(void* context, uint32_t frame, uint8_t* rows,
                                             int32_t stride_bytes, int32_t width,
                                             int32_t height);

// Screen 640 x 480 of black pixels, no fault; the error code the failing steps give is 8.
void screen_capture_headless_reset();
void screen_capture_headless_set_size(int32_t width, int32_t height);
void screen_capture_headless_set_generator(screen_capture_generator_fn generator, void* context);
// A raw file of whole frames of the screen's size, 4 bytes a pixel, rows top-down; false
// (the source unchanged) when it cannot be read or holds no whole frame.
[[nodiscard]] bool screen_capture_headless_set_file(const char* path);
void screen_capture_headless_set_fault(screen_capture_fault fault, bool on);
void screen_capture_headless_set_error(int32_t error);
// Grabs read since the reset.
uint32_t screen_capture_headless_reads();
