// media/engine/vs_display.cpp: the display object.
#include "media/engine/vs_display.h"

#include <cstring>

#include "media/base/vs_log.h"
#include "media/base/vs_mem.h"
#include "media/base/vs_object.h"
#include "media/engine/vstream_internal.h"
#include "media/engine/vstream_request.h"
#include "media/engine/vstream_run.h"

// Turns a window of the display module into a consumer of pictures. Creation builds the window,
// registers the object and leaves its frame input unconnected; from then on vs_display_run does
// the work. It pulls: it tells the connected source what size it wants, compares the source's
// frame counter with the one it last saw, and fetches and shows a picture when they differ. The
// window pointer may be null for the object's whole life, so the functions that use the window
// test it first.
struct vs_display {
  // Must stay the first member: vs_display_run casts the vs_object pointer it is given straight
  // back to vs_display.
  vs_object header;
  int32_t width, height;
  display_layer* window;
  vs_frame_port::input in;
  uint32_t last_frame_counter;
  char title[display_title_max + 1];
};

namespace {

// The request class the display asks in: a picture every tick.
constexpr int display_frame_class = 1;

void default_mouse(void*, int32_t, int32_t, int32_t, int32_t, int32_t) {}

}  // namespace

vs_display* vs_display_create(int32_t id, int32_t width, int32_t height, const char* title,
                              void* const* parent) {
  vs_log(0, 0, "Display create");
  vs_lock_guard guard;
  auto* display = static_cast<vs_display*>(vs_crit_malloc(sizeof(vs_display)));
  display->header.id = id;
  display->header.run = vs_display_run;
  display->width = width;
  display->height = height;
  display->in = {vs_frame_input_disconnected_marker, display, 0, nullptr};
  if (title) std::strncpy(display->title, title, display_title_max);
  // strncpy writes no terminator when the title fills all display_title_max characters, so the
  // last byte is set here.
  display->title[display_title_max] = '\0';
  const uint32_t word = static_cast<uint32_t>(id);
  // An id of 0x3EEF0180 matches the marked high half and gives aspect 0x180, which is 1.5 in 8.8
  // fixed point. An id with another high half gives 0.
  const int32_t aspect =
      (word & 0xFFFF0000u) == vs_display_aspect_id ? static_cast<int32_t>(word & 0xFFFFu) : 0;
  display->window = display_layer_create(width, height, display->title, aspect, parent);
  // Set before vs_register, so the run loop finds the object already marked when its window could
  // not be made.
  display->header.broken = display->window == nullptr;
  vs_register(&display->header, vs_type_display);
  if (display->window) display_layer_set_mouse_callback(display->window, display, default_mouse);
  return display;
}

vs_display* vs_display_create_ex(int32_t id, int32_t width, int32_t height, const char* title) {
  return vs_display_create(id, width, height, title, nullptr);
}

void vs_display_set_callback(vs_display* display, void* user, display_mouse_fn callback) {
  if (display && display->window) display_layer_set_mouse_callback(display->window, user, callback);
}

void vs_display_set_key_callback(vs_display* display, void* user, display_key_fn callback) {
  if (display && display->window) display_layer_set_key_callback(display->window, user, callback);
}

vs_frame_port::input* vs_display_get_input(vs_display* display) {
  return display ? &display->in : nullptr;
}

void* vs_display_get_window(vs_display* display) {
  return display && display->window ? display_layer_window_handle(display->window) : nullptr;
}

int vs_display_configure(vs_display* display, int32_t x, int32_t y, int32_t width, int32_t height) {
  if (!display || !display->window) return 0;
  return display_layer_move_handle(display->window, x, y, width, height);
}

bool vs_display_is_broken(vs_display* display) {
  return !display || display->header.broken;
}

vs_object* vs_display_object(vs_display* display) {
  return display ? &display->header : nullptr;
}

int vs_display_destroy(vs_display* display) {
  if (!display) return 1;
  vs_lock_guard guard;
  // A source still connected would go on counting a freed display in its fan-out and refuse
  // its own destroy for ever.
  if (display->in.connected) {
    // A refusal is logged by the disconnect; the record goes all the same.
    [[maybe_unused]] const int disconnected = vs_frame_disconnect(display->in.peer, &display->in);
  }
  // The object leaves the run loop's list before its window and memory go, all under the one lock,
  // so no run can meet a half-destroyed display.
  vs_deregister(&display->header);
  if (display->window) display_layer_destroy(display->window);
  vs_crit_free(display);
  return 1;
}

void vs_display_run(vs_object* object, int) {
  auto* display = reinterpret_cast<vs_display*>(object);
  vs_frame_port::output* source = display->in.peer;
  if (!display->in.connected || !source) return;
  vs_frame_request request;
  vs_frame_request_init(&request, vs_frame_size(display->width, display->height),
                        display_frame_class);
  // The request goes out on every connected run, before the counter test, so the source keeps
  // hearing the wanted size even while it has nothing new.
  if (source->request) source->request(source->owner, &request);
  if (source->frame_counter == display->last_frame_counter) return;
  // Noted before the skip decision: a skipped picture counts as seen and is not fetched on the
  // next run. The test above is for inequality, so a counter that wraps to 0 still reads as new.
  display->last_frame_counter = source->frame_counter;
  if (vs_skip_decision(&display->header, 0, nullptr)) {
    ++display->header.skipped;
    return;
  }
  surface* picture = nullptr;
  if (source->get_picture && source->get_picture(source->owner, &picture) && picture)
    display_layer_show(display->window, picture);
}
