/*
 * Pins down a formatter with its own rules for width, precision and conversions. A table of fixed
 * cases records where it departs from C, and random formats are run through it and through glibc's
 * snprintf in the area where both agree. Run-time argument lists, sinks and the small text helpers
 * have tests of their own. The check of arguments against the format is tested twice, by static
 * assertions on its result and by compiling small snippets with the system compiler.
 */
#include "media/base/custom_format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/random.h"
#include "tests/support/stdout_to_stderr.h"

namespace {

// Takes an explicit length because 16-bit output and a %c of 0 put zero bytes inside the result,
// where a C string would end.
std::string bytes(const char* buffer, int length) {
  return std::string(buffer, static_cast<size_t>(length));
}

// --- Edge cases, including where the formatter departs from C on purpose ---

struct FormatCase {
  const char* what;
  // May be smaller than the real buffer, so that a write beyond it can be seen.
  int size;                               // buffer size handed to the formatter
  std::function<int(char*, int)> format;  // formats into (buffer, size)
  std::string expected;                   // bytes written, without the terminator
};

const char kThirty[] = "abcdefghijklmnopqrstuvwxyz0123";  // 30 characters
// Holds values on both sides of 255: U+00E9 fits a byte and is kept as e9, U+0100 does not and is
// dropped, so four characters give three bytes.
const char32_t kWide[] = {U'h', U'\u00e9', U'\u0100', U'!', 0};

// Some results worked out: size 5 leaves room for four characters, so "abcdef" becomes "a...";
// size 4 leaves three and gets no dots. For text a width caps and a precision widens, the reverse
// of C. %e is text that marks its cut: %20e keeps 17 of 30 characters and adds three dots, while
// %2e has no room for dots and prints nothing. %-5.8d first pads 42 on the left to 5 columns, then
// adds three blanks after it to reach 8.
const FormatCase kCases[] = {
    {"cut text ends in dots", 5,
     [](char* b, int n) { return custom_snprintf(b, n, "%s", "abcdef"); }, "a..."},
    {"no dots when three or fewer fit", 4,
     [](char* b, int n) { return custom_snprintf(b, n, "%s", "abcdef"); }, "abc"},
    {"size 1 holds only the terminator", 1,
     [](char* b, int n) { return custom_snprintf(b, n, "%d", 12345); }, ""},
    {"%10s caps a 12-character text", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "%10s", "abcdefghijkl"); }, "abcdefghij"},
    {"%.10s widens a 3-character text", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "%.10s", "abc"); }, "       abc"},
    {"%-5s puts the blanks after", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "%-5s|", "ab"); }, "ab   |"},
    {"%.*s takes the precision", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "%.*s", 5, "ab"); }, "   ab"},
    {"%20e cuts 30 characters to 17 and dots", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "%20e", kThirty); }, "abcdefghijklmnopq..."},
    {"%30e keeps a text as long as the width", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "%30e", kThirty); }, kThirty},
    {"%e without width prints nothing", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "[%e]", "abc"); }, "[]"},
    {"%3e of a longer text is only dots", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "%3e", "abcd"); }, "..."},
    {"%2e drops a longer text", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "[%2e]", "abc"); }, "[]"},
    {"%2e keeps a text that fits", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "[%2e]", "ab"); }, "[ab]"},
    {"%C writes a 16-bit character", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "%C", 65); }, std::string("A\0", 2)},
    {"%S writes 16-bit text", 64, [](char* b, int n) { return custom_snprintf(b, n, "%S", "ab"); },
     std::string("a\0b\0", 4)},
    {"%S width caps the text", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "%1S", "ab"); }, std::string("a\0", 2)},
    {"%U32s keeps characters up to 255", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "%U32s", kWide); }, "h\xe9!"},
    {"%U16s prints nothing", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "[%U16s]", "ab"); }, "[]"},
    {"%c keeps the low byte", 64, [](char* b, int n) { return custom_snprintf(b, n, "%c", 0x141); },
     "A"},
    {"%Lx prints all 64 bits", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "%Lx", uint64_t{0x123456789ABCDEF0}); },
     "123456789abcdef0"},
    {"%Ld of the most negative value", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "%Ld", INT64_MIN); },
     "-9223372036854775808"},
    {"%d of the most negative int", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "%d", INT32_MIN); }, "-2147483648"},
    {"%Lu of the largest value", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "%Lu", UINT64_MAX); },
     "18446744073709551615"},
    {"%x of a negative int is its 32 bits", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "%x", -42); }, "ffffffd6"},
    {"%X uses capitals", 64, [](char* b, int n) { return custom_snprintf(b, n, "%X", 0xABCDEFu); },
     "ABCDEF"},
    {"%x of a pointer above 2^32 prints every digit", 64,
     [](char* b, int n) {
       // The value needs more than 32 bits; treated as an int it would lose the leading 7f12.
       return custom_snprintf(b, n, "%x", reinterpret_cast<const void*>(uintptr_t{0x7F123456789A}));
     },
     "7f123456789a"},
    {"%p of 0", 64, [](char* b, int n) { return custom_snprintf(b, n, "%p", nullptr); }, "0x0"},
    {"%p of a pointer", 64,
     [](char* b, int n) {
       // Unlike %x, this conversion adds "0x" and uses capital digits.
       return custom_snprintf(b, n, "%p", reinterpret_cast<const void*>(uintptr_t{0x7F00DEADBEEF}));
     },
     "0x7F00DEADBEEF"},
    {"%p takes no padding", 64,
     [](char* b, int n) {
       // The width of 10 is ignored; the result keeps its four characters.
       return custom_snprintf(b, n, "%10p", reinterpret_cast<const void*>(uintptr_t{0xAB}));
     },
     "0xAB"},
    {"%5d", 64, [](char* b, int n) { return custom_snprintf(b, n, "%5d", 42); }, "   42"},
    {"%05d", 64, [](char* b, int n) { return custom_snprintf(b, n, "%05d", 42); }, "00042"},
    {"%05d of -42 pads before the sign", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "%05d", -42); }, "00-42"},
    {"%-5d still pads on the left", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "%-5d", 42); }, "   42"},
    {"%-5.8d widens after", 64, [](char* b, int n) { return custom_snprintf(b, n, "%-5.8d|", 42); },
     "   42   |"},
    {"%5.8d widens before", 64, [](char* b, int n) { return custom_snprintf(b, n, "%5.8d|", 42); },
     "      42|"},
    {"%2.2x of 5", 64, [](char* b, int n) { return custom_snprintf(b, n, "%2.2x", 5); }, " 5"},
    {"%*d takes the width", 64, [](char* b, int n) { return custom_snprintf(b, n, "%*d", 5, 42); },
     "   42"},
    {"%+d prints no sign", 64, [](char* b, int n) { return custom_snprintf(b, n, "%+d", 5); }, "5"},
    {"%08X zero-pads", 64, [](char* b, int n) { return custom_snprintf(b, n, "%08X", 0xBEEFu); },
     "0000BEEF"},
    {"a narrow width never cuts a number", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "%2d", 12345); }, "12345"},
    {"%% is a percent sign", 64, [](char* b, int n) { return custom_snprintf(b, n, "100%%"); },
     "100%"},
    {"backslash sends the percent sign", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "5\\%d"); }, "5%d"},
    {"a trailing backslash ends the output", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "ab\\"); }, "ab"},
    {"%ld prints the letter d", 64, [](char* b, int n) { return custom_snprintf(b, n, "%ld"); },
     "d"},
    {"%hx prints the letter x", 64, [](char* b, int n) { return custom_snprintf(b, n, "[%hx]"); },
     "[x]"},
    {"a lone percent at the end", 64, [](char* b, int n) { return custom_snprintf(b, n, "ab%"); },
     "ab"},
    {"j is skipped", 64, [](char* b, int n) { return custom_snprintf(b, n, "%jjd", 7); }, "7"},
    {"null text prints (null)", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "%s", static_cast<const char*>(nullptr)); },
     "(null)"},
    {"null pointer literal as text", 64,
     [](char* b, int n) { return custom_snprintf(b, n, "%s|%e", nullptr, nullptr); }, "(null)|"},
};

