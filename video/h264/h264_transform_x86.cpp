// SSE2 bodies of the transform family. Two blocks travel together in eight 16-bit lanes: a pass
// along rows works on vectors that hold one column index of both blocks, and a transpose
// between the passes turns rows into columns.
#if defined(__x86_64__)
#include <emmintrin.h>

#include "platform/cpu.h"
#include "video/h264/h264_transform_internal.h"

namespace {

struct quad {
  __m128i v[4];
};

__m128i load128(const int16_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
void store128(int16_t* at, __m128i value) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value); }

// From two blocks stored row by row (a and b; b may equal a) to column vectors: result k holds
// column k of a's rows 0..3 in lanes 0-3 and of b's in lanes 4-7.
quad load_columns(const int16_t* a, const int16_t* b) {
  const __m128i a01 = load128(a), a23 = load128(a + 8), b01 = load128(b), b23 = load128(b + 8);
  const __m128i at0 = _mm_unpacklo_epi16(a01, a23), at1 = _mm_unpackhi_epi16(a01, a23);
  const __m128i bt0 = _mm_unpacklo_epi16(b01, b23), bt1 = _mm_unpackhi_epi16(b01, b23);
  const __m128i au0 = _mm_unpacklo_epi16(at0, at1), au1 = _mm_unpackhi_epi16(at0, at1);
  const __m128i bu0 = _mm_unpacklo_epi16(bt0, bt1), bu1 = _mm_unpackhi_epi16(bt0, bt1);
  return {{_mm_unpacklo_epi64(au0, bu0), _mm_unpackhi_epi64(au0, bu0), _mm_unpacklo_epi64(au1, bu1),
           _mm_unpackhi_epi64(au1, bu1)}};
}

// Transposes both 4x4 halves of four vectors (lanes 0-3 and 4-7 are separate blocks).
quad transpose(const quad& in) {
  const __m128i t0 = _mm_unpacklo_epi16(in.v[0], in.v[1]), t1 = _mm_unpacklo_epi16(in.v[2], in.v[3]);
  const __m128i t2 = _mm_unpackhi_epi16(in.v[0], in.v[1]), t3 = _mm_unpackhi_epi16(in.v[2], in.v[3]);
  // t0 = a: (c0r0 c1r0 c0r1 c1r1 c0r2 c1r2 c0r3 c1r3), t1 the same for columns 2, 3; t2, t3 for b.
  const __m128i a01 = _mm_unpacklo_epi32(t0, t1), a23 = _mm_unpackhi_epi32(t0, t1);
  const __m128i b01 = _mm_unpacklo_epi32(t2, t3), b23 = _mm_unpackhi_epi32(t2, t3);
  return {{_mm_unpacklo_epi64(a01, b01), _mm_unpackhi_epi64(a01, b01), _mm_unpacklo_epi64(a23, b23),
           _mm_unpackhi_epi64(a23, b23)}};
}

// Stores rows: vector r holds row r of a in lanes 0-3 and of b in lanes 4-7.
void store_rows(const quad& rows, int16_t* a, int16_t* b, bool store_b) {
  store128(a, _mm_unpacklo_epi64(rows.v[0], rows.v[1]));
  store128(a + 8, _mm_unpacklo_epi64(rows.v[2], rows.v[3]));
  if (store_b) {
    store128(b, _mm_unpackhi_epi64(rows.v[0], rows.v[1]));
    store128(b + 8, _mm_unpackhi_epi64(rows.v[2], rows.v[3]));
  }
}

quad inverse_pass16(const quad& d) {
  const __m128i e = _mm_add_epi16(d.v[0], d.v[2]), f = _mm_sub_epi16(d.v[0], d.v[2]);
  const __m128i g = _mm_sub_epi16(_mm_srai_epi16(d.v[1], 1), d.v[3]);
  const __m128i h = _mm_add_epi16(d.v[1], _mm_srai_epi16(d.v[3], 1));
  return {{_mm_add_epi16(e, h), _mm_add_epi16(f, g), _mm_sub_epi16(f, g), _mm_sub_epi16(e, h)}};
}

