// The capture module's device side: listing, names, best format, controls and the hot-plug
// notifier, over a fake V4L2 driver behind the device layer's system-call table, over the
// headless camera, and over inotify on a temporary device root.
#include "devices/camera_capture.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/stat.h>

#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "media/base/vs_log.h"
#include "media/base/vs_mem.h"
#include "platform/cpu.h"
#include "video/vutil/plane_draw.h"
#include "video/vutil/surface.h"
#include "platform/camera.h"
#include "platform/clock.h"
#include "platform/hotplug.h"
#include "platform/settings.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/oracle_tool.h"

namespace {

std::string camera_check_path() {
  return std::string(TB_BIN_DIR) + "/camera_check";
}

// --- A fake V4L2 driver ---

struct FakeSize {
  uint32_t width, height;
  // Each interval is seconds per frame, so {1, 30} is thirty frames a second and a smaller
  // fraction is faster. An empty list makes the first VIDIOC_ENUM_FRAMEINTERVALS call fail with
  // EINVAL; the capability test expects such a size to come out with interval 0.
  std::vector<v4l2_fract> intervals;  // discrete, in the driver's order
};

// One pixel format with either a list of sizes or a size range. `stepwise` decides which: when it
// is set, both enumeration calls answer from `range` and `fastest` and ignore `sizes`.
struct FakeFormat {
  uint32_t pixel_format;
  std::vector<FakeSize> sizes;
  // A size range instead of discrete sizes, with a continuous interval range from `fastest`.
  bool stepwise = false;
  // The members run minimum, maximum, step for the width and then the same for the height, so
  // {160, 1920, 16, 120, 1080, 8} means 160 to 1920 in steps of 16 by 120 to 1080 in steps of 8.
  v4l2_frmsize_stepwise range{};
  v4l2_fract fastest{};
};

// Holds both what a test sets up and what the fake records while the module runs. The tests fill
// the first five members by position and leave the rest at their defaults, so a new member belongs
// after `formats` or it shifts those initializers.
struct FakeDevice {
  std::string node;  // "video0"
  std::string card;
  uint32_t capabilities;
  // `capabilities` describes the whole device and `device_caps` only this node. The second counts
  // only when V4L2_CAP_DEVICE_CAPS is set in the first, so a device left at 0 here without that
  // flag stands for a driver that reports no per-node caps.
  uint32_t device_caps;
  std::vector<FakeFormat> formats;
  // Zero means the device has no current format, and VIDIOC_G_FMT then fails with EINVAL.
  // VIDIOC_S_FMT overwrites this and the size below, so after an open they show what the module
  // chose.
  uint32_t current_format = 0;
  uint32_t current_width = 0, current_height = 0;
  v4l2_fract current_interval{};
  bool controls = false;
  // When nonzero, opening this node fails with this errno and no descriptor is handed out. Tests
  // change it between calls to let a device be listed and then refuse the bind.
  int open_errno = 0;
  // When nonzero, VIDIOC_S_CTRL fails with this errno after the call has been recorded; the stored
  // control value stays as it was.
  int set_errno = 0;
  // Indexed like kControlIds: pan, tilt, zoom. Changing the order of one without the other would
  // pair values with the wrong control.
  int32_t control_values[3] = {0, 0, 0};
  // Streaming: S_FMT answers this height when set (a driver that adjusts the size) and pads
  // each line by `line_padding` bytes.
  uint32_t answer_height = 0;
  uint32_t line_padding = 0;
  // Zero until VIDIOC_S_FMT sets it. VIDIOC_REQBUFS falls back to the packed line of the current
  // format when it is still zero, so buffers get a proper length even for a stream started without
  // setting a format.
  uint32_t bytes_per_line = 0;
  bool set_format_called = false;
  // Kept apart from current_interval, which starts from the test's own data: this one stays 0/0
  // until VIDIOC_S_PARM, so a test can tell a rate that was set from one that was merely there.
  v4l2_fract set_interval{};
  bool streaming = false;
  int streamoff_calls = 0;
  // expect_released compares the whole list with {4, 0}: one request for four buffers when the
  // stream starts and one for none when it ends.
  std::vector<uint32_t> requested{};  // every VIDIOC_REQBUFS count
};

// What one VIDIOC_DQBUF gives: a buffer holding `data` with `bytesused` and `flags`, or
// the failure `error`.
struct FakeFill {
  std::vector<uint8_t> data;
  // Reported to the caller as it stands and not derived from `data`, so a test can deliver a full
  // buffer that claims to be one byte short.
  uint32_t bytesused;
  uint32_t flags = 0;
  int error = 0;
};

// A driver buffer: exactly its length, so a read past it is caught.
struct FakeBuffer {
  // Doubles as the mapping state: null means unmapped. fake_mmap refuses a buffer where this is
  // set, VIDIOC_REQBUFS answers EBUSY while one remains, and fake_munmap frees the memory and
  // clears it.
  uint8_t* mapped = nullptr;
  size_t length = 0;
};

constexpr uint32_t kCapture = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
// The position of an id here is its index into FakeDevice::control_values.
constexpr uint32_t kControlIds[3] = {V4L2_CID_PAN_ABSOLUTE, V4L2_CID_TILT_ABSOLUTE,
                                     V4L2_CID_ZOOM_ABSOLUTE};

// One control read or write as it reached the driver. For a read, `value` is what the driver gave
// back; the defaulted comparison lets a test compare a whole sequence of calls at once.
struct ControlCall {
  unsigned long request;
  uint32_t id;
  int32_t value;
  bool operator==(const ControlCall&) const = default;
};

struct FakeDriver {
  // Compared as text with the paths the module opens, so it must be the same string the fixture
  // puts in the dev_root setting.
  std::string root;
  std::vector<FakeDevice> devices;
  // Maps a descriptor to an index into `devices`. An empty map at the end of a test shows that
  // each open was matched by a close.
  std::map<int, size_t> open_fds;
  // Only ever rises, so a descriptor is not reused: a call on one that was already closed finds no
  // entry and fails with EBADF instead of reaching a device opened later.
  int next_fd = 1000;
  std::vector<ControlCall> control_calls;
  // The streaming device's buffers and queues (one device streams at a time).
  std::vector<FakeBuffer> buffers;
  // Indices of the buffers the driver holds, in the order they were queued. VIDIOC_DQBUF fills the
  // front one, so a buffer the module does not queue again is not filled again.
  std::deque<uint32_t> queued;
  // The script of the stream: VIDIOC_DQBUF consumes the front entry, either as a filled buffer or
  // as a failure. add_fill appends to it from the test's thread.
  std::deque<FakeFill> fills;
};

// The streaming thread and the test both reach the fake.
std::recursive_mutex fake_mutex;

// The system-call table holds plain functions without a context argument, so they find their state
// through this pointer. The fakes use it unchecked; it is valid only from V4l2Camera::SetUp to
// TearDown.
FakeDriver* driver = nullptr;

// Returns null for a descriptor that is closed or was never given out; callers turn that into a
// failure. The pointer leads into the `devices` vector, so it holds only while fake_mutex is held
// and the vector is not replaced.
FakeDevice* device_of(int fd) {
  auto found = driver->open_fds.find(fd);
  return found == driver->open_fds.end() ? nullptr : &driver->devices[found->second];
}

// Finds the first entry with this code; a second entry with the same code would be enumerated by
// VIDIOC_ENUM_FMT, but its sizes and intervals could not be reached. Null means the device does
// not offer the format.
const FakeFormat* format_of(const FakeDevice& device, uint32_t pixel_format) {
  for (const FakeFormat& format : device.formats)
    if (format.pixel_format == pixel_format) return &format;
  return nullptr;
}

// Follows the system-call convention of -1 with the reason in errno, so that a handler can leave
// with `return fail(EINVAL)`.
int fail(int error) {
  errno = error;
  return -1;
}

int fake_open(const char* path, int) {
  std::lock_guard<std::recursive_mutex> lock(fake_mutex);
  for (size_t i = 0; i < driver->devices.size(); ++i) {
    // The whole path is compared, so "video1" does not answer for "video10". The open flags are
    // ignored.
    if (driver->root + "/" + driver->devices[i].node != path) continue;
    if (driver->devices[i].open_errno) return fail(driver->devices[i].open_errno);
    driver->open_fds[driver->next_fd] = i;
    return driver->next_fd++;
  }
  return fail(ENOENT);
}

int fake_close(int fd) {
  std::lock_guard<std::recursive_mutex> lock(fake_mutex);
  // `erase` gives the number of entries removed, so closing the same descriptor twice succeeds
  // once and then fails with EBADF.
  return driver->open_fds.erase(fd) ? 0 : fail(EBADF);
}

// The image size of a format as the fake lays it out.
uint32_t image_bytes(uint32_t pixel_format, uint32_t bytes_per_line, uint32_t height) {
  const bool planar = pixel_format == V4L2_PIX_FMT_YUV420 || pixel_format == V4L2_PIX_FMT_YVU420;
  // A planar image is the luma lines plus two chroma planes of half the line length and half the
  // height. For 320 x 240 with 32 bytes of padding the line is 352, giving 352 * 240 + 2 * 176 *
  // 120 = 126,720 bytes.
  return planar ? bytes_per_line * height + 2 * (bytes_per_line / 2) * (height / 2)
                : bytes_per_line * height;
}

// The bytes of one line without padding. For the planar formats this is the luma line alone, one
// byte per pixel; image_bytes derives the chroma lines from it.
uint32_t packed_line(uint32_t pixel_format, uint32_t width) {
  switch (pixel_format) {
    case V4L2_PIX_FMT_YUYV:
      return width * 2;
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_BGR32:
      return width * 4;
    default:
      return width;
  }
}

// Handles the requests fake_ioctl does not know itself, under the lock that fake_ioctl already
// holds. A request unknown here as well fails with ENOTTY, as on a real device node.
int streaming_ioctl(FakeDevice* device, unsigned long request, void* argument) {
  switch (request) {
    case VIDIOC_S_FMT: {
      auto* format = static_cast<v4l2_format*>(argument);
      v4l2_pix_format& pix = format->fmt.pix;
      if (!format_of(*device, pix.pixelformat)) return fail(EINVAL);
      // The adjusted size is written into the caller's structure and the call still succeeds, so
      // the module must read the answer back: asking for 1280 x 720 with answer_height 736
      // delivers frames of 736 rows.
      if (device->answer_height) pix.height = device->answer_height;
      device->set_format_called = true;
      device->current_format = pix.pixelformat;
      device->current_width = pix.width;
      device->current_height = pix.height;
      device->bytes_per_line = packed_line(pix.pixelformat, pix.width) + device->line_padding;
      // Overwrites whatever line length the caller proposed. With padding, the module has to take
      // the distance between lines from this answer and not compute it from the width.
      pix.bytesperline = device->bytes_per_line;
      pix.sizeimage = image_bytes(pix.pixelformat, pix.bytesperline, pix.height);
      return 0;
    }
    case VIDIOC_S_PARM: {
      auto* parameters = static_cast<v4l2_streamparm*>(argument);
      device->set_interval = parameters->parm.capture.timeperframe;
      device->current_interval = device->set_interval;
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto* request_buffers = static_cast<v4l2_requestbuffers*>(argument);
      // Recorded before the EBUSY check below, so a request that fails still shows up in the list.
      device->requested.push_back(request_buffers->count);
      // Buffers cannot be replaced or given back while one is mapped, which forces the module to
      // unmap all of them before it asks for zero buffers at the end of a stream.
      for (const FakeBuffer& buffer : driver->buffers)
        if (buffer.mapped) return fail(EBUSY);  // still mapped
      // Grants at most four buffers whatever was asked, and reports the granted number back
      // through `count`. A request for zero leaves an empty list, which is how the buffers are
      // freed.
      driver->buffers.assign(std::min<uint32_t>(request_buffers->count, 4), {});
      driver->queued.clear();
      if (device->bytes_per_line == 0)
        device->bytes_per_line = packed_line(device->current_format, device->current_width);
      for (FakeBuffer& buffer : driver->buffers)
        buffer.length = image_bytes(device->current_format, device->bytes_per_line,
                                    device->current_height);
      request_buffers->count = static_cast<uint32_t>(driver->buffers.size());
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto* buffer = static_cast<v4l2_buffer*>(argument);
      if (buffer->index >= driver->buffers.size()) return fail(EINVAL);
      buffer->length = static_cast<uint32_t>(driver->buffers[buffer->index].length);
      // A token, not a distance in memory: fake_mmap divides it by 4096 to get the index back.
      // Buffer 1 has offset 4096 even when each buffer is 614,400 bytes long.
      buffer->m.offset = buffer->index * 4096;
      return 0;
    }
    case VIDIOC_QBUF: {
      auto* buffer = static_cast<v4l2_buffer*>(argument);
      if (buffer->index >= driver->buffers.size()) return fail(EINVAL);
      driver->queued.push_back(buffer->index);
      // Tests wait on fills_done, which depends on buffers returning to this queue, so the waiting
      // side has to be woken here.
      eventually_notify();
      return 0;
    }
    case VIDIOC_DQBUF: {
      auto* buffer = static_cast<v4l2_buffer*>(argument);
      if (driver->fills.empty()) return fail(EAGAIN);
      FakeFill fill = driver->fills.front();
      // A scripted failure needs no queued buffer and is delivered at once. It is tested before
      // the queue, in line with fake_poll, which reports such an entry as ready even when the
      // queue is empty.
      if (fill.error) {
        driver->fills.pop_front();
        eventually_notify();
        return fail(fill.error);
      }
      // With no buffer to fill, the entry stays at the front for a later call. Popping it before
      // this test would lose a frame the test had scripted.
      if (driver->queued.empty()) return fail(EAGAIN);
      driver->fills.pop_front();
      buffer->index = driver->queued.front();
      driver->queued.pop_front();
      FakeBuffer& target = driver->buffers[buffer->index];
      // Copies no more than the buffer holds, so a fill larger than the format's image size is
      // cut. A shorter one leaves the rest of the buffer as it was.
      std::memcpy(target.mapped, fill.data.data(), std::min(fill.data.size(), target.length));
      buffer->bytesused = fill.bytesused;
      buffer->flags = fill.flags;
      return 0;
    }
    case VIDIOC_STREAMON:
      device->streaming = true;
      return 0;
    case VIDIOC_STREAMOFF:
      device->streaming = false;
      // Counted as well as recorded in `streaming`, so that a test can require exactly one stop
      // for one open and close.
      ++device->streamoff_calls;
      return 0;
    default:
      return fail(ENOTTY);
  }
}

// Answers the listing, format and control requests and passes the rest to streaming_ioctl. One
// lock covers the whole call, so a request sees and changes the device's state as one step even
// with the streaming thread and the test both active.
int fake_ioctl(int fd, unsigned long request, void* argument) {
  std::lock_guard<std::recursive_mutex> lock(fake_mutex);
  FakeDevice* device = device_of(fd);
  if (!device) return fail(EBADF);
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* cap = static_cast<v4l2_capability*>(argument);
      // Cuts a long name to the fixed field and terminates it.
      std::snprintf(reinterpret_cast<char*>(cap->card), sizeof(cap->card), "%s",
                    device->card.c_str());
      cap->capabilities = device->capabilities;
      cap->device_caps = device->device_caps;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* description = static_cast<v4l2_fmtdesc*>(argument);
      // EINVAL at the first index past the end is how V4L2 tells the caller that an enumeration is
      // finished; the same rule ends the size and interval enumerations below.
      if (description->type != V4L2_BUF_TYPE_VIDEO_CAPTURE ||
          description->index >= device->formats.size())
        return fail(EINVAL);
      description->pixelformat = device->formats[description->index].pixel_format;
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* size = static_cast<v4l2_frmsizeenum*>(argument);
      const FakeFormat* format = format_of(*device, size->pixel_format);
      if (!format) return fail(EINVAL);
      // A range is reported as a single entry at index 0, so index 1 already ends the enumeration.
      if (format->stepwise) {
        if (size->index != 0) return fail(EINVAL);
        size->type = V4L2_FRMSIZE_TYPE_STEPWISE;
        size->stepwise = format->range;
        return 0;
      }
      if (size->index >= format->sizes.size()) return fail(EINVAL);
      size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
      size->discrete.width = format->sizes[size->index].width;
      size->discrete.height = format->sizes[size->index].height;
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* interval = static_cast<v4l2_frmivalenum*>(argument);
      const FakeFormat* format = format_of(*device, interval->pixel_format);
      if (!format) return fail(EINVAL);
      if (format->stepwise) {
        if (interval->index != 0) return fail(EINVAL);
        interval->type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
        // `min` is the smallest interval and therefore the highest rate. {1, 60} here means up to
        // sixty frames a second; `max` allows going down to one a second.
        interval->stepwise.min = format->fastest;
        interval->stepwise.max = {1, 1};
        interval->stepwise.step = {1, 1};
        return 0;
      }
      for (const FakeSize& size : format->sizes) {
        // Intervals belong to one exact size. A size that is not in the list falls through the
        // loop and fails with EINVAL, the same answer as a size without intervals.
        if (size.width != interval->width || size.height != interval->height) continue;
        if (interval->index >= size.intervals.size()) return fail(EINVAL);
        interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        interval->discrete = size.intervals[interval->index];
        return 0;
      }
      return fail(EINVAL);
    }
    case VIDIOC_G_FMT: {
      auto* format = static_cast<v4l2_format*>(argument);
      if (device->current_format == 0) return fail(EINVAL);
      format->fmt.pix.pixelformat = device->current_format;
      format->fmt.pix.width = device->current_width;
      format->fmt.pix.height = device->current_height;
      format->fmt.pix.bytesperline = device->current_width * 2;
      return 0;
    }
    case VIDIOC_G_PARM: {
      auto* parameters = static_cast<v4l2_streamparm*>(argument);
      parameters->parm.capture.timeperframe = device->current_interval;
      return 0;
    }
    case VIDIOC_QUERYCTRL: {
      auto* query = static_cast<v4l2_queryctrl*>(argument);
      // Only the existence of a control is answered. The limits and flags in the caller's
      // structure are left as they came in.
      for (uint32_t id : kControlIds)
        if (device->controls && query->id == id) return 0;
      return fail(EINVAL);
    }
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL: {
      auto* control = static_cast<v4l2_control*>(argument);
      for (int i = 0; i < 3; ++i) {
        if (!device->controls || control->id != kControlIds[i]) continue;
        // For a read the value is filled in before the call is recorded, so the record shows what
        // the caller received. For a write the record is made before set_errno is looked at, so a
        // failing write appears in control_calls while control_values keeps the old number.
        if (request == VIDIOC_G_CTRL) control->value = device->control_values[i];
        driver->control_calls.push_back({request, control->id, control->value});
        if (request == VIDIOC_G_CTRL) return 0;
        if (device->set_errno) return fail(device->set_errno);
        device->control_values[i] = control->value;
        return 0;
      }
      return fail(EINVAL);
    }
    default:
      return streaming_ioctl(device, request, argument);
  }
}

