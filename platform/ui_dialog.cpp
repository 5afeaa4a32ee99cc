// Dialogs: the instance record (each control's text, list and state), the calls a dialog
// procedure uses, the modal and modeless runners, and the headless host that acts from the
// UI script.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gfx.h"
#include "platform/ui.h"
#include "platform/ui_internal.h"

namespace {

// Builds a dialog from a template, keeps its state in a record and feeds user, window or script
// input to the caller's procedures. A runner calls make, which has the current host create the
// window and then calls init; the host next runs the dialog until it ends or, when modeless,
// returns with it open. Presses from either kind of host meet in ui_dialog_press. The depth count
// delays freeing a modeless record until the calls using it have returned, while a modal record is
// freed by its runner. A mutex-guarded list maps windows and ids back to live dialogs.
struct Entry {
  std::string text;
  intptr_t data;
};

struct Control {
  platform_dialog_control_kind kind;
  int32_t id;
  uint32_t style;
  // In bytes where the script sets the text; zero or less means no limit there.
  int32_t text_limit;
  std::string text;  // of a combobox: unused, its text is the selected entry's
  std::vector<Entry> entries;
  // An index into entries, or -1 while nothing is selected.
  int32_t selection;
  bool enabled;
  platform_rect rectangle;
  platform_window* window;  // the drawn host's control, else null
};

}  // namespace

struct platform_dialog {
  int32_t id;
  uint32_t style;
  std::string title;
  platform_rect rectangle;
  // Filled in make and not resized afterwards, so the pointers find returns stay good for as long
  // as the record does.
  std::vector<Control> controls;
  platform_dialog_procedures procedures;
  void* context;
  platform_window* window;
  bool modal;
  // Set once and not cleared: from then on presses are ignored and window messages get the default
  // handling.
  bool ended;
  int32_t result;
  int32_t depth;  // call-ups running: a modeless dialog ended in one goes when it returns
};

namespace {

// What the record holds, shown on the control's window where the host drew one.
void mirror_text(const Control& control) {
  if (control.window != nullptr && control.kind != platform_dialog_control_kind::combobox)
    platform_window_set_text(control.window, control.text.c_str());
}
// Rebuilds the window's whole list from the record. The selection goes last, because its index
// means something only once the entries are there; -1 is sent as the largest uintptr_t value.
void mirror_entries(const Control& control) {
  if (control.window == nullptr || control.kind != platform_dialog_control_kind::combobox) return;
  platform_window_send(control.window, platform_cb_resetcontent, 0, 0);
  for (const Entry& entry : control.entries)
    platform_window_send(control.window, platform_cb_addstring, 0,
                         reinterpret_cast<intptr_t>(entry.text.c_str()));
  platform_window_send(control.window, platform_cb_setcursel, uintptr_t(control.selection), 0);
}

// A negative id is not found even if a control carries it, so several labels may share -1. Of
// controls with the same id, the first in template order wins.
Control* find(platform_dialog* dialog, int32_t id) {
  if (dialog == nullptr) return nullptr;
  for (Control& control : dialog->controls)
    if (control.id == id && control.id >= 0) return &control;
  return nullptr;
}
const Control* find(const platform_dialog* dialog, int32_t id) {
  return find(const_cast<platform_dialog*>(dialog), id);
}

// --- The headless host ---
//
// The headless backend's host; X11 takes the drawn one (ui_dialog_drawn.cpp) unless a host
// was set. A modal dialog on X11 with no script for it therefore waits for its user, as a
// first start with no settings file does at the configuration dialog.

intptr_t dialog_window_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                                 intptr_t lparam);

platform_window* headless_make_window(platform_dialog* dialog, platform_window*) {
  // A message-only window: a queue and a procedure, nothing on a screen. Posts reach the
  // dialog through it whatever the backend.
  return platform_window_create_with(ui_dialog_window_class(), platform_window_kind::message_only,
                                     nullptr, {0, 0, 1, 1}, dialog->title.c_str(), dialog);
}

