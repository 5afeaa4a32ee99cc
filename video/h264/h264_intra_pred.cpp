/*
 * Forms the scalar intra predictions and fills the table through which both codec sides call them.
 * For a directional 4x4 mode the neighbours are first laid on one line with the missing ones
 * substituted, then each sample is filtered from that line by a body compiled per mode. The
 * encoder's two analyses measure such predictions against the source block by SAD, while the
 * larger blocks take their sample writing from scalar_fills. h264_intra_pred_init must run before
 * a table is used, and h264_intra_chroma goes through the table only for DC and plane.
 */
#include "video/h264/h264_intra_pred.h"

#include <algorithm>
#include <cstdlib>

#include "video/h264/h264_intra_pred_internal.h"

using namespace h264_intra_detail;

namespace {

uint8_t clip1(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }
// The weights add up to 4, so the result stays within 0..255 without clipping: 10, 20, 40 give (10
// + 40 + 40 + 2) >> 2 = 23.
uint8_t filter3(int a, int b, int c) { return static_cast<uint8_t>((a + 2 * b + c + 2) >> 2); }
uint8_t filter2(int a, int b) { return static_cast<uint8_t>((a + b + 1) >> 1); }

void fill(uint8_t* destination, ptrdiff_t stride, int width, int height, uint8_t value) {
  for (int y = 0; y < height; ++y) std::fill(destination + y * stride, destination + y * stride + width, value);
}

// The neighbours of a 4x4 block after substitution, on one line: edge[0..3] = left column from
// the bottom up, edge[4] = top-left, edge[5..12] = top and top-right. So p[x, -1] is
// edge[5 + x] and p[-1, y] is edge[3 - y], both including the top-left sample at -1.
struct edge4 {
  int edge[13];
  int top(int x) const { return edge[5 + x]; }
  int left(int y) const { return edge[3 - y]; }
};

edge4 substitute(const uint8_t* top, const uint8_t* left, unsigned available) {
  edge4 e;
  for (int x = 0; x < 4; ++x) e.edge[5 + x] = has(available, h264_intra_top) ? top[x] : 128;
  // Runs after the top row is filled, because missing top-right samples repeat edge[8], the
  // substituted p[3, -1]. With both missing all eight are 128.
  for (int x = 4; x < 8; ++x) e.edge[5 + x] = has(available, h264_intra_top_right) ? top[x] : e.edge[5 + 3];
  for (int y = 0; y < 4; ++y) e.edge[3 - y] = has(available, h264_intra_left) ? left[y] : 128;
  e.edge[4] = has(available, h264_intra_top_left) ? top[-1] : 128;
  return e;
}

// The sample of Intra_4x4 `mode` (3..8) at (x, y).
uint8_t directional(const edge4& e, int mode, int x, int y) {
  switch (mode) {
    case 3:  // diagonal down-left
      // The last sample would need top(8), one past the edge array, so top(7) counts three times
      // in all.
      return x == 3 && y == 3 ? static_cast<uint8_t>((e.top(6) + 3 * e.top(7) + 2) >> 2)
                              : filter3(e.top(x + y), e.top(x + y + 1), e.top(x + y + 2));
    case 4: {  // diagonal down-right: along the edge line, centred on x - y
      // x - y runs from -3 to 3, so the centre is 1..7 and both its neighbours are in the array.
      const int centre = 4 + x - y;
      return filter3(e.edge[centre - 1], e.edge[centre], e.edge[centre + 1]);
    }
    case 5: {  // vertical-right
      const int z = 2 * x - y;
      // The z >= 0 test matters: z = -2 at (0, 2) is even too, but belongs to the left-column case
      // at the end. At (1, 0), z = 2 averages top(0) and top(1).
      if (z >= 0 && z % 2 == 0) return filter2(e.top(x - (y >> 1) - 1), e.top(x - (y >> 1)));
      if (z > 0) return filter3(e.top(x - (y >> 1) - 2), e.top(x - (y >> 1) - 1), e.top(x - (y >> 1)));
      if (z == -1) return filter3(e.left(0), e.left(-1), e.top(0));
      // Only x = 0 with y = 2 or 3 arrives here; y = 2 filters left(1), left(0) and the corner,
      // which is left(-1).
      return filter3(e.left(y - 1), e.left(y - 2), e.left(y - 3));
    }
    case 6: {  // horizontal-down
      // Vertical-right with x and y, and so top and left, exchanged; the order of the tests
      // matters for the same reason.
      const int z = 2 * y - x;
      if (z >= 0 && z % 2 == 0) return filter2(e.left(y - (x >> 1) - 1), e.left(y - (x >> 1)));
      if (z > 0) return filter3(e.left(y - (x >> 1) - 2), e.left(y - (x >> 1) - 1), e.left(y - (x >> 1)));
      if (z == -1) return filter3(e.left(0), e.left(-1), e.top(0));
      return filter3(e.top(x - 1), e.top(x - 2), e.top(x - 3));
    }
    case 7:  // vertical-left
      // The furthest sample read is top(6), at (3, 3), so this mode leaves top(7) unused.
      return y % 2 == 0 ? filter2(e.top(x + (y >> 1)), e.top(x + (y >> 1) + 1))
                        : filter3(e.top(x + (y >> 1)), e.top(x + (y >> 1) + 1), e.top(x + (y >> 1) + 2));
    default: {  // 8, horizontal-up
      const int z = x + 2 * y;
      // Below the left column there is nothing to filter, so samples past z = 5 repeat left(3). At
      // z = 5, as at (3, 1), the 3-tap filter would need left(4), so left(3) stands in for it.
      if (z > 5) return static_cast<uint8_t>(e.left(3));
      if (z == 5) return static_cast<uint8_t>((e.left(2) + 3 * e.left(3) + 2) >> 2);
      if (z % 2 == 0) return filter2(e.left(y + (x >> 1)), e.left(y + (x >> 1) + 1));
      return filter3(e.left(y + (x >> 1)), e.left(y + (x >> 1) + 1), e.left(y + (x >> 1) + 2));
    }
  }
}

// A whole block of one directional mode: with the mode fixed the compiler resolves the
// per-sample choices, which per sample cost more than the filtering.
template <int Mode>
void directional_block(const edge4& e, uint8_t* destination, ptrdiff_t stride) {
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) destination[y * stride + x] = directional(e, Mode, x, y);
}
using directional_block_fn = void(const edge4& e, uint8_t* destination, ptrdiff_t stride);
// Indexed by mode - 3, so the entries must stay in mode order.
constexpr directional_block_fn* kDirectionalBlocks[6] = {&directional_block<3>, &directional_block<4>,
                                                         &directional_block<5>, &directional_block<6>,
                                                         &directional_block<7>, &directional_block<8>};

