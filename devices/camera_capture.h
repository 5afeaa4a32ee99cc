// devices/camera_capture.h: the capture module. It opens a capture device of the platform
// layer (platform/camera.h), keeps the newest frame the device delivered in one slot, and
// hands it to the camera object (media/engine/vs_camera.h) on request. Around it stand the
// device listing (device cells), names, the best format, pan, tilt and zoom, the property
// pages and the hot-plug notifier.
// Threads: frames arrive on the platform's streaming thread (or a test's step), are checked
// and converted by the frame grabber there, and go into the slot under the camera's "cammut"
// lock, held only for the swap; camera_take_frame runs on the video engine
// thread. Listing, names, formats and controls run on the calling thread. Hot-plug call-ups
// run on the notifier's thread ("hotplug") without any lock; registration appends from any
// thread while that thread walks the records (the records' mutex is held only to read an
// entry or append one).
// Ownership: a camera_object is the opener's until camera_close. A device cell from
// camera_enumerate_devices is the callback's: com_release_and_free releases it. A bound
// source from camera_bind_device holds one reference (platform_camera_source_release). A
// frame from camera_take_frame is the caller's (vs_free).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/guid.h"

struct camera_object;
struct platform_camera_device;
struct platform_camera_source;
struct platform_media_type;
struct surface;

// A device as the listing gives it, the content of a device cell.
using camera_moniker = platform_camera_device;
// A bound device: its formats, its controls, and what a capture opens.
using camera_filter = platform_camera_source;
// The pan, tilt and zoom of a bound device (the same record as its filter).
using camera_control = platform_camera_source;

// --- Capture ---

// Opens `device` (the first device that names itself and binds when null): binds it, sets
// the first capability of exactly width x height as its format (none: it keeps its current
// format; there is no scaling), connects it to the frame grabber and runs it. `mode` is
// stored. Null when any step fails, with everything made before it released.
[[nodiscard]] camera_object* camera_open_device(int32_t width, int32_t height, int32_t mode,
                                                camera_moniker* device);
[[nodiscard]] camera_object* camera_open(int32_t width, int32_t height, int32_t mode);
// Stops the capture (no frame arrives afterwards) and frees the camera, its graph, its
// grabber and any frame left in its slot. Null is ignored.
void camera_close(camera_object* camera);
// The newest frame as a surface the caller owns, or null when none arrived since the last
// call.
[[nodiscard]] surface* camera_take_frame(camera_object* camera);
// Frames dropped since the open: by the device layer (error-flagged or short buffers) and by
// the grabber (no accepted type, a sample shorter than its format needs, a size of zero, a
// negative size or one beyond the surfaces' 1984 x 1280, an odd size of a YUV type, no
// surface).
uint64_t camera_dropped_frames(camera_object* camera);

// The formats the grabber converts (0: none, the frame is dropped).
enum camera_format_code_value : int32_t {
  camera_format_none = 0,
  camera_format_rgb32 = 1,
  camera_format_yv12 = 2,
  camera_format_yuy2 = 3,
  camera_format_i420 = 4,
};
int32_t camera_format_code(const platform_media_type* type);
// The log name of a video subtype; null for other types and unknown subtypes.
const char* camera_subtype_name(const platform_media_type* type);
// The bitmap header of a VideoInfo or VideoInfo2 type: null for other format types and for a
// block too short to hold it (88 and 112 bytes).
const uint8_t* media_type_bitmap_header(const platform_media_type* type);

// Pins: a capture filter has one output pin (the filter itself); no input pins.
using camera_pin = platform_camera_source;
enum camera_pin_direction : int32_t { camera_pin_input = 0, camera_pin_output = 1 };
constexpr int32_t camera_e_pointer = static_cast<int32_t>(0x80004003u);
// The index-th pin of that direction with a reference of its own in *out: 0, a failure
// result when there is none, camera_e_pointer for a null filter or out.
int32_t camera_find_pin(camera_filter* filter, int32_t direction, int32_t index,
                        camera_pin** out);
// The same without a reference; null when none.
camera_pin* camera_input_pin(camera_filter* filter, int32_t index);
camera_pin* camera_output_pin(camera_filter* filter, int32_t index);
// Linux has no running-object table: the arguments are checked (camera_e_pointer) and
// nothing is registered.
int32_t camera_add_graph_to_rot(void* graph, uint32_t* cookie);
void camera_rot_remove(uint32_t cookie);

// --- YUY2 to I420 ---

// Packed Y0 U Y1 V rows to planes: luma from the even bytes, each chroma sample the rounded
// mean (a + b + 1) >> 1 of rows 2k and 2k + 1. An even width; rows in pairs (an odd last row
// is left alone). Strides may be negative.
using yuy2_to_i420_fn = void (*)(const uint8_t* source, int source_stride, int width,
                                 int height, uint8_t* y, uint8_t* u, uint8_t* v, int y_stride,
                                 int chroma_stride);
