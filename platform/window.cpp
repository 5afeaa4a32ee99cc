// The window system's common part: records, geometry, device contexts, the stretch, and the
// headless backend.
#include "platform/window.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/mutex.h"
#include "platform/stretch_internal.h"
#include "platform/window_internal.h"
#include "platform/cpu.h"

namespace {

// The state shared by the whole window system. Its fields are read and written under mutex, and
// functions whose names end in _locked expect the caller to hold it already.
struct Registry {
  platform_mutex mutex;
  // While this is false, backend holds a placeholder. Either resolve_locked on first use or
  // platform_window_use_backend sets both together.
  bool chosen = false;
  platform_backend backend = platform_backend::headless;
  // Counts windows whose creation succeeded, message-only ones included.
  // platform_window_use_backend refuses to switch while it is above zero, since existing windows
  // belong to the old backend.
  int32_t windows = 0;
  // While true, devices and monitors are rewritten from the settings at each query, so their
  // stored contents count only once platform_window_headless_set_layout has turned this off.
  bool default_layout = true;
  platform_display_device devices[platform_display_capacity];
  int32_t device_count = 0;
  platform_monitor monitors[platform_display_capacity];
  int32_t monitor_count = 0;
  bool refuse = false;  // headless: creations fail
  bool work_area_set = false;  // headless: a work area other than the primary monitor
  platform_rect work_area{0, 0, 0, 0};
  platform_rect frame{0, 0, 0, 0};  // headless: the frame every framed window is given
};

// A function-local static is built on the first call, and C++ makes that construction safe between
// threads, so there is no start-up order to respect.
Registry& registry() {
  static Registry r;
  return r;
}

// --- Headless backend ---

bool headless_create(platform_window*, const char*) {
  Registry& r = registry();
  platform_lock_guard lock(r.mutex);
  // A false result makes platform_window_create_with undo the record and return null. Message-only
  // windows are refused too, because they are created through this table on either backend.
  return !r.refuse;
}
void headless_destroy(platform_window*) {}
// The caller has already updated the record, so there is nothing left to do. Returning true lets
// platform_window_move report success.
bool headless_move(platform_window*) { return true; }
bool headless_resize(platform_window*) { return true; }
bool headless_present(platform_window*, platform_rect) { return true; }
uint64_t headless_native_id(const platform_window*) { return 0; }

// Call with r.mutex held. Builds one device and one monitor at the origin with the size of the
// configured desktop, joined by the shared name DISPLAY1.
void fill_default_layout_locked(Registry& r) {
  int32_t width = 0, height = 0;
  platform_settings_desktop(&width, &height);
  r.device_count = 1;
  r.devices[0] = platform_display_device{"DISPLAY1", true, true, false};
  r.monitor_count = 1;
  r.monitors[0] = platform_monitor{{0, 0, width, height}, "DISPLAY1"};
}

// Copies at most capacity entries and returns the number copied. The copy is made under the lock,
// so a layout being replaced on another thread is seen either wholly old or wholly new.
int32_t headless_monitors(platform_monitor* monitors, int32_t capacity) {
  Registry& r = registry();
  platform_lock_guard lock(r.mutex);
  if (r.default_layout) fill_default_layout_locked(r);
  int32_t count = std::min(capacity, r.monitor_count);
  std::copy(r.monitors, r.monitors + count, monitors);
  return count;
}

int32_t headless_devices(platform_display_device* devices, int32_t capacity) {
  Registry& r = registry();
  platform_lock_guard lock(r.mutex);
  if (r.default_layout) fill_default_layout_locked(r);
  int32_t count = std::min(capacity, r.device_count);
  std::copy(r.devices, r.devices + count, devices);
  return count;
}

// What the headless backend keeps of the window's state is the common record itself.
bool headless_show(platform_window*, platform_show) { return false; }
// Fills four slots of the table below, for changes that need no answer and whose result is already
// in the record.
void headless_change(platform_window*) {}
void headless_set_icon(platform_window*, const uint32_t*) {}
bool headless_set_region(platform_window*) { return true; }
// False tells window_default_pointer that nobody else will run the move, so it starts its own
// drag, which window_drag_step then carries on.
bool headless_move_resize(platform_window*, intptr_t, platform_point) { return false; }
void headless_capture(platform_window*, bool) {}
void headless_set_cursor(platform_window*) {}

// The area is written in either case, but the result says whether it was set. On false,
// platform_window_work_area falls back to the first monitor.
bool headless_work_area(platform_rect* area) {
  Registry& r = registry();
  platform_lock_guard lock(r.mutex);
  *area = r.work_area;
  return r.work_area_set;
}

platform_rect headless_frame_extents(platform_window* window) {
  Registry& r = registry();
  platform_lock_guard lock(r.mutex);
  return platform_window_kind_is_framed(window->kind) ? r.frame : platform_rect{0, 0, 0, 0};
}

// The entries are matched to the fields of window_backend_ops by position. Several share a
// signature, such as move and resize, so the compiler would accept them swapped: keep this order
// in step with the struct.
const window_backend_ops headless_ops = {
    headless_create,      headless_destroy,   headless_move,     headless_resize,
    headless_present,     headless_native_id, headless_monitors, headless_devices,
    headless_show,        headless_change,    headless_set_icon, headless_change,
    headless_set_region,  headless_move_resize, headless_work_area, headless_capture,
    headless_set_cursor,  headless_change,      headless_frame_extents, headless_change};

// Chooses the backend on first use: the setting, or x11 when a display opens.
platform_backend resolve_locked(Registry& r) {
  // Call with r.mutex held. Once a choice is made it is returned as it stands, so the display is
  // probed and the message printed at most once by this path.
  if (r.chosen) return r.backend;
  r.chosen = true;
  platform_backend wanted = platform_settings_platform();
  if (wanted == platform_backend::automatic) {
    wanted = window_x11_display_opens() ? platform_backend::x11 : platform_backend::headless;
    std::fprintf(stderr, "platform: TB_PLATFORM unset, windows %s\n",
                 wanted == platform_backend::x11 ? "on X11" : "headless (no X display)");
  }
  // The value stored is a real backend: automatic has been replaced by x11 or headless above.
  r.backend = wanted;
  return wanted;
}

// For questions that concern no existing window, and for creation. It may be the call that fixes
// the backend. It locks the registry, so do not call it with that mutex held.
const window_backend_ops& ops() {
  Registry& r = registry();
  platform_lock_guard lock(r.mutex);
  return resolve_locked(r) == platform_backend::x11 ? window_x11_ops : headless_ops;
}

// Goes by the window and not by the registry, because message-only windows are created through
// headless_ops even when the chosen backend is X11.
const window_backend_ops& ops_of(const platform_window* window) {
  return window->x11 != nullptr ? window_x11_ops : headless_ops;
}

// Rectangles that do not meet give an inverted result, which the callers catch with empty(). For
// example {0,0,10,10} and {20,0,30,10} give {20,0,10,10}, whose right is below its left.
platform_rect intersect(platform_rect a, platform_rect b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}
// Right and bottom are exclusive, so equal sides already mean no pixels. Inverted rectangles count
// as empty too.
bool empty(platform_rect r) { return r.right <= r.left || r.bottom <= r.top; }

// A child's rectangle is relative to its parent, so the offsets are summed up the chain: a child
// at (10,20) in a parent at (100,200) starts at (110,220). Owners are not followed, since an owned
// window's rectangle is already in screen coordinates. The whole parent chain must still be alive.
platform_point screen_origin(const platform_window* window) {
  platform_point origin{0, 0};
  for (const platform_window* w = window; w != nullptr; w = w->parent) {
    origin.x += w->rectangle.left;
    origin.y += w->rectangle.top;
  }
  return origin;
}

// --- Stretch kernels ---

const uint32_t* source_row(const stretch_job& job, int32_t y) {
  // The source stride is in bytes, while the destination stride is in pixels. The offset is
  // computed in 64 bits so that a tall picture cannot overflow it.
  return reinterpret_cast<const uint32_t*>(job.source + int64_t{y} * job.stride_bytes);
}

// Averages by area: each target pixel is the mean of the source pixels it covers, weighted by the
// covered share. The work is split into horizontal sums per source row, then a weighted sum of
// those rows per target row. Spans are built for the drawn part alone but counted from the
// target's own corner, so clipping does not shift the picture.
void stretch_halftone_reference(const stretch_job& job) {
  int32_t target_width = job.target.right - job.target.left;
  int32_t target_height = job.target.bottom - job.target.top;
  std::vector<stretch_span> columns, rows;
  std::vector<uint32_t> column_weights, row_weights;
  stretch_build_spans(target_width, job.width, job.drawn.left - job.target.left,
              job.drawn.right - job.target.left, &columns, &column_weights);
  stretch_build_spans(target_height, job.height, job.drawn.top - job.target.top,
              job.drawn.bottom - job.target.top, &rows, &row_weights);
  // The weights of a pixel sum to source width x source height.
  uint64_t total = uint64_t(job.width) * uint64_t(job.height);
  size_t drawn_width = columns.size();
  // Each source row's horizontal sums are made once and kept while target rows need them:
  // the rows of one target row are consecutive and rise, so a ring as long as the longest
  // run never evicts a row still in use. A column's sum stays below source width x 255.
  int32_t ring_rows = 1;
  for (const stretch_span& row : rows) ring_rows = std::max(ring_rows, row.count);
  std::vector<uint32_t> ring(size_t(ring_rows) * drawn_width * 3);
  // Source rows start at 0, so -1 marks a slot that holds no row yet.
  std::vector<int32_t> ring_source(size_t(ring_rows), -1);
  auto horizontal = [&](int32_t source_y) -> const uint32_t* {
    // Up to ring_rows consecutive rows fall into different slots, so filling one row of a span
    // cannot overwrite another row of the same span.
    size_t slot = size_t(source_y % ring_rows);
    uint32_t* out = &ring[slot * drawn_width * 3];
    // Neighbouring target rows often share source rows: when enlarging, several lie within the
    // same one, and when reducing, a row on the boundary belongs to both.
    if (ring_source[slot] == source_y) return out;
    ring_source[slot] = source_y;
    const uint32_t* line = source_row(job, source_y);
    for (size_t u = 0; u < drawn_width; ++u) {
      const stretch_span& column = columns[u];
      const uint32_t* weights = &column_weights[static_cast<size_t>(column.weights_at)];
      const uint32_t* pixels = line + column.first;
      uint32_t r = 0, g = 0, b = 0;
      for (int32_t j = 0; j < column.count; ++j) {
        // Pixels are read as 0x00RRGGBB. The top byte is ignored here and written as zero in the
        // result.
        uint32_t p = pixels[j];
        r += weights[j] * ((p >> 16) & 0xFF);
        g += weights[j] * ((p >> 8) & 0xFF);
        b += weights[j] * (p & 0xFF);
      }
      out[u * 3] = r;
      out[u * 3 + 1] = g;
      out[u * 3 + 2] = b;
    }
    return out;
  };
  std::vector<uint64_t> sums(drawn_width * 3);
  for (size_t v = 0; v < rows.size(); ++v) {
    const stretch_span& row = rows[v];
    // Spans are numbered from the first drawn row, so v is added to drawn.top. The pointer also
    // includes drawn.left, which is why out is indexed from 0 below.
    uint32_t* out = job.destination + int64_t{job.drawn.top + static_cast<int32_t>(v)} *
                                          job.dest_stride + job.drawn.left;
    // The height appears in both the row's weight and the total, so it cancels out. Dividing the
    // horizontal sum by the source width alone gives the same rounded colour and skips the 64-bit
    // pass.
    if (row.count == 1) {
      // The whole target row lies within one source row: its weight is the whole height.
      const uint32_t* h = horizontal(row.first);
      for (size_t u = 0; u < drawn_width; ++u) {
        uint64_t half = job.width / 2;
        uint32_t r = static_cast<uint32_t>((h[u * 3] + half) / uint64_t(job.width));
        uint32_t g = static_cast<uint32_t>((h[u * 3 + 1] + half) / uint64_t(job.width));
        uint32_t b = static_cast<uint32_t>((h[u * 3 + 2] + half) / uint64_t(job.width));
        out[u] = (r << 16) | (g << 8) | b;
      }
      continue;
    }
    std::fill(sums.begin(), sums.end(), 0);
    for (int32_t k = 0; k < row.count; ++k) {
      const uint32_t* h = horizontal(row.first + k);
      // Held in 64 bits so that the product below is too: a horizontal sum times a row weight can
      // exceed 32 bits.
      uint64_t row_weight = row_weights[static_cast<size_t>(row.weights_at + k)];
      for (size_t i = 0; i < drawn_width * 3; ++i) sums[i] += h[i] * row_weight;
    }
    for (size_t u = 0; u < drawn_width; ++u) {
      // Adding half the total rounds to nearest. Reducing 2x2 pixels to one gives a total of 4 and
      // weights of 1: channel values 10, 10, 11, 11 sum to 42, and (42 + 2) / 4 is 11.
      uint32_t r = static_cast<uint32_t>((sums[u * 3] + total / 2) / total);
      uint32_t g = static_cast<uint32_t>((sums[u * 3 + 1] + total / 2) / total);
      uint32_t b = static_cast<uint32_t>((sums[u * 3 + 2] + total / 2) / total);
      out[u] = (r << 16) | (g << 8) | b;
    }
  }
}

// Takes one source pixel for each target pixel without mixing colours. Positions are measured from
// the unclipped target, so a partly hidden picture keeps its scale.
void stretch_color_on_color(const stretch_job& job) {
  int32_t target_width = job.target.right - job.target.left;
  int32_t target_height = job.target.bottom - job.target.top;
  for (int32_t y = job.drawn.top; y < job.drawn.bottom; ++y) {
    // The source pixel under the target pixel's centre.
    int64_t v = y - job.target.top;
    // Doubling both sides expresses the half-pixel centre in whole numbers. Four source rows
    // shrunk to two give 1*4/4 = 1 and 3*4/4 = 3. Two rows enlarged to three give 0, 1 and 1. The
    // result stays below job.height because 2v+1 is below twice the target height.
    const uint32_t* line = source_row(job, static_cast<int32_t>((2 * v + 1) * job.height /
                                                                 (2 * int64_t{target_height})));
    uint32_t* out = job.destination + int64_t{y} * job.dest_stride;
    for (int32_t x = job.drawn.left; x < job.drawn.right; ++x) {
      int64_t u = x - job.target.left;
      out[x] = line[(2 * u + 1) * job.width / (2 * int64_t{target_width})] & 0xFFFFFF;
    }
  }
}

// The AVX2 body where the processor has it and the picture is within its bounds.
void stretch_halftone(const stretch_job& job) {
  // When the AVX2 body returns false the reference draws the picture. The reference writes each
  // drawn pixel itself, so it depends on nothing done before it.
  if ((platform_cpu_flags() & platform_cpu_avx2) != 0 && stretch_halftone_avx2(job)) return;
  stretch_halftone_reference(job);
}

using stretch_kernel = void (*)(const stretch_job& job);
// Indexed by the numeric value of platform_stretch_mode in platform_stretch, so the order must
// follow that enumeration, and a new mode needs an entry here.
constexpr stretch_kernel stretch_kernels[] = {stretch_color_on_color, stretch_halftone};

}  // namespace

