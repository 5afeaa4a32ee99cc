// audio/g7221_core.cpp: DCT-IV, MLT analysis and synthesis, envelope and categorisation of
// G.722.1.
#include "audio/g7221_core.h"

#include <algorithm>

#include "audio/basic_ops.h"
#include "audio/g7221_tables.h"

namespace {

using cos_msin = const int16_t (*)[2];

// The two directions of the transform differ only in their tables, the butterflies' scaling
// and the rotations' output scaling.
struct dct4_direction {
  // Indexed as [input][output]: dct4 sums down a column, so core[j][k] is the weight of input j in
  // output k.
  const int16_t (*core)[10];
  // One table of factor pairs for each rotation stage. A 320-point transform has five stages and
  // stops at the fifth table; a 640-point one uses all six.
  cos_msin rotations[6];   // smallest set first
  bool forward;            // every butterfly stage halves; otherwise only the first, with dither
  // With 1, each sum is doubled before rounding; with 0 it is rounded as it stands.
  int16_t rotation_shift;  // left shift of each rotation sum before rounding
};

const dct4_direction analysis_direction = {
    dct_core_a,
    {a_cos_msin_2, a_cos_msin_4, a_cos_msin_8, a_cos_msin_16, a_cos_msin_32, a_cos_msin_64},
    true,
    0};
const dct4_direction synthesis_direction = {
    dct_core_s,
    {s_cos_msin_2, s_cos_msin_4, s_cos_msin_8, s_cos_msin_16, s_cos_msin_32, s_cos_msin_64},
    false,
    1};

// Sum-and-difference stages down to blocks of 10: each set's pairs go to its low half in order
// and its high half in reverse.
void butterfly_stages(const dct4_direction& direction, const int16_t* input, int16_t* buffer_a,
                      int16_t* buffer_b, int length, int length_log, const int16_t* dither_values,
                      const int16_t** result) {
  // The input is read by the first stage alone. Later stages alternate between the two buffers, so
  // no stage reads the array that it writes.
  const int16_t* in_buffer = input;
  int16_t* out_buffer = buffer_a;
  int dither_index = 0;
  // For 320 points the span goes 320, 160, 80, 40, 20 in five stages, and the last one splits each
  // 20 into two blocks of 10. For 640 points there are six stages.
  for (int set_count_log = 0; set_count_log <= length_log - 2; ++set_count_log) {
    const int set_span = length >> set_count_log;
    const int set_count = 1 << set_count_log;
    const int16_t* in = in_buffer;
    int16_t* next_out_base = out_buffer;
    for (int set = 0; set < set_count; ++set) {
      int16_t* out_low = next_out_base;
      next_out_base += set_span;
      int16_t* out_high = next_out_base;
      // The low pointer climbs and the high one descends until they meet, so a set of span 20
      // takes ten pairs.
      do {
        const int16_t low = *in++;
        const int16_t high = *in++;
        int16_t out_low_value;
        int16_t out_high_value;
        if (direction.forward) {
          // The sum is formed in 32 bits and halved before it is cut to 16: 30000 and 20000 give
          // 25000, where a saturating 16-bit add would stop at 32767 first.
          out_low_value = extract_l(L_shr(L_add(low, high), 1));
          out_high_value = extract_l(L_shr(L_sub(low, high), 1));
        } else if (set_count_log == 0) {
          // The sum and the difference each take their own dither value, so the first stage uses
          // `length` values in all, two for each pair.
          int16_t dithered = add(low, dither_values[dither_index++]);
          out_low_value = extract_l(L_shr(L_add(dithered, high), 1));
          dithered = add(low, dither_values[dither_index++]);
          out_high_value = extract_l(L_shr(L_sub(dithered, high), 1));
        } else {
          out_low_value = add(low, high);
          // The two saturating steps are not the same as one subtraction: for high = -32768,
          // negate gives 32767, so low = -1 yields 32766 and not 32767.
          out_high_value = add(low, negate(high));
        }
        *out_low++ = out_low_value;
        *--out_high = out_high_value;
      } while (out_low < out_high);
    }
    in_buffer = out_buffer;
    // The result is handed back as a pointer because its place depends on the stage count: five
    // stages end in buffer_a, six in buffer_b.
    out_buffer = out_buffer == buffer_a ? buffer_b : buffer_a;
  }
  *result = in_buffer;
}

// The input is read only in the first butterfly stage and the output is written only in the last
// rotation stage, so both may be the same array.
void dct4(const dct4_direction& direction, const int16_t* input, int16_t* output, int length) {
  int16_t buffer_a[g7221_max_length];
  int16_t buffer_b[g7221_max_length];
  int16_t buffer_c[g7221_max_length];
  const bool wide = length == frame_length_32k;
  // The length must be 10 << (length_log - 1): 10 * 32 = 320 or 10 * 64 = 640. A length other than
  // 640 is handled with the short tables.
  const int length_log = wide ? 7 : 6;
  const int16_t* stage_in = nullptr;
  butterfly_stages(direction, input, buffer_a, buffer_b, length, length_log,
                   wide ? max_dither : dither, &stage_in);

  // The 10-point cores.
  for (int block = 0; block < length; block += dct_core_size) {
    for (int k = 0; k < dct_core_size; ++k) {
      // L_mac adds twice the product with saturation and round_l keeps the rounded high half, so
      // the table entries act as fractions of 32768.
      int32_t sum = 0;
      for (int j = 0; j < dct_core_size; ++j)
        sum = L_mac(sum, stage_in[block + j], direction.core[j][k]);
      buffer_c[block + k] = round_l(sum);
    }
  }

  // Rotation stages rebuild the whole transform.
  const int16_t shift = direction.rotation_shift;
  // Once the cores have filled buffer_c, nothing reads stage_in again, so the rotations can reuse
  // buffer_a and buffer_b.
  const int16_t* in_buffer = buffer_c;
  int16_t* out_buffer = buffer_a;
  int stage = 0;
  // The spans grow back from 20 to the full length, each stage joining two neighbouring halves
  // into one set.
  for (int set_count_log = length_log - 2; set_count_log >= 0; --set_count_log, ++stage) {
    const int set_span = length >> set_count_log;
    const int set_count = 1 << set_count_log;
    const int half_span = set_span >> 1;
    // The last stage writes straight to the caller's array, which saves a copy.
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
      // The factors restart for each set, as all sets of a stage share one table.
      cos_msin factors = direction.rotations[stage];
      do {
        // First rotation of the pass: low * f0 - high * f1 goes to the bottom of the set and low *
        // f1 + high * f0 to the top.
        int32_t sum = L_mac(0, factors[0][0], *in_low);
        sum = L_mac(sum, negate(factors[0][1]), *in_high);
        const int16_t first_low = round_l(L_shl(sum, shift));
        sum = L_mac(0, factors[0][1], *in_low);
        sum = L_mac(sum, factors[0][0], *in_high);
        const int16_t first_high = round_l(L_shl(sum, shift));
        *out_low++ = first_low;
        *--out_high = first_high;
        ++in_low;
        ++in_high;
        // The second rotation has the signs of the high input swapped: low * f0 + high * f1 at the
        // bottom, low * f1 - high * f0 at the top. The two forms alternate along the set, so each
        // pass takes two factor pairs and makes four outputs.
        sum = L_mac(0, factors[1][0], *in_low);
        sum = L_mac(sum, factors[1][1], *in_high);
        const int16_t second_low = round_l(L_shl(sum, shift));
        sum = L_mac(0, factors[1][1], *in_low);
        sum = L_mac(sum, negate(factors[1][0]), *in_high);
        const int16_t second_high = round_l(L_shl(sum, shift));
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
}

}  // namespace

void g7221_idct4(const int16_t* input, int16_t* output, int length) {
  dct4(synthesis_direction, input, output, length);
  // The short inverse transform gets its bias after the transform, the forward one before it; the
  // 640-point transforms have none.
  if (length != frame_length_32k) {
    for (int i = 0; i < length; ++i) output[i] = add(output[i], syn_bias_7khz[i]);
  }
}

void g7221_dct4(const int16_t* input, int16_t* output, int length) {
  if (length == frame_length_32k) {
    dct4(analysis_direction, input, output, length);
    return;
  }
  // The bias goes into a copy because the input is const. The copy holds one short frame, so a
  // length other than 640 must not exceed 320.
  int16_t biased[frame_length_16k];
  for (int i = 0; i < length; ++i) biased[i] = add(input[i], anal_bias[i]);
  dct4(analysis_direction, biased, output, length);
}

// Frames must be passed in order with the same history array, since each transform spans the
// previous frame and the new one.
int16_t g7221_mlt_analysis(const int16_t* new_samples, int16_t* history, int16_t* coefficients,
                           int length) {
  int16_t windowed[g7221_max_length];
  const int half = length / 2;
  const int16_t* window =
      length == frame_length_32k ? max_samples_to_rmlt_window : samples_to_rmlt_window;
  // First half from the history, second half from the new samples.
  const int16_t* window_low = window + half;
  // Both window pointers start in the middle and move outwards. The first loop leaves them at the
  // two ends of the window, and the second loop starts from there and moves inwards, so the loops
  // can't be swapped.
  const int16_t* window_high = window + half;
  const int16_t* sample_low = history + half;
  const int16_t* sample_high = history + half;
  int16_t* out = windowed;
  for (int i = 0; i < half; ++i) {
    int32_t sum = L_mac(0, *--window_low, *--sample_low);
    sum = L_mac(sum, *window_high++, *sample_high++);
    *out++ = round_l(sum);
  }
  sample_low = new_samples;
  sample_high = new_samples + length;
  for (int i = 0; i < half; ++i) {
    // Output half + i is window[length - 1 - i] * new[i] - window[i] * new[length - 1 - i].
    int32_t sum = L_mac(0, *--window_high, *sample_low++);
    sum = L_mac(sum, negate(*window_low++), *--sample_high);
    *out++ = round_l(sum);
  }
  // The history may be replaced only now, as the first loop above still needed the previous frame.
  for (int i = 0; i < length; ++i) history[i] = new_samples[i];

  // Block-floating-point shift: raise a quiet frame toward a peak of 14000.
  int16_t peak = 0;
  for (int i = 0; i < length; ++i) {
    const int16_t magnitude = abs_s(windowed[i]);
    if (magnitude > peak) peak = magnitude;
  }
  int16_t shift = 0;
  if (peak < 14000) {
    // Example: a peak of 1000 gives 2 * 1000 * 9587 >> 20 = 18, norm_s(18) is 10 and the shift 4,
    // which lifts the peak to 16000.
    const int16_t raised = peak < 438 ? add(peak, 1) : peak;
    const int16_t scaled = extract_l(L_shr(L_mult(raised, 9587), 20));
    const int16_t normalise = norm_s(scaled);
    // The scaled value is at most 255 here, so norm_s returns 0 only for a scaled value of 0, as
    // with silence or a peak up to 53. Such frames take the largest shift, 9.
    shift = normalise == 0 ? int16_t{9} : sub(normalise, 6);
  }
  int32_t magnitude_sum = 0;
  for (int i = 0; i < length; ++i) magnitude_sum = L_add(magnitude_sum, abs_s(windowed[i]));
  // sum / 128 is 2.5 times the mean magnitude for 320 samples and 5 times for 640. A frame whose
  // peak lies below that has its energy spread out and gets one shift less, to leave headroom in
  // the transform.
  if (peak < L_shr(magnitude_sum, 7)) shift = sub(shift, 1);

  if (shift > 0) {
    for (int i = 0; i < length; ++i) windowed[i] = shl(windowed[i], shift);
  } else if (shift < 0) {
    const int16_t right = negate(shift);
    for (int i = 0; i < length; ++i) windowed[i] = shr(windowed[i], right);
  }
  g7221_dct4(windowed, coefficients, length);
  return shift;
}

void g7221_mlt_synthesis(const int16_t* coefficients, int16_t* old_samples, int16_t* output,
                         int length, int16_t shift) {
  int16_t new_samples[g7221_max_length];
  const int half = length / 2;
  g7221_idct4(coefficients, new_samples, length);
  // Undoes the analysis scaling: a positive shift had raised the frame, so it is shifted down
  // here, and the other way round.
  if (shift > 0) {
    for (int i = 0; i < length; ++i) new_samples[i] = shr(new_samples[i], shift);
  } else if (shift < 0) {
    const int16_t left = negate(shift);
    for (int i = 0; i < length; ++i) new_samples[i] = shl(new_samples[i], left);
  }
  const int16_t* window =
      length == frame_length_32k ? max_rmlt_to_samples_window : rmlt_to_samples_window;
  const int16_t* window_new = window;
  // The old samples are weighted by the window read backwards from its end, while the new ones use
  // it forwards.
  const int16_t* window_old = window + length;
  const int16_t* new_pointer = new_samples + half;
  int16_t* old_pointer = old_samples;
  int16_t* out = output;
  for (int i = 0; i < half; ++i) {
    // Output i is window[i] * new[half - 1 - i] + window[length - 1 - i] * old[i]. All pointers
    // carry on into the second loop, which turns the two sample pointers round.
    int32_t sum = L_mac(0, *window_new++, *--new_pointer);
    sum = L_mac(sum, *--window_old, *old_pointer++);
    *out++ = round_l(L_shl(sum, 2));
  }
  for (int i = 0; i < half; ++i) {
    int32_t sum = L_mac(0, *window_new++, *new_pointer++);
    sum = L_mac(sum, negate(*--window_old), *--old_pointer);
    *out++ = round_l(L_shl(sum, 2));
  }
  // Both loops use only the lower half of the new transform. The upper half waits here for the
  // next frame, and can be stored only after the old values have been used.
  for (int i = 0; i < half; ++i) old_samples[i] = new_samples[half + i];
}

int16_t g7221_region_power(const int16_t* coefficients, int16_t shift, int regions,
                           int16_t* power_index, uint16_t* codes, int16_t* code_bits) {
  const int16_t* in = coefficients;
  for (int region = 0; region < regions; ++region) {
    int32_t energy = 0;
    for (int j = 0; j < region_size; ++j) {
      energy = L_mac0(energy, *in, *in);
      ++in;
    }
    // Normalise into 32768..65535, counting the shifts; half a step more above sqrt(2).
    int16_t power_shift = 0;
    // Each right shift halves the energy and counts one step up, until no bit above the low 16 is
    // set.
    while ((energy & 0x7fff0000) > 0) {
      energy = L_shr(energy, 1);
      power_shift = add(power_shift, 1);
    }
    // The test on power_shift ends the loop for a region of zeros, whose energy never grows: it
    // stops at -16.
    while (L_sub(energy, 32767) <= 0 && add(power_shift, 15) >= 0) {
      energy = L_shl(energy, 1);
      power_shift = sub(power_shift, 1);
    }
    // The extra step is taken from a normalised energy of 57926 upwards, as 57926 >> 1 = 28963.
    if (L_sub(L_shr(energy, 1), 28963) >= 0) power_shift = add(power_shift, 1);
    // One index step is a factor of 2 in energy. The frame's shift scaled the samples by 2^shift
    // and so the energy by 2^(2 * shift), which is why twice the shift is taken off.
    power_index[region] = extract_l(
        L_sub(L_add(35, L_sub(power_shift, L_shl(shift, 1))), region_power_table_num_negatives));
  }

  // Raise the valleys so that every peak can be reached by the largest difference.
  for (int region = regions - 2; region >= 0; --region) {
    const int16_t floor = sub(power_index[region + 1], drp_diff_max);
    if (power_index[region] < floor) power_index[region] = floor;
  }
  // Keeps the first region's code within 1..31 so that it fits its 5 bits; the other regions may
  // go down to -8.
  power_index[0] = std::clamp<int16_t>(power_index[0], sub(1, esf_adjustment_to_rms_index),
                                       sub(31, esf_adjustment_to_rms_index));
  for (int region = 1; region < regions; ++region)
    power_index[region] =
        std::clamp<int16_t>(power_index[region], sub(-8, esf_adjustment_to_rms_index),
                            sub(31, esf_adjustment_to_rms_index));

  int16_t bits = first_region_power_bits;
  code_bits[0] = first_region_power_bits;
  codes[0] = static_cast<uint16_t>(add(power_index[0], esf_adjustment_to_rms_index));
  for (int region = 1; region < regions; ++region) {
    // Rises already fit after the valleys were raised, but a steep fall can still be cut to
    // drp_diff_min.
    const int16_t difference = std::clamp<int16_t>(
        sub(power_index[region], power_index[region - 1]), drp_diff_min, drp_diff_max);
    const int16_t code_index = sub(difference, drp_diff_min);
    // Takes the value that the decoder will rebuild, so a clipped fall is made up for in the next
    // difference and does not build up.
    power_index[region] = add(power_index[region - 1], difference);
    code_bits[region] = differential_region_power_bits[region][code_index];
    codes[region] = differential_region_power_codes[region][code_index];
    bits = add(bits, code_bits[region]);
  }
  return bits;
}

namespace {

// A stronger region gets a lower category and so more bits: offset 10 with power index 4 gives 3,
// with power index 8 it gives 1.
int16_t raw_category(int16_t offset, int16_t power_index) {
  int16_t category = shr(sub(offset, power_index), 1);
  if (category < 0) category = 0;
  if (category > num_categories - 1) category = num_categories - 1;
  return category;
}

// Binary search with steps 32, 16, 8, 4, 2, 1 from -32, so the answer lies in -32..31. A higher
// offset means higher categories and fewer bits; a trial is kept while the expected bits stay at
// or above the budget less 32.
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
  // Only five eighths of the bits beyond the frame length count: with 320 samples and 400 bits,
  // the excess of 80 becomes 50 and the budget 370.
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
  // Filled from the middle outwards: steps to lower categories go downwards, steps to higher ones
  // upwards. With control_possibilities - 1 entries in total, neither end is passed.
  int16_t changes[2 * g7221_max_control_possibilities];
  for (int j = 0; j < control_possibilities - 1; ++j) {
    // Extends the side that keeps the middle of max_bits and min_bits near the budget: with both
    // at 300 and 310 available, 600 <= 620 adds a richer step.
    if (sub(add(max_bits, min_bits), shl(available_bits, 1)) <= 0) {
      // One category lower (more bits) where the region is furthest below its raw category.
      int16_t raw_min = 99;
      int raw_min_index = 0;
      for (int region = 0; region < regions; ++region) {
        if (max_rate[region] > 0) {
          const int16_t value = sub(sub(offset, power_index[region]), shl(max_rate[region], 1));
          // The strict comparison lets the lowest region win a tie. The tie rule is part of the
          // format, as the encoder and decoder must derive the same list.
          if (sub(value, raw_min) < 0) {
            raw_min = value;
            raw_min_index = region;
          }
        }
      }
      changes[--max_pointer] = static_cast<int16_t>(raw_min_index);
      max_bits = sub(max_bits, expected_bits_table[max_rate[raw_min_index]]);
      // If all regions are already at category 0, the index stays 0 and neither the category nor
      // the bits change, but the entry is still listed.
      if (max_rate[raw_min_index] > 0) max_rate[raw_min_index] = sub(max_rate[raw_min_index], 1);
      max_bits = add(max_bits, expected_bits_table[max_rate[raw_min_index]]);
    } else {
      // One category higher (fewer bits), searched from the highest region down.
      int16_t raw_max = -99;
      int raw_max_index = 0;
      for (int region = regions - 1; region >= 0; --region) {
        if (min_rate[region] < num_categories - 1) {
          const int16_t value = sub(sub(offset, power_index[region]), shl(min_rate[region], 1));
          // Here a tie goes to the highest region, because the search runs downwards.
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
  // The result starts from the richest categories. Read from max_pointer, the list first takes
  // back the steps to lower categories, last one first, and then goes on to the cheaper ones, so
  // each applied entry raises one region by one category.
  for (int region = 0; region < regions; ++region) categories[region] = max_rate[region];
  for (int j = 0; j < control_possibilities - 1; ++j) balances[j] = changes[max_pointer++];
}
