/*
 * Writes the sequence and picture parameter sets a decoder needs before it can read slices, and
 * sends them as two NAL units. Level and sample aspect ratio are derived from the sequence
 * description, unless the compatible flag puts fixed values in their place. Each writer resets the
 * one bit writer held in the output, queues its codes in bitstream order and closes the RBSP, so a
 * finished set has to be sent before the next is begun. h264_enc_write_parameter_sets keeps that
 * order and fills in the header bytes.
 */
#include "video/h264/h264_enc_param_sets.h"

#include <cstdlib>
#include <iterator>

#include "shared/capability_set/video_level.h"
#include "video/vutil/surface.h"

namespace {

// level_idc of the level indexes of h264_level_limits (1.0 .. 5.1).
constexpr int32_t level_idc_of_index[h264_level_index_count] = {0,  10, 11, 12, 13, 20, 21, 22,
                                                                30, 31, 32, 40, 41, 42, 50, 51};

// Sample aspect ratios of aspect_ratio_idc 0..13 (entry 0 stands for none).
struct ratio {
  uint32_t numerator;
  uint32_t denominator;
};
// The position in this array is the aspect_ratio_idc written to the SPS, so entries can't be
// reordered or dropped.
constexpr ratio aspect_ratios[] = {{0, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11},
                                   {40, 33}, {24, 11}, {20, 11}, {32, 11}, {80, 33},
                                   {18, 11}, {15, 11}, {64, 33}, {160, 99}};

// Display-aspect codes: 1 a 4:3 display, 2 a 16:9 display, 3 square samples.
constexpr uint32_t display_4_3 = 87381;    // 4/3 in 16.16
constexpr uint32_t display_16_9 = 116508;  // 16/9 in 16.16

// nal_ref_idc 1 in bits 5-6 and the unit type in the low five bits: 7 for an SPS, 8 for a PPS.
constexpr uint8_t nal_header_sps = 0x27;
constexpr uint8_t nal_header_pps = 0x28;

constexpr int32_t compatible_level_idc = 40;
constexpr uint32_t compatible_sps_id = 19;
constexpr uint32_t compatible_pps_id = 2;

// One flag switches the constraint flags, level, ids, reference count and VUI together. SPS and
// PPS must be written under the same value, or the PPS names an SPS id that was not sent.
bool compatible(const h264_enc_sequence* sequence) {
  return sequence->features & h264_feature_compatible;
}

// The full picture height of split input, else the coded height.
int32_t signalled_height(const h264_enc_sequence* sequence) {
  // The low byte of the band word counts units of 4 lines: 0x48 is 72, so 288 lines.
  return sequence->band ? (sequence->band & 0xff) * 4 : sequence->height;
}

// Parameter sets are a few dozen bits: their flush always fits.
int32_t finish(h264_enc_output* output, uint32_t* write) {
  // The queued codes go first, as the trailing bits must follow the last syntax element.
  h264_enc_flush_code_buffer(&output->bits, write);
  h264_enc_trailing_bits(&output->bits);
  return output->bits.at.length;
}

}  // namespace

