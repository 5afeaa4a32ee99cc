// audio/g7221_encoder.h: the G.722.1 frame encoder (7 kHz, and 14 kHz of Annex C): MLT
// analysis, envelope, categorisation, vector quantisation with the control-value search, and
// packing into 16-bit words, with the framed mode's rate code and check code.
// Threads: one state per encoder, used by one thread at a time.
#pragma once
#include <cstdint>

struct g7221_encoder_state {
  int16_t shift;  // of the last frame
  int32_t bit_rate;
  uint8_t wide;    // 32 kHz sampling, 640-sample frames
  uint8_t framed;  // 2-bit rate code in front, room for the 4-bit check code at the end
  int16_t coefficients[640];
  int16_t history[640];
};

void g7221_encoder_init(g7221_encoder_state* state, int32_t bit_rate, bool wide, bool framed);

// Encodes one frame of 640 (wide) or 320 samples into `word_count` host-order words. A word
// count that does not match the bit rate stops the process (a consistency failure: callers
// derive both from one rate).
void g7221_encode_frame(g7221_encoder_state* state, const int16_t* samples, int16_t* words,
                        int word_count);

// The encoder after the transform: `available_bits` for `regions` regions of `coefficients`
// (modified: loud regions are scaled down) at the frame's `shift`, packed most significant bit
// first into whole words, unused bits set to 1.
void g7221_encode_core(int16_t available_bits, int regions, int16_t* coefficients, int16_t shift,
                       int16_t* words);

// The framed mode's 4-bit check code over the first byte_count x 8 - 4 bits of `bytes` (wire
// order, most significant bit of each byte first).
int16_t g7221_frame_check_bits(const uint8_t* bytes, int byte_count);
