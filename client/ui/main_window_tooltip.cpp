// The tooltip window of the main window's button groups: an unmanaged popup beside the hot
// button that shows its text while the groups' shared tooltip is active, drawn as the frame
// is.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "client/base/klav_log.h"
#include "client/ui/image_control.h"
#include "client/ui/main_window_internal.h"
#include "platform/gfx.h"

namespace {

// Shows the hot button's text in a small popup. One shared record holds the popup, its owner and
// the text: creation fills it and registers on_changed with the button groups, each change then
// copies the text, sizes, places and shows the popup, and painting reads the text back from the
// record. Destruction clears both window pointers, which turns later changes into no-ops.
constexpr const char* kClassName = "tooltips_class32";
constexpr uint32_t kBackground = 0xFFFFE1;  // pale yellow
constexpr uint32_t kInk = 0x000000;
constexpr int32_t kPadX = 4, kPadY = 3;  // around the text
constexpr int32_t kGap = 4;              // between the button and the tip

struct tooltip_record {
  platform_window* window = nullptr;
  platform_window* owner = nullptr;
  char text[image_control_tooltip_capacity] = "hello";  // the one tool's first text
};

tooltip_record& record() {
  static tooltip_record instance;
  return instance;
}

int32_t width_of(const platform_rect& r) {
  return r.right - r.left;
}
int32_t height_of(const platform_rect& r) {
  return r.bottom - r.top;
}

void paint(platform_window* window) {
  const platform_rect client = platform_window_client_rectangle(window);
  platform_dc* dc = platform_window_get_dc(window);
  if (dc) {
    main_window_tooltip_paint(dc, width_of(client), height_of(client), record().text);
    platform_dc_release(dc);
  }
  (void)platform_window_present(window);
  // Done even when no DC was available, so that the paint request does not stay pending.
  platform_window_validate(window);
}

intptr_t procedure(platform_window* window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (message == platform_wm_paint) {
    paint(window);
    return 0;
  }
  return platform_window_default_procedure(window, message, wparam, lparam);
}

const platform_window_class kClass{kClassName, procedure, 0};

// The groups' tooltip changed: show the text beside the hot button, or hide.
void on_changed(void*, const image_control_tooltip* tooltip) {
  tooltip_record& r = record();
  // Destruction clears these pointers but does not unregister the callback, so a late change must
  // stop here.
  if (!r.window || !r.owner) return;
  platform_rect hot{};
  if (!tooltip->active || !main_window_buttons_hot_rectangle(&hot)) {
    platform_window_show(r.window, platform_show::hide);
    return;
  }
  // Copied because painting happens later, from the record; text longer than the buffer is cut and
  // still ends in NUL.
  std::snprintf(r.text, sizeof r.text, "%s", tooltip->text);
  // An estimate for when the text cannot be measured: "hello" gives 35 x 13, and a tip of 43 x 19
  // with the padding.
  platform_point extent{int32_t(std::strlen(r.text)) * 7, 13};
  (void)platform_gfx_text_extent(r.text, &extent);
  const platform_point size{extent.x + 2 * kPadX, extent.y + 2 * kPadY};
  // The hot rectangle is in the owner's client coordinates while placing works on the screen; only
  // the corner is converted, the size carries over.
  const platform_point corner = platform_window_client_to_screen(r.owner, {hot.left, hot.top});
  const platform_rect screen_hot{corner.x, corner.y, corner.x + width_of(hot),
                                 corner.y + height_of(hot)};
  (void)platform_window_move(
      r.window, main_window_tooltip_place(screen_hot, size, platform_window_work_area()));
  platform_window_show(r.window, platform_show::show);
  // The tip may already be visible with another button's text, so showing it alone would not
  // ensure a repaint.
  platform_window_redraw(r.window);
}

}  // namespace

void main_window_tooltip_paint(platform_dc* dc, int32_t width, int32_t height, const char* text) {
  const platform_rect box{0, 0, width, height};
  platform_gfx_fill_rectangle(dc, box, {kBackground});
  if (platform_region* outline = platform_gfx_region_rectangle(box)) {
    platform_gfx_frame_region(dc, outline, {kInk});
    platform_gfx_region_destroy(outline);
  }
  // The box spans the full height because vertical centring provides the space that kPadY added to
  // the size.
  platform_gfx_draw_text(dc, {kPadX, 0, width - kPadX, height}, kInk, text,
                         platform_text_left | platform_text_vertical_center);
}

platform_rect main_window_tooltip_place(platform_rect hot, platform_point size,
                                        platform_rect work_area) {
  int32_t left = hot.left, top = hot.bottom + kGap;
  // No room below, so the tip goes above: for a button from 970 to 990, a tip 19 high and a work
  // area ending at 1000, 994 + 19 is too low and top becomes 947.
  if (top + size.y > work_area.bottom) top = hot.top - kGap - size.y;
  // The left limit is applied last, so a tip wider than the work area keeps the start of its text
  // on the screen.
  left = std::max(work_area.left, std::min(left, work_area.right - size.x));
  top = std::max(work_area.top, top);
  return {left, top, left + size.x, top + size.y};
}

platform_window* main_window_tooltip_create(platform_window* owner) {
  tooltip_record& r = record();
  // Removes an earlier tip first, as the record has room for only one.
  main_window_tooltip_destroy();
  r.window = platform_window_create_with(&kClass, platform_window_kind::popup_unmanaged, nullptr,
                                         {0, 0, 40, 18}, "", nullptr);
  if (!r.window) {
    app_log_error("Unable to create tooltips");
    return nullptr;
  }
  platform_window_show(r.window, platform_show::hide);
  // Set only once the window exists; after a failed creation both pointers stay null.
  r.owner = owner;
  std::snprintf(r.text, sizeof r.text, "%s", "hello");
  main_window_buttons_on_tooltip(on_changed, nullptr);
  app_log_trace("Created tooltip window: %x", uint32_t(platform_window_native_id(r.window)));
  return r.window;
}

void main_window_tooltip_destroy() {
  tooltip_record& r = record();
  // The window may already be gone by other means, so it is destroyed only if it still exists.
  if (r.window && platform_window_exists(r.window)) platform_window_destroy(r.window);
  r.window = nullptr;
  r.owner = nullptr;
}

platform_window* main_window_tooltip_window() {
  return record().window;
}
