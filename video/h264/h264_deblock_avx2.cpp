// AVX2 bodies of the deblocking kernels: a whole edge per pass in sixteen 16-bit lanes. The
// entries of a batch that lie on one 16-line luma edge (two to four, each one or more segments
// further along it, as the drivers queue an edge whose bS-0 segments are left out) are
// filtered together, as are the entries of an 8-line chroma edge of both planes (Cb and Cr
// segments alternating, as the drivers queue them, two to four of each). The segments of one edge are disjoint,
// so the order between them does not matter. Every other entry goes, in its turn, to the SSE2
// body of its kind. This file is compiled with AVX2 enabled (cmake/modules.cmake gives every
// *_avx2.cpp that option); its bodies run only when the flag word holds AVX2.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstring>

#include "video/h264/h264_deblock_x86_internal.h"

namespace {

// Sixteen 16-bit lanes.
struct avx2 {
  using words = __m256i;
  static words zero() { return _mm256_setzero_si256(); }
  static words set1(int value) { return _mm256_set1_epi16(static_cast<int16_t>(value)); }
  static words add(words a, words b) { return _mm256_add_epi16(a, b); }
  static words sub(words a, words b) { return _mm256_sub_epi16(a, b); }
  static words min(words a, words b) { return _mm256_min_epi16(a, b); }
  static words max(words a, words b) { return _mm256_max_epi16(a, b); }
  static words less(words a, words b) { return _mm256_cmpgt_epi16(b, a); }
  static words bit_and(words a, words b) { return _mm256_and_si256(a, b); }
  static words bit_or(words a, words b) { return _mm256_or_si256(a, b); }
  static words and_not(words a, words b) { return _mm256_andnot_si256(a, b); }
  static words shift_left(words a, int bits) { return _mm256_slli_epi16(a, bits); }
  static words shift_right(words a, int bits) { return _mm256_srli_epi16(a, bits); }
  static words shift_right_signed(words a, int bits) { return _mm256_srai_epi16(a, bits); }
};

using lines16 = h264_deblock_lines<avx2>;

__m128i load128(const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
__m128i load64(const uint8_t* at) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)); }
uint32_t load32_value(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}
__m128i load32(const uint8_t* at) { return _mm_cvtsi32_si128(static_cast<int>(load32_value(at))); }
void store128(uint8_t* at, __m128i bytes) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), bytes); }
void store64(uint8_t* at, __m128i bytes) { _mm_storel_epi64(reinterpret_cast<__m128i*>(at), bytes); }
__m256i widen(__m128i bytes) { return _mm256_cvtepu8_epi16(bytes); }

// Two rows of 16 lanes as bytes: `a` in the low half, `b` in the high half.
__m256i pack_two(__m256i a, __m256i b) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), _MM_SHUFFLE(3, 1, 2, 0));
}

// Lane values from one byte per group: byte k of `bytes` fills lanes k * Width .. k * Width +
// Width - 1.
template <int Width>
__m256i spread_bytes(uint64_t bytes) {
  alignas(16) int8_t order[16];
  for (int k = 0; k < 16; ++k) order[k] = static_cast<int8_t>(k / Width);
  return widen(_mm_shuffle_epi8(_mm_cvtsi64_si128(static_cast<long long>(bytes)),
                                _mm_load_si128(reinterpret_cast<const __m128i*>(order))));
}

// ---- Luma ----

// The entries from entries[0] on that lie on its edge within 16 lines, each one or more
// segments further along than the one before (the queue leaves bS-0 segments out) and each
// filtered in place: bit m of `present` and bs[m] for the entry m segments along.
struct luma_edge {
  int entries;
  unsigned present;
  uint8_t bs[4];
};
constexpr unsigned kWholeEdge = 15;

