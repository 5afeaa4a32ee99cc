// The login window: its record and state table, the button and the address hand-over, the
// layout units, and the connecting animation's timer and arithmetic.
#include "client/ui/login_window.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>

#include "client/base/klav_log.h"
#include "client/base/klav_messages.h"
#include "client/base/klav_resources.h"
#include "platform/gfx.h"
#include "platform/ui.h"
#include "shared/timer/timer.h"

// Draws the address window and moves it through its connection states. A state change takes a row
// of kStates, pushes its look into the edit, the button and the animation, and drops the cached
// background so that the next request redraws the label and status. Every window over that
// background, this one included, gets it through one message, which builds the cache when needed
// and copies from it in the parent's coordinates. The entered address leaves by the button or
// Enter as a message to the parent. Each window's heap record hangs on its user data until its
// destroy message; the timer thread only posts repaints.
static_assert(login_background_message == CM_FAST_UPDATE,
              "the background request shares its number with the key-frame request");

namespace {

// --- State table ---

constexpr const char* kStateNames[] = {"CLS_INITIAL", "CLS_NEED_ADDRESS", "CLS_CONNECTING",
                                       "CLS_FINISHED"};
// Bounds every index into the state tables, which are all read by the CLS_ number itself, so their
// entries must stay in the order of those numbers.
constexpr uint32_t kStateCount = std::size(kStateNames);

// A shift by 32 or more is undefined, so the state has to be checked against kStateCount before it
// comes here, as login_state_change_allowed does.
constexpr uint32_t bit(uint32_t state) { return 1u << state; }
struct StateRow {
  uint32_t allowed_from;  // bits of the states it may be entered from
  login_state_look look;
};
// The initial state is only ever the first; every state may be set again (that only
// replaces the status text).
constexpr StateRow kStates[] = {
    {0, {false, false, false, "Connect", false}},
    {bit(CLS_INITIAL), {true, false, true, "Connect", false}},
    {bit(CLS_INITIAL) | bit(CLS_NEED_ADDRESS), {false, true, false, "Cancel", true}},
    {bit(CLS_INITIAL) | bit(CLS_NEED_ADDRESS) | bit(CLS_CONNECTING),
     {false, true, false, "Close", false}},
};
// A state added to the names but not to the rows stops the build here; otherwise kStates could be
// read past its end by an index that passed the kStateCount check.
static_assert(std::size(kStates) == kStateCount);

// Read by state number like kStates. login_click_of bounds the index by kStateCount and not by
// this table's size, so a new state needs an entry here too.
constexpr login_click kClicks[] = {login_click::unexpected, login_click::submit,
                                   login_click::end_client, login_click::end_client};

// --- Records ---

struct AnimationRecord {
  // Set from the timer clock on each enabling, and the zero point of the phase. The tick gets only
  // the window and the timer, not this record, so these plain fields stay with the window's own
  // thread.
  uint64_t start_ms = 0;
  Timer* timer = nullptr;
  bool enabled = false;
  uint32_t repaints = 0;  // repaint requests taken from the timer
};

// Colours.
constexpr uint32_t kBackground = 0xE0E0E0;  // RGB(224, 224, 224)
constexpr uint32_t kDarkText = 0x333333;    // RGB(51, 51, 51)
constexpr uint32_t kGreyText = 0x7E7E7E;    // RGB(126, 126, 126), also the button's frame
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kDot = 0xF58025;         // RGB(245, 128, 37)
// In the parent's coordinates, like the label and status positions, because the cache is drawn at
// the parent's size.
constexpr platform_point kPictureAt{64, 98};
// Shared by make_clip and draw_button: the login window paints the corners outside the rounded
// shape, so both must cut the same curve.
constexpr int32_t kButtonCorner = 3;

// The shared button pictures (init_custom_controls to release_custom_controls).
struct CustomControls {
  platform_bitmap* button = nullptr;
  platform_bitmap* button_pressed = nullptr;
};
// One pair for all login windows. A picture that is still null is skipped by draw_button, which
// then shows only the frame and the text.
CustomControls custom_controls;

// Made by create_login_window, attached in platform_wm_nccreate and deleted in
// platform_wm_destroy. The child pointers can be null when a control could not be made or is
// already destroyed, so each use tests them.
struct LoginRecord {
  uint32_t state = CLS_INITIAL;
  // Only the pointer is kept and it is read again whenever the cache is rebuilt, so the text must
  // outlive this window or the next CM_SET_STATE.
  const char* status_text = nullptr;  // the sender's constant
  bool edit_read_only = false;
  // Turns true when a state's look asks for the focus and stays true: it tells that the focus was
  // given once, not where it is now.
  bool edit_focused = false;
  const char* button_text = "Connect";
  // The background at the parent's size: made by a paint, dropped by a change of state or size.
  platform_bitmap* cache = nullptr;
  platform_bitmap* picture = nullptr;  // PNG 167
  // Built from the metrics and the offset, so make_clip has to run again after either changes.
  platform_region* clip = nullptr;     // the window less its children
  platform_window* edit = nullptr;
  platform_window* button = nullptr;
  platform_window* animation = nullptr;
  // The window's top left corner in the parent. login_layout_of subtracts it to turn parent
  // coordinates into this window's own.
  platform_point offset{0, 0};         // in the parent
  login_font_metrics metrics{};
};

// Null before platform_wm_nccreate has attached the record and after platform_wm_destroy has
// detached it.
LoginRecord* login_record_of(const platform_window* window) {
  return static_cast<LoginRecord*>(platform_window_user_data(window));
}

// --- Drawing ---

// The default GUI font's metrics from the text engine (the headless figures without one: 16
// pixels a line, 8 a character).
login_font_metrics font_metrics() {
  // Each figure falls back by itself: if only the extent call fails, the real height and leading
  // are still used with 416 as the width of the 52 letters.
  login_font_metrics metrics{16, 0, 52 * 8};
  platform_text_metrics m{};
  platform_point extent{};
  if (platform_gfx_text_metrics(&m)) {
    metrics.character_height = m.height;
    metrics.external_leading = m.external_leading;
  }
  if (platform_gfx_text_extent("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", &extent))
    metrics.width_of_52_letters = extent.x;
  return metrics;
}

// Setting the pointer to null is what makes make_cache draw again; it returns at once while a
// cache is present.
void drop_cache(LoginRecord& record) {
  platform_gfx_bitmap_destroy(record.cache);
  record.cache = nullptr;
}

// The background at the parent's full size: the brush, the picture, the label and the status.
void make_cache(platform_window* window, LoginRecord& record) {
  if (record.cache != nullptr) return;
  platform_window* parent = platform_window_parent(window);
  platform_rect area = platform_window_client_rectangle(parent != nullptr ? parent : window);
  // A parent without any client area still gets a bitmap of at least one pixel each way.
  record.cache = platform_gfx_bitmap_create(std::max(area.right, 1), std::max(area.bottom, 1));
  if (record.cache == nullptr) return;
  platform_dc* dc = platform_gfx_memory_dc();
  platform_gfx_select_bitmap(dc, record.cache);
  platform_gfx_fill_rectangle(dc, area, {kBackground});
  if (record.picture != nullptr) {
    platform_dc* source = platform_gfx_memory_dc();
    platform_gfx_select_bitmap(source, record.picture);
    // The picture is cut, not scaled, at the parent's edge: in a parent 300 pixels wide at most
    // 300 - 64 = 236 columns are used. In a parent narrower than 64 the width is negative and the
    // picture is left out.
    int32_t width = std::min(platform_gfx_bitmap_width(record.picture), area.right - kPictureAt.x);
    int32_t height =
        std::min(platform_gfx_bitmap_height(record.picture), area.bottom - kPictureAt.y);
    if (width > 0 && height > 0)
      platform_gfx_alpha_blend(dc, {kPictureAt.x, kPictureAt.y, kPictureAt.x + width,
                                    kPictureAt.y + height},
                               source, {0, 0, width, height},
                               {255, platform_alpha_format::per_pixel});
    platform_dc_release(source);
  }
  // The same vertical units as login_layout_of. The status line's terms add up to the button's
  // top, so the two stay level: with a 16 pixel font both are at 136 + 14 + 6 + 28 + 16 = 200.
  auto v = [&](int32_t n) { return login_unit_v(record.metrics, n); };
  bool dark = login_state_look_of(record.state).label_dark;
  platform_gfx_text(dc, 24, v(68), dark ? kDarkText : kGreyText, "Conference address:");
  if (record.status_text != nullptr)
    platform_gfx_text(dc, 24, v(68) + v(7) + v(3) + v(14) + v(8), kDarkText, record.status_text);
  platform_dc_release(dc);
}

// Copies the part of the background behind the request's rectangle into its DC.
bool answer_background(platform_window* login, LoginRecord& record,
                       const login_background_request& request) {
  // Built on demand, so a child or the parent may ask for its background before the login window
  // has painted at all.
  make_cache(login, record);
  if (record.cache == nullptr || request.dc == nullptr) return false;
  const platform_rect& r = request.window_rectangle;
  platform_window* parent = platform_window_parent(login);
  // The cache is in the parent's coordinates, so the sender's screen corner is mapped there. With
  // the parent's client area starting at (100, 50) on the screen, a sender at (124, 208) is given
  // the part that starts at (24, 158).
  const platform_point origin =
      platform_window_screen_to_client(parent != nullptr ? parent : login, {r.left, r.top});
  platform_dc* source = platform_gfx_memory_dc();
  if (source == nullptr) return false;
  platform_gfx_select_bitmap(source, record.cache);
  platform_gfx_bit_blit(request.dc, request.at.x, request.at.y, request.width, request.height,
                        source, origin.x, origin.y);
  platform_dc_release(source);
  return true;
}

// The background behind `window` (a child of the login window, or the window itself) into
// `dc` at (0, 0), asked as any window over the background asks.
void paint_background_behind(platform_window* login, platform_window* window, platform_dc* dc) {
  const platform_rect client = platform_window_client_rectangle(window);
  const platform_point top_left = platform_window_client_to_screen(window, {0, 0});
  (void)login_paint_background(
      login, dc, {0, 0},
      {top_left.x, top_left.y, top_left.x + client.right, top_left.y + client.bottom});
}

// The login window of a child, with its record; null when it is gone.
LoginRecord* record_behind(platform_window* child, platform_window** login) {
  *login = platform_window_parent(child);
  return *login != nullptr ? login_record_of(*login) : nullptr;
}

void paint_login(platform_window* window, LoginRecord& record) {
  make_cache(window, record);
  platform_dc* dc = platform_window_get_dc(window);
  // Keeps the children's places out of the drawing, so the background is not painted over the
  // edit, button and dots.
  platform_gfx_select_clip(dc, record.clip);
  paint_background_behind(window, window, dc);
  platform_dc_release(dc);
  platform_window_validate(window);
  platform_window_present(window);
}

void draw_button(platform_window* login, const platform_draw_item& item) {
  // Comes first because the picture is blended by its own alpha and the rounded shape leaves the
  // corners open: both show what is already in the DC.
  paint_background_behind(login, item.control, item.dc);
  if (item.control_type != platform_odt_button) return;
  platform_region* round =
      platform_gfx_region_round_rectangle(item.item, kButtonCorner, kButtonCorner);
  // The round clip holds for the picture and is taken off again before the region is destroyed and
  // the text is drawn.
  platform_gfx_select_clip(item.dc, round);
  platform_bitmap* picture = (item.state & platform_ods_selected) != 0
                                 ? custom_controls.button_pressed
                                 : custom_controls.button;
  if (picture != nullptr) {
    platform_dc* source = platform_gfx_memory_dc();
    platform_gfx_select_bitmap(source, picture);
    // The source is the whole picture and the target the whole item, so the picture is stretched
    // when the sizes differ.
    platform_gfx_alpha_blend(item.dc, item.item, source,
                             {0, 0, platform_gfx_bitmap_width(picture),
                              platform_gfx_bitmap_height(picture)},
                             {255, platform_alpha_format::per_pixel});
    platform_dc_release(source);
  }
  platform_gfx_frame_region(item.dc, round, {kGreyText});
  platform_gfx_select_clip(item.dc, nullptr);
  platform_gfx_region_destroy(round);
  std::string text = platform_window_text(item.control).substr(0, login_submitted_limit);
  platform_gfx_draw_text(item.dc, item.item,
                         (item.state & platform_ods_disabled) != 0 ? kGreyText : kDarkText,
                         text.c_str(), platform_text_center | platform_text_vertical_center);
}

// The window less its children's places (the button's with its rounded corners).
void make_clip(platform_window* window, LoginRecord& record) {
  platform_gfx_region_destroy(record.clip);
  // Starts from the full client area and subtracts each child's place. A child region that could
  // not be made is skipped, and the login window then paints under that child as well.
  record.clip = platform_gfx_region_rectangle(platform_window_client_rectangle(window));
  if (record.clip == nullptr) return;
  login_layout layout = login_layout_of(record.metrics, record.offset);
  platform_region* parts[] = {
      platform_gfx_region_rectangle(layout.edit),
      platform_gfx_region_round_rectangle(layout.button, kButtonCorner, kButtonCorner),
      platform_gfx_region_rectangle(layout.animation)};
  for (platform_region* part : parts) {
    if (part != nullptr)
      platform_gfx_region_combine(record.clip, record.clip, part,
                                  platform_region_combine::difference);
    platform_gfx_region_destroy(part);
  }
}

// --- Animation window ---

void animation_tick(void* context, Timer* timer) {
  // On the timer thread: the repaint is the window's own thread's business. A window that is
  // gone takes no post, and then the timer stops.
  auto* window = static_cast<platform_window*>(context);
  if (!platform_window_post(window, login_animation_repaint, 0, 0)) return;
  // Each tick arms the next one, counted from now and not from the last due time, so a late tick
  // moves the following ones back instead of letting them run close together.
  timer_set(timer, timer_now() + login_animation_period_ms, animation_tick, window, __FILE__,
            __LINE__);
}

// Called directly by change_state when a state is entered. Enabling restarts the cycle at phase 0
// and arms the first tick one period ahead; the ticks then keep themselves going until the timer
// is cleared or the window takes no more posts.
void animation_enable(platform_window* window, bool enabled) {
  auto* record = static_cast<AnimationRecord*>(platform_window_user_data(window));
  if (record == nullptr) return;
  app_log_trace("animation: WM_SHOWWINDOW = %u", enabled ? 1u : 0u);
  record->enabled = enabled;
  if (record->timer == nullptr) return;
  if (enabled) {
    record->start_ms = timer_now();
    timer_set(record->timer, record->start_ms + login_animation_period_ms, animation_tick, window,
              __FILE__, __LINE__);
  } else {
    timer_clear(record->timer, __FILE__, __LINE__);
  }
}

// The dots over the background behind the window, drawn off the screen and copied at once.
void paint_animation(platform_window* window) {
  auto* record = static_cast<AnimationRecord*>(platform_window_user_data(window));
  platform_window* login = nullptr;
  LoginRecord* login_record = record_behind(window, &login);
  platform_rect client = platform_window_client_rectangle(window);
  int32_t wa = client.right, ha = client.bottom;
  // The frame is the window's size, while the dot is a square of its height, drawn once and
  // blended in for each dot with a different alpha.
  platform_bitmap* frame = platform_gfx_bitmap_create(wa, ha);
  platform_bitmap* dot = platform_gfx_bitmap_create(ha, ha);
  platform_dc* off = platform_gfx_memory_dc();
  platform_dc* dot_dc = platform_gfx_memory_dc();
  if (frame != nullptr && dot != nullptr && off != nullptr && dot_dc != nullptr &&
      login_record != nullptr) {
    platform_gfx_select_bitmap(off, frame);
    // Painted even while the animation is off, so that a disabled window shows plain background
    // and no dots.
    paint_background_behind(login, window, off);
    if (record != nullptr && record->enabled) {
      double phase = login_animation_phase(timer_now(), record->start_ms);
      platform_gfx_select_bitmap(dot_dc, dot);
      // The whole square in the dot's colour first: the corners the ellipse leaves would be
      // blended in as black wherever the clip's ellipse, rounded to pixels, takes them in.
      platform_gfx_fill_rectangle(dot_dc, {0, 0, ha, ha}, {0xFF000000u | kDot});
      platform_region* ellipse = platform_gfx_region_round_rectangle({-1, -1, ha + 1, ha + 1},
                                                                     ha + 2, ha + 2);
      platform_gfx_fill_region(dot_dc, ellipse, {0xFF000000u | kDot});
      platform_gfx_region_destroy(ellipse);
      for (int32_t i = 0; i < login_animation_dots; ++i) {
        int32_t x = login_dot_x(i, wa, ha);
        uint32_t alpha = login_dot_alpha(phase, i);
        // At 92 by 12 the dots start at 0, 24, 48, 72 and 96, so the last one lies outside the
        // window and is skipped here.
        if (alpha == 0 || x >= wa) continue;
        platform_region* clip =
            platform_gfx_region_round_rectangle({x, 0, x + ha + 1, ha + 1}, ha + 1, ha + 1);
        platform_gfx_select_clip(off, clip);
        // Only the constant alpha counts here, so the round shape has to come from the clip, not
        // from the dot bitmap.
        platform_gfx_alpha_blend(off, {x, 0, x + ha, ha}, dot_dc, {0, 0, ha, ha},
                                 {uint8_t(alpha), platform_alpha_format::constant_only});
        platform_gfx_select_clip(off, nullptr);
        platform_gfx_region_destroy(clip);
      }
    }
    platform_dc* dc = platform_window_get_dc(window);
    platform_gfx_bit_blit(dc, 0, 0, wa, ha, off, 0, 0);
    platform_dc_release(dc);
  }
  // Outside the condition above because one of the four allocations may have failed while the
  // others succeeded.
  if (off != nullptr) platform_dc_release(off);
  if (dot_dc != nullptr) platform_dc_release(dot_dc);
  platform_gfx_bitmap_destroy(frame);
  platform_gfx_bitmap_destroy(dot);
  platform_window_validate(window);
  platform_window_present(window);
}

intptr_t animation_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                             intptr_t lparam) {
  switch (message) {
    case platform_wm_create: {
      app_log_trace("animation: WM_CREATE");
      auto* record = new AnimationRecord;
      record->timer = timer_create_simple();
      // From here the window's user data owns the record and its timer; platform_wm_destroy frees
      // both.
      platform_window_set_user_data(window, record);
      return 0;
    }
    case login_animation_repaint:
      if (auto* record = static_cast<AnimationRecord*>(platform_window_user_data(window)))
        ++record->repaints;
      platform_window_redraw(window);
      return 0;
    case platform_wm_paint:
      paint_animation(window);
      return 0;
    case platform_wm_destroy: {
      app_log_trace("animation: WM_DESTROY");
      auto* record = static_cast<AnimationRecord*>(platform_window_user_data(window));
      // Detached before the timer and the record go, so that a message handled later finds null
      // instead of a deleted record.
      platform_window_set_user_data(window, nullptr);
      if (record != nullptr) {
        // Once destroyed the call-up is not running and never runs again.
        if (record->timer != nullptr) timer_destroy(record->timer);
        delete record;
      }
      return 0;
    }
    default:
      return platform_window_default_procedure(window, message, wparam, lparam);
  }
}

