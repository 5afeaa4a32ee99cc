// video/h264/h264_dec_slice.cpp: slice header, picture order count, reordering and marking
// syntax, reference list 0.
#include "video/h264/h264_dec_slice.h"

#include <cstdint>

#include "media/base/fsb.h"
#include "media/base/os.h"
#include "video/h264/h264_dec_bits.h"

namespace {

// Turns the bits of a slice header into the fields of the context's slice record, and from them
// derives the picture order count and reference list 0. The header is read in two parts, because
// the parameter set id in the first part decides which active sets the second part needs to know
// its field widths. Reordering commands and marking operations are stored while parsing; the
// commands take effect when the list, first built in its initial order, is reordered. The order
// count depends on values carried from earlier pictures, which a separate update step moves
// forward. Marking operations live in a linked list of pool blocks that the context owns.
constexpr uint32_t slice_type_code_max = 9;
// The picture buffer holds one frame: twice that plus one reference indices at most.
constexpr uint32_t num_ref_idx_active_max = 3;
constexpr int32_t slice_qp_max = 51;
// Both offsets stay within -6 to 6, which lets each fit a signed 4-bit half of the packed loop
// filter byte.
constexpr int32_t filter_offset_limit = 6;  // slice_alpha_c0_offset_div2, slice_beta_offset_div2
constexpr uint32_t disable_deblocking_filter_idc_max = 2;
constexpr uint32_t reordering_end = 3;
constexpr uint32_t operation_kinds = 7;  // memory_management_control_operation 0 to 6
// Caps a walk along the marking list, so a damaged link that forms a loop cannot hang the decoder.
constexpr int32_t list_walk_bound = 2000;

bool in_range(int64_t value, int64_t low, int64_t high) {
  return value >= low && value <= high;
}

// Keeps the low 16 bits and reads them as signed, so an order count of 32768 becomes -32768.
int16_t low_16_bits(int64_t value) {
  return static_cast<int16_t>(static_cast<uint16_t>(value));
}

// Number of bits needed to write the value: 0 gives 0, 10 gives 4.
int32_t bit_length(uint64_t value) {
  int32_t bits = 0;
  while (value >> bits) ++bits;
  return bits;
}

// Which fields each memory_management_control_operation carries (clause 7.3.3.3).
struct operation_fields {
  bool difference_of_pic_nums_minus1;
  bool long_term_pic_num;
  bool long_term_frame_idx;
  bool max_long_term_frame_idx_plus1;
};
// Indexed by the operation number, so the row order is fixed and a number must be checked against
// operation_kinds before the lookup. Operation 3 reads a picture number difference and then a
// long-term index; operations 0 and 5 read nothing more.
constexpr operation_fields operation_table[operation_kinds] = {
    {false, false, false, false},  // 0 end
    {true, false, false, false},   // 1 short-term unused
    {false, true, false, false},   // 2 long-term unused
    {true, false, true, false},    // 3 short-term to long-term
    {false, false, false, true},   // 4 maximum long-term index
    {false, false, false, false},  // 5 all unused
    {false, false, true, false},   // 6 current to long-term
};

// Returns the marking blocks to the pool and leaves the list empty, so calling it on an empty list
// does nothing. The guard word is checked before each block is freed, to catch a node that was
// overwritten.
void free_marking(h264dec_context* context) {
  drpm_node* node = context->slice.marking;
  for (int32_t steps = 0; node != nullptr && steps < list_walk_bound; ++steps) {
    // The link is read before the block goes back, since the node must not be touched once the
    // pool owns it again.
    drpm_node* next = node->next;
    if (node->guard != h264_drpm_guard) {
      os_exitf("freeing bad drpm marker=%x to=%x\n", node->guard,
               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(node)));
    }
    fsb_free(context->drpm_pool, node);
    node = next;
  }
  context->slice.marking = nullptr;
}

// Adds at the tail, because marking operations have to be kept in the order the bitstream gave
// them. Walking by the address of the link lets an empty list and a filled one share the same
// code.
void append_marking(h264dec_context* context, drpm_node* node) {
  drpm_node** link = &context->slice.marking;
  for (int32_t steps = 0; *link != nullptr; ++steps) {
    if ((*link)->guard != h264_drpm_guard || steps >= list_walk_bound) {
      os_exitf("Bad drpm marker\n");
    }
    link = &(*link)->next;
  }
  *link = node;
}

