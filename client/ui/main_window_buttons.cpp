// The main window's icon and its three image-button groups: the top-right one (close, minimise) in
// the title band, the call's buttons in the bottom-left corner and Help in the bottom-right one.
// The window's mouse moves their hot and pressed states; a release runs the button's command.
#include <iterator>
#include <vector>

#include "client/base/klav_resources.h"
#include "client/base/klav_state.h"
#include "client/ui/image_control.h"
#include "client/ui/main_window_internal.h"
#include "platform/gfx.h"

namespace {

// Keeps the three button groups and their shared tooltip in one static object and passes the
// window's mouse, paint and mute changes on to them. main_window_buttons_create has to run first:
// until it sets `made`, and again after main_window_buttons_destroy, the mouse, drawing and mute
// functions return without acting. Moves and presses change a control's state and ask for a redraw
// only when something changed. A release asks for a redraw in any case and hands the released
// item's number to main_window_on_button.
constexpr int32_t kMargin = 8;
constexpr int32_t kHelpSpacing = 4;

struct button_groups {
  TopRightImageControl top_right;
  BottomLeftImageControl bottom_left;
  ImageControl bottom_right{false, false};
  platform_bitmap* help = nullptr;
  image_control_tooltip tooltip{};  // shown by the window's tooltip window
  bool made = false;
};

// Built on the first call and kept until the program ends, so the tooltip address given to the
// controls stays valid however often the buttons are made and destroyed.
button_groups& groups() {
  static button_groups instance;
  return instance;
}

void redraw_when(platform_window* window, bool changed) {
  if (changed) platform_window_redraw(window);
}

}  // namespace

void main_window_set_icon(platform_window* window) {
  platform_bitmap* icon = load_png_bitmap(klav_picture_icon);
  if (!icon) return;
  int32_t stride = 0;
  const uint32_t* pixels = platform_gfx_bitmap_pixels(icon, &stride);
  const int32_t width = platform_gfx_bitmap_width(icon), height = platform_gfx_bitmap_height(icon);
  // The window system takes rows of exactly the icon's width.
  std::vector<uint32_t> rows;
  rows.reserve(size_t(width) * size_t(height));
  // The stride counts pixels, not bytes, as it is added to a uint32_t pointer. With a width of 30
  // and a stride of 32, row 1 copies pixels 32 to 61 and leaves out the two of padding.
  for (int32_t y = 0; y < height; ++y)
    rows.insert(rows.end(), pixels + size_t(y) * size_t(stride),
                pixels + size_t(y) * size_t(stride) + size_t(width));
  (void)platform_window_set_icon(window, rows.data(), width, height);
  platform_gfx_bitmap_destroy(icon);
}

int32_t main_window_buttons_create(platform_window* window) {
  button_groups& g = groups();
  // Releases what an earlier create left, since g.help is overwritten below and its old bitmap
  // would leak. On the first call `made` is false and this does nothing.
  main_window_buttons_destroy();
  for (ImageControl* control : {static_cast<ImageControl*>(&g.top_right),
                                static_cast<ImageControl*>(&g.bottom_left), &g.bottom_right})
    control->set_tooltip(&g.tooltip);
  g.top_right.setup(window, kMargin, kMargin);
  g.bottom_left.setup(window, kMargin, kMargin);
  g.bottom_right.setup(window, kMargin, kMargin, kHelpSpacing);
  g.help = load_png_bitmap(klav_picture_help);
  g.bottom_right.add_item(0, g.help, klav_string_help);
  g.made = true;
  return g.top_right.largest_height();
}

void main_window_buttons_destroy() {
  button_groups& g = groups();
  if (!g.made) return;
  g.top_right.release_bitmaps();
  g.bottom_left.release_bitmaps();
  // A fresh control drops the Help item before its bitmap is destroyed, so no item is left
  // pointing at it.
  g.bottom_right = ImageControl(false, false);
  platform_gfx_bitmap_destroy(g.help);
  g.help = nullptr;
  // Only the text and the flag are reset; `changed` and `context` stay registered for the next
  // create.
  g.tooltip.text[0] = '\0';
  g.tooltip.active = false;
  g.made = false;
}

