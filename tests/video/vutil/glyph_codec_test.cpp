// Glyph codec: the per-mode codes of single pixels, the mode choice, the sparse mode's
// padding and odd pixel counts, unknown modes and the capacity bound, the stride fatal, the
// decoder's stream bound; and agreement, glyph for glyph, with tools/glyph_model (a Python
// model of the stream format) over random glyphs of every size and mode.
#include "video/vutil/glyph_codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/media_fatal.h"

namespace {

// Checks the glyph coder and decoder against each other, against hand-computed streams and against
// a Python model. compress() calls glyph_compress with a stride equal to the width and trims the
// buffer to the returned length, so a refusal and an empty stream both come back as an empty
// vector. The mode travels by reference and the coder may replace it, so a test that codes again
// sets it afresh. Several buffers are prefilled with marker values, which show the bytes a call
// left alone.
std::vector<uint8_t> compress(const std::vector<uint8_t>& pixels, int width, int height,
                              int& mode, int capacity = 1024) {
  std::vector<uint8_t> stream(static_cast<size_t>(capacity));
  const int length =
      glyph_compress(pixels.data(), width, width, height, stream.data(), capacity, mode);
  if (length < 0) return {};
  stream.resize(static_cast<size_t>(length));
  return stream;
}

struct pixel_case {
  int mode;
  uint8_t pixel;
  std::vector<uint8_t> stream;  // of one pixel, padded
  uint8_t decoded;
};

// The level modes start with two bits: 10 for black, 01 for full ink, 00 for a level that follows
// in six or four bits. The rows fit rounding to the nearest step: 249 gives (249 + 2) >> 2 = 62,
// bits 00 111110 = 0x3e, decoded as 62 * 4 = 248; 231 gives (231 + 8) >> 4 = 14, bits 00 1110 and
// padding = 0x38, decoded as 224.
TEST(GlyphCodecPixel, EachModeCodesOnePixelAsTabled) {
  const pixel_case cases[] = {
      {GLYPH_LEVELS6, 0, {0x80}, 0},     {GLYPH_LEVELS6, 1, {0x80}, 0},
      {GLYPH_LEVELS6, 250, {0x40}, 255}, {GLYPH_LEVELS6, 255, {0x40}, 255},
      {GLYPH_LEVELS6, 2, {0x01}, 4},     {GLYPH_LEVELS6, 249, {0x3e}, 248},
      {GLYPH_LEVELS4, 0, {0x80}, 0},     {GLYPH_LEVELS4, 7, {0x80}, 0},
      {GLYPH_LEVELS4, 232, {0x40}, 255}, {GLYPH_LEVELS4, 8, {0x04}, 16},
      {GLYPH_LEVELS4, 231, {0x38}, 224}, {GLYPH_BITS1, 127, {0x00}, 0},
      {GLYPH_BITS1, 128, {0x80}, 255},   {GLYPH_RAW, 77, {77}, 77},
      {GLYPH_SPARSE, 0, {0x00}, 0},      {GLYPH_SPARSE, 200, {0xe0}, 255},
  };
  for (const pixel_case& c : cases) {
    int mode = c.mode;
    const std::vector<uint8_t> stream = compress({c.pixel}, 1, 1, mode);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(stream, c.stream) << "mode " << c.mode << " pixel " << int(c.pixel);
    uint8_t decoded = 0x5a;
    EXPECT_EQ(glyph_decompress(stream.data(), int(stream.size()), &decoded, 1, 1, 1, c.mode),
              int(stream.size()));
    EXPECT_EQ(decoded, c.decoded) << "mode " << c.mode << " pixel " << int(c.pixel);
  }
}

TEST(GlyphCodecPixel, LevelCodesAreTwoBitsThenTheLevel) {
  // Mode 2, pixels 2 and 249 back to back: 00 000001 00 111110, not byte-aligned per pixel.
  int mode = GLYPH_LEVELS6;
  EXPECT_EQ(compress({2, 249, 0}, 3, 1, mode), (std::vector<uint8_t>{0x01, 0x3e, 0x80}));
}

// Size is looked at before the mode: 4 is refused for a real glyph but accepted here. Null pixels
// are fine because there are none to read, and the guard byte must survive both calls.
TEST(GlyphCodecShape, EmptyGlyphIsModeOneWhateverWasAsked) {
  for (int asked : {GLYPH_RAW, GLYPH_LEVELS6, GLYPH_CHOOSE, 4}) {
    int mode = asked;
    uint8_t guard = 0xa5;
    EXPECT_EQ(glyph_compress(nullptr, 0, 0, 0, &guard, 1, mode), 0);
    EXPECT_EQ(mode, GLYPH_BITS1);
    EXPECT_EQ(guard, 0xa5);
    EXPECT_EQ(glyph_decompress(&guard, 1, &guard, 0, 0, 0, GLYPH_BITS1), 0);
    EXPECT_EQ(guard, 0xa5);
  }
}

// The rows pin the limits of mid coverage: one pixel of 16 or 240 among six is enough for LEVELS6,
// while 15 and 241 still count as extremes and leave the sparse mode chosen.
TEST(GlyphCodecShape, ChooseTakesLevelsOnlyForMidCoverage) {
  struct choose_case {
    std::vector<uint8_t> pixels;
    int chosen;
  };
  const choose_case cases[] = {
      {{0, 255, 255, 0, 0, 0}, GLYPH_SPARSE}, {{0, 255, 16, 0, 0, 0}, GLYPH_LEVELS6},
      {{0, 255, 0, 0, 240, 0}, GLYPH_LEVELS6}, {{15, 241, 0, 255, 0, 0}, GLYPH_SPARSE},
  };
  for (const choose_case& c : cases) {
    int mode = GLYPH_CHOOSE;
    EXPECT_FALSE(compress(c.pixels, 3, 2, mode).empty());
    EXPECT_EQ(mode, c.chosen);
  }
}

// Pairs run on across line ends: 77 pixels make 38 pairs and one padded with 0, each a single 0
// bit, so 39 bits fill 5 bytes. Pairing each line of 7 apart would need 44 codes and 6 bytes.
TEST(GlyphCodecShape, BlankSevenByElevenIsThirtyNineZeroCodes) {
  int mode = GLYPH_SPARSE;
  EXPECT_EQ(compress(std::vector<uint8_t>(77, 0), 7, 11, mode),
            (std::vector<uint8_t>{0, 0, 0, 0, 0}));
}

TEST(GlyphCodecShape, OddPixelCountDecodesOnlyTheRealPixel) {
  // Three pixels 255, 0, 255: pair (255, 0) is symbol 2 with nothing around (c = 15: 111),
  // pair (255, pad) is symbol 2 with the left clear and up-left/up/up-right absent (c = 15).
  int mode = GLYPH_SPARSE;
  const std::vector<uint8_t> stream = compress({255, 0, 255}, 3, 1, mode);
  EXPECT_EQ(stream, (std::vector<uint8_t>{0xfc}));
  uint8_t out[4] = {9, 9, 9, 9};
  EXPECT_EQ(glyph_decompress(stream.data(), 1, out, 3, 3, 1, GLYPH_SPARSE), 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{255, 0, 255, 9}));
}

