// shared/capability_set/video_level.h: H.264 levels (ITU-T H.264 Table A-1) and
// MPEG-4 Visual Simple Profile levels, the arithmetic that decides whether a
// picture fits a level, and the lists of standard picture sizes a level allows.
// Threads: any; no state (h264_level_params_from_formats logs).
//
// Macroblock arithmetic: a picture's count is ((width / 16) * height) / 16,
// truncated; a rate in macroblocks per second is count * 30 / interval (30
// pictures/s base) or count * 25 / interval (25 pictures/s base). Sizes come from
// peers (SDP "CUSTOM=" sizes), so everything is computed in 64 bits and
// saturated at UINT32_MAX: a huge picture never wraps round to a small count.
#pragma once
#include <cstddef>
#include <cstdint>

#include "shared/capability_set/capability_records.h"

constexpr uint32_t h264_level_index_count = 16;  // 0 (none) to 15 (level 5.1)
constexpr uint32_t h264_default_level_cap = 5;   // level 2, without a reference
constexpr uint32_t mpeg4_level_count = 3;

struct video_picture_size {
  uint32_t width;
  uint32_t height;
};

// The standard sizes, largest first.
constexpr video_picture_size h264_picture_sizes[] = {
    {1920, 1072}, {1600, 1200}, {1280, 1024}, {1280, 720}, {1024, 768}, {1024, 576},
    {848, 480},   {800, 600},   {768, 448},   {640, 480},  {576, 448},  {560, 320},
    {528, 400},   {512, 288},   {480, 272},   {320, 240},  {704, 576},  {704, 480},
    {352, 288},   {352, 240},   {176, 144},   {176, 120},
};
constexpr video_picture_size mpeg4_picture_sizes[] = {
    {1600, 1200}, {1280, 1024}, {1280, 720}, {1024, 768}, {848, 480}, {800, 600}, {640, 480},
    {704, 576},   {704, 480},   {352, 288},  {352, 240},  {176, 144}, {176, 120},
};

// ((width / 16) * height) / 16, saturated.
uint32_t video_macroblock_count(uint32_t width, uint32_t height);

// MaxFS (macroblocks), MaxMBPS (macroblocks/s) and MaxBR (bit/s) of a level
// index; index 0 gives zeros. False for an index above 15, outputs untouched.
// Null outputs are skipped.
[[nodiscard]] bool h264_level_limits(uint32_t index, uint32_t* max_fs_out, uint32_t* max_mbps_out,
                                     uint32_t* max_br_out);
// The same for MPEG-4 Visual Simple Profile levels 1-3.
[[nodiscard]] bool mpeg4_level_limits(uint32_t level, uint32_t* max_fs_out, uint32_t* max_mbps_out,
                                      uint32_t* max_br_out);

// Each output is the larger of the level's limit (0 for an unknown index) and the
// value in params. Null outputs are skipped.
void h264_effective_limits(const h264_level_params* params, uint32_t* max_fs_out,
                           uint32_t* max_mbps_out, uint32_t* max_br_out);

// True when the picture fits the effective limits: its macroblock count is within
// max-fs and, unless the count is 0, max-mbps is not 0. Then it gives the
// effective max-br, the smallest picture intervals at the 30 and 25 pictures/s
// bases (ceil(count * rate / max-mbps), at least 1) and the count. Outputs are
// untouched on false; null outputs are skipped.
[[nodiscard]] bool h264_check_format(const h264_level_params* params, uint32_t width,
                                     uint32_t height, uint32_t* max_br_out,
                                     uint32_t* interval30_out, uint32_t* interval25_out,
                                     uint32_t* macroblocks_out);

// The level index for a picture: fs = max(count, custom_fs), mbps = the larger of
// fs * 30 / interval30 and fs * 25 / interval25 (0 counts as 1). Smallest: the
// first index whose limits all cover fs, mbps and bit_rate (0 when none does).
// Otherwise: the index before the first whose MaxFS, MaxMBPS or MaxBR exceeds
// fs, mbps or bit_rate (15 when none does).
uint32_t h264_level_for_format(uint32_t width, uint32_t height, uint32_t bit_rate,
                               uint32_t interval30, uint32_t interval25, uint32_t custom_fs,
                               bool smallest);

// As h264_check_format for an MPEG-4 level (an unknown level has zero limits):
// the level's MaxBR and the interval ceil(count * 30 / MaxMBPS), at least 1.
[[nodiscard]] bool mpeg4_check_format(uint32_t level, uint32_t width, uint32_t height,
                                      uint32_t* max_br_out, uint32_t* interval_out);
// The smallest level 1-3 covering the count, count * 30 / interval (0 counts as
// 1) and the bit rate; 0 when none does.
uint32_t mpeg4_level_for_format(uint32_t width, uint32_t height, uint32_t bit_rate,
                                uint32_t interval);

// Fill formats_out (room for video_capability_max_formats) with the standard
// sizes the level accepts, largest first, and set count_out.
void h264_formats_for_level(const h264_level_params* params, video_format* formats_out,
                            uint32_t* count_out);
void mpeg4_formats_for_level(uint32_t level, video_format* formats_out, uint32_t* count_out);

// The level parameters a list of H.264 formats needs at `bit_rate`: the highest
// level of the formats, capped at the reference's level (at index 5 without a
// reference), with max-br, max-fs and max-mbps raised where the formats need
// more than that level gives. Warnings go to `category`; the "exceeds advertised
// RX" ones only when category >= 0 and a reference is given.
void h264_level_params_from_formats(h264_level_params* params_out, const video_format* formats,
                                    uint32_t count, uint32_t bit_rate,
                                    const h264_level_params* reference, int32_t category);
