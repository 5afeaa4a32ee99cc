// platform/camera_v4l2.cpp: the V4L2 backend of the capture-device layer: device listing,
// names, capabilities, the current format, pan, tilt and zoom, and streaming through four
// mmap buffers, all through plain ioctls.
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "platform/camera.h"
#include "platform/camera_internal.h"
#include "platform/settings.h"
#include "platform/thread.h"

namespace {

// In libc open and ioctl take variable arguments, so these wrappers give them the fixed signatures
// that a table of function pointers needs.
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
// The calls on camera nodes go through this pointer, while the stop eventfd is created, written
// and closed directly. It has no lock, so it must change only while no camera call or streaming
// thread is running.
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
// Two entries share the rgb32 subtype, so their order matters: find_by_subtype returns the first,
// and XBGR32 is what a driver is asked for. Both are recognized when a driver delivers them.
constexpr listed_format listed_formats[] = {
    {V4L2_PIX_FMT_YUYV, &platform_media_subtype_yuy2, 16, v4l2_fourcc('Y', 'U', 'Y', '2'), false},
    {V4L2_PIX_FMT_YUV420, &platform_media_subtype_i420, 12, v4l2_fourcc('I', '4', '2', '0'),
     false},
    {V4L2_PIX_FMT_YVU420, &platform_media_subtype_yv12, 12, v4l2_fourcc('Y', 'V', '1', '2'),
     false},
    {V4L2_PIX_FMT_XBGR32, &platform_media_subtype_rgb32, 32, 0, true},
    {V4L2_PIX_FMT_BGR32, &platform_media_subtype_rgb32, 32, 0, true},
};

// Null marks a format the grabber does not take: v4l2_list skips it, v4l2_apply_type refuses it,
// and v4l2_current describes it by its fourcc instead.
const listed_format* find_listed(uint32_t pixel_format) {
  for (const listed_format& format : listed_formats)
    if (format.pixel_format == pixel_format) return &format;
  return nullptr;
}

// Indexed by the numeric value of platform_camera_control and in step with control_present, so the
// order here must follow that enum.
constexpr uint32_t control_ids[camera_control_count] = {
    V4L2_CID_PAN_ABSOLUTE, V4L2_CID_TILT_ABSOLUTE, V4L2_CID_ZOOM_ABSOLUTE};

// Call this before anything else can change errno. An errno of 0 becomes EIO, so a failed call is
// not translated as error 0.
int32_t errno_result() {
  return platform_camera_errno_result(errno != 0 ? errno : EIO);
}

// 10,000,000 x numerator / denominator in 100 ns units; 0 for an empty fraction.
int64_t interval_100ns(const v4l2_fract& fraction) {
  // The product is formed in 64 bits, where a 32-bit numerator times 10,000,000 fits. The division
  // truncates: 1/30 gives 333,333.
  if (fraction.denominator == 0) return 0;
  return static_cast<int64_t>(10'000'000ull * fraction.numerator / fraction.denominator);
}

// The capture caps of an open node, or a negative result.
int32_t capture_caps(int fd, v4l2_capability* capability, uint32_t* caps) {
  std::memset(capability, 0, sizeof(*capability));
  // With V4L2_CAP_DEVICE_CAPS set, device_caps describes this one node, while capabilities covers
  // the whole physical device, including what only its other nodes can do.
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
  // A root that cannot be opened gives an empty list, so the enumeration then reports no cameras
  // rather than an error.
  if (!folder) return nodes;
  while (const dirent* entry = readdir(folder)) {
    // This pointer is formed before the prefix is known to match, but it stays inside the d_name
    // array and is read only once strncmp has accepted the name.
    const char* digits = entry->d_name + 5;
    // At least one digit and nothing but digits may follow the prefix, so "video" and "video0a"
    // are skipped. The limit of nine digits keeps the number within a 32-bit unsigned long.
    if (std::strncmp(entry->d_name, "video", 5) != 0 || *digits == 0 ||
        std::strspn(digits, "0123456789") != std::strlen(digits) || std::strlen(digits) > 9)
      continue;
    nodes.push_back({std::strtoul(digits, nullptr, 10), root + "/" + entry->d_name});
  }
  closedir(folder);
  // Comparing numbers puts video2 before video10, which a text sort would reverse.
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
    // The node is open only for the query; v4l2_bind opens it again by path. Closing before the
    // result is checked covers the failure path too.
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
    // The driver's card field has a fixed size, so the extra zero byte ends the text even when the
    // name fills the field.
    char card[sizeof(capability.card) + 1] = {};
    std::memcpy(card, capability.card, sizeof(capability.card));
    auto* device = new platform_camera_device{&camera_v4l2_ops, card, n.path, 0};
    // The callback receives a heap record that is not deleted here. A return of 0 ends the
    // enumeration, and the remaining nodes are not even opened.
    if (callback(context, device) == 0) return;
  }
}

