// platform/camera_v4l2.cpp: the V4L2 backend of the capture-device layer: device listing,
// names, capabilities, the current format and pan, tilt and zoom, through plain ioctls.
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/camera.h"
#include "platform/camera_internal.h"
#include "platform/settings.h"

namespace {

int system_open(const char* path, int flags) { return ::open(path, flags); }
int system_close(int fd) { return ::close(fd); }
int system_ioctl(int fd, unsigned long request, void* argument) {
  return ::ioctl(fd, request, argument);
}
void* system_mmap(void* address, size_t length, int protection, int flags, int fd, long offset) {
  return ::mmap(address, length, protection, flags, fd, offset);
}
int system_munmap(void* address, size_t length) { return ::munmap(address, length); }
int system_poll(void* fds, unsigned long count, int timeout_ms) {
  return ::poll(static_cast<pollfd*>(fds), count, timeout_ms);
}

constexpr platform_camera_v4l2_syscalls system_calls = {
    system_open, system_close, system_ioctl, system_mmap, system_munmap, system_poll,
};
const platform_camera_v4l2_syscalls* calls = &system_calls;

// An ioctl that a signal interrupted is repeated.
int xioctl(int fd, unsigned long request, void* argument) {
  int result;
  do {
    result = calls->ioctl(fd, request, argument);
  } while (result < 0 && errno == EINTR);
  return result;
}

// The pixel formats the frame grabber takes, and what the capture module calls them.
struct listed_format {
  uint32_t pixel_format;
  const platform_guid* subtype;
  uint16_t bit_count;
  uint32_t compression;  // 0: RGB
  bool top_down;         // a negative bitmap height
};
constexpr listed_format listed_formats[] = {
    {V4L2_PIX_FMT_YUYV, &platform_media_subtype_yuy2, 16, v4l2_fourcc('Y', 'U', 'Y', '2'), false},
    {V4L2_PIX_FMT_YUV420, &platform_media_subtype_i420, 12, v4l2_fourcc('I', '4', '2', '0'),
     false},
    {V4L2_PIX_FMT_YVU420, &platform_media_subtype_yv12, 12, v4l2_fourcc('Y', 'V', '1', '2'),
     false},
    {V4L2_PIX_FMT_XBGR32, &platform_media_subtype_rgb32, 32, 0, true},
    {V4L2_PIX_FMT_BGR32, &platform_media_subtype_rgb32, 32, 0, true},
};

const listed_format* find_listed(uint32_t pixel_format) {
  for (const listed_format& format : listed_formats)
    if (format.pixel_format == pixel_format) return &format;
  return nullptr;
}

constexpr uint32_t control_ids[camera_control_count] = {
    V4L2_CID_PAN_ABSOLUTE, V4L2_CID_TILT_ABSOLUTE, V4L2_CID_ZOOM_ABSOLUTE};

int32_t errno_result() {
  return platform_camera_errno_result(errno != 0 ? errno : EIO);
}

// 10,000,000 x numerator / denominator in 100 ns units; 0 for an empty fraction.
int64_t interval_100ns(const v4l2_fract& fraction) {
  if (fraction.denominator == 0) return 0;
  return static_cast<int64_t>(10'000'000ull * fraction.numerator / fraction.denominator);
}

// The capture caps of an open node, or a negative result.
int32_t capture_caps(int fd, v4l2_capability* capability, uint32_t* caps) {
  std::memset(capability, 0, sizeof(*capability));
  if (xioctl(fd, VIDIOC_QUERYCAP, capability) < 0) return errno_result();
  *caps = (capability->capabilities & V4L2_CAP_DEVICE_CAPS) ? capability->device_caps
                                                             : capability->capabilities;
  return 0;
}

struct node {
  unsigned long number;
  std::string path;
};

// The video<N> entries of the root, in numeric order.
std::vector<node> video_nodes(const std::string& root) {
  std::vector<node> nodes;
  DIR* folder = opendir(root.c_str());
  if (!folder) return nodes;
  while (const dirent* entry = readdir(folder)) {
    const char* digits = entry->d_name + 5;
    if (std::strncmp(entry->d_name, "video", 5) != 0 || *digits == 0 ||
        std::strspn(digits, "0123456789") != std::strlen(digits) || std::strlen(digits) > 9)
      continue;
    nodes.push_back({std::strtoul(digits, nullptr, 10), root + "/" + entry->d_name});
  }
  closedir(folder);
  std::sort(nodes.begin(), nodes.end(),
            [](const node& a, const node& b) { return a.number < b.number; });
  return nodes;
}

void v4l2_enumerate(platform_camera_device_fn callback, void* context) {
  for (const node& n : video_nodes(platform_settings_dev_root())) {
    const int fd = calls->open(n.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "platform: camera %s left out: cannot open it (%s)\n", n.path.c_str(),
                   std::strerror(errno));
      continue;
    }
    v4l2_capability capability;
    uint32_t caps = 0;
    const int32_t result = capture_caps(fd, &capability, &caps);
    calls->close(fd);
    if (result < 0) {
      std::fprintf(stderr, "platform: camera %s left out: not a V4L2 device\n", n.path.c_str());
      continue;
    }
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) {
      std::fprintf(stderr, "platform: camera %s left out: no streaming video capture (caps %08x)\n",
                   n.path.c_str(), caps);
      continue;
    }
    char card[sizeof(capability.card) + 1] = {};
    std::memcpy(card, capability.card, sizeof(capability.card));
    auto* device = new platform_camera_device{&camera_v4l2_ops, card, n.path, 0};
    if (callback(context, device) == 0) return;
  }
}

