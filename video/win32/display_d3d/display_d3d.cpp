// video/win32/display_d3d/display_d3d.cpp: the headless display.
#include "video/win32/display_d3d/display_d3d.h"

#include <cstdio>
#include <cstring>

#include "platform/mutex.h"
#include "platform/settings.h"
#include "video/vutil/surface.h"

// Implements a display without a window: shown pictures are packed into byte vectors, kept in
// memory and, when a path is set, appended to a Y4M file. One process-wide state holds the open
// display, the recorded pictures and the file progress, and its mutex guards them. Callbacks
// registered on the display run when the fire functions inject mouse or key input.
struct display_win32 {
  display_headless_info info;
  void* mouse_user;
  display_mouse_fn mouse;
  void* key_user;
  display_key_fn key;
};

namespace {

// The Y4M file the settings name for painted pictures (empty: none).
std::string settings_file() {
  std::string path;
  (void)platform_settings_text(platform_setting::display_y4m, &path);
  return path;
}

struct state {
  platform_mutex mutex;
  display_win32* open = nullptr;
  bool refuse = false;
  // Grows by one packed picture per accepted show until a reset clears it; destroying the display
  // leaves it as it is.
  std::vector<std::vector<uint8_t>> shown;
  std::string file_path = settings_file();
  // While false, the next write truncates the file and begins it with the stream header.
  bool file_started = false;
};

state& headless() {
  // Built on the first call, which is also when the settings are first read for the file path.
  static state s;
  return s;
}

std::vector<uint8_t> pack(const surface* picture) {
  const int width = picture->width, height = picture->height;
  std::vector<uint8_t> bytes;
  // Luma plus two quarter-size chroma planes: a 4x2 picture takes 8 + 2 + 2 = 12 bytes, which is 4
  // * 2 * 3 / 2.
  bytes.reserve(static_cast<size_t>(width) * height * 3 / 2);
  const auto add = [&](const uint8_t* plane, int stride, int w, int h) {
    for (int row = 0; row < h; ++row) {
      // Copying line by line drops the stride padding, so the packed planes are contiguous.
      const uint8_t* line = plane + static_cast<ptrdiff_t>(row) * stride;
      bytes.insert(bytes.end(), line, line + w);
    }
  };
  add(picture->y, picture->stride, width, height);
  add(picture->u, picture->chroma_stride, width / 2, height / 2);
  add(picture->v, picture->chroma_stride, width / 2, height / 2);
  return bytes;
}

// Expects the caller to hold the state's mutex. The file is opened and closed for each picture, so
// earlier frames are already handed over when the next one arrives.
void append_to_file(state& s, const surface* picture, const std::vector<uint8_t>& bytes) {
  if (s.file_path.empty()) return;
  FILE* out = std::fopen(s.file_path.c_str(), s.file_started ? "ab" : "wb");
  // A failed open leaves file_started unchanged, so a file not yet begun is tried again from its
  // header at the next picture.
  if (!out) return;
  if (!s.file_started)
    std::fprintf(out, "YUV4MPEG2 W%d H%d F30000:1001 Ip A1:1 C420jpeg\n", picture->width,
                 picture->height);
  s.file_started = true;
  std::fputs("FRAME\n", out);
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
}

}  // namespace

display_win32* display_win32_create(int32_t width, int32_t height, const char* title,
                                    int32_t aspect, void* const* parent) {
  state& s = headless();
  platform_lock_guard guard(s.mutex);
  // One display can be open at a time; a second create gets null until the first is destroyed.
  if (s.refuse || s.open) return nullptr;
  // The empty braces null both callbacks, which the fire functions test before calling.
  auto* display = new display_win32{};
  display->info.open = true;
  display->info.width = width;
  display->info.height = height;
  display->info.title = title ? std::string(title).substr(0, display_title_max) : std::string();
  display->info.aspect = aspect;
  display->info.parent = parent;
  display->info.window_width = width;
  display->info.window_height = height;
  s.open = display;
  return display;
}

