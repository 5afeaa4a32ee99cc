/*
 * Pins the results of the string helpers for 32-bit, 16-bit and Latin-1 text: lengths, bounded
 * copies, comparisons and decimal text. The comparisons are checked for exactly -1, 0 or 1, so
 * returning a plain difference of two characters would fail here. The tests share no state and can
 * run in any order.
 */
#include "shared/misc/unicode_string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Ucs4String, length_copy_and_latin1_check) {
  EXPECT_EQ(ucs4_length(U""), 0u);
  EXPECT_EQ(ucs4_length(U"a\U0001F600b"), 3u);
  char32_t copy[4] = {U'#', U'#', U'#', U'#'};
  // The size counts the terminator: room for 3 holds "ab" and a zero, and the fourth element keeps
  // its '#'. The result is the number of characters copied, without the zero.
  EXPECT_EQ(ucs4_copy_bounded(copy, 3, U"abcd"), 2u);
  EXPECT_EQ(std::u32string(copy), U"ab");
  EXPECT_EQ(copy[3], U'#');
  // Room for 1 holds just the terminator; room for 0, below, writes nothing.
  EXPECT_EQ(ucs4_copy_bounded(copy, 1, U"abcd"), 0u);
  EXPECT_EQ(copy[0], 0u);
  copy[0] = U'#';
  EXPECT_EQ(ucs4_copy_bounded(copy, 0, U"abcd"), 0u);
  EXPECT_EQ(copy[0], U'#');
  EXPECT_TRUE(ucs4_is_latin1(U"a\u00FF"));
  EXPECT_FALSE(ucs4_is_latin1(U"a\u0100"));
  EXPECT_TRUE(ucs4_is_latin1(U""));
}

TEST(Ucs4Compare, ordinal_and_nocase) {
  struct Case {
    const char32_t* first;
    const char32_t* second;
    int exact;
    int nocase;
  };
  // Case folding covers ASCII letters alone, so U+00E9 and U+00C9 differ in both columns. "a"
  // against "B" is 97 > 66 exactly but a < b when folded. '[' (91) is below 'a' (97) yet above 'A'
  // (65), so its nocase result of 1 requires folding to upper case.
  const Case kCases[] = {
      {U"abc", U"abc", 0, 0},       {U"abc", U"abd", -1, -1},
      {U"abd", U"abc", 1, 1},       {U"ab", U"abc", -1, -1},
      {U"abc", U"ab", 1, 1},        {U"", U"", 0, 0},
      {U"ABC", U"abc", -1, 0},      {U"a", U"B", 1, -1},
      {U"\u00E9", U"\u00C9", 1, 1}, {U"\U0001F600", U"\uFFFF", 1, 1},  // unsigned 32-bit order
      {U"[", U"a", -1, 1},  // '[' lies between the upper and lower case letters
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ucs4_compare(c.first, c.second), c.exact);
    EXPECT_EQ(ucs4_compare_nocase(c.first, c.second), c.nocase);
  }
  EXPECT_EQ(ucs4_compare_n(U"abcX", U"abcY", 3), 0);
  EXPECT_EQ(ucs4_compare_n(U"abcX", U"abcY", 4), -1);
  // A count of 0 compares nothing and gives equal.
  EXPECT_EQ(ucs4_compare_n(U"a", U"b", 0), 0);
  EXPECT_EQ(ucs4_compare_nocase_n(U"ABCx", U"abcy", 3), 0);
  EXPECT_EQ(ucs4_compare_nocase_n(U"ABCx", U"abcy", 4), -1);
}

TEST(Ucs4Compare, with_latin1_bytes_as_code_points) {
  EXPECT_EQ(ucs4_compare_latin1(U"caf\u00E9", "caf\xE9"), 0);
  // 0x100 against 0xE9 is 256 > 233. A sign-extended byte would become 0xFFFFFFE9 and turn the
  // result to -1.
  EXPECT_EQ(ucs4_compare_latin1(U"caf\u0100", "caf\xE9"), 1);  // bytes are unsigned
  EXPECT_EQ(ucs4_compare_latin1(U"ca", "caf"), -1);
  EXPECT_EQ(ucs4_compare_latin1_n(U"cafX", "cafY", 3), 0);
  EXPECT_EQ(latin1_compare_ucs4("caf\xE9", U"caf\u0100"), -1);
  EXPECT_EQ(latin1_compare_ucs4("b", U"a"), 1);
}

TEST(Utf16String, length_copy_compare) {
  // The length counts 16-bit units, so the surrogate pair adds 2.
  EXPECT_EQ(utf16_length(u"ab\xD83D\xDE00"), 4u);
  char16_t copy[3];
  EXPECT_EQ(utf16_copy_bounded(copy, 3, u"abcd"), 2u);
  EXPECT_EQ(std::u16string(copy), u"ab");
  EXPECT_EQ(utf16_compare(u"ab", u"ab"), 0);
  EXPECT_EQ(utf16_compare(u"\xFFFF", u"a"), 1);
  EXPECT_EQ(utf16_compare(u"a", u"ab"), -1);
  EXPECT_EQ(utf16_compare_n(u"abX", u"abY", 2), 0);
  EXPECT_EQ(utf16_compare_n(u"abX", u"abY", 3), -1);
}

TEST(Latin1Utf16Compare, compares_the_whole_string) {
  EXPECT_EQ(latin1_utf16_compare("caf\xE9", u"caf\u00E9"), 0);
  EXPECT_EQ(latin1_utf16_compare("a", u"b"), -1);
  EXPECT_EQ(latin1_utf16_compare("\xFF", u"\u0100"), -1);
  EXPECT_EQ(latin1_utf16_compare("ab", u"a"), 1);
}

// A long Latin-1 string used to be cut to 127 units before comparing, so two
// strings differing only after that compared equal.
TEST(Latin1Utf16Compare, differs_past_127_characters) {
  // The first difference is at index 200.
  const std::string latin1 = std::string(200, 'x') + "a";
  const std::u16string utf16 = std::u16string(200, u'x') + u"b";
  EXPECT_EQ(latin1_utf16_compare(latin1.c_str(), utf16.c_str()), -1);
  // A prefix of 127 units must still compare as shorter, which gives 1 and not 0.
  const std::u16string prefix(127, u'x');
  EXPECT_EQ(latin1_utf16_compare(latin1.c_str(), prefix.c_str()), 1);
}

TEST(IntToUcs4, decimal_text) {
  EXPECT_EQ(int_to_ucs4(0), U"0");
  EXPECT_EQ(int_to_ucs4(-42), U"-42");
  EXPECT_EQ(int_to_ucs4(INT32_MAX), U"2147483647");
  // The magnitude of INT32_MIN does not fit in an int32_t, so negating it in that type would
  // overflow.
  EXPECT_EQ(int_to_ucs4(INT32_MIN), U"-2147483648");
}

}  // namespace
