// shared/sip_stack/haivision_params.h: the extra video parameters one vendor
// appends to its H.264 format parameters after "|h264dec": picture sizes,
// frame rate and a widescreen flag.
// Threads: any; no state. A record belongs to one SDP answer.
#pragma once
#include <cstdint>

constexpr uint32_t haivision_size_limit = 8;

struct HaivisionParams {
  bool valid;
  uint32_t widths[haivision_size_limit];
  uint32_t heights[haivision_size_limit];
  uint32_t count;
  // The widescreen value is checked but not kept: the field stays at its
  // initial 1 and the SDP reader uses it as it is.
  uint32_t widescreen;
  bool fps25;  // 25 frames per second; clear for 29.97
};

// Not valid, no sizes, fps25 clear, widescreen 1.
void haivision_params_init(HaivisionParams* record);
// Reads the fields after the 8 characters of "|h264dec" (`text` starts at that
// marker): "res=720x576,352x288", "fps=25" or "fps=29.97", "widescreen=yes" or
// "no", separated by ";" and white space. The record becomes valid when at
// least one size was read and the fields end at "|" or the end of the text; any
// fault is logged as a warning and leaves it not valid.
void parse_haivision_params(HaivisionParams* record, const char* text);