// --- Login window ---

void change_state(platform_window* window, LoginRecord& record, uint32_t state,
                  const char* status_text) {
  app_log_trace("Login Win: CM_SET_STATE %u", state);
  if (state >= kStateCount) {
    app_log_error("Invalid state change for login win: %s", login_state_name(state));
    return;
  }
  // Setting the current state again skips the look, so the text in the edit, the focus and the
  // animation's phase are left alone and only the status changes.
  if (state != record.state) {
    if (!login_state_change_allowed(record.state, state)) {
      app_log_error("Invalid state change for login win: %s", login_state_name(state));
      return;
    }
    // Safe as an index because the state was compared with kStateCount above. The look goes to the
    // children before record.state changes, so a message they send back meanwhile still sees the
    // old state.
    const login_state_look& look = kStates[state].look;
    record.edit_read_only = look.edit_read_only;
    if (record.edit != nullptr)
      platform_window_send(record.edit, platform_em_setreadonly, look.edit_read_only ? 1 : 0, 0);
    // Only the CLS_NEED_ADDRESS row asks for this. An address put in earlier by CM_CALL_ADDRESS is
    // lost on entering that state, so it has to be handed over afterwards.
    if (look.edit_cleared_and_focused) {
      record.edit_focused = true;
      if (record.edit != nullptr) {
        platform_window_set_text(record.edit, "");
        platform_window_enable(record.edit, true);
        platform_window_set_focus(record.edit);
      }
    }
    record.button_text = look.button_text;
    if (record.button != nullptr) platform_window_set_text(record.button, look.button_text);
    if (record.animation != nullptr) animation_enable(record.animation, look.animation_enabled);
  }
  // The label's shade and the status text are part of the cached picture, so the cache must go
  // even when only the text changed. A null text removes the status line.
  drop_cache(record);
  record.state = state;
  record.status_text = status_text;
  platform_window_redraw(window);
}

