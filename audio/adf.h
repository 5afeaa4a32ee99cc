// audio/adf.h: the band filters: a two-band quadrature-mirror pair from one 32-tap prototype
// that splits 32 kHz audio into the 0-8 kHz and 8-16 kHz subbands at 16 kHz (adf_analyse) and
// merges the two back (adf_synthesise).
// Threads: each state belongs to one codec instance on the audio engine thread; the shared
// coefficient tables are built once, at the first adf_state_init.
#pragma once
#include <cstdint>

// Analysis: the last 32 inputs. Synthesis: the last 32 low-band, then 32 high-band samples.
struct adf_state {
  int16_t history[64];
};
static_assert(sizeof(adf_state) == 128);

// The four coefficient tables (built by adf_state_init), for tests.
struct adf_tables {
  int16_t analysis_low[32];
  int16_t analysis_high[32];
  int16_t synthesis_low[32];
  int16_t synthesis_high[32];
};
const adf_tables& adf_coefficients();

void adf_state_init(adf_state* state);

// Splits `count` (even) samples into count / 2 high and low samples. The work area must hold
// 2 x count + 192 bytes, else the program stops.
void adf_analyse(adf_state* state, const int16_t* input, int16_t* high, int16_t* low, int count,
                 void* work, int work_bytes);

// Merges `count` samples per band into 2 x count samples. The work area must hold
// 4 x count + 256 bytes, else the program stops.
void adf_synthesise(adf_state* state, const int16_t* high, const int16_t* low, int16_t* output,
                    int count, void* work, int work_bytes);
