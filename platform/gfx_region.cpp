// Regions as rows of pixel spans: exact for any shape a window or button outline needs, and
// combined row by row.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

#include "platform/gfx_internal.h"
#include "platform/window_internal.h"

namespace {

// Zero and reversed sides both count as empty, which keeps the row count in
// platform_gfx_region_rectangle positive.
bool empty(platform_rect r) {
  return r.right <= r.left || r.bottom <= r.top;
}

// Drops empty rows at both ends.
void trim(platform_region* region) {
  auto& rows = region->rows;
  size_t first = 0;
  while (first < rows.size() && rows[first].empty()) ++first;
  size_t last = rows.size();
  while (last > first && rows[last - 1].empty()) --last;
  // A region left with no rows gets top 0, so that all trimmed empty regions look the same.
  if (first == last) {
    rows.clear();
    region->top = 0;
    return;
  }
  // The tail goes first, because `last` counts from the original start and removing the front
  // would shift it. Empty rows between filled ones stay, since a row's index gives its y.
  rows.erase(rows.begin() + static_cast<ptrdiff_t>(last), rows.end());
  rows.erase(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(first));
  region->top += static_cast<int32_t>(first);
}

// Span ends are exclusive: {2, 5} contains 2 and 4 but not 5.
bool row_contains(const gfx_row& row, int32_t x) {
  for (const gfx_span& span : row)
    if (x >= span.left && x < span.right) return true;
  return false;
}

bool keeps(bool in_a, bool in_b, platform_region_combine mode) {
  switch (mode) {
    case platform_region_combine::intersection:
      return in_a && in_b;
    case platform_region_combine::unite:
      return in_a || in_b;
    case platform_region_combine::difference:
      return in_a && !in_b;
  }
  // Reached only for a value outside the enumeration, which then keeps nothing.
  return false;
}

}  // namespace

// Defined where platform_region is a complete type, so that deleting it also frees its rows.
void window_region_deleter::operator()(platform_region* region) const {
  delete region;
}

const gfx_row* gfx_region_row(const platform_region* region, int32_t y) {
  // Computed in 64 bits, so that a y far from `top` cannot overflow, as y - 1 and y + 1 queries at
  // the edges also show a plain miss.
  int64_t index = int64_t{y} - region->top;
  if (index < 0 || index >= static_cast<int64_t>(region->rows.size())) return nullptr;
  // The row may itself be empty inside a region with a gap, so non-null does not mean that it has
  // pixels. The pointer is good until the region's rows change.
  return &region->rows[static_cast<size_t>(index)];
}

void gfx_row_combine(const gfx_row& a, const gfx_row& b, platform_region_combine mode,
                     gfx_row* out) {
  // Every edge of either row, in order; between two edges membership is constant.
  std::vector<int32_t> edges;
  edges.reserve((a.size() + b.size()) * 2);
  for (const gfx_span& s : a) edges.insert(edges.end(), {s.left, s.right});
  for (const gfx_span& s : b) edges.insert(edges.end(), {s.left, s.right});
  std::sort(edges.begin(), edges.end());
  // Edges shared by both rows are kept once; repeated ones would produce spans of zero width.
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  gfx_row result;
  for (size_t i = 0; i + 1 < edges.size(); ++i) {
    int32_t x = edges[i];
    // Testing the left edge settles the whole piece up to the next one. For {0, 10} minus {3, 5}
    // the edges are 0, 3, 5, 10: the pieces from 0 and 5 are kept, the one from 3 is not.
    if (!keeps(row_contains(a, x), row_contains(b, x), mode)) continue;
    // Pieces that meet are joined, which keeps the rule that spans never touch. Uniting the same
    // two rows grows {0, 3} to {0, 5} and then to {0, 10}.
    if (!result.empty() && result.back().right == x)
      result.back().right = edges[i + 1];
    else
      result.push_back({x, edges[i + 1]});
  }
  // Swapped in only at the end, so `out` may be `a` or `b`.
  out->swap(result);
}

platform_region* platform_gfx_region_rectangle(platform_rect rectangle) {
  auto* region = new (std::nothrow) platform_region{};
  // An empty rectangle gives a valid region without rows, which the caller must still destroy;
  // only null means failure.
  if (region == nullptr || empty(rectangle)) return region;
  region->top = rectangle.top;
  region->rows.assign(size_t(rectangle.bottom - rectangle.top),
                      gfx_row{{rectangle.left, rectangle.right}});
  return region;
}

