// platform/camera.cpp: the capture-device layer's common part (results, media types, the
// choice of backend) and the headless backend.
#include "platform/camera.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/camera_internal.h"
#include "platform/clock.h"
#include "platform/hotplug.h"
#include "platform/mutex.h"
#include "platform/settings.h"
#include "platform/thread.h"

// --- Results and media types ---

namespace {

// One row of the fixed-text table. Rows are matched on the exact result value, so a new result
// code needs a row here to get any text.
struct result_text {
  int32_t result;
  const char* text;
};
constexpr result_text result_texts[] = {
    {platform_camera_not_implemented, "Not implemented"},
    {platform_camera_no_interface, "No such interface supported"},
    {platform_camera_invalid_argument, "Invalid argument"},
    {platform_camera_failed, "Unspecified error"},
    {platform_camera_not_found, "Element not found"},
    {platform_camera_cannot_connect,
     "No combination of intermediate filters could be found to make the connection."},
};

// Our own ids: a fixed tail after a distinguishing first word.
constexpr platform_guid own_guid(uint32_t first) {
  // Only the first word tells these ids apart, so each call must be given a value no other call
  // uses.
  return {first, 0x7462, 0x4344, {0x91, 0x3e, 0x54, 0x42, 0x43, 0x41, 0x4d, 0x31}};
}
// FOURCC-based ids: the code first, then a tail of their own.
constexpr platform_guid fourcc_guid(uint32_t fourcc) {
  // The second word is 0x0000 here and 0x7462 in own_guid, so an id from a FOURCC can never equal
  // one of our own ids, whatever the code is.
  return {fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x74, 0x62, 0x46, 0x43, 0x43, 0x00}};
}
// The first character lands in the lowest byte: 'I', '4', '2', '0' (0x49, 0x34, 0x32, 0x30) gives
// 0x30323449. The casts through uint8_t keep a character above 0x7F from spreading its sign bit
// over the other bytes.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// The format block is a plain byte array, so fields go in by memcpy and no alignment is needed.
// The bytes are in the host's order, which is also how platform_media_video_fields reads them
// back.
void put32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }
void put16(uint8_t* at, uint16_t value) { std::memcpy(at, &value, 2); }

}  // namespace

const platform_guid platform_media_major_video = own_guid(0x73646976);
const platform_guid platform_media_format_video_info = own_guid(0x05589f80);
const platform_guid platform_media_format_video_info2 = own_guid(0xf72a76a0);
const platform_guid platform_media_format_other = own_guid(0x0f6417d6);
const platform_guid platform_media_subtype_yuy2 = fourcc_guid(fourcc('Y', 'U', 'Y', '2'));
const platform_guid platform_media_subtype_i420 = fourcc_guid(fourcc('I', '4', '2', '0'));
const platform_guid platform_media_subtype_yv12 = fourcc_guid(fourcc('Y', 'V', '1', '2'));
const platform_guid platform_media_subtype_rgb32 = own_guid(0xe436eb7e);

// Gives the same id as the constants above for the same code, so a subtype made at run time from
// the code of YUY2 compares equal to platform_media_subtype_yuy2.
platform_guid platform_media_subtype_fourcc(uint32_t code) {
  return fourcc_guid(code);
}

// Fills the buffer by one of two routes: system error texts for results that wrap an errno value,
// the table for the rest. The buffer is emptied first, so an unknown result leaves an empty
// string, and a long text is cut to fit with its terminator.
void platform_camera_result_text(int32_t result, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  const auto word = static_cast<uint32_t>(result);
  // A result 0x8007nnnn with nnnn below 0x1000 carries an errno value in its low word: 0x80070010
  // gives 0x10, so strerror(16) supplies the text. The two named results are kept out of this
  // route so that their table texts win.
  if ((word & 0xFFFF0000u) == 0x80070000u && (word & 0xFFFFu) < 0x1000u &&
      result != platform_camera_invalid_argument && result != platform_camera_not_found) {
    std::snprintf(buffer, size, "%s", std::strerror(static_cast<int>(word & 0xFFFFu)));
    return;
  }
  // No break is needed after a match, and a result without a row leaves the buffer empty.
  for (const result_text& known : result_texts)
    if (known.result == result) std::snprintf(buffer, size, "%s", known.text);
}

// Builds a video type as a flat format block: the interval sits at the same offset in both
// layouts, while the 40-byte bitmap header starts at an offset that depends on info2. Fields not
// written here keep the value that type{} gave them.
platform_media_type platform_media_video_type(const platform_guid& subtype, int32_t width,
                                              int32_t height, int64_t interval_100ns,
                                              uint16_t bit_count, uint32_t compression,
                                              bool info2) {
  platform_media_type type{};
  type.major = platform_media_major_video;
  type.subtype = subtype;
  type.format_type = info2 ? platform_media_format_video_info2 : platform_media_format_video_info;
  type.format_bytes = info2 ? platform_video_info2_bytes : platform_video_info_bytes;
  std::memcpy(&type.format[platform_video_interval_offset], &interval_100ns, 8);
  uint8_t* bitmap = &type.format[info2 ? platform_video_info2_bitmap_offset
                                       : platform_video_info_bitmap_offset];
  // A negative height marks top-down rows in a bitmap header, so the header keeps the sign while
  // the image size needs the absolute value. Widening before negating keeps the lowest int32_t
  // from overflowing.
  const int64_t rows = height < 0 ? -static_cast<int64_t>(height) : height;
  put32(bitmap, 40);  // the bitmap header's own size
  put32(bitmap + 4, static_cast<uint32_t>(width));
  put32(bitmap + 8, static_cast<uint32_t>(height));
  // The header's plane count, which the bitmap format fixes at 1 even when the pixels are stored
  // as separate planes.
  put16(bitmap + 12, 1);
  put16(bitmap + 14, bit_count);
  put32(bitmap + 16, compression);
  // The image size in bytes, multiplied in 64 bits before it is cut to the 32-bit field: 640 x 480
  // at 12 bits is 640 * 480 * 12 / 8 = 460800.
  put32(bitmap + 20,
        static_cast<uint32_t>(static_cast<int64_t>(width) * rows * bit_count / 8));
  return type;
}