void headless_run_modeless(platform_dialog* dialog) { ui_dialog_play_script(dialog, false); }
void headless_run_modal(platform_dialog* dialog) { ui_dialog_play_script(dialog, true); }

constexpr ui_dialog_host headless_host{headless_make_window, headless_run_modeless,
                                       headless_run_modal};
// Atomic because it can be set on one thread while another reads it.
std::atomic<const ui_dialog_host*> chosen_host{nullptr};  // null: by the backend

// Asked afresh when the window is made and again when the dialog is run, so the host has to stay
// the same between the two.
const ui_dialog_host* current_host() {
  if (const ui_dialog_host* host = chosen_host.load()) return host;
  return platform_window_backend() == platform_backend::x11 ? ui_dialog_drawn_host()
                                                            : &headless_host;
}

// --- Lifetime ---

// The dialogs that exist, so that a window can be told from a dialog's without reading what
// another window keeps in its user data.
struct LiveDialogs {
  std::mutex mutex;
  std::vector<platform_dialog*> dialogs;
};
LiveDialogs& live_dialogs() {
  static LiveDialogs live;
  return live;
}
// Additions go at the end, which keeps the list in order of creation; ui_dialog_find relies on
// that to prefer the newest.
void live_dialogs_change(platform_dialog* dialog, bool add) {
  LiveDialogs& live = live_dialogs();
  std::lock_guard lock(live.mutex);
  if (add)
    live.dialogs.push_back(dialog);
  else
    std::erase(live.dialogs, dialog);
}

void finish(platform_dialog* dialog);

// Leaves a call-up: a modeless dialog ended inside it goes now.
struct Depth {
  platform_dialog* dialog;
  explicit Depth(platform_dialog* d) : dialog(d) { ++dialog->depth; }
  // Say a modeless dialog's command handler calls platform_dialog_end during a press: depth is 1,
  // so only the ended mark is set, and the drop to 0 here frees the record. Code after the scope
  // of a Depth must therefore not touch the dialog. A modal dialog is left to
  // platform_dialog_run_modal, which still has to read its result.
  ~Depth() {
    if (--dialog->depth == 0 && dialog->ended && !dialog->modal) finish(dialog);
  }
};

// The button Return presses, null for none.
const Control* default_button(const platform_dialog* dialog) {
  for (const Control& control : dialog->controls)
    if (control.kind == platform_dialog_control_kind::button &&
        (control.style & platform_dialog_default_button) != 0)
      return &control;
  return nullptr;
}

// A drawn control's WM_COMMAND: a typed change or a picked entry goes into the record and to
// the procedure; true for a press, which the caller makes.
bool control_notice(platform_dialog* dialog, platform_window* from, int32_t id, int32_t code) {
  Control* control = find(dialog, id);
  // The id alone does not prove that the notice came from one of the record's controls, so the
  // window is compared as well. Without a match, a click still counts as a press of that id and
  // other notices are dropped.
  if (control == nullptr || control->window != from) return code == platform_bn_clicked;
  if (control->kind == platform_dialog_control_kind::edit && code == platform_en_change) {
    // The record is updated before the procedure is called, so a handler that asks for the item's
    // text gets the new one.
    control->text = platform_window_text(from);
    Depth depth(dialog);
    dialog->procedures.command(dialog, dialog->context, id, platform_dialog_text_changed);
    return false;
  }
  if (control->kind == platform_dialog_control_kind::combobox && code == platform_cbn_selchange) {
    control->selection = int32_t(platform_window_send(from, platform_cb_getcursel, 0, 0));
    Depth depth(dialog);
    dialog->procedures.command(dialog, dialog->context, id, platform_dialog_selection_changed);
    return false;
  }
  return control->kind == platform_dialog_control_kind::button && code == platform_bn_clicked;
}