void* fake_mmap(void*, size_t length, int, int, int fd, long offset) {
  std::lock_guard<std::recursive_mutex> lock(fake_mutex);
  const size_t index = static_cast<size_t>(offset / 4096);
  // Accepts exactly what VIDIOC_QUERYBUF announced: an open descriptor, an offset it gave, the
  // full length, and a buffer not yet mapped. The address hint, protection and flags are ignored.
  if (!device_of(fd) || index >= driver->buffers.size() ||
      driver->buffers[index].length != length || driver->buffers[index].mapped) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  driver->buffers[index].mapped = new uint8_t[length];
  return driver->buffers[index].mapped;
}

int fake_munmap(void* address, size_t length) {
  std::lock_guard<std::recursive_mutex> lock(fake_mutex);
  for (FakeBuffer& buffer : driver->buffers) {
    // Address and length must both match a live mapping, so unmapping with a length other than the
    // one mapped fails with EINVAL and leaves the buffer marked as mapped.
    if (buffer.mapped != address || buffer.length != length) continue;
    delete[] buffer.mapped;
    buffer.mapped = nullptr;
    return 0;
  }
  return fail(EINVAL);
}

// Ready when a fill waits (and a buffer for it); the stop descriptor is a real eventfd.
int fake_poll(void* raw, unsigned long count, int) {
  auto* fds = static_cast<pollfd*>(raw);
  // Returns only when at least one descriptor is ready. The caller's timeout is ignored, so the
  // module does not see a poll that ends with nothing.
  for (;;) {
    {
      // The lock is held only for this inner block. Keeping it during the wait below would hold up
      // add_fill and the checks on the test's thread.
      std::lock_guard<std::recursive_mutex> lock(fake_mutex);
      fds[0].revents = 0;
      // Mirrors the conditions in VIDIOC_DQBUF. Reporting a data fill as ready while no buffer is
      // queued would send the caller into a VIDIOC_DQBUF that fails with EAGAIN, over and over.
      if (!driver->fills.empty() && (driver->fills.front().error || !driver->queued.empty()))
        fds[0].revents = POLLIN;
    }
    int ready = fds[0].revents ? 1 : 0;
    if (count > 1) {
      // The second descriptor is polled for real. If a fill is ready it is only looked at;
      // otherwise the 2 ms wait paces the loop, so a new fill is noticed within about that time
      // and a stop request at once.
      const int stop = ::poll(&fds[1], 1, ready ? 0 : 2);
      if (stop > 0) ++ready;
    }
    if (ready) return ready;
  }
}

// Filled by position, so the order here has to follow the member order of
// platform_camera_v4l2_syscalls.
constexpr platform_camera_v4l2_syscalls kFakeCalls = {fake_open,   fake_close,  fake_ioctl,
                                                      fake_mmap,   fake_munmap, fake_poll};

// V4L2 states rates as intervals, so thirty frames a second is one thirtieth of a second.
v4l2_fract per_second(uint32_t rate) {
  return {1, rate};
}

// The devices of the listing cases: Cam A with its metadata node, Cam C, a node that refuses,
// Cam B offering only a format nothing here takes.
std::vector<FakeDevice> listing_devices() {
  FakeDevice cam_a{"video0", "Cam A", kCapture | V4L2_CAP_DEVICE_CAPS, kCapture, {}};
  cam_a.formats = {
      {V4L2_PIX_FMT_YUYV, {{640, 480, {per_second(30)}}, {1280, 720, {per_second(10)}}}},
      {V4L2_PIX_FMT_YUV420, {{320, 240, {per_second(30)}}}},
      {V4L2_PIX_FMT_MJPEG, {{1920, 1080, {per_second(30)}}}},
  };
  cam_a.current_format = V4L2_PIX_FMT_YUYV;
  cam_a.current_width = 640;
  cam_a.current_height = 480;
  cam_a.current_interval = per_second(30);
  cam_a.controls = true;
  // The whole-device caps include video capture but this node's own caps do not. Listing code that
  // looked only at `capabilities` would show Cam A twice.
  FakeDevice metadata{"video1", "Cam A",
                      V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_VIDEO_CAPTURE |
                          V4L2_CAP_DEVICE_CAPS,
                      V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, {}};
  FakeDevice cam_c{"video2", "Cam C", kCapture, 0, {}};  // no device caps: the whole caps count
  cam_c.formats = {{V4L2_PIX_FMT_XBGR32, {{640, 480, {per_second(15)}}}}};
  FakeDevice refusing{"video5", "Cam D", kCapture, 0, {}};
  refusing.open_errno = EACCES;
  // The node number 10 tells numeric from alphabetical order: sorted as text, "video10" would come
  // before "video2".
  FakeDevice cam_b{"video10", "Cam B", kCapture, 0, {}};
  cam_b.formats = {{V4L2_PIX_FMT_YVYU, {{640, 480, {per_second(30)}}}}};
  cam_b.current_format = V4L2_PIX_FMT_YVYU;
  cam_b.current_width = 640;
  cam_b.current_height = 480;
  cam_b.current_interval = per_second(30);
  // Tests address these by index: 0 is Cam A, 1 its metadata node, 2 Cam C, 3 the refusing node
  // and 4 Cam B. In the module's listing the metadata and refusing nodes drop out, so Cam B is
  // entry 2 there.
  return {cam_a, metadata, cam_c, refusing, cam_b};
}

// Creates an empty file or opens an existing one without cutting it. A failed assertion here
// leaves only this function, and the calling test runs on.
void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

