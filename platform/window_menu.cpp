// Pop-up menus: a list of items, shown in an unmanaged popup while a modal loop runs the
// thread's messages; the pick goes to the owner as WM_COMMAND.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "platform/window.h"
#include "platform/window_internal.h"

struct platform_menu {
  std::vector<platform_menu_item> items;
  std::atomic<platform_window*> window{nullptr};  // while shown
  // The owner's procedure may destroy the menu from inside the tracking loop (its window
  // closed while the menu is open): the menu then goes when the loop has let go of it.
  bool tracking = false;
  bool destroy_when_closed = false;
};

namespace {

constexpr int32_t default_item_height = 24;
constexpr int32_t default_separator_height = 8;
constexpr int32_t default_character_width = 10;
constexpr int32_t default_margin = 24;  // room for the check mark, and after the text

// The open menu's state, the menu window's user data.
struct Tracking {
  platform_menu* menu;
  platform_window* owner;
  const platform_menu_painter* painter;
  std::vector<platform_rect> boxes;  // per item, in the menu window
  int32_t highlighted = -1;
  bool done = false;
  uint32_t picked = 0;
};

bool pickable(const platform_menu_item& item) {
  return (item.flags & (platform_mf_separator | platform_mf_grayed)) == 0;
}

platform_point measure(const Tracking& t, const platform_menu_item& item) {
  if (t.painter != nullptr && t.painter->measure != nullptr)
    return t.painter->measure(t.painter->context, &item);
  if ((item.flags & platform_mf_separator) != 0) return {0, default_separator_height};
  return {int32_t(item.text.size()) * default_character_width + 2 * default_margin,
          default_item_height};
}

// Fills `r` (clipped to the window) on the window's canvas.
void fill_canvas(platform_window* window, platform_rect r, uint32_t colour) {
  int32_t stride = 0;
  uint32_t* pixels = platform_window_pixels(window, &stride);
  platform_rect client = platform_window_client_rectangle(window);
  r = {std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, client.right),
       std::min(r.bottom, client.bottom)};
  for (int32_t y = r.top; y < r.bottom; ++y)
    std::fill(pixels + int64_t{y} * stride + r.left, pixels + int64_t{y} * stride + r.right,
              colour);
}

int32_t border_of(const Tracking& t) {
  return t.painter != nullptr ? std::max(t.painter->border, 0) : 0;
}

// The border's ring around the items: the window less its inner rectangle.
void draw_border(platform_window* window, const Tracking& t) {
  const int32_t b = border_of(t);
  if (b == 0) return;
  const uint32_t colour = t.painter->border_colour & 0xFFFFFF;
  const platform_rect c = platform_window_client_rectangle(window);
  fill_canvas(window, {c.left, c.top, c.right, c.top + b}, colour);
  fill_canvas(window, {c.left, c.bottom - b, c.right, c.bottom}, colour);
  fill_canvas(window, {c.left, c.top + b, c.left + b, c.bottom - b}, colour);
  fill_canvas(window, {c.right - b, c.top + b, c.right, c.bottom - b}, colour);
}

// The default look: a light box, the highlighted item dark, a check mark as a small square,
// a separator as a grey line.
void draw_default(platform_window* window, platform_dc* dc, platform_rect box,
                  const platform_menu_item& item, bool highlighted) {
  auto fill = [window](platform_rect r, uint32_t colour) { fill_canvas(window, r, colour); };
  fill(box, highlighted ? 0x3060C0 : 0xF0F0F0);
  if ((item.flags & platform_mf_separator) != 0) {
    int32_t middle = (box.top + box.bottom) / 2;
    fill({box.left + 4, middle, box.right - 4, middle + 1}, 0xA0A0A0);
    return;
  }
  uint32_t ink = (item.flags & platform_mf_grayed) != 0 ? 0x808080
                 : highlighted                          ? 0xFFFFFF
                                                        : 0x000000;
  int32_t middle = (box.top + box.bottom) / 2;
  if ((item.flags & platform_mf_checked) != 0)
    fill({box.left + 8, middle - 3, box.left + 14, middle + 3}, ink);
  platform_dc_text(dc, box.left + default_margin, box.top + 4, ink, item.text.c_str());
}