// Runs for the dialog's window under either host. Messages that amount to a press go to
// ui_dialog_press, the application's own range goes to the caller's message procedure, and what is
// left falls to the default procedure.
intptr_t dialog_window_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                                 intptr_t lparam) {
  if (message == platform_wm_nccreate) {
    // The creation parameter is the record itself. Storing it at this first step lets the messages
    // that follow during creation find their dialog.
    platform_window_set_user_data(window, reinterpret_cast<void*>(lparam));
    return 1;
  }
  auto* dialog = static_cast<platform_dialog*>(platform_window_user_data(window));
  // The pointer is null before creation has stored it and again once finish has cleared it.
  if (dialog == nullptr || dialog->ended)
    return platform_window_default_procedure(window, message, wparam, lparam);
  if (message == platform_wm_command) {
    // The low 16 bits hold the id and the next 16 the notice code: 0x00030065 gives id 101 and
    // code 3. An id of -1 cut to 16 bits would come out as 65535, not as a negative number.
    auto id = static_cast<int32_t>(wparam & 0xFFFF);
    auto code = static_cast<int32_t>((wparam >> 16) & 0xFFFF);
    auto* from = reinterpret_cast<platform_window*>(lparam);
    // A drawn control's notice: the user's change comes into the record first.
    if (from != nullptr && !control_notice(dialog, from, id, code)) return 0;
    // A command with no control window behind it comes straight here, whatever its notice code.
    ui_dialog_press(dialog, id);
    return 0;
  }
  if (message == platform_wm_paint && platform_window_kind_of(window) !=
                                          platform_window_kind::message_only) {
    platform_dc* dc = platform_window_get_dc(window);
    platform_gfx_fill_rectangle(dc, platform_window_client_rectangle(window), {0xF0F0F0u});
    platform_dc_release(dc);
    platform_window_validate(window);
    platform_window_present(window);
    return 0;
  }
  if (message == platform_wm_close) {
    // Closing is only a request: the procedure may handle the cancel and keep the dialog open. The
    // default procedure is not called, so the window goes through finish and not by itself.
    ui_dialog_press(dialog, platform_id_cancel);
    return 0;
  }
  // A dialog that moves or loses the focus closes an open drop-down list: the list would be
  // left floating where the dialog was, or keep keys the dialog no longer has.
  if (message == platform_wm_move || (message == platform_wm_ncactivate && wparam == 0)) {
    for (platform_window* child : platform_window_children(window))
      if (platform_combobox_list(child) != nullptr)
        platform_window_send(child, platform_cb_showdropdown, 0, 0);
    return platform_window_default_procedure(window, message, wparam, lparam);
  }
  // Escape and Return its focused control left to it (or typed with no control focused).
  if (message == platform_wm_keydown && wparam == platform_vk_escape) {
    ui_dialog_press(dialog, platform_id_cancel);
    return 0;
  }
  if (message == platform_wm_keydown && wparam == platform_vk_return) {
    // The key is used up even when there is no default button or it is disabled.
    if (const Control* button = default_button(dialog); button != nullptr && button->enabled)
      ui_dialog_press(dialog, button->id);
    return 0;
  }
  if (message == platform_wm_getminmaxinfo) {
    // Its controls are laid out for its one size: the window is neither larger nor smaller.
    auto* info = reinterpret_cast<platform_minmax_info*>(lparam);
    const platform_point size{dialog->rectangle.right - dialog->rectangle.left,
                              dialog->rectangle.bottom - dialog->rectangle.top};
    // With the smallest and largest size equal, no resizing is left. A rectangle of {10, 20, 310,
    // 220} fixes both at 300 by 200.
    info->max_size = info->min_track_size = size;
    return 0;
  }
  if (message == platform_wm_nchittest && (dialog->style & platform_dialog_drag_by_body) != 0) {
    intptr_t hit = platform_window_default_procedure(window, message, wparam, lparam);
    // Reporting the client area as the caption lets the user drag the window by its background;
    // hits on other parts keep their meaning.
    return hit == platform_ht_client ? platform_ht_caption : hit;
  }
  if (message >= platform_wm_user && message <= platform_wm_app_last) {
    // The handler may end the dialog. Its return value is worked out before the Depth is left, so
    // it survives the record being freed.
    Depth depth(dialog);
    return dialog->procedures.message(dialog, dialog->context, message, wparam, lparam);
  }
  return platform_window_default_procedure(window, message, wparam, lparam);
}

