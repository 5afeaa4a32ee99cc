// The "combobox" control as a drop-down list: the current entry shown in the box, the list on
// an unmanaged popup below it (above it where the work area has no room below) while open. The
// open list takes the pointer and the keys: a highlight moved by Up and Down or by the pointer
// over it, chosen by Return or a click, dropped by Escape or a press anywhere else; the wheel
// and the scroll bar of a list longer than it shows move it.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui_control_internal.h"
#include "platform/window_internal.h"

namespace {

struct Entry {
  std::string text;
  intptr_t data = 0;
};

struct Combo : ui_control {
  std::vector<Entry> entries;
  int32_t selection = -1;
  bool focused = false;
  platform_window* list = nullptr;  // the open drop-down list
  int32_t highlight = -1;           // the open list's entry that Return would choose
  int32_t first_shown = 0;          // the open list's top entry
  int32_t rows = 0;                 // how many entries the open list shows (at most 8)
};

constexpr int32_t list_entries_shown = 8;
constexpr int32_t scroll_bar_width = 12;    // at the list's right, when it holds more than it shows
constexpr int32_t wheel_notch_entries = 3;  // one notch of the wheel scrolls this many

int32_t entry_height() {
  return ui_line_height() + 2;
}

void draw_entry(platform_dc* dc, platform_rect box, const std::string& text, bool highlighted,
                bool enabled) {
  platform_gfx_fill_rectangle(dc, box, {highlighted ? 0x0078D7u : 0xFFFFFFu});
  platform_rect inner{box.left + 3, box.top, box.right - 3, box.bottom};
  platform_gfx_draw_text(dc, inner,
                         !enabled      ? 0x6D6D6Du
                         : highlighted ? 0xFFFFFFu
                                       : 0x000000u,
                         text.c_str(), platform_text_left | platform_text_vertical_center);
}

void paint_box(platform_window* window, Combo* c) {
  platform_dc* dc = platform_window_get_dc(window);
  platform_rect client = platform_window_client_rectangle(window);
  const int32_t arrow = 17;
  platform_rect text_box{client.left + 1, client.top + 1, client.right - arrow, client.bottom - 1};
  platform_gfx_fill_rectangle(dc, client, {0xE1E1E1u});
  std::string shown = c->selection >= 0 ? c->entries[size_t(c->selection)].text : "";
  draw_entry(dc, text_box, shown, c->focused, platform_window_enabled(window));
  // The arrow: a downward triangle of shrinking rows.
  int32_t cx = client.right - arrow / 2 - 1, cy = (client.top + client.bottom) / 2 - 2;
  for (int32_t row = 0; row < 4; ++row)
    platform_gfx_fill_rectangle(dc, {cx - 3 + row, cy + row, cx + 4 - row, cy + row + 1},
                                {0x000000u});
  platform_region* frame = platform_gfx_region_rectangle(client);
  platform_gfx_frame_region(dc, frame, {c->focused ? 0x0078D7u : 0xADADADu});
  platform_gfx_region_destroy(frame);
  platform_dc_release(dc);
  platform_window_validate(window);
  platform_window_present(window);
}

void select(platform_window* window, Combo* c, int32_t index, bool by_user) {
  if (index < -1 || index >= int32_t(c->entries.size())) return;
  bool differs = c->selection != index;
  c->selection = index;
  platform_window_redraw(window);
  if (by_user && differs) ui_control_notify(window, platform_cbn_selchange);
}

// --- The drop-down list ---

void close_list(Combo* c) {
  platform_window* list = c->list;
  c->list = nullptr;
  if (list == nullptr) return;
  window_ops_of(list).capture(list, false);
  platform_window_destroy(list);
}

// Closes the list choosing `index` (-1: nothing), as the user's choice.
void choose(platform_window* window, Combo* c, int32_t index) {
  close_list(c);
  if (index >= 0 && index < int32_t(c->entries.size())) select(window, c, index, true);
}

int32_t last_first_shown(const Combo* c) {
  return std::max(0, int32_t(c->entries.size()) - c->rows);
}
bool has_scroll_bar(const Combo* c) {
  return int32_t(c->entries.size()) > c->rows;
}

// Moves the open list's highlight by `step` entries, scrolling it into the shown part.
void move_highlight(Combo* c, int32_t step) {
  if (c->entries.empty()) return;
  const auto count = int32_t(c->entries.size());
  c->highlight = std::clamp(c->highlight < 0 ? 0 : c->highlight + step, 0, count - 1);
  if (c->highlight < c->first_shown) c->first_shown = c->highlight;
  if (c->highlight >= c->first_shown + c->rows) c->first_shown = c->highlight - c->rows + 1;
  platform_window_redraw(c->list);
}

// Shows the list from entry `first` on (kept within the entries).
void scroll_to(Combo* c, int32_t first) {
  first = std::clamp(first, 0, last_first_shown(c));
  if (first == c->first_shown) return;
  c->first_shown = first;
  platform_window_redraw(c->list);
}

// The scroll bar's thumb in the list's `client` area: its top and bottom.
std::pair<int32_t, int32_t> thumb_of(const Combo* c, platform_rect client) {
  const auto count = int32_t(c->entries.size());
  const int32_t track = client.bottom - client.top;
  const int32_t length = std::max(8, track * c->rows / std::max(1, count));
  const int32_t last = last_first_shown(c);
  const int32_t top = last > 0 ? (track - length) * c->first_shown / last : 0;
  return {client.top + top, client.top + top + length};
}

void paint_list(platform_window* window, Combo* c) {
  platform_dc* dc = platform_window_get_dc(window);
  const platform_rect client = platform_window_client_rectangle(window);
  const int32_t h = entry_height();
  const int32_t width = client.right - (has_scroll_bar(c) ? scroll_bar_width : 0);
  for (int32_t i = c->first_shown; i < int32_t(c->entries.size()); ++i) {
    const int32_t top = (i - c->first_shown) * h;
    if (top >= client.bottom) break;
    draw_entry(dc, {0, top, width, top + h}, c->entries[size_t(i)].text, i == c->highlight, true);
  }
  if (has_scroll_bar(c)) {
    platform_gfx_fill_rectangle(dc, {width, client.top, client.right, client.bottom}, {0xF0F0F0u});
    const auto [thumb_top, thumb_bottom] = thumb_of(c, client);
    platform_gfx_fill_rectangle(dc, {width + 2, thumb_top + 1, client.right - 2, thumb_bottom - 1},
                                {0xA0A0A0u});
  }
  platform_region* frame = platform_gfx_region_rectangle(client);
  platform_gfx_frame_region(dc, frame, {0x646464u});
  platform_gfx_region_destroy(frame);
  platform_dc_release(dc);
  platform_window_validate(window);
  platform_window_present(window);
}

// The entry under a point of the list (client coordinates); -1 outside the entries (the
// scroll bar, beyond the list).
int32_t entry_at(const Combo* c, platform_window* list, platform_point point) {
  const platform_rect client = platform_window_client_rectangle(list);
  const int32_t entries_right = client.right - (has_scroll_bar(c) ? scroll_bar_width : 0);
  if (point.x < 0 || point.x >= entries_right || point.y < 0 || point.y >= client.bottom) return -1;
  const int32_t index = c->first_shown + point.y / entry_height();
  return index < int32_t(c->entries.size()) ? index : -1;
}

bool in_scroll_bar(const Combo* c, platform_window* list, platform_point point) {
  const platform_rect client = platform_window_client_rectangle(list);
  return has_scroll_bar(c) && point.x >= client.right - scroll_bar_width &&
         point.x < client.right && point.y >= 0 && point.y < client.bottom;
}

bool combobox_key(platform_window* window, Combo* c, uintptr_t key, bool alt);

intptr_t list_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                        intptr_t lparam) {
  auto* box = static_cast<platform_window*>(platform_window_user_data(window));
  Combo* c = box != nullptr ? static_cast<Combo*>(platform_window_class_data(box)) : nullptr;
  if (c == nullptr) return platform_window_default_procedure(window, message, wparam, lparam);
  const platform_point point{platform_lparam_x(lparam), platform_lparam_y(lparam)};
  switch (message) {
    case platform_wm_paint:
      paint_list(window, c);
      return 0;
    case platform_wm_mousemove: {
      const int32_t under = entry_at(c, window, point);
      if (under >= 0 && under != c->highlight) {
        c->highlight = under;
        platform_window_redraw(window);
      }
      return 0;
    }
    case platform_wm_mousewheel: {
      // A notch away from the user shows earlier entries.
      const auto turn = int16_t(uint16_t(wparam >> 16));
      scroll_to(c, c->first_shown - (turn / 120) * wheel_notch_entries);
      return 0;
    }
    case platform_wm_lbuttondown:
    case platform_wm_rbuttondown:
    case platform_wm_mbuttondown:
    case platform_wm_lbuttondblclk:
      if (in_scroll_bar(c, window, point)) {
        // The thumb's middle goes where the bar was pressed.
        const platform_rect client = platform_window_client_rectangle(window);
        scroll_to(c, int32_t(int64_t(point.y) * int32_t(c->entries.size()) / client.bottom) -
                         c->rows / 2);
        return 0;
      }
      // A press anywhere but the list (in its dialog or elsewhere) closes it, choosing nothing.
      if (point.x < 0 || point.y < 0 || point.x >= platform_window_client_rectangle(window).right ||
          point.y >= platform_window_client_rectangle(window).bottom)
        close_list(c);
      return 0;
    case platform_wm_lbuttonup: {
      // The release of the press that opened the list lands outside it: the list stays.
      const int32_t index = entry_at(c, window, point);
      if (index >= 0) choose(box, c, index);
      return 0;
    }
    case platform_wm_keydown:
    case platform_wm_syskeydown:
      // The keys come here while the list holds them: the box's own handling.
      (void)combobox_key(box, c, wparam, message == platform_wm_syskeydown);
      return 0;
    case platform_wm_char:
      return 0;
    case platform_wm_close:
      close_list(c);
      return 0;
    default:
      return platform_window_default_procedure(window, message, wparam, lparam);
  }
}
const platform_window_class list_class{"combobox list", list_procedure,
                                       platform_class_double_clicks};

