/*
 * Sets up capability records with per-codec defaults and answers questions about them: names, RTP
 * payload type and clock rate, bit rate and frame duration. The tables are indexed by codec number
 * and the number is bounds-checked before a lookup, so an unknown codec gets a fallback value
 * instead of a read past the end. Where variants share one codec number, the answer also depends
 * on the codec's own area, such as the H.263 plus bit or the AAC mode.
 */
#include "shared/capability_set/capability_records.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

struct codec_names {
  const char* long_name;
  const char* short_name;  // null: "unknown"
};

constexpr codec_names video_names[video_codec_count] = {
    {"Null", "none"},
    {"H.263", "H.263"},  // "H.263+" with the plus bit, see video_capability_short_name
    {"H.261", "H.261"},
    {"Motion JPEG", nullptr},
    {"MPEG1 system stream raw", nullptr},
    {"MPEG2 system stream raw", nullptr},
    {"MPEG4", nullptr},
    {"MPEG4 (SH)", nullptr},
    {"H.264", "H.264"},
    {"H.263 recording", nullptr},
    {"H.263 ASF", nullptr},
    {"H.263 (flash)", nullptr},
    {"Remote frame buffer", "VNC"},
    {"DJPEG", nullptr},
};

// Rows stand in codec-number order. Each one needs a short name, because
// audio_capability_short_name returns it without the null test the video side has.
constexpr codec_names audio_names[audio_codec_count] = {
    {"Null", "none"},
    {"G.711mu", "G.711mu"},
    {"G.711a", "G.711A"},
    {"G.728", "G.728"},
    {"MPEG1 system stream raw", "MPEG1 system stream raw"},
    {"MPEG2 system stream raw", "MPEG2 system stream raw"},
    {"Linear", "Linear"},
    {"G.711mu ASF", "G.711mu ASF"},
    {"G.722", "G.722"},
    {"G.729", "G.729"},
    {"G.729A", "G.729A"},
    {"G.729B", "G.729B"},
    {"G.729AB", "G.729AB"},
    {"G.722.1", "G.722.1"},
    {"G.723.1", "G.723.1"},
    {"Polycom(R) Siren14(TM)", "Siren14"},
    {"AAC", "AAC-LD"},  // "AAC-LC" in mode 1, see audio_capability_short_name
    {"G.722.1 Annex C", "G.722.1C"},
    {"ADPCM", "ADPCM"},
};

constexpr const char* unknown_name = "unknown";

// Per audio codec: static payload type, RTP clock rate, dynamic-type need,
// and the frame duration as numerator / denominator milliseconds per frame
// (0/1 for the system streams, 1/1 for codecs counted in milliseconds).
struct audio_codec_facts {
  uint8_t payload_type;
  uint32_t clock_rate;
  bool dynamic;
  uint32_t frame_ms_numerator;
  uint32_t frame_ms_denominator;
};

// The row order is the codec numbering. A row left out at the end would be zero-filled, and its
// denominator of 0 would make audio_frames_to_ms divide by zero.
constexpr audio_codec_facts audio_facts[audio_codec_count] = {
    {0, 0, false, 1, 1},       // none
    {0, 8000, false, 1, 1},    // G.711mu
    {8, 8000, false, 1, 1},    // G.711a
    {15, 8000, false, 5, 2},   // G.728: 2.5 ms frames
    {0, 0, false, 0, 1},       // MPEG1 system stream
    {0, 0, false, 0, 1},       // MPEG2 system stream
    {0, 8000, false, 1, 1},    // Linear
    {0, 8000, false, 1, 1},    // G.711mu ASF
    {9, 8000, false, 1, 1},    // G.722 (RFC 3551 keeps 8000 for it)
    {18, 8000, false, 10, 1},  // G.729
    {18, 8000, false, 10, 1},  // G.729A
    {18, 0, false, 10, 1},     // G.729B
    {18, 0, false, 10, 1},     // G.729AB
    {0, 16000, true, 20, 1},   // G.722.1
    {4, 8000, false, 30, 1},   // G.723.1
    {0, 8000, true, 20, 1},    // Siren14
    {0, 32000, true, 20, 1},   // AAC
    {0, 32000, true, 20, 1},   // G.722.1 Annex C
    {0, 11025, false, 45, 1},  // ADPCM
};

}  // namespace