int32_t h264_enc_level(const h264_enc_sequence* sequence) {
  const uint64_t fs = uint64_t(sequence->width) * uint64_t(sequence->height) / 256;
  // The low interval becomes whole 1/30 s, at least 1: 300 / 128 gives 2. The shorter of it and
  // picture_interval counts, as it means the higher macroblock rate; the second clamp keeps a
  // picture_interval of 0 or below out of the division.
  int64_t interval = (sequence->packed_interval & 0xffff) / 128;
  if (interval < 1) interval = 1;
  if (sequence->picture_interval < interval) interval = sequence->picture_interval;
  if (interval < 1) interval = 1;
  const uint64_t mbps = fs * 30 / uint64_t(interval);
  const uint64_t br = sequence->bit_rate / 1200;
  const uint64_t width_mbs = uint64_t(sequence->width + 15) / 16;
  const uint64_t height_mbs = uint64_t(signalled_height(sequence) + 15) / 16;
  // Index 0 stands for no level. Going upwards makes the first fit the lowest level: 352x288 at
  // interval 1 and 384000 bit/s asks for FS 396, MBPS 11880, BR 320 and 22x18 macroblocks.
  // Comparing squares with 8 x MaxFS saves the square root.
  for (uint32_t index = 1; index < h264_level_index_count; ++index) {
    uint32_t max_fs, max_mbps, max_br;
    if (!h264_level_limits(index, &max_fs, &max_mbps, &max_br)) break;
    // Table A-1's MaxBR is given in units of 1200 bit/s for the NAL HRD of Baseline; the
    // table holds it x 1000.
    if (fs <= max_fs && mbps <= max_mbps && br <= max_br / 1000 &&
        width_mbs * width_mbs <= 8ull * max_fs && height_mbs * height_mbs <= 8ull * max_fs)
      return level_idc_of_index[index];
  }
  return level_idc_of_index[h264_level_index_count - 1];
}

uint32_t h264_enc_sample_aspect(int32_t width, int32_t height, uint16_t picture_flags) {
  const int code = (picture_flags & surface_aspect_mask) >> surface_aspect_shift;
  if (width <= 0 || height <= 0) return 0;
  switch (code) {
    case 3:
      return 65536;
    case 1:
      // 352x288 on a 4:3 display: 288 x 87381 / 352 = 71493, which is 12/11 in 16.16. The 32-bit
      // product holds for heights up to 36864, even with the larger 16:9 factor.
      return uint32_t(height) * display_4_3 / uint32_t(width);
    case 2:
      return uint32_t(height) * display_16_9 / uint32_t(width);
    default:
      return 0;
  }
}

