/*
 * Checks both directions of the code page 437 lookup against Python's codec for all 256 bytes,
 * then the answers to failing input and the trace text. The lookups succeed only for bytes from
 * 128 up whose character lies below 256 in Unicode. They print to stdout, so the tests capture
 * that output around the calls.
 */
#include "shared/misc/cp437.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/shared/misc/text_oracle.h"

namespace {

// Python's cp437 codec: for each byte, the code point it stands for.
TEST(Cp437, tables_agree_with_python_codec) {
  std::istringstream lines(run_text_oracle("cp437"));
  int shared = 0, bytes = 0;
  testing::internal::CaptureStdout();  // the lookups' trace lines
  for (std::string line; std::getline(lines, line); ++bytes) {
    std::istringstream fields(line);
    unsigned byte = 0, code_point = 0;
    fields >> byte >> code_point;
    bool failed = false;
    const char32_t ours = cp437_to_unicode(static_cast<uint8_t>(byte), &failed);
    if (byte >= 128 && code_point < 256) {
      ++shared;
      EXPECT_FALSE(failed) << byte;
      EXPECT_EQ(ours, code_point) << byte;
      // Preset to true, so the check below proves that a successful lookup clears the flag itself.
      failed = true;
      EXPECT_EQ(cp437_from_unicode(code_point, &failed), byte) << code_point;
      EXPECT_FALSE(failed) << code_point;
    } else {
      EXPECT_TRUE(failed) << byte;  // outside the shared set, ASCII included
      EXPECT_EQ(ours, 0u) << byte;
    }
  }
  testing::internal::GetCapturedStdout();
  // Empty or short oracle output would otherwise pass, since the loop would simply check less.
  EXPECT_EQ(bytes, 256);
  EXPECT_EQ(shared, 53);
}

TEST(Cp437FromUnicode, latin1_characters_the_code_page_lacks) {
  testing::internal::CaptureStdout();
  bool failed = false;
  EXPECT_EQ(cp437_from_unicode(U'A', &failed), 0);  // below 128
  EXPECT_TRUE(failed);
  EXPECT_EQ(cp437_from_unicode(0xC0, &failed), 0);  // À is not in code page 437
  EXPECT_TRUE(failed);
  // A character past 255 answers '?', while the failing ones below 256 answer 0.
  EXPECT_EQ(cp437_from_unicode(0x2591, &failed), '?');
  EXPECT_TRUE(failed);
  // The failure flag is optional and may be null.
  EXPECT_EQ(cp437_from_unicode(0xE9, nullptr), 0x82);
  testing::internal::GetCapturedStdout();
}

TEST(Cp437, each_lookup_prints_its_trace_line) {
  testing::internal::CaptureStdout();
  bool failed;
  (void)cp437_from_unicode(233, &failed);
  (void)cp437_to_unicode(130, &failed);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "looking up unicode = 233\nlooking up ascii = 130\n");
}

}  // namespace