// The reverse of platform_media_video_type. Each output may be null when the caller doesn't want
// it, and when the result is false none of them has been written. The height comes back with its
// sign.
bool platform_media_video_fields(const platform_media_type& type, int32_t* width,
                                 int32_t* height, int64_t* interval_100ns) {
  size_t bitmap;
  if (type.format_type == platform_media_format_video_info)
    bitmap = platform_video_info_bitmap_offset;
  else if (type.format_type == platform_media_format_video_info2)
    bitmap = platform_video_info2_bitmap_offset;
  else
    return false;
  // Width and height end 12 bytes into the bitmap header, so a shorter block can't hold them. The
  // upper limit turns away a length that claims more than the format array has.
  if (type.format_bytes < bitmap + 12 || type.format_bytes > platform_media_format_max)
    return false;
  if (width) std::memcpy(width, &type.format[bitmap + 4], 4);
  if (height) std::memcpy(height, &type.format[bitmap + 8], 4);
  if (interval_100ns) std::memcpy(interval_100ns, &type.format[platform_video_interval_offset], 8);
  return true;
}

// --- Devices and sources over the chosen backend ---

namespace {

// The setting is looked up on each call, but this matters only for enumeration: a device handle
// carries its backend's operations, and the sources and cameras made from it go on using those.
const camera_backend_ops* chosen_backend() {
  return platform_settings_device(platform_device_kind::camera, platform_settings_platform()) ==
                 platform_device_backend::headless
             ? &camera_headless_ops
             : &camera_v4l2_ops;
}

}  // namespace

// Backends call this from their bind and then fill in their own fields. The source must be given
// back through platform_camera_source_release, not deleted directly, so that source_close runs
// first.
platform_camera_source* camera_source_new(const camera_backend_ops* ops) {
  auto* source = new platform_camera_source;
  source->ops = ops;
  return source;
}

// Each handle passed to the callback belongs to the receiver, who ends it with
// platform_camera_device_release.
void platform_camera_enumerate(platform_camera_device_fn callback, void* context) {
  if (callback) chosen_backend()->enumerate(callback, context);
}

// The copy is independent of the original and needs its own release. It names the same device, so
// either one can be bound.
platform_camera_device* platform_camera_device_copy(const platform_camera_device* device) {
  return device ? new platform_camera_device(*device) : nullptr;
}

void platform_camera_device_release(platform_camera_device* device) {
  delete device;
}

// A name longer than the buffer is cut to size - 1 characters, and the call still reports success.
int32_t platform_camera_device_name(const platform_camera_device* device, char* buffer,
                                    size_t size) {
  if (!device || !buffer || size == 0) return platform_camera_invalid_argument;
  std::snprintf(buffer, size, "%s", device->name.c_str());
  return platform_camera_ok;
}

int32_t platform_camera_bind(const platform_camera_device* device, platform_camera_source** out) {
  if (!out) return platform_camera_invalid_argument;
  *out = nullptr;
  // By now the output is already null, so a caller that ignores the result never holds a stale
  // source pointer.
  if (!device) return platform_camera_invalid_argument;
  return device->ops->bind(device, out);
}

void platform_camera_source_add_ref(platform_camera_source* source) {
  // Relaxed order is enough for taking a reference: the caller already holds one, so the source
  // can't go away during the call.
  if (source) source->references.fetch_add(1, std::memory_order_relaxed);
}

