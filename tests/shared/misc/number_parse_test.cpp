/*
 * Runs the number parsers over tables of text and expected results, with most of the weight on
 * input that must be refused. The tables pair an ok flag with the expected value, and outputs are
 * usually preset to 99, so a failed parse has to show both a false result and an unchanged 99.
 * Range limits are probed from both sides, with the last value that fits and the first that does
 * not. The tests share no changing state and can run in any order.
 */
#include "shared/misc/number_parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(DigitValue, maps_letters_either_case_below_the_radix) {
  struct Case {
    uint32_t character;
    int radix;
    int value;
  };
  // Punctuation rows are the ASCII neighbours of the digit and letter ranges: '/' and ':' around
  // '0' to '9', '@' and '[' around 'A' to 'Z'. They catch a range check that is off by one. 'g'
  // would be worth 16, which is not below radix 16, so it gives -1. The last two rows fix the
  // accepted radix range at 2 to 36.
  constexpr Case kCases[] = {
      {'0', 10, 0},  {'9', 10, 9},  {'a', 16, 10},  {'F', 16, 15}, {'g', 16, -1}, {'z', 36, 35},
      {'Z', 36, 35}, {'2', 2, -1},  {'1', 2, 1},    {' ', 36, -1}, {'/', 10, -1}, {':', 10, -1},
      {'@', 36, -1}, {'[', 36, -1}, {0xE9, 36, -1}, {'5', 1, -1},  {'5', 37, -1},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(digit_value(c.character, c.radix), c.value)
        << char(c.character) << " radix " << c.radix;
  }
}

struct UnsignedCase {
  const char* text;
  bool ok;
  // Read only when ok is true; failing rows are compared with the preset 99 instead.
  uint32_t value;
};
constexpr UnsignedCase kUnsignedCases[] = {
    {"0", true, 0},   {"007", true, 7},  {"4294967295", true, 4294967295u},
    {"", false, 0},   {"+1", false, 0},  {" 1", false, 0},
    {"1 ", false, 0}, {"12a", false, 0}, {"-0", false, 0},
};

TEST(ParseUnsignedDecimal, whole_string_of_digits) {
  for (const UnsignedCase& c : kUnsignedCases) {
    uint32_t value = 99;
    EXPECT_EQ(parse_unsigned_decimal(&value, c.text), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 99u) << c.text;  // untouched on failure
    // Widens the text one char at a time, which is enough because the table holds only ASCII. Both
    // parsers thus have to agree on every row.
    std::u32string wide(c.text, c.text + std::char_traits<char>::length(c.text));
    uint32_t wide_value = 99;
    EXPECT_EQ(parse_unsigned_decimal_ucs4(&wide_value, wide.c_str()), c.ok) << c.text;
    EXPECT_EQ(wide_value, c.ok ? c.value : 99u) << c.text;
  }
}

// The parsers had no overflow check: '4294967297' read as 1. A value that does
// not fit the output must fail and leave it untouched.
TEST(NumberParse, rejects_values_that_do_not_fit_the_output) {
  // Modulo 2^32 the first two would wrap to 0 and 1. The third does not fit 64 bits either, so a
  // wider accumulator checked only at the end would not be enough.
  for (const char* text : {"4294967296", "4294967297", "99999999999999999999999"}) {
    uint32_t value = 99;
    EXPECT_FALSE(parse_unsigned_decimal(&value, text)) << text;
    std::u32string wide(text, text + std::char_traits<char>::length(text));
    EXPECT_FALSE(parse_unsigned_decimal_ucs4(&value, wide.c_str())) << text;
    EXPECT_FALSE(parse_number_radix(&value, text, std::char_traits<char>::length(text), 10));
    EXPECT_EQ(value, 99u);
  }
  uint32_t value = 99;
  // The length 11 counts the prefix; the digits after it are 2^32, one past the largest uint32_t.
  EXPECT_FALSE(parse_number_radix(&value, "0x100000000", 11, 10));
  EXPECT_FALSE(parse_number_radix(&value, "100000000", 9, 16));
  // Thirty-three binary ones, one bit more than the output holds.
  EXPECT_FALSE(parse_number_radix(&value,
                                  "11111111111111111111111111111111"
                                  "1",
                                  33, 2));
  EXPECT_EQ(value, 99u);
  // The first two lie just outside the int32_t range. The last two would wrap to 1 and -1 if only
  // the low 32 bits were kept.
  for (const char* text : {"2147483648", "-2147483649", "4294967297", "+-4294967297"}) {
    int32_t signed_value = 99;
    EXPECT_FALSE(parse_signed_decimal(&signed_value, text)) << text;
    int32_t integer = 99;
    uint32_t millionths = 99;
    EXPECT_FALSE(parse_fixed_point(&integer, &millionths, text)) << text;
    EXPECT_EQ(signed_value, 99);
    EXPECT_EQ(integer, 99);
  }
  int32_t integer = 99;
  uint32_t millionths = 99;
  EXPECT_FALSE(parse_fixed_point(&integer, &millionths, "-2147483648.5"));  // floors past
  EXPECT_FALSE(parse_fixed_point(&integer, &millionths, "4294967297.25"));
  EXPECT_EQ(integer, 99);
}