luma_edge gather_luma_edge(const deblock_edge_entry* e, int available, ptrdiff_t along) {
  luma_edge edge{0, 0, {0, 0, 0, 0}};
  for (int segment = 0; edge.entries < available && segment < 4; ++segment) {
    const deblock_edge_entry& entry = e[edge.entries];
    if (entry.write != entry.read) break;
    if (entry.read != e[0].read + segment * along) continue;
    edge.present |= 1u << segment;
    edge.bs[segment] = entry.bs;
    ++edge.entries;
  }
  return edge;
}

// The 32-bit lanes (one per 4-sample segment) of the segments present.
__m128i segment_mask(unsigned present) {
  return _mm_cmpeq_epi32(_mm_and_si128(_mm_set1_epi32(static_cast<int>(present)), _mm_setr_epi32(1, 2, 4, 8)),
                         _mm_setr_epi32(1, 2, 4, 8));
}

// An edge with segments missing touches only the segments present, through masked loads
// (which do not fault on the lanes left out) and stores.
template <bool Strong>
void horizontal_edge(uint8_t* q0, ptrdiff_t stride, unsigned present, __m256i alpha, __m256i beta, __m256i clip0) {
  const __m128i mask = segment_mask(present);
  auto load = [&](const uint8_t* at) {
    return present == kWholeEdge ? load128(at) : _mm_maskload_epi32(reinterpret_cast<const int*>(at), mask);
  };
  auto store = [&](uint8_t* at, __m128i bytes) {
    if (present == kWholeEdge)
      store128(at, bytes);
    else
      _mm_maskstore_epi32(reinterpret_cast<int*>(at), mask, bytes);
  };
  lines16 s;
  __m256i* rows[8] = {&s.p3, &s.p2, &s.p1, &s.p0, &s.q0, &s.q1, &s.q2, &s.q3};
  // The normal filter reads p2 .. q2 only.
  constexpr int first = Strong ? 0 : 1, last = Strong ? 8 : 7;
  for (int k = first; k < last; ++k) *rows[k] = widen(load(q0 + (k - 4) * stride));
  h264_deblock_filter_luma<avx2, Strong>(s, alpha, beta, clip0);
  // Only the rows the filter may change are written: p2 .. q2 (strong) or p1 .. q1 (normal).
  for (int k = first + 1; k < last - 1; k += 2) {
    const __m256i bytes = pack_two(*rows[k], *rows[k + 1]);
    store(q0 + (k - 4) * stride, _mm256_castsi256_si128(bytes));
    store(q0 + (k - 3) * stride, _mm256_extracti128_si256(bytes, 1));
  }
}

// Sixteen rows of p3 .. q3 (8 bytes from q0 - 4) as eight columns of sixteen lanes; the rows
// of a segment not present are read from the first segment instead. Rows r and r + 8 share a
// register, one per 128-bit half, so one in-half 8x8 transpose does both halves.
__attribute__((always_inline)) inline void load_columns(const uint8_t* q0, ptrdiff_t stride, unsigned present,
                                                        lines16& s) {
  const uint8_t* segments[4];
  for (int m = 0; m < 4; ++m) segments[m] = (present >> m & 1) ? q0 + 4 * m * stride : q0;
  auto row = [&](int k) { return load64(segments[k / 4] + (k % 4) * stride - 4); };
  __m256i rows[8];
  for (int k = 0; k < 8; ++k) rows[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(row(k)), row(k + 8), 1);
  const __m256i a0 = _mm256_unpacklo_epi8(rows[0], rows[1]), a1 = _mm256_unpacklo_epi8(rows[2], rows[3]);
  const __m256i a2 = _mm256_unpacklo_epi8(rows[4], rows[5]), a3 = _mm256_unpacklo_epi8(rows[6], rows[7]);
  const __m256i b0 = _mm256_unpacklo_epi16(a0, a1), b1 = _mm256_unpackhi_epi16(a0, a1);
  const __m256i b2 = _mm256_unpacklo_epi16(a2, a3), b3 = _mm256_unpackhi_epi16(a2, a3);
  // Columns 2k and 2k + 1, each half holding eight rows; then each half one whole column.
  const __m256i c[4] = {_mm256_unpacklo_epi32(b0, b2), _mm256_unpackhi_epi32(b0, b2), _mm256_unpacklo_epi32(b1, b3),
                        _mm256_unpackhi_epi32(b1, b3)};
  __m256i* columns[8] = {&s.p3, &s.p2, &s.p1, &s.p0, &s.q0, &s.q1, &s.q2, &s.q3};
  for (int k = 0; k < 4; ++k) {
    const __m256i both = _mm256_permute4x64_epi64(c[k], _MM_SHUFFLE(3, 1, 2, 0));
    *columns[2 * k] = widen(_mm256_castsi256_si128(both));
    *columns[2 * k + 1] = widen(_mm256_extracti128_si256(both, 1));
  }
}