int32_t v4l2_bind(const platform_camera_device* device, platform_camera_source** out) {
  // Non-blocking mode matters for streaming: VIDIOC_DQBUF without a filled buffer then fails with
  // EAGAIN, and the streaming thread can go back to poll, where it also sees the stop.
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
  // From here the source owns the descriptor and v4l2_source_close closes it. A camera only
  // borrows it, so the source must outlive the camera's streaming.
  source->fd = fd;
  source->path = device->path;
  for (int i = 0; i < camera_control_count; ++i) {
    v4l2_queryctrl query{};
    query.id = control_ids[i];
    // A control that is missing or disabled only clears its flag; the bind still succeeds.
    source->control_present[i] =
        xioctl(fd, VIDIOC_QUERYCTRL, &query) == 0 && !(query.flags & V4L2_CTRL_FLAG_DISABLED);
  }
  *out = source;
  return 0;
}

void v4l2_source_close(platform_camera_source* source) {
  if (source->fd >= 0) calls->close(source->fd);
  // The -1 makes a second close do nothing, rather than close a descriptor number that may have
  // been reused since.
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
    // The driver gives no count: the first index it refuses ends the list. A device that reports
    // no intervals at all therefore yields 0.
    if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) < 0) break;
    // For a range, stepwise.min is the shortest interval. A range is described by a single entry,
    // which is why the loop ends after it.
    const v4l2_fract& fraction = interval.type == V4L2_FRMIVAL_TYPE_DISCRETE
                                     ? interval.discrete
                                     : interval.stepwise.min;
    const int64_t candidate = interval_100ns(fraction);
    // An interval of 0 means an empty fraction and must not win as the shortest. With 1/30 and
    // 1/60 the candidates are 333,333 and 166,666, and 166,666 is kept.
    if (candidate > 0 && (shortest == 0 || candidate < shortest)) shortest = candidate;
    if (interval.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
  }
  return shortest;
}

