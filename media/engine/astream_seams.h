// media/engine/astream_seams.h: the places where the audio engine reaches modules that are not
// built yet. Each answers neutrally until its module exists; the module's own operation then
// replaces the body. as_init runs again after as_reset_for_tests, so the start call must stay
// harmless the second time.
#pragma once
#include <cstdint>

// The sample player's G.722 decoder is the audio codecs' own (state, reset, decode).
#include "audio/g722.h"
#include "media/engine/as_decoder.h"
#include "media/base/os.h"

struct as_object;

// The decoder's quality history for the console's "quality" listing: 16 entries, the newest
// first, and the score; the decoder keeps no history, so the entries are 0.
constexpr int as_decoder_history_entries = 16;
inline void as_decoder_quality_history(as_object* object,
                                       int16_t history[as_decoder_history_entries],
                                       int32_t* score) {
  int32_t count = 0;
  as_decoder_quality_history(reinterpret_cast<as_decoder*>(object), history,
                             as_decoder_history_entries, &count, score);
}
// The decoder's second list: `count` holds the capacity on entry and the number of values
// delivered on return.
inline void as_decoder_history_empty(as_object* object, uint32_t*, int32_t* count) {
  *count = as_decoder_history_empty(reinterpret_cast<as_decoder*>(object));
}
