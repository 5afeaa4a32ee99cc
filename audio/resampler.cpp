// audio/resampler.cpp: the sample-rate converter's kernels, filters and entries.
#include "audio/resampler.h"

#include <emmintrin.h>

#include <cstring>

#include "audio/basic_ops.h"
#include "media/base/as_base.h"
#include "media/base/os.h"
#include "media/base/tick_buffer.h"
#include "platform/cpu.h"

namespace {

// Half-band filter of the factor-2 kernels: 32 taps, symmetric, Q14 (sum 16204).
constexpr int16_t f32[32] = {228, 254,   -10,  -298, -148, 269,  236,  -347, -542,  205, 823,
                             -22, -1443, -737, 2957, 6677, 6677, 2957, -737, -1443, -22, 823,
                             205, -542,  -347, 236,  269,  -148, -298, -10,  254,   228};

// Third-band filter of the factor-3 and 11/4 kernels: 65 symmetric taps around tap 32 and
// three zero taps, Q14 (sum 16385).
constexpr int16_t f68[68] = {
    -2,   -4,  -1,   7,    14,   9,   -11, -31, -28, 8,    53,   63,   11,  -74,  -118, -58,  82,
    191,  147, -58,  -276, -294, -26, 364, 535, 231, -441, -979, -762, 493, 2444, 4229, 4949, 4229,
    2444, 493, -762, -979, -441, 231, 535, 364, -26, -294, -276, -58,  147, 191,  82,   -58,  -118,
    -74,  11,  63,   53,   8,    -28, -31, -11, 9,   14,   7,    -1,   -4,  -2,   0,    0,    0};

// The 3/2 kernel's filter: 90 taps, symmetric, Q15 (each of its three phases about 32768).
constexpr int16_t f90_half[45] = {-71,   -96,  -29,  90,    156,   84,    -92,   -225,  -170,
                                  65,    292,  287,  2,     -344,  -433,  -124,  364,   600,
                                  309,   -329, -774, -566,  216,   936,   899,   5,     -1057,
                                  -1314, -372, 1104, 1819,  940,   -1025, -2439, -1821, 729,
                                  3256,  3295, 6,    -4576, -6412, -2129, 8266,  20702, 29125};
struct f90_table {
  int16_t tap[90];
  constexpr f90_table() : tap() {
    for (int i = 0; i < 45; ++i) {
      tap[i] = f90_half[i];
      tap[89 - i] = f90_half[i];
    }
  }
};
constexpr f90_table f90;

// The 2/3 kernel's filter: 45 taps, not symmetric, Q15 (sum 32765).
constexpr int16_t t45[45] = {
    -47,  -19,  104,   -61,  -113, 195,   1,    -288,  242,   206,   -516,  144,  599, -705,  -248,
    1212, -683, -1214, 2171, 4,    -4275, 5510, 19416, 13801, -1419, -3051, 2197, 486, -1626, 627,
    736,  -876, 3,     624,  -377, -219,  400,  -83,   -229,  191,   43,    -150, 56,  60,    -64};

// The 11/4 kernel's input steps, indexed by the phase after its advance.
constexpr int32_t step_11_4[4] = {2, 3, 3, 3};

constexpr int32_t supported_rates[] = {8000, 16000, 32000, 44100, 48000, 96000};

bool rate_ok(int32_t rate) {
  for (int32_t supported : supported_rates)
    if (rate == supported) return true;
  return false;
}

// Zero-fills the whole output after a failed check of a kernel's own (never reached behind
// the entry, whose check is exact).
int32_t output_too_small(const resampler* converter, int16_t* output, int32_t capacity,
                         bool interpolator, int32_t n, int32_t factor) {
  if (interpolator)
    as_log(converter->owner_id, 3, "ir (interpolator): output buffer too small %u < %u * %u",
           static_cast<uint32_t>(capacity), static_cast<uint32_t>(n),
           static_cast<uint32_t>(factor));
  else
    as_log(converter->owner_id, 3, "ir (optimised decimator): output buffer too small");
  if (capacity > 0) std::memset(output, 0, static_cast<size_t>(capacity) * sizeof(int16_t));
  return capacity > 0 ? capacity : 0;
}

int32_t kernel_copy(resampler*, const int16_t* x, int32_t n, int16_t* output, int32_t capacity) {
  const int32_t count = n < capacity ? n : capacity;
  if (count > 0) std::memcpy(output, x, static_cast<size_t>(count) * sizeof(int16_t));
  return count > 0 ? count : 0;
}

int32_t kernel_up2(resampler* converter, const int16_t* x, int32_t n, int16_t* output,
                   int32_t capacity) {
  if (int64_t{capacity} < int64_t{n} * 2)
    return output_too_small(converter, output, capacity, true, n, 2);
  for (int32_t i = 0; i < n; ++i) {
    for (int p = 0; p < 2; ++p) {
      int32_t sum = 0;
      for (int m = 0; m < 16; ++m) sum += int32_t{x[i + m + p]} * f32[2 * m + p];
      output[2 * i + p] = saturate16(sum >> 13);
    }
  }
  return 2 * n;
}

int32_t kernel_down2(resampler* converter, const int16_t* x, int32_t n, int16_t* output,
                     int32_t capacity) {
  if (int64_t{capacity} * 2 < n) return output_too_small(converter, output, capacity, false, n, 2);
  for (int32_t i = 0; i < n / 2; ++i) {
    int32_t sum = 0;
    for (int k = 0; k < 32; ++k) sum += int32_t{x[2 * i + k]} * f32[k];
    output[i] = saturate16(sum >> 14);
  }
  return n / 2;
}

// Each input gives its three output phases in time order, each phase of F68 scaled by 3 to
// unity gain.
int32_t kernel_up3(resampler* converter, const int16_t* x, int32_t n, int16_t* output,
                   int32_t capacity) {
  if (int64_t{capacity} < int64_t{n} * 3)
    return output_too_small(converter, output, capacity, true, n, 3);
  for (int32_t i = 0; i < n; ++i) {
    for (int p = 0; p < 3; ++p) {
      int32_t sum = 0;
      for (int m = 0; m < 22; ++m) sum += int32_t{x[i + m]} * f68[3 * m + 2 - p];
      output[3 * i + p] = saturate16(static_cast<int32_t>((int64_t{sum} * 3) >> 14));
    }
  }
  return 3 * n;
}

int32_t fir68_at(const int16_t* x) {
  int32_t sum = 0;
  for (int k = 0; k < 68; ++k) sum += int32_t{x[k]} * f68[k];
  return sum;
}

int32_t kernel_down3(resampler* converter, const int16_t* x, int32_t n, int16_t* output,
                     int32_t capacity) {
  if (int64_t{capacity} * 3 < n) return output_too_small(converter, output, capacity, false, n, 3);
  for (int32_t i = 0; i < n / 3; ++i) output[i] = saturate16(fir68_at(x + 3 * i) >> 14);
  return n / 3;
}

int32_t kernel_down_11_4(resampler* converter, const int16_t* x, int32_t n, int16_t* output,
                         int32_t capacity) {
  if (int64_t{n} * 4 > int64_t{capacity} * 11)
    return output_too_small(converter, output, capacity, false, n, 3);
  int32_t position = 0;
  int32_t count = 0;
  while (position < n) {
    converter->phase = (converter->phase + 1) & 3;
    output[count++] = saturate16(fir68_at(x + position) >> 14);
    position += step_11_4[converter->phase];
  }
  return count;
}

// The 3/2 kernel's taps by output phase (F90[3m + p]) and T45 reversed, each laid out in
// order so that the sums below run over contiguous taps.
struct polyphase_tables {
  int16_t f90_phase[3][30];
  int16_t t45_reversed[45];
  constexpr polyphase_tables() : f90_phase(), t45_reversed() {
    for (int p = 0; p < 3; ++p)
      for (int m = 0; m < 30; ++m) f90_phase[p][m] = f90.tap[3 * m + p];
    for (int i = 0; i < 45; ++i) t45_reversed[i] = t45[44 - i];
  }
};
constexpr polyphase_tables polyphase;

// Where the sums below split their taps: about half, on a multiple of 8 for the vector unit.
constexpr int split_point(int count) {
  return (count / 2 + 7) / 8 * 8;
}

// Whether each part of `taps` times full-scale samples stays within 32 bits.
constexpr bool halves_fit_32_bits(const int16_t* taps, int count) {
  int64_t first = 0;
  int64_t second = 0;
  for (int i = 0; i < count; ++i)
    (i < split_point(count) ? first : second) += taps[i] < 0 ? -taps[i] : taps[i];
  return first * 32768 <= INT32_MAX && second * 32768 <= INT32_MAX;
}
static_assert(halves_fit_32_bits(polyphase.f90_phase[0], 30) &&
              halves_fit_32_bits(polyphase.f90_phase[1], 30) &&
              halves_fit_32_bits(polyphase.f90_phase[2], 30) &&
              halves_fit_32_bits(polyphase.t45_reversed, 45) && halves_fit_32_bits(t45, 45));

// The products of `count` taps and samples, summed in two 32-bit halves that cannot overflow
// (checked above) and then in 64 bits, so the loops vectorise.
template <int count>
int64_t dot_product(const int16_t* taps, const int16_t* x) {
  int32_t first = 0;
  int32_t second = 0;
  for (int i = 0; i < split_point(count); ++i) first += int32_t{taps[i]} * x[i];
  for (int i = split_point(count); i < count; ++i) second += int32_t{taps[i]} * x[i];
  return int64_t{first} + second;
}

// 2 x coefficient x sample summed in 40 bits, saturated to 32, upper half kept. The doubled
// products (never -32768 x -32768: no tap is -32768) need no check each: the largest sums,
// 2 x 32768 x the largest absolute tap sum (71,138 for a phase of F90, 65,291 for T45), stay
// below 2^33, far inside 40 bits, so one saturation at the end gives what a saturating 40-bit
// add per product gives.
int16_t mac40_high(int64_t products) {
  return extract_h(L40_to_L32(L40_saturate(2 * products)));
}

// Input pairs [from, to) of the 3/2 kernel, one product at a time.
void kernel_3_2_pairs(const int16_t* x, int32_t from, int32_t to, int16_t* output) {
  for (int32_t g = from; g < to; ++g) {
    for (int p = 0; p < 3; ++p)
      output[3 * g + p] = mac40_high(dot_product<30>(polyphase.f90_phase[p], x + 2 * g + p));
  }
}

int32_t kernel_3_2(resampler*, const int16_t* x, int32_t n, int16_t* output, int32_t) {
  kernel_3_2_pairs(x, 0, n / 2, output);
  return n / 2 * 3;
}

// The 3/2 kernel's taps as four vectors of eight per phase, read against samples 0-7, 8-15,
// 16-23 and 22-29 of the window: the third vector's last two taps are zero (the fourth holds
// taps 22 and 23), so no load reaches past the window's 30 samples. The first two vectors
// are the sums' first part (split_point(30) = 16), the last two their second.
struct polyphase_vectors_3_2 {
  alignas(16) int16_t tap[3][32];
  constexpr polyphase_vectors_3_2() : tap() {
    for (int p = 0; p < 3; ++p) {
      for (int m = 0; m < 22; ++m) tap[p][m] = polyphase.f90_phase[p][m];
      for (int m = 22; m < 30; ++m) tap[p][m + 2] = polyphase.f90_phase[p][m];
    }
  }
};
constexpr polyphase_vectors_3_2 vectors_3_2;
static_assert(split_point(30) == 16);

// One output's two parts, each as four 32-bit partial sums (any partial sum of a part stays
// within that part's bound, so none overflows).
inline void parts_3_2_sse2(const int16_t* window, const __m128i taps[4], __m128i* first,
                           __m128i* second) {
  auto at = [window](int offset) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + offset));
  };
  *first = _mm_add_epi32(_mm_madd_epi16(at(0), taps[0]), _mm_madd_epi16(at(8), taps[1]));
  *second = _mm_add_epi32(_mm_madd_epi16(at(16), taps[2]), _mm_madd_epi16(at(22), taps[3]));
}

