// platform/camera.cpp: the headless capture-device backend.
#include "platform/camera.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/settings.h"
#include "platform/thread.h"

namespace {

struct device {
  std::string name;
  int32_t width = 0, height = 0, rate = 0;
  bool refuse = false;
  camera_headless_source source = camera_headless_source::pushed;
  std::vector<uint8_t> file;          // a whole Y4M file
  std::vector<size_t> frame_offsets;  // where each frame's planes start in it
  size_t next_frame = 0;
  uint32_t pattern_step = 0;
  std::vector<uint8_t> pattern;  // the pattern's planes
  platform_camera* open = nullptr;
  int32_t controls[3] = {0, 0, 0};
};

struct state {
  platform_mutex mutex;
  platform_condition streaming_wake;  // a streaming thread's stop
  std::vector<device> devices;
  platform_camera_hotplug_fn hotplug = nullptr;
  void* hotplug_context = nullptr;
};

state& table() {
  static state s;
  return s;
}

}  // namespace

struct platform_camera {
  int index;
  platform_camera_frame_fn on_frame;
  void* context;
  platform_thread* streaming = nullptr;
  bool stop = false;  // under the table's lock
  // When streaming started: the first frame is due one interval later. Taken by the
  // starter, not the thread, so a clock that moves before the thread runs still counts.
  uint64_t stream_origin_ms = 0;
};

namespace {

device* find_device(int index) {
  std::vector<device>& devices = table().devices;
  return index >= 0 && static_cast<size_t>(index) < devices.size() ? &devices[index] : nullptr;
}

int index_of(const platform_camera* camera) {
  if (!camera) return -1;
  std::vector<device>& devices = table().devices;
  for (size_t i = 0; i < devices.size(); ++i)
    if (devices[i].open == camera) return static_cast<int>(i);
  return -1;
}

void report_hotplug(int arrived) {
  platform_camera_hotplug_fn callback;
  void* context;
  {
    platform_lock_guard guard(table().mutex);
    callback = table().hotplug;
    context = table().hotplug_context;
  }
  if (callback) callback(context, arrived);
}

// Reads "W<n>" and "H<n>" of a Y4M stream header and the offsets of its frames' planes.
bool parse_y4m(const std::vector<uint8_t>& file, int32_t width, int32_t height,
               std::vector<size_t>* offsets) {
  static constexpr char magic[] = "YUV4MPEG2 ";
  if (file.size() < sizeof(magic) - 1 || std::memcmp(file.data(), magic, sizeof(magic) - 1))
    return false;
  const auto line_end = [&](size_t from) {
    while (from < file.size() && file[from] != '\n') ++from;
    return from;
  };
  size_t end = line_end(0);
  if (end >= file.size()) return false;
  const std::string header(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(end));
  int32_t w = 0, h = 0;
  size_t at = 0;
  while ((at = header.find(' ', at)) != std::string::npos) {
    ++at;
    if (at >= header.size()) break;
    const char tag = header[at];
    if (tag == 'W') w = std::atoi(header.c_str() + at + 1);
    if (tag == 'H') h = std::atoi(header.c_str() + at + 1);
    if (tag == 'C' && header.compare(at + 1, 3, "420") != 0) return false;
  }
  if (w != width || h != height || w <= 0 || h <= 0) return false;
  const size_t frame_bytes =
      static_cast<size_t>(w) * h + 2 * (static_cast<size_t>(w / 2) * (h / 2));
  size_t position = end + 1;
  while (position < file.size()) {
    if (file.size() - position < 5 || std::memcmp(&file[position], "FRAME", 5)) return false;
    end = line_end(position);
    if (end >= file.size() || file.size() - (end + 1) < frame_bytes) return false;
    offsets->push_back(end + 1);
    position = end + 1 + frame_bytes;
  }
  return !offsets->empty();
}

// The device's next frame from its source, into `frame`; false when it has none.
bool next_frame(device* d, platform_camera_frame* frame) {
  frame->width = d->width;
  frame->height = d->height;
  frame->stride = d->width;
  frame->chroma_stride = d->width / 2;
  const size_t luma = static_cast<size_t>(d->width) * d->height;
  const size_t chroma = static_cast<size_t>(d->width / 2) * (d->height / 2);
  const uint8_t* planes = nullptr;
  switch (d->source) {
    case camera_headless_source::pushed:
      return false;
    case camera_headless_source::y4m_file:
      if (d->frame_offsets.empty()) return false;
      planes = &d->file[d->frame_offsets[d->next_frame]];
      d->next_frame = (d->next_frame + 1) % d->frame_offsets.size();
      break;
    case camera_headless_source::pattern: {
      // Diagonal luma ramps that move one pixel per frame over flat chroma.
      d->pattern.resize(luma + 2 * chroma);
      for (int32_t row = 0; row < d->height; ++row)
        for (int32_t column = 0; column < d->width; ++column)
          d->pattern[static_cast<size_t>(row) * d->width + column] =
              static_cast<uint8_t>(row + column + d->pattern_step);
      std::memset(&d->pattern[luma], 0x60, chroma);
      std::memset(&d->pattern[luma + chroma], 0xA0, chroma);
      ++d->pattern_step;
      planes = d->pattern.data();
      break;
    }
  }
  frame->y = planes;
  frame->u = planes + luma;
  frame->v = planes + luma + chroma;
  return true;
}

// Copies the device's next frame into `planes` and points `frame` at it; false without one.
bool copy_next_frame(device* d, std::vector<uint8_t>* planes, platform_camera_frame* frame) {
  if (!next_frame(d, frame)) return false;
  const size_t luma = static_cast<size_t>(frame->width) * frame->height;
  const size_t chroma = static_cast<size_t>(frame->width / 2) * (frame->height / 2);
  planes->assign(frame->y, frame->y + luma + 2 * chroma);
  frame->y = planes->data();
  frame->u = planes->data() + luma;
  frame->v = planes->data() + luma + chroma;
  return true;
}

// The streaming thread of one open camera: a frame each interval until stopped. The camera
// record outlives it (close joins it first); its device may be removed meanwhile.
void stream(void* raw) {
  auto* camera = static_cast<platform_camera*>(raw);
  state& s = table();
  uint64_t next_ms;
  {
    platform_lock_guard guard(s.mutex);
    next_ms = camera->stream_origin_ms;
  }
  std::vector<uint8_t> planes;
  for (;;) {
    platform_camera_frame frame{};
    {
      platform_lock_guard guard(s.mutex);
      device* d = find_device(index_of(camera));
      const int32_t rate = d && d->rate > 0 ? d->rate : 30;
      next_ms += static_cast<uint64_t>(1000 / rate);
      while (!camera->stop && platform_clock_ms() < next_ms)
        static_cast<void>(s.streaming_wake.wait_until_ms(s.mutex, next_ms));
      if (camera->stop) return;
      d = find_device(index_of(camera));
      if (!d || !copy_next_frame(d, &planes, &frame)) continue;
    }
    camera->on_frame(camera->context, &frame);
  }
}

}  // namespace

