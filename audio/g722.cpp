// audio/g722.cpp: the G.722 codec. The tables are the standard's (ITU-T G.722: quantiser
// decision levels, inverse quantisers, scale-factor adaptation, inverse-log table, QMF).
#include "audio/g722.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "audio/basic_ops.h"
#include "media/base/os.h"

namespace {

// QUANTL's decision levels (Q12 of the scale factor) and the codes of each interval.
constexpr int16_t q6[32] = {0,    35,   72,   110,  150,  190,  233,  276,  323,  370,  422,
                            473,  530,  587,  650,  714,  786,  858,  940,  1023, 1121, 1219,
                            1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919, 0,    0};
constexpr int16_t iln[32] = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                             18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  0};
constexpr int16_t ilp[32] = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                             46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 0};
// Inverse quantisers: 4 bits (the predictor's), 6 bits (the lower band's output), 2 bits.
constexpr int16_t qm4[16] = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                             20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};
constexpr int16_t qm6[64] = {
    -136,   -136,   -136,  -136,  -24808, -21904, -19008, -16704, -14984, -13512, -12280,
    -11192, -10232, -9360, -8576, -7856,  -7192,  -6576,  -6000,  -5456,  -4944,  -4464,
    -4008,  -3576,  -3168, -2776, -2400,  -2032,  -1688,  -1360,  -1040,  -728,   24808,
    21904,  19008,  16704, 14984, 13512,  12280,  11192,  10232,  9360,   8576,   7856,
    7192,   6576,   6000,  5456,  4944,   4464,   4008,   3576,   3168,   2776,   2400,
    2032,   1688,   1360,  1040,  728,    432,    136,    -432,   -136};