video_capability* video_capability_init(video_capability* cap, uint32_t type) {
  *cap = video_capability{};
  cap->codec_type = type;
  if (type == video_codec_h264) cap->area.h264.baseline = 1;
  return cap;
}

video_format* video_format_init(video_format* format, uint32_t /*type*/) {
  *format = video_format{};
  format->aspect_numerator = pixel_aspect_cif_numerator;
  format->aspect_denominator = pixel_aspect_cif_denominator;
  return format;
}

audio_capability* audio_capability_init(audio_capability* cap, uint32_t type) {
  *cap = audio_capability{};
  cap->codec_type = type;
  if (type == audio_codec_g722_1c) {
    cap->frames_per_packet = 1;
    cap->area.g722_1c.rate_48k = 1;
    cap->area.g722_1c.rate_32k = 1;
    cap->area.g722_1c.rate_24k = 1;
  } else if (type == audio_codec_aac) {
    // This call does not clear the whole record, so it relies on the reset above.
    aac_capability_init(cap, aac_mode_lc);
  }
  return cap;
}

// Works in place and leaves alone the fields it does not name. With a mode other than LD and LC,
// the profile, level, object type and low-delay options also keep their old values, while the mode
// is stored as given.
audio_capability* aac_capability_init(audio_capability* cap, uint32_t mode) {
  aac_audio_area& aac = cap->area.aac;
  cap->codec_type = audio_codec_aac;
  cap->first_parameter = 0;
  cap->frames_per_packet = 1;
  if (mode == aac_mode_ld) {
    aac.profile_class = 5;
    aac.level = 3;
    aac.object_type = 23;
    aac.low_delay_option1 = 1;
    aac.low_delay_option2 = 1;
    cap->frames_per_packet = 2;
  } else if (mode == aac_mode_lc) {
    aac.profile_class = 0;
    aac.level = 2;
    aac.object_type = 2;
    aac.low_delay_option1 = 0;
    aac.low_delay_option2 = 0;
  }
  aac.aac_mode = mode;
  // Index 3 is 96000 bit/s in audio_capability_bit_rate.
  aac.bit_rate_index = 3;
  aac.generic_format = 0;
  std::memset(aac.option_words, 0, sizeof aac.option_words);
  std::memset(aac.option_bytes, 0, sizeof aac.option_bytes);
  // A payload type of 0 does not make AAC static: audio_capability_is_dynamic still finds the
  // dynamic flag in the codec's table row.
  cap->payload_type = 0;
  return cap;
}

extended_video_capability* extended_video_capability_init(extended_video_capability* cap,
                                                          uint32_t type) {
  cap->header = 0;
  video_capability_init(&cap->video, type);
  return cap;
}

const char* video_codec_name(uint32_t type) {
  return type < video_codec_count ? video_names[type].long_name : unknown_name;
}

const char* audio_codec_name(uint32_t type) {
  return type < audio_codec_count ? audio_names[type].long_name : unknown_name;
}

const char* video_capability_short_name(const video_capability* cap) {
  // The plus variant shares its codec number with plain H.263, so it is picked out before the
  // table is consulted.
  if (cap->codec_type == video_codec_h263 && (cap->area.h263.options & h263_option_plus) != 0)
    return "H.263+";
  if (cap->codec_type >= video_codec_count) return unknown_name;
  const char* name = video_names[cap->codec_type].short_name;
  return name != nullptr ? name : unknown_name;
}

const char* audio_capability_short_name(const audio_capability* cap) {
  // Only the LC mode is singled out; another mode falls through to the table and reads "AAC-LD".
  if (cap->codec_type == audio_codec_aac && cap->area.aac.aac_mode == aac_mode_lc) return "AAC-LC";
  if (cap->codec_type >= audio_codec_count) return unknown_name;
  return audio_names[cap->codec_type].short_name;
}

