// Fuzzes the H.264 decoder's slice headers: the input is a sequence of NAL units, each behind
// a 16-bit big-endian length, framed into one packet list. Byte 0 picks the creation size
// (small, 1280x720 or 1920x1088). SPS and PPS units are parsed; each slice unit is read in
// its two parts around activation, its slice group map is built for its change cycle, list 0
// is built and reordered, and the slice is then stored as a reference picture in one of the
// four slots (long-term when its header says so), so that later slices find pictures to
// reorder. The order-count state moves on after each slice; a slice with first_mb_in_slice 0
// starts a new frame.
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/h264_fuzz_list.h"
#include "media/base/fsb.h"
#include "video/h264/h264_dec_context.h"
#include "video/h264/h264_dec_intake.h"
#include "video/h264/h264_dec_param_sets.h"
#include "video/h264/h264_dec_slice.h"

namespace {

constexpr size_t maximum_input_bytes = 64 * 1024;
constexpr int32_t creation_sizes[3][2] = {{176, 144}, {1280, 720}, {1920, 1088}};

int32_t marking_operations(const h264dec_context& context) {
  int32_t count = 0;
  for (const drpm_node* node = context.slice.marking; node != nullptr; node = node->next) {
    if (node->guard != h264_drpm_guard || ++count > h264_drpm_blocks) __builtin_trap();
  }
  return count;
}

void read_slice(h264dec_context* context, h264_param_sets* sets, uint32_t* next_slot) {
  if (!h264_dec_read_slice_header_first_part(context)) return;
  if (context->slice.first_mb_in_slice == 0) h264_dec_start_frame_slices(context);
  if (!h264_dec_activate_parameter_sets(context, sets, context->slice.pic_parameter_set_id)) {
    return;
  }
  const bool decodable = h264_dec_read_slice_header_rest(context, sets);
  const h264dec_slice& s = context->slice;
  if (s.num_ref_idx_l0_active < 1 || s.num_ref_idx_l0_active > h264_ref_list_places) {
    __builtin_trap();
  }
  if (s.reordering_entries > h264_reordering_entries_max) __builtin_trap();
  const int32_t operations = marking_operations(*context);
  if (operations + int32_t(fsb_count_free(context->drpm_pool)) != h264_drpm_blocks) {
    __builtin_trap();
  }
  if (decodable && sets->active_pps->num_slice_groups_minus1 > 0) {
    (void)h264_dec_init_fmo(context, sets, s.slice_group_change_cycle);
  }
  h264_dec_init_ref_list(context, sets, s.slice_type);
  if (decodable) h264_dec_reorder_ref_list(context, sets);
  if (context->ref_list0.size < 0 || context->ref_list0.size > h264_ref_list_places) {
    __builtin_trap();
  }
  for (const storable_picture* picture : context->ref_list0.entries) {
    if (picture != nullptr && (picture < context->dpb || picture >= context->dpb + 4)) {
      __builtin_trap();
    }
  }
  h264_dec_update_poc_state(context, sets);
  if (s.nal_ref_idc == 0) return;
  storable_picture& stored = context->dpb[(*next_slot)++ % h264_picture_slots];
  stored.stored = stored.used_for_reference = true;
  stored.is_long_term = s.long_term_reference_flag != 0;
  stored.frame_num = s.frame_num;
  stored.long_term_frame_idx = s.frame_num & 3;
  stored.poc = context->poc.poc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > maximum_input_bytes) return 0;
  std::vector<uint8_t> list = h264_fuzz_list(data + 1, size - 1, true);
  auto context = std::make_unique<h264dec_context>();
  h264_dec_context_init(context.get());
  auto sets = std::make_unique<h264_param_sets>();
  const int32_t* creation = creation_sizes[data[0] % 3];
  h264_dec_param_sets_init(sets.get(), creation[0], creation[1]);
  h264_dec_set_input(context.get(), list.data(), static_cast<int32_t>(list.size()));
  h264_dec_start_frame_slices(context.get());
  uint32_t next_slot = 0;
  for (int result; (result = h264_dec_next_nal(context.get())) != -1;) {
    if (result != 0) continue;
    switch (context->nal.nal_unit_type) {
      case 7:
        (void)h264_dec_read_sps(context.get(), sets.get());
        break;
      case 8:
        (void)h264_dec_read_pps(context.get(), sets.get());
        break;
      case 1:
      case 5:
        read_slice(context.get(), sets.get(), &next_slot);
        break;
      default:
        break;
    }
  }
  h264_decoder_check_marker(context.get(), "fuzz");
  return 0;
}