// The row pass of the inverse transform in 32-bit lanes, saturated back to 16 bits.
quad inverse_pass_saturated(const quad& d) {
  auto widen = [](__m128i v, bool high) {
    const __m128i pair = high ? _mm_unpackhi_epi16(v, v) : _mm_unpacklo_epi16(v, v);
    return _mm_srai_epi32(pair, 16);
  };
  __m128i half[2][4];
  for (int part = 0; part < 2; ++part) {
    const __m128i d0 = widen(d.v[0], part), d1 = widen(d.v[1], part);
    const __m128i d2 = widen(d.v[2], part), d3 = widen(d.v[3], part);
    const __m128i e = _mm_add_epi32(d0, d2), f = _mm_sub_epi32(d0, d2);
    const __m128i g = _mm_sub_epi32(_mm_srai_epi32(d1, 1), d3), h = _mm_add_epi32(d1, _mm_srai_epi32(d3, 1));
    half[part][0] = _mm_add_epi32(e, h);
    half[part][1] = _mm_add_epi32(f, g);
    half[part][2] = _mm_sub_epi32(f, g);
    half[part][3] = _mm_sub_epi32(e, h);
  }
  quad out;
  for (int k = 0; k < 4; ++k) out.v[k] = _mm_packs_epi32(half[0][k], half[1][k]);
  return out;
}

quad hadamard_pass(const quad& d) {
  const __m128i s01 = _mm_add_epi16(d.v[0], d.v[1]), d01 = _mm_sub_epi16(d.v[0], d.v[1]);
  const __m128i s23 = _mm_add_epi16(d.v[2], d.v[3]), d23 = _mm_sub_epi16(d.v[2], d.v[3]);
  return {{_mm_add_epi16(s01, s23), _mm_sub_epi16(s01, s23), _mm_sub_epi16(d01, d23), _mm_add_epi16(d01, d23)}};
}

quad forward_pass(const quad& x) {
  const __m128i s03 = _mm_add_epi16(x.v[0], x.v[3]), d03 = _mm_sub_epi16(x.v[0], x.v[3]);
  const __m128i s12 = _mm_add_epi16(x.v[1], x.v[2]), d12 = _mm_sub_epi16(x.v[1], x.v[2]);
  return {{_mm_add_epi16(s03, s12), _mm_add_epi16(_mm_add_epi16(d03, d03), d12), _mm_sub_epi16(s03, s12),
           _mm_sub_epi16(d03, _mm_add_epi16(d12, d12))}};
}

// Runs `row_pass`, a transpose and `column_pass` over the blocks two at a time.
template <typename RowPass, typename ColumnPass>
void two_pass(int16_t* blocks, int count, RowPass row_pass, ColumnPass column_pass) {
  for (int k = 0; k < count; k += 2) {
    int16_t* a = blocks + k * h264_block_values;
    const bool pair = k + 1 < count;
    int16_t* b = pair ? a + h264_block_values : a;
    const quad rows = column_pass(transpose(row_pass(load_columns(a, b))));
    store_rows(rows, a, b, pair);
  }
}

// Whether every coefficient of a pair lies in [-8192, 8191]: then no row result can leave 16
// bits (at most 3 x 8192 + 4096 in magnitude), and the row pass may skip the widening that its
// saturation needs. Decoded coefficients nearly always do.
bool fits_14_bits(const quad& d) {
  const __m128i bias = _mm_set1_epi16(0x2000);
  // With the bias added an in-range value has its top two bits clear, any other value not.
  __m128i any = _mm_setzero_si128();
  for (const __m128i& v : d.v) any = _mm_or_si128(any, _mm_add_epi16(v, bias));
  return _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(any, _mm_set1_epi16(int16_t(0xC000))),
                                           _mm_setzero_si128())) == 0xFFFF;
}

quad inverse_rows(const quad& d) { return fits_14_bits(d) ? inverse_pass16(d) : inverse_pass_saturated(d); }

void itrans_4x4_sse2(int16_t* blocks, int count) { two_pass(blocks, count, inverse_rows, inverse_pass16); }
void hadamard_4x4_sse2(int16_t* blocks, int count) { two_pass(blocks, count, hadamard_pass, hadamard_pass); }

void itrans_dc_sse2(int16_t* blocks, int count) {
  for (int16_t* block = blocks; block < blocks + count * h264_block_values; block += h264_block_values) {
    const __m128i dc = _mm_set1_epi16(block[0]);
    store128(block, dc);
    store128(block + 8, dc);
  }
}

