// shared/sip_stack/sdp_payload_types.cpp: RTP payload numbers of capabilities,
// their clash-free assignment, and capability comparisons (see sdp_builder.h).
#include <algorithm>
#include <cstdarg>
#include <vector>

#include "shared/misc/log_output.h"
#include "shared/sip_stack/sdp_builder.h"
#include "shared/sip_stack/sdp_builder_internal.h"
#include "shared/sip_stack/sip_log.h"

namespace {

// RTP's dynamic payload range, 32 numbers with both ends included.
constexpr uint32_t kFirstDynamic = 96;
constexpr uint32_t kLastDynamic = 127;

// A null table has no flags, so callers without one get the ordinary numbers.
bool has_flag(const sdp_media_lines* table, uint32_t flag) { return table && (table->flags & flag); }

// Payload numbers are left out on purpose of the comparison: the same codec under 99 here and 104
// there is still equal. G.722.1 and Siren14 must also agree on the rate.
bool audio_equal(const audio_capability& a, const audio_capability& b) {
  if (a.codec_type != b.codec_type) return false;
  if (a.codec_type == audio_codec_g722_1) return a.area.g722_1.rate_index == b.area.g722_1.rate_index;
  if (a.codec_type == audio_codec_siren14) return a.area.siren14.rate_index == b.area.siren14.rate_index;
  return true;
}

// Numbers that no further assignment may use. A duplicate entry does no harm to the search, but it
// does count towards the limit in assign.
struct used_numbers {
  std::vector<uint32_t> numbers;
  bool contains(uint32_t number) const {
    return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
  }
};

// The first free number from `preferred` upward, 127 wrapping to 96; a taken
// number below 96 continues in 96-127, where it is never met again. False when
// every candidate is taken.
bool free_number(const used_numbers& used, uint32_t preferred, uint32_t* number_out) {
  // A free preferred number is taken as it is, even below 96.
  if (!used.contains(preferred)) {
    *number_out = preferred;
    return true;
  }
  // With 98 taken the search runs 99 to 127, then 96 and 97. With 34 taken it starts from 127, so
  // the first step wraps to 96 and the whole range is tried.
  const bool dynamic = preferred >= kFirstDynamic && preferred <= kLastDynamic;
  uint32_t candidate = dynamic ? preferred : kLastDynamic;
  for (uint32_t tried = 0; tried < kLastDynamic - kFirstDynamic + 1; ++tried) {
    candidate = candidate >= kLastDynamic ? kFirstDynamic : candidate + 1;
    // Back at the start after 31 other candidates, so nothing is free.
    if (dynamic && candidate == preferred) return false;
    if (!used.contains(candidate)) {
      *number_out = candidate;
      return true;
    }
  }
  return false;
}

// Both failures make the caller give up the whole assignment; they differ only in the warning
// logged.
enum class assign_result { ok, out_of_range, too_many };

// Picks a number, writes it to the field and records it for later calls. When the list is full the
// field has already been written, so the caller must discard its working copy on any result but
// ok. Reserved and static numbers count towards the limit too.
assign_result assign(used_numbers& used, uint32_t preferred, uint8_t* field) {
  uint32_t number = 0;
  if (!free_number(used, preferred, &number)) return assign_result::out_of_range;
  *field = static_cast<uint8_t>(number);
  if (used.numbers.size() >= sdp_assign_max_used) return assign_result::too_many;
  used.numbers.push_back(number);
  return assign_result::ok;
}

}  // namespace

// A variadic function cannot pass its "..." on directly, so each logger opens a va_list and hands
// that to the vprintf form. The macro is undefined again after its four uses.
#define SDP_LOG_AT(name, level)                                    \
  void name(const char* format, ...) {                             \
    va_list arguments;                                             \
    va_start(arguments, format);                                   \
    log_output_vprintf(sip_log_category(), level, format, arguments); \
    va_end(arguments);                                             \
  }
SDP_LOG_AT(sdp_log_warning, log_level_warning)
SDP_LOG_AT(sdp_log_info, log_level_info)
SDP_LOG_AT(sdp_log_trace, log_level_trace)
SDP_LOG_AT(sdp_log_debug, log_level_debug)
#undef SDP_LOG_AT

