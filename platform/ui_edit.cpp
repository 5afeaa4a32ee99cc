// The "edit" control: one line of text scrolled sideways so the caret stays inside the
// formatting rectangle, with a blinking caret while it has the focus.
#include <algorithm>
#include <string>

#include "platform/ui_control_internal.h"

namespace {

struct Edit : ui_control {
  std::string text;
  size_t caret = 0;    // a byte index (the text is kept as typed, one byte a character)
  int32_t scroll = 0;  // pixels of the text left of the formatting rectangle
  int32_t limit = platform_edit_default_limit;
  bool read_only = false;
  bool focused = false;
  bool caret_shown = false;
  bool own_rectangle = false;  // set by EM_SETRECT (else the client less a 1-pixel margin)
  platform_rect format{0, 0, 0, 0};
};

platform_rect format_of(platform_window* window, const Edit* e) {
  if (e->own_rectangle) return e->format;
  platform_rect client = platform_window_client_rectangle(window);
  return {client.left + 1, client.top + 1, client.right - 1, client.bottom - 1};
}

// Scrolls so the caret lies within the formatting rectangle, and no further than needed.
void keep_caret_visible(platform_window* window, Edit* e) {
  platform_rect format = format_of(window, e);
  int32_t width = std::max(1, format.right - format.left);
  int32_t x = ui_text_width(e->text.substr(0, e->caret));
  if (x < e->scroll) e->scroll = x;
  if (x - e->scroll > width - 1) e->scroll = x - width + 1;
  // No blank space is kept right of the text once it fits.
  int32_t whole = ui_text_width(e->text);
  e->scroll = std::clamp(e->scroll, 0, std::max(0, whole - width + 1));
  if (x < e->scroll) e->scroll = x;
}

// The first character at least partly shown.
int32_t first_visible(const Edit* e) {
  for (size_t i = 0; i < e->text.size(); ++i)
    if (ui_text_width(e->text.substr(0, i + 1)) > e->scroll) return int32_t(i);
  return int32_t(e->text.size());
}

void changed(platform_window* window, Edit* e, bool by_user) {
  keep_caret_visible(window, e);
  platform_window_redraw(window);
  if (by_user) ui_control_notify(window, platform_en_change);
}

void restart_blink(platform_window* window, Edit* e) {
  e->caret_shown = e->focused;
  if (e->focused)
    platform_window_post_delayed(window, platform_wm_timer, platform_edit_caret_timer, 0,
                                 platform_edit_blink_ms, platform_edit_caret_timer);
  platform_window_redraw(window);
}

void paint(platform_window* window, Edit* e) {
  platform_control_colours colours = ui_control_colours(
      window, e->read_only ? platform_wm_ctlcolorstatic : platform_wm_ctlcoloredit,
      {platform_window_enabled(window) ? 0x000000u : 0x6D6D6Du,
       e->read_only ? 0xF0F0F0u : 0xFFFFFFu});
  platform_dc* dc = platform_window_get_dc(window);
  platform_rect client = platform_window_client_rectangle(window);
  platform_gfx_fill_rectangle(dc, client, {colours.background});
  platform_rect format = format_of(window, e);
  int32_t width = format.right - format.left, height = format.bottom - format.top;
  // The line is drawn on a bitmap the formatting rectangle's size, which clips it.
  if (width > 0 && height > 0) {
    platform_bitmap* bitmap = platform_gfx_bitmap_create(width, height);
    platform_dc* memory = platform_gfx_memory_dc();
    if (bitmap != nullptr && memory != nullptr) {
      platform_gfx_select_bitmap(memory, bitmap);
      platform_gfx_fill_rectangle(memory, {0, 0, width, height},
                                  {colours.background | 0xFF000000u});
      platform_gfx_text(memory, -e->scroll, 0, colours.text, e->text.c_str());
      if (e->caret_shown) {
        int32_t x = ui_text_width(e->text.substr(0, e->caret)) - e->scroll;
        platform_gfx_fill_rectangle(memory, {x, 0, x + 1, std::min(height, ui_line_height())},
                                    {colours.text | 0xFF000000u});
      }
      platform_gfx_bit_blit(dc, format.left, format.top, width, height, memory, 0, 0);
    }
    if (memory != nullptr) platform_dc_release(memory);
    platform_gfx_bitmap_destroy(bitmap);
  }
  platform_dc_release(dc);
  platform_window_validate(window);
  platform_window_present(window);
}

void type(platform_window* window, Edit* e, uint32_t character) {
  if (e->read_only) return;
  if (character == 0x08) {
    if (e->caret == 0) return;
    e->text.erase(--e->caret, 1);
    changed(window, e, true);
    return;
  }
  if (character < 0x20 || character == 0x7F || character > 0xFF) return;
  if (int32_t(e->text.size()) >= e->limit) {
    ui_control_notify(window, platform_en_maxtext);
    return;
  }
  e->text.insert(e->caret++, 1, char(character));
  changed(window, e, true);
}

bool key(platform_window* window, Edit* e, uintptr_t key) {
  switch (key) {
    case platform_vk_left:
      if (e->caret > 0) --e->caret;
      break;
    case platform_vk_right:
      if (e->caret < e->text.size()) ++e->caret;
      break;
    case platform_vk_home:
      e->caret = 0;
      break;
    case platform_vk_end:
      e->caret = e->text.size();
      break;
    case platform_vk_delete:
      if (e->read_only || e->caret >= e->text.size()) return true;
      e->text.erase(e->caret, 1);
      changed(window, e, true);
      return true;
    default:
      return false;
  }
  keep_caret_visible(window, e);
  restart_blink(window, e);
  return true;
}

intptr_t edit_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                        intptr_t lparam) {
  auto* e = static_cast<Edit*>(platform_window_class_data(window));
  if (message == platform_wm_nccreate) {
    e = new Edit{{ui_control_tag, 0}};
    e->text = platform_window_title(window);
    e->caret = e->text.size();  // typing goes on after the text it was made with
    platform_window_set_class_data(window, e);
    return 1;
  }
  if (e == nullptr) return platform_window_default_procedure(window, message, wparam, lparam);
  switch (message) {
    case platform_wm_destroy:
      platform_window_set_class_data(window, nullptr);
      delete e;
      return 0;
    case platform_wm_paint:
      paint(window, e);
      return 0;
    case platform_wm_char:
      type(window, e, uint32_t(wparam));
      return 0;
    case platform_wm_keydown:
      if (key(window, e, wparam)) return 0;
      break;
    case platform_wm_lbuttondown:
      platform_window_set_focus(window);
      return 0;
    case platform_wm_setfocus:
    case platform_wm_killfocus:
      e->focused = message == platform_wm_setfocus;
      restart_blink(window, e);
      ui_control_notify(window, e->focused ? platform_en_setfocus : platform_en_killfocus);
      return 0;
    case platform_wm_timer:
      if (wparam != platform_edit_caret_timer || !e->focused) return 0;
      e->caret_shown = !e->caret_shown;
      platform_window_post_delayed(window, platform_wm_timer, platform_edit_caret_timer, 0,
                                   platform_edit_blink_ms, platform_edit_caret_timer);
      platform_window_redraw(window);
      return 0;
    case platform_wm_settext:
      e->text = lparam != 0 ? reinterpret_cast<const char*>(lparam) : "";
      e->caret = e->text.size();
      e->scroll = 0;
      changed(window, e, false);
      return 1;
    case platform_wm_gettextlength:
      return intptr_t(e->text.size());
    case platform_wm_gettext: {
      if (wparam == 0 || lparam == 0) return 0;
      size_t count = std::min<size_t>(wparam - 1, e->text.size());
      auto* out = reinterpret_cast<char*>(lparam);
      e->text.copy(out, count);
      out[count] = '\0';
      return intptr_t(count);
    }
    case platform_em_getsel:
      return intptr_t(e->caret | (e->caret << 16));
    case platform_em_setsel:
      e->caret = lparam < 0 ? e->text.size() : std::min<size_t>(size_t(lparam), e->text.size());
      keep_caret_visible(window, e);
      platform_window_redraw(window);
      return 0;
    case platform_em_getrect:
      if (lparam != 0) *reinterpret_cast<platform_rect*>(lparam) = format_of(window, e);
      return 0;
    case platform_em_setrect:
      e->own_rectangle = lparam != 0;
      if (lparam != 0) e->format = *reinterpret_cast<const platform_rect*>(lparam);
      changed(window, e, false);
      return 0;
    case platform_em_setlimittext:
      e->limit = wparam == 0 ? platform_edit_default_limit
                             : int32_t(std::min<uintptr_t>(wparam, 0x7FFFFFFE));
      return 0;
    case platform_em_getlimittext:
      return e->limit;
    case platform_em_setreadonly:
      e->read_only = wparam != 0;
      platform_window_redraw(window);
      return 1;
    case platform_em_getfirstvisibleline:
      return first_visible(e);
    case platform_wm_enable:
      platform_window_redraw(window);
      return 0;
    default:
      break;
  }
  return ui_control_default(window, message, wparam, lparam);
}

}  // namespace

const platform_window_class ui_edit_class{"edit", edit_procedure, 0};
