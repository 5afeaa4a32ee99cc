// The main window's geometry: frame, regions, the full-screen fit, sizing and hit-testing.
#include "client/ui/main_window_layout.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// Works out rectangles, sizes and hit codes purely from the metrics and sizes passed in; it keeps
// no state and changes no window. main_window_size_for_video turns a video size into a window size
// and main_window_video_area goes the other way. The sizing, size-hint and work-area functions all
// build on the first, so a changed margin reaches them through the constants here. Rectangles
// include their left and top edges and exclude the right and bottom ones.
constexpr int32_t kSideMargin = 8;   // left and right of the video area
constexpr int32_t kBelowVideo = 36;  // frame below the video area
constexpr int32_t kAboveVideo = 20;  // between the title band and the video area

// Inverted edges count as empty too, which lets callers pass on pieces that turned out not to
// exist.
bool is_empty(const platform_rect& r) {
  return r.right <= r.left || r.bottom <= r.top;
}

// Empty pieces take no slot. Once the region is full, further ones are left out to keep the write
// inside the array, so the capacity has to cover the corner rows, the body and the pieces a cut
// adds.
void add(main_window_region* region, platform_rect r) {
  if (is_empty(r) || region->count >= main_window_region_capacity) return;
  region->rectangles[region->count++] = r;
}

// How far row `row` of a rounded corner (0 the outermost) lies inside the straight edge: the
// circle of the corner's diameter, sampled at the row's middle.
int32_t corner_inset(int32_t row) {
  // With a corner of 16, for example, the radius is 8. Row 0 has dy 7.5 and an inset of 8 - 2.78,
  // rounded to 5; row 7 has dy 0.5 and an inset of 0.
  const double radius = main_window_corner / 2.0;
  const double dy = radius - (row + 0.5);
  const double dx = radius - std::sqrt(std::max(0.0, radius * radius - dy * dy));
  return static_cast<int32_t>(std::lround(dx));
}

// The dragged edge's sides: whether it moves the left, the top, and whether it is a top or
// bottom edge alone (whose height then sets the width).
struct edge_sides {
  bool left, top, vertical_only;
};
// By edge (platform_wmsz_* less 1): left, right, top, top left, top right, bottom, bottom
// left, bottom right.
constexpr edge_sides kEdgeSides[] = {
    {true, false, false}, {false, false, false}, {false, true, true},  {true, true, false},
    {false, true, false}, {false, false, true},  {true, false, false}, {false, false, false},
};
edge_sides sides_of(uintptr_t edge) {
  // Edges count from 1. Zero or a number past the table gives all false, which means that the
  // right and bottom edges move.
  return edge >= 1 && edge <= std::size(kEdgeSides) ? kEdgeSides[edge - 1] : edge_sides{};
}

int32_t rounded_div(int64_t value, int64_t divisor) {
  // Adding half the divisor rounds to the nearest for values that aren't negative: 2700 / 16 is
  // 168.75 and gives 169, where plain division gives 168.
  return static_cast<int32_t>((value + divisor / 2) / divisor);
}

}  // namespace

int32_t main_window_video_top(const main_window_metrics& metrics) {
  return metrics.band_height + metrics.title_height + kAboveVideo;
}

// With a band of 24 and a title of 30 the video starts at 74 and the frame takes 110 of the
// height.
int32_t main_window_frame_height(const main_window_metrics& metrics) {
  return main_window_video_top(metrics) + kBelowVideo;
}

platform_point main_window_size_for_video(const main_window_metrics& metrics, int32_t width,
                                          int32_t height) {
  // A video of 0 x 0 gives the bare frame, which the functions below subtract from window sizes.
  return {width + 2 * kSideMargin, height + main_window_frame_height(metrics)};
}

platform_rect main_window_video_area(const main_window_metrics& metrics, int32_t width,
                                     int32_t height) {
  // A window smaller than its frame gets an empty area, not one with inverted edges.
  const int32_t video_width = std::max(0, width - 2 * kSideMargin);
  const int32_t video_height = std::max(0, height - main_window_frame_height(metrics));
  const int32_t top = main_window_video_top(metrics);
  return {kSideMargin, top, kSideMargin + video_width, top + video_height};
}

platform_point main_window_aspect(bool widescreen) {
  return widescreen ? platform_point{16, 9} : platform_point{4, 3};
}

platform_point main_window_min_video(bool widescreen) {
  return widescreen ? platform_point{256, 144} : platform_point{320, 240};
}

