// audio/g7221_core.cpp: inverse DCT-IV, MLT synthesis and categorisation of G.722.1.
#include "audio/g7221_core.h"

#include "audio/basic_ops.h"
#include "audio/g7221_tables.h"

namespace {

using cos_msin = const int16_t (*)[2];

// Rotation stages, smallest set first.
const cos_msin synthesis_rotations[] = {s_cos_msin_2,  s_cos_msin_4,  s_cos_msin_8,
                                        s_cos_msin_16, s_cos_msin_32, s_cos_msin_64};

// Sum-and-difference stages down to blocks of 10: each set's pairs go to its low half in order
// and its high half in reverse. The first stage adds dither and halves.
void butterfly_stages(const int16_t* input, int16_t* buffer_a, int16_t* buffer_b, int length,
                      int length_log, const int16_t* dither_values, const int16_t** result) {
  const int16_t* in_buffer = input;
  int16_t* out_buffer = buffer_a;
  int dither_index = 0;
  for (int set_count_log = 0; set_count_log <= length_log - 2; ++set_count_log) {
    const int set_span = length >> set_count_log;
    const int set_count = 1 << set_count_log;
    const int16_t* in = in_buffer;
    int16_t* next_out_base = out_buffer;
    for (int set = 0; set < set_count; ++set) {
      int16_t* out_low = next_out_base;
      next_out_base += set_span;
      int16_t* out_high = next_out_base;
      do {
        const int16_t low = *in++;
        const int16_t high = *in++;
        int16_t out_low_value;
        int16_t out_high_value;
        if (set_count_log == 0) {
          int16_t dithered = add(low, dither_values[dither_index++]);
          out_low_value = extract_l(L_shr(L_add(dithered, high), 1));
          dithered = add(low, dither_values[dither_index++]);
          out_high_value = extract_l(L_shr(L_sub(dithered, high), 1));
        } else {
          out_low_value = add(low, high);
          out_high_value = add(low, negate(high));
        }
        *out_low++ = out_low_value;
        *--out_high = out_high_value;
      } while (out_low < out_high);
    }
    in_buffer = out_buffer;
    out_buffer = out_buffer == buffer_a ? buffer_b : buffer_a;
  }
  *result = in_buffer;
}

}  // namespace

void g7221_idct4(const int16_t* input, int16_t* output, int length) {
  int16_t buffer_a[g7221_max_length];
  int16_t buffer_b[g7221_max_length];
  int16_t buffer_c[g7221_max_length];
  const bool wide = length == frame_length_32k;
  const int length_log = wide ? 7 : 6;
  const int16_t* stage_in = nullptr;
  butterfly_stages(input, buffer_a, buffer_b, length, length_log, wide ? max_dither : dither,
                   &stage_in);

  // The 10-point cores.
  for (int block = 0; block < length; block += dct_core_size) {
    for (int k = 0; k < dct_core_size; ++k) {
      int32_t sum = 0;
      for (int j = 0; j < dct_core_size; ++j)
        sum = L_mac(sum, stage_in[block + j], dct_core_s[j][k]);
      buffer_c[block + k] = round_l(sum);
    }
  }

  // Rotation stages rebuild the whole transform.
  const int16_t* in_buffer = buffer_c;
  int16_t* out_buffer = buffer_a;
  int stage = 0;
  for (int set_count_log = length_log - 2; set_count_log >= 0; --set_count_log, ++stage) {
    const int set_span = length >> set_count_log;
    const int set_count = 1 << set_count_log;
    const int half_span = set_span >> 1;
    if (set_count_log == 0) out_buffer = output;
    const int16_t* next_in_base = in_buffer;
    int16_t* next_out_base = out_buffer;
    for (int set = 0; set < set_count; ++set) {
      const int16_t* in_low = next_in_base;
      const int16_t* in_high = in_low + half_span;
      next_in_base += set_span;
      int16_t* out_low = next_out_base;
      next_out_base += set_span;
      int16_t* out_high = next_out_base;
      cos_msin factors = synthesis_rotations[stage];
      do {
        int32_t sum = L_mac(0, factors[0][0], *in_low);
        sum = L_mac(sum, negate(factors[0][1]), *in_high);
        const int16_t first_low = round_l(L_shl(sum, 1));
        sum = L_mac(0, factors[0][1], *in_low);
        sum = L_mac(sum, factors[0][0], *in_high);
        const int16_t first_high = round_l(L_shl(sum, 1));
        *out_low++ = first_low;
        *--out_high = first_high;
        ++in_low;
        ++in_high;
        sum = L_mac(0, factors[1][0], *in_low);
        sum = L_mac(sum, factors[1][1], *in_high);
        const int16_t second_low = round_l(L_shl(sum, 1));
        sum = L_mac(0, factors[1][1], *in_low);
        sum = L_mac(sum, negate(factors[1][0]), *in_high);
        const int16_t second_high = round_l(L_shl(sum, 1));
        *out_low++ = second_low;
        *--out_high = second_high;
        ++in_low;
        ++in_high;
        factors += 2;
      } while (out_low < out_high);
    }
    in_buffer = out_buffer;
    out_buffer = out_buffer == buffer_a ? buffer_b : buffer_a;
  }
  if (!wide) {
    for (int i = 0; i < length; ++i) output[i] = add(output[i], syn_bias_7khz[i]);
  }
}

