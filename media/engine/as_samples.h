// media/engine/as_samples.h: the audio engine's store of up to 32 stored sounds (prompts,
// tones) and the player that plays one of them 10 ms at a time for the streamer object. A
// slot holds plain 16-bit samples at 16 kHz, or G.722 codewords (one byte each) that the
// player decodes on the fly. Slots are sized, filled (from memory or a raw sample file),
// cleared and played by index. A silent slot (flag 8) is set even without memory: it accepts
// writes without storing them and plays nothing.
//
// Threads: set-up, writes and clears come from any thread and take "as_sample_mutex".
// Playback (as_samples_next_tick) runs on the audio engine thread with as_mutex held (the
// tick records need it) and reads the slots without the store's mutex: callers never set
// or clear a slot while a player uses it (the client sets only slot 0, silent, before any
// playback). Lock order: as_mutex -> as_sample_mutex.
// Ownership: slot buffers come from the engine's allocator (`alloc`) and stay with their
// slot; a clear keeps the buffer for reuse. A player lives inside its streamer.
#pragma once
#include <cstdint>

#include "media/engine/astream_seams.h"

struct as_object;
struct tick_record;

constexpr uint32_t as_sample_slots = 32;
constexpr uint32_t as_sample_flag_compressed = 4;  // G.722 codewords, one byte each
constexpr uint32_t as_sample_flag_silent = 8;
// Slot buffer sizes: the smallest that holds the need (length x 2 bytes, or length bytes
// compressed); a larger need gets no buffer.
constexpr uint32_t as_sample_buffer_small = 60000;
constexpr uint32_t as_sample_buffer_large = 120000;
// One tick: 160 samples uncompressed, 80 codewords compressed.
constexpr uint32_t as_sample_tick_samples = 160;
constexpr uint32_t as_sample_tick_codewords = 80;
// Play flag: start again at the end.
constexpr uint32_t as_sample_play_loop = 1;

struct as_sample_slot {
  uint8_t valid;
  uint32_t flags;
  uint8_t* data;    // null when the slot has no buffer
  uint32_t length;  // samples, or bytes when compressed
  uint32_t allocated_bytes;
};

struct as_sample_player {
  uint32_t position;     // samples, or bytes when compressed
  as_sample_slot* slot;  // null: none
  as_object* owner;      // the streamer, whose id the log lines carry
  uint32_t play_flags;
  uint32_t play_value;  // kept for the streamer
  uint8_t loop;
  uint8_t active;
  g722_decoder_state decoder;
};

// Called by as_init under as_mutex: creates "as_sample_mutex" (its failure stops the
// process) and empties every slot.
void as_samples_init();

// 1 when the slot is set. An index out of range raises 0x10a0; a need the sizes cannot hold
// or an allocation that fails raises 0x10c0 and leaves the slot invalid, unless the slot is
// silent.
[[nodiscard]] int as_samples_set_slot(uint32_t index, uint32_t length, uint32_t flags);
// Stores `count` samples (bytes when compressed) at `offset`: 1 when stored or the slot is
// silent, 0 for a bad index, a slot without buffer, or a range past the slot's length.
// Sets the engine's sample-activity flag (as_note_samples_written).
[[nodiscard]] int as_samples_write(uint32_t index, uint32_t offset, uint32_t count,
                                   const void* source);
// Sets slot `index` uncompressed from a raw file of little-endian 16-bit samples (an odd
// last byte ignored) and fills it; returns 0 and logs (and raises 0x10a0, 0x10c0 or 0x10f0)
// what went wrong.
int as_samples_load_auto(uint32_t index, const char* path);
// Marks the slot invalid with length 0; 1, or 0 (and 0x10a0) for a bad index.
int as_samples_clear(uint32_t index);
// The slot of `index`, for inspection (null out of range).
const as_sample_slot* as_samples_slot(uint32_t index);

// Position 0, no slot, flags and value 0, loop and active 0; the owner stays.
void as_samples_player_reset(as_sample_player* player);
// Starts slot `index` from its beginning with a fresh decoder; a bad index resets the player
// and logs under the owner's id.
void as_samples_play(as_sample_player* player, uint32_t index, uint32_t play_flags,
                     uint32_t play_value);
// With as_mutex held: the next 10 ms of the playing slot in a tick record with one reference
// and subchannel 0 mapped (the caller writes it back and passes it on), or null when nothing
// plays or no record was free (the 10 ms are then lost). `done` is set when this call reached
// the slot's end: a looping player starts again, another stops.
[[nodiscard]] tick_record* as_samples_next_tick(as_sample_player* player, bool* done);

// Tests only (as_reset_for_tests): gives the slot buffers back and removes the mutex.
void as_samples_reset_for_tests();
