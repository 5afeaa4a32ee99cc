// audio/resampler.h: the block sample-rate converter of 16-bit mono audio between 8000, 16000,
// 32000, 44100, 48000 and 96000 Hz. Each supported pair of rates has a fixed-point kernel with
// a fixed filter; a converter carries the last input samples of each block (its filter
// length) as history into the next, and the 44100 Hz kernel its phase. The G.711 instances
// run it: the encoder through the fixed 10 ms path from 16 to 8 kHz, the decoder through the
// checked entry from 8 to 16 kHz.
// Threads: the owner's audio engine thread only; no locks.
// Ownership: the three memory records belong to the owning algorithm (it lists them with
// resampler_get_info and frees them with its own); the converter lives in record 0.
#pragma once
#include <cstdint>

#include "media/base/alg.h"

struct tick_record;
struct resampler;

// Creation record.
struct resampler_params {
  int32_t input_rate;   // Hz
  int32_t output_rate;  // Hz
  int32_t max_block;    // input samples per block at most
  int32_t owner_id;     // for log lines and error reports
};

// A kernel: (converter, work buffer = history then the n new samples, n, output, capacity in
// samples) -> samples written.
using resampler_kernel = int32_t (*)(resampler* converter, const int16_t* x, int32_t n,
                                     int16_t* output, int32_t capacity);

constexpr int resampler_record_count = 3;
// Every converter reserves the longest filter's history whatever its pair.
constexpr int32_t resampler_history_max = 68;
constexpr uint32_t resampler_history_bytes = 140;
// Reported (as_report_error, owner's id) when a rate is not supported.
constexpr int32_t resampler_error_bad_rate = 0x1080;

struct resampler {
  int32_t owner_id;
  int32_t filter_length;  // history samples carried between blocks
  int32_t input_rate;
  int32_t output_rate;
  int32_t max_block;
  int32_t phase;  // 0..3, the 44100 Hz kernel's
  int16_t* history;
  int16_t* work;
  resampler_kernel kernel;  // null: converts nothing
  int32_t reserved[2];
  alg_mem_rec records[resampler_record_count];
};

// Whether both rates are among the six.
bool resampler_rates_ok(int32_t input_rate, int32_t output_rate);
// The kernel (null for none) and filter length of a pair of rates. A kernel may have faster
// bodies for some processors: the converter runs the one for platform_cpu_flags(), and every
// body gives the plain one's samples.
resampler_kernel resampler_pick_kernel(int32_t input_rate, int32_t output_rate);
// The body for the processor flags `cpu_flags` (0: the plain body).
resampler_kernel resampler_pick_kernel_for(int32_t input_rate, int32_t output_rate,
                                           uint32_t cpu_flags);
int32_t resampler_filter_length(int32_t input_rate, int32_t output_rate);

// Fills the three memory records (converter, history, work buffer); returns 3.
int resampler_get_info(const resampler_params* params, alg_mem_rec* records);
// The converter in record 0 over the three placed records, or null (with event 0x1080 and a
// log line) when a rate is not supported.
resampler* resampler_create(const resampler_params* params, const alg_mem_rec* records);
// Its filter length.
int32_t resampler_get_param(const resampler* converter);

// Converts one block of n input samples into at most `capacity` output samples; returns the
// samples written. Refused with an "invalid input conditions" line and 0 (history untouched)
// when n exceeds the maximum block or is below the filter length or not a whole number of
// the kernel's blocks, or the output cannot hold the exact count the kernel writes.
int32_t as_alg_resampler_resample(resampler* converter, const int16_t* input, int32_t n,
                                  int16_t* output, int32_t capacity);

// The same through a record; the count goes into `samples`.
struct resampler_block {
  const int16_t* input;
  int32_t input_samples;
  int16_t* output;
  int32_t capacity;
  int32_t samples;  // out
};
void resampler_resample_record(resampler* converter, resampler_block* block);

// The fixed 10 ms paths: the tick's first data buffer (160 samples at 16 kHz) to 80 samples
// at 8 kHz, and to 480 at 48 kHz. 0 when an argument is null, the capacity is short, or the
// converter is not of that pair with a block of at least 160.
int32_t resampler_filter_block(resampler* converter, const tick_record* tick, int16_t* output,
                               int32_t capacity);
int32_t resampler_tick_16k_to_48k(resampler* converter, const tick_record* tick, int16_t* output,
                                  int32_t capacity);
