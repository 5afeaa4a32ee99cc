// audio/adf.cpp: the band filters.
#include "audio/adf.h"

#include <cstring>
#include <mutex>

#include "audio/basic_ops.h"
#include "media/base/os.h"

namespace {

// First half of the symmetric prototype (h[31 - k] = h[k]).
constexpr float prototype_half[16] = {
    -0.00116f, -0.00139f, 0.00196f, 0.00293f, -0.00438f, -0.00637f, 0.00903f, 0.01248f,
    -0.01694f, -0.02274f, 0.03045f, 0.04118f, -0.05729f, -0.08501f, 0.1472f,  0.45005f};

adf_tables tables;
std::once_flag tables_once;

float prototype(int k) {
  return k < 16 ? prototype_half[k] : prototype_half[31 - k];
}

// Single-precision product, truncated toward zero.
int16_t truncated(float scale, float value) {
  // Truncation drops the fraction on either side of zero: 4096 x -0.00116 = -4.75 is stored as -4.
  return static_cast<int16_t>(scale * value);
}

// The 16 stored halves add up to 0.5, so 32 taps sum to 1 and the scale of 4096 is undone by the
// >> 12 in adf_analyse. Synthesis spends half of the taps on one output sample, hence twice the
// scale. The high-band tables are the low ones with alternate signs: analysis_low[0] is -4,
// analysis_high[0] is 4.
void build_tables() {
  for (int j = 0; j < 32; ++j) {
    tables.analysis_low[j] = truncated(4096.0f, prototype(j));
    tables.analysis_high[j] = truncated(4096.0f, ((31 - j) % 2 ? -1.0f : 1.0f) * prototype(31 - j));
    tables.synthesis_low[j] = truncated(8192.0f, prototype(31 - j));
    tables.synthesis_high[j] = truncated(8192.0f, (j % 2 ? -1.0f : 1.0f) * prototype(j));
  }
}

}  // namespace

const adf_tables& adf_coefficients() {
  std::call_once(tables_once, build_tables);
  return tables;
}

// Building the tables here keeps that work out of the first audio call. A state serves one
// direction: adf_analyse keeps inputs in the first 32 entries, where adf_synthesise keeps low-band
// samples.
void adf_state_init(adf_state* state) {
  adf_coefficients();
  std::memset(state, 0, sizeof(*state));
}

void adf_analyse(adf_state* state, const int16_t* input, int16_t* high, int16_t* low, int count,
                 void* work, int work_bytes) {
  const int needed = 2 * count + 192;
  if (work_bytes < needed)
    os_exitf("Insufficient temp memory in adf_analyse %d %d\n", needed, work_bytes);
  const adf_tables& coefficients = adf_coefficients();
  // The history sits directly before the new input, so a window can run across the call boundary
  // without a special case.
  int16_t* x = static_cast<int16_t*>(work);
  std::memcpy(x, state->history, 32 * sizeof(int16_t));
  std::memcpy(x + 32, input, static_cast<size_t>(count) * sizeof(int16_t));
  for (int n = 0; n < count / 2; ++n) {
    int32_t low_sum = 0;
    int32_t high_sum = 0;
    for (int i = 0; i < 32; ++i) {
      // The absolute taps sum to at most about 7295, so 32768 x 7295 stays below 2^28 and fits 32
      // bits; the shifted sum can still pass 16 bits, hence saturate16.
      low_sum += int32_t{x[2 * n + i]} * coefficients.analysis_low[i];
      high_sum += int32_t{x[2 * n + i]} * coefficients.analysis_high[i];
    }
    low[n] = saturate16(low_sum >> 12);
    high[n] = saturate16(high_sum >> 12);
  }
  std::memcpy(state->history, x + count, 32 * sizeof(int16_t));
}

void adf_synthesise(adf_state* state, const int16_t* high, const int16_t* low, int16_t* output,
                    int count, void* work, int work_bytes) {
  const int needed = 4 * count + 256;
  if (work_bytes < needed)
    os_exitf("Not enough memory in adf_synthesise %d %d\n", needed, work_bytes);
  const adf_tables& coefficients = adf_coefficients();
  int16_t* a = static_cast<int16_t*>(work);
  int16_t* b = a + 32 + count;
  std::memcpy(a, state->history, 32 * sizeof(int16_t));
  std::memcpy(a + 32, low, static_cast<size_t>(count) * sizeof(int16_t));
  std::memcpy(b, state->history + 32, 32 * sizeof(int16_t));
  std::memcpy(b + 32, high, static_cast<size_t>(count) * sizeof(int16_t));
  // Even and odd outputs take alternate taps, and the odd window starts one sample later; the
  // highest index read is count + 15.
  for (int i = 1; i <= count; ++i) {
    int32_t even = 0;
    int32_t odd = 0;
    for (int k = 0; k < 16; ++k) {
      even += int32_t{coefficients.synthesis_low[2 * k]} * a[i - 1 + k] +
              int32_t{coefficients.synthesis_high[2 * k]} * b[i - 1 + k];
      odd += int32_t{coefficients.synthesis_low[2 * k + 1]} * a[i + k] +
             int32_t{coefficients.synthesis_high[2 * k + 1]} * b[i + k];
    }
    output[2 * i - 2] = saturate16(even >> 12);
    output[2 * i - 1] = saturate16(odd >> 12);
  }
  std::memcpy(state->history, a + count, 32 * sizeof(int16_t));
  std::memcpy(state->history + 32, b + count, 32 * sizeof(int16_t));
}
