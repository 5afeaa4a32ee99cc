// audio/dtmf_gen.h: the in-band DTMF generator. Each audio encoder holds a queue of keys the
// application asks it to send; on every 10 ms tick, before encoding, the generator writes the
// two tones of the key being played over the tick's 160 samples (16 kHz), then lets the
// input pass for the key's gap, then moves on to the next key. Tone and gap durations are
// consumed in whole ticks (a 95 ms request plays 100 ms) and held to at most 32760 ms.
// Each sample is (sine(row) + sine(column)) / 4, so each tone peaks near 8192.
//
// Threads: keys are added on the application's thread, ticks generated on the audio engine
// thread; every queue operation takes the one process-wide mutex "audio dtmf queue" (created
// once, shared by all queues, never destroyed). dtmf_generate_tick also calls the tick
// buffers, so it runs with as_mutex held (lock order: as_mutex -> "audio dtmf queue").
// Ownership: the encoder embeds the queue; a tick passed in stays the caller's.
#pragma once
#include <cstdint>

struct as_object;
struct os_mutex;
struct tick_record;

constexpr int dtmf_queue_capacity = 32;
constexpr int32_t dtmf_duration_max_ms = 32760;

enum dtmf_state : int32_t { dtmf_idle = 0, dtmf_tone = 1, dtmf_gap = 2 };

struct dtmf_queue {
  os_mutex* mutex;
  char keys[dtmf_queue_capacity];
  int16_t tone_ms[dtmf_queue_capacity];
  int16_t gap_ms[dtmf_queue_capacity];
  int32_t capacity;
  int32_t mask;
  int32_t count;  // queued keys, the one playing included
  int32_t head;
  int32_t state;  // dtmf_state
  int32_t remaining_ms;
  int32_t row_phase;  // 1/16000 of a cycle, 0..15999
  int32_t column_phase;
};

// Creates the shared mutex once (also done by dtmf_queue_init).
void dtmf_queue_module_init();
// Attaches the shared mutex and empties the queue.
void dtmf_queue_init(dtmf_queue* queue, as_object* encoder);
// Queues `key` (0-9, A-D, "*", "#", or "," for a pause) with its tone and gap, rounded up to
// whole 10 ms ticks; a tone of 0 ms or less, or any other key, is ignored; a full queue drops
// the key. Returns true when the key was queued.
bool dtmf_queue_add(dtmf_queue* queue, char key, int32_t tone_ms, int32_t gap_ms);
// Keys still queued (the one playing included).
int32_t dtmf_queue_count(dtmf_queue* queue);
// Nothing (the shared mutex stays).
void dtmf_queue_release(dtmf_queue* queue);
// One tick: while a tone plays its samples replace the tick's (and subchannel 1 is dropped);
// during a gap or when idle the tick passes unchanged. With *tick null a free tick is taken,
// mapped and cleared (when none is free nothing changes). The tick must be mapped. Returns
// the number of keys still queued.
int32_t dtmf_generate_tick(dtmf_queue* queue, tick_record** tick);
// Row and column frequencies of a key (0, 0 for ","); false for a key outside the table.
bool dtmf_key_frequencies(char key, int32_t* row_hz, int32_t* column_hz);
// The key of a row and column frequency pair (the detector's side of the same table); 0 for
// any pair not in it, and for the pause's 0 + 0.
char dtmf_key_from_tones(int32_t row_hz, int32_t column_hz);
