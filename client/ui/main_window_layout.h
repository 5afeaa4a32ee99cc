// client/ui/main_window_layout.h: the main window's geometry as plain data: where the video
// area lies in the frame, the rounded window region and the frame region around the video,
// the picture fitted into a full-screen window with its black bars, the sizing rule that
// keeps the video area's aspect, the hit-test codes of the frame, and the largest window
// that fits a work area. No window is touched here.
// Threads: any (pure functions).
#pragma once
#include <cstdint>

#include "platform/window.h"

// What the geometry depends on: the button band and title heights, and the aspect.
struct main_window_metrics {
  int32_t band_height;
  int32_t title_height;
  bool widescreen;
};

constexpr int32_t main_window_corner = 9;         // the rounded corners' diameter
constexpr int32_t main_window_sizing_border = 4;  // the band along the edges that sizes
// A region as the union of at most this many rectangles.
constexpr int32_t main_window_region_capacity = 32;
struct main_window_region {
  platform_rect rectangles[main_window_region_capacity];
  int32_t count;
};

// The video area's top in the window: band + title + 20.
int32_t main_window_video_top(const main_window_metrics& metrics);
// Window height less video height: band + title + 56.
int32_t main_window_frame_height(const main_window_metrics& metrics);
// The window's size around a video area of `width` x `height`.
platform_point main_window_size_for_video(const main_window_metrics& metrics, int32_t width,
                                          int32_t height);
// The video area (window coordinates) of a window of `width` x `height`; empty dimensions
// are 0 when the window is smaller than its frame.
platform_rect main_window_video_area(const main_window_metrics& metrics, int32_t width,
                                     int32_t height);
// The video area's aspect: 16:9 or 4:3.
platform_point main_window_aspect(bool widescreen);
// The smallest video area: the first receive size (320x240, 256x144 widescreen).
platform_point main_window_min_video(bool widescreen);

// The window region: a rectangle of `width` x `height` with rounded corners.
main_window_region main_window_rounded_region(int32_t width, int32_t height);
// `region` less `cut`.
main_window_region main_window_region_subtract(const main_window_region& region, platform_rect cut);
// Whether (x, y) lies in the region.
bool main_window_region_contains(const main_window_region& region, int32_t x, int32_t y);

// Full screen: the 16:9 or 4:3 picture fitted into `width` x `height` and centred, and the
// black bars beside or above and below it (0 or 2).
struct main_window_fit {
  platform_rect picture;
  platform_rect bars[2];
  int32_t bar_count;
};
main_window_fit main_window_fit_full_screen(bool widescreen, int32_t width, int32_t height);

// WM_SIZING: the window rectangle `proposed` while `edge` (platform_wmsz_*) is dragged,
// changed so that the video area keeps its aspect and at least its smallest size: a top or
// bottom edge sets the width from the height, any other edge the height from the width; the
// edges opposite to the dragged one stay where they are.
platform_rect main_window_sizing(const main_window_metrics& metrics, uintptr_t edge,
                                 platform_rect proposed);
// What the window manager is told beside the sizing rule: the smallest window, the frame as
// the base size and the video area's aspect.
platform_size_hints main_window_size_hints(const main_window_metrics& metrics);

// WM_NCHITTEST outside full screen, at window point (x, y) of a `width` x `height` window:
// `top_right_item` is the top-right button group's item under the point (0 close, 1
// minimise, -1 none). The top band holds the buttons, then the 4-pixel sizing border
// (corners first) everywhere, then the rest of the top band is the caption, and the rest
// the client.
intptr_t main_window_hit_test(const main_window_metrics& metrics, int32_t width, int32_t height,
                              int32_t x, int32_t y, int32_t top_right_item);

// The largest window of the aspect's video area plus frame that fits `area_width` x
// `area_height` (never below the smallest video area).
platform_point main_window_fit_work_area(const main_window_metrics& metrics, int32_t area_width,
                                         int32_t area_height);