// Four columns a, b, c, d of sixteen lanes as sixteen rows of 4 bytes, row r in rows[r].
void four_bytes_per_row(__m256i a, __m256i b, __m256i c, __m256i d, uint32_t rows[16]) {
  // In each half (rows 0-7, rows 8-15): a then b, and c then d, eight bytes each.
  const __m256i ab = _mm256_packus_epi16(a, b), cd = _mm256_packus_epi16(c, d);
  const __m256i ac = _mm256_unpacklo_epi8(ab, cd), bd = _mm256_unpackhi_epi8(ab, cd);
  const __m256i first = _mm256_unpacklo_epi8(ac, bd), second = _mm256_unpackhi_epi8(ac, bd);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows), _mm256_permute2x128_si256(first, second, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows + 8), _mm256_permute2x128_si256(first, second, 0x31));
}

// Two columns a, b of sixteen lanes as sixteen rows of 2 bytes, row r in rows[r].
void two_bytes_per_row(__m256i a, __m256i b, uint16_t rows[16]) {
  const __m256i ab = _mm256_packus_epi16(a, b);
  const __m256i pairs = _mm256_unpacklo_epi8(ab, _mm256_srli_si256(ab, 8));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows), pairs);
}

template <bool Strong>
void vertical_edge(uint8_t* q0, ptrdiff_t stride, unsigned present, __m256i alpha, __m256i beta, __m256i clip0) {
  lines16 s;
  load_columns(q0, stride, present, s);
  h264_deblock_filter_luma<avx2, Strong>(s, alpha, beta, clip0);
  // Only the samples the filter may change are written: p2 .. q2 (strong) or p1 .. q1 (normal).
  uint32_t inner[16];
  if constexpr (Strong) {
    uint16_t outer[16];
    four_bytes_per_row(s.p2, s.p1, s.p0, s.q0, inner);
    two_bytes_per_row(s.q1, s.q2, outer);
    for (int m = 0; m < 4; ++m) {
      if (!(present >> m & 1)) continue;
      uint8_t* at = q0 + 4 * m * stride;
      for (int row = 0; row < 4; ++row, at += stride) {
        std::memcpy(at - 3, &inner[4 * m + row], 4);
        std::memcpy(at + 1, &outer[4 * m + row], 2);
      }
    }
  } else {
    four_bytes_per_row(s.p1, s.p0, s.q0, s.q1, inner);
    for (int m = 0; m < 4; ++m) {
      if (!(present >> m & 1)) continue;
      uint8_t* at = q0 + 4 * m * stride;
      for (int row = 0; row < 4; ++row, at += stride) std::memcpy(at - 2, &inner[4 * m + row], 4);
    }
  }
}