int platform_camera_count() {
  platform_lock_guard guard(table().mutex);
  return static_cast<int>(table().devices.size());
}

bool platform_camera_name(int index, char* buffer, size_t size) {
  platform_lock_guard guard(table().mutex);
  const device* d = find_device(index);
  if (!d || !buffer || size == 0) return false;
  std::snprintf(buffer, size, "%s", d->name.c_str());
  return true;
}

bool platform_camera_format(int index, int32_t* width, int32_t* height, int32_t* rate) {
  platform_lock_guard guard(table().mutex);
  const device* d = find_device(index);
  if (!d) return false;
  if (width) *width = d->width;
  if (height) *height = d->height;
  if (rate) *rate = d->rate;
  return true;
}

int platform_camera_find(const char* name) {
  platform_lock_guard guard(table().mutex);
  std::vector<device>& devices = table().devices;
  for (size_t i = 0; name && i < devices.size(); ++i)
    if (devices[i].name == name) return static_cast<int>(i);
  return -1;
}

platform_camera* platform_camera_open(int index, platform_camera_frame_fn on_frame, void* context) {
  platform_lock_guard guard(table().mutex);
  device* d = find_device(index);
  if (!d || d->refuse || d->open) return nullptr;
  d->open = new platform_camera{index, on_frame, context};
  return d->open;
}

namespace {

// Stops and joins the camera's streaming thread, outside the table's lock (the thread takes
// it).
void stop_streaming(platform_camera* camera) {
  platform_thread* thread;
  {
    platform_lock_guard guard(table().mutex);
    thread = camera->streaming;
    camera->streaming = nullptr;
    camera->stop = true;
    table().streaming_wake.broadcast();
  }
  if (thread) platform_thread_join(thread);
}

}  // namespace

void platform_camera_close(platform_camera* camera) {
  if (!camera) return;
  stop_streaming(camera);
  platform_lock_guard guard(table().mutex);
  if (device* d = find_device(index_of(camera))) d->open = nullptr;
  delete camera;
}

int32_t platform_camera_get_control(platform_camera* camera, platform_camera_control control) {
  platform_lock_guard guard(table().mutex);
  const device* d = find_device(index_of(camera));
  return d ? d->controls[static_cast<int>(control)] : 0;
}