int32_t h264_enc_aspect_index(int32_t width, int32_t height, uint16_t picture_flags) {
  const int64_t wanted = h264_enc_sample_aspect(width, height, picture_flags);
  int32_t best = 0;
  int64_t best_distance = -1;
  // A wanted ratio of 0 meets entry 0 at distance 0 and stays there. On a tie the lower index
  // wins. For 352x288 shown at 16:9 the wanted 95324 is 1 away from 16/11 (95325), so the result
  // is 4.
  for (int32_t i = 0; i < int32_t(std::size(aspect_ratios)); ++i) {
    const int64_t value = int64_t(aspect_ratios[i].numerator) * 65536 / aspect_ratios[i].denominator;
    const int64_t distance = std::llabs(value - wanted);
    if (best_distance < 0 || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

int32_t h264_enc_write_sps(h264_enc_output* output, const h264_enc_sequence* sequence) {
  h264_enc_bits_reset(&output->bits);
  const bool compatible_mode = compatible(sequence);
  const uint32_t constraint_flags = compatible_mode ? 0 : 0xa0;  // constraint_set0 and set2
  // Index 0 leaves the VUI out altogether.
  const int32_t aspect = compatible_mode ? 0
                                         : h264_enc_aspect_index(sequence->width,
                                                                 signalled_height(sequence),
                                                                 sequence->picture_flags);
  // The codes below follow the order of the SPS syntax and become bits in finish(), so none can be
  // moved.
  uint32_t* write = h264_enc_code_start(&output->bits);
  *write++ = h264_enc_code(66, 8);                // profile_idc: Baseline
  *write++ = h264_enc_code(constraint_flags, 8);  // constraint_set0..3, reserved_zero_4bits
  *write++ = h264_enc_code(uint32_t(compatible_mode ? compatible_level_idc : h264_enc_level(sequence)), 8);
  *write++ = h264_enc_code_ue(compatible_mode ? compatible_sps_id : 0);  // seq_parameter_set_id
  *write++ = h264_enc_code_ue(4);  // log2_max_frame_num_minus4: 8-bit frame_num
  // Type 0 needs the size of its counter, here 8 bits. Type 2 derives output order from frame_num
  // and has no further field.
  if (sequence->features & h264_feature_poc_type0) {
    *write++ = h264_enc_code_ue(0);  // pic_order_cnt_type
    *write++ = h264_enc_code_ue(4);  // log2_max_pic_order_cnt_lsb_minus4
  } else {
    *write++ = h264_enc_code_ue(2);
  }
  *write++ = h264_enc_code_ue(compatible_mode ? 3 : 1);  // num_ref_frames
  *write++ = h264_enc_code_short(0, 1);                  // gaps_in_frame_num_value_allowed_flag
  *write++ = h264_enc_code_ue(uint32_t((sequence->width + 15) / 16 - 1));
  *write++ = h264_enc_code_ue(uint32_t((signalled_height(sequence) + 15) / 16 - 1));
  // frame_mbs_only_flag 1, direct_8x8_inference_flag 1, frame_cropping_flag 0,
  // vui_parameters_present_flag.
  *write++ = h264_enc_code_short(aspect ? 0xd : 0xc, 4);
  // Must agree with the last bit of the four written above (0xd sets vui_parameters_present_flag,
  // 0xc clears it), or a decoder misreads the rest.
  if (aspect) {
    *write++ = h264_enc_code_short(1, 1);              // aspect_ratio_info_present_flag
    *write++ = h264_enc_code(uint32_t(aspect), 8);     // aspect_ratio_idc
    // overscan_info, video_signal_type, chroma_loc_info, timing_info, nal_hrd, vcl_hrd,
    // pic_struct and bitstream_restriction: none.
    *write++ = h264_enc_code_short(0, 8);
  }
  return finish(output, write);
}

int32_t h264_enc_write_pps(h264_enc_output* output, const h264_enc_sequence* sequence) {
  // This drops the SPS bits, so the SPS must have been sent by now.
  h264_enc_bits_reset(&output->bits);
  const bool compatible_mode = compatible(sequence);
  uint32_t* write = h264_enc_code_start(&output->bits);
  *write++ = h264_enc_code_ue(compatible_mode ? compatible_pps_id : 0);  // pic_parameter_set_id
  *write++ = h264_enc_code_ue(compatible_mode ? compatible_sps_id : 0);  // seq_parameter_set_id
  *write++ = h264_enc_code_short(0, 2);  // entropy_coding_mode_flag, pic_order_present_flag
  *write++ = h264_enc_code_ue(0);        // num_slice_groups_minus1
  *write++ = h264_enc_code_ue(0);        // num_ref_idx_l0_active_minus1
  *write++ = h264_enc_code_ue(0);        // num_ref_idx_l1_active_minus1
  *write++ = h264_enc_code_short(0, 3);  // weighted_pred_flag, weighted_bipred_idc
  *write++ = h264_enc_code_se(0);        // pic_init_qp_minus26
  *write++ = h264_enc_code_se(0);        // pic_init_qs_minus26
  *write++ = h264_enc_code_se(0);        // chroma_qp_index_offset
  // deblocking_filter_control_present_flag 1, constrained_intra_pred_flag 0,
  // redundant_pic_cnt_present_flag 0.
  *write++ = h264_enc_code_short(4, 3);
  return finish(output, write);
}

int32_t h264_enc_write_parameter_sets(h264_enc_output* output,
                                      const h264_enc_sequence* sequence) {
  // SPS first, since the PPS refers to it. The header byte has to be in place before the call that
  // sends the unit. A refused unit adds 0 to the sum.
  int32_t n = h264_enc_write_sps(output, sequence);
  output->bits.buffer[0] = nal_header_sps;
  int32_t bits = h264_enc_nal_to_rtp(output, n, false);
  n = h264_enc_write_pps(output, sequence);
  output->bits.buffer[0] = nal_header_pps;
  bits += h264_enc_nal_to_rtp(output, n, false);
  return bits;
}

int32_t h264_enc_parameter_sets_entry(h264_enc_output* output,
                                      const h264_enc_sequence* sequence) {
  (void)h264_enc_write_parameter_sets(output, sequence);
  // The 0 says nothing about delivery: a refused set shows in the output's frame_damaged and
  // stats.
  return 0;
}
