// video/display_layer/display_layer.cpp: the display window layer.
#include "video/display_layer/display_layer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "devices/canvas.h"
#include "devices/display_vidsurf.h"
#include "devices/display_stretch.h"
#include "media/base/os.h"
#include "media/base/vs_log.h"
#include "platform/settings.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "video/vutil/surface.h"

// Runs a display window on its own thread and paints the newest picture into child windows laid
// over the monitors. The application's thread stores a copy of a picture or canvas in the record
// and posts a paint to the main window; that window redraws its device windows, whose paints call
// a driver under the record's mutex. Size, move and display-change messages lay the device windows
// out again or rebuild them. Clicks on a device window go through the main window to the mouse
// callback. Painted pictures can also reach a Y4M file through a queue and a writer thread.
struct display_device_entry {
  display_driver_ops* driver;
  platform_window* window;
  int32_t number;
  platform_rect monitor;  // screen coordinates
  platform_rect visible;  // main-window coordinates
  display_record* display;
};

// Built by placement new in display_layer_open and taken apart by release_record, which runs the
// destructor by hand, since the members include mutexes and atomics. The pictures, the two event
// flags and the callbacks each have their own lock. The device table has none: it is built, laid
// out and destroyed on the window thread.
struct display_record {
  os_mutex* mutex;         // "Win32 Display": the two picture fields
  // Both are copies the record owns. Once the display is open exactly one of them is set, because
  // storing one kind clears the other in the same locked step.
  canvas* current_canvas;
  surface* current_picture;
  int32_t width, height;   // the client size (0 x 0 once minimised)
  // Taken from the low bit of the width given to display_layer_open.
  uint8_t full_screen;
  platform_window* main_window;
  platform_window* parent;
  platform_thread* thread;
  // The creation event and the thread's end, whichever comes first.
  std::mutex event_mutex;
  std::condition_variable event_changed;
  // `created` means the window and its device table are ready. `thread_ended` alone tells the
  // opener that creation failed.
  bool created, thread_ended;
  // Set when a paint is posted and cleared when the window thread carries it out.
  std::atomic<int32_t> paint_pending;
  // The call-ups, set from the application's thread and read on the window thread.
  std::mutex callup_mutex;
  void* mouse_user;
  display_mouse_fn mouse;
  void* key_user;
  display_key_fn key;
  char title[256];
  std::atomic<uint32_t> last_paint_ms;
  // Width over height times 256, so 4:3 is 341; 0 leaves the shape free.
  int32_t aspect;
  int32_t device_count;
  // Null until the enumeration has run, which the size and move messages test, as they can arrive
  // while the main window is still being created.
  display_device_entry* devices;
};

struct display_layer {
  display_record* record;
};

