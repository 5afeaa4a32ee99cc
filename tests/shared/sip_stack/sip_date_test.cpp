// SIP dates against python3's calendar.timegm, and the Session-Expires refresher.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "shared/sip_stack/sip_log.h"
#include "shared/sip_stack/sip_utils.h"

namespace {

// Checks parseSipDate and parseRefresher against fixed tables, and the date reader also against
// Python's calendar.timegm. A date row pairs a text with the seconds expected and with whether it
// was read as a plain count of seconds instead of a date; a refused text gives 0 with the flag
// false. The random test writes its dates to a temporary file, lets a python3 script convert them,
// and compares the answers by position. It stays within 1970 to 2037, because the reader answers
// later years with the start of 2038.
struct DateCase {
  const char* text;
  int64_t seconds;
  bool is_delta;
};

constexpr DateCase kDateCases[] = {
    {"Thu, 01 Jan 2009 00:00:00 GMT", 1230768000, false},
    {"Thu, 01 Jan 1970 00:00:00 UTC", 0, false},
    {"Sat, 13 Nov 2010 23:29:00 GMT", 1289690940, false},
    {"Tue, 19 Jan 2038 03:14:07 GMT", 2145916800, false},  // after 2037: the start of 2038
    {"Fri, 31 Dec 9999 23:59:59 GMT", 2145916800, false},
    {"Thu, 31 Dec 2037 23:59:59 GMT", 2145916799, false},
    {"Thu, 01 Jan 2009 00:00:00 PST", 0, false},
    {"Thu, 01 Jan 2009 00:00:00 gmt", 0, false},
    {"Thu, 01 jan 2009 00:00:00 GMT", 0, false},
    {"Thu, 01 Jan 1969 23:59:59 GMT", 0, false},
    {"Thu, 00 Jan 2009 00:00:00 GMT", 0, false},
    {"Thu, 32 Jan 2009 00:00:00 GMT", 0, false},
    {"Thu, 01 Jan 2009 24:00:00 GMT", 0, false},
    {"Thu, 01 Jan 2009 00:60:00 GMT", 0, false},
    {"Thu, 01 Jan 2009 00:00:60 GMT", 0, false},
    {"Thu, 1 Jan 2009 00:00:00 GMT", 0, false},
    {"Thu, 01 Jan 2009 00:00:00 GMT ", 0, false},
    {"Thu, 01 Jan 2009 00:00:00 GM", 0, false},
    {"Thu 01 Jan 2009 00:00:00 GMT", 0, false},
    {"Thu, 01-Jan-2009 00:00:00 GMT", 0, false},
    {"Thu, 0x Jan 2009 00:00:00 GMT", 0, false},
    {"GMT,", 0, false},
    {"GMT, 01 Jan", 0, false},
    {",", 0, false},
    {"", 0, false},
    {"3600", 3600, true},
    {"0", 0, true},
    {"4294967295", 4294967295, true},
    {"99999999999999999999999", 4294967295, true},
    {"36 00", 0, false},
};

TEST(SipDate, date_table) {
  for (const DateCase& c : kDateCases) {
    // Starts as the opposite of the expected flag, so a reader that leaves it unwritten fails the
    // row.
    bool is_delta = !c.is_delta;
    EXPECT_EQ(parseSipDate(c.text, &is_delta), c.seconds) << c.text;
    EXPECT_EQ(is_delta, c.is_delta) << c.text;
  }
  // A null text reads as 0, and a caller that has no use for the flag may pass null for it.
  EXPECT_EQ(parseSipDate(nullptr, nullptr), 0);
  EXPECT_EQ(parseSipDate("3600", nullptr), 3600);
}

// The field layout is fixed from the comma on: every text that ends before the
// zone would make a reader that trusts the layout run past the text's end.
TEST(SipDate, rejects_date_that_ends_early) {
  const std::string full = "Thu, 01 Jan 2009 00:00:00 GMT";
  // Runs from the empty text to 28 of the 29 characters, where only the last letter of the zone is
  // gone.
  for (size_t length = 0; length < full.size(); ++length) {
    // An exact-size copy, so that a read past the end is caught.
    std::unique_ptr<char[]> text(new char[length + 1]);
    std::memcpy(text.get(), full.data(), length);
    text[length] = '\0';
    bool is_delta = true;
    EXPECT_EQ(parseSipDate(text.get(), &is_delta), 0) << text.get();
    EXPECT_FALSE(is_delta);
  }
  // Earlier refusals have already raised the counter, so only its growth by one says anything.
  const uint32_t refused = sip_reject_counters().date_refused;
  EXPECT_EQ(parseSipDate("Thu, 01 Jan", nullptr), 0);
  EXPECT_EQ(sip_reject_counters().date_refused, refused + 1);
}

uint32_t test_seed() {
  if (const char* text = std::getenv("TB_SEED")) return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
  return std::random_device{}();
}

TEST(SipDate, random_dates_agree_with_python_calendar_timegm) {
  const uint32_t seed = test_seed();
  std::printf("seed %u (set TB_SEED to repeat)\n", seed);
  std::mt19937 random(seed);
  constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  struct Fields {
    int year, month, day, hour, minute, second;
  };
  std::vector<Fields> dates;
  for (int i = 0; i < 2000; ++i) {
    Fields f;
    // The remainder is 0 to 67, so the last year drawn is 2037; from 2038 on the reader's fixed
    // answer would differ from Python's.
    f.year = 1970 + static_cast<int>(random() % 68);
    f.month = 1 + static_cast<int>(random() % 12);
    const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
    // February gains a day through the bool: in 2000 the divisor is 28 + 1, giving days 1 to 29.
    f.day = 1 + static_cast<int>(random() % (kDaysIn[f.month - 1] + (f.month == 2 && leap)));
    f.hour = static_cast<int>(random() % 24);
    f.minute = static_cast<int>(random() % 60);
    f.second = static_cast<int>(random() % 60);
    dates.push_back(f);
  }
  // Edges the random draw may miss: the last second before the cap, the leap day of a century year
  // divisible by 400, and second 0.
  dates.push_back({2037, 12, 31, 23, 59, 59});
  dates.push_back({2000, 2, 29, 12, 0, 0});
  dates.push_back({1970, 1, 1, 0, 0, 0});

  char input_path[] = "/tmp/sip_date_oracle_XXXXXX";
  const int descriptor = mkstemp(input_path);
  ASSERT_GE(descriptor, 0);
  close(descriptor);
  {
    // The inner block closes the stream, which flushes it, before python3 opens the file.
    std::ofstream input(input_path);
    for (const Fields& f : dates)
      input << f.year << ' ' << f.month << ' ' << f.day << ' ' << f.hour << ' ' << f.minute << ' '
            << f.second << '\n';
  }
  const std::string command = std::string("python3 ") + TB_SOURCE_DIR +
                              "/tools/test_peers/sip_date_oracle.py < " + input_path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<int64_t> expected;
  long long value = 0;
  while (std::fscanf(pipe, "%lld", &value) == 1) expected.push_back(value);
  EXPECT_EQ(pclose(pipe), 0);
  unlink(input_path);
  // Must stop here on a mismatch, because the loop below indexes both lists with one counter.
  ASSERT_EQ(expected.size(), dates.size());

  for (size_t i = 0; i < dates.size(); ++i) {
    const Fields& f = dates[i];
    char text[40];
    // The weekday is not checked; any three letters serve.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %s", "Day", f.day,
                  kMonths[f.month - 1], f.year, f.hour, f.minute, f.second, i % 2 ? "GMT" : "UTC");
    bool is_delta = true;
    ASSERT_EQ(parseSipDate(text, &is_delta), expected[i]) << text;
    EXPECT_FALSE(is_delta);
  }
}

