// video/codec/h263_motion.cpp: motion search and cost kernels (see h263_motion.h).
#include "video/codec/h263_motion.h"

#include <algorithm>
#include <cstdlib>

#include "platform/cpu.h"
#include "video/codec/h263_core.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// --- Plain kernels ---

uint32_t sad16_ref(const uint8_t* src, ptrdiff_t ss, const uint8_t* ref, ptrdiff_t rs) {
  // The largest possible sum is 256 x 255 = 65280, which fits 16 bits; the packed pairs below rely
  // on that.
  uint32_t sum = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) sum += static_cast<uint32_t>(std::abs(src[y * ss + x] - ref[y * rs + x]));
  return sum;
}

// SAD against the rounded average of `ref` and `ref + step`.
uint32_t sad16_avg_ref(const uint8_t* src, ptrdiff_t ss, const uint8_t* ref, ptrdiff_t rs, ptrdiff_t step) {
  uint32_t sum = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      // A step of 1 averages horizontal neighbours and a step of `rs` vertical ones, so the kernel
      // reads one column or row beyond the 16x16 square.
      const int a = (ref[y * rs + x] + ref[y * rs + x + step] + 1) >> 1;
      sum += static_cast<uint32_t>(std::abs(src[y * ss + x] - a));
    }
  return sum;
}

// Both predictions are packed at stride 16; only the source has a stride of its own.
uint32_t bidir_sad_ref(const uint8_t* src, ptrdiff_t ss, const uint8_t* a, const uint8_t* b) {
  uint32_t sum = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      sum += static_cast<uint32_t>(std::abs(src[y * ss + x] - ((a[16 * y + x] + b[16 * y + x] + 1) >> 1)));
  return sum;
}

// Puts the first cost in the high half and the second in the low half. The cap keeps one cost from
// spilling into the other.
uint32_t pair_of(uint32_t first, uint32_t second) {
  return (std::min<uint32_t>(first, 65535) << 16) | std::min<uint32_t>(second, 65535);
}

// The high half is the position half a sample left of `ref`, the low half the one to its right.
// Columns -1 to 16 are read.
uint32_t hpel_h_pair_ref(const uint8_t* src, ptrdiff_t ss, const uint8_t* ref, ptrdiff_t rs) {
  return pair_of(sad16_avg_ref(src, ss, ref - 1, rs, 1), sad16_avg_ref(src, ss, ref, rs, 1));
}

// The high half is the position half a sample above `ref`, the low half the one below. Rows -1 to
// 16 are read.
uint32_t hpel_v_pair_ref(const uint8_t* src, ptrdiff_t ss, const uint8_t* ref, ptrdiff_t rs) {
  return pair_of(sad16_avg_ref(src, ss, ref - rs, rs, rs), sad16_avg_ref(src, ss, ref, rs, rs));
}

// `ref` is the top left of the four samples averaged, so the caller shifts it by a column or row
// to reach the other corners. The square read is 17x17.
uint32_t hpel_diagonal_ref(const uint8_t* src, ptrdiff_t ss, const uint8_t* ref, ptrdiff_t rs) {
  uint32_t sum = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const uint8_t* p = ref + y * rs + x;
      const int h0 = (p[0] + p[1] + 1) >> 1;
      const int h1 = (p[rs] + p[rs + 1] + 1) >> 1;
      // Taking 1 off the second row's average offsets the upward rounding that would otherwise add
      // up over two stages. For 1, 2 above 1, 1 the averages are 2 and 1, giving (2 + 0 + 1) >> 1
      // = 1, where plain averaging would give 2.
      const int v = (h0 + std::max(h1 - 1, 0) + 1) >> 1;
      sum += static_cast<uint32_t>(std::abs(src[y * ss + x] - v));
    }
  return sum;
}

