// video/h264/h264_dec_param_sets.cpp: SPS and PPS parsing, validity and activation.
#include "video/h264/h264_dec_param_sets.h"

#include <cstdint>

#include "media/base/os.h"
#include "video/h264/h264_dec_bits.h"

namespace {

// The larger built-in set measures 120 by 67 macroblocks, 256 * 120 * 67 = 2058240 samples, so a
// creation area above this threshold has room for both built-in sizes.
constexpr int64_t builtin_area_threshold = 2058239;  // creation areas above it get built-ins
// The coded fields hold the exponent minus 4, so 12 here allows a frame number or POC lsb of at
// most 16 bits.
constexpr uint32_t log2_field_max = 12;
constexpr uint32_t num_ref_frames_max = 16;
constexpr uint32_t slice_groups_minus1_max = 8;

// Table E-1: sample aspect ratios of aspect_ratio_idc 1 to 13.
constexpr uint16_t sar_table[14][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11},
                                       {40, 33}, {24, 11}, {20, 11}, {32, 11}, {80, 33},
                                       {18, 11}, {15, 11}, {64, 33}, {160, 99}};
constexpr uint8_t extended_sar = 255;

// Smallest bit count whose range covers `value` distinct numbers. For 3 the loop passes 1 and 2
// and stops at 4, giving 2; for 1 it gives 0. The only caller passes 2 to 9, so the result is 1 to
// 4.
int32_t ceil_log2(uint32_t value) {
  int32_t bits = 0;
  while ((uint32_t{1} << bits) < value) ++bits;
  return bits;
}

bool in_range(int32_t value, int32_t low, int32_t high) {
  return value >= low && value <= high;
}

// The SPS fields after seq_parameter_set_id; false when a value is out of range.
bool parse_sps_body(h264dec_context* c, h264_sps* s) {
  s->log2_max_frame_num_minus4 = h264_dec_read_ue(c);
  s->pic_order_cnt_type = h264_dec_read_ue(c);
  if (s->log2_max_frame_num_minus4 > log2_field_max) return false;
  if (s->pic_order_cnt_type == 0) {
    s->log2_max_pic_order_cnt_lsb_minus4 = h264_dec_read_ue(c);
    if (s->log2_max_pic_order_cnt_lsb_minus4 > log2_field_max) return false;
  } else if (s->pic_order_cnt_type == 1) {
    s->delta_pic_order_always_zero_flag = static_cast<uint8_t>(h264_dec_read_bits(c, 1));
    s->offset_for_non_ref_pic = h264_dec_read_se(c);
    s->offset_for_top_to_bottom_field = h264_dec_read_se(c);
    s->num_ref_frames_in_pic_order_cnt_cycle = h264_dec_read_ue(c);
    // Must come before the loop, since the count bounds the writes into offset_for_ref_frame.
    if (s->num_ref_frames_in_pic_order_cnt_cycle > h264_poc_cycle_max) return false;
    for (uint32_t i = 0; i < s->num_ref_frames_in_pic_order_cnt_cycle; ++i) {
      s->offset_for_ref_frame[i] = h264_dec_read_se(c);
    }
  } else if (s->pic_order_cnt_type > 2) {
    return false;
  }
  s->num_ref_frames = h264_dec_read_ue(c);
  if (s->num_ref_frames > num_ref_frames_max) return false;
  s->gaps_in_frame_num_value_allowed_flag = static_cast<uint8_t>(h264_dec_read_bits(c, 1));
  s->pic_width_in_mbs_minus1 = h264_dec_read_ue(c);
  s->pic_height_in_map_units_minus1 = h264_dec_read_ue(c);
  s->frame_mbs_only_flag = static_cast<uint8_t>(h264_dec_read_bits(c, 1));
  // The flag below is in the stream only for sequences that allow field coding. Reading it in
  // other cases would shift every later field by one bit.
  if (!s->frame_mbs_only_flag) {
    s->mb_adaptive_frame_field_flag = static_cast<uint8_t>(h264_dec_read_bits(c, 1));
  }
  s->direct_8x8_inference_flag = static_cast<uint8_t>(h264_dec_read_bits(c, 1));
  s->frame_cropping_flag = static_cast<uint8_t>(h264_dec_read_bits(c, 1));
  if (s->frame_cropping_flag) {
    s->frame_crop_left_offset = h264_dec_read_ue(c);
    s->frame_crop_right_offset = h264_dec_read_ue(c);
    s->frame_crop_top_offset = h264_dec_read_ue(c);
    s->frame_crop_bottom_offset = h264_dec_read_ue(c);
  }
  s->vui_parameters_present_flag = static_cast<uint8_t>(h264_dec_read_bits(c, 1));
  // The second read is the flag saying that aspect ratio data follows. It is consumed only when
  // VUI is present, thanks to the short circuit. The rest of the VUI is not read.
  if (s->vui_parameters_present_flag && h264_dec_read_bits(c, 1)) {
    s->aspect_ratio_idc = static_cast<uint8_t>(h264_dec_read_bits(c, 8));
    if (s->aspect_ratio_idc == extended_sar) {
      s->sar_width = static_cast<uint16_t>(h264_dec_read_bits(c, 16));
      // An aspect_ratio_idc from 14 to 254 matches neither branch and leaves the sample aspect
      // ratio unset, without failing the SPS.
      s->sar_height = static_cast<uint16_t>(h264_dec_read_bits(c, 16));
    } else if (s->aspect_ratio_idc < 14) {
      s->sar_width = sar_table[s->aspect_ratio_idc][0];
      s->sar_height = sar_table[s->aspect_ratio_idc][1];
    }
  }
  // Overrun is tested once, after the last read, so values taken past the end of the data may
  // already be in `s`; the caller must go by the result.
  return !c->reader.overrun;
}