constexpr int16_t qm2[4] = {-7408, -1616, 7408, 1616};
// Scale-factor adaptation (LOGSCL, LOGSCH) and the inverse-log table (SCALEL, SCALEH).
constexpr int16_t wl[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};
constexpr int16_t rl42[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr int16_t wh[3] = {0, -214, 798};
constexpr int16_t rh2[4] = {2, 1, 2, 1};
constexpr int16_t ihn[3] = {0, 1, 0};
constexpr int16_t ihp[3] = {0, 3, 2};
constexpr int16_t ilb[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543,
                             2599, 2656, 2714, 2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228,
                             3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};
// Half of the 24 symmetric QMF coefficients.
constexpr int16_t qmf_coefficients[12] = {3,    -11,  12,  32,   -210, 951,
                                          3876, -805, 362, -156, 53,   -11};

constexpr int16_t lower_nb_max = 18432;
constexpr int16_t higher_nb_max = 22528;
// The reconstructed band signals and the transmit QMF outputs keep 15 bits.
constexpr int16_t band_limit_low = -16384;
constexpr int16_t band_limit_high = 16383;

int16_t limit15(int16_t value) {
  return value > band_limit_high  ? band_limit_high
         : value < band_limit_low ? band_limit_low
                                  : value;
}

void band_reset(g722_band_state* band, int16_t det) {
  *band = {};
  band->det = det;
}

// LOGSCL / LOGSCH: leak the logarithmic scale factor and add the code's step.
int16_t log_scale(int16_t nb, int16_t step, int16_t maximum) {
  const int32_t value = ((int32_t{nb} * 127) >> 7) + step;
  return static_cast<int16_t>(value < 0 ? 0 : value > maximum ? maximum : value);
}

// SCALEL / SCALEH: the linear scale factor from its logarithm (`bias` 8 lower, 10 higher).
int16_t scale_factor(int16_t nb, int16_t bias) {
  const int16_t index = static_cast<int16_t>((nb >> 6) & 31);
  const int16_t shift = static_cast<int16_t>(bias - (nb >> 11));
  const int32_t value = shift < 0 ? int32_t{ilb[index]} << -shift : ilb[index] >> shift;
  return static_cast<int16_t>(value << 2);
}

// The adaptation blocks, inlined into the per-sample path (the public entries wrap them).
[[gnu::always_inline]] inline void update_zeros(int16_t dlt, g722_band_state* band) {
  const int16_t step = dlt == 0 ? 0 : 128;
  const int16_t sign = static_cast<int16_t>(dlt >> 15);
  for (int i = 1; i < 7; ++i) {
    const int16_t same = static_cast<int16_t>(band->d[i] >> 15) == sign;
    const int32_t leak = (int32_t{band->b[i]} * 32640) >> 15;
    band->b[i] = saturate16((same ? step : -step) + leak);
  }
  for (int i = 6; i > 1; --i) band->d[i] = band->d[i - 1];
  band->d[1] = dlt;
  band->d[0] = dlt;
}

[[gnu::always_inline]] inline int16_t update_pole2(const g722_band_state* band, int16_t plt) {
  const int16_t sg0 = static_cast<int16_t>(plt >> 15);
  const int16_t sg1 = static_cast<int16_t>(band->p[1] >> 15);
  const int16_t sg2 = static_cast<int16_t>(band->p[2] >> 15);
  const int16_t wd1 = shl(band->a[1], 2);
  const int16_t wd2 = sg0 == sg1 ? negate(wd1) : wd1;
  int32_t wd3 = (wd2 >> 7) + (sg0 == sg2 ? 128 : -128) + ((int32_t{band->a[2]} * 32512) >> 15);
  if (wd3 > 12288) wd3 = 12288;
  if (wd3 < -12288) wd3 = -12288;
  return static_cast<int16_t>(wd3);
}

[[gnu::always_inline]] inline int16_t update_pole1(const g722_band_state* band, int16_t plt,
                                                   int16_t apl2) {
  const int16_t sg0 = static_cast<int16_t>(plt >> 15);
  const int16_t sg1 = static_cast<int16_t>(band->p[1] >> 15);
  const int16_t step = sg0 == sg1 ? 192 : -192;
  int16_t apl1 = saturate16(step + ((int32_t{band->a[1]} * 32640) >> 15));
  const int16_t bound = sub(15360, apl2);
  if (apl1 > bound) apl1 = bound;
  if (apl1 < -bound) apl1 = static_cast<int16_t>(-bound);
  return apl1;
}

// The band's predictor update (block 4) with the quantised difference `dx`.
[[gnu::always_inline]] inline void adapt(g722_band_state* band, int16_t dx) {
  const int16_t r0 = add(band->s, dx);   // RECONS
  const int16_t p0 = add(band->sz, dx);  // PARREC
  const int16_t ap2 = update_pole2(band, p0);
  const int16_t ap1 = update_pole1(band, p0, ap2);
  update_zeros(dx, band);
  band->r[2] = band->r[1];
  band->r[1] = r0;
  band->p[2] = band->p[1];
  band->p[1] = p0;
  band->a[1] = ap1;
  band->a[2] = ap2;
  // FILTEP
  const int16_t pole1 = mult(band->a[1], add(band->r[1], band->r[1]));
  const int16_t pole2 = mult(band->a[2], add(band->r[2], band->r[2]));
  band->sp = add(pole1, pole2);
  // FILTEZ
  int32_t zeros = 0;
  for (int i = 6; i > 0; --i) zeros += mult(band->b[i], add(band->d[i], band->d[i]));
  band->sz = saturate16(zeros);
  // PREDIC
  band->s = add(band->sp, band->sz);
}

void lower_scale_update(g722_band_state* band, int16_t code4) {
  band->nb = log_scale(band->nb, wl[rl42[code4]], lower_nb_max);
  band->det = scale_factor(band->nb, 8);
}

void higher_scale_update(g722_band_state* band, int16_t code) {
  band->nb = log_scale(band->nb, wh[rh2[code]], higher_nb_max);
  band->det = scale_factor(band->nb, 10);
}

void clear_qmf_once(g722_state* state) {
  if (state->qmf_cleared) return;
  for (int16_t& tap : state->qmf) tap = 0;
  state->qmf_cleared = 1;
}

// The QMF delay line as a sliding window over a longer buffer: pairs are appended and the
// line is moved back only when the buffer is full, instead of shifting 22 samples per pair.
// The state's line is written back when the window goes out of scope.
class qmf_window {
 public:
  explicit qmf_window(g722_state* state) : state_(state) {
    std::memcpy(buffer_, state->qmf, sizeof(state->qmf));
  }
  ~qmf_window() { std::memcpy(state_->qmf, buffer_ + start_, sizeof(state_->qmf)); }
  qmf_window(const qmf_window&) = delete;
  qmf_window& operator=(const qmf_window&) = delete;
  // Appends one pair; returns the 24-sample line, oldest first.
  const int16_t* push(int16_t first, int16_t second) {
    if (start_ + 26 > buffer_samples) {
      std::memmove(buffer_, buffer_ + start_, 24 * sizeof(int16_t));
      start_ = 0;
    }
    buffer_[start_ + 24] = first;
    buffer_[start_ + 25] = second;
    start_ += 2;
    return buffer_ + start_;
  }

 private:
  static constexpr int buffer_samples = 24 + 2 * 128;
  g722_state* state_;
  int start_ = 0;
  int16_t buffer_[buffer_samples];
};

// The two QMF branch sums over the delay line: `odd` takes the even taps, `even` the odd ones.
void qmf_sums(const int16_t* x, int32_t* even, int32_t* odd) {
  int32_t sum_even = 0;
  int32_t sum_odd = 0;
  for (int i = 0; i < 12; ++i) {
    sum_odd += int32_t{x[2 * i]} * qmf_coefficients[i];
    sum_even += int32_t{x[2 * i + 1]} * qmf_coefficients[11 - i];
  }
  *even = sum_even;
  *odd = sum_odd;
}

// --- The coders' loops ---
// The block functions below are the standard's steps one by one, and the reference coders
// run them. The coders compute the same values with a band's state in registers and without
// branches on the signal: the signs of speech change unpredictably, and a mispredicted branch
// costs more than the arithmetic it would skip. The six-zero section runs in a vector of eight
// 16-bit lanes (lanes 1-6, as the state's arrays), the QMF's 24 products in three.
// A band's scale factor is made by scale_factor from a non-negative logarithm and never
// exceeds 32064, so the products with it need no saturation.

inline int32_t clamp16(int32_t value) {
  return std::min(std::max(value, int32_t{-32768}), int32_t{32767});
}
inline int32_t clamp15(int32_t value) {
  return std::min(std::max(value, int32_t{band_limit_low}), int32_t{band_limit_high});
}
// 0 when a and b have the same sign, -1 when not.
inline int32_t sign_differs(int32_t a, int32_t b) {
  return (a ^ b) >> 31;
}
// The high-half product (x * y) >> 15 of 16-bit lanes, as mult gives it (-32768 x -32768
// saturated to 32767).
inline __m128i mult_lanes(__m128i x, __m128i y) {
  const __m128i product = _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epi16(x, y), 1),
                                       _mm_srli_epi16(_mm_mullo_epi16(x, y), 15));
  return _mm_add_epi16(product, _mm_cmpeq_epi16(product, _mm_set1_epi16(-32768)));
}
inline int32_t sum_lanes(__m128i sums32) {
  sums32 = _mm_add_epi32(sums32, _mm_shuffle_epi32(sums32, 0x4E));
  sums32 = _mm_add_epi32(sums32, _mm_shuffle_epi32(sums32, 0xB1));
  return _mm_cvtsi128_si32(sums32);
}

