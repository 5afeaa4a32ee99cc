// shared/http_stack/deflate_internal.h: the deflate engine (RFC 1951) behind
// DeflateStream: window and hash chains (deflate_engine.cpp), Huffman trees,
// blocks and bit output (deflate_trees.cpp). Private to shared/http_stack.
// Threads: an engine state belongs to the one thread that runs its entry.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

// Fixed parameters: an 8 KB window at the bottom of a 16 KB sliding buffer, so a
// match reaches back at most 8192 - 262 bytes; 13-bit hash heads over 3-byte
// strings; blocks of at most 32768 symbols.
constexpr uint32_t deflate_window_bytes = 8192;
constexpr uint32_t deflate_window_mask = deflate_window_bytes - 1;
constexpr uint32_t deflate_buffer_bytes = 2 * deflate_window_bytes;
// Matching reads whole 64-bit words, up to 7 bytes past the last input byte.
constexpr uint32_t deflate_buffer_padding = 16;
constexpr uint32_t deflate_min_match = 3;
constexpr uint32_t deflate_max_match = 258;
constexpr uint32_t deflate_min_lookahead = deflate_max_match + deflate_min_match + 1;
constexpr uint32_t deflate_max_distance = deflate_window_bytes - deflate_min_lookahead;
// A 3-byte match farther back than this costs more bits than three literals.
constexpr uint32_t deflate_too_far = 4096;
constexpr uint32_t deflate_hash_bits = 13;
constexpr uint32_t deflate_hash_size = 1u << deflate_hash_bits;
constexpr uint32_t deflate_symbol_entries = 32768;
constexpr uint32_t deflate_input_piece_bytes = 16384;
constexpr uint32_t deflate_output_bytes = 16384;

constexpr int deflate_default_level = 5;

// Code alphabets of RFC 1951, 3.2.5.
constexpr uint32_t deflate_length_codes = 29;
constexpr uint32_t deflate_literal_codes = 256 + 1 + deflate_length_codes;  // 286
constexpr uint32_t deflate_distance_codes = 30;
constexpr uint32_t deflate_code_length_codes = 19;
constexpr uint32_t deflate_end_of_block = 256;
constexpr uint32_t deflate_max_code_bits = 15;
constexpr uint32_t deflate_max_code_length_bits = 7;

// Reads up to `capacity` input bytes into `into`; 0 ends the input.
using deflate_engine_read = size_t (*)(void* context, uint8_t* into, size_t capacity);
// Takes compressed bytes (at most deflate_output_bytes at a time).
using deflate_engine_write = void (*)(void* context, const uint8_t* bytes, size_t length);

struct deflate_engine_io {
  deflate_engine_read read;
  deflate_engine_write write;
  void* context;
};

// Compresses the whole input at `level` (1 to 8) into one deflate stream that
// ends with a final block. Null on success, else the text of the consistency
// check that failed ("bad pack level", "bad compressed size", ...); output
// already written stays written.
[[nodiscard]] const char* deflate_engine_compress(int level, const deflate_engine_io& io);

// Test seam for the engine's consistency checks: asked at every block; a
// non-null text fails the entry with it.
using deflate_fault_hook = const char* (*)(void* context);
void deflate_engine_set_fault_hook(deflate_fault_hook hook, void* context);

// --- Between deflate_engine.cpp and deflate_trees.cpp ---

struct deflate_code {
  uint16_t bits;    // bit-reversed, ready for the LSB-first bit buffer
  uint16_t length;  // 0 for an unused symbol
};

struct deflate_state {
  deflate_engine_io io;
  const char* error;
  bool input_ended;
  bool estimate_blocks;  // end blocks early where they stop paying (levels above 2)

  // Matching configuration of the level.
  uint32_t good_length;
  uint32_t max_lazy;  // lazy levels: no second look past a match this long
  uint32_t nice_length;
  uint32_t max_chain;

  uint32_t strstart;     // the next byte to code, an index into window
  uint32_t lookahead;    // valid bytes from strstart on
  uint32_t match_start;  // where the longest match found last begins
  int32_t block_start;   // first byte of the current block; below 0 once slid out

  // The symbols of the current block: distance 0 marks a literal in `value`,
  // otherwise `value` is the match length - 3.
  uint32_t symbol_count;
  uint32_t match_count;
  std::array<uint32_t, deflate_literal_codes> literal_frequency;
  std::array<uint32_t, deflate_distance_codes> distance_frequency;

  // Bit output into `output`, whole 16 KB blocks handed to io.write.
  uint64_t bit_buffer;
  uint32_t bit_count;
  uint32_t output_count;
  uint64_t bytes_handed;  // to io.write so far; with output_count the bit position

