// platform/camera.h: the capture-device layer under the capture module (devices/camera_capture).
// Lower half: the devices. It lists the video capture devices in a stable order as device
// handles, binds a handle to a source (the opened device node) and reads the source's
// capability list, its current format and its pan, tilt and zoom. Upper half: an open camera
// connects to a frame grabber (the first of the proposed types it accepts) and hands it
// every sample with its length and any new type.
// Two backends, chosen by TB_CAMERA, else TB_PLATFORM (platform/settings.h) on every call:
// - v4l2: the `video<N>` nodes of the device root (TB_DEV_ROOT, default /dev) that capture
//   and stream, through plain ioctls behind a table of system calls that tests replace with a
//   fake device (platform_camera_v4l2_set_syscalls); streaming with 4 mmap buffers.
// - headless: tests configure named devices (camera_headless_*), any of them refusing, with
//   capabilities, a current format and per device a frame source (a Y4M file played in a
//   loop, a synthetic pattern, or frames the test pushes) that hands frames when the test
//   steps it. Adding or removing a device fires the hot-plug watcher (platform/hotplug.h).
// Results are int32_t: 0 success, negative failure; an errno e is 0x80070000 | e and reads as
// strerror(e) (platform_camera_result_text).
// Threads: any thread; the headless table has its own lock, which is never held while a
// call-up runs. Frame call-ups run on the device's streaming thread or on the thread that
// steps or pushes the frame; once platform_camera_close returns, no call-up of that camera
// runs from its streaming thread. A source may be used from several threads: its capability
// list is read once under its own lock.
// Ownership: a device handle is its receiver's until platform_camera_device_release; a bound
// source is counted (platform_camera_source_add_ref / _release); an open camera is the
// opener's until platform_camera_close.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/guid.h"

struct platform_camera;
struct platform_camera_device;  // a listed device (what the capture module keeps in a cell)
struct platform_camera_source;  // a bound device: formats and controls

constexpr int platform_camera_devices_max = 16;

// One YUV 4:2:0 frame: three planes, luma stride `stride`, chroma stride `chroma_stride`.
struct platform_camera_frame {
  int32_t width, height;
  int32_t stride, chroma_stride;
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
};

enum class platform_camera_control : uint8_t { pan, tilt, zoom };

// --- Results ---

constexpr int32_t platform_camera_ok = 0;
constexpr int32_t platform_camera_not_implemented = static_cast<int32_t>(0x80004001u);
constexpr int32_t platform_camera_no_interface = static_cast<int32_t>(0x80004002u);
constexpr int32_t platform_camera_invalid_argument = static_cast<int32_t>(0x80070057u);
constexpr int32_t platform_camera_failed = static_cast<int32_t>(0x80004005u);
// No such entry (a capability index, a current format the device does not report).
constexpr int32_t platform_camera_not_found = static_cast<int32_t>(0x80070490u);

constexpr int32_t platform_camera_errno_result(int error) {
  return static_cast<int32_t>(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu));
}
// The result's text into `buffer` (always terminated): strerror for an errno result, our own
// words for the codes above, an empty text otherwise.
void platform_camera_result_text(int32_t result, char* buffer, size_t size);

// --- Media types ---

// Format blocks as the capture module reads them: a VideoInfo block holds the frame interval
// (AvgTimePerFrame, 100 ns units, signed 64-bit) at byte 40 and the bitmap header (size,
// width, height, planes, bit count, compression, image size, ...) at byte 48; a VideoInfo2
// block has the interval at 40 and the bitmap header at 72. Little-endian, as the machine.
constexpr size_t platform_video_info_bytes = 88;
constexpr size_t platform_video_info2_bytes = 112;
constexpr size_t platform_video_interval_offset = 40;
constexpr size_t platform_video_info_bitmap_offset = 48;
constexpr size_t platform_video_info2_bitmap_offset = 72;
constexpr size_t platform_media_format_max = 128;

struct platform_media_type {
  platform_guid major;
  platform_guid subtype;
  platform_guid format_type;
  uint32_t format_bytes;
  uint8_t format[platform_media_format_max];
};

