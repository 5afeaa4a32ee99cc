// The capture module's device side: listing, names, best format, controls and the hot-plug
// notifier, over a fake V4L2 driver behind the device layer's system-call table, over the
// headless camera, and over inotify on a temporary device root.
#include "devices/dshow_camera.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "media/engine/vs_log.h"
#include "platform/camera.h"
#include "platform/hotplug.h"
#include "platform/settings.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/oracle_tool.h"

namespace {

// --- A fake V4L2 driver ---

struct FakeSize {
  uint32_t width, height;
  std::vector<v4l2_fract> intervals;  // discrete, in the driver's order
};

// A format is either a list of discrete sizes or, with stepwise set, one range; the sizes list is
// then ignored by the enumeration calls.
struct FakeFormat {
  uint32_t pixel_format;
  std::vector<FakeSize> sizes;
  // A size range instead of discrete sizes, with a continuous interval range from `fastest`.
  bool stepwise = false;
  v4l2_frmsize_stepwise range{};
  v4l2_fract fastest{};
};

// Describes one node and how it misbehaves. A zero current_format means the device has no current
// format, a non-zero open_errno refuses the open, and a non-zero set_errno refuses control writes.
// The entries of control_values go with those of kControlIds: pan, tilt, zoom.
struct FakeDevice {
  std::string node;  // "video0"
  std::string card;
  uint32_t capabilities;
  uint32_t device_caps;
  std::vector<FakeFormat> formats;
  uint32_t current_format = 0;
  uint32_t current_width = 0, current_height = 0;
  v4l2_fract current_interval{};
  bool controls = false;
  int open_errno = 0;
  int set_errno = 0;
  int32_t control_values[3] = {0, 0, 0};
};

constexpr uint32_t kCapture = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
// The order fixes the index into control_values, so zoom is entry 2 here although its property
// number in the capture module is 3.
constexpr uint32_t kControlIds[3] = {V4L2_CID_PAN_ABSOLUTE, V4L2_CID_TILT_ABSOLUTE,
                                     V4L2_CID_ZOOM_ABSOLUTE};

// A record of one control call that reached a device having that control. The defaulted comparison
// lets a test match the whole sequence, order included, in one check.
struct ControlCall {
  unsigned long request;
  uint32_t id;
  int32_t value;
  bool operator==(const ControlCall&) const = default;
};

// Open descriptors map to an index into devices, so the list must not be replaced while any are
// open. Numbers are handed out upwards from 1000 and not reused, so a descriptor used after its
// close is noticed as unknown.
struct FakeDriver {
  std::string root;
  std::vector<FakeDevice> devices;
  std::map<int, size_t> open_fds;
  int next_fd = 1000;
  std::vector<ControlCall> control_calls;
};

// The system-call table holds plain functions with no context argument, so the fakes find their
// state here. It is set while the V4l2Camera fixture is up and null otherwise.
FakeDriver* driver = nullptr;

FakeDevice* device_of(int fd) {
  auto found = driver->open_fds.find(fd);
  return found == driver->open_fds.end() ? nullptr : &driver->devices[found->second];
}

const FakeFormat* format_of(const FakeDevice& device, uint32_t pixel_format) {
  for (const FakeFormat& format : device.formats)
    if (format.pixel_format == pixel_format) return &format;
  return nullptr;
}

// Follows the system-call convention of -1 with the reason in errno, so callers can return it
// directly.
int fail(int error) {
  errno = error;
  return -1;
}

int fake_open(const char* path, int) {
  for (size_t i = 0; i < driver->devices.size(); ++i) {
    // Compares the complete path, so a node opened outside the configured device root is answered
    // with ENOENT.
    if (driver->root + "/" + driver->devices[i].node != path) continue;
    // A refusal comes before a descriptor is recorded, so a refused open leaves nothing to close.
    if (driver->devices[i].open_errno) return fail(driver->devices[i].open_errno);
    driver->open_fds[driver->next_fd] = i;
    return driver->next_fd++;
  }
  return fail(ENOENT);
}

int fake_close(int fd) {
  // Erasing tells whether the descriptor was open: a second close of the same one gives EBADF.
  // Tests check that open_fds ends up empty to find descriptors that were not closed.
  return driver->open_fds.erase(fd) ? 0 : fail(EBADF);
}

// Answers the queries that listing, binding and controls make, from the device's description. As
// in V4L2, an enumeration is ended by EINVAL for the first index past the end.
int fake_ioctl(int fd, unsigned long request, void* argument) {
  FakeDevice* device = device_of(fd);
  if (!device) return fail(EBADF);
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* cap = static_cast<v4l2_capability*>(argument);
      // The card field has a fixed size; snprintf cuts a longer name to fit and still terminates
      // it.
      std::snprintf(reinterpret_cast<char*>(cap->card), sizeof(cap->card), "%s",
                    device->card.c_str());
      cap->capabilities = device->capabilities;
      cap->device_caps = device->device_caps;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* description = static_cast<v4l2_fmtdesc*>(argument);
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
      if (format->stepwise) {
        // A range is a single answer at index 0, unlike the discrete sizes, which take one call
        // each.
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
        // Intervals are seconds per frame, so the minimum is the fastest rate. The range runs from
        // there to one second per frame.
        interval->type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
        interval->stepwise.min = format->fastest;
        interval->stepwise.max = {1, 1};
        interval->stepwise.step = {1, 1};
        return 0;
      }
      // Finds the size by its exact width and height. A size with an empty interval list fails at
      // index 0 already, which is how a test offers a size of unknown rate.
      for (const FakeSize& size : format->sizes) {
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
      // Two bytes per pixel holds for YUYV and YVYU, the packed formats the devices here have as
      // their current one.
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
      // Answers merely whether the control exists; the range and flag fields stay as the caller
      // left them.
      for (uint32_t id : kControlIds)
        if (device->controls && query->id == id) return 0;
      return fail(EINVAL);
    }
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL: {
      auto* control = static_cast<v4l2_control*>(argument);
      for (int i = 0; i < 3; ++i) {
        if (!device->controls || control->id != kControlIds[i]) continue;
        // A read fills in the value before the call is recorded, so the record shows what was
        // returned. A write is recorded before set_errno is looked at, so a refused write still
        // counts as a call while the stored value stays unchanged.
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
      // ENOTTY is what a device answers to a request it does not know. Requesting or queueing
      // buffers ends here too, so these cameras can be described but not streamed from.
      return fail(ENOTTY);
  }
}

void* fake_mmap(void*, size_t, int, int, int, long) {
  errno = ENODEV;
  // The mapping failure value is the pointer -1, not null.
  return reinterpret_cast<void*>(-1);
}
int fake_munmap(void*, size_t) { return fail(EINVAL); }
int fake_poll(void*, unsigned long, int) { return fail(EINVAL); }

// The entries are positional, so their order has to follow the members of the table type.
constexpr platform_camera_v4l2_syscalls kFakeCalls = {fake_open,   fake_close,  fake_ioctl,
                                                      fake_mmap,   fake_munmap, fake_poll};

v4l2_fract per_second(uint32_t rate) {
  // V4L2 states the time per frame, so 30 frames a second is 1/30 of a second.
  return {1, rate};
}

// The devices of the listing cases: Cam A with its metadata node, Cam C, a node that refuses,
// Cam B offering only a format nothing here takes.
std::vector<FakeDevice> listing_devices() {
  // Tests refer to these devices by index: 0 is Cam A, 3 the refusing node. The names run to
  // video10 on purpose, as sorting them as text would put it before video2.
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
  // The capabilities of the whole device include video capture, but those of this node do not.
  // With the device-caps bit set the node's own set decides, so it has to be left out.
  FakeDevice metadata{"video1", "Cam A",
                      V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_VIDEO_CAPTURE |
                          V4L2_CAP_DEVICE_CAPS,
                      V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, {}};
  FakeDevice cam_c{"video2", "Cam C", kCapture, 0, {}};  // no device caps: the whole caps count
  cam_c.formats = {{V4L2_PIX_FMT_XBGR32, {{640, 480, {per_second(15)}}}}};
  FakeDevice refusing{"video5", "Cam D", kCapture, 0, {}};
  refusing.open_errno = EACCES;
  FakeDevice cam_b{"video10", "Cam B", kCapture, 0, {}};
  cam_b.formats = {{V4L2_PIX_FMT_YVYU, {{640, 480, {per_second(30)}}}}};
  // YVYU is not among the listed formats, yet it is the current one, which gives the fallback of
  // the best-format choice something to report.
  cam_b.current_format = V4L2_PIX_FMT_YVYU;
  cam_b.current_width = 640;
  cam_b.current_height = 480;
  cam_b.current_interval = per_second(30);
  return {cam_a, metadata, cam_c, refusing, cam_b};
}

void touch(const std::string& path) {
  // Makes an empty file and leaves an existing one alone. The function returns void because a
  // fatal gtest assertion can be used only in such functions.
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

std::vector<std::string> log_lines;
std::mutex log_mutex;
void record_log(int32_t, int32_t, const char* text) {
  // Keeps the list whole if lines are logged from more than one thread.
  std::lock_guard<std::mutex> lock(log_mutex);
  log_lines.emplace_back(text);
}

// Every cell the walk gives, released by the test.
uint8_t keep_cell(camera_cell cell, void* cells) {
  static_cast<std::vector<camera_cell>*>(cells)->push_back(cell);
  // A non-zero return asks the walk to go on; the test with a zero return shows that it stops.
  return 1;
}

std::string cell_name(camera_cell cell, size_t size = 64) {
  // Filled with '#' and not zeros, so that the terminator has to come from the call under test and
  // is not there by luck.
  std::vector<char> name(size, '#');
  if (!camera_get_device_name(cell, name.data(), name.size())) return "<unreadable>";
  return name.data();
}

class V4l2Camera : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    fake.root = scratch.path() + "/dev";
    ASSERT_EQ(::mkdir(fake.root.c_str(), 0755), 0);
    // The fakes read this pointer, so it is set before the table is installed, and TearDown takes
    // the table away before clearing it.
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
    platform_camera_v4l2_set_syscalls(nullptr);
    driver = nullptr;
    // Releases what list() handed out, so a test using list() must not release those cells itself.
    for (camera_cell cell : cells) com_release_and_free(cell);
  }
  // The driver's devices, each with a node file in the root, and some entries that are no
  // capture nodes at all.
  void install(std::vector<FakeDevice> devices) {
    fake.devices = std::move(devices);
    // The node files make the directory walk find the names; opening them goes to the fake, which
    // matches them by the same path.
    for (const FakeDevice& device : fake.devices) touch(fake.root + "/" + device.node);
    for (const char* other : {"video", "videoX", "vbi0", "media0"}) touch(fake.root + "/" + other);
  }
  std::vector<camera_cell> list() {
    std::vector<camera_cell> listed;
    camera_enumerate_devices(keep_cell, &listed);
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
  testing::internal::CaptureStderr();
  const std::vector<camera_cell> listed = list();
  const std::string errors = testing::internal::GetCapturedStderr();
  // Three of five remain: video1 has no capture of its own and video5 refuses to open. The order
  // is video0, video2, video10.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(cell_name(listed[0]), "Cam A");
  EXPECT_EQ(cell_name(listed[1]), "Cam C");
  EXPECT_EQ(cell_name(listed[2]), "Cam B");
  // Names are cut to size - 1 characters.
  EXPECT_EQ(cell_name(listed[0], 4), "Cam");
  // Five characters and the terminator just fill six bytes, so nothing is cut.
  EXPECT_EQ(cell_name(listed[0], 6), "Cam A");
  EXPECT_EQ(camera_get_device_name(nullptr, nullptr, 0), 0);
  // One line each for the metadata node and the refusing node; every node was closed again.
  const auto lines_about = [&](const std::string& node) {
    size_t count = 0;
    // The space after the node name keeps "video1" from matching a line about "video10". Stepping
    // on by one after a hit finds the next one and not the same again.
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
  // Handed to the fixture so that TearDown releases this cell as well.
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
    // The third value has two meanings: the interval in units of 33 ms when a listed capability
    // was chosen, and frames per second when the current format stood in for it.
    int32_t width, height, third;
  };
  // Cam A: 640x480 at 30 and 1280x720 at 10 both give 9,216,000 pixels per second, the
  // earlier wins and its 33.3 ms interval is 1 in 33 ms units; MJPG is never listed. Cam C:
  // RGB32 frames are top-down, the size is still 480 rows; 66.7 ms is 2 units. Cam B lists
  // nothing: its current format, with its rate.
  const Case cases[] = {{"Cam A", 640, 480, 1}, {"Cam C", 640, 480, 2}, {"Cam B", 640, 480, 30}};
  for (size_t i = 0; i < 3; ++i) {
    int32_t width = -1, height = -1, third = -1;
    ASSERT_EQ(camera_get_best_format(listed[i], &width, &height, &third), 1) << cases[i].name;
    EXPECT_EQ(width, cases[i].width) << cases[i].name;
    EXPECT_EQ(height, cases[i].height) << cases[i].name;
    EXPECT_EQ(third, cases[i].third) << cases[i].name;
  }
  EXPECT_TRUE(fake.open_fds.empty());
}

struct ListedType {
  platform_guid subtype;
  int32_t width, height;
  int64_t interval;
  uint16_t bit_count;
};

// Binds the device, reads out its capabilities and releases it again. A failed bind gives an empty
// list, which callers notice by the size they expect.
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
    // The block starts with two rectangles and two 32-bit rates, 40 bytes in all, then the 8-byte
    // interval in 100 ns units. The bitmap header follows at 48, with width at +4, height at +8
    // and bit count at +14.
    ListedType listed{type.subtype, 0, 0, 0, 0};
    // Read the block at the offsets the capture module reads, not through the layer's helper.
    std::memcpy(&listed.interval, &type.format[40], 8);
    std::memcpy(&listed.width, &type.format[48 + 4], 4);
    std::memcpy(&listed.height, &type.format[48 + 8], 4);
    std::memcpy(&listed.bit_count, &type.format[48 + 14], 2);
    found.push_back(listed);
  }
  platform_media_type none;
  // The index equal to the count is the first one out of range and must be refused with its own
  // result.
  EXPECT_EQ(platform_camera_source_capability(filter, count, &none), platform_camera_not_found);
  platform_camera_source_release(filter);
  return found;
}

