// platform/ui_internal.h: what the ui module's sources share: the key names, and the script's
// answer to a message box.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ui.h"

struct platform_window;

// The key code and typed character (0: none) of a key name, any case; false when unknown.
bool ui_key_by_name(std::string_view name, uint32_t* key, uint32_t* character);
// The key code that types an ASCII character: letters and digits their upper-case codes,
// space and Return their own, punctuation the key a US keyboard types it with (Shift
// included), else 0 (the character still arrives with it).
uint32_t ui_key_of_character(char character);

// The bit of a button's result in a set of offered buttons.
constexpr uint32_t ui_button_bit(int32_t result) { return 1u << static_cast<uint32_t>(result); }
// The scripted answer to a box titled `title` offering `offered` (ui_button_bit of each
// button), and how long a drawn box stays up before it (the rule's `after`, else 0): false
// when no rule answers it. Uses up the rule that answers.
bool ui_script_box_answer(std::string_view title, uint32_t offered, int32_t* answer,
                          uint32_t* delay_ms);
// A message box is a dialog of this template id and style: the drawn host's modal run then
// plays no dialog script (the box posts its own scripted answer) and holds back the owner's
// messages until the box ends, so that nothing the owner does meanwhile (a second end of the
// call, a close) runs beneath the question.
constexpr int32_t ui_message_box_id = -1;
constexpr uint32_t ui_dialog_message_box_style = 0x80000000u;
// The text on one line whatever it holds (a line break written as the two characters \n, a
// carriage return as \r), so that a reader of standard error can match a report's start.
std::string ui_one_line(std::string_view text);

// How dialogs meet the user. The headless host plays the UI script; a drawn host (controls
// on the dialog's window) takes its place through ui_dialog_set_host, and its modal run is
// the nested message loop: platform_get_message until the dialog ends, a WM_QUIT met there
// posted again (platform_post_quit_message) so the outer loop ends as well.
struct platform_dialog;
struct ui_dialog_host {
  // The window the instance lives in, on the calling thread; null when it cannot be made.
  platform_window* (*make_window)(platform_dialog* dialog, platform_window* owner);
  // After init: a modeless dialog starts taking input; a modal one runs until it ends.
  void (*run_modeless)(platform_dialog* dialog);
  void (*run_modal)(platform_dialog* dialog);
};
// Null restores the backend's own: the drawn host on X11, the headless one otherwise.
void ui_dialog_set_host(const ui_dialog_host* host);
// Whether dialogs are drawn (any host but the headless one's).
bool ui_dialog_drawn();
// Whether a dialog may be made: not when it would be drawn on a screen (X11) without a text
// engine, where its user would read nothing.
bool ui_dialog_can_draw();
// The headless host's acting, for a drawn host that still wants the script: the dialog's
// actions in order; then, for a modal dialog still open, its default button.
void ui_dialog_play_script(platform_dialog* dialog, bool modal);
// A user's press of a button: the command call-up, then the OK/Cancel fallback.
void ui_dialog_press(platform_dialog* dialog, int32_t control_id);
// The open dialog made last from template `dialog_id`, null when none (for the script's
// reports; the dialogs' thread only).
platform_dialog* ui_dialog_find(int32_t dialog_id);

// What a drawn host reads of an instance: the class its window takes (the instance as the
// creation data), each control as the template gave it, and where it hands over the window
// it made for a control (the record's texts, entries and states are shown on it from then on,
// and the user's changes on it come back into the record).
const platform_window_class* ui_dialog_window_class();
struct ui_dialog_control_view {
  platform_dialog_control_kind kind;
  int32_t id;
  uint32_t style;
  int32_t text_limit;
  platform_rect rectangle;
  const char* text;
};
const char* ui_dialog_title(const platform_dialog* dialog);
int32_t ui_dialog_control_count(const platform_dialog* dialog);
ui_dialog_control_view ui_dialog_control_at(const platform_dialog* dialog, int32_t index);
void ui_dialog_attach_control(platform_dialog* dialog, int32_t index, platform_window* window);
// The drawn host: the dialog on a window of its own with drawn controls (any backend: the
// headless one draws the same pixels); the UI script's actions are still played.
const ui_dialog_host* ui_dialog_drawn_host();