// The cost is the total distance of the samples from their rounded mean, so a flat macroblock
// costs 0 and a detailed one costs more.
uint32_t intra_cost_ref(const uint8_t* src, ptrdiff_t ss) {
  uint32_t total = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) total += src[y * ss + x];
  // There are 256 samples, so adding 128 and shifting by 8 divides with rounding.
  const int mean = static_cast<int>((total + 128) >> 8);
  uint32_t sum = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) sum += static_cast<uint32_t>(std::abs(src[y * ss + x] - mean));
  return sum;
}

#if defined(__SSE2__)
// --- SSE2 kernels: byte SADs and the rounded byte average give the plain values exactly ---

__m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// _mm_sad_epu8 leaves one sum in each 64-bit half. Over 16 rows a half reaches at most 16 x 8 x
// 255 = 32640, so its low 32 bits hold all of it.
uint32_t total(__m128i sums) {
  return static_cast<uint32_t>(_mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
}

// Loads are unaligned because the reference may start at any column.
uint32_t sad16_sse2(const uint8_t* src, ptrdiff_t ss, const uint8_t* ref, ptrdiff_t rs) {
  __m128i sums = _mm_setzero_si128();
  for (int y = 0; y < 16; ++y) sums = _mm_add_epi64(sums, _mm_sad_epu8(load(src + y * ss), load(ref + y * rs)));
  return total(sums);
}

uint32_t sad16_avg_sse2(const uint8_t* src, ptrdiff_t ss, const uint8_t* ref, ptrdiff_t rs, ptrdiff_t step) {
  __m128i sums = _mm_setzero_si128();
  for (int y = 0; y < 16; ++y) {
    // _mm_avg_epu8 computes (a + b + 1) >> 1 per byte, the same rounding as the plain kernel.
    const __m128i a = _mm_avg_epu8(load(ref + y * rs), load(ref + y * rs + step));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(load(src + y * ss), a));
  }
  return total(sums);
}

uint32_t bidir_sad_sse2(const uint8_t* src, ptrdiff_t ss, const uint8_t* a, const uint8_t* b) {
  __m128i sums = _mm_setzero_si128();
  for (int y = 0; y < 16; ++y)
    sums = _mm_add_epi64(sums, _mm_sad_epu8(load(src + y * ss), _mm_avg_epu8(load(a + 16 * y), load(b + 16 * y))));
  return total(sums);
}

uint32_t hpel_h_pair_sse2(const uint8_t* src, ptrdiff_t ss, const uint8_t* ref, ptrdiff_t rs) {
  return pair_of(sad16_avg_sse2(src, ss, ref - 1, rs, 1), sad16_avg_sse2(src, ss, ref, rs, 1));
}

uint32_t hpel_v_pair_sse2(const uint8_t* src, ptrdiff_t ss, const uint8_t* ref, ptrdiff_t rs) {
  return pair_of(sad16_avg_sse2(src, ss, ref - rs, rs, rs), sad16_avg_sse2(src, ss, ref, rs, rs));
}

uint32_t hpel_diagonal_sse2(const uint8_t* src, ptrdiff_t ss, const uint8_t* ref, ptrdiff_t rs) {
  __m128i sums = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  for (int y = 0; y < 16; ++y) {
    const uint8_t* p = ref + y * rs;
    const __m128i h0 = _mm_avg_epu8(load(p), load(p + 1));
    const __m128i h1 = _mm_avg_epu8(load(p + rs), load(p + rs + 1));
    // The saturating subtraction keeps 0 at 0, matching std::max(h1 - 1, 0) in the plain kernel; a
    // wrapping one would turn 0 into 255.
    const __m128i v = _mm_avg_epu8(h0, _mm_subs_epu8(h1, one));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(load(src + y * ss), v));
  }
  return total(sums);
}

