// video/h264/h264_dec_picture.cpp: the access-unit loop, picture slots, the decoded picture
// buffer of one frame with the marking of clause 8.2.5, concealment and the standard loop
// filter's driver.
#include "video/h264/h264_dec_picture.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "media/base/h264_enc_tables.h"
#include "media/base/os.h"
#include "video/codec/error_concealment.h"
#include "video/h264/h264_dec_bits.h"
#include "video/h264/h264_dec_intake.h"
#include "video/h264/h264_dec_slice.h"
#include "video/vutil/surface.h"
#include "video/vutil/yuv_extend.h"

namespace {

// Every plane carries a border on all four sides: kBorder samples for luma and half that for each
// chroma plane. Layout, surface_of and the border extension must all use the same value.
constexpr int32_t kBorder = h264_picture_border;
constexpr int32_t kDpbFramesMax = 2;  // reference frames kept; slots hold them, the current and an output

// The range test runs before in_use is read, so a pointer outside the slot array is not
// dereferenced. A pointer to a slot that was freed and then reused passes again, so holders must
// drop theirs when a slot is freed.
bool valid_picture(const h264_decoder* d, const storable_picture* p) {
  return p != nullptr && p >= d->context.dpb && p < d->context.dpb + h264_picture_slots && p->in_use;
}

// Gives the slot back by resetting it to defaults, which clears in_use, stored and the reference
// marks together. d->current and d->held_output are left alone: callers overwrite those
// themselves.
void free_storable_picture(h264_decoder* d, storable_picture* p) {
  if (!valid_picture(d, p)) {
    os_errorf("H.264 decoder : attempt to free invalid storable picture\n");
    return;
  }
  // Left in place, these two would pass valid_picture again once the slot held another picture,
  // and concealment would take the wrong frame as its reference.
  if (d->previous == p) d->previous = nullptr;
  if (d->prefilled_from == p) d->prefilled_from = nullptr;
  *p = storable_picture{};
}

// The free slot with the highest index, its planes laid out for width x height; null when
// none is free or the picture does not fit the slot memory.
storable_picture* get_storable_picture(h264_decoder* d, int32_t width, int32_t height) {
  storable_picture* p = nullptr;
  // The loop stops at the first hit because p is no longer null.
  for (int32_t i = h264_picture_slots - 1; i >= 0 && p == nullptr; --i)
    if (!d->context.dpb[i].in_use) p = &d->context.dpb[i];
  if (p == nullptr) {
    os_errorf("out of storable pictures!\n");
    return nullptr;
  }
  *p = storable_picture{};
  // The padded luma plane takes stride * rows bytes and each chroma plane a quarter of that, hence
  // the factor 3 / 2 in the size test below.
  const int64_t stride = width + 2 * kBorder, rows = height + 2 * kBorder;
  p->in_use = true;
  p->width = width;
  p->height = height;
  // The macroblock arrays and the slot memory were sized for the creation size.
  if (stride * rows * 3 / 2 > d->slot_bytes || int64_t(width / 16) * (height / 16) > d->mbs_max ||
      width / 16 > d->row_columns) {
    // The slot stays in use with its size set but y null. Code that touches samples therefore
    // tests y first, and finish_picture skips concealment and filtering for such a picture.
    h264_dec_set_error(&d->context, h264_dec_error_no_picture_memory);
    return p;  // a picture without planes
  }
  // Slots have a fixed size from the creation dimensions. A smaller picture fills only the front
  // of its slot, with its own stride.
  uint8_t* base = d->picture_memory.get() + (p - d->context.dpb) * d->slot_bytes;
  p->stride = int32_t(stride);
  p->chroma_stride = int32_t(stride / 2);
  // y points at the first visible sample, kBorder rows down and kBorder columns in, so small
  // negative offsets reach the border instead of a neighbouring plane.
  p->y = base + kBorder * stride + kBorder;
  uint8_t* chroma = base + stride * rows;
  p->u = chroma + (kBorder / 2) * p->chroma_stride + kBorder / 2;
  // V starts after the whole padded U plane of (stride / 2) * (rows / 2) bytes, then steps over
  // its own half-size border.
  p->v = chroma + (stride / 2) * (rows / 2) + (kBorder / 2) * p->chroma_stride + kBorder / 2;
  return p;
}

// Goes row by row because the two strides are independent, and leaves the border out. Both
// pictures need planes and equal dimensions, which h264_init_frame checks before the call.
void copy_picture(const storable_picture* from, storable_picture* to) {
  for (int32_t y = 0; y < to->height; ++y) std::memcpy(to->y + y * to->stride, from->y + y * from->stride, size_t(to->width));
  for (int32_t y = 0; y < to->height / 2; ++y) {
    std::memcpy(to->u + y * to->chroma_stride, from->u + y * from->chroma_stride, size_t(to->width / 2));
    std::memcpy(to->v + y * to->chroma_stride, from->v + y * from->chroma_stride, size_t(to->width / 2));
  }
}

// Starts the picture of the current slice: a slot, its order count and frame number, the
// reference copied in, every macroblock marked not decoded.
void h264_init_frame(h264_decoder* d) {
  if (d->current != nullptr) free_storable_picture(d, d->current);
  const h264_param_sets& sets = d->sets;
  d->current = get_storable_picture(d, sets.width_in_mbs * 16, sets.height_in_mbs * 16);
  d->prefilled_from = nullptr;
  if (d->current == nullptr) return;
  d->current->poc = d->context.poc.poc;
  d->current->frame_num = d->context.slice.frame_num;
  // Entry 0 belongs to the present slice only because h264_process_nalu builds and reorders list 0
  // before it reports a new picture.
  storable_picture* reference = d->context.ref_list0.size > 0 ? d->context.ref_list0.entries[0] : nullptr;
  if (d->current->y != nullptr && valid_picture(d, reference) && reference->y != nullptr &&
      reference->width == d->current->width && reference->height == d->current->height) {
    copy_picture(reference, d->current);
    d->prefilled_from = reference;
  }
  // The per-macroblock arrays hold mbs_max entries, while the active SPS may describe a larger
  // picture, which then has no planes. The smaller count keeps the loop inside the arrays.
  const int32_t count = std::min(sets.pic_size_in_mbs, d->mbs_max);
  for (int32_t i = 0; i < count; ++i) {
    d->mbs[i] = mb_info{h264_mb_not_decoded, h264_mb_not_decoded, 0, 0};
    d->mb_slice[i] = -1;
    d->mb_pcm[i] = 0;
  }
}

// Describes the whole padded picture: each pointer steps back over its border to the start of its
// plane. Visible samples thus begin at (kBorder, kBorder), the offsets finish_picture hands to
// concealment.
surface surface_of(storable_picture* p) {
  surface s{};
  surface_init_planes(&s, p->width + 2 * kBorder, p->height + 2 * kBorder, p->y - kBorder * p->stride - kBorder,
                      p->u - (kBorder / 2) * p->chroma_stride - kBorder / 2,
                      p->v - (kBorder / 2) * p->chroma_stride - kBorder / 2, p->stride);
  return s;
}

// --- Decoded picture buffer (one or two frames) -------------------------------------------------

int32_t dpb_capacity(const h264_decoder* d) {
  // An SPS asking for 0 reference frames still gets 1, and one asking for 4 gets 2. Without an
  // active SPS the answer is 1.
  const uint32_t frames = d->sets.active_sps != nullptr ? d->sets.active_sps->num_ref_frames : 1;
  return int32_t(std::clamp<uint32_t>(frames, 1, kDpbFramesMax));
}

// Only the marks change. The slot itself is freed later, when descstore_picture_in_dpb sweeps out
// stored frames that are no longer references.
void unmark(storable_picture* p) {
  p->used_for_reference = false;
  p->is_long_term = false;
}

// Orders frames across the wrap of frame_num. With max_frame_num 16 and a current frame_num of 2,
// a stored 15 becomes -1 and a stored 1 stays 1, so 15 counts as older.
int64_t frame_num_wrap(const h264_decoder* d, const storable_picture* p) {
  const int64_t n = p->frame_num;
  return n > d->context.slice.frame_num ? n - d->sets.max_frame_num : n;
}

// For frames, PicNum equals the wrapped frame number. Testing stored keeps the current picture
// out: it is already marked as a reference during marking but is stored only at the end.
storable_picture* short_term_by_pic_num(h264_decoder* d, int64_t pic_num) {
  for (storable_picture& p : d->context.dpb)
    if (p.stored && p.used_for_reference && !p.is_long_term && frame_num_wrap(d, &p) == pic_num) return &p;
  return nullptr;
}

// For frames, LongTermPicNum and LongTermFrameIdx are the same number, so operation 2 can pass its
// long_term_pic_num here as an index.
storable_picture* long_term_by_index(h264_decoder* d, uint32_t index) {
  for (storable_picture& p : d->context.dpb)
    if (p.stored && p.used_for_reference && p.is_long_term && p.long_term_frame_idx == index) return &p;
  return nullptr;
}

// Operations 1 to 6 of the current slice's marking (clause 8.2.5.4), the pool blocks returned.
void adaptive_memory_management(h264_decoder* d, storable_picture* current) {
  h264dec_slice& s = d->context.slice;
  int32_t steps = 0;
  // The step limit ends the walk even if the list is longer than allowed or links back to itself.
  for (drpm_node* node = s.marking; node != nullptr && steps < h264_drpm_operations_max; node = node->next, ++steps) {
    if (node->guard != h264_drpm_guard) os_exitf("bad drpm marker=%x\n", node->guard);
    // With frame_num 7 and a coded difference of 0 the target is 6. With frame_num 2 and a coded 2
    // it is -1, which matches a stored 15 when max_frame_num is 16. Signed 64-bit arithmetic is
    // needed for such negative results.
    const int64_t pic_num = int64_t(s.frame_num) - (int64_t(node->difference_of_pic_nums_minus1) + 1);
    switch (node->memory_management_control_operation) {
      case 0:
        break;
      case 1:
        if (storable_picture* p = short_term_by_pic_num(d, pic_num)) unmark(p);
        break;
      case 2:
        if (storable_picture* p = long_term_by_index(d, node->long_term_pic_num)) unmark(p);
        break;
      case 3: {
        // The index is taken from its present holder first, so two frames never share one and
        // long_term_by_index has a single answer.
        if (storable_picture* p = long_term_by_index(d, node->long_term_frame_idx)) unmark(p);
        storable_picture* p = short_term_by_pic_num(d, pic_num);
        if (p == nullptr) {
          os_errorf("Warning: reference frame for long term marking not found\n");
        } else {
          p->is_long_term = true;
          p->long_term_frame_idx = node->long_term_frame_idx;
        }
        break;
      }
      case 4:
        // A coded 0 gives -1, meaning no long-term indices, so every long-term frame is unmarked.
        // A coded 1 gives 0 and keeps index 0 only.
        d->max_long_term_frame_idx = int32_t(node->max_long_term_frame_idx_plus1) - 1;
        for (storable_picture& p : d->context.dpb)
          if (p.stored && p.is_long_term && int64_t(p.long_term_frame_idx) > d->max_long_term_frame_idx) unmark(&p);
        break;
      case 5:
        d->max_long_term_frame_idx = -1;
        // The current picture is not stored yet, so it keeps its reference mark while all earlier
        // frames lose theirs.
        for (storable_picture& p : d->context.dpb)
          if (p.stored) unmark(&p);
        // From now on the picture counts as frame_num 0 with an order count of 0 (8.2.1): the
        // next picture's PicNums (list 0, reordering, operations 1 and 3) are taken from it.
        current->frame_num = 0;
        current->poc = 0;
        break;
      case 6:
        // The lookup cannot return the current picture, which is not stored yet, so only an
        // earlier holder of the index is unmarked.
        if (storable_picture* p = long_term_by_index(d, node->long_term_frame_idx)) unmark(p);
        current->is_long_term = true;
        current->long_term_frame_idx = node->long_term_frame_idx;
        break;
      default:
        // An unknown operation is recorded as an error, and the remaining operations still run.
        h264_dec_set_error(&d->context, h264_dec_error_marking);
        break;
    }
  }
}

// Runs before the new picture is stored, so it makes room for it: with num_ref_frames 1 and one
// short-term frame stored, that frame is unmarked.
void sliding_window(h264_decoder* d) {
  int32_t short_terms = 0;
  storable_picture* oldest = nullptr;
  for (storable_picture& p : d->context.dpb) {
    if (!p.stored || !p.used_for_reference || p.is_long_term) continue;
    ++short_terms;
    if (oldest == nullptr || frame_num_wrap(d, &p) < frame_num_wrap(d, oldest)) oldest = &p;
  }
  // Uses the count from the SPS without the limit of kDpbFramesMax. When the SPS asks for more
  // than the buffer keeps, the eviction loop in descstore_picture_in_dpb enforces the smaller
  // number.
  const uint32_t frames = d->sets.active_sps != nullptr ? std::max<uint32_t>(d->sets.active_sps->num_ref_frames, 1) : 1;
  if (short_terms >= int32_t(frames) && oldest != nullptr) unmark(oldest);
}

// Every stored frame unused for reference and out of the buffer.
void flush_dpb(h264_decoder* d) {
  // The picture being finished is not stored yet and so survives the flush.
  for (storable_picture& q : d->context.dpb)
    if (q.stored) {
      unmark(&q);
      free_storable_picture(d, &q);
    }
}

// An IDR picture's marking (clause 8.2.5.1): the buffer flushed, the picture long-term with
// index 0 when the slice asks for it, else short-term.
void idr_memory_management(h264_decoder* d, storable_picture* p) {
  flush_dpb(d);
  d->last_output_poc = INT_MIN;
  // A maximum index of 0 permits the single index this picture takes; -1 says that no long-term
  // index is in use.
  if (d->context.slice.long_term_reference_flag) {
    d->max_long_term_frame_idx = 0;
    p->is_long_term = true;
    p->long_term_frame_idx = 0;
  } else {
    d->max_long_term_frame_idx = -1;
  }
}

void set_output(h264_decoder* d, storable_picture* p) {
  const h264_sps* sps = d->sets.active_sps;
  h264dec_output& o = d->output;
  // A picture without planes leaves has_output false, as the start of the access unit set it.
  if (p == nullptr || p->y == nullptr) return;
  o = h264dec_output{};
  // The output borrows the slot's planes and copies no samples, so it is good only while the slot
  // keeps this picture.
  o.y = p->y;
  o.u = p->u;
  o.v = p->v;
  o.stride = p->stride;
  o.chroma_stride = p->chroma_stride;
  o.width = p->width;
  o.height = p->height;
  // In 4:2:0 frames one crop unit is two luma samples: 1088 coded rows with a bottom offset of 4
  // lose 8 rows and show 1080.
  if (sps != nullptr && sps->frame_cropping_flag) {
    o.crop_left = int32_t(sps->frame_crop_left_offset) * 2;
    o.crop_right = int32_t(sps->frame_crop_right_offset) * 2;
    o.crop_top = int32_t(sps->frame_crop_top_offset) * 2;
    o.crop_bottom = int32_t(sps->frame_crop_bottom_offset) * 2;
  }
  o.frame_num = p->frame_num;
  o.poc = p->poc;
  d->has_output = true;
  ++d->stats.pictures_output;
}

// Marks the finished picture (clause 8.2.5), stores a reference picture and outputs it. A
// non-reference picture is output at once and held only until the next decode: the reference
// frame stays in the buffer for the pictures after it.
void descstore_picture_in_dpb(h264_decoder* d, storable_picture* p) {
  if (!valid_picture(d, p)) os_exitf("validate_sp failed in descstore_picture_in_dpb!\n");
  h264dec_slice& s = d->context.slice;
  p->decoded = true;
  // Comes before the marking because operation 5 sets the picture's frame_num and poc to 0, while
  // the output should report the values it was decoded with.
  set_output(d, p);
  if (s.nal_ref_idc == 0) {
    d->held_output = p;
    return;
  }
  // The reference mark is set now but stored only at the very end. The marking functions and both
  // sweeps go by stored, so none of them can drop the picture being added.
  p->used_for_reference = true;
  if (s.idr) {
    idr_memory_management(d, p);
  } else if (s.adaptive_ref_pic_marking_mode_flag) {
    adaptive_memory_management(d, p);
  } else {
    sliding_window(d);
  }
  // Frames no longer used for reference leave; beyond the capacity the oldest leaves too.
  for (storable_picture& q : d->context.dpb)
    if (q.stored && !q.used_for_reference) free_storable_picture(d, &q);
  // Evicts until one place is free for the new picture. With capacity 2 and two frames stored, the
  // one with the lowest wrapped frame number goes, and the new picture brings the count back to 2.
  for (;;) {
    int32_t stored = 0;
    storable_picture* oldest = nullptr;
    for (storable_picture& q : d->context.dpb) {
      if (!q.stored) continue;
      ++stored;
      if (oldest == nullptr || frame_num_wrap(d, &q) < frame_num_wrap(d, oldest)) oldest = &q;
    }
    if (stored < dpb_capacity(d) || oldest == nullptr) break;
    free_storable_picture(d, oldest);
  }
  p->stored = true;
}

// --- Access units --------------------------------------------------------------------------------

void finish_picture(h264_decoder* d) {
  // Takes the current picture through concealment, loop filter and border extension, then into the
  // buffer. The order matters, since each step reads the samples the one before it left.
  storable_picture* p = d->current;
  if (p == nullptr) return;
  h264dec_context* c = &d->context;
  if (p->y != nullptr) {
    const int32_t count = std::min(d->sets.pic_size_in_mbs, d->mbs_max);
    int32_t missing = 0;
    for (int32_t i = 0; i < count; ++i) missing += d->mbs[i].status == h264_mb_not_decoded;
    // Raised only when no other error is recorded, so the access unit reports the original cause
    // rather than its consequence.
    if (missing > 0 && c->first_error == 0) h264_dec_set_error(c, h264_dec_error_concealed);
    // An earlier error brings concealment in even when no macroblock is missing; the damage map is
    // then all zero.
    if (missing > 0 || c->first_error != 0) {
      d->stats.concealed_macroblocks += uint32_t(missing);
      for (int32_t i = 0; i < count; ++i) d->damage[i] = d->mbs[i].status == h264_mb_not_decoded;
      const erc::damage_map map{d->damage.get(), 1, d->sets.width_in_mbs, 1};
      surface picture = surface_of(p);
      surface reference{};
      // The previous picture serves only if it still holds its slot, has planes and matches in
      // size. Otherwise concealment gets a null reference.
      const bool usable = valid_picture(d, d->previous) && d->previous != p && d->previous->y != nullptr &&
                          d->previous->width == p->width && d->previous->height == p->height;
      if (usable) reference = surface_of(d->previous);
      erc::erc_conceal(map, kBorder, kBorder, usable ? &reference : nullptr, &picture,
                       d->last_slice_type == h264_slice_i, nullptr, 0);
    }
    if (d->before_loop_filter != nullptr) d->before_loop_filter(d->before_loop_filter_user, d);
    if (d->alt_filter)
      h264_deblock_frame_alt(d);
    else
      h264_deblock_frame_std(d);
    // Has to follow the loop filter, so that the border is made from the final edge samples.
    surface padded = surface_of(p);
    yuv_extend_borders(&padded, kBorder, 0, 0);
  }
  d->previous = p;
  descstore_picture_in_dpb(d, p);
  d->current = nullptr;
}

// A message's type or size: the sum of bytes up to the first that is not 255. False when the
// unit ends first.
bool read_sei_number(h264dec_context* c, uint32_t* value) {
  *value = 0;
  for (;;) {
    // Checked for every byte, because a run of 255 may reach the end of the unit. Bytes 255 and 3
    // give 258.
    if (h264_dec_bits_left(c) < 8) return false;
    const uint32_t byte = h264_dec_read_bits(c, 8);
    *value += byte;
    if (byte != 255) return true;
    if (*value > (1u << 24)) return false;  // longer than any unit
  }
}

// failed means no further unit could be fetched, empty that the fetch returned 1, and no_slice
// that units were consumed without a slice to decode. The last two values hand a ready slice to
// the caller.
enum class pass_result { failed, no_slice, empty, new_picture, same_picture };

// One pass: NAL units until a slice is ready to decode (clause 7.4.1.2 order).
pass_result h264_process_nalu(h264_decoder* d) {
  h264dec_context* c = &d->context;
  for (int32_t units = 0; units < h264_nal_units_per_pass; ++units) {
    const int taken = h264_dec_next_nal(c);
    if (taken < 0) return pass_result::failed;
    if (taken == 1) return pass_result::empty;
    const uint8_t type = c->nal.nal_unit_type;
    // Parameter sets are stored and the pass goes on, so a slice later in the same pass can use
    // them. Parse results are ignored here because a bad set shows up when a slice tries to
    // activate it.
    if (type == 7) {
      (void)h264_dec_read_sps(c, &d->sets);
      continue;
    }
    if (type == 8) {
      (void)h264_dec_read_pps(c, &d->sets);
      continue;
    }
    if (type == 6) {
      (void)h264_dec_read_sei(d);
      continue;
    }
    if (type != 1 && type != 5) {
      if (h264_dec_nal_type_action(type) == h264_nal_type_action::error) h264_dec_set_error(c, h264_dec_error_nal_type);
      continue;  // SEI, delimiters, end codes, filler and reserved types
    }
    // The header is read in two parts because the first supplies the PPS id, and the rest can be
    // parsed only with that PPS and its SPS active.
    if (!h264_dec_read_slice_header_first_part(c)) return pass_result::no_slice;
    if (!h264_dec_activate_parameter_sets(c, &d->sets, c->slice.pic_parameter_set_id)) {
      h264_dec_set_error(c, h264_dec_error_pps_activation);
      return pass_result::no_slice;
    }
    if (!h264_dec_read_slice_header_rest(c, &d->sets)) return pass_result::no_slice;
    // Redundant slices are skipped: after a loss they would overwrite decoded macroblocks.
    if (c->slice.redundant_pic_cnt > 0) {
      ++d->stats.redundant_slices_skipped;
      return pass_result::no_slice;
    }
    if (d->sets.active_pps->num_slice_groups_minus1 > 0 &&
        !h264_dec_init_fmo(c, &d->sets, c->slice.slice_group_change_cycle))
      return pass_result::no_slice;
    // Reordering modifies the initial list, so the list has to be built first.
    h264_dec_init_ref_list(c, &d->sets, c->slice.slice_type);
    h264_dec_reorder_ref_list(c, &d->sets);
    // The flag is used up by the first slice that gets this far; later slices of the access unit
    // then report same_picture, provided a current picture exists.
    if (d->new_picture_needed || d->current == nullptr) {
      d->new_picture_needed = false;
      return pass_result::new_picture;
    }
    return pass_result::same_picture;
  }
  return pass_result::no_slice;
}

constexpr size_t kAreaAlignment = 16;

// Rounds up to the next multiple of 16: 17 becomes 32, while 16 stays 16.
size_t aligned(size_t bytes) {
  return (bytes + kAreaAlignment - 1) / kAreaAlignment * kAreaAlignment;
}

// Macroblocks of the creation size, and the most of them one row of a decodable picture has.
void creation_mbs(int32_t width, int32_t height, int32_t* mbs, int32_t* row_columns) {
  *mbs = ((width + 15) / 16) * ((height + 15) / 16);
  // Finds the largest column count whose square is at most twice the macroblock count. For
  // 1280x720 that is 3600 macroblocks and 84 columns, as 84 * 84 = 7056 fits in 7200 and 85 * 85 =
  // 7225 does not.
  int32_t columns = 0;
  while (int64_t{columns + 1} * (columns + 1) <= 2 * int64_t{*mbs}) ++columns;
  *row_columns = columns;
}

// Only a view: nothing is allocated or constructed, so the area must be aligned for T, hold count
// elements and outlive the decoder's use of it.
template <typename T>
h264_dec_array<T> array_over(uint8_t* area, size_t count) {
  return {reinterpret_cast<T*>(area), count};
}

}  // namespace

