/*
 * Relates picture formats to H.264 and MPEG-4 levels in both directions: which sizes and rates a
 * level admits, and which level a set of formats needs. Sizes become macroblock counts and picture
 * intervals become macroblock rates, which compare directly with the level tables. An interval
 * counts periods of a 30 or 25 pictures per second base, so a larger one means a slower picture
 * rate. For H.264, h264_effective_limits merges a level with individually raised limits, and both
 * the format check and the level derivation build on it.
 */
#include "shared/capability_set/video_level.h"

#include <algorithm>
#include <iterator>

#include "shared/misc/log_output.h"

namespace {

struct level_limits {
  uint32_t max_fs;    // macroblocks
  uint32_t max_mbps;  // macroblocks per second
  uint32_t max_br;    // bit/s (H.264: the VCL MaxBR of Baseline, x 1000)
};

// ITU-T H.264 Table A-1, by level index (index 0: no level).
constexpr level_limits h264_levels[h264_level_index_count] = {
    {0, 0, 0},                   // none
    {99, 1485, 64000},           // 1
    {396, 3000, 192000},         // 1.1
    {396, 6000, 384000},         // 1.2
    {396, 11880, 768000},        // 1.3
    {396, 11880, 2000000},       // 2
    {792, 19800, 4000000},       // 2.1
    {1620, 20250, 4000000},      // 2.2
    {1620, 40500, 10000000},     // 3
    {3600, 108000, 14000000},    // 3.1
    {5120, 216000, 20000000},    // 3.2
    {8192, 245760, 20000000},    // 4
    {8192, 245760, 50000000},    // 4.1
    {8704, 522240, 50000000},    // 4.2
    {22080, 589824, 135000000},  // 5
    {36864, 983040, 240000000},  // 5.1
};

// MPEG-4 Visual Simple Profile levels 1 to 3.
constexpr level_limits mpeg4_levels[mpeg4_level_count] = {
    {99, 1485, 64000},
    {396, 5940, 128000},
    {396, 11880, 384000},
};

// Clamps instead of wrapping, so an enormous count still compares as too large for a level.
uint32_t saturate(uint64_t value) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
}

// count * rate_base / interval with an interval of 0 counting as 1, truncated.
uint64_t macroblock_rate(uint32_t count, uint32_t rate_base, uint32_t interval) {
  // Widening first keeps the product from overflowing. 396 macroblocks at interval 2 of the 30
  // base give 5940 per second.
  return uint64_t{count} * rate_base / std::max<uint32_t>(interval, 1);
}

// The smallest picture interval at `rate_base` pictures/s that keeps `count`
// macroblocks within max_mbps: ceil(count * rate_base / max_mbps), at least 1.
// A picture of no macroblocks runs at any rate; a level without a rate admits no
// other picture.
bool smallest_interval(uint32_t count, uint32_t rate_base, uint32_t max_mbps, uint32_t* out) {
  if (count == 0) {
    *out = 1;
    return true;
  }
  // Also protects the division below from a zero divisor.
  if (max_mbps == 0) return false;
  // 1584 macroblocks at 30 per second need 47520; against a limit of 40500 that rounds up to
  // interval 2.
  const uint64_t needed = uint64_t{count} * rate_base;
  *out = saturate(std::max<uint64_t>((needed + max_mbps - 1) / max_mbps, 1));
  return true;
}

// Lets callers pass null for a result they do not want.
void store(uint32_t* out, uint32_t value) {
  if (out != nullptr) *out = value;
}

bool look_up(const level_limits* table, size_t count, size_t index, uint32_t* max_fs_out,
             uint32_t* max_mbps_out, uint32_t* max_br_out) {
  // Nothing is written for an unknown index, so callers that start from zeros keep them as the
  // limits.
  if (index >= count) return false;
  store(max_fs_out, table[index].max_fs);
  store(max_mbps_out, table[index].max_mbps);
  store(max_br_out, table[index].max_br);
  return true;
}

