// video/codec/h263_core.cpp: plain references of the H.263 macroblock arithmetic and the
// kernel table init.
#include "video/codec/h263_core.h"

#include "platform/cpu.h"
#include "video/codec/h263_core_internal.h"
#include "video/vutil/surface.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

using h263_transform::lane32;

// Applied to each coefficient before the transform, as dequantised levels from a damaged stream
// can lie far outside the range.
int16_t limit_idct_input(int v) { return static_cast<int16_t>(std::clamp(v, h263_idct_input_min, h263_idct_input_max)); }

// The column results through the clip table; a damaged stream can leave the table's range.
int16_t idct_clip(const int16_t* clip, int v) {
  // `clip` points to the middle of the table, so negative values index it directly. Beyond its
  // ends the result is the limit the table would have reached anyway.
  return v >= -512 && v <= 511 ? clip[v] : static_cast<int16_t>(v < 0 ? -256 : 255);
}

}  // namespace

const int16_t* h263_idct_clip_table_init() {
  // Filled once, on first use; read-only afterwards, so any thread may read it.
  static const struct clip_table {
    int16_t values[1024];
    clip_table() {
      for (int i = 0; i < 1024; ++i) values[i] = static_cast<int16_t>(std::clamp(i - 512, -256, 255));
    }
  } table;
  // Offset by 512 so that callers index with the signed value itself: clip[-300] is -256,
  // clip[100] is 100 and clip[300] is 255.
  return table.values + 512;
}

// Works in place on consecutive blocks: limit the inputs, transform the rows, then transform the
// columns and clip to -256..255. The row results are cut to 16 bits in between, so the order of
// the passes is part of the result.
void h263_idct_ref(int16_t* blocks, int count) {
  const int16_t* clip = h263_idct_clip_table_init();
  for (int n = 0; n < count; ++n) {
    int16_t* b = blocks + n * h263_block_values;
    for (int i = 0; i < h263_block_values; ++i) b[i] = limit_idct_input(b[i]);
    lane32 in[8], out[8];
    for (int row = 0; row < 8; ++row) {
      for (int i = 0; i < 8; ++i) in[i] = b[8 * row + i];
      h263_transform::idct_pass<false>(in, out);
      // Row results are kept in 16 bits, as the column pass reads them.
      for (int i = 0; i < 8; ++i) b[8 * row + i] = static_cast<int16_t>(out[i].value());
    }
    for (int column = 0; column < 8; ++column) {
      for (int i = 0; i < 8; ++i) in[i] = b[8 * i + column];
      h263_transform::idct_pass<true>(in, out);
      for (int i = 0; i < 8; ++i) b[8 * i + column] = idct_clip(clip, out[i].value());
    }
  }
}

void h263_fdct_ref(int16_t* blocks, int count) {
  for (int n = 0; n < count; ++n) {
    int16_t* b = blocks + n * h263_block_values;
    // Unlike the inverse, the row results stay in 32-bit lanes until the column pass is done.
    lane32 v[h263_block_values], in[8], out[8];
    for (int row = 0; row < 8; ++row) {
      for (int i = 0; i < 8; ++i) in[i] = b[8 * row + i];
      h263_transform::fdct_pass<false>(in, out);
      for (int i = 0; i < 8; ++i) v[8 * row + i] = out[i];
    }
    for (int column = 0; column < 8; ++column) {
      for (int i = 0; i < 8; ++i) in[i] = v[8 * i + column];
      h263_transform::fdct_pass<true>(in, out);
      // Divides by 8, rounding to nearest with halves going up: 12 becomes 2 and -12 becomes -1.
      for (int i = 0; i < 8; ++i) b[8 * i + column] = static_cast<int16_t>(((out[i] + 4) >> 3).value());
    }
  }
}