void dequant_sse2(const int16_t* levels, int16_t* out, const int16_t* scale, int shift, int count) {
  // The count register is 64 bits wide: a negative shift becomes huge and, like any count of 16
  // or more, clears the lane.
  const __m128i count_register = _mm_cvtsi32_si128(shift);
  const __m128i scale0 = load128(scale), scale1 = load128(scale + 8);
  for (int i = 0; i < count * h264_block_values; i += 16) {
    const __m128i level0 = load128(levels + i), level1 = load128(levels + i + 8);
    store128(out + i, _mm_sll_epi16(_mm_mullo_epi16(level0, scale0), count_register));
    store128(out + i + 8, _mm_sll_epi16(_mm_mullo_epi16(level1, scale1), count_register));
  }
}

// Quantises eight coefficients; the sign is taken off before and put back after. With a shift
// of at least 1 the scaled values are below 2^31 and the signed pack saturates them to 32767
// on its own: `clamp` false leaves the explicit minimum out.
__m128i quantise8(__m128i x, __m128i mf, __m128i offset, __m128i shift, bool clamp = true) {
  const __m128i sign = _mm_srai_epi16(x, 15);
  const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);  // -32768 becomes 0x8000
  const __m128i low = _mm_mullo_epi16(magnitude, mf), high = _mm_mulhi_epu16(magnitude, mf);
  const __m128i bias = _mm_set1_epi32(static_cast<int>(0x80000000u));
  const __m128i limit = _mm_set1_epi32(32767);
  __m128i scaled[2] = {_mm_unpacklo_epi16(low, high), _mm_unpackhi_epi16(low, high)};
  for (__m128i& value : scaled) {
    value = _mm_srl_epi32(_mm_add_epi32(value, offset), shift);
    if (!clamp) continue;
    // Unsigned minimum with 32767, through a signed compare of biased values.
    const __m128i above = _mm_cmpgt_epi32(_mm_xor_si128(value, bias), _mm_xor_si128(limit, bias));
    value = _mm_or_si128(_mm_andnot_si128(above, value), _mm_and_si128(above, limit));
  }
  const __m128i level = _mm_packs_epi32(scaled[0], scaled[1]);
  return _mm_sub_epi16(_mm_xor_si128(level, sign), sign);
}

uint32_t fwd_transform_quant_sse2(int16_t* blocks, const uint16_t* mf, int16_t* dc_out, uint32_t offset, int shift,
                                  int count, h264_pack pack) {
  two_pass(blocks, count, forward_pass, forward_pass);
  if (dc_out)
    for (int k = 0; k < count; ++k) {
      dc_out[k] = blocks[k * h264_block_values];
      blocks[k * h264_block_values] = 0;
    }
  const __m128i mf0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mf));
  const __m128i mf1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mf + 8));
  const __m128i offset_vector = _mm_set1_epi32(static_cast<int>(offset));
  const __m128i shift_register = _mm_cvtsi32_si128(shift);
  const bool clamp = shift < 1;
  uint32_t bits = 0;
  int16_t* slot = blocks;
  for (int k = 0; k < count; ++k) {
    const int16_t* block = blocks + k * h264_block_values;
    alignas(16) int16_t levels[h264_block_values];
    const __m128i level0 = quantise8(load128(block), mf0, offset_vector, shift_register, clamp);
    const __m128i level1 = quantise8(load128(block + 8), mf1, offset_vector, shift_register, clamp);
    const __m128i zero = _mm_setzero_si128();
    const bool nonzero =
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi16(level0, zero), _mm_cmpeq_epi16(level1, zero))) != 0xFFFF;
    store128(levels, level0);
    store128(levels + 8, level1);
    slot = h264_transform_store_slot(slot, levels, nonzero, pack);
    bits = bits * 2 + nonzero;
  }
  return bits;
}

__m128i load32(const uint8_t* at) {
  int value;
  __builtin_memcpy(&value, at, 4);
  return _mm_cvtsi32_si128(value);
}

// A 4x4 block of samples as 16 bytes, rows in order.
__m128i load_block(const uint8_t* at, ptrdiff_t stride) {
  const __m128i rows01 = _mm_unpacklo_epi32(load32(at), load32(at + stride));
  const __m128i rows23 = _mm_unpacklo_epi32(load32(at + 2 * stride), load32(at + 3 * stride));
  return _mm_unpacklo_epi64(rows01, rows23);
}

