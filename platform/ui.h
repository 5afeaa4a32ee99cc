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

// Shows a box and returns the button taken. The UI script may answer it: the first unused
// `box <title>: <button>` rule whose title matches and whose button the box offers (and is
// used up); when all such rules are used, the last of them keeps answering.
// Where dialogs are drawn (X11) the box is a dialog: its text wrapped to lines of at most 420
// pixels (and at its own line breaks), its buttons centred below it, the first the default
// (Return), Escape or the close box the safe button; modal over an owner of the calling
// thread (disabled meanwhile, its messages held back until the box ends, a WM_CLOSE for it
// answering the box with the safe button); topmost and brought to the front with
// platform_mb_topmost or platform_mb_setforeground. It is written
// on stderr as "box <title>: <text>" (one line, a newline in the text written as \n). A rule
// answers it once it has been up for the rule's delay; a scripted run (TB_UI_SCRIPT set)
// without a rule for it takes the safe button at once; otherwise it waits for its user.
// Elsewhere (headless), and where no box can be drawn (no text engine), a rule answers at once;
// without one the box is written on stderr and takes its safe button: OK, Cancel for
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
//   box <title>: <button> [after <ms>]   answers a message box (OK, Cancel, Yes, No; any
//                                case); a drawn box stays up <ms> first, for the eye
//   dialog <id>: <action>; ...   actions for dialog <id>, in order, every time it asks:
//                                set <control> <text> | select <control> <n> | press <button>
//                                (<button>: a control id or OK, Cancel, Yes, No); a text
//                                cannot hold ';'
//   key [@<window>] <name> <when>    a key press (WM_KEYDOWN, typing the key's character)
//   type [@<window>] <text> <when>   one key press for each character of the ASCII text,
//                                    with the key a US keyboard types it with ('#': '3')
//   command <id> <when>              WM_COMMAND with wparam <id> posted to the main window
//   click [@<window>] <when>         the left button pressed and released at its middle
//   show @<window> <when>            writes 'ui script: show @<window> "<its text>"' on
//                                    standard error
//   show <dialog> <control>... <when>  writes 'ui script: show <dialog> <control> "<text>"'
//                                    for each control of the open dialog made last from
//                                    template <dialog> (a list: its chosen entry)
// <when> ends the line: "at <ms>" after the script's start, or "after <message> <ms>" after
// the main window first handles the message registered under that name. Keys, text and clicks
// go to the main window, or to the window given the number <window> by
// platform_ui_set_window_id.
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

// --- Controls ---
//
// Child windows drawn with gfx on any backend, told by messages (Windows' values) and telling
// their parent WM_COMMAND (wparam: id | notification << 16, lparam: the control):
//   "edit"      one line scrolled sideways to keep the caret in the formatting rectangle, or
//               (multi-line) lines broken at CR LF or LF, scrolled up and down by the caret,
//               Up, Down, Page Up and Page Down, the wheel and a scroll bar at its right
//               (its thumb the view's place and share of the lines; a click beside the thumb
//               pages, the thumb drags); the caret blinks while focused and editable (a
//               read-only edit shows none); text another writer adds
//               (platform_em_inserttext) leaves the view where the user put it, following
//               the end only while the end is in view; a selection from an anchor to the caret: Ctrl+A (the character 1)
//               selects all, Shift with a movement key extends it, typing, Backspace and
//               Delete replace or remove it; typed characters insert, Left, Right, Home and
//               End move (a line's ends); read-only (still selectable and scrolled) and a
//               character limit; colours asked of the parent (WM_CTLCOLOREDIT,
//               WM_CTLCOLORSTATIC when read-only); a subclass replaces its procedure and
//               calls the old one.
//   "Button"    a push button, or owner-drawn (the parent draws it on WM_DRAWITEM with the
//               pressed, disabled and focus states); clicked when the left button goes up
//               inside it after going down there, or by Space or Return while focused.
//   "static"    a line of text (colours by WM_CTLCOLORSTATIC).
//   "combobox"  a drop-down list: strings with item data, the current selection; a click,
//               Alt+Down, Alt+Up or F4 opens the list on an unmanaged popup below it. While
//               it is open the keys are the list's: Up and Down move its highlight, Return
//               (or F4, Alt+Up, Alt+Down) chooses the highlighted entry and closes it,
//               Escape closes it choosing nothing; a click on an entry chooses it. Closed,
//               Up and Down change the selection. A choice that changes the selection tells
//               the parent.
// A control leaves the Escape and Return it has no use for (an edit's, a closed list's, a
// button's Escape) to its dialog: the dialog then presses Cancel or its default button, so
// that a key the control takes (Escape closing an open list) never reaches the dialog.
// Tab in a focused control moves the focus to the next control made with the tab-stop style
// among its siblings (in the order they were made), round to the first; Shift+Tab to the one
// before, round to the last. Disabled and hidden controls are passed over.
constexpr uint32_t platform_control_tab_stop = 0x1;
constexpr uint32_t platform_control_read_only = 0x2;     // edit
constexpr uint32_t platform_control_owner_draw = 0x4;    // Button
constexpr uint32_t platform_control_default = 0x8;       // Button: framed as the default
constexpr uint32_t platform_control_disabled = 0x10;
constexpr uint32_t platform_control_multi_line = 0x20;  // edit: lines at CR LF or LF
// The control's window, or null for an unknown class or a window that cannot be made.
[[nodiscard]] platform_window* platform_control_create(const char* class_name,
                                                       platform_window* parent, int32_t id,
                                                       platform_rect rectangle, const char* text,
                                                       uint32_t style);
