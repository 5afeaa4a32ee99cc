// video/vutil/enhance.h: trained enhancement filters for decoded pictures: a classified
// 8-tap post-filter across the 8 x 8 block edges (steered by the picture's quantiser, the
// threshold index) and three classified upscalers (2 x 2, 3/2 x 3/2, 2 x 1) over the 3 x 3
// neighbourhood of each source pixel, chosen by size ratio in enh_upscale_dispatch.
// Coefficients are signed 8-bit in units of 1/64, in four writable tables laid out
// [class][position][tap], compiled in from generated headers (vutil_enhance_*_coeffs.h).
// Threads: normally the video engine thread. The threshold index, the classified switch and
// the sanitised flag are process-wide atomics; the tables are shared and unlocked (a
// training run or a starter load must not overlap a filter). The filters hold the picture
// allocator's internal-pool lock for their whole run.
// Results: the filters and the dispatcher return 1 when they wrote the destination and 0
// when they did not (a size outside the contract, an unknown ratio, an invalid surface), so
// a caller can keep the unenhanced picture.
#pragma once
#include <cstddef>
#include <cstdint>

struct surface;

// --- Tables ---

constexpr int enh_postprocess_classes = 2048;  // pattern 0-255 + 256 x group 0-7
constexpr int enh_postprocess_positions = 8;
constexpr int enh_postprocess_taps = 8;
constexpr int enh_upscale_classes = 256;
constexpr int enh_upscale_taps = 12;
constexpr int enh_2x2_positions = 4;
constexpr int enh_15x15_positions = 4;
constexpr int enh_2x1_positions = 2;

extern int8_t (&vutil_enhance_postprocess_coeffs)[enh_postprocess_classes + 1]
                                                 [enh_postprocess_positions][enh_postprocess_taps];
extern int8_t (&vutil_enhance_2x2_coeffs)[enh_upscale_classes + 1][enh_2x2_positions]
                                         [enh_upscale_taps];
extern int8_t (&vutil_enhance_15x15_coeffs)[enh_upscale_classes + 1][enh_15x15_positions]
                                           [enh_upscale_taps];
extern int8_t (&vutil_enhance_2x1_coeffs)[enh_upscale_classes + 1][enh_2x1_positions]
                                         [enh_upscale_taps];

enum class enh_table { postprocess, upscale_2x2, upscale_15x15, upscale_2x1 };

// Fills a live table with the starter values: the post-filter all zero, then sanitised
// (the identity); each upscaler with a bilinear row in every class. Trained tables replace
// the compiled-in headers; the starter values stay reachable here for comparisons.
void enh_fill_starter(enh_table table);
void enh_fill_starter_all();

// --- Module state ---

constexpr int32_t enh_threshold_initial = 20;
constexpr int32_t enh_threshold_max = 31;

// Stores the threshold index limited to 0..31 (it comes from decoded pictures) and returns
// the value stored.
int32_t enh_set_threshold(int32_t index);
int32_t enh_threshold();
// The difference threshold of a threshold index (0..31): 8 up to 24, 10, 11, 12.
int32_t enh_threshold_value(int32_t index);
// Quantiser group of a threshold index: min((max(q, 1) - 1) / 2, 7).
int32_t enh_quantiser_group(int32_t index);
// Classified mode (on at start): off makes every filter use its table's default class.
void enh_set_classified(bool on);
bool enh_classified();

// --- Post-filter ---

// Pattern of one 8-sample segment across a block edge (between p[3] and p[4]) with
// difference threshold t: bit k for |p_k - p_k+1| > t, then the edge difference in four
// levels through bits 3 and 7.
int32_t enh_segment_pattern(const uint8_t* p, ptrdiff_t step, int32_t t);
// Replaces every post-filter row whose taps sum outside 60..68 by the identity row of its
// position. Runs once on first use; again after a table is rewritten.
void enh_postprocess_sanitise();
// Post-filters the three planes of `source` into `destination` (same size). A non-zero
// threshold index is stored first (limited to 0..31). 0 and "Size error" when the sizes
// differ.
int enh_postprocess_apply(const surface* source, surface* destination, int32_t threshold_index);
// One plane: vertical block edges of each row, then horizontal edges on those results. Only
// rows inside the plane are walked, only segments wholly inside it are filtered, and every
// other sample is copied, so any size works.
void enh_postprocess_kernel(const uint8_t* source, int32_t source_stride, uint8_t* destination,
                            int32_t destination_stride, int32_t width, int32_t height);

// --- Upscalers ---

// By size ratio: equal size -> post-filter (current threshold), 2 x 2, 3/2, 2 x 1; any
// other ratio leaves the destination (0).
int enh_upscale_dispatch(const surface* source, surface* destination);
int enh_upscale_dispatch_alt(const surface* source, surface* destination);

// Contracts (otherwise the size message and nothing written): 2x2 and 2x1 a luma width that
// is a multiple of 8 and an even height; 3/2 a width that is a multiple of 16 and a height
// of 4; destination of the scaled size; strides multiples of 4.
int enhance_2x2(const surface* source, surface* destination);
int enhance_15x15(const surface* source, surface* destination);
int enhance_2x1(const surface* source, surface* destination);

// Row kernels over packed rows: `row` is the source row (the rows above and below at minus
// and plus `stride`, read only when `edge` is 0); output rows at `out` with `out_stride`.
void enhance_2x2_row(const uint8_t* row, int32_t length, int32_t stride, uint8_t* out,
                     int32_t out_stride, int32_t edge);
void enhance_2x1_row(const uint8_t* row, int32_t length, int32_t stride, uint8_t* out,
                     int32_t out_stride, int32_t edge);
// A pair of source rows (row and row + stride) into three output rows.
void enhance_15x15_rows(const uint8_t* row, int32_t length, int32_t stride, uint8_t* out,
                        int32_t out_stride, int32_t edge);
// 2 x 2 source samples into the 3 x 3 plain interpolation.
void enhance_15x15_block_plain(const uint8_t* source, int32_t source_stride, uint8_t* out,
                               int32_t out_stride);
// Class of a 9-sample neighbourhood (TL, T, TR, L, X, R, BL, B, BR).
int32_t enh_upscale_class(const uint8_t* neighbourhood);