void g7221_mlt_synthesis(const int16_t* coefficients, int16_t* old_samples, int16_t* output,
                         int length, int16_t shift) {
  int16_t new_samples[g7221_max_length];
  const int half = length / 2;
  g7221_idct4(coefficients, new_samples, length);
  if (shift > 0) {
    for (int i = 0; i < length; ++i) new_samples[i] = shr(new_samples[i], shift);
  } else if (shift < 0) {
    const int16_t left = negate(shift);
    for (int i = 0; i < length; ++i) new_samples[i] = shl(new_samples[i], left);
  }
  const int16_t* window =
      length == frame_length_32k ? max_rmlt_to_samples_window : rmlt_to_samples_window;
  const int16_t* window_new = window;
  const int16_t* window_old = window + length;
  const int16_t* new_pointer = new_samples + half;
  int16_t* old_pointer = old_samples;
  int16_t* out = output;
  for (int i = 0; i < half; ++i) {
    int32_t sum = L_mac(0, *window_new++, *--new_pointer);
    sum = L_mac(sum, *--window_old, *old_pointer++);
    *out++ = round_l(L_shl(sum, 2));
  }
  for (int i = 0; i < half; ++i) {
    int32_t sum = L_mac(0, *window_new++, *new_pointer++);
    sum = L_mac(sum, negate(*--window_old), *--old_pointer);
    *out++ = round_l(L_shl(sum, 2));
  }
  for (int i = 0; i < half; ++i) old_samples[i] = new_samples[half + i];
}

namespace {

int16_t raw_category(int16_t offset, int16_t power_index) {
  int16_t category = shr(sub(offset, power_index), 1);
  if (category < 0) category = 0;
  if (category > num_categories - 1) category = num_categories - 1;
  return category;
}

int16_t category_offset(const int16_t* power_index, int regions, int16_t available_bits) {
  int16_t answer = -32;
  int16_t delta = 32;
  do {
    const int16_t trial = add(answer, delta);
    int16_t bits = 0;
    for (int region = 0; region < regions; ++region)
      bits = add(bits, expected_bits_table[raw_category(trial, power_index[region])]);
    if (sub(bits, sub(available_bits, 32)) >= 0) answer = trial;
    delta = shr(delta, 1);
  } while (delta > 0);
  return answer;
}

}  // namespace

void g7221_categorise(int16_t available_bits, int regions, int control_possibilities,
                      const int16_t* power_index, int16_t* categories, int16_t* balances) {
  const int16_t length = regions == number_of_regions_16k ? frame_length_16k : frame_length_32k;
  if (sub(available_bits, length) > 0) {
    int16_t excess = sub(available_bits, length);
    excess = extract_l(L_mult0(excess, 5));
    available_bits = add(shr(excess, 3), length);
  }
  const int16_t offset = category_offset(power_index, regions, available_bits);
  int16_t max_rate[g7221_max_regions];
  int16_t min_rate[g7221_max_regions];
  int16_t expected = 0;
  for (int region = 0; region < regions; ++region) {
    categories[region] = raw_category(offset, power_index[region]);
    max_rate[region] = min_rate[region] = categories[region];
    expected = add(expected, expected_bits_table[categories[region]]);
  }
  int16_t max_bits = expected;
  int16_t min_bits = expected;
  int max_pointer = control_possibilities;
  int min_pointer = control_possibilities;
  int16_t changes[2 * g7221_max_control_possibilities];
  for (int j = 0; j < control_possibilities - 1; ++j) {
    if (sub(add(max_bits, min_bits), shl(available_bits, 1)) <= 0) {
      // One category lower (more bits) where the region is furthest below its raw category.
      int16_t raw_min = 99;
      int raw_min_index = 0;
      for (int region = 0; region < regions; ++region) {
        if (max_rate[region] > 0) {
          const int16_t value = sub(sub(offset, power_index[region]), shl(max_rate[region], 1));
          if (sub(value, raw_min) < 0) {
            raw_min = value;
            raw_min_index = region;
          }
        }
      }
      changes[--max_pointer] = static_cast<int16_t>(raw_min_index);
      max_bits = sub(max_bits, expected_bits_table[max_rate[raw_min_index]]);
      if (max_rate[raw_min_index] > 0) max_rate[raw_min_index] = sub(max_rate[raw_min_index], 1);
      max_bits = add(max_bits, expected_bits_table[max_rate[raw_min_index]]);
    } else {
      // One category higher (fewer bits), searched from the highest region down.
      int16_t raw_max = -99;
      int raw_max_index = 0;
      for (int region = regions - 1; region >= 0; --region) {
        if (min_rate[region] < num_categories - 1) {
          const int16_t value = sub(sub(offset, power_index[region]), shl(min_rate[region], 1));
          if (sub(value, raw_max) > 0) {
            raw_max = value;
            raw_max_index = region;
          }
        }
      }
      changes[min_pointer++] = static_cast<int16_t>(raw_max_index);
      min_bits = sub(min_bits, expected_bits_table[min_rate[raw_max_index]]);
      if (min_rate[raw_max_index] < num_categories - 1)
        min_rate[raw_max_index] = add(min_rate[raw_max_index], 1);
      min_bits = add(min_bits, expected_bits_table[min_rate[raw_max_index]]);
    }
  }
  for (int region = 0; region < regions; ++region) categories[region] = max_rate[region];
  for (int j = 0; j < control_possibilities - 1; ++j) balances[j] = changes[max_pointer++];
}
