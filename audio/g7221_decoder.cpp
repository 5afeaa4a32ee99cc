// audio/g7221_decoder.cpp: G.722.1 frame decoding.
#include "audio/g7221_decoder.h"

#include <algorithm>
#include <cstring>

#include "audio/basic_ops.h"
#include "audio/g7221_core.h"
#include "audio/g7221_tables.h"
#include "media/base/os.h"

namespace {

// The error values are separate bits that decode_coefficients combines; a nonzero result makes
// g7221_decode_frame conceal the frame.
constexpr int16_t frame_error_tail = 1;
constexpr int16_t frame_error_ran_out = 2;
constexpr int16_t frame_error_index = 4;

using decoder_tree = const int16_t (*)[2];
// A positive entry is the next node; zero or a negative entry ends the code and holds the negated
// vector index.
const decoder_tree vector_trees[7] = {mlt_decoder_tree_category_0, mlt_decoder_tree_category_1,
                                      mlt_decoder_tree_category_2, mlt_decoder_tree_category_3,
                                      mlt_decoder_tree_category_4, mlt_decoder_tree_category_5,
                                      mlt_decoder_tree_category_6};
// Number of nodes in each tree, used to keep the node index inside its table.
constexpr int vector_tree_nodes[7] = {180, 93, 47, 519, 208, 191, 31};

// Takes bits from the top of each word down. Past the last word it supplies zeros. It leaves
// number_of_bits_left alone, so callers must do that count themselves.
void next_bit(g7221_bit_reader* reader) {
  if (reader->code_bit_count == 0) {
    reader->current_word =
        reader->code_word_ptr < reader->code_word_end ? *reader->code_word_ptr++ : 0;
    reader->code_bit_count = 16;
  }
  reader->code_bit_count--;
  reader->next_bit = static_cast<int16_t>(
      (static_cast<uint16_t>(reader->current_word) >> reader->code_bit_count) & 1);
}

// The first bit read becomes the highest bit of the value. As with next_bit, the caller deducts
// the bits from the budget.
int16_t read_bits(g7221_bit_reader* reader, int count) {
  int16_t value = 0;
  for (int i = 0; i < count; ++i) {
    next_bit(reader);
    value = static_cast<int16_t>((value << 1) | reader->next_bit);
  }
  return value;
}

int16_t deviation_at(int index) {
  return int_region_standard_deviation_table[std::clamp(index, 0, 63)];
}

// Region power indices, the frame's shift and the standard deviations.
void decode_envelope(g7221_bit_reader* reader, int regions, int16_t* power_index,
                     int16_t* deviation, int16_t* shift) {
  power_index[0] = sub(read_bits(reader, first_region_power_bits), esf_adjustment_to_rms_index);
  reader->number_of_bits_left = sub(reader->number_of_bits_left, first_region_power_bits);
  for (int region = 1; region < regions; ++region) {
    int node = 0;
    do {
      next_bit(reader);
      node = differential_region_power_decoder_tree[region][node][reader->next_bit];
      reader->number_of_bits_left = sub(reader->number_of_bits_left, 1);
    } while (node > 0);
    // A leaf of -3 means drp_diff_min + 3, the reverse of the encoder's code index; a leaf of 0 is
    // the steepest fall.
    power_index[region] =
        add(power_index[region - 1], add(negate(static_cast<int16_t>(node)), drp_diff_min));
  }

  int32_t sum = 0;
  int16_t max_index = 0;
  for (int region = 0; region < regions; ++region) {
    const int16_t index = add(power_index[region], region_power_table_num_negatives);
    if (sub(index, max_index) > 0) max_index = index;
    sum = L_add(sum, deviation_at(index));
  }
  int16_t result = 9;
  // The decoder derives the shift from the envelope alone. Each step down halves the deviation sum
  // and lowers the top index by 2, until the sum is below 8 and the index at most 28, or the shift
  // reaches -1.
  while (result >= 0 && (L_sub(sum, 8) >= 0 || sub(max_index, 28) > 0)) {
    result = sub(result, 1);
    sum = L_shr(sum, 1);
    max_index = sub(max_index, 2);
  }
  *shift = result;
  // One shift is worth two index steps, so the deviations come out scaled by the shift that
  // g7221_mlt_synthesis later removes.
  const int16_t offset = add(shl(result, 1), region_power_table_num_negatives);
  for (int region = 0; region < regions; ++region)
    deviation[region] = deviation_at(add(power_index[region], offset));
}

// Splits a vector index into its magnitudes; returns how many are not zero.
int index_to_array(int16_t index, int16_t* magnitudes, int category) {
  // The index is a number in base max_bin + 1 whose last digit is the last magnitude. In base 3
  // with two digits, 7 would give 2 and 1. Multiplying by the inverse replaces the division.
  const int16_t base = add(max_bin[category], 1);
  const int16_t inverse = max_bin_plus_one_inverse[category];
  int nonzero = 0;
  int16_t rest = index;
  for (int j = vector_dimension[category] - 1; j >= 0; --j) {
    const int16_t quotient = mult(rest, inverse);
    magnitudes[j] = sub(rest, extract_l(L_mult0(quotient, base)));
    rest = quotient;
    if (magnitudes[j] != 0) ++nonzero;
  }
  return nonzero;
}

void noise_fill(g7221_random* random, int16_t* region_coefs, int16_t level, bool zeros_only) {
  const int16_t positive = level;
  const int16_t negative = negate(level);
  for (int half = 0; half < 2; ++half) {
    // One random word serves ten coefficients. Two words are drawn on each call however many
    // values are filled, so the generator's progress doesn't depend on the number of zeros.
    int16_t word = g7221_random_next(random);
    for (int j = 0; j < 10; ++j) {
      int16_t& value = region_coefs[half * 10 + j];
      if (!zeros_only || value == 0) {
        // A random bit is used up only when a value is filled; kept coefficients do not advance
        // the word.
        value = (word & 1) ? positive : negative;
        word = shr(word, 1);
      }
    }
  }
}

// Vector decoding of every region; returns true when the bits ran out.
bool decode_vectors(g7221_bit_reader* reader, g7221_random* random, int regions,
                    int16_t* categories, const int16_t* deviation, int16_t* coefficients) {
  bool ran_out = false;
  for (int region = 0; region < regions; ++region) {
    int category = categories[region];
    int16_t* region_coefs = coefficients + region * region_size;
    const int16_t deviation_value = deviation[region];
    if (category < 7) {
      const decoder_tree tree = vector_trees[category];
      const int dimension = vector_dimension[category];
      int16_t* out = region_coefs;
      for (int vector = 0; vector < number_of_vectors[category]; ++vector) {
        int node = 0;
        do {
          // Checked before each bit, so a code cut off by the end of the budget is dropped. This
          // break leaves only the tree walk; the test after it leaves the vector loop.
          if (reader->number_of_bits_left <= 0) {
            ran_out = true;
            break;
          }
          next_bit(reader);
          node = tree[std::min(node, vector_tree_nodes[category] - 1)][reader->next_bit];
          reader->number_of_bits_left = sub(reader->number_of_bits_left, 1);
        } while (node > 0);
        if (ran_out) break;
        int16_t magnitudes[5];
        const int sign_count = index_to_array(static_cast<int16_t>(-node), magnitudes, category);
        // A vector whose signs are not all there is dropped whole.
        if (reader->number_of_bits_left < sign_count) {
          ran_out = true;
          break;
        }
        int16_t signs = 0;
        int16_t bit = 0;
        if (sign_count != 0) {
          signs = read_bits(reader, sign_count);
          reader->number_of_bits_left =
              sub(reader->number_of_bits_left, static_cast<int16_t>(sign_count));
          // Points at the first sign read: with three signs the mask starts at 4 and moves to 2
          // and 1.
          bit = shl(1, static_cast<int16_t>(sign_count - 1));
        }
        for (int j = 0; j < dimension; ++j) {
          // A sign is taken only by a value that is not zero after scaling: in a quiet region a
          // coded magnitude can scale to 0, and the remaining signs then move up one place.
          int16_t value = extract_l(L_shr(
              L_mult0(mlt_quant_centroid[category][magnitudes[j] & 15], deviation_value), 12));
          if (value != 0) {
            // A sign bit of 1 means positive, 0 negative.
            if ((signs & bit) == 0) value = negate(value);
            bit = shr(bit, 1);
          }
          *out++ = value;
        }
      }
      if (ran_out) {
        // Category 7 reads no bits, so the later regions become pure noise. The current region
        // does too, and its noise overwrites the vectors already decoded in it.
        for (int later = region + 1; later < regions; ++later) categories[later] = 7;
        category = 7;
      }
    }
    // In categories 5 and 6 only the coefficients decoded as zero get noise; below 5 the zeros
    // stay.
    if (category == 5 || category == 6) {
      noise_fill(random, region_coefs, mult(deviation_value, noise_fill_factor[category - 5]),
                 true);
    } else if (category == 7) {
      noise_fill(random, region_coefs, mult(deviation_value, noise_fill_factor[2]), false);
    }
  }
  // When a tree walk stopped with 0 bits left, this makes the count -1, which is how
  // decode_coefficients tells running out from an exact fit.
  if (ran_out) reader->number_of_bits_left = sub(reader->number_of_bits_left, 1);
  return ran_out;
}

int16_t decode_coefficients(g7221_decoder_state* state, int regions) {
  g7221_bit_reader* reader = &state->bits;
  const int control_bits = regions == number_of_regions_16k ? categorization_control_bits_16k
                                                            : categorization_control_bits_32k;
  const int possibilities = 1 << control_bits;
  int16_t power_index[g7221_max_regions];
  int16_t deviation[g7221_max_regions];
  decode_envelope(reader, regions, power_index, deviation, &state->shift);
  // The control value tells how many entries of the balance list to apply. It is at most
  // possibilities - 1, the length of that list.
  const int16_t control = read_bits(reader, control_bits);
  reader->number_of_bits_left =
      sub(reader->number_of_bits_left, static_cast<int16_t>(control_bits));

  int16_t categories[g7221_max_regions];
  int16_t balances[g7221_max_control_possibilities];
  // The budget passed in is what remains after the envelope and the control bits, so both must
  // have been deducted before this call.
  g7221_categorise(reader->number_of_bits_left, regions, possibilities, power_index, categories,
                   balances);
  for (int i = 0; i < control; ++i) {
    const int region = balances[i];
    // Each change moves one region to a cheaper category; control 0 keeps the richest set.
    if (categories[region] < num_categories - 1) categories[region] = add(categories[region], 1);
  }
  decode_vectors(reader, &state->random, regions, categories, deviation, state->coefficients);

  int16_t error = 0;
  if (reader->number_of_bits_left > 0) {
    for (int i = 0; i < reader->number_of_bits_left; ++i) {
      next_bit(reader);
      // Bits left over after the last vector are expected to be ones, so a single zero marks the
      // frame as damaged.
      if (reader->next_bit == 0) error |= frame_error_tail;
    }
  } else if (control < possibilities - 1 && reader->number_of_bits_left < 0) {
    // Not raised for the highest control value, where no cheaper set of categories was left to
    // choose.
    error |= frame_error_ran_out;
  }
  for (int region = 0; region < regions; ++region) {
    const int16_t coded = add(power_index[region], esf_adjustment_to_rms_index);
    // The same limits, -8 to 31, that the encoder puts on its envelope, so an index outside them
    // points to damaged data.
    if (coded > 31 || coded < -8) error |= frame_error_index;
  }
  return error;
}

}  // namespace