// The scale-factor adaptation's step of each lower-band code (wl[rl42[code4]]) and
// higher-band code (wh[rh2[code]]).
struct step_tables {
  int16_t lower[16];
  int16_t higher[4];
  constexpr step_tables() : lower(), higher() {
    for (int i = 0; i < 16; ++i) lower[i] = wl[rl42[i]];
    for (int i = 0; i < 4; ++i) higher[i] = wh[rh2[i]];
  }
};
constexpr step_tables steps;

// SCALEL / SCALEH depend on the logarithm's bits 6 and up only: the scale factor of every
// reachable logarithm (0 to 22528), by nb >> 6, for each bias.
struct scale_tables {
  int16_t lower[higher_nb_max / 64 + 1];
  int16_t higher[higher_nb_max / 64 + 1];
  constexpr scale_tables() : lower(), higher() {
    for (int i = 0; i <= higher_nb_max / 64; ++i) {
      const int shift_lower = 8 - (i >> 5), shift_higher = 10 - (i >> 5);
      const int32_t base = ilb[i & 31];
      lower[i] = static_cast<int16_t>(
          (shift_lower < 0 ? base << -shift_lower : base >> shift_lower) << 2);
      higher[i] = static_cast<int16_t>(
          (shift_higher < 0 ? base << -shift_higher : base >> shift_higher) << 2);
    }
  }
};
constexpr scale_tables scales;

