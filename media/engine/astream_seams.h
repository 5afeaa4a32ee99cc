// media/engine/astream_seams.h: the places where the audio engine reaches modules that are not
// built yet. Each answers neutrally until its module exists; the module's own operation then
// replaces the body. as_init runs again after as_reset_for_tests, so the start call must stay
// harmless the second time.
#pragma once
#include <cstdint>

#include "media/engine/os.h"

struct as_object;

// The G.722 decoder of the audio codecs, as the sample player uses it: a state of 16-bit
// words kept by the caller, a reset, and a decode of `count` codewords (one per 16-bit word:
// the low 6 bits the lower sub-band, bits 6-7 the higher) into 2 x count samples at 16 kHz
// that returns the samples written.
// FIXME: the audio codecs' G.722 decoder replaces the state and both bodies. Until then a
// fake stands here: the reset zeroes the state; a decode counts its calls since the reset
// in word 0 and writes, per codeword, the codeword and that count (so a test sees both the
// data and whether the reset came first). A mode above 1 stops the process, as the real
// decoder does.
constexpr int g722_decoder_state_words = 64;
struct g722_decoder_state {
  int16_t word[g722_decoder_state_words];
};
inline void g722_decoder_reset(g722_decoder_state* state) {
  *state = {};
}
inline int32_t g722_decode(const int16_t* codewords, int16_t* samples, int32_t mode, int32_t count,
                           g722_decoder_state* state) {
  if (mode > 1) os_exitf("bad mode in g722");
  ++state->word[0];
  for (int32_t i = 0; i < count; ++i) {
    samples[2 * i] = codewords[i];
    samples[2 * i + 1] = state->word[0];
  }
  return 2 * count;
}

// The decoder's quality history: 16 entries, the newest first.
constexpr int as_decoder_history_entries = 16;
// FIXME: the audio decoder object: its quality history (16 signed 16-bit entries) and its
// quality score. Until it exists every entry and the score are 0.
inline void as_decoder_quality_history(as_object*, int16_t history[as_decoder_history_entries],
                                       int32_t* score) {
  for (int i = 0; i < as_decoder_history_entries; ++i) history[i] = 0;
  *score = 0;
}
// FIXME: the audio decoder object: its second list. `count` holds the capacity on entry and
// the number of values delivered on return; until the decoder exists the list is empty.
inline void as_decoder_history_empty(as_object*, uint32_t*, int32_t* count) {
  *count = 0;
}