bool inside(const v4l2_frmsize_stepwise& range, uint32_t width, uint32_t height) {
  // A step of 0 or 1 allows every value in the range and also keeps the modulo from dividing by
  // zero. With minimum 32 and step 16, 640 fits (608 is 38 steps), but 350 does not (318 leaves
  // 14).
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
    // The comparison with the last entry prevents a duplicate when the largest size is itself a
    // common one: a range up to 640 x 480 lists that size once, then 352 x 288 if it fits.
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
      // Sizes are held to 1 to 32,767 per side, the same limits that v4l2_current and
      // v4l2_apply_type use, so the signed conversions and the negated height below cannot
      // overflow.
      if (width == 0 || height == 0 || width > 0x7FFF || height > 0x7FFF) continue;
      const auto w = static_cast<int32_t>(width);
      const auto h = static_cast<int32_t>(height);
      // Top-down formats are listed with a negative height: XBGR32 at 640 x 480 gets -480, YUYV
      // gets 480. The interval is the shortest one, so each entry carries the highest rate for its
      // size.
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
  // The interval stays 0 when the driver does not answer VIDIOC_G_PARM; the format is still
  // reported.
  int64_t interval = 0;
  if (xioctl(source->fd, VIDIOC_G_PARM, &parameters) == 0)
    interval = interval_100ns(parameters.parm.capture.timeperframe);
  const auto w = static_cast<int32_t>(pix.width);
  const auto h = static_cast<int32_t>(pix.height);
  if (const listed_format* listed = find_listed(pix.pixelformat)) {
    *out = platform_media_video_type(*listed->subtype, w, listed->top_down ? -h : h, interval,
                                     listed->bit_count, listed->compression);
  } else {
    // For an unlisted format the depth is worked out from the row length: 1,280 bytes for 640
    // pixels gives 16 bits. No row length, or a quotient above 8 bytes per pixel, gives 0 for
    // unknown.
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
  // The value indexes the table directly, so it must lie below camera_control_count. The
  // control_present flags are not consulted here; a control the device lacks comes back as the
  // driver's error.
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
  // A driver may adjust the value to its own range. The adjusted value is not handed back, so
  // reading the control again is the way to learn it.
  if (xioctl(source->fd, VIDIOC_S_CTRL, &control) < 0) return errno_result();
  return 0;
}

// --- Streaming ---

constexpr uint32_t buffer_count = 4;

struct mapped_buffer {
  void* start = nullptr;
  size_t length = 0;
};

// The streaming thread reads these fields without a lock. They must therefore be written before
// the thread starts or after it is joined; the atomic dropped counter in the base is the
// exception.
struct v4l2_camera : platform_camera {
  // The connected format as the driver answered it.
  uint32_t pixel_format = 0;
  uint32_t width = 0, height = 0, bytes_per_line = 0;
  mapped_buffer buffers[buffer_count];
  // Entries below this count hold valid mappings. The stream function checks the driver's index
  // against it, and stop unmaps exactly that many.
  uint32_t mapped = 0;      // buffers mapped
  bool requested = false;   // VIDIOC_REQBUFS held buffers
  bool streaming = false;   // VIDIOC_STREAMON succeeded
  int stop_fd = -1;         // the streaming thread's stop (an eventfd)
  platform_thread* thread = nullptr;
  // Kept between frames so that its storage is reused. The grabber gets a pointer into it, and the
  // next repacked frame overwrites the contents.
  std::vector<uint8_t> packed;  // rows repacked without their padding
};

const listed_format* find_by_subtype(const platform_guid& subtype) {
  for (const listed_format& format : listed_formats)
    if (*format.subtype == subtype) return &format;
  return nullptr;
}

// The packed row of the format in bytes (the luma row of the planar ones) and whether its
// chroma planes follow at half the row.
struct row_shape {
  uint32_t bytes_per_pixel;
  bool planar;
};
row_shape shape_of(uint32_t pixel_format) {
  const listed_format* format = find_listed(pixel_format);
  // The 12-bit formats hold one luma byte per pixel plus two chroma planes of a quarter of the
  // size each, so their luma row is one byte per pixel. The others give 2 bytes for YUYV and 4 for
  // the RGB formats.
  if (!format || format->bit_count == 12) return {1, true};
  return {static_cast<uint32_t>(format->bit_count / 8), false};
}

// A frame interval in 100 ns units as the driver's fraction of a second: a whole rate when
// the interval is one rounded to 100 ns (333,333 is 1/30), else the exact fraction.
v4l2_fract interval_fraction(int64_t interval) {
  // The interval must be positive, which the caller checks. Adding half of it rounds to the
  // nearest whole rate: for 333,333 the sum 10,166,666 divided by 333,333 gives 30.
  const int64_t rate = (10'000'000 + interval / 2) / interval;
  // The tolerance grows with the rate because the rounding error is multiplied by it. For 333,333
  // the product is 9,999,990, off by 10 and below 30, so the result is 1/30. For 333,667 it is off
  // by 10,010, so the exact fraction is used.
  if (rate > 0 && std::llabs(rate * interval - 10'000'000) < rate) return {1, static_cast<uint32_t>(rate)};
  // Dividing by the common factor shortens the fraction: a two-second interval of 20,000,000
  // becomes 2/1.
  const int64_t common = std::gcd(interval, int64_t{10'000'000});
  return {static_cast<uint32_t>(interval / common), static_cast<uint32_t>(10'000'000 / common)};
}

platform_camera* v4l2_camera_new(platform_camera_source*) {
  // The source is not stored here. The caller must set camera->source before any other camera
  // function runs, since even closing reads its descriptor.
  return new v4l2_camera();
}

int32_t v4l2_apply_type(platform_camera* raw, const platform_media_type* proposed,
                        platform_media_type* answered) {
  auto* camera = static_cast<v4l2_camera*>(raw);
  const int fd = camera->source->fd;
  const listed_format* listed = find_by_subtype(proposed->subtype);
  int32_t width = 0, height = 0;
  int64_t interval = 0;
  // A negative height is a valid top-down picture and is made positive for the driver below; only
  // zero is refused.
  if (!listed || !platform_media_video_fields(*proposed, &width, &height, &interval) ||
      width <= 0 || height == 0)
    return platform_camera_invalid_argument;
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.pixelformat = listed->pixel_format;
  format.fmt.pix.width = static_cast<uint32_t>(width);
  format.fmt.pix.height = static_cast<uint32_t>(height < 0 ? -height : height);
  format.fmt.pix.field = V4L2_FIELD_NONE;
  if (xioctl(fd, VIDIOC_S_FMT, &format) < 0) return errno_result();
  if (interval > 0 && interval <= 36'000'000'000) {  // up to an hour per frame
    // The rate is a wish: a driver that cannot set it still streams at its own.
    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parameters.parm.capture.timeperframe = interval_fraction(interval);
    static_cast<void>(xioctl(fd, VIDIOC_S_PARM, &parameters));
  }
  // VIDIOC_S_FMT treats the size and format as a request and writes back what it chose. The answer
  // and the camera's fields are therefore taken from pix, not from the proposal.
  const v4l2_pix_format& pix = format.fmt.pix;
  const listed_format* delivered = find_listed(pix.pixelformat);
  // The device has already switched by now, but a refusal here leaves *answered and the camera's
  // recorded format unchanged.
  if (!delivered || pix.width == 0 || pix.height == 0 || pix.width > 0x7FFF ||
      pix.height > 0x7FFF)
    return platform_camera_invalid_argument;
  const auto w = static_cast<int32_t>(pix.width);
  const auto h = static_cast<int32_t>(pix.height);
  *answered = platform_media_video_type(*delivered->subtype, w, delivered->top_down ? -h : h,
                                        interval, delivered->bit_count, delivered->compression);
  camera->pixel_format = pix.pixelformat;
  camera->width = pix.width;
  camera->height = pix.height;
  const uint32_t packed_row = pix.width * shape_of(pix.pixelformat).bytes_per_pixel;
  // The packed row is the lower limit, in case the driver reports no row length or one too small.
  // For YUYV at 640 wide, 0 becomes 1,280 and frames pass unchanged, while 1,344 is kept and makes
  // hand_over repack them.
  camera->bytes_per_line = pix.bytesperline > packed_row ? pix.bytesperline : packed_row;
  return 0;
}

// Hands one filled buffer to the grabber: as it is when its rows are packed, else repacked
// (a padded buffer too short for its rows is dropped here and counted).
void hand_over(v4l2_camera* camera, const uint8_t* data, size_t used) {
  const row_shape shape = shape_of(camera->pixel_format);
  const size_t packed_row = static_cast<size_t>(camera->width) * shape.bytes_per_pixel;
  // Without padding nothing is copied: the grabber sees the driver's own memory, and only until
  // this call returns, because the buffer is then queued again. The length goes on as reported,
  // even for a short frame.
  if (camera->bytes_per_line == packed_row) {
    camera->grabber.sample(camera->context, data, used, nullptr);
    return;
  }
  struct plane {
    size_t row, stride, rows;
  };
  const size_t stride = camera->bytes_per_line;
  plane planes[3] = {{packed_row, stride, camera->height}, {}, {}};
  size_t plane_count = 1;
  if (shape.planar) {
    // Chroma planes have half the row, stride and height. At 640 x 480 with a stride of 704, the
    // padded size is 337,920 + 2 x 84,480 = 506,880 bytes and the packed size 307,200 + 2 x 76,800
    // = 460,800.
    planes[1] = planes[2] = {packed_row / 2, stride / 2, camera->height / 2};
    plane_count = 3;
  }
  size_t padded = 0, packed = 0;
  for (size_t i = 0; i < plane_count; ++i) {
    padded += planes[i].stride * planes[i].rows;
    packed += planes[i].row * planes[i].rows;
  }
  // The copy below walks every plane at full stride, so this check keeps it within the bytes the
  // driver filled.
  if (used < padded) {
    camera->dropped.fetch_add(1);
    return;
  }
  camera->packed.resize(packed);
  uint8_t* to = camera->packed.data();
  for (size_t i = 0; i < plane_count; ++i) {
    for (size_t row = 0; row < planes[i].rows; ++row, to += planes[i].row)
      std::memcpy(to, data + row * planes[i].stride, planes[i].row);
    // The source moves on by a whole padded plane, while the target has already advanced row by
    // row.
    data += planes[i].stride * planes[i].rows;
  }
  camera->grabber.sample(camera->context, camera->packed.data(), packed, nullptr);
}

// The streaming thread: waits on the device and the stop, takes each filled buffer, hands it
// over and queues it back. A device that went away ends it quietly.
void stream(void* raw) {
  auto* camera = static_cast<v4l2_camera*>(raw);
  const int fd = camera->source->fd;
  for (;;) {
    // The wait has no timeout, so the eventfd is what wakes an idle thread when stop is called.
    pollfd fds[2] = {{fd, POLLIN, 0}, {camera->stop_fd, POLLIN, 0}};
    if (calls->poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "platform: camera %s: poll failed (%s)\n", camera->source->path.c_str(),
                   std::strerror(errno));
      return;
    }
    // The stop is looked at first, so a steady flow of frames cannot delay it.
    if (fds[1].revents) return;
    // Errors and hang-ups also go on to VIDIOC_DQBUF, because its errno tells whether the device
    // is gone or streaming failed in another way.
    if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_DQBUF, &buffer) < 0) {
      if (errno == EAGAIN) continue;
      if (errno != ENODEV)
        std::fprintf(stderr, "platform: camera %s: streaming ended (%s)\n",
                     camera->source->path.c_str(), std::strerror(errno));
      return;
    }
    // The index comes from the driver and selects an array entry. It is compared with the mapped
    // count, not buffer_count, because fewer buffers may have been granted.
    if (buffer.index >= camera->mapped) {
      std::fprintf(stderr, "platform: camera %s: the driver gave buffer %u of %u\n",
                   camera->source->path.c_str(), buffer.index, camera->mapped);
      return;
    }
    const mapped_buffer& mapped = camera->buffers[buffer.index];
    // A buffer marked as faulty is counted instead of delivered, but it still reaches the queueing
    // below; otherwise the driver would have one buffer fewer after each such frame.
    if (buffer.flags & V4L2_BUF_FLAG_ERROR)
      camera->dropped.fetch_add(1);
    else
      hand_over(camera, static_cast<const uint8_t*>(mapped.start),
                std::min<size_t>(buffer.bytesused, mapped.length));
    // Queueing comes after the hand-over because the driver may refill the memory from this point
    // on.
    if (xioctl(fd, VIDIOC_QBUF, &buffer) < 0) {
      if (errno != ENODEV)
        std::fprintf(stderr, "platform: camera %s: a buffer could not be queued (%s)\n",
                     camera->source->path.c_str(), std::strerror(errno));
      return;
    }
  }
}

