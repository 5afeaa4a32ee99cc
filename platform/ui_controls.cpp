// Controls: making them by class name, what they share (notices to the parent, colours, text
// measures, Tab), and the two simplest classes, "Button" and "static".
#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/ui_control_internal.h"

namespace {

// Makes controls from a class name and gives them their shared services, and implements the push
// button and the plain text label. platform_control_create finds the class in a table and creates
// a child window, whose procedure attaches a heap record on WM_NCCREATE and frees it on
// WM_DESTROY. That record starts with the tag and style that ui_control_of and
// platform_control_style read, so the style is written only once creation has returned. A button
// turns pointer and key input into WM_COMMAND notices to its parent, while keys it doesn't use
// fall through to ui_control_default for Tab, Escape and Return.
struct NamedClass {
  const char* name;
  const platform_window_class* window_class;
};
// Only classes listed here can be made by platform_control_create. The table holds addresses, not
// copies, so it doesn't depend on which file's class objects are initialised first.
const NamedClass named_classes[] = {
    {"edit", &ui_edit_class},
    {"Button", &ui_button_class},
    {"static", &ui_static_class},
    {"combobox", &ui_combobox_class},
};

// Right and bottom edges are outside: in a rectangle from 0 to 10, x = 9 is in and x = 10 is not.
// An empty rectangle contains no point.
bool contains(platform_rect r, int32_t x, int32_t y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// --- Button ---

struct Button : ui_control {
  bool tracking = false;  // the left button went down on it and is held
  bool pressed = false;   // drawn pressed: tracking with the pointer inside, or clicked by key
  bool focused = false;
};

void paint_button(platform_window* window, Button* b) {
  platform_dc* dc = platform_window_get_dc(window);
  platform_rect client = platform_window_client_rectangle(window);
  bool enabled = platform_window_enabled(window);
  // An owner-drawn button paints nothing itself. Its parent draws during the send, so `item` and
  // the dc need to last only until that call returns; with no parent nothing is drawn.
  if ((b->style & platform_control_owner_draw) != 0) {
    uint32_t state = (b->pressed ? platform_ods_selected : 0) |
                     (enabled ? 0 : platform_ods_disabled) | (b->focused ? platform_ods_focus : 0);
    platform_draw_item item{platform_odt_button,
                            platform_window_id(window),
                            -1,
                            platform_oda_drawentire,
                            state,
                            window,
                            dc,
                            client,
                            0};
    if (platform_window* parent = platform_window_parent(window))
      platform_window_send(parent, platform_wm_drawitem, uintptr_t(platform_window_id(window)),
                           reinterpret_cast<intptr_t>(&item));
  } else {
    platform_gfx_fill_rectangle(dc, client, {b->pressed ? 0xCCE4F7u : 0xE1E1E1u});
    platform_region* frame = platform_gfx_region_rectangle(client);
    bool strong = b->focused || (b->style & platform_control_default) != 0;
    platform_gfx_frame_region(dc, frame, {strong ? 0x0078D7u : 0xADADADu});
    // The region is created for this one frame and belongs to this function, so it is destroyed on
    // the spot.
    platform_gfx_region_destroy(frame);
    platform_gfx_draw_text(dc, client, enabled ? 0x000000u : 0x838383u,
                           platform_window_title(window),
                           platform_text_center | platform_text_vertical_center);
  }
  platform_dc_release(dc);
  platform_window_validate(window);
  platform_window_present(window);
}

// Returns early when nothing changes, so pointer moves during a held press redraw only when the
// pointer crosses the button's edge.
void set_pressed(platform_window* window, Button* b, bool pressed) {
  if (b->pressed == pressed) return;
  b->pressed = pressed;
  platform_window_redraw(window);
}

intptr_t button_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                          intptr_t lparam) {
  auto* b = static_cast<Button*>(platform_window_class_data(window));
  // Must come before the null check below: the record doesn't exist until this message creates it.
  if (message == platform_wm_nccreate) {
    platform_window_set_class_data(window, new Button{{ui_control_tag, 0}});
    return 1;
  }
  if (b == nullptr) return platform_window_default_procedure(window, message, wparam, lparam);
  platform_point at{platform_lparam_x(lparam), platform_lparam_y(lparam)};
  switch (message) {
    case platform_wm_destroy:
      // The window lets go of the record before it is deleted, so a later message finds null and
      // takes the default path instead of reading freed memory.
      platform_window_set_class_data(window, nullptr);
      delete b;
      return 0;
    case platform_wm_paint:
      paint_button(window, b);
      return 0;
    case platform_wm_lbuttondown:
    // The second press of a double click starts a press like the first, so it can end in a click
    // of its own.
    case platform_wm_lbuttondblclk:
      b->tracking = true;
      platform_window_set_focus(window);
      set_pressed(window, b, true);
      return 0;
    case platform_wm_mousemove:
      // Dragging out of the held button shows it released and dragging back shows it pressed
      // again; tracking stays on throughout.
      if (b->tracking)
        set_pressed(window, b, contains(platform_window_client_rectangle(window), at.x, at.y));
      return 0;
    case platform_wm_lbuttonup: {
      // The press is ended before the parent is told, so its handler sees a released button.
      // Nothing reads `b` after the notice, which matters if the handler destroys the button. A
      // release outside, or one whose press began elsewhere, clicks nothing.
      bool was = b->tracking;
      b->tracking = false;
      set_pressed(window, b, false);
      if (was && contains(platform_window_client_rectangle(window), at.x, at.y))
        ui_control_notify(window, platform_bn_clicked);
      return 0;
    }
    case platform_wm_keydown:
      // Return is used up here, so it clicks the focused button and never reaches the dialog
      // through ui_control_default. The click comes on key down, not on release.
      if (wparam == platform_vk_space || wparam == platform_vk_return) {
        ui_control_notify(window, platform_bn_clicked);
        return 0;
      }
      break;
    case platform_bm_click:
      ui_control_notify(window, platform_bn_clicked);
      return 0;
    case platform_bm_getstate:
      return b->pressed ? intptr_t(platform_bst_pushed) : 0;
    case platform_wm_setfocus:
    case platform_wm_killfocus:
      b->focused = message == platform_wm_setfocus;
      // Losing the focus abandons a press in progress, so a later release doesn't click. `pressed`
      // is set directly because the redraw below happens anyway.
      if (!b->focused) b->tracking = false, b->pressed = false;
      platform_window_redraw(window);
      return 0;
    case platform_wm_enable:
    case platform_wm_settext: {
      // The default handling runs first, so that the repaint shows the new text or state.
      intptr_t result = ui_control_default(window, message, wparam, lparam);
      platform_window_redraw(window);
      return result;
    }
    default:
      break;
  }
  return ui_control_default(window, message, wparam, lparam);
}

// --- static ---

intptr_t static_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                          intptr_t lparam) {
  auto* c = static_cast<ui_control*>(platform_window_class_data(window));
  switch (message) {
    case platform_wm_nccreate:
      platform_window_set_class_data(window, new ui_control{ui_control_tag, 0});
      return 1;
    case platform_wm_destroy:
      platform_window_set_class_data(window, nullptr);
      delete c;
      return 0;
    case platform_wm_paint: {
      // The parent may replace these black-on-light-grey defaults before anything is drawn.
      platform_control_colours colours =
          ui_control_colours(window, platform_wm_ctlcolorstatic, {0x000000, 0xF0F0F0});
      platform_dc* dc = platform_window_get_dc(window);
      platform_rect client = platform_window_client_rectangle(window);
      platform_gfx_fill_rectangle(dc, client, {colours.background});
      platform_gfx_draw_text(dc, client, colours.text, platform_window_title(window),
                             platform_text_left);
      platform_dc_release(dc);
      platform_window_validate(window);
      platform_window_present(window);
      return 0;
    }
    case platform_wm_settext: {
      intptr_t result = platform_window_default_procedure(window, message, wparam, lparam);
      platform_window_redraw(window);
      return result;
    }
    case platform_wm_nchittest:
      return platform_ht_client;
    default:
      return platform_window_default_procedure(window, message, wparam, lparam);
  }
}

}  // namespace