// The style the control was made with (0 for a window that is no control).
uint32_t platform_control_style(const platform_window* window);
// Moves the focus from `control` to the next tab stop among its siblings, or with `previous`
// the one before; the one focused (null when there is none).
platform_window* platform_control_tab(platform_window* control, bool previous = false);
// Gives a control the focus as a dialog does (its first field once its init ran, Tab): a
// single-line edit then has its whole text selected, so that typing replaces it.
void platform_control_focus(platform_window* control);

// Messages (Windows' values) and notifications.
constexpr uint32_t platform_em_getsel = 0x00B0;    // result: start | end << 16
// wparam: the anchor (-1: no selection, the caret stays); lparam: the caret (-1: the end).
// (0, -1) selects all.
constexpr uint32_t platform_em_setsel = 0x00B1;
constexpr uint32_t platform_em_getrect = 0x00B2;   // lparam: platform_rect*
constexpr uint32_t platform_em_setrect = 0x00B3;   // lparam: const platform_rect*
constexpr uint32_t platform_em_getlinecount = 0x00BA;  // lines of the text (1 for one line)
constexpr uint32_t platform_em_setlimittext = 0x00C5;  // wparam: characters, 0: the default
// One line: the first character shown; multi-line: the first line shown.
constexpr uint32_t platform_em_getfirstvisibleline = 0x00CE;
constexpr uint32_t platform_em_setreadonly = 0x00CF;  // wparam: 1 read-only
constexpr uint32_t platform_em_getlimittext = 0x00D5;
// Inserts text at a byte offset as another writer's addition (a log's new lines): wparam the
// offset (past the end: the end), lparam a const std::string*. The caret and the selection
// keep their text; the view stays on the lines it shows, and follows the end only when the
// last line was in view.
constexpr uint32_t platform_em_inserttext = 0x04F0;
constexpr int32_t platform_en_setfocus = 0x0100;
constexpr int32_t platform_en_killfocus = 0x0200;
constexpr int32_t platform_en_change = 0x0300;
constexpr int32_t platform_en_maxtext = 0x0501;
constexpr int32_t platform_edit_default_limit = 30000;
constexpr uint32_t platform_edit_caret_timer = 0x4341;  // the blink's timer id
constexpr uint32_t platform_edit_blink_ms = 530;
constexpr uint32_t platform_bm_getstate = 0x00F2;  // result: platform_bst_pushed when pressed
constexpr uint32_t platform_bm_click = 0x00F5;
constexpr uintptr_t platform_bst_pushed = 0x4;
constexpr int32_t platform_bn_clicked = 0;
constexpr uint32_t platform_cb_addstring = 0x0143;     // lparam: const char*; the index
constexpr uint32_t platform_cb_getcount = 0x0146;
constexpr uint32_t platform_cb_getcursel = 0x0147;     // -1: none
constexpr uint32_t platform_cb_getlbtext = 0x0148;     // wparam: index; lparam: std::string*
constexpr uint32_t platform_cb_resetcontent = 0x014B;
constexpr uint32_t platform_cb_setcursel = 0x014E;     // wparam: index (out of range: none)
constexpr uint32_t platform_cb_showdropdown = 0x014F;  // wparam: 1 shown
constexpr uint32_t platform_cb_getitemdata = 0x0150;   // wparam: index
constexpr uint32_t platform_cb_setitemdata = 0x0151;   // wparam: index; lparam: the data
constexpr uint32_t platform_cb_getdroppedstate = 0x0157;
constexpr intptr_t platform_cb_err = -1;
constexpr int32_t platform_cbn_selchange = 1;
// The drop-down list's window while shown, else null (for tests driving it).
platform_window* platform_combobox_list(const platform_window* combobox);

