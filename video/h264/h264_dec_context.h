// video/h264/h264_dec_context.h: the H.264 decoder's context as far as intake and parsing use
// it: the packet-list input, the current NAL unit, the bit reader over its RBSP, the frame's
// error codes, the intake's drop counters, the slice header and picture order count state, the
// pool of memory-management operations, the per-slice loop-filter table, reference list 0 over
// the picture slots, and the five guard words checked by h264_decoder_check_marker. Later
// layers (slice data, pictures) add their state here.
// Threads: one decoder instance is driven by one video engine thread.
// Ownership: the caller owns the context memory and the packet list it hands in; the list
// must stay valid while NAL units are taken from it. h264_dec_context_init places the
// operation pool inside the context, so an initialised context is never copied or moved.
#pragma once
#include <cstdint>

struct fsb;

// Result codes of the decoder (the first error of a frame).
enum h264_dec_error : int32_t {
  h264_dec_ok = 0,
  h264_dec_error_nal_type = 1,            // NAL unit type 0 or 24 to 31
  h264_dec_error_pps_activation = 2,      // a slice names a PPS that cannot be activated
  h264_dec_error_slice_too_long = 3,      // a slice ran over 8193 macroblocks
  h264_dec_error_map_type = 4,            // slice_group_map_type above 6
  h264_dec_error_no_window = 5,           // no picture window is open for the macroblock
  h264_dec_error_sps = 7,                 // SPS id above 31, or a picture too large
  h264_dec_error_map_address = 8,         // macroblock address outside the slice group map
  h264_dec_error_poc_type = 9,            // pic_order_cnt_type other than 0, 1 and 2
  h264_dec_error_empty_nal = 10,          // nothing left after the trailing zero bytes
  h264_dec_error_dpb_order = 18,          // picture buffer output out of picture order
  h264_dec_error_dpb_missing = 19,        // picture buffer output found no picture
  h264_dec_error_dpb_empty = 20,          // picture buffer output with an empty buffer
  h264_dec_error_chroma_pred_mode = 23,   // intra_chroma_pred_mode above 3
  h264_dec_error_mb_address = 24,         // macroblock address beyond the picture
  h264_dec_error_partition = 25,          // invalid partition or sub-macroblock kind
  h264_dec_error_reorder_command = 26,    // reference list reordering command above 3
  h264_dec_error_no_reference = 27,       // inter macroblock without a reference picture
  h264_dec_error_cbp = 28,                // coded_block_pattern code above 47
  h264_dec_error_next_nal = 29,           // the next NAL unit could not be taken
  h264_dec_error_overrun = 30,            // read beyond the end of the RBSP
  h264_dec_error_reorder_count = 31,      // eight reference list reordering entries
  h264_dec_error_p_mb_type = 32,          // P-slice mb_type of 30 or more
  h264_dec_error_pps_id = 33,             // PPS id above 255
  h264_dec_error_slice_groups = 34,       // num_slice_groups_minus1 above 8
  h264_dec_error_concealed = 35,          // macroblocks were concealed
  h264_dec_error_no_picture_memory = 36,  // no memory for a picture
  h264_dec_error_idr_frame_num = 37,      // IDR picture with frame_num other than 0
  h264_dec_error_marking = 38,            // bad memory-management operation list
  h264_dec_error_poc_cycle = 39,          // POC type 1 with a cycle length other than 1
  h264_dec_error_duplicate_frame_num = 40,
  h264_dec_error_intra4x4_neighbours = 41,
  h264_dec_error_intra16x16_neighbours = 42,
  h264_dec_error_frame_num_changed = 43,  // frame_num changed between slices of one frame
  h264_dec_error_slice_range = 44,        // slice QP, filter offsets or filter idc out of range
  h264_dec_error_slice_kind = 45,         // B, SP or SI slice
  h264_dec_error_coeff_token = 130,
  h264_dec_error_level_prefix = 132,
  h264_dec_error_total_zeros = 133,
  h264_dec_error_chroma_dc_coeff_token = 387,
  h264_dec_error_chroma_dc_level_prefix = 388,
  h264_dec_error_chroma_dc_total_zeros = 389,
  h264_dec_error_residual = 134,          // coefficients placed outside their block
  h264_dec_error_chroma_dc_residual = 390,
  h264_dec_error_reference_count = 1000,  // too many reference indices, or map too large
};

constexpr int32_t h264_nal_buffer_bytes = 81920;  // largest NAL unit taken in
constexpr int32_t h264_fu_fragments_max = 1000;   // fragments of one FU-A unit
// Zero bytes kept behind the RBSP so that the reader's 8-byte loads never leave the buffer.
constexpr int32_t h264_reader_padding = 16;