main_window_region main_window_rounded_region(int32_t width, int32_t height) {
  main_window_region region{};
  if (width <= 0 || height <= 0) return region;
  // Half the height at most, so that the top and bottom rows never overlap. At a height of 4 with
  // a large corner there are 2 rows at each end, and the empty body between them is dropped by
  // add.
  const int32_t rows = std::min(main_window_corner / 2, height / 2);
  for (int32_t row = 0; row < rows; ++row) {
    const int32_t inset = std::min(corner_inset(row), width / 2);
    add(&region, {inset, row, width - inset, row + 1});
  }
  add(&region, {0, rows, width, height - rows});
  // Counts down because the widest row lies next to the body; the rectangles thus stay in order
  // from top to bottom.
  for (int32_t row = rows - 1; row >= 0; --row) {
    const int32_t inset = std::min(corner_inset(row), width / 2);
    add(&region, {inset, height - row - 1, width - inset, height - row});
  }
  return region;
}

// Each rectangle that meets the cut is split into up to four pieces that don't overlap. Cutting
// {10, 20, 90, 80} out of {0, 0, 100, 100} leaves rows 0 to 20 and 80 to 100 at full width, and
// between them columns 0 to 10 and 90 to 100.
main_window_region main_window_region_subtract(const main_window_region& region,
                                               platform_rect cut) {
  main_window_region out{};
  for (int32_t i = 0; i < region.count; ++i) {
    const platform_rect& r = region.rectangles[i];
    const platform_rect overlap{std::max(r.left, cut.left), std::max(r.top, cut.top),
                                std::min(r.right, cut.right), std::min(r.bottom, cut.bottom)};
    // Has to be settled first: the edges of an empty overlap may be inverted, and the four pieces
    // would then be wrong.
    if (is_empty(overlap)) {
      add(&out, r);
      continue;
    }
    add(&out, {r.left, r.top, r.right, overlap.top});                  // above
    add(&out, {r.left, overlap.top, overlap.left, overlap.bottom});    // left
    add(&out, {overlap.right, overlap.top, r.right, overlap.bottom});  // right
    add(&out, {r.left, overlap.bottom, r.right, r.bottom});            // below
  }
  return out;
}

bool main_window_region_contains(const main_window_region& region, int32_t x, int32_t y) {
  for (int32_t i = 0; i < region.count; ++i) {
    const platform_rect& r = region.rectangles[i];
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
  }
  return false;
}

main_window_fit main_window_fit_full_screen(bool widescreen, int32_t width, int32_t height) {
  const platform_point aspect = main_window_aspect(widescreen);
  main_window_fit fit{};
  // Tries the full height first. At 1920x1080 a 4:3 picture is 1440 wide with bars of 240. At
  // 1920x1200 a 16:9 one would need 2133, so the other branch makes it 1080 high with bars of 60.
  const int32_t fitted_width = int32_t(int64_t(height) * aspect.x / aspect.y);
  if (fitted_width < width) {
    const int32_t left = (width - fitted_width) / 2;
    fit.picture = {left, 0, left + fitted_width, height};
    fit.bars[0] = {0, 0, left, height};
    // Runs to the screen's edge and so takes the odd pixel: 343 spare columns become 171 on the
    // left and 172 here.
    fit.bars[1] = {left + fitted_width, 0, width, height};
    fit.bar_count = 2;
  } else {
    const int32_t fitted_height = int32_t(int64_t(width) * aspect.y / aspect.x);
    const int32_t top = (height - fitted_height) / 2;
    fit.picture = {0, top, width, top + fitted_height};
    fit.bars[0] = {0, 0, width, top};
    fit.bars[1] = {0, top + fitted_height, width, height};
    // An exact fit has no bars. The second test catches a single spare row: 16:9 at 1600x901 gives
    // a top of 0 and a picture ending at 900.
    fit.bar_count = top > 0 || top + fitted_height < height ? 2 : 0;
  }
  return fit;
}

