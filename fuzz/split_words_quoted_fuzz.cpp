// Fuzzes split_words_quoted: the first byte picks the buffer size and the record
// count, the rest is the text. Every described word must lie in the buffer and
// end in a NUL.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "shared/misc/split_words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const size_t buffer_size = static_cast<size_t>(data[0]) * 4;
  const size_t record_count = data[0] % 8;
  const size_t length = size - 1;
  std::unique_ptr<char[]> text(new char[length]);  // exact size
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(data[1 + i]);
  std::unique_ptr<char[]> buffer(new char[buffer_size]);
  std::unique_ptr<split_word_record[]> records(new split_word_record[record_count]);
  const ptrdiff_t words = split_words_quoted(text.get(), length, buffer.get(), buffer_size,
                                             records.get(), record_count);
  if (words < 0) return 0;
  if (static_cast<size_t>(words) > length) std::abort();
  for (size_t i = 0; i < record_count && i < static_cast<size_t>(words); ++i) {
    const split_word_record& word = records[i];
    if (word.offset + word.length >= buffer_size || buffer[word.offset + word.length] != 0) {
      std::abort();
    }
  }
  return 0;
}
