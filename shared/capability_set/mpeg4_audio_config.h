// shared/capability_set/mpeg4_audio_config.h: MPEG-4 audio (ISO/IEC 14496-3)
// profile-and-level codes as the SDP "profile-level-id" of AAC carries them, and
// the reader of an AudioSpecificConfig.
// Threads: any; no state.
#pragma once
#include <cstddef>
#include <cstdint>

// Splits a profile-and-level code (its low 8 bits) into a profile class 0-7 and
// a level within it. False for a code outside 1-39, outputs untouched.
[[nodiscard]] bool mpeg4_audio_split_profile_level(uint32_t code, uint32_t* profile_out,
                                                   uint32_t* level_out);
// The inverse; 0 for a class above 7 or a level (low 8 bits) of 0 or above the
// class's level count.
uint32_t mpeg4_audio_join_profile_level(uint32_t profile_class, uint32_t level);

// Reads the object type (5 bits; the escape value 31 is not followed), the
// sampling frequency and the channel configuration of an AudioSpecificConfig of
// `length` bytes. False, outputs untouched and the drop counted, when the bytes
// end before the channel configuration (2 bytes are needed, 5 with the explicit
// frequency of index 15) or the frequency index is the reserved 13 or 14.
[[nodiscard]] bool mpeg4_audio_read_config(const uint8_t* bytes, size_t length,
                                           uint32_t* object_type_out, uint32_t* frequency_out,
                                           uint32_t* channels_out);
