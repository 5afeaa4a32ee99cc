/*
 * Checks a splitter that copies unescaped words into a caller's buffer and describes them in an
 * array of records. Each test passes text, buffer and records with their sizes and reads words
 * back through offset and length. The return value is the number of words found, or -1 when the
 * buffer cannot hold them.
 */
#include "shared/misc/split_words.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Word {
  std::string text;
  bool quoted;
  bool ended_by_separator;
  bool operator==(const Word&) const = default;
};

// Lets GoogleTest print a mismatching word readably; q marks quoted and s ended_by_separator.
std::ostream& operator<<(std::ostream& out, const Word& word) {
  return out << '[' << word.text << (word.quoted ? " q" : "")
             << (word.ended_by_separator ? " s" : "") << ']';
}

std::vector<Word> split(const std::string& text) {
  char buffer[128];
  split_word_record records[16];
  const ptrdiff_t count =
      split_words_quoted(text.data(), text.size(), buffer, sizeof buffer, records, 16);
  EXPECT_GE(count, 0) << text;
  std::vector<Word> words;
  // The count may exceed the record array, hence the second bound.
  for (ptrdiff_t i = 0; i < count && i < 16; ++i) {
    const split_word_record& r = records[i];
    EXPECT_EQ(buffer[r.offset + r.length], '\0');
    words.push_back({std::string(buffer + r.offset, r.length), r.quoted, r.ended_by_separator});
  }
  return words;
}

TEST(SplitWordsQuoted, blanks_quotes_and_backslashes) {
  struct Case {
    const char* text;
    std::vector<Word> words;
  };
  // Quotes inside a word join its parts, an empty pair still makes a word, and a final lone
  // backslash is dropped.
  const Case kCases[] = {
      {"", {}},
      {" \t ", {}},
      {"one two", {{"one", false, true}, {"two", false, false}}},
      {"  one\t\ttwo  ", {{"one", false, true}, {"two", false, true}}},
      {"\"a b\" c", {{"a b", true, true}, {"c", false, false}}},
      {"x\"a b\"y", {{"xa by", true, false}}},
      {"\"\"", {{"", true, false}}},
      {"a\\ b", {{"a b", false, false}}},
      {"\"say \\\"hi\\\"\"", {{"say \"hi\"", true, false}}},
      {"tail\\", {{"tail", false, false}}},
      {"\"open quote", {{"open quote", true, false}}},
  };
  for (const Case& c : kCases) EXPECT_EQ(split(c.text), c.words) << c.text;
}

TEST(SplitWordsQuoted, counts_words_beyond_the_records) {
  char buffer[32];
  split_word_record records[2];
  const char text[] = "a bb ccc";
  // The words start at 0, 2 and 5, each followed by a NUL. The third is counted and copied
  // although it gets no record.
  EXPECT_EQ(split_words_quoted(text, std::strlen(text), buffer, sizeof buffer, records, 2), 3);
  EXPECT_EQ(records[1].offset, 2u);
  EXPECT_EQ(records[1].length, 2u);
  EXPECT_EQ(std::string(buffer + 5, 3), "ccc");
}

TEST(SplitWordsQuoted, fails_without_writing_when_the_buffer_is_too_small) {
  const char text[] = "abc de";  // needs 4 + 3 bytes
  char buffer[7];
  std::memset(buffer, '#', sizeof buffer);
  split_word_record records[2];
  EXPECT_EQ(split_words_quoted(text, 6, buffer, 6, records, 2), -1);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(split_words_quoted(text, 6, buffer, 7, records, 2), 2);
  // Without words there is nothing to store, so null arrays of size zero are accepted.
  EXPECT_EQ(split_words_quoted("", 0, nullptr, 0, nullptr, 0), 0);
}

}  // namespace
