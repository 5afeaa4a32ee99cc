// The H.263 encoder's bit writer.
#include "video/codec/bitstream_writer.h"

#include <bit>
#include <cstring>

#include "media/base/os.h"

// Swapping is its own inverse, so a second call on the same words restores them.
void byteswap_words(uint32_t* words, size_t count) {
  for (size_t i = 0; i < count; ++i) words[i] = __builtin_bswap32(words[i]);
}

namespace {

// Counts whole staged words, so bits still in the accumulator are not included.
int32_t staged_bytes(const bitstream_writer* writer) {
  return static_cast<int32_t>(writer->next - writer->staging) * 4;
}

// Stores one completed word, refusing to run past the staging buffer's usable part (its last
// 16 bytes keep room for the closing words).
void stage_word(bitstream_writer* writer, uint32_t word) {
  // With a 4096-byte buffer the limit is 4080, so 1020 words fit and the next one stops the
  // process.
  const int32_t staged = staged_bytes(writer);
  if (staged + 4 > writer->staging_bytes - 16)
    os_exitf("bitstream_out flush error %d blen=%d\n", staged + 4, writer->staging_bytes);
  *writer->next++ = word;
}

// Leaves the accumulator alone, so a flush may fall in the middle of a byte. True can also mean
// that nothing was copied yet.
bool flush(bitstream_writer* writer, bool final) {
  const int32_t staged = staged_bytes(writer);
  if (staged > writer->staging_bytes - 16)
    os_exitf("bitstream_out flush error %d blen=%d\n", staged, writer->staging_bytes);
  if (writer->failed) return false;
  // 64 waiting bytes stay staged, 68 are copied.
  if (!final && staged <= bitstream_flush_threshold_bytes) return true;
  // The final flush carries the two closing words behind the counted ones.
  const int32_t copied = staged + (final ? 8 : 0);
  // Computed in 64 bits so the sum cannot overflow. On a final flush the output also needs room
  // for the 8 closing bytes.
  const int64_t needed = int64_t{writer->words_flushed} * 4 + copied;
  if (needed > writer->output_bytes) {
    os_errorf("bitstream_out output buffer full - used %d size %d (bt=%d)\n",
              static_cast<int32_t>(needed), writer->output_bytes,
              static_cast<int32_t>(bitstream_out_position(writer)));
    // The staged words are dropped here, and bitstream_out_bits adds nothing while failed is set,
    // so the staging buffer stays empty until the next init.
    writer->failed = 1;
    writer->next = writer->staging;
    return false;
  }
  // Swaps in place, which spoils the staged words as numbers; that is harmless because next is
  // rewound below.
  if constexpr (std::endian::native == std::endian::little)
    byteswap_words(writer->staging, static_cast<size_t>(copied / 4));
  std::memcpy(writer->output + size_t(writer->words_flushed) * 4, writer->staging,
              static_cast<size_t>(copied));
  // Counts staged, not copied, so the closing words stay out of the position.
  writer->words_flushed += staged / 4;
  writer->next = writer->staging;
  return true;
}

}  // namespace

void bitstream_out_attach(bitstream_writer* writer, uint32_t* staging, int32_t bytes) {
  writer->staging = staging;
  writer->staging_bytes = bytes;
  writer->next = staging;
}

// Rewinds next to the attached staging buffer, so bitstream_out_attach has to come first.
void bitstream_out_init(bitstream_writer* writer, uint8_t* buffer, int32_t bytes) {
  writer->free_bits = 32;
  writer->next = writer->staging;
  writer->accumulator = 0;
  writer->words_flushed = 0;
  writer->output = buffer;
  writer->output_bytes = bytes;
  writer->failed = 0;
}

void bitstream_out_bits(bitstream_writer* writer, uint32_t value, int bits) {
  if (writer->failed || bits <= 0) return;
  // A shift by 32 would be undefined, so a full word skips the mask.
  if (bits < 32) value &= (1u << bits) - 1;
  const int pending = 32 - writer->free_bits;
  // At most 31 bits are pending, so the joined value needs at most 63 bits.
  const uint64_t joined = (uint64_t{writer->accumulator} << bits) | value;
  const int total = pending + bits;
  if (total < 32) {
    writer->accumulator = static_cast<uint32_t>(joined);
    writer->free_bits = 32 - total;
    return;
  }
  // With 28 bits pending and 8 added, total is 36: the upper 32 bits are staged and the low 4
  // stay, leaving free_bits at 28.
  const int rest = total - 32;
  stage_word(writer, static_cast<uint32_t>(joined >> rest));
  writer->accumulator = static_cast<uint32_t>(joined & ((uint64_t{1} << rest) - 1));
  writer->free_bits = 32 - rest;
}

void bitstream_out_align(bitstream_writer* writer) {
  // 32 is a multiple of 8, so the low three bits of free_bits give the distance to the byte
  // boundary: 13 pending bits leave 19 free, and 19 & 7 = 3 fills up to 16.
  bitstream_out_bits(writer, 0, writer->free_bits & 7);
}

void bitstream_out_align_ones(bitstream_writer* writer) {
  bitstream_out_bits(writer, 0xff, writer->free_bits & 7);
}

uint32_t bitstream_out_position(const bitstream_writer* writer) {
  return static_cast<uint32_t>(staged_bytes(writer)) * 8 +
         static_cast<uint32_t>(writer->words_flushed) * 32 +
         static_cast<uint32_t>(32 - writer->free_bits);
}

uint32_t bitstream_out_bit_count(const bitstream_writer* writer) {
  return writer->failed ? 0 : bitstream_out_position(writer);
}

bool bitstream_out(bitstream_writer* writer, bool final) {
  return flush(writer, final);
}

bool bitstream_out_dup(bitstream_writer* writer, bool final) {
  return flush(writer, final);
}

bool bitstream_out_finish(bitstream_writer* writer) {
  bitstream_out_align(writer);
  if (writer->failed) return false;
  // Measured after the alignment, which may itself complete and stage a word.
  const int32_t staged = staged_bytes(writer);
  if (staged > writer->staging_bytes - 16)
    os_exitf("bitstream_out flush error %d blen=%d\n", staged, writer->staging_bytes);
  const int pending = 32 - writer->free_bits;
  // Shifts the pending bits to the top of the word, so they come first in big-endian order. An
  // empty accumulator is handled apart because its shift would be 32.
  writer->next[0] = pending == 0 ? 0 : writer->accumulator << writer->free_bits;
  writer->next[1] = 0;
  return flush(writer, true);
}