TEST_F(V4l2Camera, capabilities_are_the_grabber_formats_per_size_with_the_shortest_interval) {
  std::vector<FakeDevice> devices = listing_devices();
  // Several intervals, the shortest not first; BGR4 as RGB32 too; a size without intervals.
  devices[0].formats[0].sizes[0].intervals = {per_second(15), per_second(30), {1, 0}};
  devices[0].formats.push_back({V4L2_PIX_FMT_BGR32, {{160, 120, {}}}});
  // 2/25 of a second is 0.08 s, or 800,000 units of 100 ns, so the numerator counts too.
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
  // The device has six format and size pairs and five are expected, since MJPG is dropped.
  // Intervals are cut to whole units, 1/30 s becoming 333,333, and a size without intervals
  // reports 0. RGB32 has a negative height because its rows run top-down.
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
  // YVYU is not a listed format, so a successful bind still gives no capabilities.
  EXPECT_TRUE(capabilities_of(*listed[2]).empty());
  EXPECT_TRUE(fake.open_fds.empty());
}

TEST_F(V4l2Camera, a_size_range_gives_its_largest_size_and_the_common_sizes_inside_it) {
  FakeDevice ranged{"video3", "Range", kCapture, 0, {}};
  FakeFormat stepped{V4L2_PIX_FMT_YUYV, {}};
  stepped.stepwise = true;
  // The values are least, greatest and step, first for width and then for height. 640 is 160 + 30
  // * 16 and 480 is 120 + 45 * 8; 352 is 160 + 12 * 16 and 288 is 120 + 21 * 8.
  stepped.range = {160, 1920, 16, 120, 1080, 8};  // 640x480 and 352x288 lie on the steps
  stepped.fastest = {1, 60};
  FakeFormat narrow{V4L2_PIX_FMT_YUV420, {}};
  narrow.stepwise = true;
  narrow.range = {320, 400, 1, 200, 300, 1};  // only 352x288 inside
  narrow.fastest = {1, 25};
  FakeFormat off_step{V4L2_PIX_FMT_YVU420, {}};
  off_step.stepwise = true;
  // 640 - 100 = 540 and 352 - 100 = 252 are not multiples of 100, so just the largest size,
  // 1000x1000, is left.
  off_step.range = {100, 1000, 100, 100, 1000, 100};  // neither on the steps
  off_step.fastest = {1, 10};
  ranged.formats = {stepped, narrow, off_step};
  install({ranged});
  const std::vector<camera_cell> listed = list();
  ASSERT_EQ(listed.size(), 1u);
  const std::vector<ListedType> found = capabilities_of(*listed[0]);
  // Within a format the largest size comes first, then 640x480, then 352x288, and the formats keep
  // the driver's order. The last column is the fastest interval: 1/60 s is 166,666 units.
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
  // No listed subtype exists for this format, so the id is expected to be built from its code.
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
  // Index 3 in the device list becomes index 2 in the listing, because the metadata node before it
  // is left out.
  devices[3].open_errno = 0;  // listed first, refused when bound
  install(devices);
  const std::vector<camera_cell> listed = list();
  ASSERT_EQ(listed.size(), 4u);
  ASSERT_EQ(cell_name(listed[2]), "Cam D");
  // install() took a copy, so a change after it has to be made in the fake's own list; changing
  // the local vector would have no effect.
  fake.devices[3].open_errno = EACCES;
  camera_filter* filter = reinterpret_cast<camera_filter*>(&fake);  // must be cleared
  // The result is 0x80070000 with the errno in the low bits: EACCES is 13, or 0xd.
  EXPECT_EQ(camera_bind_device(*listed[2], &filter), static_cast<int32_t>(0x8007000du));
  EXPECT_EQ(filter, nullptr);
  int32_t width = 0, height = 0, rate = 0;
  // The best-format query binds the device itself and is refused as well, which makes the second
  // of the two log lines expected below.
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
    const char* line;
  };
  // The console line shows the value as unsigned hexadecimal: -3600 is fffff1f0, 7200 is 1c20 and
  // 300 is 12c. Zoom has property number 3; number 2 is used below as the unknown one.
  const Case cases[] = {
      {camera_control_pan, V4L2_CID_PAN_ABSOLUTE, -3600, "property: 0 value: fffff1f0 flags 2\n"},
      {camera_control_tilt, V4L2_CID_TILT_ABSOLUTE, 7200, "property: 1 value: 1c20 flags 2\n"},
      {camera_control_zoom, V4L2_CID_ZOOM_ABSOLUTE, 300, "property: 3 value: 12c flags 2\n"},
  };
  for (const Case& c : cases) {
    fake.control_calls.clear();
    testing::internal::CaptureStdout();
    camera_set_control(filter, c.property, c.value);
    const int32_t read = camera_get_control(filter, c.property);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(read, c.value) << c.property;
    EXPECT_EQ(printed, c.line);
    // One write and one read, in that order and with the matching V4L2 id. The single printed line
    // comes from the write; the read prints nothing.
    EXPECT_EQ(fake.control_calls, (std::vector<ControlCall>{{VIDIOC_S_CTRL, c.id, c.value},
                                                            {VIDIOC_G_CTRL, c.id, c.value}}));
  }
  // A failing set prints its result; an unknown property never reaches the driver.
  fake.devices[0].set_errno = EIO;
  fake.control_calls.clear();
  testing::internal::CaptureStdout();
  camera_set_control(filter, camera_control_zoom, 5);
  camera_set_control(filter, 2, 5);
  EXPECT_EQ(camera_get_control(filter, 2), 0);
  // EIO is 5, which gives 80070005. Property 2 is turned away with 80070057 before any driver
  // call, and reading it gives 0 without a line.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hr: 80070005\nhr: 80070057\n");
  // The refused zoom write is the one call recorded, and the stored zoom is still the 300 set in
  // the loop.
  EXPECT_EQ(fake.control_calls.size(), 1u);
  EXPECT_EQ(fake.devices[0].control_values[2], 300);
  platform_camera_source_release(filter);
  // Cam C has none of the controls.
  ASSERT_EQ(camera_bind_device(*listed[1], &filter), 0);
  EXPECT_FALSE(platform_camera_source_has_controls(filter));
  platform_camera_source_release(filter);
  EXPECT_TRUE(fake.open_fds.empty());
}