struct RefresherCase {
  const char* value;
  bool uas;
  SipRefresher refresher;
};

// The refresher parameter names a role, and uas tells which role this side has: uac with uas true
// is therefore the far side, and with uas false this side. Name and value match in any case and
// blanks may surround the equals sign, but ua or a missing equals sign gives none.
constexpr RefresherCase kRefresherCases[] = {
    {"1800;refresher=uac", true, SIP_REFRESHER_FAR_SIDE},
    {"1800;refresher=uac", false, SIP_REFRESHER_THIS_SIDE},
    {"1800;refresher=uas", true, SIP_REFRESHER_THIS_SIDE},
    {"1800;refresher=uas", false, SIP_REFRESHER_FAR_SIDE},
    {"1800; refresher = UAS", true, SIP_REFRESHER_THIS_SIDE},
    {"1800;Refresher=uac;x", false, SIP_REFRESHER_THIS_SIDE},
    {"1800;refresher=ua", true, SIP_REFRESHER_NONE},
    {"1800;refresher uac", true, SIP_REFRESHER_NONE},
    {"1800;refresher=xyz", true, SIP_REFRESHER_NONE},
    {"1800", true, SIP_REFRESHER_NONE},
    {"", true, SIP_REFRESHER_NONE},
};

TEST(SipDate, session_refresher) {
  for (const RefresherCase& c : kRefresherCases)
    EXPECT_EQ(parseRefresher(c.value, c.uas), c.refresher) << c.value << " uas " << c.uas;
  EXPECT_EQ(parseRefresher(nullptr, true), SIP_REFRESHER_NONE);
}

}  // namespace