// Whether this decoder can decode pictures of the SPS at the creation size.
bool sps_decodable(const h264_param_sets* sets, const h264_sps& s) {
  // With field coding excluded, a map unit is one macroblock, so the map unit height serves
  // directly as the height in macroblocks, here and in activation.
  if (!s.frame_mbs_only_flag) return false;
  const int64_t width = int64_t{s.pic_width_in_mbs_minus1} + 1;
  const int64_t height = int64_t{s.pic_height_in_map_units_minus1} + 1;
  // A macroblock covers 16 by 16 = 256 samples. Only the area is compared, so a picture may be
  // wider or taller than the creation size: 80 by 45 macroblocks need 921600 samples in whatever
  // shape they were created.
  const int64_t area = 256 * width * height;
  if (area > int64_t{sets->creation_width} * sets->creation_height) return false;
  // Neither side may exceed twice the other: 120 by 60 macroblocks pass, 120 by 59 do not.
  if (width > 2 * height || height > 2 * width) return false;
  // Crop offsets in chroma samples (4:2:0, frames): what is left must not be empty.
  const int64_t crop_x = 2 * (int64_t{s.frame_crop_left_offset} + s.frame_crop_right_offset);
  const int64_t crop_y = 2 * (int64_t{s.frame_crop_top_offset} + s.frame_crop_bottom_offset);
  return crop_x < 16 * width && crop_y < 16 * height;
}

