// platform/gfx_internal.h: the region record shared by the drawing (gfx.cpp) and the region
// operations (gfx_region.cpp).
#pragma once
#include <cstdint>
#include <vector>

#include "platform/gfx.h"

struct gfx_span {
  int32_t left, right;  // right exclusive
};
using gfx_row = std::vector<gfx_span>;  // sorted, disjoint, never touching

// Rows of spans from `top` down; the first and last rows are never empty (an empty region
// has no rows).
struct platform_region {
  int32_t top = 0;
  std::vector<gfx_row> rows;
};

// The spans of row y (null outside the region).
const gfx_row* gfx_region_row(const platform_region* region, int32_t y);
// `out` := a combined with b, spans merged.
void gfx_row_combine(const gfx_row& a, const gfx_row& b, platform_region_combine mode,
                     gfx_row* out);
