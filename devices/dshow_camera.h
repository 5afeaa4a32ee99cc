// devices/dshow_camera.h: the capture module. It opens a capture device of the platform
// layer (platform/camera.h), keeps the newest frame the device delivered in one slot, and
// hands it to the camera object (media/engine/vs_camera.h) on request; around it stand the
// device listing, names, formats, hot-plug registration and pan, tilt and zoom.
// Threads: frames arrive on the platform's streaming thread (or a test's step) and go into
// the slot under the camera's "cammut" lock; camera_take_frame runs on the video engine
// thread. The other calls come from the application's threads.
// Ownership: a camera_object is the opener's until camera_close. A device reported by
// camera_enumerate_devices is the callback's: it goes back through camera_device_release
// (or com_release_and_free when it sits in a cell). A frame from camera_take_frame is the
// caller's (vs_free).
#pragma once
#include <cstddef>
#include <cstdint>

struct camera_object;
struct camera_device;
struct surface;

// Opens `device` (the first device when null) for frames of about width x height; `mode`
// is kept for the device's format choice. Null when the device refuses or does not exist.
[[nodiscard]] camera_object* camera_open_device(int32_t width, int32_t height, int32_t mode,
                                                camera_device* device);
[[nodiscard]] camera_object* camera_open(int32_t width, int32_t height, int32_t mode);
// Stops the capture and frees the camera and its slot. Null is ignored.
void camera_close(camera_object* camera);
// The newest frame as a surface the caller owns, or null when none arrived since the last
// call.
[[nodiscard]] surface* camera_take_frame(camera_object* camera);

// Calls callback (device, context) for each capture device, in the platform's order.
using camera_device_fn = void (*)(camera_device* device, void* context);
void camera_enumerate_devices(camera_device_fn callback, void* context);
// The device's name into `buffer`, always terminated; an empty text for a null device.
void camera_get_device_name(camera_device* device, char* buffer, size_t size);
// The frame size and rate the device delivers best, from the device held in `cell`;
// false for a null cell or a device that is gone.
[[nodiscard]] bool camera_get_best_format(camera_device* const* cell, int32_t* width,
                                          int32_t* height, int32_t* rate);
// Releases a device reported by camera_enumerate_devices.
void camera_device_release(camera_device* device);
// Releases the device held in `cell` and frees the cell (a heap cell of one pointer, made
// with operator new). Null is ignored.
void com_release_and_free(camera_device** cell);

// `arrived` 1 when a device came, 0 when one went.
using camera_hotplug_fn = void (*)(void* context, int arrived);
void camera_register_hotplug(camera_hotplug_fn callback, void* context);

// The device's property page; 0: there is none.
int camera_show_properties(camera_object* camera);
void camera_set_pan(camera_object* camera, int32_t value);
void camera_set_tilt(camera_object* camera, int32_t value);
void camera_set_zoom(camera_object* camera, int32_t value);
int32_t camera_get_pan(camera_object* camera);
int32_t camera_get_tilt(camera_object* camera);
int32_t camera_get_zoom(camera_object* camera);
