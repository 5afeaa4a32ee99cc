/*
 * Converts audio and video capability records to and from fixed-size byte records, sending codec
 * numbers through two lookup tables on the way. The writers check only the size of the output
 * buffer, while the readers put their input through one shared check that counts and logs a
 * rejection. The file variants fill a local buffer and hand it to the memory readers, so a short
 * file and a short buffer end the same way.
 */
#include "shared/capability_set/capability_compact.h"

#include <iterator>

#include "shared/capability_set/capability_log.h"
#include "shared/misc/log_output.h"

namespace {

// Internal video number -> external number.
constexpr uint8_t video_external[video_codec_count] = {0,  1, 4,  5,  6,  7,  8,
                                                       11, 9, 12, 10, 15, 13, 14};

// The audio numbering differs only by four swapped pairs, so one table serves
// both directions.
constexpr uint8_t audio_external[audio_codec_count] = {0,  1,  2,  3,  4,  5,  6,  7,  8, 9,
                                                       10, 13, 14, 11, 12, 17, 18, 15, 16};

// Swapping twice gives the number back: 11 becomes 13 and 13 becomes 11. A change to the table
// must keep such pairs, or the two directions stop matching.
uint32_t audio_codec_swap(uint32_t number) {
  return number < std::size(audio_external) ? audio_external[number] : 0;
}

void put_u32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

uint32_t get_u32(const uint8_t* in) {
  // Each byte is widened before the shift, since 128 or more shifted by 24 would not fit a signed
  // int. Bytes 0, 0, 187, 128 give 48000.
  return uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | in[3];
}

bool compact_record_usable(const uint8_t* bytes, size_t size, size_t needed) {
  // The size is tested before the version byte is read, so an empty input is rejected without
  // touching its bytes.
  if (bytes != nullptr && size >= needed && bytes[0] == 0) return true;
  capability_reject_counters().compact_record_bad++;
  log_output_print_typed(capability_log_category(), log_level_warning,
                         "Compact capability record rejected (%Lu bytes)",
                         static_cast<uint64_t>(bytes != nullptr ? size : 0));
  return false;
}

}  // namespace

uint32_t video_codec_to_external(uint32_t type) {
  return type < std::size(video_external) ? video_external[type] : 0;
}

uint32_t video_codec_from_external(uint32_t external) {
  if (external == 0) return 0;
  // Searches the table by value and returns the index: external 11 is found at 7. Values 2 and 3
  // are absent, so they end as 0.
  for (uint32_t type = 0; type < std::size(video_external); ++type)
    if (video_external[type] == external) return type;
  return 0;
}

uint32_t audio_codec_to_external(uint32_t type) {
  return audio_codec_swap(type);
}
uint32_t audio_codec_from_external(uint32_t external) {
  return audio_codec_swap(external);
}

size_t video_capability_write_compact(const video_capability* cap, uint8_t* out, size_t size) {
  if (size < video_capability_compact_bytes) return 0;
  const bool has_format = cap->format_count > 0;
  const video_format& first = cap->formats[0];
  out[0] = 0;
  out[1] = static_cast<uint8_t>(video_codec_to_external(cap->codec_type));
  put_u32(out + 2, cap->max_bit_rate);
  put_u32(out + 6, has_format ? first.picture_interval : 0);
  put_u32(out + 10, has_format ? first.width : 0);
  put_u32(out + 14, has_format ? first.height : 0);
  // The plus bit counts only for H.263; for another codec the byte is 0 whatever the area holds.
  out[18] = cap->codec_type == video_codec_h263 && (cap->area.h263.options & h263_option_plus) != 0;
  return video_capability_compact_bytes;
}

size_t audio_capability_write_compact(const audio_capability* cap, uint8_t* out, size_t size) {
  if (size < audio_capability_compact_bytes) return 0;
  out[0] = 0;
  out[1] = static_cast<uint8_t>(audio_codec_to_external(cap->codec_type));
  put_u32(out + 2, cap->first_parameter);
  put_u32(out + 6, cap->frames_per_packet);
  return audio_capability_compact_bytes;
}

size_t video_capability_read_compact(video_capability* cap, const uint8_t* bytes, size_t size) {
  if (!compact_record_usable(bytes, size, video_capability_compact_bytes)) return 0;
  cap->codec_type = video_codec_from_external(bytes[1]);
  cap->max_bit_rate = get_u32(bytes + 2);
  // A record written without a format comes back with one format of zeros, not with a count of 0.
  cap->format_count = 1;
  cap->formats[0].picture_interval = get_u32(bytes + 6);
  cap->formats[0].width = get_u32(bytes + 10);
  cap->formats[0].height = get_u32(bytes + 14);
  // Only the plus bit changes; the other option bits keep what the caller's record held.
  if (cap->codec_type == video_codec_h263) {
    if (bytes[18] != 0)
      cap->area.h263.options |= h263_option_plus;
    else
      cap->area.h263.options &= ~h263_option_plus;
  }
  return video_capability_compact_bytes;
}

size_t audio_capability_read_compact(audio_capability* cap, const uint8_t* bytes, size_t size) {
  if (!compact_record_usable(bytes, size, audio_capability_compact_bytes)) return 0;
  cap->codec_type = audio_codec_from_external(bytes[1]);
  cap->first_parameter = get_u32(bytes + 2);
  cap->frames_per_packet = get_u32(bytes + 6);
  // The compact form carries no rate index, so it is set to 0, which audio_capability_bit_rate
  // reports as 32000.
  if (cap->codec_type == audio_codec_g722_1) cap->area.g722_1.rate_index = 0;
  return audio_capability_compact_bytes;
}

size_t video_capability_read_compact_file(video_capability* cap, std::FILE* file) {
  uint8_t bytes[video_capability_compact_bytes];
  // A null file counts as zero bytes read, and the reader then rejects it by size before looking
  // at the unfilled buffer.
  const size_t got = file != nullptr ? std::fread(bytes, 1, sizeof bytes, file) : 0;
  return video_capability_read_compact(cap, bytes, got);
}

size_t audio_capability_read_compact_file(audio_capability* cap, std::FILE* file) {
  uint8_t bytes[audio_capability_compact_bytes];
  const size_t got = file != nullptr ? std::fread(bytes, 1, sizeof bytes, file) : 0;
  return audio_capability_read_compact(cap, bytes, got);
}