template <bool Vertical, bool Strong>
void luma_run(const deblock_edge_entry* entries, int count, ptrdiff_t stride, deblock_kind kind,
              h264_deblock_fn* lower) {
  const int index_a = h264_deblock_index_a(kind);
  const __m256i alpha = avx2::set1(h264_deblock_alpha[index_a]);
  const __m256i beta = avx2::set1(h264_deblock_beta[h264_deblock_index_b(kind)]);
  const ptrdiff_t along = Vertical ? 4 * stride : 4;
  int pending = 0;  // the first entry not yet filtered
  for (int i = 0; i < count;) {
    const deblock_edge_entry* e = entries + i;
    // A lone entry goes to the level below with the others.
    const luma_edge edge = gather_luma_edge(e, count - i, along);
    if (edge.entries < 2) {
      ++i;
      continue;
    }
    if (pending < i) lower(entries + pending, i - pending, stride, kind);
    uint64_t clips = 0;
    for (int k = 0; k < 4; ++k) clips |= uint64_t{h264_deblock_clip0[index_a * 5 + edge.bs[k]]} << (8 * k);
    const __m256i clip0 = spread_bytes<4>(clips);
    if constexpr (Vertical)
      vertical_edge<Strong>(e->read, stride, edge.present, alpha, beta, clip0);
    else
      horizontal_edge<Strong>(e->read, stride, edge.present, alpha, beta, clip0);
    i += edge.entries;
    pending = i;
  }
  if (pending < count) lower(entries + pending, count - pending, stride, kind);
}

void luma_normal_horizontal_avx2(const deblock_edge_entry* entries, int count, ptrdiff_t stride, deblock_kind kind) {
  luma_run<false, false>(entries, count, stride, kind, &h264_deblock_luma_normal_horizontal_sse2);
}
void luma_normal_vertical_avx2(const deblock_edge_entry* entries, int count, ptrdiff_t stride, deblock_kind kind) {
  luma_run<true, false>(entries, count, stride, kind, &h264_deblock_luma_normal_vertical_sse2);
}
void luma_strong_avx2(const deblock_edge_entry* entries, int count, ptrdiff_t stride, deblock_kind kind) {
  if (kind & h264_deblock_kind_vertical)
    luma_run<true, true>(entries, count, stride, kind, &h264_deblock_luma_strong_sse2);
  else
    luma_run<false, true>(entries, count, stride, kind, &h264_deblock_luma_strong_sse2);
}

// ---- Chroma ----

// The entries from entries[0] on that make up one 8-line edge of both planes in the drivers'
// order (Cb, Cr, Cb, Cr, ..., each pair one or more 2-line segments further along than the one
// before), each filtered in place, with the planes' edges apart: no sample within seven lines
// and seven samples across of the other's, so that no sample is shared and the order between
// the planes does not matter. Bit m of `present` and the bS of each plane for the pair m
// segments along.
struct chroma_edge {
  int entries;
  unsigned present;
  uint8_t cb_bs[4], cr_bs[4];
};

chroma_edge gather_chroma_edge(const deblock_edge_entry* e, int available, ptrdiff_t along, ptrdiff_t stride) {
  chroma_edge edge{0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}};
  if (available < 2) return edge;
  const ptrdiff_t apart = e[1].read - e[0].read;
  const ptrdiff_t reach = 7 * (stride < 0 ? -stride : stride) + 7;
  if (apart <= reach && apart >= -reach) return edge;
  for (int segment = 0; edge.entries + 2 <= available && segment < 4; ++segment) {
    const deblock_edge_entry* pair = e + edge.entries;
    if (pair[0].write != pair[0].read || pair[1].write != pair[1].read) break;
    if (pair[0].read != e[0].read + segment * along || pair[1].read != e[1].read + segment * along) continue;
    edge.present |= 1u << segment;
    edge.cb_bs[segment] = pair[0].bs;
    edge.cr_bs[segment] = pair[1].bs;
    edge.entries += 2;
  }
  return edge;
}

// One plane's row of the 8 samples along a horizontal edge; the samples of a segment not
// present are read from the first segment instead, and never written.
__m128i load_chroma_row(const uint8_t* at, unsigned present) {
  if (present == kWholeEdge) return load64(at);
  uint16_t pieces[4];
  for (int m = 0; m < 4; ++m) std::memcpy(&pieces[m], at + ((present >> m & 1) ? 2 * m : 0), 2);
  return load64(reinterpret_cast<const uint8_t*>(pieces));
}
void store_chroma_row(uint8_t* at, unsigned present, __m128i bytes) {
  if (present == kWholeEdge) return store64(at, bytes);
  uint16_t pieces[4];
  store64(reinterpret_cast<uint8_t*>(pieces), bytes);
  for (int m = 0; m < 4; ++m)
    if (present >> m & 1) std::memcpy(at + 2 * m, &pieces[m], 2);
}

