// video/h264/h264_dec_context.h: the H.264 decoder's context as far as intake and parsing use
// it: the packet-list input, the current NAL unit, the bit reader over its RBSP, the frame's
// error codes, the intake's drop counters and the five guard words checked by
// h264_decoder_check_marker. Later layers (slice data, pictures) add their state here.
// Threads: one decoder instance is driven by one video engine thread.
// Ownership: the caller owns the context memory and the packet list it hands in; the list
// must stay valid while NAL units are taken from it.
#pragma once
#include <cstdint>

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

struct h264dec_context {
  uint32_t guard_0 = h264_dec_guard_0;
  h264dec_input input;
  h264dec_reader reader;
  int32_t current_error = 0;
  int32_t first_error = 0;
  uint32_t guard_1 = h264_dec_guard_1;
  h264dec_intake_stats intake_stats;
  uint32_t guard_2 = h264_dec_guard_2;
  nal_unit_record nal;
  uint32_t guard_3 = h264_dec_guard_3;
  uint32_t guard_4 = h264_dec_guard_3;
};

// Records `code` as the current error and, when none was recorded in the frame, the first.
void h264_dec_set_error(h264dec_context* context, int32_t code);
// Clears the frame's error codes.
void h264_dec_clear_errors(h264dec_context* context);
// Stops the process when a guard word was overwritten; `label` names the caller ("rosh0").
void h264_decoder_check_marker(const h264dec_context* context, const char* label);
