// audio/g722.h: the G.722 codec (7 kHz wideband ADPCM at 16 kHz, 64 kbit/s) in the fixed-point
// form of the ITU-T reference: a 24-tap QMF pair splits and merges the bands, the lower band is
// coded with 6 bits and the higher with 2 bits per pair of samples, with saturating 16-bit
// arithmetic. The engine's sample player decodes its stored G.722 clips with it.
// Threads: pure functions over a caller-held state; no locks.
// Ownership: the caller owns the states and the sample and code areas.
#pragma once
#include <cstdint>

// One band's ADPCM state (ITU-T G.722 block 4 and the scale-factor adaptation).
struct g722_band_state {
  int16_t nb;    // logarithmic scale factor (nbl / nbh)
  int16_t det;   // scale factor (detl / deth)
  int16_t s;     // predictor output (sl / sh)
  int16_t sz;    // six-zero section's output (szl / szh)
  int16_t sp;    // two-pole section's output (spl / sph)
  int16_t a[3];  // pole coefficients a1, a2 (index 0 unused)
  int16_t b[7];  // zero coefficients b1..b6 (index 0 unused)
  int16_t d[7];  // quantised differences, newest first
  int16_t p[3];  // partially reconstructed signals, newest first
  int16_t r[3];  // reconstructed signals, newest first
};

// The encoder's and decoder's state: both bands, the flag that the QMF delay line has been
// cleared since the reset, and the 24-sample delay line.
struct g722_state {
  g722_band_state band[2];
  int16_t qmf_cleared;
  int16_t qmf[24];
};
using g722_encoder_state = g722_state;
using g722_decoder_state = g722_state;

// Reset both bands (scale factors 32 and 8, everything else 0) and clear the QMF flag.
void g722_encoder_reset(g722_encoder_state* state);
void g722_decoder_reset(g722_decoder_state* state);

// Codes count / 2 pairs of samples (an odd last sample is ignored) into one code word each:
// bits 0-5 the lower band, bits 6-7 the higher. Returns the number of codes.
int32_t g722_encode(const int16_t* samples, int16_t* codes, int32_t count,
                    g722_encoder_state* state);

// Decodes `count` code words at 64 kbit/s (all six lower-band bits, whatever the mode) into
// 2 x count samples. `mode` must be 0 or 1: anything else stops the process ("bad mode in
// g722"). Returns the number of samples.
int32_t g722_decode(const int16_t* codes, int16_t* samples, int32_t mode, int32_t count,
                    g722_decoder_state* state);

// The coders above step by step through the blocks below: the same codes and samples, slower;
// the oracle of the coders' own tests.
int32_t g722_encode_reference(const int16_t* samples, int16_t* codes, int32_t count,
                              g722_encoder_state* state);
int32_t g722_decode_reference(const int16_t* codes, int16_t* samples, int32_t mode,
                              int32_t count, g722_decoder_state* state);

// --- The standard's blocks, for the reference coders and the tests ---

// Lower band: returns the 6-bit code of the transmit QMF's lower output `xl`.
int16_t g722_lower_encode(int16_t xl, g722_band_state* band, int reset);
// Higher band: the 2-bit code of `xh`.
int16_t g722_higher_encode(int16_t xh, g722_band_state* band, int reset);
// Lower band decoding of a 6-bit code: the reconstructed signal (limited to 15 bits).
int16_t g722_lower_decode(int16_t code, g722_band_state* band, int reset);
// Higher band decoding of a 2-bit code.
int16_t g722_higher_decode(int16_t code, g722_band_state* band, int reset);
// The 6-bit quantiser (QUANTL) of the difference `el` at scale factor `detl`.
int16_t g722_quantise_lower(int16_t el, int16_t detl);
// UPZERO: the six-zero section's coefficients from the new difference `dlt`.
void g722_update_zeros(int16_t dlt, g722_band_state* band);
// UPPOL2 and UPPOL1: the two-pole section's coefficients from the partial reconstructions.
int16_t g722_update_pole2(const g722_band_state* band, int16_t plt);
int16_t g722_update_pole1(const g722_band_state* band, int16_t plt, int16_t apl2);
