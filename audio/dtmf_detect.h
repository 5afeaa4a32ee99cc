// audio/dtmf_detect.h: the DTMF detector that runs over each audio decoder's output. Per
// 10 ms tick (160 samples at 16 kHz) it decimates to 8 kHz, correlates the 80 samples with
// sine and cosine tables of the eight key frequencies and picks a row and a column that stand
// well above the others; a four-tick debounce turns those per-tick keys into start and end
// events for the application's DTMF callback.
//
// Threads: the filter tables are built once per process (std::call_once) and only read
// afterwards; a detector state belongs to its decoder and runs on the audio engine thread.
// dtmf_detect reads the tick's mapped samples and calls no tick-buffer function.
// Ownership: the scratch is the caller's; the tables live for the process.
#pragma once
#include <cstddef>
#include <cstdint>

struct as_object;
struct tick_record;

// Scratch dtmf_detect needs: the 16 tables of 80 values copied in (2560 bytes), then the 80
// decimated samples.
constexpr size_t dtmf_detector_scratch_bytes = 2720;
constexpr int dtmf_frequency_count = 8;
constexpr int dtmf_table_entries = 80;
// A row or column energy must reach this to count.
constexpr int32_t dtmf_min_energy = 40000;

enum dtmf_event_kind : int32_t { dtmf_tone_start = 256, dtmf_tone_end = 512 };

// The record the decoder passes to init; the detector writes its kind word.
struct dtmf_detector_hook {
  int32_t kind;  // 8 after dtmf_detector_init
  as_object* owner;
};

struct dtmf_detector {
  char history[4];  // the last four per-tick results, oldest first
  char key;         // the key whose start was reported, 0 when none (or after a conflict)
  uint16_t blocks;  // ticks since the last start
  int32_t state;    // 0 no key, 1 key reported (or conflict being waited out)
  int32_t tone_count;
};

// What the application's DTMF callback receives.
struct dtmf_event {
  char key;  // first byte of the first word
  uint8_t reserved[3];
  int32_t kind;  // dtmf_event_kind
  int32_t tone_count;
  int32_t duration_ms;  // 0 at a start
};
static_assert(sizeof(dtmf_event) == 16);

// Writes 8 into the hook's kind, builds the shared filter tables on the process's first call
// and clears the state.
void dtmf_detector_init(dtmf_detector* state, dtmf_detector_hook* hook);
// Nothing to give back (the decoder calls it when it is destroyed).
void dtmf_detector_release();
// The key heard in this tick, or 0. 0 at once without a tick or without mapped samples. A
// scratch below dtmf_detector_scratch_bytes stops the process ("Insufficient scratch mem in
// DTMF detector").
char dtmf_detect(dtmf_detector* state, const tick_record* tick, void* scratch,
                 size_t scratch_bytes);
// Feeds one tick's result to the debounce; returns 1 when it filled `event` (a start on the
// fourth equal tick, an end after four silent ticks), else 0.
int dtmf_debounce(dtmf_detector* state, char tick_result, dtmf_event* event);
// The sine and cosine tables of frequency `index` (rows 0..3, then columns), for tests.
const int16_t* dtmf_filter_table(int index, bool cosine);