// PicNum of a short-term frame (clause 8.2.4.1, frames).
int64_t pic_num_of(const storable_picture& picture, uint32_t frame_num, int64_t max_frame_num) {
  // A stored frame_num above the current one must come from before the counter wrapped. With
  // max_frame_num 16 and current frame_num 2, a stored 15 becomes -1, which places it behind a
  // stored 0 or 1.
  return picture.frame_num > frame_num ? int64_t{picture.frame_num} - max_frame_num
                                       : int64_t{picture.frame_num};
}

// The stored test comes first in meaning: a slot that holds no finished picture must not enter a
// list whatever its other flags say.
bool is_short_term(const storable_picture& picture) {
  return picture.stored && picture.used_for_reference && !picture.is_long_term;
}

bool is_long_term(const storable_picture& picture) {
  return picture.stored && picture.used_for_reference && picture.is_long_term;
}

void log_bad_index(int32_t index, int32_t step) {
  os_errorf("h.264 decoder bad listX index %d (inst=%d)\n", index, step);
}

// The short-term frames of the buffer into found[0 ..] by descending PicNum (an insertion
// sort over at most four slots). Returns their count.
int32_t update_ref_list(h264dec_context* context, const h264_param_sets* sets, storable_picture** found) {
  const uint32_t frame_num = context->slice.frame_num;
  const int64_t max_frame_num = sets->max_frame_num;
  int32_t count = 0;
  for (storable_picture& picture : context->dpb) {
    if (!is_short_term(picture)) continue;
    int32_t at = count++;
    const int64_t pic_num = pic_num_of(picture, frame_num, max_frame_num);
    while (at > 0 && pic_num_of(*found[at - 1], frame_num, max_frame_num) < pic_num) {
      found[at] = found[at - 1];
      --at;
    }
    found[at] = &picture;
  }
  return count;
}

// The long-term frames after the `short_terms` short-term ones by ascending index. Returns the
// count of both.
int32_t update_ltref_list(h264dec_context* context, storable_picture** found, int32_t short_terms) {
  int32_t count = short_terms;
  for (storable_picture& picture : context->dpb) {
    if (!is_long_term(picture)) continue;
    int32_t at = count++;
    // Stopping at short_terms keeps the sort from moving a long-term frame in among the short-term
    // ones, which must stay in front.
    while (at > short_terms && found[at - 1]->long_term_frame_idx > picture.long_term_frame_idx) {
      found[at] = found[at - 1];
      --at;
    }
    found[at] = &picture;
  }
  return count;
}

}  // namespace

// Must run before a frame's first slice header: a slice count of 0 switches off the comparison
// with the previous slice's frame_num, and -1 says that no slice has been numbered yet.
void h264_dec_start_frame_slices(h264dec_context* context) {
  context->frame.slices = 0;
  context->frame.highest_slice_number = -1;
}

// Reads just the fields that need no parameter set. The caller has to activate the sets for
// pic_parameter_set_id before it reads the rest. The IDR and reference properties come from the
// NAL header, which must already be parsed into the context.
bool h264_dec_read_slice_header_first_part(h264dec_context* context) {
  h264dec_slice& s = context->slice;
  s.first_mb_in_slice = h264_dec_read_ue(context);
  s.slice_type_code = h264_dec_read_ue(context);
  s.pic_parameter_set_id = h264_dec_read_ue(context);
  s.idr = context->nal.nal_unit_type == 5;
  s.nal_ref_idc = context->nal.nal_ref_idc;
  s.non_reference = s.nal_ref_idc == 0;
  // Checked before the type is judged, because values read past the end of the data mean nothing.
  // This path returns false without setting an error here.
  if (context->reader.overrun) return false;
  if (s.slice_type_code > slice_type_code_max) {
    h264_dec_set_error(context, h264_dec_error_slice_kind);
    return false;
  }
  // Codes 5 to 9 repeat the types 0 to 4, so 7 becomes 2.
  s.slice_type = s.slice_type_code % 5;
  return true;
}