// Lanes 0-7 hold the Cb lines, 8-15 the Cr lines.
template <bool Strong>
void chroma_horizontal_edge(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, unsigned present, __m256i alpha,
                            __m256i beta, __m256i clip) {
  auto row = [&](int k) {
    return widen(
        _mm_unpacklo_epi64(load_chroma_row(cb + k * stride, present), load_chroma_row(cr + k * stride, present)));
  };
  const __m256i p1 = row(-2), q1 = row(1);
  __m256i p0 = row(-1), q0 = row(0);
  h264_deblock_filter_chroma<avx2, Strong>(p1, p0, q0, q1, alpha, beta, clip);
  // Each half: p0 then q0 of one plane.
  const __m256i bytes = _mm256_packus_epi16(p0, q0);
  const __m128i cb_bytes = _mm256_castsi256_si128(bytes), cr_bytes = _mm256_extracti128_si256(bytes, 1);
  store_chroma_row(cb - stride, present, cb_bytes);
  store_chroma_row(cb, present, _mm_srli_si128(cb_bytes, 8));
  store_chroma_row(cr - stride, present, cr_bytes);
  store_chroma_row(cr, present, _mm_srli_si128(cr_bytes, 8));
}

// Eight rows of p1 p0 q0 q1 (4 bytes from q0 - 2) as the four columns of eight lanes, 8 bytes
// each: p1 and p0 in `first`, q0 and q1 in `second`. The rows of a segment not present are
// read from the first segment instead.
__attribute__((always_inline)) inline void chroma_columns(const uint8_t* q0, ptrdiff_t stride, unsigned present,
                                                          __m128i& first, __m128i& second) {
  const uint8_t* segments[4];
  for (int m = 0; m < 4; ++m) segments[m] = ((present >> m & 1) ? q0 + 2 * m * stride : q0) - 2;
  auto two_rows = [&](int m) { return _mm_unpacklo_epi32(load32(segments[m]), load32(segments[m] + stride)); };
  // Byte k of each row together: p1 of four rows, p0 of those rows, q0 ..., q1 ...
  const __m128i order = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m128i top = _mm_shuffle_epi8(_mm_unpacklo_epi64(two_rows(0), two_rows(1)), order);
  const __m128i bottom = _mm_shuffle_epi8(_mm_unpacklo_epi64(two_rows(2), two_rows(3)), order);
  first = _mm_unpacklo_epi32(top, bottom);
  second = _mm_unpackhi_epi32(top, bottom);
}

template <bool Strong>
void chroma_vertical_edge(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, unsigned present, __m256i alpha,
                          __m256i beta, __m256i clip) {
  __m128i cb_first, cb_second, cr_first, cr_second;
  chroma_columns(cb, stride, present, cb_first, cb_second);
  chroma_columns(cr, stride, present, cr_first, cr_second);
  const __m256i p1 = widen(_mm_unpacklo_epi64(cb_first, cr_first));
  const __m256i q1 = widen(_mm_unpackhi_epi64(cb_second, cr_second));
  __m256i p0 = widen(_mm_unpackhi_epi64(cb_first, cr_first));
  __m256i q0 = widen(_mm_unpacklo_epi64(cb_second, cr_second));
  h264_deblock_filter_chroma<avx2, Strong>(p1, p0, q0, q1, alpha, beta, clip);
  uint16_t pairs[16];  // p0 q0 of Cb rows 0-7, then of Cr rows 0-7
  two_bytes_per_row(p0, q0, pairs);
  for (int m = 0; m < 4; ++m) {
    if (!(present >> m & 1)) continue;
    for (int row = 2 * m; row < 2 * m + 2; ++row) {
      std::memcpy(cb + row * stride - 1, &pairs[row], 2);
      std::memcpy(cr + row * stride - 1, &pairs[8 + row], 2);
    }
  }
}