uint8_t video_codec_payload_type(const video_capability* cap) {
  switch (cap->codec_type) {
    case video_codec_h263:
    case video_codec_mpeg4_sh:
    case video_codec_h263_recording:
      return 34;
    case video_codec_h261:
      return 31;
    default:
      return 0;
  }
}

// A result of 0 is ambiguous: it is the static number of G.711mu and also the answer for G.722.1,
// which needs a dynamic type, and for unknown codecs. audio_capability_is_dynamic separates the
// first two.
uint8_t audio_codec_payload_type(const audio_capability* cap) {
  return cap->codec_type < audio_codec_count ? audio_facts[cap->codec_type].payload_type : 0;
}

bool video_capability_is_dynamic(const video_capability* cap) {
  // A non-zero payload type in the record makes the capability dynamic, even for a codec with a
  // static number.
  return cap->payload_type != 0 || cap->codec_type == video_codec_h264 ||
         (cap->codec_type == video_codec_h263 && (cap->area.h263.options & h263_option_plus) != 0);
}

bool audio_capability_is_dynamic(const audio_capability* cap) {
  return cap->payload_type != 0 ||
         (cap->codec_type < audio_codec_count && audio_facts[cap->codec_type].dynamic);
}

uint32_t video_rtp_clock_rate() {
  return 90000;
}

uint32_t audio_rtp_clock_rate(uint32_t type) {
  return type < audio_codec_count ? audio_facts[type].clock_rate : 0;
}

uint32_t audio_capability_bit_rate(const audio_capability* cap) {
  const audio_codec_area& area = cap->area;
  switch (cap->codec_type) {
    case audio_codec_none:
      return 0;
    case audio_codec_g728:
      return 16000;
    case audio_codec_g722:
      return area.g722.rate_index == 1 ? 56000 : area.g722.rate_index == 2 ? 48000 : 64000;
    case audio_codec_g729:
    case audio_codec_g729a:
    case audio_codec_g729b:
    case audio_codec_g729ab:
      return 8000;
    case audio_codec_g722_1:
      return area.g722_1.rate_index == 1 ? 24000 : 32000;
    case audio_codec_g723_1:
      return 6300;
    case audio_codec_siren14: {
      constexpr uint32_t rates[] = {48000, 32000, 24000};
      // An index past the table gives 0. Index 1 with the doubled flag gives 32000 * 2 = 64000.
      if (area.siren14.rate_index >= std::size(rates)) return 0;
      return rates[area.siren14.rate_index] * (area.siren14.doubled != 0 ? 2 : 1);
    }
    case audio_codec_aac: {
      constexpr uint32_t rates[] = {48000, 56000, 64000, 96000};
      return area.aac.bit_rate_index < std::size(rates) ? rates[area.aac.bit_rate_index] : 0;
    }
    case audio_codec_g722_1c:
      // Several rates may be enabled at once and the highest wins, so a fresh record from
      // audio_capability_init reports 48000. With no flag set the result is still 24000.
      return area.g722_1c.rate_48k != 0 ? 48000 : area.g722_1c.rate_32k != 0 ? 32000 : 24000;
    case audio_codec_adpcm:
      return 44100;
    default:
      // Known codecs without a case of their own, such as G.711 and Linear, count as 64000;
      // unknown numbers give 0.
      return cap->codec_type < audio_codec_count ? 64000 : 0;
  }
}

uint32_t audio_frames_to_ms(uint32_t type, uint32_t frames) {
  if (type >= audio_codec_count) return frames;
  const audio_codec_facts& facts = audio_facts[type];
  // The product is formed in 64 bits, as frames * 45 can pass 32 bits. Multiplying before dividing
  // keeps the half milliseconds of G.728: 4 frames give 4 * 5 / 2 = 10, and 3 frames give 7,
  // rounded down. A result above the 32-bit range is then capped instead of wrapping.
  const uint64_t ms = uint64_t{frames} * facts.frame_ms_numerator / facts.frame_ms_denominator;
  return static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX));
}