int block_diff(const uint8_t* source, ptrdiff_t source_stride, const uint8_t* prediction,
               ptrdiff_t prediction_stride, int16_t* out) {
  const __m128i s = load_block(source, source_stride), p = load_block(prediction, prediction_stride);
  const __m128i zero = _mm_setzero_si128();
  store128(out, _mm_sub_epi16(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(p, zero)));
  store128(out + 8, _mm_sub_epi16(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(p, zero)));
  const __m128i sad = _mm_sad_epu8(s, p);
  return _mm_cvtsi128_si32(sad) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sad, sad));
}

__m128i load64(const void* at) { return _mm_loadl_epi64(static_cast<const __m128i*>(at)); }

// A block's raster levels (rows 0-1 in `low`, rows 2-3 in `high`) in zig-zag scan order, into
// two vectors: word moves within halves, dword moves and the two words that cross over.
void zigzag_store(__m128i low, __m128i high, int16_t* scan) {
  // low: 0 1 2 3 4 5 6 7, high: 8 .. 15. Scan: 0 1 4 8 5 2 3 6 | 9 12 13 10 7 11 14 15.
  __m128i first = _mm_shufflehi_epi16(_mm_shuffle_epi32(low, 0xD8), 0x90);  // 0 1 4 5 2 2 3 6
  first = _mm_insert_epi16(first, _mm_cvtsi128_si32(high), 3);
  first = _mm_insert_epi16(first, _mm_extract_epi16(low, 5), 4);
  __m128i second = _mm_shufflelo_epi16(_mm_shuffle_epi32(high, 0xD8), 0xF9);  // 9 12 13 13 10 11 14 15
  second = _mm_insert_epi16(second, _mm_extract_epi16(high, 2), 3);
  second = _mm_insert_epi16(second, _mm_extract_epi16(low, 7), 4);
  store128(scan, first);
  store128(scan + 8, second);
}

// Non-zero values of a block held in two vectors.
int count_nonzero16(__m128i low, __m128i high) {
  const __m128i zero = _mm_setzero_si128();
  const int zeros = _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(low, zero), _mm_cmpeq_epi16(high, zero)));
  return 16 - __builtin_popcount(static_cast<unsigned>(zeros));
}

// Stores one block of a transformed pair (rows in f, this block in lanes 0-3 or 4-7): raster,
// scan and count. Returns the count.
int store_pair_half(const quad& f, int half, int16_t* raster, int16_t* scan) {
  const __m128i low = half ? _mm_unpackhi_epi64(f.v[0], f.v[1]) : _mm_unpacklo_epi64(f.v[0], f.v[1]);
  const __m128i high = half ? _mm_unpackhi_epi64(f.v[2], f.v[3]) : _mm_unpacklo_epi64(f.v[2], f.v[3]);
  store128(raster, low);
  store128(raster + 8, high);
  zigzag_store(low, high, scan);
  return count_nonzero16(low, high);
}

void clear_block(int16_t* raster, int16_t* scan) {
  const __m128i zero = _mm_setzero_si128();
  store128(raster, zero);
  store128(raster + 8, zero);
  store128(scan, zero);
  store128(scan + 8, zero);
}

// One block in two vectors, rows 0-1 and rows 2-3 (or columns, as the transposes leave it): the
// single-block layout of code_4x4_sse2, where a pair layout would do every step for two blocks.
struct halves {
  __m128i low, high;
};

// Swaps the two 4-lane halves of a vector.
__m128i swap_halves(__m128i v) { return _mm_shuffle_epi32(v, 0x4E); }

// Transposes the 4x4 block: from rows to columns or back.
halves transpose_halves(halves in) {
  const __m128i t0 = _mm_unpacklo_epi16(in.low, in.high), t1 = _mm_unpackhi_epi16(in.low, in.high);
  return {_mm_unpacklo_epi16(t0, t1), _mm_unpackhi_epi16(t0, t1)};
}

