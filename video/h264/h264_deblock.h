// video/h264/h264_deblock.h: the loop filter's lower layer (ITU-T H.264 8.7.2): an edge queue
// that collects 4-sample edge segments of one kind and filters them in batches with one
// kernel per kind. Drivers (the encoder's and the decoder's) decide which edges to queue, with
// which boundary strength and quantiser, and flush after the last edge of every macroblock.
// Each codec instance owns one h264_deblock; nothing here is process-wide, so codecs may run
// on several threads. Threads: one h264_deblock is used by one thread at a time; the kernel
// tables and the constant tables are read-only and shared.
#pragma once
#include <cstddef>
#include <cstdint>

#include "video/h264/h264_side.h"

// Table 8-16 (alpha', beta') and the clipping limit of Table 8-17 indexed indexA * 5 + bS:
// column 0 (bS 0) is 0, columns 1-3 are the table's, column 4 (bS 4) repeats column 3.
extern const uint8_t h264_deblock_alpha[52];
extern const uint8_t h264_deblock_beta[52];
extern const uint8_t h264_deblock_clip0[52 * 5];

// One 4-sample segment (2 samples for chroma): pointers to q0 of its first sample line, the
// first sample below or right of the edge. The strong kernels read through `read` and write
// through `write`; the other kernels read and write through `read`. Every driver stores the
// same position in both.
struct deblock_edge_entry {
  uint8_t* read;
  uint8_t* write;
  uint8_t bs;
};

// The kind word of a queue: bit 0 vertical, bit 1 horizontal, bit 2 strong, indexA in bits
// 16-23, indexB in bits 24-31; 0 means no kind pending.
using deblock_kind = uint32_t;
constexpr deblock_kind h264_deblock_kind_vertical = 1u << 0;    // lines run across columns, a stride apart
constexpr deblock_kind h264_deblock_kind_horizontal = 1u << 1;  // lines run across rows, a sample apart
constexpr deblock_kind h264_deblock_kind_strong = 1u << 2;      // all four bS of the edge that set the kind were 4
constexpr deblock_kind h264_deblock_kind(bool horizontal, bool strong, int index_a, int index_b) {
  return (horizontal ? h264_deblock_kind_horizontal : h264_deblock_kind_vertical) |
         (strong ? h264_deblock_kind_strong : 0) | static_cast<uint32_t>(index_a) << 16 |
         static_cast<uint32_t>(index_b) << 24;
}
constexpr int h264_deblock_index_a(deblock_kind kind) { return (kind >> 16) & 0xFF; }
constexpr int h264_deblock_index_b(deblock_kind kind) { return kind >> 24; }

constexpr int h264_deblock_queue_entries = 32;
struct h264_deblock_queue {
  deblock_edge_entry entries[h264_deblock_queue_entries];
  uint32_t count;
  deblock_kind kind;
};

// Filters entries[0 .. count-1] in order; each entry sees the samples earlier entries changed.
using h264_deblock_fn = void(const deblock_edge_entry* entries, int count, ptrdiff_t stride, deblock_kind kind);

enum h264_deblock_kernel_slot { h264_deblock_normal_horizontal, h264_deblock_normal_vertical, h264_deblock_strong,
                                h264_deblock_kernel_slots };
// The batch filters of each queue, one per kind (slot).
using h264_deblock_luma_kernels = h264_deblock_fn* [h264_deblock_kernel_slots];
using h264_deblock_chroma_kernels = h264_deblock_fn* [h264_deblock_kernel_slots];
struct h264_deblock_table {
  h264_deblock_luma_kernels luma;
  h264_deblock_chroma_kernels chroma;
};

// Reference bodies: Chroma selects the chroma filter (2 lines per entry), the slot the kind.
template <bool Chroma, h264_deblock_kernel_slot Slot>
void h264_deblock_ref(const deblock_edge_entry* entries, int count, ptrdiff_t stride, deblock_kind kind);

// Reference bodies in every slot, then SIMD bodies for each level `cpu_flags` holds.
void h264_deblock_init(h264_deblock_table* table, uint32_t cpu_flags);

enum class h264_edge { vertical, horizontal };

// Whole edges for a driver that filters each edge as it comes: one call filters a 16-line
// luma edge, or the 8-line edge of both chroma planes (Cb and Cr at the same place in their
// planes). bs_word holds the bS of each 4-line segment, first in the low byte (a chroma
// segment of 2 lines takes the luma segment's): all four 4 (the strong filter) or each 0 to 3,
// a bS-0 segment left as it is and not read beyond what its neighbours read; indexA and
// indexB are 0 to 51. The edge is filtered in place.
using h264_deblock_luma_edge_fn = void(uint8_t* q0, ptrdiff_t stride, uint32_t bs_word, int index_a, int index_b);
using h264_deblock_chroma_edge_fn = void(uint8_t* cb_q0, uint8_t* cr_q0, ptrdiff_t stride, uint32_t bs_word,
                                         int index_a, int index_b);
struct h264_deblock_edge_table {
  h264_deblock_luma_edge_fn* luma[2];  // by h264_edge
  h264_deblock_chroma_edge_fn* chroma[2];
};

// Bodies over the batch table of the same flags (the reference bodies with none), then whole-
// edge SIMD bodies for each level `cpu_flags` holds.
void h264_deblock_edge_init(h264_deblock_edge_table* table, uint32_t cpu_flags);