// Returns null when the dialog can't be drawn or its window can't be made. Otherwise the caller
// owns the record and must look at ended before running it, since init may already have ended it.
platform_dialog* make(const platform_dialog_template& dialog_template, platform_window* owner,
                      const platform_dialog_procedures& procedures, void* context, bool modal) {
  // On a screen, a dialog drawn without glyphs would show its user blank labels, fields and
  // buttons: it is not made, and its caller sees the failure.
  if (!ui_dialog_can_draw()) {
    std::fprintf(stderr, "ui: dialog %d: no text engine to draw it; not shown\n",
                 dialog_template.id);
    return nullptr;
  }
  auto* dialog = new platform_dialog{};
  dialog->id = dialog_template.id;
  dialog->style = dialog_template.style;
  dialog->title = dialog_template.title != nullptr ? dialog_template.title : "";
  // Only the size is known yet, so the rectangle starts at the origin; a host that places the
  // dialog moves it later. A width or height of zero or less becomes 1.
  dialog->rectangle = {0, 0, std::max(dialog_template.width, 1),
                       std::max(dialog_template.height, 1)};
  for (int32_t i = 0; i < dialog_template.control_count; ++i) {
    const platform_dialog_control& source = dialog_template.controls[i];
    // Each control starts with no entries, selection -1 and no window; a drawn host attaches the
    // window later.
    dialog->controls.push_back({source.kind, source.id, source.style, source.text_limit,
                                source.text != nullptr ? source.text : "", {}, -1,
                                (source.style & platform_dialog_disabled) == 0, source.rectangle,
                                nullptr});
  }
  // Procedures and context go in before the window is made, because messages sent during creation
  // can already reach the window procedure.
  dialog->procedures = procedures;
  dialog->context = context;
  dialog->modal = modal;
  dialog->window = current_host()->make_window(dialog, owner);
  if (dialog->window == nullptr) {
    // Neither init nor destroyed has been called for a dialog that gets no window.
    delete dialog;
    return nullptr;
  }
  live_dialogs_change(dialog, true);
  // Counted by hand and not with a Depth, whose destructor would free a modeless dialog that init
  // ended and leave this function returning a dead pointer.
  ++dialog->depth;  // held by the caller's run, which finishes a dialog its init ended
  procedures.init(dialog, context);
  --dialog->depth;
  return dialog;
}

// The instance goes: its window (pending posts and timers with it), then the record.
void finish(platform_dialog* dialog) {
  live_dialogs_change(dialog, false);
  platform_window* window = dialog->window;
  // Messages caused by the destruction below now see a null dialog and get the default handling,
  // not the caller's procedures.
  platform_window_set_user_data(window, nullptr);
  for (Control& control : dialog->controls) {
    platform_window_destroy(control.window);  // children before their parent
    control.window = nullptr;
  }
  platform_window_destroy(window);
  // Called after the windows are gone but before the record is, so the handler can still read
  // texts and selections, and can release its context.
  dialog->procedures.destroyed(dialog, dialog->context);
  delete dialog;
}

// --- Acting from the script ---

void report(const platform_dialog* dialog, const char* what, int32_t control_id) {
  std::fprintf(stderr, "ui script: dialog %d: %s %d\n", dialog->id, what, control_id);
}