  alignas(64) uint16_t head[deflate_hash_size];
  uint16_t prev[deflate_window_bytes];  // by position modulo the window; 0 ends a chain
  uint16_t symbol_distance[deflate_symbol_entries];
  uint8_t symbol_value[deflate_symbol_entries];
  uint8_t window[deflate_buffer_bytes + deflate_buffer_padding];
  uint8_t output[deflate_output_bytes];
};

// Length and distance code tables (RFC 1951, 3.2.5).
struct deflate_code_tables {
  uint8_t length_code[256];  // by match length - 3
  uint16_t length_base[deflate_length_codes];
  uint8_t length_extra[deflate_length_codes];
  uint8_t distance_code[512];  // by distance - 1 below 256, else 256 + (distance - 1) / 128
  uint16_t distance_base[deflate_distance_codes];
  uint8_t distance_extra[deflate_distance_codes];
};

constexpr deflate_code_tables deflate_make_code_tables() {
  deflate_code_tables tables{};
  uint32_t length = 0;
  for (uint32_t code = 0; code < deflate_length_codes - 1; ++code) {
    uint8_t extra = code < 8 ? 0 : static_cast<uint8_t>((code - 4) / 4);
    tables.length_base[code] = static_cast<uint16_t>(length);
    tables.length_extra[code] = extra;
    for (uint32_t n = 0; n < (1u << extra); ++n) tables.length_code[length++] = static_cast<uint8_t>(code);
  }
  // 258 has a code of its own (285); 284 with all extra bits set would mean 258
  // too, but RFC 1951 leaves that value unused, so 284 stops at 257.
  tables.length_base[deflate_length_codes - 1] = 255;
  tables.length_extra[deflate_length_codes - 1] = 0;
  tables.length_code[255] = deflate_length_codes - 1;
  uint32_t distance = 0;
  for (uint32_t code = 0; code < deflate_distance_codes; ++code) {
    uint8_t extra = code < 4 ? 0 : static_cast<uint8_t>((code - 2) / 2);
    tables.distance_base[code] = static_cast<uint16_t>(distance);
    tables.distance_extra[code] = extra;
    for (uint32_t n = 0; n < (1u << extra); ++n, ++distance)
      tables.distance_code[distance < 256 ? distance : 256 + (distance >> 7)] =
          static_cast<uint8_t>(code);
  }
  return tables;
}

inline constexpr deflate_code_tables deflate_tables = deflate_make_code_tables();

inline uint32_t deflate_distance_code(uint32_t distance_minus_one) {
  return distance_minus_one < 256 ? deflate_tables.distance_code[distance_minus_one]
                                  : deflate_tables.distance_code[256 + (distance_minus_one >> 7)];
}

// Code lengths for `symbols` (at most 288) frequencies, none longer than
// `max_bits`, forming a complete code. Fewer than two used symbols get two codes
// of length 1 (one of them unused), so that every inflater accepts the code.
void deflate_code_lengths(const uint32_t* frequency, uint32_t symbols, uint32_t max_bits, uint8_t* lengths);

// Starts a block's statistics afresh.
void deflate_trees_reset_block(deflate_state* state);
// Codes the block's symbols as a stored, fixed or dynamic block, whichever is
// shortest; `stored` is the block's input while it is still in the window
// (null otherwise). Sets state->error when a consistency check fails.
void deflate_trees_flush_block(deflate_state* state, const uint8_t* stored, uint32_t stored_length,
                               bool last);
// Pads the last byte and hands every output byte to io.write.
void deflate_trees_finish(deflate_state* state);

// Whether the block so far codes well enough that it should end now, before
// what follows changes its statistics (asked every 4096 symbols).
bool deflate_block_is_due(const deflate_state* state);

// Record one literal or match; true when the block should end here: its symbol
// buffer is full, or the estimate says so.
inline bool deflate_symbol_ends_block(const deflate_state* state, uint32_t count) {
  return count == deflate_symbol_entries ||
         (state->estimate_blocks && (count & 0xFFF) == 0 && deflate_block_is_due(state));
}

inline bool deflate_tally_literal(deflate_state* state, uint8_t literal) {
  uint32_t at = state->symbol_count++;
  state->symbol_distance[at] = 0;
  state->symbol_value[at] = literal;
  ++state->literal_frequency[literal];
  return deflate_symbol_ends_block(state, at + 1);
}

inline bool deflate_tally_match(deflate_state* state, uint32_t distance, uint32_t length_minus_three) {
  uint32_t at = state->symbol_count++;
  state->symbol_distance[at] = static_cast<uint16_t>(distance);
  state->symbol_value[at] = static_cast<uint8_t>(length_minus_three);
  ++state->match_count;
  ++state->literal_frequency[257 + deflate_tables.length_code[length_minus_three]];
  ++state->distance_frequency[deflate_distance_code(distance - 1)];
  return deflate_symbol_ends_block(state, at + 1);
}
