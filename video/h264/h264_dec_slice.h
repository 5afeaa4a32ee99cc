// video/h264/h264_dec_slice.h: the slice header of H.264 clause 7.3.3 read in two parts around
// the activation of the parameter sets, the picture order count of clause 8.2.1 (results in
// 16 bits), the reference picture list reordering and decoded reference picture marking
// syntax (operations kept in the context's pool of 16 blocks for the picture buffer), the
// per-slice loop-filter table, and reference list 0 (clause 8.2.4) over the picture slots
// with the reordering procedure of clause 8.2.4.3.
// This decoder decodes P and I slices with one reference frame: a B, SP or SI slice sets
// error 45 and a slice QP or filter field outside its range error 44; both skip the slice.
// Threads: the decoder instance's thread.
#pragma once
#include <cstdint>

#include "video/h264/h264_dec_context.h"
#include "video/h264/h264_dec_param_sets.h"

// Starts a frame's slice bookkeeping: the next slice is the frame's first (slice number 0).
void h264_dec_start_frame_slices(h264dec_context* context);

// first_mb_in_slice, slice_type and pic_parameter_set_id of the slice unit at the reader; the
// IDR flag and nal_ref_idc from the unit. False on an overrun or a slice_type above 9 (45).
[[nodiscard]] bool h264_dec_read_slice_header_first_part(h264dec_context* context);

// Everything after pic_parameter_set_id, with the parameter sets the first part named made
// active. Clears context->current_error first; true when the header set no error code, so
// that the slice's data can be decoded.
[[nodiscard]] bool h264_dec_read_slice_header_rest(h264dec_context* context,
                                                   const h264_param_sets* sets);

// The two sub-syntaxes of the header (called by the rest; exposed for tests).
void h264_dec_read_reordering(h264dec_context* context);
void h264_dec_read_ref_pic_marking(h264dec_context* context);

// POC of the current slice into context->poc (errors 9, 37).
void h264_dec_compute_poc(h264dec_context* context, const h264_param_sets* sets);
// Previous-picture state after a picture, from its (last) slice header.
void h264_dec_update_poc_state(h264dec_context* context, const h264_param_sets* sets);

// Reference list 0 of the current slice from the picture slots (I: empty; P: short-term by
// descending PicNum, then long-term by ascending LongTermPicNum; others: unchanged).
void h264_dec_init_ref_list(h264dec_context* context, const h264_param_sets* sets,
                            uint32_t slice_type);
// The reordering commands of the current slice applied to list 0 (P slices with the flag);
// afterwards the list holds num_ref_idx_l0_active entries (null where no picture is).
void h264_dec_reorder_ref_list(h264dec_context* context, const h264_param_sets* sets);
