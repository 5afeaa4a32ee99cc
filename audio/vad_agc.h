// audio/vad_agc.h: voice activity detection and gain control over each audio decoder's output.
// Per 10 ms tick (160 samples at 16 kHz) it measures the frame's level in three bands (full,
// high above about 2 kHz, low below it), tracks each band's peak and floor, decides whether
// the frame holds voice, and scales the frame: by the automatic gain that voiced frames steer
// (held under the headroom of the frame's peak sample) when the AGC is on, else by the fixed
// gain the application set. Levels and gains are in units where 10000 is a factor of 10 in
// amplitude (20 dB); level 0 is a mean power of 2^29 per sample (about a full-scale sine).
//
// Threads: a state belongs to its decoder and runs on the audio engine thread; control comes
// from the application's message path under the engine's message mutex. The debug flag is
// one process-wide byte, toggled by the console command "dbgvad".
// Ownership: the caller's buffers are scaled in place.
#pragma once
#include <cstdint>

constexpr int32_t vad_agc_frame_samples = 160;
constexpr int32_t vad_agc_saved_samples = 16;
constexpr int32_t vad_agc_warm_up_frames = 200;
constexpr int32_t vad_agc_gain_min = -24082;  // linear factor 4/1024
constexpr int32_t vad_agc_gain_max = 63216;   // linear factor just below 2^31 / 1024
constexpr int32_t vad_agc_level_min = -35000;

enum vad_agc_band : int { vad_band_full = 0, vad_band_high = 1, vad_band_low = 2, vad_band_count };

struct vad_agc_state {
  int32_t frame_count;
  int16_t saved[vad_agc_saved_samples];  // the last 16 samples of the previous frame
  int32_t level[vad_band_count];
  int32_t peak[vad_band_count];
  int32_t floor[vad_band_count];
  int32_t range_threshold;     // 5000
  int32_t fraction_threshold;  // 102 (1/1024)
  uint8_t agc_enabled;
  int32_t fixed_gain;
  int32_t clip_gain;  // smoothed headroom of the peak sample
  int32_t agc_gain;
  uint32_t voice_history;  // newest decision in bit 0, 1 = voice
  uint8_t voice;
  int32_t probability;   // 0..100
  int32_t output_level;  // smoothed
  int32_t full_peak;     // copies for the decoder's level report
  int32_t full_floor;
  int32_t applied_gain;
  int32_t decision_case;  // the decision table's row of the last frame (0..7)
};

struct vad_agc_control_record {
  int32_t gain;
  int32_t enable;
};

// The process-wide debug flag ("dbgvad"): with it set, every 128th frame prints its trackers
// and its decision on the console.
extern uint8_t vad_agc_debug;

// Zeroes the state and sets its defaults (thresholds, probability 100); on the process's first
// call registers "dbgvad" with the console.
void vad_agc_init(vad_agc_state* state);
// AGC on or off, and the fixed gain held to vad_agc_gain_min..vad_agc_gain_max; returns the
// stored gain.
int32_t vad_agc_control(vad_agc_state* state, const vad_agc_control_record* control);
// One frame: `buffers` holds `buffer_count` pointers to 160-sample buffers; the first is
// analysed and every non-null one scaled. Nothing happens without a first buffer. A sample
// count other than 160 stops the process ("Num sampes must be 160 in vad_agc_process").
void vad_agc_process(vad_agc_state* state, int16_t* const* buffers, int32_t samples,
                     int32_t buffer_count, int32_t ignored);
// Prints a text bar of a level on standard output: level / 1000 + 32 asterisks, dots up to
// column 24, a blank.
void vad_level_bar(int32_t level);

// The linear factor of a gain, trunc(1024 x 10^(gain / 10000)) in single precision, held to
// the 32-bit range.
int32_t vad_agc_gain_factor(int32_t gain);