namespace {

constexpr int32_t log_id = 0;
constexpr const char* main_class_name = "Norvex video window";
constexpr const char* device_class_name = "Norvex video device window";
// The thread's request for the system and the screen to stay awake, as reported.
constexpr uint32_t execution_state_flags = 0x80000003u;
// The deferred paint's timer, and the private message of a move from another thread.
constexpr uint32_t deferred_paint_timer = 1;
constexpr uint32_t move_message = platform_wm_user + 1;

intptr_t display_layer_wnd_proc(platform_window* window, uint32_t message, uintptr_t wparam,
                                intptr_t lparam);
intptr_t display_layer_device_wnd_proc(platform_window* window, uint32_t message,
                                       uintptr_t wparam, intptr_t lparam);

const platform_window_class main_class{main_class_name, display_layer_wnd_proc,
                                       platform_class_double_clicks};
// A child is made hidden and shown by its first move: until its owner places it, it would
// stand at the parent's top-left corner over whatever the parent shows and takes clicks for
// there.
const platform_window_class child_class{main_class_name, display_layer_wnd_proc,
                                        platform_class_double_clicks | platform_class_hidden};
const platform_window_class device_class{device_class_name, display_layer_device_wnd_proc,
                                         platform_class_double_clicks};

// --- Headless test support: what device paints hand their drivers ---

// The record of what was painted stays the same size however long the call: a count, the
// last picture, and a watcher a test may install to see each one.
struct Headless {
  // Guards all the fields below, which the window thread writes and other threads read.
  std::mutex mutex;
  // The display opened last, borrowed and not owned; closing that display clears it.
  display_record* current = nullptr;
  display_headless_info info{};
  display_headless_painted_record painted{};
  display_headless_watcher watcher = nullptr;
  void* watcher_context = nullptr;
};
Headless& headless() {
  static Headless h;
  return h;
}

std::string settings_file() {
  std::string path;
  (void)platform_settings_text(platform_setting::display_y4m, &path);
  return path;
}

// Copies the three planes row by row without their stride padding, the layout a Y4M frame needs. A
// picture of 352 x 288 gives 101376 + 2 * 25344 = 152064 bytes.
std::vector<uint8_t> pack(const surface* picture) {
  const int width = picture->width, height = picture->height;
  std::vector<uint8_t> bytes;
  bytes.reserve(size_t(width) * size_t(height) * 3 / 2);
  const auto add = [&](const uint8_t* plane, int stride, int w, int h) {
    for (int row = 0; row < h; ++row) {
      const uint8_t* line = plane + ptrdiff_t{row} * stride;
      bytes.insert(bytes.end(), line, line + w);
    }
  };
  add(picture->y, picture->stride, width, height);
  add(picture->u, picture->chroma_stride, width / 2, height / 2);
  add(picture->v, picture->chroma_stride, width / 2, height / 2);
  return bytes;
}

// --- Headless picture file ---
//
// Paints run on the window thread holding the display's mutex, which the video engine takes
// for every show, so a paint only queues its packed picture (or drops it when the queue is
// full); a writer thread does the file I/O. A Y4M header carries one size, so each size
// change starts the next file. The writer's mutex is innermost.

struct QueuedPicture {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> bytes;
};

struct PictureFile {
  std::mutex mutex;
  std::condition_variable changed;
  std::string path;  // the first file; empty: no file
  bool path_read = false;
  size_t capacity = display_file_queue_pictures;  // the ring's size, fixed while a writer runs
  std::vector<QueuedPicture> ring;
  // The queued pictures are the `count` entries from `head` on, wrapping at the ring's end.
  size_t head = 0, count = 0;
  platform_thread* thread = nullptr;
  // `stopping` lasts from the close request until the writer has been joined, and no picture is
  // accepted meanwhile. `held` keeps the writer from taking pictures, so that the queue can be
  // seen to fill.
  bool stopping = false, held = false;
  uint32_t written = 0, dropped = 0;  // since the writer started
  // The writer thread's own (and the closer's once it has joined the thread).
  FILE* out = nullptr;
  int32_t index = -1;  // the file being written; -1 before the first picture
  int32_t width = 0, height = 0;
};
// Never destroyed: a writer still running at exit must not find its mutex gone.
PictureFile& picture_file() {
  static auto* file = new PictureFile;
  return *file;
}

// Runs without the file mutex: `out`, `index` and the size belong to the writer while it runs.
void picture_file_write(PictureFile& file, const QueuedPicture& picture) {
  if (file.index < 0 || picture.width != file.width || picture.height != file.height) {
    if (file.out != nullptr) std::fclose(file.out);
    ++file.index;
    file.width = picture.width;
    file.height = picture.height;
    file.out = std::fopen(display_headless_file_name(file.path, file.index).c_str(), "wb");
    if (file.out != nullptr)
      std::fprintf(file.out, "YUV4MPEG2 W%d H%d F30000:1001 Ip A1:1 C420jpeg\n", picture.width,
                   picture.height);
  } else if (file.out == nullptr) {
    // A writer started again after a display closed continues the file it left.
    file.out = std::fopen(display_headless_file_name(file.path, file.index).c_str(), "ab");
  }
  if (file.out == nullptr) return;
  // Each Y4M frame is this marker line followed by the raw planes; the size stands in the file's
  // header alone.
  std::fputs("FRAME\n", file.out);
  std::fwrite(picture.bytes.data(), 1, picture.bytes.size(), file.out);
}

void picture_file_thread(void* argument) {
  PictureFile& file = *static_cast<PictureFile*>(argument);
  std::unique_lock lock(file.mutex);
  for (;;) {
    // A held writer still drains its queue when told to stop.
    file.changed.wait(lock, [&] { return file.stopping || (file.count > 0 && !file.held); });
    // The wait lets an empty queue through only when the writer is stopping, so this is the one
    // way out and nothing queued is left behind.
    if (file.count == 0) return;
    // The picture is moved out and its slot given back before the write, so a paint can fill the
    // slot while the disk is busy.
    QueuedPicture picture = std::move(file.ring[file.head]);
    file.head = (file.head + 1) % file.capacity;
    const size_t remaining = --file.count;
    lock.unlock();
    picture_file_write(file, picture);
    // A reader of the file between bursts sees whole pictures.
    if (remaining == 0 && file.out != nullptr) std::fflush(file.out);
    lock.lock();
    ++file.written;
  }
}

// Called with the display's mutex held: no file I/O, no log line.
void picture_file_queue(int32_t width, int32_t height, const std::vector<uint8_t>& bytes) {
  PictureFile& file = picture_file();
  std::lock_guard lock(file.mutex);
  if (!file.path_read) {
    file.path = settings_file();
    file.path_read = true;
  }
  if (file.path.empty()) return;
  // The writer starts with the first picture after opening or closing. The ring is sized here
  // because no thread is using it, which is what lets picture_file_restart change the capacity.
  if (file.thread == nullptr && !file.stopping) {
    file.ring.assign(file.capacity, QueuedPicture{});
    file.head = file.count = 0;
    file.written = file.dropped = 0;
    file.thread = platform_thread_start("display_win32 file", picture_file_thread, &file);
  }
  // A picture is dropped rather than waited for: the caller holds the display's mutex, and waiting
  // here would hold up every show.
  if (file.thread == nullptr || file.stopping || file.count == file.capacity) {
    ++file.dropped;
    return;
  }
  // The first free slot behind the queued ones: with a capacity of 4, a head of 3 and 2 pictures
  // queued, it is slot 1.
  QueuedPicture& slot = file.ring[(file.head + file.count) % file.capacity];
  slot.width = width;
  slot.height = height;
  slot.bytes = bytes;
  ++file.count;
  file.changed.notify_all();
}

// Drains the queue into the file, ends the writer and closes the file; the file's place is
// kept, so that a later paint of the same size continues it. Takes no display lock.
void picture_file_close() {
  PictureFile& file = picture_file();
  platform_thread* thread;
  {
    std::lock_guard lock(file.mutex);
    thread = file.thread;
    if (thread == nullptr) return;
    // Set under the lock, so that no paint can queue another picture or start a second writer
    // between here and the join.
    file.stopping = true;
    file.changed.notify_all();
  }
  // Joined with the mutex free, because the writer needs it to drain the queue and leave.
  platform_thread_join(thread);
  uint32_t written, dropped;
  int32_t index;
  std::string path;
  {
    std::lock_guard lock(file.mutex);
    if (file.out != nullptr) std::fclose(file.out);
    file.out = nullptr;
    file.thread = nullptr;
    file.stopping = false;
    // The figures are copied out so that the log line is written without the lock.
    written = file.written;
    dropped = file.dropped;
    index = file.index;
    path = file.path;
  }
  vs_log(log_id, 1,
         "display_win32 picture file %s closed: %u pictures written, %u dropped (queue full)",
         display_headless_file_name(path, std::max(index, 0)).c_str(), written, dropped);
}

// Closes the file and starts afresh with `path` (empty: no file) and a queue of `capacity`.
void picture_file_restart(const std::string& path, size_t capacity) {
  picture_file_close();
  PictureFile& file = picture_file();
  std::lock_guard lock(file.mutex);
  file.path = path;
  file.path_read = true;
  // The ring index is taken modulo the capacity, so it must not be 0.
  file.capacity = std::max<size_t>(capacity, 1);
  // Makes the next picture open the first file anew, overwriting it, where a plain close would let
  // it be continued.
  file.index = -1;
  file.width = file.height = 0;
}

// Whether pictures go to a file (the setting, or a test's path).
bool picture_file_wanted() {
  PictureFile& file = picture_file();
  std::lock_guard lock(file.mutex);
  if (!file.path_read) {
    file.path = settings_file();
    file.path_read = true;
  }
  return !file.path.empty();
}

// Called with the display's mutex held, on the window thread, for each device paint. The
// picture file is written on every backend (a windowed run counts its pictures as a headless
// one does); the painted record and the watcher are the headless backend's alone.
void record_painted(const surface* picture) {
  // A paint of a canvas comes here with no picture, so canvases reach neither the file nor the
  // record.
  if (picture == nullptr) return;
  bool headless_backend = platform_window_backend() == platform_backend::headless;
  // Spares a windowed run the cost of packing each picture when no file is asked for.
  if (!headless_backend && !picture_file_wanted()) return;
  std::vector<uint8_t> bytes = pack(picture);
  // Must come before the swap below, which takes the bytes away.
  picture_file_queue(picture->width, picture->height, bytes);
  if (!headless_backend) return;
  Headless& h = headless();
  std::lock_guard lock(h.mutex);
  // Under the record's lock (innermost but for the watcher's own), so that a test removing
  // its watcher waits for a call in progress before the watcher goes.
  if (h.watcher != nullptr) h.watcher(h.watcher_context, picture->width, picture->height, bytes);
  ++h.painted.count;
  h.painted.width = picture->width;
  h.painted.height = picture->height;
  h.painted.last.swap(bytes);  // the previous last picture goes with `bytes`
}

// --- Geometry ---

platform_rect intersect(platform_rect a, platform_rect b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}
bool rect_empty(platform_rect r) { return r.right <= r.left || r.bottom <= r.top; }
bool rect_equal(platform_rect a, platform_rect b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Falls back to the desktop size of the settings, placed at the origin, when no monitor is
// reported.
platform_rect desktop_rectangle() {
  platform_monitor monitor{};
  if (platform_monitors(&monitor, 1) == 1) return monitor.rectangle;
  int32_t width = 0, height = 0;
  platform_settings_desktop(&width, &height);
  return {0, 0, width, height};
}

// The main window's client rectangle in screen coordinates, meeting the monitor, in
// main-window coordinates.
platform_rect display_layer_visible_rect(display_record* record, const display_device_entry& entry) {
  platform_rect client = platform_window_client_rectangle(record->main_window);
  platform_point corners[2] = {{client.left, client.top}, {client.right, client.bottom}};
  platform_window_map_points(record->main_window, nullptr, corners, 2);
  // A client area from (1800,100) to (2200,400) on a monitor of 1920 x 1080 is cut to
  // (1800,100)-(1920,400), which is (0,0)-(120,300) in the window's own coordinates.
  platform_rect on_screen = intersect({corners[0].x, corners[0].y, corners[1].x, corners[1].y},
                                      entry.monitor);
  if (rect_empty(on_screen)) return {0, 0, 0, 0};
  platform_point back[2] = {{on_screen.left, on_screen.top}, {on_screen.right, on_screen.bottom}};
  platform_window_map_points(nullptr, record->main_window, back, 2);
  return {back[0].x, back[0].y, back[1].x, back[1].y};
}

// Asks each device window to redraw, then notes the time and clears the pending mark, so that the
// next show can post a paint of its own.
void display_layer_invalidate_all(display_record* record) {
  for (int32_t i = 0; i < record->device_count; ++i)
    if (record->devices[i].window != nullptr) platform_window_redraw(record->devices[i].window);
  record->last_paint_ms.store(os_time_ms());
  record->paint_pending.exchange(0);
}

void display_layer_layout_devices(display_record* record) {
  for (int32_t i = 0; i < record->device_count; ++i) {
    display_device_entry& entry = record->devices[i];
    if (entry.window == nullptr) continue;
    platform_rect visible = display_layer_visible_rect(record, entry);
    // The rectangle is relative to the main window, so moving that window about within one monitor
    // changes nothing here and the device window stays put.
    if (rect_equal(visible, entry.visible)) continue;
    // Stored even when empty, so that the window's return to this monitor counts as a change and
    // places the device window again.
    entry.visible = visible;
    // A monitor the window does not reach keeps its device window where it was.
    if (rect_empty(visible)) continue;
    (void)platform_window_move(entry.window, visible);
    // The driver is told after its window has moved, so that it finds the new position.
    if (entry.driver != nullptr) entry.driver->moved(entry.driver);
  }
  display_layer_invalidate_all(record);
}

// --- Devices ---

struct EnumContext {
  display_record* display;
  bool force_stretch;
  int32_t next;
  const platform_display_device* devices;
  int32_t device_total;
};

// Monitors and devices come from two separate lists and are matched by name; a monitor without a
// match counts as no mirror.
bool display_layer_monitor_is_mirror(const EnumContext& context, const platform_monitor& monitor) {
  for (int32_t i = 0; i < context.device_total; ++i)
    if (std::strcmp(context.devices[i].name, monitor.device_name) == 0)
      return context.devices[i].mirroring;
  return false;
}

void display_layer_monitor_cb(EnumContext* context, const platform_monitor& monitor) {
  display_record* record = context->display;
  int32_t number = context->next;
  if (number >= record->device_count) {
    // The table holds one entry per attached device; a monitor beyond them has no driver.
    vs_log(log_id, 1, "display_win32 Monitor %i has no device entry (%i devices)", number,
           record->device_count);
    ++context->next;
    return;
  }
  ++context->next;
  display_device_entry& entry = record->devices[number];
  // Filled before the window is created, because creation already sends messages to the device
  // procedure, which reads the entry. The entry's address is also kept as the window's user data,
  // so the table must not be moved while its windows exist.
  entry = display_device_entry{nullptr, nullptr, number, monitor.rectangle, {0, 0, 0, 0}, record};
  // A mirroring monitor keeps its entry, with neither window nor driver, so the numbering still
  // follows the monitors. Code that walks the table has to expect null in both.
  if (display_layer_monitor_is_mirror(*context, monitor)) return;
  char name[32];
  std::snprintf(name, sizeof name, "Video device %d", static_cast<int>(number));
  const platform_rect& m = monitor.rectangle;
  // This place is provisional. The entry's visible rectangle starts out empty, so the first layout
  // moves the window wherever the main window can be seen.
  entry.window = platform_window_create_with(
      &device_class, platform_window_kind::child, record->main_window,
      {m.left, m.top, m.left + std::max(record->width, 1), m.top + std::max(record->height, 1)},
      name, &entry);
  vs_log(log_id, 0, "display_win32 Device %i: (%i,%i) to (%i,%i)", number, m.left, m.top, m.right,
         m.bottom);
  if (entry.window == nullptr) return;
  // The full-screen flag is or-ed into the low bit of the width, the form in which
  // display_layer_open takes it too.
  int32_t width_bits = record->width | record->full_screen;
  if (!context->force_stretch) {
    display_vidsurf* vidsurf = display_vidsurf_create(width_bits, record->height, name, record->aspect,
                                                &entry.window, m.left, m.top, m.right, m.bottom);
    if (vidsurf != nullptr) {
      entry.driver = &vidsurf->ops;
      vs_log(log_id, 0, "display_win32 Using DirectDraw");
    }
  }
  // The second choice, used when the first driver could not be made or was ruled out. If this
  // fails as well, the window stays without a driver and its paints draw nothing.
  if (entry.driver == nullptr) {
    display_stretch* stretch = display_stretch_create(width_bits, record->height, name, &entry.window);
    if (stretch != nullptr) {
      entry.driver = &stretch->ops;
      vs_log(log_id, 0, "display_win32 Using GDI (bad)");
    }
  }
}

void display_layer_enum_devices(display_record* record) {
  vs_log(log_id, 0, "display_win32 Enumerating display devices");
  // Zero until the table exists, so after a failed allocation the loops over the devices have
  // nothing to visit.
  record->device_count = 0;
  platform_display_device devices[platform_display_capacity];
  int32_t total = platform_display_devices(devices, platform_display_capacity);
  int32_t attached = 0;
  bool mirror_attached = false;
  for (int32_t i = 0; i < total; ++i) {
    vs_log(log_id, 0, "display_win32 Device %i %s", i + 1, devices[i].name);
    if (!devices[i].attached) continue;
    ++attached;
    // One attached mirroring device is enough to rule the first driver out for all monitors,
    // through force_stretch below.
    mirror_attached = mirror_attached || devices[i].mirroring;
  }
  record->devices = static_cast<display_device_entry*>(
      os_aligned_malloc(sizeof(display_device_entry) * size_t(std::max(attached, 1))));
  if (record->devices == nullptr) {
    vs_log(log_id, 1, "display_win32 Failed to allocate the device table");
    return;
  }
  // Entries that no monitor fills stay zero, and their null windows are skipped by the layout.
  std::memset(record->devices, 0, sizeof(display_device_entry) * size_t(std::max(attached, 1)));
  // Set before the monitors are visited, because display_layer_monitor_cb checks its index against
  // it.
  record->device_count = attached;
  EnumContext context{record, mirror_attached, 0, devices, total};
  platform_monitor monitors[platform_display_capacity];
  int32_t monitor_count = platform_monitors(monitors, platform_display_capacity);
  for (int32_t i = 0; i < monitor_count; ++i) display_layer_monitor_cb(&context, monitors[i]);
  vs_log(log_id, 0, "display_win32 Finished enumerating display devices");
}

void display_layer_destroy_devices(display_record* record) {
  for (int32_t i = 0; i < record->device_count; ++i) {
    display_device_entry& entry = record->devices[i];
    // The driver goes before its window, since it was created with a pointer to the entry's window
    // field.
    if (entry.driver != nullptr) entry.driver->destroy(entry.driver);
    entry.driver = nullptr;
    platform_window_destroy(entry.window);
    entry.window = nullptr;
  }
  os_aligned_free(record->devices);
  // The cleared table and count leave a repeated call no entries to visit, and make size and move
  // messages skip the layout.
  record->devices = nullptr;
  record->device_count = 0;
}

// Rebuilds all device windows, since a settings or display change may have altered the monitors;
// the main window stays. The new entries start with an empty visible rectangle, so the layout
// places them afresh.
void display_layer_reenumerate(display_record* record) {
  display_layer_destroy_devices(record);
  display_layer_enum_devices(record);
  display_layer_layout_devices(record);
}

// --- Window procedures ---

// Reads a call-up pair under its own short lock, so that it runs with no lock held.
template <typename Fn>
void callup(display_record* record, void* display_record::*user, Fn display_record::*fn,
            void** out_user, Fn* out_fn) {
  std::lock_guard lock(record->callup_mutex);
  *out_user = record->*user;
  *out_fn = record->*fn;
}

void report_key(display_record* record, int32_t code) {
  void* user;
  display_key_fn key;
  callup(record, &display_record::key_user, &display_record::key, &user, &key);
  // A key before the call-up is set is dropped.
  if (key != nullptr) key(user, code);
}

// Positions are reported as fractions of the window, or of the desktop in full screen, with 65536
// for the whole width or height. The callback runs on the window thread with no lock held, so it
// may replace the callbacks but must not close the display, which would wait for this very thread.
void report_mouse(display_record* record, intptr_t lparam, int32_t left, int32_t down,
                  int32_t double_click) {
  int32_t width = record->width, height = record->height;
  if (record->full_screen) {
    platform_rect desktop = desktop_rectangle();
    width = desktop.right - desktop.left;
    height = desktop.bottom - desktop.top;
  }
  int32_t x = display_layer_fraction(platform_lparam_x(lparam), width);
  int32_t y = display_layer_fraction(platform_lparam_y(lparam), height);
  void* user;
  display_mouse_fn mouse;
  callup(record, &display_record::mouse_user, &display_record::mouse, &user, &mouse);
  if (mouse != nullptr) mouse(user, x, y, left, down, double_click);
}

struct ButtonRow {
  uint32_t message;
  int32_t left, down, double_click;
};
// Shared by both window procedures: the device windows use it to recognise a click and pass it on,
// the main window to report it. A double click has `down` at 0 and its own flag at 1.
constexpr ButtonRow button_rows[] = {
    {platform_wm_lbuttondown, 1, 1, 0},   {platform_wm_lbuttonup, 1, 0, 0},
    {platform_wm_lbuttondblclk, 1, 0, 1}, {platform_wm_rbuttondown, 0, 1, 0},
    {platform_wm_rbuttonup, 0, 0, 0},     {platform_wm_rbuttondblclk, 0, 0, 1},
};

struct KeyRow {
  uint32_t key;
  int32_t code;
};
// Arrow keys yield no character, so they are taken from the key-down message; printable keys are
// reported from the character message.
constexpr KeyRow key_rows[] = {
    {platform_vk_up, display_key_up},
    {platform_vk_down, display_key_down},
    {platform_vk_left, display_key_left},
    {platform_vk_right, display_key_right},
};

intptr_t display_layer_wnd_proc(platform_window* window, uint32_t message, uintptr_t wparam,
                                intptr_t lparam) {
  // The record travels as the creation parameter. The window is stored here, before creation
  // returns, because the messages that follow during creation are matched against main_window.
  if (message == platform_wm_nccreate) {
    auto* record = reinterpret_cast<display_record*>(lparam);
    platform_window_set_user_data(window, record);
    record->main_window = window;
    return platform_window_default_procedure(window, message, wparam, lparam);
  }
  auto* record = static_cast<display_record*>(platform_window_user_data(window));
  if (record == nullptr || window != record->main_window)
    return platform_window_default_procedure(window, message, wparam, lparam);
  switch (message) {
    case platform_wm_getminmaxinfo: {
      auto* info = reinterpret_cast<platform_minmax_info*>(lparam);
      info->max_size = {display_max_width, display_max_height};
      info->max_position = {0, 0};
      break;
    }
    case platform_wm_size:
      // The mask reads the low 16 bits as unsigned, so a size above 32767 does not turn negative.
      record->width = platform_lparam_x(lparam) & 0xFFFF;
      record->height = platform_lparam_y(lparam) & 0xFFFF;
      if (record->devices != nullptr) display_layer_layout_devices(record);
      break;
    case platform_wm_move:
      // A move can bring the window onto another monitor, which changes what each device window
      // has to cover.
      if (record->devices != nullptr) display_layer_layout_devices(record);
      break;
    case platform_wm_sizing: {
      auto* r = reinterpret_cast<platform_rect*>(lparam);
      // The rectangle is changed in place, and the system goes on dragging with the changed one.
      display_layer_keep_aspect(record->aspect, &r->left, &r->top, &r->right, &r->bottom);
      break;
    }
    case platform_wm_paint:
      // The main window draws no picture itself; it passes the paint on to the device windows.
      display_layer_invalidate_all(record);
      break;
    case platform_wm_settingchange:
    case platform_wm_displaychange:
      vs_log_text(log_id, 0,
                  message == platform_wm_settingchange ? "display_win32 WM_SETTINGCHANGE"
                                                       : "display_win32 WM_DISPLAYCHANGE");
      display_layer_reenumerate(record);
      break;
    case platform_wm_keydown:
      for (const KeyRow& row : key_rows)
        if (row.key == wparam) report_key(record, row.code);
      break;
    case platform_wm_char:
      // Control characters (Escape is 27, Ctrl+X..Z 24..26) would read as arrow keys.
      if (wparam >= 0x20) report_key(record, static_cast<int32_t>(wparam));
      break;
    // The caller waits in platform_window_send, so the rectangle on its stack stays valid here and
    // the return value becomes the result of display_layer_move.
    case move_message: {
      auto* r = reinterpret_cast<const platform_rect*>(lparam);
      bool moved = platform_window_move(window, *r);
      display_layer_layout_devices(record);
      // A child is shown once placed.
      if (moved && record->parent != nullptr && !platform_window_visible(window))
        platform_window_show(window, platform_show::show);
      return moved ? 1 : 0;
    }
    case platform_wm_destroy:
      // Ends the message loop of the window thread once the messages before it are handled.
      platform_post_quit_message(0);
      // Done here because drivers and device windows have to be taken down on the thread that made
      // them.
      display_layer_destroy_devices(record);
      break;
    default:
      for (const ButtonRow& row : button_rows) {
        if (row.message != message) continue;
        report_mouse(record, lparam, row.left, row.down, row.double_click);
        platform_window_raise(window);
      }
      break;
  }
  return platform_window_default_procedure(window, message, wparam, lparam);
}

void display_layer_debug_text(display_device_entry* entry, uint32_t paint_ms) {
  platform_window* window = entry->window;
  platform_rect client = platform_window_client_rectangle(window);
  // The overlay shows the device window's place within its parent, so the corners are mapped
  // there.
  platform_point corners[2] = {{client.left, client.top}, {client.right, client.bottom}};
  platform_window_map_points(window, platform_window_parent(window), corners, 2);
  char text[160];
  std::snprintf(text, sizeof text, "%s (%s) @ (%i,%i)-(%i,%i) %8ims",
                platform_window_title(window),
                entry->driver != nullptr ? entry->driver->name : "", corners[0].x, corners[0].y,
                corners[1].x, corners[1].y, static_cast<int>(paint_ms));
  platform_dc* dc = platform_window_get_dc(window);
  // The same text in black, one pixel down and right of the white one, keeps it readable on a
  // bright picture.
  platform_dc_text(dc, 2, 2, 0x000000, text);
  platform_dc_text(dc, 1, 1, 0xFFFFFF, text);
  platform_dc_release(dc);
  // The driver put the picture on the screen before the text was drawn over it.
  (void)platform_window_present(window);
}

intptr_t display_layer_device_wnd_proc(platform_window* window, uint32_t message,
                                       uintptr_t wparam, intptr_t lparam) {
  // The creation parameter is the table entry, through which later messages reach the driver and
  // the record.
  if (message == platform_wm_nccreate) {
    platform_window_set_user_data(window, reinterpret_cast<void*>(lparam));
    return platform_window_default_procedure(window, message, wparam, lparam);
  }
  auto* entry = static_cast<display_device_entry*>(platform_window_user_data(window));
  if (entry == nullptr) return platform_window_default_procedure(window, message, wparam, lparam);
  display_record* record = entry->display;
  if (message == platform_wm_paint) {
    uint32_t started = os_time_ms();  // the paint's time, shown by the overlay
    // Held for the whole draw: display_layer_set_surface and display_layer_set_canvas swap the
    // pictures under this mutex and destroy the old one afterwards, so what is being drawn cannot
    // vanish.
    os_mutex_lock(record->mutex);
    if (record->current_picture == nullptr && record->current_canvas == nullptr) {
      os_mutex_unlock(record->mutex);
      return platform_window_default_procedure(window, message, wparam, lparam);
    }
    if (entry->driver != nullptr)
      entry->driver->draw(entry->driver, platform_window_parent(window), window,
                          record->current_picture, record->current_canvas);
    record_painted(record->current_picture);
    os_mutex_unlock(record->mutex);
    // The overlay comes after the unlock, since it reads no picture and would only keep a show
    // waiting.
    if (vs_trace_level() <= 0) display_layer_debug_text(entry, started);
    // This paint does not reach the default procedure, so the window must be marked as painted
    // here; an area left invalid would bring further paint messages.
    platform_window_validate(window);
    return 0;
  }
  for (const ButtonRow& row : button_rows) {
    if (row.message != message) continue;
    platform_point point{platform_lparam_x(lparam), platform_lparam_y(lparam)};
    // The main window reports clicks in its own coordinates: with the device window at (640,0), a
    // click at (10,20) is passed on as (650,20).
    platform_window_map_points(window, record->main_window, &point, 1);
    platform_window_post(record->main_window, message, wparam,
                         platform_make_lparam(point.x, point.y));
    return 0;
  }
  return platform_window_default_procedure(window, message, wparam, lparam);
}

// --- The window thread ---

void signal_event(display_record* record, bool created) {
  std::lock_guard lock(record->event_mutex);
  (created ? record->created : record->thread_ended) = true;
  record->event_changed.notify_all();
}

// Creates the windows, runs their message loop and takes them down, all on this thread, because a
// window's messages arrive on the thread that created it. The screen saver hold taken here is
// released on both ways out.
void display_layer_window_thread(void* argument) {
  auto* record = static_cast<display_record*>(argument);
  vs_log(log_id, 0, "display_win32 Hello from window thread");
  // Loaded once into a local, so the hook cannot change between the test and the call.
  if (os_thread_named_fn hook = os_thread_named_callback.load()) hook("display_win32 winThread");
  platform_screen_saver_hold();
  vs_log(log_id, 0, "SetThreadExecutionState returned %x (success)", execution_state_flags);
  platform_window_kind kind;
  platform_rect rectangle;
  if (record->parent != nullptr) {
    vs_log(log_id, 0, "Norvex video window is a child");
    kind = platform_window_kind::child;
    rectangle = {0, 0, record->width, record->height};
  } else {
    vs_log(log_id, 0, "Norvex video window is not a child");
    kind = record->full_screen ? platform_window_kind::popup_full_screen
                               : platform_window_kind::top_level;
    // With an aspect set, the width follows from the height: 480 lines at 341 give (480 * 341) >>
    // 8 = 639.
    int32_t width = record->aspect != 0 ? (record->height * record->aspect) >> 8 : record->width;
    rectangle = record->full_screen ? desktop_rectangle()
                                    : platform_rect{0, 0, width, record->height};
  }
  platform_window* window =
      platform_window_create_with(record->parent != nullptr ? &child_class : &main_class, kind,
                                  record->parent, rectangle, record->title, record);
  if (window == nullptr) {
    vs_log(log_id, 1, "display_win32 could not create window error %x\n", 1u);
    platform_screen_saver_release();
    // Reports only the end, so the opener sees `created` still false and cleans up.
    signal_event(record, false);
    return;
  }
  // The client area may be smaller than the rectangle asked for, so the real size replaces the
  // requested one before the drivers are created with it.
  record->width = platform_window_client_rectangle(window).right;
  record->height = platform_window_client_rectangle(window).bottom;
  display_layer_enum_devices(record);
  display_layer_layout_devices(record);
  if (record->parent != nullptr) platform_window_post(record->parent, display_parent_notice, 0, 0);
  vs_log(log_id, 0, "display_win32 window created.");
  // Sent only after the devices have been enumerated, so display_layer_open returns a display that
  // is ready to paint.
  signal_event(record, true);
  platform_message message;
  // The loop ends on the quit message (0) as well as on an error (below 0).
  while (platform_get_message(&message) > 0) {
    platform_translate_message(&message);
    platform_dispatch_message(&message);
  }
  // A lost display server ends the loop with the windows still there.
  if (platform_window_exists(window)) platform_window_destroy(window);
  vs_log(log_id, 0, "display_win32 window thread exiting.");
  platform_screen_saver_release();
  signal_event(record, false);
}

// Also serves an open that failed halfway, with either picture still null. The window thread must
// have been joined or never started, because it uses the record to its last step.
void release_record(display_record* record) {
  canvas_destroy(record->current_canvas);
  if (record->current_picture != nullptr) surface_yuv420_destroy(record->current_picture);
  os_mutex_destroy(record->mutex);
  record->~display_record();
  os_aligned_free(record);
}

}  // namespace

// --- The record ---

display_record* display_layer_open(int32_t width, int32_t height, const char* title,
                                   int32_t aspect, void* const* parent) {
  vs_log(log_id, 0, "display_win32 Creating display window %ix%i", width, height);
  // The window system sits below the picture code, so its text call gets its glyphs from here
  // when nobody gave it any: an engine the application installed (the desktop's font) stays.
  if (platform_window_text_engine() == nullptr)
    platform_window_set_text_renderer(&display_layer_text_engine);
  void* block = os_aligned_malloc(sizeof(display_record));
  if (block == nullptr) return nullptr;
  // The braces zero the plain members, so each pointer reads as null until it is set.
  auto* record = new (block) display_record{};
  record->mutex = os_mutex_create("Win32 Display");
  // The low bit of the width is the full-screen flag and not a pixel: 641 means 640 wide in full
  // screen.
  record->current_canvas = canvas_create(width & ~1, height);
  if (record->mutex == nullptr || record->current_canvas == nullptr) {
    vs_log(log_id, 1, "display_win32 Failed to allocate surface");
    release_record(record);
    return nullptr;
  }
  // A display that has been shown nothing yet paints this blank canvas.
  canvas_fill(record->current_canvas, 0);
  record->width = width & ~1;
  record->height = height;
  record->full_screen = static_cast<uint8_t>(width & 1);
  // The argument points to a window handle, the form display_layer_window_handle returns, so one
  // display can be made the parent of another.
  record->parent = parent != nullptr ? static_cast<platform_window*>(*parent) : nullptr;
  std::snprintf(record->title, sizeof record->title, "%s", title != nullptr ? title : "");
  record->last_paint_ms.store(os_time_ms());
  record->aspect = aspect;
  // The thread reads the size, title, parent and aspect at once, so all of them must be set before
  // this line.
  record->thread = platform_thread_start("display_win32 winThread", display_layer_window_thread,
                                         record);
  if (record->thread == nullptr) {
    vs_log(log_id, 1, "display_win32 Failed to create window thread");
    release_record(record);
    return nullptr;
  }
  bool created;
  {
    std::unique_lock lock(record->event_mutex);
    // The predicate covers a signal sent before the wait began as well as a wake-up without one.
    record->event_changed.wait(lock, [&] { return record->created || record->thread_ended; });
    created = record->created;
  }
  if (!created) {
    vs_log(log_id, 1, "display_win32 Window thread failed");
    // The thread may still be inside signal_event, using the record's mutex, so it is joined
    // before the record is freed.
    platform_thread_join(record->thread);
    release_record(record);
    return nullptr;
  }
  {
    Headless& h = headless();
    std::lock_guard lock(h.mutex);
    h.current = record;
    h.info = display_headless_info{true,   width,  height,        record->title, aspect,
                                   parent, 0,      0,             record->width, record->height};
  }
  return record;
}

void display_layer_close(display_record* record) {
  if (record == nullptr) return;
  vs_log(log_id, 0, "display_win32 Sending close message");
  // The close message runs through the default procedure, which destroys the window; that posts
  // the quit message and ends the thread's loop.
  platform_window_send(record->main_window, platform_wm_close, 0, 0);
  vs_log(log_id, 0, "display_win32 Waiting for thread to exit");
  // After the join no paint or callback can use the record any more. Called from a mouse or key
  // callback it would wait for itself.
  platform_thread_join(record->thread);
  {
    Headless& h = headless();
    std::lock_guard lock(h.mutex);
    // Another display may have been opened since, and its details must stay.
    if (h.current == record) {
      h.current = nullptr;
      h.info.open = false;
    }
  }
  // Whoever reads the file once the display is gone finds every queued picture in it.
  picture_file_close();
  release_record(record);
  vs_log(log_id, 0, "display_win32 Display object destroyed");
}

// Stores a copy, so the caller keeps its own picture and may change or free it at once. A bad
// picture or a failed allocation returns 0 and leaves what is shown as it was.
int32_t display_layer_set_surface(display_record* record, const surface* picture) {
  if (record == nullptr || picture == nullptr || picture->y == nullptr || picture->width <= 0 ||
      picture->height <= 0)
    return 0;
  surface* copy = surface_yuv420_create(picture->width, picture->height);
  if (copy == nullptr) return 0;
  surface_yuv420_copy(picture, 0, 0, picture->width, picture->height, copy);
  // The copy is made before and the old picture destroyed after, so that a paint waits for no more
  // than the exchange of two pointers.
  os_mutex_lock(record->mutex);
  surface* old_picture = record->current_picture;
  canvas* old_canvas = record->current_canvas;
  record->current_picture = copy;
  record->current_canvas = nullptr;
  os_mutex_unlock(record->mutex);
  if (old_picture != nullptr) surface_yuv420_destroy(old_picture);
  canvas_destroy(old_canvas);
  // Asked for after the exchange, so that the paint it brings finds the new picture.
  display_layer_paint_request(record);
  return 1;
}

// Works like display_layer_set_surface with the roles swapped: the canvas replaces whatever was
// stored, and the picture pointer becomes null.
int32_t display_layer_set_canvas(display_record* record, const canvas* image) {
  if (record == nullptr || image == nullptr) return 0;
  canvas* copy = canvas_create(image->width, image->height);
  if (copy == nullptr) return 0;
  canvas_blit(image, 0, 0, image->width, image->height, reinterpret_cast<uint8_t*>(copy->pixels),
              canvas_stride(copy));
  os_mutex_lock(record->mutex);
  surface* old_picture = record->current_picture;
  canvas* old_canvas = record->current_canvas;
  record->current_picture = nullptr;
  record->current_canvas = copy;
  os_mutex_unlock(record->mutex);
  if (old_picture != nullptr) surface_yuv420_destroy(old_picture);
  canvas_destroy(old_canvas);
  display_layer_paint_request(record);
  return 1;
}

// Limits the rate of painting. A show soon after the last paint gets a delayed one instead: if 10
// ms have passed, it comes after the interval plus 1 minus 10 ms, just beyond the limit.
void display_layer_paint_request(display_record* record) {
  // A paint already requested shows the new picture.
  if (record->paint_pending.exchange(0) != 0) return;
  uint32_t now = os_time_ms();
  // Unsigned subtraction gives the right distance even when the millisecond clock has wrapped in
  // between.
  uint32_t since = now - record->last_paint_ms.load();
  if (since <= display_paint_interval_ms) {
    // Without a later show the newest picture would never be painted (a frozen far end, the
    // stream's end): one deferred paint follows once the interval has passed.
    platform_window_post_delayed(record->main_window, platform_wm_paint, 0, 0,
                                 display_paint_interval_ms + 1 - since, deferred_paint_timer);
    return;
  }
  // Set before the post: the window thread may handle the paint at once and clear the mark, and
  // setting it afterwards would leave it standing with no paint to come.
  record->paint_pending.store(1);
  platform_window_post(record->main_window, platform_wm_paint, 0, 0);
  record->last_paint_ms.store(now);
}

// Takes effect when the window is next dragged to a new size or its drivers are rebuilt; the
// window is not resized here.
void display_layer_set_aspect(display_record* record, int32_t aspect) { record->aspect = aspect; }

// Function and user pointer change together under the lock, so the window thread cannot pair a new
// function with an old pointer. A call that had already read the old pair may still be running
// when this returns.
void display_layer_set_mouse(display_record* record, void* user, display_mouse_fn callback) {
  std::lock_guard lock(record->callup_mutex);
  record->mouse_user = user;
  record->mouse = callback;
}

void display_layer_set_key(display_record* record, void* user, display_key_fn callback) {
  std::lock_guard lock(record->callup_mutex);
  record->key_user = user;
  record->key = callback;
}

// Returns the address of the field and not the window itself, so the result is valid only as long
// as the record lives.
void* display_layer_record_window(display_record* record) { return &record->main_window; }

// Sent rather than posted, so the move has been done on the window thread when this returns. The
// size becomes a right and bottom edge: x 10 with a width of 640 ends at 650.
int32_t display_layer_move(display_record* record, int32_t x, int32_t y, int32_t width,
                           int32_t height) {
  vs_log(log_id, 0, "display_win32_move (%i,%i) %ix%i", x, y, width, height);
  platform_rect rectangle{x, y, x + width, y + height};
  int32_t moved = static_cast<int32_t>(platform_window_send(
      record->main_window, move_message, 0, reinterpret_cast<intptr_t>(&rectangle)));
  // The reported place changes only when the window really moved.
  if (moved != 0) {
    Headless& h = headless();
    std::lock_guard lock(h.mutex);
    if (h.current == record) {
      h.info.x = x;
      h.info.y = y;
      h.info.window_width = width;
      h.info.window_height = height;
    }
  }
  return moved;
}

// Keeps the top-left corner and adjusts the right and bottom edges. At an aspect of 341, 800 x 480
// becomes 639 x 480. A rectangle that is too tall gets its height from its width: 300 x 400 goes
// to 300 x 225, and the second step then recomputes the width as 299. A narrow aspect such as 144
// turns 300 x 400 into 300 x 533 and skips the second step.
void display_layer_keep_aspect(int32_t aspect, int32_t* left, int32_t* top, int32_t* right,
                               int32_t* bottom) {
  if (aspect == 0) return;
  uint32_t w = static_cast<uint32_t>(*right - *left), h = static_cast<uint32_t>(*bottom - *top);
  if (w < h) h = w * 256 / static_cast<uint32_t>(aspect);
  if (h < w) w = (static_cast<uint32_t>(aspect) * h) >> 8;
  *right = *left + static_cast<int32_t>(w);
  *bottom = *top + static_cast<int32_t>(h);
}

int32_t display_layer_fraction(int32_t coordinate, int32_t size) {
  // A minimised window stores a 0 x 0 client: its clicks report 0 rather than divide by it.
  if (size <= 0) return 0;
  // Widened to 64 bits before the shift, which could overflow 32 bits. A coordinate of 320 in a
  // width of 640 gives 32768, one half.
  return static_cast<int32_t>((int64_t{coordinate} << 16) / size);
}

display_record* display_layer_record(display_layer* display) {
  return display != nullptr ? display->record : nullptr;
}

// Null for an index outside the table, and also for a monitor that got no window.
platform_window* display_layer_device_window(display_record* record, int32_t index) {
  if (record == nullptr || index < 0 || index >= record->device_count) return nullptr;
  return record->devices[index].window;
}

int32_t display_layer_device_count(display_record* record) {
  return record != nullptr ? record->device_count : 0;
}

// --- Handle API ---

display_layer* display_layer_create(int32_t width, int32_t height, const char* title,
                                    int32_t aspect, void* const* parent) {
  auto* cell = static_cast<display_layer*>(os_aligned_malloc(sizeof(display_layer)));
  if (cell == nullptr) return nullptr;
  cell->record = display_layer_open(width, height, title, aspect, parent);
  // A handle is given out only with a working record behind it, so the functions taking a handle
  // test the handle alone.
  if (cell->record == nullptr) {
    os_aligned_free(cell);
    return nullptr;
  }
  return cell;
}

display_layer* display_layer_create_default(int32_t width, int32_t height) {
  return display_layer_create(width, height, "Display window", 0, nullptr);
}

display_layer* display_layer_create_titled(int32_t width, int32_t height, const char* title) {
  return display_layer_create(width, height, title, 0, nullptr);
}

int32_t display_layer_show(display_layer* display, const surface* picture) {
  return display != nullptr ? display_layer_set_surface(display->record, picture) : 0;
}

int32_t display_layer_show_canvas(display_layer* display, const canvas* image) {
  return display != nullptr ? display_layer_set_canvas(display->record, image) : 0;
}

void display_layer_set_mouse_callback(display_layer* display, void* user,
                                      display_mouse_fn callback) {
  if (display != nullptr) display_layer_set_mouse(display->record, user, callback);
}

void display_layer_set_key_callback(display_layer* display, void* user, display_key_fn callback) {
  if (display != nullptr) display_layer_set_key(display->record, user, callback);
}

void* display_layer_window_handle(display_layer* display) {
  return display != nullptr ? display_layer_record_window(display->record) : nullptr;
}

int display_layer_move_handle(display_layer* display, int32_t x, int32_t y, int32_t width,
                              int32_t height) {
  return display != nullptr ? display_layer_move(display->record, x, y, width, height) : 0;
}

// Returns once the window thread has ended and the queued pictures are written, and frees the
// handle last; the handle must not be used afterwards.
void display_layer_destroy(display_layer* display) {
  if (display == nullptr) return;
  display_layer_close(display->record);
  os_aligned_free(display);
}

// The functions ending in 2 only forward to their namesakes, so a change of behaviour belongs in
// those and reaches both sets.
display_layer* display_layer_create2(int32_t width, int32_t height, const char* title,
                                     int32_t aspect, void* const* parent) {
  return display_layer_create(width, height, title, aspect, parent);
}
display_layer* display_layer_create_default2(int32_t width, int32_t height) {
  return display_layer_create_default(width, height);
}
display_layer* display_layer_create_titled2(int32_t width, int32_t height, const char* title) {
  return display_layer_create_titled(width, height, title);
}
int32_t display_layer_show2(display_layer* display, const surface* picture) {
  return display_layer_show(display, picture);
}
void display_layer_set_mouse_callback2(display_layer* display, void* user,
                                       display_mouse_fn callback) {
  display_layer_set_mouse_callback(display, user, callback);
}
void display_layer_set_key_callback2(display_layer* display, void* user,
                                     display_key_fn callback) {
  display_layer_set_key_callback(display, user, callback);
}
void display_layer_destroy2(display_layer* display) { display_layer_destroy(display); }
void* display_layer_window_handle2(display_layer* display) {
  return display_layer_window_handle(display);
}

// --- Headless test support ---

void display_headless_reset() {
  platform_window_headless_refuse(false);
  // Joins the writer if one is running. This works even while the writer is held, since a stop
  // request overrides the hold, which is lifted only afterwards.
  picture_file_restart(settings_file(), display_file_queue_pictures);
  display_headless_hold_writer(false);
  Headless& h = headless();
  std::lock_guard lock(h.mutex);
  // Clears the count and the last picture; an installed watcher stays.
  h.painted = {};
}

void display_headless_refuse(bool refuse) { platform_window_headless_refuse(refuse); }

void display_headless_set_file(const std::string& path, size_t queue_pictures) {
  picture_file_restart(path, queue_pictures);
}

void display_headless_hold_writer(bool hold) {
  PictureFile& file = picture_file();
  std::lock_guard lock(file.mutex);
  file.held = hold;
  // Without this wake-up a writer released from its hold would sleep on until the next picture or
  // the close.
  file.changed.notify_all();
}

// Puts the number before the extension: out/a.y4m with index 2 gives out/a.2.y4m. Without an
// extension it goes at the end, so dir.x/file with index 1 gives dir.x/file.1. Index 0 is the path
// itself.
std::string display_headless_file_name(const std::string& path, int32_t index) {
  if (index <= 0) return path;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const std::string number = "." + std::to_string(index);
  // A dot that starts the name (".y4m") or sits in a folder's name is no extension.
  if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot <= slash + 1))
    return path + number;
  return path.substr(0, dot) + number + path.substr(dot);
}

