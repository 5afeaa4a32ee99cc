/*
 * Checks that dial strings may hold 0-9, A-D, #, * and commas, or nothing, while lower-case a is
 * refused.
 */
#include "shared/misc/dtmf_string.h"

#include <gtest/gtest.h>

namespace {

TEST(DtmfStringIsValid, digits_letters_a_to_d_hash_star_comma) {
  EXPECT_TRUE(dtmf_string_is_valid(""));
  EXPECT_TRUE(dtmf_string_is_valid("0123456789ABCD#*,"));
  for (const char* text : {"E", "a", " ", "1-2", "12\n"})
    EXPECT_FALSE(dtmf_string_is_valid(text)) << text;
}

}  // namespace
