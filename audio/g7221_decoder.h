// audio/g7221_decoder.h: the G.722.1 frame decoder (7 kHz, and 14 kHz of Annex C): bit reader,
// envelope, categories, vector decoding, noise fill, frame checks, concealment, synthesis.
// Threads: one state per decoder, used by one thread at a time.
#pragma once
#include <cstdint>

struct g7221_bit_reader {
  int16_t code_bit_count;  // bits left in the current word
  int16_t current_word;
  const int16_t* code_word_ptr;
  const int16_t* code_word_end;  // the reader never loads past the frame's words
  int16_t number_of_bits_left;   // in the frame
  int16_t next_bit;
};

struct g7221_random {
  int16_t seed[4];
};

struct g7221_decoder_state {
  g7221_bit_reader bits;
  g7221_random random;
  int16_t coefficients[640];
  int16_t old_coefficients[640];
  int16_t old_samples[320];
  int16_t shift;
  int16_t old_shift;
  int16_t frame_error_flag;  // incoming: set for an erased frame, read before decoding
  int32_t bit_rate;
  uint8_t wide;        // 32 kHz sampling, 640-sample frames
  uint8_t framed;      // 2-bit rate code in front, 4-bit check code at the end
  int16_t last_error;  // checks that failed in the last frame (1 tail, 2 ran out, 4 index)
};

void g7221_decoder_init(g7221_decoder_state* state, int32_t bit_rate, bool wide, bool framed);

// Decodes one frame of `word_count` host-order words into 640 (wide) or 320 samples.
void g7221_decode_frame(g7221_decoder_state* state, const int16_t* words, int word_count,
                        int16_t* output);

// The standard's noise generator.
int16_t g7221_random_next(g7221_random* random);