void display_win32_show(display_win32* display, const surface* picture) {
  if (!display || !picture || !picture->y || picture->width <= 0 || picture->height <= 0) return;
  // Packed before the lock is taken, so copying the samples does not hold up other threads.
  std::vector<uint8_t> bytes = pack(picture);
  state& s = headless();
  platform_lock_guard guard(s.mutex);
  append_to_file(s, picture, bytes);
  // Must follow the file write, because the move empties bytes.
  s.shown.push_back(std::move(bytes));
}

void display_win32_set_mouse_callback(display_win32* display, void* user,
                                      display_mouse_fn callback) {
  if (!display) return;
  platform_lock_guard guard(headless().mutex);
  display->mouse_user = user;
  display->mouse = callback;
}

void display_win32_set_key_callback(display_win32* display, void* user, display_key_fn callback) {
  if (!display) return;
  platform_lock_guard guard(headless().mutex);
  display->key_user = user;
  display->key = callback;
}

void* display_win32_window_handle(display_win32* display) {
  return display;  // the headless display is its own window
}

int display_win32_move_handle(display_win32* display, int32_t x, int32_t y, int32_t width,
                              int32_t height) {
  if (!display) return 0;
  platform_lock_guard guard(headless().mutex);
  display->info.x = x;
  display->info.y = y;
  // Changes the window size alone; info.width and info.height keep the values given at creation.
  display->info.window_width = width;
  display->info.window_height = height;
  return 1;
}

void display_win32_destroy(display_win32* display) {
  if (!display) return;
  state& s = headless();
  platform_lock_guard guard(s.mutex);
  // Cleared under the lock before the delete, so later queries and injected input cannot reach the
  // freed display.
  if (s.open == display) s.open = nullptr;
  delete display;
}

// Leaves an open display and its callbacks in place. The path is read from the settings again,
// replacing one set by display_headless_set_file.
void display_headless_reset() {
  state& s = headless();
  platform_lock_guard guard(s.mutex);
  s.refuse = false;
  s.shown.clear();
  s.file_path = settings_file();
  s.file_started = false;
}

void display_headless_refuse(bool refuse) {
  platform_lock_guard guard(headless().mutex);
  headless().refuse = refuse;
}

void display_headless_set_file(const std::string& path) {
  platform_lock_guard guard(headless().mutex);
  headless().file_path = path;
  // Even when the same path is given again, the next picture starts the file over.
  headless().file_started = false;
}

display_headless_info display_headless_current() {
  platform_lock_guard guard(headless().mutex);
  // Returns a copy, so the result stays usable after the display is destroyed; with none open it
  // is a default-constructed info.
  return headless().open ? headless().open->info : display_headless_info{};
}

std::vector<std::vector<uint8_t>> display_headless_shown() {
  platform_lock_guard guard(headless().mutex);
  return headless().shown;
}

// Returns false when no display is open or no mouse callback is set. The callback and its user
// pointer are copied under the lock and called after its release, so the handler can call
// functions here that take the same mutex. The user pointer must therefore stay valid until the
// call returns, even if another thread replaces the callback meanwhile.
bool display_headless_fire_mouse(int32_t x, int32_t y, uint32_t buttons) {
  display_mouse_fn callback;
  void* user;
  {
    platform_lock_guard guard(headless().mutex);
    if (!headless().open || !headless().open->mouse) return false;
    callback = headless().open->mouse;
    user = headless().open->mouse_user;
  }
  callback(user, x, y, buttons);
  return true;
}

bool display_headless_fire_key(uint32_t key, uint32_t flags) {
  display_key_fn callback;
  void* user;
  {
    // This scope ends the lock before the key callback runs, as for the mouse.
    platform_lock_guard guard(headless().mutex);
    if (!headless().open || !headless().open->key) return false;
    callback = headless().open->key;
    user = headless().open->key_user;
  }
  callback(user, key, flags);
  return true;
}
