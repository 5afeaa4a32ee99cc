// shared/capability_set/capability_records.h: the payload records every
// capability carries (audio, video with its picture formats, extended video for
// the content channel), the codec numbers they use, their initialisers and the
// per-codec facts the SDP side needs: names, static payload types, dynamic
// payload-type rules, RTP clock rates, audio bit rates and frame durations.
// Threads: any; the records are plain values copied by their owners, and the
// functions keep no state.
#pragma once
#include <cstddef>
#include <cstdint>

// Video codec numbers (the `codec_type` of a video_capability).
enum video_codec_type : uint32_t {
  video_codec_none = 0,
  video_codec_h263 = 1,
  video_codec_h261 = 2,
  video_codec_motion_jpeg = 3,
  video_codec_mpeg1_system = 4,
  video_codec_mpeg2_system = 5,
  video_codec_mpeg4 = 6,
  video_codec_mpeg4_sh = 7,
  video_codec_h264 = 8,
  video_codec_h263_recording = 9,
  video_codec_h263_asf = 10,
  video_codec_h263_flash = 11,
  video_codec_remote_frame_buffer = 12,
  video_codec_djpeg = 13,
};
constexpr uint32_t video_codec_count = 14;

// Audio codec numbers (the `codec_type` of an audio_capability).
enum audio_codec_type : uint32_t {
  audio_codec_none = 0,
  audio_codec_g711_mu = 1,
  audio_codec_g711_a = 2,
  audio_codec_g728 = 3,
  audio_codec_mpeg1_system = 4,
  audio_codec_mpeg2_system = 5,
  audio_codec_linear = 6,
  audio_codec_g711_mu_asf = 7,
  audio_codec_g722 = 8,
  audio_codec_g729 = 9,
  audio_codec_g729a = 10,
  audio_codec_g729b = 11,
  audio_codec_g729ab = 12,
  audio_codec_g722_1 = 13,
  audio_codec_g723_1 = 14,
  audio_codec_siren14 = 15,
  audio_codec_aac = 16,
  audio_codec_g722_1c = 17,
  audio_codec_adpcm = 18,
};
constexpr uint32_t audio_codec_count = 19;

constexpr size_t video_capability_max_formats = 24;
constexpr size_t video_codec_area_bytes = 56;
constexpr size_t audio_codec_area_bytes = 64;

// Bits of the H.263 option word.
constexpr uint32_t h263_option_plus = 0x1;   // H.263+ (RFC 4629 payload)
constexpr uint32_t h263_option_extra = 0x6;  // the two further options the summary reads
// Bits of an H.263 format's codec word (the picture options of a format).
constexpr uint32_t h263_picture_option_mask = 0x3;

// Pixel aspect most formats use (the CIF family's 12:11).
constexpr uint32_t pixel_aspect_cif_numerator = 12;
constexpr uint32_t pixel_aspect_cif_denominator = 11;

// One picture format a video capability handles, with its fastest picture rate.
struct video_format {
  uint32_t picture_interval;  // pictures at least this many 1/30 s apart
  uint32_t width;             // pixels
  uint32_t height;            // pixels
  uint32_t aspect_numerator;  // pixel aspect: 12:11 default, 1:1 square, 0:0 unspecified
  uint32_t aspect_denominator;
  uint32_t codec_word;         // H.263: picture option bits; H.264: level index 1-15
  uint32_t interval25;         // H.264: picture interval at the 25 pictures/s base
  uint32_t frame_macroblocks;  // H.264: frame size in macroblocks the format needs
};

// An H.264 level with the values that raise its limits (RFC 6184's max-mbps,
// max-fs, max-dpb and max-br). A value below the level's own limit changes nothing.
struct h264_level_params {
  uint32_t level_index;  // 1-15, see video_level.h
  uint32_t max_mbps;     // macroblocks per second
  uint32_t max_fs;       // macroblocks
  uint32_t max_dpb;      // carried, not used in any computation
  uint32_t max_br;       // bit/s
};

struct h263_video_area {
  uint32_t options;             // h263_option_* bits
  uint32_t recording_words[2];  // H.263 recording only; cleared by the initialiser
};

struct h264_video_area {
  uint32_t baseline;  // profile_idc 66 offered
  uint32_t main;      // profile_idc 77 offered
  uint32_t extended;  // profile_idc 88 offered
  uint32_t reserved0;
  uint32_t max_fs;     // macroblocks
  uint32_t max_mbps;   // macroblocks per second
  uint32_t max_smbps;  // static macroblocks per second
  uint32_t reserved1;
  uint8_t level_params_valid;
  h264_level_params level_params;
};

// The codec-dependent part of a video capability; video modes copy it whole.
union video_codec_area {
  h263_video_area h263;
  h264_video_area h264;
  uint8_t bytes[video_codec_area_bytes];
};
static_assert(sizeof(video_codec_area) == video_codec_area_bytes);

