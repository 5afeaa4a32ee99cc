/*
 * Converts a chosen video, content or audio mode to a capability and back, and reduces a video
 * capability to one covering format. Going from mode to capability, the mode's kind picks the
 * union member to read and expands it into formats; going back, the codec type picks the kind and
 * the formats are condensed into a level, an option set or one picture. The extended variants
 * carry a header across and leave the rest to the plain video pair. The level arithmetic and the
 * H.263 option mapping are done by helpers this code calls, and no state is kept between calls.
 */
#include "shared/capability_set/video_mode.h"

#include <algorithm>

#include "shared/capability_set/video_level.h"

namespace {

// Rounds up, so a partly filled macroblock counts as a whole one: 1080 gives 1095 / 16 = 68. The
// sum is made in 64 bits because adding 15 near UINT32_MAX would wrap to a tiny count.
uint64_t macroblock_columns(uint32_t pixels) {
  return (uint64_t{pixels} + 15) / 16;
}

// Grows width and height in 16-pixel steps until the picture covers `target`
// macroblocks, keeping one side when the target divides evenly by the other.
void grow_to_macroblocks(uint32_t* width, uint32_t* height, uint32_t target) {
  // A zero side would make every step a division by zero; start it at one
  // macroblock instead.
  if (*width == 0) *width = 16;
  if (*height == 0) *height = 16;
  // Each pass either returns or enlarges at least one side, so the loop ends. An exact division
  // reaches the target at once, and the next pass returns.
  for (;;) {
    const uint64_t columns = macroblock_columns(*width);
    const uint64_t rows = macroblock_columns(*height);
    if (columns * rows >= target) return;
    // With 640x480 (40 by 30) and a target of 1620, 40 does not divide 1620 but 30 does, so the
    // width becomes 54 * 16 = 864 and the height stays 480. The side being set can only grow,
    // since the present product is below the target.
    if (target % columns == 0) {
      *height = static_cast<uint32_t>(target / columns * 16);
    } else if (target % rows == 0) {
      *width = static_cast<uint32_t>(target / rows * 16);
    } else if (columns * (rows + 1) < target) {
      // One more row is not enough here. If one more column would fall short too, both sides grow;
      // otherwise the extra column alone reaches the target. For 22 by 18 and a target of 500, 22
      // * 19 = 418 and 23 * 18 = 414 both fall short, so the next pass starts from 23 by 19.
      if ((columns + 1) * rows < target) *height += 16;
      *width += 16;
    } else {
      *height += 16;
    }
  }
}

}  // namespace

// The kind must match the union member that was last filled, because it alone decides which one is
// read. The bit rate and area are copied first so that the H.264 case can then adjust them.
void video_capability_from_mode(video_capability* cap, const video_mode* mode) {
  video_capability_init(cap, mode->codec_type);
  cap->max_bit_rate = mode->bit_rate;
  cap->area = mode->area;
  switch (mode->kind) {
    case video_mode_picture_options:
      h263_formats_from_options(mode->codec_type, &mode->body.picture_options, cap->formats,
                                &cap->format_count);
      break;
    case video_mode_h264_level: {
      const h264_level_params& level = mode->body.h264_level;
      uint32_t max_fs, max_mbps, max_br;
      h264_effective_limits(&level, &max_fs, &max_mbps, &max_br);
      cap->area.h264.max_fs = max_fs;
      cap->area.h264.max_mbps = max_mbps;
      // Cleared even when the copied area had it set, so video_mode_from_capability works the
      // level out from the formats instead of taking the parameters stored on the next line.
      cap->area.h264.level_params_valid = 0;
      cap->area.h264.level_params = level;
      // The level can only lower the rate: a mode at 4000000 bit/s with an effective max-br of
      // 2000000 yields 2000000, while a mode at 1000000 keeps its own value.
      cap->max_bit_rate = std::min(cap->max_bit_rate, max_br);
      h264_formats_for_level(&level, cap->formats, &cap->format_count);
      break;
    }
    case video_mode_mpeg4_level:
      mpeg4_formats_for_level(mode->body.mpeg4_level, cap->formats, &cap->format_count);
      break;
    default: {
      video_format& format = *video_format_init(&cap->formats[0], mode->codec_type);
      format.picture_interval = mode->body.picture.picture_interval;
      format.width = mode->body.picture.width;
      format.height = mode->body.picture.height;
      format.aspect_numerator = 0;
      format.aspect_denominator = 0;
      cap->format_count = 1;
      break;
    }
  }
}