// Where the list goes for the box `r`, `height` its full height: below the box, or above it
// where the work area has no room below and more above; shortened (by whole entries) to the
// room on its side, and never beyond the work area.
platform_rect list_place(platform_rect r, int32_t height) {
  const platform_rect area = platform_window_work_area();
  if (area.right <= area.left || area.bottom <= area.top)
    return {r.left, r.bottom, r.right, r.bottom + height};
  const int32_t room_below = area.bottom - r.bottom, room_above = r.top - area.top;
  const bool below = room_below >= height || room_below >= room_above;
  const int32_t room = std::max(below ? room_below : room_above, entry_height());
  const int32_t fitted = std::min(height, room / entry_height() * entry_height());
  const int32_t top = below ? r.bottom : r.top - fitted;
  const int32_t width = r.right - r.left;
  const int32_t left = std::clamp(r.left, area.left, std::max(area.left, area.right - width));
  return {left, top, left + width, top + fitted};
}

void open_list(platform_window* window, Combo* c) {
  if (c->list != nullptr || c->entries.empty()) return;
  const platform_rect list = list_place(
      platform_window_rectangle(window),
      std::min<int32_t>(int32_t(c->entries.size()), list_entries_shown) * entry_height());
  const int32_t shown = std::max(1, (list.bottom - list.top) / entry_height());
  // Named as the menu's pop-up is, so the X tools can find it.
  c->list = platform_window_create_with(&list_class, platform_window_kind::popup_unmanaged, nullptr,
                                        list, "list", nullptr);
  if (c->list == nullptr) return;
  platform_window_set_user_data(c->list, window);
  c->highlight = c->selection;
  c->rows = shown;
  c->first_shown = std::clamp(c->selection - shown + 1, 0, int32_t(c->entries.size()) - shown);
  // The list takes the pointer (a press elsewhere closes it) and the keys while open.
  window_ops_of(c->list).capture(c->list, true);
  platform_window_redraw(c->list);
}