TEST(CustomFormat, edge_cases) {
  for (const FormatCase& c : kCases) {
    // Twice the largest size in the table, so the byte at buffer[c.size] always lies inside the
    // array and can be checked for the fill value.
    char buffer[128];
    std::memset(buffer, 0x55, sizeof buffer);
    int written = c.format(buffer, c.size);
    EXPECT_EQ(bytes(buffer, written), c.expected) << c.what;
    // The return value leaves out the terminator, so it is also the index at which the next check
    // expects the zero.
    EXPECT_EQ(written, static_cast<int>(c.expected.size())) << c.what;
    EXPECT_EQ(buffer[written], 0) << c.what << ": terminator";
    EXPECT_EQ(static_cast<unsigned char>(buffer[c.size]), 0x55)
        << c.what << ": wrote past the size";
  }
}

TEST(CustomFormat, unknown_conversion_takes_no_argument) {
  // Run-time format: an argument list the compile-time check would refuse as too long.
  const custom_arg arguments[] = {custom_make_arg(7), custom_make_arg(8)};
  char buffer[32];
  EXPECT_EQ(custom_vsprintf(buffer, sizeof buffer, "%ld %d", arguments), 3);
  EXPECT_STREQ(buffer, "d 7");
}

TEST(CustomFormat, runtime_format_with_missing_or_mismatched_arguments_stays_harmless) {
  const custom_arg number[] = {custom_make_arg(42)};
  char buffer[64];
  // The single number goes to the first conversion. After the list is used up, a text conversion
  // prints "(null)" and a number conversion prints 0.
  custom_vsprintf(buffer, sizeof buffer, "%d %s %d %x", number);
  EXPECT_STREQ(buffer, "42 (null) 0 0");
  custom_vsprintf(buffer, sizeof buffer, "%s", number);  // a number where a text belongs
  EXPECT_STREQ(buffer, "(null)");
}