// The mode is reset before the reference is read, so the two must be different objects. The codec
// type, not any stored kind, decides which body member is filled.
void video_mode_from_capability(video_mode* mode, const video_capability* cap,
                                const video_mode* reference, int32_t category) {
  *mode = video_mode{};
  mode->codec_type = cap->codec_type;
  mode->bit_rate = cap->max_bit_rate;
  mode->area = cap->area;
  const uint32_t count = video_capability_format_count(cap);
  switch (cap->codec_type) {
    case video_codec_h264: {
      mode->kind = video_mode_h264_level;
      if (cap->area.h264.level_params_valid != 0) {
        mode->body.h264_level = cap->area.h264.level_params;
        break;
      }
      // Both the codec and the kind must agree before the reference's H.264 member is read, since
      // another kind would have filled a different union member. Otherwise null is passed and the
      // default level cap applies.
      const bool h264_reference = reference != nullptr &&
                                  reference->codec_type == video_codec_h264 &&
                                  reference->kind == video_mode_h264_level;
      h264_level_params_from_formats(&mode->body.h264_level, cap->formats, count, cap->max_bit_rate,
                                     h264_reference ? &reference->body.h264_level : nullptr,
                                     category);
      break;
    }
    case video_codec_mpeg4: {
      mode->kind = video_mode_mpeg4_level;
      uint32_t level = 0;
      // The highest level needed by a single format wins: formats needing levels 1 and 3 give 3. A
      // format that fits no level counts as 0 and so does not raise the result, and an empty list
      // leaves 0.
      for (uint32_t i = 0; i < count; ++i)
        level = std::max(
            level, mpeg4_level_for_format(cap->formats[i].width, cap->formats[i].height,
                                          cap->max_bit_rate, cap->formats[i].picture_interval));
      mode->body.mpeg4_level = level;
      break;
    }
    case video_codec_h263:
    case video_codec_h261:
      mode->kind = video_mode_picture_options;
      h263_options_from_formats(&mode->body.picture_options, cap->codec_type, cap->formats, count);
      break;
    default:
      mode->kind = video_mode_single_picture;
      // Only the first format survives, because this kind of mode holds a single picture.
      if (count > 0) {
        mode->body.picture = {cap->formats[0].picture_interval, cap->formats[0].width,
                              cap->formats[0].height};
      }
      break;
  }
}

void extended_video_capability_from_mode(extended_video_capability* cap,
                                         const extended_video_mode* mode) {
  cap->header = mode->header;
  video_capability_from_mode(&cap->video, &mode->video);
}

void extended_video_mode_from_capability(extended_video_mode* mode,
                                         const extended_video_capability* cap,
                                         const extended_video_mode* reference, int32_t category) {
  mode->header = cap->header;
  // A null reference is passed on as null, as it has no video member to point at.
  video_mode_from_capability(&mode->video, &cap->video,
                             reference != nullptr ? &reference->video : nullptr, category);
}

// A mode has no counterpart for first_parameter, so it is set to 0 here and dropped on the way
// back.
void audio_capability_from_mode(audio_capability* cap, const audio_mode* mode) {
  cap->codec_type = mode->codec_type;
  cap->first_parameter = 0;
  cap->frames_per_packet = mode->frames_per_packet;
  cap->area = mode->area;
}

void audio_mode_from_capability(audio_mode* mode, const audio_capability* cap) {
  mode->codec_type = cap->codec_type;
  mode->frames_per_packet = cap->frames_per_packet;
  mode->area = cap->area;
}

void video_capability_largest_format(video_format* format_out, const video_capability* cap) {
  video_format& out = *video_format_init(format_out, cap->codec_type);
  out.aspect_numerator = 0;
  out.aspect_denominator = 0;
  const uint32_t count = video_capability_format_count(cap);
  uint64_t largest_area = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const video_format& format = cap->formats[i];
    const uint32_t interval = std::max<uint32_t>(format.picture_interval, 1);
    // The first format seeds the minimum, so the interval set by video_format_init does not take
    // part. An interval of 0 has already been raised to 1.
    out.picture_interval = i == 0 ? interval : std::min(out.picture_interval, interval);
    if (cap->codec_type == video_codec_h264) {
      const uint64_t area = uint64_t{format.width} * format.height;
      // H.264 keeps a size that is really in the list: of 1280x720 and 1024x768 it takes 1280x720
      // (921600 against 786432 pixels), where the other codecs combine the sides into 1280x768. On
      // equal areas the earlier format stays.
      if (area > largest_area) {
        largest_area = area;
        out.width = format.width;
        out.height = format.height;
      }
    } else {
      out.width = std::max(out.width, format.width);
      out.height = std::max(out.height, format.height);
    }
    if (cap->codec_type == video_codec_h263)
      out.codec_word |= format.codec_word & h263_picture_option_mask;
  }
  // A max-fs of 0 means no growth. With 1280x720 and a max-fs of 8192 the target is cut to 3840;
  // 80 columns divide it evenly, so the result is 1280x768.
  if (cap->codec_type == video_codec_h264 && cap->area.h264.max_fs != 0) {
    grow_to_macroblocks(&out.width, &out.height,
                        std::min(cap->area.h264.max_fs, video_largest_format_fs_limit));
  }
}