// Guard words, fixed from initialisation on.
constexpr uint32_t h264_dec_guard_0 = 0xbeeface0u;
constexpr uint32_t h264_dec_guard_1 = 0xa1b2c3d4u;
constexpr uint32_t h264_dec_guard_2 = 0x12341234u;
constexpr uint32_t h264_dec_guard_3 = 0xaceace23u;  // twice

constexpr int32_t h264_reordering_entries_max = 8;  // reordering entries read per slice
constexpr int32_t h264_drpm_blocks = 16;            // marking operations held per slice
constexpr int32_t h264_drpm_block_bytes = 32;
constexpr int32_t h264_drpm_pool_header_bytes = 128;  // fsb record, free stack and map
constexpr uint32_t h264_drpm_guard = 0x12beef34u;
constexpr int32_t h264_drpm_operations_max = 32;   // operations read before error 38
constexpr int32_t h264_loop_filter_entries = 256;  // slices from the 256th share the last
constexpr int32_t h264_ref_list_places = 3;
constexpr int32_t h264_picture_slots = 4;

// The packet list being read.
struct h264dec_input {
  const uint8_t* start = nullptr;
  int32_t position = 0;     // framing word of the next entry
  int32_t length = 0;       // list length in bytes; 0 when no list was given
  int32_t stap_offset = 0;  // next aggregated unit in the current STAP-A packet; 0 for none
  bool end_of_list = false;
};

// The current NAL unit: after intake `buffer` holds its RBSP (header byte and emulation-prevention
// bytes removed, trailing zero bytes cut) followed by zero padding.
struct nal_unit_record {
  int32_t length = 0;  // RBSP bytes
  uint8_t nal_unit_type = 0;
  uint8_t nal_ref_idc = 0;
  uint8_t forbidden_zero_bit = 0;
  uint8_t buffer[h264_nal_buffer_bytes + h264_reader_padding];
};

// Bit reader over nal.buffer: reads past the end give zeros, set `overrun` (sticky until the
// next unit) and error 30.
struct h264dec_reader {
  int64_t bit_position = 0;
  int64_t bit_length = 0;
  bool overrun = false;
};

// Drops of the intake, each also logged.
struct h264dec_intake_stats {
  uint32_t bad_entries = 0;           // overrun, framing bytes or length
  uint32_t bad_aggregated_units = 0;  // STAP-A unit running past its packet
  uint32_t bad_fragments = 0;         // FU-A start, size, count or overflow failures
  uint32_t abandoned_fragments = 0;   // unfinished FU-A units dropped for a foreign entry
  uint32_t check_values_dropped = 0;  // Corvane-form check values removed
};

// One memory-management operation of the current slice: one 32-byte block of the pool.
struct drpm_node {
  uint32_t guard;
  uint32_t memory_management_control_operation;
  uint32_t difference_of_pic_nums_minus1;
  uint32_t long_term_pic_num;
  uint32_t long_term_frame_idx;
  uint32_t max_long_term_frame_idx_plus1;
  drpm_node* next;  // the next operation in stream order
};
static_assert(sizeof(drpm_node) == h264_drpm_block_bytes);