// The last size covers three arrays in one area: slice numbers, PCM flags and damage flags. For
// 3600 macroblocks that is 14400 + 3600 + 3600 = 21600 bytes. h264_decoder_init_in must split it
// in the same way.
h264_dec_memory_sizes h264_decoder_memory_needed(int32_t width, int32_t height) {
  int32_t mbs = 0, columns = 0;
  creation_mbs(width, height, &mbs, &columns);
  const size_t n = size_t(mbs), row_mbs = size_t(columns);
  return {n * 16 * sizeof(uint32_t), n * sizeof(mb_info), row_mbs * 16, row_mbs * 24,
          aligned(n * sizeof(int32_t)) + aligned(n) + n};
}

// The areas in memory must have the sizes h264_decoder_memory_needed gives for the same width and
// height, and they stay the caller's. Only the picture slots are allocated here.
void h264_decoder_init_in(h264_decoder* d, int32_t width, int32_t height, uint32_t cpu_flags,
                          const h264_dec_memory& memory) {
  h264_dec_context_init(&d->context);
  h264_dec_param_sets_init(&d->sets, width, height);
  h264_transform_init(&d->transform, cpu_flags);
  h264_intra_pred_init(&d->intra, h264_side::decoder, cpu_flags);
  h264_mc_init(&d->mc, cpu_flags);
  h264_deblock_instance_init(&d->deblock, h264_side::decoder, cpu_flags);
  // Dimensions are rounded up to whole macroblocks, 1080 to 1088, because pictures are decoded at
  // that size.
  const int32_t w = (width + 15) / 16 * 16, h = (height + 15) / 16 * 16;
  d->slot_bytes = int64_t(w + 2 * kBorder) * (h + 2 * kBorder) * 3 / 2;
  d->picture_memory = std::make_unique<uint8_t[]>(size_t(d->slot_bytes) * h264_picture_slots);
  creation_mbs(width, height, &d->mbs_max, &d->row_columns);
  const size_t mbs = size_t(d->mbs_max), row_mbs = size_t(d->row_columns);
  d->mbs = array_over<mb_info>(memory.mb_info, mbs);
  d->mb_vectors = array_over<uint32_t>(memory.vectors, mbs * 16);
  d->mb_intra_modes = array_over<int8_t>(memory.mode_row, row_mbs * 16);
  d->mb_counts = array_over<uint8_t>(memory.count_row, row_mbs * 24);
  d->mb_slice = array_over<int32_t>(memory.per_mb, mbs);
  d->mb_pcm = array_over<uint8_t>(memory.per_mb + aligned(mbs * sizeof(int32_t)), mbs);
  d->damage =
      array_over<uint8_t>(memory.per_mb + aligned(mbs * sizeof(int32_t)) + aligned(mbs), mbs);
  for (int32_t i = 0; i < d->mbs_max; ++i) d->mbs[i] = mb_info{h264_mb_not_decoded, h264_mb_not_decoded, 0, 0};
  // Inverts the encoder's tables, which map a coded block pattern to its code number. The decoder
  // reads the code number and needs the pattern: in the standard's mapping, code 0 is pattern 0
  // for inter and 47 for intra.
  for (int32_t cbp = 0; cbp < 48; ++cbp) {
    d->cbp_inter[h264_enc_default_table.cbp_inter[cbp]] = uint8_t(cbp);
    d->cbp_intra[h264_enc_default_table.cbp_intra[cbp]] = uint8_t(cbp);
  }
}