void paint(platform_window* window, Tracking& t) {
  draw_border(window, t);
  platform_dc* dc = platform_window_get_dc(window);
  for (size_t i = 0; i < t.menu->items.size(); ++i) {
    const platform_menu_item& item = t.menu->items[i];
    bool highlighted = int32_t(i) == t.highlighted;
    if (t.painter != nullptr && t.painter->draw != nullptr)
      t.painter->draw(t.painter->context, dc, t.boxes[i], &item, highlighted);
    else
      draw_default(window, dc, t.boxes[i], item, highlighted);
  }
  platform_dc_release(dc);
  platform_window_invalidate(window, platform_window_client_rectangle(window));
  platform_window_present(window);
  platform_window_validate(window);
}

int32_t item_at(const Tracking& t, platform_point p) {
  for (size_t i = 0; i < t.boxes.size(); ++i) {
    const platform_rect& b = t.boxes[i];
    if (p.x >= b.left && p.x < b.right && p.y >= b.top && p.y < b.bottom) return int32_t(i);
  }
  return -1;
}

void highlight(platform_window* window, Tracking& t, int32_t index) {
  if (index == t.highlighted) return;
  t.highlighted = index;
  platform_window_redraw(window);
}

void finish(Tracking& t, int32_t index) {
  t.done = true;
  if (index >= 0 && pickable(t.menu->items[size_t(index)]))
    t.picked = t.menu->items[size_t(index)].id;
}

// The next (step 1) or previous (step -1) pickable item after the highlighted one, wrapping.
int32_t step_highlight(const Tracking& t, int32_t step) {
  auto count = int32_t(t.menu->items.size());
  int32_t index = t.highlighted;
  for (int32_t tries = 0; tries < count; ++tries) {
    index = index < 0 ? (step > 0 ? 0 : count - 1) : (index + step + count) % count;
    if (pickable(t.menu->items[size_t(index)])) return index;
  }
  return t.highlighted;
}

intptr_t menu_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                        intptr_t lparam) {
  auto* t = static_cast<Tracking*>(platform_window_user_data(window));
  if (t == nullptr) {
    if (message == platform_wm_nccreate) {
      platform_window_set_user_data(window, reinterpret_cast<void*>(lparam));
      return 0;
    }
    return platform_window_default_procedure(window, message, wparam, lparam);
  }
  platform_point point{platform_lparam_x(lparam), platform_lparam_y(lparam)};
  platform_rect client = platform_window_client_rectangle(window);
  bool inside = point.x >= client.left && point.x < client.right && point.y >= client.top &&
                point.y < client.bottom;
  switch (message) {
    case platform_wm_paint:
      paint(window, *t);
      return 0;
    case platform_wm_mousemove:
      highlight(window, *t, inside ? item_at(*t, point) : -1);
      return 0;
    case platform_wm_lbuttondown:
    case platform_wm_rbuttondown:
    case platform_wm_lbuttondblclk:
    case platform_wm_rbuttondblclk:
      if (!inside) finish(*t, -1);  // a press elsewhere dismisses the menu
      return 0;
    case platform_wm_lbuttonup:
    case platform_wm_rbuttonup: {
      // A release on a separator or a grayed item keeps the menu open.
      int32_t index = inside ? item_at(*t, point) : -1;
      if (index >= 0 && pickable(t->menu->items[size_t(index)])) finish(*t, index);
      return 0;
    }
    case platform_wm_keydown:
      switch (wparam) {
        case platform_vk_escape:
          finish(*t, -1);
          return 0;
        case platform_vk_return:
          if (t->highlighted >= 0) finish(*t, t->highlighted);
          return 0;
        case platform_vk_down:
          highlight(window, *t, step_highlight(*t, 1));
          return 0;
        case platform_vk_up:
          highlight(window, *t, step_highlight(*t, -1));
          return 0;
        default:
          return 0;
      }
    default:
      return platform_window_default_procedure(window, message, wparam, lparam);
  }
}

const platform_window_class menu_class{"platform menu", menu_procedure,
                                       platform_class_double_clicks};