extern const platform_guid platform_media_major_video;
extern const platform_guid platform_media_format_video_info;
extern const platform_guid platform_media_format_video_info2;
extern const platform_guid platform_media_format_other;
// Named subtypes; the YUV ones are FOURCC-based (platform_media_subtype_fourcc).
extern const platform_guid platform_media_subtype_yuy2;
extern const platform_guid platform_media_subtype_i420;
extern const platform_guid platform_media_subtype_yv12;
extern const platform_guid platform_media_subtype_rgb32;
// The FOURCC-based id of `fourcc` (its code in the first four bytes).
platform_guid platform_media_subtype_fourcc(uint32_t fourcc);

// A VideoInfo (or, with `info2`, VideoInfo2) type of that subtype and size, `interval_100ns`
// per frame; `bit_count` and `compression` go to the bitmap header.
platform_media_type platform_media_video_type(const platform_guid& subtype, int32_t width,
                                              int32_t height, int64_t interval_100ns,
                                              uint16_t bit_count, uint32_t compression,
                                              bool info2 = false);
// The bitmap header's width and height and the frame interval of a VideoInfo or VideoInfo2
// type; false for other format types or a block too short.
[[nodiscard]] bool platform_media_video_fields(const platform_media_type& type, int32_t* width,
                                               int32_t* height, int64_t* interval_100ns);

// --- Devices ---

// Receives a new device handle (the callee's); returning 0 stops the walk.
using platform_camera_device_fn = int (*)(void* context, platform_camera_device* device);
// Walks the backend's capture devices in their stable order.
void platform_camera_enumerate(platform_camera_device_fn callback, void* context);
// A second handle on the same device.
[[nodiscard]] platform_camera_device* platform_camera_device_copy(
    const platform_camera_device* device);
void platform_camera_device_release(platform_camera_device* device);
// The friendly name into `buffer`, at most size - 1 characters and a terminator.
[[nodiscard]] int32_t platform_camera_device_name(const platform_camera_device* device,
                                                  char* buffer, size_t size);
// Opens the device as a source (one reference in *out); *out stays null on failure.
[[nodiscard]] int32_t platform_camera_bind(const platform_camera_device* device,
                                           platform_camera_source** out);
void platform_camera_source_add_ref(platform_camera_source* source);
void platform_camera_source_release(platform_camera_source* source);
// The capability list: its length, then entry `index`.
[[nodiscard]] int32_t platform_camera_source_capability_count(platform_camera_source* source,
                                                              int32_t* count);
[[nodiscard]] int32_t platform_camera_source_capability(platform_camera_source* source,
                                                        int32_t index, platform_media_type* out);
// The format the device delivers now; platform_camera_not_found when it reports none.
[[nodiscard]] int32_t platform_camera_source_current_format(platform_camera_source* source,
                                                            platform_media_type* out);
// Whether the device has any of pan, tilt and zoom.
bool platform_camera_source_has_controls(platform_camera_source* source);
// Control values in the control's own units; `flags` 2 (manual) on a read.
[[nodiscard]] int32_t platform_camera_source_get_control(platform_camera_source* source,
                                                         platform_camera_control which,
                                                         int32_t* value, int32_t* flags);
[[nodiscard]] int32_t platform_camera_source_set_control(platform_camera_source* source,
                                                         platform_camera_control which,
                                                         int32_t value);

// --- Open cameras: a connection to a frame grabber ---

// The grabber's call-ups. `check` answers 0 to accept a proposed type (anything else
// rejects it); `set_type` receives the connected type once connected; `sample` receives each
// sample's bytes with the new type the sample announces (`changed`), else null. Samples come
// on the camera's streaming thread (v4l2: "camera_v4l2") or the thread that steps or pushes
// a headless frame; never with a layer lock held.
struct platform_camera_grabber {
  int32_t (*check)(void* context, const platform_media_type* type);
  void (*set_type)(void* context, const platform_media_type* type);
  void (*sample)(void* context, const uint8_t* data, size_t length,
                 const platform_media_type* changed);
};

// No proposed type was accepted.
constexpr int32_t platform_camera_cannot_connect = static_cast<int32_t>(0x80040217u);

// The type the next connect proposes alone (a capability); null forgets it.
[[nodiscard]] int32_t platform_camera_source_set_format(platform_camera_source* source,
                                                        const platform_media_type* type);