// The PPS fields after pic_parameter_set_id; false when a value is out of range.
bool parse_pps_body(h264dec_context* c, h264_pps* p) {
  p->seq_parameter_set_id = h264_dec_read_ue(c);
  if (p->seq_parameter_set_id >= uint32_t(h264_sps_count)) return false;
  p->entropy_coding_mode_flag = static_cast<uint8_t>(h264_dec_read_bits(c, 1));
  p->pic_order_present_flag = static_cast<uint8_t>(h264_dec_read_bits(c, 1));
  p->num_slice_groups_minus1 = h264_dec_read_ue(c);
  if (p->num_slice_groups_minus1 > slice_groups_minus1_max) {
    os_errorf("too many pps slice group units\n");
    // The caller stores the set even after a failure, so the count is reset to keep a number
    // beyond the limit out of the stored PPS.
    p->num_slice_groups_minus1 = 0;
    h264_dec_set_error(c, h264_dec_error_slice_groups);
    return false;
  }
  const uint32_t groups_minus1 = p->num_slice_groups_minus1;
  if (groups_minus1 > 0) {
    p->slice_group_map_type = h264_dec_read_ue(c);
    switch (p->slice_group_map_type) {
      case 0:
        for (uint32_t i = 0; i <= groups_minus1; ++i) p->run_length_minus1[i] = h264_dec_read_ue(c);
        break;
      case 2:
        // One rectangle fewer than there are groups: the last group is the background and takes
        // the map units no rectangle covers.
        for (uint32_t i = 0; i < groups_minus1; ++i) {
          p->top_left[i] = h264_dec_read_ue(c);
          p->bottom_right[i] = h264_dec_read_ue(c);
          // Compares raster positions only. Whether the left column lies right of the right column
          // depends on the picture width, which is not known until map_fits runs.
          if (p->top_left[i] > p->bottom_right[i]) return false;
        }
        break;
      case 3:
      case 4:
      case 5:
        p->slice_group_change_direction_flag = static_cast<uint8_t>(h264_dec_read_bits(c, 1));
        p->slice_group_change_rate_minus1 = h264_dec_read_ue(c);
        break;
      case 6: {
        p->pic_size_in_map_units_minus1 = h264_dec_read_ue(c);
        // Bounds the loop below, which writes one slice_group_id entry per map unit.
        if (p->pic_size_in_map_units_minus1 >= uint32_t(h264_slice_group_ids_max)) return false;
        const int32_t bits = ceil_log2(groups_minus1 + 1);
        for (uint32_t i = 0; i <= p->pic_size_in_map_units_minus1; ++i) {
          const uint32_t id = h264_dec_read_bits(c, bits);
          // The bit width can express more ids than there are groups: with 3 groups each id takes
          // 2 bits, and a coded 3 is refused.
          if (id > groups_minus1) return false;
          p->slice_group_id[i] = static_cast<uint8_t>(id);
        }
        break;
      }
      // Type 1 is a fixed pattern with no fields of its own; it needs a case so that it does not
      // end up as an unknown type.
      case 1:
        break;
      default:
        h264_dec_set_error(c, h264_dec_error_map_type);
        return false;
    }
  }
  p->num_ref_idx_l0_active_minus1 = h264_dec_read_ue(c);
  p->num_ref_idx_l1_active_minus1 = h264_dec_read_ue(c);
  p->weighted_pred_flag = static_cast<uint8_t>(h264_dec_read_bits(c, 1));
  p->weighted_bipred_idc = static_cast<uint8_t>(h264_dec_read_bits(c, 2));
  p->pic_init_qp_minus26 = h264_dec_read_se(c);
  p->pic_init_qs_minus26 = h264_dec_read_se(c);
  p->chroma_qp_index_offset = h264_dec_read_se(c);
  p->deblocking_filter_control_present_flag = static_cast<uint8_t>(h264_dec_read_bits(c, 1));
  p->constrained_intra_pred_flag = static_cast<uint8_t>(h264_dec_read_bits(c, 1));
  p->redundant_pic_cnt_present_flag = static_cast<uint8_t>(h264_dec_read_bits(c, 1));
  if (c->reader.overrun) return false;
  return p->num_ref_idx_l0_active_minus1 <= 31 && p->num_ref_idx_l1_active_minus1 <= 31 &&
         in_range(p->pic_init_qp_minus26, -26, 25) && in_range(p->pic_init_qs_minus26, -26, 25) &&
         in_range(p->chroma_qp_index_offset, -12, 12);
}

// A default of more reference indices than the picture buffer holds does not make the set
// undecodable: slices limit it (their ref_idx codes keep the same form), and macroblocks that
// name a missing reference are concealed.
bool pps_decodable(const h264_pps& p) {
  // Sets using weighted prediction for P slices or CABAC are parsed and stored, but never become
  // valid.
  return !p.weighted_pred_flag && !p.entropy_coding_mode_flag;
}