uint32_t intra_cost_sse2(const uint8_t* src, ptrdiff_t ss) {
  __m128i sums = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  // A SAD against zero is simply the sum of the bytes.
  for (int y = 0; y < 16; ++y) sums = _mm_add_epi64(sums, _mm_sad_epu8(load(src + y * ss), zero));
  const int mean = static_cast<int>((total(sums) + 128) >> 8);
  // A mean above 127 turns negative as a char, but its bits are unchanged and the SAD reads them
  // as unsigned.
  const __m128i m = _mm_set1_epi8(static_cast<char>(mean));
  sums = _mm_setzero_si128();
  for (int y = 0; y < 16; ++y) sums = _mm_add_epi64(sums, _mm_sad_epu8(load(src + y * ss), m));
  return total(sums);
}
#endif

// Rounds halves away from zero, so 3 half-pels become 2 and -3 become -2.
int to_integer(int half_pels) { return half_pels >= 0 ? (half_pels + 1) / 2 : (half_pels - 1) / 2; }
// The cast to int8_t restores the sign: a high byte of 0xfe is -2 half-pels.
int mv_x(uint16_t packed) { return static_cast<int8_t>(packed >> 8); }
int mv_y(uint16_t packed) { return static_cast<int8_t>(packed & 0xff); }

}  // namespace

// The plain kernels go in first so that every pointer is set in any build and on any CPU. The SSE2
// set then replaces all six; its results are equal, so the choice does not alter the vectors
// found.
void h263_sad_kernels_init(h263_sad_kernels* k, uint32_t cpu_flags) {
  k->sad16 = sad16_ref;
  k->hpel_h_pair = hpel_h_pair_ref;
  k->hpel_v_pair = hpel_v_pair_ref;
  k->hpel_diagonal = hpel_diagonal_ref;
  k->intra_cost = intra_cost_ref;
  k->bidir_sad = bidir_sad_ref;
#if defined(__SSE2__)
  if (cpu_flags & platform_cpu_sse2) {
    k->sad16 = sad16_sse2;
    k->hpel_h_pair = hpel_h_pair_sse2;
    k->hpel_v_pair = hpel_v_pair_sse2;
    k->hpel_diagonal = hpel_diagonal_sse2;
    k->intra_cost = intra_cost_sse2;
    k->bidir_sad = bidir_sad_sse2;
  }
#else
  (void)cpu_flags;
#endif
}