video_format make_format(uint32_t codec, video_picture_size size, uint32_t interval) {
  video_format format;
  video_format_init(&format, codec);
  format.width = size.width;
  format.height = size.height;
  format.picture_interval = interval;
  // 0:0 marks the aspect as unspecified, since a level limits macroblocks and says nothing about
  // pixel shape.
  format.aspect_numerator = 0;
  format.aspect_denominator = 0;
  return format;
}

}  // namespace

uint32_t video_macroblock_count(uint32_t width, uint32_t height) {
  // Only the width is cut to whole macroblocks before multiplying; the height is divided last.
  // 1920x1080 gives 120 * 1080 / 16 = 8100, and a width below 16 gives 0.
  return saturate(uint64_t{width / 16} * height / 16);
}

bool h264_level_limits(uint32_t index, uint32_t* max_fs_out, uint32_t* max_mbps_out,
                       uint32_t* max_br_out) {
  return look_up(h264_levels, std::size(h264_levels), index, max_fs_out, max_mbps_out, max_br_out);
}

bool mpeg4_level_limits(uint32_t level, uint32_t* max_fs_out, uint32_t* max_mbps_out,
                        uint32_t* max_br_out) {
  if (level == 0) return false;
  // Levels count from 1 and the table from 0, so level 2 reads entry 1.
  return look_up(mpeg4_levels, std::size(mpeg4_levels), level - 1, max_fs_out, max_mbps_out,
                 max_br_out);
}

void h264_effective_limits(const h264_level_params* params, uint32_t* max_fs_out,
                           uint32_t* max_mbps_out, uint32_t* max_br_out) {
  // An unknown index has no limits of its own: only the raised values count.
  uint32_t max_fs = 0, max_mbps = 0, max_br = 0;
  (void)h264_level_limits(params->level_index, &max_fs, &max_mbps, &max_br);
  // A raised value can lift a limit but not lower it: level index 8 allows 40500 macroblocks per
  // second, so a raised 108000 wins while a raised 20000 has no effect.
  store(max_fs_out, std::max(max_fs, params->max_fs));
  store(max_mbps_out, std::max(max_mbps, params->max_mbps));
  store(max_br_out, std::max(max_br, params->max_br));
}

bool h264_check_format(const h264_level_params* params, uint32_t width, uint32_t height,
                       uint32_t* max_br_out, uint32_t* interval30_out, uint32_t* interval25_out,
                       uint32_t* macroblocks_out) {
  uint32_t max_fs, max_mbps, max_br;
  h264_effective_limits(params, &max_fs, &max_mbps, &max_br);
  const uint32_t count = video_macroblock_count(width, height);
  uint32_t interval30, interval25;
  // Both bases must work out before any output is written. 704x576 is 1584 macroblocks; at level
  // index 8 it gets interval 2 on the 30 base but 1 on the 25 base (39600 against 40500).
  if (count > max_fs || !smallest_interval(count, 30, max_mbps, &interval30) ||
      !smallest_interval(count, 25, max_mbps, &interval25))
    return false;
  // The bit rate limit is only handed back; no bit rate is checked here.
  store(max_br_out, max_br);
  store(interval30_out, interval30);
  store(interval25_out, interval25);
  store(macroblocks_out, count);
  return true;
}

// Works in two modes. With `smallest` it returns the first level that covers every need; otherwise
// the last level before one whose limits exceed a need. For 704x576 with intervals 2 and 1 and
// 2000000 bit/s the needs are 1584 macroblocks and 39600 per second: the first mode gives index 8,
// the second index 5, because index 6 already allows 4000000 bit/s.
uint32_t h264_level_for_format(uint32_t width, uint32_t height, uint32_t bit_rate,
                               uint32_t interval30, uint32_t interval25, uint32_t custom_fs,
                               bool smallest) {
  const uint32_t fs = std::max(video_macroblock_count(width, height), custom_fs);
  const uint64_t mbps =
      std::max(macroblock_rate(fs, 30, interval30), macroblock_rate(fs, 25, interval25));
  for (uint32_t index = 1; index < h264_level_index_count; ++index) {
    const level_limits& level = h264_levels[index];
    if (smallest) {
      if (level.max_fs >= fs && level.max_mbps >= mbps && level.max_br >= bit_rate) return index;
    } else if (level.max_fs > fs || level.max_mbps > mbps || level.max_br > bit_rate) {
      // Relies on the table never decreasing from one row to the next. If the first level already
      // exceeds a need, the result is 0, no level.
      return index - 1;
    }
  }
  // Running out of rows means no level suffices in the first mode, and that the top level is still
  // within the needs in the second.
  return smallest ? 0 : h264_level_index_count - 1;
}