struct fast_band {
  int32_t nb, det, s, sz, sp, a1, a2, p1, p2, r1, r2;
  __m128i b, d;  // lanes 0-6 the state's b and d, lane 7 zero

  explicit fast_band(const g722_band_state& band)
      : nb(band.nb), det(band.det), s(band.s), sz(band.sz), sp(band.sp), a1(band.a[1]),
        a2(band.a[2]), p1(band.p[1]), p2(band.p[2]), r1(band.r[1]), r2(band.r[2]) {
    alignas(16) int16_t lanes[8] = {};
    std::memcpy(lanes, band.b, sizeof(band.b));
    b = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
    std::memcpy(lanes, band.d, sizeof(band.d));
    d = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
  }
  void store(g722_band_state* band) const {
    band->nb = static_cast<int16_t>(nb);
    band->det = static_cast<int16_t>(det);
    band->s = static_cast<int16_t>(s);
    band->sz = static_cast<int16_t>(sz);
    band->sp = static_cast<int16_t>(sp);
    band->a[1] = static_cast<int16_t>(a1);
    band->a[2] = static_cast<int16_t>(a2);
    band->p[1] = static_cast<int16_t>(p1);
    band->p[2] = static_cast<int16_t>(p2);
    band->r[1] = static_cast<int16_t>(r1);
    band->r[2] = static_cast<int16_t>(r2);
    alignas(16) int16_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), b);
    std::memcpy(band->b, lanes, sizeof(band->b));
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), d);
    std::memcpy(band->d, lanes, sizeof(band->d));
  }

  // LOGSCL / LOGSCH and SCALEL / SCALEH.
  void scale(int32_t step, int32_t maximum, const int16_t* factors) {
    nb = std::min(std::max(((nb * 127) >> 7) + step, int32_t{0}), maximum);
    det = factors[nb >> 6];
  }

  // Block 4 with the quantised difference dx: as adapt, lane-wise and branch-free.
  void adapt(int32_t dx) {
    const int32_t r0 = clamp16(s + dx);
    const int32_t p0 = clamp16(sz + dx);
    // UPPOL2: wd2 is -wd1 (saturated) when p0 and p1 have one sign.
    const int32_t differs1 = sign_differs(p0, p1);
    const int32_t wd1 = clamp16(a1 * 4);
    const int32_t wd2 = std::min((wd1 ^ ~differs1) - ~differs1, int32_t{32767});
    const int32_t ap2 = std::min(
        std::max((wd2 >> 7) + 128 - (sign_differs(p0, p2) & 256) + ((a2 * 32512) >> 15),
                 int32_t{-12288}),
        int32_t{12288});
    // UPPOL1.
    const int32_t bound = 15360 - ap2;
    // |a1| <= 27648 (the bound below at its widest), so the step and leak stay within 16 bits.
    const int32_t ap1 =
        std::min(std::max(192 - (differs1 & 384) + ((a1 * 32640) >> 15), -bound), bound);
    // UPZERO on lanes 1-6: b leaks by 255/256 and steps by 128 towards dx's sign (none when
    // dx is 0); then the differences move up a lane and dx enters lanes 0 and 1.
    const __m128i dx_lanes = _mm_set1_epi16(static_cast<int16_t>(dx));
    const __m128i step =
        _mm_andnot_si128(_mm_cmpeq_epi16(dx_lanes, _mm_setzero_si128()), _mm_set1_epi16(128));
    const __m128i differs = _mm_srai_epi16(_mm_xor_si128(d, dx_lanes), 15);
    const __m128i signed_step = _mm_sub_epi16(_mm_xor_si128(step, differs), differs);
    const __m128i leak_factor = _mm_set1_epi16(32640);
    const __m128i leak = _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epi16(b, leak_factor), 1),
                                      _mm_srli_epi16(_mm_mullo_epi16(b, leak_factor), 15));
    const __m128i zero_lanes = _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, 0);
    b = _mm_or_si128(_mm_and_si128(zero_lanes, _mm_adds_epi16(signed_step, leak)),
                     _mm_andnot_si128(zero_lanes, b));
    const __m128i moved_lanes = _mm_setr_epi16(0, 0, -1, -1, -1, -1, -1, -1);
    d = _mm_or_si128(_mm_and_si128(moved_lanes, _mm_slli_si128(d, 2)),
                     _mm_andnot_si128(moved_lanes, dx_lanes));
    r2 = r1;
    r1 = r0;
    p2 = p1;
    p1 = p0;
    a1 = ap1;
    a2 = ap2;
    // FILTEP, FILTEZ, PREDIC.
    const int32_t pole1 = (a1 * clamp16(2 * r1)) >> 15;
    const int32_t pole2 = (a2 * clamp16(2 * r2)) >> 15;
    sp = clamp16(pole1 + pole2);
    const __m128i terms = _mm_and_si128(zero_lanes, mult_lanes(b, _mm_adds_epi16(d, d)));
    sz = clamp16(sum_lanes(_mm_madd_epi16(terms, _mm_set1_epi16(1))));
    s = clamp16(sp + sz);
  }
};