// The lane sums of four vectors, in their order.
inline __m128i sum_lanes4(__m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
  const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
  return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}

// mac40_high of first + second without leaving 32 bits: the doubled sum saturated to 32 bits
// and halved to 16 is the sum's floor over 2^15 saturated to 16 bits, and that floor is the
// parts' floors plus the carry of their low 15 bits.
inline __m128i high_of_parts(__m128i first, __m128i second) {
  const __m128i low_bits = _mm_set1_epi32(0x7FFF);
  const __m128i carry = _mm_srli_epi32(
      _mm_add_epi32(_mm_and_si128(first, low_bits), _mm_and_si128(second, low_bits)), 15);
  return _mm_add_epi32(_mm_add_epi32(_mm_srai_epi32(first, 15), _mm_srai_epi32(second, 15)),
                       carry);
}

// Eight input pairs (24 outputs) a step: six groups of four outputs, each group's sums
// gathered into one vector.
int32_t kernel_3_2_sse2(resampler*, const int16_t* x, int32_t n, int16_t* output, int32_t) {
  __m128i taps[3][4];
  for (int p = 0; p < 3; ++p)
    for (int v = 0; v < 4; ++v)
      taps[p][v] = _mm_load_si128(reinterpret_cast<const __m128i*>(&vectors_3_2.tap[p][8 * v]));
  const int32_t pairs = n / 2;
  int32_t g = 0;
  for (; g + 8 <= pairs; g += 8) {
    __m128i results[6];
    for (int group = 0; group < 6; ++group) {
      __m128i first[4], second[4];
      for (int k = 0; k < 4; ++k) {
        const int o = 4 * group + k;  // output 3 * (g + o / 3) + o % 3
        parts_3_2_sse2(x + 2 * (g + o / 3) + o % 3, taps[o % 3], &first[k], &second[k]);
      }
      results[group] = high_of_parts(sum_lanes4(first[0], first[1], first[2], first[3]),
                                     sum_lanes4(second[0], second[1], second[2], second[3]));
    }
    for (int i = 0; i < 3; ++i)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(output + 3 * g + 8 * i),
                       _mm_packs_epi32(results[2 * i], results[2 * i + 1]));
  }
  kernel_3_2_pairs(x, g, pairs, output);
  return pairs * 3;
}