struct yuy2_kernels {
  yuy2_to_i420_fn yuy2_to_i420;
};
// The bodies for these cpu flags (platform/cpu.h): the plain body, SSE2 when present.
void yuy2_kernels_init(yuy2_kernels* kernels, uint32_t cpu_flags);
// The reference body.
void yuy2_to_i420_plain(const uint8_t* source, int source_stride, int width, int height,
                        uint8_t* y, uint8_t* u, uint8_t* v, int y_stride, int chroma_stride);
// Through the table of this processor.
void yuy2_to_i420(const uint8_t* source, int source_stride, int width, int height, uint8_t* y,
                  uint8_t* u, uint8_t* v, int y_stride, int chroma_stride);

// --- Devices ---

// A device cell: a block of os_aligned_malloc holding one moniker.
using camera_cell = camera_moniker**;
// Receives a new cell (the callee's); returning 0 stops the walk.
using camera_enumerate_fn = uint8_t (*)(camera_cell cell, void* user);
// Receives a moniker for the length of the call; returning 0 stops the walk.
using camera_moniker_fn = uint8_t (*)(camera_moniker* moniker, void* user);

void camera_enumerate_devices(camera_enumerate_fn callback, void* user);
void camera_enum_category(camera_moniker_fn callback, void* user);
// The friendly name, at most size - 1 characters and a terminator; 1, or 0 when it cannot be
// read.
int camera_get_device_name(camera_cell cell, char* buffer, size_t size);
[[nodiscard]] int32_t camera_read_friendly_name(camera_moniker* moniker, char* buffer,
                                                size_t size);
// Binds the moniker; a failure is logged ("Bind to object failed. hr = 0x%x. %s") and
// returned, *out then null.
int32_t camera_bind_device(camera_moniker* moniker, camera_filter** out);
// The first device whose name reads and which binds, bound into *out (null when none).
void camera_find_first_device(camera_filter** out);
// The capability with the most pixels per second (width, height, frame interval in 33 ms
// units), else the current format (width, height, frame rate); 1, or 0 when neither.
int camera_get_best_format(camera_cell cell, int32_t* width, int32_t* height, int32_t* rate);
// Releases the moniker, clears the cell and frees it. Null is ignored.
void com_release_and_free(camera_cell cell);

// --- Property pages and controls ---

// 0 for null; else the property pages of its capture filter.
int32_t camera_show_properties(camera_object* camera);
// There is no property frame here: a not-implemented result (logged); no-interface for null.
int32_t camera_show_property_pages(camera_filter* filter, void* owner_window);

// The control properties: pan 0, tilt 1, zoom 3.
enum camera_control_property : int32_t {
  camera_control_pan = 0,
  camera_control_tilt = 1,
  camera_control_zoom = 3,
};
void camera_set_pan(camera_object* camera, int32_t value);
void camera_set_tilt(camera_object* camera, int32_t value);
void camera_set_zoom(camera_object* camera, int32_t value);
int32_t camera_get_pan(camera_object* camera);
int32_t camera_get_tilt(camera_object* camera);
int32_t camera_get_zoom(camera_object* camera);
// A failed set prints "hr: %x"; a read prints "property: %x value: %x flags %x" and gives the
// value, 0 on failure.
void camera_set_control(camera_control* control, int32_t property, int32_t value);
int32_t camera_get_control(camera_control* control, int32_t property);

// --- Hot-plug notifier ---

using hotplug_fn = void (*)(void* user);
struct hotplug_callback {
  hotplug_fn callback;
  int32_t slot;  // 0 to 3; others are never called
  void* user;
};
constexpr int hotplug_slot_count = 4;
extern const platform_guid hotplug_category_video;  // {6994AD05-93EF-11D0-A3CC-00A0C9223196}
extern const platform_guid hotplug_category_audio;  // {6994AD04-93EF-11D0-A3CC-00A0C9223196}
// Slots 0 and 1 video, 2 and 3 audio.
extern const platform_guid hotplug_class_table[hotplug_slot_count];

// hotplug_register_callback(callback, user, 0).
void camera_register_hotplug(hotplug_fn callback, void* user);
// Starts the notifier once and appends the record. The notifier watches when this returns.
void hotplug_register_callback(hotplug_fn callback, void* user, int32_t slot);
void hotplug_start();
// Calls, in registration order, every record whose slot holds `class_guid`.
void hotplug_dispatch(const platform_guid& class_guid);
// Ends and joins the notifier (it prints "Unregistering device notification %i" per slot);
// no call-up runs afterwards and it does not start again.
void hotplug_stop();
// Tests: stops the notifier, forgets every record and lets it start again.
void hotplug_reset_for_tests();