// forward_pass across the four 4-lane vectors the halves hold.
halves forward_halves(halves x) {
  const __m128i sum = _mm_add_epi16(x.low, swap_halves(x.high));         // s03 | s12
  const __m128i difference = _mm_sub_epi16(x.low, swap_halves(x.high));  // d03 | d12
  const __m128i sum_swapped = swap_halves(sum), difference_swapped = swap_halves(difference);
  const __m128i y1 = _mm_add_epi16(_mm_add_epi16(difference, difference), difference_swapped);
  const __m128i y3 = _mm_sub_epi16(difference, _mm_add_epi16(difference_swapped, difference_swapped));
  return {_mm_unpacklo_epi64(_mm_add_epi16(sum, sum_swapped), y1),
          _mm_unpacklo_epi64(_mm_sub_epi16(sum, sum_swapped), y3)};
}

// inverse_pass16 across the four 4-lane vectors the halves hold.
halves inverse_halves(halves d) {
  const __m128i e_f = _mm_unpacklo_epi64(_mm_add_epi16(d.low, d.high), _mm_sub_epi16(d.low, d.high));
  const __m128i h = _mm_add_epi16(d.low, _mm_srai_epi16(d.high, 1));
  const __m128i g = _mm_sub_epi16(_mm_srai_epi16(d.low, 1), d.high);
  const __m128i h_g = _mm_unpackhi_epi64(h, g);
  return {_mm_add_epi16(e_f, h_g), swap_halves(_mm_sub_epi16(e_f, h_g))};
}

// Non-zero values of a block held in two vectors, counted by a byte sum (no popcnt needed).
int nonzero_values(__m128i low, __m128i high) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bytes = _mm_packs_epi16(low, high);
  const __m128i sums = _mm_sad_epu8(_mm_andnot_si128(_mm_cmpeq_epi8(bytes, zero), _mm_set1_epi8(1)), zero);
  return _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
}

// Four rows of 4 samples, rows in order in `rows`.
void store_rows32(uint8_t* at, ptrdiff_t stride, __m128i rows) {
  for (int y = 0; y < 4; ++y, rows = _mm_srli_si128(rows, 4)) {
    const int word = _mm_cvtsi128_si32(rows);
    __builtin_memcpy(at + y * stride, &word, 4);
  }
}

// The inverse transform of dequantised coefficients (rows in the halves), rows back: the
// 16-bit passes where every coefficient fits in 14 bits, else itrans_4x4_sse2's saturating row
// pass on the block.
halves inverse_transform(halves d) {
  if (fits_14_bits(quad{{d.low, d.high, d.low, d.high}}))
    return inverse_halves(transpose_halves(inverse_halves(transpose_halves(d))));
  alignas(16) int16_t block[h264_block_values];
  store128(block, d.low);
  store128(block + 8, d.high);
  itrans_4x4_sse2(block, 1);
  return {load128(block), load128(block + 8)};
}

// The block stays in registers from the differences to the reconstructed samples, with the
// pair bodies' arithmetic lane for lane (the forward passes wrap in 16 bits, so their order
// does not matter; the inverse ones go rows first as itrans does).
int code_4x4_sse2(const uint8_t* source, ptrdiff_t source_stride, const uint8_t* prediction,
                  const h264_block_quant* quant, int16_t* scan, uint8_t* destination, ptrdiff_t destination_stride) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i s = load_block(source, source_stride);
  const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prediction));
  const __m128i p01 = _mm_unpacklo_epi8(p, zero), p23 = _mm_unpackhi_epi8(p, zero);
  const halves residual{_mm_sub_epi16(_mm_unpacklo_epi8(s, zero), p01), _mm_sub_epi16(_mm_unpackhi_epi8(s, zero), p23)};
  const halves f = transpose_halves(forward_halves(transpose_halves(forward_halves(residual))));
  const __m128i offset = _mm_set1_epi32(static_cast<int>(quant->offset));
  const __m128i shift = _mm_cvtsi32_si128(quant->shift);
  const bool clamp = quant->shift < 1;
  const __m128i low = quantise8(f.low, load128(reinterpret_cast<const int16_t*>(quant->mf)), offset, shift, clamp);
  const __m128i high = quantise8(f.high, load128(reinterpret_cast<const int16_t*>(quant->mf + 8)), offset, shift, clamp);
  zigzag_store(low, high, scan);
  const int total = nonzero_values(low, high);
  if (total == 0) {
    store_rows32(destination, destination_stride, p);
    return total;
  }
  const __m128i count = _mm_cvtsi32_si128(quant->dequant_shift);
  const halves r = inverse_transform({_mm_sll_epi16(_mm_mullo_epi16(low, load128(quant->scale)), count),
                                      _mm_sll_epi16(_mm_mullo_epi16(high, load128(quant->scale + 8)), count)});
  // As add_residual_sse2 rounds and clips.
  const __m128i rounding = _mm_set1_epi16(32);
  const __m128i r01 = _mm_srai_epi16(_mm_adds_epi16(r.low, rounding), 6);
  const __m128i r23 = _mm_srai_epi16(_mm_adds_epi16(r.high, rounding), 6);
  store_rows32(destination, destination_stride, _mm_packus_epi16(_mm_add_epi16(p01, r01), _mm_add_epi16(p23, r23)));
  return total;
}

