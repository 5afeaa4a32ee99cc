// shared/misc/time_of_day.h: the calendar time (UTC) in seconds and
// microseconds since 1970, read through the platform's UTC clock, which the
// timer service pairs with its millisecond time base.
// Threads: any thread; nothing here keeps state.
#pragma once
#include <cstdint>

struct time_of_day {
  int64_t seconds;        // since 1970-01-01 00:00:00 UTC
  uint32_t microseconds;  // milliseconds of the clock x 1000
};

// A UTC calendar time as the system clock reports it.
struct time_of_day_fields {
  int year;
  int month;  // 1 to 12
  int day;    // 1 to 31
  int hour;
  int minute;
  int second;
};

time_of_day time_of_day_get();

// Seconds since 1970 from calendar fields, with the Gregorian leap-year rule.
// A year before 1970 counts no days, only the time of day. A month outside
// 1 to 12 gives -1.
int64_t time_of_day_seconds_from_fields(const time_of_day_fields& fields);
