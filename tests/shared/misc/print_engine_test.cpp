/*
 * Checks our printing language through its two front ends: the C one with variable arguments, and
 * the typed one that verifies formats against argument types. A table of rows runs the same format
 * and arguments through both, and the C helper also compares sink output with buffer output.
 * Further tests pin down how output is cut and counted, where it is split into pieces, how
 * oversized numbers parse, and what a format gets when its arguments do not fit.
 */
#include "shared/misc/print_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

// The four parts go into the last bytes and the rest stay zero. That is the form the table expects
// to print dotted; with ff:ff in front of them the same bytes print as eight hex groups.
IpAddress ipv4_address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress address{};
  address.bytes[12] = a, address.bytes[13] = b, address.bytes[14] = c, address.bytes[15] = d;
  return address;
}

// Bytes not listed stay zero; the list must not be longer than the address, as the copy does not
// check.
IpAddress ipv6_address(std::initializer_list<uint8_t> bytes) {
  IpAddress address{};
  std::copy(bytes.begin(), bytes.end(), address.bytes);
  return address;
}

// Appends by count and not up to a NUL, since "%C" and "%S" put zero bytes into the output.
void append_to_string(void* user, const char* bytes, size_t count) {
  static_cast<std::string*>(user)->append(bytes, count);
}

// The C entry points, collecting every byte (NULs included) through a sink, and
// checking that a buffer (written without a call per piece) gets the same.
std::string print_c(const char* format, ...) {
  std::string text;
  va_list arguments, again;
  va_start(arguments, format);
  // A va_list can be walked once, so the second printer needs a copy taken before the first one
  // reads any arguments.
  va_copy(again, arguments);
  const int32_t count = vprint_to_sink(append_to_string, &text, format, arguments);
  // Large enough for the longest row, the 1024 backslashes, so no row of the table is cut here.
  char buffer[2048];
  const int32_t buffered = vprint_to_buffer(buffer, sizeof buffer, format, again);
  va_end(again);
  va_end(arguments);
  EXPECT_EQ(count, static_cast<int32_t>(text.size())) << format;
  EXPECT_EQ(buffered, count) << format;
  const size_t kept = std::min(text.size(), sizeof buffer - 1);
  // Takes one byte beyond the text so that the terminating NUL is compared as well.
  EXPECT_EQ(std::string(buffer, kept + 1), text.substr(0, kept) + '\0') << format;
  return text;
}

// type_identity_t keeps the format out of template deduction: Args come from the arguments alone,
// and the literal then converts to the format type for exactly those.
template <typename... Args>
std::string print_typed(print_format<std::type_identity_t<Args>...> format,
                        const Args&... arguments) {
  std::string text;
  const int32_t count = print_typed_to_sink<Args...>(append_to_string, &text, format, arguments...);
  EXPECT_EQ(count, static_cast<int32_t>(text.size())) << format.text();
  return text;
}

// The expected text is a view because some rows contain NULs. The two calls are plain function
// pointers, which the macro's lambdas convert to because they capture nothing.
struct PrintCase {
  std::string_view expected;
  const char* format;
  std::string (*through_va_list)();
  std::string (*through_typed)();
};