template <bool Strong, h264_deblock_kernel_slot Slot>
void chroma_run(const deblock_edge_entry* entries, int count, ptrdiff_t stride, deblock_kind kind,
                h264_deblock_fn* lower) {
  const bool vertical = Strong ? (kind & h264_deblock_kind_vertical) != 0 : Slot == h264_deblock_normal_vertical;
  const int index_a = h264_deblock_index_a(kind);
  const __m256i alpha = avx2::set1(h264_deblock_alpha[index_a]);
  const __m256i beta = avx2::set1(h264_deblock_beta[h264_deblock_index_b(kind)]);
  const ptrdiff_t along = vertical ? 2 * stride : 2;
  int pending = 0;  // the first entry not yet filtered
  for (int i = 0; i < count;) {
    const deblock_edge_entry* e = entries + i;
    // A lone segment pair goes to the level below with the others.
    const chroma_edge edge = gather_chroma_edge(e, count - i, along, stride);
    if (edge.entries < 4) {
      ++i;
      continue;
    }
    if (pending < i) lower(entries + pending, i - pending, stride, kind);
    // Lanes two per segment: the Cb segments, then the Cr segments.
    uint64_t clips = 0;
    for (int m = 0; m < 4; ++m)
      clips |= uint64_t{h264_deblock_clip0[index_a * 5 + edge.cb_bs[m]] + 1u} << (8 * m) |
               uint64_t{h264_deblock_clip0[index_a * 5 + edge.cr_bs[m]] + 1u} << (8 * (4 + m));
    const __m256i clip = spread_bytes<2>(clips);
    if (vertical)
      chroma_vertical_edge<Strong>(e[0].read, e[1].read, stride, edge.present, alpha, beta, clip);
    else
      chroma_horizontal_edge<Strong>(e[0].read, e[1].read, stride, edge.present, alpha, beta, clip);
    i += edge.entries;
    pending = i;
  }
  if (pending < count) lower(entries + pending, count - pending, stride, kind);
}

void chroma_normal_horizontal_avx2(const deblock_edge_entry* entries, int count, ptrdiff_t stride,
                                   deblock_kind kind) {
  chroma_run<false, h264_deblock_normal_horizontal>(entries, count, stride, kind,
                                                    &h264_deblock_chroma_normal_horizontal_sse2);
}
void chroma_normal_vertical_avx2(const deblock_edge_entry* entries, int count, ptrdiff_t stride, deblock_kind kind) {
  chroma_run<false, h264_deblock_normal_vertical>(entries, count, stride, kind,
                                                  &h264_deblock_chroma_normal_vertical_sse2);
}
void chroma_strong_avx2(const deblock_edge_entry* entries, int count, ptrdiff_t stride, deblock_kind kind) {
  chroma_run<true, h264_deblock_strong>(entries, count, stride, kind, &h264_deblock_chroma_strong_sse2);
}

// ---- Whole edges ----

constexpr uint32_t kStrongWord = 0x04040404u;

// Bit m set where segment m's bS is above 0.
unsigned segments_present(uint32_t bs_word) {
  const __m128i bytes = _mm_cmpeq_epi8(_mm_cvtsi32_si128(static_cast<int>(bs_word)), _mm_setzero_si128());
  return ~static_cast<unsigned>(_mm_movemask_epi8(bytes)) & kWholeEdge;
}