// Searches whole samples first: the zero vector, up to three neighbour vectors, then a moving
// window. An intra test and a half-pel refinement follow if the flags ask for them. Limits are in
// half-pels and `ref` points at the macroblock's own position. Returns a packed vector, or
// h263_match_intra, which is a marker and must not be unpacked.
uint16_t h263_block_match(const h263_sad_kernels* k, const uint8_t* src, ptrdiff_t ss, const uint8_t* ref,
                          ptrdiff_t rs, int x_min, int x_max, int y_min, int y_max, int* cost, int* zero_cost,
                          uint16_t left, uint16_t above, uint16_t above_right, uint32_t flags) {
  // Converts the limits to whole samples, leaving room for a half-pel step below the upper one:
  // -30..30 becomes -15..14, and 14 plus a half is 29 half-pels.
  const int xmin = (x_min + 1) >> 1, xmax = (x_max - 1) >> 1;
  const int ymin = (y_min + 1) >> 1, ymax = (y_max - 1) >> 1;
  auto sad_at = [&](int x, int y) { return static_cast<int>(k->sad16(src, ss, ref + y * rs + x, rs)); };
  const int s0 = sad_at(0, 0);
  // The zero vector starts with a bonus of 50, so a neighbour's vector must beat its SAD by more
  // than that.
  int best = s0 - 50, x = 0, y = 0;
  *zero_cost = static_cast<int16_t>(s0 - 50);

  // Predictors: a candidate whose integer position repeats an earlier one is passed over.
  constexpr uint16_t integer_part = 0xfefe;
  // The mask drops the half-pel bit of both components, so 0x0400 and 0x0500 count as repeats. A
  // repeat becomes 0, which the loop skips because the zero vector has already been measured.
  const uint16_t c_above = (above & integer_part) == (left & integer_part) ? 0 : above;
  const uint16_t c_right =
      ((above_right & integer_part) == (above & integer_part) || (above_right & integer_part) == (left & integer_part))
          ? 0
          : above_right;
  for (const uint16_t c : {left, c_above, c_right}) {
    // A cost below 350 is taken as good enough, and it also keeps the window search from starting.
    if (best < 350) break;
    if (c == 0) continue;
    // A neighbour may have had wider limits than this macroblock, so its vector is brought inside
    // them before any sample is read.
    const int cx = std::clamp(to_integer(mv_x(c)), xmin, xmax);
    const int cy = std::clamp(to_integer(mv_y(c)), ymin, ymax);
    const int s = sad_at(cx, cy);
    if (s < best) {
      best = s;
      x = cx;
      y = cy;
    }
  }

  // The moving window: t columns by 4 rows around the best so far, kept inside the limits.
  const int t = x != 0 ? 5 : 3;
  // The window covers rows cy - 2 to cy + 1. Starting one row lower for a downward vector gives y
  // - 1 to y + 2, so the longer side points along the motion.
  int cx = x, cy = y > 0 ? y + 1 : y;
  while (best >= 350) {
    // With limits -15..14, three columns and cx = 0, the window covers columns -1 to 1. The upper
    // bound holds it two columns short of xmax.
    const int col0 = std::min(std::max(cx - t / 2, xmin), xmax - t - 1);
    const int row0 = std::min(std::max(cy - 2, ymin), ymax - 5);
    // In a narrow range the upper bound can push the start below the lower limit. Trimming again
    // keeps every read inside, and an empty window ends the search.
    const int first_col = std::max(col0, xmin), last_col = std::min(col0 + t - 1, xmax);
    const int first_row = std::max(row0, ymin), last_row = std::min(row0 + 3, ymax);
    if (first_col > last_col || first_row > last_row) break;
    int found = 0x7fffffff, fx = 0, fy = 0;
    for (int c = first_col; c <= last_col; ++c)
      for (int r = first_row; r <= last_row; ++r) {
        const int s = sad_at(c, r);
        // The strict comparison keeps the first of equal positions: the leftmost column, then the
        // top row.
        if (s < found) {
          found = s;
          fx = c;
          fy = r;
        }
      }
    // A move must gain more than 10. From 1000, a SAD of 990 is refused; 985 is taken, but its
    // gain of 15 ends the search just below. Going on needs a gain above 50, so the loop cannot
    // run for ever.
    if (!(found < best - 10)) break;
    const int gain = best - found;
    best = found;
    x = fx;
    y = fy;
    if (gain <= 50) break;
    bool moved = false;
    // A best position on the window's edge suggests a better one beyond it, so the window steps
    // over by its own size. In a corner the row tests come last and reset cx, so the vertical step
    // wins. A best position inside the window ends the search.
    if (fx == first_col) {
      cy = fy;
      cx -= t;
      moved = true;
    }
    if (fx == last_col) {
      cx += t;
      cy = fy;
      moved = true;
    }
    if (fy == first_row) {
      cy -= 4;
      cx = fx;
      moved = true;
    } else if (fy == last_row) {
      cy += 4;
      cx = fx;
      moved = true;
    }
    if (!moved) break;
  }

  // The zero vector wins unless another position is more than 100 below its SAD.
  if (s0 - 100 < best) {
    // The bonus stays in the cost from here on, so later comparisons favour the zero vector too.
    // With a SAD of 900, a rival at 820 loses to 800.
    best = s0 - 100;
    x = y = 0;
  }
  if ((flags & h263_search_intra_test) && best > 500) {
    const int intra = static_cast<int>(k->intra_cost(src, ss));
    // Intra has to be more than 500 cheaper. With a match cost of 3000, an intra cost of 2400 wins
    // and is reported as 2900, which puts the penalty into the cost the caller sees.
    if (intra < best - 500) {
      *cost = intra + 500;
      return h263_match_intra;
    }
  }

  int u = 2 * x, w = 2 * y;
  // A still macroblock that already matches well skips the refinement.
  if ((flags & h263_search_half_pel) && !(x == 0 && y == 0 && best < 300)) {
    const uint8_t* at = ref + y * rs + x;
    // Both sides are measured in one call even if a limit rules one out, so the reference needs
    // readable samples one column and one row around the match.
    const uint32_t h = k->hpel_h_pair(src, ss, at, rs);
    const uint32_t v = k->hpel_v_pair(src, ss, at, rs);
    // The upper limit itself is not allowed: with x_max = 1 and u = 0, the step to 1 is refused.
    const bool left_ok = u - 1 >= x_min, right_ok = u + 1 <= x_max - 1;
    const bool up_ok = w - 1 >= y_min, down_ok = w + 1 <= y_max - 1;
    // A side outside the limits gets 65535, more than any real SAD, so it loses to an allowed one.
    const int sl = left_ok ? static_cast<int>(h >> 16) : 65535, sr = right_ok ? static_cast<int>(h & 0xffff) : 65535;
    const int su = up_ok ? static_cast<int>(v >> 16) : 65535, sd = down_ok ? static_cast<int>(v & 0xffff) : 65535;
    // Picks the better side, left on a tie, or 0 when neither is allowed.
    const int kx = !left_ok && !right_ok ? 0 : (sl <= sr ? -1 : 1);
    const int ly = !up_ok && !down_ok ? 0 : (su <= sd ? -1 : 1);
    const int h_best = std::min(sl, sr), v_best = std::min(su, sd);
    const int integer_best = best;
    int rx = u, ry = w;
    if (kx != 0 && h_best < best) {
      best = h_best;
      rx = u + kx;
    }
    // A better vertical step replaces the horizontal one instead of joining it, so u is restored.
    if (ly != 0 && v_best < best) {
      best = v_best;
      rx = u;
      ry = w + ly;
    }
    // Only the diagonal between the better horizontal and vertical sides is tried, and only when
    // one of them came within 100 of the whole-sample cost.
    if (kx != 0 && ly != 0 && std::min(h_best, v_best) < integer_best + 100) {
      // Moves to the top left of the four samples to average; for right and up that is one row
      // above `at`.
      const uint8_t* corner = at + (kx < 0 ? -1 : 0) + (ly < 0 ? -rs : 0);
      const int d = static_cast<int>(k->hpel_diagonal(src, ss, corner, rs));
      if (d < best) {
        rx = u + kx;
        ry = w + ly;
      }
    }
    u = rx;
    w = ry;
  }
  *cost = std::max(best, 0);
  return static_cast<uint16_t>((static_cast<uint8_t>(u) << 8) | static_cast<uint8_t>(w));
}