int16_t g7221_random_next(g7221_random* random) {
  // The sum wraps: the generator relies on it.
  int16_t word = static_cast<int16_t>(static_cast<uint16_t>(random->seed[0]) +
                                      static_cast<uint16_t>(random->seed[3]));
  // Moves negative sums up by one, so -1 becomes 0.
  if (word < 0) word = add(word, 1);
  // The seeds move from the oldest on, so that none is overwritten before it has been copied.
  random->seed[3] = random->seed[2];
  random->seed[2] = random->seed[1];
  random->seed[1] = random->seed[0];
  random->seed[0] = word;
  return word;
}

void g7221_decoder_init(g7221_decoder_state* state, int32_t bit_rate, bool wide, bool framed) {
  // Also clears the overlap samples and the saved coefficients, so a bad first frame is concealed
  // with zeros.
  std::memset(state, 0, sizeof(*state));
  for (int i = 0; i < 4; ++i) state->random.seed[i] = decoder_random_seed_init[i];
  state->bit_rate = bit_rate;
  state->wide = wide ? 1 : 0;
  state->framed = framed ? 1 : 0;
}

void g7221_decode_frame(g7221_decoder_state* state, const int16_t* words, int word_count,
                        int16_t* output) {
  // A frame lasts 1/50 second: at 24000 bit/s it has 480 bits, that is 30 words.
  if (word_count * 16 != state->bit_rate / 50)
    os_exitf("g722.1 decoder error, wrong number of encoded words passed in! %d %d\n",
             word_count * 16, static_cast<int>(state->bit_rate / 50));
  g7221_bit_reader* reader = &state->bits;
  reader->code_bit_count = 0;
  reader->current_word = 0;
  reader->code_word_ptr = words;
  reader->code_word_end = words + word_count;
  // The count is a signed 16-bit value, which holds for up to 2047 words (32752 bits).
  reader->number_of_bits_left = static_cast<int16_t>(16 * word_count);
  reader->next_bit = 0;
  if (state->framed) {
    read_bits(reader, 2);
    // Two bits are read at the front but six are deducted, so the last four bits of the frame stay
    // out of the coefficients' budget.
    reader->number_of_bits_left = sub(reader->number_of_bits_left, 6);
  }
  const int regions = state->wide ? number_of_regions_32k : number_of_regions_16k;
  const int length = state->wide ? frame_length_32k : frame_length_16k;
  const int valid = regions * region_size;

  // With the flag already set, the words are not decoded at all, and last_error stays 0.
  int16_t error = state->frame_error_flag;
  state->last_error = 0;
  if (error == 0) {
    state->last_error = decode_coefficients(state, regions);
    error = state->last_error;
  }
  if (error != 0) {
    // The first bad frame repeats the last good spectrum. The saved copy is then cleared, so a
    // second bad frame in a row brings zeros. The saved shift goes with its coefficients, as they
    // are scaled by it.
    std::memcpy(state->coefficients, state->old_coefficients, sizeof(int16_t) * valid);
    std::memset(state->old_coefficients, 0, sizeof(int16_t) * valid);
    state->shift = state->old_shift;
    state->old_shift = 0;
  } else {
    std::memcpy(state->old_coefficients, state->coefficients, sizeof(int16_t) * valid);
    state->old_shift = state->shift;
  }
  // The coefficients above the coded regions carry no data and are cleared for each frame before
  // the transform.
  for (int i = valid; i < length; ++i) state->coefficients[i] = 0;
  // Runs for concealed frames too, so the overlap with the next frame stays continuous.
  g7221_mlt_synthesis(state->coefficients, state->old_samples, output, length, state->shift);
}