// Continues at the bit where the first part stopped, so nothing else may read from the context in
// between. Most errors do not stop the parse: bad values are replaced by usable ones and the
// remaining fields are still read. The result is true only when current_error is still 0 at the
// end and the reader has not run past the data.
bool h264_dec_read_slice_header_rest(h264dec_context* context, const h264_param_sets* sets) {
  h264_decoder_check_marker(context, "rosh0");
  context->current_error = 0;
  h264dec_slice& s = context->slice;
  const h264_sps* sps = sets->active_sps;
  const h264_pps* pps = sets->active_pps;
  if (sps == nullptr || pps == nullptr) {
    h264_dec_set_error(context, h264_dec_error_pps_activation);
    return false;
  }
  // 1-4: frame_num, idr_pic_id, the order count fields, redundant_pic_cnt.
  s.frame_num = h264_dec_read_bits(context, static_cast<int>(sps->log2_max_frame_num_minus4 + 4));
  // For the first slice of a frame there is nothing to compare with; later slices of the same
  // frame must repeat its frame_num.
  if (context->frame.slices > 0 && s.frame_num != context->frame.frame_num) {
    h264_dec_set_error(context, h264_dec_error_frame_num_changed);
  }
  s.idr_pic_id = s.idr ? h264_dec_read_ue(context) : 0;
  // Order count fields that this stream does not send are cleared, so values from an earlier slice
  // cannot enter the calculation below.
  s.pic_order_cnt_lsb = 0;
  s.delta_pic_order_cnt_bottom = 0;
  s.delta_pic_order_cnt[0] = s.delta_pic_order_cnt[1] = 0;
  if (sps->pic_order_cnt_type == 0) {
    s.pic_order_cnt_lsb =
        h264_dec_read_bits(context, static_cast<int>(sps->log2_max_pic_order_cnt_lsb_minus4 + 4));
    if (pps->pic_order_present_flag) s.delta_pic_order_cnt_bottom = h264_dec_read_se(context);
  } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    s.delta_pic_order_cnt[0] = h264_dec_read_se(context);
    if (pps->pic_order_present_flag) s.delta_pic_order_cnt[1] = h264_dec_read_se(context);
  }
  s.redundant_pic_cnt = pps->redundant_pic_cnt_present_flag ? h264_dec_read_ue(context) : 0;
  // B, SP and SI slices have syntax this decoder does not read; their order count still
  // serves the new-picture test.
  if (s.slice_type != h264_slice_p && s.slice_type != h264_slice_i) {
    // This return comes before the slice is counted, so such a slice takes no slice number and no
    // loop filter entry.
    h264_dec_set_error(context, h264_dec_error_slice_kind);
    h264_dec_compute_poc(context, sets);
    s.header_bits = context->reader.bit_position;
    return false;
  }
  // 5: active reference indices. A PPS default above 3 is limited without an error (its
  // ref_idx codes keep their ue(v) form); an override above 3 is an error.
  uint64_t active = uint64_t{pps->num_ref_idx_l0_active_minus1} + 1;
  s.num_ref_idx_active_override_flag = 0;
  if (s.slice_type == h264_slice_p) {
    s.num_ref_idx_active_override_flag = static_cast<uint8_t>(h264_dec_read_bits(context, 1));
    if (s.num_ref_idx_active_override_flag) {
      // Widened before adding 1, so the largest 32-bit code cannot wrap to 0 and slip under the
      // limit. A code of 4 asks for 5 entries, which raises the error and leaves 1.
      active = uint64_t{h264_dec_read_ue(context)} + 1;
      if (active > num_ref_idx_active_max) {
        h264_dec_set_error(context, h264_dec_error_reference_count);
        active = 1;
      }
    }
  }
  s.num_ref_idx_l0_active =
      static_cast<int32_t>(active > num_ref_idx_active_max ? num_ref_idx_active_max : active);
  // 6: reordering and marking. A non-reference slice carries no marking: what an earlier
  // slice's operations said must not count for it, and their blocks go back to the pool.
  s.memory_management_5 = false;
  s.no_output_of_prior_pics_flag = s.long_term_reference_flag = 0;
  s.adaptive_ref_pic_marking_mode_flag = 0;
  h264_dec_read_reordering(context);
  if (s.nal_ref_idc != 0) {
    h264_dec_read_ref_pic_marking(context);
  } else if (context->drpm_pool != nullptr) {
    free_marking(context);
  }
  // 7, 8: quantiser and loop filter.
  s.slice_qp_delta = h264_dec_read_se(context);
  // Summed in 64 bits so that an extreme delta is caught by the range test below instead of
  // overflowing. For example, a pic_init_qp_minus26 of 2 and a delta of -4 give 24.
  const int64_t slice_qp = int64_t{26} + pps->pic_init_qp_minus26 + s.slice_qp_delta;
  s.disable_deblocking_filter_idc = 0;
  s.slice_alpha_c0_offset_div2 = s.slice_beta_offset_div2 = 0;
  if (pps->deblocking_filter_control_present_flag) {
    s.disable_deblocking_filter_idc = h264_dec_read_ue(context);
    // The offsets are in the bitstream unless the filter is switched off by the value 1; reading
    // them in that case would put the parser out of step.
    if (s.disable_deblocking_filter_idc != 1) {
      s.slice_alpha_c0_offset_div2 = h264_dec_read_se(context);
      s.slice_beta_offset_div2 = h264_dec_read_se(context);
    }
  }
  if (!in_range(slice_qp, 0, slice_qp_max) ||
      s.disable_deblocking_filter_idc > disable_deblocking_filter_idc_max ||
      !in_range(s.slice_alpha_c0_offset_div2, -filter_offset_limit, filter_offset_limit) ||
      !in_range(s.slice_beta_offset_div2, -filter_offset_limit, filter_offset_limit)) {
    // One value out of range replaces the whole group: QP 26, filter off and zero offsets, so
    // later code can index its tables with them.
    h264_dec_set_error(context, h264_dec_error_slice_range);
    s.slice_qp = 26;
    s.disable_deblocking_filter_idc = 1;
    s.slice_alpha_c0_offset_div2 = s.slice_beta_offset_div2 = 0;
  } else {
    s.slice_qp = static_cast<int32_t>(slice_qp);
  }
  const int32_t slice_number = context->frame.slices;
  // Slices beyond the table share its last entry, while highest_slice_number keeps the true
  // number.
  const int32_t entry =
      slice_number < h264_loop_filter_entries ? slice_number : h264_loop_filter_entries - 1;
  context->frame.loop_filter[entry][0] = static_cast<uint8_t>(s.disable_deblocking_filter_idc);
  // Packs the alpha offset into the high four bits and the beta offset into the low four, both in
  // two's complement. Alpha -2 and beta 3 give 0xE3, so a reader must sign-extend each half.
  context->frame.loop_filter[entry][1] =
      static_cast<uint8_t>((s.slice_alpha_c0_offset_div2 * 16) | (s.slice_beta_offset_div2 & 15));
  context->frame.highest_slice_number = slice_number;
  // 9: the change cycle of the evolving maps, Ceil(Log2(PicSizeInMapUnits / rate + 1)) bits.
  s.slice_group_change_cycle = 0;
  if (pps->num_slice_groups_minus1 > 0 && in_range(pps->slice_group_map_type, 3, 5)) {
    const uint64_t size = (uint64_t{sps->pic_width_in_mbs_minus1} + 1) *
                          (uint64_t{sps->pic_height_in_map_units_minus1} + 1);
    const uint64_t rate = uint64_t{pps->slice_group_change_rate_minus1} + 1;
    // The bit length of the quotient rounded up equals the formula above without floating point.
    // For 99 map units and a rate of 10 the quotient is 10, so 4 bits are read.
    s.slice_group_change_cycle = h264_dec_read_bits(context, bit_length((size + rate - 1) / rate));
  }
  // 10.
  h264_dec_compute_poc(context, sets);
  s.chroma_qp_index_offset = pps->chroma_qp_index_offset;
  s.header_bits = context->reader.bit_position;
  context->frame.frame_num = s.frame_num;
  // Counted after the slice's number was used above, and also when errors were raised, so a
  // damaged slice still uses up its number.
  ++context->frame.slices;
  return context->current_error == 0 && !context->reader.overrun;
}