const platform_window_class ui_button_class{"Button", button_procedure, 0};
const platform_window_class ui_static_class{"static", static_procedure, 0};

// The tag proves only that the record starts with ui_control, not which control it is, so callers
// must check the class before casting further. The cast also needs that head at the very start of
// each record; a virtual function added to a derived record could move it.
ui_control* ui_control_of(const platform_window* window) {
  auto* c = static_cast<ui_control*>(platform_window_class_data(window));
  return c != nullptr && c->tag == ui_control_tag ? c : nullptr;
}

void ui_control_notify(platform_window* control, int32_t code) {
  platform_window* parent = platform_window_parent(control);
  if (parent == nullptr) return;
  // The id goes in the low 16 bits and the code in the high 16: id 5 with code 1 gives 0x00010005.
  // Masking keeps a negative id from spilling into the code.
  uintptr_t wparam =
      (uint32_t(platform_window_id(control)) & 0xFFFF) | ((uint32_t(code) & 0xFFFF) << 16);
  platform_window_send(parent, platform_wm_command, wparam, reinterpret_cast<intptr_t>(control));
}

platform_control_colours ui_control_colours(platform_window* control, uint32_t message,
                                            platform_control_colours own) {
  // The parent edits `own` in place through the pointer in wparam. It is this call's own copy, so
  // the pointer is good only during the send; with no parent the colours come back unchanged.
  if (platform_window* parent = platform_window_parent(control))
    platform_window_send(parent, message, reinterpret_cast<uintptr_t>(&own),
                         reinterpret_cast<intptr_t>(control));
  return own;
}