// The half positions read beyond the block: one more column for horizontal, one more row for
// vertical, and both for diagonal. The source must have those samples, which h263_fetch_position
// sees to. Any other kind is a plain copy.
template <int W, int H>
void h263_mc_ref(const uint8_t* source, ptrdiff_t source_stride, uint8_t* destination, ptrdiff_t destination_stride,
                 int rounding_type, int kind) {
  const int r = rounding_type & 1;
  for (int y = 0; y < H; ++y) {
    const uint8_t* s = source + y * source_stride;
    uint8_t* d = destination + y * destination_stride;
    for (int x = 0; x < W; ++x) {
      const int p1 = s[x];
      int value = p1;
      switch (kind) {
        // The rounding type decides which way a half goes: samples 10 and 11 give 11 with type 0
        // and 10 with type 1.
        case h263_mc_horizontal: value = (p1 + s[x + 1] + 1 - r) >> 1; break;
        case h263_mc_vertical: value = (p1 + s[x + source_stride] + 1 - r) >> 1; break;
        case h263_mc_diagonal:
          value = (p1 + s[x + 1] + s[x + source_stride] + s[x + source_stride + 1] + 2 - r) >> 2;
          break;
        default: break;
      }
      d[x] = static_cast<uint8_t>(value);
    }
  }
}
// The body is in this file, so these are the sizes that other files can link to.
template void h263_mc_ref<16, 16>(const uint8_t*, ptrdiff_t, uint8_t*, ptrdiff_t, int, int);
template void h263_mc_ref<8, 8>(const uint8_t*, ptrdiff_t, uint8_t*, ptrdiff_t, int, int);

namespace {
// Fixes size and kind at compile time, giving each kernel the signature of a table slot.
template <int W, int K>
void mc_slot(const uint8_t* source, ptrdiff_t source_stride, uint8_t* destination, ptrdiff_t destination_stride,
             int rounding_type) {
  h263_mc_ref<W, W>(source, source_stride, destination, destination_stride, rounding_type, K);
}
}  // namespace

void h263_core_init(h263_core_table* table, uint32_t cpu_flags) {
  table->idct = h263_idct_ref;
  table->fdct = h263_fdct_ref;
  table->quantise = h263_quantise_blocks;
  table->mc16[0] = mc_slot<16, 0>;
  table->mc16[1] = mc_slot<16, 1>;
  table->mc16[2] = mc_slot<16, 2>;
  table->mc16[3] = mc_slot<16, 3>;
  table->mc8[0] = mc_slot<8, 0>;
  table->mc8[1] = mc_slot<8, 1>;
  table->mc8[2] = mc_slot<8, 2>;
  table->mc8[3] = mc_slot<8, 3>;
  // Comes after the plain kernels are set, so a slot it does not replace still has a working one.
  if (cpu_flags & platform_cpu_sse2) h263_core_init_sse2(table);
}

// Bit 0 is a horizontal half position and bit 1 a vertical one, also for negative vectors: hx =
// -3, hy = 2 gives kind 1.
int h263_luma_mc_kind(int hx, int hy) { return (hx & 1) + 2 * (hy & 1); }

int h263_chroma_mc_kind(int hx, int hy, int* chroma_dx, int* chroma_dy) {
  // Floor division by 4 gives the whole chroma pixels; any remainder is a half position.
  *chroma_dx = hx >> 2;
  *chroma_dy = hy >> 2;
  // The vector is in luma half pixels, so a quarter of it is in chroma pixels. hx = 5 (1.25)
  // becomes 1 plus a half, and hx = -3 (-0.75) becomes -1 plus a half, that is -0.5.
  return ((hx & 3) != 0) + 2 * ((hy & 3) != 0);
}

