// The hexadecimal dump's lines.
#include "media/base/hex_dump.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(HexDump, twenty_bytes_give_two_lines_the_second_with_four) {
  uint8_t bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(i);
  // Offsets 16 and 17 land on the second line, where "H" and "i" print as themselves while 0x12
  // and 0x13 turn into dots.
  bytes[16] = 'H';
  bytes[17] = 'i';
  testing::internal::CaptureStdout();
  hex_dump(bytes, sizeof bytes);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "00000000 00 01 02 03  04 05 06 07  08 09 0a 0b  0c 0d 0e 0f  ................\n"
            "00000010 48 69 12 13  Hi..\n");
}

// The vector travels through the untyped context pointer, so the last argument of hex_dump_lines
// must be the address of a std::vector<std::string>. Each line is copied into a string of its own.
void collect(void* context, const char* line) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(line);
}

TEST(HexDump, printable_ascii_shows_as_itself) {
  // Blank and DEL are not shown; "!" to "~" are, the letters after "s" included.
  const std::string text = " !09AZaz{}~\x7f\x80\xff stuvwxyz";
  std::vector<std::string> lines;
  hex_dump_lines(text.data(), text.size(), collect, &lines);
  ASSERT_EQ(lines.size(), 2u);
  // The text is 23 bytes long: 16 fill this line up to "s", and 7 are left for the next, whose
  // unfinished last group gets no extra space.
  EXPECT_EQ(lines[0],
            "00000000 20 21 30 39  41 5a 61 7a  7b 7d 7e 7f  80 ff 20 73  .!09AZaz{}~....s\n");
  EXPECT_EQ(lines[1], "00000010 74 75 76 77  78 79 7a tuvwxyz\n");
}

TEST(HexDump, sizes_around_a_line) {
  struct SizeCase {
    size_t length;
    size_t lines;
    size_t last_line_length;
  };
  // 9 for the offset, 3 per byte, 1 per complete group of four, 1 per character, newline.
  const SizeCase kCases[] = {{0, 0, 0},
                             {1, 1, 9 + 3 + 1 + 1},
                             {4, 1, 9 + 12 + 1 + 4 + 1},
                             {16, 1, 9 + 48 + 4 + 16 + 1},
                             {17, 2, 9 + 3 + 1 + 1}};
  std::vector<uint8_t> data(32, 0x41);
  for (const SizeCase& c : kCases) {
    std::vector<std::string> lines;
    hex_dump_lines(data.data(), c.length, collect, &lines);
    ASSERT_EQ(lines.size(), c.lines) << c.length;
    // With length 0 the vector is empty and back() would be undefined. For 17 bytes the last line
    // holds one byte: 9 + 3 + 1 + 1 = 14 characters.
    if (c.lines) {
      EXPECT_EQ(lines.back().size(), c.last_line_length) << c.length;
      EXPECT_EQ(lines.back().substr(0, 9), c.length > 16 ? "00000010 " : "00000000 ");
    }
  }
}

}  // namespace