// Stores the commands without applying them. The arrays are cleared first, so a slice without
// commands does not keep those of the one before. reordering_entries includes the closing code 3
// when one was read.
void h264_dec_read_reordering(h264dec_context* context) {
  h264dec_slice& s = context->slice;
  for (int32_t i = 0; i < h264_reordering_entries_max; ++i) {
    s.reordering_of_pic_nums_idc[i] = s.abs_diff_pic_num_minus1[i] = s.long_term_pic_num[i] = 0;
  }
  s.reordering_entries = 0;
  s.ref_pic_list_reordering_flag_l0 = 0;
  if (s.slice_type == h264_slice_i || s.slice_type == h264_slice_si) return;
  s.ref_pic_list_reordering_flag_l0 = static_cast<uint8_t>(h264_dec_read_bits(context, 1));
  if (!s.ref_pic_list_reordering_flag_l0) return;
  for (int32_t i = 0; i < h264_reordering_entries_max; ++i) {
    const uint32_t idc = h264_dec_read_ue(context);
    s.reordering_of_pic_nums_idc[i] = idc;
    // Set before the code is checked, so a bad code is still counted and h264_dec_reorder_ref_list
    // meets it too.
    s.reordering_entries = i + 1;
    if (idc > reordering_end) {
      h264_dec_set_error(context, h264_dec_error_reorder_command);
      return;
    }
    if (idc < 2) s.abs_diff_pic_num_minus1[i] = h264_dec_read_ue(context);
    if (idc == 2) s.long_term_pic_num[i] = h264_dec_read_ue(context);
    // A command list has to end before the last place; reaching that place raises the count error.
    if (i == h264_reordering_entries_max - 1) {
      h264_dec_set_error(context, h264_dec_error_reorder_count);
      return;
    }
    if (idc == reordering_end || context->reader.overrun) return;
  }
}