// QUANTL for a non-negative scale factor: the decision levels rise, so the interval is the
// first level above the magnitude among levels 1 to 29, and 30 when none is (levels 0, 30 and
// 31 are 0, never above it).
struct quantiser_levels {
  __m128i q6[4];
  quantiser_levels() {
    for (int v = 0; v < 4; ++v)
      q6[v] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&::q6[8 * v]));
  }
};

// The 6-bit code by sign and interval.
struct code_tables {
  int16_t code[2][32];
  constexpr code_tables() : code() {
    for (int i = 0; i < 32; ++i) {
      code[0][i] = ilp[i];
      code[1][i] = iln[i];
    }
  }
};
constexpr code_tables lower_codes;
constexpr int16_t higher_codes[2][3] = {{ihp[0], ihp[1], ihp[2]}, {ihn[0], ihn[1], ihn[2]}};

inline int32_t quantise_lower(const quantiser_levels& levels, int32_t el, int32_t detl) {
  const int32_t negative = el >> 31;
  const __m128i magnitude = _mm_set1_epi16(static_cast<int16_t>(el ^ negative));
  const __m128i scale = _mm_set1_epi16(static_cast<int16_t>(detl));
  __m128i above[4];
  for (int v = 0; v < 4; ++v) {
    // (q6 x detl) >> 12 from the product's two halves (below 2^27, so non-negative).
    const __m128i q = levels.q6[v];
    const __m128i level = _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epi16(q, scale), 4),
                                       _mm_srli_epi16(_mm_mullo_epi16(q, scale), 12));
    above[v] = _mm_cmpgt_epi16(level, magnitude);
  }
  const uint32_t low = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(above[0], above[1])));
  const uint32_t high = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(above[2], above[3])));
  const int32_t interval = __builtin_ctz(low | (high << 16) | (1u << 30));
  return lower_codes.code[negative & 1][interval];
}

