// video/vutil/glyph_codec.cpp: the glyph stream coder and decoder (see glyph_codec.h).
#include "video/vutil/glyph_codec.h"

#include <cstring>

#include "media/base/os.h"

// glyph_compress turns 8-bit coverage into a packed stream and glyph_decompress reverses it, each
// branching on the mode, which is not written into the stream and has to be stored by the caller.
// Bits pass through a writer or reader that notes running out of room or input, so the loops need
// no error path of their own and the result becomes -1 at the end. Both directions compute the
// sparse context from pixels already handled. A change to that context, this table or a prefix
// code must be made for both directions and makes existing streams unreadable.
const uint8_t glyph_sparse_contexts[16] = {0xd8, 0xd8, 0xe1, 0x6c, 0xd8, 0x78, 0x1b, 0x63,
                                           0xe4, 0xd8, 0xe1, 0x78, 0xd8, 0x4e, 0xe1, 0xb4};

namespace {

// Per-pixel level codes of modes 2 and 5: quantiser rounding and shift, level bits, top level.
struct glyph_level_code {
  int rounding;
  int shift;
  int bits;
  int top;
};

const glyph_level_code* level_code(int mode) {
  static const glyph_level_code levels6 = {2, 2, 6, 63};
  static const glyph_level_code levels4 = {8, 4, 4, 15};
  if (mode == GLYPH_LEVELS6) return &levels6;
  if (mode == GLYPH_LEVELS4) return &levels4;
  return nullptr;
}

// Codes are appended most significant bit first; a byte goes out when eight bits are held,
// and only while it fits the capacity.
struct bit_writer {
  uint8_t* destination;
  int capacity;
  int length;
  uint32_t held;
  int held_bits;
  bool overflow;
};

void put_bits(bit_writer& writer, uint32_t code, int bits) {
  for (int b = bits - 1; b >= 0; --b) {
    writer.held = (writer.held << 1) | ((code >> b) & 1);
    if (++writer.held_bits == 8) {
      if (writer.length < writer.capacity) {
        writer.destination[writer.length] = static_cast<uint8_t>(writer.held);
      } else {
        writer.overflow = true;
      }
      // The length goes on counting past the capacity while nothing more is stored; finish_bits
      // then reports -1.
      ++writer.length;
      writer.held = 0;
      writer.held_bits = 0;
    }
  }
}

// Fills the last byte with zero bits at its low end: a pending 101 becomes 0xA0.
int finish_bits(bit_writer& writer) {
  if (writer.held_bits > 0) put_bits(writer, 0, 8 - writer.held_bits);
  return writer.overflow ? -1 : writer.length;
}

// Bytes are fetched only when a code needs bits not yet fetched, never at or past the bound.
struct bit_reader {
  const uint8_t* source;
  int bound;
  int fetched;
  uint32_t held;
  int held_bits;
  bool exhausted;
};

// Returns 0 once input runs out, which looks like a real value, so callers must test exhausted
// before storing a pixel.
uint32_t get_bits(bit_reader& reader, int bits) {
  uint32_t value = 0;
  for (int b = 0; b < bits; ++b) {
    if (reader.held_bits == 0) {
      if (reader.fetched >= reader.bound) {
        reader.exhausted = true;
        return 0;
      }
      reader.held = reader.source[reader.fetched++];
      reader.held_bits = 8;
    }
    --reader.held_bits;
    value = (value << 1) | ((reader.held >> reader.held_bits) & 1);
  }
  return value;
}

// Context of the pair starting at pixel i of the one-run order; `set(k)` tells whether
// pixel k is inked.
template <typename Set>
int sparse_context(int i, int width, Set set) {
  // A set bit means the neighbour is blank or outside the glyph, so pixel 0 has context 15. Left
  // is simply the preceding pixel, which at a row start is the end of the row above. With width 1
  // the upper-right index would be pixel i itself, not yet decoded, so it is excluded.
  const bool left = i > 0 && set(i - 1);
  const bool up_left = i > width && set(i - 1 - width);
  const bool up = i >= width && set(i - width);
  const bool up_right = i >= width && width != 1 && set(i - width + 1);
  return 8 * !left + 4 * !up_left + 2 * !up + !up_right;
}

bool known_mode(int mode) {
  return mode == GLYPH_RAW || mode == GLYPH_BITS1 || mode == GLYPH_LEVELS6 ||
         mode == GLYPH_SPARSE || mode == GLYPH_LEVELS4;
}

}  // namespace

