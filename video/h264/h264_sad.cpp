/*
 * Computes sums of absolute differences between a source block and a reference block at a whole or
 * fractional sample position, in plain scalar code, and fills the encoder's kernel table with
 * these bodies. A slot number, y fraction * 4 + x fraction, selects a template instance, and the
 * quad, cross and around forms are all built from the single-block sum. h264_sad_init stores the
 * scalar bodies first and on x86-64 then passes the table on to the SIMD setup.
 */
#include "video/h264/h264_sad.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/cpu.h"
#include "video/h264/h264_sad_internal.h"

namespace {

// Rounds halves up, as pavgb does: 3 and 4 give 4.
inline int average(int a, int b) { return (a + b + 1) >> 1; }

// The shared template decides which neighbours are read and how they are combined; this function
// supplies only the sample access, relative to `at`, and the rounding average.
template <int XFrac, int YFrac>
int subpel_sample(const uint8_t* at, ptrdiff_t stride) {
  return h264_subpel_approximate<XFrac, YFrac>([&](int dx, int dy) { return static_cast<int>(at[dy * stride + dx]); },
                                               average);
}

template <size_t... Slots>
constexpr void fill_reference(h264_sad_fn** slots, std::index_sequence<Slots...>) {
  ((slots[Slots] = &h264_subpel_sad_ref<Slots % 4, Slots / 4>), ...);
}

// The reference body of a slot for a 16x16 block, by the slot's number.
template <size_t... Slots>
int subpel_sad_16x16_ref(int slot, const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                         ptrdiff_t source_stride, std::index_sequence<Slots...>) {
  // Turns a runtime slot into a compile-time position. The index is not checked, so `slot` must be
  // below h264_subpel_positions.
  static constexpr h264_sad_fn* kBodies[] = {&h264_subpel_sad_ref<Slots % 4, Slots / 4>...};
  return kBodies[slot](reference, reference_stride, source, source_stride, 16, 16);
}

template <size_t... Slots>
constexpr void fill_around_reference(h264_sad_around_fn** slots, std::index_sequence<Slots...>) {
  ((slots[Slots] = &h264_sad_around_ref<Slots % 4, Slots / 4>), ...);
}

template <size_t... Slots>
constexpr void fill_quad_reference(h264_sad_quad_fn** slots, std::index_sequence<Slots...>) {
  ((slots[Slots] = &h264_subpel_sad_quad_ref<Slots % 4, Slots / 4>), ...);
}

// Supplies the index sequence, so that callers can pass a plain slot number.
int subpel_sad_16x16_at_slot(int slot, const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                              ptrdiff_t source_stride) {
  return subpel_sad_16x16_ref(slot, reference, reference_stride, source, source_stride,
                              std::make_index_sequence<h264_subpel_positions>());
}

}  // namespace

// Interpolates every sample on the fly and stores no predicted block. `reference` is the whole
// sample at or before the position, and the fractions lie to the right of and below it.
template <int XFrac, int YFrac>
int h264_subpel_sad_ref(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                        ptrdiff_t source_stride, int width, int height) {
  int sum = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      sum += std::abs(subpel_sample<XFrac, YFrac>(reference + y * reference_stride + x, reference_stride) -
                      source[y * source_stride + x]);
  return sum;
}

template <int XFrac, int YFrac>
h264_sad_quad h264_subpel_sad_quad_ref(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                                       ptrdiff_t source_stride) {
  h264_sad_quad sads;
  for (int k = 0; k < 4; ++k) {
    // k runs over the quadrants in raster order: k = 1 is the top right at (8, 0), k = 2 the
    // bottom left at (0, 8).
    const int x = (k & 1) * 8, y = (k >> 1) * 8;
    // The narrowing is lossless: 64 samples differing by at most 255 add up to 16320, below the
    // int16_t limit of 32767.
    sads.sad[k] = int16_t(h264_subpel_sad_ref<XFrac, YFrac>(reference + y * reference_stride + x, reference_stride,
                                                            source + y * source_stride + x, source_stride, 8, 8));
  }
  return sads;
}

// Compares one 16x16 source with four whole-sample candidates that share a stride; sads[k] holds
// the four quadrant sums of references[k].
void h264_whole_sad_quads_ref(const uint8_t* const references[4], ptrdiff_t reference_stride, const uint8_t* source,
                              ptrdiff_t source_stride, h264_sad_quad sads[4]) {
  for (int k = 0; k < 4; ++k)
    sads[k] = h264_subpel_sad_quad_ref<0, 0>(references[k], reference_stride, source, source_stride);
}