sdp_caps sdp_caps_of(capability_set_ptr set) {
  // Each list is sized from the set's count, filled, then resized to the number the getter
  // returned, so no unfilled entries remain at the end.
  sdp_caps caps;
  caps.audio.resize(capability_set_audio_count(set));
  caps.video.resize(capability_set_video_count(set));
  caps.extended.resize(capability_set_extended_video_count(set));
  caps.audio.resize(capability_set_get_audio_caps(set, caps.audio.data(), nullptr,
                                                  static_cast<uint32_t>(caps.audio.size())));
  caps.video.resize(capability_set_get_video_caps(set, caps.video.data(), nullptr,
                                                  static_cast<uint32_t>(caps.video.size())));
  caps.extended.resize(capability_set_get_extended_video_caps(
      set, caps.extended.data(), nullptr, static_cast<uint32_t>(caps.extended.size())));
  return caps;
}

// Answers with the number already stored, else the codec's static number, else a preferred dynamic
// one. The preferred numbers are only a starting point: sdp_assign_payload_types_for moves them
// when they clash.
uint8_t sdp_audio_payload_type(const audio_capability* cap, const sdp_media_lines* table) {
  if (cap->payload_type != 0) return cap->payload_type;
  if (!audio_capability_is_dynamic(cap)) return audio_codec_payload_type(cap);
  switch (cap->codec_type) {
    case audio_codec_g722_1:
      return 99;
    case audio_codec_siren14:
      return 100;
    case audio_codec_aac:
      // A fixed H.264 answer uses its own pair of numbers, 96 here and 112 for H.264 in
      // sdp_video_payload_type.
      return has_flag(table, fixed_h264_answer) ? 96 : 101;
    default:
      return 102;
  }
}

// Same order as for audio. Preferred numbers may overlap between the two: a video codec reaching
// the default 100 beside a Siren14 at 100 is moved to 101 if that is free.
uint8_t sdp_video_payload_type(const video_capability* cap, const sdp_media_lines* table) {
  if (cap->payload_type != 0) return cap->payload_type;
  if (!video_capability_is_dynamic(cap)) return video_codec_payload_type(cap);
  switch (cap->codec_type) {
    case video_codec_h263:
      return 34;
    case video_codec_h264:
      return has_flag(table, fixed_h264_answer) ? 112 : 98;
    default:
      return 100;
  }
}

// There is no static case: content codecs are numbered from the top of the dynamic range, away
// from the main ones. If 127 is taken, the search wraps to 96.
uint8_t sdp_extended_video_payload_type(const extended_video_capability* cap) {
  if (cap->video.payload_type != 0) return cap->video.payload_type;
  switch (cap->video.codec_type) {
    case video_codec_h263:
      return 126;
    case video_codec_h264:
      return 127;
    default:
      return 100;
  }
}

capability_set_ptr sdp_assign_payload_types(capability_set_ptr set, const uint32_t* reserved,
                                            uint32_t reserved_count) {
  // Without a table the ordinary preferences hold: 101 for AAC and 98 for H.264.
  return sdp_assign_payload_types_for(set, reserved, reserved_count, nullptr);
}

