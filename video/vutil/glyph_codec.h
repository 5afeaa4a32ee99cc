// video/vutil/glyph_codec.h: the compressed form of font glyphs. A glyph is an 8-bit coverage
// image (0 = no ink, 255 = full ink) of at most 31 x 31 pixels; fonts keep it as a short bit
// stream, made once when the font is loaded and turned back into coverage bytes when the
// glyph cache fills an entry or a glyph is placed straight into a coverage buffer.
// Streams (modes 1, 2, 3, 5) are codes packed most significant bit first, back to back across
// rows, the last byte completed with zero bits; mode 0 is the bytes themselves.
// Threads: any; both functions are pure (no state, no allocation, no lock).
#pragma once
#include <cstdint>

// Compression modes; the font's glyph header keeps modes 0 to 3 in two bits.
constexpr int GLYPH_RAW = 0;      // the coverage bytes, row after row
constexpr int GLYPH_BITS1 = 1;    // one bit per pixel (ink when >= 128)
constexpr int GLYPH_LEVELS6 = 2;  // per pixel: 1 = none, 01 = full, 00 + 6-bit level x 4
constexpr int GLYPH_SPARSE = 3;   // per pixel pair: a code chosen by four coded neighbours
constexpr int GLYPH_LEVELS4 = 5;  // per pixel: 1 = none, 01 = full, 00 + 4-bit level x 16
constexpr int GLYPH_CHOOSE = 15;  // compressor only: 2 when any pixel is in 16..240, else 3

// Per context (8 x left clear + 4 x up-left clear + 2 x up clear + up-right clear) the pair
// symbols (2 x first bit + second bit) coded by 0, 10, 110 and 111, in bits 0-1 .. 6-7.
extern const uint8_t glyph_sparse_contexts[16];

// Compresses width x height pixels (rows contiguous: a stride other than the width is a
// fatal stop) into at most `destination_capacity` bytes. `mode` is the wanted mode and
// receives the mode used (1 for a 0 x 0 glyph, 2 or 3 for GLYPH_CHOOSE). Returns the stream
// length, or -1 for an unknown mode or a stream that would not fit (nothing is written past
// the capacity).
int glyph_compress(const uint8_t* source, int source_stride, int width, int height,
                   uint8_t* destination, int destination_capacity, int& mode);

// Writes width x height coverage bytes at `destination` (row stride `destination_stride`)
// from a stream of at most `source_bytes` bytes. Returns the bytes consumed (the length the
// compressor gave), or -1 for an unknown mode, a negative size, or a stream that ends before
// the glyph does: the glyph's pixels not decoded are then left 0. No byte at or past
// `source_bytes` is read.
int glyph_decompress(const uint8_t* source, int source_bytes, uint8_t* destination,
                     int destination_stride, int width, int height, int mode);
