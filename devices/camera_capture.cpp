// devices/camera_capture.cpp: the capture module over the platform capture layer.
#include "devices/camera_capture.h"

#include <array>
#include <atomic>
#include <climits>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/base/os.h"
#include "media/base/vs_log.h"
#include "media/base/vs_mem.h"
#include "video/vutil/vs_surface.h"
#include "platform/camera.h"
#include "platform/hotplug.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "video/vutil/plane_draw.h"
#include "video/vutil/surface.h"

// Opens a video capture device, converts its samples to planar YUV surfaces and keeps the newest
// one for the caller. camera_open_device builds a graph around a bound source. The platform layer
// then calls the grabber to check a type, store it and deliver samples, and DoRenderSample puts
// each converted frame into the camera's `latest`, which camera_take_frame empties under the same
// mutex. Closing stops the connection before the grabber and that slot are freed. Separate parts
// list devices, read and set pan, tilt and zoom, and run a process-wide hot-plug thread that
// dispatches to registered callbacks by device class.
struct FrameGrabber;

// What the graph holds: its two filters.
struct filter_graph {
  camera_filter* capture;  // "Cap", one reference
  FrameGrabber* grabber;   // "YUVFrameGrabber"
};

// The renderer end of the graph: it checks the proposed types, keeps the connected one and
// converts each sample into the camera's slot.
struct FrameGrabber {
  int32_t width;        // the connected format's bitmap width
  int32_t height;       // its absolute bitmap height
  int32_t format_code;  // camera_format_code_value
  bool bottom_up;       // RGB32 stored bottom-up (a bitmap height of zero or more)
  // Borrowed back pointer: the camera deletes the grabber, so it outlives it.
  camera_object* camera;
  // Counts samples refused by sample_fits or left without a surface. It is atomic because
  // camera_dropped_frames reads it without taking `cammut`.
  std::atomic<uint64_t> dropped;
};

struct camera_object {
  // The requested size. choose_format uses it to pick a capability, but when none matches the
  // device keeps its current format, so frames can arrive in another size.
  int32_t width;
  int32_t height;
  int32_t mode;
  os_mutex* cammut;  // guards `latest`
  surface* latest;   // the newest frame, not yet taken
  // Owned by the camera. The graph points at the grabber without owning it.
  filter_graph* graph;
  platform_camera* media_control;  // the running connection
  // The same object as `grabber` and `graph->grabber`. Only `grabber` is deleted, so the other two
  // must not be.
  FrameGrabber* grabber_filter;    // the grabber as the graph holds it
  FrameGrabber* grabber;
  camera_control* control;  // one reference; null when the device has no controls
  // camera_add_graph_to_rot sets this to 0.
  uint32_t registration_cookie;
  camera_filter* capture_filter;  // one reference
};

// --- Media types ---

