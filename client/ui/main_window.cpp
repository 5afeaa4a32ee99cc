// The main window's procedure: creation and destruction, the layout after each size and move,
// sizing and full screen, hit-testing of the frame, the mouse, the system messages, and what
// the start-up, the call's threads and the user's hang-up reach it with. Keys live in
// main_window_keys.cpp, the menu and its commands in main_window_menu.cpp.
#include "client/ui/main_window.h"

#include <algorithm>

#include "client/base/klav_log.h"
#include "client/base/klav_messages.h"
#include "client/base/klav_resources.h"
#include "client/base/klav_state.h"
#include "client/call/klav_call.h"
#include "client/call/klav_services.h"
#include "client/media/media_control.h"
#include "client/ui/diagnostics_dialog.h"
#include "client/ui/login_window.h"
#include "client/ui/main_window_actions.h"
#include "client/ui/main_window_internal.h"
#include "client/ui/main_window_paint.h"
#include "platform/gfx.h"
#include "platform/ui.h"

namespace {

constexpr uint32_t kDisplayParentNotice = 0x7FFF;  // posted by the display once it exists
constexpr uintptr_t kFromVideo = 1;                // WM_NCRBUTTONUP's wparam from the display

main_window_state& state() {
  return main_window_state_get();
}

void release_frame_picture() {
  main_window_state& s = state();
  if (s.picture_dc) platform_dc_release(s.picture_dc);
  platform_gfx_bitmap_destroy(s.picture);
  s.picture_dc = nullptr;
  s.picture = nullptr;
}

void release_look() {
  release_frame_picture();
  platform_gfx_bitmap_destroy(state().logo);
  state().logo = nullptr;
}

main_window_metrics initial_metrics() {
  return {main_window_band_height, main_window_title_height, klav_state().widescreen};
}

// --- Layout ---

int32_t width_of(const platform_rect& r) {
  return r.right - r.left;
}
int32_t height_of(const platform_rect& r) {
  return r.bottom - r.top;
}
bool same_rect(const platform_rect& a, const platform_rect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The black bars beside or above and below the full-screen picture.
void paint_bars(platform_window* window) {
  const main_window_fit& fit = state().fit;
  platform_dc* dc = platform_window_get_dc(window);
  if (!dc) return;
  for (int32_t i = 0; i < fit.bar_count; ++i) platform_gfx_fill_rectangle(dc, fit.bars[i], {0});
  platform_dc_release(dc);
  if (fit.bar_count > 0) (void)platform_window_present(window);
}

// The display's place, given again only when it changes (a size brings WM_SIZE and WM_MOVE).
void place_display(const platform_rect& place) {
  main_window_state& s = state();
  if (same_rect(place, s.display_rect)) return;
  s.display_rect = place;
  main_window_actions_get().set_display_rect(width_of(place), height_of(place), place.left,
                                             place.top);
}

// Applies the window region for this size and mode unless it is applied already: rounded
// outside full screen, none (rectangular) in it.
void apply_region(platform_window* window, const main_window_region& region, int32_t width,
                  int32_t height) {
  main_window_state& s = state();
  if (s.region_size.x == width && s.region_size.y == height &&
      s.region_full_screen == s.full_screen)
    return;
  s.region_size = {width, height};
  s.region_full_screen = s.full_screen;
  (void)platform_window_set_region(window, region.rectangles, region.count);
}

void layout_window(platform_window* window) {
  main_window_state& s = state();
  const platform_rect client = platform_window_client_rectangle(window);
  const int32_t width = width_of(client), height = height_of(client);
  if (s.full_screen) {
    const platform_rect r = platform_window_rectangle(window);
    app_log_trace("Fullscreen win rect: (%u, %u) (%u, %u)", uint32_t(r.left), uint32_t(r.top),
                  uint32_t(r.right), uint32_t(r.bottom));
    s.fit = main_window_fit_full_screen(s.metrics.widescreen, width, height);
    apply_region(window, main_window_region{}, width, height);
    place_display(s.fit.picture);
    paint_bars(window);
    return;
  }
  s.fit = {};
  s.video_area = main_window_video_area(s.metrics, width, height);
  const main_window_region region = main_window_rounded_region(width, height);
  apply_region(window, region, width, height);
  s.frame_region = main_window_region_subtract(region, s.video_area);
  platform_window* login = klav_state().login_window;
  if (login)
    (void)platform_window_move(login, s.video_area);
  else
    place_display(s.video_area);
}

// --- Creation ---

// From the default font's line and the logo; the start's figure without either.
int32_t title_height() {
  platform_text_metrics font{};
  const int32_t line =
      platform_gfx_text_metrics(&font) ? font.height + font.external_leading : 0;
  const int32_t logo = state().logo ? platform_gfx_bitmap_height(state().logo) : 0;
  const int32_t height = main_window_title_height_of(line, logo);
  return height > 0 ? height : main_window_title_height;
}

// The window was made for the start's band and title heights: when the font, the logo or the
// buttons give others, it is sized again around the same video area, its top-left kept.
void keep_start_video_area(platform_window* window) {
  const main_window_metrics& metrics = state().metrics;
  if (metrics.band_height == main_window_band_height &&
      metrics.title_height == main_window_title_height)
    return;
  const platform_rect r = platform_window_rectangle(window);
  const platform_point made = main_window_creation_size(metrics.widescreen);
  if (width_of(r) != made.x || height_of(r) != made.y) return;  // not the start's size
  const int32_t video_height = made.y - main_window_frame_height(initial_metrics());
  const platform_point size =
      main_window_size_for_video(metrics, made.x - 2 * main_window_margin, video_height);
  (void)platform_window_move(window, {r.left, r.top, r.left + size.x, r.top + size.y});
}

void on_create(platform_window* window) {
  main_window_state& s = state();
  s.window = window;
  s.metrics = initial_metrics();
  const platform_rect r = platform_window_rectangle(window);
  app_log_trace("size: %u %u", uint32_t(width_of(r)), uint32_t(height_of(r)));
  s.logo = load_png_bitmap(klav_picture_logo);
  s.metrics.title_height = title_height();
  (void)main_window_menu_build();
  main_window_set_icon(window);
  (void)main_window_tooltip_create(window);
  // Without its pictures the top-right group has no height: the band keeps its default.
  if (const int32_t band = main_window_buttons_create(window); band > 0)
    s.metrics.band_height = band;
  keep_start_video_area(window);
  platform_window_set_size_hints(window, main_window_size_hints(s.metrics));
  // Made in the video area, where the layout keeps it: a child is shown as it is made, and one
  // over the whole client area, even for a moment, would take the clicks meant for the title
  // band's buttons.
  const platform_rect client = platform_window_client_rectangle(window);
  const platform_rect login_area =
      main_window_video_area(s.metrics, width_of(client), height_of(client));
  klav_state().login_window =
      create_login_window(window, login_area.left, login_area.top, width_of(login_area),
                          height_of(login_area));
  if (!klav_state().login_window) app_log_error("Unable to create connecting window");
  layout_window(window);
}

// --- Painting ---

// The frame picture: kept between paints, made again for a new size.
platform_dc* frame_picture(int32_t width, int32_t height) {
  main_window_state& s = state();
  if (s.picture && platform_gfx_bitmap_width(s.picture) == width &&
      platform_gfx_bitmap_height(s.picture) == height)
    return s.picture_dc;
  release_frame_picture();
  s.picture = platform_gfx_bitmap_create(width, height);
  s.picture_dc = s.picture ? platform_gfx_memory_dc() : nullptr;
  if (!s.picture_dc) {
    release_frame_picture();
    return nullptr;
  }
  (void)platform_gfx_select_bitmap(s.picture_dc, s.picture);
  return s.picture_dc;
}

// Nothing while the window has no size or fills the screen (the display and the bars cover
// it); else the frame picture through the frame region, and the login window over it again.
void on_paint(platform_window* window) {
  main_window_state& s = state();
  const platform_rect client = platform_window_client_rectangle(window);
  const int32_t width = width_of(client), height = height_of(client);
  platform_dc* picture = width > 0 && height > 0 && !s.full_screen
                             ? frame_picture(width, height)
                             : nullptr;
  if (picture) {
    main_window_paint_to(window, picture);
    platform_region* frame = platform_gfx_region_rectangle({0, 0, 0, 0});
    for (int32_t i = 0; frame && i < s.frame_region.count; ++i) {
      platform_region* part = platform_gfx_region_rectangle(s.frame_region.rectangles[i]);
      if (part) platform_gfx_region_combine(frame, frame, part, platform_region_combine::unite);
      platform_gfx_region_destroy(part);
    }
    if (platform_dc* dc = frame ? platform_window_get_dc(window) : nullptr) {
      platform_gfx_select_clip(dc, frame);
      platform_gfx_bit_blit(dc, 0, 0, width, height, picture, 0, 0);
      platform_dc_release(dc);
    }
    platform_gfx_region_destroy(frame);
    if (platform_window* login = klav_state().login_window) platform_window_redraw(login);
    (void)platform_window_present(window);
  }
  platform_window_validate(window);
}

// --- Non-client area and mouse ---

intptr_t hit_test(platform_window* window, intptr_t lparam) {
  main_window_state& s = state();
  if (s.full_screen) return platform_ht_client;
  const platform_rect r = platform_window_rectangle(window);
  const int32_t x = platform_lparam_x(lparam) - r.left, y = platform_lparam_y(lparam) - r.top;
  return main_window_hit_test(s.metrics, width_of(r), height_of(r), x, y,
                              main_window_top_right_hover(window, x, y));
}

// The top-right buttons are pressed and act on release (a release away from the pressed
// button does nothing).
bool on_nc_button(platform_window* window, uint32_t message, intptr_t code) {
  if (code != platform_ht_close && code != platform_ht_minbutton) return false;
  if (message == platform_wm_nclbuttondown)
    main_window_top_right_press(window);
  else
    main_window_top_right_release(window);
  return true;
}

void on_mouse(platform_window* window, main_window_mouse event, intptr_t lparam) {
  main_window_buttons_mouse(window, event, platform_lparam_x(lparam), platform_lparam_y(lparam));
}

// A right click in the video area (the display's, or the window's own while no display
// covers the area) opens the menu where it was made.
void on_right_button_up(platform_window* window, intptr_t lparam) {
  const platform_point client{platform_lparam_x(lparam), platform_lparam_y(lparam)};
  const platform_rect& v = state().video_area;
  if (!state().full_screen &&
      (client.x < v.left || client.x >= v.right || client.y < v.top || client.y >= v.bottom))
    return;
  main_window_menu_open(window, platform_window_client_to_screen(window, client));
}

// --- System messages ---

void forward_to_display(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (platform_window* display = main_window_actions_get().display_window())
    (void)platform_window_post(display, message, wparam, lparam);
}

// The window back inside the work area when it no longer fits: the largest video area of its
// aspect, with the frame, at the work area's origin.
void snap_to_work_area(platform_window* window) {
  main_window_state& s = state();
  if (s.full_screen) return;
  const platform_rect area = platform_window_work_area();
  if (width_of(area) <= 0 || height_of(area) <= 0) {
    app_log_warning("Could not get monitor information");
    return;
  }
  const platform_rect r = platform_window_rectangle(window);
  if (r.left >= area.left && r.top >= area.top && r.right <= area.right && r.bottom <= area.bottom)
    return;
  app_log_info("Snapping Window size within working area.");
  const platform_point size = main_window_fit_work_area(s.metrics, width_of(area), height_of(area));
  (void)platform_window_move(window, {area.left, area.top, area.left + size.x, area.top + size.y});
}

void on_display_change(platform_window* window, uintptr_t wparam, intptr_t lparam) {
  const platform_rect area = platform_window_work_area();
  app_log_trace("WM_DISPLAYCHANGE: %ux%u", uint32_t(width_of(area)), uint32_t(height_of(area)));
  forward_to_display(platform_wm_displaychange, wparam, lparam);
  snap_to_work_area(window);
}

void on_setting_change(platform_window* window, uintptr_t wparam, intptr_t lparam) {
  app_log_trace("WM_SETTINGCHANGE");
  forward_to_display(platform_wm_settingchange, wparam, lparam);
  if (wparam == platform_spi_setworkarea) snap_to_work_area(window);
}

// --- Private messages ---

void on_call_up(platform_window* window) {
  state().call_up.store(true);
  klav_app& app = klav_state();
  if (app.login_window) {
    destroy_login_window(app.login_window);
    app.login_window = nullptr;
  }
  // The display exists now (it is made before CM_CALL_UP is posted) and has no place yet:
  // whatever the layouts before it gave, it is given the video area.
  state().display_rect = {};
  layout_window(window);
  platform_window_redraw(window);
}

void on_destroy() {
  // Forgotten first, under the guard display creation holds: a display being made now
  // finishes before this returns (and is closed below), and none is made after.
  media_forget_main_window();
  // The display's windows are this window's children, made and painted on the display's own
  // thread: they go first, so that no paint finds its parent gone.
  main_window_actions_get().close_display();
  diagnostics_dialog_close();
  klav_app& app = klav_state();
  if (app.login_window) {
    destroy_login_window(app.login_window);
    app.login_window = nullptr;
  }
  if (TunnelSocket* tunnel = klav_claim_tunnel())
    klav_services_get().tunnel_teardown(tunnel, 2, __FILE__, __LINE__);
  main_window_menu_destroy();
  main_window_buttons_destroy();
  main_window_tooltip_destroy();
  release_look();
  state().window = nullptr;
  platform_post_quit_message(0);
}

intptr_t on_sizing(platform_window* window, uintptr_t edge, intptr_t lparam) {
  // The creation probe (edge 0) gets no aspect: the window manager keeps the video area's
  // aspect through the size hints, whose base size is the frame.
  if (edge == 0) return platform_window_default_procedure(window, platform_wm_sizing, 0, lparam);
  auto* rectangle = reinterpret_cast<platform_rect*>(lparam);
  *rectangle = main_window_sizing(state().metrics, edge, *rectangle);
  return 1;
}

intptr_t on_command(platform_window* window, uintptr_t wparam) {
  main_window_run_command(window, uint32_t(wparam & 0xFFFF));
  return 0;
}

intptr_t on_syscommand(platform_window* window, uintptr_t wparam, intptr_t lparam) {
  // Maximising is the client's full screen, which the call alone allows.
  if ((wparam & 0xFFF0) == platform_sc_maximize && !state().full_screen) {
    main_window_toggle_full_screen();
    return 0;
  }
  return platform_window_default_procedure(window, platform_wm_syscommand, wparam, lparam);
}

}  // namespace

void main_window_paint_to(platform_window* window, platform_dc* dc) {
  main_window_state& s = state();
  const platform_rect client = platform_window_client_rectangle(window);
  const int32_t width = width_of(client), height = height_of(client);
  const main_window_region outline = main_window_rounded_region(width, height);
  platform_window* login = klav_state().login_window;
  const main_window_frame_picture picture{width,           height,
                                          s.metrics,       &outline,
                                          &s.frame_region, s.logo,
                                          s.window_active, platform_window_title(window),
                                          login,           platform_window_rectangle(window),
                                          login == nullptr};
  main_window_paint_frame(dc, picture);
}

main_window_state& main_window_state_get() {
  static main_window_state instance;
  return instance;
}

void main_window_toggle_full_screen() {
  main_window_state& s = state();
  if (!s.call_up.load() || !s.window) return;
  s.full_screen = !s.full_screen;
  main_window_actions_get().set_full_screen(s.full_screen);
  platform_window_show(s.window, s.full_screen ? platform_show::maximise : platform_show::restore);
  main_window_menu_check(1, s.full_screen);
  layout_window(s.window);
  platform_window_redraw(s.window);
}

platform_point main_window_creation_size(bool widescreen) {
  const main_window_metrics metrics{main_window_band_height, main_window_title_height, widescreen};
  const platform_point start = widescreen ? platform_point{1024, 576} : platform_point{800, 600};
  return main_window_size_for_video(metrics, start.x, start.y);
}

void main_window_show_menu_at(int32_t x, int32_t y) {
  main_window_state& s = state();
  if (!s.window) return;
  const platform_rect r = platform_window_rectangle(s.window);
  int32_t screen_x = r.left + x, screen_y = r.top + y;
  if (!s.full_screen) {
    screen_x += s.video_area.left;
    screen_y += s.video_area.top;
  }
  (void)platform_window_post(s.window, platform_wm_ncrbuttonup, kFromVideo,
                             platform_make_lparam(screen_x, screen_y));
}

intptr_t main_window_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                               intptr_t lparam) {
  platform_ui_script_observe(message);
  switch (message) {
    case platform_wm_create:
      on_create(window);
      return 0;
    case CM_CALL_ADDRESS:
      klav_call_address(window, reinterpret_cast<const char*>(lparam));
      return 0;
    case CM_CALL_UP:
      on_call_up(window);
      return 0;
    case CM_CALL_ENDED:
      klav_end_call(static_cast<uint32_t>(wparam), static_cast<uint32_t>(lparam));
      return 0;
    case CM_VIDEO_RX_SIZE:
      state().video_rx_width = int32_t(wparam);
      state().video_rx_height = int32_t(lparam);
      (void)media_control_message(message, wparam, lparam);
      return 0;
    case CM_FAST_UPDATE:
      // The login window's background request has this number too: one that strays here
      // (it carries a record) is no key-frame request.
      if (lparam == 0) main_window_actions_get().request_video_key_frame();
      return 0;
    case CM_CONTENT_RX_SIZE:
    case CM_CONNECT_AUDIO:
    case kDisplayParentNotice:
      (void)media_control_message(message, wparam, lparam);
      return 0;
    case platform_wm_size:
    case platform_wm_move:
      layout_window(window);
      return 0;
    case platform_wm_sizing:
      return on_sizing(window, wparam, lparam);
    case platform_wm_nccalcsize:
      return 0;  // no non-client area: the frame is the window's own drawing
    case platform_wm_nchittest:
      return hit_test(window, lparam);
    case platform_wm_nclbuttondown:
    case platform_wm_nclbuttonup:
      if (on_nc_button(window, message, intptr_t(wparam))) return 0;
      return platform_window_default_procedure(window, message, wparam, lparam);
    case platform_wm_mousemove:
      on_mouse(window, main_window_mouse::move, lparam);
      return 0;
    case platform_wm_lbuttondown:
      on_mouse(window, main_window_mouse::press, lparam);
      return 0;
    case platform_wm_lbuttonup:
      on_mouse(window, main_window_mouse::release, lparam);
      return 0;
    case platform_wm_mouseleave:
    case platform_wm_ncmouseleave:
      on_mouse(window, main_window_mouse::leave, 0);
      return 0;
    case platform_wm_ncrbuttonup:
      if (wparam == kFromVideo)
        main_window_menu_open(window, {platform_lparam_x(lparam), platform_lparam_y(lparam)});
      return 0;
    case platform_wm_rbuttonup:
      on_right_button_up(window, lparam);
      return 0;
    case platform_wm_ncactivate:
      // The logo shows the focus: its upper state while the window has it.
      state().window_active = wparam != 0;
      platform_window_redraw(window);
      return 1;
    case platform_wm_paint:
      on_paint(window);
      return 0;
    case platform_wm_erasebkgnd:
      if (!state().full_screen) break;
      paint_bars(window);
      return 1;
    case platform_wm_command:
      return on_command(window, wparam);
    case platform_wm_syscommand:
      return on_syscommand(window, wparam, lparam);
    case platform_wm_keydown:
      main_window_on_key_down(window, static_cast<uint32_t>(wparam), lparam);
      return 0;
    case platform_wm_char:
      main_window_on_char(window, static_cast<uint32_t>(wparam), lparam);
      return 0;
    case platform_wm_syskeydown:
      main_window_on_sys_key_down(static_cast<uint32_t>(wparam), lparam);
      return 0;
    case platform_wm_settingchange:
      on_setting_change(window, wparam, lparam);
      return 0;
    case platform_wm_displaychange:
      on_display_change(window, wparam, lparam);
      return 0;
    case platform_wm_close:
      app_log_info("WM_CLOSE fired");
      platform_window_destroy(window);
      return 0;
    case platform_wm_destroy:
      on_destroy();
      return 0;
    default:
      break;
  }
  return platform_window_default_procedure(window, message, wparam, lparam);
}

bool main_window_call_up() {
  return state().call_up.load();
}

void main_window_reset_for_tests() {
  main_window_menu_destroy();
  main_window_buttons_destroy();
  main_window_tooltip_destroy();
  release_look();
  main_window_state& s = state();
  s.window = nullptr;
  s.metrics = initial_metrics();
  s.call_up.store(false);
  s.full_screen = s.always_on_top = s.audio_muted = s.video_muted = s.sharing = false;
  s.window_active = true;
  s.video_rx_width = s.video_rx_height = 0;
  s.frame_region = {};
  s.video_area = {};
  s.fit = {};
  s.display_rect = {};
  s.region_size = {};
  s.region_full_screen = false;
}
