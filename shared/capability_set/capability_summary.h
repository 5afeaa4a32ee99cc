// shared/capability_set/capability_summary.h: one fixed record condensing the
// combinations a capability set allows: per video codec family the largest
// picture, the highest bit rate, option flags and the audio codecs that may go
// with it; the same for the content channel; and whether plain and encrypted
// combinations exist. Filled one combination at a time by capability_summary_add.
// Threads: a summary belongs to one thread at a time; no other state.
#pragma once
#include <cstdint>

#include "shared/capability_set/capability_records.h"
#include "shared/capability_set/capability_set.h"

// Summary flags.
constexpr uint32_t capability_summary_present = 0x01;
constexpr uint32_t capability_summary_flagged = 0x02;    // capability flag set
constexpr uint32_t capability_summary_unflagged = 0x04;  // capability flag clear
constexpr uint32_t capability_summary_h263_options = 0x08;
constexpr uint32_t capability_summary_h263_plus = 0x10;
constexpr uint32_t capability_summary_content_header_bit1 = 0x20;
constexpr uint32_t capability_summary_content_header_bit0 = 0x40;

// Audio codec bits; 0 for a codec without one.
uint32_t capability_summary_audio_bit(const audio_capability* audio);

struct capability_media_summary {
  uint32_t max_bit_rate;
  uint32_t width;  // of the largest-area picture
  uint32_t height;
  uint32_t flags;
  uint32_t audio_codecs;            // audio codec bits
  uint32_t audio_codecs_flagged;    // of audio capabilities with the flag set
  uint32_t audio_codecs_unflagged;  // of those with it clear
  uint32_t max_smbps;               // H.264 only
};

struct capability_content_summary {
  uint32_t max_bit_rate;
  uint32_t width;
  uint32_t height;
  uint32_t flags;
};

struct capability_summary {
  capability_media_summary h261;
  capability_media_summary h263;
  capability_media_summary h264;
  capability_media_summary audio_only;  // audio without video
  capability_content_summary h263_content;
  capability_content_summary h264_content;
  uint32_t encrypted_seen;
  uint32_t plain_seen;
};

void capability_summary_clear(capability_summary* summary);

// Clears the summary and adds every combination the set's descriptors allow
// (capability_set_for_each_combination); a null set leaves it all zero.
void capability_summary_build(capability_summary* summary, capability_set_ptr set);

// Adds one combination. A kind is present when its record is given and its codec
// type is not 0 (absent kinds come as null or as records initialised for codec
// 0); the flags are the capabilities' flags, the numbers their capability numbers.
void capability_summary_add(capability_summary* summary, const audio_capability* audio,
                            uint32_t audio_flag, uint32_t audio_number,
                            const video_capability* video, uint32_t video_flag,
                            uint32_t video_number, const extended_video_capability* content,
                            uint32_t content_flag, uint32_t content_number, bool encrypted);