namespace {

// Names for the log only. This table is wider than format_rows: RGB24, for example, has a name
// here but no conversion, so it is rejected by name.
struct subtype_name {
  platform_guid subtype;
  const char* name;
};

// Packs four characters with the first in the lowest byte: "YUYV" gives 0x56595559. Each char
// passes through uint8_t first, because a negative char would otherwise spread its sign bits over
// the other bytes. The array of 5 counts the closing zero.
constexpr uint32_t fourcc(const char (&code)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(code[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(code[3])) << 24;
}

// The uncompressed RGB ids differ from RGB32's in their first word only.
platform_guid rgb_subtype(uint32_t first) {
  platform_guid id = platform_media_subtype_rgb32;
  id.data1 = first;
  return id;
}

// In the order they are tested.
const std::vector<subtype_name>& subtype_names() {
  // Built on the first call rather than at program start, so it doesn't depend on when the
  // platform ids of other source files are initialised.
  static const std::vector<subtype_name> names = {
      {platform_media_subtype_yuy2, "YUY2"},
      {platform_media_subtype_yv12, "YV12"},
      {rgb_subtype(0xe436eb7d), "RGB24"},
      {platform_media_subtype_rgb32, "RGB32"},
      {rgb_subtype(0xe436eb7b), "RGB565"},
      {rgb_subtype(0xe436eb7c), "RGB555"},
      {platform_media_subtype_fourcc(fourcc("YUYV")), "YUYV"},
      {platform_media_subtype_fourcc(fourcc("YVYU")), "YVYU"},
      {platform_media_subtype_fourcc(fourcc("IYUV")), "IYUV"},
      {platform_media_subtype_fourcc(fourcc("UYVY")), "UYVY"},
      {platform_media_subtype_i420, "I420"},
  };
  return names;
}

struct format_row {
  // An address rather than a copy, so the table can be constexpr without needing the id's value at
  // compile time.
  const platform_guid* subtype;
  int32_t code;
  // Bytes per frame of width x height: pixels x numerator / 2.
  uint32_t half_bytes_per_pixel;
};
// In the order they are tested.
constexpr format_row format_rows[] = {
    {&platform_media_subtype_yv12, camera_format_yv12, 3},
    {&platform_media_subtype_yuy2, camera_format_yuy2, 4},
    {&platform_media_subtype_rgb32, camera_format_rgb32, 8},
    {&platform_media_subtype_i420, camera_format_i420, 3},
};

// Decides which subtypes the grabber can take: a row here is what CheckMediaType accepts. A new
// row also needs a case in DoRenderSample's switch, or its surfaces would be handed on unfilled.
const format_row* find_format(const platform_media_type* type) {
  for (const format_row& row : format_rows)
    if (type->subtype == *row.subtype) return &row;
  return nullptr;
}

// Looks up the stored code again when a sample arrives. camera_format_none has no row, so an
// unsupported type yields null and sample_fits refuses the sample.
const format_row* find_code(int32_t code) {
  for (const format_row& row : format_rows)
    if (row.code == code) return &row;
  return nullptr;
}

bool is_video_info(const platform_media_type* type) {
  return type->format_type == platform_media_format_video_info ||
         type->format_type == platform_media_format_video_info2;
}

// Rebuilds the id from its first word alone and compares the whole. Equality shows that the
// remaining words are the common FOURCC tail, so the first word can be printed as characters.
bool is_fourcc_based(const platform_guid& subtype) {
  const platform_guid base = platform_media_subtype_fourcc(subtype.data1);
  return base == subtype;
}

// Copies the bytes because a header inside the format block need not be aligned for an int32_t,
// and reading it through a cast pointer would be undefined.
int32_t read32(const uint8_t* at) {
  int32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

// The header's width and height; 0 x 0 without a header.
void header_size(const platform_media_type* type, int32_t* width, int32_t* height) {
  // The bitmap header starts with its own 4-byte size, then has the width at offset 4 and the
  // signed height at offset 8. The height keeps its sign here, and callers take the absolute value
  // themselves.
  const uint8_t* header = media_type_bitmap_header(type);
  *width = header ? read32(header + 4) : 0;
  *height = header ? read32(header + 8) : 0;
}

}  // namespace

// The pointer returned points into `type`, so it is good only as long as that type is. A declared
// length above platform_media_format_max gives null before anything in the block is addressed.
const uint8_t* media_type_bitmap_header(const platform_media_type* type) {
  if (!type || type->format_bytes > platform_media_format_max) return nullptr;
  // A block too short for its header has none: the driver or a layer made it, not us.
  if (type->format_type == platform_media_format_video_info)
    return type->format_bytes >= platform_video_info_bytes
               ? &type->format[platform_video_info_bitmap_offset]
               : nullptr;
  if (type->format_type == platform_media_format_video_info2)
    return type->format_bytes >= platform_video_info2_bytes
               ? &type->format[platform_video_info2_bitmap_offset]
               : nullptr;
  return nullptr;
}

const char* camera_subtype_name(const platform_media_type* type) {
  // Only ids of the video major type are named, so null means either another major type or a
  // subtype missing from the table.
  if (!type || !(type->major == platform_media_major_video)) return nullptr;
  for (const subtype_name& known : subtype_names())
    if (known.subtype == type->subtype) return known.name;
  return nullptr;
}

int32_t camera_format_code(const platform_media_type* type) {
  const format_row* row = type ? find_format(type) : nullptr;
  return row ? row->code : camera_format_none;
}

// --- The frame grabber ---

namespace {

const char* name_or_unknown(const platform_media_type* type) {
  const char* name = camera_subtype_name(type);
  return name ? name : "unknown";
}

// 0 accepts; 1 rejects.
int32_t CheckMediaType(FrameGrabber*, const platform_media_type* type) {
  // Accepting needs the video major type, one of the two video info blocks and a subtype with a
  // row in format_rows. The size is not a condition: a block too short for its header is logged as
  // 0 x 0 and still accepted, and sample_fits later drops its samples.
  if (type->major == platform_media_major_video && is_video_info(type) && find_format(type)) {
    int32_t width, height;
    header_size(type, &width, &height);
    vs_log(0, 0, "CheckMediaType: ok! type: %s %d x %d", name_or_unknown(type), width, height);
    return 0;
  }
  if (!(type->major == platform_media_major_video)) {
    vs_log(0, 0, "CheckMediaType: reject! Non-video format");
  } else if (const char* name = camera_subtype_name(type)) {
    vs_log(0, 0, "CheckMediaType: reject! type: %s", name);
  } else if (is_fourcc_based(type->subtype)) {
    // Four characters and a zero: the copy fills only the first four bytes, so the text stays
    // terminated for %s.
    char code[5] = {};
    std::memcpy(code, &type->subtype.data1, 4);
    vs_log(0, 0, "CheckMediaType: reject! fourcc: %s", static_cast<const char*>(code));
  } else {
    vs_log(0, 0, "CheckMediaType: reject! Unknown video format");
  }
  return 1;
}

// Runs at connection and again from DoRenderSample when a sample brings a changed type. All four
// format fields are set together, since sample_fits and the conversion read them as one
// description.
void SetMediaType(FrameGrabber* grabber, const platform_media_type* type) {
  int32_t width, height;
  header_size(type, &width, &height);
  // Widened to 64 bits before negating, because the lowest int32_t has no positive counterpart. A
  // height of -2147483648 becomes 2147483648 rows, which exceeds INT32_MAX and is stored as 0.
  const int64_t rows = height < 0 ? -static_cast<int64_t>(height) : height;
  grabber->width = width;
  grabber->height = rows > INT32_MAX ? 0 : static_cast<int32_t>(rows);  // dropped as 0
  grabber->format_code = camera_format_code(type);
  // Row order matters for RGB32 only. A height of 480 means the last picture row comes first in
  // memory, -480 means the first one does. The YUV formats are read top-down whatever the sign.
  grabber->bottom_up = grabber->format_code == camera_format_rgb32 && height >= 0;
  vs_log(0, 1, "SetMediaType: type: %s %d x %d", name_or_unknown(type), width, height);
}

// The source rows are packed at `width` bytes while the surface's rows start `to_stride` bytes
// apart, so one copy of the whole plane would shift the rows whenever the two differ.
void copy_rows(uint8_t* to, int to_stride, const uint8_t* from, int width, int rows) {
  for (int row = 0; row < rows; ++row)
    std::memcpy(to + static_cast<ptrdiff_t>(row) * to_stride,
                from + static_cast<size_t>(row) * width, static_cast<size_t>(width));
}

// Whether a sample of `length` bytes can be converted at the stored type: a known format, a
// size a surface holds (even for the YUV formats) and bytes enough for it.
bool sample_fits(const FrameGrabber* grabber, size_t length) {
  const format_row* row = find_code(grabber->format_code);
  const int32_t width = grabber->width, height = grabber->height;
  if (!row || width <= 0 || height <= 0 || width > surface_width_max ||
      height > surface_height_max)
    return false;
  // The YUV formats are copied or converted with chroma planes of width / 2 by height / 2, which
  // an odd size would cut short. RGB32 may have odd sizes.
  if (row->code != camera_format_rgb32 && (width % 2 || height % 2)) return false;
  // For 640 x 480, YV12 and I420 need 307200 x 3 / 2 = 460800 bytes, YUY2 614400 and RGB32
  // 1228800. The product is taken in 64 bits, and the limits checked above come first. A longer
  // sample passes and its tail is ignored.
  const uint64_t needed = static_cast<uint64_t>(width) * height * row->half_bytes_per_pixel / 2;
  return length >= needed;
}

void DoRenderSample(FrameGrabber* grabber, const uint8_t* data, size_t length,
                    const platform_media_type* changed) {
  if (!data) return;
  // The new type must be stored before the size check, as this sample is already laid out in it.
  // It stays in force for later samples, even if this one is dropped.
  if (changed) SetMediaType(grabber, changed);
  if (!sample_fits(grabber, length)) {
    grabber->dropped.fetch_add(1);
    return;
  }
  const int32_t width = grabber->width, height = grabber->height;
  // A fresh surface for each sample: the previous one may already belong to whoever took it, so it
  // can't be written again.
  surface* frame = vs_surface_create_default(width, height);
  if (!frame) {
    grabber->dropped.fetch_add(1);
    return;
  }
  uint8_t* y = frame->y;
  uint8_t* u = frame->u;
  uint8_t* v = frame->v;
  const int y_stride = frame->stride, chroma_stride = frame->chroma_stride;
  // Plane sizes in the packed source. At 640 x 480, luma is 307200 bytes and each chroma plane
  // 76800, so the second chroma plane starts at 384000 and ends at 460800, just what sample_fits
  // asked for.
  const size_t luma = static_cast<size_t>(width) * height;
  const size_t chroma = static_cast<size_t>(width / 2) * (height / 2);
  switch (grabber->format_code) {
    case camera_format_rgb32:
      // A bottom-up frame is read from its last row up (a negative source stride), so it
      // converts exactly as the same picture stored top-down: each 2 x 2 block's chroma
      // comes from its upper-left pixel either way, which writing the rows in reverse would
      // not give.
      if (grabber->bottom_up)
        rgb_to_yuv420(data + static_cast<size_t>(4) * width * (height - 1), -4 * width, width,
                      height, y, u, v, y_stride, chroma_stride);
      else
        rgb_to_yuv420(data, 4 * width, width, height, y, u, v, y_stride, chroma_stride);
      break;
    case camera_format_yv12:
    case camera_format_i420: {
      // YV12 stores V before U and I420 stores U before V; otherwise the layouts are the same, so
      // only the targets are swapped.
      const bool v_first = grabber->format_code == camera_format_yv12;
      copy_rows(y, y_stride, data, width, height);
      copy_rows(v_first ? v : u, chroma_stride, data + luma, width / 2, height / 2);
      copy_rows(v_first ? u : v, chroma_stride, data + luma + chroma, width / 2, height / 2);
      break;
    }
    case camera_format_yuy2:
      yuy2_to_i420(data, 2 * width, width, height, y, u, v, y_stride, chroma_stride);
      break;
  }
  camera_object* camera = grabber->camera;
  // The lock covers just the exchange of pointers. The conversion is finished before it and the
  // old frame is freed after it, so a caller of camera_take_frame waits only briefly. An old frame
  // still here was never taken and is freed without counting as dropped.
  os_mutex_lock(camera->cammut);
  surface* old = camera->latest;
  camera->latest = frame;
  os_mutex_unlock(camera->cammut);
  if (old) vs_free(old);
}

// Adapters from the platform's callback table to the typed functions. `context` is the grabber
// that camera_build_graph passes to platform_camera_connect, so it must stay alive until the
// connection is closed.
int32_t grabber_check(void* context, const platform_media_type* type) {
  return CheckMediaType(static_cast<FrameGrabber*>(context), type);
}
void grabber_set_type(void* context, const platform_media_type* type) {
  SetMediaType(static_cast<FrameGrabber*>(context), type);
}
void grabber_sample(void* context, const uint8_t* data, size_t length,
                    const platform_media_type* changed) {
  DoRenderSample(static_cast<FrameGrabber*>(context), data, length, changed);
}
constexpr platform_camera_grabber grabber_calls = {grabber_check, grabber_set_type,
                                                   grabber_sample};

// The usual HRESULT values. Their top bit makes them negative as int32_t (0x80004005 is
// -2147467259), which is why failures are found with `< 0`.
constexpr int32_t e_fail = static_cast<int32_t>(0x80004005u);
constexpr int32_t e_out_of_memory = static_cast<int32_t>(0x8007000Eu);

// vs_log level 1 with the result and its text.
void log_result(const char* format_text, int32_t result) {
  char text[256];
  platform_camera_result_text(result, text, sizeof(text));
  const char* shown = text;
  const std::array<custom_arg, 2> arguments{custom_make_arg(static_cast<uint32_t>(result)),
                                            custom_make_arg(shown)};
  vs_logv(0, 1, format_text, arguments);
}

// Console lines of the graph building, the controls and the notifier: straight to standard
// output.
template <typename... Args>
void console_line(const char* format, Args... arguments) {
  std::printf(format, arguments...);
  // Flushed at once so that a line shows even when standard output is a pipe or a file and
  // therefore buffered.
  std::fflush(stdout);
}

// Makes only the containers; no device is touched. If the grabber can't be made, the graph stays
// in the camera and release_camera deletes it.
int32_t camera_create_graph(camera_object* camera) {
  // COM needs no initialisation here: the device layer has no apartments.
  camera->graph = new (std::nothrow) filter_graph{nullptr, nullptr};
  if (!camera->graph) {
    log_result("Filter graph create failed. hr = 0x%x. %s", e_out_of_memory);
    return e_out_of_memory;
  }
  auto* grabber = new (std::nothrow) FrameGrabber{0, 0, camera_format_none, false, camera, {0}};
  if (!grabber) {
    log_result("Could not create frame grabber hr = 0x%x. %s", e_out_of_memory);
    return e_out_of_memory;
  }
  camera->grabber = grabber;
  camera->grabber_filter = grabber;
  camera->graph->grabber = grabber;  // "YUVFrameGrabber"
  return 0;
}

// Step 5 of the build: the first capability of exactly the requested size becomes the
// format; none leaves the current one.
void choose_format(camera_object* camera, camera_filter* filter) {
  int32_t count = 0;
  if (platform_camera_source_capability_count(filter, &count) < 0) {
    console_line("Could not query for IAMStreamConfig\n");
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    platform_media_type type;
    // A capability that can't be read or has no video fields is passed over, not treated as an
    // error, and so is one the device refuses to set: the search goes on to the next match.
    if (platform_camera_source_capability(filter, i, &type) < 0) continue;
    int32_t width = 0, height = 0;
    if (!platform_media_video_fields(type, &width, &height, nullptr)) continue;
    // Compares row counts, so a capability of 640 x -480 matches a request for 640 x 480.
    if (width != camera->width || (height < 0 ? -static_cast<int64_t>(height) : height) !=
                                      camera->height)
      continue;
    if (platform_camera_source_set_format(filter, &type) >= 0) return;
  }
}

// Takes two references to the source, one for `control` and one for the graph, besides the one
// already held in `capture_filter`. camera_stop_graph gives back these three. On failure nothing
// is undone here: what was stored so far is left for release_camera.
int32_t camera_build_graph(camera_object* camera, camera_filter* filter) {
  // Missing controls are reported but don't fail the open. `control` then stays null and the pan,
  // tilt and zoom calls do nothing.
  if (platform_camera_source_has_controls(filter)) {
    platform_camera_source_add_ref(filter);
    camera->control = filter;
  } else {
    console_line("Failed to get camera control.\n");
  }
  if (camera->graph->capture) {
    console_line("Could not put capture device in graph hr=0x%x\n", static_cast<uint32_t>(e_fail));
    return e_fail;
  }
  platform_camera_source_add_ref(filter);
  camera->graph->capture = filter;  // "Cap"
  // Borrowed: the pin is the filter itself and carries no reference of its own, so it must not be
  // released here.
  camera_pin* output = camera_output_pin(filter, 0);
  if (!output) return e_fail;
  // The format has to be settled before connecting, because the connection is what offers the type
  // to the grabber.
  choose_format(camera, output);
  platform_camera* connection = nullptr;
  int32_t result = platform_camera_connect(output, &grabber_calls, camera->grabber, &connection);
  if (result < 0) {
    log_result("Could not connect capture to avi in to FGPinIn! hr = 0x%x. %s", result);
    return result;
  }
  // Stored before the run, so that a failed run still leaves the connection where
  // camera_stop_graph can close it.
  camera->media_control = connection;
  static_cast<void>(camera_add_graph_to_rot(camera->graph, &camera->registration_cookie));
  result = platform_camera_run(connection);
  if (result < 0) {
    log_result("Could not run the directshow graph. hr = 0x%x. %s", result);
    return result;
  }
  return 0;
}

int32_t camera_start(camera_object* camera) {
  // Gives back no result code: a filter left null is the sign that no device could be used.
  camera_find_first_device(&camera->capture_filter);
  if (!camera->capture_filter) return e_fail;
  return camera_build_graph(camera, camera->capture_filter);
}

int32_t camera_find_and_open(camera_object* camera, int32_t width, int32_t height, int32_t mode,
                             camera_moniker* device) {
  camera->width = width;
  camera->height = height;
  camera->mode = mode;
  // The mutex must exist before the graph runs, since the first sample locks it in DoRenderSample.
  camera->cammut = os_mutex_create("cammut");
  if (!camera->cammut) return e_out_of_memory;
  int32_t result = camera_create_graph(camera);
  if (result < 0) return result;
  // Without a chosen device the first one that has a name and binds is used; with one, a failed
  // bind is final and no other device is tried.
  if (!device) return camera_start(camera);
  result = camera_bind_device(device, &camera->capture_filter);
  if (result < 0) {
    log_result("Couldnt find specified camera. hr = 0x%x. %s", result);
    return result;
  }
  return camera_build_graph(camera, camera->capture_filter);
}

// Stops the graph: after it no frame arrives.
void camera_stop_graph(camera_object* camera) {
  camera_rot_remove(camera->registration_cookie);
  camera->registration_cookie = 0;
  // The connection is closed before the source references go, and before release_camera deletes
  // the grabber that the callbacks use.
  platform_camera_close(camera->media_control);
  camera->media_control = nullptr;
  if (camera->graph && camera->graph->capture) {
    platform_camera_source_release(camera->graph->capture);
    camera->graph->capture = nullptr;
  }
  platform_camera_source_release(camera->control);
  camera->control = nullptr;
  platform_camera_source_release(camera->capture_filter);
  camera->capture_filter = nullptr;
}

// Everything the open made, in reverse; the record too.
void release_camera(camera_object* camera) {
  // Must come first: the callbacks reach the grabber, the mutex and `latest` by plain pointers.
  // Once the graph is stopped, `latest` can be freed without the lock.
  camera_stop_graph(camera);
  delete camera->graph;
  delete camera->grabber;
  if (camera->latest) vs_free(camera->latest);
  if (camera->cammut) os_mutex_destroy(camera->cammut);
  os_aligned_free(camera);
}

}  // namespace

camera_object* camera_open_device(int32_t width, int32_t height, int32_t mode,
                                  camera_moniker* device) {
  auto* camera = static_cast<camera_object*>(os_aligned_malloc(sizeof(camera_object), 0));
  if (!camera) return nullptr;
  // The memory comes raw, so it is cleared to make every pointer null. release_camera relies on
  // this to tell what a half-finished open has made.
  std::memset(static_cast<void*>(camera), 0, sizeof(*camera));
  // A negative result at any step ends in the same release as a normal close, so the caller gets
  // either a running camera or null with nothing to clean up.
  if (camera_find_and_open(camera, width, height, mode, device) < 0) {
    release_camera(camera);
    return nullptr;
  }
  return camera;
}

camera_object* camera_open(int32_t width, int32_t height, int32_t mode) {
  return camera_open_device(width, height, mode, nullptr);
}

void camera_close(camera_object* camera) {
  if (camera) release_camera(camera);
}

// Moves the newest frame out, and the caller then owns the surface and has to free it. Null means
// that no frame has arrived since the last call; a frame is handed out once.
surface* camera_take_frame(camera_object* camera) {
  if (!camera) return nullptr;
  os_mutex_lock(camera->cammut);
  surface* frame = camera->latest;
  camera->latest = nullptr;
  os_mutex_unlock(camera->cammut);
  return frame;
}

// Adds samples the grabber refused to those the platform connection reports as dropped. Frames
// merely replaced before being taken are in neither the grabber's count nor the slot.
uint64_t camera_dropped_frames(camera_object* camera) {
  if (!camera) return 0;
  return camera->grabber->dropped.load() + platform_camera_dropped_samples(camera->media_control);
}

// --- Pins and the running-object table ---

int32_t camera_find_pin(camera_filter* filter, int32_t direction, int32_t index,
                        camera_pin** out) {
  // Only the output pin with index 0 exists, and it is the filter itself. On success the caller
  // owns a reference to it; on a refused direction or index `out` is null.
  if (!filter || !out) return camera_e_pointer;
  *out = nullptr;
  if (direction != camera_pin_output || index != 0) return e_fail;
  platform_camera_source_add_ref(filter);
  *out = filter;
  return 0;
}

namespace {

// Turns the counted pin into a borrowed one: the reference camera_find_pin added is dropped at
// once. The pointer is good only while the caller keeps its own reference to the filter.
camera_pin* pin_without_reference(camera_filter* filter, int32_t direction, int32_t index) {
  camera_pin* pin = nullptr;
  if (camera_find_pin(filter, direction, index, &pin) < 0) return nullptr;
  platform_camera_source_release(pin);  // the filter still holds it
  return pin;
}

}  // namespace

camera_pin* camera_input_pin(camera_filter* filter, int32_t index) {
  return pin_without_reference(filter, camera_pin_input, index);
}

camera_pin* camera_output_pin(camera_filter* filter, int32_t index) {
  return pin_without_reference(filter, camera_pin_output, index);
}

int32_t camera_add_graph_to_rot(void* graph, uint32_t* cookie) {
  if (!graph || !cookie) return camera_e_pointer;
  *cookie = 0;  // nothing registered: there is no table to attach a viewer to
  return 0;
}

// Nothing to undo, as camera_add_graph_to_rot registers nothing.
void camera_rot_remove(uint32_t) {}

// --- Devices ---

namespace {

struct enumerate_walk {
  camera_enumerate_fn callback;
  void* user;
};

// Puts a copy of the device into a cell of its own, which the callback receives and later hands to
// com_release_and_free. When the cell can't be allocated the callback is skipped and 0 is
// returned, the value bind_if_named gives once it needs no further device.
uint8_t make_cell(camera_moniker* moniker, void* raw) {
  const auto* walk = static_cast<enumerate_walk*>(raw);
  auto cell = static_cast<camera_cell>(os_aligned_malloc(sizeof(camera_moniker*), 0));
  if (!cell) return 0;
  *cell = platform_camera_device_copy(moniker);
  return walk->callback(cell, walk->user);
}

struct category_walk {
  camera_moniker_fn callback;
  void* user;
};

int give_moniker(void* raw, platform_camera_device* device) {
  const auto* walk = static_cast<category_walk*>(raw);
  const uint8_t more = walk->callback(device, walk->user);
  // The device is released as soon as the callback returns, so a callback that wants to keep it
  // needs its own copy, as make_cell takes.
  platform_camera_device_release(device);
  return more;
}

}  // namespace

// COM needs no initialisation here: the device layer has no apartments.
void camera_enumerate_devices(camera_enumerate_fn callback, void* user) {
  if (!callback) return;
  // The walk lives on this stack frame, so the pair of callback and user pointer must not be kept
  // beyond the enumeration.
  enumerate_walk walk{callback, user};
  camera_enum_category(make_cell, &walk);
}

void camera_enum_category(camera_moniker_fn callback, void* user) {
  if (!callback) return;
  category_walk walk{callback, user};
  platform_camera_enumerate(give_moniker, &walk);
}

int32_t camera_read_friendly_name(camera_moniker* moniker, char* buffer, size_t size) {
  return platform_camera_device_name(moniker, buffer, size);
}

int camera_get_device_name(camera_cell cell, char* buffer, size_t size) {
  // Turns the result code into 1 or 0. An empty cell counts as a failure, and `buffer` is then
  // left untouched.
  if (!cell || !*cell) return 0;
  return camera_read_friendly_name(*cell, buffer, size) >= 0 ? 1 : 0;
}

int32_t camera_bind_device(camera_moniker* moniker, camera_filter** out) {
  const int32_t result = platform_camera_bind(moniker, out);
  if (result < 0) {
    char text[256];
    platform_camera_result_text(result, text, sizeof(text));
    vs_log(0, 1, "Bind to object failed. hr = 0x%x. %s", static_cast<uint32_t>(result), text);
  }
  return result;
}

namespace {

// Returns 1 to go on and 0 to stop. A device whose name can't be read or that won't bind is
// skipped, so one unusable device doesn't hide a working one after it. The bound filter's
// reference goes to the owner of `out`.
uint8_t bind_if_named(camera_moniker* moniker, void* raw) {
  auto* out = static_cast<camera_filter**>(raw);
  char name[256];
  if (camera_read_friendly_name(moniker, name, sizeof(name)) < 0) return 1;
  return camera_bind_device(moniker, out) >= 0 ? 0 : 1;
}

// A bitmap height's row count: the sign only tells the row order.
int32_t rows_of(int32_t height) {
  return height < 0 ? -height : height;
}

}  // namespace

void camera_find_first_device(camera_filter** out) {
  if (!out) return;
  *out = nullptr;
  camera_enum_category(bind_if_named, out);
}

// Binds the device only to ask for its formats, so each way out after the bind releases the filter
// again. When it returns 0 the three outputs have not been written.
int camera_get_best_format(camera_cell cell, int32_t* width, int32_t* height, int32_t* rate) {
  if (!cell || !*cell) return 0;
  camera_filter* filter = nullptr;
  if (camera_bind_device(*cell, &filter) < 0 || !filter) return 0;
  int32_t count = 0;
  const int32_t listed = platform_camera_source_capability_count(filter, &count);
  if (listed < 0) {
    console_line("hr=%x\n", static_cast<uint32_t>(listed));
    platform_camera_source_release(filter);
    return 0;
  }
  // The capability with the largest width x height x rate; the first of equal products.
  uint32_t best_product = 0;
  int32_t best_width = 0, best_height = 0, best_rate = 0, best_interval = 0;
  bool kept = false;
  for (int32_t i = 0; i < count; ++i) {
    platform_media_type type;
    if (platform_camera_source_capability(filter, i, &type) < 0) continue;
    // Only the first kind of video info block is weighed here, though the grabber also accepts the
    // second.
    if (!(type.format_type == platform_media_format_video_info)) continue;
    int32_t w = 0, h = 0;
    int64_t interval = 0;
    // An interval of zero or less is skipped, since the next step divides by it.
    if (!platform_media_video_fields(type, &w, &h, &interval) || interval <= 0) continue;
    h = rows_of(h);
    // The interval counts units of 100 ns, 10,000,000 to the second, and the division rounds down:
    // 333,333 gives 30 and 333,334 gives 29. Anything longer than a second gives 0, so its product
    // is 0 and it can't be chosen.
    const auto frame_rate = static_cast<int32_t>(10'000'000 / interval);
    const uint32_t product =
        static_cast<uint32_t>(w) * static_cast<uint32_t>(h) * static_cast<uint32_t>(frame_rate);
    // Strictly greater, so ties keep the earlier entry: 640 x 480 at 30 and 1280 x 720 at 10 both
    // give 9,216,000, and whichever the device lists first stays.
    if (product > best_product) {
      best_product = product;
      best_width = w;
      best_height = h;
      best_rate = frame_rate;
      best_interval = static_cast<int32_t>(interval / 330'000);
      kept = true;
    }
  }
  int result = 0;
  if (kept && best_width != 0 && best_height != 0 && best_rate != 0) {
    *width = best_width;
    *height = best_height;
    *rate = best_interval;
    result = 1;
  } else {
    // With no usable capability, the device's current format answers instead, under the same
    // demand for the first kind of info block.
    platform_media_type current;
    int32_t w = 0, h = 0;
    int64_t interval = 0;
    if (platform_camera_source_current_format(filter, &current) >= 0 &&
        current.format_type == platform_media_format_video_info &&
        platform_media_video_fields(current, &w, &h, &interval)) {
      *width = w;
      *height = rows_of(h);
      *rate = interval > 0 ? static_cast<int32_t>(10'000'000 / interval) : 0;
      result = 1;
    }
  }
  platform_camera_source_release(filter);
  return result;
}

// The counterpart of make_cell: releases the device copy, then frees the cell itself. The cell
// pointer must not be used afterwards.
void com_release_and_free(camera_cell cell) {
  if (!cell) return;
  platform_camera_device_release(*cell);
  *cell = nullptr;
  os_aligned_free(cell);
}

// --- Property pages and controls ---

int32_t camera_show_properties(camera_object* camera) {
  if (!camera) return 0;
  return camera_show_property_pages(camera->capture_filter, nullptr);
}

int32_t camera_show_property_pages(camera_filter* filter, void*) {
  // The only two answers are "no interface" for a null filter and "not implemented" for a real
  // one; both leave the device alone.
  if (!filter) return platform_camera_no_interface;
  // The device's own settings dialogue has no counterpart on this platform.
  vs_log(0, 1, "Camera property pages are not available. hr = 0x%x",
         static_cast<uint32_t>(platform_camera_not_implemented));
  return platform_camera_not_implemented;
}

namespace {

struct control_row {
  int32_t property;
  platform_camera_control which;
};
constexpr control_row control_rows[] = {
    {camera_control_pan, platform_camera_control::pan},
    {camera_control_tilt, platform_camera_control::tilt},
    {camera_control_zoom, platform_camera_control::zoom},
};

// Pan, tilt and zoom are the only properties served. For another one, setting prints the
// invalid-argument result and reading gives 0.
const control_row* find_control(int32_t property) {
  for (const control_row& row : control_rows)
    if (row.property == property) return &row;
  return nullptr;
}

// The camera's control with a reference of the call's own, or null.
camera_control* take_control(camera_object* camera) {
  if (!camera || !camera->control) return nullptr;
  // The extra reference keeps the control alive for the length of one call; set_on_camera and
  // get_on_camera each give it back.
  platform_camera_source_add_ref(camera->control);
  return camera->control;
}

void set_on_camera(camera_object* camera, int32_t property, int32_t value) {
  camera_control* control = take_control(camera);
  if (!control) return;
  camera_set_control(control, property, value);
  platform_camera_source_release(control);
}

int32_t get_on_camera(camera_object* camera, int32_t property) {
  camera_control* control = take_control(camera);
  if (!control) return 0;
  const int32_t value = camera_get_control(control, property);
  platform_camera_source_release(control);
  return value;
}

}  // namespace

void camera_set_control(camera_control* control, int32_t property, int32_t value) {
  if (!control) return;
  const control_row* row = find_control(property);
  const int32_t result = row ? platform_camera_source_set_control(control, row->which, value)
                             : platform_camera_invalid_argument;
  if (result < 0) console_line("hr: %x\n", static_cast<uint32_t>(result));
}

// Returns 0 for a missing control, an unknown property or a failed read as well as for a real
// value of 0, so a caller can't tell these apart by the result. Only a successful read prints its
// line.
int32_t camera_get_control(camera_control* control, int32_t property) {
  if (!control) return 0;
  const control_row* row = find_control(property);
  int32_t value = 0, flags = 0;
  if (!row || platform_camera_source_get_control(control, row->which, &value, &flags) < 0)
    return 0;
  console_line("property: %x value: %x flags %x\n", static_cast<uint32_t>(property),
               static_cast<uint32_t>(value), static_cast<uint32_t>(flags));
  return value;
}

void camera_set_pan(camera_object* camera, int32_t value) {
  set_on_camera(camera, camera_control_pan, value);
}
void camera_set_tilt(camera_object* camera, int32_t value) {
  set_on_camera(camera, camera_control_tilt, value);
}
void camera_set_zoom(camera_object* camera, int32_t value) {
  set_on_camera(camera, camera_control_zoom, value);
}
int32_t camera_get_pan(camera_object* camera) {
  return get_on_camera(camera, camera_control_pan);
}
int32_t camera_get_tilt(camera_object* camera) {
  return get_on_camera(camera, camera_control_tilt);
}
int32_t camera_get_zoom(camera_object* camera) {
  return get_on_camera(camera, camera_control_zoom);
}

// --- Hot-plug notifier ---

const platform_guid hotplug_category_video = {
    0x6994AD05, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const platform_guid hotplug_category_audio = {
    0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// Indexed by the slot given at registration: 0 and 1 stand for video, 2 and 3 for audio.
// camera_register_hotplug uses slot 0.
const platform_guid hotplug_class_table[hotplug_slot_count] = {
    hotplug_category_video, hotplug_category_video, hotplug_category_audio,
    hotplug_category_audio};

namespace {

// One record for the whole process with two mutexes. They are not held together, and neither is
// held while a callback runs, so a callback may register another one.
struct notifier {
  platform_mutex records_mutex;  // held only to read one record or append one
  std::vector<hotplug_callback> records;

  platform_mutex mutex;  // the rest
  platform_condition changed;
  bool started = false;  // once set, the notifier never starts again (until a test reset)
  bool watching = false;  // the thread registered its notifications (or gave up)
  bool stop_requested = false;
  // Null before the start, when the thread couldn't be started, and once hotplug_stop has taken it
  // over to join it.
  platform_thread* thread = nullptr;
  // Set only while the thread may be waiting on it, so that hotplug_stop knows whether there is a
  // wait to end.
  platform_hotplug* watcher = nullptr;
};

// Never destroyed: the notifier's thread may still run while the process exits.
notifier& state() {
  // The first call builds it, and the language makes simultaneous first calls wait for that one
  // construction.
  static notifier* n = new notifier;
  return *n;
}

// The platform class a slot's class id stands for.
struct class_row {
  const platform_guid* guid;
  platform_hotplug_class device_class;
};
const class_row class_rows[] = {
    {&hotplug_category_video, platform_hotplug_class::video},
    {&hotplug_category_audio, platform_hotplug_class::audio},
};

// The notifier's message handler: every notification of a class dispatches its class id.
void hotplug_wnd_proc(void*, platform_hotplug_class device_class) {
  for (const class_row& row : class_rows)
    if (row.device_class == device_class) hotplug_dispatch(*row.guid);
}

// Opens the watcher, registers each slot's class, reports that it is ready, then waits for
// notifications until told to quit and undoes the registrations. The callbacks run on this thread,
// from within the wait.
void hotplug_thread(void*) {
  notifier& n = state();
  platform_hotplug* watcher = nullptr;
  const int32_t opened = platform_hotplug_open(&watcher);
  bool registered[hotplug_slot_count] = {};
  bool run = false;
  if (opened < 0) {
    console_line("dshow_camera: could not create window error %x\n",
                 static_cast<uint32_t>(opened));
  } else {
    for (int slot = 0; slot < hotplug_slot_count; ++slot) {
      // Starts as a failure, so a slot whose class id has no row is reported as not registered.
      int32_t result = -1;
      for (const class_row& row : class_rows)
        if (*row.guid == hotplug_class_table[slot])
          result = platform_hotplug_watch(watcher, row.device_class);
      // Remembered per slot, because video and audio are each watched more than once and each
      // successful watch must get its own unwatch at the end.
      registered[slot] = result >= 0;
      if (!registered[slot]) console_line("RegisterDeviceNotification failed\n");
    }
    platform_lock_guard guard(n.mutex);
    // Reading the stop flag and publishing the watcher happen under one lock. A stop request
    // therefore either finds the watcher and ends its wait, or came earlier and keeps the loop
    // below from being entered. With two separate locks a stop could fall between them and the
    // thread would wait on.
    run = !n.stop_requested;
    if (run) n.watcher = watcher;
  }
  {
    platform_lock_guard guard(n.mutex);
    // Set even when opening failed or a stop was asked for, because hotplug_start waits for it and
    // would otherwise hang.
    n.watching = true;
    n.changed.broadcast();
  }
  // Without a watcher there is nothing to wait on, unwatch or close.
  if (opened < 0) return;
  while (run && platform_hotplug_wait(watcher, hotplug_wnd_proc, nullptr) > 0) {
  }
  {
    platform_lock_guard guard(n.mutex);
    // Withdrawn under the lock before the watcher is closed, so hotplug_stop can't send a quit to
    // one that is already gone.
    n.watcher = nullptr;
  }
  for (int slot = 0; slot < hotplug_slot_count; ++slot) {
    console_line("Unregistering device notification %i\n", slot);
    if (!registered[slot]) continue;
    for (const class_row& row : class_rows)
      if (*row.guid == hotplug_class_table[slot]) platform_hotplug_unwatch(watcher, row.device_class);
  }
  platform_hotplug_close(watcher);
}

}  // namespace

// Safe to call repeatedly: the first call starts the thread, later ones only wait until it is
// ready. After hotplug_stop `started` stays set and `thread` is null, so the call returns at once
// without a new thread.
void hotplug_start() {
  notifier& n = state();
  platform_lock_guard guard(n.mutex);
  if (!n.started) {
    n.started = true;
    // Started with the mutex held. The new thread can't publish its state until the wait below
    // lets go of the mutex, and since the wait tests `watching` in a loop, no wake-up is missed.
    n.thread = platform_thread_start("hotplug", hotplug_thread, nullptr);
    if (!n.thread) console_line("dshow_camera: could not start the hot-plug thread\n");
  }
  // Registrations return watching: a device made right after one is seen.
  while (n.thread && !n.watching) n.changed.wait(n.mutex);
}

void camera_register_hotplug(hotplug_fn callback, void* user) {
  hotplug_register_callback(callback, user, 0);
}

void hotplug_register_callback(hotplug_fn callback, void* user, int32_t slot) {
  // Comes before the records lock is taken, as it may wait for the thread. The record is added
  // even if the thread couldn't start, and can still be reached by a direct hotplug_dispatch.
  hotplug_start();
  notifier& n = state();
  platform_lock_guard guard(n.records_mutex);
  n.records.push_back({callback, slot, user});
}

void hotplug_dispatch(const platform_guid& class_guid) {
  notifier& n = state();
  // The length is read again after every call-up: a call-up may register more.
  for (size_t i = 0;; ++i) {
    hotplug_callback record;
    {
      platform_lock_guard guard(n.records_mutex);
      if (i >= n.records.size()) return;
      // Copied out so that the lock is free during the callback; a callback that registers takes
      // the same lock and would otherwise block on it.
      record = n.records[i];
    }
    // Registration stores a slot unchecked, so its range is tested here before it indexes the
    // class table. Records out of range or without a callback are passed over.
    if (record.slot < 0 || record.slot >= hotplug_slot_count || !record.callback) continue;
    if (hotplug_class_table[record.slot] == class_guid) record.callback(record.user);
  }
}

void hotplug_stop() {
  notifier& n = state();
  platform_thread* thread;
  {
    platform_lock_guard guard(n.mutex);
    n.stop_requested = true;
    // Done under the lock, so the thread can't withdraw and close the watcher in between.
    if (n.watcher) platform_hotplug_quit(n.watcher);
    thread = n.thread;
    // Taking the pointer out under the lock leaves it to one caller: a second stop finds null and
    // doesn't join again.
    n.thread = nullptr;
  }
  // Joined without the lock, because the thread needs that mutex on its way out and the two would
  // otherwise wait for each other.
  if (thread) platform_thread_join(thread);
}

void hotplug_reset_for_tests() {
  // The thread is ended first, so that it can't be dispatching while the records are cleared or
  // set `watching` after it was reset. With the flags back at false, the next hotplug_start makes
  // a new thread.
  hotplug_stop();
  notifier& n = state();
  {
    platform_lock_guard guard(n.records_mutex);
    n.records.clear();
  }
  platform_lock_guard guard(n.mutex);
  n.started = false;
  n.watching = false;
  n.stop_requested = false;
}