// The QMF's two branch sums as (even + odd, even - odd) for the transmit side and as
// (even, odd) for the receive side, over a 24-sample line: lane j of each coefficient vector
// pairs samples 2j and 2j + 1.
struct qmf_vectors {
  __m128i first[3], second[3];
  qmf_vectors(int16_t odd_sign, int16_t even_sign, int16_t odd_sign2, int16_t even_sign2) {
    alignas(16) int16_t a[24], b[24];
    for (int j = 0; j < 12; ++j) {
      a[2 * j] = static_cast<int16_t>(odd_sign * qmf_coefficients[j]);
      a[2 * j + 1] = static_cast<int16_t>(even_sign * qmf_coefficients[11 - j]);
      b[2 * j] = static_cast<int16_t>(odd_sign2 * qmf_coefficients[j]);
      b[2 * j + 1] = static_cast<int16_t>(even_sign2 * qmf_coefficients[11 - j]);
    }
    for (int v = 0; v < 3; ++v) {
      first[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(a + 8 * v));
      second[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(b + 8 * v));
    }
  }
  // The two sums over line x.
  void sums(const int16_t* x, int32_t* first_sum, int32_t* second_sum) const {
    __m128i f = _mm_setzero_si128(), g = _mm_setzero_si128();
    for (int v = 0; v < 3; ++v) {
      const __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 8 * v));
      f = _mm_add_epi32(f, _mm_madd_epi16(samples, first[v]));
      g = _mm_add_epi32(g, _mm_madd_epi16(samples, second[v]));
    }
    const __m128i mixed = _mm_add_epi32(_mm_unpacklo_epi32(f, g), _mm_unpackhi_epi32(f, g));
    const __m128i total = _mm_add_epi32(mixed, _mm_shuffle_epi32(mixed, 0x4E));
    *first_sum = _mm_cvtsi128_si32(total);
    *second_sum = _mm_cvtsi128_si32(_mm_shuffle_epi32(total, 0x55));
  }
};

void reset_state(g722_state* state) {
  band_reset(&state->band[0], 32);
  band_reset(&state->band[1], 8);
  state->qmf_cleared = 0;
}

}  // namespace

void g722_encoder_reset(g722_encoder_state* state) {
  reset_state(state);
}

void g722_decoder_reset(g722_decoder_state* state) {
  reset_state(state);
}

int16_t g722_quantise_lower(int16_t el, int16_t detl) {
  const int32_t magnitude = el >= 0 ? el : -(int32_t{el} + 1);
  // The first decision level above the magnitude, among levels 1 to 29 (30 when none is):
  // the levels rise with i for a scale factor of 0 or more, so a binary search finds it.
  int low = 1;
  int high = 30;
  if (detl < 0) {
    while (low < 30 && magnitude >= ((int32_t{q6[low]} * detl) >> 12)) ++low;
    high = low;
  }
  while (low < high) {
    const int middle = (low + high) / 2;
    if (magnitude < ((int32_t{q6[middle]} * detl) >> 12))
      high = middle;
    else
      low = middle + 1;
  }
  return el < 0 ? iln[low] : ilp[low];
}

void g722_update_zeros(int16_t dlt, g722_band_state* band) {
  update_zeros(dlt, band);
}

int16_t g722_update_pole2(const g722_band_state* band, int16_t plt) {
  return update_pole2(band, plt);
}

int16_t g722_update_pole1(const g722_band_state* band, int16_t plt, int16_t apl2) {
  return update_pole1(band, plt, apl2);
}