// Whether the PPS's slice group fields fit a picture of `size` map units, `width` wide.
bool map_fits(const h264_pps& p, int64_t size, int64_t width) {
  // With a single slice group no map fields were parsed, so there is nothing to compare.
  if (p.num_slice_groups_minus1 == 0) return true;
  if (size > h264_map_units_max) return false;
  switch (p.slice_group_map_type) {
    case 0:
      for (uint32_t i = 0; i <= p.num_slice_groups_minus1; ++i) {
        // The field is the run length minus 1, so a run may span the whole picture but not more.
        if (p.run_length_minus1[i] >= size) return false;
      }
      return true;
    case 2:
      for (uint32_t i = 0; i < p.num_slice_groups_minus1; ++i) {
        // The remainders are the columns of the two corners. With width 10, corners 8 and 21 are
        // in raster order, but column 8 lies right of column 1, so the rectangle is refused.
        if (p.bottom_right[i] >= size || p.top_left[i] % width > p.bottom_right[i] % width) {
          return false;
        }
      }
      return true;
    case 3:
    case 4:
    case 5:
      return p.slice_group_change_rate_minus1 < size;
    case 6:
      // The explicit map has one id per map unit, so its length must match the picture exactly.
      return int64_t{p.pic_size_in_map_units_minus1} + 1 == size;
    default:
      return true;
  }
}

}  // namespace

// Resets all stored sets, the active pointers and the counters. The creation size is in samples
// and caps the picture area for every later SPS.
void h264_dec_param_sets_init(h264_param_sets* sets, int32_t creation_width,
                              int32_t creation_height) {
  *sets = h264_param_sets{};
  sets->creation_width = creation_width;
  sets->creation_height = creation_height;
}

// Parses one SPS with the reader placed at profile_idc, and stores it under its id. It returns -1
// only when the id is unusable; an id returned does not mean the set is valid.
int32_t h264_dec_read_sps(h264dec_context* context, h264_param_sets* sets) {
  h264_sps parsed;
  parsed.profile_idc = static_cast<uint8_t>(h264_dec_read_bits(context, 8));
  parsed.constraint_set0_flag = static_cast<uint8_t>(h264_dec_read_bits(context, 1));
  parsed.constraint_set1_flag = static_cast<uint8_t>(h264_dec_read_bits(context, 1));
  parsed.constraint_set2_flag = static_cast<uint8_t>(h264_dec_read_bits(context, 1));
  (void)h264_dec_read_bits(context, 5);
  parsed.level_idc = static_cast<uint8_t>(h264_dec_read_bits(context, 8));
  parsed.seq_parameter_set_id = h264_dec_read_ue(context);
  // Without a trustworthy id there is no slot to write, so the stored sets stay as they were.
  if (parsed.seq_parameter_set_id >= uint32_t(h264_sps_count) || context->reader.overrun) {
    h264_dec_set_error(context, h264_dec_error_sps);
    ++sets->rejected_sps;
    return -1;
  }
  parsed.present = true;
  const bool in_range_fields = parse_sps_body(context, &parsed);
  parsed.valid = in_range_fields && sps_decodable(sets, parsed);
  // Counts only malformed sets. One that parses well but exceeds what the decoder handles is
  // stored as invalid without being counted.
  if (!in_range_fields) ++sets->rejected_sps;
  h264_sps* slot = &sets->sps[parsed.seq_parameter_set_id];
  // The active SPS is about to be overwritten, so it is deactivated first, even if the new content
  // is identical or invalid. Activation must run again before it is used.
  if (sets->active_sps == slot) sets->active_sps = nullptr;
  *slot = parsed;
  return static_cast<int32_t>(parsed.seq_parameter_set_id);
}

// Works like h264_dec_read_sps. The SPS it refers to need not have arrived yet: only the range of
// its id is checked here, and the two are matched on activation.
int32_t h264_dec_read_pps(h264dec_context* context, h264_param_sets* sets) {
  auto parsed = h264_pps{};
  parsed.pic_parameter_set_id = h264_dec_read_ue(context);
  if (parsed.pic_parameter_set_id >= uint32_t(h264_pps_count) || context->reader.overrun) {
    h264_dec_set_error(context, h264_dec_error_pps_id);
    ++sets->rejected_pps;
    return -1;
  }
  parsed.present = true;
  const bool in_range_fields = parse_pps_body(context, &parsed);
  parsed.valid = in_range_fields && pps_decodable(parsed);
  if (!in_range_fields) ++sets->rejected_pps;
  h264_pps* slot = &sets->pps[parsed.pic_parameter_set_id];
  if (sets->active_pps == slot) sets->active_pps = nullptr;
  *slot = parsed;
  return static_cast<int32_t>(parsed.pic_parameter_set_id);
}