// Quantises in place and moves the coded blocks to the front, so those after the last kept one
// hold leftovers. The pattern has one bit per block with block 0 highest: of six blocks, coded
// blocks 0 and 5 give 100001. It has 32 bits, so `count` must not exceed that.
uint32_t h263_quantise_blocks(int16_t* blocks, int qp, int limit, int offset, int count) {
  // With the shift by 16 below, this divides by 2 * qp. For qp 8 it is 4096, and a magnitude of
  // 100 with offset 0 gives 409600 >> 16 = 6.
  const int reciprocal = qp <= 1 ? 32767 : 32768 / qp;
  uint32_t pattern = 0;
  int kept = 0;
  for (int n = 0; n < count; ++n) {
    int16_t* b = blocks + n * h263_block_values;
    int sum = 0;
    for (int i = 0; i < h263_block_values; ++i) {
      const int c = b[i];
      const int v = static_cast<int16_t>(std::abs(c) + offset);
      const int level = std::clamp((v * reciprocal) >> 16, 0, limit);
      sum += level;
      // Stored as magnitude plus sign bit, not as two's complement; dequantise_level expects this
      // form.
      b[i] = static_cast<int16_t>(level == 0 ? 0 : (c < 0 ? (level | h263_level_sign) : level));
    }
    // At qp 1 a block whose only level is a single 1 is dropped as well.
    const bool coded = qp == 1 ? sum > 1 : sum > 0;
    pattern <<= 1;
    if (!coded) continue;
    pattern |= 1;
    if (kept != n) std::copy(b, b + h263_block_values, blocks + kept * h263_block_values);
    ++kept;
  }
  return pattern;
}

namespace {
int16_t dequantise_level(int16_t stored, int qp) {
  const uint16_t level = static_cast<uint16_t>(stored);
  const int magnitude = level & 0x7FFF;
  if (magnitude == 0) return 0;
  // Rebuilds the middle of the quantiser step, one less for an even qp. Level 6 at qp 8 gives 8 *
  // 13 - 1 = 103, and level 3 at qp 5 gives 35.
  const int rec = qp * (2 * magnitude + 1) - ((qp & 1) == 0 ? 1 : 0);
  return static_cast<int16_t>((level & h263_level_sign) ? -rec : rec);
}
}  // namespace

void h263_dequantise_levels(int16_t* blocks, int qp, int count) {
  for (int i = 0; i < count * h263_block_values; ++i) blocks[i] = dequantise_level(blocks[i], qp);
}

// Divides by 8 with rounding and keeps the level in 1..254: 1000 gives 125, 3 gives 1 and 2040
// gives 254.
int h263_intradc_level(int dc) { return dc > 3 ? std::min((dc + 4) >> 3, 254) : 1; }

namespace {
int median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }
// Brings a vector component in half pixels back into -32..31: 40 becomes -24. One step of 64 is
// enough for the sum or difference of two components in range; the clamp acts only on values
// beyond that.
int wrap6(int d) {
  if (d < -32) d += 64;
  if (d > 31) d -= 64;
  return std::clamp(d, -32, 31);
}
}  // namespace

h263_mv h263_mv_predict(h263_mv_candidate left, h263_mv_candidate above, h263_mv_candidate above_right) {
  constexpr uint32_t absent = h263_mv_flag_outside | h263_mv_flag_other_group;
  constexpr uint32_t zero = h263_mv_flag_intra | h263_mv_flag_not_coded;
  // Left must be settled first, because its vector replaces the neighbours above when they are
  // absent. In the first row of a group all three then equal left, and so does the median.
  if (left.flags & (absent | zero)) left.mv = {0, 0};
  if (above.flags & zero) above.mv = {0, 0};
  if (above_right.flags & zero) above_right.mv = {0, 0};
  // Only the left neighbour in the picture and group: it alone is the prediction.
  if (above.flags & absent) above.mv = left.mv;
  if (above_right.flags & absent) above_right.mv = left.mv;
  // Comes last so that it overrides the replacement by left.
  if (above_right.flags & h263_mv_flag_right_border) above_right.mv = {0, 0};
  return {median3(left.mv.x, above.mv.x, above_right.mv.x), median3(left.mv.y, above.mv.y, above_right.mv.y)};
}