// --- Dialogs ---
//
// A dialog is a template (data: id, title, size, controls) and a procedure table; an instance
// keeps each control's text, list items with their data, current selection and enabled state,
// and the calls below are what a procedure uses on them. An instance owns a window (its
// procedure runs the table), so other threads reach it with platform_window_post, which does
// nothing once the dialog is gone.
// On a screen a dialog is a dialog to the window manager: of fixed size, kept above its owner
// and out of the task list (unless it stands alone); Escape, its close box and a press of
// Cancel all close it the same way.
// Where a user would act, the host acts: the headless host (every backend for now) plays the
// UI script's `dialog <id>` actions in order (set fills a field, select picks a list entry
// and tells the procedure, press presses a button), then a modal dialog that is still open
// presses its default button, as an unscripted one does at once. A drawn host replaces it
// (see ui_dialog_host in ui_internal.h).
// Threads: a dialog belongs to the thread that made it; only platform_window_post reaches it
// from elsewhere.

enum class platform_dialog_control_kind : uint8_t { edit, button, static_text, combobox };
// Control styles.
constexpr uint32_t platform_dialog_default_button = 0x1;  // pressed by Enter and the host
constexpr uint32_t platform_dialog_read_only = 0x2;       // an edit the user cannot change
constexpr uint32_t platform_dialog_disabled = 0x4;        // made disabled
constexpr uint32_t platform_dialog_multi_line = 0x8;      // an edit of several lines
struct platform_dialog_control {
  platform_dialog_control_kind kind;
  int32_t id;          // unique within the template (static texts may share -1)
  const char* text;    // the initial text (a button's caption)
  platform_rect rectangle;  // in the dialog's client coordinates
  uint32_t style;      // platform_dialog_*
  int32_t text_limit;  // an edit's characters the user may type; 0: no limit
};
// Dialog styles.
constexpr uint32_t platform_dialog_topmost = 0x1;
// A press anywhere on the dialog's own body drags it, as its caption would (its controls keep
// their clicks): for a dialog without a title bar that the user must still be able to move.
constexpr uint32_t platform_dialog_drag_by_body = 0x2;
// Shown on its own, not kept with its owner by the window manager: for a dialog that stays up
// while its owner is hidden (the owner still takes no input while a modal run lasts).
constexpr uint32_t platform_dialog_stands_alone = 0x4;
struct platform_dialog_template {
  int32_t id;          // the resource id the UI script names it by
  const char* title;   // null: no title bar
  int32_t width, height;
  const platform_dialog_control* controls;
  int32_t control_count;
  uint32_t style;
};

struct platform_dialog;
// Notification codes of a control's command (the values the callers expect).
constexpr int32_t platform_dialog_clicked = 0;            // a button pressed
constexpr int32_t platform_dialog_selection_changed = 1;  // a list's entry picked by the user
constexpr int32_t platform_dialog_text_changed = 0x300;   // an edit's text changed by the user
// The procedure table. `init` runs once the controls exist (the instance's WM_INITDIALOG);
// `command` for a control's notification: true when handled. An unhandled press of OK or
// Cancel ends the dialog with that id, so a dialog without its own Cancel still closes.
// `message` gets the window's other messages from platform_wm_user up (posted refreshes,
// appended text). `destroyed` runs as the instance goes (modeless owners forget it there).
struct platform_dialog_procedures {
  void (*init)(platform_dialog* dialog, void* context);
  bool (*command)(platform_dialog* dialog, void* context, int32_t control_id,
                  int32_t notification);
  intptr_t (*message)(platform_dialog* dialog, void* context, uint32_t message,
                      uintptr_t wparam, intptr_t lparam);
  void (*destroyed)(platform_dialog* dialog, void* context);
};
// Bodies for the slots a dialog has no use for.
bool platform_dialog_no_command(platform_dialog* dialog, void* context, int32_t control_id,
                                int32_t notification);
