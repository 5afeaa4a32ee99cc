/*
 * Holds the portable side of the loop filter: the threshold tables, a scalar body for each kernel
 * slot, and the setup and flushing of an instance. A flush picks one kernel from the queue's kind,
 * the kernel reads its thresholds once for the whole batch, and filter_line then handles one
 * sample line at a time. Setup fills the tables with the scalar bodies before the x86 setup gets
 * its turn, so each slot can be called whatever the CPU flags are. Queued entries are bare
 * pointers into the picture, so the samples must stay in place until the flush.
 */
#include "video/h264/h264_deblock.h"

#include <algorithm>
#include <cstdlib>

#include "video/h264/h264_deblock_internal.h"

// clang-format off
const uint8_t h264_deblock_alpha[52] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 5, 6, 7, 8, 9, 10, 12, 13,
    15, 17, 20, 22, 25, 28, 32, 36, 40, 45, 50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
const uint8_t h264_deblock_beta[52] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4,
    6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};

// Table 8-17 by indexA, columns bS 0..4 (bS 0 gives 0, bS 4 repeats bS 3).
const uint8_t h264_deblock_clip0[52 * 5] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1,
    0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 1, 1, 1, 1,
    0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 2, 2,
    0, 1, 1, 2, 2, 0, 1, 1, 2, 2, 0, 1, 1, 2, 2, 0, 1, 2, 3, 3,
    0, 1, 2, 3, 3, 0, 2, 2, 3, 3, 0, 2, 2, 4, 4, 0, 2, 3, 4, 4,
    0, 2, 3, 4, 4, 0, 3, 3, 5, 5, 0, 3, 4, 6, 6, 0, 3, 4, 6, 6,
    0, 4, 5, 7, 7, 0, 4, 5, 8, 8, 0, 4, 6, 9, 9, 0, 5, 7, 10, 10,
    0, 6, 8, 11, 11, 0, 6, 8, 13, 13, 0, 7, 10, 14, 14, 0, 8, 11, 16, 16,
    0, 9, 12, 18, 18, 0, 10, 13, 20, 20, 0, 11, 15, 23, 23, 0, 13, 17, 25, 25,
};
// clang-format on