// Gives the difference as a 6-bit value from 0 to 63. A vector of 30 with prediction -10 differs
// by 40, wraps to -24 and is returned as 40.
h263_mv h263_mvd_from_prediction(h263_mv mv, h263_mv prediction) {
  auto form6 = [](int d) {
    d = wrap6(d);
    return d < 0 ? d + 64 : d;
  };
  return {form6(mv.x - prediction.x), form6(mv.y - prediction.y)};
}

// Inverse of h263_mvd_from_prediction: 40 with prediction -10 is read as -24, giving -34, which
// wraps back to 30.
h263_mv h263_mv_add_prediction(h263_mv mvd, h263_mv prediction) {
  auto from6 = [](int d) { return d > 31 ? d - 64 : d; };
  return {wrap6(prediction.x + from6(mvd.x)), wrap6(prediction.y + from6(mvd.y))};
}

h263_fetch h263_fetch_position(int width, int height, int x, int y, int hx, int hy) {
  h263_fetch f{};
  f.luma_kind = h263_luma_mc_kind(hx, hy);
  int chroma_dx = 0, chroma_dy = 0;
  f.chroma_kind = h263_chroma_mc_kind(hx, hy, &chroma_dx, &chroma_dy);
  // A half position reads one more column or row, so the last allowed start is one less. In a
  // 176-wide picture, x = 160 with hx = 3 would start at 161 and is held at 159.
  const int luma_right = width - 16 - (f.luma_kind & 1);
  const int luma_bottom = height - 16 - (f.luma_kind >> 1);
  // The max with 0 keeps the clamp's bounds in order for pictures smaller than a block.
  f.luma_x = std::clamp(x + (hx >> 1), 0, std::max(luma_right, 0));
  f.luma_y = std::clamp(y + (hy >> 1), 0, std::max(luma_bottom, 0));
  const int chroma_right = width / 2 - 8 - (f.chroma_kind & 1);
  const int chroma_bottom = height / 2 - 8 - (f.chroma_kind >> 1);
  f.chroma_x = std::clamp(x / 2 + chroma_dx, 0, std::max(chroma_right, 0));
  f.chroma_y = std::clamp(y / 2 + chroma_dy, 0, std::max(chroma_bottom, 0));
  return f;
}

// h263_set_rounding_type must have filled `active` first. The prediction is written tightly
// packed, with a stride of 16 for luma and 8 for chroma.
void h263_predict_mb(const h263_mc_table* active, const h263_reference* reference, int x, int y, int hx, int hy,
                     uint8_t* luma, uint8_t* cb, uint8_t* cr) {
  const h263_fetch f = h263_fetch_position(reference->width, reference->height, x, y, hx, hy);
  const int r = active->rounding_type;
  active->kernels[f.luma_kind](reference->y + f.luma_y * reference->y_stride + f.luma_x, reference->y_stride, luma,
                               16, r);
  const ptrdiff_t chroma_offset = f.chroma_y * reference->chroma_stride + f.chroma_x;
  h263_mc_fn* chroma = active->kernels[4 + f.chroma_kind];
  chroma(reference->cb + chroma_offset, reference->chroma_stride, cb, 8, r);
  chroma(reference->cr + chroma_offset, reference->chroma_stride, cr, 8, r);
}

void h263_mc_kernel_table_init(h263_mc_kernel_table* table, uint32_t cpu_flags) {
  h263_core_table plain{}, simd{};
  h263_core_init(&plain, 0);
  h263_core_init(&simd, cpu_flags);
  // Each kernel takes the rounding type as an argument, so a group per rounding type holds the
  // same bodies; the groups stay apart so that a kernel specialised by rounding type can slot in.
  for (int g = 0; g < 4; ++g) {
    // Groups 0 and 1 are plain, 2 and 3 use the CPU's kernels. Within a group, slots 0..3 are the
    // 16x16 kinds and 4..7 the 8x8 kinds.
    const h263_core_table& source = g < 2 ? plain : simd;
    for (int k = 0; k < 4; ++k) {
      table->groups[g][k] = source.mc16[k];
      table->groups[g][4 + k] = source.mc8[k];
    }
  }
}

