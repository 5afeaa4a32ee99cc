// The login window: its record and state table, the button and the address hand-over, the
// layout units, and the connecting animation's timer and arithmetic.
#include "tools/klav/login_window.h"

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>

#include "platform/ui.h"
#include "shared/timer/timer.h"
#include "tools/klav/klav_log.h"
#include "tools/klav/klav_messages.h"

namespace {

// --- State table ---

constexpr const char* kStateNames[] = {"CLS_INITIAL", "CLS_NEED_ADDRESS", "CLS_CONNECTING",
                                       "CLS_FINISHED"};
constexpr uint32_t kStateCount = std::size(kStateNames);

// The shift is defined only for states below 32, so login_state_change_allowed checks the range
// before it calls this.
constexpr uint32_t bit(uint32_t state) { return 1u << state; }
// One row per state, indexed by the state's number. No row lists its own bit, so setting the same
// state again has to be handled before the mask is consulted, as change_state does.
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
// Lookups are bounded by kStateCount, so a name added without a row here would let them read past
// the end of kStates.
static_assert(std::size(kStates) == kStateCount);

// Indexed by state in the order of kStateNames: a click submits only in CLS_NEED_ADDRESS, and both
// Cancel and Close end the client.
constexpr login_click kClicks[] = {login_click::unexpected, login_click::submit,
                                   login_click::end_client, login_click::end_client};

// --- Records ---

struct AnimationRecord {
  // Taken afresh at each enable, so a phase computed from it starts again at 0.
  uint64_t start_ms = 0;
  Timer* timer = nullptr;
  bool enabled = false;
  uint32_t repaints = 0;  // repaint requests taken from the timer
};

// Allocated by create_login_window, attached to the window at platform_wm_nccreate and deleted at
// platform_wm_destroy.
struct LoginRecord {
  uint32_t state = CLS_INITIAL;
  const char* status_text = nullptr;  // the sender's constant
  std::string address;
  bool edit_read_only = false;
  bool edit_focused = false;
  const char* button_text = "Connect";
  // FIXME: the background cache itself comes with the drawing; the flag says when it must be
  // made again (a change of state or size drops it, a paint makes it).
  bool background_cached = false;
  platform_window* animation = nullptr;
};

// Null before platform_wm_nccreate has attached the record and after platform_wm_destroy has
// detached it, so callers check the result.
LoginRecord* login_record_of(const platform_window* window) {
  return static_cast<LoginRecord*>(platform_window_user_data(window));
}

// --- Animation window ---

void animation_tick(void* context, Timer* timer) {
  // On the timer thread: the repaint is the window's own thread's business. A window that is
  // gone takes no post, and then the timer stops.
  auto* window = static_cast<platform_window*>(context);
  if (!platform_window_post(window, login_animation_repaint, 0, 0)) return;
  // Each tick arms the next one. The period counts from now, not from the missed deadline, so a
  // late tick delays the following ones instead of bunching them.
  timer_set(timer, timer_now() + login_animation_period_ms, animation_tick, window, __FILE__,
            __LINE__);
}

void animation_enable(platform_window* window, bool enabled) {
  auto* record = static_cast<AnimationRecord*>(platform_window_user_data(window));
  if (record == nullptr) return;
  app_log_trace("animation: WM_SHOWWINDOW = %u", enabled ? 1u : 0u);
  // The flag is stored before the timer check, so login_window_view_of reports the wanted setting
  // even when there is no timer.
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

intptr_t animation_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                             intptr_t lparam) {
  switch (message) {
    case platform_wm_create: {
      app_log_trace("animation: WM_CREATE");
      auto* record = new AnimationRecord;
      record->timer = timer_create_simple();
      platform_window_set_user_data(window, record);
      return 0;
    }
    case login_animation_repaint:
      if (auto* record = static_cast<AnimationRecord*>(platform_window_user_data(window)))
        ++record->repaints;
      platform_window_redraw(window);
      return 0;
    case platform_wm_destroy: {
      app_log_trace("animation: WM_DESTROY");
      auto* record = static_cast<AnimationRecord*>(platform_window_user_data(window));
      // Detached before the record is freed, so a lookup that comes later finds null and not freed
      // memory.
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
  // Both refusals return before anything is written: the old state, status text and button stay as
  // they were.
  if (state >= kStateCount) {
    app_log_error("Invalid state change for login win: %s", login_state_name(state));
    return;
  }
  // Setting the current state again skips the table, so an address being typed is not cleared and
  // the animation is not restarted.
  if (state != record.state) {
    if (!login_state_change_allowed(record.state, state)) {
      app_log_error("Invalid state change for login win: %s", login_state_name(state));
      return;
    }
    const login_state_look& look = kStates[state].look;
    record.edit_read_only = look.edit_read_only;
    if (look.edit_cleared_and_focused) {
      record.address.clear();
      record.edit_focused = true;
    }
    record.button_text = look.button_text;
    if (record.animation != nullptr) animation_enable(record.animation, look.animation_enabled);
  }
  // Reached for a repeated state too, because a new status text alone already makes the cached
  // background stale.
  record.background_cached = false;
  record.state = state;
  // Only the pointer is kept, so the text must stay valid until another one replaces it or the
  // window is gone.
  record.status_text = status_text;
  platform_window_redraw(window);
}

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

// FIXME: until the address edit is a control of its own, its typing lands here (the UI
// script reaches it as @2001): printable characters while writable, Backspace, and Enter,
// which the edit sends on as CM_SUBMIT_ADDRESS.
void typed(platform_window* window, LoginRecord& record, uint32_t character) {
  // Tested before the read-only check, so Enter is passed on even from a read-only edit; the
  // CM_SUBMIT_ADDRESS case then ignores it outside CLS_NEED_ADDRESS.
  if (character == '\r') {
    platform_window_send(window, CM_SUBMIT_ADDRESS, login_address_edit_id, 0);
    return;
  }
  if (record.edit_read_only) return;
  if (character == '\b') {
    if (!record.address.empty()) record.address.pop_back();
    return;
  }
  // Accepts 0x20 to 0x7E, which fits a char whatever its sign. Once the address has
  // login_address_limit characters, further ones are dropped.
  if (character >= 0x20 && character < 0x7F && record.address.size() < login_address_limit)
    record.address += static_cast<char>(character);
}

intptr_t login_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                         intptr_t lparam) {
  // Comes before platform_wm_create, which needs the record. Here lparam is the record pointer
  // that create_login_window handed over, and the nonzero result lets the creation go on.
  if (message == platform_wm_nccreate) {
    platform_window_set_user_data(window, reinterpret_cast<void*>(lparam));
    return 1;
  }
  LoginRecord* record = login_record_of(window);
  // Messages that arrive while no record is attached get the default handling, so the cases below
  // can use the record without a check.
  if (record == nullptr) return platform_window_default_procedure(window, message, wparam, lparam);
  switch (message) {
    case platform_wm_create:
      app_log_trace("Login Win: WM_CREATE");
      // FIXME: placed by the layout (login_layout_of) once the font's metrics are there.
      record->animation = platform_ui_create_window(
          login_animation_class, platform_window_kind::child, window,
          {24, 0, 24 + login_animation_width, login_animation_height}, "", nullptr);
      // The login window itself answers to the edit's id, since it handles the typing;
      // platform_wm_destroy takes the id back.
      platform_ui_set_window_id(window, login_address_edit_id);
      return 0;
    case CM_CALL_ADDRESS: {
      app_log_trace("Login Win: CM_CALL_ADDRESS");
      const char* text = reinterpret_cast<const char*>(lparam);
      // The text is copied, so the sender's buffer need only last for this message. A null pointer
      // empties the address, and a longer text is cut to login_address_limit.
      record->address.assign(text != nullptr ? text : "");
      if (record->address.size() > size_t(login_address_limit))
        record->address.resize(login_address_limit);
      record->background_cached = false;
      return 0;
    }
    case CM_SET_STATE:
      change_state(window, *record, static_cast<uint32_t>(wparam),
                   reinterpret_cast<const char*>(lparam));
      return 0;
    case CM_SUBMIT_ADDRESS:
      // Checked here because Enter can arrive in any state, while an address is wanted only in
      // this one.
      if (record->state == CLS_NEED_ADDRESS) login_submit_address(window);
      return 0;
    case platform_wm_command:
      // The low 16 bits of wparam hold the control's id and the high 16 bits the notification
      // code, where 0 is a click. The click may destroy this window and free the record, so the
      // case returns without using it again.
      if ((wparam & 0xFFFF) == uint32_t(login_button_id) && (wparam >> 16) == 0)
        click(window, *record);
      return 0;
    case platform_wm_char:
      typed(window, *record, static_cast<uint32_t>(wparam));
      return 0;
    case platform_wm_size:
      record->background_cached = false;
      return 0;
    case platform_wm_paint:
      record->background_cached = true;
      return platform_window_default_procedure(window, message, wparam, lparam);
    case platform_wm_close:
      // Goes through destroy_login_window so that the animation window is destroyed before its
      // parent.
      destroy_login_window(window);
      return 0;
    case platform_wm_destroy:
      platform_ui_set_window_id(nullptr, login_address_edit_id);
      platform_window_set_user_data(window, nullptr);
      delete record;
      return 0;
    default:
      return platform_window_default_procedure(window, message, wparam, lparam);
  }
}

// Can be called again for each new login window: a class already registered counts as success if
// it has the same procedure. The same name with another procedure gives false.
bool register_class(const char* name, platform_window_procedure procedure) {
  platform_ui_class found{};
  if (platform_ui_find_class(name, &found)) return found.procedure == procedure;
  return platform_ui_register_class({name, procedure, 0, 0, 0});
}

}  // namespace

// --- State table ---

const char* login_state_name(uint32_t state) {
  return state < kStateCount ? kStateNames[state] : "CLS_?";
}

// Both ranges are checked first, as they guard the shift and the table index. CLS_CONNECTING may
// be entered from states 0 and 1, a mask of 3; from state 3 the bit is 8, and 3 & 8 is 0, so the
// change is refused.
bool login_state_change_allowed(uint32_t from, uint32_t to) {
  return from < kStateCount && to < kStateCount && (kStates[to].allowed_from & bit(from)) != 0;
}

// An unknown state gets the look of CLS_INITIAL, so the returned reference points into the static
// table in either case.
const login_state_look& login_state_look_of(uint32_t state) {
  return kStates[state < kStateCount ? state : CLS_INITIAL].look;
}

login_click login_click_of(uint32_t state) {
  return state < kStateCount ? kClicks[state] : login_click::unexpected;
}

// --- Layout ---

int32_t login_multiply_divide(int32_t n, int32_t numerator, int32_t denominator) {
  if (denominator == 0) return -1;
  // Computes n * numerator / denominator, rounded to nearest with halves away from zero. The
  // 64-bit product cannot overflow. The sign is put aside and half the divisor added: -5 * 1 / 2
  // gives (5 + 1) / 2 = 3, returned as -3.
  int64_t product = int64_t{n} * numerator;
  int64_t half = std::llabs(denominator) / 2;
  bool negative = (product < 0) != (denominator < 0);
  int64_t magnitude = (std::llabs(product) + half) / std::llabs(denominator);
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// A vertical unit is an eighth of the line height with its leading: at 16 pixels in all, 14 units
// are 28 pixels.
int32_t login_unit_v(const login_font_metrics& metrics, int32_t n) {
  return login_multiply_divide(n, metrics.character_height + metrics.external_leading, 8);
}

int32_t login_unit_h(const login_font_metrics& metrics, int32_t n) {
  // Adding 26, half of 52, rounds the average letter width to nearest: 364 gives 7. A horizontal
  // unit is a quarter of that, so 50 units are 87.5, rounded to 88 pixels.
  int32_t average = (metrics.width_of_52_letters + 26) / 52;
  return login_multiply_divide(n, average, 4);
}

login_layout login_layout_of(const login_font_metrics& metrics, platform_point offset) {
  auto v = [&](int32_t n) { return login_unit_v(metrics, n); };
  auto h = [&](int32_t n) { return login_unit_h(metrics, n); };
  // The offset moves only the corner; width and height pass through unchanged.
  auto local = [&](int32_t x, int32_t y, int32_t width, int32_t height) {
    return platform_rect{x - offset.x, y - offset.y, x - offset.x + width, y - offset.y + height};
  };
  login_layout layout{};
  // Each distance is rounded by itself and then added. With a 16-pixel line the edit starts at 136
  // + 6 + 16 = 158, the button at 158 + 28 + 14 = 200 and the animation at 242.
  int32_t edit_x = 24, edit_y = v(68) + v(3) + v(8);
  layout.edit = local(edit_x, edit_y, h(237), v(14));
  int32_t button_y = edit_y + v(14) + v(7);
  // Subtracting the button's own width lines its right edge up with the edit's.
  layout.button = local(edit_x + h(237) - h(50), button_y, h(50), v(14));
  layout.animation =
      local(24, button_y + v(14) + v(7), login_animation_width, login_animation_height);
  return layout;
}

// --- Animation ---

int32_t login_dot_x(int32_t index, int32_t width, int32_t height) {
  // Both divisions drop the remainder. For a width of 200 and a height of 20 the step is 10 + 40 =
  // 50, so the dots start at 0, 50, 100 and so on.
  return index * (height / 2 + width / 5);
}

double login_animation_phase(uint64_t now_ms, uint64_t start_ms) {
  // now_ms must not be earlier than start_ms, because the unsigned difference would wrap to a huge
  // value.
  double elapsed = static_cast<double>(now_ms - start_ms);
  // The phase grows by 1 every 200 ms and wraps at 10, so a round takes 2 seconds: 2500 ms gives
  // 12.5, which becomes 2.5.
  return std::fmod(elapsed * 10 * 0.0005, 10.0);
}

uint32_t login_dot_alpha(double phase, int32_t index) {
  // Each dot runs its index behind the phase. Its alpha doubles with each step up to d = 3 and
  // then halves again: 25, 51, 102, 204, 102, 51, 25 for d from 0 to 6, and 0 outside that span.
  double d = phase - index;
  if (d >= 0 && d <= 3) return static_cast<uint32_t>(std::pow(2.0, d) * 25.5);
  if (d >= 3 && d <= 6) return static_cast<uint32_t>(std::pow(2.0, 6 - d) * 25.5);
  return 0;
}

// --- The window ---

bool init_custom_controls() {
  // FIXME: the grey and white brushes and the button's pictures come with the drawing.
  return true;
}

void release_custom_controls() {}

platform_window* create_login_window(platform_window* parent, int32_t x, int32_t y,
                                     int32_t width, int32_t height) {
  // Both classes are needed before the window is made, because its platform_wm_create handler
  // already creates the animation child.
  if (!register_class(login_window_class, login_procedure) ||
      !register_class(login_animation_class, animation_procedure)) {
    app_log_error("Unable to register login window");
    return nullptr;
  }
  auto* record = new LoginRecord;
  platform_window* login =
      platform_ui_create_window(login_window_class, platform_window_kind::child, parent,
                                {x, y, x + width, y + height}, "Address window", record);
  if (login == nullptr) delete record;
  return login;
}

void destroy_login_window(platform_window* login) {
  // A null window or one already destroyed is left alone, so a repeated call does nothing.
  if (login == nullptr || !platform_window_exists(login)) return;
  if (LoginRecord* record = login_record_of(login)) {
    platform_window_destroy(record->animation);
    // Cleared so that change_state and login_window_view_of no longer reach for the destroyed
    // child.
    record->animation = nullptr;
  }
  platform_window_destroy(login);
}

login_window_view login_window_view_of(const platform_window* login) {
  login_window_view view{};
  const LoginRecord* record = login != nullptr ? login_record_of(login) : nullptr;
  // Without a window or a record the caller gets the value-initialised view; the animation fields
  // likewise keep their initial values when there is no animation record.
  if (record == nullptr) return view;
  view.state = record->state;
  view.status_text = record->status_text;
  view.address = record->address;
  view.edit_read_only = record->edit_read_only;
  view.edit_focused = record->edit_focused;
  view.button_text = record->button_text;
  view.label_dark = login_state_look_of(record->state).label_dark;
  view.background_cached = record->background_cached;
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

void login_submit_address(platform_window* login) {
  const LoginRecord* record = login_record_of(login);
  if (record == nullptr) return;
  // A local copy, cut to login_submitted_limit, stays intact even if handling the message changes
  // the record's address. The message is sent and not posted, so the copy outlives its use by the
  // receiver.
  std::string text = record->address.substr(0, login_submitted_limit);
  platform_window_send(platform_window_parent(login), CM_CALL_ADDRESS, 0,
                       reinterpret_cast<intptr_t>(text.c_str()));
}
