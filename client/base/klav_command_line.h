// client/base/klav_command_line.h: the scan of the client's command line: options are words
// beginning with "-", matched as case-insensitive prefixes (the scan resumes right behind each
// match, so "-debug-annot" sets both); any other word starts the conference address or link,
// which is the whole rest of the text.
// Threads: any; no state.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t klav_address_capacity = 512;  // characters; the buffer holds one more

struct klav_command_line {
  bool no_conference;
  bool no_debug;
  bool debug;
  bool annot;
  bool close;
  uint32_t close_seconds;
  bool conf;
  bool has_address;
  char address[klav_address_capacity + 1];
};

// Fills `options` from `text` (null is an empty line). Returns 0, or the start-up class of
// the fault: 303 for an unknown option or a second address, 304 for an address over 512
// characters.
uint32_t klav_scan_command_line(const char* text, klav_command_line* options);