// Replaces the previous slice's operations with this slice's. An IDR picture carries two flags and
// no operations. Otherwise one flag chooses between the default marking, which leaves the list
// empty, and explicit operations read up to operation 0, which is itself stored as the last node.
void h264_dec_read_ref_pic_marking(h264dec_context* context) {
  h264_decoder_check_marker(context, "defrpm0");
  if (context->drpm_pool == nullptr) os_exitf("h.264 decoder drpm pool not created\n");
  free_marking(context);
  h264_decoder_check_marker(context, "defrpm1");
  h264dec_slice& s = context->slice;
  s.memory_management_5 = false;
  s.no_output_of_prior_pics_flag = s.long_term_reference_flag = 0;
  s.adaptive_ref_pic_marking_mode_flag = 0;
  if (s.idr) {
    s.no_output_of_prior_pics_flag = static_cast<uint8_t>(h264_dec_read_bits(context, 1));
    s.long_term_reference_flag = static_cast<uint8_t>(h264_dec_read_bits(context, 1));
    return;
  }
  s.adaptive_ref_pic_marking_mode_flag = static_cast<uint8_t>(h264_dec_read_bits(context, 1));
  if (!s.adaptive_ref_pic_marking_mode_flag) return;
  bool pool_empty_logged = false;
  for (int32_t count = 0;; ++count) {
    // Stops a stream that does not send the closing operation. Operations appended before an error
    // stay in the list until the next free_marking.
    if (count == h264_drpm_operations_max || context->reader.overrun) {
      h264_dec_set_error(context, h264_dec_error_marking);
      return;
    }
    h264_decoder_check_marker(context, "defrpm2");
    // Read into a local record first, so the bits are consumed whether or not a pool block can be
    // had.
    drpm_node read{};
    read.guard = h264_drpm_guard;
    read.memory_management_control_operation = h264_dec_read_ue(context);
    const uint32_t operation = read.memory_management_control_operation;
    if (operation >= operation_kinds) {
      h264_dec_set_error(context, h264_dec_error_marking);
      return;
    }
    const operation_fields& fields = operation_table[operation];
    if (fields.difference_of_pic_nums_minus1) {
      read.difference_of_pic_nums_minus1 = h264_dec_read_ue(context);
    }
    if (fields.long_term_pic_num) read.long_term_pic_num = h264_dec_read_ue(context);
    if (fields.long_term_frame_idx) read.long_term_frame_idx = h264_dec_read_ue(context);
    if (fields.max_long_term_frame_idx_plus1) {
      read.max_long_term_frame_idx_plus1 = h264_dec_read_ue(context);
    }
    // Noted as a flag as well as in the list, so that h264_dec_update_poc_state sees it even when
    // the pool had no block for the operation.
    if (operation == 5) s.memory_management_5 = true;
    // An operation the pool cannot hold is still read, so that the rest of the header stays
    // in step.
    auto* node = static_cast<drpm_node*>(fsb_alloc(context->drpm_pool));
    if (node == nullptr) {
      if (!pool_empty_logged) os_errorf("H.264 decoder failed to alloc drpm\n");
      pool_empty_logged = true;
      ++context->header_stats.marking_operations_dropped;
    } else {
      *node = read;
      append_marking(context, node);
    }
    if (operation == 0) return;
  }
}