namespace {

// Without this, p0 + delta could leave 0 to 255 and the cast to uint8_t would wrap, turning
// near-white into black.
int clip1(int value) { return std::clamp(value, 0, 255); }

// One sample line across the edge: p[-k * step] is p(k-1), p[k * step] is q(k).
template <bool Chroma, bool Strong>
void filter_line(const uint8_t* in, uint8_t* out, ptrdiff_t step, int alpha, int beta, int clip0) {
  // Input and output are normally the same memory, so every sample is copied to a local before the
  // first write.
  const int p0 = in[-step], p1 = in[-2 * step], q0 = in[0], q1 = in[step];
  // The comparisons are strict, so a threshold of 0 rejects every line. A rejected line writes
  // nothing to `out`.
  if (!(std::abs(p0 - q0) < alpha && std::abs(p1 - p0) < beta && std::abs(q1 - q0) < beta)) return;
  if constexpr (Chroma) {
    if constexpr (Strong) {
      // The weights add up to 4, so the result stays within 0 to 255 and needs no clip1. Strong
      // chroma ignores clip0.
      out[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
      out[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
    } else {
      // The limit is at least 1 even when clip0 is 0, so a bS-0 entry would still be altered; the
      // queueing calls drop such segments for this reason.
      const int clip = clip0 + 1;
      // With p1 = p0 = 60, q0 = q1 = 68 and clip0 = 1, this is (32 - 8 + 4) >> 3 = 3, limited to
      // 2, giving p0 = 62 and q0 = 66.
      const int delta = std::clamp((((q0 - p0) << 2) + (p1 - q1) + 4) >> 3, -clip, clip);
      out[-step] = static_cast<uint8_t>(clip1(p0 + delta));
      out[0] = static_cast<uint8_t>(clip1(q0 - delta));
    }
    // Chroma stops before p2 and q2, so it touches only two samples on each side.
    return;
  }
  const int p2 = in[-3 * step], q2 = in[2 * step];
  const bool p_smooth = std::abs(p2 - p0) < beta, q_smooth = std::abs(q2 - q0) < beta;
  if constexpr (Strong) {
    const int p3 = in[-4 * step], q3 = in[3 * step];
    // A large step is more likely real picture detail, so it gets the weaker filter. With alpha 40
    // the limit is 12: a step of 11 passes, 12 does not.
    const bool small_gap = std::abs(p0 - q0) < ((alpha >> 2) + 2);
    // One side of the edge: x0 next to it, y0 and y1 across it; `at(k)` is where xk goes.
    auto filter_side = [](bool strong, int x0, int x1, int x2, int x3, int y0, int y1, auto at) {
      // The long form changes three samples, the short form only x0. The weights in each sum add
      // up to its divisor, so no clipping is needed.
      if (strong) {
        at(0) = static_cast<uint8_t>((x2 + 2 * x1 + 2 * x0 + 2 * y0 + y1 + 4) >> 3);
        at(1) = static_cast<uint8_t>((x2 + x1 + x0 + y0 + 2) >> 2);
        at(2) = static_cast<uint8_t>((2 * x3 + 3 * x2 + x1 + x0 + y0 + 4) >> 3);
      } else {
        at(0) = static_cast<uint8_t>((2 * x1 + x0 + y1 + 2) >> 2);
      }
    };
    filter_side(p_smooth && small_gap, p0, p1, p2, p3, q0, q1, [&](int k) -> uint8_t& { return out[-(k + 1) * step]; });
    // The samples are passed by value, so this side still works from the unfiltered p0 and p1
    // although the call above has written its side.
    filter_side(q_smooth && small_gap, q0, q1, q2, q3, p0, p1, [&](int k) -> uint8_t& { return out[k * step]; });
  } else {
    // Each smooth side widens the limit by one: clip0 4 with both sides smooth gives 6.
    const int clip = clip0 + p_smooth + q_smooth;
    const int delta = std::clamp((((q0 - p0) << 2) + (p1 - q1) + 4) >> 3, -clip, clip);
    const int half = (p0 + q0 + 1) >> 1;
    // Moves p1 towards the mean of p2 and the edge's midpoint, by at most clip0 rather than clip.
    // With p2 = 50, p1 = 52, p0 = 54 and q0 = 60, half is 57 and p1 rises by 3 >> 1 = 1.
    if (p_smooth) out[-2 * step] = static_cast<uint8_t>(p1 + std::clamp((p2 + half - (p1 << 1)) >> 1, -clip0, clip0));
    if (q_smooth) out[step] = static_cast<uint8_t>(q1 + std::clamp((q2 + half - (q1 << 1)) >> 1, -clip0, clip0));
    out[-step] = static_cast<uint8_t>(clip1(p0 + delta));
    out[0] = static_cast<uint8_t>(clip1(q0 - delta));
  }
}

}  // namespace

template <bool Chroma, h264_deblock_kernel_slot Slot>
void h264_deblock_ref(const deblock_edge_entry* entries, int count, ptrdiff_t stride, deblock_kind kind) {
  constexpr bool strong = Slot == h264_deblock_strong;
  // The strong slot serves both directions, so its direction comes from the kind word at run time;
  // the normal slots fix it at compile time.
  const bool vertical = strong ? (kind & h264_deblock_kind_vertical) != 0 : Slot == h264_deblock_normal_vertical;
  const h264_deblock_steps steps = h264_deblock_steps_of(vertical, stride);
  const int index_a = h264_deblock_index_a(kind);
  // One alpha and beta serve the whole batch, which is why a queue may hold entries of a single
  // kind only.
  const int alpha = h264_deblock_alpha[index_a], beta = h264_deblock_beta[h264_deblock_index_b(kind)];
  constexpr int lines = Chroma ? 2 : 4;
  for (const deblock_edge_entry* entry = entries; entry < entries + count; ++entry) {
    // Only this limit varies by entry. For indexA 51 and bS 2 it reads element 257, which is 17.
    const int clip0 = h264_deblock_clip0[index_a * 5 + entry->bs];
    uint8_t* out = strong ? entry->write : entry->read;
    for (int line = 0; line < lines; ++line)
      filter_line<Chroma, strong>(entry->read + line * steps.line_step, out + line * steps.line_step,
                                  steps.cross_step, alpha, beta, clip0);
  }
}

void h264_deblock_init(h264_deblock_table* table, uint32_t cpu_flags) {
  table->luma[h264_deblock_normal_horizontal] = &h264_deblock_ref<false, h264_deblock_normal_horizontal>;
  table->luma[h264_deblock_normal_vertical] = &h264_deblock_ref<false, h264_deblock_normal_vertical>;
  table->luma[h264_deblock_strong] = &h264_deblock_ref<false, h264_deblock_strong>;
  table->chroma[h264_deblock_normal_horizontal] = &h264_deblock_ref<true, h264_deblock_normal_horizontal>;
  table->chroma[h264_deblock_normal_vertical] = &h264_deblock_ref<true, h264_deblock_normal_vertical>;
  table->chroma[h264_deblock_strong] = &h264_deblock_ref<true, h264_deblock_strong>;
#if defined(__x86_64__)
  // Has to come after the assignments above, which would otherwise overwrite the SIMD bodies.
  h264_deblock_init_x86(table, cpu_flags);
#else
  (void)cpu_flags;
#endif
}

void h264_deblock_edge_init(h264_deblock_edge_table* table, uint32_t cpu_flags) {
  constexpr h264_edge vertical = h264_edge::vertical, horizontal = h264_edge::horizontal;
  // The strong body is paired with the normal body of each direction because bs_word, known only
  // at the call, decides between them.
  table->luma[int(vertical)] =
      &h264_deblock_luma_edge_by_batch<vertical, &h264_deblock_ref<false, h264_deblock_normal_vertical>,
                                       &h264_deblock_ref<false, h264_deblock_strong>>;
  table->luma[int(horizontal)] =
      &h264_deblock_luma_edge_by_batch<horizontal, &h264_deblock_ref<false, h264_deblock_normal_horizontal>,
                                       &h264_deblock_ref<false, h264_deblock_strong>>;
  table->chroma[int(vertical)] =
      &h264_deblock_chroma_edge_by_batch<vertical, &h264_deblock_ref<true, h264_deblock_normal_vertical>,
                                         &h264_deblock_ref<true, h264_deblock_strong>>;
  table->chroma[int(horizontal)] =
      &h264_deblock_chroma_edge_by_batch<horizontal, &h264_deblock_ref<true, h264_deblock_normal_horizontal>,
                                         &h264_deblock_ref<true, h264_deblock_strong>>;
#if defined(__x86_64__)
  h264_deblock_edge_init_x86(table, cpu_flags);
#else
  (void)cpu_flags;
#endif
}

// Clearing comes first, as it would wipe the kernel tables too. Strides remain 0 until set, and a
// vertical edge queued before then would put its four segments at one position.
void h264_deblock_instance_init(h264_deblock* deblock, h264_side side, uint32_t cpu_flags) {
  *deblock = {};
  h264_deblock_init(&deblock->kernels, cpu_flags);
  h264_deblock_edge_init(&deblock->edges, cpu_flags);
  deblock->side = side;
}

// The stride is used both when queueing and when flushing, so flush before changing it; pending
// entries would otherwise be filtered with the new one.
void h264_deblock_set_strides(h264_deblock* deblock, ptrdiff_t luma_stride, ptrdiff_t chroma_stride) {
  deblock->luma_stride = luma_stride;
  deblock->chroma_stride = chroma_stride;
}

// Offsets enter the kind word when an edge is queued, so pending entries keep the old ones. For a
// decoder, qp 30 and offset_a 6 give indexA 36.
void h264_deblock_set_offsets(h264_deblock* deblock, int offset_a, int offset_b) {
  deblock->offset_a = offset_a;
  deblock->offset_b = offset_b;
}

void h264_deblock_flush_queue(h264_deblock_queue* queue, h264_deblock_fn* const* kernels, ptrdiff_t stride) {
  // A kind can be set with no entries when all four bS were 0. prepare_queue overwrites it
  // afterwards, so it does no harm.
  if (queue->count == 0) return;  // the kind stays
  // Strong is tested first because a strong kind also carries a direction bit and would otherwise
  // reach a normal kernel.
  const h264_deblock_kernel_slot slot = (queue->kind & h264_deblock_kind_strong) ? h264_deblock_strong
                                        : (queue->kind & h264_deblock_kind_vertical) ? h264_deblock_normal_vertical
                                                                                     : h264_deblock_normal_horizontal;
  kernels[slot](queue->entries, static_cast<int>(queue->count), stride, queue->kind);
  queue->count = 0;
  queue->kind = 0;
}

void h264_deblock_flush_luma(h264_deblock* deblock) {
  h264_deblock_flush_queue(&deblock->luma, deblock->kernels.luma, deblock->luma_stride);
}

void h264_deblock_flush_chroma(h264_deblock* deblock) {
  h264_deblock_flush_queue(&deblock->chroma, deblock->kernels.chroma, deblock->chroma_stride);
}

void h264_deblock_flush(h264_deblock* deblock) {
  h264_deblock_flush_luma(deblock);
  h264_deblock_flush_chroma(deblock);
}
