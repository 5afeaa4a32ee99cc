// video/codec/error_concealment.cpp: spatial and temporal error concealment (see
// error_concealment.h).
#include "video/codec/error_concealment.h"

#include <algorithm>
#include <cstring>

#include "video/vutil/surface.h"

namespace erc {
namespace {

constexpr int32_t kMb = 16;
constexpr int32_t kChromaMb = 8;
// Mid-grey for luma and neutral for chroma.
constexpr uint8_t kMissing = 128;
constexpr int32_t kMaxRunAbove = 998;
constexpr int32_t kMinBlurLength = 256;
// Equal to kMaxRadius, so the widest blur window still starts inside the row.
constexpr int32_t kBlurEdge = 16;
constexpr int32_t kMaxRadius = 16;

// The corner is in luma pixels, the size in whole macroblocks.
struct area {
  int32_t x0, y0;
  int32_t columns, rows;
};

// Takes the same border off both sides: a 208 x 176 surface with corner (16, 16) has 11 x 9
// macroblocks. A border that uses up the picture gives 0, and the loops over the area do nothing.
area coded_area(const surface* p, int32_t x0, int32_t y0) {
  const int32_t w = p->width - 2 * x0;
  const int32_t h = p->height - 2 * y0;
  // Whole macroblocks only: a partial one at the edge would reach past the planes.
  return {x0, y0, w > 0 ? w / kMb : 0, h > 0 ? h / kMb : 0};
}

uint8_t* cell(const damage_map& d, int32_t row, int32_t column) {
  // Widened before multiplying, so large steps cannot overflow 32 bits.
  return d.map + static_cast<intptr_t>(d.row_step) * row +
         static_cast<intptr_t>(d.column_step) * column;
}

bool damaged(const damage_map& d, int32_t row, int32_t column) {
  return (*cell(d, row, column) & d.mask) != 0;
}

// Afterwards a row is damaged in every column or in none, which the spatial pass relies on when it
// blurs full rows. Other bits in the map bytes are kept.
void grow_rows(const damage_map& d, const area& a) {
  for (int32_t r = 0; r < a.rows; ++r) {
    bool any = false;
    for (int32_t c = 0; c < a.columns && !any; ++c) any = damaged(d, r, c);
    if (!any) continue;
    for (int32_t c = 0; c < a.columns; ++c) *cell(d, r, c) |= d.mask;
  }
}

// Equal strides let erc_copy_mb use one chroma offset and one stride for both pictures.
bool same_geometry(const surface* a, const surface* b) {
  return a->width == b->width && a->height == b->height && a->stride == b->stride &&
         a->chroma_stride == b->chroma_stride;
}

void copy_block(const uint8_t* from, uint8_t* to, int32_t stride, int32_t size) {
  for (int32_t k = 0; k < size; ++k) std::memcpy(to + k * stride, from + k * stride, size);
}

// Rows of `size` bytes at distance h from the top boundary, over a span of D.
void blend_row(const uint8_t* top, const uint8_t* bottom, int32_t h, int32_t span, uint8_t* out,
               int32_t size) {
  // For one damaged row the span is 17: the first pixel row has h = 1, t = 15 and weight 1, the
  // last has h = 16, t = 240 and weight 254, so each end stays close to its intact neighbour.
  const int32_t m = erc_weight(h * 256 / span);
  for (int32_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((top[i] * (256 - m) + bottom[i] * m) / 256);
}

}  // namespace

// Two parabolas that meet at 128: 0 gives 0, 64 gives 32, 128 gives 128, 192 gives 224 and 256
// gives 256.
int32_t erc_weight(int32_t t) {
  if (t < 128) return t * t / 128;
  return 256 - (256 - t) * (256 - t) / 128;
}

// x and y are luma pixels; chroma is at half of both.
void erc_copy_mb(const surface* reference, surface* picture, int32_t x, int32_t y) {
  copy_block(reference->y + y * reference->stride + x, picture->y + y * picture->stride + x,
             picture->stride, kMb);
  const int32_t chroma = (y / 2) * picture->chroma_stride + x / 2;
  copy_block(reference->u + chroma, picture->u + chroma, picture->chroma_stride, kChromaMb);
  copy_block(reference->v + chroma, picture->v + chroma, picture->chroma_stride, kChromaMb);
}

void erc_interpolate_mb(surface* picture, int32_t x, int32_t y, int32_t top, int32_t bottom,
                        int top_valid, int bottom_valid) {
  uint8_t top_line[3][kMb];
  uint8_t bottom_line[3][kMb];
  uint8_t* planes[3] = {picture->y, picture->u, picture->v};
  for (int p = 0; p < 3; ++p) {
    const bool luma = p == 0;
    const int32_t stride = luma ? picture->stride : picture->chroma_stride;
    const int32_t column = luma ? x : x / 2;
    const int32_t size = luma ? kMb : kChromaMb;
    if (top_valid) {
      // Luma row 31, the last of the macroblock above, maps to chroma row 15, and a bottom row of
      // 48 maps to 24, the first of the macroblock below. An invalid boundary may lie outside the
      // picture, so its row is not read.
      const int32_t row = luma ? top : (top - 1) / 2;
      std::memcpy(top_line[p], planes[p] + row * stride + column, size);
    } else {
      std::memset(top_line[p], kMissing, size);
    }
    if (bottom_valid) {
      const int32_t row = luma ? bottom : bottom / 2;
      std::memcpy(bottom_line[p], planes[p] + row * stride + column, size);
    } else {
      std::memset(bottom_line[p], kMissing, size);
    }
  }
  // Must not be zero, as blend_row divides by it. The spatial pass passes rows 16 * (i + j) - 15
  // apart, so at least 17.
  const int32_t span = bottom - top;
  for (int32_t k = 0; k < kMb; ++k) {
    blend_row(top_line[0], bottom_line[0], y + k - top, span,
              picture->y + (y + k) * picture->stride + x, kMb);
  }
  for (int32_t k = 0; k < kChromaMb; ++k) {
    const int32_t offset = (y / 2 + k) * picture->chroma_stride + x / 2;
    // Chroma row k lies at luma distance 2 * k, so chroma can share the luma span and curve.
    blend_row(top_line[1], bottom_line[1], y - top + 2 * k, span, picture->u + offset, kChromaMb);
    blend_row(top_line[2], bottom_line[2], y - top + 2 * k, span, picture->v + offset, kChromaMb);
  }
}

void erc_blur_row(uint8_t* row, int32_t distance, int32_t length, uint8_t* work,
                  int32_t work_size, int32_t border) {
  if (!work || length < kMinBlurLength || work_size < 4 * length) return;
  // Keeps the border below half the row, so both edge pixels read next lie inside it.
  border = std::clamp(border, 0, length / 2 - 1);
  uint8_t* first = work;
  uint8_t* second = work + length;
  std::memcpy(first, row, length);
  // Fills the margins with the nearest inner pixel, so that old margin content does not bleed into
  // the picture.
  std::memset(first, first[border], border);
  std::memset(first + length - border, first[length - border - 1], border);
  std::memcpy(second, first, length);
  // A distance of 40 gives k = 10: the window is the 20 samples x - 10..x + 9 and the weight 65536
  // / 20 = 3276. A flat row of 128 then sums to 2560 and comes out as 128 again.
  const int32_t k = std::clamp(distance / 4, 1, kMaxRadius);
  const int32_t weight = 65536 / (2 * k);
  // The outer 16 samples keep their unblurred value, which also keeps the window inside the row.
  for (int32_t x = kBlurEdge; x <= length - kBlurEdge - 1; ++x) {
    int32_t sum = 0;
    // Reads one copy and writes the other, so blurred samples do not feed their neighbours.
    for (int32_t i = x - k; i < x + k; ++i) sum += first[i];
    second[x] = static_cast<uint8_t>(std::min((sum * weight + 32768) >> 16, 255));
  }
  // Writes back the full length, so the row's margins now hold the repeated edge pixels.
  std::memcpy(row, second, length);
}

void erc_blur_rows(surface* picture, int32_t y, int32_t above, int32_t below, uint8_t* work,
                   int32_t work_size, int32_t x0) {
  for (int32_t k = 0; k < kMb; ++k) {
    // Distance to the nearer intact row, so the blur is widest in the middle of a gap. With one
    // damaged row, k = 0 gives min(1, 16) = 1 and k = 7 gives min(8, 9) = 8.
    const int32_t d = std::min(kMb * above - 15 + k, kMb * below - k);
    // The length is the stride, so x0 serves as the border to be refilled at both ends.
    erc_blur_row(picture->y + (y + k) * picture->stride, d, picture->stride, work, work_size, x0);
    // Each chroma row covers two luma rows, so it is blurred once, on the odd one. A chroma stride
    // below 256 leaves chroma unblurred even where luma is blurred.
    if (k & 1) {
      const int32_t chroma = ((y + k) / 2) * picture->chroma_stride;
      erc_blur_row(picture->u + chroma, d, picture->chroma_stride, work, work_size, x0 / 2);
      erc_blur_row(picture->v + chroma, d, picture->chroma_stride, work, work_size, x0 / 2);
    }
  }
}

void erc_conceal_temporal(const damage_map& damage, int32_t x0, int32_t y0,
                          const surface* reference, surface* picture) {
  const area a = coded_area(picture, x0, y0);
  for (int32_t r = 0; r < a.rows; ++r) {
    for (int32_t c = 0; c < a.columns; ++c) {
      if (damaged(damage, r, c)) erc_copy_mb(reference, picture, x0 + kMb * c, y0 + kMb * r);
    }
  }
}

void erc_conceal_spatial(const damage_map& damage, int32_t x0, int32_t y0,
                         const surface* reference, surface* picture, uint8_t* work,
                         int32_t work_size) {
  const area a = coded_area(picture, x0, y0);
  for (int32_t r = 0; r < a.rows; ++r) {
    const int32_t y = y0 + kMb * r;
    int32_t most_above = 0;
    int32_t most_below = 0;
    bool interpolated = false;
    for (int32_t c = 0; c < a.columns; ++c) {
      // The map is not changed during this pass, so rows concealed earlier still count as damaged
      // and do not serve as sources for later ones.
      if (!damaged(damage, r, c)) continue;
      const int32_t x = x0 + kMb * c;
      // i and j are the distances in macroblock rows to the nearest intact row above and below.
      // With rows 3 and 4 of 9 damaged, row 3 gets i = 1 and j = 2 and is interpolated; a run of
      // three gives i + j = 4 and is copied from the reference.
      int32_t i = 1;
      while (r - i >= 0 && i <= kMaxRunAbove && damaged(damage, r - i, c)) ++i;
      const int32_t above_row = r - i;  // -1: none
      int32_t j = 1;
      while (r + j < a.rows && damaged(damage, r + j, c)) ++j;
      const bool below_valid = r + j < a.rows;
      // A short run between two inner intact rows is interpolated; the reference serves the
      // rest. An intact row below must exist: a missing one would read as mid-grey.
      const bool interpolate = !reference || (i + j <= 3 && below_valid &&
                                              r + j != a.rows - 1 && above_row > 0);
      if (!interpolate) {
        erc_copy_mb(reference, picture, x, y);
        continue;
      }
      // Passes the last pixel row of the intact macroblock above and the first of the one below: y
      // = 48, i = 1, j = 2 gives rows 47 and 80. Without intact rows on either side the result is
      // flat 128.
      erc_interpolate_mb(picture, x, y, y - kMb * i + 15, y + kMb * j, above_row >= 0,
                         below_valid);
      most_above = std::max(most_above, i);
      most_below = std::max(most_below, j);
      interpolated = true;
    }
    // Runs after the whole row is filled, since the blur reads across macroblock borders.
    if (interpolated) erc_blur_rows(picture, y, most_above, most_below, work, work_size, x0);
  }
}

void erc_conceal(const damage_map& damage, int32_t x0, int32_t y0, const surface* reference,
                 surface* picture, int spatial_only, uint8_t* work, int32_t work_size) {
  if (!picture || !damage.map) return;
  if (!surface_validate(picture, "ERC1")) return;
  // A reference that fails validation ends the call, while one of another geometry is dropped and
  // concealment goes on without it.
  if (reference && !surface_validate(reference, "ERC2")) return;
  if (reference && !same_geometry(reference, picture)) reference = nullptr;
  // Has to precede both passes, which look at the map as it stands.
  grow_rows(damage, coded_area(picture, x0, y0));
  // With spatial_only the reference is still handed on, and longer gaps are copied from it.
  if (spatial_only || !reference) {
    erc_conceal_spatial(damage, x0, y0, reference, picture, work, work_size);
  } else {
    erc_conceal_temporal(damage, x0, y0, reference, picture);
  }
}

void erc_conceal_h263(const damage_map& damage, int32_t x0, int32_t y0, const surface* reference,
                      surface* picture, int spatial_only) {
  // Without working memory erc_blur_row returns at once, so interpolated rows stay unblurred.
  erc_conceal(damage, x0, y0, reference, picture, spatial_only, nullptr, 0);
}

}  // namespace erc