TEST_F(V4l2Camera, a_v4l2_camera_does_not_open_until_it_can_stream) {
  install(listing_devices());
  const std::vector<camera_cell> listed = list();
  testing::internal::CaptureStderr();
  // The device binds but cannot stream, so the open has to give null, say why on stderr and close
  // the descriptor it had opened.
  EXPECT_EQ(camera_open_device(640, 480, 1, *listed[0]), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("streaming"), std::string::npos);
  EXPECT_TRUE(fake.open_fds.empty());
}

// --- The headless camera under the same calls ---

class HeadlessCameraDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_settings_set(platform_setting::camera, "headless");
    // Empties the device list, so the first device a test adds gets index 0.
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
  // At 4000x4000 this would win on pixel rate if its format type were not looked at, so it shows
  // that the type is checked.
  platform_media_type other = video(4000, 4000, 333'333);
  other.format_type = platform_media_format_other;
  struct Case {
    const char* what;
    std::vector<platform_media_type> capabilities;
    bool has_current;
    platform_media_type current;
    // With a result of 0 the three values are expected to keep the -1 they started with: a failed
    // query leaves the outputs alone.
    int result;
    int32_t width, height, third;
  };
  // The product is width * height * rate, with rate 10,000,000 / interval. In the second case 320
  // * 240 * 30 and 160 * 120 * 120 are both 2,304,000, so the earlier entry wins, while the 32x24
  // entry before them is far smaller. In the third, 16384 * 16384 * 16 is exactly 2^32 and wraps
  // to 0, losing to 640x480. A current format reports its rate: 10,000,000 / 400,000 is 25.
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
    camera_headless_reset();
    ASSERT_EQ(camera_headless_add_device(c.what, 16, 16, 30), 0);
    camera_headless_set_capabilities(0, c.capabilities.data(),
                                     static_cast<int>(c.capabilities.size()));
    // Null stands for a camera with no current format.
    camera_headless_set_current_format(0, c.has_current ? &c.current : nullptr);
    std::vector<camera_cell> listed;
    camera_enumerate_devices(keep_cell, &listed);
    ASSERT_EQ(listed.size(), 1u) << c.what;
    int32_t width = -1, height = -1, third = -1;
    EXPECT_EQ(camera_get_best_format(listed[0], &width, &height, &third), c.result) << c.what;
    EXPECT_EQ(std::make_tuple(width, height, third), std::make_tuple(c.width, c.height, c.third))
        << c.what;
    // This fixture keeps no list of cells, so the loop releases its own.
    com_release_and_free(listed[0]);
  }
}