// A codec instance's queues and settings.
struct h264_deblock {
  h264_deblock_table kernels;
  h264_deblock_edge_table edges;
  h264_side side;
  h264_deblock_queue luma;
  h264_deblock_queue chroma;
  ptrdiff_t luma_stride;    // below 32768, as the drivers' pictures are
  ptrdiff_t chroma_stride;
  int offset_a;  // decoder: FilterOffsetA, already doubled (slice_alpha_c0_offset_div2 * 2)
  int offset_b;  // decoder: FilterOffsetB, already doubled
};

// Empty queues, strides and offsets 0.
void h264_deblock_instance_init(h264_deblock* deblock, h264_side side, uint32_t cpu_flags);
void h264_deblock_set_strides(h264_deblock* deblock, ptrdiff_t luma_stride, ptrdiff_t chroma_stride);
// Decoder side: the slice's offsets (ignored by the encoder side, which filters at indexA =
// indexB = qp).
void h264_deblock_set_offsets(h264_deblock* deblock, int offset_a, int offset_b);

// Filters and empties one queue with its kernel; an empty queue keeps its kind.
void h264_deblock_flush_queue(h264_deblock_queue* queue, h264_deblock_fn* const* kernels, ptrdiff_t stride);

// The queueing calls are inline: a driver makes up to sixteen of them per macroblock, most
// of which only store four entries.
namespace h264_deblock_detail {

constexpr uint32_t kAllStrong = 0x04040404;

struct edge_plan {
  bool queue;
  deblock_kind kind;
};

// indexA, indexB and the decoder's skips. The skips change no sample: below indexA 16 alpha'
// is 0, below indexB 16 beta' is 0, and no line then passes the filter condition.
inline edge_plan plan_edge(const h264_deblock* deblock, uint32_t bs_word, int qp, h264_edge edge, bool chroma) {
  const bool strong = bs_word == kAllStrong;
  int index_a = qp, index_b = qp;
  bool queue = true;
  if (deblock->side == h264_side::decoder) {
    index_a = qp + deblock->offset_a;
    index_a = index_a < 0 ? 0 : index_a > 51 ? 51 : index_a;
    index_b = qp + deblock->offset_b;
    index_b = index_b < 0 ? 0 : index_b > 51 ? 51 : index_b;
    queue = strong || (chroma ? !(index_a <= 16 && index_b <= 15) : index_a >= 16);
  }
  return {queue, h264_deblock_kind(edge == h264_edge::horizontal, strong, index_a, index_b)};
}

// Makes the queue ready for `entries_per_call` more entries of `kind`: a pending batch of
// another kind is filtered first, and so is one that could overflow (entries are still
// filtered in the same order, so the result does not change).
inline void prepare_queue(h264_deblock_queue* queue, deblock_kind kind, int entries_per_call,
                          h264_deblock_fn* const* kernels, ptrdiff_t stride) {
  if ((queue->kind != 0 && queue->kind != kind) ||
      queue->count + entries_per_call > static_cast<uint32_t>(h264_deblock_queue_entries))
    h264_deblock_flush_queue(queue, kernels, stride);
  queue->kind = kind;
}

}  // namespace h264_deblock_detail

// Queues one 16-sample luma edge as four segments; `position` is q0 of the first line, bs_word
// holds the segments' bS (0..4), first segment in the low byte; qp is the edge's quantiser.
inline void h264_deblock_queue_luma(h264_deblock* deblock, uint8_t* position, uint32_t bs_word, int qp,
                                    h264_edge edge) {
  using namespace h264_deblock_detail;
  const edge_plan plan = plan_edge(deblock, bs_word, qp, edge, false);
  if (!plan.queue) return;
  h264_deblock_queue* queue = &deblock->luma;
  prepare_queue(queue, plan.kind, 4, deblock->kernels.luma, deblock->luma_stride);
  const ptrdiff_t advance = edge == h264_edge::horizontal ? 4 : 4 * deblock->luma_stride;
  for (int segment = 0; segment < 4; ++segment, bs_word >>= 8, position += advance) {
    const uint8_t bs = static_cast<uint8_t>(bs_word & 0xFF);
    // A bS-0 segment is written and then overwritten by the next one.
    queue->entries[queue->count] = {position, position, bs};
    queue->count += bs != 0;
  }
}

// Queues one 8-sample chroma edge of both planes as four 2-sample segments per plane (Cb entry
// first); each segment carries the bS of the luma segment beside it; qp is the chroma quantiser.
inline void h264_deblock_queue_chroma(h264_deblock* deblock, uint8_t* cb_position, uint8_t* cr_position,
                                      uint32_t bs_word, int qp, h264_edge edge) {
  using namespace h264_deblock_detail;
  const edge_plan plan = plan_edge(deblock, bs_word, qp, edge, true);
  if (!plan.queue) return;
  h264_deblock_queue* queue = &deblock->chroma;
  prepare_queue(queue, plan.kind, 8, deblock->kernels.chroma, deblock->chroma_stride);
  const ptrdiff_t advance = edge == h264_edge::horizontal ? 2 : 2 * deblock->chroma_stride;
  for (int segment = 0; segment < 4; ++segment, bs_word >>= 8, cb_position += advance, cr_position += advance) {
    const uint8_t bs = static_cast<uint8_t>(bs_word & 0xFF);
    queue->entries[queue->count] = {cb_position, cb_position, bs};
    queue->entries[queue->count + 1] = {cr_position, cr_position, bs};
    queue->count += bs != 0 ? 2 : 0;
  }
}

// Filters and empties the luma queue, then the chroma queue. Flushing an empty queue keeps its
// kind.
void h264_deblock_flush(h264_deblock* deblock);
void h264_deblock_flush_luma(h264_deblock* deblock);
void h264_deblock_flush_chroma(h264_deblock* deblock);