void script_set(platform_dialog* dialog, const platform_ui_dialog_action& action) {
  Control* control = find(dialog, action.control_id);
  if (control == nullptr || control->kind != platform_dialog_control_kind::edit) {
    report(dialog, "no edit", action.control_id);
    return;
  }
  std::string text = action.text;
  // Cuts by bytes as a field limit would: with a limit of 5, "abcdefg" becomes "abcde". A limit of
  // 0 leaves the text whole.
  if (control->text_limit > 0 && text.size() > size_t(control->text_limit))
    text.resize(size_t(control->text_limit));
  control->text = text;
  Depth depth(dialog);
  dialog->procedures.command(dialog, dialog->context, control->id, platform_dialog_text_changed);
}

void script_select(platform_dialog* dialog, const platform_ui_dialog_action& action) {
  Control* control = find(dialog, action.control_id);
  if (control == nullptr || control->kind != platform_dialog_control_kind::combobox) {
    report(dialog, "no list", action.control_id);
    return;
  }
  // The setter checks the index and stores it without telling the procedure, so the notice that a
  // user's pick would cause is sent separately below.
  if (!platform_dialog_set_current_selection(dialog, control->id, action.number)) {
    report(dialog, "no such entry in list", action.control_id);
    return;
  }
  Depth depth(dialog);
  dialog->procedures.command(dialog, dialog->context, control->id,
                             platform_dialog_selection_changed);
}

void script_press(platform_dialog* dialog, const platform_ui_dialog_action& action) {
  const Control* control = find(dialog, action.control_id);
  // OK and Cancel may be pressed even when the template has no such control, just as closing the
  // window presses Cancel without needing a button.
  bool standard = action.control_id == platform_id_ok || action.control_id == platform_id_cancel;
  if (control == nullptr && !standard) {
    report(dialog, "no button", action.control_id);
    return;
  }
  if (control != nullptr && !control->enabled) {
    report(dialog, "disabled button", action.control_id);
    return;
  }
  ui_dialog_press(dialog, action.control_id);
}

using act_fn = void (*)(platform_dialog* dialog, const platform_ui_dialog_action& action);
// Indexed directly by the action's kind, so the order here must match that enumeration, and a new
// kind needs its entry here.
constexpr act_fn actors[] = {script_set, script_select, script_press};  // by action kind

}  // namespace

// --- Host ---

void ui_dialog_set_host(const ui_dialog_host* host) {
  // Null goes back to choosing by the backend.
  chosen_host.store(host);
}

// True for any host but the headless one, including a host passed to ui_dialog_set_host.
bool ui_dialog_drawn() {
  return current_host() != &headless_host;
}

bool ui_dialog_can_draw() {
  // Fails in a single case: a host other than the headless one, on the X11 backend, with no text
  // engine.
  return !ui_dialog_drawn() || platform_window_backend() != platform_backend::x11 ||
         platform_window_text_engine() != nullptr;
}

// The procedure is asked first. Only if it returns false do OK and Cancel end the dialog, with
// their own id as the result; other ids then do nothing. A modeless dialog may be freed by the
// time this returns, unless the caller holds a depth of its own.
void ui_dialog_press(platform_dialog* dialog, int32_t control_id) {
  if (dialog->ended) return;
  Depth depth(dialog);
  bool handled = dialog->procedures.command(dialog, dialog->context, control_id,
                                            platform_dialog_clicked);
  if (!handled && (control_id == platform_id_ok || control_id == platform_id_cancel))
    platform_dialog_end(dialog, control_id);
}

// Plays the actions in order and stops early if one ends the dialog. A modeless dialog is then
// left open, while a modal one is always brought to an end: first by its default button, then by a
// forced cancel.
void ui_dialog_play_script(platform_dialog* dialog, bool modal) {
  std::vector<platform_ui_dialog_action> actions;
  (void)platform_ui_script_dialog_actions(dialog->id, &actions);
  Depth depth(dialog);  // a press that ends a modeless dialog must not free it under us
  for (const platform_ui_dialog_action& action : actions) {
    if (dialog->ended) break;
    actors[static_cast<size_t>(action.kind)](dialog, action);
  }
  if (!modal || dialog->ended) return;
  if (const Control* button = default_button(dialog)) ui_dialog_press(dialog, button->id);
  // The press may have been refused by the procedure, or there may have been no default button.
  if (!dialog->ended) {
    // Nobody is there to close it: a run without a user must never wait for one.
    std::fprintf(stderr, "ui script: dialog %d: left open; closed\n", dialog->id);
    platform_dialog_end(dialog, platform_id_cancel);
  }
}