TEST_F(HeadlessCameraDevices, camera_controls_with_and_without_a_control) {
  ASSERT_EQ(camera_headless_add_device("Moving", 32, 16, 30), 0);
  ASSERT_EQ(camera_headless_add_device("Fixed", 32, 16, 30), 1);
  camera_headless_set_has_controls(1, false);
  std::vector<camera_cell> listed;
  camera_enumerate_devices(keep_cell, &listed);
  ASSERT_EQ(listed.size(), 2u);
  // Opening gives an object of its own, which must be closed apart from the cell it came from; the
  // cells are released at the end of the test.
  camera_object* moving = camera_open_device(32, 16, 1, *listed[0]);
  camera_object* fixed = camera_open_device(32, 16, 1, *listed[1]);
  ASSERT_NE(moving, nullptr);
  ASSERT_NE(fixed, nullptr);
  testing::internal::CaptureStdout();
  camera_set_pan(moving, 10);
  camera_set_tilt(moving, -2);
  camera_set_zoom(moving, 100);
  // Elements of a braced list are evaluated from left to right, so the reads happen in the order
  // pan, tilt, zoom.
  const int32_t values[] = {camera_get_pan(moving), camera_get_tilt(moving),
                            camera_get_zoom(moving)};
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "property: 0 value: a flags 2\nproperty: 1 value: fffffffe flags 2\n"
            "property: 3 value: 64 flags 2\n");
  EXPECT_EQ(std::vector<int32_t>(values, values + 3), (std::vector<int32_t>{10, -2, 100}));
  // Without a control nothing is called: no line, no value.
  testing::internal::CaptureStdout();
  camera_set_pan(fixed, 10);
  EXPECT_EQ(camera_get_pan(fixed), 0);
  EXPECT_EQ(camera_get_zoom(fixed), 0);
  // The setters and getters also accept a null object, doing nothing and returning 0.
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
  camera_find_first_device(&first);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(platform_camera_source_has_controls(first));  // "Fixed"
  platform_camera_source_release(first);
  for (camera_cell cell : listed) com_release_and_free(cell);
}