// Overwrites ids 1 and 2 of both tables with ready-made sets of 80 by 45 and 120 by 67
// macroblocks, that is 1280x720 and 1920x1072 samples. Each PPS refers to the SPS of the same id.
void h264_dec_install_builtin_parameter_sets(h264_param_sets* sets) {
  for (uint32_t i = 1; i <= 2; ++i) {
    h264_sps& s = sets->sps[i];
    s = h264_sps{};
    s.present = s.valid = true;
    s.profile_idc = 66;
    s.level_idc = 40;
    s.seq_parameter_set_id = i;
    s.log2_max_frame_num_minus4 = 4;
    s.log2_max_pic_order_cnt_lsb_minus4 = 4;
    s.num_ref_frames = 3;
    s.frame_mbs_only_flag = 1;
    s.pic_width_in_mbs_minus1 = i == 1 ? 79 : 119;
    s.pic_height_in_map_units_minus1 = i == 1 ? 44 : 66;
    h264_pps& p = sets->pps[i];
    p = h264_pps{};
    p.present = p.valid = true;
    p.pic_parameter_set_id = i;
    p.seq_parameter_set_id = i;
    p.deblocking_filter_control_present_flag = 1;
  }
}

// Makes the PPS and the SPS it names current and derives the picture sizes from them. The active
// pointers and sizes are written only after every check has passed, so a false result leaves them
// alone.
bool h264_dec_activate_parameter_sets(h264dec_context* context, h264_param_sets* sets,
                                      uint32_t pps_id) {
  if (pps_id >= uint32_t(h264_pps_count)) return false;
  const int64_t creation_area = int64_t{sets->creation_width} * sets->creation_height;
  // The built-ins fill ids 1 and 2 only, so a request for another missing id still fails below.
  if (!sets->pps[pps_id].valid && creation_area > builtin_area_threshold) {
    h264_dec_install_builtin_parameter_sets(sets);
  }
  const h264_pps& pps = sets->pps[pps_id];
  if (!pps.valid || pps.seq_parameter_set_id >= uint32_t(h264_sps_count)) return false;
  const h264_sps& sps = sets->sps[pps.seq_parameter_set_id];
  if (!sps.valid) return false;
  if (sps.pic_order_cnt_type > 2) {
    h264_dec_set_error(context, h264_dec_error_poc_type);
    return false;
  }
  if (sps.pic_order_cnt_type == 1 && sps.num_ref_frames_in_pic_order_cnt_cycle != 1) {
    // Reported only; unlike the other errors here, it does not stop activation.
    h264_dec_set_error(context, h264_dec_error_poc_cycle);
  }
  const int64_t width = int64_t{sps.pic_width_in_mbs_minus1} + 1;
  const int64_t height = int64_t{sps.pic_height_in_map_units_minus1} + 1;
  // Repeated from sps_decodable because the built-in sets are marked valid without passing through
  // it.
  if (256 * width * height > creation_area) {
    h264_dec_set_error(context, h264_dec_error_sps);
    return false;
  }
  // First point at which the PPS and the picture size are known together, as either set can be
  // replaced independently.
  if (!map_fits(pps, width * height, width)) return false;
  // These point into the tables of `sets`, which is why the read functions clear them before
  // overwriting a slot.
  sets->active_sps = &sps;
  sets->active_pps = &pps;
  // The exponent is 4 to 16, so the result is 16 to 65536; the built-in value 4 gives 1 << 8 =
  // 256.
  sets->max_frame_num = int64_t{1} << (sps.log2_max_frame_num_minus4 + 4);
  sets->width_in_mbs = static_cast<int32_t>(width);
  sets->height_in_mbs = static_cast<int32_t>(height);
  sets->pic_size_in_mbs = static_cast<int32_t>(width * height);
  return true;
}