bool mpeg4_check_format(uint32_t level, uint32_t width, uint32_t height, uint32_t* max_br_out,
                        uint32_t* interval_out) {
  // Level 0 is what a capability whose formats fit no level carries: it has
  // zero limits, so only a picture of no macroblocks passes.
  uint32_t max_fs = 0, max_mbps = 0, max_br = 0;
  (void)mpeg4_level_limits(level, &max_fs, &max_mbps, &max_br);
  const uint32_t count = video_macroblock_count(width, height);
  uint32_t interval;
  if (count > max_fs || !smallest_interval(count, 30, max_mbps, &interval)) return false;
  store(max_br_out, max_br);
  store(interval_out, interval);
  return true;
}

uint32_t mpeg4_level_for_format(uint32_t width, uint32_t height, uint32_t bit_rate,
                                uint32_t interval) {
  const uint32_t count = video_macroblock_count(width, height);
  const uint64_t mbps = macroblock_rate(count, 30, interval);
  for (uint32_t level = 1; level <= mpeg4_level_count; ++level) {
    const level_limits& limits = mpeg4_levels[level - 1];
    // 352x288 at interval 3 is 396 macroblocks and 3960 per second; with 128000 bit/s, level 2 is
    // the first to cover it.
    if (limits.max_fs >= count && limits.max_mbps >= mbps && limits.max_br >= bit_rate)
      return level;
  }
  // No level covers the format; mpeg4_check_format later treats this 0 as zero limits.
  return 0;
}

void h264_formats_for_level(const h264_level_params* params, video_format* formats_out,
                            uint32_t* count_out) {
  uint32_t count = 0;
  for (const video_picture_size& size : h264_picture_sizes) {
    if (count >= video_capability_max_formats) break;
    uint32_t interval30, interval25, macroblocks;
    if (!h264_check_format(params, size.width, size.height, nullptr, &interval30, &interval25,
                           &macroblocks))
      continue;
    video_format& format = formats_out[count++];
    // Assigns the whole record, so it has to come before the single fields below or it would wipe
    // them.
    format = make_format(video_codec_h264, size, interval30);
    // Stores the level index with the format, which h264_level_params_from_formats later takes as
    // that format's level without computing one.
    format.codec_word = params->level_index;
    format.interval25 = interval25;
    format.frame_macroblocks = macroblocks;
  }
  *count_out = count;
}

void mpeg4_formats_for_level(uint32_t level, video_format* formats_out, uint32_t* count_out) {
  uint32_t count = 0;
  for (const video_picture_size& size : mpeg4_picture_sizes) {
    if (count >= video_capability_max_formats) break;
    uint32_t interval;
    if (!mpeg4_check_format(level, size.width, size.height, nullptr, &interval)) continue;
    formats_out[count++] = make_format(video_codec_mpeg4, size, interval);
  }
  *count_out = count;
}