// Filled by record_log while a fixture has it installed as the log callback. Both fixtures that
// use it clear it in SetUp, and tests clear it again to look at the lines of one step alone.
std::vector<std::string> log_lines;
std::mutex log_mutex;
void record_log(int32_t, int32_t, const char* text) {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_lines.emplace_back(text);
}

// Every cell the walk gives, released by the test.
uint8_t keep_cell(camera_cell cell, void* cells) {
  static_cast<std::vector<camera_cell>*>(cells)->push_back(cell);
  // Nonzero asks for the next device; returning 0 ends the walk.
  return 1;
}

std::string cell_name(camera_cell cell, size_t size = 64) {
  // Filled with '#' and not with zeros, so the result reads correctly only if the call writes its
  // own terminator. Bytes it failed to set would show up in the compared text.
  std::vector<char> name(size, '#');
  if (!camera_get_device_name(cell, name.data(), name.size())) return "<unreadable>";
  return name.data();
}

// Points the capture module at the fake driver and at a temporary device root for one test. The
// listing finds real files in the root by name, while the opens and requests on them go to the
// fake, so a device needs both an entry in `fake` and a file; install() makes the two together.
class V4l2Camera : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    fake.root = scratch.path() + "/dev";
    ASSERT_EQ(::mkdir(fake.root.c_str(), 0755), 0);
    // Set before the table is installed, because the fake calls use the pointer without checking
    // it.
    driver = &fake;
    platform_camera_v4l2_set_syscalls(&kFakeCalls);
    platform_settings_set(platform_setting::camera, "v4l2");
    platform_settings_set(platform_setting::dev_root, fake.root.c_str());
    log_lines.clear();
    vs_set_log_callback(record_log);
  }
  void TearDown() override {
    vs_set_log_callback(nullptr);
    platform_settings_set(platform_setting::camera, nullptr);
    platform_settings_set(platform_setting::dev_root, nullptr);
    // The table goes before the pointer, so no fake call can run with `driver` already null.
    platform_camera_v4l2_set_syscalls(nullptr);
    driver = nullptr;
    // Releases the cells that list() collected. A test that releases them itself has to clear the
    // vector, or they would be released a second time here.
    for (camera_cell cell : cells) com_release_and_free(cell);
  }
  // The driver's devices, each with a node file in the root, and some entries that are no
  // capture nodes at all.
  void install(std::vector<FakeDevice> devices) {
    fake.devices = std::move(devices);
    for (const FakeDevice& device : fake.devices) touch(fake.root + "/" + device.node);
    // Near misses for the name match: "video" has no number, "videoX" a letter in its place, and
    // the other two belong to other device classes. The expected listings leave no room for them.
    for (const char* other : {"video", "videoX", "vbi0", "media0"}) touch(fake.root + "/" + other);
  }
  std::vector<camera_cell> list() {
    std::vector<camera_cell> listed;
    camera_enumerate_devices(keep_cell, &listed);
    // The fixture takes the release over, so tests use the returned cells without freeing them.
    cells.insert(cells.end(), listed.begin(), listed.end());
    return listed;
  }

  scratch_directory scratch;
  FakeDriver fake;
  std::vector<camera_cell> cells;
};

// --- Listing and names ---

TEST_F(V4l2Camera, capture_nodes_list_in_numeric_order_and_the_rest_is_left_out_with_a_line) {
  install(listing_devices());
  // The notes about left-out nodes go to standard error, so the capture has to span the listing.
  testing::internal::CaptureStderr();
  const std::vector<camera_cell> listed = list();
  const std::string errors = testing::internal::GetCapturedStderr();
  // Five nodes are installed, besides the stray names; the metadata node and the one that refuses
  // to open drop out.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(cell_name(listed[0]), "Cam A");
  EXPECT_EQ(cell_name(listed[1]), "Cam C");
  EXPECT_EQ(cell_name(listed[2]), "Cam B");
  // Names are cut to size - 1 characters.
  EXPECT_EQ(cell_name(listed[0], 4), "Cam");
  // Six bytes hold the five characters and the terminator exactly, so nothing is cut; the four
  // above leave room for three characters.
  EXPECT_EQ(cell_name(listed[0], 6), "Cam A");
  EXPECT_EQ(camera_get_device_name(nullptr, nullptr, 0), 0);
  // One line each for the metadata node and the refusing node; every node was closed again.
  const auto lines_about = [&](const std::string& node) {
    size_t count = 0;
    // Counts the places where the node's full path is followed by a space. The space matters:
    // without it a search for "video1" would also count "video10".
    for (size_t at = 0; (at = errors.find(fake.root + "/" + node + " ", at)) != std::string::npos;
         ++at)
      ++count;
    return count;
  };
  EXPECT_EQ(lines_about("video1"), 1u) << errors;
  EXPECT_EQ(lines_about("video5"), 1u) << errors;
  EXPECT_NE(errors.find("Permission denied"), std::string::npos) << errors;
  EXPECT_EQ(lines_about("video0") + lines_about("video2") + lines_about("video10"), 0u);
  EXPECT_TRUE(fake.open_fds.empty());
}

TEST_F(V4l2Camera, a_walk_whose_callback_returns_zero_stops_after_one_cell) {
  install(listing_devices());
  std::vector<camera_cell> given;
  camera_enumerate_devices(
      [](camera_cell cell, void* raw) -> uint8_t {
        static_cast<std::vector<camera_cell>*>(raw)->push_back(cell);
        return 0;
      },
      &given);
  // The callback took this cell before it answered 0, so it still has to be released; the fixture
  // does that in TearDown.
  cells.insert(cells.end(), given.begin(), given.end());
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(cell_name(given[0]), "Cam A");
}

// --- Formats ---

TEST_F(V4l2Camera, best_format_is_the_first_largest_pixel_rate_else_the_current_format) {
  install(listing_devices());
  const std::vector<camera_cell> listed = list();
  ASSERT_EQ(listed.size(), 3u);
  struct Case {
    const char* name;
    int32_t width, height, third;
  };
  // Cam A: 640x480 at 30 and 1280x720 at 10 both give 9,216,000 pixels per second, the
  // earlier wins and its 33.3 ms interval is 1 in 33 ms units; MJPG is never listed. Cam C:
  // RGB32 frames are top-down, the size is still 480 rows; 66.7 ms is 2 units. Cam B lists
  // nothing: its current format, with its rate.
  const Case cases[] = {{"Cam A", 640, 480, 1}, {"Cam C", 640, 480, 2}, {"Cam B", 640, 480, 30}};
  for (size_t i = 0; i < 3; ++i) {
    // Preset to -1, so a value the call does not write cannot pass for a result.
    int32_t width = -1, height = -1, third = -1;
    ASSERT_EQ(camera_get_best_format(listed[i], &width, &height, &third), 1) << cases[i].name;
    EXPECT_EQ(width, cases[i].width) << cases[i].name;
    EXPECT_EQ(height, cases[i].height) << cases[i].name;
    EXPECT_EQ(third, cases[i].third) << cases[i].name;
  }
  EXPECT_TRUE(fake.open_fds.empty());
}

// One capability as read from its format block. `interval` is in units of 100 ns, and a negative
// `height` marks rows stored top-down.
struct ListedType {
  platform_guid subtype;
  int32_t width, height;
  int64_t interval;
  uint16_t bit_count;
};

// Binds the device, reads each capability and releases the filter, so it leaves nothing open. A
// bind that fails and a device without capabilities both give an empty list. It uses EXPECT
// because ASSERT cannot be used in a function that returns a value.
std::vector<ListedType> capabilities_of(camera_moniker* moniker) {
  std::vector<ListedType> found;
  camera_filter* filter = nullptr;
  if (camera_bind_device(moniker, &filter) < 0) return found;
  int32_t count = 0;
  EXPECT_EQ(platform_camera_source_capability_count(filter, &count), 0);
  for (int32_t i = 0; i < count; ++i) {
    platform_media_type type;
    EXPECT_EQ(platform_camera_source_capability(filter, i, &type), 0);
    EXPECT_TRUE(type.major == platform_media_major_video);
    EXPECT_TRUE(type.format_type == platform_media_format_video_info);
    ListedType listed{type.subtype, 0, 0, 0, 0};
    // Read the block at the offsets the capture module reads, not through the layer's helper.
    std::memcpy(&listed.interval, &type.format[40], 8);
    // The frame interval lies at offset 40 and the bitmap header starts at 48; within that header
    // the width is at 4, the height at 8 and the bit count at 14.
    std::memcpy(&listed.width, &type.format[48 + 4], 4);
    std::memcpy(&listed.height, &type.format[48 + 8], 4);
    std::memcpy(&listed.bit_count, &type.format[48 + 14], 2);
    found.push_back(listed);
  }
  // Valid indices run from 0 to count - 1, so asking for `count` itself has to be refused.
  platform_media_type none;
  EXPECT_EQ(platform_camera_source_capability(filter, count, &none), platform_camera_not_found);
  platform_camera_source_release(filter);
  return found;
}

TEST_F(V4l2Camera, capabilities_are_the_grabber_formats_per_size_with_the_shortest_interval) {
  std::vector<FakeDevice> devices = listing_devices();
  // Several intervals, the shortest not first; BGR4 as RGB32 too; a size without intervals.
  devices[0].formats[0].sizes[0].intervals = {per_second(15), per_second(30), {1, 0}};
  devices[0].formats.push_back({V4L2_PIX_FMT_BGR32, {{160, 120, {}}}});
  // An interval whose numerator is not 1: 2/25 of a second is 0.08 s, which is 800'000 units of
  // 100 ns.
  devices[0].formats.push_back({V4L2_PIX_FMT_YVU420, {{176, 144, {{2, 25}}}}});
  install(devices);
  const std::vector<camera_cell> listed = list();
  ASSERT_EQ(listed.size(), 3u);
  const std::vector<ListedType> a = capabilities_of(*listed[0]);
  struct Expected {
    const platform_guid* subtype;
    int32_t width, height;
    int64_t interval;
    uint16_t bit_count;
  };
  // The order follows the driver's formats and, inside one, its sizes; the MJPG entry in between
  // gives nothing. 1/30 s is cut to 333'333 units. The {1, 0} interval added above must be passed
  // over, and the size without intervals reports 0.
  const Expected expected[] = {
      {&platform_media_subtype_yuy2, 640, 480, 333'333, 16},
      {&platform_media_subtype_yuy2, 1280, 720, 1'000'000, 16},
      {&platform_media_subtype_i420, 320, 240, 333'333, 12},
      {&platform_media_subtype_rgb32, 160, -120, 0, 32},
      {&platform_media_subtype_yv12, 176, 144, 800'000, 12},
  };
  ASSERT_EQ(a.size(), std::size(expected));
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_TRUE(a[i].subtype == *expected[i].subtype) << i;
    EXPECT_EQ(a[i].width, expected[i].width) << i;
    EXPECT_EQ(a[i].height, expected[i].height) << i;
    EXPECT_EQ(a[i].interval, expected[i].interval) << i;
    EXPECT_EQ(a[i].bit_count, expected[i].bit_count) << i;
  }
  // The FOURCC-based ids carry the code first.
  const char code[] = "YUY2";
  EXPECT_EQ(std::memcmp(&platform_media_subtype_yuy2, code, 4), 0);
  const std::vector<ListedType> c = capabilities_of(*listed[1]);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].height, -480);
  // Cam B offers only YVYU, which is not among the listed formats, so it binds but has no
  // capabilities.
  EXPECT_TRUE(capabilities_of(*listed[2]).empty());
  EXPECT_TRUE(fake.open_fds.empty());
}