// With the border flag, vectors may reach into the reference's border; without it they stay inside
// the picture. The results are half-pel limits for h263_block_match.
h263_search_limits h263_search_limits_of(const h263_search_picture* p, int column, int row, int range,
                                         uint32_t flags) {
  const bool border = flags & h263_search_border;
  const int aligned_width = 16 * p->mb_columns, aligned_height = 16 * p->mb_rows;
  const int width = std::min(p->width, aligned_width), height = std::min(p->height, aligned_height);
  const int x = 16 * column, y = 16 * row;
  // How far the macroblock's samples inside the picture may reach right and down: the limits
  // are 2 reach + 1, whose odd half-pel the search never takes, so no sample inside reads past
  // the picture's last column or row (the bottom row's 1 of the aligned picture).
  const int reach_x = width - std::min(x + 16, width), reach_y = height - std::min(y + 16, height);
  h263_search_limits l{};
  // In column 0 with a range of 30, the border form allows -30 and the other form 0. From column 1
  // on both give -30.
  l.x_min = border ? -std::min(2 * (x + 16), range) : -std::min(2 * x, range);
  // The right border is the reference's only where the picture ends on a macroblock.
  l.x_max = border && width == aligned_width ? std::min(2 * (aligned_width - x) + 1, range)
                                             : std::min(2 * reach_x + 1, range);
  // The 16 rows above are 32 half-pels: an earlier macroblock row, or the border in row 0.
  l.y_min = row == 0 && !border ? 0 : -32;
  l.y_max = std::min(2 * reach_y + 1, 32);
  return l;
}