// The button has one id and one handler; the state decides what it does. Connect submits in
// CLS_NEED_ADDRESS, while Cancel and Close both end the client. In CLS_INITIAL the button also
// reads Connect, but a click is only logged.
void click(platform_window* window, const LoginRecord& record) {
  switch (login_click_of(record.state)) {
    case login_click::submit:
      login_submit_address(window);
      return;
    case login_click::end_client:
      // The main window's end tears down the call and this window with it: nothing here may
      // be touched afterwards.
      platform_window_destroy(platform_window_parent(window));
      return;
    case login_click::unexpected:
      app_log_warning("CONNECT button clicked in unexpected state");
      return;
  }
}

// The address edit: the system edit with Enter sent on to the login window, and its
// single line centred vertically in its formatting rectangle.
platform_window_procedure system_edit_procedure = nullptr;

// Moves the formatting rectangle down without making it shorter. With an edit 28 pixels high and a
// 16 pixel font, down is (28 - 16 - 4) / 2 = 4 and the side margin 5 * 16 / 8 = 10, so the
// rectangle ends 4 pixels below the client area.
void centre_line(platform_window* edit) {
  login_font_metrics metrics = font_metrics();
  platform_rect r = platform_window_client_rectangle(edit);
  int32_t down = (r.bottom - metrics.character_height - 4) / 2;
  int32_t side = 5 * (metrics.character_height + metrics.external_leading) / 8;
  platform_rect format{r.left + side, r.top + down, r.right - side, r.bottom + down};
  platform_window_send(edit, platform_em_setrect, 0, reinterpret_cast<intptr_t>(&format));
}