TEST(GlyphCodecShape, DecoderHonoursTheDestinationStride) {
  int mode = GLYPH_SPARSE;
  const std::vector<uint8_t> pixels = {255, 0, 255, 0, 255, 255, 0, 0, 255};
  const std::vector<uint8_t> stream = compress(pixels, 3, 3, mode);
  std::vector<uint8_t> out(15, 7);
  ASSERT_EQ(glyph_decompress(stream.data(), int(stream.size()), out.data(), 5, 3, 3, mode),
            int(stream.size()));
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      EXPECT_EQ(out[size_t(y * 5 + x)], x < 3 ? pixels[size_t(y * 3 + x)] : 7) << x << "," << y;
    }
  }
}

TEST(GlyphCodecShape, UnknownModesAreRefusedBothWays) {
  for (int unknown : {4, 16, -1, 6}) {
    int mode = unknown;
    uint8_t stream[8] = {};
    uint8_t pixels[4] = {0, 255, 0, 255};
    EXPECT_EQ(glyph_compress(pixels, 2, 2, 2, stream, 8, mode), -1) << unknown;
    EXPECT_EQ(glyph_decompress(stream, 8, pixels, 2, 2, 2, unknown), -1) << unknown;
  }
}

TEST(GlyphCodecShape, ShortCapacityIsRefusedWithoutWritingPastIt) {
  std::vector<uint8_t> pixels(31 * 31);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 37);
  for (int asked : {GLYPH_RAW, GLYPH_BITS1, GLYPH_LEVELS6, GLYPH_SPARSE, GLYPH_LEVELS4}) {
    int mode = asked;
    const int length = int(compress(pixels, 31, 31, mode, 2048).size());
    ASSERT_GT(length, 0);
    // The buffer is longer than the capacity passed in, so a write past the bound lands on 0xee
    // markers instead of outside the vector. Checking starts at index length - 1, the first byte
    // the short call may not touch.
    std::vector<uint8_t> stream(size_t(length) + 8, 0xee);
    mode = asked;
    EXPECT_EQ(glyph_compress(pixels.data(), 31, 31, 31, stream.data(), length - 1, mode), -1);
    for (size_t i = size_t(length) - 1; i < stream.size(); ++i) {
      EXPECT_EQ(stream[i], 0xee) << "mode " << asked << " byte " << i;
    }
    mode = asked;
    EXPECT_EQ(glyph_compress(pixels.data(), 31, 31, 31, stream.data(), length, mode), length);
  }
}

