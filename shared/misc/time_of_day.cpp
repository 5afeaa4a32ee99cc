/*
 * Turns the platform's UTC millisecond clock into seconds and microseconds since 1970. The reading
 * is split into calendar fields, which are then counted back into days and seconds; the part below
 * a second comes straight from the reading, as the fields hold whole seconds.
 */
#include "shared/misc/time_of_day.h"

#include <chrono>

#include "platform/clock.h"

namespace {

// Leap years from year 1 through `year`: 1969 gives 492 - 19 + 4 = 477.
int64_t leap_years_through(int64_t year) { return year / 4 - year / 100 + year / 400; }

bool is_leap_year(int64_t year) { return leap_years_through(year) != leap_years_through(year - 1); }

// Days of the year before the first of each month, in a common year.
constexpr int days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

time_of_day_fields fields_from_utc_ms(int64_t utc_ms) {
  using namespace std::chrono;
  sys_time<milliseconds> time{milliseconds{utc_ms}};
  // floor rounds towards the earlier day, so the time of day is not negative before 1970.
  sys_days day = floor<days>(time);
  year_month_day date{day};
  hh_mm_ss<milliseconds> clock{time - day};
  return {static_cast<int>(date.year()),     static_cast<int>(unsigned(date.month())),
          static_cast<int>(unsigned(date.day())), static_cast<int>(clock.hours().count()),
          static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count())};
}

}  // namespace

int64_t time_of_day_seconds_from_fields(const time_of_day_fields& fields) {
  if (fields.month < 1 || fields.month > 12) return -1;
  int64_t days = 0;
  if (fields.year >= 1970) {
    int64_t year = fields.year;
    // For 2024-03-01: 19710 + 490 - 477 + 59 + 1 + 1 - 1 = 19783 days.
    days = 365 * (year - 1970) + leap_years_through(year - 1) - leap_years_through(1969) +
           days_before_month[fields.month - 1] + (fields.month > 2 && is_leap_year(year)) +
           fields.day - 1;
  }
  return days * 86400 + fields.hour * 3600 + fields.minute * 60 + fields.second;
}

time_of_day time_of_day_get() {
  int64_t utc_ms = platform_clock_utc_ms();
  int64_t milliseconds = utc_ms % 1000;
  // The remainder takes the sign of the reading: -1 becomes 999.
  if (milliseconds < 0) milliseconds += 1000;
  return {time_of_day_seconds_from_fields(fields_from_utc_ms(utc_ms)),
          static_cast<uint32_t>(milliseconds) * 1000};
}