TEST(CustomFormat, format_counts_what_the_sink_did_not_keep) {
  char small[4];
  custom_sink sink{small, sizeof small, 0};
  // Counts all that was produced: six letters, the dash and two bytes for the 16-bit character
  // make 9. The sink of four bytes keeps three and reserves one for the terminator.
  EXPECT_EQ(custom_format_to(custom_sink_append, &sink, "%s-%C", "abcdef", 66), 9);
  EXPECT_EQ(sink.used, 3);
  EXPECT_EQ(bytes(small, 3), "abc");

  std::string collected;
  // Has no captures, so it converts to the plain function pointer that the formatter takes; the
  // string to fill comes in through the context.
  auto collect = [](void* context, const char* text, int length) {
    static_cast<std::string*>(context)->append(text, static_cast<size_t>(length));
  };
  // %e without a width yields nothing, the bar counts 1 and %3e of a longer text yields three
  // dots, which makes 4.
  EXPECT_EQ(custom_format_to(collect, &collected, "%e|%3e", "abc", "abcdef"), 4);
  EXPECT_EQ(collected, "|...");
}

TEST(CustomFormat, huge_width_is_emitted_and_counted_without_overrun) {
  char buffer[16];
  custom_sink sink{buffer, sizeof buffer, 0};
  // Produces 999,999 blanks and one digit. The result counts them all, although the sink stops at
  // 15 characters.
  EXPECT_EQ(custom_format_to(custom_sink_append, &sink, "%*d", 1'000'000, 1), 1'000'000);
  EXPECT_EQ(sink.used, 15);
  // Digits past the clamp saturate instead of overflowing.
  EXPECT_EQ(custom_snprintf(buffer, sizeof buffer, "%99999999999999999999d", 1), 15);
}

TEST(CustomFormat, number_digits_fit_or_refuse) {
  char buffer[custom_number_bytes];
  EXPECT_STREQ(custom_format_u64(buffer, 10, 0, false, false), "0");
  // The last two arguments ask for a minus sign and for capital digits; the value itself is
  // unsigned, so the sign has to be passed separately.
  EXPECT_STREQ(custom_format_u64(buffer, 36, 35, true, true), "-Z");
  EXPECT_STREQ(custom_format_u64(buffer, 36, 35, false, false), "z");
  // 0x7FFFFFFF is 31 ones in base 2, the longest text accepted. A sign in front makes 32
  // characters, and the function then returns null instead of a shortened number.
  EXPECT_STREQ(custom_format_u64(buffer, 2, 0x7FFFFFFF, false, false),
               std::string(31, '1').c_str());
  EXPECT_EQ(custom_format_u64(buffer, 2, 0x7FFFFFFF, true, false), nullptr);  // 32 with the sign
  EXPECT_EQ(custom_format_u64(buffer, 2, UINT64_MAX, false, false), nullptr);
  // Bases 2 and 36 are accepted above, so 1 and 37 test the first value outside each end.
  EXPECT_EQ(custom_format_u64(buffer, 1, 5, false, false), nullptr);
  EXPECT_EQ(custom_format_u64(buffer, 37, 5, false, false), nullptr);
}