platform_region* platform_gfx_region_round_rectangle(platform_rect rectangle, int32_t corner_width,
                                                     int32_t corner_height) {
  platform_region* region = platform_gfx_region_rectangle(rectangle);
  if (region == nullptr || region->rows.empty()) return region;
  const int32_t width = rectangle.right - rectangle.left;
  const int32_t height = rectangle.bottom - rectangle.top;
  // Radii are half the corner sizes and so at most half the rectangle, which keeps opposite
  // corners from overlapping.
  const double rx = std::clamp(corner_width, 0, width) / 2.0;
  const double ry = std::clamp(corner_height, 0, height) / 2.0;
  // Corner sizes of 0 or 1 round nothing away, so the plain rectangle is returned.
  if (rx < 1.0 || ry < 1.0) return region;
  for (int32_t row = 0; row < height; ++row) {
    // Distance of the pixel row's centre into the corner zone above or below.
    const double centre = row + 0.5;
    const double dy = std::max(ry - centre, centre - (height - ry));
    // Rows between the upper and lower corner zones keep their full width.
    if (dy <= 0.0) continue;
    gfx_row& spans = region->rows[size_t(row)];
    if (dy >= ry) {
      spans.clear();
      continue;
    }
    // Pixels whose centre lies within the half chord of the corner ellipses at this height.
    const double half_chord = rx * std::sqrt(1.0 - (dy / ry) * (dy / ry));
    // In a 10 x 10 ellipse, row 0 has dy = 4.5 and a half chord of about 2.18, so left is
    // ceil(2.32) = 3 and the row covers columns 3 to 7, right exclusive.
    const int32_t left = static_cast<int32_t>(std::ceil(rx - half_chord - 0.5));
    const int32_t right = width - left;
    // Narrow shapes can have a chord that misses every pixel centre: at 4 x 100 with full corners,
    // row 0 has left = right = 2.
    if (right <= left) {
      spans.clear();
      continue;
    }
    spans = {{rectangle.left + left, rectangle.left + right}};
  }
  // Such empty rows at the top and bottom must go, because a region's first and last rows may not
  // be empty.
  trim(region);
  return region;
}

platform_region* platform_gfx_region_copy(const platform_region* region) {
  return new (std::nothrow) platform_region{*region};
}

void platform_gfx_region_destroy(platform_region* region) {
  delete region;
}

void platform_gfx_region_combine(platform_region* destination, const platform_region* a,
                                 const platform_region* b, platform_region_combine mode) {
  // Built apart from `destination`, which may be `a` or `b` and is still being read in the loop.
  platform_region result;
  // The rows either region has.
  int64_t top = INT64_MAX, bottom = INT64_MIN;
  for (const platform_region* r : {a, b}) {
    if (r->rows.empty()) continue;
    top = std::min<int64_t>(top, r->top);
    bottom = std::max<int64_t>(bottom, int64_t{r->top} + int64_t(r->rows.size()));
  }
  // False when neither input has rows; the result then stays empty.
  if (top < bottom) {
    result.top = static_cast<int32_t>(top);
    // Covers the rows of both inputs and any gap between them, whatever the mode. Rows 0 to 10
    // united with 20 to 30 give 30 rows, the middle ten empty.
    result.rows.resize(size_t(bottom - top));
    const gfx_row none;
    for (int64_t y = top; y < bottom; ++y) {
      const gfx_row* row_a = gfx_region_row(a, static_cast<int32_t>(y));
      const gfx_row* row_b = gfx_region_row(b, static_cast<int32_t>(y));
      gfx_row_combine(row_a ? *row_a : none, row_b ? *row_b : none, mode,
                      &result.rows[size_t(y - top)]);
    }
    // An intersection or difference can leave the outer rows empty, so they are dropped before the
    // result is stored.
    trim(&result);
  }
  *destination = std::move(result);
}

void platform_gfx_region_offset(platform_region* region, int32_t dx, int32_t dy) {
  // An empty region keeps its `top` of 0 and does not move.
  if (region->rows.empty()) return;
  region->top += dy;
  for (gfx_row& row : region->rows)
    for (gfx_span& span : row) {
      span.left += dx;
      span.right += dx;
    }
}

bool platform_gfx_region_contains(const platform_region* region, int32_t x, int32_t y) {
  const gfx_row* row = gfx_region_row(region, y);
  return row != nullptr && row_contains(*row, x);
}

bool platform_gfx_region_empty(const platform_region* region) {
  return region->rows.empty();
}

platform_rect platform_gfx_region_bounds(const platform_region* region) {
  if (region->rows.empty()) return {0, 0, 0, 0};
  // The sides start reversed, so the first filled row replaces them; a region with rows has at
  // least one.
  platform_rect bounds{INT32_MAX, region->top, INT32_MIN,
                       region->top + static_cast<int32_t>(region->rows.size())};
  for (const gfx_row& row : region->rows) {
    // Rows in a gap have no spans, and front and back need at least one.
    if (row.empty()) continue;
    // Spans are sorted, so the first and last give the row's extent without looking at those
    // between.
    bounds.left = std::min(bounds.left, row.front().left);
    bounds.right = std::max(bounds.right, row.back().right);
  }
  return bounds;
}