void h263_set_rounding_type(h263_mc_table* active, const h263_mc_kernel_table* groups, int rounding_type, bool simd) {
  active->rounding_type = rounding_type & 1;
  // Rounding type 0 takes the second group of its pair: with simd it selects group 3, and type 1
  // without simd selects group 0.
  const int group = (simd ? 2 : 0) + (active->rounding_type == 0 ? 1 : 0);
  std::copy(groups->groups[group], groups->groups[group] + 8, active->kernels);
}

void h263_dequantise_intra_blocks(int16_t* blocks, const uint8_t* intradc, int qp, int count) {
  for (int n = 0; n < count; ++n) {
    int16_t* b = blocks + n * h263_block_values;
    for (int i = 1; i < h263_block_values; ++i) b[i] = dequantise_level(b[i], qp);
    // A DC code of 255 stands for level 128, so it gives 8 * 128 = 1024. DC has a fixed step of 8
    // whatever the qp is.
    const int dc = intradc[n] == 255 ? 128 : intradc[n];
    b[0] = static_cast<int16_t>(8 * dc);
  }
}

bool h263_apply_dquant(int* qp, unsigned dquant_code) {
  static constexpr int change[4] = {-1, -2, 1, 2};
  const int next = *qp + change[dquant_code & 3];
  // A step out of 1..31 is refused and leaves *qp as it was: qp 2 with code 1 would give 0.
  if (next < 1 || next > 31) return false;
  *qp = next;
  return true;
}

namespace {
uint8_t limit_sample(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }
}  // namespace

void h263_store_block(uint8_t* destination, ptrdiff_t stride, const int16_t* values) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) destination[y * stride + x] = limit_sample(values[y * 8 + x]);
}

// Prediction and destination may be the same block with the same stride, as each sample is read
// before it is written.
void h263_add_residual_block(const uint8_t* prediction, ptrdiff_t prediction_stride, const int16_t* residual,
                             uint8_t* destination, ptrdiff_t stride) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      destination[y * stride + x] = limit_sample(prediction[y * prediction_stride + x] + residual[y * 8 + x]);
}

void h263_extend_edges(surface* p, int width, int height) {
  constexpr int border = 16;
  auto extend = [](uint8_t* plane, int stride, int plane_width, int plane_height, int left, int top, int w, int h) {
    // The planes start at the border, not at the picture. The sides are filled first, so that the
    // whole rows copied above and below afterwards bring the corners along. The right side runs to
    // the plane's edge: 208 - 16 - 176 = 16 samples for a 176-wide picture. The plane must be at
    // least as wide as the left border plus the picture.
    for (int y = top; y < top + h; ++y) {
      uint8_t* row = plane + y * stride;
      std::memset(row, row[left], size_t(left));
      std::memset(row + left + w, row[left + w - 1], size_t(plane_width - left - w));
    }
    for (int y = 0; y < top; ++y) std::memcpy(plane + y * stride, plane + top * stride, size_t(plane_width));
    for (int y = top + h; y < plane_height; ++y)
      std::memcpy(plane + y * stride, plane + (top + h - 1) * stride, size_t(plane_width));
  };
  extend(p->y, p->stride, p->width, p->height, border, border, width, height);
  // Rounded up so that an odd picture size keeps its last chroma column and row.
  extend(p->u, p->chroma_stride, p->width / 2, p->height / 2, border / 2, border / 2, (width + 1) / 2,
         (height + 1) / 2);
  extend(p->v, p->chroma_stride, p->width / 2, p->height / 2, border / 2, border / 2, (width + 1) / 2,
         (height + 1) / 2);
}
