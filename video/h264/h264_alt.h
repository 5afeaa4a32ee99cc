// video/h264/h264_alt.h: the kernels of the alternative reconstruction mode, which our own
// sending encoders switch on with a user-data message. Luma prediction is computed sample by
// sample from a 32-entry table (a 6-tap horizontal half sample rounded with +6, a 4-tap
// vertical half sample, no 2-D centre filter; plus a truncating bilinear set), chroma
// prediction uses the bilinear set at quarter positions with a rounding bit that alternates
// with frame_num, and the loop filter is a simpler one with a clip and an activity limit per
// edge. A stream that uses the mode is reproduced only with these exact roundings.
// Kernels read two samples left and three right of a position and one row above and two
// below; callers keep borders around reference pictures.
// Threads: stateless; the tables are constant.
#pragma once
#include <cstddef>
#include <cstdint>

#include "video/h264/h264_mc.h"

// One output sample for a fractional position near G = p[0]; entries 0-15 filtered, 16-31
// bilinear, index (yq * 4 + xq) within a set.
using h264_interp_pixel = uint8_t(const uint8_t* p, ptrdiff_t stride);
constexpr int h264_interp_pixel_entries = 32;
constexpr int h264_interp_bilinear = 16;
extern h264_interp_pixel* const h264dec_pixel_table[h264_interp_pixel_entries];
// The encoder's instance of the table holds the same functions (our encoder always codes
// standard streams, so nothing of it predicts with them).
inline constexpr auto& h264enc_pixel_table = h264dec_pixel_table;

// Luma prediction of a width x height block at quarter-sample vector (mv_x, mv_y) from `ref`,
// the block's own position in the reference picture.
void h264_mc_pixel_loop(const uint8_t* ref, ptrdiff_t stride, int mv_x, int mv_y, uint8_t* dst, ptrdiff_t dst_stride,
                        int width, int height);

// Alternative chroma of both planes; `r` is the rounding value (its lowest bit counts; the
// decoder passes frame_num).
void h264_alt_chroma_mc_8x8(uint32_t r, const h264_chroma_planes& planes, mv_word_xy vector);
void h264_alt_chroma_mc_4x4(uint32_t r, const h264_chroma_planes& planes, const mv_word_xy* vectors);
// One vector per 2x2 block; four words per pair of rows, consecutive pairs `pitch` words apart.
void h264_alt_chroma_mc_2x2(uint32_t r, const h264_chroma_planes& planes, const mv_word_native* vectors, int pitch);
// A block of any size with one vector (x, y) in eighth chroma samples, one plane.
void h264_alt_chroma_block(uint32_t r, const uint8_t* ref, ptrdiff_t ref_stride, int x, int y, uint8_t* dst,
                           ptrdiff_t dst_stride, int width, int height);

// Alternative chroma of both planes for a block of any size with one vector (x, y) in eighth
// chroma samples: the family's entry for one partition.
inline void h264_alt_chroma_mc(uint32_t r, const h264_chroma_planes& planes, int x, int y, int width, int height) {
  h264_alt_chroma_block(r, planes.ref_cb, planes.ref_stride, x, y, planes.dst_cb, planes.dst_stride, width, height);
  h264_alt_chroma_block(r, planes.ref_cr, planes.ref_stride, x, y, planes.dst_cr, planes.dst_stride, width, height);
}

// Alternative luma loop filter: the edge at column (vertical) or row (horizontal) 4 * edge of
// the macroblock whose top-left sample `mb` addresses; half 0 (rows or columns 0-7) when
// on[0], half 1 when on[1]. `mb_edge` selects the macroblock-edge activity and sample choice.
void h264_alt_loop_filter_luma_v(bool mb_edge, uint8_t* mb, ptrdiff_t stride, int edge, int clip, int limit,
                                 const bool on[2]);
void h264_alt_loop_filter_luma_h(bool mb_edge, uint8_t* mb, ptrdiff_t stride, int edge, int clip, int limit,
                                 const bool on[2]);
// Alternative chroma loop filter of both planes: the edge at offset 0, and with `two_edges`
// also the one at offset 4, each 8 samples long with its own clip (clips[0], clips[1]).
void h264_alt_loop_filter_chroma_v(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, bool two_edges, const int clips[2]);
void h264_alt_loop_filter_chroma_h(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, bool two_edges, const int clips[2]);

// The alternative loop filter's members by direction (0 vertical edges, 1 horizontal).
using h264_alt_luma_filter_fn = void(bool mb_edge, uint8_t* mb, ptrdiff_t stride, int edge, int clip, int limit,
                                     const bool on[2]);
using h264_alt_chroma_filter_fn = void(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, bool two_edges,
                                       const int clips[2]);
struct h264_alt_loop_filter {
  h264_alt_luma_filter_fn* luma[2];
  h264_alt_chroma_filter_fn* chroma[2];
};
inline constexpr h264_alt_loop_filter h264_alt_loop_filter_members{
    {h264_alt_loop_filter_luma_v, h264_alt_loop_filter_luma_h},
    {h264_alt_loop_filter_chroma_v, h264_alt_loop_filter_chroma_h}};

// Threshold tables of the alternative loop filter, indexed by quantiser 0..51.
extern const uint8_t h264_alt_clip_table[52];            // T1
extern const uint8_t h264_alt_clip_table_raised[52];     // T1': indices 0-15 raised to 1
extern const uint8_t h264_alt_limit_table[52];           // T2