// Works in two passes. The first settles one level for the whole list, the second raises single
// limits wherever a format or the bit rate still goes beyond that level. The order matters,
// because the second pass measures against the level chosen in the first. The reference caps the
// level and feeds the warnings, but it does not stop a limit from being raised.
void h264_level_params_from_formats(h264_level_params* params_out, const video_format* formats,
                                    uint32_t count, uint32_t bit_rate,
                                    const h264_level_params* reference, int32_t category) {
  *params_out = h264_level_params{};
  uint32_t level = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const video_format& format = formats[i];
    uint32_t interval25 = format.interval25;
    // A 25-base interval that is absent or longer than the 30-base one is replaced for the level
    // choice: intervals 2 and 3 are treated as 2 and 2. The list itself is not changed.
    if (interval25 == 0 || interval25 > format.picture_interval) {
      log_output_print_typed(category, log_level_warning, "Unexpected mpi25 value %u",
                             format.interval25);
      interval25 = format.picture_interval;
    }
    // A level index stored in the format wins over a computed one. With a reference the smallest
    // sufficient level is sought, without one the highest level that stays within the needs.
    const uint32_t format_level =
        format.codec_word != 0
            ? format.codec_word
            : h264_level_for_format(format.width, format.height, bit_rate, format.picture_interval,
                                    interval25, format.frame_macroblocks, reference != nullptr);
    // One level has to serve the whole list, so the most demanding format decides.
    level = std::max(level, format_level);
  }
  // Needs cut off by this cap are not lost; they return as raised limits below.
  params_out->level_index =
      std::min(level, reference != nullptr ? reference->level_index : h264_default_level_cap);

  // Without a reference nothing was advertised, so there is nothing to exceed.
  const bool report = category >= 0 && reference != nullptr;
  uint32_t reference_fs = 0, reference_mbps = 0, reference_br = 0;
  if (reference != nullptr)
    h264_effective_limits(reference, &reference_fs, &reference_mbps, &reference_br);

  uint32_t max_br;
  // The raised fields are still zero at this point, so this is the bit rate of the level alone.
  h264_effective_limits(params_out, nullptr, nullptr, &max_br);
  if (max_br < bit_rate) {
    if (report && reference_br < bit_rate)
      log_output_print_typed(category, log_level_warning,
                             "H.264 TX capability exceeds advertised RX (BR)");
    params_out->max_br = bit_rate;
  }

  for (uint32_t i = 0; i < count; ++i) {
    const video_format& format = formats[i];
    const uint32_t macroblocks = video_macroblock_count(format.width, format.height);
    // A format may carry a larger frame size than its dimensions need; the greater one must be
    // allowed.
    const uint32_t fs = std::max(macroblocks, format.frame_macroblocks);
    const uint32_t interval = std::max<uint32_t>(format.picture_interval, 1);
    const uint32_t interval25 = format.interval25 != 0 ? format.interval25 : interval;
    // The faster of the two bases decides.
    const uint32_t mbps = saturate(uint64_t{interval} * 25 < uint64_t{interval25} * 30
                                       ? macroblock_rate(macroblocks, 30, interval)
                                       : macroblock_rate(macroblocks, 25, interval25));
    uint32_t max_fs, max_mbps;
    // Read again for each format so that raises made for earlier ones count; a limit therefore
    // only grows along the list.
    h264_effective_limits(params_out, &max_fs, &max_mbps, nullptr);
    if (max_fs < fs) {
      // Warns only if the advertised limits are exceeded as well; going beyond the chosen level
      // alone is raised silently.
      if (report && reference_fs < fs) {
        log_output_print_typed(category, log_level_warning,
                               "H.264 TX capability exceeds advertised RX (FS)");
        log_output_print_typed(category, log_level_warning,
                               "requiredMaxMBs=%u, customMaxFrameSize=%u", fs, reference->max_fs);
      }
      params_out->max_fs = fs;
    }
    if (max_mbps < mbps) {
      if (report && reference_mbps < mbps) {
        log_output_print_typed(category, log_level_warning,
                               "H.264 TX capability exceeds advertised RX (MBPS)");
        log_output_print_typed(category, log_level_warning,
                               "maxMBPS=%u, requiredMaxMBPS=%u, customMaxMacroBlocksPerSecond=%u",
                               max_mbps, mbps, reference->max_mbps);
      }
      params_out->max_mbps = mbps;
    }
  }
}