// --- Hot-plug ---

std::mutex fired_mutex;
// Filled from the notifier's thread and read from the test's, so it is touched under fired_mutex.
std::vector<std::string> fired;

void record_fired(void* tag) {
  {
    // The inner block gives up the lock before the waiter is woken, as the waiter takes the same
    // lock to look at the list.
    std::lock_guard<std::mutex> lock(fired_mutex);
    fired.emplace_back(static_cast<const char*>(tag));
  }
  eventually_notify();
}

std::vector<std::string> fired_so_far() {
  // Returns a copy made under the lock, so the caller can compare it while further call-ups
  // arrive.
  std::lock_guard<std::mutex> lock(fired_mutex);
  return fired;
}

class Hotplug : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    root = scratch.path() + "/dev";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    // Set before a test registers anything, so that the notifier watches the scratch folder and
    // not the machine's real devices.
    platform_settings_set(platform_setting::dev_root, root.c_str());
    std::lock_guard<std::mutex> lock(fired_mutex);
    fired.clear();
  }
  void TearDown() override {
    // The notifier is reset before the setting is cleared and before the scratch folder is removed
    // with the fixture.
    hotplug_reset_for_tests();
    platform_settings_set(platform_setting::dev_root, nullptr);
  }
  // Waits until `count` call-ups came; the sequence then.
  std::vector<std::string> wait_for(size_t count) {
    // Waits for at least count entries, so the result can be longer. If too few arrive the wait
    // fails the test and the shorter sequence is returned for the comparison to show.
    EXPECT_TRUE(eventually([&] { return fired_so_far().size() >= count; }));
    return fired_so_far();
  }

  scratch_directory scratch;
  std::string root;
};

