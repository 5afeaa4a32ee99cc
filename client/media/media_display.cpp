// The display chain: the display object on the main window, the compose object with its
// background, far-end video, self view and far-end content inputs, the five layouts, the
// received sizes, the display's place and its mouse events, and the dormant picture-in-
// picture and aspect fit. Everything but on_display_event runs under "&kwe_media_mutex".
#include <algorithm>

#include "client/base/klav_log.h"
#include "client/base/klav_messages.h"
#include "client/base/klav_state.h"
#include "client/media/media_control.h"
#include "client/media/media_control_internal.h"
#include "media/engine/vs_backdrop.h"
#include "media/engine/vs_camera.h"
#include "media/engine/vs_compose.h"
#include "media/engine/vs_decoder.h"
#include "media/engine/vs_display.h"
#include "media/engine/vs_scaleto.h"
#include "platform/window.h"

namespace {

constexpr const char* kDisplayTitle = "Display Window";
constexpr int32_t kBackgroundSize = 128;
constexpr uint32_t kAlpha = 255;
constexpr int32_t kBackgroundLayer = 2, kPictureLayer = 3, kSelfViewLayer = 5;
constexpr int32_t kVisible = 16;
constexpr uint32_t kWmNcRButtonUp = 0x00A5;
constexpr uint32_t kFullScreenCommand = 1;  // the menu's "Full screen"

// --- Feeds: what connects the display to its sources for each display kind ---

using output_of = vs_frame_port::output* (*)(media_state&);
using input_of = vs_frame_port::input* (*)(media_state&);
struct feed_link {
  output_of output;
  input_of input;
};

vs_frame_port::output* compose_out(media_state& m) {
  return m.compose ? vs_compose_get_output(m.compose) : nullptr;
}
vs_frame_port::output* video_out(media_state& m) {
  return m.video_decoder ? vs_decoder_get_output(m.video_decoder) : nullptr;
}
vs_frame_port::output* content_out(media_state& m) {
  return m.content_decoder ? vs_decoder_get_output(m.content_decoder) : nullptr;
}
vs_frame_port::output* camera_out(media_state& m) {
  return m.camera ? vs_camera_get_output(m.camera) : nullptr;
}
vs_frame_port::input* display_in(media_state& m) {
  return m.display ? vs_display_get_input(m.display) : nullptr;
}
vs_frame_port::input* video_scaler_in(media_state& m) {
  return m.video_scaler ? vs_scaleto_get_input(m.video_scaler) : nullptr;
}
vs_frame_port::input* content_scaler_in(media_state& m) {
  return m.content_scaler ? vs_scaleto_get_input(m.content_scaler) : nullptr;
}
vs_frame_port::input* self_view_scaler_in(media_state& m) {
  return m.self_view_scaler ? vs_scaleto_get_input(m.self_view_scaler) : nullptr;
}

// Per display kind (0 to 4), the links that make its feed.
constexpr int kLinksMax = 4;
const feed_link kFeeds[5][kLinksMax] = {
    {},
    {{compose_out, display_in},
     {content_out, content_scaler_in},
     {video_out, video_scaler_in},
     {camera_out, self_view_scaler_in}},
    {{video_out, display_in}},
    {{content_out, display_in}},
    {{camera_out, display_in}},
};

void connect_feed(media_state& m, uint32_t kind, output_of only = nullptr) {
  for (const feed_link& link : kFeeds[kind])
    if (link.output && (!only || link.output == only))
      media_link_frames(link.output(m), link.input(m));
}

void disconnect_feed(media_state& m, uint32_t kind, output_of only = nullptr) {
  for (const feed_link& link : kFeeds[kind])
    if (link.output && (!only || link.output == only))
      media_unlink_frames(link.output(m), link.input(m));
}

// A source leaves every place the display may have taken it from.
void detach_everywhere(media_state& m, output_of source) {
  for (uint32_t kind = 1; kind < 5; ++kind) disconnect_feed(m, kind, source);
}

// --- Placements ---

struct rect {
  int32_t x, y, width, height;
};

struct layout_result {
  rect content, video, self_view;
  uint32_t kind;
};

// The share of the composed picture each source takes in layout L, with c content reception
// enabled, v the far-end video up and s a camera present. All divisions are of unsigned
// sizes, as the composed picture's are.
layout_result place(uint32_t layout, uint32_t w, uint32_t h, bool c, bool v, bool s) {
  const auto r = [](uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    return rect{int32_t(x), int32_t(y), int32_t(width), int32_t(height)};
  };
  layout_result out{};
  out.kind = media_kind_compose;
  switch (layout) {
    case 0: {
      const rect full = r(0, 0, w, h);
      if (c) out.content = full;
      if (v) out.video = full;
      if (s) out.self_view = full;
      out.kind = c ? media_kind_content : v ? media_kind_video : s ? media_kind_camera
                                                                  : media_kind_none;
      return out;
    }
    case 1:
      if (c) out.content = r(0, 0, w, h);
      if (v) out.video = c ? r(7 * w / 10, 7 * h / 10, w / 4, h / 4) : r(0, 0, w, h);
      if (s && !c) out.self_view = r(7 * w / 10, 7 * h / 10, w / 4, h / 4);
      return out;
    case 2:
      if (c) out.content = r(0, h / 4, w / 2, h / 2);
      if (v) out.video = c ? r(w / 2, h / 4, w / 2, h / 2) : r(0, h / 4, w / 2, h / 2);
      if (s && !c) out.self_view = r(w / 2, h / 4, w / 2, h / 2);
      return out;
    case 3:
      if (c) out.content = r(0, h / 6, 2 * w / 3, 2 * h / 3);
      if (v) out.video = c ? r(2 * w / 3, h / 6, w / 3, h / 3) : r(0, h / 6, 2 * w / 3, 2 * h / 3);
      if (s) out.self_view = c ? r(2 * w / 3, h / 2, w / 3, h / 3) : r(2 * w / 3, h / 6, w / 3, h / 3);
      return out;
    default:  // 4
      if (c) out.content = r(0, h / 8, 3 * w / 4, 3 * h / 4);
      if (v) out.video = c ? r(3 * w / 4, h / 8, w / 4, h / 4) : r(0, h / 8, 3 * w / 4, 3 * h / 4);
      if (s) out.self_view = c ? r(3 * w / 4, 3 * h / 8, w / 4, h / 4) : r(3 * w / 4, h / 8, w / 4, h / 4);
      return out;
  }
}

bool shown(const rect& r) {
  return r.width > 0 && r.height > 0;
}

void configure_input(media_state& m, int slot, int32_t input, const media_placement& p) {
  m.placed[slot] = p;
  if (m.compose)
    vs_compose_configure(m.compose, input, p.x, p.y, p.width, p.height, p.alpha, p.layer,
                         p.flags);
}

// Places one source (or hides it with an all-zero placement), resizing its scaler.
void place_input(media_state& m, int slot, int32_t input, vs_scaleto* scaler, const rect& r,
                 int32_t layer, int32_t flags) {
  if (!shown(r)) {
    configure_input(m, slot, input, media_placement{});
    return;
  }
  if (scaler) vs_scaleto_configure(scaler, r.width, r.height, 0);
  configure_input(m, slot, input, {r.x, r.y, r.width, r.height, kAlpha, layer, flags});
}

void configure_background(media_state& m) {
  configure_input(m, 0, media_input_background,
                  {0, 0, m.display_width, m.display_height, kAlpha, kBackgroundLayer, kVisible});
}

void apply_layout(media_state& m, uint32_t layout) {
  m.layout = layout;
  if (!m.display) return;
  app_log_trace("Set layout: %u", layout);
  const bool c = m.content_rx_enabled;
  const bool v = m.video_rx_up.load();
  const bool s = m.camera != nullptr;
  const layout_result placed =
      place(layout, uint32_t(m.display_width), uint32_t(m.display_height), c, v, s);
  if (placed.kind != m.display_kind) {
    disconnect_feed(m, m.display_kind);
    connect_feed(m, placed.kind);
    m.display_kind = placed.kind;
  }
  const int32_t flags = layout != 0 ? kVisible | 1 : kVisible;
  if (shown(placed.content)) app_log_trace("Including content in layout");
  place_input(m, 3, media_input_content, m.content_scaler, placed.content, kPictureLayer, flags);
  place_input(m, 1, media_input_video, m.video_scaler, placed.video, kPictureLayer, flags);
  if (!m.picture_in_picture)
    place_input(m, 2, media_input_self_view, m.self_view_scaler, placed.self_view,
                kSelfViewLayer, flags);
}

// The composed picture's size from the received sizes; false while none is known.
void recompute_display_size(media_state& m) {
  int32_t width = m.video_rx_width, height = m.video_rx_height;
  if (m.content_rx_enabled) {
    width = std::max(width, m.content_rx_width);
    height = std::max(height, m.content_rx_height);
  }
  if (width <= 0 || height <= 0) return;
  m.display_width = width;
  m.display_height = height;
  if (m.compose) vs_compose_reset(m.compose, width, height);
  configure_background(m);
  apply_layout(m, m.layout);
}

void destroy_display_objects(media_state& m) {
  if (m.display) disconnect_feed(m, m.display_kind);
  for (uint32_t kind = 1; kind < 5; ++kind) disconnect_feed(m, kind);
  if (m.background && m.compose)
    media_unlink_frames(vs_backdrop_get_output(m.background),
                        vs_compose_release_input(m.compose, media_input_background));
  struct scaler_input {
    vs_scaleto** scaler;
    int32_t input;
  };
  const scaler_input scalers[] = {{&m.video_scaler, media_input_video},
                                  {&m.self_view_scaler, media_input_self_view},
                                  {&m.content_scaler, media_input_content}};
  for (const scaler_input& row : scalers) {
    if (!*row.scaler) continue;
    if (m.compose)
      media_unlink_frames(vs_scaleto_get_output(*row.scaler),
                          vs_compose_release_input(m.compose, row.input));
    if (vs_scaleto_destroy(*row.scaler)) *row.scaler = nullptr;
  }
  if (m.compose && vs_compose_destroy(m.compose)) m.compose = nullptr;
  if (m.background && vs_backdrop_destroy(m.background)) m.background = nullptr;
  // The display layer closes its window here, under the media mutex: its window thread
  // never waits for this mutex, so this cannot deadlock.
  if (m.display && vs_display_destroy(m.display)) m.display = nullptr;
  m.display_kind = media_kind_none;
  for (media_placement& p : m.placed) p = {};
}

}  // namespace