// Two blocks side by side at a time, each block's DC moved out before the quantiser; the
// levels are quantised a block at a time, rows 0-1 and 2-3 in a vector each, so that the
// multipliers take two registers and the rest of the pass stays in registers.
uint32_t intra16_quant_sse2(const uint8_t* source, ptrdiff_t source_stride, const uint8_t* prediction,
                            ptrdiff_t prediction_stride, const h264_block_quant* quant, int16_t* dc,
                            const h264_luma_levels* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i mf0 = load128(reinterpret_cast<const int16_t*>(quant->mf));
  const __m128i mf1 = load128(reinterpret_cast<const int16_t*>(quant->mf + 8));
  const __m128i offset = _mm_set1_epi32(static_cast<int>(quant->offset));
  const __m128i shift = _mm_cvtsi32_si128(quant->shift);
  const bool clamp = quant->shift < 1;
  // Every lane but the DCs' (lanes 0 and 4 of row 0).
  const __m128i ac_mask = _mm_set_epi16(-1, -1, -1, 0, -1, -1, -1, 0);
  uint32_t coded = 0;
  for (int first = 0; first < 16; first += 2) {
    const ptrdiff_t row = (first / 4) * 4, column = (first % 4) * 4;
    // Rows of the left block of the pair in lanes 0-3, of the right one in lanes 4-7.
    quad rows;
    for (int r = 0; r < 4; ++r)
      rows.v[r] = _mm_sub_epi16(_mm_unpacklo_epi8(load64(source + (row + r) * source_stride + column), zero),
                                _mm_unpacklo_epi8(load64(prediction + (row + r) * prediction_stride + column), zero));
    quad f = forward_pass(transpose(forward_pass(transpose(rows))));
    dc[first] = static_cast<int16_t>(_mm_cvtsi128_si32(f.v[0]));
    dc[first + 1] = static_cast<int16_t>(_mm_extract_epi16(f.v[0], 4));
    f.v[0] = _mm_and_si128(f.v[0], ac_mask);
    for (int half = 0; half < 2; ++half) {
      const int b = first + half;
      const __m128i low = quantise8(half ? _mm_unpackhi_epi64(f.v[0], f.v[1]) : _mm_unpacklo_epi64(f.v[0], f.v[1]),
                                    mf0, offset, shift, clamp);
      const __m128i high = quantise8(half ? _mm_unpackhi_epi64(f.v[2], f.v[3]) : _mm_unpacklo_epi64(f.v[2], f.v[3]),
                                     mf1, offset, shift, clamp);
      store128(out->raster[b], low);
      store128(out->raster[b] + 8, high);
      zigzag_store(low, high, out->scan[b]);
      const int total = nonzero_values(low, high);
      out->totals[b] = static_cast<uint8_t>(total);
      coded |= uint32_t{total != 0} << b;
    }
  }
  return coded;
}