// --- Runners ---

bool platform_dialog_no_command(platform_dialog*, void*, int32_t, int32_t) { return false; }
// For dialogs without messages of their own: passes them on to the default procedure of the
// dialog's window.
intptr_t platform_dialog_no_message(platform_dialog* dialog, void*, uint32_t message,
                                    uintptr_t wparam, intptr_t lparam) {
  return platform_window_default_procedure(dialog->window, message, wparam, lparam);
}
void platform_dialog_no_destroyed(platform_dialog*, void*) {}

// Returns the result given to platform_dialog_end, or -1 if the dialog could not be made, so -1
// should not double as a real result.
int32_t platform_dialog_run_modal(const platform_dialog_template& dialog_template,
                                  platform_window* owner,
                                  const platform_dialog_procedures& procedures, void* context) {
  platform_dialog* dialog = make(dialog_template, owner, procedures, context, true);
  if (dialog == nullptr) return -1;
  if (!dialog->ended) current_host()->run_modal(dialog);
  // Read before finish, which deletes the record.
  int32_t result = dialog->result;
  finish(dialog);
  return result;
}

// Null means either that the dialog could not be made or that it has already ended and been freed.
// With a pointer returned, the dialog is open, and that pointer goes dead once the dialog ends.
platform_dialog* platform_dialog_create_modeless(const platform_dialog_template& dialog_template,
                                                 platform_window* owner,
                                                 const platform_dialog_procedures& procedures,
                                                 void* context) {
  platform_dialog* dialog = make(dialog_template, owner, procedures, context, false);
  if (dialog == nullptr) return nullptr;
  // Held across the run so that a script ending the dialog cannot free it before ended is read
  // below.
  ++dialog->depth;
  if (!dialog->ended) current_host()->run_modeless(dialog);
  --dialog->depth;
  if (!dialog->ended) return dialog;
  finish(dialog);  // ended by its init or its script
  return nullptr;
}

void platform_dialog_destroy(platform_dialog* dialog) {
  if (dialog == nullptr) return;
  // A dialog that has already ended keeps its result. If a modeless one is destroyed from inside
  // one of its own handlers, the depth is above 0 and the record goes when that call returns.
  if (!dialog->ended) {
    dialog->ended = true;
    dialog->result = platform_id_cancel;
  }
  if (dialog->depth == 0) finish(dialog);
}

// --- Procedure calls ---

platform_window* platform_dialog_window(const platform_dialog* dialog) { return dialog->window; }

// Compares window addresses and does not read the window, so any window may be passed in. The lock
// covers the search alone; it does not keep the returned dialog alive.
platform_dialog* platform_dialog_from_window(const platform_window* window) {
  LiveDialogs& live = live_dialogs();
  std::lock_guard lock(live.mutex);
  for (platform_dialog* dialog : live.dialogs)
    if (dialog->window == window && window != nullptr) return dialog;
  return nullptr;
}

platform_dialog* ui_dialog_find(int32_t dialog_id) {
  LiveDialogs& live = live_dialogs();
  std::lock_guard lock(live.mutex);
  // Goes from newest to oldest, so of several open dialogs with one id the latest is found. Ended
  // ones still waiting to be freed are skipped.
  for (auto it = live.dialogs.rbegin(); it != live.dialogs.rend(); ++it)
    if ((*it)->id == dialog_id && !(*it)->ended) return *it;
  return nullptr;
}