int32_t kernel_2_3(resampler*, const int16_t* x, int32_t n, int16_t* output, int32_t) {
  if (n < 2) return 0;
  for (int32_t g = 0; 12 * g < n; ++g) {
    for (int q = 0; q < 4; ++q) {
      const int16_t* base = x + 12 * g + 3 * q;
      output[8 * g + 2 * q] = mac40_high(dot_product<45>(polyphase.t45_reversed, base));
      output[8 * g + 2 * q + 1] = mac40_high(dot_product<45>(t45, base + 1));
    }
  }
  return n / 12 * 8;
}

// The outputs of n inputs through the 11/4 kernel from `phase`.
int32_t count_11_4(const resampler* converter, int32_t n) {
  int32_t phase = converter->phase;
  int32_t position = 0;
  int32_t count = 0;
  while (position < n) {
    phase = (phase + 1) & 3;
    position += step_11_4[phase];
    ++count;
  }
  return count;
}

struct kernel_info {
  resampler_kernel run;  // null: converts nothing
  int32_t filter_length;
  int32_t block_multiple;  // n must be a multiple of it
  int32_t up;              // exact output count n x up / down, or by `count`
  int32_t down;
  int32_t (*count)(const resampler* converter, int32_t n);
};

constexpr kernel_info copy_kernel = {kernel_copy, 0, 1, 1, 1, nullptr};
constexpr kernel_info up2_kernel = {kernel_up2, 32, 1, 2, 1, nullptr};
constexpr kernel_info down2_kernel = {kernel_down2, 32, 2, 1, 2, nullptr};
constexpr kernel_info up3_kernel = {kernel_up3, 68, 1, 3, 1, nullptr};
constexpr kernel_info down3_kernel = {kernel_down3, 68, 3, 1, 3, nullptr};
constexpr kernel_info down_11_4_kernel = {kernel_down_11_4, 68, 1, 0, 1, count_11_4};
constexpr kernel_info kernel_3_2_info = {kernel_3_2, 30, 4, 3, 2, nullptr};
constexpr kernel_info kernel_2_3_info = {kernel_2_3, 43, 12, 2, 3, nullptr};
constexpr kernel_info no_kernel = {nullptr, 68, 1, 0, 1, nullptr};
constexpr kernel_info unpaired = {nullptr, 0, 1, 0, 1, nullptr};

