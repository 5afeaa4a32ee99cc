/*
 * Tests bounded text writing: appends to a TextBuffer record, plain bounded string copies, and
 * their 16-bit counterparts. The shared rule is that the size includes the terminator, so at most
 * size - 1 characters are stored and longer text is cut. Storage is mostly filled with '#' first,
 * which exposes a write past the limit or a missing terminator. Damaged records, null pointers and
 * sizes too small for a terminator are covered as well.
 */
#include "shared/misc/text_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

namespace {

struct AppendCase {
  int32_t size;
  std::string_view before;  // stored text (length = its size)
  std::string_view append;
  uint32_t stored;
  std::string_view after;
};

// In the second row the room is 8 - 1 - 3 = 4, so only "defg" of "defgh" is stored.
constexpr AppendCase kAppendCases[] = {
    {8, "", "abc", 3, "abc"},
    {8, "abc", "defgh", 4, "abcdefg"},  // cut at size - 1
    {8, "abcdefg", "x", 0, "abcdefg"},  // full
    {4, "", "", 0, ""},                 // zero bytes still terminate
    {1, "", "abc", 0, ""},
};

TEST(TextBuffer, append_cuts_to_the_room_left_and_terminates) {
  for (const AppendCase& row : kAppendCases) {
    char storage[16];
    std::memset(storage, '#', sizeof storage);
    std::memcpy(storage, row.before.data(), row.before.size());
    TextBuffer buffer{storage, row.size, static_cast<int32_t>(row.before.size())};
    EXPECT_EQ(text_buffer_append(&buffer, row.append.data(), row.append.size()), row.stored)
        << row.before << "+" << row.append;
    EXPECT_EQ(buffer.length, static_cast<int32_t>(row.after.size()));
    // The view is one longer than the text so that the terminator is compared too.
    EXPECT_EQ(std::string_view(storage, row.after.size() + 1), std::string(row.after) + '\0');
    EXPECT_EQ(storage[row.size], '#') << "written past the size";
  }
}

TEST(TextBuffer, size_zero_stores_and_writes_nothing) {
  char storage[2] = {'#', '#'};
  TextBuffer buffer{storage, 0, 0};
  EXPECT_EQ(text_buffer_append(&buffer, "abc", 3), 0u);
  EXPECT_EQ(buffer.length, 0);
  EXPECT_EQ(storage[0], '#');
}

TEST(TextBuffer, null_data_counts_what_would_have_fitted) {
  // Size 6 leaves room for 5 characters: 3 are counted, then 2 of the next 4, then none. The
  // length advances just as it would with real storage.
  TextBuffer buffer{nullptr, 6, 0};
  EXPECT_EQ(text_buffer_append(&buffer, "abc", 3), 3u);
  EXPECT_EQ(text_buffer_append(&buffer, "defg", 4), 2u);
  EXPECT_EQ(buffer.length, 5);
  EXPECT_EQ(text_buffer_puts(&buffer, "x"), 0u);
}

// A record whose length was damaged (past its size, or negative) must not
// lead to a write outside the storage.
TEST(TextBuffer, append_to_inconsistent_record_writes_nothing) {
  char storage[8];
  std::memset(storage, '#', sizeof storage);
  // Here the room would work out as 4 - 1 - 6 = -3, which must not be taken as a large unsigned
  // count.
  TextBuffer past_end{storage, 4, 6};
  EXPECT_EQ(text_buffer_append(&past_end, "abc", 3), 0u);
  EXPECT_EQ(past_end.length, 6);
  TextBuffer negative{storage, 4, -2};
  EXPECT_EQ(text_buffer_append(&negative, "abc", 3), 0u);
  EXPECT_EQ(std::string_view(storage, sizeof storage), "########");
}

TEST(TextBuffer, puts_and_sink_append) {
  char storage[8];
  TextBuffer buffer = text_buffer_over(storage);
  EXPECT_EQ(buffer.size, 8);
  EXPECT_EQ(text_buffer_puts(&buffer, "ab"), 2u);
  EXPECT_EQ(text_buffer_puts(&buffer, nullptr), 0u);
  // Two characters are stored already, so five of these eight fit before the terminator.
  text_buffer_sink(&buffer, "cdefghij", 8);
  EXPECT_STREQ(storage, "abcdefg");
  // The record keeps its size in 32 bits, so 2^40 is clamped to INT32_MAX. Only the record is
  // built here; the storage is not written.
  EXPECT_EQ(text_buffer_over(storage, size_t{1} << 40).size, INT32_MAX);
}

struct CopyCase {
  size_t size;
  const char* source;
  size_t copied;
  const char* result;
};

constexpr CopyCase kCopyCases[] = {
    {8, "abc", 3, "abc"},
    {4, "abcdef", 3, "abc"},
    {1, "abc", 0, ""},
    {4, nullptr, 0, ""},
};

TEST(CopyStringBounded, copies_at_most_size_minus_one_and_terminates) {
  for (const CopyCase& row : kCopyCases) {
    char destination[12];
    std::memset(destination, '#', sizeof destination);
    EXPECT_EQ(copy_string_bounded(destination, row.size, row.source), row.copied);
    EXPECT_STREQ(destination, row.result);
    EXPECT_EQ(destination[row.size], '#');
  }
  // Size zero leaves no room even for the terminator, unlike size 1, which yields an empty string.
  char untouched = '#';
  EXPECT_EQ(copy_string_bounded(&untouched, 0, "abc"), 0u);
  EXPECT_EQ(untouched, '#');
}

TEST(WideStrings, length_and_compare_as_unsigned_units) {
  EXPECT_EQ(wide_strlen(u"h\u00E9llo"), 5u);
  EXPECT_EQ(wide_strlen(u""), 0u);
  EXPECT_EQ(wide_strlen(nullptr), 0u);
  EXPECT_EQ(wide_strcmp(u"abc", u"abc"), 0);
  EXPECT_EQ(wide_strcmp(u"abc", u"abd"), -1);
  EXPECT_EQ(wide_strcmp(u"abd", u"abc"), 1);
  EXPECT_EQ(wide_strcmp(u"ab", u"abc"), -1);
  EXPECT_EQ(wide_strcmp(u"\uFFFF", u"a"), 1);  // 0xFFFF is large, not -1
  // Null compares equal to an empty string, in line with its length of 0 above.
  EXPECT_EQ(wide_strcmp(u"", nullptr), 0);
}

TEST(WideStrings, bounded_copy_counts_units_from_a_byte_size) {
  char16_t destination[6];
  std::fill(std::begin(destination), std::end(destination), u'#');
  // The size is in bytes: 7 / 2 gives 3 whole units, two for text and one for the terminator. The
  // fourth unit must keep its '#'.
  EXPECT_EQ(wide_copy_bounded(destination, 7, u"abcdef"), 2u);  // 3 units of room
  EXPECT_EQ(std::u16string_view(destination, 4), std::u16string_view(u"ab\0#", 4));
  EXPECT_EQ(wide_copy_bounded(destination, 2, u"abc"), 0u);
  EXPECT_EQ(destination[0], u'\0');
  EXPECT_EQ(wide_copy_bounded(destination, sizeof destination, u"xyz"), 3u);
  EXPECT_EQ(std::u16string_view(destination), u"xyz");
}

// One byte cannot hold a 16-bit terminator: size / 2 - 1 would be -1 units.
TEST(WideStrings, bounded_copy_into_one_byte_writes_nothing) {
  char16_t destination[2] = {u'#', u'#'};
  EXPECT_EQ(wide_copy_bounded(destination, 1, u"abc"), 0u);
  EXPECT_EQ(wide_copy_bounded(destination, 0, u"abc"), 0u);
  EXPECT_EQ(destination[0], u'#');
}

}  // namespace