TEST_F(Hotplug, nodes_under_the_device_root_fire_the_slots_of_their_class) {
  testing::internal::CaptureStdout();
  // Static because the tags are read on the notifier's thread, through the pointers given at
  // registration.
  static char first[] = "video-1", second[] = "video-2", audio2[] = "audio-2",
              audio3[] = "audio-3", never[] = "slot-9";
  camera_register_hotplug(record_fired, first);
  camera_register_hotplug(record_fired, second);
  hotplug_register_callback(record_fired, audio2, 2);
  hotplug_register_callback(record_fired, audio3, 3);
  // Slot 9 belongs to neither class, so its tag must not turn up in any sequence below.
  hotplug_register_callback(record_fired, never, 9);

  // The sound folder comes after the start, its first device already inside.
  const std::string staging = scratch.path() + "/staging";
  // The folder is filled outside the root and then moved in with one rename, so the device is
  // inside from the moment the folder appears.
  ASSERT_EQ(::mkdir(staging.c_str(), 0755), 0);
  touch(staging + "/pcmC0D0p");
  ASSERT_EQ(::rename(staging.c_str(), (root + "/snd").c_str()), 0);
  EXPECT_EQ(wait_for(2), (std::vector<std::string>{"audio-2", "audio-3"}));

  // Making, changing and removing the node each call both video slots. Waiting after each step
  // keeps the events apart: the node is not removed before its creation was reported.
  touch(root + "/video3");
  EXPECT_EQ(wait_for(4).size(), 4u);
  ASSERT_EQ(::chmod((root + "/video3").c_str(), 0600), 0);
  EXPECT_EQ(wait_for(6).size(), 6u);
  ASSERT_EQ(::unlink((root + "/video3").c_str()), 0);
  EXPECT_EQ(wait_for(8).size(), 8u);
  touch(root + "/snd/pcmC1D0c");
  // Neither of these is a device of a watched class; the last node shows they were passed.
  touch(root + "/snd/controlC1");
  touch(root + "/foo");
  // Events are reported in order, so once video7 has arrived the two nodes before it were seen and
  // ignored; no timed wait for silence is needed.
  touch(root + "/video7");
  const std::vector<std::string> expected = {
      "audio-2", "audio-3",                   // pcmC0D0p moved in with its folder
      "video-1", "video-2",                   // video3 made
      "video-1", "video-2",                   // its mode changed
      "video-1", "video-2",                   // removed
      "audio-2", "audio-3",                   // pcmC1D0c
      "video-1", "video-2"};                  // video7
  EXPECT_EQ(wait_for(expected.size()), expected);

  // Stopped while stdout is still captured, so that the lines it prints, one for each of the four
  // notifications, are in the text compared.
  hotplug_stop();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed,
            "Unregistering device notification 0\nUnregistering device notification 1\n"
            "Unregistering device notification 2\nUnregistering device notification 3\n");
  // The notifier's thread is gone: later nodes and registrations call nothing.
  camera_register_hotplug(record_fired, first);
  touch(root + "/video8");
  hotplug_simulate(platform_hotplug_class::video);
  // A registration after the stop does not start the notifier again, so neither a new node nor a
  // simulated event adds to the sequence.
  EXPECT_EQ(fired_so_far(), expected);
}