void platform_camera_source_release(platform_camera_source* source) {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes everything other threads did to the source before their own
  // release visible here, ahead of the close and delete.
  if (!source || source->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  source->ops->source_close(source);
  delete source;
}

namespace {

// The capability list, read from the backend on first use.
const std::vector<platform_media_type>* capabilities(platform_camera_source* source,
                                                     int32_t* result) {
  // The mutex makes first use happen once when two threads ask together. A failure is remembered
  // like a list, so later calls return the same result without asking the device again.
  platform_lock_guard guard(source->mutex);
  if (!source->listed) {
    // The backend is called with the source's mutex held, and the headless one takes the table's
    // lock inside. The order is therefore source first, table second; taking them the other way
    // round elsewhere could deadlock.
    source->list_result = source->ops->list_capabilities(source, &source->capabilities);
    source->listed = true;
  }
  *result = source->list_result;
  // The pointer is read by callers after the lock is gone. That works because the list is filled
  // once and then left alone for the life of the source, so code that refreshes it would have to
  // change these callers too.
  return &source->capabilities;
}

}  // namespace

// On failure the count is left as it was and the listing's own error is returned. An empty list is
// a success with a count of 0.
int32_t platform_camera_source_capability_count(platform_camera_source* source, int32_t* count) {
  if (!source || !count) return platform_camera_invalid_argument;
  int32_t result;
  const std::vector<platform_media_type>* list = capabilities(source, &result);
  if (result < 0) return result;
  *count = static_cast<int32_t>(list->size());
  return platform_camera_ok;
}

int32_t platform_camera_source_capability(platform_camera_source* source, int32_t index,
                                          platform_media_type* out) {
  if (!source || !out) return platform_camera_invalid_argument;
  int32_t result;
  const std::vector<platform_media_type>* list = capabilities(source, &result);
  if (result < 0) return result;
  // An index past the end gives platform_camera_not_found, so a caller can tell the end of the
  // list from a listing error.
  if (index < 0 || static_cast<size_t>(index) >= list->size()) return platform_camera_not_found;
  *out = (*list)[static_cast<size_t>(index)];
  return platform_camera_ok;
}

int32_t platform_camera_source_current_format(platform_camera_source* source,
                                              platform_media_type* out) {
  if (!source || !out) return platform_camera_invalid_argument;
  return source->ops->current_format(source, out);
}

// Looks only at the flags recorded on the source and never asks the device, so a null source and
// one without controls give the same answer.
bool platform_camera_source_has_controls(platform_camera_source* source) {
  if (!source) return false;
  for (bool present : source->control_present)
    if (present) return true;
  return false;
}

int32_t platform_camera_source_get_control(platform_camera_source* source,
                                           platform_camera_control which, int32_t* value,
                                           int32_t* flags) {
  // After the cast to size_t a value below zero would be huge, so the single comparison with
  // camera_control_count rejects it along with values that are too large.
  const auto slot = static_cast<size_t>(which);
  if (!source || !value || slot >= camera_control_count) return platform_camera_invalid_argument;
  if (!source->control_present[slot]) return platform_camera_not_found;
  const int32_t result = source->ops->get_control(source, which, value);
  if (result >= 0 && flags) *flags = 2;  // manual: nothing here sets a control automatically
  return result;
}

int32_t platform_camera_source_set_control(platform_camera_source* source,
                                           platform_camera_control which, int32_t value) {
  const auto slot = static_cast<size_t>(which);
  if (!source || slot >= camera_control_count) return platform_camera_invalid_argument;
  if (!source->control_present[slot]) return platform_camera_not_found;
  return source->ops->set_control(source, which, value);
}

// Stores the type for the next connect; a camera that is already connected keeps its type. Null
// removes the set format, and connecting then goes back to the current format and the capability
// list.
int32_t platform_camera_source_set_format(platform_camera_source* source,
                                          const platform_media_type* type) {
  if (!source) return platform_camera_invalid_argument;
  // Nothing larger than the format array is stored, because the length is later used for comparing
  // format blocks.
  if (type && type->format_bytes > platform_media_format_max)
    return platform_camera_invalid_argument;
  platform_lock_guard guard(source->mutex);
  source->has_set_format = type != nullptr;
  if (type) source->set_format = *type;
  return platform_camera_ok;
}

namespace {

// Only the first format_bytes bytes of the block count, so leftovers behind them don't make two
// equal types differ. The lengths are compared first, and the min keeps the comparison inside the
// array for a type with an oversized length.
bool same_type(const platform_media_type& a, const platform_media_type& b) {
  return a.major == b.major && a.subtype == b.subtype && a.format_type == b.format_type &&
         a.format_bytes == b.format_bytes &&
         std::memcmp(a.format, b.format, std::min<size_t>(a.format_bytes, sizeof(a.format))) == 0;
}

// What a connect proposes, in order: the set format alone, else the current format and then
// the capability list.
std::vector<platform_media_type> proposals(platform_camera_source* source) {
  std::vector<platform_media_type> types;
  {
    // The lock ends with this block, before the backend is asked and before capabilities() takes
    // the same mutex. When a format is set it is the whole list, so a grabber that refuses it gets
    // no fallback and the connect fails.
    platform_lock_guard guard(source->mutex);
    if (source->has_set_format) return {source->set_format};
  }
  platform_media_type current;
  // A device without a current format is no error here. The current format often appears in the
  // capability list as well, as it does for a new headless device, and a grabber that refuses it
  // is then simply asked twice.
  if (source->ops->current_format(source, &current) >= 0) types.push_back(current);
  int32_t result;
  const std::vector<platform_media_type>* listed = capabilities(source, &result);
  if (result >= 0) {
    platform_lock_guard guard(source->mutex);
    types.insert(types.end(), listed->begin(), listed->end());
  }
  return types;
}

// Shared by close and by a failed connect. The source pointer is saved first because camera_close
// frees the camera (the headless one deletes it). The connected flag is cleared only after the
// close, so a new connect doesn't find the old camera still open, and before the release, which
// may delete the source.
void release_camera(platform_camera* camera) {
  platform_camera_source* source = camera->source;
  camera->ops->camera_close(camera);
  source->connected.store(false);
  platform_camera_source_release(source);
}

}  // namespace

// Negotiates a type between device and grabber: each proposal goes to the grabber, then to the
// backend, and the first one both accept is used. A result of 0 from check means accepted. On any
// failure the output is null and the source can be connected again.
int32_t platform_camera_connect(platform_camera_source* source,
                                const platform_camera_grabber* grabber, void* context,
                                platform_camera** out) {
  if (!out) return platform_camera_invalid_argument;
  *out = nullptr;
  if (!source || !grabber || !grabber->check || !grabber->sample)
    return platform_camera_invalid_argument;
  // The exchange tests and claims in one step, so of two threads connecting the same source one
  // goes on and the other gets EBUSY. The claim lasts until release_camera, or until the early
  // exit below.
  if (source->connected.exchange(true)) return platform_camera_errno_result(EBUSY);
  const std::vector<platform_media_type> types = proposals(source);
  platform_camera* camera = source->ops->camera_new(source);
  // No reference has been taken and no camera exists yet, so the claim is all there is to undo.
  // From here on, failures go through release_camera instead.
  if (!camera) {
    source->connected.store(false);
    return platform_camera_errno_result(EBUSY);
  }
  camera->ops = source->ops;
  camera->source = source;
  // The camera holds its own reference, so the caller may release the source right after
  // connecting; release_camera gives this one back.
  platform_camera_source_add_ref(source);
  camera->grabber = *grabber;
  camera->context = context;
  int32_t result = platform_camera_cannot_connect;
  for (const platform_media_type& proposed : types) {
    if (grabber->check(context, &proposed) != 0) continue;
    platform_media_type answered;
    // A type the backend can't apply isn't fatal, the next proposal is tried. An adjusted answer
    // goes to the grabber a second time, since it agreed to something else.
    if (camera->ops->apply_type(camera, &proposed, &answered) < 0) continue;
    // A driver may adjust the type; what it answers is what the grabber gets.
    if (!same_type(answered, proposed) && grabber->check(context, &answered) != 0) continue;
    camera->connected = answered;
    result = platform_camera_ok;
    break;
  }
  if (result < 0) {
    // Closes the camera, frees the claim and drops the reference taken above, which leaves the
    // source as it was before the call.
    release_camera(camera);
    return result;
  }
  // Tells the grabber the final type once, before the caller has the camera and can run it. The
  // callback is optional, unlike check and sample.
  if (grabber->set_type) grabber->set_type(context, &camera->connected);
  *out = camera;
  return platform_camera_ok;
}

// The pointer leads into the camera record and must not be used after platform_camera_close.
const platform_media_type* platform_camera_connected_type(const platform_camera* camera) {
  return camera ? &camera->connected : nullptr;
}

int32_t platform_camera_run(platform_camera* camera) {
  return camera ? camera->ops->run(camera) : platform_camera_invalid_argument;
}

uint64_t platform_camera_dropped_samples(const platform_camera* camera) {
  return camera ? camera->dropped.load() : 0;
}

// After this the camera pointer is dead. The call may also delete the source, if the camera held
// its last reference.
void platform_camera_close(platform_camera* camera) {
  if (camera) release_camera(camera);
}

// --- The headless backend ---

namespace {

struct headless_camera;

// One simulated device, a row in the table. All of it is read and written under the table's lock.
struct device {
  std::string name;
  // Handles and sources remember this id and not the index, because removing a device shifts the
  // indices of those behind it.
  uint64_t id = 0;
  int32_t width = 0, height = 0, rate = 0;
  bool refuse = false;
  bool streams_by_itself = false;  // run starts the streaming thread (the product's camera)
  std::vector<platform_media_type> capabilities;
  bool has_current = false;
  platform_media_type current{};
  bool has_controls = true;
  camera_headless_source source = camera_headless_source::pushed;
  std::vector<uint8_t> file;          // a whole Y4M file
  // Filled by parse_y4m with one offset per frame, each pointing just past that frame's FRAME
  // line.
  std::vector<size_t> frame_offsets;  // where each frame's planes start in it
  size_t next_frame = 0;
  uint32_t pattern_step = 0;
  std::vector<uint8_t> pattern;  // the pattern's planes
  // The connected camera, or null. The device doesn't own it: removing the device leaves the
  // record alive, and headless_camera_close deletes it.
  headless_camera* open = nullptr;
  int32_t controls[3] = {0, 0, 0};
};

struct state {
  platform_mutex mutex;
  platform_condition streaming_wake;  // a streaming thread's stop
  std::vector<device> devices;
  // Only ever counts up, and camera_headless_reset leaves it alone, so a handle from before a
  // reset can't match a device added later.
  uint64_t next_id = 1;
};

state& table() {
  // Built on the first call, so it can be used during start-up of other static objects, and the
  // language makes that first call thread-safe.
  static state s;
  return s;
}

}  // namespace

namespace {

struct headless_camera : platform_camera {
  bool running = false;      // under the table's lock
  // Starts as the type applied at connect and moves on with each announced change. Comparing
  // against it is what keeps a type from being sent again with every sample.
  platform_media_type announced{};  // the type the grabber holds now; under the table's lock
  // Null when no thread runs. stop_streaming takes the pointer out under the table's lock, so a
  // thread is joined once.
  platform_thread* streaming = nullptr;
  bool stop = false;  // under the table's lock
  // When streaming started: the first frame is due one interval later. Taken by the
  // starter, not the thread, so a clock that moves before the thread runs still counts.
  uint64_t stream_origin_ms = 0;
};

}  // namespace

namespace {

// The pointer is good only while the table's lock is held, since adding or removing a device moves
// the elements of the vector.
device* find_device(int index) {
  std::vector<device>& devices = table().devices;
  return index >= 0 && static_cast<size_t>(index) < devices.size() ? &devices[index] : nullptr;
}

// Gives -1 for a null camera and for one whose device was removed. find_device turns -1 into null,
// so the two calls can be chained without a check between them.
int index_of(const headless_camera* camera) {
  if (!camera) return -1;
  std::vector<device>& devices = table().devices;
  for (size_t i = 0; i < devices.size(); ++i)
    if (devices[i].open == camera) return static_cast<int>(i);
  return -1;
}

device* find_by_id(uint64_t id) {
  for (device& d : table().devices)
    if (d.id == id) return &d;
  return nullptr;
}

// Reads "W<n>" and "H<n>" of a Y4M stream header and the offsets of its frames' planes.
bool parse_y4m(const std::vector<uint8_t>& file, int32_t width, int32_t height,
               std::vector<size_t>* offsets) {
  static constexpr char magic[] = "YUV4MPEG2 ";
  // sizeof counts the terminating zero, hence the - 1: ten characters are compared, the space at
  // the end included.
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
  // Each tag is the letter after a space. "YUV4MPEG2 W640 H480 F30:1 C420jpeg" gives w = 640 and h
  // = 480, passes the C check because it starts with 420, and ignores F. A header without a C tag
  // passes too.
  while ((at = header.find(' ', at)) != std::string::npos) {
    ++at;
    if (at >= header.size()) break;
    const char tag = header[at];
    if (tag == 'W') w = std::atoi(header.c_str() + at + 1);
    if (tag == 'H') h = std::atoi(header.c_str() + at + 1);
    if (tag == 'C' && header.compare(at + 1, 3, "420") != 0) return false;
  }
  // The size must match the device exactly, because next_frame works out the plane positions from
  // the device's width and height and not from the file.
  if (w != width || h != height || w <= 0 || h <= 0) return false;
  // A full luma plane and two chroma planes of half the width and height, halves rounded down: 640
  // x 480 gives 307200 + 2 * 76800 = 460800 bytes.
  const size_t frame_bytes =
      static_cast<size_t>(w) * h + 2 * (static_cast<size_t>(w / 2) * (h / 2));
  size_t position = end + 1;
  while (position < file.size()) {
    // Bytes left over that don't start another FRAME line make the whole file invalid, as does a
    // last frame that is cut short.
    if (file.size() - position < 5 || std::memcmp(&file[position], "FRAME", 5)) return false;
    end = line_end(position);
    // The end of the line is tested first, so the subtraction can't wrap below zero. The line may
    // hold parameters after FRAME; they are skipped.
    if (end >= file.size() || file.size() - (end + 1) < frame_bytes) return false;
    offsets->push_back(end + 1);
    position = end + 1 + frame_bytes;
  }
  // A header with no frames behind it fails. On any false return the offsets may be partly filled,
  // and the caller must drop them.
  return !offsets->empty();
}

// The device's next frame from its source, into `frame`; false when it has none.
bool next_frame(device* d, platform_camera_frame* frame) {
  // The planes handed out lie in the device's own storage, so they hold only under the table's
  // lock and until the next change of the device; copy_next_frame makes the lasting copy. Each
  // successful call moves the source on by one frame.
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
      // The file loops: with three frames the index goes 0, 1, 2 and back to 0.
      d->next_frame = (d->next_frame + 1) % d->frame_offsets.size();
      break;
    case camera_headless_source::pattern: {
      // Diagonal luma ramps that move one pixel per frame over flat chroma.
      d->pattern.resize(luma + 2 * chroma);
      // The cast keeps the low 8 bits, so the ramp wraps at 256: row 2, column 3 at step 5 gives
      // 10, and a sum of 260 gives 4. The same picture comes back after 256 steps.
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
  // The I420 order: all luma, then the whole U plane, then the whole V plane, with no padding
  // between them.
  frame->u = planes + luma;
  frame->v = planes + luma + chroma;
  return true;
}

// Copies the device's next frame into `planes` and points `frame` at it; false without one.
bool copy_next_frame(device* d, std::vector<uint8_t>* planes, platform_camera_frame* frame) {
  if (!next_frame(d, frame)) return false;
  const size_t luma = static_cast<size_t>(frame->width) * frame->height;
  const size_t chroma = static_cast<size_t>(frame->width / 2) * (frame->height / 2);
  // One copy takes all three planes because both sources store them back to back. The frame's
  // pointers are then moved to the copy, so they stay usable after the table's lock is released,
  // for as long as the vector isn't changed.
  planes->assign(frame->y, frame->y + luma + 2 * chroma);
  frame->y = planes->data();
  frame->u = planes->data() + luma;
  frame->v = planes->data() + luma + chroma;
  return true;
}

// The I420 type of a device's own frames.
platform_media_type frame_type(const device& d, int32_t width, int32_t height) {
  // The interval is in 100 ns units: 30 frames a second gives 10,000,000 / 30 = 333333. A rate of
  // zero or less gives an interval of 0 instead of a division by zero. I420 takes 12 bits per
  // pixel.
  return platform_media_video_type(platform_media_subtype_i420, width, height,
                                   d.rate > 0 ? 10'000'000 / d.rate : 0, 12,
                                   fourcc('I', '4', '2', '0'));
}

// One sample's call-up, prepared under the table's lock and made without it.
struct delivery {
  // The grabber is copied, so that making the call doesn't need the camera record once the lock is
  // released.
  platform_camera_grabber grabber;
  void* context;
  bool changed;
  // Holds a type only when changed is true; deliver passes null otherwise.
  platform_media_type type;
};

// Under the table's lock: false when the camera does not run. A type that differs from the
// one the grabber holds is announced with the sample.
bool prepare_delivery(headless_camera* camera, const platform_media_type* type,
                      delivery* out) {
  if (!camera || !camera->running) return false;
  out->grabber = camera->grabber;
  out->context = camera->context;
  // A null type makes no statement about the format, so nothing is announced.
  out->changed = type && !same_type(*type, camera->announced);
  if (out->changed) {
    out->type = *type;
    // Noted before the sample is sent, so a change is announced once: after 640 x 480, two frames
    // of 320 x 240 carry the new type with the first and null with the second.
    camera->announced = *type;
  }
  return true;
}

// Must be called without the table's lock, so that the grabber's callback can call functions that
// take it. The type pointer leads into the call record and is good only during the callback.
void deliver(const delivery& call, const uint8_t* data, size_t length) {
  call.grabber.sample(call.context, data, length, call.changed ? &call.type : nullptr);
}

// Has to agree with the plane sizes in next_frame, odd sizes included: 5 x 3 gives 15 + 2 * (2 *
// 1) = 19.
size_t i420_bytes(int32_t width, int32_t height) {
  return static_cast<size_t>(width) * height + 2 * (static_cast<size_t>(width / 2) * (height / 2));
}

// The streaming thread of one open camera: a frame each interval until stopped. The camera
// record outlives it (close joins it first); its device may be removed meanwhile.
void stream(void* raw) {
  auto* camera = static_cast<headless_camera*>(raw);
  state& s = table();
  uint64_t next_ms;
  {
    platform_lock_guard guard(s.mutex);
    next_ms = camera->stream_origin_ms;
  }
  std::vector<uint8_t> planes;
  for (;;) {
    platform_camera_frame frame{};
    delivery call{};
    {
      platform_lock_guard guard(s.mutex);
      // Looked up on every round, because the device may have been removed or moved to another
      // index since the last one. A removed device, or one without a rate, ticks at 30 frames a
      // second.
      device* d = find_device(index_of(camera));
      const int32_t rate = d && d->rate > 0 ? d->rate : 30;
      // Due times add up from the origin and not from the present time, so a late frame doesn't
      // push back the ones after it; a thread that fell behind sends the frames it owes without
      // waiting. At 30 frames a second a step is 1000 / 30 = 33 ms.
      next_ms += static_cast<uint64_t>(1000 / rate);
      // The loop rechecks both conditions after each wake, since a broadcast may be meant for
      // another camera and a wake may come before the frame is due.
      while (!camera->stop && platform_clock_ms() < next_ms)
        static_cast<void>(s.streaming_wake.wait_until_ms(s.mutex, next_ms));
      if (camera->stop) return;
      // The wait gave up the lock, so the table may have changed and the pointer from before it
      // may be stale. It has to be looked up again before use.
      d = find_device(index_of(camera));
      // Without a device or a frame the thread doesn't end; it goes on to the next due time until
      // it is stopped.
      if (!d || !copy_next_frame(d, &planes, &frame)) continue;
      const platform_media_type type = frame_type(*d, frame.width, frame.height);
      // A camera that isn't running yet gets nothing, but the source has already moved on by this
      // frame.
      if (!prepare_delivery(camera, &type, &call)) continue;
    }
    deliver(call, planes.data(), i420_bytes(frame.width, frame.height));
  }
}

}  // namespace

namespace {

void headless_enumerate(platform_camera_device_fn callback, void* context) {
  // Handles are made under the lock, handed out without it.
  std::vector<platform_camera_device*> found;
  {
    platform_lock_guard guard(table().mutex);
    for (const device& d : table().devices)
      found.push_back(new platform_camera_device{&camera_headless_ops, d.name, "", d.id});
  }
  // The counter moves on as a handle is passed, so a handle whose callback returns 0 counts as
  // given and stays with the receiver. Only those never passed are deleted below.
  size_t given = 0;
  while (given < found.size())
    if (callback(context, found[given++]) == 0) break;
  for (; given < found.size(); ++given) delete found[given];
}

// Finds the device by id, so a handle taken before a removal gives ENODEV and never another device
// that moved into its place.
int32_t headless_bind(const platform_camera_device* handle, platform_camera_source** out) {
  platform_lock_guard guard(table().mutex);
  const device* d = find_by_id(handle->headless_id);
  if (!d) return platform_camera_errno_result(ENODEV);
  if (d->refuse) return platform_camera_errno_result(EBUSY);
  platform_camera_source* source = camera_source_new(&camera_headless_ops);
  source->headless_id = d->id;
  // Copied at the time of binding: camera_headless_set_has_controls changes what later sources
  // see, not this one.
  for (bool& present : source->control_present) present = d->has_controls;
  *out = source;
  return platform_camera_ok;
}

void headless_source_close(platform_camera_source*) {}

int32_t headless_list(platform_camera_source* source, std::vector<platform_media_type>* out) {
  platform_lock_guard guard(table().mutex);
  const device* d = find_by_id(source->headless_id);
  if (!d) return platform_camera_errno_result(ENODEV);
  *out = d->capabilities;
  return platform_camera_ok;
}

int32_t headless_current(platform_camera_source* source, platform_media_type* out) {
  platform_lock_guard guard(table().mutex);
  const device* d = find_by_id(source->headless_id);
  if (!d) return platform_camera_errno_result(ENODEV);
  // Not an error for connecting: proposals() then starts with the capability list.
  if (!d->has_current) return platform_camera_not_found;
  *out = d->current;
  return platform_camera_ok;
}

int32_t headless_get_control(platform_camera_source* source, platform_camera_control which,
                             int32_t* value) {
  platform_lock_guard guard(table().mutex);
  const device* d = find_by_id(source->headless_id);
  if (!d) return platform_camera_errno_result(ENODEV);
  *value = d->controls[static_cast<int>(which)];
  return platform_camera_ok;
}

int32_t headless_set_control(platform_camera_source* source, platform_camera_control which,
                             int32_t value) {
  platform_lock_guard guard(table().mutex);
  device* d = find_by_id(source->headless_id);
  if (!d) return platform_camera_errno_result(ENODEV);
  // Any value is accepted, with no range check. It is stored with the device, so it outlasts the
  // source that set it.
  d->controls[static_cast<int>(which)] = value;
  return platform_camera_ok;
}

platform_camera* headless_camera_new(platform_camera_source* source) {
  platform_lock_guard guard(table().mutex);
  device* d = find_by_id(source->headless_id);
  // Null makes the connect fail with EBUSY. The check of open is needed besides the source's own
  // connected flag, because two sources may be bound to the same device.
  if (!d || d->refuse || d->open) return nullptr;
  d->open = new headless_camera();
  return d->open;
}

// The headless device takes whatever type is proposed.
int32_t headless_apply_type(platform_camera* raw, const platform_media_type* proposed,
                            platform_media_type* answered) {
  platform_lock_guard guard(table().mutex);
  // Samples are compared with this type from the start, so if a YUY2 type was connected, the first
  // I420 frame announces the change.
  static_cast<headless_camera*>(raw)->announced = *proposed;
  *answered = *proposed;
  return platform_camera_ok;
}

void start_streaming_locked(headless_camera* camera);

int32_t headless_run(platform_camera* raw) {
  platform_lock_guard guard(table().mutex);
  auto* camera = static_cast<headless_camera*>(raw);
  // Stays set until the camera is closed; stopping the streaming thread doesn't clear it, so
  // stepped and pushed frames still arrive.
  camera->running = true;
  // A device that stands in for a real camera delivers without anyone stepping it.
  const device* d = find_device(index_of(camera));
  // The test of streaming keeps a repeated run from starting a second thread for the same camera.
  if (d && d->streams_by_itself && !camera->streaming) start_streaming_locked(camera);
  return platform_camera_ok;
}

// Stops and joins the camera's streaming thread, outside the table's lock (the thread takes
// it).
void stop_streaming(headless_camera* camera) {
  // Must not be called on the streaming thread, for example from the grabber's sample callback:
  // the join would wait for the thread it runs on.
  platform_thread* thread;
  {
    platform_lock_guard guard(table().mutex);
    // The pointer is taken out under the lock, so of two callers one gets the thread and joins it
    // and the other gets null.
    thread = camera->streaming;
    camera->streaming = nullptr;
    // Set under the same lock the thread holds between testing it and waiting, so the broadcast
    // can't fall into the gap between the two and be missed. The broadcast wakes all streaming
    // threads, and the others go back to waiting.
    camera->stop = true;
    table().streaming_wake.broadcast();
  }
  if (thread) platform_thread_join(thread);
}

void headless_camera_close(platform_camera* raw) {
  auto* camera = static_cast<headless_camera*>(raw);
  // The thread uses the camera record until it ends, so the join must come before the delete, and
  // before the table's lock is taken here, since the thread needs that lock to see the stop.
  stop_streaming(camera);
  platform_lock_guard guard(table().mutex);
  // No device is found if it was removed while the camera was open; the record is still deleted.
  if (device* d = find_device(index_of(camera))) d->open = nullptr;
  delete camera;
}

}  // namespace

// The entries are matched by position, so their order must follow the members of
// camera_backend_ops.
const camera_backend_ops camera_headless_ops = {
    headless_enumerate, headless_bind,        headless_source_close,
    headless_list,      headless_current,     headless_get_control,
    headless_set_control, headless_camera_new, headless_apply_type,
    headless_run,       headless_camera_close,
};

// Cameras still open keep their records and get no more frames; each must still be closed. Unlike
// adding and removing, this sends no hotplug event.
void camera_headless_reset() {
  platform_lock_guard guard(table().mutex);
  table().devices.clear();
}

// Returns the new device's index, or -1 when the table is full or the name is null. The index
// holds until a device before it is removed.
int camera_headless_add_device(const char* name, int32_t width, int32_t height, int32_t rate) {
  int index;
  {
    platform_lock_guard guard(table().mutex);
    std::vector<device>& devices = table().devices;
    if (devices.size() >= platform_camera_devices_max || !name) return -1;
    device d;
    d.name = name;
    d.id = table().next_id++;
    d.width = width;
    d.height = height;
    d.rate = rate;
    const int64_t interval = rate > 0 ? 10'000'000 / rate : 0;
    d.current = platform_media_video_type(platform_media_subtype_i420, width, height, interval,
                                          12, fourcc('I', '4', '2', '0'));
    d.has_current = true;
    // The device starts with its current format as its only capability, so a connect works without
    // further set-up if the grabber takes I420.
    d.capabilities.push_back(d.current);
    devices.push_back(std::move(d));
    index = static_cast<int>(devices.size()) - 1;
  }
  // A looped file named by the settings replaces the pushed frames of a new device.
  std::string path;
  // Runs after the block above has released the table's lock, which camera_headless_set_source
  // takes itself. If the file doesn't fit, a message is printed and the device stays in place with
  // pushed frames.
  if (platform_settings_text(platform_setting::camera_y4m, &path) && !path.empty() &&
      !camera_headless_set_source(index, camera_headless_source::y4m_file, path.c_str()))
    std::fprintf(stderr, "platform: TB_CAMERA_Y4M=\"%s\" holds no frames of %dx%d\n",
                 path.c_str(), width, height);
  // Sent without the table's lock, because a listener that reacts by listing the devices needs it.
  hotplug_simulate(platform_hotplug_class::video);
  return index;
}

// Devices behind the removed one move down by one, so after removing index 0 the former index 1 is
// 0. An index that doesn't exist sends no event.
void camera_headless_remove_device(int index) {
  {
    platform_lock_guard guard(table().mutex);
    device* d = find_device(index);
    if (!d) return;
    // An open camera keeps its handle; it simply gets no more frames.
    table().devices.erase(table().devices.begin() + index);
  }
  hotplug_simulate(platform_hotplug_class::video);
}

// Affects later binds and connects only; a camera that is already open goes on as before.
void camera_headless_set_refuse(int index, bool refuse) {
  platform_lock_guard guard(table().mutex);
  if (device* d = find_device(index)) d->refuse = refuse;
}

void camera_headless_set_capabilities(int index, const platform_media_type* types, int count) {
  platform_lock_guard guard(table().mutex);
  device* d = find_device(index);
  if (!d) return;
  // Null types or a count of zero or less gives an empty list. A source that has already read its
  // list keeps the old one, since capabilities() asks only once.
  d->capabilities.assign(types, types + (types && count > 0 ? count : 0));
}

// Null takes the current format away. Only the answer to current_format changes; the device's
// frames still follow its own width, height and rate.
void camera_headless_set_current_format(int index, const platform_media_type* type) {
  platform_lock_guard guard(table().mutex);
  device* d = find_device(index);
  if (!d) return;
  d->has_current = type != nullptr;
  if (type) d->current = *type;
}

void camera_headless_set_has_controls(int index, bool has_controls) {
  platform_lock_guard guard(table().mutex);
  if (device* d = find_device(index)) d->has_controls = has_controls;
}

// The file is read whole before the table's lock is taken, so slow reading holds nobody up.
// Everything is checked before the first field changes, so after a false return the device keeps
// its former source and position.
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
  // For a source other than a file both vectors are empty here, which frees the contents of a file
  // used before.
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
  delivery call{};
  {
    platform_lock_guard guard(table().mutex);
    device* d = find_device(index);
    // Running is tested before the copy, so a step on a camera that doesn't run uses up no frame
    // and the sequence starts with the first one.
    if (!d || !d->open || !d->open->running || !copy_next_frame(d, &planes, &frame)) return false;
    const platform_media_type type = frame_type(*d, frame.width, frame.height);
    if (!prepare_delivery(d->open, &type, &call)) return false;
  }
  deliver(call, planes.data(), i420_bytes(frame.width, frame.height));
  return true;
}

namespace {

// Under the table's lock.
void start_streaming_locked(headless_camera* camera) {
  // Clears what an earlier stop_streaming left set; otherwise the new thread would end at its
  // first look.
  camera->stop = false;
  camera->stream_origin_ms = platform_clock_ms();
  // The thread begins by taking the table's lock, which the caller holds, so it can't go on before
  // this pointer is stored. A failed start leaves null, which reads as not streaming.
  camera->streaming = platform_thread_start("camera_stream", stream, camera);
}

}  // namespace

bool camera_headless_start_streaming(int index) {
  platform_lock_guard guard(table().mutex);
  device* d = find_device(index);
  // One thread per camera at most. The camera needn't be running yet; until it is, the thread
  // drops its frames.
  if (!d || !d->open || d->open->streaming) return false;
  start_streaming_locked(d->open);
  return d->open->streaming != nullptr;
}

// Read when a camera is run, so it doesn't start or stop a thread for one that runs already.
void camera_headless_set_streams_by_itself(int index, bool on) {
  platform_lock_guard guard(table().mutex);
  if (device* d = find_device(index)) d->streams_by_itself = on;
}

// Reads just the header line, so a caller can add a device of the size that
// camera_headless_set_source demands. The outputs are written only on success.
bool camera_headless_y4m_size(const char* path, int32_t* width, int32_t* height) {
  FILE* in = path ? std::fopen(path, "rb") : nullptr;
  if (!in) return false;
  char line[256] = {};
  // At most 255 characters are read, so a tag further along the line isn't seen.
  const bool read = std::fgets(line, sizeof(line), in) != nullptr;
  std::fclose(in);
  if (!read || std::strncmp(line, "YUV4MPEG2 ", 10) != 0) return false;
  int32_t w = 0, h = 0;
  for (const char* at = std::strchr(line, ' '); at; at = std::strchr(at + 1, ' ')) {
    if (at[1] == 'W') w = std::atoi(at + 2);
    if (at[1] == 'H') h = std::atoi(at + 2);
  }
  if (w <= 0 || h <= 0) return false;
  *width = w;
  *height = h;
  return true;
}

// The camera is picked under the lock, but stop_streaming runs after it is released, since it
// takes the lock itself and waits for the thread. The camera must stay open until this returns.
void camera_headless_stop_streaming(int index) {
  headless_camera* camera;
  {
    platform_lock_guard guard(table().mutex);
    device* d = find_device(index);
    if (!d || !d->open) return;
    camera = d->open;
  }
  stop_streaming(camera);
}

bool camera_headless_push(int index, const platform_camera_frame* frame) {
  if (!frame || frame->width <= 0 || frame->height <= 0) return false;
  // Packed planes, as a device hands I420.
  std::vector<uint8_t> planes;
  planes.reserve(i420_bytes(frame->width, frame->height));
  const auto append = [&](const uint8_t* plane, int32_t stride, int32_t width, int32_t rows) {
    // Copies width bytes from each row and steps by the stride, which drops the padding: with a
    // width of 640 and a stride of 704, 64 bytes are skipped per row.
    for (int32_t row = 0; row < rows; ++row)
      planes.insert(planes.end(), plane + static_cast<ptrdiff_t>(row) * stride,
                    plane + static_cast<ptrdiff_t>(row) * stride + width);
  };
  append(frame->y, frame->stride, frame->width, frame->height);
  append(frame->u, frame->chroma_stride, frame->width / 2, frame->height / 2);
  append(frame->v, frame->chroma_stride, frame->width / 2, frame->height / 2);
  delivery call{};
  {
    platform_lock_guard guard(table().mutex);
    device* d = find_device(index);
    if (!d || !d->open) return false;
    // The type takes the frame's size and not the device's, so pushing a frame of another size
    // announces a format change to the grabber. The rate is still the device's.
    const platform_media_type type = frame_type(*d, frame->width, frame->height);
    if (!prepare_delivery(d->open, &type, &call)) return false;
  }
  deliver(call, planes.data(), planes.size());
  return true;
}

// Passes the bytes on as they are, without checking them against any type or size, which allows
// samples in other formats. A null changed means the type stays the same.
bool camera_headless_push_sample(int index, const uint8_t* data, size_t length,
                                 const platform_media_type* changed) {
  delivery call{};
  {
    platform_lock_guard guard(table().mutex);
    device* d = find_device(index);
    if (!d || !d->open || !prepare_delivery(d->open, changed, &call)) return false;
  }
  deliver(call, data, length);
  return true;
}

// True from connect until close, whether or not the camera was run.
bool camera_headless_is_open(int index) {
  platform_lock_guard guard(table().mutex);
  const device* d = find_device(index);
  return d && d->open;
}