// The keys (WM_KEYDOWN, or WM_SYSKEYDOWN with `alt`): true when the combobox took the key.
// Alt+Down, Alt+Up and F4 open the list or, open, choose what it highlights.
bool combobox_key(platform_window* window, Combo* c, uintptr_t key, bool alt) {
  const bool toggle =
      key == platform_vk_f4 || (alt && (key == platform_vk_down || key == platform_vk_up));
  if (c->list != nullptr) {
    if (toggle || key == platform_vk_return) {
      choose(window, c, c->highlight);
      return true;
    }
    if (key == platform_vk_escape) {
      close_list(c);
      return true;
    }
    if (key == platform_vk_down || key == platform_vk_up) {
      move_highlight(c, key == platform_vk_down ? 1 : -1);
      return true;
    }
    return false;
  }
  if (toggle) {
    open_list(window, c);
    return true;
  }
  if (alt || (key != platform_vk_down && key != platform_vk_up) || c->entries.empty())
    return false;
  const int32_t step = key == platform_vk_down ? 1 : -1;
  select(window, c, std::clamp(c->selection + step, 0, int32_t(c->entries.size()) - 1), true);
  return true;
}

intptr_t combobox_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                            intptr_t lparam) {
  auto* c = static_cast<Combo*>(platform_window_class_data(window));
  if (message == platform_wm_nccreate) {
    platform_window_set_class_data(window, new Combo{{ui_control_tag, 0}});
    return 1;
  }
  if (c == nullptr) return platform_window_default_procedure(window, message, wparam, lparam);
  auto index = int32_t(wparam);
  bool valid = index >= 0 && index < int32_t(c->entries.size());
  switch (message) {
    case platform_wm_destroy:
      close_list(c);
      platform_window_set_class_data(window, nullptr);
      delete c;
      return 0;
    case platform_wm_paint:
      paint_box(window, c);
      return 0;
    case platform_wm_lbuttondown:
      platform_window_set_focus(window);
      if (c->list != nullptr)
        close_list(c);
      else
        open_list(window, c);
      return 0;
    case platform_wm_keydown:
    case platform_wm_syskeydown:
      if (combobox_key(window, c, wparam, message == platform_wm_syskeydown)) return 0;
      break;
    case platform_wm_setfocus:
    case platform_wm_killfocus:
      c->focused = message == platform_wm_setfocus;
      if (!c->focused) close_list(c);
      platform_window_redraw(window);
      return 0;
    case platform_wm_enable:
      platform_window_redraw(window);
      return 0;
    case platform_cb_addstring:
      c->entries.push_back({lparam != 0 ? reinterpret_cast<const char*>(lparam) : "", 0});
      return intptr_t(c->entries.size() - 1);
    case platform_cb_getcount:
      return intptr_t(c->entries.size());
    case platform_cb_getcursel:
      return c->selection;
    case platform_cb_setcursel:
      select(window, c, valid ? index : -1, false);
      return valid ? index : platform_cb_err;
    case platform_cb_getlbtext:
      if (!valid || lparam == 0) return platform_cb_err;
      *reinterpret_cast<std::string*>(lparam) = c->entries[size_t(index)].text;
      return intptr_t(c->entries[size_t(index)].text.size());
    case platform_cb_getitemdata:
      return valid ? c->entries[size_t(index)].data : platform_cb_err;
    case platform_cb_setitemdata:
      if (!valid) return platform_cb_err;
      c->entries[size_t(index)].data = lparam;
      return 0;
    case platform_cb_resetcontent:
      close_list(c);
      c->entries.clear();
      c->selection = -1;
      platform_window_redraw(window);
      return 0;
    case platform_cb_showdropdown:
      if (wparam != 0)
        open_list(window, c);
      else
        close_list(c);
      return 1;
    case platform_cb_getdroppedstate:
      return c->list != nullptr ? 1 : 0;
    default:
      break;
  }
  return ui_control_default(window, message, wparam, lparam);
}

}  // namespace

const platform_window_class ui_combobox_class{"combobox", combobox_procedure, 0};

platform_window* platform_combobox_list(const platform_window* combobox) {
  // Another control's record is of another shape: only a combobox's is read.
  if (combobox == nullptr || combobox->procedure != combobox_procedure) return nullptr;
  const ui_control* control = ui_control_of(combobox);
  return control != nullptr ? static_cast<const Combo*>(control)->list : nullptr;
}