// --- Sources entering and leaving the display ---

void media_display_attach_video() {
  media_state& m = media();
  connect_feed(m, m.display_kind, video_out);
}

void media_display_attach_content() {
  media_state& m = media();
  if (m.display_kind == media_kind_compose && m.content_scaler)
    app_log_trace("Contecting content decoder to scaler");
  connect_feed(m, m.display_kind, content_out);
}

void media_display_attach_camera() {
  media_state& m = media();
  connect_feed(m, m.display_kind, camera_out);
}

void media_display_detach_video() {
  detach_everywhere(media(), video_out);
}

void media_display_detach_content() {
  detach_everywhere(media(), content_out);
}

void media_display_detach_camera() {
  detach_everywhere(media(), camera_out);
}

void media_display_sources_changed() {
  media_state& m = media();
  // A display left without a feed lays out again as sources come and go; one with a feed
  // keeps its layout until the user or the content channel changes it.
  if (m.display && m.display_kind == media_kind_none) apply_layout(m, m.layout);
}

// --- Creation and teardown ---

bool create_display(platform_window* main_window, int32_t width, int32_t height) {
  media_state& m = media();
  media_lock lock;
  // The window is the display's parent: one destroyed since the caller read it (the user hung
  // up while the call's media were being built) is forgotten under this lock before its
  // record goes, and gets no display.
  if (!main_window || main_window != klav_state().main_window.load()) {
    app_log_warning("Display not created: the main window has gone");
    return false;
  }
  destroy_display_objects(m);
  app_log_trace("Creating display %ux%u", width, height);
  m.main_window.store(main_window);
  m.display_parent = main_window;
  m.display_width = width;
  m.display_height = height;

  m.display = vs_display_create(media_id_display, width, height, kDisplayTitle,
                                reinterpret_cast<void* const*>(&m.display_parent));
  m.background = vs_backdrop_create(media_id_background, kBackgroundSize, kBackgroundSize,
                                    media_backdrop_mode, media_backdrop_colour);
  m.compose = vs_compose_create(media_id_compose, width, height);
  if (!m.display || !m.background || !m.compose || vs_display_is_broken(m.display)) {
    destroy_display_objects(m);
    return false;
  }
  vs_display_set_callback(m.display, media_context(), on_display_event);

  m.content_scaler = vs_scaleto_create(media_id_content_scaler, width, height, 0);
  m.video_scaler = vs_scaleto_create(media_id_video_scaler, width, height, 0);
  m.self_view_scaler = vs_scaleto_create(media_id_self_view_scaler, width, height, 0);
  media_link_frames(vs_backdrop_get_output(m.background),
                    vs_compose_release_input(m.compose, media_input_background));
  if (m.video_scaler)
    media_link_frames(vs_scaleto_get_output(m.video_scaler),
                      vs_compose_release_input(m.compose, media_input_video));
  if (m.self_view_scaler)
    media_link_frames(vs_scaleto_get_output(m.self_view_scaler),
                      vs_compose_release_input(m.compose, media_input_self_view));
  if (m.content_scaler)
    media_link_frames(vs_scaleto_get_output(m.content_scaler),
                      vs_compose_release_input(m.compose, media_input_content));
  configure_background(m);

  if (m.content_decoder && m.content_scaler) app_log_trace("Contecting content decoder to scaler");
  connect_feed(m, media_kind_compose);
  m.display_kind = media_kind_compose;
  apply_layout(m, m.content_rx_enabled ? 2 : 0);
  return true;
}