platform_rect main_window_sizing(const main_window_metrics& metrics, uintptr_t edge,
                                 platform_rect proposed) {
  const platform_point aspect = main_window_aspect(metrics.widescreen);
  const platform_point smallest = main_window_min_video(metrics.widescreen);
  const edge_sides sides = sides_of(edge);
  const platform_point frame = main_window_size_for_video(metrics, 0, 0);
  int32_t video_width = proposed.right - proposed.left - frame.x;
  int32_t video_height = proposed.bottom - proposed.top - frame.y;
  if (sides.vertical_only) {
    // The minimum is applied before the width is derived, so the shape holds at the smallest size
    // too. A 16:9 height of 360 gives a width of 640.
    video_height = std::max(video_height, smallest.y);
    video_width = rounded_div(int64_t(video_height) * aspect.x, aspect.y);
  } else {
    // For side edges and corners the width leads and the proposed height is ignored: 500 wide at
    // 16:9 gives 281 high.
    video_width = std::max(video_width, smallest.x);
    video_height = rounded_div(int64_t(video_width) * aspect.y, aspect.x);
  }
  const platform_point size = main_window_size_for_video(metrics, video_width, video_height);
  platform_rect result = proposed;
  // The edge opposite the dragged one stays put. A drag of the top edge alone has `left` false, so
  // the width changes on the right.
  if (sides.left)
    result.left = result.right - size.x;
  else
    result.right = result.left + size.x;
  if (sides.top)
    result.top = result.bottom - size.y;
  else
    result.bottom = result.top + size.y;
  return result;
}

platform_size_hints main_window_size_hints(const main_window_metrics& metrics) {
  const platform_point aspect = main_window_aspect(metrics.widescreen);
  const platform_point smallest = main_window_min_video(metrics.widescreen);
  // The base is the bare frame, because the aspect applies to the video and not to the whole
  // window.
  const platform_point base = main_window_size_for_video(metrics, 0, 0);
  const platform_point minimum = main_window_size_for_video(metrics, smallest.x, smallest.y);
  return {minimum.x, minimum.y, base.x, base.y, aspect.x, aspect.y};
}

intptr_t main_window_hit_test(const main_window_metrics& metrics, int32_t width, int32_t height,
                              int32_t x, int32_t y, int32_t top_right_item) {
  const bool in_top_band = y < main_window_video_top(metrics);
  // Tested before the borders, so a button that reaches into the sizing border still acts as a
  // button.
  if (in_top_band && top_right_item == 0) return platform_ht_close;
  if (in_top_band && top_right_item == 1) return platform_ht_minbutton;
  const int32_t border = main_window_sizing_border;
  const bool left = x < border, right = x >= width - border;
  const bool top = y < border, bottom = y >= height - border;
  // The first match wins and a point in a corner also matches both side rows, so the corners must
  // come first.
  static constexpr struct {
    bool left, right, top, bottom;
    intptr_t code;
  } kBorders[] = {
      {true, false, true, false, platform_ht_topleft},
      {false, true, true, false, platform_ht_topright},
      {true, false, false, true, platform_ht_bottomleft},
      {false, true, false, true, platform_ht_bottomright},
      {true, false, false, false, platform_ht_left},
      {false, true, false, false, platform_ht_right},
      {false, false, true, false, platform_ht_top},
      {false, false, false, true, platform_ht_bottom},
  };
  for (const auto& row : kBorders) {
    // A row checks only the sides it marks true; false means that the side doesn't matter.
    if ((row.left && !left) || (row.right && !right) || (row.top && !top) ||
        (row.bottom && !bottom))
      continue;
    return row.code;
  }
  return in_top_band ? platform_ht_caption : platform_ht_client;
}

platform_point main_window_fit_work_area(const main_window_metrics& metrics, int32_t area_width,
                                         int32_t area_height) {
  const platform_point aspect = main_window_aspect(metrics.widescreen);
  const platform_point smallest = main_window_min_video(metrics.widescreen);
  const platform_point frame = main_window_size_for_video(metrics, 0, 0);
  int32_t video_width = area_width - frame.x;
  int32_t video_height = int32_t(int64_t(video_width) * aspect.y / aspect.x);
  // Full width is tried first, then full height. For an area of 1920x1040 and a frame of 16x110,
  // 1904 wide at 16:9 needs 1071 rows but 930 are left, so the video becomes 1653x930.
  if (video_height > area_height - frame.y) {
    video_height = area_height - frame.y;
    video_width = int32_t(int64_t(video_height) * aspect.x / aspect.y);
  }
  // Both dimensions are replaced together to keep the shape. The minimum wins over the area, so
  // the result can be larger than a very small one.
  if (video_width < smallest.x || video_height < smallest.y) {
    video_width = smallest.x;
    video_height = smallest.y;
  }
  return main_window_size_for_video(metrics, video_width, video_height);
}