// Where the menu goes: at the point, or to its left or above it where it would leave the
// work area, never beyond the area's top-left.
platform_rect place(platform_point at, platform_point size) {
  platform_rect area = platform_window_work_area();
  int32_t x = at.x, y = at.y;
  if (area.right > area.left) {
    if (x + size.x > area.right) x = std::max(area.left, at.x - size.x);
    if (y + size.y > area.bottom) y = std::max(area.top, at.y - size.y);
    x = std::max(x, area.left);
    y = std::max(y, area.top);
  }
  return {x, y, x + size.x, y + size.y};
}

}  // namespace

platform_menu* platform_menu_create() {
  return new platform_menu{};
}

void platform_menu_destroy(platform_menu* menu) {
  if (menu != nullptr && menu->tracking) {
    menu->destroy_when_closed = true;
    return;
  }
  delete menu;
}

bool platform_menu_append(platform_menu* menu, uint32_t flags, uint32_t id, const char* text) {
  if (menu == nullptr) return false;
  bool separator = (flags & platform_mf_separator) != 0;
  if (!separator && text == nullptr) return false;
  menu->items.push_back({separator ? 0 : id, flags, separator ? "" : text});
  return true;
}

bool platform_menu_check(platform_menu* menu, uint32_t id, bool checked) {
  if (menu == nullptr) return false;
  for (platform_menu_item& item : menu->items) {
    if ((item.flags & platform_mf_separator) != 0 || item.id != id) continue;
    item.flags = checked ? (item.flags | platform_mf_checked) : (item.flags & ~platform_mf_checked);
    return true;
  }
  return false;
}

int32_t platform_menu_count(const platform_menu* menu) {
  return menu != nullptr ? int32_t(menu->items.size()) : 0;
}

const platform_menu_item* platform_menu_item_at(const platform_menu* menu, int32_t index) {
  if (menu == nullptr || index < 0 || index >= int32_t(menu->items.size())) return nullptr;
  return &menu->items[size_t(index)];
}

platform_window* platform_menu_window(const platform_menu* menu) {
  return menu->window.load();
}

uint32_t platform_menu_track(platform_menu* menu, platform_window* owner, platform_point screen,
                             const platform_menu_painter* painter) {
  if (menu == nullptr || menu->items.empty() || !platform_window_exists(owner)) return 0;
  Tracking t{menu, owner, painter, {}};
  platform_point size{0, 0};
  for (const platform_menu_item& item : menu->items) {
    platform_point item_size = measure(t, item);
    t.boxes.push_back({0, size.y, 0, size.y + item_size.y});
    size.x = std::max(size.x, item_size.x);
    size.y += item_size.y;
  }
  if (size.x <= 0 || size.y <= 0) return 0;
  // The border's room on every side; the items lie inside it.
  const int32_t b = border_of(t);
  for (platform_rect& box : t.boxes) box = {b, box.top + b, b + size.x, box.bottom + b};
  size = {size.x + 2 * b, size.y + 2 * b};
  platform_window* window = platform_window_create_with(
      &menu_class, platform_window_kind::popup_unmanaged, nullptr, place(screen, size), "menu", &t);
  if (window == nullptr) return 0;
  window_ops_of(window).capture(window, true);
  // Drawn at once: the user sees the menu before any input of theirs is taken.
  paint(window, t);
  menu->window.store(window);
  menu->tracking = true;
  bool quit = false;
  int32_t quit_code = 0;
  while (!t.done) {
    platform_message message;
    if (platform_get_message(&message) == 0) {
      quit = true;
      quit_code = int32_t(message.wparam);
      break;
    }
    platform_translate_message(&message);
    platform_dispatch_message(&message);
    if (!platform_window_exists(owner)) break;
  }
  menu->window.store(nullptr);
  window_ops_of(window).capture(window, false);
  platform_window_destroy(window);
  menu->tracking = false;
  if (menu->destroy_when_closed) {
    delete menu;
    t.picked = 0;  // the owner that would have taken the pick is closing
  }
  if (quit) {
    platform_post_quit_message(quit_code);
    return 0;
  }
  if (t.picked != 0 && !platform_window_post(owner, platform_wm_command, t.picked, 0)) return 0;
  return t.picked;
}
