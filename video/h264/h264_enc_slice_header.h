// video/h264/h264_enc_slice_header.h: the encoder's slice header (ITU-T H.264 7.3.3 as this
// encoder writes it: one reference picture, 8-bit frame_num, POC type 0 with an 8-bit lsb
// or type 2) and the mapping of the rate control's quantiser to an H.264 QP.
// Threads: the video engine thread of the encoder instance; no state.
#pragma once
#include <cstdint>

struct rc_state;  // video/codec/rate_control.h

// Feature flags of the frame that the slice header reads (see also h264_enc_rtp.h).
constexpr uint32_t h264_feature_deblock_idc2 = 0x40;  // filter within slices only

struct h264_enc_slice_params {
  int32_t first_mb;    // the slice's first macroblock in the (part) picture
  int32_t width;       // picture width in pixels, a multiple of 16
  uint16_t band;       // the input's band word: split input places the part by band >> 10
  bool idr;            // slice_type 7 and the IDR fields; else a P slice (5)
  uint32_t features;   // the frame's feature flags
  uint32_t frame_num;  // the frame_num counter (its low 8 bits are written)
  int32_t qp;          // 0..51
  bool deblocking;     // the frame's deblocking flag; off writes idc 1
  bool idr_alternate = false;  // the other idr_pic_id of the pair (an IDR right after an IDR)
};

// Writes the header's entries from `write` (at most 16) and returns the position behind them.
uint32_t* h264_enc_write_slice_header(uint32_t* write, const h264_enc_slice_params* params);

// The rate control's quantiser q as an H.264 QP: with the rate control off q (H.263 scale
// 1..31) x 51 / 31, at least 1; on, q in 1/16 steps of that scale (its choice before rounding,
// so that the QP moves by one where a whole step would move it by 2.5) x 2.5 / 16, limited to
// 1..48 and raised to 12 unless the frame is skip-coded.
int32_t h264_enc_qp_map(const rc_state* rc, int32_t q, uint32_t features);
// The rate control's current choice as h264_enc_qp_map takes it.
int32_t h264_enc_rc_choice(const rc_state* rc);
// rc_init for this encoder, which adds its macroblocks' quantisers in 1/16 steps.
void h264_enc_rc_init(rc_state* rc, int32_t frame_rate);
// The same mapping under the name the mode decision's λ lookup uses.
inline int32_t h264_enc_qp_lambda(const rc_state* rc, int32_t q, uint32_t features) {
  return h264_enc_qp_map(rc, q, features);
}
