// media/engine/vs_camera.cpp: the camera object.
#include "media/engine/vs_camera.h"

#include "devices/camera_capture.h"
#include "media/base/vs_mem.h"
#include "media/base/vs_object.h"
#include "media/engine/vstream_internal.h"

// Wraps one capture device as a video source. The run takes a captured frame while a consumer is
// connected, frees the one before it and raises the frame counter; consumers borrow the current
// frame through vs_camera_get_frame. A device that fails to open leaves a registered but broken
// object whose run does nothing. The remaining functions pass device listing, formats, hot-plug
// and camera controls on to the capture module, with null checks where a camera is passed.
struct vs_camera {
  // Stays the first member, because vs_camera_run casts the vs_object pointer back to the camera.
  vs_object header;
  vs_frame_port::output out;
  surface* latest;  // the frame offered to consumers
  // Null exactly when the open failed, which create records in header.broken.
  camera_object* capture;
};

namespace {

// The capture module's flavour of the open; the client passes 1.
constexpr int32_t default_mode = 1;

// Behind all four public creators. It opens the device with vsm held, so other users of the lock
// wait until the open returns.
vs_camera* create(int32_t id, int32_t width, int32_t height, vs_camera_entry entry, int32_t mode) {
  vs_lock_guard guard;
  auto* camera = static_cast<vs_camera*>(vs_crit_malloc(sizeof(vs_camera)));
  camera->header.id = id;
  // Only the device inside the cell is passed on; the cell itself stays with the caller, who still
  // has to free it.
  camera->capture =
      entry ? camera_open_device(width, height, mode, *entry) : camera_open(width, height, mode);
  camera->header.broken = camera->capture == nullptr;
  camera->header.run = vs_camera_run;
  // The null request slot means that consumers cannot ask a camera for another size or rate; the
  // size is settled at the open.
  camera->out = {vs_frame_output_disconnected_marker, camera, vs_camera_get_frame, nullptr, 0, 0};
  vs_register(&camera->header, vs_type_camera);
  return camera;
}

}  // namespace

vs_camera* vs_camera_create(int32_t id, int32_t width, int32_t height, vs_camera_entry entry) {
  return create(id, width, height, entry, default_mode);
}
vs_camera* vs_camera_create_ex(int32_t id, int32_t width, int32_t height, vs_camera_entry entry,
                               int32_t mode) {
  return create(id, width, height, entry, mode);
}
vs_camera* vs_camera_create_mode(int32_t id, int32_t width, int32_t height, int32_t mode) {
  return create(id, width, height, nullptr, mode);
}
vs_camera* vs_camera_create_default(int32_t id, int32_t width, int32_t height) {
  return create(id, width, height, nullptr, default_mode);
}

int vs_camera_destroy(vs_camera* camera) {
  if (!camera) return 0;
  // The check and the teardown form one vsm section, so a connect on another thread cannot
  // slip in between them.
  vs_lock_guard guard;
  // Returning here leaves the device open and the object registered, so the caller still owns it
  // and may try again after disconnecting.
  if (camera->out.fan_out != 0) return 0;
  camera_close(camera->capture);
  vs_deregister(&camera->header);
  if (camera->latest) vs_free(camera->latest);
  vs_crit_free(camera);
  return 1;
}

vs_frame_port::output* vs_camera_get_output(vs_camera* camera) {
  return camera ? &camera->out : nullptr;
}

// Null counts as broken, so one test covers both cases.
bool vs_camera_is_broken(vs_camera* camera) {
  return !camera || camera->header.broken;
}

vs_object* vs_camera_object(vs_camera* camera) {
  return camera ? &camera->header : nullptr;
}

void vs_camera_run(vs_object* object, int) {
  auto* camera = reinterpret_cast<vs_camera*>(object);
  // The broken test also keeps the null capture pointer away from camera_take_frame.
  if (camera->header.broken || camera->out.fan_out == 0) return;
  surface* frame = camera_take_frame(camera->capture);
  // Without a new frame the old one stays on offer and the counter stands still, so consumers can
  // tell that nothing changed.
  if (!frame) return;
  // Ends the life of the frame handed out before: a consumer must not keep the pointer from
  // vs_camera_get_frame beyond its vsm section.
  if (camera->latest) vs_free(camera->latest);
  ++camera->out.frame_counter;
  camera->latest = frame;
}

bool vs_camera_get_frame(void* owner, surface** picture) {
  auto* camera = static_cast<vs_camera*>(owner);
  *picture = camera->latest;
  return camera->latest != nullptr;
}

// --- Device list ---

namespace {

// Carries the caller's callback and context through the capture module's single context pointer.
struct enumerate_context {
  vs_camera_entry_fn callback;
  void* context;
};

uint8_t wrap_device(camera_cell cell, void* context) {
  const auto* wrapped = static_cast<enumerate_context*>(context);
  wrapped->callback(cell, wrapped->context);
  return 1;
}

}  // namespace

void vs_camera_enumerate(vs_camera_entry_fn callback, void* context) {
  if (!callback) return;
  // Lives on this stack frame, so the callbacks must be over when camera_enumerate_devices
  // returns.
  enumerate_context wrapped{callback, context};
  camera_enumerate_devices(wrap_device, &wrapped);
}

void vs_camera_get_device_name(vs_camera_entry entry, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  // A failed lookup leaves an empty string, so the caller can print the buffer without checking a
  // result.
  if (!camera_get_device_name(entry, buffer, size)) buffer[0] = 0;
}

bool vs_camera_get_formats(vs_camera_entry entry, int32_t* width, int32_t* height, int32_t* rate) {
  return camera_get_best_format(entry, width, height, rate) == 1;
}

void vs_camera_free_device_list(vs_camera_entry entry) {
  com_release_and_free(entry);
}

void vs_camera_register_hotplug(vs_camera_hotplug_fn callback, void* context) {
  camera_register_hotplug(callback, context);
}

int vs_camera_show_properties(vs_camera* camera) {
  return camera ? camera_show_properties(camera->capture) : 0;
}

void vs_camera_set_pan(vs_camera* camera, int32_t value) {
  if (camera) camera_set_pan(camera->capture, value);
}
void vs_camera_set_tilt(vs_camera* camera, int32_t value) {
  if (camera) camera_set_tilt(camera->capture, value);
}
void vs_camera_set_zoom(vs_camera* camera, int32_t value) {
  if (camera) camera_set_zoom(camera->capture, value);
}
// A null camera reads as 0, which the caller cannot tell from a real position of 0; the same holds
// for tilt and zoom.
int32_t vs_camera_get_pan(vs_camera* camera) {
  return camera ? camera_get_pan(camera->capture) : 0;
}
int32_t vs_camera_get_tilt(vs_camera* camera) {
  return camera ? camera_get_tilt(camera->capture) : 0;
}
int32_t vs_camera_get_zoom(vs_camera* camera) {
  return camera ? camera_get_zoom(camera->capture) : 0;
}
