// audio/g7221_encoder.cpp: G.722.1 frame encoding.
#include "audio/g7221_encoder.h"

#include <cstring>

#include "audio/basic_ops.h"
#include "audio/g7221_core.h"
#include "audio/g7221_tables.h"
#include "media/base/os.h"

namespace {

// Turns blocks of samples into frames of 16-bit words. g7221_encode_frame runs the transform and
// hands its coefficients to g7221_encode_core, which codes the envelope, assigns categories and
// searches for a control value whose region codes fit the bit budget. Each region is coded into
// its own slot of a buffer, so the search can recode one region without touching the others;
// packing happens once, after the search. The state's sample history goes to the transform with
// each frame, so a stream's frames must pass through one initialised state in order.
const int16_t* const vector_bitcounts[7] = {
    mlt_sqvh_bitcount_category_0, mlt_sqvh_bitcount_category_1, mlt_sqvh_bitcount_category_2,
    mlt_sqvh_bitcount_category_3, mlt_sqvh_bitcount_category_4, mlt_sqvh_bitcount_category_5,
    mlt_sqvh_bitcount_category_6};
const uint16_t* const vector_codes[7] = {mlt_sqvh_code_category_0, mlt_sqvh_code_category_1,
                                         mlt_sqvh_code_category_2, mlt_sqvh_code_category_3,
                                         mlt_sqvh_code_category_4, mlt_sqvh_code_category_5,
                                         mlt_sqvh_code_category_6};

// A region's code bits are collected MSB first into 32-bit words. The longest region
// (category 0: ten 16-bit codes with two sign bits each) needs six.
constexpr int region_words = 6;
constexpr int region_bits_words = region_words * g7221_max_regions;

// Quantises and codes one region of category 0..6; returns its bits.
int16_t vector_huffman(int category, int16_t power_index, const int16_t* coefficients,
                       uint32_t* words) {
  // Takes number_of_vectors x dimension coefficients from the front of the region. The power index
  // must already be shifted to the table's origin, as g7221_encode_core does before calling.
  const int dimension = vector_dimension[category];
  const int vectors = number_of_vectors[category];
  const int16_t top = max_bin[category];
  const int16_t base = add(top, 1);
  const int16_t* bitcounts = vector_bitcounts[category];
  const uint16_t* codes = vector_codes[category];

  // Inverse of step size times standard deviation, with two more bits kept apart.
  int32_t product =
      L_mult(step_size_inverse_table[category], standard_deviation_inverse_table[power_index]);
  // The inner shift undoes the doubling in L_mult, and 4096 rounds the shift by 13 to nearest. The
  // result is in quarter units: 4103 splits into inverse 1025 and low_bits 3.
  product = L_shr(L_add(L_shr(product, 1), 4096), 13);
  const int16_t low_bits = static_cast<int16_t>(product & 3);
  const int16_t inverse = extract_l(L_shr(product, 2));

  uint32_t current = 0;
  int16_t bits_free = 32;
  int16_t region_bits = 0;
  for (int vector = 0; vector < vectors; ++vector) {
    int16_t index = 0;
    int16_t signs = 0;
    int16_t nonzero = 0;
    for (int j = 0; j < dimension; ++j) {
      const int16_t value = *coefficients++;
      int16_t magnitude = abs_s(value);
      // magnitude x inverse in Q13; the kept-apart bits (quarter units) and the dead zone's
      // own low bits come in as a 16-bit correction.
      int32_t scaled = L_shr(L_mult(magnitude, inverse), 1);
      // Brings back the precision that inverse lost: magnitude 10 with inverse 1025 and low_bits 3
      // gives scaled 10250 and, with no dead zone bits, a correction of 30 / 4 = 7, against an
      // exact 10257.5.
      int16_t correction = extract_l(L_mult(magnitude, low_bits));
      correction = extract_l(L_shr(correction, 1));
      correction = extract_l(L_add(correction, int_dead_zone_low_bits[category]));
      correction = extract_l(L_shr(correction, 2));
      scaled = L_add(scaled, int_dead_zone[category]);
      scaled = L_add(scaled, correction);
      // The shift truncates, so the dead zone constant added above decides how large a fraction
      // moves up to the next level.
      magnitude = extract_l(L_shr(scaled, 13));
      if (magnitude != 0) {
        nonzero = add(nonzero, 1);
        signs = shl(signs, 1);
        // Sign bits follow coefficient order, 1 for positive. Zero levels send none, so nonzero is
        // also the number of sign bits.
        if (value > 0) signs = add(signs, 1);
        if (magnitude > top) magnitude = top;
      }
      // The levels are digits in base top + 1, first coefficient most significant: with base 4,
      // levels 2 and 3 give 2 x 4 + 3 = 11. The clamp to top keeps a digit from spilling into its
      // neighbour.
      index = add(extract_l(L_shr(L_mult(index, base), 1)), magnitude);
    }
    const int16_t code_bits = add(bitcounts[index], nonzero);
    region_bits = add(region_bits, code_bits);
    // The signs sit directly below the vector's code, so both go out as one string of code_bits
    // bits.
    const uint32_t code =
        (static_cast<uint32_t>(codes[index]) << nonzero) + static_cast<uint16_t>(signs);
    const int16_t room = sub(bits_free, code_bits);
    if (room >= 0) {
      current += code << room;
      bits_free = room;
    } else {
      // The code straddles two words. With 5 bits free and 8 to write, room is -3: the upper 5
      // bits finish this word, the low 3 start the next, and 29 bits stay free.
      current += code >> -room;
      *words++ = current;
      bits_free = static_cast<int16_t>(32 + room);
      current = code << bits_free;
    }
  }
  *words = current;
  return region_bits;
}

struct bit_packer {
  int16_t* words;
  int16_t word_count;  // whole words the frame's bits fill
  int16_t index;       // words written
  // Runs from 16 down to 1; pack_bits resets it when it stores a word.
  int16_t bits_left;   // in the current word
  uint16_t current;
};

// Sends the low `count` bits of value, highest first. Bits beyond word_count are dropped, so an
// over-long frame cannot run past the output. A word is stored only when its 16th bit arrives,
// which is why the frame must be filled to a word boundary.
void pack_bits(bit_packer* packer, uint32_t value, int16_t count) {
  for (int16_t bit = sub(count, 1); bit >= 0; bit = sub(bit, 1)) {
    if (packer->index >= packer->word_count) return;
    packer->current =
        static_cast<uint16_t>(packer->current | (((value >> bit) & 1) << (packer->bits_left - 1)));
    if (--packer->bits_left == 0) {
      packer->words[packer->index++] = static_cast<int16_t>(packer->current);
      packer->current = 0;
      packer->bits_left = 16;
    }
  }
}

int16_t code_region(int16_t category, int16_t power_index, const int16_t* coefficients,
                    uint32_t* words) {
  // The last category sends no coefficients. Its buffer slot stays unwritten, and the zero bit
  // count keeps the packer from reading it.
  if (category >= num_categories - 1) return 0;
  return vector_huffman(category, power_index, coefficients, words);
}

}  // namespace

