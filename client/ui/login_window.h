// client/ui/login_window.h: the login window, the main window's child until the call is up:
// the address entry, the state of the connection with its one button (Connect, Cancel,
// Close), the status line and the connecting animation: its record, state table, button,
// address hand-over, layout and animation arithmetic, and its drawing (a background cached at
// the parent's size, the owner-drawn button with its pictures, the dots). The address edit
// is the window system's edit with Enter sent on as CM_SUBMIT_ADDRESS.
// Threads: the main thread, except the animation's timer call-up (timer thread), which only
// posts the animation window its repaint.
#pragma once
#include <cstdint>
#include <string>

#include "platform/window.h"

constexpr const char* login_window_class = "KlavAddressChildClass";
constexpr const char* login_animation_class = "KlavLoginAnimationClass";
constexpr const char* login_edit_class = "KLAVEdit";
constexpr int32_t login_address_edit_id = 2001;
constexpr int32_t login_button_id = 2002;
constexpr int32_t login_address_limit = 512;        // characters the edit takes
constexpr int32_t login_submitted_limit = 511;      // characters submitted
constexpr uint32_t login_animation_period_ms = 50;  // between repaints
constexpr uint32_t login_animation_cycle_ms = 2000;
constexpr int32_t login_animation_width = 92;
constexpr int32_t login_animation_height = 12;
constexpr int32_t login_animation_dots = 5;
// What the animation's timer posts to the animation window: repaint yourself.
constexpr uint32_t login_animation_repaint = platform_wm_user + 1;

// The background request: a window over the login window's background (its children, and
// the main window for its frame) sends it to have the part of the background behind it
// copied into its DC. It carries the number the main window takes as CM_FAST_UPDATE (a
// key-frame request, posted with 0, 0), so each side checks what it reads: a request has
// wparam = sizeof(login_background_request) and a record in lparam, and the login window
// takes nothing else for one; the main window takes a message with a record for no
// key-frame request. The answer is 1 when the background was copied, else 0.
constexpr uint32_t login_background_message = 1373;
struct login_background_request {
  platform_point at;               // where the part goes in `dc`
  int32_t reserved;                // 0
  int32_t width, height;           // of the part
  platform_rect window_rectangle;  // the sender's, in screen coordinates
  platform_dc* dc;
};
// Asks `login` for the part of the background behind `window_rectangle` (screen
// coordinates), copied into `dc` at `at`; true when it was painted.
bool login_paint_background(platform_window* login, platform_dc* dc, platform_point at,
                            const platform_rect& window_rectangle);

// --- State table ---

// "CLS_INITIAL" ... "CLS_FINISHED"; "CLS_?" for another number.
const char* login_state_name(uint32_t state);
// Whether a change from `from` to `to` (a different state) is allowed.
bool login_state_change_allowed(uint32_t from, uint32_t to);
// What a state shows; the text pointers are constants.
struct login_state_look {
  bool label_dark;         // "Conference address:" dark, else grey
  bool edit_read_only;
  bool edit_cleared_and_focused;  // on entering the state
  const char* button_text;
  bool animation_enabled;
};
// The look of a state (the initial state's for a number out of range).
const login_state_look& login_state_look_of(uint32_t state);
enum class login_click : uint8_t { unexpected, submit, end_client };
login_click login_click_of(uint32_t state);

// --- Layout ---

// The default GUI font's metrics the layout units come from.
struct login_font_metrics {
  int32_t character_height;
  int32_t external_leading;
  int32_t width_of_52_letters;  // "A".."Z" "a".."z" in one run
};
// Rounded multiplication-division: n * numerator / denominator, halves away from zero.
int32_t login_multiply_divide(int32_t n, int32_t numerator, int32_t denominator);
int32_t login_unit_v(const login_font_metrics& metrics, int32_t n);
int32_t login_unit_h(const login_font_metrics& metrics, int32_t n);
struct login_layout {
  platform_rect edit, button, animation;  // in the login window's coordinates
};
// The children's places for a login window at `offset` in its parent.
login_layout login_layout_of(const login_font_metrics& metrics, platform_point offset);

// --- Animation ---

// Dot i's left edge in a window `width` x `height`.
int32_t login_dot_x(int32_t index, int32_t width, int32_t height);
// 0 <= phase < 10, one cycle every login_animation_cycle_ms of the timer clock.
double login_animation_phase(uint64_t now_ms, uint64_t start_ms);
// Dot i's constant alpha at `phase` (0 when dark).
uint32_t login_dot_alpha(double phase, int32_t index);

// --- The window ---

// The custom controls' shared resources, the button's two pictures (the brushes are plain
// colours); true when both exist.
bool init_custom_controls();
void release_custom_controls();
// Registers the two classes and makes the login window at (x, y) in `parent`; null (and
// "Unable to register login window" at Error) when a class cannot be registered.
platform_window* create_login_window(platform_window* parent, int32_t x, int32_t y,
                                     int32_t width, int32_t height);
// Destroys the animation window, then the login window (null and gone windows are ignored).
void destroy_login_window(platform_window* login);
// What the login window shows now, for its drawing and for tests; a zeroed view for null or
// a window whose record is gone (only login windows may be asked).
struct login_window_view {
  uint32_t state;
  const char* status_text;  // the sender's constant text; null: none
  std::string address;      // the address edit's text
  bool edit_read_only, edit_focused;
  const char* button_text;
  bool label_dark;
  bool background_cached;
  platform_window* animation;
  bool animation_enabled;
  uint64_t animation_start_ms;
  uint32_t animation_repaints;  // repaint requests the animation's timer posted and it took
};
login_window_view login_window_view_of(const platform_window* login);
// Sends CM_CALL_ADDRESS with the edit's text (at most login_submitted_limit characters) to
// the parent.
void login_submit_address(platform_window* login);