const window_backend_ops& window_ops_of(const platform_window* window) { return ops_of(window); }

// Asking counts as first use: if nothing was chosen yet, this call fixes the backend.
platform_backend platform_window_backend() {
  Registry& r = registry();
  platform_lock_guard lock(r.mutex);
  return resolve_locked(r);
}

// Replaces an earlier choice, even one made by first use, as long as no window exists. A refused
// call leaves the registry as it was. Automatic is refused because the stored backend must be a
// concrete one.
bool platform_window_use_backend(platform_backend backend) {
  if (backend == platform_backend::automatic) return false;
  Registry& r = registry();
  platform_lock_guard lock(r.mutex);
  if (r.windows > 0) return false;
  if (backend == platform_backend::x11 && !window_x11_display_opens()) return false;
  r.chosen = true;
  r.backend = backend;
  return true;
}

namespace {

// The sizing rules the procedure gives, asked before the window exists so that every backend
// applies them the same way: the largest and smallest sizes (WM_GETMINMAXINFO), and the
// aspect that a WM_SIZING probe of a rectangle 256 high and 65536 wide reveals (the width it
// comes back with is the aspect in 1/256; unchanged means none).
void probe_size_rules(platform_window* window) {
  // platform_window_create_with calls this before the backend's create, so the limits are in the
  // record when the backend reads it.
  if (window->procedure == nullptr || !platform_window_kind_is_framed(window->kind)) return;
  platform_minmax_info info{};
  window->procedure(window, platform_wm_getminmaxinfo, 0, reinterpret_cast<intptr_t>(&info));
  // The structure starts zeroed, so a procedure that ignores the message leaves zero here, which
  // window_size_by_edge takes as no upper limit. The smallest size is copied only when the
  // procedure gave one, which keeps the hints' own defaults otherwise.
  window->max_size = info.max_size;
  if (info.min_track_size.x > 0 || info.min_track_size.y > 0) {
    window->size_hints.min_width = info.min_track_size.x;
    window->size_hints.min_height = info.min_track_size.y;
  }
  // A procedure that holds 16:9 by setting the width from the height returns 256 * 16 / 9 = 455,
  // and aspect_256 becomes 455. One that changes the height instead fails the height test below,
  // and no aspect is recorded.
  platform_rect probe{0, 0, 65536, 256};
  window->procedure(window, platform_wm_sizing, 0, reinterpret_cast<intptr_t>(&probe));
  int32_t width = probe.right - probe.left, height = probe.bottom - probe.top;
  window->aspect_256 = (width != 65536 && height == 256 && width > 0) ? width : 0;
}

}  // namespace

