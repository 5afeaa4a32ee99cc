// Fuzzes glyph_decompress with the stream bound: byte 0 picks the mode, bytes 1 and 2 the
// width and height (0..31), the rest is the stream, copied to a block of its exact size.
// A decoded glyph must have consumed no more than the stream, and compress back (in the same
// mode) to a stream at most one byte longer than the one consumed (a level stream may spell
// the levels 0 and top the long way; a sparse stream of an odd pixel count may end on a pair
// whose unwritten second pixel was set, which codes one to two bits shorter); that stream
// decodes whole and is a fixed point of compressing what it decodes to (the long spelling of
// the top level decodes to 252 or 240, whose re-coding is the full 255).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "video/vutil/glyph_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int modes[8] = {GLYPH_RAW, GLYPH_BITS1, GLYPH_LEVELS6, GLYPH_SPARSE,
                               GLYPH_LEVELS4, 4, GLYPH_CHOOSE, 16};
  if (size < 3 || size > 4096) return 0;
  const int mode = modes[data[0] & 7];
  const int width = data[1] & 31;
  const int height = data[2] & 31;
  const int length = static_cast<int>(size - 3);
  std::unique_ptr<uint8_t[]> stream(new uint8_t[size - 3]);
  if (length > 0) std::memcpy(stream.get(), data + 3, size - 3);
  const int pixels = width * height;
  std::unique_ptr<uint8_t[]> image(new uint8_t[static_cast<size_t>(pixels) + 1]);
  const int consumed = glyph_decompress(stream.get(), length, image.get(), width, width, height,
                                        mode);
  if (consumed > length) std::abort();
  if (consumed < 0 || pixels == 0) return 0;
  std::unique_ptr<uint8_t[]> again(new uint8_t[static_cast<size_t>(consumed) + 1]);
  int used = mode;
  const int again_length = glyph_compress(image.get(), width, width, height, again.get(), consumed + 1,
                                          used);
  if (again_length < 0 || used != mode) std::abort();
  // The re-compressed stream is canonical: it decodes, whole, to a picture that compresses
  // back to the very same stream.
  std::unique_ptr<uint8_t[]> check(new uint8_t[static_cast<size_t>(pixels)]);
  if (glyph_decompress(again.get(), again_length, check.get(), width, width, height, mode) !=
      again_length) {
    std::abort();
  }
  std::unique_ptr<uint8_t[]> third(new uint8_t[static_cast<size_t>(again_length) + 1]);
  used = mode;
  if (glyph_compress(check.get(), width, width, height, third.get(), again_length, used) !=
          again_length ||
      std::memcmp(third.get(), again.get(), static_cast<size_t>(again_length)) != 0) {
    std::abort();
  }
  return 0;
}
