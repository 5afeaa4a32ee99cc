// The block coder of the deflate engine: Huffman code lengths limited to 15
// (7 for the code-length code), canonical codes, the run-length coded tree
// header, and the choice per block between stored, fixed and dynamic coding by
// their exact sizes in bits.
#include <algorithm>
#include <cstring>
#include <memory>

#include "shared/http_stack/deflate_internal.h"

namespace {

constexpr uint32_t kFixedLiteralCodes = 288;
constexpr uint32_t kMaxSymbols = kFixedLiteralCodes;

// The order in which a dynamic header sends the code-length code's lengths.
constexpr uint8_t kCodeLengthOrder[deflate_code_length_codes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                 11, 4,  12, 3, 13, 2, 14, 1, 15};
constexpr uint8_t kCodeLengthExtra[deflate_code_length_codes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 2, 3, 7};

constexpr uint16_t reverse_bits(uint32_t code, uint32_t length) {
  uint32_t reversed = 0;
  for (uint32_t bit = 0; bit < length; ++bit, code >>= 1) reversed = (reversed << 1) | (code & 1u);
  return static_cast<uint16_t>(reversed);
}

// Canonical codes of RFC 1951, 3.2.2, from the code lengths.
constexpr void assign_codes(const uint8_t* lengths, uint32_t symbols, deflate_code* codes) {
  uint32_t count[deflate_max_code_bits + 1] = {};
  for (uint32_t symbol = 0; symbol < symbols; ++symbol) ++count[lengths[symbol]];
  count[0] = 0;
  uint32_t next[deflate_max_code_bits + 1] = {};
  uint32_t code = 0;
  for (uint32_t bits = 1; bits <= deflate_max_code_bits; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  for (uint32_t symbol = 0; symbol < symbols; ++symbol) {
    uint32_t length = lengths[symbol];
    codes[symbol] = {length ? reverse_bits(next[length]++, length) : uint16_t{0}, static_cast<uint16_t>(length)};
  }
}

struct fixed_codes {
  deflate_code literal[kFixedLiteralCodes];
  deflate_code distance[deflate_distance_codes];
};

constexpr fixed_codes make_fixed_codes() {
  fixed_codes codes{};
  uint8_t lengths[kFixedLiteralCodes] = {};
  for (uint32_t symbol = 0; symbol < kFixedLiteralCodes; ++symbol)
    lengths[symbol] = symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
  assign_codes(lengths, kFixedLiteralCodes, codes.literal);
  uint8_t distance_lengths[deflate_distance_codes] = {};
  for (uint8_t& length : distance_lengths) length = 5;
  assign_codes(distance_lengths, deflate_distance_codes, codes.distance);
  return codes;
}

constexpr fixed_codes kFixed = make_fixed_codes();

// --- Bit output ---

void hand_output(deflate_state* state) {
  if (state->output_count == 0) return;
  state->io.write(state->io.context, state->output, state->output_count);
  state->bytes_handed += state->output_count;
  state->output_count = 0;
}

inline void put_bits(deflate_state* state, uint32_t bits, uint32_t count) {
  state->bit_buffer |= uint64_t{bits} << state->bit_count;
  state->bit_count += count;
  if (state->bit_count >= 32) {
    if (state->output_count > deflate_output_bytes - 4) hand_output(state);
    uint8_t* at = state->output + state->output_count;
    const uint64_t word = state->bit_buffer;
    at[0] = static_cast<uint8_t>(word);
    at[1] = static_cast<uint8_t>(word >> 8);
    at[2] = static_cast<uint8_t>(word >> 16);
    at[3] = static_cast<uint8_t>(word >> 24);
    state->output_count += 4;
    state->bit_buffer >>= 32;
    state->bit_count -= 32;
  }
}

inline void put_code(deflate_state* state, const deflate_code& code) { put_bits(state, code.bits, code.length); }

void put_bytes(deflate_state* state, const uint8_t* bytes, uint32_t length) {
  while (length > 0) {
    if (state->output_count == deflate_output_bytes) hand_output(state);
    uint32_t room = deflate_output_bytes - state->output_count;
    uint32_t part = length < room ? length : room;
    std::memcpy(state->output + state->output_count, bytes, part);
    state->output_count += part;
    bytes += part;
    length -= part;
  }
}

// Pads the partial byte with zero bits and moves every whole byte out of the
// bit buffer.
void align_to_byte(deflate_state* state) {
  while (state->bit_count > 0) {
    uint8_t byte = static_cast<uint8_t>(state->bit_buffer);
    put_bytes(state, &byte, 1);
    state->bit_buffer >>= 8;
    state->bit_count = state->bit_count > 8 ? state->bit_count - 8 : 0;
  }
  state->bit_buffer = 0;
}

uint64_t bit_position(const deflate_state* state) {
  return (state->bytes_handed + state->output_count) * 8 + state->bit_count;
}

// --- Code lengths ---

// Code lengths of a minimum-redundancy code for weights sorted ascending, in
// place (Moffat and Katajainen, "In-place calculation of minimum-redundancy
// codes", 1995): a weight becomes the length of its code, the heaviest the
// shortest. Needs two weights or more.
void minimum_redundancy_lengths(int32_t* weight, int32_t count) {
  weight[0] += weight[1];
  int32_t root = 0;
  int32_t leaf = 2;
  for (int32_t next = 1; next < count - 1; ++next) {
    // Each internal node takes the two lightest of the pending internal nodes
    // and leaves; a taken internal node's slot then holds its parent's index.
    if (leaf >= count || weight[root] < weight[leaf]) {
      weight[next] = weight[root];
      weight[root++] = next;
    } else {
      weight[next] = weight[leaf++];
    }
    if (leaf >= count || (root < next && weight[root] < weight[leaf])) {
      weight[next] += weight[root];
      weight[root++] = next;
    } else {
      weight[next] += weight[leaf++];
    }
  }
  weight[count - 2] = 0;  // the root's depth
  for (int32_t next = count - 3; next >= 0; --next) weight[next] = weight[weight[next]] + 1;
  int32_t available = 1;
  int32_t used = 0;
  int32_t depth = 0;
  root = count - 2;
  int32_t next = count - 1;
  while (available > 0) {
    while (root >= 0 && weight[root] == depth) {
      ++used;
      --root;
    }
    while (available > used) {
      weight[next--] = depth;
      --available;
    }
    available = 2 * used;
    ++depth;
    used = 0;
  }
}

// Optimal code lengths no longer than `max_bits` for weights sorted ascending
// (the package-merge algorithm of Larmore and Hirschberg, 1990), for the rare
// blocks whose unlimited code is too deep. Level l holds the leaves merged with
// the pairs ("packages") of level l + 1; the first 2n - 2 items of level 0 are
// the cheapest choice, and a leaf's length is the number of levels whose chosen
// prefix holds it. Leaves come before packages of equal weight, and the leaves
// chosen at any level are the lightest ones, so counting them is enough.
void limited_lengths(const uint64_t* weight, int32_t count, uint32_t max_bits, int32_t* length) {
  constexpr size_t kMaxItems = 2 * kMaxSymbols;
  struct level_items {
    uint64_t weight[kMaxItems];
    bool leaf[kMaxItems];
    int32_t size;
  };
  auto levels = std::make_unique<level_items[]>(max_bits);
  level_items& deepest = levels[max_bits - 1];
  for (int32_t i = 0; i < count; ++i) {
    deepest.weight[i] = weight[i];
    deepest.leaf[i] = true;
  }
  deepest.size = count;
  for (int32_t level = static_cast<int32_t>(max_bits) - 2; level >= 0; --level) {
    const level_items& below = levels[level + 1];
    level_items& items = levels[level];
    items.size = 0;
    int32_t leaf = 0;
    int32_t pair = 0;
    const int32_t pairs = below.size / 2;
    while (leaf < count || pair < pairs) {
      const uint64_t package = pair < pairs ? below.weight[2 * pair] + below.weight[2 * pair + 1] : 0;
      if (pair >= pairs || (leaf < count && weight[leaf] <= package)) {
        items.weight[items.size] = weight[leaf++];
        items.leaf[items.size++] = true;
      } else {
        items.weight[items.size] = package;
        items.leaf[items.size++] = false;
        ++pair;
      }
    }
  }
  for (int32_t i = 0; i < count; ++i) length[i] = 0;
  int32_t take = 2 * count - 2;
  for (uint32_t level = 0; level < max_bits && take > 0; ++level) {
    int32_t leaves = 0;
    for (int32_t i = 0; i < take; ++i) leaves += levels[level].leaf[i] ? 1 : 0;
    for (int32_t i = 0; i < leaves; ++i) ++length[i];
    take = 2 * (take - leaves);
  }
}

}  // namespace

void deflate_code_lengths(const uint32_t* frequency, uint32_t symbols, uint32_t max_bits, uint8_t* lengths) {
  std::memset(lengths, 0, symbols);
  uint64_t order[kMaxSymbols];
  int32_t used = 0;
  for (uint32_t symbol = 0; symbol < symbols; ++symbol)
    if (frequency[symbol] != 0) order[used++] = uint64_t{frequency[symbol]} << 16 | symbol;
  if (used < 2) {
    uint32_t first = used == 1 ? static_cast<uint32_t>(order[0] & 0xFFFFu) : 0;
    lengths[first] = 1;
    lengths[first == 0 ? 1 : 0] = 1;
    return;
  }
  std::sort(order, order + used);
  int32_t length[kMaxSymbols];
  for (int32_t i = 0; i < used; ++i) length[i] = static_cast<int32_t>(order[i] >> 16);
  minimum_redundancy_lengths(length, used);
  // The lightest symbol has the longest code.
  if (length[0] > static_cast<int32_t>(max_bits)) {
    uint64_t weight[kMaxSymbols];
    for (int32_t i = 0; i < used; ++i) weight[i] = order[i] >> 16;
    limited_lengths(weight, used, max_bits, length);
  }
  for (int32_t i = 0; i < used; ++i) lengths[order[i] & 0xFFFFu] = static_cast<uint8_t>(length[i]);
}

namespace {

// --- Tree header ---

struct length_run {
  uint8_t symbol;  // 0 to 15 a length; 16 repeat the previous, 17 and 18 zeros
  uint8_t extra;
};

// Run-length codes `count` code lengths (RFC 1951, 3.2.7).
uint32_t code_length_runs(const uint8_t* lengths, uint32_t count, length_run* runs) {
  uint32_t out = 0;
  uint32_t i = 0;
  while (i < count) {
    const uint8_t length = lengths[i];
    uint32_t run = 1;
    while (i + run < count && lengths[i + run] == length) ++run;
    i += run;
    if (length == 0) {
      while (run >= 11) {
        uint32_t part = run < 138 ? run : 138;
        runs[out++] = {18, static_cast<uint8_t>(part - 11)};
        run -= part;
      }
      if (run >= 3) {
        runs[out++] = {17, static_cast<uint8_t>(run - 3)};
        run = 0;
      }
    } else {
      runs[out++] = {length, 0};
      --run;
      while (run >= 3) {
        uint32_t part = run < 6 ? run : 6;
        runs[out++] = {16, static_cast<uint8_t>(part - 3)};
        run -= part;
      }
    }
    while (run > 0) {
      runs[out++] = {length, 0};
      --run;
    }
  }
  return out;
}

uint32_t last_used(const uint8_t* lengths, uint32_t count, uint32_t minimum) {
  while (count > minimum && lengths[count - 1] == 0) --count;
  return count;
}

uint64_t weighted_bits(const uint32_t* frequency, const uint8_t* lengths, uint32_t count) {
  uint64_t bits = 0;
  for (uint32_t symbol = 0; symbol < count; ++symbol) bits += uint64_t{frequency[symbol]} * lengths[symbol];
  return bits;
}

void put_symbols(deflate_state* state, const deflate_code* literal, const deflate_code* distance) {
  for (uint32_t i = 0; i < state->symbol_count; ++i) {
    const uint32_t value = state->symbol_value[i];
    const uint32_t match_distance = state->symbol_distance[i];
    if (match_distance == 0) {
      put_code(state, literal[value]);
      continue;
    }
    const uint32_t length_code = deflate_tables.length_code[value];
    const deflate_code& length_symbol = literal[257 + length_code];
    const uint32_t length_extra = deflate_tables.length_extra[length_code];
    put_bits(state,
             length_symbol.bits | ((value - deflate_tables.length_base[length_code]) << length_symbol.length),
             length_symbol.length + length_extra);
    const uint32_t distance_minus_one = match_distance - 1;
    const uint32_t distance_code = deflate_distance_code(distance_minus_one);
    const deflate_code& distance_symbol = distance[distance_code];
    const uint32_t distance_extra = deflate_tables.distance_extra[distance_code];
    put_bits(state,
             distance_symbol.bits |
                 ((distance_minus_one - deflate_tables.distance_base[distance_code]) << distance_symbol.length),
             distance_symbol.length + distance_extra);
  }
  put_code(state, literal[deflate_end_of_block]);
}

}  // namespace

void deflate_trees_reset_block(deflate_state* state) {
  state->literal_frequency.fill(0);
  state->distance_frequency.fill(0);
  state->symbol_count = 0;
  state->match_count = 0;
}

bool deflate_block_is_due(const deflate_state* state) {
  // A rough size of the block as coded (8 bits a symbol, 5 a distance code plus
  // its extra bits) against its input: end it while it still halves the input
  // and matches are rare, before the next stretch of input dilutes its codes.
  uint64_t bits = uint64_t{state->symbol_count} * 8;
  for (uint32_t code = 0; code < deflate_distance_codes; ++code)
    bits += uint64_t{state->distance_frequency[code]} * (5 + deflate_tables.distance_extra[code]);
  const int64_t input = static_cast<int64_t>(state->strstart) - state->block_start;
  return state->match_count < state->symbol_count / 2 && static_cast<int64_t>(bits >> 3) < input / 2;
}

void deflate_trees_flush_block(deflate_state* state, const uint8_t* stored, uint32_t stored_length,
                               bool last) {
  state->literal_frequency[deflate_end_of_block] = 1;
  const uint32_t* literal_frequency = state->literal_frequency.data();
  const uint32_t* distance_frequency = state->distance_frequency.data();

  uint8_t literal_lengths[deflate_literal_codes];
  uint8_t distance_lengths[deflate_distance_codes];
  deflate_code_lengths(literal_frequency, deflate_literal_codes, deflate_max_code_bits, literal_lengths);
  deflate_code_lengths(distance_frequency, deflate_distance_codes, deflate_max_code_bits, distance_lengths);
  const uint32_t literal_count = last_used(literal_lengths, deflate_literal_codes, 257);
  const uint32_t distance_count = last_used(distance_lengths, deflate_distance_codes, 1);

  // The two length lists are run-length coded apart: some old inflaters do
  // not let a run cross from one into the other.
  length_run runs[deflate_literal_codes + deflate_distance_codes];
  uint32_t run_count = code_length_runs(literal_lengths, literal_count, runs);
  run_count += code_length_runs(distance_lengths, distance_count, runs + run_count);
  uint32_t run_frequency[deflate_code_length_codes] = {};
  for (uint32_t i = 0; i < run_count; ++i) ++run_frequency[runs[i].symbol];
  uint8_t run_lengths[deflate_code_length_codes];
  deflate_code_lengths(run_frequency, deflate_code_length_codes, deflate_max_code_length_bits, run_lengths);
  uint32_t header_codes = deflate_code_length_codes;
  while (header_codes > 4 && run_lengths[kCodeLengthOrder[header_codes - 1]] == 0) --header_codes;

  uint64_t extra_bits = 0;
  for (uint32_t code = 0; code < deflate_length_codes; ++code)
    extra_bits += uint64_t{literal_frequency[257 + code]} * deflate_tables.length_extra[code];
  for (uint32_t code = 0; code < deflate_distance_codes; ++code)
    extra_bits += uint64_t{distance_frequency[code]} * deflate_tables.distance_extra[code];

  uint64_t dynamic_bits = 3 + 5 + 5 + 4 + 3 * uint64_t{header_codes} + extra_bits +
                          weighted_bits(literal_frequency, literal_lengths, deflate_literal_codes) +
                          weighted_bits(distance_frequency, distance_lengths, deflate_distance_codes);
  for (uint32_t i = 0; i < run_count; ++i)
    dynamic_bits += run_lengths[runs[i].symbol] + kCodeLengthExtra[runs[i].symbol];

  uint64_t fixed_bits = 3 + extra_bits;
  for (uint32_t symbol = 0; symbol < deflate_literal_codes; ++symbol)
    fixed_bits += uint64_t{literal_frequency[symbol]} * kFixed.literal[symbol].length;
  for (uint32_t code = 0; code < deflate_distance_codes; ++code)
    fixed_bits += uint64_t{distance_frequency[code]} * kFixed.distance[code].length;

  const uint64_t start = bit_position(state);
  const uint64_t pad = (8 - (start + 3) % 8) % 8;
  const uint64_t stored_bits = 3 + pad + 32 + 8 * uint64_t{stored_length};
  const uint32_t last_bit = last ? 1 : 0;

  uint64_t expected;
  if (stored != nullptr && stored_length <= 0xFFFF && stored_bits <= fixed_bits && stored_bits <= dynamic_bits) {
    expected = stored_bits;
    put_bits(state, last_bit, 3);
    align_to_byte(state);
    const uint8_t header[4] = {static_cast<uint8_t>(stored_length), static_cast<uint8_t>(stored_length >> 8),
                               static_cast<uint8_t>(~stored_length), static_cast<uint8_t>(~stored_length >> 8)};
    put_bytes(state, header, sizeof header);
    put_bytes(state, stored, stored_length);
  } else if (fixed_bits <= dynamic_bits) {
    expected = fixed_bits;
    put_bits(state, last_bit | (1u << 1), 3);
    put_symbols(state, kFixed.literal, kFixed.distance);
  } else {
    expected = dynamic_bits;
    put_bits(state, last_bit | (2u << 1), 3);
    put_bits(state, literal_count - 257, 5);
    put_bits(state, distance_count - 1, 5);
    put_bits(state, header_codes - 4, 4);
    for (uint32_t i = 0; i < header_codes; ++i) put_bits(state, run_lengths[kCodeLengthOrder[i]], 3);
    deflate_code run_codes[deflate_code_length_codes];
    assign_codes(run_lengths, deflate_code_length_codes, run_codes);
    for (uint32_t i = 0; i < run_count; ++i) {
      put_code(state, run_codes[runs[i].symbol]);
      if (kCodeLengthExtra[runs[i].symbol] != 0) put_bits(state, runs[i].extra, kCodeLengthExtra[runs[i].symbol]);
    }
    deflate_code literal_codes[deflate_literal_codes];
    deflate_code distance_codes[deflate_distance_codes];
    assign_codes(literal_lengths, deflate_literal_codes, literal_codes);
    assign_codes(distance_lengths, deflate_distance_codes, distance_codes);
    put_symbols(state, literal_codes, distance_codes);
  }
  // Every block is costed before it is written; a difference means the coder
  // and its cost model disagree, and the output cannot be trusted.
  if (bit_position(state) - start != expected) state->error = "bad compressed size";
  deflate_trees_reset_block(state);
}

void deflate_trees_finish(deflate_state* state) {
  align_to_byte(state);
  hand_output(state);
}