platform_window* platform_window_create(platform_window_kind kind, platform_window* parent,
                                        platform_rect rectangle, const char* title) {
  return platform_window_create_with(nullptr, kind, parent, rectangle, title, nullptr);
}

// Builds the record, lets the procedure state its rules, and then creates the backend's side. The
// procedure is called with nccreate, getminmaxinfo, sizing, nccalcsize and finally create, the
// middle ones depending on the kind. Null is returned for an unusable parent or rectangle and when
// the backend refuses.
platform_window* platform_window_create_with(const platform_window_class* window_class,
                                             platform_window_kind kind, platform_window* parent,
                                             platform_rect rectangle, const char* title,
                                             void* creation_data) {
  if (kind == platform_window_kind::child &&
      (parent == nullptr || parent->kind == platform_window_kind::message_only))
    return nullptr;  // a child needs a parent on a screen
  // An empty rectangle asks for the first monitor's area. If no monitor is reported the rectangle
  // stays empty, and the next check refuses the window.
  if (kind == platform_window_kind::popup_full_screen && empty(rectangle)) {
    platform_monitor monitor{};
    if (platform_monitors(&monitor, 1) == 1) rectangle = monitor.rectangle;
  }
  if (empty(rectangle)) return nullptr;
  // For message-only windows ops() is not called, so creating one neither picks a backend nor
  // probes for a display.
  const window_backend_ops& backend =
      kind == platform_window_kind::message_only ? headless_ops : ops();
  auto* window = new platform_window{};
  window->kind = kind;
  // The one parent argument has two meanings: a child is placed inside it, while a framed window
  // is merely owned by it. For the other kinds it is dropped.
  window->parent = kind == platform_window_kind::child ? parent : nullptr;
  window->owner = platform_window_kind_is_framed(kind) ? parent : nullptr;
  window->rectangle = rectangle;
  window->width = rectangle.right - rectangle.left;
  window->height = rectangle.bottom - rectangle.top;
  // One 32-bit pixel per position, starting black, with rows packed so that the stride equals the
  // width. The drawing code and set_geometry rely on that layout.
  window->pixels.assign(size_t(window->width) * size_t(window->height), 0);
  window->dirty = {0, 0, 0, 0};
  window->title = title != nullptr ? title : "";
  window->visible = kind != platform_window_kind::message_only;
  if (window_class != nullptr) {
    window->procedure = window_class->procedure;
    window->class_style = window_class->style;
    if ((window->class_style & platform_class_hidden) != 0) window->visible = false;
  }
  // Attached before the first message goes to the procedure. From here on, each failure path must
  // detach the window before deleting it.
  window_queue_attach(window);
  if (window->procedure != nullptr) {
    window->procedure(window, platform_wm_nccreate, 0, reinterpret_cast<intptr_t>(creation_data));
    probe_size_rules(window);
    // The client area is always the whole window (the frame, if any, is the window manager's
    // or the application's own drawing): the answer is only taken as a notice.
    platform_rect client = rectangle;
    window->procedure(window, platform_wm_nccalcsize, 0, reinterpret_cast<intptr_t>(&client));
  }
  // Undone by hand and not through platform_window_destroy, which would lower a count that has not
  // been raised yet and ask the backend to destroy what it did not create.
  if (!backend.create(window, window->title.c_str())) {
    window_queue_detach(window);
    delete window;
    return nullptr;
  }
  {
    platform_lock_guard lock(registry().mutex);
    ++registry().windows;
  }
  // Sent last, when the window is complete and counted. The registry lock has been released, so
  // the procedure may itself create windows or ask for monitors.
  if (window->procedure != nullptr) window->procedure(window, platform_wm_create, 0, 0);
  return window;
}

