// devices/dshow_camera.cpp: the capture module over the platform capture layer.
#include "devices/dshow_camera.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/engine/os.h"
#include "media/engine/vs_log.h"
#include "media/engine/vs_mem.h"
#include "media/engine/vs_surface.h"
#include "platform/camera.h"
#include "platform/hotplug.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "video/vutil/surface.h"

// Keeps the newest picture of a capture device until it is asked for, lists and binds devices, and
// moves pan, tilt and zoom. The platform calls on_frame, which puts a copy into `latest`, and
// camera_take_frame empties that slot, both under `cammut`. Device walks go through
// camera_enum_category, whose callbacks return 0 to end the walk. Hot-plug stands apart from the
// camera objects: one process-wide notifier holds the callbacks, its thread waits for platform
// notifications, and hotplug_dispatch calls the records whose slot matches the class.
struct camera_object {
  platform_camera* capture;
  os_mutex* cammut;  // guards `latest`
  surface* latest;   // the newest frame, not yet taken
  int32_t mode;
  camera_filter* capture_filter;  // one reference
  camera_control* control;        // one reference; null when the device has no controls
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
  // Copying before the lock is taken keeps camera_take_frame waiting no longer than a pointer
  // swap. If no surface can be made, the frame is dropped and the one already waiting stays.
  surface* copy = vs_surface_create_default(frame->width, frame->height);
  if (!copy) return;
  copy_plane(copy->y, copy->stride, frame->y, frame->stride, frame->width, frame->height);
  // The chroma planes have half the width and height, rounded down: a 640x480 frame copies 320x240
  // bytes for each.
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

}  // namespace

// The reference gained by binding passes to `capture_filter` on success and is released here on
// failure. The two sizes are not read: each surface takes its size from the frame delivered.
camera_object* camera_open_device(int32_t, int32_t, int32_t mode, camera_moniker* device) {
  camera_filter* filter = nullptr;
  if (device)
    static_cast<void>(camera_bind_device(device, &filter));
  else
    camera_find_first_device(&filter);
  if (!filter) return nullptr;
  // Everything but `capture` is filled in before the platform is opened, because on_frame gets
  // this pointer and uses its mutex and slot.
  auto* camera =
      new camera_object{nullptr, os_mutex_create("cammut"), nullptr, mode, filter, nullptr};
  if (camera->cammut) camera->capture = platform_camera_open(filter, on_frame, camera);
  if (!camera->capture) {
    if (camera->cammut) os_mutex_destroy(camera->cammut);
    platform_camera_source_release(filter);
    delete camera;
    return nullptr;
  }
  // The control is the same object as the filter under a second reference, so camera_close
  // releases the two fields separately.
  if (platform_camera_source_has_controls(filter)) {
    platform_camera_source_add_ref(filter);
    camera->control = filter;
  }
  return camera;
}

camera_object* camera_open(int32_t width, int32_t height, int32_t mode) {
  return camera_open_device(width, height, mode, nullptr);
}

// The capture is closed first, since on_frame uses the mutex and slot that are freed further down.
void camera_close(camera_object* camera) {
  if (!camera) return;
  platform_camera_close(camera->capture);
  platform_camera_source_release(camera->control);
  platform_camera_source_release(camera->capture_filter);
  if (camera->latest) vs_free(camera->latest);
  os_mutex_destroy(camera->cammut);
  delete camera;
}

// Emptying the slot under the lock hands ownership to the caller, so a frame is given out once. If
// A and then B arrive between two calls, B is returned and on_frame has freed A.
surface* camera_take_frame(camera_object* camera) {
  if (!camera) return nullptr;
  os_mutex_lock(camera->cammut);
  surface* frame = camera->latest;
  camera->latest = nullptr;
  os_mutex_unlock(camera->cammut);
  return frame;
}

// --- Devices ---

namespace {

// Console lines of the controls and the notifier: straight to standard output.
template <typename... Args>
void console_line(const char* format, Args... arguments) {
  std::printf(format, arguments...);
  std::fflush(stdout);
}

struct enumerate_walk {
  camera_enumerate_fn callback;
  void* user;
};

// The cell gets a device copy of its own, because give_moniker releases the walk's device as soon
// as this returns. The receiver must pass the cell to com_release_and_free, whose os_aligned_free
// matches this allocation. A failed allocation ends the walk.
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
  platform_camera_device_release(device);
  return more;
}

}  // namespace

