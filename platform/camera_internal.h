// platform/camera_internal.h: what the capture-device layer's backends share (camera.cpp,
// camera_v4l2.cpp): the device and source records and the backend table.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "platform/camera.h"
#include "platform/mutex.h"

struct camera_backend_ops {
  void (*enumerate)(platform_camera_device_fn callback, void* context);
  int32_t (*bind)(const platform_camera_device* device, platform_camera_source** out);
  // Frees what the backend holds in the source (not the record).
  void (*source_close)(platform_camera_source* source);
  int32_t (*list_capabilities)(platform_camera_source* source,
                               std::vector<platform_media_type>* out);
  int32_t (*current_format)(platform_camera_source* source, platform_media_type* out);
  int32_t (*get_control)(platform_camera_source* source, platform_camera_control which,
                         int32_t* value);
  int32_t (*set_control)(platform_camera_source* source, platform_camera_control which,
                         int32_t value);
  // Makes the backend's camera record for a connect (null: the source cannot connect now).
  platform_camera* (*camera_new)(platform_camera_source* source);
  // Tries one proposed type on the device; 0 with *answered the type it delivers.
  int32_t (*apply_type)(platform_camera* camera, const platform_media_type* proposed,
                        platform_media_type* answered);
  int32_t (*run)(platform_camera* camera);
  // Stops (joining any streaming thread) and frees the record.
  void (*camera_close)(platform_camera* camera);
};

extern const camera_backend_ops camera_headless_ops;
extern const camera_backend_ops camera_v4l2_ops;

constexpr int camera_control_count = 3;

struct platform_camera_device {
  const camera_backend_ops* ops;
  std::string name;      // the friendly name
  std::string path;      // v4l2: the node
  uint64_t headless_id;  // headless: the device's id (ids are never reused)
};

struct platform_camera_source {
  const camera_backend_ops* ops;
  std::atomic<int32_t> references{1};
  std::string path;
  int fd = -1;
  uint64_t headless_id = 0;
  bool control_present[camera_control_count] = {false, false, false};
  platform_mutex mutex;  // guards the capability list
  bool listed = false;
  int32_t list_result = 0;
  std::vector<platform_media_type> capabilities;
  bool has_set_format = false;  // under `mutex`
  platform_media_type set_format{};
  std::atomic<bool> connected{false};  // one connection at a time
};

// What every backend's open camera starts with.
struct platform_camera {
  const camera_backend_ops* ops;
  platform_camera_source* source;  // one reference
  platform_camera_grabber grabber;
  void* context;
  platform_media_type connected;
  std::atomic<uint64_t> dropped{0};
};

// A new source record of `ops`, one reference.
platform_camera_source* camera_source_new(const camera_backend_ops* ops);
