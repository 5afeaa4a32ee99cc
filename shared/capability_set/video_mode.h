// shared/capability_set/video_mode.h: video, content and audio modes (one chosen
// way of coding: a level, a picture-option set or one picture) and their
// conversion to and from capabilities, and the largest format a video
// capability offers.
// Threads: any; no state (video_mode_from_capability may log).
#pragma once
#include <cstdint>

#include "shared/capability_set/capability_records.h"
#include "shared/capability_set/h263_picture_options.h"

enum video_mode_kind : uint32_t {
  video_mode_picture_options = 0,  // H.263, H.261
  video_mode_single_picture = 1,   // every other codec
  video_mode_h264_level = 2,
  video_mode_mpeg4_level = 3,
};

struct video_mode_picture {
  uint32_t picture_interval;
  uint32_t width;
  uint32_t height;
};

struct video_mode {
  uint32_t codec_type;
  uint32_t bit_rate;
  video_codec_area area;
  uint32_t kind;  // video_mode_kind
  union {
    h263_picture_options picture_options;
    video_mode_picture picture;
    h264_level_params h264_level;
    uint32_t mpeg4_level;
  } body;
};

struct extended_video_mode {
  uint32_t header;
  video_mode video;
};

struct audio_mode {
  uint32_t codec_type;
  uint32_t frames_per_packet;
  audio_codec_area area;
};

// A capability for the mode: H.263 options become their formats, an H.264 level
// its standard formats (with max-fs and max-mbps stored and the bit rate lowered
// to the level's), an MPEG-4 level its formats, anything else one format.
void video_capability_from_mode(video_capability* cap, const video_mode* mode);
// The mode of a capability. H.264 takes the stored level parameters when they are
// valid, else derives them from the formats against `reference` (when it is an
// H.264 mode; may be null), logging in `category`.
void video_mode_from_capability(video_mode* mode, const video_capability* cap,
                                const video_mode* reference, int32_t category);
void extended_video_capability_from_mode(extended_video_capability* cap,
                                         const extended_video_mode* mode);
void extended_video_mode_from_capability(extended_video_mode* mode,
                                         const extended_video_capability* cap,
                                         const extended_video_mode* reference, int32_t category);
// The payload type of `cap` is left as it was.
void audio_capability_from_mode(audio_capability* cap, const audio_mode* mode);
void audio_mode_from_capability(audio_mode* mode, const audio_capability* cap);

// Largest H.264 frame the growth toward max-fs aims for, in macroblocks.
constexpr uint32_t video_largest_format_fs_limit = 3840;

// One format covering the capability: the smallest interval, the largest width
// and height (H.264: of the largest-area format, then grown in 16-pixel steps
// until it covers the capability's max-fs), for H.263 the union of the picture
// options; pixel aspect 0:0.
void video_capability_largest_format(video_format* format_out, const video_capability* cap);