display_headless_info display_headless_current() {
  Headless& h = headless();
  std::lock_guard lock(h.mutex);
  return h.current != nullptr ? h.info : display_headless_info{};
}

display_headless_painted_record display_headless_painted() {
  Headless& h = headless();
  std::lock_guard lock(h.mutex);
  return h.painted;
}

// The watcher is called with this same mutex held, so it must not call this function or the others
// that read the headless record; it would wait for itself.
void display_headless_watch(display_headless_watcher watcher, void* context) {
  Headless& h = headless();
  std::lock_guard lock(h.mutex);
  h.watcher = watcher;
  h.watcher_context = context;
}

namespace {

// The lock is dropped before the pointer is used, so the display must not be closed while one of
// the functions below is working with it.
display_record* current_record() {
  Headless& h = headless();
  std::lock_guard lock(h.mutex);
  return h.current;
}

}  // namespace

// Returns once the window thread has worked through its messages, so that a test can look at the
// outcome of a show; with no display open it does nothing.
void display_headless_settle() {
  if (display_record* record = current_record()) platform_window_wait_idle(record->main_window);
}

// Reports whether a callback was set when the click was made, not what the callback did with it.
bool display_headless_fire_mouse(int32_t x, int32_t y, bool left, bool down) {
  display_record* record = current_record();
  if (record == nullptr) return false;
  bool set;
  {
    // The lock ends before the click is sent: the window thread takes it to read the callback, and
    // holding it through the wait below would block both threads.
    std::lock_guard lock(record->callup_mutex);
    set = record->mouse != nullptr;
  }
  platform_window_headless_button(record->main_window,
                                  left ? platform_mouse_button::left
                                       : platform_mouse_button::right,
                                  down, x, y);
  // After this wait the click has gone through the window procedures, so a callback that was set
  // has already run.
  platform_window_wait_idle(record->main_window);
  return set;
}

// The same course as for the mouse, with a key and a character handed over together: arrow keys
// are recognised by the key, text by the character.
bool display_headless_fire_key(uint32_t key, uint32_t character) {
  display_record* record = current_record();
  if (record == nullptr) return false;
  bool set;
  {
    std::lock_guard lock(record->callup_mutex);
    set = record->key != nullptr;
  }
  platform_window_headless_key(record->main_window, key, character);
  platform_window_wait_idle(record->main_window);
  return set;
}