int16_t g722_lower_encode(int16_t xl, g722_band_state* band, int reset) {
  if (reset) {
    band_reset(band, 32);
    return 0;
  }
  const int16_t el = sub(xl, band->s);
  const int16_t il = g722_quantise_lower(el, band->det);
  const int16_t code4 = static_cast<int16_t>(il >> 2);
  const int16_t dlt = mult(band->det, qm4[code4]);
  lower_scale_update(band, code4);
  adapt(band, dlt);
  return il;
}

int16_t g722_higher_encode(int16_t xh, g722_band_state* band, int reset) {
  if (reset) {
    band_reset(band, 8);
    return 0;
  }
  const int16_t eh = sub(xh, band->s);
  const int32_t magnitude = eh >= 0 ? eh : -(int32_t{eh} + 1);
  const int level = magnitude >= ((564 * int32_t{band->det}) >> 12) ? 2 : 1;
  const int16_t ih = eh < 0 ? ihn[level] : ihp[level];
  const int16_t dh = mult(band->det, qm2[ih]);
  higher_scale_update(band, ih);
  adapt(band, dh);
  return ih;
}

int16_t g722_lower_decode(int16_t code, g722_band_state* band, int reset) {
  if (reset) {
    band_reset(band, 32);
    return 0;
  }
  const int16_t il = static_cast<int16_t>(code & 0x3f);
  const int16_t rl = limit15(add(band->s, mult(band->det, qm6[il])));
  const int16_t code4 = static_cast<int16_t>(il >> 2);
  const int16_t dlt = mult(band->det, qm4[code4]);
  lower_scale_update(band, code4);
  adapt(band, dlt);
  return rl;
}

int16_t g722_higher_decode(int16_t code, g722_band_state* band, int reset) {
  if (reset) {
    band_reset(band, 8);
    return 0;
  }
  const int16_t ih = static_cast<int16_t>(code & 3);
  const int16_t dh = mult(band->det, qm2[ih]);
  const int16_t rh = limit15(add(band->s, dh));
  higher_scale_update(band, ih);
  adapt(band, dh);
  return rh;
}

int32_t g722_encode_reference(const int16_t* samples, int16_t* codes, int32_t count,
                              g722_encoder_state* state) {
  clear_qmf_once(state);
  const int32_t pairs = count > 0 ? count / 2 : 0;
  qmf_window window(state);
  for (int32_t k = 0; k < pairs; ++k) {
    const int16_t* x = window.push(samples[2 * k], samples[2 * k + 1]);
    int32_t even = 0;
    int32_t odd = 0;
    qmf_sums(x, &even, &odd);
    // The reference keeps the band signals within 15 bits; only full-scale input reaches it.
    const int16_t xl = limit15(saturate16((even + odd) >> 14));
    const int16_t xh = limit15(saturate16((even - odd) >> 14));
    const int16_t il = g722_lower_encode(xl, &state->band[0], 0);
    const int16_t ih = g722_higher_encode(xh, &state->band[1], 0);
    codes[k] = static_cast<int16_t>((ih << 6) | il);
  }
  return pairs;
}

int32_t g722_decode_reference(const int16_t* codes, int16_t* samples, int32_t mode,
                              int32_t count, g722_decoder_state* state) {
  if (mode < 0 || mode > 1) os_exitf("bad mode in g722");
  clear_qmf_once(state);
  const int32_t total = count > 0 ? count : 0;
  qmf_window window(state);
  for (int32_t k = 0; k < total; ++k) {
    const int16_t rl = g722_lower_decode(codes[k], &state->band[0], 0);
    const int16_t rh =
        g722_higher_decode(static_cast<int16_t>((codes[k] >> 6) & 3), &state->band[1], 0);
    const int16_t* x = window.push(add(rl, rh), sub(rl, rh));
    int32_t even = 0;
    int32_t odd = 0;
    qmf_sums(x, &even, &odd);
    samples[2 * k] = saturate16(even >> 11);
    samples[2 * k + 1] = saturate16(odd >> 11);
  }
  return 2 * total;
}

