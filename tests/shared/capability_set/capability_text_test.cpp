/*
 * Checks the small text and number helpers: printing a packed value through an X template,
 * printing an eight-byte id as hex, drawing a small random number and comparing two of them. The
 * formatting tests concentrate on short buffers, where output must be cut without writing past the
 * end. The random tests swap in a fixed byte source to get exact results, then remove it and check
 * only the range.
 */
#include "shared/capability_set/capability_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/random.h"
#include "shared/capability_set/peer_version.h"

namespace {

struct TemplateCase {
  const char* template_text;
  uint32_t value;
  size_t size;
  const char* stored;  // the first `count` characters
};
// Each X prints the next byte of the value, highest first: 0xC0A80001 gives 192, 168, 0, 1. Other
// characters are copied. A size of 6 keeps five characters, so a number may be cut midway, as in
// "192.1".
constexpr TemplateCase kTemplateCases[] = {
    {"X.X", 0x02000000, 16, "2.0"},
    {"X.X.X.X", 0xC0A80001, 16, "192.168.0.1"},
    {"X.X.X.X.X", 0x01020304, 16, "1.2.3.4.0"},  // a fifth X prints 0
    {"v", 0, 16, "v"},
    {"", 7, 16, ""},
    {"X.X.X.X", 0xC0A80001, 6, "192.1"},  // cut at size - 1
    {"X.X.X.X", 0xC0A80001, 5, "192."},
    {"X.X", 0xFF000000, 3, "25"},
    {"X.X", 0x02000000, 1, ""},
};

TEST(FormatIpTemplate, Table) {
  for (const TemplateCase& c : kTemplateCases) {
    SCOPED_TRACE(std::string(c.template_text) + " size " + std::to_string(c.size));
    char out[32];
    std::memset(out, '#', sizeof out);
    const size_t count = format_ip_template(out, c.size, c.template_text, c.value);
    // The string is built from the returned count, so the check does not rely on a terminator.
    EXPECT_EQ(std::string(out, count), c.stored);
    EXPECT_LT(count, c.size);
    for (size_t i = c.size; i < sizeof out; ++i) ASSERT_EQ(out[i], '#') << "written at " << i;
  }
}

TEST(FormatIpTemplate, SipVersionFromThePackedText) {
  char out[8];
  // Works only if the parser puts the major number in the top byte, giving 0x02000000 for "2.0".
  const size_t count = format_ip_template(out, sizeof out, "X.X", parse_version_number("2.0"));
  ASSERT_EQ(count, 3u);
  out[count] = '\0';
  EXPECT_STREQ(out, "2.0");
}

TEST(FormatIpTemplate, ReturnsWhatWasStoredNotTheUncutLength) {
  // A caller that terminates at out[count] must stay inside the buffer.
  char out[5];
  // The uncut text has 11 characters, and writing a terminator at index 11 would overrun the
  // array. The stored count is 4, the last valid index.
  const size_t count = format_ip_template(out, sizeof out, "X.X.X.X", 0xC0A80001);
  ASSERT_LT(count, sizeof out);
  out[count] = '\0';
  EXPECT_STREQ(out, "192.");
}

TEST(FormatIpTemplate, NullTemplateOrEmptyBuffer) {
  char out[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(format_ip_template(out, sizeof out, nullptr, 1), 0u);
  EXPECT_EQ(format_ip_template(out, 0, "X", 1), 0u);
  EXPECT_EQ(out[0], '#');
}

TEST(FormatId64Hex, UpperAndLowerCaseAndBound) {
  const uint8_t id[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  char32_t out[20];
  ASSERT_TRUE(format_id64_hex(out, 20, id, 1));
  EXPECT_EQ(std::u32string(out), U"0123456789ABCDEF");
  ASSERT_TRUE(format_id64_hex(out, 20, id, static_cast<uint32_t>(id64_hex_style::lower)));
  EXPECT_EQ(std::u32string(out), U"0123456789abcdef");
  // Capacity counts char32_t elements, including the terminator: 5 leaves room for four digits.
  // Cutting still returns true; a null id returns false.
  ASSERT_TRUE(format_id64_hex(out, 5, id, 0));
  EXPECT_EQ(std::u32string(out), U"0123");
  EXPECT_FALSE(format_id64_hex(out, 20, nullptr, 1));
}

// A deterministic random source: every byte of the stream is `fill`.
void constant_source(void* context, void* buffer, size_t length) {
  std::memset(buffer, *static_cast<uint8_t*>(context), length);
}

TEST(RandomSmallNumber, GivenNumberGivesZeroOtherwiseOneTo126) {
  EXPECT_EQ(random_small_number(5), 0);
  uint8_t fill = 0xFF;  // 0xFFFFFFFF % 126 = 3
  // The context points at fill, so changing fill alters later draws without installing the source
  // again.
  platform_random_set_source(constant_source, &fill);
  EXPECT_EQ(random_small_number(0), 4);
  fill = 0;
  EXPECT_EQ(random_small_number(0), 1);
  // Must happen before fill goes out of scope, since the installed source holds a pointer to it.
  platform_random_set_source(nullptr, nullptr);
  for (int i = 0; i < 1000; ++i) {
    const uint8_t value = random_small_number(0);
    ASSERT_GE(value, 1);
    ASSERT_LE(value, 126);
  }
}

// Equal numbers give 2. The result is 1 when a is nonzero and either smaller than b or facing a
// zero b, otherwise 0. Swapping unequal operands swaps 0 and 1, and 1 against 255 shows that there
// is no wrap-around.
TEST(CompareSmallNumbers, Table) {
  const struct {
    uint8_t a, b, result;
  } cases[] = {{0, 0, 2}, {7, 7, 2}, {0, 5, 0}, {5, 0, 1}, {3, 9, 1}, {9, 3, 0}, {1, 255, 1}};
  for (const auto& c : cases) EXPECT_EQ(compare_small_numbers(c.a, c.b), c.result);
}

}  // namespace
