// devices/dshow_camera.cpp: the capture module over the platform capture layer.
#include "devices/dshow_camera.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "media/engine/os.h"
#include "media/engine/vs_mem.h"
#include "media/engine/vs_surface.h"
#include "platform/camera.h"
#include "video/vutil/surface.h"

struct camera_device {
  std::string name;  // found again by name: the platform's list may change under it
};

struct camera_object {
  platform_camera* capture;
  os_mutex* cammut;  // guards `latest`
  surface* latest;   // the newest frame, not yet taken
  int32_t mode;
};

namespace {

void copy_plane(uint8_t* to, int to_stride, const uint8_t* from, int from_stride, int width,
                int height) {
  for (int row = 0; row < height; ++row)
    std::memcpy(to + static_cast<size_t>(row) * to_stride,
                from + static_cast<size_t>(row) * from_stride, static_cast<size_t>(width));
}

// The streaming side: the frame replaces whatever waits in the slot.
void on_frame(void* context, const platform_camera_frame* frame) {
  auto* camera = static_cast<camera_object*>(context);
  if (frame->width <= 0 || frame->height <= 0) return;
  surface* copy = vs_surface_create_default(frame->width, frame->height);
  if (!copy) return;
  copy_plane(copy->y, copy->stride, frame->y, frame->stride, frame->width, frame->height);
  copy_plane(copy->u, copy->chroma_stride, frame->u, frame->chroma_stride, frame->width / 2,
             frame->height / 2);
  copy_plane(copy->v, copy->chroma_stride, frame->v, frame->chroma_stride, frame->width / 2,
             frame->height / 2);
  os_mutex_lock(camera->cammut);
  surface* old = camera->latest;
  camera->latest = copy;
  os_mutex_unlock(camera->cammut);
  if (old) vs_free(old);
}

int device_index(const camera_device* device) {
  return device ? platform_camera_find(device->name.c_str()) : -1;
}

}  // namespace

camera_object* camera_open_device(int32_t, int32_t, int32_t mode, camera_device* device) {
  const int index = device ? device_index(device) : 0;
  if (index < 0) return nullptr;
  auto* camera = new camera_object{nullptr, os_mutex_create("cammut"), nullptr, mode};
  if (!camera->cammut) {
    delete camera;
    return nullptr;
  }
  camera->capture = platform_camera_open(index, on_frame, camera);
  if (!camera->capture) {
    os_mutex_destroy(camera->cammut);
    delete camera;
    return nullptr;
  }
  return camera;
}

camera_object* camera_open(int32_t width, int32_t height, int32_t mode) {
  return camera_open_device(width, height, mode, nullptr);
}

void camera_close(camera_object* camera) {
  if (!camera) return;
  platform_camera_close(camera->capture);
  if (camera->latest) vs_free(camera->latest);
  os_mutex_destroy(camera->cammut);
  delete camera;
}

surface* camera_take_frame(camera_object* camera) {
  if (!camera) return nullptr;
  os_mutex_lock(camera->cammut);
  surface* frame = camera->latest;
  camera->latest = nullptr;
  os_mutex_unlock(camera->cammut);
  return frame;
}

void camera_enumerate_devices(camera_device_fn callback, void* context) {
  if (!callback) return;
  const int count = platform_camera_count();
  for (int i = 0; i < count; ++i) {
    char name[platform_camera_name_max];
    if (!platform_camera_name(i, name, sizeof(name))) break;
    callback(new camera_device{name}, context);
  }
}

void camera_get_device_name(camera_device* device, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  std::snprintf(buffer, size, "%s", device ? device->name.c_str() : "");
}

bool camera_get_best_format(camera_device* const* cell, int32_t* width, int32_t* height,
                            int32_t* rate) {
  if (!cell) return false;
  return platform_camera_format(device_index(*cell), width, height, rate);
}

void camera_device_release(camera_device* device) {
  delete device;
}

void com_release_and_free(camera_device** cell) {
  if (!cell) return;
  camera_device_release(*cell);
  delete cell;
}

void camera_register_hotplug(camera_hotplug_fn callback, void* context) {
  platform_camera_set_hotplug(callback, context);
}

int camera_show_properties(camera_object*) {
  return 0;
}

void camera_set_pan(camera_object* camera, int32_t value) {
  if (camera) platform_camera_set_control(camera->capture, platform_camera_control::pan, value);
}
void camera_set_tilt(camera_object* camera, int32_t value) {
  if (camera) platform_camera_set_control(camera->capture, platform_camera_control::tilt, value);
}
void camera_set_zoom(camera_object* camera, int32_t value) {
  if (camera) platform_camera_set_control(camera->capture, platform_camera_control::zoom, value);
}
int32_t camera_get_pan(camera_object* camera) {
  return camera ? platform_camera_get_control(camera->capture, platform_camera_control::pan) : 0;
}
int32_t camera_get_tilt(camera_object* camera) {
  return camera ? platform_camera_get_control(camera->capture, platform_camera_control::tilt) : 0;
}
int32_t camera_get_zoom(camera_object* camera) {
  return camera ? platform_camera_get_control(camera->capture, platform_camera_control::zoom) : 0;
}