struct video_capability {
  uint32_t codec_type;    // video_codec_type
  uint32_t max_bit_rate;  // bit/s
  video_codec_area area;
  uint8_t payload_type;  // 0: chosen by codec
  video_format formats[video_capability_max_formats];
  uint32_t format_count;  // 0-24; readers clamp a larger value
};

// The content (second video) channel.
struct extended_video_capability {
  uint32_t header;  // builders set 1; the summary reads bits 0 and 1
  video_capability video;
};

struct g722_audio_area {
  uint32_t rate_index;  // 1: 56 kbit/s, 2: 48 kbit/s, otherwise 64 kbit/s
};
struct g722_1_audio_area {
  uint32_t rate_index;  // 1: 24 kbit/s, otherwise 32 kbit/s
};
struct g723_1_audio_area {
  uint32_t word;
};
struct siren14_audio_area {
  uint32_t rate_index;  // 0: 48, 1: 32, 2: 24 kbit/s
  uint8_t doubled;      // the rates double to 96, 64, 48 kbit/s
  uint8_t option;
};
struct aac_audio_area {
  uint32_t profile_class;  // MPEG-4 audio profile class 0-7
  uint8_t level;           // level within the class
  uint8_t low_delay_option1;
  uint32_t object_type;  // 2 AAC-LC, 23 AAC-LD
  uint32_t option_words[4];
  uint8_t low_delay_option2;
  uint8_t option_bytes[3];
  uint32_t bit_rate_index;  // 0: 48000, 1: 56000, 2: 64000, 3: 96000 bit/s
  uint8_t generic_format;   // 1: read from an "mpeg4-generic" line
  uint32_t aac_mode;        // 0 AAC-LD, 1 AAC-LC
};
struct g722_1c_audio_area {
  uint8_t rate_48k;
  uint8_t rate_32k;
  uint8_t rate_24k;
  uint8_t options[2];
};
struct adpcm_audio_area {
  uint8_t flag;
};

union audio_codec_area {
  g722_audio_area g722;
  g722_1_audio_area g722_1;
  g723_1_audio_area g723_1;
  siren14_audio_area siren14;
  aac_audio_area aac;
  g722_1c_audio_area g722_1c;
  adpcm_audio_area adpcm;
  uint8_t bytes[audio_codec_area_bytes];
};
static_assert(sizeof(audio_codec_area) == audio_codec_area_bytes);

struct audio_capability {
  uint32_t codec_type;         // audio_codec_type
  uint32_t first_parameter;    // 0 after initialisation
  uint32_t frames_per_packet;  // in the codec's own frame unit (audio_frames_to_ms)
  audio_codec_area area;
  uint8_t payload_type;  // 0: chosen by codec
};

enum aac_mode : uint32_t {
  aac_mode_ld = 0,
  aac_mode_lc = 1,
};

// --- Initialisers: each clears the whole record, then sets the codec's
// defaults, and returns the record it was given.

video_capability* video_capability_init(video_capability* cap, uint32_t type);
video_format* video_format_init(video_format* format, uint32_t type);
audio_capability* audio_capability_init(audio_capability* cap, uint32_t type);
// Sets the AAC defaults of `mode` over the record; another mode sets only the
// fields every mode shares and leaves the profile fields as they were.
audio_capability* aac_capability_init(audio_capability* cap, uint32_t mode);
extended_video_capability* extended_video_capability_init(extended_video_capability* cap,
                                                          uint32_t type);

// --- Names (constant texts; "unknown" for numbers outside the tables)

const char* video_codec_name(uint32_t type);
const char* audio_codec_name(uint32_t type);
// Short names look at the H.263-plus bit and the AAC mode of the record.
const char* video_capability_short_name(const video_capability* cap);
const char* audio_capability_short_name(const audio_capability* cap);

// --- Payload types (RTP/AVP static types, RFC 3551)

uint8_t video_codec_payload_type(const video_capability* cap);
uint8_t audio_codec_payload_type(const audio_capability* cap);
// True when the capability needs a dynamic payload type.
bool video_capability_is_dynamic(const video_capability* cap);
bool audio_capability_is_dynamic(const audio_capability* cap);

// --- Rates and durations

uint32_t video_rtp_clock_rate();
// 0 for codecs without an RTP clock here.
uint32_t audio_rtp_clock_rate(uint32_t type);
// bit/s; 0 for an unknown codec or rate index.
uint32_t audio_capability_bit_rate(const audio_capability* cap);
// Milliseconds of `frames` codec frames (saturated at UINT32_MAX).
uint32_t audio_frames_to_ms(uint32_t type, uint32_t frames);

// The clamp every reader applies to a record's format count.
inline uint32_t video_capability_format_count(const video_capability* cap) {
  return cap->format_count < video_capability_max_formats
             ? cap->format_count
             : static_cast<uint32_t>(video_capability_max_formats);
}
