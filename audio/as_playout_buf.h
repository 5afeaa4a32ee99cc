// audio/as_playout_buf.h: the playout buffer of an audio decoder, an algorithm instance of the
// engine's host (media/base/alg.h) driven by the commands of as_playout_commands.h. Decoded
// samples go in by put; one 160-sample frame (10 ms at 16 kHz) comes out on every tick. The
// buffer carries out the decoder's delay corrections in quiet passages (comfort noise inserted
// to grow the delay, samples skipped to shrink it), conceals gaps by repeating the last pitch
// period and fading into comfort noise, merges returning speech with the synthetic
// continuation, and keeps the output and noise level estimates that steer all of this.
// One or two channels (a two-band codec's bands); at most 3140 samples are kept per channel.
// Threads: the audio engine thread only, inside ALG_activate / ALG_deactivate.
// Ownership: records 0 and 1 (instance, channel 0) are the host's; channel 1 lives in a block
// from the audio engine's allocator (as_heap_allocator: as_mem_allocator once as_init ran). The
// host calls no algFree: reset (command 4) gives the channel-1 block back, so the decoder object
// must reset a two-channel buffer before it deletes it.
#pragma once
#include <cstdint>

#include "media/base/alg.h"

constexpr int as_playout_ring = 3200;
constexpr int as_playout_work = 780;
constexpr int as_playout_overlap_max = 60;
constexpr int as_playout_channel_samples =
    as_playout_ring + as_playout_work + as_playout_overlap_max;
constexpr int as_playout_channel_bytes = as_playout_channel_samples * 2;  // 8080
constexpr int as_playout_scratch_bytes = 8320;
constexpr int as_playout_frame = 160;
constexpr int as_playout_lag = 60;  // playout runs this far behind the read position
constexpr int as_playout_buffered_max = as_playout_ring - as_playout_lag;  // 3140
constexpr int as_playout_pitch_min = 80;
constexpr int as_playout_pitch_max = 240;

struct as_playout_channel {
  int16_t* period;           // period-buffer start (history end - period length)
  int16_t* work;             // 780 samples: the history, later the merge's candidates
  int16_t* ring;             // 3200 samples
  int16_t* overlap;          // 60 samples: the real history tail of a gap
  int16_t* overlap_scratch;  // 60 samples in the scratch record
};

struct as_playout_buf_inst {
  alg_instance alg;
  alg_mem_rec records[3];
  uint32_t parent;
  int32_t erasures;     // consecutive synthesised frames
  int32_t overlap_len;  // L = P / 4
  int32_t period_read;  // read position in the period buffer
  int32_t pitch;        // P
  int32_t period_len;   // P, 2P or 3P
  int32_t read_pos;
  int32_t write_pos;
  int32_t put_count;
  int16_t level_shift;
  uint8_t fade_out_pending;
  uint8_t fade_in_pending;
  int16_t output_level;
  int32_t output_acc;
  int16_t noise_level;
  int32_t noise_acc;
  int16_t fade_gain;
  int16_t* history_end[2];
  as_playout_channel channel[2];
  uint32_t mask;
  uint8_t first_subband;  // subband and tick slot of channel 0's storage: 1 for mask 2
  int16_t* ch1_block;
  int16_t* ch1_copy;  // synthesis output area in the scratch record
  int32_t ch1_bytes;
  uint16_t noise_r1;
  uint16_t noise_r3;
  uint16_t noise_r2;
  int16_t noise_gain;
  int32_t decoder_id;
  int32_t overflow_dropped;  // samples dropped by puts that would overfill the ring
};

extern const ALG_Fxns as_playout_buf_alg;

// Channel set-up for a mask (see the source); a mask without a channel bit stops the process.
void as_playout_buf(as_playout_buf_inst* inst, uint32_t mask);
int32_t as_playout_buf_buffered(const as_playout_buf_inst* inst);
void as_playout_buf_reset(as_playout_buf_inst* inst);

// --- Concealment and resumption (as_playout_conceal.cpp) ---

// n synthetic samples per active channel into out[channel], appended to the ring.
void as_playout_buf_synthesise(as_playout_buf_inst* inst, int16_t* const out[2], int n);
// The pitch period (80..240) of the 780-sample history ending at `history_end`.
int32_t as_playout_buf_pitch_search(const int16_t* history_end);
void as_playout_buf_cross_fade(const int16_t* fading_out, const int16_t* fading_in,
                               int16_t* destination, int n);
// The offset in 480 candidates where min(n, 240) new samples fit best.
int32_t as_playout_buf_align_search(const int16_t* samples, const int16_t* candidates, int n);
int16_t as_playout_buf_noise(as_playout_buf_inst* inst);
void as_playout_buf_noise_fill(as_playout_buf_inst* inst, int16_t* samples, int n);
// A put within 1..7 synthesised frames at a non-zero gain: the change in samples (A - 160).
int32_t as_playout_buf_merge(as_playout_buf_inst* inst, int16_t* const samples[2], int n);
// Appends n samples per active channel at the write position.
void as_playout_buf_append(as_playout_buf_inst* inst, const int16_t* const samples[2], int n);

// --- Two-channel helpers (not called by the buffer itself) ---
struct as_playout_buf_channel_ops_table {
  void (*scale)(int16_t* const channels[2], uint32_t mask, int n, int16_t gain);
  // Ramps down by `step` per sample; at 0 the rest is comfort noise. Returns the final gain.
  int16_t (*ramp_down)(as_playout_buf_inst* inst, int16_t* const channels[2], uint32_t mask, int n,
                       int16_t gain, int16_t step);
  // Ramps up by `step` per sample until 32767; returns the samples ramped.
  int (*ramp_up)(int16_t* const channels[2], uint32_t mask, int n, int16_t* gain, int16_t step);
  // Ramps up from sample `start` on; returns the final gain.
  int16_t (*ramp_up_from)(int16_t* const channels[2], uint32_t mask, int start, int n, int16_t gain,
                          int16_t step);
  // n samples out of a ring ending at `end`.
  void (*ring_read)(const int16_t* ring, int size, int end, int16_t* out, int n);
  // n samples into a ring at *position (advanced), wrapping at `size`.
  void (*ring_write)(int16_t* ring, int size, int* position, const int16_t* in, int n);
  // n samples of the period buffer from *read (advanced), wrapping at `length`.
  void (*period_read)(const int16_t* period, int length, int* read, int16_t* out, int n);
};
extern const as_playout_buf_channel_ops_table as_playout_buf_channel_ops;
