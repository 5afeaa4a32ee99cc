// video/h264/h264_dec_bits.cpp: the RBSP reader. Each read is one 64-bit big-endian load at
// the byte holding the current bit (h264_dec_peek_bits); the zero padding behind the RBSP
// keeps the load inside the buffer and makes bits past the end read as zeros.
#include "video/h264/h264_dec_bits.h"

#include <bit>
#include <cstdint>

void h264_dec_mark_overrun(h264dec_context* context) {
  if (!context->reader.overrun) h264_dec_set_error(context, h264_dec_error_overrun);
  context->reader.overrun = true;
  context->reader.bit_position = context->reader.bit_length;
}

void h264_dec_reader_start(h264dec_context* context) {
  context->reader.bit_position = 0;
  context->reader.bit_length = int64_t{context->nal.length} * 8;
  context->reader.overrun = false;
}

uint32_t h264_dec_read_ue_long(h264dec_context* context) {
  const uint32_t next = h264_dec_peek_bits(context);
  if (next == 0) {
    h264_dec_mark_overrun(context);
    return 0;
  }
  const int zeros = std::countl_zero(next);
  h264_dec_skip_bits(context, zeros + 1);
  if (zeros == 0) return 0;
  const uint32_t suffix = h264_dec_read_bits(context, zeros);
  if (context->reader.overrun) return 0;
  return ((uint32_t{1} << zeros) - 1) + suffix;
}

uint32_t h264_dec_read_mvd_pair(h264dec_context* context) {
  const int32_t first = h264_dec_read_se(context);
  const int32_t second = h264_dec_read_se(context);
  return static_cast<uint32_t>(second) << 16 | (static_cast<uint32_t>(first) & 0xFFFF);
}

bool h264_dec_more_rbsp_data(h264dec_context* context) {
  const h264dec_reader& reader = context->reader;
  if (reader.overrun || reader.bit_position >= reader.bit_length) {
    h264_dec_mark_overrun(context);
    return false;
  }
  // Trailing zero bytes were cut, so the stop bit is the lowest one bit of the last byte.
  const uint8_t last = context->nal.buffer[context->nal.length - 1];
  const int64_t stop_bit = reader.bit_length - 1 - std::countr_zero(last);
  // Standing exactly on the stop bit ends the data; past it only zeros remain, which the
  // next read reports as an overrun.
  return reader.bit_position != stop_bit;
}

int64_t h264_dec_bits_left(const h264dec_context* context) {
  return context->reader.bit_length - context->reader.bit_position;
}