void h264_decoder_init(h264_decoder* d, int32_t width, int32_t height, uint32_t cpu_flags) {
  const h264_dec_memory_sizes sizes = h264_decoder_memory_needed(width, height);
  // The order here must match the areas passed to h264_decoder_init_in below: vectors, macroblock
  // info, mode row, count row, per-macroblock arrays.
  const size_t parts[] = {sizes.vectors, sizes.mb_info, sizes.mode_row, sizes.count_row,
                          sizes.per_mb};
  size_t total = 0;
  for (const size_t part : parts) total += aligned(part);
  d->array_memory = std::make_unique<uint8_t[]>(total);
  uint8_t* at = d->array_memory.get();
  uint8_t* areas[5] = {};
  for (size_t i = 0; i < 5; ++i) {
    areas[i] = at;
    at += aligned(parts[i]);
  }
  h264_decoder_init_in(d, width, height, cpu_flags,
                       {areas[0], areas[1], areas[2], areas[3], areas[4]});
}

// Decodes one access unit into at most one picture and returns the first error recorded. Starting
// a call may free the slot behind the previous call's output, so the caller must be done with
// those planes by then.
int32_t h264_decode_access_unit(h264_decoder* d, const uint8_t* list, int32_t length) {
  h264dec_context* c = &d->context;
  // A non-reference picture was held for its output only.
  if (valid_picture(d, d->held_output) && !d->held_output->stored) free_storable_picture(d, d->held_output);
  d->held_output = nullptr;
  d->has_output = false;
  h264_dec_clear_errors(c);
  h264_dec_set_input(c, list, length);
  h264_dec_start_frame_slices(c);
  h264_decoder_check_marker(c, "initial");
  d->decoded_mbs = 0;
  d->picture_complete = false;
  d->new_picture_needed = true;
  bool picture_started = false;
  for (int32_t pass = 0; pass < h264_passes_max && !d->picture_complete; ++pass) {
    const pass_result result = h264_process_nalu(d);
    if (result == pass_result::failed) {
      // Running out of input is the normal way for the loop to end and is not an error.
      if (!c->input.end_of_list) h264_dec_set_error(c, h264_dec_error_next_nal);
      break;
    }
    if (result == pass_result::empty && pass == 0) return c->first_error;
    if (result == pass_result::new_picture && (pass > 0 && !picture_started)) {
      // Units before the first slice filled a whole pass: the slice may not start a picture.
      h264_dec_set_error(c, h264_dec_error_no_window);
      continue;
    }
    if (result == pass_result::new_picture && !picture_started) {
      h264_init_frame(d);
      picture_started = true;
    }
    if (result == pass_result::new_picture || result == pass_result::same_picture) {
      d->last_slice_type = int32_t(c->slice.slice_type);
      decode_one_slice(d);
    }
  }
  // Runs even if the loop stopped early, so a partly decoded picture is concealed and output. If
  // no picture was started, has_output stays false.
  if (d->current != nullptr) {
    finish_picture(d);
    h264_dec_update_poc_state(c, &d->sets);
  }
  d->new_picture_needed = true;
  h264_decoder_check_marker(c, "final");
  return c->first_error;
}