TEST_F(Hotplug, dispatch_walks_records_in_order_and_sees_records_added_by_a_call_up) {
  static char late[] = "late";
  static char zero[] = "zero", one[] = "one", two[] = "two", big[] = "big", negative[] = "neg";
  camera_register_hotplug(record_fired, zero);
  // Slots 4 and -1 lie just outside the ones in use, 0 and 1 for video and 2 and 3 for audio, and
  // must match neither class.
  hotplug_register_callback(record_fired, big, 4);
  hotplug_register_callback(record_fired, negative, -1);
  hotplug_register_callback(
      [](void*) {
        // The new record goes behind "two" while the walk is still at this one. The same walk must
        // reach it, so the walk cannot rely on a length or an address taken before the call-up.
        record_fired(one);
        static bool once = false;
        if (!once) {
          once = true;
          camera_register_hotplug(record_fired, late);
        }
      },
      nullptr, 1);
  hotplug_register_callback(record_fired, two, 2);
  // Called directly on the test's thread, so the result can be checked at once without waiting.
  hotplug_dispatch(hotplug_category_video);
  EXPECT_EQ(fired_so_far(), (std::vector<std::string>{"zero", "one", "late"}));
  hotplug_dispatch(hotplug_category_audio);
  EXPECT_EQ(fired_so_far(), (std::vector<std::string>{"zero", "one", "late", "two"}));
  const platform_guid unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // A category that is neither video nor audio calls no slot, so the count stays at the four from
  // before.
  hotplug_dispatch(unknown);
  EXPECT_EQ(fired_so_far().size(), 4u);
}