int32_t platform_dialog_id(const platform_dialog* dialog) { return dialog->id; }
uint32_t platform_dialog_style(const platform_dialog* dialog) { return dialog->style; }
platform_rect platform_dialog_rectangle(const platform_dialog* dialog) {
  return dialog->rectangle;
}

void platform_dialog_move(platform_dialog* dialog, platform_point top_left) {
  platform_rect& r = dialog->rectangle;
  // The size is kept: {0, 0, 300, 200} moved to (50, 40) becomes {50, 40, 350, 240}. The new
  // values are all computed before r is overwritten.
  r = {top_left.x, top_left.y, top_left.x + (r.right - r.left), top_left.y + (r.bottom - r.top)};
  if (dialog->window != nullptr &&
      platform_window_kind_of(dialog->window) != platform_window_kind::message_only)
    (void)platform_window_move(dialog->window, r);
}

// The first result stands; later calls change nothing. A modeless dialog with no call running is
// freed right here, so its pointer must not be used afterwards.
void platform_dialog_end(platform_dialog* dialog, int32_t result) {
  if (dialog->ended) return;
  dialog->ended = true;
  dialog->result = result;
  if (!dialog->modal && dialog->depth == 0) finish(dialog);
}

bool platform_dialog_ended(const platform_dialog* dialog) { return dialog->ended; }

bool platform_dialog_set_item_text(platform_dialog* dialog, int32_t control_id,
                                   const char* text) {
  Control* control = find(dialog, control_id);
  if (control == nullptr) return false;
  control->text = text != nullptr ? text : "";
  mirror_text(*control);
  return true;
}

std::string platform_dialog_item_string(const platform_dialog* dialog, int32_t control_id) {
  const Control* control = find(dialog, control_id);
  if (control == nullptr) return {};
  if (control->kind != platform_dialog_control_kind::combobox) return control->text;
  // A selection of -1 fails the index check there and gives an empty string.
  return platform_dialog_entry_text(dialog, control_id, control->selection);
}

// Returns the full length, not the copied one, so a caller can detect a cut: "settings" with a
// capacity of 5 stores "sett" and a terminator and returns 8. A capacity of 0 leaves the buffer
// untouched.
size_t platform_dialog_item_text(const platform_dialog* dialog, int32_t control_id, char* buffer,
                                 size_t capacity) {
  std::string text = platform_dialog_item_string(dialog, control_id);
  if (capacity > 0) {
    size_t copied = std::min(text.size(), capacity - 1);
    std::memcpy(buffer, text.data(), copied);
    buffer[copied] = '\0';
  }
  return text.size();
}

bool platform_dialog_insert_text(platform_dialog* dialog, int32_t control_id, size_t offset,
                                 const char* text, size_t length) {
  Control* control = find(dialog, control_id);
  if (control == nullptr || control->kind != platform_dialog_control_kind::edit) return false;
  // Takes exactly length bytes, so the text needs no terminator.
  const std::string added(text, length);
  // An offset past the end appends: offset 10 in "abc" becomes 3. The window is sent this
  // corrected offset, which keeps both texts in step.
  offset = std::min(offset, control->text.size());
  control->text.insert(offset, added);
  // The drawn edit takes the addition alone: a view the user scrolled back stays there.
  if (control->window != nullptr)
    platform_window_send(control->window, platform_em_inserttext, offset,
                         reinterpret_cast<intptr_t>(&added));
  return true;
}

bool platform_dialog_enable_item(platform_dialog* dialog, int32_t control_id, bool enabled) {
  Control* control = find(dialog, control_id);
  if (control == nullptr) return false;
  control->enabled = enabled;
  if (control->window != nullptr) platform_window_enable(control->window, enabled);
  return true;
}

bool platform_dialog_item_enabled(const platform_dialog* dialog, int32_t control_id) {
  const Control* control = find(dialog, control_id);
  return control != nullptr && control->enabled;
}

