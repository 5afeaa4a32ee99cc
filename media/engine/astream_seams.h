// media/engine/astream_seams.h: the places where the audio engine reaches modules that are not
// built yet. Each answers neutrally until its module exists; the module's own operation then
// replaces the body. as_init runs again after as_reset_for_tests, so the start call must stay
// harmless the second time.
#pragma once
#include <cstdint>

// The sample player's G.722 decoder is the audio codecs' own (state, reset, decode).
#include "audio/g722.h"
#include "media/engine/os.h"

struct as_object;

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
