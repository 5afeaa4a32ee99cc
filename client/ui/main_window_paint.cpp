// The main window's frame picture: background, outline, logo, title and button groups.
#include "client/ui/main_window_paint.h"

#include <algorithm>

#include "client/ui/login_window.h"
#include "client/ui/main_window_internal.h"
#include "platform/gfx.h"

namespace {

// Paints the main window's frame into a DC, back to front: background, outline, logo, title, then
// the button groups, so each layer lies over the ones before it. The caller's two region
// descriptions become platform regions first, and nothing is drawn unless both could be made. Logo
// and title are centred on the same line, the title band's middle, which depends on the button
// band's and title band's heights.
constexpr int32_t kLogoLeft = 8;
constexpr int32_t kTitleBandGap = 12;  // between the button band and the title band's top

// Starts from an empty region and unites the rectangles into it one by one. The caller destroys
// the result, which is null when even the empty region cannot be made; a rectangle whose region
// fails is left out.
platform_region* region_of(const main_window_region& shape) {
  platform_region* region = platform_gfx_region_rectangle({0, 0, 0, 0});
  if (!region) return nullptr;
  for (int32_t i = 0; i < shape.count; ++i) {
    platform_region* part = platform_gfx_region_rectangle(shape.rectangles[i]);
    if (!part) continue;
    platform_gfx_region_combine(region, region, part, platform_region_combine::unite);
    platform_gfx_region_destroy(part);
  }
  return region;
}

// The login window paints the background where it stands; without it (or when it does not
// answer) the frame is light grey.
void paint_background(platform_dc* dc, const main_window_frame_picture& picture,
                      const platform_region* frame) {
  if (picture.login && platform_window_exists(picture.login) &&
      login_paint_background(picture.login, dc, {0, 0}, picture.screen_rectangle))
    return;
  platform_gfx_fill_region(dc, frame, {main_window_frame_colour});
}

void paint_logo(platform_dc* dc, const main_window_frame_picture& picture) {
  if (!picture.logo) return;
  const int32_t width = platform_gfx_bitmap_width(picture.logo);
  // The two states are stacked: in a bitmap 48 high, rows 0 to 23 are the active state and rows 24
  // to 47 the inactive one. An odd last row is ignored.
  const int32_t half = platform_gfx_bitmap_height(picture.logo) / 2;
  if (half <= 0) return;
  const platform_point at = main_window_logo_origin(picture.metrics, half * 2);
  const int32_t source_top = picture.active ? 0 : half;
  platform_dc* source = platform_gfx_memory_dc();
  if (!source) return;
  (void)platform_gfx_select_bitmap(source, picture.logo);
  (void)platform_gfx_alpha_blend(dc, {at.x, at.y, at.x + width, at.y + half}, source,
                                 {0, source_top, width, source_top + half},
                                 {255, platform_alpha_format::per_pixel});
  (void)platform_gfx_select_bitmap(source, nullptr);
  platform_dc_release(source);
}

// The title right of the logo, centred on the title band's middle.
void paint_title(platform_dc* dc, const main_window_frame_picture& picture) {
  if (!picture.title || !picture.title[0]) return;
  const int32_t logo_width = picture.logo ? platform_gfx_bitmap_width(picture.logo) : 0;
  platform_point extent{0, 0};
  // The height is needed for centring, so a title that cannot be measured is not drawn.
  if (!platform_gfx_text_extent(picture.title, &extent)) return;
  // With a band of 30 and a title height of 26 the middle is 30 + 12 + 13 = 55, and text 16 high
  // starts at 47.
  const int32_t middle =
      picture.metrics.band_height + kTitleBandGap + picture.metrics.title_height / 2;
  const int32_t x = kLogoLeft + logo_width + main_window_title_gap;
  platform_gfx_text(dc, x, middle - extent.y / 2,
                    picture.active ? main_window_title_colour : main_window_title_inactive_colour,
                    picture.title);
}

}  // namespace

int32_t main_window_title_height_of(int32_t line_height, int32_t logo_height) {
  // A line of 16 gives 26; a logo 60 high has states of 30, which then wins.
  return std::max(platform_gfx_mul_div(13, line_height, 8), logo_height / 2);
}

platform_point main_window_logo_origin(const main_window_metrics& metrics, int32_t logo_height) {
  // A quarter of the stacked height is half of one state: 48 gives 12 above the middle.
  return {kLogoLeft,
          metrics.band_height + kTitleBandGap + metrics.title_height / 2 - logo_height / 4};
}

void main_window_paint_frame(platform_dc* dc, const main_window_frame_picture& picture) {
  platform_region* outline = region_of(*picture.window_region);
  platform_region* frame = region_of(*picture.frame_region);
  if (outline && frame) {
    paint_background(dc, picture, frame);
    platform_gfx_frame_region(dc, outline, {main_window_outline_colour});
    paint_logo(dc, picture);
    paint_title(dc, picture);
    main_window_buttons_draw(dc, picture.with_bottom_left);
  }
  // Reached on failure too, so a region that was made is freed even when the other was not.
  platform_gfx_region_destroy(outline);
  platform_gfx_region_destroy(frame);
}
