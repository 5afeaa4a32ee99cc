// platform/camera.h: the capture-device layer under the capture module (devices/dshow_camera).
// It lists the video capture devices in a stable order, opens one, hands its frames as
// YUV 4:2:0 planes to a call-up, reads and writes its pan, tilt and zoom, and reports device
// arrival and removal. This build has the headless backend only: tests configure named
// devices (camera_headless_*), any of them refusing to open, and per device a frame source
// (a Y4M file played in a loop, a synthetic pattern, or frames the test pushes) that hands
// frames when the test steps it. A real backend (device listing, format negotiation,
// streaming) later fills the same calls.
// Threads: any thread; the device table has its own lock, which is never held while a
// call-up runs. Frame call-ups run on the device's streaming thread or on the thread that
// steps or pushes the frame; once platform_camera_close returns, no call-up of that camera
// runs from its streaming thread.
// Ownership: an open camera is the opener's until platform_camera_close.
#pragma once
#include <cstddef>
#include <cstdint>

struct platform_camera;

constexpr int platform_camera_devices_max = 16;
constexpr size_t platform_camera_name_max = 128;

// One YUV 4:2:0 frame: three planes, luma stride `stride`, chroma stride `chroma_stride`.
struct platform_camera_frame {
  int32_t width, height;
  int32_t stride, chroma_stride;
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
};

using platform_camera_frame_fn = void (*)(void* context, const platform_camera_frame* frame);
// `arrived` 1 for a new device, 0 for one removed.
using platform_camera_hotplug_fn = void (*)(void* context, int arrived);

enum class platform_camera_control : uint8_t { pan, tilt, zoom };

// --- Devices ---

int platform_camera_count();
// The device's name into `buffer` (always terminated); false for an index outside the list.
[[nodiscard]] bool platform_camera_name(int index, char* buffer, size_t size);
// The device's frame size and rate (frames per second); false outside the list.
[[nodiscard]] bool platform_camera_format(int index, int32_t* width, int32_t* height,
                                          int32_t* rate);
// The index of the device called `name`, -1 when none is.
int platform_camera_find(const char* name);

// --- Open cameras ---

// Null when the index is outside the list, the device refuses, or it is open already.
[[nodiscard]] platform_camera* platform_camera_open(int index, platform_camera_frame_fn on_frame,
                                                    void* context);
void platform_camera_close(platform_camera* camera);
int32_t platform_camera_get_control(platform_camera* camera, platform_camera_control control);
void platform_camera_set_control(platform_camera* camera, platform_camera_control control,
                                 int32_t value);

// One registration; a later one replaces it, null removes it.
void platform_camera_set_hotplug(platform_camera_hotplug_fn callback, void* context);

// --- Headless backend (tests, and later the client's settings) ---

enum class camera_headless_source : uint8_t { pushed, pattern, y4m_file };

// Forgets every device (closing none: open cameras must be closed first) and the hot-plug
// registration.
void camera_headless_reset();
// Adds a device at the end of the list; its index, -1 when the list is full.
int camera_headless_add_device(const char* name, int32_t width, int32_t height, int32_t rate);
// Removes the device at `index` (later devices move up); reports the removal.
void camera_headless_remove_device(int index);
void camera_headless_set_refuse(int index, bool refuse);
// The device's source; a Y4M file must hold 4:2:0 frames of the device's size. False when
// the file cannot be read as such.
[[nodiscard]] bool camera_headless_set_source(int index, camera_headless_source source,
                                              const char* path);
// When the device is open: its next frame from its source to the frame call-up. False when
// the device is closed or the source has no frame.
bool camera_headless_step(int index);
// When the device is open: its frames from a streaming thread of its own, one every
// 1000 / rate milliseconds of the platform clock (the manual clock in tests), until
// stopped or the camera closes. False when the device is closed or streams already.
bool camera_headless_start_streaming(int index);
// Stops and joins the device's streaming thread; nothing when it has none.
void camera_headless_stop_streaming(int index);
// When the device is open: `frame` to its frame call-up (a pushed frame, any source).
bool camera_headless_push(int index, const platform_camera_frame* frame);
// Whether the device is open.
bool camera_headless_is_open(int index);
