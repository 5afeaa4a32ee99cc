// video/codec/bitstream_writer.h: the H.263 encoder's bit writer. Fields are collected in a
// 32-bit accumulator, completed words are staged as native words, and a flush copies the staged
// words in big-endian byte order to the end of the picture's output buffer, but only once more
// than 64 bytes wait (or at the picture's end), so the byte-order change happens per burst.
// A flush that finds the output buffer full fails the picture: from then on nothing more is
// appended, every flush fails and the picture's bit count reads 0, so no caller can packetise
// bytes that never reached the buffer.
// Threads: one writer per encoder instance, used only by that encoder's thread.
// Ownership: the staging and output buffers belong to the encoder; the writer only points.
#pragma once
#include <cstddef>
#include <cstdint>

// Reverses the byte order of each of `count` 32-bit words in place.
void byteswap_words(uint32_t* words, size_t count);

// The staging buffer the encoder gives its writer. It holds the largest macroblock (six
// escape-coded inter blocks are about 1.1 KB) between two flushes with room to spare.
constexpr int32_t bitstream_staging_bytes = 4096;
// A non-final flush copies only when more than this many bytes wait.
constexpr int32_t bitstream_flush_threshold_bytes = 64;

struct bitstream_writer {
  int32_t free_bits;        // of the accumulator; 32 when empty
  uint32_t* next;           // next word of the staging buffer
  uint32_t accumulator;     // the low 32 - free_bits bits are pending
  int32_t words_flushed;    // copied to the output since bitstream_out_init
  uint8_t* output;
  int32_t output_bytes;
  int32_t staging_bytes;    // the staging buffer's length
  uint32_t* staging;
  uint8_t failed;           // a flush found the output full: the picture is lost
};

// Gives the writer its staging buffer (`bytes`, a multiple of 4 and at least 32).
void bitstream_out_attach(bitstream_writer* writer, uint32_t* staging, int32_t bytes);
// Starts a picture: output at `buffer` of `bytes`, nothing staged or flushed, not failed.
void bitstream_out_init(bitstream_writer* writer, uint8_t* buffer, int32_t bytes);

// Appends the low `bits` (0..32) of `value`. Nothing once the picture has failed. Staging more
// than its length minus 16 bytes without a flush stops the process ("bitstream_out flush error
// %d blen=%d\n"): the encoder flushes after every block, so only a coding fault gets there.
void bitstream_out_bits(bitstream_writer* writer, uint32_t value, int bits);
// Zero bits (or one bits) up to the next byte boundary.
void bitstream_out_align(bitstream_writer* writer);
void bitstream_out_align_ones(bitstream_writer* writer);

// Bits written since bitstream_out_init.
uint32_t bitstream_out_position(const bitstream_writer* writer);
// The picture's bit count: the position, or 0 once the picture has failed.
uint32_t bitstream_out_bit_count(const bitstream_writer* writer);

// Flushes the staging buffer. Not final with 64 or fewer bytes waiting: nothing is copied.
// False (and the picture failed, "bitstream_out output buffer full - used %d size %d
// (bt=%d)\n" through os_errorf on the first failure) when the output cannot take them. A final
// flush also copies the two closing words that bitstream_out_finish stages without counting.
[[nodiscard]] bool bitstream_out(bitstream_writer* writer, bool final);
// The same flush under a second name, for callers that keep two flush sites apart in traces.
[[nodiscard]] bool bitstream_out_dup(bitstream_writer* writer, bool final);
// Ends the picture: aligns with zero bits, stages the accumulator's bits left-aligned and one
// zero word (not counted in the position) and makes the final flush.
[[nodiscard]] bool bitstream_out_finish(bitstream_writer* writer);