intptr_t klav_edit_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                             intptr_t lparam) {
  // Enter is not passed on to the system edit. It is sent in every state, and the login window
  // submits only in CLS_NEED_ADDRESS.
  if (message == platform_wm_char && wparam == '\r') {
    platform_window_send(platform_window_parent(window), CM_SUBMIT_ADDRESS,
                         uintptr_t(platform_window_id(window)),
                         reinterpret_cast<intptr_t>(window));
    return 0;
  }
  // The system edit handles the message first, because on a size change it sets its formatting
  // rectangle anew and would undo an earlier centring.
  intptr_t result = system_edit_procedure(window, message, wparam, lparam);
  if (message == platform_wm_size) centre_line(window);
  return result;
}

void place_children(platform_window* window, LoginRecord& record) {
  record.metrics = font_metrics();
  // The mapping changes the point in place, so it must start at the window's own origin; starting
  // from the old offset would add the two together.
  record.offset = {0, 0};
  platform_window_map_points(window, platform_window_parent(window), &record.offset, 1);
  login_layout layout = login_layout_of(record.metrics, record.offset);
  if (record.edit != nullptr) {
    (void)platform_window_move(record.edit, layout.edit);
    // Also needed when the edit is only moved: then no size message arrives to centre the line
    // with the new metrics.
    centre_line(record.edit);
  }
  if (record.button != nullptr) (void)platform_window_move(record.button, layout.button);
  if (record.animation != nullptr) (void)platform_window_move(record.animation, layout.animation);
  // Comes after the metrics and the offset are renewed, since the clip repeats the layout from
  // them.
  make_clip(window, record);
  drop_cache(record);
}