unsigned chroma_residual_quant_sse2(const uint8_t* const* source, ptrdiff_t source_stride,
                                   const uint8_t* const* prediction, ptrdiff_t prediction_stride,
                                   const h264_chroma_quant* quant, const h264_chroma_levels* out) {
  const __m128i zero = _mm_setzero_si128();
  // Row v of the multipliers for both blocks of a pair.
  __m128i mf[4];
  for (int v = 0; v < 4; ++v) mf[v] = _mm_unpacklo_epi64(load64(quant->mf + 4 * v), load64(quant->mf + 4 * v));
  const __m128i offset = _mm_set1_epi32(static_cast<int>(quant->offset));
  const __m128i shift = _mm_cvtsi32_si128(quant->shift);
  const bool clamp = quant->shift < 1;
  // Every lane but the DCs' (lanes 0 and 4 of row 0).
  const __m128i ac_mask = _mm_set_epi16(-1, -1, -1, 0, -1, -1, -1, 0);
  unsigned quantised = 0;
  for (int plane = 0; plane < 2; ++plane) {
    __m128i s[8], p[8];
    for (int r = 0; r < 8; ++r) {
      s[r] = load64(source[plane] + r * source_stride);
      p[r] = load64(prediction[plane] + r * prediction_stride);
    }
    __m128i sad = zero;
    for (int r = 0; r < 8; r += 2)
      sad = _mm_add_epi64(sad, _mm_sad_epu8(_mm_unpacklo_epi64(s[r], s[r + 1]), _mm_unpacklo_epi64(p[r], p[r + 1])));
    const int plane_sad = _mm_cvtsi128_si32(sad) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sad, sad));
    if (plane_sad < quant->threshold) {
      h264_chroma_levels_clear(*out, plane);
      continue;
    }
    quantised |= 1u << plane;
    int16_t dc[4];
    for (int pair = 0; pair < 2; ++pair) {
      // Rows of the left block in lanes 0-3, of the right one in lanes 4-7.
      quad rows;
      for (int r = 0; r < 4; ++r)
        rows.v[r] = _mm_sub_epi16(_mm_unpacklo_epi8(s[4 * pair + r], zero), _mm_unpacklo_epi8(p[4 * pair + r], zero));
      quad f = forward_pass(transpose(forward_pass(transpose(rows))));
      dc[2 * pair] = static_cast<int16_t>(_mm_cvtsi128_si32(f.v[0]));
      dc[2 * pair + 1] = static_cast<int16_t>(_mm_extract_epi16(f.v[0], 4));
      f.v[0] = _mm_and_si128(f.v[0], ac_mask);
      for (int v = 0; v < 4; ++v) f.v[v] = quantise8(f.v[v], mf[v], offset, shift, clamp);
      for (int half = 0; half < 2; ++half) {
        const int b = 2 * pair + half;
        out->totals[plane][b] =
            static_cast<uint8_t>(store_pair_half(f, half, out->raster[plane][b], out->scan[plane][b]));
      }
    }
    h264_chroma_dc_quant(dc, *quant, out->dc[plane]);
  }
  return quantised;
}

uint32_t luma_residual_quant_sse2(const uint8_t* source, ptrdiff_t source_stride, const uint8_t* prediction,
                                  ptrdiff_t prediction_stride, const h264_luma_quant* quant,
                                  const h264_luma_levels* out) {
  const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
  __m128i mf[4];
  for (int v = 0; v < 4; ++v) mf[v] = _mm_unpacklo_epi64(load64(quant->mf + 4 * v), load64(quant->mf + 4 * v));
  const __m128i offset = _mm_set1_epi32(static_cast<int>(quant->offset));
  const __m128i shift = _mm_cvtsi32_si128(quant->shift);
  const bool clamp = quant->shift < 1;
  uint32_t coded = 0;
  for (int by = 0; by < 4; ++by) {
    __m128i s[4], p[4];
    for (int r = 0; r < 4; ++r) {
      s[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + (4 * by + r) * source_stride));
      p[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prediction + (4 * by + r) * prediction_stride));
    }
    for (int pair = 0; pair < 2; ++pair) {
      // Rows of the left block of the pair in lanes 0-3, of the right one in lanes 4-7.
      quad rows;
      __m128i magnitude = zero;
      for (int r = 0; r < 4; ++r) {
        const __m128i s16 = pair ? _mm_unpackhi_epi8(s[r], zero) : _mm_unpacklo_epi8(s[r], zero);
        const __m128i p16 = pair ? _mm_unpackhi_epi8(p[r], zero) : _mm_unpacklo_epi8(p[r], zero);
        rows.v[r] = _mm_sub_epi16(s16, p16);
        magnitude = _mm_add_epi16(magnitude, _mm_sub_epi16(_mm_max_epi16(s16, p16), _mm_min_epi16(s16, p16)));
      }
      // Each block's SAD: the lanes' pair sums, then the pairs.
      const __m128i sums = _mm_madd_epi16(magnitude, ones);
      const __m128i both = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0xB1));
      const bool kept[2] = {_mm_cvtsi128_si32(both) > quant->threshold,
                            _mm_cvtsi128_si32(_mm_unpackhi_epi64(both, both)) > quant->threshold};
      const int first = by * 4 + pair * 2;
      if (kept[0] || kept[1]) {
        quad f = forward_pass(transpose(forward_pass(transpose(rows))));
        for (int v = 0; v < 4; ++v) f.v[v] = quantise8(f.v[v], mf[v], offset, shift, clamp);
        for (int half = 0; half < 2; ++half) {
          const int b = first + half;
          int total = 0;
          if (kept[half])
            total = store_pair_half(f, half, out->raster[b], out->scan[b]);
          else
            clear_block(out->raster[b], out->scan[b]);
          out->totals[b] = static_cast<uint8_t>(total);
          coded |= uint32_t{total != 0} << b;
        }
      } else {
        for (int half = 0; half < 2; ++half) {
          clear_block(out->raster[first + half], out->scan[first + half]);
          out->totals[first + half] = 0;
        }
      }
    }
  }
  return coded;
}