void destroy_display() {
  media_lock lock;
  destroy_display_objects(media());
}

void media_set_full_screen(bool on) {
  media().full_screen.store(on);
}

void* media_display_window() {
  media_lock lock;
  return media().display ? vs_display_get_window(media().display) : nullptr;
}

// --- Layouts ---

void set_layout(uint32_t layout) {
  media_lock lock;
  apply_layout(media(), layout);
}

void next_layout() {
  static constexpr uint32_t kNext[] = {2, 2, 3, 4, 0};
  media_lock lock;
  const uint32_t current = media().layout;
  apply_layout(media(), current < 5 ? kNext[current] : 0);
}

void set_content_rx_enabled(bool enabled) {
  static constexpr uint32_t kOn[] = {2, 2, 3, 3, 4};
  static constexpr uint32_t kOff[] = {0, 1, 0, 3, 4};
  media_state& m = media();
  media_lock lock;
  app_log_trace("Content RX enabled: %u", enabled ? 1u : 0u);
  if (enabled == m.content_rx_enabled) return;
  m.content_rx_enabled = enabled;
  const uint32_t layout = m.layout < 5 ? (enabled ? kOn : kOff)[m.layout] : m.layout;
  if (enabled) {
    // Without a content size yet, the first size report lays the display out.
    m.layout = layout;
    if (m.content_rx_width > 0) apply_layout(m, layout);
    return;
  }
  m.layout = layout;
  m.content_rx_width = 0;
  m.content_rx_height = 0;
  recompute_display_size(m);
  apply_layout(m, layout);
}

