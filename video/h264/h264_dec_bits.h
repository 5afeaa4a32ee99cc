// video/h264/h264_dec_bits.h: the decoder's bit reader over the current NAL unit's RBSP
// (context->nal.buffer, zero padding behind it). Fixed-length fields, Exp-Golomb codes with up
// to 31 leading zeros (values up to 2^32 - 2) and the end-of-data test. A read past the end
// gives zero bits, sets the sticky context->reader.overrun and error 30; callers check the
// flag once per header or after each macroblock.
// Threads: the decoder instance's thread.
#pragma once
#include <cstdint>
#include <cstring>

#include "video/h264/h264_dec_context.h"

// Puts the reader at the first bit of nal.buffer's nal.length bytes and clears the flag.
void h264_dec_reader_start(h264dec_context* context);


// The next 32 bits, left-aligned, without consuming them (zeros past the end): one unaligned
// 64-bit big-endian load at the byte holding the current bit, which the padding behind the
// RBSP keeps inside the buffer. Inline: the residual decoding peeks for every code.
inline uint32_t h264_dec_peek_bits(const h264dec_context* context) {
  const int64_t position = context->reader.bit_position;
  uint64_t word;
  std::memcpy(&word, context->nal.buffer + (position >> 3), sizeof word);
  return static_cast<uint32_t>((__builtin_bswap64(word) << (position & 7)) >> 32);
}

// Past the end: error 30 once, the sticky flag, the position held at the end.
void h264_dec_mark_overrun(h264dec_context* context);

// Consumes n bits already peeked.
inline void h264_dec_skip_bits(h264dec_context* context, int n) {
  context->reader.bit_position += n;
  if (context->reader.bit_position > context->reader.bit_length) h264_dec_mark_overrun(context);
}
// u(n), n from 1 to 32 (inline: intra modes and reference indices read a few bits at a time).
inline uint32_t h264_dec_read_bits(h264dec_context* context, int n) {
  if (n <= 0) return 0;
  if (n > 32) n = 32;
  const uint32_t value = h264_dec_peek_bits(context) >> (32 - n);
  h264_dec_skip_bits(context, n);
  return context->reader.overrun ? 0 : value;
}
// ue(v) with 16 or more leading zeros (h264_dec_read_ue takes the shorter codes inline).
uint32_t h264_dec_read_ue_long(h264dec_context* context);
// ue(v); 32 or more leading zeros set error 30 and give 0.
inline uint32_t h264_dec_read_ue(h264dec_context* context) {
  const uint32_t next = h264_dec_peek_bits(context);
  if (next < 0x10000u) return h264_dec_read_ue_long(context);
  // Up to 15 leading zeros: the 2 zeros + 1 bits of the code are all in the peeked word, and
  // read as a number they are the value plus one.
  const int zeros = __builtin_clz(next);
  h264_dec_skip_bits(context, 2 * zeros + 1);
  return context->reader.overrun ? 0 : (next >> (31 - 2 * zeros)) - 1;
}
// se(v).
inline int32_t h264_dec_read_se(h264dec_context* context) {
  const uint32_t k = h264_dec_read_ue(context);
  const int64_t magnitude = (int64_t{k} + 1) / 2;
  return static_cast<int32_t>((k & 1) ? magnitude : -magnitude);
}
// Two se(v), the horizontal then the vertical motion vector difference, packed as
// (second << 16) | (first & 0xFFFF).
uint32_t h264_dec_read_mvd_pair(h264dec_context* context);
// True while RBSP data remains before the stop bit; at or past the end, error 30 and false.
bool h264_dec_more_rbsp_data(h264dec_context* context);
inline bool h264_dec_end_of_slice_data(h264dec_context* context) {
  return !h264_dec_more_rbsp_data(context);
}
// Bits left before the end of the RBSP (0 after an overrun).
int64_t h264_dec_bits_left(const h264dec_context* context);