// Neighbours each Intra_4x4 mode needs (the decoder reports their absence).
constexpr unsigned kNeeds4x4[9] = {
    h264_intra_top, h264_intra_left, 0, h264_intra_top,
    h264_intra_top | h264_intra_left | h264_intra_top_left, h264_intra_top | h264_intra_left | h264_intra_top_left,
    h264_intra_top | h264_intra_left | h264_intra_top_left, h264_intra_top, h264_intra_left};
// Scalar sample writing for the shared Intra_16x16 and chroma bodies.
struct scalar_fills {
  static void copy_top(const uint8_t* top, uint8_t* destination, ptrdiff_t stride, int n) {
    for (int y = 0; y < n; ++y) std::copy(top, top + n, destination + y * stride);
  }
  static void copy_left(const uint8_t* left, uint8_t* destination, ptrdiff_t stride, int n) {
    for (int y = 0; y < n; ++y) std::fill(destination + y * stride, destination + y * stride + n, left[y]);
  }
  static void flat(uint8_t* destination, ptrdiff_t stride, int width, int height, uint8_t value) {
    fill(destination, stride, width, height, value);
  }
  static void plane(const plane_parameters& p, uint8_t* destination, ptrdiff_t stride, int n) {
    // k is 7 for 16x16 and 3 for 8x8, the sample at which p.a stands alone. There p.a = 3200 gives
    // (3200 + 16) >> 5 = 100; away from it the slopes can leave 0..255, hence clip1.
    const int k = n / 2 - 1;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) destination[y * stride + x] = clip1((p.a + p.b * (x - k) + p.c * (y - k) + 16) >> 5);
  }
};

}  // namespace

template <h264_side Side>
int h264_intra_4x4_ref(const uint8_t* top, const uint8_t* left, unsigned available, uint8_t* destination, int mode) {
  // Rejected on both sides before anything is written; it also keeps mode - 3 below within the six
  // table entries.
  if (mode < 0 || mode > 8) return 1;
  constexpr ptrdiff_t stride = h264_intra_4x4_stride;
  // Modes 0 and 1 copy their neighbours whatever `available` says, so the pointer used must be
  // readable even when its flag is clear.
  if (mode == 0) {
    for (int y = 0; y < 4; ++y) std::copy(top, top + 4, destination + y * stride);
  } else if (mode == 1) {
    for (int y = 0; y < 4; ++y) std::fill(destination + y * stride, destination + y * stride + 4, left[y]);
  } else if (mode == 2) {
    fill(destination, stride, 4, 4,
         dc_value(top, left, has(available, h264_intra_top), has(available, h264_intra_left), 4, 2));
  } else {
    kDirectionalBlocks[mode - 3](substitute(top, left, available), destination, stride);
  }
  // Checked after the prediction is written, so a decoder that gets 1 for a valid mode still has a
  // filled block.
  if constexpr (Side == h264_side::decoder) return has(available, kNeeds4x4[mode]) ? 0 : 1;
  return 0;
}