// --- Received sizes ---

void on_video_rx_size(int32_t width, int32_t height) {
  media_state& m = media();
  media_lock lock;
  if (width == m.video_rx_width && height == m.video_rx_height) return;
  app_log_trace("Video rx resolution = %ux%u", width, height);
  m.video_rx_width = width;
  m.video_rx_height = height;
  recompute_display_size(m);
}

void media_read_video_rx_size(int32_t* width, int32_t* height) {
  *width = *height = 0;
  media_state& m = media();
  if (!m.initialised) return;
  media_lock lock;
  *width = m.video_rx_width;
  *height = m.video_rx_height;
}

void on_content_rx_size(int32_t width, int32_t height) {
  media_state& m = media();
  media_lock lock;
  if (width == m.content_rx_width && height == m.content_rx_height) return;
  app_log_trace("Content rx resolution = %ux%u", width, height);
  m.content_rx_width = width;
  m.content_rx_height = height;
  recompute_display_size(m);
}

// --- The display's place and its mouse ---

void set_display_rect(int32_t width, int32_t height, int32_t x, int32_t y) {
  media_state& m = media();
  media_lock lock;
  m.place.store({int16_t(x), int16_t(y), uint16_t(std::max(0, width)),
                 uint16_t(std::max(0, height))});
  if (m.display) (void)vs_display_configure(m.display, x, y, width, height);
}

