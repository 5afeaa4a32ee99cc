/*
 * Translates MPEG-4 audio profile-and-level codes through a table of code ranges, and reads the
 * leading fields of an AudioSpecificConfig. Splitting and joining use the same table, so they undo
 * each other for valid codes. The config reader pulls its fields in order from a small bit reader
 * and writes the outputs only once every check has passed; a rejected config is counted and
 * logged.
 */
#include "shared/capability_set/mpeg4_audio_config.h"

#include <iterator>

#include "shared/capability_set/capability_log.h"
#include "shared/misc/log_output.h"

namespace {

// Profile classes in code order: the first code of each and its level count.
struct profile_class_range {
  uint32_t first_code;
  uint32_t level_count;
};
// The ranges must stay contiguous and in order: each first code is the previous one plus its level
// count, ending at 34 + 6 - 1 = 39.
constexpr profile_class_range profile_classes[] = {
    {1, 4}, {5, 4}, {9, 2}, {11, 3}, {14, 8}, {22, 8}, {30, 4}, {34, 6},
};

// samplingFrequencyIndex 0-12 (ISO/IEC 14496-3 Table 1.18).
constexpr uint32_t sampling_frequencies[] = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350,
};
constexpr uint32_t explicit_frequency_index = 15;

// Reads past the end return zeros and set `overrun`; the config is checked once
// after its last field, so the fields stay in the standard's order.
struct bit_reader {
  const uint8_t* bytes;
  size_t length;
  size_t position = 0;  // in bits
  bool overrun = false;

  uint32_t read(unsigned count) {
    uint32_t value = 0;
    for (unsigned i = 0; i < count; ++i, ++position) {
      const size_t byte = position / 8;
      if (byte >= length) {
        overrun = true;
        // The missing bit enters as 0, so the value keeps its full width.
        value <<= 1;
        continue;
      }
      value = (value << 1) | ((bytes[byte] >> (7 - position % 8)) & 1u);
    }
    return value;
  }
};

}  // namespace

bool mpeg4_audio_split_profile_level(uint32_t code, uint32_t* profile_out, uint32_t* level_out) {
  const uint32_t low = code & 0xFF;
  for (uint32_t profile = 0; profile < std::size(profile_classes); ++profile) {
    const profile_class_range& range = profile_classes[profile];
    // Code 15 falls in the range 14 to 21, which is class 4, level 2.
    if (low >= range.first_code && low < range.first_code + range.level_count) {
      *profile_out = profile;
      *level_out = low - range.first_code + 1;
      return true;
    }
  }
  return false;
}

uint32_t mpeg4_audio_join_profile_level(uint32_t profile_class, uint32_t level) {
  const uint32_t low = level & 0xFF;
  if (profile_class >= std::size(profile_classes)) return 0;
  const profile_class_range& range = profile_classes[profile_class];
  // Level 0 has to be refused here, or the sum below would give the last code of the class before.
  if (low == 0 || low > range.level_count) return 0;
  return range.first_code + low - 1;
}

bool mpeg4_audio_read_config(const uint8_t* bytes, size_t length, uint32_t* object_type_out,
                             uint32_t* frequency_out, uint32_t* channels_out) {
  // A null pointer gets length 0, so the first read sets the overrun flag without touching the
  // bytes.
  bit_reader reader{bytes, bytes != nullptr ? length : 0};
  const uint32_t object_type = reader.read(5);
  const uint32_t frequency_index = reader.read(4);
  uint32_t frequency = 0;
  if (frequency_index == explicit_frequency_index) {
    frequency = reader.read(24);
  } else if (frequency_index < std::size(sampling_frequencies)) {
    frequency = sampling_frequencies[frequency_index];
  } else if (!reader.overrun) {
    // Reached only when all index bits were present. The single byte 0x17 yields index 14 from a
    // padded zero and is reported as too short below instead.
    capability_reject_counters().audio_config_bad_frequency++;
    log_output_print_typed(capability_log_category(), log_level_warning,
                           "AudioSpecificConfig: reserved frequency index %u", frequency_index);
    return false;
  }
  // Bytes 0x12 0x10 read as object type 2, index 4 (44100 Hz) and channel configuration 2.
  const uint32_t channels = reader.read(4);
  if (reader.overrun) {
    capability_reject_counters().audio_config_short++;
    log_output_print_typed(capability_log_category(), log_level_warning,
                           "AudioSpecificConfig too short (%Lu bytes)",
                           static_cast<uint64_t>(reader.length));
    return false;
  }
  *object_type_out = object_type;
  *frequency_out = frequency;
  *channels_out = channels;
  return true;
}