void store32(uint8_t* at, __m128i value) {
  const int word = _mm_cvtsi128_si32(value);
  __builtin_memcpy(at, &word, 4);
}

template <int N>
void add_residual_sse2(const uint8_t* prediction, ptrdiff_t prediction_stride, const int16_t* residual,
                       uint8_t* destination, ptrdiff_t destination_stride) {
  const __m128i zero = _mm_setzero_si128(), rounding = _mm_set1_epi16(32);
  for (int b = 0; b < (N / 4) * (N / 4); ++b) {
    const __m128i p = load_block(h264_block_origin(prediction, prediction_stride, N, b), prediction_stride);
    const int16_t* r = residual + b * h264_block_values;
    // Saturating: a residual within 32 of the 16-bit limit gives 511 instead of 512, which
    // clips to 255 all the same.
    const __m128i r0 = _mm_srai_epi16(_mm_adds_epi16(load128(r), rounding), 6);
    const __m128i r1 = _mm_srai_epi16(_mm_adds_epi16(load128(r + 8), rounding), 6);
    __m128i sum = _mm_packus_epi16(_mm_add_epi16(_mm_unpacklo_epi8(p, zero), r0),
                                   _mm_add_epi16(_mm_unpackhi_epi8(p, zero), r1));
    uint8_t* d = h264_block_origin(destination, destination_stride, N, b);
    for (int y = 0; y < 4; ++y, sum = _mm_srli_si128(sum, 4)) store32(d + y * destination_stride, sum);
  }
}

}  // namespace

void h264_transform_init_x86(h264_transform_common* table, uint32_t cpu_flags) {
  if (!(cpu_flags & platform_cpu_sse2)) return;
  table->itrans_4x4 = &itrans_4x4_sse2;
  table->itrans_dc = &itrans_dc_sse2;
  table->hadamard_4x4 = &hadamard_4x4_sse2;
  table->add_residual_4x4 = &add_residual_sse2<4>;
  table->add_residual_8x8 = &add_residual_sse2<8>;
  table->add_residual_16x16 = &add_residual_sse2<16>;
}

void h264_transform_init_x86(h264_enc_transform_table* table, uint32_t cpu_flags) {
  if (!(cpu_flags & platform_cpu_sse2)) return;
  table->dequant = &dequant_sse2;
  table->fwd_transform_quant = &fwd_transform_quant_sse2;
  table->residual_diff_4x4 = &h264_residual_diff_4x4_walk<block_diff>;
  table->residual_diff_8x8 = &h264_residual_diff_8x8_walk<block_diff>;
  table->residual_diff_16x16 = &h264_residual_diff_16x16_walk<block_diff>;
  table->chroma_residual_quant = &chroma_residual_quant_sse2;
  table->luma_residual_quant = &luma_residual_quant_sse2;
  table->reconstruct_8x8 = &h264_reconstruct_walk<8, dequant_sse2, itrans_4x4_sse2, add_residual_sse2<8>>;
  table->reconstruct_16x16 = &h264_reconstruct_walk<16, dequant_sse2, itrans_4x4_sse2, add_residual_sse2<16>>;
  table->code_4x4 = &code_4x4_sse2;
  table->intra16_quant = &intra16_quant_sse2;
  if (cpu_flags & platform_cpu_avx2) h264_transform_init_avx2(table);
}
#endif
