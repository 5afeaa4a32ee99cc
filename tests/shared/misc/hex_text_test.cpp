/*
 * Runs the hex text helpers on literal inputs and compares results, buffer contents and
 * terminators. The byte decoder goes through a table of cases, each on a freshly filled buffer.
 * The word formatter and parser are tested apart first and then chained, the formatter's text
 * going straight into the parser. Word arrays carry no length: a zero word ends them.
 */
#include "shared/misc/hex_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(HexToBytes, pairs_up_to_count) {
  struct Case {
    const char* text;
    size_t count;
    ptrdiff_t result;
    std::vector<uint8_t> bytes;
  };
  const Case kCases[] = {
      {"00ff7Fa0", 8, 4, {0x00, 0xFF, 0x7F, 0xA0}},
      {"0102030", 8, 3, {1, 2, 3}},  // odd last digit ignored
      {"010203", 2, 2, {1, 2}},      // stops at the count
      {"", 4, 0, {}},
      {"01zz", 4, -1, {}},
      {"0g", 4, -1, {}},
  };
  for (const Case& c : kCases) {
    uint8_t buffer[8];
    // The 0xEE fill makes bytes the decoder did not touch recognisable in the checks below.
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(hex_to_bytes(buffer, c.count, c.text), c.result) << c.text;
    if (c.result >= 0) {
      EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.result), c.bytes) << c.text;
    } else {
      EXPECT_EQ(buffer[0], 0xEE) << "nothing written on failure: " << c.text;
    }
    // For a count under 8 the byte at that index must still be 0xEE. A count of 8 has no such byte
    // in the buffer, so buffer[7] is compared with itself.
    EXPECT_EQ(buffer[c.count < 8 ? c.count : 7], c.count < 8 ? 0xEE : buffer[7]) << c.text;
  }
}

TEST(HexWordsFormat, uppercase_without_leading_zeros) {
  const uint32_t words[] = {0x1, 0xABCDEF01, 0x10, 0};
  char buffer[64];
  // Each word is followed by a blank, the last one too, and the NUL is not counted: 2 + 9 + 3 =
  // 14.
  EXPECT_EQ(hex_words_format(buffer, sizeof buffer, words), 14u);
  EXPECT_STREQ(buffer, "1 ABCDEF01 10 ");
}

TEST(HexWordsFormat, writes_only_whole_words_that_fit) {
  const uint32_t words[] = {0xAB, 0xCDEF, 0};
  char buffer[6];
  // "AB " takes 3 of the 6 bytes; "CDEF " and the NUL would need 6 more, so the second word is
  // left out whole.
  EXPECT_EQ(hex_words_format(buffer, sizeof buffer, words), 3u);
  EXPECT_STREQ(buffer, "AB ");
  char tiny[1] = {'x'};
  EXPECT_EQ(hex_words_format(tiny, 1, words), 0u);
  EXPECT_EQ(tiny[0], 0);
}

TEST(HexWordsParse, blank_separated_words_zero_terminated) {
  uint32_t words[4];
  EXPECT_EQ(hex_words_parse(words, 4, "  ab  CDEF01 1g2 "), 3u);
  EXPECT_EQ(words[0], 0xABu);
  EXPECT_EQ(words[1], 0xCDEF01u);
  EXPECT_EQ(words[2], 0x102u);  // a non-hex character counts as the digit 0
  EXPECT_EQ(words[3], 0u);
  // One of the three places is kept for the terminating zero, so only two words are stored.
  EXPECT_EQ(hex_words_parse(words, 3, "1 2 3 4"), 2u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_EQ(hex_words_parse(words, 4, "123456789"), 1u);
  EXPECT_EQ(words[0], 0x23456789u);  // low 32 bits
}

TEST(HexWords, format_then_parse_round_trips) {
  const uint32_t words[] = {0xDEADBEEF, 0x1, 0x80000000, 0x7, 0};
  char text[64];
  (void)hex_words_format(text, sizeof text, words);
  uint32_t parsed[8];
  ASSERT_EQ(hex_words_parse(parsed, 8, text), 4u);
  EXPECT_EQ(std::memcmp(parsed, words, sizeof words), 0);
}

}  // namespace