// Works on copies and builds a new set from them, so the result is all or nothing: on any failure
// the caller gets the original set back, without new numbers.
capability_set_ptr sdp_assign_payload_types_for(capability_set_ptr set, const uint32_t* reserved,
                                                uint32_t reserved_count, const sdp_media_lines* table) {
  if (reserved_count > sdp_assign_max_used) {
    sdp_log_warning("Too many reserved payloads - unable to ensure no clashes");
    return set;
  }
  audio_capability audio[sdp_assign_max_caps];
  video_capability video[sdp_assign_max_caps];
  extended_video_capability extended[sdp_assign_max_caps];
  const uint32_t audio_count = capability_set_get_audio_caps(set, audio, nullptr, sdp_assign_max_caps);
  const uint32_t video_count = capability_set_get_video_caps(set, video, nullptr, sdp_assign_max_caps);
  const uint32_t extended_count =
      capability_set_get_extended_video_caps(set, extended, nullptr, sdp_assign_max_caps);

  used_numbers used;
  // Reserved numbers go in first, so not even a preferred number can land on one. A null pointer
  // with a count of 0 is fine here.
  used.numbers.assign(reserved, reserved + reserved_count);
  // Static numbers stay where they are, so a dynamic number must avoid them
  // (H.263-plus prefers 34, which plain H.263 holds).
  for (uint32_t i = 0; i < audio_count; ++i)
    if (!audio_capability_is_dynamic(&audio[i])) used.numbers.push_back(audio_codec_payload_type(&audio[i]));
  // Zero means no number for video and is skipped. Audio has no such test, because 0 is a real
  // static number there (PCMU).
  for (uint32_t i = 0; i < video_count; ++i)
    if (!video_capability_is_dynamic(&video[i]) && video_codec_payload_type(&video[i]) != 0)
      used.numbers.push_back(video_codec_payload_type(&video[i]));

  // Logs the reason and returns the untouched original set, dropping whatever the copies hold by
  // then.
  auto report = [&set](assign_result result) {
    if (result == assign_result::out_of_range)
      sdp_log_warning("Out of dynamic payload range, reduce available codecs");
    else if (result == assign_result::too_many)
      sdp_log_warning("Too many payloads");
    return set;
  };
  // Audio, main video and content are numbered in that order, so earlier ones are more likely to
  // keep their preferred number. With audio at 99, 100 and 101, two H.264 capabilities that both
  // prefer 98 get 98 and 102.
  for (uint32_t i = 0; i < audio_count; ++i) {
    if (!audio_capability_is_dynamic(&audio[i])) continue;
    const assign_result result =
        assign(used, sdp_audio_payload_type(&audio[i], table), &audio[i].payload_type);
    if (result != assign_result::ok) return report(result);
  }
  for (uint32_t i = 0; i < video_count; ++i) {
    if (!video_capability_is_dynamic(&video[i])) continue;
    const assign_result result =
        assign(used, sdp_video_payload_type(&video[i], table), &video[i].payload_type);
    if (result != assign_result::ok) return report(result);
  }
  // Every content capability is assigned a number, with no test for a static codec, in line with
  // sdp_extended_video_payload_type.
  for (uint32_t i = 0; i < extended_count; ++i) {
    const assign_result result = assign(used, sdp_extended_video_payload_type(&extended[i]),
                                        &extended[i].video.payload_type);
    if (result != assign_result::ok) return report(result);
  }
  capability_set_ptr assigned = capability_set_create(audio_count, audio, nullptr, video_count, video,
                                                      nullptr, extended_count, extended, nullptr,
                                                      true, true);
  // If the new set cannot be created, the original serves instead.
  return assigned ? assigned : set;
}

// A null set means no restriction, so everything is in it; an empty set contains nothing. The set
// is copied on each call.
bool sdp_audio_cap_in_set(const audio_capability* cap, capability_set_ptr set) {
  if (!set) return true;
  const sdp_caps caps = sdp_caps_of(set);
  return std::any_of(caps.audio.begin(), caps.audio.end(),
                     [cap](const audio_capability& other) { return audio_equal(*cap, other); });
}

// Only the codec type counts: formats, bit rate, profile and payload number may all differ.
bool sdp_video_cap_in_set(const video_capability* cap, capability_set_ptr set) {
  if (!set) return true;
  const sdp_caps caps = sdp_caps_of(set);
  return std::any_of(caps.video.begin(), caps.video.end(), [cap](const video_capability& other) {
    return other.codec_type == cap->codec_type;
  });
}

// The content counterpart, searching only the extended list, so a codec the set has for main video
// alone does not match.
bool sdp_extended_video_cap_in_set(const extended_video_capability* cap, capability_set_ptr set) {
  if (!set) return true;
  const sdp_caps caps = sdp_caps_of(set);
  return std::any_of(caps.extended.begin(), caps.extended.end(),
                     [cap](const extended_video_capability& other) {
                       return other.video.codec_type == cap->video.codec_type;
                     });
}

// True once one offered codec is found in the remote set. With a null remote set the answer is
// true as soon as anything is offered; with nothing offered it is false.
bool sdp_audio_in_common(capability_set_ptr offered, capability_set_ptr remote) {
  const sdp_caps caps = sdp_caps_of(offered);
  return std::any_of(caps.audio.begin(), caps.audio.end(),
                     [&remote](const audio_capability& cap) { return sdp_audio_cap_in_set(&cap, remote); });
}

// Matches by codec type through sdp_video_cap_in_set, so two H.264 entries with different profiles
// are in common.
bool sdp_video_in_common(capability_set_ptr offered, capability_set_ptr remote) {
  const sdp_caps caps = sdp_caps_of(offered);
  return std::any_of(caps.video.begin(), caps.video.end(),
                     [&remote](const video_capability& cap) { return sdp_video_cap_in_set(&cap, remote); });
}

// The same test for the content channel, with the same answers for a null remote set and an empty
// offer.
bool sdp_extended_video_in_common(capability_set_ptr offered, capability_set_ptr remote) {
  const sdp_caps caps = sdp_caps_of(offered);
  return std::any_of(caps.extended.begin(), caps.extended.end(),
                     [&remote](const extended_video_capability& cap) {
                       return sdp_extended_video_cap_in_set(&cap, remote);
                     });
}