int32_t v4l2_bind(const platform_camera_device* device, platform_camera_source** out) {
  const int fd = calls->open(device->path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno_result();
  v4l2_capability capability;
  uint32_t caps = 0;
  const int32_t result = capture_caps(fd, &capability, &caps);
  if (result < 0) {
    calls->close(fd);
    return result;
  }
  platform_camera_source* source = camera_source_new(&camera_v4l2_ops);
  source->fd = fd;
  source->path = device->path;
  for (int i = 0; i < camera_control_count; ++i) {
    v4l2_queryctrl query{};
    query.id = control_ids[i];
    source->control_present[i] =
        xioctl(fd, VIDIOC_QUERYCTRL, &query) == 0 && !(query.flags & V4L2_CTRL_FLAG_DISABLED);
  }
  *out = source;
  return 0;
}

void v4l2_source_close(platform_camera_source* source) {
  if (source->fd >= 0) calls->close(source->fd);
  source->fd = -1;
}

// The shortest frame interval the device reports for that format and size, 0 when none.
int64_t shortest_interval(int fd, uint32_t pixel_format, uint32_t width, uint32_t height) {
  int64_t shortest = 0;
  for (uint32_t index = 0;; ++index) {
    v4l2_frmivalenum interval{};
    interval.index = index;
    interval.pixel_format = pixel_format;
    interval.width = width;
    interval.height = height;
    if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) < 0) break;
    const v4l2_fract& fraction = interval.type == V4L2_FRMIVAL_TYPE_DISCRETE
                                     ? interval.discrete
                                     : interval.stepwise.min;
    const int64_t candidate = interval_100ns(fraction);
    if (candidate > 0 && (shortest == 0 || candidate < shortest)) shortest = candidate;
    if (interval.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
  }
  return shortest;
}

bool inside(const v4l2_frmsize_stepwise& range, uint32_t width, uint32_t height) {
  const auto fits = [](uint32_t value, uint32_t minimum, uint32_t maximum, uint32_t step) {
    return value >= minimum && value <= maximum && (step <= 1 || (value - minimum) % step == 0);
  };
  return fits(width, range.min_width, range.max_width, range.step_width) &&
         fits(height, range.min_height, range.max_height, range.step_height);
}

// The sizes of one pixel format in the driver's order: discrete sizes as listed; a range
// gives its largest size, then 640 x 480 and 352 x 288 when inside it.
std::vector<std::pair<uint32_t, uint32_t>> frame_sizes(int fd, uint32_t pixel_format) {
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (uint32_t index = 0;; ++index) {
    v4l2_frmsizeenum size{};
    size.index = index;
    size.pixel_format = pixel_format;
    if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0) break;
    if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      sizes.emplace_back(size.discrete.width, size.discrete.height);
      continue;
    }
    const v4l2_frmsize_stepwise& range = size.stepwise;
    sizes.emplace_back(range.max_width, range.max_height);
    for (const auto& common : {std::pair<uint32_t, uint32_t>{640, 480}, {352, 288}})
      if (common != sizes.back() && inside(range, common.first, common.second))
        sizes.push_back(common);
    break;
  }
  return sizes;
}