// The returned item is what main_window_hit_test takes as top_right_item. Before creation the
// answer is -1, the same as for a point on no button.
int32_t main_window_top_right_hover(platform_window* window, int32_t x, int32_t y) {
  button_groups& g = groups();
  if (!g.made) return -1;
  redraw_when(window, g.top_right.hover(x, y));
  return g.top_right.hit_test(x, y);
}

void main_window_top_right_press(platform_window* window) {
  if (groups().made && groups().top_right.press()) platform_window_redraw(window);
}

void main_window_top_right_release(platform_window* window) {
  if (!groups().made) return;
  const int32_t item = groups().top_right.release();
  platform_window_redraw(window);
  // The command comes last: item 0 closes the window, and nothing here uses the window afterwards.
  main_window_on_button(window, main_window_group::top_right, item);
}

void main_window_buttons_mouse(platform_window* window, main_window_mouse event, int32_t x,
                               int32_t y) {
  button_groups& g = groups();
  if (!g.made) return;
  switch (event) {
    case main_window_mouse::move:
      // A single | makes both groups see the move. With || a change in the bottom-right group
      // would skip the other one, which would keep a stale hot button.
      redraw_when(window, g.bottom_right.hover(x, y) | g.bottom_left.hover(x, y));
      return;
    case main_window_mouse::press: {
      // Stored first so that both presses run whatever the first one returns.
      const bool pressed = g.bottom_right.press() != nullptr;
      redraw_when(window, (g.bottom_left.press() != nullptr) | pressed);
      return;
    }
    case main_window_mouse::release: {
      // Both groups leave their pressed state before either command runs. Both results are then
      // reported, and the group without a released item reports -1.
      const int32_t left = g.bottom_left.release(), right = g.bottom_right.release();
      platform_window_redraw(window);
      main_window_on_button(window, main_window_group::bottom_left, left);
      main_window_on_button(window, main_window_group::bottom_right, right);
      return;
    }
    case main_window_mouse::leave:
      redraw_when(window, g.top_right.leave() | g.bottom_left.leave() | g.bottom_right.leave());
      return;
  }
}

void main_window_buttons_mute_images(bool audio_muted, bool video_muted) {
  if (!groups().made) return;
  groups().bottom_left.set_audio_mute_image(audio_muted);
  groups().bottom_left.set_video_mute_image(video_muted);
}

const image_control_tooltip& main_window_buttons_tooltip() {
  return groups().tooltip;
}

void main_window_buttons_draw(platform_dc* dc, bool with_bottom_left) {
  button_groups& g = groups();
  if (!g.made) return;
  // One memory surface serves all the groups in turn and is released once at the end; without it
  // nothing is drawn.
  platform_dc* strip = platform_gfx_memory_dc();
  if (!strip) return;
  g.top_right.draw(dc, strip);
  g.bottom_right.draw(dc, strip);
  if (with_bottom_left) g.bottom_left.draw(dc, strip);
  platform_dc_release(strip);
}

bool main_window_buttons_hot_rectangle(platform_rect* rectangle) {
  button_groups& g = groups();
  if (!g.made) return false;
  for (const ImageControl* control : {static_cast<const ImageControl*>(&g.top_right),
                                      static_cast<const ImageControl*>(&g.bottom_left),
                                      static_cast<const ImageControl*>(&g.bottom_right)}) {
    // A negative index means no hot button. It must be skipped before the cast below, which would
    // turn -1 into a huge index.
    if (control->hot_index() < 0) continue;
    const ImageControlItem& item = control->items()[size_t(control->hot_index())];
    int32_t left = 0, top = 0;
    control->item_origin(item, &left, &top);
    *rectangle = {left, top, left + item.width, top + item.height};
    return true;
  }
  return false;
}

// May be called before main_window_buttons_create, which leaves both fields as they are.
void main_window_buttons_on_tooltip(void (*changed)(void* context,
                                                    const image_control_tooltip* tooltip),
                                    void* context) {
  groups().tooltip.changed = changed;
  groups().tooltip.context = context;
}