void make_children(platform_window* window, LoginRecord& record) {
  record.metrics = font_metrics();
  login_layout layout = login_layout_of(record.metrics, record.offset);
  record.edit = platform_control_create("edit", window, login_address_edit_id, layout.edit, "",
                                        platform_control_tab_stop);
  if (record.edit != nullptr) {
    platform_window_procedure old = platform_window_set_procedure(record.edit, klav_edit_procedure);
    // Must be stored before the next message goes to the edit, because klav_edit_procedure passes
    // nearly everything on through it. Later edits keep the first value.
    if (system_edit_procedure == nullptr) system_edit_procedure = old;
    platform_window_send(record.edit, platform_em_setlimittext, login_address_limit, 0);
    centre_line(record.edit);
    platform_ui_set_window_id(record.edit, login_address_edit_id);
  }
  record.button = platform_control_create("Button", window, login_button_id, layout.button,
                                          "Connect",
                                          platform_control_tab_stop | platform_control_owner_draw);
  if (record.button != nullptr) platform_ui_set_window_id(record.button, login_button_id);
  record.animation = platform_ui_create_window(login_animation_class, platform_window_kind::child,
                                               window, layout.animation, "", nullptr);
  if (record.animation != nullptr) platform_window_enable(record.animation, false);
  make_clip(window, record);
}