int32_t v4l2_list(platform_camera_source* source, std::vector<platform_media_type>* out) {
  for (uint32_t index = 0;; ++index) {
    v4l2_fmtdesc description{};
    description.index = index;
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(source->fd, VIDIOC_ENUM_FMT, &description) < 0) break;
    const listed_format* format = find_listed(description.pixelformat);
    if (!format) continue;  // compressed and other formats: nothing here converts them
    for (const auto& [width, height] : frame_sizes(source->fd, description.pixelformat)) {
      if (width == 0 || height == 0 || width > 0x7FFF || height > 0x7FFF) continue;
      const auto w = static_cast<int32_t>(width);
      const auto h = static_cast<int32_t>(height);
      out->push_back(platform_media_video_type(
          *format->subtype, w, format->top_down ? -h : h,
          shortest_interval(source->fd, description.pixelformat, width, height),
          format->bit_count, format->compression));
    }
  }
  return 0;
}

int32_t v4l2_current(platform_camera_source* source, platform_media_type* out) {
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(source->fd, VIDIOC_G_FMT, &format) < 0) return errno_result();
  const v4l2_pix_format& pix = format.fmt.pix;
  if (pix.width == 0 || pix.height == 0 || pix.width > 0x7FFF || pix.height > 0x7FFF)
    return platform_camera_not_found;
  v4l2_streamparm parameters{};
  parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  int64_t interval = 0;
  if (xioctl(source->fd, VIDIOC_G_PARM, &parameters) == 0)
    interval = interval_100ns(parameters.parm.capture.timeperframe);
  const auto w = static_cast<int32_t>(pix.width);
  const auto h = static_cast<int32_t>(pix.height);
  if (const listed_format* listed = find_listed(pix.pixelformat)) {
    *out = platform_media_video_type(*listed->subtype, w, listed->top_down ? -h : h, interval,
                                     listed->bit_count, listed->compression);
  } else {
    const auto bit_count = static_cast<uint16_t>(
        pix.bytesperline > 0 && pix.bytesperline / pix.width <= 8 ? pix.bytesperline * 8 / pix.width
                                                                  : 0);
    *out = platform_media_video_type(platform_media_subtype_fourcc(pix.pixelformat), w, h,
                                     interval, bit_count, pix.pixelformat);
  }
  return 0;
}

int32_t v4l2_get_control(platform_camera_source* source, platform_camera_control which,
                         int32_t* value) {
  v4l2_control control{};
  control.id = control_ids[static_cast<int>(which)];
  if (xioctl(source->fd, VIDIOC_G_CTRL, &control) < 0) return errno_result();
  *value = control.value;
  return 0;
}

int32_t v4l2_set_control(platform_camera_source* source, platform_camera_control which,
                         int32_t value) {
  v4l2_control control{};
  control.id = control_ids[static_cast<int>(which)];
  control.value = value;
  if (xioctl(source->fd, VIDIOC_S_CTRL, &control) < 0) return errno_result();
  return 0;
}

platform_camera* v4l2_open(platform_camera_source* source, platform_camera_frame_fn, void*) {
  // FIXME(streaming): buffers, VIDIOC_STREAMON and the frame thread come with the capture
  // path; until then a V4L2 camera does not open.
  std::fprintf(stderr, "platform: camera %s: V4L2 streaming is not available yet\n",
               source->path.c_str());
  return nullptr;
}

}  // namespace

const camera_backend_ops camera_v4l2_ops = {
    v4l2_enumerate, v4l2_bind,        v4l2_source_close, v4l2_list,
    v4l2_current,   v4l2_get_control, v4l2_set_control,  v4l2_open,
};

void platform_camera_v4l2_set_syscalls(const platform_camera_v4l2_syscalls* syscalls) {
  calls = syscalls ? syscalls : &system_calls;
}
