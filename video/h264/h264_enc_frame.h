// video/h264/h264_enc_frame.h: the H.264 encoder's frame level. One call codes one input
// picture into one access unit: the drop, IDR and P decisions, the frame's feature flags from
// the host's load, the RTP timestamp step, the rate control's frame start and booking, the
// slice loop, the loop filter over the reconstruction (the standard's filter with idc 0, or
// idc 2 across slices of split input), border extension and the one-slot reference rotation.
// Threads: the video engine thread of the encoder instance; the state is the context's.
// Ownership: the caller owns the context, the input planes and the NAL sink.
#pragma once
#include <cstdint>

#include "video/h264/h264_enc_slice.h"
#include "video/h264/h264_enc_slice_header.h"

// Option word bits the frame level reads (the rate control reads the word too).
constexpr uint32_t h264_enc_option_keyframe = 0x1;
constexpr uint32_t h264_enc_option_restart_deblock = 0x4;
constexpr uint32_t h264_enc_option_drop_forced_skip = 0x2000;

// Feature flags of the frame level (the others: h264_enc_slice.h, h264_enc_rtp.h).
constexpr uint32_t h264_feature_deblock = 0x10;
constexpr uint32_t h264_feature_skip_codes = 0x400;
constexpr uint32_t h264_enc_compatible_features = 0x2f2c;
constexpr uint32_t h264_enc_compatible_mode = 11;

// Results.
constexpr int32_t h264_enc_done = 0;
constexpr int32_t h264_enc_no_input = 2;
constexpr int32_t h264_enc_too_large = 3;

// The input picture: planes, coded size and split word (bits 10-15 the part's first
// macroblock row, bits 0-7 the full height / 4; 0 for a whole picture).
struct h264_enc_frame_input {
  h264_enc_source source;
  int32_t width, height;
  uint16_t split;
};

// The frame's feature flags from the load (updates the held load).
uint32_t h264_enc_frame_features(h264_enc_frame_level* frame, uint16_t split);

// Codes one frame (null input: no picture). Its packets go to the packet layer
// (ctx->output: the frame's packet list, or the direct sink when one is set). Returns
// h264_enc_done (also for a dropped frame), h264_enc_no_input or h264_enc_too_large.
int32_t h264_encode_frame(h264_enc_context* ctx, const h264_enc_frame_input* input);

// The loop filter over the current picture's macroblock rows from ctx->deblocked_rows up to
// `end_row` (not included), in raster order. The slice loop calls it for the rows that no
// macroblock still to be coded predicts from, while they are still in the cache; the frame
// filters the rest after its last slice.
void h264_enc_deblock_rows(h264_enc_context* ctx, int32_t end_row);
// The four bS of the internal edge `index` (1..3) of a macroblock, vertical or horizontal.
uint32_t h264_enc_edge_strength(const h264_enc_context* ctx, int32_t mb, int32_t index,
                                bool horizontal);
