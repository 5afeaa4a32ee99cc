/*
 * Checks the compact timestamp, its zero padding and its truncation: the return value stays at the
 * full 17 characters even when a shorter buffer holds only the beginning and a NUL.
 */
#include "shared/misc/iso8601_timestamp.h"

#include <gtest/gtest.h>

namespace {

TEST(Iso8601Timestamp, compact_date_and_time) {
  char buffer[32];
  EXPECT_EQ(iso8601_timestamp(buffer, sizeof buffer, {2024, 2, 29, 13, 5, 9}), 17);
  EXPECT_STREQ(buffer, "20240229T13:05:09");
  EXPECT_EQ(iso8601_timestamp(buffer, sizeof buffer, {999, 12, 31, 0, 0, 0}), 17);
  EXPECT_STREQ(buffer, "09991231T00:00:00");
}

TEST(Iso8601Timestamp, cut_to_the_buffer) {
  char buffer[9];
  EXPECT_EQ(iso8601_timestamp(buffer, sizeof buffer, {2024, 2, 29, 13, 5, 9}), 17);
  EXPECT_STREQ(buffer, "20240229");
}

}  // namespace
