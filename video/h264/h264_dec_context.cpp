// video/h264/h264_dec_context.cpp: error codes and guard words of the decoder context.
#include "video/h264/h264_dec_context.h"

#include <cstdint>

#include "media/base/fsb.h"
#include "media/base/os.h"

// Prepares and watches over the state that one decoder instance keeps in its context:
// initialisation builds the operation pool in the context's own arrays, errors are kept as a first
// and a latest code, and the marker check compares the guard words.
void h264_dec_context_init(h264dec_context* context) {
  size_t header_bytes = 0, data_bytes = 0;
  fsb_memreq(h264_drpm_block_bytes, h264_drpm_blocks, &header_bytes, &data_bytes);
  // The arrays hold 128 and 16 x 32 = 512 bytes; a larger need must stop here, before the pool
  // spills into the fields behind them.
  if (header_bytes > sizeof context->drpm_pool_header ||
      data_bytes > sizeof context->drpm_pool_data) {
    os_exitf("h.264 decoder drpm pool needs %d + %d bytes\n", static_cast<int>(header_bytes),
             static_cast<int>(data_bytes));
  }
  context->slice = h264dec_slice{};
  context->poc = h264dec_poc_state{};
  context->frame = h264dec_frame_slices{};
  context->header_stats = h264dec_header_stats{};
  h264_dec_init_dpb(context);
  h264_dec_clear_errors(context);
  context->drpm_pool = fsb_create_nolock(h264_drpm_block_bytes, h264_drpm_blocks,
                                         context->drpm_pool_header, context->drpm_pool_data);
}

void h264_dec_init_dpb(h264dec_context* context) {
  for (storable_picture& picture : context->dpb) picture = storable_picture{};
  // Entries point into the slots just reset, so the list is emptied with them.
  context->ref_list0 = h264dec_ref_list{};
}

void h264_dec_set_error(h264dec_context* context, int32_t code) {
  context->current_error = code;
  // Zero means no error yet: 30 followed by 35 leaves 30 here and 35 as current.
  if (context->first_error == 0) context->first_error = code;
}

void h264_dec_clear_errors(h264dec_context* context) {
  context->current_error = 0;
  context->first_error = 0;
}

void h264_decoder_check_marker(const h264dec_context* context, const char* label) {
  // One bit per guard word, so fail=14 (hex) names guard_2 and guard_4.
  uint32_t fail = 0;
  if (context->guard_0 != h264_dec_guard_0) fail |= 1;
  if (context->guard_1 != h264_dec_guard_1) fail |= 2;
  if (context->guard_2 != h264_dec_guard_2) fail |= 4;
  if (context->guard_3 != h264_dec_guard_3) fail |= 8;
  if (context->guard_4 != h264_dec_guard_3) fail |= 16;
  if (fail == 0) return;
  os_exitf("h.264 decoder marker check failed; h=%x h->marker=%x (%s) fail=%x\n",
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)), context->guard_0, label,
           fail);
}
