// shared/misc/split_words.h: splits a command-like line into words, with quoting.
// Threads: any; no state.
#pragma once
#include <cstddef>

struct split_word_record {
  size_t offset;            // of the word's first byte in the caller's buffer
  size_t length;            // bytes, without the NUL that follows the word
  bool quoted;              // the word held a double-quoted stretch
  bool ended_by_separator;  // a blank or tab ended it (not the end of the text)
};

// Splits `length` bytes at blanks and tabs. Inside double quotes blanks and tabs
// belong to the word; a backslash makes the next character literal (a backslash
// at the very end is dropped). Each word is copied NUL-terminated into `buffer`,
// one after another, and the first `record_count` words are described in
// `records`. Result: the number of words, or -1 (and nothing written) when the
// words do not fit in `size`.
[[nodiscard]] ptrdiff_t split_words_quoted(const char* text, size_t length, char* buffer,
                                           size_t size, split_word_record* records,
                                           size_t record_count);