TEST(CustomFormat, text_helpers) {
  // A negative limit means no limit, while 0 stops before the first character is read.
  EXPECT_EQ(custom_strnlen("abcdef", -1), 6);
  EXPECT_EQ(custom_strnlen("abcdef", 0), 0);
  EXPECT_EQ(custom_strnlen("abcdef", 3), 3);
  EXPECT_EQ(custom_strnlen("ab", 10), 2);

  char destination[8];
  std::memset(destination, 'x', sizeof destination);
  // With size 0 there is no room even for a terminator, so the destination stays as it was.
  custom_strlcpy(destination, 0, "abc");
  EXPECT_EQ(destination[0], 'x');
  custom_strlcpy(destination, 1, "abc");
  EXPECT_EQ(destination[0], 0);
  EXPECT_EQ(destination[1], 'x');
  // The size includes the terminator: 4 allows three letters and the zero, and the byte after them
  // must keep its fill value.
  custom_strlcpy(destination, 4, "abcdef");
  EXPECT_STREQ(destination, "abc");
  EXPECT_EQ(destination[4], 'x');
}

TEST(CustomFormatDeath, size_zero_is_fatal) {
  // The child starts the program afresh, so nothing from earlier tests reaches it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char buffer[4];
  // A size of 0 ends the program with code 3 instead of returning, since there would be no place
  // for the terminator. Standard output is redirected because only standard error is matched.
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        custom_snprintf(buffer, 0, "x");
      },
      testing::ExitedWithCode(3), "Bad custom_vsprintf 0 0");
}

// --- Agreement with glibc where the two agree by design ---

// One conversion of a random case and the value it prints.
struct Piece {
  enum Kind { signed_number, unsigned_number, character, text, percent };
  Kind kind = percent;
  // The conversion as it appears in the format, such as "%12d".
  std::string spec;
  // Both numbers are filled for each piece, and `kind` decides which one is passed. A character
  // uses the signed one, because C passes %c as an int.
  int signed_value = 0;
  unsigned unsigned_value = 0;
  std::string text_value;
};

uint64_t seed_from_environment() {
  // Base 0 lets the variable hold a decimal, an octal or a 0x number. Without the variable, each
  // run gets a new seed.
  if (const char* text = std::getenv("TB_SEED")) return std::strtoull(text, nullptr, 0);
  uint64_t seed = 0;
  platform_random_bytes(&seed, sizeof seed);
  return seed;
}

// Gives zero to three printable characters, from blank (32) to "~" (32 + 94). Percent and
// backslash are drawn again: the first would start a conversion, and the second is an escape here
// but not in glibc.
std::string random_literal(std::mt19937_64& random) {
  std::string literal;
  int length = static_cast<int>(random() % 4);
  for (int i = 0; i < length; ++i) {
    char c;
    do c = static_cast<char>(' ' + random() % 95);
    while (c == '%' || c == '\\');
    literal += c;
  }
  return literal;
}

int random_int(std::mt19937_64& random) {
  static const int kExtremes[] = {0, 1, -1, INT_MAX, INT_MIN, 9, 10, -10, 65535, 65536};
  // One value in four comes from the extremes, which uniform random numbers would hardly ever hit.
  if (random() % 4 == 0) return kExtremes[random() % std::size(kExtremes)];
  // The random shift of 0 to 31 bits spreads the values over all lengths, from one digit to ten.
  // Only a shift of 0 can leave the top bit set and give a negative number.
  return static_cast<int>(static_cast<uint32_t>(random()) >> (random() % 32));
}

Piece random_piece(std::mt19937_64& random) {
  Piece piece;
  // Starts at 1, so the text never begins with 0. A leading zero would ask for zero padding, where
  // the two formatters differ: "%05d" of -42 gives "00-42" here.
  std::string width = random() % 2 ? std::to_string(1 + random() % 20) : "";
  struct Choice {
    Piece::Kind kind;
    const char* conversion;
  };
  // Limited to conversions that mean the same in both formatters; letters such as e, S, C and p
  // have a different meaning or result here.
  static const Choice kChoices[] = {
      {Piece::signed_number, "d"},   {Piece::signed_number, "i"},
      {Piece::unsigned_number, "u"}, {Piece::unsigned_number, "x"},
      {Piece::unsigned_number, "X"}, {Piece::character, "c"},
      {Piece::percent, "%"},         {Piece::text, "s"},
  };
  const Choice& choice = kChoices[random() % std::size(kChoices)];
  piece.kind = choice.kind;
  if (piece.kind == Piece::signed_number || piece.kind == Piece::unsigned_number) {
    piece.spec = "%" + width + choice.conversion;
  } else if (piece.kind == Piece::text) {
    size_t length = random() % 12;
    // May contain percent signs and backslashes, which is harmless because the text is passed as
    // an argument and is not part of the format.
    for (size_t i = 0; i < length; ++i) piece.text_value += static_cast<char>(' ' + random() % 95);
    // A width no shorter than the text: there the two formatters agree.
    piece.spec = random() % 2 ? "%" + std::to_string(length + random() % 8) + "s" : "%s";
  } else {
    piece.spec = std::string("%") + choice.conversion;
  }
  piece.signed_value = random_int(random);
  piece.unsigned_value = static_cast<unsigned>(random_int(random));
  return piece;
}