// Compared with the first 16 payload bytes of a type 5 SEI message, user data that begins with a
// UUID.
const uint8_t h264_alt_sei_uuid[16] = {0xa1, 0xf7, 0x75, 0xa0, 0xbb, 0x09, 0x11, 0xda,
                                       0xab, 0x1d, 0x00, 0x02, 0xa5, 0xd5, 0xc5, 0x1b};

// Returns true only when the switch was applied. A broken or truncated message header is counted
// as dropped, whereas a well-formed message of another kind returns false without being counted.
bool h264_dec_read_sei(h264_decoder* d) {
  h264dec_context* c = &d->context;
  h264_dec_reader_start(c);
  uint32_t type = 0, size = 0;
  if (!read_sei_number(c, &type) || !read_sei_number(c, &size) || int64_t(size) * 8 > h264_dec_bits_left(c)) {
    ++d->sei_messages_dropped;
    return false;
  }
  // Only the first message is looked at; the switch needs the UUID and one byte of flags.
  if (type != 5 || size < 17) return false;
  for (const uint8_t byte : h264_alt_sei_uuid)
    if (h264_dec_read_bits(c, 8) != byte) return false;
  (void)h264_dec_read_bits(c, 1);
  // The switch is the second bit of the flag byte: 0x40 turns it on, 0x80 alone turns it off. The
  // setting holds for later pictures until another such message or h264_decoder_set_alternative
  // changes it.
  const bool on = h264_dec_read_bits(c, 1) != 0;
  (void)h264_dec_read_bits(c, 6);
  d->alt_prediction = on;
  d->alt_filter = on;
  return true;
}

// Pointers into the slots, including the output planes, are dropped with the memory. The slots
// must be allocated again by an init call before the next decode.
void h264_decoder_free_all_pictures(h264_decoder* d) {
  d->picture_memory.reset();
  d->current = nullptr;
  d->previous = nullptr;
  d->held_output = nullptr;
  d->prefilled_from = nullptr;
  d->has_output = false;
  d->output = h264dec_output{};
  h264_dec_init_dpb(&d->context);
}

// Sets the same two switches as the SEI message, plus the two threshold flags, which that message
// leaves untouched.
void h264_decoder_set_alternative(h264_decoder* d, bool alternative, bool threshold) {
  d->alt_prediction = alternative;
  d->alt_filter = alternative;
  d->alt_threshold_a = threshold;
  d->alt_threshold_b = threshold;
}