struct rate_pair {
  int32_t input_rate;
  int32_t output_rate;
  const kernel_info* kernel;
};

constexpr rate_pair rate_pairs[] = {
    {8000, 16000, &up2_kernel},        {16000, 32000, &up2_kernel},
    {16000, 8000, &down2_kernel},      {32000, 16000, &down2_kernel},
    {16000, 48000, &up3_kernel},       {32000, 96000, &up3_kernel},
    {48000, 16000, &down3_kernel},     {96000, 32000, &down3_kernel},
    {44100, 16000, &down_11_4_kernel}, {32000, 48000, &kernel_3_2_info},
    {48000, 32000, &kernel_2_3_info},  {16000, 44100, &no_kernel},
};

// Faster bodies of a kernel, each used when the processor has its flag (the last that fits
// wins); every one gives the plain kernel's samples.
struct kernel_body {
  resampler_kernel plain;
  uint32_t flag;
  resampler_kernel body;
};
constexpr kernel_body faster_bodies[] = {{kernel_3_2, platform_cpu_sse2, kernel_3_2_sse2}};

resampler_kernel body_for(resampler_kernel plain, uint32_t cpu_flags) {
  resampler_kernel chosen = plain;
  for (const kernel_body& faster : faster_bodies)
    if (faster.plain == plain && (cpu_flags & faster.flag) != 0) chosen = faster.body;
  return chosen;
}

