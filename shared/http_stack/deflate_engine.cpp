// The match finder of the deflate engine: a sliding window with hash chains,
// greedy matching for the fast levels and lazy matching (a match is taken only
// when the next position offers none longer) for the others.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "shared/http_stack/deflate_internal.h"

namespace {

struct level_config {
  uint16_t good_length;  // a match this long already: search a quarter of the chain
  uint16_t max_lazy;     // lazy: no second look past this; greedy: insert strings up to this
  uint16_t nice_length;  // stop the search at a match this long
  uint16_t max_chain;
};

// By level; level 0 (store only) and 9 are listed but not accepted.
constexpr level_config kLevels[10] = {
    {0, 0, 0, 0},       {4, 4, 8, 4},       {4, 5, 16, 8},      {4, 6, 32, 32},
    {4, 4, 16, 16},     {8, 16, 32, 32},    {8, 16, 128, 128},  {8, 32, 128, 256},
    {32, 128, 258, 1024}, {32, 258, 258, 4096},
};
constexpr int kMinLevel = 1;
constexpr int kMaxLevel = 8;
constexpr int kLastGreedyLevel = 3;

std::atomic<deflate_fault_hook> fault_hook{nullptr};
std::atomic<void*> fault_context{nullptr};

inline uint32_t load32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

inline uint64_t load64(const uint8_t* at) {
  uint64_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Hash of the three bytes at `at` (the fourth byte loaded is masked off), by
// multiplication, which spreads 3-byte strings over the 13 bits better than a
// rolling shift-and-xor and needs no state carried from position to position.
inline uint32_t hash_at(const uint8_t* at) {
  uint32_t three = load32(at);
  if constexpr (std::endian::native == std::endian::big) three = __builtin_bswap32(three);
  return ((three & 0xFFFFFFu) * 0x9E3779B1u) >> (32 - deflate_hash_bits);
}

// Enters the string at `position` in its chain; returns the previous head of
// that chain (0 for none).
inline uint32_t insert_string(deflate_state* state, uint32_t position) {
  uint32_t hash = hash_at(state->window + position);
  uint32_t previous = state->head[hash];
  state->prev[position & deflate_window_mask] = static_cast<uint16_t>(previous);
  state->head[hash] = static_cast<uint16_t>(position);
  return previous;
}

// How many leading bytes `a` and `b` share, up to `limit` (reads whole words,
// which the buffer's padding allows).
inline uint32_t common_length(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t length = 0;
  while (length < limit) {
    uint64_t difference = load64(a + length) ^ load64(b + length);
    if (difference != 0) {
      if constexpr (std::endian::native == std::endian::little)
        length += static_cast<uint32_t>(std::countr_zero(difference)) >> 3;
      else
        length += static_cast<uint32_t>(std::countl_zero(difference)) >> 3;
      return length < limit ? length : limit;
    }
    length += 8;
  }
  return limit;
}

// Walks the chain from `candidate` for a match longer than `best`; sets
// match_start when it finds one. Returns the best length, never more than the
// lookahead.
uint32_t longest_match(deflate_state* state, uint32_t candidate, uint32_t best) {
  uint32_t chain = state->max_chain;
  if (best >= state->good_length) chain >>= 2;
  uint32_t limit = state->lookahead < deflate_max_match ? state->lookahead : deflate_max_match;
  uint32_t nice = state->nice_length < limit ? state->nice_length : limit;
  if (best >= limit) return limit;
  const uint32_t stop = state->strstart > deflate_max_distance ? state->strstart - deflate_max_distance : 0;
  const uint8_t* scan = state->window + state->strstart;
  // A candidate can only beat `best` if it agrees at bytes best - 1 and best;
  // testing those two first rejects most candidates with one compare.
  uint16_t scan_end;
  std::memcpy(&scan_end, scan + best - 1, sizeof scan_end);
  uint16_t scan_start;
  std::memcpy(&scan_start, scan, sizeof scan_start);
  do {
    const uint8_t* match = state->window + candidate;
    uint16_t match_end;
    std::memcpy(&match_end, match + best - 1, sizeof match_end);
    if (match_end != scan_end) continue;
    uint16_t match_head;
    std::memcpy(&match_head, match, sizeof match_head);
    if (match_head != scan_start) continue;
    uint32_t length = common_length(scan, match, limit);
    if (length > best) {
      state->match_start = candidate;
      best = length;
      if (length >= nice) break;
      std::memcpy(&scan_end, scan + best - 1, sizeof scan_end);
    }
  } while ((candidate = state->prev[candidate & deflate_window_mask]) > stop && --chain != 0);
  return best;
}

// Moves the upper half of the buffer down once strstart nears its end, and
// tops the lookahead up from the input in pieces of at most 16 KB.
void fill_window(deflate_state* state) {
  while (state->lookahead < deflate_min_lookahead && !state->input_ended) {
    if (state->strstart >= deflate_window_bytes + deflate_max_distance) {
      std::memcpy(state->window, state->window + deflate_window_bytes, deflate_window_bytes);
      state->match_start -= deflate_window_bytes;
      state->strstart -= deflate_window_bytes;
      state->block_start -= static_cast<int32_t>(deflate_window_bytes);
      // Positions that fall out of the window become 0, the end of a chain.
      for (uint16_t& entry : state->head)
        entry = static_cast<uint16_t>(entry >= deflate_window_bytes ? entry - deflate_window_bytes : 0);
      for (uint16_t& entry : state->prev)
        entry = static_cast<uint16_t>(entry >= deflate_window_bytes ? entry - deflate_window_bytes : 0);
    }
    uint32_t room = deflate_buffer_bytes - state->strstart - state->lookahead;
    if (room > deflate_input_piece_bytes) room = deflate_input_piece_bytes;
    size_t got = state->io.read(state->io.context, state->window + state->strstart + state->lookahead, room);
    if (got == 0) {
      state->input_ended = true;
      break;
    }
    state->lookahead += static_cast<uint32_t>(got);
  }
}

// Ends the block at strstart; its bytes can be stored verbatim only while
// they are all still in the buffer.
void end_block(deflate_state* state, bool last) {
  const uint8_t* stored = state->block_start >= 0 ? state->window + state->block_start : nullptr;
  uint32_t stored_length = static_cast<uint32_t>(static_cast<int32_t>(state->strstart) - state->block_start);
  deflate_fault_hook hook = fault_hook.load(std::memory_order_acquire);
  if (hook != nullptr) {
    if (const char* text = hook(fault_context.load(std::memory_order_acquire))) {
      state->error = text;
      return;
    }
  }
  deflate_trees_flush_block(state, stored, stored_length, last);
  state->block_start = static_cast<int32_t>(state->strstart);
}

bool match_is_sound(uint32_t distance, uint32_t length) {
  return distance >= 1 && distance <= deflate_max_distance && length >= deflate_min_match &&
         length <= deflate_max_match;
}

// Greedy: take the longest match at each position.
void compress_greedy(deflate_state* state) {
  uint32_t match_length = 0;
  while (state->lookahead != 0 && state->error == nullptr) {
    uint32_t candidate = state->lookahead >= deflate_min_match ? insert_string(state, state->strstart) : 0;
    match_length = 0;
    if (candidate != 0 && state->strstart - candidate <= deflate_max_distance)
      match_length = longest_match(state, candidate, deflate_min_match - 1);
    bool block_full;
    if (match_length >= deflate_min_match) {
      uint32_t distance = state->strstart - state->match_start;
      if (!match_is_sound(distance, match_length)) {
        state->error = "ct_tally: bad match";
        return;
      }
      block_full = deflate_tally_match(state, distance, match_length - deflate_min_match);
      state->lookahead -= match_length;
      if (match_length <= state->max_lazy && state->lookahead >= deflate_min_match) {
        // Short matches: every string inside goes into the chains.
        while (--match_length != 0) insert_string(state, ++state->strstart);
        ++state->strstart;
      } else {
        state->strstart += match_length;
      }
    } else {
      block_full = deflate_tally_literal(state, state->window[state->strstart]);
      --state->lookahead;
      ++state->strstart;
    }
    if (block_full) end_block(state, false);
    if (state->lookahead < deflate_min_lookahead) fill_window(state);
  }
}

// Lazy: a match found at one position is held back while the next position is
// searched; the longer of the two wins, the shorter start going out as a literal.
void compress_lazy(deflate_state* state) {
  uint32_t match_length = deflate_min_match - 1;
  uint32_t previous_length;
  uint32_t previous_start = 0;
  bool literal_pending = false;  // the byte before strstart is still to be coded
  while (state->lookahead != 0 && state->error == nullptr) {
    uint32_t candidate = state->lookahead >= deflate_min_match ? insert_string(state, state->strstart) : 0;
    previous_length = match_length;
    previous_start = state->match_start;
    match_length = deflate_min_match - 1;
    if (candidate != 0 && previous_length < state->max_lazy &&
        state->strstart - candidate <= deflate_max_distance) {
      match_length = longest_match(state, candidate, previous_length);
      if (match_length == deflate_min_match && state->strstart - state->match_start > deflate_too_far)
        match_length = deflate_min_match - 1;
    }
    if (previous_length >= deflate_min_match && match_length <= previous_length) {
      // The held match wins. Its first two strings are in the chains already.
      uint32_t distance = state->strstart - 1 - previous_start;
      if (!match_is_sound(distance, previous_length)) {
        state->error = "ct_tally: bad match";
        return;
      }
      bool block_full = deflate_tally_match(state, distance, previous_length - deflate_min_match);
      state->lookahead -= previous_length - 1;
      const uint32_t next = state->strstart + previous_length - 1;
      while (++state->strstart < next) insert_string(state, state->strstart);
      literal_pending = false;
      match_length = deflate_min_match - 1;
      if (block_full) end_block(state, false);
    } else if (literal_pending) {
      // The block ends before strstart: that byte is still held for a second look.
      if (deflate_tally_literal(state, state->window[state->strstart - 1])) end_block(state, false);
      ++state->strstart;
      --state->lookahead;
    } else {
      literal_pending = true;
      ++state->strstart;
      --state->lookahead;
    }
    if (state->lookahead < deflate_min_lookahead) fill_window(state);
  }
  if (literal_pending && state->error == nullptr)
    (void)deflate_tally_literal(state, state->window[state->strstart - 1]);
}

}  // namespace

void deflate_engine_set_fault_hook(deflate_fault_hook hook, void* context) {
  fault_context.store(context, std::memory_order_release);
  fault_hook.store(hook, std::memory_order_release);
}

const char* deflate_engine_compress(int level, const deflate_engine_io& io) {
  if (level < kMinLevel || level > kMaxLevel) return "bad pack level";
  auto* state = static_cast<deflate_state*>(std::calloc(1, sizeof(deflate_state)));
  if (state == nullptr) return "out of memory";
  const level_config& config = kLevels[level];
  state->io = io;
  state->good_length = config.good_length;
  state->max_lazy = config.max_lazy;
  state->nice_length = config.nice_length;
  state->max_chain = config.max_chain;
  state->estimate_blocks = level > 2;
  deflate_trees_reset_block(state);

  fill_window(state);
  if (level <= kLastGreedyLevel)
    compress_greedy(state);
  else
    compress_lazy(state);
  if (state->error == nullptr) end_block(state, true);
  if (state->error == nullptr) deflate_trees_finish(state);
  const char* error = state->error;
  std::free(state);
  return error;
}
