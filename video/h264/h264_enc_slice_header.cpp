/*
 * Turns a slice's parameters into a row of coded entries, one or two syntax groups at a time, and
 * maps the rate control's quantiser to a QP. A value from h264_enc_rc_choice must go to
 * h264_enc_qp_map with the same rc_state, because rc->enabled selects the scale in both.
 */
#include "video/h264/h264_enc_slice_header.h"

#include "video/codec/rate_control.h"
#include "video/h264/h264_enc_bits.h"
#include "video/h264/h264_enc_rtp.h"

namespace {

constexpr int kBandShift = 10;
constexpr uint32_t kSliceTypeIdr = 7;  // I, all slices of the picture I
constexpr uint32_t kSliceTypeP = 5;    // P, all slices of the picture P
// num_ref_idx_active_override_flag 1, num_ref_idx_l0_active_minus1 ue(0),
// ref_pic_list_reordering_flag_l0 0, adaptive_ref_pic_marking_mode_flag 0.
constexpr uint32_t kPSliceBits = 0xC;
constexpr int kQpMax = 51;
constexpr int kQpRateControlMax = 48;
constexpr int kQpRateControlMin = 12;

}  // namespace

uint32_t* h264_enc_write_slice_header(uint32_t* write, const h264_enc_slice_params* p) {
  const bool compatible = (p->features & h264_feature_compatible) != 0;
  // band >> 10 counts macroblock rows: width 640 and band 2048 give 2 rows of 40, so 80 is added
  // to first_mb.
  const uint32_t first = uint32_t(p->first_mb + p->width / 16 * (p->band >> kBandShift));
  *write++ = h264_enc_code_ue(first);
  *write++ = h264_enc_code_ue(p->idr ? kSliceTypeIdr : kSliceTypeP);
  *write++ = h264_enc_code_ue(compatible ? 2 : 0);  // pic_parameter_set_id
  *write++ = h264_enc_code(p->frame_num & 0xff, 8);
  // Consecutive IDR pictures must differ in idr_pic_id, so idr_alternate flips the value the
  // compatible flag gives.
  if (p->idr) *write++ = h264_enc_code_ue((compatible ? 1u : 0u) ^ (p->idr_alternate ? 1u : 0u));
  if (p->features & h264_feature_poc_type0)
    *write++ = h264_enc_code((2 * p->frame_num) & 0xff, 8);  // pic_order_cnt_lsb
  if (p->idr)
    *write++ = h264_enc_code(0, 2);  // no_output_of_prior_pics_flag, long_term_reference_flag
  else
    *write++ = h264_enc_code(kPSliceBits, 4);
  *write++ = h264_enc_code_se(p->qp - 26);
  const uint32_t idc = !p->deblocking ? 1 : (p->features & h264_feature_deblock_idc2) ? 2 : 0;
  *write++ = h264_enc_code_ue(idc);
  // A decoder expects the two offsets only when idc is not 1.
  if (idc != 1) {
    *write++ = h264_enc_code_se(0);  // slice_alpha_c0_offset_div2
    *write++ = h264_enc_code_se(0);  // slice_beta_offset_div2
  }
  return write;
}

int32_t h264_enc_rc_choice(const rc_state* rc) { return rc->enabled ? rc->quantiser16 : rc->quantiser; }

void h264_enc_rc_init(rc_state* rc, int32_t frame_rate) {
  rc_init(rc, frame_rate);
  rc->sum_in_sixteenths = 1;
}

int32_t h264_enc_qp_map(const rc_state* rc, int32_t q, uint32_t features) {
  if (rc->enabled == 0) {
    const int32_t qp = q * kQpMax / 31;
    return qp < 1 ? 1 : qp;
  }
  // q 160, a whole 10, gives 25; q 16 gives 2, which the floor below lifts to 12 unless the frame
  // is skip-coded.
  int32_t qp = q * 40 / 256;
  qp = qp < 1 ? 1 : qp > kQpRateControlMax ? kQpRateControlMax : qp;
  if (!(features & h264_feature_skip_coded) && qp < kQpRateControlMin) qp = kQpRateControlMin;
  return qp;
}
