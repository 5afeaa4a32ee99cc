// platform/ui.h: what an application needs from the window system beyond platform/window.h:
// window classes registered by name, message boxes, the desktop and work-area rectangles,
// and the UI script (TB_UI_SCRIPT) that drives a run without a user: it answers message
// boxes, hands dialogs their actions, and presses keys, types text and picks menu commands
// at set times on the platform clock.
// Threads: classes, message boxes, the dialog query, names and window ids may be used from
// any thread. platform_ui_script_start, _observe, _stop and _reset belong to the thread of
// the main window (the script's timed input runs there, from a message-only window the
// start makes on that thread).
// Lock order: the class table's lock and the script's lock are leaves; neither is held while
// a window is created, a procedure runs or a message is posted.
// Ownership: the tables copy every text they are given.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/window.h"

// --- Window classes by name ---

struct platform_ui_class {
  const char* name;  // unique, not empty
  platform_window_procedure procedure;
  int32_t icon_id;    // the application's resource ids, kept for it
  int32_t cursor_id;
  uint32_t style;     // platform_class_*
};

// Adds a class to the table; false for a null or empty name or one already registered.
[[nodiscard]] bool platform_ui_register_class(const platform_ui_class& window_class);
// Removes a class (windows made from it live on); false when the name is not registered.
bool platform_ui_unregister_class(const char* name);
// The registered record; its name points into the table and lives until unregistered. False
// (and `out` untouched) for an unknown name.
[[nodiscard]] bool platform_ui_find_class(const char* name, platform_ui_class* out);
// platform_window_create_with with the class registered under `class_name`; null for an
// unknown class and whenever platform_window_create_with gives null.
[[nodiscard]] platform_window* platform_ui_create_window(const char* class_name,
                                                         platform_window_kind kind,
                                                         platform_window* parent,
                                                         platform_rect rectangle,
                                                         const char* title,
                                                         void* creation_data);

// --- Message boxes ---

// Flags: one button set, an icon, and placement wishes.
constexpr uint32_t platform_mb_ok = 0x0;
constexpr uint32_t platform_mb_okcancel = 0x1;
constexpr uint32_t platform_mb_yesno = 0x4;
constexpr uint32_t platform_mb_type_mask = 0xF;  // the button set among the flags
constexpr uint32_t platform_mb_iconwarning = 0x30;
constexpr uint32_t platform_mb_iconinformation = 0x40;
constexpr uint32_t platform_mb_setforeground = 0x10000;
constexpr uint32_t platform_mb_topmost = 0x40000;
// Results: the button taken.
constexpr int32_t platform_id_ok = 1;
constexpr int32_t platform_id_cancel = 2;
constexpr int32_t platform_id_yes = 6;
constexpr int32_t platform_id_no = 7;

// Shows a box and returns the button taken. Every backend answers from the UI script for
// now: the first unused `box <title>: <button>` rule whose title matches and whose button
// the box offers answers it (and is used up); when all such rules are used, the last of them
// keeps answering. With no such rule the box writes "box <title>: <text>" on stderr (one
// line, a newline in the text written as \n) and takes its safe button: OK, Cancel for
// OK/Cancel, No for Yes/No. A button set other than those three is shown as OK.
int32_t platform_message_box(platform_window* owner, const char* text, const char* title,
                             uint32_t flags);

// --- Desktop ---

// The primary monitor (the first of platform_monitors), empty when there is none.
platform_rect platform_ui_desktop_rectangle();
// The part of the desktop windows may cover: the desktop itself, as the window system keeps
// no panels or task bars out of it.
platform_rect platform_ui_work_area();

// --- UI script ---
//
// TB_UI_SCRIPT holds rules, one a line, or "@FILE" (one line) to read them from FILE. Blank lines and
// lines starting with # are skipped. Rules:
//   box <title>: <button>        answers a message box (OK, Cancel, Yes, No; any case)
//   dialog <id>: <action>; ...   actions for dialog <id>, in order, every time it asks:
//                                set <control> <text> | select <control> <n> | press <button>
//                                (<button>: a control id or OK, Cancel, Yes, No); a text
//                                cannot hold ';'
//   key [@<window>] <name> <when>    a key press (WM_KEYDOWN, typing the key's character)
//   type [@<window>] <text> <when>   one key press for each character of the ASCII text,
//                                    with the key a US keyboard types it with ('#': '3')
//   command <id> <when>              WM_COMMAND with wparam <id> posted to the main window
// <when> ends the line: "at <ms>" after the script's start, or "after <message> <ms>" after
// the main window first handles the message registered under that name. Keys and text go to
// the main window, or to the window given the number <window> by platform_ui_set_window_id.
// Key names (any case): A-Z, 0-9, F1-F12, Return or Enter, Escape, Home, End, Left, Up,
// Right, Down. Ids and window numbers are 0-65535; times are milliseconds up to 2^32 - 1.
// The rules are read once, at the first call that needs them (start, a message box, a
// dialog's query); a reset forgets them.

enum class platform_ui_dialog_action_kind : uint8_t { set, select, press };
struct platform_ui_dialog_action {
  platform_ui_dialog_action_kind kind;
  int32_t control_id;  // of press: the button's id (OK 1, Cancel 2, Yes 6, No 7)
  std::string text;    // of set
  int32_t number;      // of select
};

// Reads the rules if not yet read, and schedules the timed ones on `main_window`'s thread
// (the caller's). A bad line is reported on stderr as "ui script: line N: <why>" and
// skipped; false when a line was bad, the file could not be read, `main_window` is null, or
// the scheduling window could not be made. A second start begins the timed rules again.
[[nodiscard]] bool platform_ui_script_start(platform_window* main_window);
// Names a message number for `after` rules ("CM_CALL_UP"); a second name replaces the first.
void platform_ui_script_name_message(uint32_t message, const char* name);
// Called by the main window's procedure for each message it handles: the first time a named
// message is seen after the start, the `after` rules waiting for that name are scheduled.
void platform_ui_script_observe(uint32_t message);
// Gives `window` the number scripts address it by (`@<id>`); null forgets the number.
void platform_ui_set_window_id(platform_window* window, int32_t id);
// The actions of every `dialog <id>` rule in script order; false (and `out` empty) when
// there are none.
bool platform_ui_script_dialog_actions(int32_t dialog_id,
                                       std::vector<platform_ui_dialog_action>* out);
// Ends the timed rules: nothing scheduled runs any more. Box and dialog rules still answer.
void platform_ui_script_stop();
// Stops and forgets the rules, names, window numbers and used box rules: the next call that
// needs the rules reads TB_UI_SCRIPT again. For tests.
void platform_ui_script_reset();
