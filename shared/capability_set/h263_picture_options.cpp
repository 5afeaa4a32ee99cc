/*
 * Converts H.263 picture options to lists of video formats and back, with the aspect codes and the
 * three fixed sizes held in tables that both directions share. Towards formats, the fixed sizes
 * come first, then each custom entry is expanded over the standard H.264 sizes inside its bounds.
 * Back from formats, a fixed field is used where size, aspect and option code allow it, and the
 * rest goes into custom entries of one size each. A custom range therefore does not come back as a
 * range.
 */
#include "shared/capability_set/h263_picture_options.h"

#include <algorithm>
#include <iterator>

#include "shared/capability_set/video_level.h"

namespace {

struct aspect_pair {
  uint32_t numerator;
  uint32_t denominator;
};
// The index is the aspect code, so the order must follow the pixel_aspect values.
constexpr aspect_pair aspect_pairs[] = {{0, 0}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};

struct fixed_picture {
  uint32_t h263_picture_options::*interval;
  video_picture_size size;
};
constexpr fixed_picture fixed_pictures[] = {
    {&h263_picture_options::cif4_interval, {704, 576}},
    {&h263_picture_options::cif_interval, {352, 288}},
    {&h263_picture_options::qcif_interval, {176, 144}},
};

// Picture-option code of a format: 1 for option bit 0, 2 for bit 1 (bit 1 wins).
uint32_t option_code(uint32_t codec_word) {
  // With both bits set (0x3) the code is 2, so bit 0 is lost on the way back.
  if ((codec_word & 0x2) != 0) return 2;
  if ((codec_word & 0x1) != 0) return 1;
  return 0;
}

}  // namespace

bool pixel_aspect_from_code(const pixel_aspect_code* code, uint32_t* numerator_out,
                            uint32_t* denominator_out) {
  // A custom pair is handed on unchecked, so a zero numerator or denominator reaches the caller.
  if (code->custom != 0) {
    *numerator_out = code->code;
    *denominator_out = code->denominator;
    return true;
  }
  if (code->code >= std::size(aspect_pairs)) return false;
  *numerator_out = aspect_pairs[code->code].numerator;
  *denominator_out = aspect_pairs[code->code].denominator;
  return true;
}

// Pairs are compared as they stand, without reducing them: 12:11 gives code 2, but 24:22 becomes a
// custom code carrying 24 and 22.
pixel_aspect_code pixel_aspect_to_code(uint32_t numerator, uint32_t denominator) {
  for (uint32_t code = 0; code < std::size(aspect_pairs); ++code)
    if (aspect_pairs[code].numerator == numerator && aspect_pairs[code].denominator == denominator)
      return {0, code, 0};
  return {1, numerator, denominator};
}

void h263_formats_from_options(uint32_t codec, const h263_picture_options* options,
                               video_format* formats_out, uint32_t* count_out) {
  uint32_t count = 0;
  for (const fixed_picture& fixed : fixed_pictures) {
    const uint32_t interval = options->*fixed.interval;
    if (interval == 0) continue;
    video_format& format = *video_format_init(&formats_out[count++], codec);  // 12:11
    format.width = fixed.size.width;
    format.height = fixed.size.height;
    format.picture_interval = interval;
  }
  // The clamp keeps a custom_count above 16 from reading past the array.
  const uint32_t entries = std::min(options->custom_count, h263_custom_entry_max);
  for (uint32_t entry = 0; entry < entries; ++entry) {
    const h263_custom_picture& custom = options->custom[entry];
    const uint32_t code = custom.interval_word >> h263_option_code_shift;
    // An unknown aspect code reads as unspecified.
    uint32_t numerator = 0, denominator = 0;
    (void)pixel_aspect_from_code(&custom.aspect, &numerator, &denominator);
    for (const video_picture_size& size : h264_picture_sizes) {
      if (count >= video_capability_max_formats) break;
      // Bounds are inclusive. An entry with equal minimum and maximum yields a format only if that
      // exact size is in the H.264 table.
      if (size.width < custom.min_width || size.width > custom.max_width ||
          size.height < custom.min_height || size.height > custom.max_height)
        continue;
      video_format& format = *video_format_init(&formats_out[count++], codec);
      format.width = size.width;
      format.height = size.height;
      format.picture_interval = custom.interval_word & h263_interval_mask;
      format.codec_word = code == 1 ? 0x1 : code == 2 ? 0x2 : 0;
      format.aspect_numerator = numerator;
      format.aspect_denominator = denominator;
    }
  }
  *count_out = count;
}

void h263_options_from_formats(h263_picture_options* options_out, uint32_t codec,
                               const video_format* formats, uint32_t count) {
  *options_out = h263_picture_options{};
  for (uint32_t i = 0; i < count; ++i) {
    const video_format& format = formats[i];
    const bool unspecified = format.aspect_numerator == 0 && format.aspect_denominator == 0;
    const bool standard_aspect =
        unspecified || (format.aspect_numerator == pixel_aspect_cif_numerator &&
                        format.aspect_denominator == pixel_aspect_cif_denominator);
    // For other codecs the word has another meaning (H.264 keeps a level index there), so it must
    // not be read as option bits.
    const uint32_t code = codec == video_codec_h263 ? option_code(format.codec_word) : 0;
    bool fixed_size = false;
    for (const fixed_picture& fixed : fixed_pictures) {
      if (format.width != fixed.size.width || format.height != fixed.size.height) continue;
      if (standard_aspect && code == 0) {
        // When a size occurs twice, the later interval replaces the earlier one.
        options_out->*fixed.interval = format.picture_interval;
        fixed_size = true;
      }
    }
    // A fixed field says nothing about the aspect, so an unspecified one is also
    // kept as a custom entry.
    if (fixed_size && !unspecified) continue;
    // A full custom array skips this format but not the loop, because a later format may still
    // fill a fixed field.
    if (options_out->custom_count >= h263_custom_entry_max) continue;
    h263_custom_picture& custom = options_out->custom[options_out->custom_count++];
    // The shift binds tighter than the OR: interval 2 with code 1 gives 0x10000002. The mask keeps
    // a large interval out of the code bits.
    custom.interval_word =
        (format.picture_interval & h263_interval_mask) | code << h263_option_code_shift;
    custom.min_width = custom.max_width = format.width;
    custom.min_height = custom.max_height = format.height;
    custom.aspect = pixel_aspect_to_code(format.aspect_numerator, format.aspect_denominator);
  }
}