int32_t ui_text_width(const std::string& text) {
  if (text.empty()) return 0;
  platform_point size{0, 0};
  if (platform_gfx_text_extent(text.c_str(), &size)) return size.x;
  // Without a text engine the width is 8 for each byte, so "Close" measures 40.
  return 8 * int32_t(text.size());
}

int32_t ui_line_height() {
  platform_text_metrics metrics{};
  // A height of zero or less is refused too, so the result is always positive and callers may
  // divide by a height built on it, as the combobox does.
  if (platform_gfx_text_metrics(&metrics) && metrics.height > 0) return metrics.height;
  return 16;
}

intptr_t ui_control_default(platform_window* window, uint32_t message, uintptr_t wparam,
                            intptr_t lparam) {
  // Tab is used up even when no sibling can take the focus.
  if (message == platform_wm_keydown && wparam == platform_vk_tab) {
    platform_control_tab(window, platform_shift_held());
    return 0;
  }
  // Escape and Return the control had no use for are its dialog's (Cancel, the default
  // button); sent, as a key posted to the dialog would come back to the focused control.
  platform_window* parent = platform_window_parent(window);
  if (message == platform_wm_keydown &&
      (wparam == platform_vk_escape || wparam == platform_vk_return) && parent != nullptr &&
      platform_dialog_from_window(parent) != nullptr)
    return platform_window_send(parent, message, wparam, lparam);
  return platform_window_default_procedure(window, message, wparam, lparam);
}

platform_window* platform_control_create(const char* class_name, platform_window* parent,
                                         int32_t id, platform_rect rectangle, const char* text,
                                         uint32_t style) {
  if (class_name == nullptr || parent == nullptr) return nullptr;
  // The match is exact, including case: "Button" is found, "button" gives null.
  const NamedClass* named =
      std::find_if(std::begin(named_classes), std::end(named_classes),
                   [&](const NamedClass& c) { return std::strcmp(c.name, class_name) == 0; });
  if (named == std::end(named_classes)) return nullptr;
  platform_window* window = platform_window_create_with(
      named->window_class, platform_window_kind::child, parent, rectangle, text, nullptr);
  if (window == nullptr) return nullptr;
  platform_window_set_id(window, id);
  // The record was created with style 0, so messages handled during creation don't see the real
  // style. That is why read-only and disabled are applied separately below, and a redraw follows.
  if (ui_control* c = ui_control_of(window)) c->style = style;
  if ((style & platform_control_read_only) != 0)
    platform_window_send(window, platform_em_setreadonly, 1, 0);
  if ((style & platform_control_disabled) != 0) platform_window_enable(window, false);
  platform_window_redraw(window);
  return window;
}

uint32_t platform_control_style(const platform_window* window) {
  const ui_control* c = ui_control_of(window);
  return c != nullptr ? c->style : 0;
}

// Walks the parent's children as a ring and returns the control that was given the focus, or null
// if none qualifies. The last step comes back to the starting control, so a lone tab stop is
// focused again. Children that aren't controls report style 0 and are skipped.
platform_window* platform_control_tab(platform_window* control, bool previous) {
  platform_window* parent = platform_window_parent(control);
  if (parent == nullptr) return nullptr;
  std::vector<platform_window*> siblings = platform_window_children(parent);
  size_t count = siblings.size();
  auto at = std::find(siblings.begin(), siblings.end(), control);
  size_t start = at == siblings.end() ? 0 : size_t(at - siblings.begin());
  for (size_t step = 1; step <= count; ++step) {
    // Backwards is forwards by count - 1 each step, round the same ring.
    platform_window* next = siblings[(start + (previous ? count - 1 : 1) * step) % count];
    if ((platform_control_style(next) & platform_control_tab_stop) == 0 ||
        !platform_window_enabled(next) || !platform_window_visible(next))
      continue;
    platform_control_focus(next);
    return next;
  }
  return nullptr;
}

void platform_control_focus(platform_window* control) {
  platform_window_set_focus(control);
  // Only an edit takes the selection; the other controls leave the message alone. A view of
  // many lines (a log) keeps its caret and view where they are.
  if (platform_window_focus() == control &&
      (platform_control_style(control) & platform_control_multi_line) == 0)
    platform_window_send(control, platform_em_setsel, 0, -1);
}
