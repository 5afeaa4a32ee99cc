// shared/misc/iso8601_timestamp.cpp: ISO 8601 timestamps (see iso8601_timestamp.h).
#include "shared/misc/iso8601_timestamp.h"

#include "shared/misc/print_engine.h"

// The fields are printed as given, without a range check, so a month of 13 appears as 13 in the
// text.
int iso8601_timestamp(char* buffer, size_t size, const calendar_time& time) {
  return print_to_buffer(buffer, size, "%04u%02u%02uT%02u:%02u:%02u", time.year, time.month,
                         time.day, time.hour, time.minute, time.second);
}