TEST_F(V4l2Camera, a_size_range_gives_its_largest_size_and_the_common_sizes_inside_it) {
  FakeDevice ranged{"video3", "Range", kCapture, 0, {}};
  FakeFormat stepped{V4L2_PIX_FMT_YUYV, {}};
  stepped.stepwise = true;
  // Sizes count from the minimum: 640 is 160 + 30 * 16 and 480 is 120 + 45 * 8; 352 is 160 + 12 *
  // 16 and 288 is 120 + 21 * 8.
  stepped.range = {160, 1920, 16, 120, 1080, 8};  // 640x480 and 352x288 lie on the steps
  stepped.fastest = {1, 60};
  FakeFormat narrow{V4L2_PIX_FMT_YUV420, {}};
  narrow.stepwise = true;
  // 640 x 480 lies above the maximum of 400 x 300, while 352 x 288 fits with steps of one.
  narrow.range = {320, 400, 1, 200, 300, 1};  // only 352x288 inside
  narrow.fastest = {1, 25};
  FakeFormat off_step{V4L2_PIX_FMT_YVU420, {}};
  off_step.stepwise = true;
  // From 100 in steps of 100 neither 640 nor 352 is reached, so only the largest size, 1000 x
  // 1000, remains.
  off_step.range = {100, 1000, 100, 100, 1000, 100};  // neither on the steps
  off_step.fastest = {1, 10};
  ranged.formats = {stepped, narrow, off_step};
  install({ranged});
  const std::vector<camera_cell> listed = list();
  ASSERT_EQ(listed.size(), 1u);
  const std::vector<ListedType> found = capabilities_of(*listed[0]);
  // For each format the largest size comes first, then the common sizes that fit. The interval is
  // the range's shortest: 1/60 s is cut to 166'666 units, 1/25 s is 400'000 and 1/10 s is
  // 1'000'000.
  const std::vector<std::tuple<int32_t, int32_t, int64_t>> expected = {
      {1920, 1080, 166'666}, {640, 480, 166'666}, {352, 288, 166'666},
      {400, 300, 400'000},   {352, 288, 400'000}, {1000, 1000, 1'000'000}};
  ASSERT_EQ(found.size(), expected.size());
  for (size_t i = 0; i < found.size(); ++i)
    EXPECT_EQ(std::make_tuple(found[i].width, found[i].height, found[i].interval), expected[i])
        << i;
}

TEST_F(V4l2Camera, the_current_format_is_video_info_whatever_its_pixel_format) {
  install(listing_devices());
  const std::vector<camera_cell> listed = list();
  ASSERT_EQ(listed.size(), 3u);
  camera_filter* filter = nullptr;
  ASSERT_EQ(camera_bind_device(*listed[2], &filter), 0);
  platform_media_type current;
  ASSERT_EQ(platform_camera_source_current_format(filter, &current), 0);
  EXPECT_TRUE(current.format_type == platform_media_format_video_info);
  // YVYU is not a format the capability list reports, yet as the current format it still gets a
  // subtype, built from its four-character code.
  EXPECT_TRUE(current.subtype == platform_media_subtype_fourcc(V4L2_PIX_FMT_YVYU));
  int32_t width = 0, height = 0;
  int64_t interval = 0;
  ASSERT_TRUE(platform_media_video_fields(current, &width, &height, &interval));
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 480);
  EXPECT_EQ(interval, 333'333);
  platform_camera_source_release(filter);
  EXPECT_TRUE(fake.open_fds.empty());
}

// --- Binding and controls ---

TEST_F(V4l2Camera, a_bind_refused_with_eacces_logs_the_result_and_its_errno_text) {
  std::vector<FakeDevice> devices = listing_devices();
  devices[3].open_errno = 0;  // listed first, refused when bound
  install(devices);
  const std::vector<camera_cell> listed = list();
  ASSERT_EQ(listed.size(), 4u);
  ASSERT_EQ(cell_name(listed[2]), "Cam D");
  // install() was given a copy, so the change has to go to the fake's own device and not to
  // `devices`.
  fake.devices[3].open_errno = EACCES;
  camera_filter* filter = reinterpret_cast<camera_filter*>(&fake);  // must be cleared
  // The low 16 bits carry the errno: EACCES is 13, hence 0x000d.
  EXPECT_EQ(camera_bind_device(*listed[2], &filter), static_cast<int32_t>(0x8007000du));
  EXPECT_EQ(filter, nullptr);
  int32_t width = 0, height = 0, rate = 0;
  // Asking for the best format binds the device again, so it is refused a second time, returns 0
  // and writes the second of the two log lines expected below.
  EXPECT_EQ(camera_get_best_format(listed[2], &width, &height, &rate), 0);
  EXPECT_EQ(log_lines, (std::vector<std::string>(
                           2, "Bind to object failed. hr = 0x8007000d. Permission denied")));
}

TEST_F(V4l2Camera, controls_round_trip_through_the_driver_with_their_ids_and_console_lines) {
  install(listing_devices());
  const std::vector<camera_cell> listed = list();
  camera_filter* filter = nullptr;
  ASSERT_EQ(camera_bind_device(*listed[0], &filter), 0);
  ASSERT_TRUE(platform_camera_source_has_controls(filter));
  struct Case {
    int32_t property;
    uint32_t id;
    int32_t value;
    // The value is printed as 32 bits in hexadecimal, so -3600 appears as fffff1f0, 7200 as 1c20
    // and 300 as 12c.
    const char* line;
  };
  const Case cases[] = {
      {camera_control_pan, V4L2_CID_PAN_ABSOLUTE, -3600, "property: 0 value: fffff1f0 flags 2\n"},
      {camera_control_tilt, V4L2_CID_TILT_ABSOLUTE, 7200, "property: 1 value: 1c20 flags 2\n"},
      {camera_control_zoom, V4L2_CID_ZOOM_ABSOLUTE, 300, "property: 3 value: 12c flags 2\n"},
  };
  for (const Case& c : cases) {
    fake.control_calls.clear();
    // Both the write and the read run inside this capture, and one line is expected: reading
    // prints nothing.
    testing::internal::CaptureStdout();
    camera_set_control(filter, c.property, c.value);
    const int32_t read = camera_get_control(filter, c.property);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(read, c.value) << c.property;
    EXPECT_EQ(printed, c.line);
    EXPECT_EQ(fake.control_calls, (std::vector<ControlCall>{{VIDIOC_S_CTRL, c.id, c.value},
                                                            {VIDIOC_G_CTRL, c.id, c.value}}));
  }
  // A failing set prints its result; an unknown property never reaches the driver.
  fake.devices[0].set_errno = EIO;
  fake.control_calls.clear();
  testing::internal::CaptureStdout();
  camera_set_control(filter, camera_control_zoom, 5);
  // Property 2 lies between tilt (1) and zoom (3) and has no V4L2 control in this test. It fails
  // with 80070057, the invalid-argument result, before a request is sent, which is why just one
  // call is counted below.
  camera_set_control(filter, 2, 5);
  EXPECT_EQ(camera_get_control(filter, 2), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hr: 80070005\nhr: 80070057\n");
  EXPECT_EQ(fake.control_calls.size(), 1u);
  // Still the 300 written by the last case of the loop: the refused write of 5 changed nothing.
  EXPECT_EQ(fake.devices[0].control_values[2], 300);
  platform_camera_source_release(filter);
  // Cam C has none of the controls.
  ASSERT_EQ(camera_bind_device(*listed[1], &filter), 0);
  EXPECT_FALSE(platform_camera_source_has_controls(filter));
  platform_camera_source_release(filter);
  EXPECT_TRUE(fake.open_fds.empty());
}

// --- The headless camera under the same calls ---

class HeadlessCameraDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_settings_set(platform_setting::camera, "headless");
    // Removes devices left by an earlier test, so that the first one added gets index 0, which the
    // tests rely on.
    camera_headless_reset();
  }
  void TearDown() override {
    camera_headless_reset();
    hotplug_reset_for_tests();
    platform_settings_set(platform_setting::camera, nullptr);
  }
};

platform_media_type video(int32_t width, int32_t height, int64_t interval, bool info2 = false) {
  return platform_media_video_type(platform_media_subtype_i420, width, height, interval, 12,
                                   0x30323449, info2);
}

