// shared/misc/iso8601_timestamp.h: a calendar time as a compact ISO 8601 timestamp.
// Threads: any; no state.
#pragma once
#include <cstddef>

// A broken-down calendar time, fields as people write them (month 1 to 12).
struct calendar_time {
  unsigned year;
  unsigned month;
  unsigned day;
  unsigned hour;
  unsigned minute;
  unsigned second;
};

// Writes "YYYYMMDDThh:mm:ss" (for example "20240229T13:05:09"), cut to size - 1
// bytes and NUL-terminated when size > 0. Result: the length of the whole text.
int iso8601_timestamp(char* buffer, size_t size, const calendar_time& time);
