// media/engine/vs_camera.h: the camera object (kind 9), the video engine's face of one
// capture device of the capture module (devices/camera_capture.h). Each tick, while a consumer
// is connected, it takes the newest captured frame, if any, and offers it on its frame
// output until the next. Around it stand wrappers for the device list, names, formats,
// hot-plug, the property page and pan, tilt and zoom.
// Threads: every entry point and the run take "vsm" (the run loop holds it); the device-list
// wrappers and the controls take no engine lock.
// Ownership: the object is the creator's until vs_camera_destroy returns 1; the frame it
// offers is its own. A device-list entry (a heap cell holding one device) is the callback's
// until vs_camera_free_device_list.
#pragma once
#include <cstddef>
#include <cstdint>

#include "media/engine/vstream_port.h"

struct vs_camera;
struct vs_object;
struct platform_camera_device;

// A device-list entry: a device cell of the capture module (one pointer).
using vs_camera_entry = platform_camera_device**;

// Never null. A device that cannot be opened gives a broken object, which the run loop
// reports once and never runs. With `entry` null, the first device.
[[nodiscard]] vs_camera* vs_camera_create(int32_t id, int32_t width, int32_t height,
                                          vs_camera_entry entry);
[[nodiscard]] vs_camera* vs_camera_create_ex(int32_t id, int32_t width, int32_t height,
                                             vs_camera_entry entry, int32_t mode);
[[nodiscard]] vs_camera* vs_camera_create_mode(int32_t id, int32_t width, int32_t height,
                                               int32_t mode);
[[nodiscard]] vs_camera* vs_camera_create_default(int32_t id, int32_t width, int32_t height);
// 1 when destroyed; 0, changing nothing, while a consumer is connected.
[[nodiscard]] int vs_camera_destroy(vs_camera* camera);

vs_frame_port::output* vs_camera_get_output(vs_camera* camera);
// True for a null or broken camera.
bool vs_camera_is_broken(vs_camera* camera);
vs_object* vs_camera_object(vs_camera* camera);

// Calls callback (entry, context) with a new entry for each capture device.
using vs_camera_entry_fn = void (*)(vs_camera_entry entry, void* context);
void vs_camera_enumerate(vs_camera_entry_fn callback, void* context);
void vs_camera_get_device_name(vs_camera_entry entry, char* buffer, size_t size);
// The device's best frame size and, as the capture module reports it, the frame interval in
// 33 ms units (a frame rate when only the current format is known); false when the device is
// gone or reports nothing usable.
[[nodiscard]] bool vs_camera_get_formats(vs_camera_entry entry, int32_t* width, int32_t* height,
                                         int32_t* rate);
// Releases the entry's device and frees the entry.
void vs_camera_free_device_list(vs_camera_entry entry);

// A camera came or went (the call-up runs on the hot-plug thread).
using vs_camera_hotplug_fn = void (*)(void* context);
void vs_camera_register_hotplug(vs_camera_hotplug_fn callback, void* context);
int vs_camera_show_properties(vs_camera* camera);
void vs_camera_set_pan(vs_camera* camera, int32_t value);
void vs_camera_set_tilt(vs_camera* camera, int32_t value);
void vs_camera_set_zoom(vs_camera* camera, int32_t value);
int32_t vs_camera_get_pan(vs_camera* camera);
int32_t vs_camera_get_tilt(vs_camera* camera);
int32_t vs_camera_get_zoom(vs_camera* camera);

// The run and the output's get-picture function (the run loop and consumers call them).
void vs_camera_run(vs_object* object, int pass);
bool vs_camera_get_frame(void* owner, surface** picture);
