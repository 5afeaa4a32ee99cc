// video/codec/bitstream_reader.cpp: the sliding-window bit reader (see bitstream_reader.h).
#include "video/codec/bitstream_reader.h"

#include <algorithm>
#include <cstring>

#include "media/base/os.h"
#include "video/codec/bitstream_writer.h"

namespace {

// Feeds a bit parser from a byte buffer through a small window of host-order words. Init fills the
// window, refill slides it forward as words are used up, and the position queries combine the
// words dropped so far with the place inside the window. The source is referenced, not copied, so
// it must outlive the reader. Save and restore share this single slot, so a second save replaces
// the first.
bitstream_reader saved_reader;

// Loads `count` words of the source starting at byte `offset` into `destination`, zero where
// the source has ended, in host order.
void load_words(const bitstream_reader* reader, int64_t offset, uint32_t* destination, int32_t count) {
  const int64_t bytes = int64_t{count} * 4;
  // An offset past the end clamps to 0. With 6 bytes left and count 2, 6 are copied and 2 zeroed.
  const int64_t available = std::clamp<int64_t>(reader->source_length - offset, 0, bytes);
  auto* out = reinterpret_cast<uint8_t*>(destination);
  if (available > 0) std::memcpy(out, reader->source + offset, static_cast<size_t>(available));
  std::memset(out + available, 0, static_cast<size_t>(bytes - available));
  byteswap_words(destination, static_cast<size_t>(count));
}

}  // namespace

void bitstream_init(bitstream_reader* reader, const uint8_t* source, int32_t length) {
  reader->word = reader->window;
  reader->bit_count = 32;
  reader->source = source;
  // A null source or negative length becomes an empty stream that reads as zeros.
  reader->source_length = source ? std::max(length, 0) : 0;
  reader->words_consumed = 0;
  load_words(reader, 0, reader->window, bitstream_window_words);
  reader->window[bitstream_window_words] = 0;
  bitstream_update_lookahead(reader);
}

int32_t bitstream_refill(bitstream_reader* reader) {
  int32_t result = 0;
  int32_t used = bitstream_words_used(reader);
  if (used < 0) {
    os_errorf("Bitstream in weird through!\n");
    used = 0;
  }
  if (used >= bitstream_window_words) {
    os_errorf("Bitstream in read to far %d %d!\n", used, bitstream_window_words);
    result = bitstream_past_window;
    used = bitstream_window_words;
  }
  std::memmove(reader->window, reader->window + used, size_t(bitstream_window_words - used) * 4);
  // Uses words_consumed before it is advanced below; bit_count stays unchanged, so the position
  // within the current word survives the slide.
  const int64_t next_byte = (int64_t{reader->words_consumed} + bitstream_window_words) * 4;
  load_words(reader, next_byte, reader->window + (bitstream_window_words - used), used);
  reader->words_consumed += used;
  reader->word = reader->window;
  bitstream_update_lookahead(reader);
  return result;
}

int32_t bitstream_bits_read(const bitstream_reader* reader) {
  // bit_count is what remains of the current word: one word used and bit_count 20 gives 32 - 20 +
  // 32 = 44.
  return (bitstream_words_used(reader) + reader->words_consumed) * 32 - reader->bit_count + 32;
}

int32_t bitstream_bits_left(const bitstream_reader* reader) {
  // Goes negative once reading passes the source end.
  return reader->source_length * 8 + reader->bit_count -
         (bitstream_words_used(reader) + reader->words_consumed) * 32 - 32;
}

void bitstream_save(const bitstream_reader* reader) {
  saved_reader = *reader;
  // The struct copy's word still points into the caller's window, so it is rebased.
  saved_reader.word = saved_reader.window + bitstream_words_used(reader);
}

void bitstream_restore(bitstream_reader* reader) {
  *reader = saved_reader;
  reader->word = reader->window + bitstream_words_used(&saved_reader);
}

void bitstream_copy_words(uint32_t* destination, const uint32_t* source, int32_t count) {
  if (count > 0) std::memmove(destination, source, size_t(count) * 4);
}

void bitstream_clear_bytes(void* destination, int32_t count) {
  if (count > 0) std::memset(destination, 0, size_t(count));
}
