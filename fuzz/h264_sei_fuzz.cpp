// Fuzzes the H.264 decoder's SEI reader: the input is one SEI unit's RBSP (0xFF chains, sizes
// past the unit, truncated UUIDs). Every read must stay inside the unit (no overrun, the
// reader never past its end), and the mode changes only when the reader says it switched.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "video/h264/h264_dec_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<h264_decoder> decoder;
  if (!decoder) {
    decoder = std::make_unique<h264_decoder>();
    h264_decoder_init(decoder.get(), 352, 288, 0);
  }
  if (size > size_t(h264_nal_buffer_bytes)) return 0;
  h264dec_context& context = decoder->context;
  std::fill(context.nal.buffer, context.nal.buffer + sizeof(context.nal.buffer), uint8_t{0});
  std::copy(data, data + size, context.nal.buffer);
  context.nal.length = int32_t(size);
  context.nal.nal_unit_type = 6;
  h264_dec_clear_errors(&context);
  const bool before = decoder->alt_prediction;
  const bool switched = h264_dec_read_sei(decoder.get());
  if (context.reader.overrun || context.reader.bit_position > context.reader.bit_length) __builtin_trap();
  if (context.first_error != 0) __builtin_trap();
  if (!switched && decoder->alt_prediction != before) __builtin_trap();
  if (decoder->alt_prediction != decoder->alt_filter) __builtin_trap();
  return 0;
}
