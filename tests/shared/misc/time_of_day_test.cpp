/*
 * Checks the conversion of calendar fields to seconds since 1970 and the reading of the platform's
 * UTC clock. The conversion is compared with python3: the test writes one date per line to a
 * temporary file, a child process prints one number per line, and the two sequences are matched by
 * position. Fixed values cover years before 1970 and months out of range. The clock tests set a
 * manual clock through a shared fixture, which puts the real clock back after each test.
 */
#include "shared/misc/time_of_day.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/clock.h"
#include "platform/random.h"

namespace {

uint32_t test_seed() {
  const char* given = std::getenv("TB_SEED");
  // Base 0 lets the variable hold decimal, 0x hexadecimal or 0-prefixed octal. Text that is not a
  // number gives seed 0.
  uint32_t seed = given ? static_cast<uint32_t>(std::strtoul(given, nullptr, 0))
                        : platform_random_u32();
  std::printf("seed %u (rerun with TB_SEED=%u)\n", seed, seed);
  return seed;
}

// A valid random date of 1970-2399: the month's last day comes from the
// standard library's calendar.
time_of_day_fields random_date(std::mt19937& random) {
  using namespace std::chrono;
  time_of_day_fields fields{};
  fields.year = 1970 + static_cast<int>(random() % 430);
  fields.month = 1 + static_cast<int>(random() % 12);
  // Year and month must be drawn before this, as the calendar derives the last day from both:
  // February gives 29 in 2000 but 28 in 2100.
  year_month_day_last last{year{fields.year} / month{unsigned(fields.month)} / std::chrono::last};
  fields.day = 1 + static_cast<int>(random() % unsigned(last.day()));
  fields.hour = static_cast<int>(random() % 24);
  fields.minute = static_cast<int>(random() % 60);
  fields.second = static_cast<int>(random() % 60);
  return fields;
}

// python3's calendar.timegm is the oracle.
TEST(TimeOfDay, fields_to_seconds_agrees_with_python_timegm) {
  uint32_t seed = test_seed();
  std::mt19937 random(seed);
  std::vector<time_of_day_fields> dates;
  dates.push_back({2000, 2, 29, 23, 59, 59});
  dates.push_back({2100, 3, 1, 0, 0, 0});  // 2100 is not a leap year
  dates.push_back({2399, 12, 31, 23, 59, 59});
  dates.push_back({1970, 1, 1, 0, 0, 0});
  while (dates.size() < 1004) dates.push_back(random_date(random));

  char path[] = "/tmp/time_of_day_test_XXXXXX";
  // mkstemp creates the file and writes its name over the X's, so `path` must be a writable array.
  // The descriptor is closed at once because the stream below opens the file by name.
  int descriptor = mkstemp(path);
  ASSERT_GE(descriptor, 0);
  close(descriptor);
  {
    // The stream lives in its own block so that its destructor flushes the lines before python3
    // opens the file.
    std::ofstream file(path);
    for (const time_of_day_fields& d : dates)
      file << d.year << ' ' << d.month << ' ' << d.day << ' ' << d.hour << ' ' << d.minute << ' '
           << d.second << '\n';
  }
  std::string command =
      "python3 -c 'import calendar, sys\n"
      "for line in open(sys.argv[1]): print(calendar.timegm(tuple(int(f) for f in line.split())))' ";
  command += path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[64];
  size_t index = 0;
  // A short output from python3 ends this loop early without a failure; the check of `index` after
  // it catches that.
  while (std::fgets(line, sizeof line, pipe) && index < dates.size()) {
    const time_of_day_fields& d = dates[index++];
    EXPECT_EQ(time_of_day_seconds_from_fields(d), std::strtoll(line, nullptr, 10))
        << d.year << '-' << d.month << '-' << d.day << ' ' << d.hour << ':' << d.minute << ':'
        << d.second << " seed " << seed;
  }
  EXPECT_EQ(pclose(pipe), 0);
  unlink(path);
  EXPECT_EQ(index, dates.size());
}

TEST(TimeOfDay, year_before_1970_counts_only_time_of_day) {
  // The date is dropped and only 23:00:01 counts: 23 * 3600 + 1 = 82801.
  EXPECT_EQ(time_of_day_seconds_from_fields({1969, 12, 31, 23, 0, 1}), 23 * 3600 + 1);
  EXPECT_EQ(time_of_day_seconds_from_fields({1601, 6, 15, 0, 0, 0}), 0);
}

TEST(TimeOfDay, month_out_of_range_gives_minus_1) {
  EXPECT_EQ(time_of_day_seconds_from_fields({2000, 0, 1, 0, 0, 0}), -1);
  EXPECT_EQ(time_of_day_seconds_from_fields({2000, 13, 1, 0, 0, 0}), -1);
}

class TimeOfDayClock : public ::testing::Test {
 protected:
  void TearDown() override { platform_clock_use_real(); }
};

TEST_F(TimeOfDayClock, reads_the_platform_utc_clock) {
  platform_clock_use_manual(0, 951'868'800'123);  // 2000-03-01 00:00:00.123 UTC
  time_of_day now = time_of_day_get();
  EXPECT_EQ(now.seconds, 951'868'800);
  EXPECT_EQ(now.microseconds, 123'000u);
  // One day and one second, so the seconds grow by 86401 while the 123 ms fraction stays.
  platform_clock_advance_ms(86'400'000 + 1'000);
  now = time_of_day_get();
  EXPECT_EQ(now.seconds, 951'868'800 + 86'400 + 1);
  EXPECT_EQ(now.microseconds, 123'000u);
}

TEST_F(TimeOfDayClock, clock_before_1970_gives_time_of_day_only) {
  // -3,599,750 ms lies 250 ms after 23:00:00 of the day before 1970, so the fraction counts
  // forward from the start of the second and is not negative.
  platform_clock_use_manual(0, -3'600'000 + 250);  // 1969-12-31 23:00:00.250 UTC
  time_of_day now = time_of_day_get();
  EXPECT_EQ(now.seconds, 23 * 3600);
  EXPECT_EQ(now.microseconds, 250'000u);
}

}  // namespace
