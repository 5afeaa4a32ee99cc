/*
 * Tests conversions between UTF-8, Latin-1, UTF-16 and UCS-4 on zero-terminated text with bounded
 * outputs. The strict UTF-8 decoder is compared with a Python oracle on random bytes and must
 * either convert the whole text or write nothing. The other converters are lenient: they skip or
 * drop what they cannot represent and cut what does not fit. Their return values differ by
 * function, being a count, a result code, an end pointer or the first code point left out.
 */
#include "shared/misc/text_convert.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/shared/misc/text_oracle.h"

namespace {

// Parses the oracle's comma-separated hexadecimal code points. A lone "-" stands for empty text,
// so the field is never blank.
std::u32string code_points_from_hex_list(const std::string& list) {
  std::u32string text;
  if (list == "-") return text;
  std::istringstream stream(list);
  for (std::string item; std::getline(stream, item, ',');) {
    text.push_back(static_cast<char32_t>(std::stoul(item, nullptr, 16)));
  }
  return text;
}

TEST(Utf8ToUcs4Strict, agrees_with_python_on_random_byte_strings) {
  const uint32_t seed = random_test_seed(3629);
  std::istringstream lines(run_text_oracle("utf8-strict " + std::to_string(seed) + " 20000"));
  int cases = 0, accepted = 0;
  for (std::string line; std::getline(lines, line); ++cases) {
    const std::vector<std::string> fields = split_fields(line);
    ASSERT_EQ(fields.size(), 2u) << line;
    const std::string bytes = bytes_from_hex(fields[0]);
    // The strict decoder fails when text does not fit, so a valid oracle string must decode to at
    // most 31 code points plus the terminator, or it would be reported as a wrong rejection.
    std::u32string out(32, U'#');
    const bool ok = utf8_to_ucs4_strict(out.data(), out.size(), bytes.c_str());
    if (fields[1] == "ERR") {
      EXPECT_FALSE(ok) << fields[0];
      EXPECT_EQ(out[0], U'#') << "nothing written on failure: " << fields[0];
      continue;
    }
    ++accepted;
    ASSERT_TRUE(ok) << fields[0];
    EXPECT_EQ(std::u32string(out.c_str()), code_points_from_hex_list(fields[1])) << fields[0];
  }
  EXPECT_EQ(cases, 20000);
  EXPECT_GT(accepted, 1000);  // the generator makes both kinds
}

TEST(Utf8ToUcs4Strict, rejects_what_the_lenient_decoder_lets_through) {
  // In order: overlong forms of two, three and four bytes, the value 0x110000, a five-byte lead, a
  // stray continuation byte, and sequences that are cut short or followed by a byte that is no
  // continuation.
  for (const char* text :
       {"\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80",
        "\xF8\x88\x80\x80\x80", "\x80", "\xC3", "\xC3\x41", "\xE2\x82", "\xEF\xBB"}) {
    char32_t out[8] = {U'#'};
    EXPECT_FALSE(utf8_to_ucs4_strict(out, 8, text)) << text;
    EXPECT_EQ(out[0], U'#');
  }
}

TEST(Utf8ToUcs4Strict, fails_rather_than_cuts_when_the_array_is_small) {
  char32_t out[3] = {U'#', U'#', U'#'};
  // Three characters need four elements, as the terminator counts.
  EXPECT_FALSE(utf8_to_ucs4_strict(out, 3, "abc"));
  EXPECT_EQ(out[0], U'#');
  // The literal is split because a hex escape takes every hex digit that follows, and 'b' is one.
  ASSERT_TRUE(utf8_to_ucs4_strict(out, 3,
                                  "\xC3\xA9"
                                  "b"));
  EXPECT_EQ(std::u32string(out), U"\u00E9b");
  ASSERT_TRUE(utf8_to_ucs4_strict(out, 1, ""));
  EXPECT_EQ(out[0], 0u);
  EXPECT_FALSE(utf8_to_ucs4_strict(out, 0, ""));
}

TEST(Ucs4ToUtf8, emoji_and_out_of_range_code_points) {
  char buffer[16];
  // A return of 0 means that the whole text was handled; otherwise it is the code point that did
  // not fit.
  EXPECT_EQ(ucs4_to_utf8(buffer, sizeof buffer, U"\U0001F600"), 0u);
  EXPECT_STREQ(buffer, "\xF0\x9F\x98\x80");
  // Values above U+10FFFF are skipped without being reported, so the 'a' between them survives and
  // the result is still 0.
  const char32_t too_large[] = {0x110000, 'a', 0xFFFFFFFF, 0};
  EXPECT_EQ(ucs4_to_utf8(buffer, sizeof buffer, too_large), 0u);
  EXPECT_STREQ(buffer, "a");
}

TEST(Ucs4ToUtf8, stops_before_a_sequence_that_leaves_no_room_for_the_nul) {
  char buffer[4];
  // 'a', three bytes for the euro sign and the NUL make 5, one more than the buffer. Conversion
  // ends there: the 'b' would fit but is not written, so the output remains a prefix of the text.
  EXPECT_EQ(ucs4_to_utf8(buffer, sizeof buffer, U"a\u20ACb"), U'\u20AC');
  EXPECT_STREQ(buffer, "a");
  EXPECT_EQ(ucs4_to_utf8(buffer, sizeof buffer, U"\u20AC"), 0u);
  EXPECT_STREQ(buffer, "\xE2\x82\xAC");
  EXPECT_EQ(ucs4_to_utf8(buffer, 0, U"x"), U'x');
  EXPECT_EQ(ucs4_to_utf8(buffer, 1, U"xy"), U'x');
  EXPECT_STREQ(buffer, "");
}

TEST(TextConvert, to_latin1_drops_what_does_not_fit_in_a_byte) {
  char buffer[8];
  EXPECT_EQ(ucs4_to_latin1(buffer, 8, U"a\u00E9\u20ACb"), 3u);
  EXPECT_STREQ(buffer,
               "a\xE9"
               "b");
  // The size counts the terminator, so 3 bytes hold two characters.
  EXPECT_EQ(ucs4_to_latin1(buffer, 3, U"abcd"), 2u);
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(ucs4_to_latin1_unbounded(buffer, U"xyz\u0100"), 3u);
  EXPECT_STREQ(buffer, "xyz");
  EXPECT_EQ(ucs4_to_latin1_bounded(buffer, 2, U"xyz"), 1u);
  EXPECT_STREQ(buffer, "x");
  EXPECT_EQ(utf16_to_latin1(buffer, 8, u"a\u00FF\u0100z"), 3u);
  EXPECT_STREQ(buffer, "a\xFFz");
}

TEST(TextConvert, latin1_result_codes) {
  struct Case {
    const char* utf8;
    size_t size;
    latin1_result result;
    const char* latin1;
  };
  // Text that exactly fills the buffer with its NUL is complete. When a character was dropped and
  // the text was also cut, truncated wins. A leading byte-order mark is skipped without counting
  // as dropped.
  constexpr Case kCases[] = {
      {"a\xC3\xA9", 8, latin1_result::complete, "a\xE9"},
      {"a\xE2\x82\xAC"
       "b",
       8, latin1_result::dropped, "ab"},
      {"abcd", 4, latin1_result::truncated, "abc"},
      {"abc", 4, latin1_result::complete, "abc"},
      {"\xE2\x82\xAC"
       "abcd",
       4, latin1_result::truncated, "abc"},  // a cut counts most
      {"\xEF\xBB\xBF"
       "a",
       8, latin1_result::complete, "a"},
  };
  for (const Case& c : kCases) {
    char buffer[8];
    EXPECT_EQ(utf8_to_latin1(buffer, c.size, c.utf8), c.result) << c.utf8;
    EXPECT_STREQ(buffer, c.latin1) << c.utf8;
  }
  char buffer[8];
  EXPECT_EQ(utf16_to_latin1_flagged(buffer, 8, u"a\u20ACb"), latin1_result::dropped);
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(utf16_to_latin1_flagged(buffer, 2, u"ab"), latin1_result::truncated);
  EXPECT_EQ(utf16_to_latin1_flagged(buffer, 3, u"ab"), latin1_result::complete);
}

TEST(TextConvert, to_utf16_keeps_the_basic_plane_only) {
  char16_t buffer[8];
  // The emoji would need a surrogate pair and is left out whole, while U+FFFF, the last value that
  // fits one unit, is kept.
  EXPECT_EQ(ucs4_to_utf16(buffer, 8, U"a\U0001F600\uFFFFb"), 3u);
  EXPECT_EQ(std::u16string(buffer), u"a\uFFFFb");
  EXPECT_EQ(utf8_to_utf16(buffer, 8, "\xC3\xA9\xF0\x9F\x98\x80z"), 2u);
  EXPECT_EQ(std::u16string(buffer), u"\u00E9z");
  EXPECT_EQ(latin1_to_utf16(buffer, 8, "a\xE9"), 2u);
  EXPECT_EQ(std::u16string(buffer), u"a\u00E9");
  // The returned pointer is at the terminator, where a caller can continue writing. With size 0 it
  // is the start of the buffer.
  char16_t* end = latin1_to_utf16_end(buffer, 3, "abc");
  EXPECT_EQ(end, buffer + 2);
  EXPECT_EQ(*end, 0);
  EXPECT_EQ(latin1_to_utf16_end(buffer, 0, "abc"), buffer);
}

TEST(TextConvert, to_ucs4_and_utf8) {
  char32_t array[8];
  EXPECT_EQ(latin1_to_ucs4(array, 8, "a\xE9\xFF"), 3u);
  EXPECT_EQ(std::u32string(array), U"a\u00E9\u00FF");
  EXPECT_EQ(latin1_to_ucs4(array, 2, "abc"), 1u);
  EXPECT_EQ(std::u32string(array), U"a");
  // Each half of the pair becomes an element of its own, so the count is 2 for one emoji.
  EXPECT_EQ(utf16_to_ucs4(array, 8, u"\xD83D\xDE00"), 2u);  // units, not pairs
  EXPECT_EQ(array[0], 0xD83Du);
  // Both the leading byte-order mark and the stray 0x80 vanish, leaving two code points.
  EXPECT_EQ(utf8_to_ucs4(array, 8, "\xEF\xBB\xBF\xC3\xA9\x80x"), 2u);
  EXPECT_EQ(std::u32string(array), U"\u00E9x");

  char buffer[8];
  EXPECT_EQ(latin1_to_utf8(buffer, 8, "a\xE9"), 3u);
  EXPECT_STREQ(buffer, "a\xC3\xA9");
  EXPECT_EQ(latin1_to_utf8(buffer, 3, "\xE9\xE9"), 2u);  // the second would leave no room
  EXPECT_STREQ(buffer, "\xC3\xA9");
  // The unpaired surrogate is encoded like an ordinary three-byte value, giving 3 + 3 = 6 bytes.
  EXPECT_EQ(utf16_to_utf8(buffer, 8, u"\u20AC\xD800"), 6u);
  EXPECT_STREQ(buffer, "\xE2\x82\xAC\xED\xA0\x80");
}

}  // namespace