const kernel_info* find_kernel(int32_t input_rate, int32_t output_rate) {
  if (input_rate == output_rate && rate_ok(input_rate) && input_rate != 96000) return &copy_kernel;
  for (const rate_pair& pair : rate_pairs)
    if (pair.input_rate == input_rate && pair.output_rate == output_rate) return pair.kernel;
  return &unpaired;
}

int32_t exact_output_count(const resampler* converter, const kernel_info* info, int32_t n) {
  if (info->run == nullptr) return 0;
  if (info->count != nullptr) return info->count(converter, n);
  return static_cast<int32_t>(int64_t{n} / info->down * info->up);
}

// History then block into the work buffer, the kernel, the block's tail into the history.
int32_t run_block(resampler* converter, const int16_t* input, int32_t n, int16_t* output,
                  int32_t capacity) {
  const int32_t history = converter->filter_length;
  std::memcpy(converter->work, converter->history, static_cast<size_t>(history) * sizeof(int16_t));
  std::memcpy(converter->work + history, input, static_cast<size_t>(n) * sizeof(int16_t));
  const int32_t count =
      converter->kernel ? converter->kernel(converter, converter->work, n, output, capacity) : 0;
  std::memcpy(converter->history, input + n - history,
              static_cast<size_t>(history) * sizeof(int16_t));
  return count;
}

// A fixed 10 ms path: 160 samples of the tick through a converter of exactly this pair.
int32_t fixed_path(resampler* converter, const tick_record* tick, int16_t* output, int32_t capacity,
                   int32_t output_rate, int32_t produced) {
  if (converter == nullptr || tick == nullptr || tick->data[0] == nullptr || output == nullptr ||
      capacity < produced)
    return 0;
  if (converter->input_rate != 16000 || converter->output_rate != output_rate ||
      converter->max_block < static_cast<int32_t>(tick_buffer_bytes / 2))
    return 0;
  return run_block(converter, tick->data[0], tick_buffer_bytes / 2, output, produced);
}

}  // namespace

bool resampler_rates_ok(int32_t input_rate, int32_t output_rate) {
  return rate_ok(input_rate) && rate_ok(output_rate);
}

resampler_kernel resampler_pick_kernel(int32_t input_rate, int32_t output_rate) {
  return resampler_pick_kernel_for(input_rate, output_rate, platform_cpu_flags());
}