void g7221_encode_core(int16_t available_bits, int regions, int16_t* coefficients, int16_t shift,
                       int16_t* words) {
  const bool wide = regions == number_of_regions_32k;
  const int16_t control_bits =
      wide ? categorization_control_bits_32k : categorization_control_bits_16k;
  const int16_t possibilities = static_cast<int16_t>(1 << control_bits);
  const int16_t frame_bits = available_bits;

  int16_t power_index[g7221_max_regions];
  uint16_t envelope_codes[g7221_max_regions];
  int16_t envelope_bits[g7221_max_regions];
  const int16_t envelope =
      g7221_region_power(coefficients, shift, regions, power_index, envelope_codes, envelope_bits);
  available_bits = sub(sub(available_bits, envelope), control_bits);

  int16_t categories[g7221_max_regions];
  int16_t balances[g7221_max_control_possibilities];
  // Control value n means that the first n entries of balances have each moved their region one
  // category up. The search below keeps this true at each step, because only the control value is
  // sent.
  g7221_categorise(available_bits, regions, possibilities, power_index, categories, balances);

  // Indices relative to the quantiser tables; very loud regions are scaled down in steps of
  // 6 dB so that their coefficients stay within the tables' range.
  const int16_t offset = add(shl(shift, 1), region_power_table_num_negatives);
  for (int region = 0; region < regions; ++region) {
    power_index[region] = add(power_index[region], offset);
    // Two index steps match one halving of the coefficients: index 44 gives halves 2, the
    // coefficients are divided by 4 and the index becomes 40. The envelope codes and categories
    // were fixed earlier, so they still describe the true level.
    const int16_t halves = shr(sub(power_index[region], 39), 1);
    if (halves > 0) {
      int16_t* region_coefs = coefficients + region * region_size;
      for (int i = 0; i < region_size; ++i) {
        int32_t value = L_shl(region_coefs[i], 16);
        value = L_add(value, 32768);
        value = L_shr(value, halves);
        region_coefs[i] = extract_l(L_shr(value, 16));
      }
      power_index[region] = sub(power_index[region], shl(halves, 1));
    }
  }

  // Start in the middle of the control range, then search toward the budget.
  uint32_t region_words_buffer[region_bits_words];
  int16_t region_bits[g7221_max_regions];
  int16_t control = 0;
  // With 16 possibilities the search starts at 7, with entries 0 to 6 applied.
  const int16_t start = sub(shr(possibilities, 1), 1);
  for (; control < start; ++control)
    categories[balances[control]] = add(categories[balances[control]], 1);
  int16_t total = 0;
  for (int region = 0; region < regions; ++region) {
    region_bits[region] =
        code_region(categories[region], power_index[region], coefficients + region * region_size,
                    region_words_buffer + region * region_words);
    total = add(total, region_bits[region]);
  }
  // Replaces one region's share of the total. Change the region's category first, since the new
  // code is made from it.
  auto recode = [&](int region) {
    total = sub(total, region_bits[region]);
    region_bits[region] =
        code_region(categories[region], power_index[region], coefficients + region * region_size,
                    region_words_buffer + region * region_words);
    total = add(total, region_bits[region]);
  };
  // Bits to spare: undo the latest steps until the total reaches the budget or no step is left.
  while (total < available_bits && control > 0) {
    --control;
    const int region = balances[control];
    categories[region] = sub(categories[region], 1);
    recode(region);
  }
  // Over budget: apply steps again. With 320 bits available, totals of 300, 312 and 326 end the
  // loop above, and one step here returns to 312. If the last control value is still too long,
  // packing cuts the codes off.
  while (total > available_bits && control < possibilities - 1) {
    const int region = balances[control];
    categories[region] = add(categories[region], 1);
    recode(region);
    ++control;
  }

  // Pack: envelope, control value, then each region's code bits, to the frame's end.
  bit_packer packer = {words, 0, 0, 16, 0};
  // Rounds up, so a framed 634-bit budget still fills 40 words.
  packer.word_count = static_cast<int16_t>((frame_bits + 15) / 16);
  for (int region = 0; region < regions; ++region)
    pack_bits(&packer, envelope_codes[region], envelope_bits[region]);
  pack_bits(&packer, static_cast<uint16_t>(control), control_bits);
  for (int region = 0; region < regions; ++region) {
    int16_t left = region_bits[region];
    const uint32_t* in = region_words_buffer + region * region_words;
    while (left > 0 && L_sub(L_shl(packer.index, 4), frame_bits) < 0) {
      // Region words are filled from the top, so a short last piece is shifted down first. left >
      // 0 keeps that shift below 32.
      const int16_t take = left < 32 ? left : int16_t{32};
      pack_bits(&packer, *in++ >> (32 - take), take);
      left = sub(left, take);
    }
  }
  while (packer.index < packer.word_count) pack_bits(&packer, 1, 1);
}

