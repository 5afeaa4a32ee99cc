/*
 * Transforms the 2x2 chroma DC block and quantises DC blocks, each in place, so the quantiser
 * takes the transform's output from the same array.
 */
#include "video/h264/h264_enc_quant.h"

void h264_enc_chroma_dc_transform(int16_t* dc) {
  const int a = dc[0] + dc[1];
  const int b = dc[0] - dc[1];
  const int c = dc[2] + dc[3];
  const int d = dc[2] - dc[3];
  dc[0] = int16_t(a + c);
  dc[1] = int16_t(b + d);
  dc[2] = int16_t(a - c);
  dc[3] = int16_t(b - d);
}

int h264_enc_quant_dc(const h264_enc_table* table, int16_t* values, int count, int q, bool intra) {
  const uint64_t multiplier = table->quant[q % 6][0];
  const uint64_t offset = 2 * uint64_t(h264_enc_quant_offset(q, intra));
  const int shift = h264_enc_qbits(q) + 1;
  int nonzero = 0;
  for (int i = 0; i < count; ++i) {
    const int x = values[i];
    // Working on the magnitude makes x and -x give mirrored levels; shifting a negative value
    // would round it downwards.
    uint64_t level = ((x < 0 ? uint64_t(-x) : uint64_t(x)) * multiplier + offset) >> shift;
    if (level > uint64_t(h264_enc_dc_level_max)) level = h264_enc_dc_level_max;
    values[i] = int16_t(x < 0 ? -int(level) : int(level));
    nonzero += level != 0;
  }
  return nonzero;
}