// One row runs the same format and arguments through both front ends; the
// typed one is also checked at compile time.
#define ROW(expected, format, ...)                                   \
  PrintCase {                                                        \
    expected, format, [] { return print_c(format, ##__VA_ARGS__); }, \
        [] { return print_typed(format, ##__VA_ARGS__); }            \
  }

// Each "j" doubles a backslash: one gives 2, two give 4, ten give 2^10 = 1024. It must be defined
// before the table, whose row keeps a view of it.
const std::string k1024Backslashes(1024, '\\');

// In "%-3.6d" 42 first becomes " 42", three digits filled with blanks, and is then filled on the
// right to six. Digit fill goes before the sign, hence "00-42". For "%e" the number includes the
// dots: "%5e" leaves "ab..." and "%2e" has no room for them and prints nothing. With escaping
// letters the number counts source characters, so "%2h" turns ":@x" into "%3a%40". A conversion
// that is not ours reads no argument, which leaves the 7 for the "%d" that follows.
const PrintCase kCases[] = {
    // Integers: a single number is a digit count, "." adds a field width.
    ROW("   42", "%5d", 42),
    ROW("00042", "%05d", 42),
    ROW("   42", "%-5d", 42),
    ROW(" 42   ", "%-3.6d", 42),
    ROW("042   ", "%-03.6d", 42),
    ROW(" 5", "%.2d", 5),
    ROW("00-42", "%05d", -42),
    ROW("5", "%+d", 5),
    ROW("   42", "%5.d", 42),
    ROW("    42", "%*.*d", 3, 6, 42),
    ROW("42", "%*d", -5, 42),  // a negative "*" is absent
    ROW("42    ", "%-.*d", 6, 42),
    ROW("00000ABC", "%08X", 2748),
    ROW("0000000000000ABC", "%016LX", int64_t{2748}),
    ROW("0123456789ABCDEF", "%016LX", uint64_t{0x0123456789ABCDEF}),
    ROW("1099511627776", "%Lu", uint64_t{1} << 40),
    ROW("-2147483648", "%d", INT32_MIN),
    ROW("-9223372036854775808", "%Ld", INT64_MIN),
    ROW("18446744073709551615", "%Lu", UINT64_MAX),
    ROW("4294967295", "%u", -1),
    ROW("ffffffff", "%x", -1),
    ROW("10B", "%i%X", 0xa, 0xb),
    // Characters.
    ROW("x", "%5c", 'x'),
    ROW("A", "%c", 0x141),
    ROW("A\0"sv, "%C", 'A'),
    // Strings: a single number both cuts and fills.
    ROW("abc", "%3s", "abcdef"),
    ROW("ab    ", "%-6s", "ab"),
    ROW("abc", "%*s", 3, "abcdef"),
    ROW("abcdef", "%.3s", "abcdef"),
    ROW("    ab", "%.6s", "ab"),
    ROW("ab", "%Ls", "ab"),
    ROW("ab", "%U8s", "ab"),
    ROW("a\xE9", "%U16s", u"a\u00E9\u20AC"),
    ROW("xy", "%U32s", U"x\U00000100y"),
    ROW("a\0b\0"sv, "%S", "ab"),
    ROW("a\0b\0c\0"sv, "%3S", "abcdef"),
    ROW("", "%e", "abc"),
    ROW("abcde", "%5e", "abcde"),
    ROW("ab...", "%5e", "abcdefgh"),
    ROW("...", "%3e", "abcd"),
    ROW("ab", "%2e", "ab"),
    ROW("", "%2e", "abc"),
    ROW("a+b%3b%2f%e9~", "%h", "a b;/\xE9~"),
    ROW("%3a%40", "%2h", ":@x"),
    // URL escaping.
    ROW("a%2fb%20c%01%e9-_.", "%w", "a/b c\x01\xE9-_."),
    ROW("it\\'s", "%jw", "it's"),
    ROW("it's", "%w", "it's"),
    ROW("a%2520b", "%jjw", "a b"),
    ROW("a%c3%a9%e2%82%ac%f0%9f%98%80%7f", "%U32w", U"a\u00E9\u20AC\U0001F600\x7F"),
    ROW("ab", "%U32w",
        U"a\x110000"
        "b"),
    ROW("%2520%25c3%25a9", "%U32jjw", U" \u00E9"),
    // HTML escaping.
    ROW("a&nbsp;b&lt;", "%n", "a b<"),
    ROW("&lt;&quot;&amp;&gt;' \\", "%a", "<\"&>' \\"),
    ROW("\\'\\\\", "%ja", "'\\"),
    ROW("\\\\\\'\\\\\\\\", "%jja", "'\\"),
    ROW("&#x01;&#x7f;&#x80;", "%a", "\x01\x7F\x80"),
    ROW("&#x01;&#x7f;\x80\xE9", "%m", "\x01\x7F\x80\xE9"),
    ROW("a&#x09;b&#xe9;&#x20ac;", "%U16a", u"a\tb\x01\x7F\u00E9\u20AC"),
    ROW("&#x80;", "%U16m", u"\u0080"),
    ROW("a&nbsp;b&#x1f600;&#x0a;&#x0d;", "%U32n", U"a b\U0001F600\n\r"),
    ROW("ab", "%2a", "abc"),
    // Addresses and pointers.
    ROW("192.168.0.1", "%I", 0xC0A80001u),
    ROW("Unspecified", "%A", IpAddress{}),
    ROW("Loopback", "%A", ipv6_address({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})),
    ROW("Loopback", "%A", ipv4_address(127, 0, 0, 1)),
    ROW("10.1.2.3", "%A", ipv4_address(10, 1, 2, 3)),
    ROW("fe80:0000:0000:0000:0000:0000:0000:0001", "%A",
        ipv6_address({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})),
    ROW("0000:0000:0000:0000:0000:ffff:0a01:0203", "%A",
        ipv6_address({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3})),
    ROW("0x0", "%p", nullptr),
    ROW("0x0", "%5p", nullptr),
    ROW("0xABC", "%p", reinterpret_cast<void*>(0xABC)),
    // Null strings print fixed texts.
    ROW("null", "%s", nullptr),
    ROW("null", "%3s", nullptr),
    ROW("null16", "%U16s", nullptr),
    ROW("null32", "%U32s", nullptr),
    ROW("nullS", "%S", nullptr),
    ROW("nulle", "%e", nullptr),
    ROW("nullh", "%h", nullptr),
    ROW("nullw", "%w", nullptr),
    ROW("nullw32", "%U32w", nullptr),
    ROW("nulla", "%a", nullptr),
    ROW("nulla16", "%U16m", nullptr),
    ROW("nulla32", "%U32n", nullptr),
    // Format text, escapes and ends.
    ROW("%", "%%"),
    ROW("%", "%5%"),
    ROW("100%d", "100\\%d"),
    ROW("a\\b", "a\\\\b"),
    ROW("ab", "ab\\"),
    ROW("ab", "ab%-"),
    ROW("ab", "ab%05.3L"),
    ROW("u7", "%lu%d", 7),  // "l" is not ours: prints nothing, reads nothing
    ROW("u7", "%f%s%d", "u", 7),
    ROW("5", "%U16w%d", 5),  // w has no 16-bit form
    ROW("5", "%U7s%d", 5),
    ROW("5", "%Us%d", 5),
    // Escape levels above ten double no further, so one character stays bounded.
    ROW(k1024Backslashes, "%jjjjjjjjjjjjjja", "\\"),
};

TEST(PrintEngine, edge_cases_through_both_front_ends) {
  for (const PrintCase& row : kCases) {
    EXPECT_EQ(row.through_va_list(), row.expected) << "format " << row.format;
    EXPECT_EQ(row.through_typed(), row.expected) << "typed format " << row.format;
  }
}

TEST(PrintEngine, buffer_is_cut_and_count_is_whole) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  // Size 4 keeps three characters and the NUL, while the result is the length of the whole text.
  EXPECT_EQ(print_to_buffer(buffer, 4, "%s", "abcdef"), 6);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(buffer[4], 'x');

  std::memset(buffer, 'x', sizeof buffer);
  // With size 0 not even the NUL is written, but the count is still made.
  EXPECT_EQ(print_to_buffer(buffer, 0, "%s", "abcdef"), 6);
  EXPECT_EQ(buffer[0], 'x');

  EXPECT_EQ(print_to_buffer(buffer, 1, "%d", 12345), 5);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(print_to_buffer(buffer, sizeof buffer, ""), 0);
  EXPECT_STREQ(buffer, "");
  // A null buffer only counts, whatever size is given with it.
  EXPECT_EQ(print_to_buffer(nullptr, 100, "%5d", 1), 5);
}

// The log appends pieces whole or not at all, so the cutting is part of the
// contract.
TEST(PrintEngine, hands_pieces_as_documented) {
  std::vector<std::string> pieces;
  auto record = [](void* user, const char* bytes, size_t count) {
    static_cast<std::vector<std::string>*>(user)->emplace_back(bytes, count);
  };
  // Fill arrives blank by blank, so "%5d" with 42 is three pieces and then the number. An escaped
  // character starts a piece of its own ("x", then "ef"), "%p" splits after "0x", and each
  // replaced character stands alone, as "\\'" and "&nbsp;" show. "%-4.6d" gives three blanks, the
  // 7, and two more blanks behind it.
  print_to_sink(record, &pieces, "ab%5dcd%s\\xef%p%3s%jw|%I|%A|%S|%n|%6e|%-4.6d", 42, "xyz",
                reinterpret_cast<void*>(0x1F), "q", "a'", 0x01020304u, ipv4_address(10, 0, 0, 1),
                "hi", "a b", "abcdefgh", 7);
  const std::vector<std::string> expected = {
      "ab", " ",    " ",    " ", "42", "cd",     "xyz", "x",       "ef",  "0x",
      "1F", " ",    " ",    "q", "a",  "\\'",    "|",   "1.2.3.4", "|",   "10.0.0.1",
      "|",  "h\0"s, "i\0"s, "|", "a",  "&nbsp;", "b",   "|",       "abc", "...",
      "|",  " ",    " ",    " ", "7",  " ",      " "};
  EXPECT_EQ(pieces, expected);
}

TEST(PrintEngine, null_format_prints_nothing) {
  char buffer[4] = "xyz";
  // The buffer is still terminated, so its earlier text is gone.
  EXPECT_EQ(print_to_buffer(buffer, sizeof buffer, nullptr), 0);
  EXPECT_STREQ(buffer, "");
}

TEST(PrintEngine, format_numbers_saturate) {
  print_specification spec;
  // The second number is 2^32, which would wrap to 0 in 32 bits; saturating keeps it a huge number
  // instead. The parser returns the position behind the letter, here the end of the format.
  const char* format = "99999999999999999999.4294967296U99999999999s";
  const char* end = print_parse_specification(format, &spec);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(*end, '\0');
  EXPECT_EQ(spec.first, INT32_MAX);
  EXPECT_EQ(spec.second, INT32_MAX);
  EXPECT_EQ(spec.unit_bits, INT32_MAX);
  EXPECT_EQ(spec.letter, 's');
  // An impossible unit size: no argument read, nothing printed.
  EXPECT_EQ(print_c("%U99999999999s|%s", "x"), "|x");
}

TEST(PrintEngine, text_buffer_printf_appends_and_terminates_empty_buffer) {
  char storage[12];
  std::memset(storage, 'x', sizeof storage);
  TextBuffer buffer = text_buffer_over(storage);
  // Empty output still writes the NUL over the fill.
  EXPECT_EQ(text_buffer_printf(&buffer, ""), 0);
  EXPECT_STREQ(storage, "");
  EXPECT_EQ(text_buffer_printf(&buffer, "%d,", 10), 3);
  // After "10," eight of the eleven usable characters are left, so "abcdefgh" is stored while the
  // result is the full 10. The length stops at 11, what is really in the buffer.
  EXPECT_EQ(text_buffer_printf(&buffer, "%s", "abcdefghij"), 10);
  EXPECT_STREQ(storage, "10,abcdefgh");
  EXPECT_EQ(buffer.length, 11);

  // Without storage the length still advances, so such a buffer measures text.
  TextBuffer counter{nullptr, 100, 0};
  EXPECT_EQ(text_buffer_printf(&counter, "%5d", 1), 5);
  EXPECT_EQ(counter.length, 5);
}

// --- the type-checked front end -----------------------------------------

constexpr uint16_t kInt = print_kinds_supplied<int>();
constexpr uint16_t kLong = print_kinds_supplied<int64_t>();
constexpr uint16_t kText = print_kinds_supplied<const char*>();
constexpr uint16_t kAddress = print_kinds_supplied<IpAddress>();

// Being constexpr, it lets the assertions below run while compiling, so a wrong verdict breaks the
// build.
constexpr print_format_error check(const char* format, std::initializer_list<uint16_t> kinds) {
  return print_format_check(format, kinds.begin(), kinds.size());
}

static_assert(check("%d %s", {kInt, kText}) == print_format_error::none);
static_assert(check("%d %s", {kInt, kInt}) == print_format_error::argument_does_not_fit_letter);
// A 64-bit value is refused by a 32-bit letter, while the next assertion shows that an int may be
// widened for "%Ld".
static_assert(check("%d", {kLong}) == print_format_error::argument_does_not_fit_letter);
static_assert(check("%Ld", {kInt}) == print_format_error::none);
static_assert(check("%*.*s", {kInt, kInt, kText}) == print_format_error::none);
// A "*" takes an int of its own ahead of the text and does not accept a 64-bit one.
static_assert(check("%*s", {kLong, kText}) == print_format_error::argument_does_not_fit_letter);
static_assert(check("%d %d", {kInt}) == print_format_error::too_few_arguments);
static_assert(check("%d", {kInt, kInt}) == print_format_error::too_many_arguments);
// None of the three reads an argument: the first '%' is escaped, "l" is not a known letter, and
// "w" has no 16-bit form.
static_assert(check("\\%d %lu %U16w", {}) == print_format_error::none);
static_assert(check("%A %I %p", {kAddress, kInt, kText}) == print_format_error::none);
static_assert(check("%U16s", {kText}) == print_format_error::argument_does_not_fit_letter);
static_assert(check("%U16s %U32a", {print_kinds_supplied<const char16_t*>(),
                                    print_kinds_supplied<char32_t[3]>()}) ==
              print_format_error::none);
// A null literal fits strings of any unit size as well as "%p".
static_assert(check("%s %U16s %p",
                    {print_kinds_supplied<std::nullptr_t>(), print_kinds_supplied<std::nullptr_t>(),
                     print_kinds_supplied<std::nullptr_t>()}) == print_format_error::none);
static_assert(check("%p", {print_kinds_supplied<std::string>()}) ==
              print_format_error::argument_does_not_fit_letter);
// Zero means that no letter accepts the type.
static_assert(print_kinds_supplied<double>() == 0);

TEST(PrintTyped, runtime_format_answers_misfits_with_zero_of_the_kind) {
  // A misfit uses up its argument: "%s" takes the 5 and prints "null", "%d" takes "x" and prints
  // 0. The other four find no arguments left and get the zero of their kind.
  EXPECT_EQ(print_typed(print_runtime_format{"%s|%d|%Ld|%p|%A|%U16s"}, 5, "x"),
            "null|0|0|0x0|Unspecified|null16");
}

TEST(PrintTyped, widens_small_integers_for_64_bit_letters) {
  // Widening follows the argument's own type: the unsigned value is filled with zeros, the
  // negative ones with their sign, so -2 from 16 bits has 16 hex digits.
  EXPECT_EQ(print_typed("%Lu %Ld %Lx", 0xFFFFFFFFu, -1, int16_t{-2}),
            "4294967295 -1 fffffffffffffffe");
}

TEST(PrintTyped, string_views_stop_at_their_length) {
  // The view ends after "abc" although "def" follows in memory without a NUL, so reading by length
  // is the one way to get this right.
  const std::string_view cut("abcdef", 3);
  EXPECT_EQ(print_typed("[%s][%5s][%-5s][%2s][%a][%e]", cut, cut, cut, cut, cut, cut),
            "[abc][  abc][abc  ][ab][abc][]");
  // A NUL inside a view ends the text too: of the five bytes "%2e" sees "ab", which fits and needs
  // no dots.
  EXPECT_EQ(print_typed("[%5e][%2e]", std::string_view("abcdef"), std::string_view("ab\0cd", 5)),
            "[ab...][ab]");
  EXPECT_EQ(print_typed("%s", std::string("string")), "string");
}

enum class Colour : uint8_t { red = 3 };
void callup() {}

TEST(PrintTyped, pointers_enums_and_arrays) {
  const char text[] = "abc";
  char formatted[32];
  // The address differs between runs, so the expected text is made with the untyped front end.
  print_to_buffer(formatted, sizeof formatted, "%p", static_cast<const void*>(text));
  EXPECT_EQ(print_typed("%p", text), formatted);
  print_to_buffer(formatted, sizeof formatted, "%p", reinterpret_cast<void*>(&callup));
  EXPECT_EQ(print_typed("%p", &callup), formatted);
  // An enum prints as its underlying number and a bool as 0 or 1.
  EXPECT_EQ(print_typed("%d %x", Colour::red, true), "3 1");

  char line[8];
  // The size comes from the array: of "abc-12345" seven characters fit beside the NUL, and the
  // result is the full 9.
  EXPECT_EQ(print_typed_to_buffer(line, "%s-%d", text, 12345), 9);
  EXPECT_STREQ(line, "abc-123");
  // An explicit size takes precedence over the array's; 3 just holds "77" and its NUL.
  EXPECT_EQ(print_typed_to_buffer(line, 3, "%d", 77), 2);
  EXPECT_STREQ(line, "77");

  // Starts at length 0 again, so the first print replaces the old "77" and the second appends to
  // it.
  TextBuffer page = text_buffer_over(line);
  text_buffer_print_typed(&page, "%c", 'a');
  text_buffer_print_typed(&page, "%c", 'b');
  EXPECT_STREQ(line, "ab");
}

}  // namespace