int32_t platform_dialog_add_string(platform_dialog* dialog, int32_t control_id,
                                   const char* text) {
  Control* control = find(dialog, control_id);
  if (control == nullptr || control->kind != platform_dialog_control_kind::combobox) return -1;
  // New entries go to the end with data 0, so the first call returns index 0 and earlier indexes
  // stay valid.
  control->entries.push_back({text != nullptr ? text : "", 0});
  if (control->window != nullptr)
    platform_window_send(control->window, platform_cb_addstring, 0,
                         reinterpret_cast<intptr_t>(control->entries.back().text.c_str()));
  return static_cast<int32_t>(control->entries.size() - 1);
}

// A control that is not a combobox has no entries and gives 0; -1 means there is no such control.
int32_t platform_dialog_item_count(const platform_dialog* dialog, int32_t control_id) {
  const Control* control = find(dialog, control_id);
  return control != nullptr ? static_cast<int32_t>(control->entries.size()) : -1;
}

bool platform_dialog_set_item_data(platform_dialog* dialog, int32_t control_id, int32_t index,
                                   intptr_t data) {
  Control* control = find(dialog, control_id);
  if (control == nullptr || index < 0 || size_t(index) >= control->entries.size()) return false;
  control->entries[size_t(index)].data = data;
  return true;
}

// The fallback lets a caller tell a missing control or entry from one whose data is 0.
intptr_t platform_dialog_item_data(const platform_dialog* dialog, int32_t control_id,
                                   int32_t index, intptr_t fallback) {
  const Control* control = find(dialog, control_id);
  if (control == nullptr || index < 0 || size_t(index) >= control->entries.size())
    return fallback;
  return control->entries[size_t(index)].data;
}

std::string platform_dialog_entry_text(const platform_dialog* dialog, int32_t control_id,
                                       int32_t index) {
  const Control* control = find(dialog, control_id);
  if (control == nullptr || index < 0 || size_t(index) >= control->entries.size()) return {};
  return control->entries[size_t(index)].text;
}

bool platform_dialog_set_current_selection(platform_dialog* dialog, int32_t control_id,
                                           int32_t index) {
  Control* control = find(dialog, control_id);
  // -1 is accepted and clears the selection. A control without entries accepts nothing else.
  if (control == nullptr || index < -1 ||
      (index >= 0 && size_t(index) >= control->entries.size()))
    return false;
  control->selection = index;
  if (control->window != nullptr)
    platform_window_send(control->window, platform_cb_setcursel, uintptr_t(index), 0);
  return true;
}

// -1 stands both for nothing selected and for an unknown control.
int32_t platform_dialog_current_selection(const platform_dialog* dialog, int32_t control_id) {
  const Control* control = find(dialog, control_id);
  return control != nullptr ? control->selection : -1;
}

// --- What a drawn host reads ---

const platform_window_class* ui_dialog_window_class() {
  // A single static object, so each dialog window is created with the same class pointer, valid
  // until the program exits.
  static const platform_window_class dialog_class{"ui dialog", dialog_window_procedure,
                                                  platform_class_dialog};
  return &dialog_class;
}

const char* ui_dialog_title(const platform_dialog* dialog) { return dialog->title.c_str(); }

int32_t ui_dialog_control_count(const platform_dialog* dialog) {
  return static_cast<int32_t>(dialog->controls.size());
}

// The index is not checked: it must lie from 0 to ui_dialog_control_count minus 1.
ui_dialog_control_view ui_dialog_control_at(const platform_dialog* dialog, int32_t index) {
  const Control& c = dialog->controls[size_t(index)];
  return {c.kind, c.id, c.style, c.text_limit, c.rectangle, c.text.c_str()};
}

void ui_dialog_attach_control(platform_dialog* dialog, int32_t index, platform_window* window) {
  Control& control = dialog->controls[size_t(index)];
  control.window = window;
  // Only the list is copied across; the drawn host passes a control its text when creating it.
  // From here on, changes to the record are sent to the window too.
  mirror_entries(control);
}