// clip0 of each segment's bS (Table 8-17's row for indexA), a byte per segment: the row's
// five bytes looked up by the four bS bytes in one shuffle.
uint32_t segment_clips(uint32_t bs_word, int index_a) {
  const uint8_t* row = h264_deblock_clip0 + index_a * 5;
  const __m128i clips = _mm_insert_epi16(_mm_cvtsi32_si128(static_cast<int>(load32_value(row))), row[4], 2);
  return static_cast<uint32_t>(
      _mm_cvtsi128_si32(_mm_shuffle_epi8(clips, _mm_cvtsi32_si128(static_cast<int>(bs_word)))));
}

template <h264_edge Edge>
void luma_edge_avx2(uint8_t* q0, ptrdiff_t stride, uint32_t bs_word, int index_a, int index_b) {
  constexpr bool vertical = Edge == h264_edge::vertical;
  const __m256i alpha = avx2::set1(h264_deblock_alpha[index_a]);
  const __m256i beta = avx2::set1(h264_deblock_beta[index_b]);
  if (bs_word == kStrongWord) {
    if constexpr (vertical)
      vertical_edge<true>(q0, stride, kWholeEdge, alpha, beta, avx2::zero());
    else
      horizontal_edge<true>(q0, stride, kWholeEdge, alpha, beta, avx2::zero());
    return;
  }
  const __m256i clip0 = spread_bytes<4>(segment_clips(bs_word, index_a));
  const unsigned present = segments_present(bs_word);
  if constexpr (vertical)
    vertical_edge<false>(q0, stride, present, alpha, beta, clip0);
  else
    horizontal_edge<false>(q0, stride, present, alpha, beta, clip0);
}

template <h264_edge Edge>
void chroma_edge_avx2(uint8_t* cb_q0, uint8_t* cr_q0, ptrdiff_t stride, uint32_t bs_word, int index_a, int index_b) {
  constexpr bool vertical = Edge == h264_edge::vertical;
  const __m256i alpha = avx2::set1(h264_deblock_alpha[index_a]);
  const __m256i beta = avx2::set1(h264_deblock_beta[index_b]);
  const unsigned present = segments_present(bs_word);
  if (bs_word == kStrongWord) {
    if constexpr (vertical)
      chroma_vertical_edge<true>(cb_q0, cr_q0, stride, kWholeEdge, alpha, beta, avx2::zero());
    else
      chroma_horizontal_edge<true>(cb_q0, cr_q0, stride, kWholeEdge, alpha, beta, avx2::zero());
    return;
  }
  // Two lanes per segment, the Cb segments then the Cr ones, each clip0 + 1.
  const uint64_t clips = segment_clips(bs_word, index_a) + uint64_t{0x01010101};
  const __m256i clip = spread_bytes<2>(clips | clips << 32);
  if constexpr (vertical)
    chroma_vertical_edge<false>(cb_q0, cr_q0, stride, present, alpha, beta, clip);
  else
    chroma_horizontal_edge<false>(cb_q0, cr_q0, stride, present, alpha, beta, clip);
}

}  // namespace

void h264_deblock_edge_init_avx2(h264_deblock_edge_table* table) {
  table->luma[int(h264_edge::vertical)] = &luma_edge_avx2<h264_edge::vertical>;
  table->luma[int(h264_edge::horizontal)] = &luma_edge_avx2<h264_edge::horizontal>;
  table->chroma[int(h264_edge::vertical)] = &chroma_edge_avx2<h264_edge::vertical>;
  table->chroma[int(h264_edge::horizontal)] = &chroma_edge_avx2<h264_edge::horizontal>;
}

void h264_deblock_init_avx2(h264_deblock_table* table) {
  table->luma[h264_deblock_normal_horizontal] = &luma_normal_horizontal_avx2;
  table->luma[h264_deblock_normal_vertical] = &luma_normal_vertical_avx2;
  table->luma[h264_deblock_strong] = &luma_strong_avx2;
  table->chroma[h264_deblock_normal_horizontal] = &chroma_normal_horizontal_avx2;
  table->chroma[h264_deblock_normal_vertical] = &chroma_normal_vertical_avx2;
  table->chroma[h264_deblock_strong] = &chroma_strong_avx2;
}
#endif