void platform_camera_set_control(platform_camera* camera, platform_camera_control control,
                                 int32_t value) {
  platform_lock_guard guard(table().mutex);
  if (device* d = find_device(index_of(camera))) d->controls[static_cast<int>(control)] = value;
}

void platform_camera_set_hotplug(platform_camera_hotplug_fn callback, void* context) {
  platform_lock_guard guard(table().mutex);
  table().hotplug = callback;
  table().hotplug_context = context;
}

void camera_headless_reset() {
  platform_lock_guard guard(table().mutex);
  table().devices.clear();
  table().hotplug = nullptr;
  table().hotplug_context = nullptr;
}

int camera_headless_add_device(const char* name, int32_t width, int32_t height, int32_t rate) {
  int index;
  {
    platform_lock_guard guard(table().mutex);
    std::vector<device>& devices = table().devices;
    if (devices.size() >= platform_camera_devices_max || !name) return -1;
    device d;
    d.name = name;
    d.width = width;
    d.height = height;
    d.rate = rate;
    devices.push_back(std::move(d));
    index = static_cast<int>(devices.size()) - 1;
  }
  // A looped file named by the settings replaces the pushed frames of a new device.
  std::string path;
  if (platform_settings_text(platform_setting::camera_y4m, &path) && !path.empty() &&
      !camera_headless_set_source(index, camera_headless_source::y4m_file, path.c_str()))
    std::fprintf(stderr, "platform: TB_CAMERA_Y4M=\"%s\" holds no frames of %dx%d\n",
                 path.c_str(), width, height);
  report_hotplug(1);
  return index;
}

void camera_headless_remove_device(int index) {
  {
    platform_lock_guard guard(table().mutex);
    device* d = find_device(index);
    if (!d) return;
    // An open camera keeps its handle; it simply gets no more frames.
    table().devices.erase(table().devices.begin() + index);
  }
  report_hotplug(0);
}

void camera_headless_set_refuse(int index, bool refuse) {
  platform_lock_guard guard(table().mutex);
  if (device* d = find_device(index)) d->refuse = refuse;
}

bool camera_headless_set_source(int index, camera_headless_source source, const char* path) {
  std::vector<uint8_t> file;
  std::vector<size_t> offsets;
  if (source == camera_headless_source::y4m_file) {
    FILE* in = path ? std::fopen(path, "rb") : nullptr;
    if (!in) return false;
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), in)) > 0)
      file.insert(file.end(), chunk, chunk + got);
    std::fclose(in);
  }
  platform_lock_guard guard(table().mutex);
  device* d = find_device(index);
  if (!d) return false;
  if (source == camera_headless_source::y4m_file && !parse_y4m(file, d->width, d->height, &offsets))
    return false;
  d->source = source;
  d->file = std::move(file);
  d->frame_offsets = std::move(offsets);
  d->next_frame = 0;
  d->pattern_step = 0;
  return true;
}

bool camera_headless_step(int index) {
  // The frame is copied out of the table so that the call-up runs without the table's lock.
  std::vector<uint8_t> planes;
  platform_camera_frame frame{};
  platform_camera camera{};
  {
    platform_lock_guard guard(table().mutex);
    device* d = find_device(index);
    if (!d || !d->open || !copy_next_frame(d, &planes, &frame)) return false;
    camera = *d->open;
  }
  if (camera.on_frame) camera.on_frame(camera.context, &frame);
  return true;
}

bool camera_headless_start_streaming(int index) {
  platform_lock_guard guard(table().mutex);
  device* d = find_device(index);
  if (!d || !d->open || d->open->streaming) return false;
  d->open->stop = false;
  d->open->stream_origin_ms = platform_clock_ms();
  d->open->streaming = platform_thread_start("camera_stream", stream, d->open);
  return d->open->streaming != nullptr;
}

void camera_headless_stop_streaming(int index) {
  platform_camera* camera;
  {
    platform_lock_guard guard(table().mutex);
    device* d = find_device(index);
    if (!d || !d->open) return;
    camera = d->open;
  }
  stop_streaming(camera);
}

bool camera_headless_push(int index, const platform_camera_frame* frame) {
  platform_camera camera{};
  {
    platform_lock_guard guard(table().mutex);
    const device* d = find_device(index);
    if (!d || !d->open || !frame) return false;
    camera = *d->open;
  }
  if (camera.on_frame) camera.on_frame(camera.context, frame);
  return true;
}

bool camera_headless_is_open(int index) {
  platform_lock_guard guard(table().mutex);
  const device* d = find_device(index);
  return d && d->open;
}