// Takes creation apart in order: the procedure hears of it while the window is still attached and
// its backend side exists, then the queue, the backend and the count let go, and the record is
// deleted last. Null is accepted and does nothing.
void platform_window_destroy(platform_window* window) {
  if (window == nullptr) return;
  if (window->procedure != nullptr) window->procedure(window, platform_wm_destroy, 0, 0);
  window_queue_detach(window);
  ops_of(window).destroy(window);
  {
    platform_lock_guard lock(registry().mutex);
    --registry().windows;
  }
  delete window;
}

platform_window_kind platform_window_kind_of(const platform_window* window) {
  return window->kind;
}
platform_window* platform_window_parent(const platform_window* window) { return window->parent; }
platform_window* platform_window_owner(const platform_window* window) { return window->owner; }

// Gives screen coordinates for a child as well, whereas window->rectangle holds them relative to
// the parent.
platform_rect platform_window_rectangle(const platform_window* window) {
  platform_point origin = screen_origin(window);
  return {origin.x, origin.y, origin.x + window->width, origin.y + window->height};
}

platform_rect platform_window_client_rectangle(const platform_window* window) {
  return {0, 0, window->width, window->height};
}

namespace {

// Resizes the record's canvas and rectangle, and the backend's copies of the canvas with it
// (the one path every size change takes); the size and position changes it made.
void set_geometry(platform_window* window, platform_rect rectangle, bool* resized, bool* moved) {
  int32_t width = rectangle.right - rectangle.left, height = rectangle.bottom - rectangle.top;
  // A change of position alone keeps the canvas. A change of size replaces it, so a pointer from
  // platform_window_pixels must be fetched again afterwards.
  if (width != window->width || height != window->height) {
    std::vector<uint32_t> pixels(size_t(width) * size_t(height), 0);
    // Copied row by row because the two canvases have different strides. The shared top-left part
    // survives and newly gained pixels stay zero.
    for (int32_t y = 0; y < std::min(height, window->height); ++y)
      std::memcpy(&pixels[size_t(y) * size_t(width)], &window->pixels[size_t(y) * size_t(window->width)],
                  size_t(std::min(width, window->width)) * 4);
    window->pixels.swap(pixels);
    window->width = width;
    window->height = height;
    // The waiting dirty area may reach beyond a smaller canvas, and present hands it to the
    // backend unchecked, so it is cut down here.
    window->dirty = intersect(window->dirty, {0, 0, width, height});
    *resized = true;
    (void)ops_of(window).resize(window);
  }
  *moved = rectangle.left != window->rectangle.left || rectangle.top != window->rectangle.top;
  // Stored last because the comparison above needs the old position. During the backend's resize
  // call the width and height are therefore new while the rectangle is still the old one.
  window->rectangle = rectangle;
}

// Called once the record is final, so a procedure that queries the window sees the new geometry.
// It works on a copy of the rectangle, so the answer to nccalcsize is dropped.
void notify_geometry(platform_window* window, bool resized, bool moved) {
  if (window->procedure == nullptr) return;
  if (resized) {
    platform_rect client = window->rectangle;
    window->procedure(window, platform_wm_nccalcsize, 0, reinterpret_cast<intptr_t>(&client));
  }
  if (resized)
    window->procedure(window, platform_wm_size, 0,
                      platform_make_lparam(window->width, window->height));
  if (moved)
    window->procedure(window, platform_wm_move, 0,
                      platform_make_lparam(window->rectangle.left, window->rectangle.top));
}

}  // namespace

