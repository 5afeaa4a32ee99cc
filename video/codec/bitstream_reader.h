// video/codec/bitstream_reader.h: the H.263 decoder's bit reader. It reads a composed picture
// through a window of 319 big-endian words that slides forward when more than 79 of them are
// used, so a picture of any length is read with a fixed record; bytes beyond the source read as
// zero. The next 32 bits are always at hand in `lookahead` for the code-table lookups.
// Threads: one reader per decoder instance, used only by that decoder's thread.
// Ownership: the source belongs to the caller and must outlive the reads.
#pragma once
#include <cstdint>

constexpr int32_t bitstream_window_words = 319;
constexpr int32_t bitstream_refill_words = 79;  // more used words than this slide the window
constexpr int32_t bitstream_past_window = 0x12301;

struct bitstream_reader {
  const uint32_t* word;  // the word that holds the next bits
  int32_t bit_count;     // bits of *word not yet read, counted from its low end (1..32)
  uint32_t lookahead;    // the next 32 bits, most significant first
  const uint8_t* source;
  int32_t source_length;  // bytes
  int32_t words_consumed;  // words earlier refills moved out of the window
  // The window, plus one zero word so the lookahead of the window's last word reads zeros.
  uint32_t window[bitstream_window_words + 1];
};

void bitstream_init(bitstream_reader* reader, const uint8_t* source, int32_t length);
// Slides the used words out of the window and loads as many new ones; 0, or
// bitstream_past_window when the reader had run past the window's end.
int32_t bitstream_refill(bitstream_reader* reader);
int32_t bitstream_bits_read(const bitstream_reader* reader);
// Negative once the reader has gone past the source's end.
int32_t bitstream_bits_left(const bitstream_reader* reader);
// A process-wide save area for one reader's state (kept for debugging; the decoder does not
// use it).
void bitstream_save(const bitstream_reader* reader);
void bitstream_restore(bitstream_reader* reader);

// Small word helpers.
void bitstream_copy_words(uint32_t* destination, const uint32_t* source, int32_t count);
void bitstream_clear_bytes(void* destination, int32_t count);

// Rebuilds the lookahead from the current and the next window word.
inline void bitstream_update_lookahead(bitstream_reader* reader) {
  const int32_t n = reader->bit_count;
  reader->lookahead = n == 32 ? reader->word[0]
                              : (reader->word[0] << (32 - n)) | (reader->word[1] >> n);
}

inline int32_t bitstream_words_used(const bitstream_reader* reader) {
  return static_cast<int32_t>(reader->word - reader->window);
}

// Consumes n (0..32) bits; slides the window after 79 used words.
inline void bitstream_skip(bitstream_reader* reader, int n) {
  reader->bit_count -= n;
  if (reader->bit_count <= 0) {
    reader->bit_count += 32;
    // The guard word stays the last one read: past it the reader only yields zeros.
    if (reader->word < reader->window + bitstream_window_words) ++reader->word;
  }
  if (bitstream_words_used(reader) > bitstream_refill_words) (void)bitstream_refill(reader);
  bitstream_update_lookahead(reader);
}

// The top n (1..32) bits of the lookahead.
inline uint32_t bitstream_peek(const bitstream_reader* reader, int n) {
  return static_cast<uint32_t>(uint64_t{reader->lookahead} >> (32 - n));
}

inline uint32_t bitstream_read(bitstream_reader* reader, int n) {
  const uint32_t value = bitstream_peek(reader, n);
  bitstream_skip(reader, n);
  return value;
}