intptr_t login_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                         intptr_t lparam) {
  if (message == platform_wm_nccreate) {
    // The record handed to create_login_window's window call arrives here as lparam and is
    // attached before any other case can need it.
    platform_window_set_user_data(window, reinterpret_cast<void*>(lparam));
    return 1;
  }
  // Messages before the record is attached or after it is detached go to the default procedure, so
  // the cases below can use the record without a test.
  LoginRecord* record = login_record_of(window);
  if (record == nullptr) return platform_window_default_procedure(window, message, wparam, lparam);
  switch (message) {
    case platform_wm_create:
      app_log_trace("Login Win: WM_CREATE");
      record->picture = load_png_bitmap(klav_picture_login_background);
      if (record->picture == nullptr) app_log_error("Could not load login background");
      // The layout is in the parent's coordinates: the window's offset there.
      platform_window_map_points(window, platform_window_parent(window), &record->offset, 1);
      make_children(window, *record);
      return 0;
    case CM_CALL_ADDRESS: {
      app_log_trace("Login Win: CM_CALL_ADDRESS");
      // A null lparam empties the edit. The text is copied so that it can be cut to the edit's
      // limit without touching the sender's string.
      std::string text = lparam != 0 ? reinterpret_cast<const char*>(lparam) : "";
      if (text.size() > size_t(login_address_limit)) text.resize(login_address_limit);
      if (record->edit != nullptr) platform_window_set_text(record->edit, text.c_str());
      return 0;
    }
    case CM_SET_STATE:
      change_state(window, *record, static_cast<uint32_t>(wparam),
                   reinterpret_cast<const char*>(lparam));
      // A script's "after CM_SET_STATE" rules wait for the window to be ready for them.
      platform_ui_script_observe(message);
      return 0;
    case login_background_message: {
      // CM_FAST_UPDATE's number: only a request of our own size with its record is read.
      if (wparam != sizeof(login_background_request) || lparam == 0) return 0;
      return answer_background(window, *record,
                               *reinterpret_cast<const login_background_request*>(lparam))
                 ? 1
                 : 0;
    }
    case CM_SUBMIT_ADDRESS:
      if (record->state == CLS_NEED_ADDRESS) login_submit_address(window);
      return 0;
    case platform_wm_command:
      // The low word is the control's id and the high word its notification; 0 there is a click,
      // so the button's other notifications are ignored.
      if ((wparam & 0xFFFF) == uint32_t(login_button_id) && (wparam >> 16) == 0)
        click(window, *record);
      return 0;
    case platform_wm_size:
    case platform_wm_move:
      place_children(window, *record);
      return 0;
    case platform_wm_paint:
      paint_login(window, *record);
      return 0;
    case platform_wm_drawitem:
      draw_button(window, *reinterpret_cast<const platform_draw_item*>(lparam));
      return 1;
    case platform_wm_ctlcoloredit:
    case platform_wm_ctlcolorstatic: {
      auto* colours = reinterpret_cast<platform_control_colours*>(wparam);
      if (reinterpret_cast<platform_window*>(lparam) != record->edit) {
        app_log_warning("Unhandled WM_CTRLCOLORSTATIC in custom_controls");
        return 0;
      }
      // An edit asks for its colours with the static message while it is read-only or disabled, so
      // an address that cannot be changed is shown grey.
      colours->text = message == platform_wm_ctlcoloredit ? kDarkText : kGreyText;
      colours->background = kWhite;
      return 1;
    }
    case platform_wm_close:
      destroy_login_window(window);
      return 0;
    case platform_wm_destroy:
      platform_ui_set_window_id(nullptr, login_address_edit_id);
      platform_ui_set_window_id(nullptr, login_button_id);
      // Detached before the record's parts are freed, so a later message takes the default path
      // instead of reaching deleted memory.
      platform_window_set_user_data(window, nullptr);
      drop_cache(*record);
      platform_gfx_bitmap_destroy(record->picture);
      platform_gfx_region_destroy(record->clip);
      delete record;
      return 0;
    default:
      return platform_window_default_procedure(window, message, wparam, lparam);
  }
}

