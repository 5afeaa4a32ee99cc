// The drawn dialog host: the dialog on a window of its own, its controls drawn on it, the
// modal run a nested message loop.
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/settings.h"
#include "platform/ui.h"
#include "platform/ui_internal.h"

namespace {

// The control class and style of each template control kind.
const char* const class_names[] = {"edit", "Button", "static", "combobox"};

uint32_t control_style(const ui_dialog_control_view& c) {
  uint32_t style =
      c.kind == platform_dialog_control_kind::static_text ? 0 : platform_control_tab_stop;
  if ((c.style & platform_dialog_read_only) != 0) style |= platform_control_read_only;
  if ((c.style & platform_dialog_default_button) != 0) style |= platform_control_default;
  if ((c.style & platform_dialog_disabled) != 0) style |= platform_control_disabled;
  if ((c.style & platform_dialog_multi_line) != 0) style |= platform_control_multi_line;
  return style;
}

// The boxes open on each owner, of every thread: a box raised while another of the same
// owner is open goes lower right of it, so that neither hides the other.
struct OpenBox {
  platform_window* owner;
  platform_dialog* dialog;
  platform_window* window;
};
struct OpenBoxes {
  std::mutex mutex;
  std::vector<OpenBox> open;
};
OpenBoxes& open_boxes() {
  static OpenBoxes boxes;
  return boxes;
}
// How far each box open on the owner moves the next one: past the title a frame gives it.
constexpr int32_t box_cascade_step = 32;

bool is_box(platform_dialog* dialog) {
  return (platform_dialog_style(dialog) & ui_dialog_message_box_style) != 0;
}

// How many boxes are open on `owner` (those whose window went, the run never held, are
// forgotten).
int32_t boxes_open_on(platform_window* owner) {
  OpenBoxes& boxes = open_boxes();
  std::lock_guard lock(boxes.mutex);
  std::erase_if(boxes.open, [](const OpenBox& box) { return !platform_window_exists(box.window); });
  return int32_t(std::count_if(boxes.open.begin(), boxes.open.end(),
                               [&](const OpenBox& box) { return box.owner == owner; }));
}
void box_opened(const OpenBox& box) {
  OpenBoxes& boxes = open_boxes();
  std::lock_guard lock(boxes.mutex);
  boxes.open.push_back(box);
}
void box_closed(platform_dialog* dialog) {
  OpenBoxes& boxes = open_boxes();
  std::lock_guard lock(boxes.mutex);
  std::erase_if(boxes.open, [&](const OpenBox& box) { return box.dialog == dialog; });
}

// Centred on the owner, else (or when the owner is another thread's, whose place is that
// thread's) on the work area; a box below those already open on its owner moved lower right,
// one step for each.
platform_rect placement(platform_dialog* dialog, platform_window* owner, int32_t boxes_before) {
  platform_rect size = platform_dialog_rectangle(dialog);
  int32_t width = size.right - size.left, height = size.bottom - size.top;
  platform_rect around = owner != nullptr && platform_window_is_mine(owner)
                             ? platform_window_rectangle(owner)
                             : platform_window_work_area();
  int32_t x = (around.left + around.right - width) / 2 + boxes_before * box_cascade_step,
          y = (around.top + around.bottom - height) / 2 + boxes_before * box_cascade_step;
  return {x, y, x + width, y + height};
}

// The owners of the dialogs made on this thread, for the modal run to disable.
struct Owned {
  platform_dialog* dialog;
  platform_window* owner;
};
thread_local std::vector<Owned> owners;

// The dialog's owner, forgotten here (the run is its only reader).
platform_window* take_owner(platform_dialog* dialog) {
  platform_window* owner = nullptr;
  for (const Owned& o : owners)
    if (o.dialog == dialog) owner = o.owner;
  std::erase_if(owners, [&](const Owned& o) { return o.dialog == dialog; });
  return owner;
}

platform_window* drawn_make_window(platform_dialog* dialog, platform_window* owner) {
  (void)take_owner(dialog);  // a dialog made again at the address of one that went
  if (owner != nullptr) owners.push_back({dialog, owner});
  // Owned, the window manager keeps it above its owner and out of the task list; a dialog
  // that stands alone stays up while its owner is hidden. The owner may be another thread's
  // (a box raised off the owner's thread): the window manager keeps the box with it all the
  // same.
  const bool owned = (platform_dialog_style(dialog) & platform_dialog_stands_alone) == 0 &&
                     owner != nullptr && platform_window_exists(owner);
  const bool owned_box = owned && is_box(dialog);
  platform_rect r = placement(dialog, owner, owned_box ? boxes_open_on(owner) : 0);
  platform_window* window =
      platform_window_create_with(ui_dialog_window_class(), platform_window_kind::top_level,
                                  owned ? owner : nullptr, r, ui_dialog_title(dialog), dialog);
  if (window == nullptr) return nullptr;
  if (owned_box) box_opened({owner, dialog, window});
  platform_dialog_move(dialog, {r.left, r.top});
  if ((platform_dialog_style(dialog) & platform_dialog_topmost) != 0)
    platform_window_set_topmost(window, true);
  for (int32_t i = 0; i < ui_dialog_control_count(dialog); ++i) {
    ui_dialog_control_view c = ui_dialog_control_at(dialog, i);
    platform_window* control =
        platform_control_create(class_names[static_cast<size_t>(c.kind)], window, c.id, c.rectangle,
                                c.text, control_style(c));
    if (control == nullptr) continue;
    if (c.kind == platform_dialog_control_kind::edit && c.text_limit > 0)
      platform_window_send(control, platform_em_setlimittext, uintptr_t(c.text_limit), 0);
    ui_dialog_attach_control(dialog, i, control);
  }
  platform_window_redraw(window);
  return window;
}

// The first tab stop that takes the focus gets it, once the procedure's init has filled the
// fields (an edit's text is then selected, so that typing replaces what init put there).
void focus_first(platform_dialog* dialog) {
  for (platform_window* control : platform_window_children(platform_dialog_window(dialog))) {
    if ((platform_control_style(control) & platform_control_tab_stop) == 0 ||
        !platform_window_enabled(control) || !platform_window_visible(control))
      continue;
    platform_control_focus(control);
    return;
  }
}

void drawn_run_modeless(platform_dialog* dialog) {
  (void)take_owner(dialog);
  focus_first(dialog);
  std::vector<platform_ui_dialog_action> actions;
  if (platform_ui_script_dialog_actions(platform_dialog_id(dialog), &actions))
    ui_dialog_play_script(dialog, false);
}

// Whether a message for the owner is held back while a box asks its question: all but the
// paints, which keep the owner drawn beneath the box.
bool held_back(const platform_message& m, platform_window* owner) {
  return owner != nullptr && m.window != nullptr && m.message != platform_wm_paint &&
         m.message != platform_wm_erasebkgnd && platform_window_top_level(m.window) == owner;
}

void drawn_run_modal(platform_dialog* dialog) {
  platform_window* owner = take_owner(dialog);
  focus_first(dialog);
  const bool box = is_box(dialog);
  struct BoxClosed {
    platform_dialog* dialog;
    ~BoxClosed() { box_closed(dialog); }
  } closed{dialog};
  // A scripted run acts as the headless host does: it never waits for a user. A box answers
  // its script itself, once it is up.
  std::string script;
  if (!box && platform_settings_text(platform_setting::ui_script, &script) && !script.empty()) {
    ui_dialog_play_script(dialog, true);
    return;
  }
  // The window manager knows the dialog as modal to its owner. An owner of this thread takes
  // no input while the dialog runs, and has it back afterwards; one of another thread runs
  // its own messages (the window manager alone keeps its focus on the box).
  platform_window* window = platform_dialog_window(dialog);
  if (owner != nullptr && window != nullptr && platform_window_owner(window) == owner)
    platform_window_set_modal(window, true);
  if (owner != nullptr && (!platform_window_exists(owner) || !platform_window_is_mine(owner)))
    owner = nullptr;
  bool owner_was_enabled =
      owner != nullptr && platform_window_exists(owner) && platform_window_enable(owner, false);
  std::vector<platform_message> held;
  platform_message m;
  while (!platform_dialog_ended(dialog)) {
    if (platform_get_message(&m) == 0) {
      // The outer loop must end too: the quit goes on, and so does the dialog.
      platform_post_quit_message(int32_t(m.wparam));
      platform_dialog_end(dialog, platform_id_cancel);
      break;
    }
    if (box && held_back(m, owner)) {
      held.push_back(m);
      // The owner asked to close (a stop signal, an automatic close): the question is moot,
      // and the box takes its safe answer so that the close can go on after it.
      if (m.message == platform_wm_close && m.window == owner)
        ui_dialog_press(dialog, platform_id_cancel);
      continue;
    }
    platform_translate_message(&m);
    platform_dispatch_message(&m);
  }
  if (owner_was_enabled && platform_window_exists(owner)) platform_window_enable(owner, true);
  // What the owner was sent meanwhile comes to it now, in its order, behind the answer.
  for (const platform_message& h : held)
    if (platform_window_exists(h.window))
      (void)platform_window_post(h.window, h.message, h.wparam, h.lparam);
}

constexpr ui_dialog_host drawn_host{drawn_make_window, drawn_run_modeless, drawn_run_modal};

}  // namespace

const ui_dialog_host* ui_dialog_drawn_host() {
  return &drawn_host;
}