resampler_kernel resampler_pick_kernel_for(int32_t input_rate, int32_t output_rate,
                                           uint32_t cpu_flags) {
  return body_for(find_kernel(input_rate, output_rate)->run, cpu_flags);
}

int32_t resampler_filter_length(int32_t input_rate, int32_t output_rate) {
  return find_kernel(input_rate, output_rate)->filter_length;
}

int resampler_get_info(const resampler_params* params, alg_mem_rec* records) {
  const int64_t block = params->max_block > 0 ? params->max_block : 0;
  const int64_t work = (2 * (resampler_history_max + block) + 3) / 4 * 4;
  records[0] = {sizeof(resampler), 128, alg_space_internal, alg_attr_persistent, nullptr};
  records[1] = {resampler_history_bytes, 8, alg_space_internal, alg_attr_persistent, nullptr};
  records[2] = {static_cast<uint32_t>(work > UINT32_MAX ? UINT32_MAX : work), 128,
                alg_space_internal, alg_attr_scratch, nullptr};
  return resampler_record_count;
}

resampler* resampler_create(const resampler_params* params, const alg_mem_rec* records) {
  auto* converter = static_cast<resampler*>(records[0].base);
  converter->history = static_cast<int16_t*>(records[1].base);
  converter->work = static_cast<int16_t*>(records[2].base);
  std::memcpy(converter->records, records, sizeof(converter->records));
  converter->owner_id = params->owner_id;
  if (!resampler_rates_ok(params->input_rate, params->output_rate)) {
    as_report_error(params->owner_id, resampler_error_bad_rate);
    as_log(params->owner_id, 0, "resampler: creation failed; cannot resample from %dHz to %dHz",
           params->input_rate, params->output_rate);
    return nullptr;
  }
  const kernel_info* info = find_kernel(params->input_rate, params->output_rate);
  converter->input_rate = params->input_rate;
  converter->output_rate = params->output_rate;
  converter->max_block = params->max_block;
  converter->phase = 0;
  converter->kernel = body_for(info->run, platform_cpu_flags());
  converter->filter_length = info->filter_length;
  converter->reserved[0] = 0;
  converter->reserved[1] = 0;
  as_log(params->owner_id, 0, "resampler: creation successful; resampling from %dHz to %dHz",
         params->input_rate, params->output_rate);
  std::memset(converter->history, 0,
              static_cast<size_t>(converter->filter_length) * sizeof(int16_t));
  return converter;
}

int32_t resampler_get_param(const resampler* converter) {
  return converter->filter_length;
}

int32_t as_alg_resampler_resample(resampler* converter, const int16_t* input, int32_t n,
                                  int16_t* output, int32_t capacity) {
  if (converter == nullptr) {
    os_errorf("as_alg_resampler_resample; resampler is zero!\n");
    return 0;
  }
  const kernel_info* info = find_kernel(converter->input_rate, converter->output_rate);
  const bool block_ok = n >= 0 && n <= converter->max_block && n >= converter->filter_length &&
                        n % info->block_multiple == 0;
  if (!block_ok || input == nullptr || output == nullptr ||
      capacity < exact_output_count(converter, info, n)) {
    os_errorf(
        "as_alg_resampler_resample; invalid input conditions: ib:%p ibl:%d, mis:%d, fl:%d, "
        "ob:%p, obl:%d, isr:%d osr:%d\n",
        static_cast<const void*>(input), n, converter->max_block, converter->filter_length,
        static_cast<const void*>(output), capacity, converter->input_rate, converter->output_rate);
    return 0;
  }
  return run_block(converter, input, n, output, capacity);
}

void resampler_resample_record(resampler* converter, resampler_block* block) {
  block->samples = as_alg_resampler_resample(converter, block->input, block->input_samples,
                                             block->output, block->capacity);
}

int32_t resampler_filter_block(resampler* converter, const tick_record* tick, int16_t* output,
                               int32_t capacity) {
  return fixed_path(converter, tick, output, capacity, 8000, 80);
}

int32_t resampler_tick_16k_to_48k(resampler* converter, const tick_record* tick, int16_t* output,
                                  int32_t capacity) {
  return fixed_path(converter, tick, output, capacity, 48000, 480);
}