// Works from the slice's fields and the state of earlier pictures. Apart from the reset at a type
// 0 IDR picture, it leaves the prev_ fields alone, so each slice of a picture can repeat the
// calculation and reach the same count.
void h264_dec_compute_poc(h264dec_context* context, const h264_param_sets* sets) {
  const h264_sps* sps = sets->active_sps;
  h264dec_poc_state& p = context->poc;
  const h264dec_slice& s = context->slice;
  if (sps == nullptr) return;
  const int64_t max_frame_num = sets->max_frame_num;
  const int64_t frame_num = s.frame_num;
  int64_t top = 0, bottom = 0;
  if (sps->pic_order_cnt_type == 0) {
    if (s.idr) p.prev_pic_order_cnt_msb = p.prev_pic_order_cnt_lsb = 0;
    const int64_t max_lsb = int64_t{1} << (sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
    const int64_t lsb = s.pic_order_cnt_lsb;
    const int64_t prev_lsb = p.prev_pic_order_cnt_lsb;
    // The low part wraps, so a jump of at least half its range counts as crossing a wrap. With
    // max_lsb 16 and previous values 0 and 14, an lsb of 2 is 12 lower, so the high part becomes
    // 16 and the count 18. The next branch handles a picture from before the wrap in the same way.
    if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2) {
      p.pic_order_cnt_msb = p.prev_pic_order_cnt_msb + max_lsb;
    } else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2) {
      p.pic_order_cnt_msb = p.prev_pic_order_cnt_msb - max_lsb;
    } else {
      p.pic_order_cnt_msb = p.prev_pic_order_cnt_msb;
    }
    top = p.pic_order_cnt_msb + lsb;
    bottom = top + s.delta_pic_order_cnt_bottom;
  } else if (sps->pic_order_cnt_type == 1 || sps->pic_order_cnt_type == 2) {
    if (s.idr) {
      if (frame_num != 0) h264_dec_set_error(context, h264_dec_error_idr_frame_num);
      p.frame_num_offset = 0;
    } else if (p.prev_frame_num > frame_num) {
      p.frame_num_offset = p.prev_frame_num_offset + max_frame_num;
    } else {
      p.frame_num_offset = p.prev_frame_num_offset;
    }
    if (sps->pic_order_cnt_type == 2) {
      // Output order equals decoding order here. With offset 0, frame_num 3 gives 6 for a
      // reference picture and 5 for a non-reference one, which puts the latter just before it. An
      // IDR picture keeps 0.
      if (!s.idr) top = 2 * (p.frame_num_offset + frame_num) - (s.non_reference ? 1 : 0);
      bottom = top;
    } else {
      const int64_t cycle = sps->num_ref_frames_in_pic_order_cnt_cycle;
      // A cycle length of 0 leaves abs_frame_num at 0, which also keeps the divisions below from
      // dividing by zero.
      int64_t abs_frame_num = cycle != 0 ? p.frame_num_offset + frame_num : 0;
      if (s.non_reference && abs_frame_num > 0) --abs_frame_num;
      int64_t expected = 0;
      if (abs_frame_num > 0) {
        int64_t delta_per_cycle = 0;
        for (int64_t i = 0; i < cycle; ++i) delta_per_cycle += sps->offset_for_ref_frame[i];
        // Whole cycles are added at once and the started one entry by entry. With cycle offsets 2
        // and 4 and abs_frame_num 3, there is one full cycle (6) and in_cycle is 0, which adds 2
        // and gives 8.
        const int64_t cycle_count = (abs_frame_num - 1) / cycle;
        const int64_t in_cycle = (abs_frame_num - 1) % cycle;
        expected = cycle_count * delta_per_cycle;
        for (int64_t i = 0; i <= in_cycle; ++i) expected += sps->offset_for_ref_frame[i];
      }
      if (s.non_reference) expected += sps->offset_for_non_ref_pic;
      top = expected + s.delta_pic_order_cnt[0];
      bottom = top + sps->offset_for_top_to_bottom_field + s.delta_pic_order_cnt[1];
    }
  } else {
    h264_dec_set_error(context, h264_dec_error_poc_type);
    return;
  }
  p.top_field_order_cnt = low_16_bits(top);
  p.bottom_field_order_cnt = low_16_bits(bottom);
  // The smaller field is chosen on the full 64-bit values, before they are cut to 16 bits.
  p.poc = low_16_bits(top < bottom ? top : bottom);
}