// Updates the record, then the backend, then tells the procedure. The result is that of the
// backend's move, and the procedure is told of the change even if it was false. An empty rectangle
// is refused before anything is touched.
bool platform_window_move(platform_window* window, platform_rect rectangle) {
  if (empty(rectangle)) return false;
  bool resized = false, moved = false;
  set_geometry(window, rectangle, &resized, &moved);
  bool done = ops_of(window).move(window);
  notify_geometry(window, resized, moved);
  return done;
}

// Differs from platform_window_move in not calling the backend's move, so a position reported from
// outside is recorded without being sent back. The backend's resize still runs when the size
// changed.
void window_apply_geometry(platform_window* window, platform_rect rectangle) {
  if (empty(rectangle)) return;
  bool resized = false, moved = false;
  set_geometry(window, rectangle, &resized, &moved);
  notify_geometry(window, resized, moved);
}

platform_point platform_window_client_to_screen(const platform_window* window,
                                                platform_point point) {
  platform_point origin = screen_origin(window);
  return {point.x + origin.x, point.y + origin.y};
}

platform_point platform_window_screen_to_client(const platform_window* window,
                                                platform_point point) {
  platform_point origin = screen_origin(window);
  return {point.x - origin.x, point.y - origin.y};
}

// A null window stands for the screen. With origins (100,200) for from and (30,50) for to, the
// point (5,5) becomes (75,155).
void platform_window_map_points(const platform_window* from, const platform_window* to,
                                platform_point* points, int32_t count) {
  platform_point a = from != nullptr ? screen_origin(from) : platform_point{0, 0};
  platform_point b = to != nullptr ? screen_origin(to) : platform_point{0, 0};
  for (int32_t i = 0; i < count; ++i) {
    points[i].x += a.x - b.x;
    points[i].y += a.y - b.y;
  }
}

bool platform_window_alive(const platform_window* window) { return !window->dead.load(); }

// Decides which windows can be minimised, maximised, owned, topmost, modal or given an icon.
// Full-screen popups, children and message-only windows are outside it.
bool platform_window_kind_is_framed(platform_window_kind kind) {
  return kind == platform_window_kind::top_level || kind == platform_window_kind::popup;
}

// --- Window state ---