// Undoes what run set up, in reverse: the thread, the stream, the mappings, the buffers.
void stop(v4l2_camera* camera) {
  const int fd = camera->source->fd;
  // Each step is guarded by its own field and resets it, so this works after a partly failed run
  // and does nothing on a second call. It waits for the streaming thread, so it must not be called
  // from that thread, for example inside the grabber's sample callback.
  if (camera->thread) {
    const uint64_t one = 1;
    static_cast<void>(::write(camera->stop_fd, &one, sizeof(one)));
    // The join must come before the unmapping, since the thread may still be reading a mapped
    // buffer. The eventfd stays readable because the thread never drains it, so a stop sent during
    // a hand-over is not lost.
    platform_thread_join(camera->thread);
    camera->thread = nullptr;
  }
  if (camera->stop_fd >= 0) ::close(camera->stop_fd);
  camera->stop_fd = -1;
  if (camera->streaming) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    static_cast<void>(xioctl(fd, VIDIOC_STREAMOFF, &type));
    camera->streaming = false;
  }
  for (uint32_t i = 0; i < camera->mapped; ++i)
    calls->munmap(camera->buffers[i].start, camera->buffers[i].length);
  camera->mapped = 0;
  if (camera->requested) {
    // A count of 0 frees the driver's buffers. It follows the unmapping because drivers may refuse
    // while mappings exist, and it is needed because the descriptor stays open with the source,
    // where leftover buffers would block a later format change.
    v4l2_requestbuffers request{};
    request.count = 0;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    static_cast<void>(xioctl(fd, VIDIOC_REQBUFS, &request));
    camera->requested = false;
  }
}