// Scores the four positions Step quarters away from a whole-sample centre, in the order left,
// right, above, below.
template <int Step>
void h264_sad_cross_ref(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                        ptrdiff_t source_stride, int width, int height, int sads[4]) {
  // Left and above start from the whole sample before, at the far fraction.
  constexpr int kFar = 4 - Step;
  // With Step 1 the left position is -1 + 3/4 = -1/4; with Step 2 it is -1 + 2/4 = -1/2. The
  // reference must therefore be readable one column to the left and, for sads[2], one row above.
  sads[0] = h264_subpel_sad_ref<kFar, 0>(reference - 1, reference_stride, source, source_stride, width, height);
  sads[1] = h264_subpel_sad_ref<Step, 0>(reference, reference_stride, source, source_stride, width, height);
  sads[2] = h264_subpel_sad_ref<0, kFar>(reference - reference_stride, reference_stride, source, source_stride,
                                         width, height);
  sads[3] = h264_subpel_sad_ref<0, Step>(reference, reference_stride, source, source_stride, width, height);
}
// Explicit instantiation emits the bodies for both steps here, so other translation units can link
// to them without seeing the definition.
template void h264_sad_cross_ref<1>(const uint8_t*, ptrdiff_t, const uint8_t*, ptrdiff_t, int, int, int*);
template void h264_sad_cross_ref<2>(const uint8_t*, ptrdiff_t, const uint8_t*, ptrdiff_t, int, int, int*);

// Scores four 16x16 neighbours of position (XFrac, YFrac), with sads[d] following the order of the
// dx and dy tables.
template <int XFrac, int YFrac>
void h264_sad_around_ref(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                         ptrdiff_t source_stride, int sads[4]) {
  for (int d = 0; d < 4; ++d) {
    const h264_subpel_neighbour n =
        h264_subpel_neighbour_of(XFrac, YFrac, h264_sad_around_dx[d], h264_sad_around_dy[d]);
    // A neighbour may fall in another whole sample, so its position is split into a whole-sample
    // offset, applied to the pointer, and a fraction, which selects the slot.
    const uint8_t* at = reference + n.y_offset * reference_stride + n.x_offset;
    sads[d] = subpel_sad_16x16_at_slot(n.y_frac * 4 + n.x_frac, at, reference_stride, source, source_stride);
  }
}

template <int W, int H>
int h264_sad_ref(const uint8_t* a, ptrdiff_t a_stride, const uint8_t* b, ptrdiff_t b_stride) {
  int sum = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) sum += std::abs(a[y * a_stride + x] - b[y * b_stride + x]);
  return sum;
}
template int h264_sad_ref<16, 16>(const uint8_t*, ptrdiff_t, const uint8_t*, ptrdiff_t);

// Every entry assigned here gets a scalar body first, so an entry the SIMD setup leaves alone
// remains callable.
void h264_sad_init(h264_enc_sad_kernels* table, uint32_t cpu_flags) {
  fill_reference(table->h264enc_subpel_table, std::make_index_sequence<h264_subpel_positions>());
  fill_reference(table->h264enc_sad_table, std::make_index_sequence<h264_subpel_positions>());
  fill_quad_reference(table->quad8x8, std::make_index_sequence<h264_subpel_positions>());
  // Copies the pointer held at this moment, so the quad table must already be filled; a later
  // change to quad8x8[0] does not carry over.
  table->whole_quad8x8_aligned = table->quad8x8[0];
  table->whole_quads8x8 = &h264_whole_sad_quads_ref;
  table->sad16x16 = &h264_sad_ref<16, 16>;
  // Index 0 is the quarter-sample step and index 1 the half-sample step.
  table->cross[0] = &h264_sad_cross_ref<1>;
  table->cross[1] = &h264_sad_cross_ref<2>;
  fill_around_reference(table->around, std::make_index_sequence<h264_subpel_positions>());
#if defined(__x86_64__)
  // Runs last, since the assignments above would overwrite any body it installs.
  h264_sad_init_x86(table, cpu_flags);
#else
  (void)cpu_flags;
#endif
}