// Connects the source to `grabber`: proposes the set format alone, or with none set the
// current format first and then the capability list, and keeps the first type `check`
// accepts (v4l2: as the driver answers it). *out stays null on failure (EBUSY when the
// source is connected already). The camera holds a reference on the source.
[[nodiscard]] int32_t platform_camera_connect(platform_camera_source* source,
                                              const platform_camera_grabber* grabber,
                                              void* context, platform_camera** out);
// The connected type.
const platform_media_type* platform_camera_connected_type(const platform_camera* camera);
// Starts the samples (v4l2: buffers and the streaming thread).
[[nodiscard]] int32_t platform_camera_run(platform_camera* camera);
// Samples the layer dropped before the grabber: error-flagged or short padded buffers.
uint64_t platform_camera_dropped_samples(const platform_camera* camera);
// Stops (joining the streaming thread: no call-up follows) and releases. Null is ignored.
void platform_camera_close(platform_camera* camera);

// --- Headless backend (tests, and later the client's settings) ---

enum class camera_headless_source : uint8_t { pushed, pattern, y4m_file };

// Forgets every device (closing none: open cameras must be closed first).
void camera_headless_reset();
// Adds a device at the end of the list and fires the video hot-plug class; its index, -1 when
// the list is full. Its capability list and current format are one I420 VideoInfo type of
// that size at `rate` frames per second (interval 0 for rate 0); it has pan, tilt and zoom.
int camera_headless_add_device(const char* name, int32_t width, int32_t height, int32_t rate);
// Removes the device at `index` (later devices move up) and fires the video hot-plug class.
// Handles on it remain valid; binding them fails.
void camera_headless_remove_device(int index);
// A refusing device lists, but binding it fails with EBUSY.
void camera_headless_set_refuse(int index, bool refuse);
// Replaces the device's capability list (any format types).
void camera_headless_set_capabilities(int index, const platform_media_type* types, int count);
// Replaces the current format; null: the device reports none.
void camera_headless_set_current_format(int index, const platform_media_type* type);
void camera_headless_set_has_controls(int index, bool has_controls);
// The device's source; a Y4M file must hold 4:2:0 frames of the device's size. False when
// the file cannot be read as such.
[[nodiscard]] bool camera_headless_set_source(int index, camera_headless_source source,
                                              const char* path);
// When the device runs: its next frame from its source as an I420 sample (announcing its
// type when the connection holds another). False when the device does not run or the
// source has no frame.
bool camera_headless_step(int index);
// When the device is open: its frames from a streaming thread of its own, one every
// 1000 / rate milliseconds of the platform clock (the manual clock in tests), until
// stopped or the camera closes. False when the device is closed or streams already.
bool camera_headless_start_streaming(int index);
// Whether running the device (platform_camera_run) starts its streaming thread as
// camera_headless_start_streaming does, so that it delivers with nobody stepping it: the
// client's own headless camera. Off for a new device.
void camera_headless_set_streams_by_itself(int index, bool on);
// The picture size a Y4M file's header gives; false when it is no Y4M file.
[[nodiscard]] bool camera_headless_y4m_size(const char* path, int32_t* width, int32_t* height);
// Stops and joins the device's streaming thread; nothing when it has none.
void camera_headless_stop_streaming(int index);
// When the device runs: `frame` as an I420 sample (a pushed frame, any source).
bool camera_headless_push(int index, const platform_camera_frame* frame);
// When the device runs: a sample of any type, announcing `changed` when not null.
bool camera_headless_push_sample(int index, const uint8_t* data, size_t length,
                                 const platform_media_type* changed);
// Whether the device is open.
bool camera_headless_is_open(int index);

// --- V4L2 system calls (tests put a fake device behind them) ---

struct platform_camera_v4l2_syscalls {
  int (*open)(const char* path, int flags);
  int (*close)(int fd);
  int (*ioctl)(int fd, unsigned long request, void* argument);
  void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, long offset);
  int (*munmap)(void* address, size_t length);
  int (*poll)(void* fds, unsigned long count, int timeout_ms);
};
// Null restores the system's own.
void platform_camera_v4l2_set_syscalls(const platform_camera_v4l2_syscalls* syscalls);