namespace {

// The monitor holding the window's centre, else the first.
platform_rect monitor_of(const platform_window* window) {
  platform_monitor monitors[platform_display_capacity];
  int32_t count = platform_monitors(monitors, platform_display_capacity);
  // An empty rectangle reports that there is no monitor. platform_window_show tests for it before
  // maximising.
  if (count <= 0) return {0, 0, 0, 0};
  platform_rect r = platform_window_rectangle(window);
  platform_point centre{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  for (int32_t i = 0; i < count; ++i) {
    const platform_rect& m = monitors[i].rectangle;
    // The far edges are exclusive, so a centre on a shared border belongs to one monitor. With two
    // monitors 1920 wide side by side, a window from 1820 to 2020 has its centre at 1920 and
    // belongs to the second.
    if (centre.x >= m.left && centre.x < m.right && centre.y >= m.top && centre.y < m.bottom)
      return m;
  }
  return monitors[0].rectangle;
}

bool same(platform_rect a, platform_rect b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace

// The flags in the record change first and the backend is told after. For maximise and restore the
// backend's show may answer false, meaning it did not change the geometry, and the window is then
// moved from here.
void platform_window_show(platform_window* window, platform_show command) {
  if (window->kind == platform_window_kind::message_only) return;
  bool framed = platform_window_kind_is_framed(window->kind);
  switch (command) {
    case platform_show::hide:
      window->visible = false;
      break;
    case platform_show::show:
      window->visible = true;
      break;
    case platform_show::minimise:
      if (!framed) return;
      // The visible flag is left alone, and platform_window_visible combines the two. Restoring
      // can thus clear the minimised state by itself.
      window->minimised = true;
      break;
    case platform_show::maximise: {
      if (!framed) return;
      window->visible = true;
      window->minimised = false;
      // Leaving here keeps restore_rectangle: saving again would overwrite the normal size with
      // the maximised one. The backend is still told, which brings back a hidden or minimised
      // window.
      if (window->maximised) break;
      platform_rect monitor = monitor_of(window);
      if (empty(monitor)) return;
      window->restore_rectangle = window->rectangle;
      // Set before the move, so that a procedure handling the resulting size message already finds
      // the window maximised.
      window->maximised = true;
      if (!ops_of(window).show(window, command) && !same(monitor, window->rectangle))
        (void)platform_window_move(window, monitor);
      return;
    }
    case platform_show::restore:
      window->visible = true;
      window->minimised = false;
      // Back from minimised alone, the window is only shown again.
      if (!framed || !window->maximised) command = platform_show::show;
      // This also covers a window minimised while maximised: both flags are cleared and it goes
      // straight back to the rectangle saved by maximise.
      if (framed && window->maximised) {
        window->maximised = false;
        if (!ops_of(window).show(window, command))
          (void)platform_window_move(window, window->restore_rectangle);
        return;
      }
      break;
  }
  (void)ops_of(window).show(window, command);
}

bool platform_window_visible(const platform_window* window) {
  return window->visible && !window->minimised;
}
bool platform_window_minimised(const platform_window* window) { return window->minimised; }
bool platform_window_maximised(const platform_window* window) { return window->maximised; }

void platform_window_set_topmost(platform_window* window, bool topmost) {
  if (!platform_window_kind_is_framed(window->kind)) return;
  window->topmost = topmost;
  ops_of(window).set_topmost(window);
}
bool platform_window_topmost(const platform_window* window) { return window->topmost; }

void platform_window_set_modal(platform_window* window, bool modal) {
  if (!platform_window_kind_is_framed(window->kind) || window->modal == modal) return;
  window->modal = modal;
  ops_of(window).set_modal(window);
}
bool platform_window_modal(const platform_window* window) { return window->modal; }

void platform_window_set_cursor(platform_window* window, platform_cursor cursor) {
  // Default handling sets the cursor on each setcursor message, so an unchanged one is dropped
  // here and does not reach the backend.
  if (window->cursor == cursor || window->kind == platform_window_kind::message_only) return;
  window->cursor = cursor;
  ops_of(window).set_cursor(window);
}

platform_cursor platform_window_cursor(const platform_window* window) { return window->cursor; }

// Takes premultiplied pixels, packed without row padding, up to 1024 on a side. A refused icon
// leaves the previous one in place.
bool platform_window_set_icon(platform_window* window, const uint32_t* pixels, int32_t width,
                              int32_t height) {
  constexpr int32_t largest = 1024;
  if (!platform_window_kind_is_framed(window->kind) || pixels == nullptr || width < 1 ||
      height < 1 || width > largest || height > largest)
    return false;
  // Window managers take the icon's alpha straight, not premultiplied.
  std::vector<uint32_t> straight(size_t(width) * size_t(height));
  for (size_t i = 0; i < straight.size(); ++i) {
    uint32_t p = pixels[i], alpha = p >> 24;
    // Zero must be split off because the division below would fail on it. At 255 the premultiplied
    // and straight values are equal.
    if (alpha == 0 || alpha == 255) {
      straight[i] = alpha == 0 ? 0 : p;
      continue;
    }
    auto unpremultiply = [&](int shift) {
      // Half of alpha is added to round to nearest. A channel of 64 at alpha 128 gives (64 * 255 +
      // 64) / 128 = 128. The cap handles a channel larger than its alpha, which would otherwise
      // spill into the neighbouring bits.
      return std::min<uint32_t>(255, (((p >> shift) & 0xFF) * 255 + alpha / 2) / alpha) << shift;
    };
    straight[i] = (alpha << 24) | unpremultiply(16) | unpremultiply(8) | unpremultiply(0);
  }
  window->icon_size = {width, height};
  // The straight copy ends with this function, so a backend must copy whatever it wants to keep.
  ops_of(window).set_icon(window, straight.data());
  return true;
}

platform_point platform_window_icon_size(const platform_window* window) {
  return window->icon_size;
}

// Replaces the whole set, including a smallest size that probe_size_rules took from the procedure.
// The hints are kept for windows of other kinds too, but the backend hears of them only for framed
// ones.
void platform_window_set_size_hints(platform_window* window, const platform_size_hints& hints) {
  window->size_hints = hints;
  if (platform_window_kind_is_framed(window->kind)) ops_of(window).set_size_hints(window);
}

platform_size_hints platform_window_size_hints(const platform_window* window) {
  return window->size_hints;
}

// Empty rectangles are dropped. A null list, a zero count or a list of empty rectangles leaves no
// region, which window_region_contains reads as no restriction.
bool platform_window_set_region(platform_window* window, const platform_rect* rectangles,
                                int32_t count) {
  window->region.clear();
  for (int32_t i = 0; i < count && rectangles != nullptr; ++i)
    if (!empty(rectangles[i])) window->region.push_back(rectangles[i]);
  if (window->kind == platform_window_kind::message_only) return false;
  return ops_of(window).set_region(window);
}

std::vector<platform_rect> platform_window_region(const platform_window* window) {
  return window->region;
}

bool window_region_contains(const platform_window* window, platform_point point) {
  // With no region set even a point outside the window passes. The window's own bounds are not
  // checked here.
  if (window->region.empty()) return true;
  for (const platform_rect& r : window->region)
    if (point.x >= r.left && point.x < r.right && point.y >= r.top && point.y < r.bottom)
      return true;
  return false;
}

// The backend's answer is used if it gives one that is not empty, otherwise the first monitor's
// full rectangle. With no monitor either, the result is empty.
platform_rect platform_window_work_area() {
  platform_rect area{0, 0, 0, 0};
  if (ops().work_area(&area) && !empty(area)) return area;
  platform_monitor primary{};
  if (platform_monitors(&primary, 1) != 1) return {0, 0, 0, 0};
  return primary.rectangle;
}

platform_rect platform_window_frame_extents(platform_window* window) {
  // Checked first because window_ops_of reads through the pointer, which must not happen for a
  // window that is gone.
  if (!platform_window_exists(window)) return {0, 0, 0, 0};
  return window_ops_of(window).frame_extents(window);
}

void platform_window_headless_set_frame_extents(platform_rect frame) {
  Registry& r = registry();
  platform_lock_guard lock(r.mutex);
  r.frame = frame;
}

void platform_window_headless_set_work_area(const platform_rect* work_area) {
  {
    Registry& r = registry();
    platform_lock_guard lock(r.mutex);
    r.work_area_set = work_area != nullptr;
    r.work_area = work_area != nullptr ? *work_area : platform_rect{0, 0, 0, 0};
  }
  // Sent after the block above has released the lock, so that code reacting to the change can ask
  // for the work area, which takes the same mutex.
  window_queue_broadcast(platform_wm_settingchange, platform_spi_setworkarea);
}

// --- Moving and sizing ---

namespace {

// The sides a sizing border moves, by edge (platform_wmsz_* less 1).
struct EdgeSides {
  bool left, right, top, bottom;
};
// The row order must match the edge numbers 1 to 8 and the order of the hit codes from
// platform_ht_left on. Edge 5, for example, uses the fifth row and moves the right and top sides.
// edge_cursors follows the same order.
constexpr EdgeSides edge_sides[] = {
    {true, false, false, false}, {false, true, false, false}, {false, false, true, false},
    {true, false, true, false},  {false, true, true, false},  {false, false, false, true},
    {true, false, false, true},  {false, true, false, true},
};

// Must hold before edge_of is used: any other code would give a number outside 1 to 8 and index
// past the edge tables.
bool is_sizing_code(intptr_t code) {
  return code >= platform_ht_left && code <= platform_ht_bottomright;
}

// A sizing border's edge: its code less 9.
uintptr_t edge_of(intptr_t code) { return uintptr_t(code - platform_ht_left + 1); }

}  // namespace

// The procedure adjusts the rectangle first, then the limits are applied, so they win over its
// answer. Without a procedure the default one is asked.
void window_size_by_edge(platform_window* window, uintptr_t edge, platform_rect* rectangle) {
  platform_window_procedure procedure =
      window->procedure != nullptr ? window->procedure : platform_window_default_procedure;
  procedure(window, platform_wm_sizing, edge, reinterpret_cast<intptr_t>(rectangle));
  // The window manager's part: never below the smallest size nor above the largest, the
  // dragged edge giving way.
  EdgeSides sides = edge >= 1 && edge <= 8 ? edge_sides[edge - 1] : EdgeSides{};
  // With a smallest width of 200, dragging the left side to give 150..300 makes it 100..300, since
  // the left side moves. If neither side of an axis is being dragged, the right or bottom one
  // gives way. A largest value of zero means no limit, and when both limits conflict the largest
  // wins.
  auto keep = [](int32_t* low, int32_t* high, bool low_moves, int32_t smallest, int32_t largest) {
    int32_t size = *high - *low;
    int32_t wanted = std::max(size, smallest);
    if (largest > 0) wanted = std::min(wanted, largest);
    if (wanted == size) return;
    if (low_moves)
      *low = *high - wanted;
    else
      *high = *low + wanted;
  };
  const platform_size_hints& hints = window->size_hints;
  keep(&rectangle->left, &rectangle->right, sides.left, hints.min_width, window->max_size.x);
  keep(&rectangle->top, &rectangle->bottom, sides.top, hints.min_height, window->max_size.y);
}

// The cursor of each sizing border (platform_wmsz_* less 1).
constexpr platform_cursor edge_cursors[] = {
    platform_cursor::size_we,   platform_cursor::size_we,   platform_cursor::size_ns,
    platform_cursor::size_nwse, platform_cursor::size_nesw, platform_cursor::size_ns,
    platform_cursor::size_nesw, platform_cursor::size_nwse,
};

intptr_t window_default_pointer(platform_window* window, uint32_t message, uintptr_t wparam,
                                intptr_t lparam) {
  auto code = static_cast<intptr_t>(wparam);
  switch (message) {
    case platform_wm_setcursor: {
      // The hit code is the low 16 bits read as a signed number, so that negative codes stay
      // negative and are not taken for a border.
      intptr_t hit = int16_t(lparam & 0xFFFF);
      platform_window_set_cursor(window, is_sizing_code(hit) ? edge_cursors[edge_of(hit) - 1]
                                                             : platform_cursor::arrow);
      return 1;
    }
    case platform_wm_nclbuttondown: {
      if (code != platform_ht_caption && !is_sizing_code(code)) return 0;
      // A maximised window is neither dragged nor sized, so its restore_rectangle stays valid.
      if (!platform_window_kind_is_framed(window->kind) || window->maximised) return 0;
      platform_point screen{platform_lparam_x(lparam), platform_lparam_y(lparam)};
      // A release already queued behind the press (both came in one batch) makes it a click
      // or a drag already over: a window manager handed it now would start its move with the
      // button up and follow the pointer until the next click. The own loop below plays it.
      if (!window_queue_release_waiting(window) &&
          ops_of(window).move_resize(window, code, screen))
        return 0;
      // Begins the window's own drag. The pointer position and rectangle at the press are kept
      // unchanged, and window_drag_step works out each later position from them.
      window->dragging = true;
      window->leave_pending = false;
      window->drag_code = code;
      window->drag_start = screen;
      window->drag_rectangle = window->rectangle;
      return 0;
    }
    case platform_wm_nclbuttondblclk:
      // Sent as a system command and not carried out directly, so the window's procedure can
      // handle or refuse it first.
      if (code == platform_ht_caption && platform_window_kind_is_framed(window->kind))
        platform_window_send(window, platform_wm_syscommand,
                             window->maximised ? platform_sc_restore : platform_sc_maximize,
                             lparam);
      return 0;
    case platform_wm_syscommand:
      // The low four bits are masked off, since Windows keeps them for its own use in this message
      // and a plain comparison could miss the command.
      switch (wparam & 0xFFF0) {
        case platform_sc_minimize:
          platform_window_show(window, platform_show::minimise);
          return 0;
        case platform_sc_maximize:
          platform_window_show(window, platform_show::maximise);
          return 0;
        case platform_sc_restore:
          platform_window_show(window, platform_show::restore);
          return 0;
        case platform_sc_close:
          // Asks the window to close by message. Nothing is destroyed here, so the procedure
          // decides.
          platform_window_send(window, platform_wm_close, 0, 0);
          return 0;
        default:
          return 0;
      }
    default:
      return 0;
  }
}

void window_drag_step(platform_window* window, uint32_t message, platform_point screen) {
  if (message == platform_wm_lbuttonup) {
    window->dragging = false;
    // A leave noted while the drag was running is delivered now that it is over, after dragging
    // has been cleared.
    if (window->leave_pending) window_queue_leave(window);
    window->leave_pending = false;
    return;
  }
  if (message != platform_wm_mousemove) return;
  // Measured from the press and not from the previous step. Once a limit has stopped an edge, it
  // picks up the pointer again exactly where it left it, and no rounding adds up.
  int32_t dx = screen.x - window->drag_start.x, dy = screen.y - window->drag_start.y;
  platform_rect r = window->drag_rectangle;
  if (window->drag_code == platform_ht_caption) {
    r = {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
  } else {
    uintptr_t edge = edge_of(window->drag_code);
    const EdgeSides& sides = edge_sides[edge - 1];
    // At least one pixel is kept, so that the procedure is not handed an inverted rectangle: with
    // sides 0 and 100, a pull of 150 to the right gives 99. The opposite side stays put.
    if (sides.left) r.left = std::min(r.left + dx, r.right - 1);
    if (sides.right) r.right = std::max(r.right + dx, r.left + 1);
    if (sides.top) r.top = std::min(r.top + dy, r.bottom - 1);
    if (sides.bottom) r.bottom = std::max(r.bottom + dy, r.top + 1);
    window_size_by_edge(window, edge, &r);
  }
  // Pointer moves that change nothing are skipped. The empty test is needed because the procedure
  // may have returned any rectangle.
  if (!same(r, window->rectangle) && !empty(r)) (void)platform_window_move(window, r);
}

uint64_t platform_window_native_id(const platform_window* window) {
  return ops_of(window).native_id(window);
}

// The pointer leads into the window's own canvas and holds until the next size change or the
// window's destruction. Writing through it does not mark anything dirty: call
// platform_window_invalidate for that.
uint32_t* platform_window_pixels(platform_window* window, int32_t* stride_pixels) {
  *stride_pixels = window->width;
  return window->pixels.data();
}

// The caller owns the result and gives it back with platform_dc_release. It just refers to the
// window, which must outlive its use.
platform_dc* platform_window_get_dc(platform_window* window) { return new platform_dc{window}; }
void platform_dc_release(platform_dc* dc) { delete dc; }

void platform_stretch(uint32_t* destination, int32_t dest_stride_pixels, int32_t dest_width,
                      int32_t dest_height, platform_rect target, const uint32_t* pixels,
                      int32_t width, int32_t height, int32_t stride_bytes,
                      platform_stretch_mode mode) {
  // Unusable input draws nothing. The stride test also refuses negative strides, so rows must run
  // downwards in memory.
  if (width <= 0 || height <= 0 || empty(target) || stride_bytes < width * 4) return;
  // Clipping limits what is written, while the full target still sets the scale. A target from
  // -100 to 100 on a canvas starting at 0 shows the right half of the picture and not the whole
  // picture squeezed.
  platform_rect drawn = intersect(target, {0, 0, dest_width, dest_height});
  if (empty(drawn)) return;
  stretch_job job{destination, dest_stride_pixels, target, drawn,
                 reinterpret_cast<const uint8_t*>(pixels), width, height, stride_bytes};
  stretch_kernels[static_cast<size_t>(mode)](job);
}

bool platform_dc_stretch_dib(platform_dc* dc, platform_rect target, const uint32_t* pixels,
                             int32_t width, int32_t height, int32_t stride_bytes,
                             platform_stretch_mode mode) {
  // Repeats the checks of platform_stretch, which reports nothing back. A valid target wholly
  // outside the window still returns true, with nothing drawn.
  if (width <= 0 || height <= 0 || empty(target) || stride_bytes < width * 4) return false;
  platform_window* window = dc->window;
  platform_stretch(window->pixels.data(), window->width, window->width, window->height, target,
                   pixels, width, height, stride_bytes, mode);
  platform_window_invalidate(window, target);
  return true;
}

void platform_window_invalidate(platform_window* window, platform_rect rectangle) {
  rectangle = intersect(rectangle, {0, 0, window->width, window->height});
  if (empty(rectangle)) return;
  // The first area is stored as it is. Joining it with the empty {0,0,0,0} would stretch it to the
  // top-left corner.
  if (empty(window->dirty)) {
    window->dirty = rectangle;
    return;
  }
  // One bounding rectangle is kept, not a list. Areas {0,0,10,10} and {90,90,100,100} become
  // {0,0,100,100}, so the untouched pixels between them are presented as well.
  window->dirty = {std::min(window->dirty.left, rectangle.left),
                   std::min(window->dirty.top, rectangle.top),
                   std::max(window->dirty.right, rectangle.right),
                   std::max(window->dirty.bottom, rectangle.bottom)};
}

bool platform_window_present(platform_window* window) {
  if (window->dead.load()) return false;
  platform_rect dirty = window->dirty;
  // Cleared before the backend is called. After a failed present the area is no longer remembered,
  // so a caller that tries again must invalidate it first.
  window->dirty = {0, 0, 0, 0};
  if (!empty(dirty) && !ops_of(window).present(window, dirty)) return false;
  // Counts successful calls, including those with nothing dirty, for which the backend is not
  // called.
  ++window->presents;
  return true;
}

int32_t platform_display_devices(platform_display_device* devices, int32_t capacity) {
  return ops().devices(devices, capacity);
}

int32_t platform_monitors(platform_monitor* monitors, int32_t capacity) {
  return ops().monitors(monitors, capacity);
}

void platform_window_headless_set_layout(const platform_display_device* devices,
                                         int32_t device_count, const platform_monitor* monitors,
                                         int32_t monitor_count) {
  {
    Registry& r = registry();
    platform_lock_guard lock(r.mutex);
    // A null for either list brings back the default layout built from the settings. The counts
    // are ignored then.
    r.default_layout = devices == nullptr || monitors == nullptr;
    if (!r.default_layout) {
      // Counts are limited to the fixed arrays: negative ones become zero and extra entries are
      // left out. The entries are copied, so the caller's lists may go away afterwards.
      r.device_count = std::clamp(device_count, 0, platform_display_capacity);
      std::copy(devices, devices + r.device_count, r.devices);
      r.monitor_count = std::clamp(monitor_count, 0, platform_display_capacity);
      std::copy(monitors, monitors + r.monitor_count, r.monitors);
    }
  }
  // The lock is released by now, so code reacting to the change can read the new layout, which
  // takes the same mutex.
  window_queue_broadcast(platform_wm_displaychange);
}


void platform_window_headless_refuse(bool refuse) {
  Registry& r = registry();
  platform_lock_guard lock(r.mutex);
  // Affects later creations. Windows that already exist are left alone.
  r.refuse = refuse;
}

uint32_t platform_window_headless_presents(const platform_window* window) {
  return window->presents;
}

// Lists, for each target pixel from from to to, the source pixels it covers and by how much. The
// weights of one pixel sum to source. They depend on the pixel's place in the whole target, so a
// clipped range gets the same values as a full one. The range must lie within 0 to target.
void stretch_build_spans(int32_t target, int32_t source, int32_t from, int32_t to,
                         std::vector<stretch_span>* spans, std::vector<uint32_t>* weights) {
  spans->clear();
  weights->clear();
  for (int32_t u = from; u < to; ++u) {
    // Lengths are scaled by source times target to stay in whole numbers: a target pixel is source
    // units long and a source pixel target units. With source 3 and target 2, pixel 0 covers units
    // 0 to 3 and gets weights 2 and 1 from source pixels 0 and 1, and pixel 1 gets 1 and 2 from
    // pixels 1 and 2.
    int64_t begin = int64_t{u} * source, end = int64_t{u + 1} * source;
    int32_t first = static_cast<int32_t>(begin / target);
    // The end is exclusive. Without the minus one, a pixel ending exactly on a source boundary
    // would gain a neighbour of weight zero, possibly past the end of the row.
    int32_t last = static_cast<int32_t>((end - 1) / target);
    stretch_span span{first, last - first + 1, static_cast<int32_t>(weights->size())};
    for (int32_t s = first; s <= last; ++s) {
      int64_t a = std::max<int64_t>(begin, int64_t{s} * target);
      int64_t b = std::min<int64_t>(end, int64_t{s + 1} * target);
      weights->push_back(static_cast<uint32_t>(b - a));
    }
    spans->push_back(span);
  }
}