intptr_t platform_dialog_no_message(platform_dialog* dialog, void* context, uint32_t message,
                                    uintptr_t wparam, intptr_t lparam);
void platform_dialog_no_destroyed(platform_dialog* dialog, void* context);

// Runs a modal dialog on the calling thread and returns the result given to
// platform_dialog_end (-1 when it could not be made). `owner` may be null.
int32_t platform_dialog_run_modal(const platform_dialog_template& dialog_template,
                                  platform_window* owner,
                                  const platform_dialog_procedures& procedures, void* context);
// Makes a modeless dialog: it lives until ended (a press of a button that ends it, or
// platform_dialog_destroy) and is reached through its window. Null when it cannot be made.
[[nodiscard]] platform_dialog* platform_dialog_create_modeless(
    const platform_dialog_template& dialog_template, platform_window* owner,
    const platform_dialog_procedures& procedures, void* context);
// Ends a modeless dialog at once (null is ignored).
void platform_dialog_destroy(platform_dialog* dialog);

// --- What a dialog procedure uses ---

platform_window* platform_dialog_window(const platform_dialog* dialog);
// The instance behind a dialog's window; null for any other window.
platform_dialog* platform_dialog_from_window(const platform_window* window);
int32_t platform_dialog_id(const platform_dialog* dialog);
uint32_t platform_dialog_style(const platform_dialog* dialog);
platform_rect platform_dialog_rectangle(const platform_dialog* dialog);
// Moves the dialog, keeping its size, so that its top-left corner is at `top_left` (screen).
void platform_dialog_move(platform_dialog* dialog, platform_point top_left);
// Ends the dialog with `result`: a modal run returns it; a modeless dialog is destroyed once
// the call-up that ended it returns.
void platform_dialog_end(platform_dialog* dialog, int32_t result);
bool platform_dialog_ended(const platform_dialog* dialog);

// Texts: false for an unknown control. The text read is cut to `capacity` - 1 bytes and
// NUL-ended (capacity 0: nothing written); its full length is given back.
bool platform_dialog_set_item_text(platform_dialog* dialog, int32_t control_id, const char* text);
size_t platform_dialog_item_text(const platform_dialog* dialog, int32_t control_id, char* buffer,
                                 size_t capacity);
std::string platform_dialog_item_string(const platform_dialog* dialog, int32_t control_id);
// Inserts `length` bytes at byte `offset` of an edit's text (an offset past the end appends).
bool platform_dialog_insert_text(platform_dialog* dialog, int32_t control_id, size_t offset,
                                 const char* text, size_t length);
bool platform_dialog_enable_item(platform_dialog* dialog, int32_t control_id, bool enabled);
bool platform_dialog_item_enabled(const platform_dialog* dialog, int32_t control_id);

// Lists (combobox): an entry's index, or -1 for an unknown control.
int32_t platform_dialog_add_string(platform_dialog* dialog, int32_t control_id, const char* text);
int32_t platform_dialog_item_count(const platform_dialog* dialog, int32_t control_id);
bool platform_dialog_set_item_data(platform_dialog* dialog, int32_t control_id, int32_t index,
                                   intptr_t data);
// The entry's data; `fallback` for an unknown control or index.
intptr_t platform_dialog_item_data(const platform_dialog* dialog, int32_t control_id,
                                   int32_t index, intptr_t fallback);
std::string platform_dialog_entry_text(const platform_dialog* dialog, int32_t control_id,
                                       int32_t index);
// -1 selects nothing; false (the selection untouched) for an index out of range.
bool platform_dialog_set_current_selection(platform_dialog* dialog, int32_t control_id,
                                           int32_t index);
int32_t platform_dialog_current_selection(const platform_dialog* dialog, int32_t control_id);