// One picture slot: reference list building reads the marking fields; the picture layer
// (h264_dec_picture.h) owns the planes, which sit h264_picture_border samples in from the
// edges of the slot's memory.
struct storable_picture {
  bool stored = false;
  bool used_for_reference = false;
  bool is_long_term = false;
  uint32_t frame_num = 0;
  uint32_t long_term_frame_idx = 0;
  int16_t poc = 0;
  bool in_use = false;
  bool decoded = false;
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  int32_t stride = 0;
  int32_t chroma_stride = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Slice types after reduction of 5 to 9.
enum h264_slice_kind : uint32_t {
  h264_slice_p = 0,
  h264_slice_b = 1,
  h264_slice_i = 2,
  h264_slice_sp = 3,
  h264_slice_si = 4
};

// The current slice header (clause 7.3.3), read in two parts around activation.
struct h264dec_slice {
  uint32_t first_mb_in_slice = 0;
  uint32_t slice_type_code = 0;  // as read, 0 to 9
  uint32_t slice_type = h264_slice_i;
  uint32_t pic_parameter_set_id = 0;
  uint32_t frame_num = 0;
  uint32_t idr_pic_id = 0;
  uint32_t pic_order_cnt_lsb = 0;
  int32_t delta_pic_order_cnt_bottom = 0;
  int32_t delta_pic_order_cnt[2] = {};
  uint32_t redundant_pic_cnt = 0;
  uint8_t num_ref_idx_active_override_flag = 0;
  int32_t num_ref_idx_l0_active = 1;  // 1 to 3
  uint8_t ref_pic_list_reordering_flag_l0 = 0;
  int32_t reordering_entries = 0;  // entries read, the closing 3 included
  uint32_t reordering_of_pic_nums_idc[h264_reordering_entries_max] = {};
  uint32_t abs_diff_pic_num_minus1[h264_reordering_entries_max] = {};
  uint32_t long_term_pic_num[h264_reordering_entries_max] = {};
  uint8_t no_output_of_prior_pics_flag = 0;
  uint8_t long_term_reference_flag = 0;
  uint8_t adaptive_ref_pic_marking_mode_flag = 0;
  drpm_node* marking = nullptr;      // operations in stream order, blocks of the pool
  bool memory_management_5 = false;  // an operation 5 was read
  int32_t slice_qp_delta = 0;
  int32_t slice_qp = 26;
  uint32_t disable_deblocking_filter_idc = 0;
  int32_t slice_alpha_c0_offset_div2 = 0;
  int32_t slice_beta_offset_div2 = 0;
  uint32_t slice_group_change_cycle = 0;
  bool idr = false;
  uint8_t nal_ref_idc = 0;
  bool non_reference = true;
  int32_t chroma_qp_index_offset = 0;
  int64_t header_bits = 0;  // RBSP bits the header took
};

// Picture order count (clause 8.2.1): results in 16 bits, previous-picture state wider so
// that no stream can overflow it.
struct h264dec_poc_state {
  int16_t top_field_order_cnt = 0;
  int16_t bottom_field_order_cnt = 0;
  int16_t poc = 0;
  int64_t pic_order_cnt_msb = 0;
  int64_t prev_pic_order_cnt_msb = 0;
  int64_t prev_pic_order_cnt_lsb = 0;
  int64_t frame_num_offset = 0;
  int64_t prev_frame_num_offset = 0;
  int64_t prev_frame_num = 0;
};

// Per-frame slice bookkeeping: the frame_num of its slices and each slice's loop-filter entry
// (byte 0 disable_deblocking_filter_idc, byte 1 alpha << 4 | beta & 15).
struct h264dec_frame_slices {
  int32_t slices = 0;  // slice headers read in this frame
  uint32_t frame_num = 0;
  int32_t highest_slice_number = -1;
  uint8_t loop_filter[h264_loop_filter_entries][2] = {};
};

struct h264dec_ref_list {
  storable_picture* entries[h264_ref_list_places] = {};  // null: no reference picture
  int32_t size = 0;
};

// Marking and reordering input that could not be kept, each also logged.
struct h264dec_header_stats {
  uint32_t marking_operations_dropped = 0;  // beyond the pool of 16
  uint32_t reordering_misses = 0;           // a reordering command named no stored picture
};

struct h264dec_context {
  uint32_t guard_0 = h264_dec_guard_0;
  h264dec_input input;
  h264dec_reader reader;
  int32_t current_error = 0;
  int32_t first_error = 0;
  uint32_t guard_1 = h264_dec_guard_1;
  h264dec_intake_stats intake_stats;
  h264dec_slice slice;
  h264dec_poc_state poc;
  h264dec_frame_slices frame;
  h264dec_header_stats header_stats;
  storable_picture dpb[h264_picture_slots];
  h264dec_ref_list ref_list0;
  fsb* drpm_pool = nullptr;
  alignas(16) unsigned char drpm_pool_header[h264_drpm_pool_header_bytes] = {};
  alignas(16) unsigned char drpm_pool_data[h264_drpm_blocks * h264_drpm_block_bytes] = {};
  uint32_t guard_2 = h264_dec_guard_2;
  nal_unit_record nal;
  uint32_t guard_3 = h264_dec_guard_3;
  uint32_t guard_4 = h264_dec_guard_3;
};

// Creates the pool of marking operations inside the context and clears the slice, order
// count, frame, picture slot, list and error state; run before the first unit.
void h264_dec_context_init(h264dec_context* context);
// Empties the decoded picture buffer: every picture slot free, the reference list empty.
void h264_dec_init_dpb(h264dec_context* context);

// Records `code` as the current error and, when none was recorded in the frame, the first.
void h264_dec_set_error(h264dec_context* context, int32_t code);
// Clears the frame's error codes.
void h264_dec_clear_errors(h264dec_context* context);
// Stops the process when a guard word was overwritten; `label` names the caller ("rosh0").
void h264_decoder_check_marker(const h264dec_context* context, const char* label);