// Makes no search: every macroblock is reported as intra (mode 1) with its intra cost in both cost
// places and a zero vector.
void h263_me_intra_pass(const h263_sad_kernels* k, const h263_search_picture* p, h263_mb_decision_fn decide,
                        void* user) {
  for (int row = 0; row < p->mb_rows; ++row)
    for (int column = 0; column < p->mb_columns; ++column) {
      const int cost = static_cast<int>(
          k->intra_cost(p->source + 16 * row * p->source_stride + 16 * column, p->source_stride));
      // The grid has a border row above and a border column to the left, so macroblock (0, 0) is
      // at grid_stride + 1.
      decide(user, (row + 1) * p->grid_stride + column + 1, 1, cost, cost, 0);
    }
}

// Walks a strip of columns from top to bottom, feeding each vector found to its neighbours as a
// starting point. `count` must not exceed 11, the size of the row buffer.
void h263_me_strip(const h263_sad_kernels* k, const h263_search_picture* p, h263_mb_decision_fn decide, void* user,
                   int first, int count, uint32_t flags) {
  constexpr int range = 30;
  uint16_t above[11] = {};
  uint16_t left = 0;
  for (int row = 0; row < p->mb_rows; ++row) {
    for (int i = 0; i < count; ++i) {
      const int column = first + i;
      const int x = 16 * column, y = 16 * row;
      const auto [x_min, x_max, y_min, y_max] = h263_search_limits_of(p, column, row, range, flags);
      // The entry to the right has not been overwritten in this row yet, so it still belongs to
      // the row above. Row 0 and the strip's last column pass 0, which the search skips.
      const uint16_t above_right = i + 1 < count && row > 0 ? above[i + 1] : 0;
      int cost = 0, zero_cost = 0;
      const uint16_t found = h263_block_match(
          k, p->source + y * p->source_stride + x, p->source_stride, p->reference + y * p->reference_stride + x,
          p->reference_stride, x_min, x_max, y_min, y_max, &cost, &zero_cost, left, row > 0 ? above[i] : 0,
          above_right, flags);
      const int index = (row + 1) * p->grid_stride + column + 1;
      // An intra macroblock leaves a zero vector, so it offers its neighbours no candidate.
      const uint16_t vector = found == h263_match_intra ? 0 : found;
      decide(user, index, found == h263_match_intra ? 1 : 2, cost, zero_cost, vector);
      above[i] = vector;
      left = vector;
    }
  }
}

namespace {

// The 16x16 half-pel prediction of a packed vector from the reference at the macroblock's own
// position (rounding type 0, as the search's own half-pel costs).
void hpel_prediction(const uint8_t* ref, ptrdiff_t rs, uint16_t vector, uint8_t* out) {
  // The shift below rounds down and the low bit is the remaining half: -3 half-pels become column
  // -2 plus a half. The last argument is 1 for a horizontal half, 2 for a vertical one and 3 for
  // both.
  const int hx = static_cast<int8_t>(vector >> 8), hy = static_cast<int8_t>(vector & 0xff);
  h263_mc_ref<16, 16>(ref + (hy >> 1) * rs + (hx >> 1), rs, out, 16, 0, (hx & 1) + 2 * (hy & 1));
}

// The per-reference state of a strip walk: the predictors carried over from the row above and
// from the left.
struct strip_predictors {
  uint16_t above[11] = {};
  uint16_t left = 0;
};

}  // namespace

