// shared/misc/split_words.cpp: word splitting (see split_words.h).
#include "shared/misc/split_words.h"

namespace {

bool is_separator(char character) {
  return character == ' ' || character == '\t';
}

// Walks the words once; `put` receives each output byte (NUL terminators
// included) and `finish` each completed word. Returns the number of words.
template <class Put, class Finish>
size_t walk_words(const char* text, size_t length, Put&& put, Finish&& finish) {
  size_t words = 0;
  size_t i = 0;
  for (;;) {
    while (i < length && is_separator(text[i])) ++i;
    if (i == length) return words;
    split_word_record word{};
    bool in_quotes = false;
    while (i < length) {
      char character = text[i++];
      if (!in_quotes && is_separator(character)) {
        word.ended_by_separator = true;
        break;
      }
      // A quote mark is not output, and it may open or close in the middle of a word: a"b c"d
      // gives ab cd. A bare pair of quotes gives an empty word.
      if (character == '"') {
        in_quotes = !in_quotes;
        word.quoted = true;
        continue;
      }
      if (character == '\\') {
        if (i == length) break;
        character = text[i++];
      }
      // An escaped character arrives here past the quote and separator tests, so it is stored even
      // if it is a quote or a blank.
      put(character);
      ++word.length;
    }
    put('\0');
    finish(word);
    ++words;
  }
}

}  // namespace

ptrdiff_t split_words_quoted(const char* text, size_t length, char* buffer, size_t size,
                             split_word_record* records, size_t record_count) {
  // The first pass only counts, so nothing is written unless everything fits: a "b c" needs 2 + 4
  // = 6 bytes, NULs included.
  size_t needed = 0;
  walk_words(
      text, length, [&](char) { ++needed; }, [](const split_word_record&) {});
  if (needed > size) return -1;

  size_t stored = 0;
  size_t word_index = 0;
  size_t word_start = 0;
  const size_t words = walk_words(
      text, length, [&](char character) { buffer[stored++] = character; },
      [&](split_word_record word) {
        word.offset = word_start;
        if (word_index < record_count) records[word_index] = word;
        ++word_index;
        // The NUL was put before this call, so the next word starts at `stored`: for a "b c" the
        // offsets are 0 and 2.
        word_start = stored;
      });
  return static_cast<ptrdiff_t>(words);
}