struct Outputs {
  std::string ours;
  std::string theirs;
};

// Calls both formatters with the same arguments, built up one piece at a time so that
// glibc sees each argument with its own type.
template <typename... Args>
void format_both(const std::string& format, const std::vector<Piece>& pieces, size_t next,
                 Outputs& outputs, const Args&... arguments) {
  // Bounds the recursion at compile time: each argument creates a new instance of the template,
  // which would otherwise go on without end. Three is enough because the test builds at most three
  // pieces.
  if constexpr (sizeof...(Args) < 3) {
    if (next < pieces.size()) {
      const Piece& piece = pieces[next];
      switch (piece.kind) {
        case Piece::signed_number:
        case Piece::character:
          return format_both(format, pieces, next + 1, outputs, arguments..., piece.signed_value);
        case Piece::unsigned_number:
          return format_both(format, pieces, next + 1, outputs, arguments..., piece.unsigned_value);
        case Piece::text:
          return format_both(format, pieces, next + 1, outputs, arguments...,
                             piece.text_value.c_str());
        // "%%" takes no argument, so only the position in the list moves on.
        case Piece::percent:
          return format_both(format, pieces, next + 1, outputs, arguments...);
      }
    }
  }
  // Far above the longest possible result: three conversions of at most 20 characters and four
  // literals of at most three make 72. Neither output is cut, so both lengths are real.
  char theirs[512];
  char ours[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  int their_length = std::snprintf(theirs, sizeof theirs, format.c_str(), arguments...);
#pragma GCC diagnostic pop
  // Built from the same arguments that glibc received. It is empty when all pieces are percent
  // signs, which std::array allows.
  const std::array<custom_arg, sizeof...(Args)> list{custom_make_arg(arguments)...};
  int our_length = custom_vsprintf(ours, sizeof ours, format.c_str(), list);
  // Compared by length, so a zero byte from %c and whatever follows it take part in the
  // comparison.
  outputs.theirs = bytes(theirs, their_length);
  outputs.ours = bytes(ours, our_length);
}

TEST(CustomFormat, agrees_with_glibc_on_random_values) {
  uint64_t seed = seed_from_environment();
  // Printed on each run, so a failure can be repeated by setting TB_SEED to this number.
  std::printf("custom_format agreement seed: TB_SEED=%" PRIu64 "\n", seed);
  std::mt19937_64 random(seed);
  int failures = 0;
  // Stops after ten failures, so that a general fault does not flood the log.
  for (int round = 0; round < 100'000 && failures < 10; ++round) {
    std::vector<Piece> pieces;
    // A literal comes first and another follows each conversion, so conversions are tested next to
    // ordinary text as well as directly beside each other.
    std::string format = random_literal(random);
    int conversions = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < conversions; ++i) {
      pieces.push_back(random_piece(random));
      format += pieces.back().spec + random_literal(random);
    }
    Outputs outputs;
    format_both(format, pieces, 0, outputs);
    if (outputs.ours != outputs.theirs) {
      ++failures;
      ADD_FAILURE() << "format \"" << format << "\": glibc \"" << outputs.theirs << "\", ours \""
                    << outputs.ours << "\" (seed " << seed << ", round " << round << ")";
    }
  }
}

// --- The compile-time check ---