// Makes the current picture the previous one for the next h264_dec_compute_poc. It uses that
// function's results, so it has to run after it and before the next picture's header overwrites
// the slice record.
void h264_dec_update_poc_state(h264dec_context* context, const h264_param_sets* sets) {
  const h264_sps* sps = sets->active_sps;
  h264dec_poc_state& p = context->poc;
  const h264dec_slice& s = context->slice;
  if (sps == nullptr) return;
  // After operation 5 the picture counts as frame_num 0 with its order count moved to 0
  // (clauses 8.2.1 and 8.2.5.3).
  if (sps->pic_order_cnt_type == 0) {
    // For type 0 the prediction follows reference pictures, so a non-reference picture leaves it
    // as it was. The other types update for both kinds.
    if (s.non_reference) return;
    if (s.memory_management_5) {
      p.prev_pic_order_cnt_msb = 0;
      // The top field's count relative to the picture's own: with top 8 and bottom 6 the picture's
      // count is 6, and 2 is kept.
      p.prev_pic_order_cnt_lsb = int64_t{p.top_field_order_cnt} - p.poc;
    } else {
      p.prev_pic_order_cnt_msb = p.pic_order_cnt_msb;
      p.prev_pic_order_cnt_lsb = s.pic_order_cnt_lsb;
    }
    return;
  }
  p.prev_frame_num = s.memory_management_5 ? 0 : s.frame_num;
  p.prev_frame_num_offset = s.memory_management_5 ? 0 : p.frame_num_offset;
}

void h264_dec_init_ref_list(h264dec_context* context, const h264_param_sets* sets,
                            uint32_t slice_type) {
  h264dec_ref_list& list = context->ref_list0;
  if (slice_type != h264_slice_p && slice_type != h264_slice_i) return;
  storable_picture* found[h264_picture_slots] = {};
  int32_t count = 0;
  if (slice_type == h264_slice_p) {
    count = update_ref_list(context, sets, found);
    count = update_ltref_list(context, found, count);
  }
  int32_t size =
      count < context->slice.num_ref_idx_l0_active ? count : context->slice.num_ref_idx_l0_active;
  if (size > h264_ref_list_places) size = h264_ref_list_places;
  for (int32_t i = 0; i < h264_ref_list_places; ++i)
    list.entries[i] = i < size ? found[i] : nullptr;
  list.size = size;
}

