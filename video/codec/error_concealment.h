// video/codec/error_concealment.h: fills the damaged macroblocks of a decoded picture in place,
// by copying the co-located macroblock of the reference (temporal) or by interpolating between
// the intact rows above and below (spatial), blurring spatially concealed rows when working
// memory is given. The H.263 decoder calls erc_conceal_h263 (no blurring); the H.264 decoder
// calls erc_conceal.
// The damage map holds one byte per macroblock of the coded area, at map + row step x row +
// column step x column (rows and columns counted from the coded area's corner (x0, y0)); a
// macroblock is damaged when its byte AND the mask is non-zero. Concealment ORs the mask into
// the bytes of macroblocks it adds to the damage (a damaged macroblock damages its whole row).
// Threads: runs on the decoding thread over pictures no other thread touches.
#pragma once
#include <cstdint>

struct surface;

namespace erc {

struct damage_map {
  uint8_t* map;
  int32_t column_step;
  int32_t row_step;
  uint8_t mask;
};

// Conceals `picture` in place. Nothing happens without a picture or a map, or when the picture
// (or a given reference) fails validation. A reference of other width, height or strides is not
// used. Spatial concealment runs with `spatial_only` or without a usable reference, else
// temporal.
void erc_conceal(const damage_map& damage, int32_t x0, int32_t y0, const surface* reference,
                 surface* picture, int spatial_only, uint8_t* work, int32_t work_size);
void erc_conceal_h263(const damage_map& damage, int32_t x0, int32_t y0, const surface* reference,
                      surface* picture, int spatial_only);

// The passes, over a map already grown to whole rows; the reference is usable here.
void erc_conceal_temporal(const damage_map& damage, int32_t x0, int32_t y0,
                          const surface* reference, surface* picture);
void erc_conceal_spatial(const damage_map& damage, int32_t x0, int32_t y0,
                         const surface* reference, surface* picture, uint8_t* work,
                         int32_t work_size);

// One macroblock (16 x 16 luma, 8 x 8 per chroma plane) from the reference at the same place.
void erc_copy_mb(const surface* reference, surface* picture, int32_t x, int32_t y);
// The macroblock at (x, y) by vertical interpolation between pixel rows `top` and `bottom`;
// an invalid boundary reads as 128.
void erc_interpolate_mb(surface* picture, int32_t x, int32_t y, int32_t top, int32_t bottom,
                        int top_valid, int bottom_valid);
// Blurs the 16 luma rows (and 8 chroma rows) of the macroblock row at pixel row y; `above` and
// `below` are the row's largest damaged run counts upward and downward.
void erc_blur_rows(surface* picture, int32_t y, int32_t above, int32_t below, uint8_t* work,
                   int32_t work_size, int32_t x0);
// Horizontal box blur of one row of `length` bytes, radius distance / 4 (1..16); nothing
// without 4 x length bytes of working memory or for rows shorter than 256.
void erc_blur_row(uint8_t* row, int32_t distance, int32_t length, uint8_t* work,
                  int32_t work_size, int32_t border);
// The S-shaped blending curve over 0..256.
int32_t erc_weight(int32_t t);

}  // namespace erc