TEST(ParseUnsignedDecimalUcs4, rejects_code_points_that_truncate_to_digits) {
  // U+0131 and U+10031 end in the byte of '1': they are not digits.
  const char32_t text[] = {U'1', 0x131, 0};
  uint32_t value;
  EXPECT_FALSE(parse_unsigned_decimal_ucs4(&value, text));
  // This one also has '1' in its low 16 bits, so it catches narrowing to 16 bits, which U+0131
  // would survive.
  const char32_t wide_digit[] = {0x10031, 0};
  EXPECT_FALSE(parse_unsigned_decimal_ucs4(&value, wide_digit));
}

TEST(ParseSignedDecimal, sign_run_and_range) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  };
  // Each minus in the run flips the sign: "--42" gives 42 and "+-+42" gives -42. At least one
  // digit must follow directly. INT32_MIN is accepted although its magnitude, 2147483648, does not
  // fit a positive int32_t.
  constexpr Case kCases[] = {
      {"42", true, 42},
      {"-42", true, -42},
      {"--42", true, 42},
      {"+-+42", true, -42},
      {"+0", true, 0},
      {"-", false, 0},
      {"", false, 0},
      {"- 1", false, 0},
      {"1-", false, 0},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"4294967297", false, 0},
  };
  for (const Case& c : kCases) {
    int32_t value = 99;
    EXPECT_EQ(parse_signed_decimal(&value, c.text), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 99) << c.text;
  }
}

TEST(ParseNumberRadix, prefix_and_digits) {
  struct Case {
    const char* text;
    int radix;
    bool ok;
    uint32_t value;
  };
  // A 0x prefix overrides the radix argument, so "0X1f" is 31 even with radix 2, but it needs
  // digits after it. With radix 34 "0x" is read as 0 * 34 + 33.
  constexpr Case kCases[] = {
      {"1F", 16, true, 31},
      {"0x1F", 10, true, 31},
      {"0X1f", 2, true, 31},
      {"0x", 10, false, 0},
      {"", 10, false, 0},
      {"12", 2, false, 0},
      {"101", 2, true, 5},
      {"zz", 36, true, 36 * 35 + 35},
      {"0x", 34, true, 33},  // from radix 34 'x' is a digit: no prefix
      {"ffffffff", 16, true, 0xFFFFFFFF},
      {"100000000", 16, false, 0},
      {"4294967296", 10, false, 0},
      {"12", 1, false, 0},
      {"12", 37, false, 0},
  };
  for (const Case& c : kCases) {
    uint32_t value = 99;
    EXPECT_EQ(parse_number_radix(&value, c.text, std::char_traits<char>::length(c.text), c.radix),
              c.ok)
        << c.text << " radix " << c.radix;
    EXPECT_EQ(value, c.ok ? c.value : 99u) << c.text;
  }
}

TEST(ParseNumberRadix, reads_only_length_characters) {
  uint32_t value = 0;
  EXPECT_TRUE(parse_number_radix(&value, "123xyz", 3, 10));
  EXPECT_EQ(value, 123u);
  // A NUL inside the given length is a bad character, not the end of the text; stopping there
  // would wrongly yield 1.
  const char with_nul[] = {'1', '\0', '2'};
  EXPECT_FALSE(parse_number_radix(&value, with_nul, 3, 10));
}

TEST(StringIsRadixDigits, every_character_a_digit) {
  // Empty text passes here while the parsers refuse it, so a true result alone does not promise
  // that a parse succeeds.
  EXPECT_TRUE(string_is_radix_digits("", 10));
  EXPECT_TRUE(string_is_radix_digits("0123456789", 10));
  EXPECT_FALSE(string_is_radix_digits("12a", 10));
  EXPECT_TRUE(string_is_radix_digits("DeadBeef", 16));
  // No prefix is skipped here, and 'x' is not a hexadecimal digit.
  EXPECT_FALSE(string_is_radix_digits("0x1", 16));
}

TEST(ParseFixedPoint, floors_negative_fractions) {
  struct Case {
    const char* text;
    bool ok;
    int32_t integer;
    uint32_t millionths;
  };
  // The value is integer + millionths / 1000000 with millionths never negative, so -12.345 becomes
  // -13 and 655000. A zero fraction leaves the integer alone, as in "-12.000". Digits are required
  // before the point but not after it, and a seventh decimal is refused rather than rounded.
  constexpr Case kCases[] = {
      {"12.345", true, 12, 345000},
      {"-12.345", true, -13, 655000},
      {"-12", true, -12, 0},
      {"-12.000", true, -12, 0},
      {"-0.5", true, -1, 500000},
      {"0.000001", true, 0, 1},
      {"+-3.25", true, -4, 750000},
      {"7.", true, 7, 0},
      {"1.1234567", false, 0, 0},
      {".5", false, 0, 0},
      {"1.2.3", false, 0, 0},
      {"1,5", false, 0, 0},
      {"", false, 0, 0},
      {"1e3", false, 0, 0},
      {"2147483647.999999", true, 2147483647, 999999},
      {"-2147483648", true, INT32_MIN, 0},
      {"-2147483647.5", true, INT32_MIN, 500000},
      {"2147483648", false, 0, 0},
      {"-2147483648.5", false, 0, 0},  // would floor to -2147483649
  };
  for (const Case& c : kCases) {
    int32_t integer = 99;
    uint32_t millionths = 99;
    EXPECT_EQ(parse_fixed_point(&integer, &millionths, c.text), c.ok) << c.text;
    EXPECT_EQ(integer, c.ok ? c.integer : 99) << c.text;
    EXPECT_EQ(millionths, c.ok ? c.millionths : 99u) << c.text;
  }
}

}  // namespace