// Applies the stored commands to the list h264_dec_init_ref_list left, so that must run first for
// the same slice. The active count must not exceed h264_ref_list_places, because the copy has just
// one place more. An invalid command returns early and leaves the initial list unchanged.
void h264_dec_reorder_ref_list(h264dec_context* context, const h264_param_sets* sets) {
  const h264dec_slice& s = context->slice;
  h264dec_ref_list& list = context->ref_list0;
  if (s.slice_type != h264_slice_p || !s.ref_pic_list_reordering_flag_l0) return;
  const int32_t active = s.num_ref_idx_l0_active;
  const int64_t max_frame_num = sets->max_frame_num;
  const int64_t frame_num = s.frame_num;
  // The procedure of clause 8.2.4.3.1 uses one place beyond the active entries while it
  // shifts; it works on a copy with that place so that no entry is lost.
  storable_picture* work[h264_ref_list_places + 1] = {};
  for (int32_t i = 0; i < h264_ref_list_places; ++i) work[i] = list.entries[i];
  // Each short-term command counts from the number the previous one reached, starting at the
  // current frame_num; long-term commands do not change it.
  int64_t pic_num_pred = frame_num;
  int32_t ref_idx = 0;
  for (int32_t i = 0; i < s.reordering_entries; ++i) {
    const uint32_t idc = s.reordering_of_pic_nums_idc[i];
    if (idc == reordering_end) break;
    if (idc > reordering_end) {
      h264_dec_set_error(context, h264_dec_error_reorder_command);
      return;
    }
    if (ref_idx >= active) {
      log_bad_index(ref_idx, 1);
      break;
    }
    storable_picture* picture = nullptr;
    const bool long_term = idc == 2;
    int64_t number = 0;
    if (!long_term) {
      const int64_t step = int64_t{s.abs_diff_pic_num_minus1[i]} + 1;
      int64_t no_wrap = idc == 0 ? pic_num_pred - step : pic_num_pred + step;
      if (idc == 0 && no_wrap < 0) no_wrap += max_frame_num;
      if (idc == 1 && no_wrap >= max_frame_num) no_wrap -= max_frame_num;
      pic_num_pred = no_wrap;
      // The prediction stays within 0 to max_frame_num - 1, while PicNum can be negative. With
      // max_frame_num 16, frame_num 2 and a step of 3 downwards, no_wrap goes from -1 to 15, and
      // number is -1 again, matching a stored frame_num of 15.
      number = no_wrap > frame_num ? no_wrap - max_frame_num : no_wrap;
      for (storable_picture& candidate : context->dpb) {
        if (is_short_term(candidate) &&
            pic_num_of(candidate, s.frame_num, max_frame_num) == number) {
          picture = &candidate;
        }
      }
    } else {
      number = s.long_term_pic_num[i];
      for (storable_picture& candidate : context->dpb) {
        if (is_long_term(candidate) && candidate.long_term_frame_idx == number) {
          picture = &candidate;
        }
      }
    }
    if (picture == nullptr) {
      os_errorf("h.264 decoder reordering names no stored picture (%d)\n",
                static_cast<int32_t>(number));
      ++context->header_stats.reordering_misses;
    }
    // Opens a gap at ref_idx, moving from the end so that no entry is overwritten before it is
    // copied. For A, B, C and a command naming C, the copy becomes A, A, B, C and then C, A, B, C.
    for (int32_t c = active; c > ref_idx; --c) work[c] = work[c - 1];
    work[ref_idx++] = picture;
    int32_t n = ref_idx;
    // Closes up the entries after the new one and leaves out the old copy of the same picture, so
    // C, A, B, C ends as C, A, B. Since n does not pass c, writing does not destroy entries still
    // to be read.
    for (int32_t c = ref_idx; c <= active; ++c) {
      const storable_picture* entry = work[c];
      const bool same = entry != nullptr && entry->is_long_term == long_term &&
                        (long_term ? entry->long_term_frame_idx == number
                                   : pic_num_of(*entry, s.frame_num, max_frame_num) == number);
      if (!same) work[n++] = work[c];
    }
    while (n <= active) work[n++] = nullptr;
  }
  for (int32_t i = 0; i < h264_ref_list_places; ++i) {
    list.entries[i] = i < active ? work[i] : nullptr;
  }
  // The size becomes the active count even when fewer pictures are stored, so entries below size
  // can be null, as can one whose command named no stored picture.
  list.size = active;
}