bool register_class(const char* name, platform_window_procedure procedure) {
  platform_ui_class found{};
  // A class left from an earlier login window is used again, but the same name with another
  // procedure counts as a failure, since its windows would not understand the record.
  if (platform_ui_find_class(name, &found)) return found.procedure == procedure;
  return platform_ui_register_class({name, procedure, 0, 0, 0});
}

}  // namespace

// --- State table ---

const char* login_state_name(uint32_t state) {
  return state < kStateCount ? kStateNames[state] : "CLS_?";
}

// States only move forward. CLS_CONNECTING may go to CLS_FINISHED but not back to
// CLS_NEED_ADDRESS, whose row admits only CLS_INITIAL. The same state twice gives false too, which
// is why change_state deals with that case before asking.
bool login_state_change_allowed(uint32_t from, uint32_t to) {
  return from < kStateCount && to < kStateCount && (kStates[to].allowed_from & bit(from)) != 0;
}

const login_state_look& login_state_look_of(uint32_t state) {
  return kStates[state < kStateCount ? state : CLS_INITIAL].look;
}

login_click login_click_of(uint32_t state) {
  return state < kStateCount ? kClicks[state] : login_click::unexpected;
}

// --- Layout ---

int32_t login_multiply_divide(int32_t n, int32_t numerator, int32_t denominator) {
  if (denominator == 0) return -1;
  int64_t product = int64_t{n} * numerator;
  // Half the divisor is added to the magnitude and the sign put back last, so both signs round
  // alike: 5 * 3 / 2 is (15 + 1) / 2 = 8, and -5 * 3 / 2 is -8.
  int64_t half = std::llabs(denominator) / 2;
  bool negative = (product < 0) != (denominator < 0);
  int64_t magnitude = (std::llabs(product) + half) / std::llabs(denominator);
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// Vertical dialog units, eight to a line of text: with height 16 and no leading, 14 units are 28
// pixels.
int32_t login_unit_v(const login_font_metrics& metrics, int32_t n) {
  return login_multiply_divide(n, metrics.character_height + metrics.external_leading, 8);
}

// Horizontal dialog units, four to an average character. Adding 26, half of 52, rounds the
// average: 416 gives 442 / 52 = 8, so 50 units are 100 pixels.
int32_t login_unit_h(const login_font_metrics& metrics, int32_t n) {
  int32_t average = (metrics.width_of_52_letters + 26) / 52;
  return login_multiply_divide(n, average, 4);
}

login_layout login_layout_of(const login_font_metrics& metrics, platform_point offset) {
  auto v = [&](int32_t n) { return login_unit_v(metrics, n); };
  auto h = [&](int32_t n) { return login_unit_h(metrics, n); };
  auto local = [&](int32_t x, int32_t y, int32_t width, int32_t height) {
    return platform_rect{x - offset.x, y - offset.y, x - offset.x + width, y - offset.y + height};
  };
  login_layout layout{};
  // With a 16 pixel font, 8 pixel letters and offset (0, 0), the edit is at (24, 158) and 474 by
  // 28, the button at (398, 200) and 100 by 28 with its right edge on the edit's, and the
  // animation at (24, 242).
  int32_t edit_x = 24, edit_y = v(68) + v(3) + v(8);
  layout.edit = local(edit_x, edit_y, h(237), v(14));
  int32_t button_y = edit_y + v(14) + v(7);
  layout.button = local(edit_x + h(237) - h(50), button_y, h(50), v(14));
  layout.animation =
      local(24, button_y + v(14) + v(7), login_animation_width, login_animation_height);
  return layout;
}

// --- Animation ---

int32_t login_dot_x(int32_t index, int32_t width, int32_t height) {
  // Whole-number division in both parts: 12 / 2 + 92 / 5 = 6 + 18 = 24 pixels from one dot to the
  // next.
  return index * (height / 2 + width / 5);
}

double login_animation_phase(uint64_t now_ms, uint64_t start_ms) {
  // The subtraction is unsigned, so now_ms must not be before start_ms; an earlier time would wrap
  // to a huge elapsed value.
  double elapsed = static_cast<double>(now_ms - start_ms);
  // The phase grows by 0.005 a millisecond: 500 ms give 2.5, and 2000 ms give 10, which wraps to
  // 0.
  return std::fmod(elapsed * 10 * 0.0005, 10.0);
}

uint32_t login_dot_alpha(double phase, int32_t index) {
  double d = phase - index;
  if (d >= 0 && d <= 3) return static_cast<uint32_t>(std::pow(2.0, d) * 25.5);
  if (d >= 3 && d <= 6) return static_cast<uint32_t>(std::pow(2.0, 6 - d) * 25.5);
  return 0;
}

// --- The window ---

bool init_custom_controls() {
  // The brushes are colours: nothing to make. The pictures are made once.
  if (custom_controls.button == nullptr)
    custom_controls.button = load_png_bitmap(klav_picture_login_button);
  if (custom_controls.button_pressed == nullptr)
    custom_controls.button_pressed = load_png_bitmap(klav_picture_login_button_pressed);
  // A picture that failed to load stays null and is tried again on the next call; one already
  // loaded is kept.
  return custom_controls.button != nullptr && custom_controls.button_pressed != nullptr;
}

void release_custom_controls() {
  platform_gfx_bitmap_destroy(custom_controls.button);
  platform_gfx_bitmap_destroy(custom_controls.button_pressed);
  // The null pointers let init_custom_controls load again and keep draw_button from using a
  // destroyed picture.
  custom_controls = CustomControls{};
}

platform_window* create_login_window(platform_window* parent, int32_t x, int32_t y,
                                     int32_t width, int32_t height) {
  if (!register_class(login_window_class, login_procedure) ||
      !register_class(login_animation_class, animation_procedure)) {
    app_log_error("Unable to register login window");
    return nullptr;
  }
  // Belongs to the window once platform_wm_nccreate has attached it; the caller gets only the
  // window.
  auto* record = new LoginRecord;
  platform_window* login =
      platform_ui_create_window(login_window_class, platform_window_kind::child, parent,
                                {x, y, x + width, y + height}, "Address window", record);
  if (login == nullptr) delete record;
  return login;
}

void destroy_login_window(platform_window* login) {
  if (login == nullptr || !platform_window_exists(login)) return;
  if (LoginRecord* record = login_record_of(login)) {
    // The children go while the login window and its record still exist, the animation first, so
    // its timer is gone before the window its painting asks for background.
    platform_window_destroy(record->animation);
    platform_window_destroy(record->button);
    platform_window_destroy(record->edit);
    // Cleared before the login window itself is destroyed, so that a size or state message on the
    // way finds no child to touch.
    record->animation = record->button = record->edit = nullptr;
  }
  platform_window_destroy(login);
}

// Mixes three sources: the record's fields, the edit's live text and the animation window's own
// record. A missing child leaves its part of the view zeroed.
login_window_view login_window_view_of(const platform_window* login) {
  login_window_view view{};
  const LoginRecord* record = login != nullptr ? login_record_of(login) : nullptr;
  if (record == nullptr) return view;
  view.state = record->state;
  view.status_text = record->status_text;
  if (record->edit != nullptr) view.address = platform_window_text(record->edit);
  view.edit_read_only = record->edit_read_only;
  view.edit_focused = record->edit_focused;
  view.button_text = record->button_text;
  view.label_dark = login_state_look_of(record->state).label_dark;
  view.background_cached = record->cache != nullptr;
  view.animation = record->animation;
  if (record->animation != nullptr) {
    auto* animation = static_cast<AnimationRecord*>(platform_window_user_data(record->animation));
    if (animation != nullptr) {
      view.animation_enabled = animation->enabled;
      view.animation_start_ms = animation->start_ms;
      view.animation_repaints = animation->repaints;
    }
  }
  return view;
}

bool login_paint_background(platform_window* login, platform_dc* dc, platform_point at,
                            const platform_rect& window_rectangle) {
  if (login == nullptr || dc == nullptr) return false;
  // Can live on the stack because the message is sent, not posted: the login window has read it
  // and copied the pixels before the call returns.
  login_background_request request{at,
                                   0,
                                   window_rectangle.right - window_rectangle.left,
                                   window_rectangle.bottom - window_rectangle.top,
                                   window_rectangle,
                                   dc};
  return platform_window_send(login, login_background_message, sizeof request,
                              reinterpret_cast<intptr_t>(&request)) != 0;
}

void login_submit_address(platform_window* login) {
  const LoginRecord* record = login_record_of(login);
  if (record == nullptr) return;
  if (record->edit == nullptr) return;
  // The parent gets a pointer into this local string, valid only during the send, so it must copy
  // what it keeps. Nothing here reads the record after the send.
  std::string text = platform_window_text(record->edit).substr(0, login_submitted_limit);
  platform_window_send(platform_window_parent(login), CM_CALL_ADDRESS, 0,
                       reinterpret_cast<intptr_t>(text.c_str()));
}