static_assert(custom_check_format<int>("%d") == custom_check_result::ok);
static_assert(custom_check_format<unsigned, char>("%u %c") == custom_check_result::ok);
// L selects 64 bits, and the next line shows that the same type is refused without it.
static_assert(custom_check_format<int64_t>("%Ld") == custom_check_result::ok);
static_assert(custom_check_format<int64_t>("%d") == custom_check_result::mismatch);
static_assert(custom_check_format<size_t>("%x") == custom_check_result::mismatch);
static_assert(custom_check_format<const char*>("%d") == custom_check_result::mismatch);
static_assert(custom_check_format<int>("%s") == custom_check_result::mismatch);
// %x accepts a pointer as well as an int, matching the run-time case that prints all of its
// digits.
static_assert(custom_check_format<const void*, const void*>("%x %p") == custom_check_result::ok);
static_assert(custom_check_format<const void*>("%s") == custom_check_result::mismatch);
static_assert(custom_check_format<const char32_t*>("%U32s") == custom_check_result::ok);
static_assert(custom_check_format<const char*>("%U32s") == custom_check_result::mismatch);
// The star takes an argument of its own ahead of the text, and it must be an int: the 64-bit width
// on the next line is a mismatch.
static_assert(custom_check_format<int, const char*>("%*s") == custom_check_result::ok);
static_assert(custom_check_format<int64_t, const char*>("%*s") == custom_check_result::mismatch);
static_assert(custom_check_format<>("%d") == custom_check_result::too_few_arguments);
// The check follows the run-time rules. "%ld" prints a letter, "\\%d" a literal percent sign and
// "%%" a percent sign; none takes an argument, so the int given in each of these lines is one too
// many.
static_assert(custom_check_format<int>("%ld") == custom_check_result::too_many_arguments);
static_assert(custom_check_format<int>("\\%d") == custom_check_result::too_many_arguments);
static_assert(custom_check_format<int>("%%") == custom_check_result::too_many_arguments);
// A null literal is accepted as text, and so is a pointer to non-const char.
static_assert(custom_check_format<std::nullptr_t, char*>("%s %S") == custom_check_result::ok);

// Compiles a snippet with the system compiler; true when it compiled. The standard error
// goes to `diagnostics`.
bool compiles(const std::string& body, std::string& diagnostics) {
  char source[] = "/tmp/custom_format_check_XXXXXX.cpp";
  // The 4 is the length of ".cpp", which must stay after the random part because the compiler
  // tells the language by the suffix. The array is rewritten with the real name.
  int fd = mkstemps(source, 4);
  if (fd < 0) return false;
  // The snippet becomes part of a function that has a buffer `b` of 8 bytes, the size the callers
  // pass.
  std::string text = "#include \"media/base/custom_format.h\"\nint check() { char b[8]; " + body +
                     " return 0; }\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  close(fd);
  std::string errors = std::string(source) + ".err";
  // Only checks the code and writes no object file; that is enough, since the format check happens
  // during compilation. TB_SOURCE_DIR is joined as a neighbouring string literal, so it must
  // expand to one.
  std::string command =
      "c++ -std=c++20 -fsyntax-only -I" TB_SOURCE_DIR " " + std::string(source) + " 2>" + errors;
  int status = std::system(command.c_str());
  std::ifstream stream(errors);
  // Read before the files are removed, so that the caller can search the messages and show them on
  // a failure.
  diagnostics.assign(std::istreambuf_iterator<char>(stream), {});
  std::remove(source);
  std::remove(errors.c_str());
  return status == 0;
}

TEST(CustomFormat, front_end_refuses_mismatches_at_compile_time) {
  std::string diagnostics;
  // The correct call comes first. It proves that the compiler and the include path work, so the
  // refusals below are due to the format and not to a broken setup.
  ASSERT_TRUE(compiles("custom_snprintf(b, 8, \"%d %s\", 1, \"x\");", diagnostics)) << diagnostics;
  EXPECT_FALSE(compiles("custom_snprintf(b, 8, \"%d\", \"x\");", diagnostics));
  // Failing to compile is not enough: the message must carry the identifier for this kind of
  // error, which tells the three refusals apart and is what a user of the function would read.
  EXPECT_NE(diagnostics.find("custom_format_argument_does_not_match_its_conversion"),
            std::string::npos)
      << diagnostics;
  EXPECT_FALSE(compiles("custom_snprintf(b, 8, \"%d %d\", 1);", diagnostics));
  EXPECT_NE(diagnostics.find("custom_format_has_more_conversions_than_arguments"),
            std::string::npos)
      << diagnostics;
  EXPECT_FALSE(compiles("custom_snprintf(b, 8, \"%d\", 1, 2);", diagnostics));
  EXPECT_NE(diagnostics.find("custom_format_has_more_arguments_than_conversions"),
            std::string::npos)
      << diagnostics;
}

}  // namespace