void h264_intra_4x4_sads_ref(const uint8_t* top, const uint8_t* left, unsigned available, const uint8_t* source,
                             ptrdiff_t source_stride, int sads[9], uint8_t predictions[9][16]) {
  // One substitution serves all the modes, including 0 and 1, which therefore see 128 for a
  // missing row or column, unlike in h264_intra_4x4_ref.
  const edge4 e = substitute(top, left, available);
  const uint8_t dc = dc_value(top, left, has(available, h264_intra_top), has(available, h264_intra_left), 4, 2);
  // Predictions are packed as 16 bytes each, not at h264_intra_4x4_stride.
  constexpr ptrdiff_t stride = 4;
  for (int mode = 0; mode < 9; ++mode) {
    uint8_t* prediction = predictions[mode];
    if (mode < 3) {
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
          prediction[y * stride + x] = static_cast<uint8_t>(mode == 0 ? e.top(x) : mode == 1 ? e.left(y) : dc);
    } else {
      kDirectionalBlocks[mode - 3](e, prediction, stride);
    }
    int sad = 0;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) sad += std::abs(prediction[y * stride + x] - source[y * source_stride + x]);
    sads[mode] = sad;
  }
}

int h264_intra_16x16_analysis_ref(const uint8_t* top, const uint8_t* left, ptrdiff_t left_stride, unsigned available,
                                  const uint8_t* source, ptrdiff_t source_stride, int* mode) {
  // Gathers the strided left column into consecutive samples, as intra_16x16 takes them. Without
  // the left flag, `left` is not read.
  uint8_t column[16] = {};
  if (has(available, h264_intra_left))
    for (int y = 0; y < 16; ++y) column[y] = left[y * left_stride];
  // Trial order = tie order: DC, horizontal, vertical, plane.
  constexpr int kTrials[4] = {2, 1, 0, 3};
  // -1 marks that no trial has been measured, so the first allowed one is taken whatever its SAD.
  int best = -1;
  for (const int trial : kTrials) {
    // Skipping here, before the prediction, is why the result of intra_16x16 can be ignored.
    if (!has(available, kNeeds16x16[trial])) continue;
    uint8_t prediction[16 * 16];
    intra_16x16<h264_side::encoder, scalar_fills>(top, column, available, prediction, 16, trial);
    int sad = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) sad += std::abs(prediction[y * 16 + x] - source[y * source_stride + x]);
    // Strictly lower, so that an equal SAD keeps the earlier trial: DC 900 and vertical 900 leave
    // mode 2.
    if (best < 0 || sad < best) {
      best = sad;
      *mode = trial;
    }
  }
  return best;
}

void h264_intra_pred_init(h264_intra_pred_table* table, h264_side side, uint32_t cpu_flags) {
  const bool encoder = side == h264_side::encoder;
  // The two instances write the same samples and differ only in the value they return.
  table->intra_4x4 = encoder ? &h264_intra_4x4_ref<h264_side::encoder> : &h264_intra_4x4_ref<h264_side::decoder>;
  table->intra_4x4_sads = &h264_intra_4x4_sads_ref;
  table->intra_16x16 = encoder ? &intra_16x16<h264_side::encoder, scalar_fills>
                               : &intra_16x16<h264_side::decoder, scalar_fills>;
  table->intra_16x16_analysis = &h264_intra_16x16_analysis_ref;
  // Chroma bodies return nothing, so one instance serves both sides.
  table->chroma_dc = &chroma_dc<scalar_fills>;
  table->chroma_plane = &chroma_plane<scalar_fills>;
#if defined(__x86_64__)
  // Must come last: SIMD bodies overwrite the reference pointers, and a slot they do not set keeps
  // its scalar body.
  h264_intra_pred_init_x86(table, side, cpu_flags);
#else
  (void)cpu_flags;
#endif
}

void h264_intra_chroma(const h264_intra_pred_table* table, int mode, const uint8_t* cb_top, const uint8_t* cb_left,
                       const uint8_t* cr_top, const uint8_t* cr_left, unsigned available, uint8_t* cb_destination,
                       uint8_t* cr_destination, ptrdiff_t stride) {
  struct plane_args {
    const uint8_t* top;
    const uint8_t* left;
    uint8_t* destination;
  };
  const plane_args planes[2] = {{cb_top, cb_left, cb_destination}, {cr_top, cr_left, cr_destination}};
  // Cb and Cr share the mode, availability and stride; only the sample pointers differ.
  for (const plane_args& p : planes) {
    switch (mode) {
      case 0:
        h264_intra_chroma_dc(table, p.top, p.left, available, p.destination, stride);
        break;
      case 1:
        // Horizontal and vertical have no table slot, so they are written here and must test their
        // neighbour themselves. DC and plane pass `available` on to the table's body.
        if (has(available, h264_intra_left))
          for (int y = 0; y < 8; ++y) std::fill(p.destination + y * stride, p.destination + y * stride + 8, p.left[y]);
        break;
      case 2:
        if (has(available, h264_intra_top))
          for (int y = 0; y < 8; ++y) std::copy(p.top, p.top + 8, p.destination + y * stride);
        break;
      case 3:
        h264_intra_chroma_plane(table, p.top, p.left, available, p.destination, stride);
        break;
      default:
        break;
    }
  }
}