void g7221_encoder_init(g7221_encoder_state* state, int32_t bit_rate, bool wide, bool framed) {
  // A zeroed history makes the first frame follow silence.
  std::memset(state, 0, sizeof(*state));
  state->bit_rate = bit_rate;
  state->wide = wide ? 1 : 0;
  state->framed = framed ? 1 : 0;
}

void g7221_encode_frame(g7221_encoder_state* state, const int16_t* samples, int16_t* words,
                        int word_count) {
  if (word_count * 16 != state->bit_rate / 50)
    os_exitf("g722.1 encoder error %d %d\n", word_count * 16,
             static_cast<int>(state->bit_rate / 50));
  const int length = state->wide ? frame_length_32k : frame_length_16k;
  const int regions = state->wide ? number_of_regions_32k : number_of_regions_16k;
  state->shift = g7221_mlt_analysis(samples, state->history, state->coefficients, length);
  int16_t available = static_cast<int16_t>(16 * word_count);
  // Two bits for the rate code and four for the check code. The core fills them with ones at the
  // end; the shift below drops two and leaves four as the check code's place.
  if (state->framed) available = sub(available, 6);
  g7221_encode_core(available, regions, state->coefficients, state->shift, words);
  if (!state->framed || word_count <= 0) return;
  // Rate code in front: every word moves two bits right, the last word's low two bits (fill)
  // fall off.
  uint16_t pending = word_count == 40 ? 2 : word_count == 60 ? 3 : 1;
  for (int i = 0; i < word_count; ++i) {
    const auto word = static_cast<uint16_t>(words[i]);
    // The two bits pushed out of one word lead the next. With 40 words, a first word of 0xC003
    // becomes 0xB000 and passes 3 on.
    words[i] = static_cast<int16_t>((pending << 14) | (word >> 2));
    pending = word & 3;
  }
}

// XORs together the weights of the set bits. Weights run 1, 15, 14 down to 1 over the first 16
// bits, and the extra 2 makes the next word start at 2, the one after at 3. No weight is 0, so
// flipping any single covered bit changes the result. Bits 0 and 2 alone give 1 ^ 14 = 15.
int16_t g7221_frame_check_bits(const uint8_t* bytes, int byte_count) {
  int16_t result = 0;
  int16_t weight = 1;
  const int bit_count = byte_count * 8 - 4;
  for (int position = 0; position < bit_count; ++position) {
    if ((bytes[position >> 3] >> (7 - (position & 7))) & 1) result ^= weight;
    weight = static_cast<int16_t>(weight - 1);
    if (weight == 0) weight = 15;
    if ((position & 15) == 15) {
      weight = static_cast<int16_t>(weight + 2);
      if (weight > 15) weight = static_cast<int16_t>(weight - 15);
    }
  }
  return result;
}