int glyph_compress(const uint8_t* source, int source_stride, int width, int height,
                   uint8_t* destination, int destination_capacity, int& mode) {
  // An empty glyph is accepted whatever mode was asked for, and mode is overwritten.
  if (width == 0 && height == 0) {
    mode = GLYPH_BITS1;
    return 0;
  }
  if (source_stride != width) {
    os_exitf("glyph_compress: bad source stride %d for width %d\n", source_stride, width);
  }
  if (width < 0 || height < 0 || destination_capacity < 0) return -1;
  const int pixels = width * height;
  // Sparse coding keeps only on or off, so it is chosen when no pixel lies in 16..240; a single
  // one in that range selects 6-bit levels.
  if (mode == GLYPH_CHOOSE) {
    mode = GLYPH_SPARSE;
    for (int i = 0; i < pixels; ++i) {
      if (source[i] >= 16 && source[i] <= 240) {
        mode = GLYPH_LEVELS6;
        break;
      }
    }
  }
  if (!known_mode(mode)) return -1;
  if (mode == GLYPH_RAW) {
    if (pixels > destination_capacity) return -1;
    if (pixels > 0) std::memcpy(destination, source, static_cast<size_t>(pixels));
    return pixels;
  }
  bit_writer writer = {destination, destination_capacity, 0, 0, 0, false};
  if (mode == GLYPH_BITS1) {
    for (int i = 0; i < pixels; ++i) put_bits(writer, source[i] >= 128, 1);
    return finish_bits(writer);
  }
  if (const glyph_level_code* code = level_code(mode)) {
    for (int i = 0; i < pixels; ++i) {
      int level = (source[i] + code->rounding) >> code->shift;
      // Rounding can pass the top level: (255 + 2) >> 2 is 64, capped to 63.
      if (level > code->top) level = code->top;
      if (level == 0) {
        put_bits(writer, 1, 1);
      } else if (level == code->top) {
        put_bits(writer, 1, 2);
      } else {
        // Writing the level with two extra bits yields the 00 prefix, since a level never reaches
        // those bits.
        put_bits(writer, static_cast<uint32_t>(level), 2 + code->bits);
      }
    }
    return finish_bits(writer);
  }
  // With an odd pixel count the last pair reaches past the end, and the missing pixel counts as
  // blank.
  const auto inked = [source, pixels](int k) { return k < pixels && source[k] >= 128; };
  for (int i = 0; i < pixels; i += 2) {
    const int symbol = 2 * inked(i) + inked(i + 1);
    // The entry lists the four pair values in 2-bit fields, rank 0 lowest, and the search stops
    // only at a match, so each table byte must contain all four.
    const int entry = glyph_sparse_contexts[sparse_context(i, width, inked)];
    int rank = 0;
    while (((entry >> (2 * rank)) & 3) != symbol) ++rank;
    // Ranks 0..3 are coded 0, 10, 110, 111.
    static const uint8_t rank_code[4] = {0, 2, 6, 7};
    static const uint8_t rank_bits[4] = {1, 2, 3, 3};
    put_bits(writer, rank_code[rank], rank_bits[rank]);
  }
  return finish_bits(writer);
}

int glyph_decompress(const uint8_t* source, int source_bytes, uint8_t* destination,
                     int destination_stride, int width, int height, int mode) {
  if (width == 0 && height == 0) return 0;
  if (!known_mode(mode) || width < 0 || height < 0 || source_bytes < 0) return -1;
  if (width == 0 || height == 0) return 0;
  // Clearing first leaves 0 in the pixels that a failed or truncated stream never reaches.
  for (int y = 0; y < height; ++y) {
    std::memset(destination + y * destination_stride, 0, static_cast<size_t>(width));
  }
  const int pixels = width * height;
  const auto at = [destination, destination_stride, width](int k) -> uint8_t& {
    return destination[(k / width) * destination_stride + k % width];
  };
  if (mode == GLYPH_RAW) {
    if (pixels > source_bytes) return -1;
    for (int y = 0; y < height; ++y) {
      std::memcpy(destination + y * destination_stride, source + y * width,
                  static_cast<size_t>(width));
    }
    return pixels;
  }
  bit_reader reader = {source, source_bytes, 0, 0, 0, false};
  if (mode == GLYPH_BITS1) {
    for (int i = 0; i < pixels && !reader.exhausted; ++i) {
      const uint32_t bit = get_bits(reader, 1);
      if (!reader.exhausted) at(i) = bit ? 255 : 0;
    }
  } else if (const glyph_level_code* code = level_code(mode)) {
    for (int i = 0; i < pixels && !reader.exhausted; ++i) {
      uint8_t value = 0;
      if (get_bits(reader, 1) == 0) {
        if (get_bits(reader, 1) == 1) {
          value = 255;
        } else {
          // The top level was handled as 255 above; shifting alone would give 63 << 2 = 252 and
          // full coverage would be lost.
          value = static_cast<uint8_t>(get_bits(reader, code->bits) << code->shift);
        }
      }
      if (!reader.exhausted) at(i) = value;
    }
  } else {
    const auto inked = [&at](int k) { return at(k) != 0; };
    for (int i = 0; i < pixels && !reader.exhausted; i += 2) {
      const int entry = glyph_sparse_contexts[sparse_context(i, width, inked)];
      int rank = 0;
      while (rank < 3 && get_bits(reader, 1) == 1) ++rank;
      // Leaves before writing, because a rank cut short by the end of input would select a wrong
      // pair.
      if (reader.exhausted) break;
      const int symbol = (entry >> (2 * rank)) & 3;
      at(i) = (symbol & 2) ? 255 : 0;
      if (i + 1 < pixels) at(i + 1) = (symbol & 1) ? 255 : 0;
    }
  }
  // Success gives the bytes fetched, counting a partly used last byte, which equals the length
  // glyph_compress returned for the same glyph.
  return reader.exhausted ? -1 : reader.fetched;
}