int32_t v4l2_run(platform_camera* raw) {
  auto* camera = static_cast<v4l2_camera*>(raw);
  const int fd = camera->source->fd;
  int32_t result = 0;
  v4l2_requestbuffers request{};
  request.count = buffer_count;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (xioctl(fd, VIDIOC_REQBUFS, &request) < 0) return errno_result();
  camera->requested = true;
  // The driver writes back how many buffers it granted. None is treated as out of memory, and more
  // than four leaves the extra ones unmapped and unqueued.
  if (request.count == 0) result = platform_camera_errno_result(ENOMEM);
  const uint32_t count = std::min(request.count, buffer_count);
  for (uint32_t i = 0; result >= 0 && i < count; ++i) {
    v4l2_buffer buffer{};
    buffer.index = i;
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_QUERYBUF, &buffer) < 0) {
      result = errno_result();
      break;
    }
    void* start = calls->mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                              static_cast<long>(buffer.m.offset));
    if (start == MAP_FAILED) {
      result = errno_result();
      break;
    }
    camera->buffers[i] = {start, buffer.length};
    // The count goes up before the buffer is queued, so that stop also unmaps this one if
    // VIDIOC_QBUF fails.
    camera->mapped = i + 1;
    if (xioctl(fd, VIDIOC_QBUF, &buffer) < 0) result = errno_result();
  }
  if (result >= 0) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_STREAMON, &type) < 0)
      result = errno_result();
    else
      camera->streaming = true;
  }
  if (result >= 0) {
    // The eventfd must exist before the thread starts, because the thread polls it at once.
    camera->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (camera->stop_fd < 0) result = errno_result();
  }
  if (result >= 0) {
    camera->thread = platform_thread_start("camera_v4l2", stream, camera);
    if (!camera->thread) result = platform_camera_errno_result(EAGAIN);
  }
  // The first error is already held in result, so the ioctls made while undoing the setup cannot
  // replace it.
  if (result < 0) stop(camera);
  return result;
}

void v4l2_camera_close(platform_camera* raw) {
  auto* camera = static_cast<v4l2_camera*>(raw);
  stop(camera);
  // Deleted through the derived type because platform_camera has no virtual destructor. The
  // reference to the source is not released here.
  delete camera;
}

}  // namespace

// The entries are positional and must follow the member order of camera_backend_ops. The extern
// declaration in the header gives this const object external linkage.
const camera_backend_ops camera_v4l2_ops = {
    v4l2_enumerate,    v4l2_bind,        v4l2_source_close, v4l2_list,
    v4l2_current,      v4l2_get_control, v4l2_set_control,  v4l2_camera_new,
    v4l2_apply_type,   v4l2_run,         v4l2_camera_close,
};

void platform_camera_v4l2_set_syscalls(const platform_camera_v4l2_syscalls* syscalls) {
  // Only the pointer is kept, so the given table must stay alive while in use. Null restores the
  // system calls.
  calls = syscalls ? syscalls : &system_calls;
}
