// video/h264/h264_dec_param_sets.h: sequence and picture parameter sets (H.264 7.3.2.1,
// 7.3.2.2) read from the bit reader into slots keyed by id (32 SPS, 256 PPS), their validity
// for this Baseline decoder, activation for a slice, the built-in 1280x720 and 1920x1072
// pairs, and the slice group maps of clause 8.2.2 (map types 0 to 6).
// A set that fails a range check is stored invalid: slices naming it fail activation.
// Threads: the decoder instance's thread.
#pragma once
#include <cstdint>

#include "video/h264/h264_dec_context.h"

constexpr int32_t h264_sps_count = 32;
constexpr int32_t h264_pps_count = 256;
constexpr int32_t h264_poc_cycle_max = 255;
constexpr int32_t h264_slice_group_ids_max = 256;  // explicit map units stored (type 6)
constexpr int32_t h264_map_units_max = 16384;      // slice group map entries

struct h264_sps {
  bool present = false;
  bool valid = false;
  uint8_t profile_idc = 0;
  uint8_t constraint_set0_flag = 0, constraint_set1_flag = 0, constraint_set2_flag = 0;
  uint8_t level_idc = 0;
  uint32_t seq_parameter_set_id = 0;
  uint32_t log2_max_frame_num_minus4 = 0;
  uint32_t pic_order_cnt_type = 0;
  uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  uint8_t delta_pic_order_always_zero_flag = 0;
  int32_t offset_for_non_ref_pic = 0;
  int32_t offset_for_top_to_bottom_field = 0;
  uint32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
  int32_t offset_for_ref_frame[h264_poc_cycle_max] = {};
  uint32_t num_ref_frames = 0;
  uint8_t gaps_in_frame_num_value_allowed_flag = 0;
  uint32_t pic_width_in_mbs_minus1 = 0;
  uint32_t pic_height_in_map_units_minus1 = 0;
  uint8_t frame_mbs_only_flag = 0;
  uint8_t mb_adaptive_frame_field_flag = 0;
  uint8_t direct_8x8_inference_flag = 0;
  uint8_t frame_cropping_flag = 0;
  uint32_t frame_crop_left_offset = 0, frame_crop_right_offset = 0;
  uint32_t frame_crop_top_offset = 0, frame_crop_bottom_offset = 0;
  uint8_t vui_parameters_present_flag = 0;
  uint8_t aspect_ratio_idc = 0;
  uint16_t sar_width = 0, sar_height = 0;
};

struct h264_pps {
  bool present = false;
  bool valid = false;
  uint32_t pic_parameter_set_id = 0;
  uint32_t seq_parameter_set_id = 0;
  uint8_t entropy_coding_mode_flag = 0;
  uint8_t pic_order_present_flag = 0;
  uint32_t num_slice_groups_minus1 = 0;
  uint32_t slice_group_map_type = 0;
  uint32_t run_length_minus1[9] = {};  // up to num_slice_groups_minus1 = 8
  uint32_t top_left[8] = {};
  uint32_t bottom_right[8] = {};
  uint8_t slice_group_change_direction_flag = 0;
  uint32_t slice_group_change_rate_minus1 = 0;
  uint32_t pic_size_in_map_units_minus1 = 0;
  uint8_t slice_group_id[h264_slice_group_ids_max] = {};
  uint32_t num_ref_idx_l0_active_minus1 = 0;
  uint32_t num_ref_idx_l1_active_minus1 = 0;
  uint8_t weighted_pred_flag = 0;
  uint8_t weighted_bipred_idc = 0;
  int32_t pic_init_qp_minus26 = 0;
  int32_t pic_init_qs_minus26 = 0;
  int32_t chroma_qp_index_offset = 0;
  uint8_t deblocking_filter_control_present_flag = 0;
  uint8_t constrained_intra_pred_flag = 0;
  uint8_t redundant_pic_cnt_present_flag = 0;
};

// The parameter-set store and the active state; the decoder context holds one.
struct h264_param_sets {
  int32_t creation_width = 1280;  // creation size in pixels
  int32_t creation_height = 720;
  h264_sps sps[h264_sps_count];
  h264_pps pps[h264_pps_count];
  const h264_sps* active_sps = nullptr;
  const h264_pps* active_pps = nullptr;
  int64_t max_frame_num = 0;
  int32_t width_in_mbs = 0, height_in_mbs = 0;
  int32_t pic_size_in_mbs = 0;
  // Slice group maps: map units and macroblocks (frames only: the same), a group per entry.
  int32_t map_size = 0;  // entries built; 0 without a map
  uint8_t map_unit_to_slice_group[h264_map_units_max] = {};
  uint8_t mb_to_slice_group[h264_map_units_max] = {};
  uint32_t rejected_sps = 0;  // sets stored invalid for a range check
  uint32_t rejected_pps = 0;
};

// Sets the creation size and clears the store.
void h264_dec_param_sets_init(h264_param_sets* sets, int32_t creation_width,
                              int32_t creation_height);
// Parse the SPS / PPS at the reader into its slot (errors 7, 4, 33, 34 as the codes say);
// the id of the slot written, -1 when the id was out of range and nothing was stored.
int32_t h264_dec_read_sps(h264dec_context* context, h264_param_sets* sets);
int32_t h264_dec_read_pps(h264dec_context* context, h264_param_sets* sets);
// Activates PPS `pps_id` and its SPS; false when they cannot be (the slice gets error 2).
[[nodiscard]] bool h264_dec_activate_parameter_sets(h264dec_context* context, h264_param_sets* sets,
                                                    uint32_t pps_id);
void h264_dec_install_builtin_parameter_sets(h264_param_sets* sets);
// Builds the slice group maps of the active sets for a slice with `slice_group_change_cycle`;
// false with error 1000 when the map does not fit.
[[nodiscard]] bool h264_dec_init_fmo(h264dec_context* context, h264_param_sets* sets,
                                     uint32_t slice_group_change_cycle);
// The slice group of macroblock `mb` (error 8 and 0 beyond the map).
int32_t h264_dec_slice_group_of(h264dec_context* context, const h264_param_sets* sets, int32_t mb);
// The next macroblock of `mb`'s slice group in raster order, -1 when none is left.
int32_t h264_dec_next_mb_in_slice_group(const h264_param_sets* sets, int32_t mb);
// Fills `map` (size units, width w) as clause 8.2.2 defines for the PPS; pure, for tests too.
void h264_slice_group_map_build(const h264_pps& pps, int32_t width_in_mbs, int32_t size,
                                uint32_t slice_group_change_cycle, uint8_t* map);