int32_t g722_encode(const int16_t* samples, int16_t* codes, int32_t count,
                    g722_encoder_state* state) {
  clear_qmf_once(state);
  const int32_t pairs = count > 0 ? count / 2 : 0;
  const quantiser_levels levels;
  const qmf_vectors qmf(1, 1, -1, 1);  // even + odd, even - odd
  fast_band lower(state->band[0]), higher(state->band[1]);
  {
    qmf_window window(state);
    for (int32_t k = 0; k < pairs; ++k) {
      const int16_t* x = window.push(samples[2 * k], samples[2 * k + 1]);
      int32_t sum = 0, difference = 0;
      qmf.sums(x, &sum, &difference);
      // Limiting to 15 bits after saturating to 16 is limiting to 15.
      const int32_t xl = clamp15(sum >> 14);
      const int32_t xh = clamp15(difference >> 14);
      // Lower band.
      const int32_t el = clamp16(xl - lower.s);
      const int32_t il = quantise_lower(levels, el, lower.det);
      const int32_t code4 = il >> 2;
      const int32_t dlt = (lower.det * qm4[code4]) >> 15;
      lower.scale(steps.lower[code4], lower_nb_max, scales.lower);
      lower.adapt(dlt);
      // Higher band.
      const int32_t eh = clamp16(xh - higher.s);
      const int32_t negative = eh >> 31;
      const int32_t level = 1 + ((eh ^ negative) >= ((564 * higher.det) >> 12));
      const int32_t ih = higher_codes[negative & 1][level];
      const int32_t dh = (higher.det * qm2[ih]) >> 15;
      higher.scale(steps.higher[ih], higher_nb_max, scales.higher);
      higher.adapt(dh);
      codes[k] = static_cast<int16_t>((ih << 6) | il);
    }
  }
  lower.store(&state->band[0]);
  higher.store(&state->band[1]);
  return pairs;
}

int32_t g722_decode(const int16_t* codes, int16_t* samples, int32_t mode, int32_t count,
                    g722_decoder_state* state) {
  if (mode < 0 || mode > 1) os_exitf("bad mode in g722");
  clear_qmf_once(state);
  const int32_t total = count > 0 ? count : 0;
  const qmf_vectors qmf(0, 1, 1, 0);  // even, odd
  fast_band lower(state->band[0]), higher(state->band[1]);
  {
    qmf_window window(state);
    for (int32_t k = 0; k < total; ++k) {
      const int32_t code = codes[k];
      const int32_t il = code & 0x3f;
      const int32_t rl = clamp15(lower.s + ((lower.det * qm6[il]) >> 15));
      const int32_t code4 = il >> 2;
      const int32_t dlt = (lower.det * qm4[code4]) >> 15;
      lower.scale(steps.lower[code4], lower_nb_max, scales.lower);
      lower.adapt(dlt);
      const int32_t ih = (code >> 6) & 3;
      const int32_t dh = (higher.det * qm2[ih]) >> 15;
      const int32_t rh = clamp15(higher.s + dh);
      higher.scale(steps.higher[ih], higher_nb_max, scales.higher);
      higher.adapt(dh);
      const int16_t* x = window.push(static_cast<int16_t>(clamp16(rl + rh)),
                                     static_cast<int16_t>(clamp16(rl - rh)));
      int32_t even = 0, odd = 0;
      qmf.sums(x, &even, &odd);
      samples[2 * k] = static_cast<int16_t>(clamp16(even >> 11));
      samples[2 * k + 1] = static_cast<int16_t>(clamp16(odd >> 11));
    }
  }
  lower.store(&state->band[0]);
  higher.store(&state->band[1]);
  return 2 * total;
}