// On the display's window thread: it takes no lock (create_display and teardown hold the
// media mutex while that thread works) and only posts.
void on_display_event(void*, int32_t x, int32_t y, int32_t left, int32_t down,
                      int32_t double_click) {
  platform_window* main_window = media().main_window.load();
  if (!main_window) return;
  if (down || left) {
    if (left && double_click)
      (void)platform_window_post(main_window, platform_wm_command, kFullScreenCommand, 0);
    return;
  }
  // A right-button release: the menu opens at the screen point of the click, a fraction of
  // the display's place, which the window's layout gave from its own band and title heights.
  const platform_rect window = platform_window_rectangle(main_window);
  const media_state::display_place area = media().place.load();
  const int32_t screen_x = window.left + area.x + int32_t(int64_t(x) * area.width / 65536);
  const int32_t screen_y = window.top + area.y + int32_t(int64_t(y) * area.height / 65536);
  (void)platform_window_post(main_window, kWmNcRButtonUp, 1,
                             platform_make_lparam(screen_x, screen_y));
}

// --- Dormant ---

void set_picture_in_picture(bool enabled) {
  media_state& m = media();
  media_lock lock;
  app_log_trace("%s picture-in-picture mode", enabled ? "Enable" : "Disable");
  if (!m.compose) return;
  const uint32_t w = uint32_t(m.display_width), h = uint32_t(m.display_height);
  if (enabled && m.camera && !m.picture_in_picture) {
    // The self view moves to a scaler of its own over the composed picture.
    if (m.self_view_scaler) {
      media_unlink_frames(camera_out(m), self_view_scaler_in(m));
      media_unlink_frames(vs_scaleto_get_output(m.self_view_scaler),
                          vs_compose_release_input(m.compose, media_input_self_view));
      if (vs_scaleto_destroy(m.self_view_scaler)) m.self_view_scaler = nullptr;
    }
    m.self_view_scaler =
        vs_scaleto_create(media_id_self_view_scaler, int32_t(w / 4), int32_t(h / 4), 0);
    if (!m.self_view_scaler) return;
    media_link_frames(vs_scaleto_get_output(m.self_view_scaler),
                      vs_compose_release_input(m.compose, media_input_self_view));
    configure_input(m, 2, media_input_self_view,
                    {int32_t(7 * w / 10), int32_t(7 * h / 10), int32_t(w / 4), int32_t(h / 4),
                     kAlpha, kSelfViewLayer, kVisible});
    media_link_frames(camera_out(m), self_view_scaler_in(m));
    m.picture_in_picture = true;
  } else if (!enabled && m.picture_in_picture) {
    configure_input(m, 2, media_input_self_view, media_placement{});
    media_unlink_frames(camera_out(m), self_view_scaler_in(m));
    media_unlink_frames(vs_scaleto_get_output(m.self_view_scaler),
                        vs_compose_release_input(m.compose, media_input_self_view));
    if (vs_scaleto_destroy(m.self_view_scaler)) m.self_view_scaler = nullptr;
    m.picture_in_picture = false;
  }
}

void media_aspect_fit(const media_picture_shape& source, media_picture_shape* target, bool fill) {
  if (!target || source.width <= 0 || source.height <= 0 || target->width <= 0 ||
      target->height <= 0)
    return;
  const uint64_t one = 65536;
  const uint64_t source_aspect = source.pixel_aspect ? source.pixel_aspect : one;
  const uint64_t target_aspect = target->pixel_aspect ? target->pixel_aspect : one;
  // The source's width in the target's pixels.
  const uint64_t width = uint64_t(source.width) * source_aspect / target_aspect;
  const uint64_t height = uint64_t(source.height);
  if (width == 0) return;
  const uint64_t ratio_x = uint64_t(target->width) * one / width;
  const uint64_t ratio_y = uint64_t(target->height) * one / height;
  const uint64_t ratio = fill ? std::max(ratio_x, ratio_y) : std::min(ratio_x, ratio_y);
  const uint64_t fitted_width = width * ratio / one;
  const uint64_t fitted_height = height * ratio / one;
  target->width = int32_t((fitted_width + 7) / 8 * 8);
  target->height = int32_t((fitted_height + 3) / 4 * 4);
}