TEST(GlyphCodecShape, StrideOtherThanWidthIsFatal) {
  uint8_t pixels[8] = {};
  uint8_t stream[8];
  int mode = GLYPH_RAW;
  // Stride 4 with width 3. The coder insists that both are equal, whereas the decoder above
  // accepts a stride of 5 for a width of 3.
  EXPECT_MEDIA_FATAL(glyph_compress(pixels, 4, 3, 2, stream, 8, mode), "bad source stride");
}

// A stream cut short: -1, the pixels it did carry decoded, the rest 0, and no byte read past
// the bound (the stream sits at the very end of a heap block, where the sanitizer sees it).
TEST(GlyphCodecBound, TruncatedStreamStopsAtItsBound) {
  std::vector<uint8_t> pixels(7 * 11, 255);
  for (int asked : {GLYPH_RAW, GLYPH_BITS1, GLYPH_LEVELS6, GLYPH_SPARSE, GLYPH_LEVELS4}) {
    int mode = asked;
    const std::vector<uint8_t> stream = compress(pixels, 7, 11, mode);
    for (int bound = 0; bound < int(stream.size()); ++bound) {
      // One spare byte in front keeps the allocation non-empty and lets the stream end exactly
      // where the block ends, even for a bound of 0.
      std::unique_ptr<uint8_t[]> cut(new uint8_t[size_t(bound) + 1]);
      std::memcpy(cut.get() + 1, stream.data(), size_t(bound));
      std::vector<uint8_t> out(77, 0x33);
      EXPECT_EQ(glyph_decompress(cut.get() + 1, bound, out.data(), 7, 7, 11, asked), -1);
      // Full-ink pixels decode to 255; the ones the stream did not reach stay 0.
      size_t decoded = 0;
      while (decoded < out.size() && out[decoded] == 255) ++decoded;
      for (size_t i = decoded; i < out.size(); ++i) EXPECT_EQ(out[i], 0) << asked << " " << i;
      // Dropping one byte must cost at least one pixel. LEVELS6 spends 2 bits on each 255, 154
      // bits or 20 bytes in all; 19 bytes hold 152 bits, at most 76 pixels.
      EXPECT_LT(decoded, out.size());
    }
  }
}

// Turns pairs of hex digits into bytes; "-" stands for an empty field, since >> could not read an
// empty one. A lone last digit is dropped.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  if (hex == "-") return bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

TEST(GlyphCodecOracle, StreamsMatchThePythonModel) {
  const std::string command =
      "python3 " TB_SOURCE_DIR "/tools/glyph_model/glyph_model.py 20261213 2000";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[65536];
  size_t count;
  while ((count = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, count);
  ASSERT_EQ(pclose(pipe), 0) << command;
  std::istringstream lines(output);
  int asked, used, width, height, glyphs = 0, failures = 0;
  std::string pixel_hex, stream_hex, quantised_hex;
  // Extraction stops at the end of the output and also at the first malformed field; the glyph
  // count after the loop exposes an early stop.
  while (lines >> asked >> used >> width >> height >> pixel_hex >> stream_hex >> quantised_hex) {
    ++glyphs;
    const std::vector<uint8_t> pixels = from_hex(pixel_hex);
    const std::vector<uint8_t> expected = from_hex(stream_hex);
    const std::vector<uint8_t> quantised = from_hex(quantised_hex);
    int mode = asked;
    std::vector<uint8_t> stream(2048);
    const int length =
        glyph_compress(pixels.data(), width, width, height, stream.data(), 2048, mode);
    stream.resize(size_t(std::max(length, 0)));
    std::vector<uint8_t> image(pixels.size(), 0x5a);
    const int consumed =
        glyph_decompress(stream.data(), length, image.data(), width, width, height, mode);
    // The image is compared with the model's quantised pixels, not the input, since several modes
    // lose precision. consumed == length means the decoder reads exactly what the coder produced.
    const bool agree = mode == used && stream == expected && consumed == length &&
                       image == quantised;
    // ++failures runs for each disagreement, but only the first five are printed; the total is
    // checked at the end.
    if (!agree && ++failures <= 5) {
      ADD_FAILURE() << "mode " << asked << " " << width << "x" << height << " used " << mode
                    << "/" << used << " length " << length << "/" << expected.size()
                    << " consumed " << consumed << " image " << (image == quantised);
    }
  }
  EXPECT_EQ(glyphs, 6 * 2000);
  EXPECT_EQ(failures, 0);
}

}  // namespace