// Searches both references for each macroblock, then chooses between the better single match and
// the average of the two. The backward picture must share the forward one's layout, since one
// stride and one set of limits serve both.
void h263_me_bidir_pass(const h263_sad_kernels* k, const h263_search_picture* p, const uint8_t* backward,
                        h263_bidir_decision_fn decide, void* user, uint32_t flags) {
  constexpr int strip = 11, range = 30, pair_gain = 50;
  const uint8_t* references[2] = {p->reference, backward};
  for (int first = 0; first < p->mb_columns; first += strip) {
    const int count = std::min(strip, p->mb_columns - first);
    // Each reference keeps its own predictors, because motion towards one says little about the
    // other. They start at zero in every strip.
    strip_predictors predictors[2];
    for (int row = 0; row < p->mb_rows; ++row)
      for (int i = 0; i < count; ++i) {
        const int column = first + i;
        const int x = 16 * column, y = 16 * row;
        const auto [x_min, x_max, y_min, y_max] = h263_search_limits_of(p, column, row, range, flags);
        const uint8_t* src = p->source + y * p->source_stride + x;
        uint16_t vectors[2];
        int costs[2];
        bool intra[2];
        for (int r = 0; r < 2; ++r) {
          strip_predictors& s = predictors[r];
          int zero_cost = 0;
          const uint16_t found = h263_block_match(
              k, src, p->source_stride, references[r] + y * p->reference_stride + x, p->reference_stride, x_min,
              x_max, y_min, y_max, &costs[r], &zero_cost, s.left, row > 0 ? s.above[i] : 0,
              i + 1 < count && row > 0 ? s.above[i + 1] : 0, flags);
          intra[r] = found == h263_match_intra;
          vectors[r] = intra[r] ? 0 : found;
          s.above[i] = s.left = vectors[r];
        }
        const int index = (row + 1) * p->grid_stride + column + 1;
        // With no usable match in either reference the macroblock is intra, reported with the
        // lower of the two costs.
        if (intra[0] && intra[1]) {
          decide(user, index, 1, std::min(costs[0], costs[1]), 0, 0);
          continue;
        }
        // An intra answer's cost is the intra cost, not a match: only the other reference counts.
        const int forward_cost = intra[0] ? INT32_MAX : costs[0];
        const int backward_cost = intra[1] ? INT32_MAX : costs[1];
        const int single = std::min(forward_cost, backward_cost);
        alignas(16) uint8_t a[256], b[256];
        // An intra answer has left a zero vector here, so the call stays valid, though its pair is
        // not used.
        hpel_prediction(references[0] + y * p->reference_stride + x, p->reference_stride, vectors[0], a);
        hpel_prediction(references[1] + y * p->reference_stride + x, p->reference_stride, vectors[1], b);
        const int pair = static_cast<int>(k->bidir_sad(src, p->source_stride, a, b));
        // A pair carries two vectors, so it must be more than 50 cheaper: against a single cost of
        // 1000, 949 wins and 950 does not. On equal single costs the forward reference is taken.
        if (!intra[0] && !intra[1] && pair + pair_gain < single)
          decide(user, index, h263_bidir_pair, pair, vectors[0], vectors[1]);
        else if (forward_cost <= backward_cost)
          decide(user, index, h263_bidir_forward, forward_cost, vectors[0], 0);
        else
          decide(user, index, h263_bidir_backward, backward_cost, 0, vectors[1]);
      }
  }
}

// Finishes each strip from top to bottom before the next, so 40 columns run as 11, 11, 11 and 7.
// `decide` is therefore not called in raster order once the picture is wider than 11 macroblocks.
void h263_me_inter_pass(const h263_sad_kernels* k, const h263_search_picture* p, h263_mb_decision_fn decide,
                        void* user, uint32_t flags) {
  constexpr int strip = 11;
  for (int first = 0; first < p->mb_columns; first += strip)
    h263_me_strip(k, p, decide, user, first, std::min(strip, p->mb_columns - first), flags);
}