// COM needs no initialisation here: the device layer has no apartments.
void camera_enumerate_devices(camera_enumerate_fn callback, void* user) {
  if (!callback) return;
  enumerate_walk walk{callback, user};
  camera_enum_category(make_cell, &walk);
}

void camera_enum_category(camera_moniker_fn callback, void* user) {
  if (!callback) return;
  // The walk lives on this stack frame, so the callbacks have to run before the platform's
  // enumeration returns.
  category_walk walk{callback, user};
  platform_camera_enumerate(give_moniker, &walk);
}

int32_t camera_read_friendly_name(camera_moniker* moniker, char* buffer, size_t size) {
  return platform_camera_device_name(moniker, buffer, size);
}

int camera_get_device_name(camera_cell cell, char* buffer, size_t size) {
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

// Returns 0 to stop once a filter is bound and 1 to try the next device. If the first device has
// no readable name and the second fails to bind, the third gets its turn.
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

// The device is bound just for this query and released again on the way out. The three outputs are
// written only when the result is 1.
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
    if (!(type.format_type == platform_media_format_video_info)) continue;
    int32_t w = 0, h = 0;
    int64_t interval = 0;
    if (!platform_media_video_fields(type, &w, &h, &interval) || interval <= 0) continue;
    // The sign must go before the product is formed: a negative height cast to unsigned would be a
    // huge factor.
    h = rows_of(h);
    // Intervals count 100 ns units, ten million to the second: 333,333 gives 30 frames a second.
    // The division truncates, so an interval above ten million gives a rate and product of 0 and
    // is not kept.
    const auto frame_rate = static_cast<int32_t>(10'000'000 / interval);
    const uint32_t product =
        static_cast<uint32_t>(w) * static_cast<uint32_t>(h) * static_cast<uint32_t>(frame_rate);
    // Strictly greater, so listing order settles ties: 640x480 at 30 and 1280x720 at 10 both make
    // 9,216,000, and the one listed first stays.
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
    // Reached when no capability had a product above zero. The device's current format serves
    // instead, with rate 0 if its interval is not positive.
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

// Undoes make_cell. The caller's pointer to the cell dangles afterwards and must not be used
// again.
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
// A property without a row here is refused in both directions: camera_set_control prints
// platform_camera_invalid_argument and camera_get_control returns 0. A new control needs its row
// first.
constexpr control_row control_rows[] = {
    {camera_control_pan, platform_camera_control::pan},
    {camera_control_tilt, platform_camera_control::tilt},
    {camera_control_zoom, platform_camera_control::zoom},
};

const control_row* find_control(int32_t property) {
  for (const control_row& row : control_rows)
    if (row.property == property) return &row;
  return nullptr;
}

// The camera's control with a reference of the call's own, or null.
camera_control* take_control(camera_object* camera) {
  if (!camera || !camera->control) return nullptr;
  platform_camera_source_add_ref(camera->control);
  return camera->control;
}

void set_on_camera(camera_object* camera, int32_t property, int32_t value) {
  camera_control* control = take_control(camera);
  if (!control) return;
  camera_set_control(control, property, value);
  platform_camera_source_release(control);
}

// The result 0 covers a null camera, a device without controls, a failed read and a true value of
// 0 alike.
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
// Indexed by slot: 0 and 1 are video, 2 and 3 audio. Slots share classes, so matching goes by
// class id.
const platform_guid hotplug_class_table[hotplug_slot_count] = {
    hotplug_category_video, hotplug_category_video, hotplug_category_audio,
    hotplug_category_audio};

namespace {

struct notifier {
  platform_mutex records_mutex;  // held only to read one record or append one
  std::vector<hotplug_callback> records;

  platform_mutex mutex;  // the rest
  platform_condition changed;
  bool started = false;  // once set, the notifier never starts again (until a test reset)
  bool watching = false;  // the thread registered its notifications (or gave up)
  bool stop_requested = false;
  platform_thread* thread = nullptr;
  // Set only from the end of registration to the end of the wait loop; hotplug_stop uses it to end
  // that wait.
  platform_hotplug* watcher = nullptr;
};

// Never destroyed: the notifier's thread may still run while the process exits.
notifier& state() {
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
      // Stays negative when no row knows the slot's class, which then counts as a failed
      // registration. Since slots share classes, a class is watched once per slot.
      int32_t result = -1;
      for (const class_row& row : class_rows)
        if (*row.guid == hotplug_class_table[slot])
          result = platform_hotplug_watch(watcher, row.device_class);
      registered[slot] = result >= 0;
      if (!registered[slot]) console_line("RegisterDeviceNotification failed\n");
    }
    // Reading the stop flag and publishing the watcher under one lock leaves no gap: a stop either
    // came earlier and `run` is false, or comes later and finds a watcher to quit.
    platform_lock_guard guard(n.mutex);
    run = !n.stop_requested;
    if (run) n.watcher = watcher;
  }
  {
    // Done after a failed open as well, or hotplug_start would go on waiting for a thread that
    // watches nothing.
    platform_lock_guard guard(n.mutex);
    n.watching = true;
    n.changed.broadcast();
  }
  if (opened < 0) return;
  while (run && platform_hotplug_wait(watcher, hotplug_wnd_proc, nullptr) > 0) {
  }
  {
    // Withdrawn before the close below, so that hotplug_stop, which quits the watcher under this
    // mutex, cannot reach a closed one.
    platform_lock_guard guard(n.mutex);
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

void hotplug_start() {
  notifier& n = state();
  platform_lock_guard guard(n.mutex);
  // After hotplug_stop `started` is still set and `thread` is null, so a later call neither starts
  // a thread nor waits. The same holds after a failed thread start.
  if (!n.started) {
    n.started = true;
    n.thread = platform_thread_start("hotplug", hotplug_thread, nullptr);
    if (!n.thread) console_line("dshow_camera: could not start the hot-plug thread\n");
  }
  // Registrations return watching: a device made right after one is seen.
  while (n.thread && !n.watching) n.changed.wait(n.mutex);
}

void camera_register_hotplug(hotplug_fn callback, void* user) {
  // Slot 0 is of the video class, so these callbacks hear of video devices only.
  hotplug_register_callback(callback, user, 0);
}

// A slot outside the table is stored but skipped by hotplug_dispatch. Single records are not
// removed, so `user` must stay valid as long as notifications can come.
void hotplug_register_callback(hotplug_fn callback, void* user, int32_t slot) {
  hotplug_start();
  notifier& n = state();
  platform_lock_guard guard(n.records_mutex);
  n.records.push_back({callback, slot, user});
}

// Callbacks run on the calling thread in registration order with no lock held. A callback may
// therefore register another, which needs records_mutex itself. Each record is copied out because
// an append can move the vector's storage.
void hotplug_dispatch(const platform_guid& class_guid) {
  notifier& n = state();
  // The length is read again after every call-up: a call-up may register more.
  for (size_t i = 0;; ++i) {
    hotplug_callback record;
    {
      platform_lock_guard guard(n.records_mutex);
      if (i >= n.records.size()) return;
      record = n.records[i];
    }
    if (record.slot < 0 || record.slot >= hotplug_slot_count || !record.callback) continue;
    if (hotplug_class_table[record.slot] == class_guid) record.callback(record.user);
  }
}

// The join comes after the lock is released, because the thread takes the same mutex again before
// it ends. Taking `thread` out under the lock means a second call finds nothing to join. It must
// not run on the notifier's own thread.
void hotplug_stop() {
  notifier& n = state();
  platform_thread* thread;
  {
    platform_lock_guard guard(n.mutex);
    n.stop_requested = true;
    if (n.watcher) platform_hotplug_quit(n.watcher);
    thread = n.thread;
    n.thread = nullptr;
  }
  if (thread) platform_thread_join(thread);
}

void hotplug_reset_for_tests() {
  // The old thread must have ended before the flags are cleared, or it could miss the stop request
  // or set `watching` too late.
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
