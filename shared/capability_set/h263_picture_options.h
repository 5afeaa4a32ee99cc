// shared/capability_set/h263_picture_options.h: H.263 picture options (the three
// fixed CIF-family intervals and up to 16 custom picture entries) and their
// conversion to and from lists of picture formats, with the H.263 pixel aspect
// ratio codes.
// Threads: any; no state.
#pragma once
#include <cstdint>

#include "shared/capability_set/capability_records.h"

constexpr uint32_t h263_custom_entry_max = 16;
// The interval word of a custom entry: the interval in the low 28 bits, a
// picture-option code (1 or 2) in the top 4.
constexpr uint32_t h263_interval_mask = 0x0FFFFFFF;
constexpr uint32_t h263_option_code_shift = 28;

// H.263 pixel aspect ratio codes.
enum pixel_aspect : uint32_t {
  pixel_aspect_unspecified = 0,  // 0:0
  pixel_aspect_square = 1,       // 1:1
  pixel_aspect_12_11 = 2,
  pixel_aspect_10_11 = 3,
  pixel_aspect_16_11 = 4,
  pixel_aspect_40_33 = 5,
};

struct pixel_aspect_code {
  uint32_t custom;  // non-zero: code and denominator hold the pair itself
  uint32_t code;    // pixel_aspect, or the numerator when custom
  uint32_t denominator;
};

struct h263_custom_picture {
  uint32_t interval_word;
  uint32_t min_width;
  uint32_t min_height;
  uint32_t max_width;
  uint32_t max_height;
  pixel_aspect_code aspect;
};

struct h263_picture_options {
  uint32_t cif4_interval;  // 704x576; 0 when not offered
  uint32_t cif_interval;   // 352x288
  uint32_t qcif_interval;  // 176x144
  h263_custom_picture custom[h263_custom_entry_max];
  uint32_t custom_count;  // readers clamp a larger value
};

// The pair of a code, or the stored pair of a custom code. False for an unknown
// code, outputs untouched.
[[nodiscard]] bool pixel_aspect_from_code(const pixel_aspect_code* code, uint32_t* numerator_out,
                                          uint32_t* denominator_out);
// The code of a pair; a pair without a code becomes a custom code carrying it.
pixel_aspect_code pixel_aspect_to_code(uint32_t numerator, uint32_t denominator);

// The formats the options describe (room for video_capability_max_formats):
// the fixed sizes offered, then for each custom entry the standard H.264 sizes
// within its bounds.
void h263_formats_from_options(uint32_t codec, const h263_picture_options* options,
                               video_format* formats_out, uint32_t* count_out);
// The options a list of formats needs.
void h263_options_from_formats(h263_picture_options* options_out, uint32_t codec,
                               const video_format* formats, uint32_t count);