TEST_F(Hotplug, an_empty_root_lists_no_camera_and_the_notifier_watches_without_error) {
  // This fixture installs no fake calls, so the listing walks the empty scratch root with the real
  // ones.
  platform_settings_set(platform_setting::camera, "v4l2");
  std::vector<camera_cell> listed;
  camera_enumerate_devices(keep_cell, &listed);
  EXPECT_TRUE(listed.empty());
  platform_settings_set(platform_setting::camera, nullptr);
  testing::internal::CaptureStdout();
  static char tag[] = "audio-2";
  hotplug_register_callback(record_fired, tag, 2);
  // Raises an audio event without making a node, so the call-up shows that the notifier runs even
  // on a root with no sound folder.
  hotplug_simulate(platform_hotplug_class::audio);  // the headless side of the watcher
  EXPECT_EQ(wait_for(1), (std::vector<std::string>{"audio-2"}));
  hotplug_stop();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.find("failed"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Unregistering device notification 3"), std::string::npos);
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
  // The settings are passed through env and so apply to the child process alone. The file has a
  // camera's name but is no device, so it is left out and the tool still ends with 0.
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
  // Nodes made before the tool reports "ready" could be taken as already present and give no line,
  // so nothing is created until then.
  ASSERT_EQ(watch.read_line(), "ready");
  const auto shell = [&](const std::string& commands) {
    // With set -e the shell stops at the first command that fails and returns non-zero, so a
    // broken step shows up here and not as a missing line later.
    return oracle_tool_run({"sh", "-c", "set -e; cd '" + scratch.path() + "'; " + commands},
                           nullptr);
  };
  const auto next_lines = [&](size_t count) {
    std::vector<std::string> lines;
    while (lines.size() < count) {
      const std::string line = watch.read_line();
      // An empty read ends the loop early, so a tool that stops printing gives a short list to
      // compare and not an endless loop.
      if (line.empty()) break;
      lines.push_back(line);
    }
    return lines;
  };
  // The folder first: a device made in it before the watcher saw it come would count as
  // present, not in its place in the sequence.
  ASSERT_EQ(shell("mkdir staging; : > staging/pcmC0D0p; mv staging dev/snd"), 0);
  EXPECT_EQ(next_lines(2), (std::vector<std::string>{"hotplug slot 2", "hotplug slot 3"}));
  // Making, changing and removing video3 gives three lines for slot 0, pcmC1D0c one each for slots
  // 2 and 3, and video7 the sixth. controlC1 and foo give none, and the line for video7 after them
  // proves they were passed.
  ASSERT_EQ(shell(": > dev/video3; chmod 600 dev/video3; rm dev/video3; : > dev/snd/pcmC1D0c; "
                  ": > dev/snd/controlC1; : > dev/foo; : > dev/video7"),
            0);
  EXPECT_EQ(next_lines(6),
            (std::vector<std::string>{"hotplug slot 0", "hotplug slot 0", "hotplug slot 0",
                                      "hotplug slot 2", "hotplug slot 3", "hotplug slot 0"}));
  ASSERT_EQ(::kill(watch.pid(), SIGINT), 0);
  // Reads to the end of the output, so anything printed beyond the four closing lines would fail
  // the comparison too.
  EXPECT_EQ(watch.read_all(),
            "Unregistering device notification 0\nUnregistering device notification 1\n"
            "Unregistering device notification 2\nUnregistering device notification 3\n");
  // Status 0 means the tool handled the signal and left by its normal way out, after
  // unregistering.
  EXPECT_EQ(watch.wait(), 0);
}

}  // namespace