TEST_F(HeadlessCameraDevices, best_format_cases) {
  platform_media_type other = video(4000, 4000, 333'333);
  other.format_type = platform_media_format_other;
  struct Case {
    const char* what;
    std::vector<platform_media_type> capabilities;
    bool has_current;
    platform_media_type current;
    int result;
    // Where `result` is 0 these stay at the -1 they were preset to, so a failing call must not
    // write its outputs. `third` is in 33 ms units for a listed capability and in frames per
    // second for the current format.
    int32_t width, height, third;
  };
  // The tie: 320 x 240 at 30 a second and 160 x 120 at 120 (interval 83'333) both give 2,304,000,
  // so the earlier wins. The wrap: 16384 x 16384 is 2^28 and at 16 a second gives 2^32, which is 0
  // in 32 bits and loses to 640 x 480. The rate: an interval of 400'000 is 25 a second.
  const Case cases[] = {
      {"a zero interval is skipped, not divided by",
       {video(1920, 1080, 0), video(320, 240, 666'666)}, true, video(1, 1, 1), 1, 320, 240, 2},
      {"the first of equal products wins",
       {video(32, 24, 333'333), video(320, 240, 333'333), video(160, 120, 83'333)},
       false, {}, 1, 320, 240, 1},
      {"the product is unsigned 32-bit: a wrapped product loses",
       {video(640, 480, 333'333), video(16384, 16384, 10'000'000 / 16)}, false, {}, 1, 640, 480,
       1},
      {"only VideoInfo2: the current VideoInfo format, its rate",
       {video(1920, 1080, 333'333, true), other}, true, video(800, 600, 400'000), 1, 800, 600, 25},
      {"only VideoInfo2 and a VideoInfo2 current format: nothing",
       {video(1920, 1080, 333'333, true)}, true, video(800, 600, 400'000, true), 0, -1, -1, -1},
      {"a current format with a zero interval reports rate 0",
       {video(320, 240, 0)}, true, video(352, 288, 0), 1, 352, 288, 0},
      {"no capabilities and no current format", {}, false, {}, 0, -1, -1, -1},
  };
  for (const Case& c : cases) {
    // Starts each case without devices, so that index 0 and the single listed cell belong to this
    // case alone.
    camera_headless_reset();
    ASSERT_EQ(camera_headless_add_device(c.what, 16, 16, 30), 0);
    camera_headless_set_capabilities(0, c.capabilities.data(),
                                     static_cast<int>(c.capabilities.size()));
    camera_headless_set_current_format(0, c.has_current ? &c.current : nullptr);
    std::vector<camera_cell> listed;
    camera_enumerate_devices(keep_cell, &listed);
    ASSERT_EQ(listed.size(), 1u) << c.what;
    int32_t width = -1, height = -1, third = -1;
    EXPECT_EQ(camera_get_best_format(listed[0], &width, &height, &third), c.result) << c.what;
    EXPECT_EQ(std::make_tuple(width, height, third), std::make_tuple(c.width, c.height, c.third))
        << c.what;
    com_release_and_free(listed[0]);
  }
}

TEST_F(HeadlessCameraDevices, camera_controls_with_and_without_a_control) {
  ASSERT_EQ(camera_headless_add_device("Moving", 32, 16, 30), 0);
  ASSERT_EQ(camera_headless_add_device("Fixed", 32, 16, 30), 1);
  // Index 1 is "Fixed", the second device added.
  camera_headless_set_has_controls(1, false);
  std::vector<camera_cell> listed;
  camera_enumerate_devices(keep_cell, &listed);
  ASSERT_EQ(listed.size(), 2u);
  camera_object* moving = camera_open_device(32, 16, 1, *listed[0]);
  camera_object* fixed = camera_open_device(32, 16, 1, *listed[1]);
  ASSERT_NE(moving, nullptr);
  ASSERT_NE(fixed, nullptr);
  testing::internal::CaptureStdout();
  camera_set_pan(moving, 10);
  camera_set_tilt(moving, -2);
  camera_set_zoom(moving, 100);
  const int32_t values[] = {camera_get_pan(moving), camera_get_tilt(moving),
                            camera_get_zoom(moving)};
  // Hexadecimal again: 10 is a, -2 is fffffffe and 100 is 64. The three reads inside the same
  // capture add no line.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "property: 0 value: a flags 2\nproperty: 1 value: fffffffe flags 2\n"
            "property: 3 value: 64 flags 2\n");
  EXPECT_EQ(std::vector<int32_t>(values, values + 3), (std::vector<int32_t>{10, -2, 100}));
  // Without a control nothing is called: no line, no value.
  testing::internal::CaptureStdout();
  camera_set_pan(fixed, 10);
  EXPECT_EQ(camera_get_pan(fixed), 0);
  EXPECT_EQ(camera_get_zoom(fixed), 0);
  camera_set_zoom(nullptr, 1);
  EXPECT_EQ(camera_get_tilt(nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(camera_show_properties(nullptr), 0);
  EXPECT_EQ(camera_show_property_pages(nullptr, nullptr), platform_camera_no_interface);
  EXPECT_EQ(camera_show_properties(moving), platform_camera_not_implemented);
  camera_close(moving);
  camera_close(fixed);
  // A refusing device lists but does not bind; the first device that binds is found.
  camera_headless_set_refuse(0, true);
  camera_filter* first = nullptr;
  // Device 0 now refuses, so the search has to go on to the next one. The result is recognised by
  // having no controls, which is true only of "Fixed".
  camera_find_first_device(&first);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(platform_camera_source_has_controls(first));  // "Fixed"
  platform_camera_source_release(first);
  for (camera_cell cell : listed) com_release_and_free(cell);
}

// --- Hot-plug ---

std::mutex fired_mutex;
std::vector<std::string> fired;

// The call-up the tests register; `tag` is a text naming the record. It can run on the notifier's
// thread after the registering lines are done, so the tags are static arrays that outlive the
// call.
void record_fired(void* tag) {
  {
    std::lock_guard<std::mutex> lock(fired_mutex);
    fired.emplace_back(static_cast<const char*>(tag));
  }
  // Sent after the lock is dropped, because the waiting side takes fired_mutex in fired_so_far to
  // check its condition.
  eventually_notify();
}

std::vector<std::string> fired_so_far() {
  std::lock_guard<std::mutex> lock(fired_mutex);
  return fired;
}

class Hotplug : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    root = scratch.path() + "/dev";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    platform_settings_set(platform_setting::dev_root, root.c_str());
    std::lock_guard<std::mutex> lock(fired_mutex);
    fired.clear();
  }
  void TearDown() override {
    hotplug_reset_for_tests();
    platform_settings_set(platform_setting::dev_root, nullptr);
  }
  // Waits until `count` call-ups came; the sequence then.
  std::vector<std::string> wait_for(size_t count) {
    // Waits for at least `count` entries, then returns whatever has come. A timeout is reported
    // but does not end the test, so the comparison in the caller still shows which call-ups
    // arrived.
    EXPECT_TRUE(eventually([&] { return fired_so_far().size() >= count; }));
    return fired_so_far();
  }

  scratch_directory scratch;
  std::string root;
};

TEST_F(Hotplug, nodes_under_the_device_root_fire_the_slots_of_their_class) {
  testing::internal::CaptureStdout();
  static char first[] = "video-1", second[] = "video-2", audio2[] = "audio-2",
              audio3[] = "audio-3", never[] = "slot-9";
  camera_register_hotplug(record_fired, first);
  camera_register_hotplug(record_fired, second);
  hotplug_register_callback(record_fired, audio2, 2);
  hotplug_register_callback(record_fired, audio3, 3);
  // Slot 9 belongs to neither the video nor the audio class. It is accepted, but its tag must not
  // appear in the sequence.
  hotplug_register_callback(record_fired, never, 9);

  // The sound folder comes after the start, its first device already inside.
  const std::string staging = scratch.path() + "/staging";
  // The folder is built elsewhere and renamed into place, so it appears with its device already
  // inside. Made in place, the file could arrive before or after the notifier starts watching the
  // new folder, and the result would depend on timing.
  ASSERT_EQ(::mkdir(staging.c_str(), 0755), 0);
  touch(staging + "/pcmC0D0p");
  ASSERT_EQ(::rename(staging.c_str(), (root + "/snd").c_str()), 0);
  EXPECT_EQ(wait_for(2), (std::vector<std::string>{"audio-2", "audio-3"}));

  touch(root + "/video3");
  // One event calls both video records, so the count grows by two with each step. Waiting in
  // between shows that making, changing and removing the node each fire on their own.
  EXPECT_EQ(wait_for(4).size(), 4u);
  ASSERT_EQ(::chmod((root + "/video3").c_str(), 0600), 0);
  EXPECT_EQ(wait_for(6).size(), 6u);
  ASSERT_EQ(::unlink((root + "/video3").c_str()), 0);
  EXPECT_EQ(wait_for(8).size(), 8u);
  touch(root + "/snd/pcmC1D0c");
  // Neither of these is a device of a watched class; the last node shows they were passed.
  touch(root + "/snd/controlC1");
  touch(root + "/foo");
  touch(root + "/video7");
  const std::vector<std::string> expected = {
      "audio-2", "audio-3",                   // pcmC0D0p moved in with its folder
      "video-1", "video-2",                   // video3 made
      "video-1", "video-2",                   // its mode changed
      "video-1", "video-2",                   // removed
      "audio-2", "audio-3",                   // pcmC1D0c
      "video-1", "video-2"};                  // video7
  EXPECT_EQ(wait_for(expected.size()), expected);

  hotplug_stop();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed,
            "Unregistering device notification 0\nUnregistering device notification 1\n"
            "Unregistering device notification 2\nUnregistering device notification 3\n");
  // The notifier's thread is gone: later nodes and registrations call nothing.
  camera_register_hotplug(record_fired, first);
  touch(root + "/video8");
  // After the stop even a simulated event must call nothing, so the sequence compared below is the
  // one from before.
  hotplug_simulate(platform_hotplug_class::video);
  EXPECT_EQ(fired_so_far(), expected);
}

TEST_F(Hotplug, dispatch_walks_records_in_order_and_sees_records_added_by_a_call_up) {
  // Static so that the lambda below, which has to be captureless to serve as a plain function
  // pointer, can still use these tags.
  static char late[] = "late";
  static char zero[] = "zero", one[] = "one", two[] = "two", big[] = "big", negative[] = "neg";
  camera_register_hotplug(record_fired, zero);
  hotplug_register_callback(record_fired, big, 4);
  hotplug_register_callback(record_fired, negative, -1);
  hotplug_register_callback(
      [](void*) {
        record_fired(one);
        // Without this guard each call-up would add another record, and since the walk also visits
        // records added on the way, it would not end.
        static bool once = false;
        if (!once) {
          once = true;
          camera_register_hotplug(record_fired, late);
        }
      },
      nullptr, 1);
  hotplug_register_callback(record_fired, two, 2);
  hotplug_dispatch(hotplug_category_video);
  // The records for slots 4 and -1 are stored but skipped, the audio record waits for its own
  // class, and "late", appended during the walk, fires in that same walk.
  EXPECT_EQ(fired_so_far(), (std::vector<std::string>{"zero", "one", "late"}));
  hotplug_dispatch(hotplug_category_audio);
  EXPECT_EQ(fired_so_far(), (std::vector<std::string>{"zero", "one", "late", "two"}));
  const platform_guid unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  hotplug_dispatch(unknown);
  EXPECT_EQ(fired_so_far().size(), 4u);
}

TEST_F(Hotplug, an_empty_root_lists_no_camera_and_the_notifier_watches_without_error) {
  platform_settings_set(platform_setting::camera, "v4l2");
  std::vector<camera_cell> listed;
  camera_enumerate_devices(keep_cell, &listed);
  EXPECT_TRUE(listed.empty());
  platform_settings_set(platform_setting::camera, nullptr);
  testing::internal::CaptureStdout();
  static char tag[] = "audio-2";
  hotplug_register_callback(record_fired, tag, 2);
  hotplug_simulate(platform_hotplug_class::audio);  // the headless side of the watcher
  EXPECT_EQ(wait_for(1), (std::vector<std::string>{"audio-2"}));
  hotplug_stop();
  const std::string printed = testing::internal::GetCapturedStdout();
  // A root without a sound folder is an ordinary state, so the notifier must start without
  // reporting a failure.
  EXPECT_EQ(printed.find("failed"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Unregistering device notification 3"), std::string::npos);
}

// --- Capture ---

// An independent model of the YUY2 conversion: luma the even bytes, chroma the rounded mean
// of the two rows of a pair.
std::vector<uint8_t> yuy2_model(const std::vector<uint8_t>& packed, int width, int height) {
  // The size of a 4:2:0 picture: a full luma plane and two chroma planes of a quarter each, U
  // before V.
  std::vector<uint8_t> planes(static_cast<size_t>(width) * height * 3 / 2);
  uint8_t* u = planes.data() + static_cast<size_t>(width) * height;
  uint8_t* v = u + static_cast<size_t>(width / 2) * (height / 2);
  for (int row = 0; row < height; ++row)
    for (int x = 0; x < width; ++x)
      planes[static_cast<size_t>(row) * width + x] = packed[(static_cast<size_t>(row) * width + x) * 2];
  // Runs over whole row pairs, so the last row of an odd height would add luma but no chroma.
  for (int k = 0; k < height / 2; ++k)
    for (int x = 0; x < width / 2; ++x) {
      // The byte offset of a pixel pair in the upper row. Its four bytes are luma, U, luma, V,
      // hence the + 1 and + 3 below; `b` is the same pair one row further down.
      const size_t a = (static_cast<size_t>(2 * k) * width + 2 * x) * 2;
      const size_t b = a + static_cast<size_t>(width) * 2;
      // The + 1 rounds halves up, and the sum is formed as int, so it cannot wrap: 255 and 254
      // give 510 >> 1 = 255.
      u[k * (width / 2) + x] = static_cast<uint8_t>((packed[a + 1] + packed[b + 1] + 1) >> 1);
      v[k * (width / 2) + x] = static_cast<uint8_t>((packed[a + 3] + packed[b + 3] + 1) >> 1);
    }
  return planes;
}

// The planes of a surface, packed Y, U, V.
std::vector<uint8_t> packed_planes(const surface* picture) {
  std::vector<uint8_t> out;
  // Copies only `width` bytes of each row, so any padding between rows of the surface stays out of
  // the comparison.
  const auto add = [&](const uint8_t* plane, int stride, int width, int rows) {
    for (int row = 0; row < rows; ++row)
      out.insert(out.end(), plane + static_cast<ptrdiff_t>(row) * stride,
                 plane + static_cast<ptrdiff_t>(row) * stride + width);
  };
  add(picture->y, picture->stride, picture->width, picture->height);
  add(picture->u, picture->chroma_stride, picture->width / 2, picture->height / 2);
  add(picture->v, picture->chroma_stride, picture->width / 2, picture->height / 2);
  return out;
}

std::vector<uint8_t> counting_bytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  // The term i * 7 repeats every 256 bytes, and a 640-pixel YUY2 row is 1280 bytes, five full
  // repeats. Without i >> 9 all such rows would be alike and a conversion that mixed up rows would
  // go unnoticed. The seed shifts the pattern, so different frames differ.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed * 13 + (i >> 9)) & 0xFF);
  return bytes;
}

// Every buffer the camera mapped was unmapped and given back; the device is closed.
void expect_released(const FakeDriver& fake, const FakeDevice& device) {
  std::lock_guard<std::recursive_mutex> lock(fake_mutex);
  for (const FakeBuffer& buffer : fake.buffers) EXPECT_EQ(buffer.mapped, nullptr);
  // Four buffers requested, then zero. The fake grants the second request only when none is still
  // mapped.
  EXPECT_EQ(device.requested, (std::vector<uint32_t>{4, 0}));
  EXPECT_FALSE(device.streaming);
  EXPECT_TRUE(fake.open_fds.empty());
}

void add_fill(FakeFill fill) {
  {
    std::lock_guard<std::recursive_mutex> lock(fake_mutex);
    driver->fills.push_back(std::move(fill));
  }
  // Announced after the lock is dropped. The streaming thread itself sees the new entry the next
  // time fake_poll looks at the list.
  eventually_notify();
}

// Every fill taken and every buffer back in the driver's queue: the grabber is done.
bool fills_done() {
  std::lock_guard<std::recursive_mutex> lock(fake_mutex);
  // Both halves are needed: the last fill is off the list as soon as it is dequeued, while its
  // buffer is still being converted. The full queue shows that the buffer has come back.
  return driver->fills.empty() && driver->queued.size() == driver->buffers.size();
}

TEST_F(V4l2Camera, the_requested_size_sets_its_format_and_rate_else_the_current_format_stays) {
  struct Case {
    const char* what;
    int32_t width, height;
    uint32_t answer_height;
    uint32_t delivered_width, delivered_height;
    // Compared by cross-multiplying, so 2/20 would equal 1/10. A rate rebuilt from rounded 100 ns
    // units would not pass: 333'333/10'000'000 against 1/30 gives 9,999,990 and 10,000,000.
    v4l2_fract interval;  // as set
  };
  // The current format is proposed first when no capability has the size: it is set as it
  // is, at its own rate.
  const Case cases[] = {
      {"a listed size", 1280, 720, 0, 1280, 720, {1, 10}},
      {"a driver that adjusts the height", 1280, 720, 736, 1280, 736, {1, 10}},
      {"a size nothing lists: the current format", 800, 600, 0, 640, 480, {1, 30}},
  };
  for (const Case& c : cases) {
    fake.devices.clear();
    // Drops the previous case's buffers, so that the checks after the close see only this case's
    // stream.
    fake.buffers.clear();
    std::vector<FakeDevice> devices = listing_devices();
    devices[0].answer_height = c.answer_height;
    install(devices);
    const std::vector<camera_cell> listed = list();
    camera_object* camera = camera_open_device(c.width, c.height, 1, *listed[0]);
    ASSERT_NE(camera, nullptr) << c.what;
    const FakeDevice& cam_a = fake.devices[0];
    EXPECT_TRUE(cam_a.set_format_called) << c.what;
    EXPECT_EQ(cam_a.current_format, static_cast<uint32_t>(V4L2_PIX_FMT_YUYV)) << c.what;
    EXPECT_EQ(cam_a.current_width, c.delivered_width) << c.what;
    EXPECT_EQ(cam_a.current_height, c.delivered_height) << c.what;
    // The rate as a fraction of a second, whatever its terms.
    EXPECT_EQ(static_cast<uint64_t>(cam_a.set_interval.numerator) * c.interval.denominator,
              static_cast<uint64_t>(c.interval.numerator) * cam_a.set_interval.denominator)
        << c.what;
    EXPECT_TRUE(cam_a.streaming) << c.what;
    // YUY2 takes two bytes per pixel. In the adjusted case that is 1280 * 736 * 2 = 1,884,160
    // bytes, so a module still expecting 720 rows would produce a picture of the wrong height.
    const size_t bytes = static_cast<size_t>(c.delivered_width) * c.delivered_height * 2;
    const std::vector<uint8_t> frame = counting_bytes(bytes, 1);
    add_fill({frame, static_cast<uint32_t>(bytes)});
    ASSERT_TRUE(eventually(fills_done)) << c.what;
    surface* picture = camera_take_frame(camera);
    ASSERT_NE(picture, nullptr) << c.what;
    EXPECT_EQ(picture->width, static_cast<int>(c.delivered_width)) << c.what;
    EXPECT_EQ(picture->height, static_cast<int>(c.delivered_height)) << c.what;
    EXPECT_TRUE(packed_planes(picture) ==
                yuy2_model(frame, static_cast<int>(c.delivered_width),
                           static_cast<int>(c.delivered_height)))
        << c.what;
    // A taken frame belongs to the caller and is freed with vs_free.
    vs_free(picture);
    camera_close(camera);
    expect_released(fake, fake.devices[0]);
    EXPECT_EQ(fake.devices[0].streamoff_calls, 1) << c.what;
    // The next case installs new devices, so its predecessor's cells are released here; clearing
    // the vector keeps TearDown from releasing them again.
    for (camera_cell cell : cells) com_release_and_free(cell);
    cells.clear();
  }
}

TEST_F(V4l2Camera, short_and_error_flagged_buffers_are_dropped_and_counted_padded_rows_repacked) {
  struct Case {
    const char* what;
    int32_t width, height;
    uint32_t padding;
    size_t packed_bytes;
  };
  // Cam A's YUYV at 640 x 480 and its I420 at 320 x 240 (luma lines padded, chroma lines
  // padded by half as much).
  const Case cases[] = {
      {"YUYV, packed lines", 640, 480, 0, 640 * 480 * 2},
      {"YUYV, padded lines", 640, 480, 64, 640 * 480 * 2},
      {"I420, padded lines", 320, 240, 32, 320 * 240 * 3 / 2},
  };
  for (const Case& c : cases) {
    fake.devices.clear();
    fake.buffers.clear();
    std::vector<FakeDevice> devices = listing_devices();
    devices[0].line_padding = c.padding;
    install(devices);
    const std::vector<camera_cell> listed = list();
    camera_object* camera = camera_open_device(c.width, c.height, 1, *listed[0]);
    ASSERT_NE(camera, nullptr) << c.what;
    // Only the I420 case is both padded and 320 wide; the two YUYV cases are 640 wide.
    const bool planar = c.padding && c.width == 320;
    const uint32_t line = static_cast<uint32_t>(planar ? c.width : c.width * 2);
    const uint32_t stride = line + c.padding;
    // Follows the same layout as image_bytes. Padded YUYV has a stride of 1280 + 64 = 1344 and
    // 1344 * 480 = 645,120 bytes; padded I420 has 352 and 126,720 bytes.
    const size_t padded = planar ? stride * c.height + 2 * (stride / 2) * (c.height / 2)
                                 : static_cast<size_t>(stride) * c.height;
    const std::vector<uint8_t> packed = counting_bytes(c.packed_bytes, 3);
    // The padded buffer: each line followed by bytes that must not show.
    std::vector<uint8_t> buffer(padded, 0xEE);
    {
      size_t from = 0, to = 0;
      // `from` and `to` carry over between calls, so three calls in a row lay the Y, U and V
      // planes one behind the other, each with its own padding.
      const auto lines = [&](uint32_t length, uint32_t pitch, int rows) {
        for (int row = 0; row < rows; ++row, from += length, to += pitch)
          std::memcpy(&buffer[to], &packed[from], length);
      };
      lines(line, stride, c.height);
      if (planar) {
        lines(line / 2, stride / 2, c.height / 2);
        lines(line / 2, stride / 2, c.height / 2);
      }
    }
    add_fill({buffer, static_cast<uint32_t>(padded - 1)});       // one byte short
    // Complete in length, so only the error flag can be the reason for dropping it.
    add_fill({buffer, static_cast<uint32_t>(padded), V4L2_BUF_FLAG_ERROR});
    ASSERT_TRUE(eventually(fills_done)) << c.what;
    EXPECT_EQ(camera_take_frame(camera), nullptr) << c.what;
    EXPECT_EQ(camera_dropped_frames(camera), 2u) << c.what;
    add_fill({buffer, static_cast<uint32_t>(padded)});
    ASSERT_TRUE(eventually(fills_done)) << c.what;
    surface* picture = camera_take_frame(camera);
    ASSERT_NE(picture, nullptr) << c.what;
    // I420 is already in the output's layout, so with the padding removed it must come out
    // unchanged; YUYV goes through the model.
    const std::vector<uint8_t> expected = planar ? packed : yuy2_model(packed, c.width, c.height);
    EXPECT_TRUE(packed_planes(picture) == expected) << c.what;
    vs_free(picture);
    EXPECT_EQ(camera_dropped_frames(camera), 2u) << c.what;
    camera_close(camera);
    expect_released(fake, fake.devices[0]);
    for (camera_cell cell : cells) com_release_and_free(cell);
    cells.clear();
  }
}

TEST_F(V4l2Camera, an_unplugged_camera_ends_the_stream_and_its_last_frame_stays_takeable) {
  install(listing_devices());
  const std::vector<camera_cell> listed = list();
  camera_object* camera = camera_open_device(640, 480, 1, *listed[0]);
  ASSERT_NE(camera, nullptr);
  const std::vector<uint8_t> frame = counting_bytes(640 * 480 * 2, 5);
  add_fill({frame, 640 * 480 * 2});
  // Started before the failure is scripted, so a message about the lost device could not slip past
  // it.
  testing::internal::CaptureStderr();
  add_fill({{}, 0, 0, ENODEV});
  // Waits only for the empty list and not for fills_done, since after the failure buffers need not
  // return to the queue. The frame precedes the failure in the script, so it has been dealt with
  // once the failure is taken.
  ASSERT_TRUE(eventually([] {
    std::lock_guard<std::recursive_mutex> lock(fake_mutex);
    return driver->fills.empty();
  }));
  surface* picture = camera_take_frame(camera);
  ASSERT_NE(picture, nullptr);
  EXPECT_TRUE(packed_planes(picture) == yuy2_model(frame, 640, 480));
  vs_free(picture);
  // The one frame was taken just above, and the ended stream brings no more.
  EXPECT_EQ(camera_take_frame(camera), nullptr);
  camera_close(camera);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // quietly
  expect_released(fake, fake.devices[0]);
}

TEST_F(V4l2Camera, opening_without_a_device_takes_the_first_that_binds_and_no_type_fails_cleanly) {
  vs_set_trace_level(0);
  std::vector<FakeDevice> devices = listing_devices();
  install(devices);
  testing::internal::CaptureStdout();
  camera_object* first = camera_open(640, 480, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(fake.devices[0].streaming);  // Cam A
  camera_close(first);
  // Cam A refuses now: Cam C, top-down RGB32, is next.
  fake.devices[0].open_errno = EACCES;
  camera_object* second = camera_open(640, 480, 1);
  ASSERT_NE(second, nullptr);
  // Index 2 because Cam A refuses and index 1 is the metadata node, which is not listed.
  EXPECT_TRUE(fake.devices[2].streaming);
  EXPECT_EQ(fake.devices[2].current_format, static_cast<uint32_t>(V4L2_PIX_FMT_XBGR32));
  camera_close(second);
  // Cam B offers only YVYU: no connection, and the device is closed again.
  fake.devices[0].open_errno = 0;
  const std::vector<camera_cell> listed = list();
  ASSERT_EQ(cell_name(listed[2]), "Cam B");
  // Clears the lines written by the two successful opens, so that only the failed one is compared.
  log_lines.clear();
  EXPECT_EQ(camera_open_device(640, 480, 1, *listed[2]), nullptr);
  testing::internal::GetCapturedStdout();
  vs_set_trace_level(vs_trace_level_initial);
  EXPECT_EQ(log_lines,
            (std::vector<std::string>{
                "CheckMediaType: reject! type: YVYU",
                "Could not connect capture to avi in to FGPinIn! hr = 0x80040217. No combination "
                "of intermediate filters could be found to make the connection."}));
  EXPECT_TRUE(fake.open_fds.empty());
}

// --- The frame grabber over the headless camera ---

class CameraGrabber : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_settings_set(platform_setting::camera, "headless");
    camera_headless_reset();
    log_lines.clear();
    vs_set_log_callback(record_log);
    vs_set_trace_level(0);
  }
  void TearDown() override {
    // Closing comes first, while the headless device still exists. A test that closes the camera
    // itself has to set the member to null, as closing null is harmless and closing twice is not
    // meant to happen.
    camera_close(camera);
    vs_set_trace_level(vs_trace_level_initial);
    vs_set_log_callback(nullptr);
    camera_headless_reset();
    platform_settings_set(platform_setting::camera, nullptr);
  }
  // A device offering `types` (and no current format unless given), opened at its size.
  // `requested` 0: the device's size.
  void open(const std::vector<platform_media_type>& types, int32_t width, int32_t height,
            const platform_media_type* current = nullptr, int32_t requested_width = 0) {
    device = camera_headless_add_device("grabbed", width, height, 30);
    camera_headless_set_capabilities(device, types.data(), static_cast<int>(types.size()));
    camera_headless_set_current_format(device, current);
    std::vector<camera_cell> listed;
    camera_enumerate_devices(keep_cell, &listed);
    ASSERT_EQ(listed.size(), 1u);
    // Only the width can be asked for differently. A test uses this to request a size that no type
    // offers.
    camera = camera_open_device(requested_width ? requested_width : width, height, 1, *listed[0]);
    com_release_and_free(listed[0]);
  }
  // Pushes one sample and takes what came out.
  std::vector<uint8_t> convert(const std::vector<uint8_t>& sample,
                               const platform_media_type* changed = nullptr) {
    // The push hands the sample to the grabber before it returns, so the frame can be taken on the
    // next line without waiting. An empty result means that the grabber dropped the sample.
    EXPECT_TRUE(camera_headless_push_sample(device, sample.data(), sample.size(), changed));
    surface* picture = camera_take_frame(camera);
    if (!picture) return {};
    std::vector<uint8_t> planes = packed_planes(picture);
    vs_free(picture);
    return planes;
  }

  int device = -1;
  camera_object* camera = nullptr;
};

platform_media_type typed(const platform_guid& subtype, int32_t width, int32_t height,
                          uint16_t bits) {
  return platform_media_video_type(subtype, width, height, 333'333, bits, 0);
}

TEST_F(CameraGrabber, proposed_types_are_checked_in_order_and_a_sample_may_change_the_type) {
  platform_media_type non_video = typed(platform_media_subtype_yuy2, 640, 480, 16);
  non_video.major = platform_media_format_other;
  const platform_guid unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  open({non_video, typed(platform_media_subtype_fourcc(0x59565955), 640, 480, 16),
        typed(platform_media_subtype_fourcc(0x3231564E), 640, 480, 12),
        typed(unknown, 640, 480, 16), typed(platform_media_subtype_yuy2, 640, 480, 16)},
       640, 480, nullptr, 320);  // no size offered: every type is proposed
  ASSERT_NE(camera, nullptr);
  // The four refusals appear in the order the device offers its types, and the checking stops at
  // the first accepted one. The list is compared whole, so an extra attempt or a changed order
  // fails.
  EXPECT_EQ(log_lines, (std::vector<std::string>{
                           "CheckMediaType: reject! Non-video format",
                           "CheckMediaType: reject! type: UYVY",
                           "CheckMediaType: reject! fourcc: NV12",
                           "CheckMediaType: reject! Unknown video format",
                           "CheckMediaType: ok! type: YUY2 640 x 480",
                           "SetMediaType: type: YUY2 640 x 480",
                       }));
  const std::vector<uint8_t> frame = counting_bytes(640 * 480 * 2, 9);
  EXPECT_TRUE(convert(frame) == yuy2_model(frame, 640, 480));
  // A sample announcing I420 320 x 240 is converted at that size.
  log_lines.clear();
  const platform_media_type i420 = typed(platform_media_subtype_i420, 320, 240, 12);
  const std::vector<uint8_t> planar = counting_bytes(320 * 240 * 3 / 2, 4);
  // Passing the type along with the sample switches the grabber to it. One SetMediaType line is
  // expected for that, without a fresh CheckMediaType line.
  EXPECT_TRUE(convert(planar, &i420) == planar);
  EXPECT_EQ(log_lines, (std::vector<std::string>{"SetMediaType: type: I420 320 x 240"}));
  EXPECT_EQ(camera_dropped_frames(camera), 0u);
}

TEST_F(CameraGrabber, a_device_without_an_acceptable_type_opens_nothing_and_leaks_nothing) {
  open({typed(platform_media_subtype_fourcc(0x59565955), 64, 48, 16)}, 64, 48);
  EXPECT_EQ(camera, nullptr);
  EXPECT_EQ(log_lines.back(),
            "Could not connect capture to avi in to FGPinIn! hr = 0x80040217. No combination of "
            "intermediate filters could be found to make the connection.");
  // The failed open must let go of the device; otherwise the second attempt below could not
  // connect.
  EXPECT_FALSE(camera_headless_is_open(device));
  // The device connects again once it offers a type the grabber takes: nothing held it.
  const platform_media_type yuy2 = typed(platform_media_subtype_yuy2, 64, 48, 16);
  camera_headless_set_capabilities(device, &yuy2, 1);
  std::vector<camera_cell> listed;
  camera_enumerate_devices(keep_cell, &listed);
  // Kept in the member, so TearDown closes it.
  camera = camera_open_device(64, 48, 1, *listed[0]);
  com_release_and_free(listed[0]);
  EXPECT_NE(camera, nullptr);
}

TEST_F(CameraGrabber, types_too_short_for_a_header_and_sizes_no_surface_holds_drop_their_frames) {
  // A VideoInfo YUY2 block one byte short of its header: accepted as 0 x 0.
  platform_media_type clipped = typed(platform_media_subtype_yuy2, 64, 48, 16);
  // A full block is 88 bytes, the 48 in front of the bitmap header and the 40 of the header
  // itself, so 87 leaves the header incomplete.
  clipped.format_bytes = 87;
  open({clipped}, 64, 48);
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(log_lines[0], "CheckMediaType: ok! type: YUY2 0 x 0");
  EXPECT_EQ(log_lines[1], "SetMediaType: type: YUY2 0 x 0");
  const std::vector<uint8_t> frame = counting_bytes(64 * 48 * 2, 2);
  EXPECT_TRUE(convert(frame).empty());
  EXPECT_EQ(camera_dropped_frames(camera), 1u);
  // A good type, then the clipped block as a change in the middle of the stream.
  const platform_media_type good = typed(platform_media_subtype_yuy2, 64, 48, 16);
  EXPECT_TRUE(convert(frame, &good) == yuy2_model(frame, 64, 48));
  EXPECT_TRUE(convert(frame, &clipped).empty());
  // No type comes with this sample: the clipped type from the line before stays in force, so the
  // frame is dropped too. That makes three drops, one before the good type and two after it.
  EXPECT_TRUE(convert(frame).empty());
  EXPECT_EQ(camera_dropped_frames(camera), 3u);
  struct Case {
    const char* what;
    platform_media_type type;
    size_t bytes;
  };
  // Each sample but one has enough bytes for its type, so that the type alone is the reason for
  // the drop: 63 x 48 in I420 needs 4,536 bytes and gets 6,144. The exception is the case that is
  // one byte short.
  const Case cases[] = {
      {"beyond the surfaces", typed(platform_media_subtype_yuy2, 2592, 1944, 16),
       2592u * 1944 * 2},
      {"a negative width", typed(platform_media_subtype_yuy2, -64, 48, 16), 64u * 48 * 2},
      {"an odd width", typed(platform_media_subtype_i420, 63, 48, 12), 64u * 48 * 2},
      {"one byte short", typed(platform_media_subtype_rgb32, 64, -48, 32), 64u * 48 * 4 - 1},
      {"no format code", typed(platform_media_subtype_fourcc(0x59565955), 64, 48, 16),
       64u * 48 * 2},
  };
  uint64_t dropped = camera_dropped_frames(camera);
  for (const Case& c : cases) {
    const std::vector<uint8_t> sample(c.bytes, 0x40);
    EXPECT_TRUE(convert(sample, &c.type).empty()) << c.what;
    // Each case must add exactly one drop, counted from the total reached before the loop.
    EXPECT_EQ(camera_dropped_frames(camera), ++dropped) << c.what;
  }
}

TEST_F(CameraGrabber, a_large_current_format_yields_no_surface_and_counts_its_drops) {
  const platform_media_type large = typed(platform_media_subtype_yuy2, 2592, 1944, 16);
  open({large}, 640, 480, &large);  // 640 x 480 is not offered: the current format stays
  // The open succeeds although no frame of this size can be turned into a surface; the effect
  // shows only in the frames, each of which is dropped and counted.
  ASSERT_NE(camera, nullptr);
  const std::vector<uint8_t> frame(2592u * 1944 * 2, 0x80);
  EXPECT_TRUE(convert(frame).empty());
  EXPECT_TRUE(convert(frame).empty());
  EXPECT_EQ(camera_dropped_frames(camera), 2u);
}

TEST_F(CameraGrabber, the_slot_keeps_the_newest_frame_until_taken) {
  open({typed(platform_media_subtype_i420, 16, 8, 12)}, 16, 8);
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera_take_frame(camera), nullptr);
  EXPECT_EQ(camera_take_frame(nullptr), nullptr);
  camera_close(nullptr);
  const std::vector<uint8_t> first = counting_bytes(16 * 8 * 3 / 2, 1);
  const std::vector<uint8_t> second = counting_bytes(16 * 8 * 3 / 2, 2);
  ASSERT_TRUE(camera_headless_push_sample(device, first.data(), first.size(), nullptr));
  ASSERT_TRUE(camera_headless_push_sample(device, second.data(), second.size(), nullptr));
  surface* taken = camera_take_frame(camera);  // the first was freed (the leak check sees it)
  ASSERT_NE(taken, nullptr);
  EXPECT_TRUE(packed_planes(taken) == second);
  vs_free(taken);
  EXPECT_EQ(camera_take_frame(camera), nullptr);
  // A frame left waiting is freed by the close; afterwards nothing reaches the grabber.
  ASSERT_TRUE(camera_headless_push_sample(device, first.data(), first.size(), nullptr));
  camera_close(camera);
  // Set to null so that TearDown does not close the camera again.
  camera = nullptr;
  EXPECT_FALSE(camera_headless_push_sample(device, first.data(), first.size(), nullptr));
  EXPECT_FALSE(camera_headless_step(device));
}

TEST_F(CameraGrabber, the_streaming_thread_feeds_the_slot_until_close) {
  // Frames are paced by the clock, so the test drives it by hand and does not depend on real time.
  platform_clock_use_manual();
  open({typed(platform_media_subtype_i420, 32, 16, 12)}, 32, 16);
  ASSERT_NE(camera, nullptr);
  ASSERT_TRUE(camera_headless_set_source(device, camera_headless_source::pattern, nullptr));
  ASSERT_TRUE(camera_headless_start_streaming(device));
  // One frame per 33 ms of the manual clock; each taken is the pattern's next.
  for (int i = 0; i < 3; ++i) {
    platform_clock_advance_ms(34);
    surface* picture = nullptr;
    // The condition itself takes the frame, so it must stop at the first success: another call
    // would replace the pointer with null or with a later frame.
    ASSERT_TRUE(eventually([&] { return (picture = camera_take_frame(camera)) != nullptr; }));
    EXPECT_EQ(picture->width, 32);
    // Frame number i starts with the value i, so the check also shows that no frame was skipped or
    // given twice.
    EXPECT_EQ(picture->y[0], i);  // the moving ramp's first sample
    vs_free(picture);
  }
  camera_close(camera);  // joins the streaming thread
  camera = nullptr;
  // Put back only after the close above, when the streaming thread that used the manual clock has
  // ended.
  platform_clock_use_real();
}

// A file that cannot be opened gives an empty vector, so callers check the size before they use
// the content.
std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return bytes;
  uint8_t chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof(chunk), in)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  std::fclose(in);
  return bytes;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
  // The close is checked as well, because buffered bytes may reach the disk only then and a
  // failure to write them would show up here.
  ASSERT_EQ(std::fclose(out), 0);
}

// Python's reading of packed 4:2:2 frames as 4:2:0 planes: luma the even bytes, chroma
// the rounded mean of each row pair.
constexpr const char* kYuy2Reference = R"(
import sys
w, h, src, dst = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
data = open(src, 'rb').read()
out = bytearray()
frame = w * h * 2
for f in range(len(data) // frame):
    p = data[f * frame:(f + 1) * frame]
    out += bytes(p[0::2])
    for c in (1, 3):
        for k in range(h // 2):
            a = p[2 * k * w * 2:(2 * k + 1) * w * 2]
            b = p[(2 * k + 1) * w * 2:(2 * k + 2) * w * 2]
            out += bytes((a[i] + b[i] + 1) >> 1 for i in range(c, w * 2, 4))
open(dst, 'wb').write(out)
)";

TEST_F(CameraGrabber, ffmpeg_frames_come_out_as_their_planes_here_and_through_camera_check) {
  constexpr int kWidth = 352, kHeight = 288, kFrames = 2;
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string dir = scratch.path() + "/";
  // Writes two frames of the ffmpeg test picture in one pixel format and returns the tool's exit
  // status. `flip` turns the picture upside down, which gives the bottom-up row order.
  const auto make = [&](const char* pix_fmt, const char* name, bool flip) {
    std::vector<std::string> arguments = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                          "testsrc=size=352x288:rate=30", "-frames:v", "2"};
    if (flip) arguments.insert(arguments.end(), {"-vf", "vflip"});
    arguments.insert(arguments.end(), {"-pix_fmt", pix_fmt, "-f", "rawvideo", dir + name});
    return oracle_tool_run(arguments, nullptr);
  };
  ASSERT_EQ(make("yuv420p", "i420.raw", false), 0);
  ASSERT_EQ(make("yuyv422", "yuy2.raw", false), 0);
  ASSERT_EQ(make("bgr0", "rgb.raw", false), 0);
  ASSERT_EQ(make("bgr0", "rgb_up.raw", true), 0);
  const std::vector<uint8_t> i420 = read_file(dir + "i420.raw");
  // For 352 x 288 the luma plane has 101,376 bytes, each chroma plane 25,344 and a whole 4:2:0
  // frame 152,064.
  const size_t luma = kWidth * kHeight, chroma = luma / 4, planar = luma * 3 / 2;
  ASSERT_EQ(i420.size(), planar * kFrames);
  // YV12: the same planes, V first.
  std::vector<uint8_t> yv12;
  // The V plane occupies luma + chroma up to the end of the frame, so it is copied before U. The
  // grabber has to swap them back, and for that reason the YV12 case expects the I420 bytes.
  for (int f = 0; f < kFrames; ++f) {
    const auto frame = i420.begin() + static_cast<ptrdiff_t>(f * planar);
    yv12.insert(yv12.end(), frame, frame + luma);
    yv12.insert(yv12.end(), frame + luma + chroma, frame + planar);
    yv12.insert(yv12.end(), frame + luma, frame + luma + chroma);
  }
  write_file(dir + "yv12.raw", yv12);
  // The reference conversion runs in Python, so the expected planes do not come from the code
  // under test.
  ASSERT_EQ(oracle_tool_run({"python3", "-c", kYuy2Reference, std::to_string(kWidth),
                             std::to_string(kHeight), dir + "yuy2.raw", dir + "yuy2.expected"},
                            nullptr),
            0);
  const std::vector<uint8_t> yuy2_expected = read_file(dir + "yuy2.expected");
  ASSERT_EQ(yuy2_expected.size(), planar * kFrames);
  // RGB32: the picture tools' conversion of the top-down frames.
  const std::vector<uint8_t> rgb = read_file(dir + "rgb.raw");
  ASSERT_EQ(rgb.size(), luma * 4 * kFrames);
  std::vector<uint8_t> rgb_expected(planar * kFrames);
  for (int f = 0; f < kFrames; ++f) {
    uint8_t* y = &rgb_expected[f * planar];
    rgb_to_yuv420(&rgb[f * luma * 4], kWidth * 4, kWidth, kHeight, y, y + luma, y + luma + chroma,
                  kWidth, kWidth / 2);
  }
  struct Case {
    const char* type;
    const platform_guid* subtype;
    uint16_t bits;
    bool top_down;
    const char* file;
    const std::vector<uint8_t>* expected;
  };
  // The last two rows hold the same picture in opposite row order: rgb.raw with a negative height
  // for top-down, rgb_up.raw with a positive one for bottom-up. Both must come out equal.
  const Case cases[] = {
      {"i420", &platform_media_subtype_i420, 12, false, "i420.raw", &i420},
      {"yv12", &platform_media_subtype_yv12, 12, false, "yv12.raw", &i420},
      {"yuy2", &platform_media_subtype_yuy2, 16, false, "yuy2.raw", &yuy2_expected},
      {"rgb32", &platform_media_subtype_rgb32, 32, true, "rgb.raw", &rgb_expected},
      {"rgb32", &platform_media_subtype_rgb32, 32, false, "rgb_up.raw", &rgb_expected},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.type) + " " + c.file;
    // The camera of the previous case is closed before the reset takes its device away; open()
    // then expects to list exactly one device.
    camera_close(camera);
    camera = nullptr;
    camera_headless_reset();
    open({typed(*c.subtype, kWidth, c.top_down ? -kHeight : kHeight, c.bits)}, kWidth, kHeight);
    ASSERT_NE(camera, nullptr) << what;
    const std::vector<uint8_t> source = read_file(dir + c.file);
    // Bits per pixel over eight: 12 bits give 152,064 bytes a frame, 16 bits 202,752 and 32 bits
    // 405,504.
    const size_t frame_bytes = luma * c.bits / 8;
    ASSERT_EQ(source.size(), frame_bytes * kFrames) << what;
    std::vector<uint8_t> out;
    for (int f = 0; f < kFrames; ++f) {
      const std::vector<uint8_t> frame(source.begin() + static_cast<ptrdiff_t>(f * frame_bytes),
                                       source.begin() + static_cast<ptrdiff_t>((f + 1) * frame_bytes));
      const std::vector<uint8_t> planes = convert(frame);
      out.insert(out.end(), planes.begin(), planes.end());
    }
    EXPECT_TRUE(out == *c.expected) << what;
    // The same files through the tool.
    std::vector<std::string> arguments = {camera_check_path(), "--grab", dir + c.file, "--type",
                                          c.type, "--size", "352x288", "--out", dir + "grab.out"};
    // The tool is not given a signed height, so the row order has to be passed as a flag.
    if (std::string(c.type) == "rgb32" && !c.top_down) arguments.push_back("--bottom-up");
    EXPECT_EQ(oracle_tool_run(arguments, nullptr), 0) << what;
    EXPECT_TRUE(read_file(dir + "grab.out") == *c.expected) << what;
  }
}

// Agreement of every body with the reference, inside guard bytes, forwards and bottom-up.
TEST(Yuy2ToI420, every_body_equals_the_reference_for_even_widths_and_small_heights) {
  constexpr uint8_t kGuard = 0xA5;
  constexpr int kMargin = 16;
  yuy2_kernels bodies[2];
  // The second argument is the set of CPU features to choose from: none for the first table, SSE2
  // for the second. Each table is then held against yuy2_to_i420_plain.
  yuy2_kernels_init(&bodies[0], 0);
  yuy2_kernels_init(&bodies[1], platform_cpu_sse2);
  // A fixed start value makes a failure repeat with the same bytes. The top byte is used because
  // the low bits of such a generator repeat after a short period.
  uint32_t seed = 12345;
  const auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<uint8_t>(seed >> 24);
  };
  for (int width = 2; width <= 66; width += 2)
    for (int height = 2; height <= 8; ++height) {
      // Six bytes longer than a row, so a body that took the row length for the distance between
      // rows would read the wrong bytes.
      const int source_stride = width * 2 + 6;
      std::vector<uint8_t> source(static_cast<size_t>(source_stride) * height);
      for (uint8_t& byte : source) byte = next();
      // Extremes at the start: the rounded mean of 255 and 254 must not wrap.
      source[1] = 255;
      source[1 + source_stride] = 254;
      // Leaves kMargin guard bytes on both sides of a row, so writing past either end lands on
      // bytes that are compared.
      const int y_stride = width + 2 * kMargin, chroma_stride = width / 2 + 2 * kMargin;
      const auto run = [&](yuy2_to_i420_fn body, bool flipped) {
        std::vector<uint8_t> out(static_cast<size_t>(y_stride) * (height + 2) +
                                     2 * static_cast<size_t>(chroma_stride) * (height / 2 + 2),
                                 kGuard);
        uint8_t* y = out.data() + y_stride + kMargin;
        // The Y block is height + 2 lines, with a guard line above and below the picture. U starts
        // one chroma line plus the margin behind it, and V leaves another guard line after U's
        // height / 2 lines.
        uint8_t* u = out.data() + static_cast<size_t>(y_stride) * (height + 2) + chroma_stride + kMargin;
        uint8_t* v = u + static_cast<size_t>(chroma_stride) * (height / 2 + 1);
        int ys = y_stride, cs = chroma_stride;
        if (flipped) {
          // Starts at the last row and walks upwards with negative strides. For a height of 8 that
          // moves Y by seven rows and the chroma planes by three; for 3 it is two and zero.
          y += static_cast<ptrdiff_t>(ys) * (height - 1);
          u += static_cast<ptrdiff_t>(cs) * (height / 2 - 1);
          v += static_cast<ptrdiff_t>(cs) * (height / 2 - 1);
          ys = -ys;
          cs = -cs;
        }
        body(source.data(), source_stride, width, height, y, u, v, ys, cs);
        // The whole buffer is returned with its guard bytes, so comparing two runs also catches a
        // write outside the planes.
        return out;
      };
      for (bool flipped : {false, true}) {
        const std::vector<uint8_t> reference = run(yuy2_to_i420_plain, flipped);
        for (const yuy2_kernels& body : bodies)
          ASSERT_TRUE(run(body.yuy2_to_i420, flipped) == reference)
              << width << " x " << height << (flipped ? " flipped" : "");
        // The reference itself against the model, for the rows it writes.
        if (!flipped && height % 2 == 0) {
          // Collects the rows without their six spare bytes, since the model expects rows that
          // follow each other directly.
          std::vector<uint8_t> packed;
          for (int row = 0; row < height; ++row)
            packed.insert(packed.end(), source.begin() + row * source_stride,
                          source.begin() + row * source_stride + width * 2);
          const std::vector<uint8_t> model = yuy2_model(packed, width, height);
          // Compares the luma rows; row + 1 steps over the guard line at the top.
          for (int row = 0; row < height; ++row)
            ASSERT_EQ(std::memcmp(&reference[static_cast<size_t>(y_stride) * (row + 1) + kMargin],
                                  &model[static_cast<size_t>(row) * width], width),
                      0);
        }
      }
    }
}

// --- camera_check ---

std::string camera_check() {
  return std::string(TB_BIN_DIR) + "/camera_check";
}

TEST(CameraCheck, list_on_a_root_holding_only_a_regular_file_prints_nothing) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  touch(scratch.path() + "/video0");
  std::string output;
  // The settings travel as environment variables of the child process, so the test's own settings
  // are not touched. No fake driver is in play there: the tool meets a plain file named video0,
  // which is no capture device.
  EXPECT_EQ(oracle_tool_run({"env", "TB_CAMERA=v4l2", "TB_DEV_ROOT=" + scratch.path(),
                             camera_check(), "--list"},
                            &output),
            0);
  EXPECT_EQ(output, "");
}

TEST(CameraCheck, watch_prints_the_slots_of_nodes_a_shell_makes_and_stops_on_sigint) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string root = scratch.path() + "/dev";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ChildProcess watch({"env", "TB_DEV_ROOT=" + root, camera_check(), "--watch"});
  ASSERT_TRUE(watch.started());
  // The tool prints this line once it is watching. Nodes made earlier would count as present and
  // give no slot line.
  ASSERT_EQ(watch.read_line(), "ready");
  // `set -e` makes the shell stop at the first command that fails, so its exit status speaks for
  // the whole sequence.
  const auto shell = [&](const std::string& commands) {
    return oracle_tool_run({"sh", "-c", "set -e; cd '" + scratch.path() + "'; " + commands},
                           nullptr);
  };
  const auto next_lines = [&](size_t count) {
    std::vector<std::string> lines;
    while (lines.size() < count) {
      const std::string line = watch.read_line();
      // An empty line means that nothing more came, so the loop ends with what it has and the
      // comparison shows what is missing.
      if (line.empty()) break;
      lines.push_back(line);
    }
    return lines;
  };
  // The folder first: a device made in it before the watcher saw it come would count as
  // present, not in its place in the sequence.
  ASSERT_EQ(shell("mkdir staging; : > staging/pcmC0D0p; mv staging dev/snd"), 0);
  EXPECT_EQ(next_lines(2), (std::vector<std::string>{"hotplug slot 2", "hotplug slot 3"}));
  ASSERT_EQ(shell(": > dev/video3; chmod 600 dev/video3; rm dev/video3; : > dev/snd/pcmC1D0c; "
                  ": > dev/snd/controlC1; : > dev/foo; : > dev/video7"),
            0);
  // Making video3, changing its mode and removing it give slot 0 three times. pcmC1D0c gives slots
  // 2 and 3, controlC1 and foo give nothing, and video7 ends the sequence with slot 0.
  EXPECT_EQ(next_lines(6),
            (std::vector<std::string>{"hotplug slot 0", "hotplug slot 0", "hotplug slot 0",
                                      "hotplug slot 2", "hotplug slot 3", "hotplug slot 0"}));
  // An interrupt is the ordinary way to end the watch: the tool still has to print its four
  // closing lines and exit with status 0.
  ASSERT_EQ(::kill(watch.pid(), SIGINT), 0);
  EXPECT_EQ(watch.read_all(),
            "Unregistering device notification 0\nUnregistering device notification 1\n"
            "Unregistering device notification 2\nUnregistering device notification 3\n");
  EXPECT_EQ(watch.wait(), 0);
}

}  // namespace
