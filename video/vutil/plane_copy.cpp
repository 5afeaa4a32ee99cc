// Plane copies and fills, rectangle clipping, constant-alpha blends, alpha-plane blits and
// "over" compositing.
#include <algorithm>
#include <cstring>

#include "video/vutil/plane_draw.h"

namespace {

// The copy body of the three plane copies: one run when both strides are the width (the
// plane is one block of bytes, and one long copy beats a call per line), else a copy per line.
// The 16- and 8-byte bodies of the original moved the same bytes; the library's copy picks the
// widest moves the processor has.
void copy_lines(const uint8_t* source, int source_stride, uint8_t* destination,
                int destination_stride, int width, int rows) {
  // A zero or negative size must stop here, because a negative width turned into a size_t would
  // ask the library for an enormous copy.
  if (width <= 0 || rows <= 0) return;
  if (source_stride == width && destination_stride == width) {
    // The cast widens before the multiplication, so a large plane cannot overflow int. This branch
    // goes through mem_copy and so tolerates overlapping planes; the per-line branch uses memcpy
    // and needs each source line to be apart from its destination line.
    mem_copy(source, destination, static_cast<size_t>(width) * rows);
    return;
  }
  for (int row = 0; row < rows; ++row)
    std::memcpy(destination + static_cast<ptrdiff_t>(row) * destination_stride,
                source + static_cast<ptrdiff_t>(row) * source_stride, width);
}

// Narrowing alone would wrap, for example 256 to 0, so results that can leave the byte range are
// limited first.
uint8_t clamp_byte(int value) {
  return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// Clips and returns whether anything remains, with the rectangle in `r`.
struct rect {
  int sx, sy, w, h, dx, dy;
};

// The rectangle is both input and output: on success it holds the clipped values, and on false it
// keeps the ones it came with.
bool clip(int source_width, int source_height, int destination_width, int destination_height,
          rect* r) {
  return rect_clip(source_width, source_height, destination_width, destination_height, &r->sx,
                   &r->sy, &r->w, &r->h, &r->dx, &r->dy) != 0;
}

// The row offset is computed in pointer width, so a negative stride walks upwards and a stride of
// 0 yields the same line for every y.
const uint8_t* at(const uint8_t* plane, int stride, int x, int y) {
  return plane + static_cast<ptrdiff_t>(y) * stride + x;
}
uint8_t* at(uint8_t* plane, int stride, int x, int y) {
  return plane + static_cast<ptrdiff_t>(y) * stride + x;
}

// The weights sum to 255 but the shift divides by 256, so results lean low: alpha 128 with s 200
// and d 100 gives (25600 + 12700) >> 8 = 149. With alpha in 0..255 the largest result is 65025 >>
// 8 = 254, so no clamp is needed.
uint8_t blend(int alpha, int s, int d) {
  return static_cast<uint8_t>((alpha * s + (255 - alpha) * d) >> 8);
}

// Samples are weighed as signed distances from 128, which keeps grey at exactly 128 for every
// alpha. The shift rounds down, not towards 128: at alpha 0 a d of 129 becomes 128, while 127
// stays 127.
uint8_t blend_chroma(int alpha, int s, int d) {
  return clamp_byte(((alpha * (s - 128) + (255 - alpha) * (d - 128)) >> 8) + 128);
}

// Source alpha times the global alpha, destination alpha and their union.
struct over_alpha {
  // The total is both the divisor of the two functions below and the destination's new alpha, so a
  // total of 0 has to be handled before either is called.
  int as, ad, total;
};

// Source alpha 128 with global alpha 255 gives as = 127; over a destination alpha of 100 the total
// is 100 + 127 - 49 = 178. The clamp matters at the top: as 254 over ad 255 sums to 256, which
// would be stored as 0 in a byte.
over_alpha over_weights(int source_alpha, int global_alpha, int destination_alpha) {
  int as = (source_alpha * global_alpha) >> 8;
  int ad = destination_alpha;
  return {as, ad, std::clamp(ad + as - ((ad * as) >> 8), 0, 255)};
}

// The destination's share is d * ad reduced by the part the source covers, then the sum is divided
// by the union. With as 127, ad 100, total 178, s 200 and d 50 this is (25400 + 5000 - 19 * 127) /
// 178 = 157. Over an empty destination (ad 0) the total equals as, so s comes back exactly.
uint8_t over_luma(const over_alpha& a, int s, int d) {
  return clamp_byte((s * a.as + d * a.ad - ((d * a.ad) >> 8) * a.as) / a.total);
}

// The same formula on distances from 128, so two neutral samples stay neutral whatever their
// alphas. The 128 is added after the division, since it must not be scaled by the weights.
uint8_t over_chroma(const over_alpha& a, int s, int d) {
  int dc = (d - 128) * a.ad;
  return clamp_byte(128 + (a.as * (s - 128) + dc - (dc >> 8) * a.as) / a.total);
}

// Shared loop of the two alpha-plane blits; blend_sample gets (alpha, source, destination) and
// returns the new destination sample. The alpha plane is addressed with source coordinates and has
// no size of its own, so it must cover the same area as the source.
template <typename Blend>
void blit_through(const uint8_t* source, int source_stride, const uint8_t* alpha_plane,
                  int alpha_stride, int source_width, int source_height, uint8_t* destination,
                  int destination_stride, int destination_width, int destination_height,
                  rect r, Blend blend_sample) {
  // The rectangle was passed by value, so clipping changes only this copy. It has to come before
  // the row pointers are formed, because the unclipped origin may be negative.
  if (!clip(source_width, source_height, destination_width, destination_height, &r)) return;
  for (int row = 0; row < r.h; ++row) {
    const uint8_t* s = at(source, source_stride, r.sx, r.sy + row);
    const uint8_t* a = at(alpha_plane, alpha_stride, r.sx, r.sy + row);
    uint8_t* d = at(destination, destination_stride, r.dx, r.dy + row);
    for (int column = 0; column < r.w; ++column) d[column] = blend_sample(a[column], s[column], d[column]);
  }
}

}  // namespace

// The source comes first here, the reverse of memmove. Overlapping ranges are fine, and with 0
// bytes neither pointer is used.
void mem_copy(const void* source, void* destination, size_t bytes) {
  if (bytes) std::memmove(destination, source, bytes);
}

void mem_fill(uint32_t value, void* destination, size_t bytes) {
  if (bytes) std::memset(destination, static_cast<uint8_t>(value), bytes);
}

void plane_fill(uint32_t value, uint8_t* plane, int stride, int width, int rows) {
  // The width becomes a size_t in mem_fill, so a negative one must not get that far; a row count
  // of 0 or less simply skips the loop.
  if (width <= 0) return;
  for (int row = 0; row < rows; ++row) mem_fill(value, at(plane, stride, 0, row), width);
}

void plane_copy(const uint8_t* source, int source_stride, uint8_t* destination,
                int destination_stride, int width, int rows) {
  copy_lines(source, source_stride, destination, destination_stride, width, rows);
}

// The source stride is the width, so a destination that is packed too is copied as one block.
void plane_copy_from_packed(const uint8_t* source, uint8_t* destination, int destination_stride,
                            int width, int rows) {
  copy_lines(source, width, destination, destination_stride, width, rows);
}

void plane_copy_to_packed(const uint8_t* source, int source_stride, uint8_t* destination,
                          int width, int rows) {
  copy_lines(source, source_stride, destination, width, width, rows);
}

// For example, a 30 x 30 rectangle from (0, 0) of a 100 x 100 source, placed at (-10, 40) in a 50
// x 50 destination, becomes 20 x 10 from (10, 0) placed at (0, 40).
int rect_clip(int source_width, int source_height, int destination_width,
              int destination_height, int* sx, int* sy, int* w, int* h, int* dx, int* dy) {
  // The 64-bit copies keep sums such as x + width from overflowing, and let every early return
  // leave the caller's values alone.
  int64_t x = *sx, y = *sy, width = *w, height = *h, to_x = *dx, to_y = *dy;
  if (width + to_x <= 0 || to_x >= destination_width) return 0;
  if (height + to_y <= 0 || to_y >= destination_height) return 0;
  // One step is taken for both planes, the larger of the two overhangs. Moving both origins by the
  // same amount keeps each source pixel paired with its destination pixel.
  int64_t k = std::max(-x, -to_x);
  if (k > 0) {
    width -= k;
    x += k;
    to_x += k;
  }
  k = std::max(-y, -to_y);
  if (k > 0) {
    height -= k;
    y += k;
    to_y += k;
  }
  // Trimming the far edges shortens the size only, and relies on the origins and sizes already
  // corrected above.
  k = std::max(x + width - source_width, to_x + width - destination_width);
  if (k > 0) width -= k;
  k = std::max(y + height - source_height, to_y + height - destination_height);
  if (k > 0) height -= k;
  // Catches what the first tests do not look at, a rectangle beyond the source: 30 columns from x
  // = 120 of a source 100 wide end up with a width of -20.
  if (width <= 0 || height <= 0) return 0;
  *sx = static_cast<int>(x);
  *sy = static_cast<int>(y);
  *w = static_cast<int>(width);
  *h = static_cast<int>(height);
  *dx = static_cast<int>(to_x);
  *dy = static_cast<int>(to_y);
  return 1;
}

void plane_copy_rect(const uint8_t* source, int source_stride, int source_width,
                     int source_height, uint8_t* destination, int destination_stride,
                     int destination_width, int destination_height, int sx, int sy, int w, int h,
                     int dx, int dy) {
  rect r{sx, sy, w, h, dx, dy};
  if (!clip(source_width, source_height, destination_width, destination_height, &r)) return;
  copy_lines(at(source, source_stride, r.sx, r.sy), source_stride,
             at(destination, destination_stride, r.dx, r.dy), destination_stride, r.w, r.h);
}

void plane_blend_rect(const uint8_t* source, int source_stride, int source_width,
                      int source_height, uint8_t* destination, int destination_stride,
                      int destination_width, int destination_height, int sx, int sy, int w, int h,
                      int dx, int dy, int alpha) {
  // The shift in blend would lose a level even at full alpha (255 * 200 >> 8 = 199), so an opaque
  // blend has to be a real copy.
  if (alpha == 255) {
    plane_copy_rect(source, source_stride, source_width, source_height, destination,
                    destination_stride, destination_width, destination_height, sx, sy, w, h, dx,
                    dy);
    return;
  }
  rect r{sx, sy, w, h, dx, dy};
  if (!clip(source_width, source_height, destination_width, destination_height, &r)) return;
  for (int row = 0; row < r.h; ++row) {
    const uint8_t* s = at(source, source_stride, r.sx, r.sy + row);
    uint8_t* d = at(destination, destination_stride, r.dx, r.dy + row);
    for (int column = 0; column < r.w; ++column) d[column] = blend(alpha, s[column], d[column]);
  }
}

void render_clipped_blit(const uint8_t* source, int source_stride, const uint8_t* alpha_plane,
                         int alpha_stride, int source_width, int source_height,
                         uint8_t* destination, int destination_stride, int destination_width,
                         int destination_height, int sx, int sy, int w, int h, int dx, int dy) {
  blit_through(source, source_stride, alpha_plane, alpha_stride, source_width, source_height,
               destination, destination_stride, destination_width, destination_height,
               rect{sx, sy, w, h, dx, dy}, [](int a, int s, int d) {
                 // Only full alpha bypasses the blend. An alpha of 0 still goes through it and
                 // lowers any non-zero destination sample by one.
                 return a == 255 ? static_cast<uint8_t>(s) : blend(a, s, d);
               });
}

void render_clipped_blit_chroma(const uint8_t* source, int source_stride,
                                const uint8_t* alpha_plane, int alpha_stride, int source_width,
                                int source_height, uint8_t* destination, int destination_stride,
                                int destination_width, int destination_height, int sx, int sy,
                                int w, int h, int dx, int dy) {
  // There is no shortcut for alpha 255 here: a source of 200 is stored as 199, while 128 and below
  // arrive unchanged.
  blit_through(source, source_stride, alpha_plane, alpha_stride, source_width, source_height,
               destination, destination_stride, destination_width, destination_height,
               rect{sx, sy, w, h, dx, dy}, blend_chroma);
}

void render_clipped_over(const uint8_t* source, int source_stride, const uint8_t* source_alpha,
                         int source_alpha_stride, int source_width, int source_height,
                         uint8_t* destination, int destination_stride, uint8_t* destination_alpha,
                         int destination_alpha_stride, int destination_width,
                         int destination_height, int global_alpha, int sx, int sy, int w, int h,
                         int dx, int dy) {
  rect r{sx, sy, w, h, dx, dy};
  if (!clip(source_width, source_height, destination_width, destination_height, &r)) return;
  for (int row = 0; row < r.h; ++row) {
    const uint8_t* s = at(source, source_stride, r.sx, r.sy + row);
    const uint8_t* sa = at(source_alpha, source_alpha_stride, r.sx, r.sy + row);
    uint8_t* d = at(destination, destination_stride, r.dx, r.dy + row);
    uint8_t* da = at(destination_alpha, destination_alpha_stride, r.dx, r.dy + row);
    for (int column = 0; column < r.w; ++column) {
      // The weights are taken before anything is written, since this pixel's destination alpha is
      // both an input and an output.
      over_alpha a = over_weights(sa[column], global_alpha, da[column]);
      // For alphas in 0..255 the total is 0 only when both sides are fully transparent, and
      // dividing by it must be avoided. The alpha is left at 1, not 0; a later transparent source
      // then has a total of 1 and keeps the 0 sample.
      if (a.total == 0) {
        d[column] = 0;
        da[column] = 1;
        continue;
      }
      d[column] = over_luma(a, s[column], d[column]);
      da[column] = static_cast<uint8_t>(a.total);
    }
  }
}

void render_clipped_over_chroma(const uint8_t* source_u, const uint8_t* source_v,
                                int source_chroma_stride, const uint8_t* source_alpha,
                                int source_alpha_stride, int source_width, int source_height,
                                uint8_t* destination_u, uint8_t* destination_v,
                                int destination_chroma_stride, uint8_t* destination_alpha,
                                int destination_alpha_stride, int destination_width,
                                int destination_height, int global_alpha, int sx, int sy, int w,
                                int h, int dx, int dy) {
  rect r{sx, sy, w, h, dx, dy};
  if (!clip(source_width, source_height, destination_width, destination_height, &r)) return;
  for (int row = 0; row < r.h; ++row) {
    const uint8_t* su = at(source_u, source_chroma_stride, r.sx, r.sy + row);
    const uint8_t* sv = at(source_v, source_chroma_stride, r.sx, r.sy + row);
    const uint8_t* sa = at(source_alpha, source_alpha_stride, r.sx, r.sy + row);
    uint8_t* du = at(destination_u, destination_chroma_stride, r.dx, r.dy + row);
    uint8_t* dv = at(destination_v, destination_chroma_stride, r.dx, r.dy + row);
    uint8_t* da = at(destination_alpha, destination_alpha_stride, r.dx, r.dy + row);
    for (int column = 0; column < r.w; ++column) {
      // U and V are done in one pass because they share these weights. Separate passes would let
      // the second plane see the alpha already updated by the first.
      over_alpha a = over_weights(sa[column], global_alpha, da[column]);
      if (a.total == 0) {
        // Neutral chroma is 128, the counterpart of the 0 stored for luma.
        du[column] = 128;
        dv[column] = 128;
        da[column] = 1;
        continue;
      }
      du[column] = over_chroma(a, su[column], du[column]);
      dv[column] = over_chroma(a, sv[column], dv[column]);
      da[column] = static_cast<uint8_t>(a.total);
    }
  }
}
