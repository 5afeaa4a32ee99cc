// shared/capability_set/capability_compact.h: a compact binary form of audio and
// video capabilities (19 and 10 bytes, multi-byte fields big-endian) with its own
// external codec numbering, for files and for peers that exchange it.
//   video: version 0, external codec, max bit rate (4), first format's interval,
//          width and height (4 each, 0 without a format), H.263-plus flag
//   audio: version 0, external codec, first codec parameter (4), frames per packet (4)
// Threads: any; no state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "shared/capability_set/capability_records.h"

constexpr size_t video_capability_compact_bytes = 19;
constexpr size_t audio_capability_compact_bytes = 10;

// External numbers; 0 for a number without a counterpart.
uint32_t video_codec_to_external(uint32_t type);
uint32_t video_codec_from_external(uint32_t external);
uint32_t audio_codec_to_external(uint32_t type);
uint32_t audio_codec_from_external(uint32_t external);

// Return the bytes written, or 0 when `size` is too small (nothing written).
size_t video_capability_write_compact(const video_capability* cap, uint8_t* out, size_t size);
size_t audio_capability_write_compact(const audio_capability* cap, uint8_t* out, size_t size);

// Return the bytes read, or 0 (record untouched, drop counted) for a short input
// or a version other than 0. The video reader fills the codec, the bit rate and
// the first format's interval, width and height and sets the format count to 1;
// the audio reader fills the codec and its two parameters.
[[nodiscard]] size_t video_capability_read_compact(video_capability* cap, const uint8_t* bytes,
                                                   size_t size);
[[nodiscard]] size_t audio_capability_read_compact(audio_capability* cap, const uint8_t* bytes,
                                                   size_t size);
// The same over exactly one record's bytes read from an open file; 0 when fewer arrive.
[[nodiscard]] size_t video_capability_read_compact_file(video_capability* cap, std::FILE* file);
[[nodiscard]] size_t audio_capability_read_compact_file(audio_capability* cap, std::FILE* file);
