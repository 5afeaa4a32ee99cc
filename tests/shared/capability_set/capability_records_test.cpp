/*
 * Pins the in-memory capability records: the values their initialisers set, and the names, payload
 * types, clock rates, bit rates and durations looked up from them. Several initialiser tests first
 * fill the record with 0xA5, so a field left unwritten fails its check. The lookups are driven by
 * two tables with one row per codec type, each row checked against a freshly initialised record.
 * Separate tests then change codec-specific fields, because some answers depend on the record's
 * contents as well as its type.
 */
#include "shared/capability_set/capability_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The sizes are literal, so a new or widened member that makes an area grow fails here and does
// not silently change the record layout.
TEST(CapabilityRecords, CodecAreasHaveTheirFixedSizes) {
  EXPECT_EQ(sizeof(video_codec_area), 56u);
  EXPECT_EQ(sizeof(audio_codec_area), 64u);
}

TEST(VideoCapabilityInit, H264OffersBaselineAndClearsEverythingElse) {
  video_capability cap;
  std::memset(&cap, 0xA5, sizeof cap);
  EXPECT_EQ(video_capability_init(&cap, video_codec_h264), &cap);
  EXPECT_EQ(cap.codec_type, 8u);
  EXPECT_EQ(cap.max_bit_rate, 0u);
  EXPECT_EQ(cap.format_count, 0u);
  EXPECT_EQ(cap.payload_type, 0);
  EXPECT_EQ(cap.area.h264.baseline, 1u);
  EXPECT_EQ(cap.area.h264.main, 0u);
  EXPECT_EQ(cap.area.h264.extended, 0u);
  EXPECT_EQ(cap.area.h264.max_fs, 0u);
  EXPECT_EQ(cap.area.h264.max_mbps, 0u);
  EXPECT_EQ(cap.area.h264.max_smbps, 0u);
  EXPECT_EQ(cap.area.h264.level_params_valid, 0);
  EXPECT_EQ(cap.area.h264.level_params.level_index, 0u);

  // The same record is initialised again for another codec, without a new fill. Nothing of the
  // H.264 setup, such as the baseline flag of 1, may show through in the H.263 fields.
  video_capability_init(&cap, video_codec_h263_recording);
  EXPECT_EQ(cap.area.h263.options, 0u);
  EXPECT_EQ(cap.area.h263.recording_words[0], 0u);
  EXPECT_EQ(cap.area.h263.recording_words[1], 0u);
}

// The aspect ratio is the one pair that does not start at zero. A caller that fills in only width
// and height therefore gets 12:11, not 1:1.
TEST(VideoFormatInit, DefaultsTo12By11) {
  video_format format;
  std::memset(&format, 0xA5, sizeof format);
  EXPECT_EQ(video_format_init(&format, video_codec_h264), &format);
  EXPECT_EQ(format.picture_interval, 0u);
  EXPECT_EQ(format.width, 0u);
  EXPECT_EQ(format.height, 0u);
  EXPECT_EQ(format.aspect_numerator, 12u);
  EXPECT_EQ(format.aspect_denominator, 11u);
  EXPECT_EQ(format.codec_word, 0u);
  EXPECT_EQ(format.interval25, 0u);
  EXPECT_EQ(format.frame_macroblocks, 0u);
}

TEST(ExtendedVideoCapabilityInit, ClearsTheHeaderAndInitialisesTheVideo) {
  extended_video_capability cap;
  std::memset(&cap, 0xA5, sizeof cap);
  EXPECT_EQ(extended_video_capability_init(&cap, video_codec_h264), &cap);
  EXPECT_EQ(cap.header, 0u);
  EXPECT_EQ(cap.video.codec_type, 8u);
  EXPECT_EQ(cap.video.area.h264.baseline, 1u);
}

// A plain init for AAC already selects a mode, so the short name is AAC-LC and not the bare codec
// name. Bit rate index 3 is what yields the 96000 checked at the end.
TEST(AudioCapabilityInit, AacGivesTheLcDefaults) {
  audio_capability cap;
  std::memset(&cap, 0xA5, sizeof cap);
  EXPECT_EQ(audio_capability_init(&cap, audio_codec_aac), &cap);
  const aac_audio_area& aac = cap.area.aac;
  EXPECT_EQ(cap.codec_type, 16u);
  EXPECT_EQ(cap.first_parameter, 0u);
  EXPECT_EQ(cap.frames_per_packet, 1u);
  EXPECT_EQ(aac.profile_class, 0u);
  EXPECT_EQ(aac.level, 2);
  EXPECT_EQ(aac.object_type, 2u);
  EXPECT_EQ(aac.bit_rate_index, 3u);
  EXPECT_EQ(aac.aac_mode, 1u);
  EXPECT_EQ(aac.low_delay_option1, 0);
  EXPECT_EQ(aac.low_delay_option2, 0);
  EXPECT_EQ(aac.generic_format, 0);
  EXPECT_STREQ(audio_capability_short_name(&cap), "AAC-LC");
  EXPECT_EQ(audio_capability_bit_rate(&cap), 96000u);
}

TEST(AacCapabilityInit, LowDelayModeAndUnknownMode) {
  audio_capability cap;
  // Starting from a record without a codec shows that the AAC initialiser sets the codec type
  // itself and does not rely on an earlier init for AAC.
  audio_capability_init(&cap, audio_codec_none);
  aac_capability_init(&cap, aac_mode_ld);
  EXPECT_EQ(cap.codec_type, 16u);
  EXPECT_EQ(cap.frames_per_packet, 2u);
  EXPECT_EQ(cap.area.aac.profile_class, 5u);
  EXPECT_EQ(cap.area.aac.level, 3);
  EXPECT_EQ(cap.area.aac.object_type, 23u);
  EXPECT_EQ(cap.area.aac.low_delay_option1, 1);
  EXPECT_EQ(cap.area.aac.low_delay_option2, 1);
  EXPECT_STREQ(audio_capability_short_name(&cap), "AAC-LD");
  // Another mode keeps the profile fields of before.
  cap.area.aac.generic_format = 1;
  cap.payload_type = 99;
  // Mode 7 is stored as given, and the common fields are reset: frames per packet falls from 2 to
  // 1, and the payload type from 99 to 0. Since the profile fields stay, the result for such a
  // mode depends on what the record held before the call.
  aac_capability_init(&cap, 7);
  EXPECT_EQ(cap.area.aac.profile_class, 5u);
  EXPECT_EQ(cap.area.aac.object_type, 23u);
  EXPECT_EQ(cap.frames_per_packet, 1u);
  EXPECT_EQ(cap.area.aac.aac_mode, 7u);
  EXPECT_EQ(cap.area.aac.bit_rate_index, 3u);
  EXPECT_EQ(cap.area.aac.generic_format, 0);
  EXPECT_EQ(cap.payload_type, 0);
}

TEST(AudioCapabilityInit, G7221AnnexCOffersAllThreeRates) {
  audio_capability cap;
  audio_capability_init(&cap, audio_codec_g722_1c);
  EXPECT_EQ(cap.frames_per_packet, 1u);
  EXPECT_EQ(cap.area.g722_1c.rate_48k, 1);
  EXPECT_EQ(cap.area.g722_1c.rate_32k, 1);
  EXPECT_EQ(cap.area.g722_1c.rate_24k, 1);
  EXPECT_EQ(cap.area.g722_1c.options[0], 0);
  // With several rates offered, the bit rate reported is the highest one.
  EXPECT_EQ(audio_capability_bit_rate(&cap), 48000u);
}

// One row holds the expected answers for a record straight after init, before a payload type is
// chosen. That matters for the dynamic column, which a chosen payload type overrides.
struct VideoCodecCase {
  uint32_t type;
  const char* long_name;
  const char* short_name;
  uint8_t payload_type;
  bool dynamic;
};
// Rows run through the known types 0 to 13. The last two, 14 and 0xFFFFFFFF, check that a type
// past the end gets the fallback answers. A payload type of 0 also appears where a codec has no
// number of its own, as for H.264, so it has to be read together with the dynamic flag.
constexpr VideoCodecCase kVideoCodecs[] = {
    {0, "Null", "none", 0, false},
    {1, "H.263", "H.263", 34, false},
    {2, "H.261", "H.261", 31, false},
    {3, "Motion JPEG", "unknown", 0, false},
    {4, "MPEG1 system stream raw", "unknown", 0, false},
    {5, "MPEG2 system stream raw", "unknown", 0, false},
    {6, "MPEG4", "unknown", 0, false},
    {7, "MPEG4 (SH)", "unknown", 34, false},
    {8, "H.264", "H.264", 0, true},
    {9, "H.263 recording", "unknown", 34, false},
    {10, "H.263 ASF", "unknown", 0, false},
    {11, "H.263 (flash)", "unknown", 0, false},
    {12, "Remote frame buffer", "VNC", 0, false},
    {13, "DJPEG", "unknown", 0, false},
    {14, "unknown", "unknown", 0, false},
    {0xFFFFFFFF, "unknown", "unknown", 0, false},
};

TEST(VideoCodecTables, NamesPayloadTypesAndDynamicRule) {
  for (const VideoCodecCase& c : kVideoCodecs) {
    SCOPED_TRACE(c.type);
    video_capability cap;
    video_capability_init(&cap, c.type);
    EXPECT_STREQ(video_codec_name(c.type), c.long_name);
    EXPECT_STREQ(video_capability_short_name(&cap), c.short_name);
    EXPECT_EQ(video_codec_payload_type(&cap), c.payload_type);
    EXPECT_EQ(video_capability_is_dynamic(&cap), c.dynamic);
    cap.payload_type = 96;  // a payload type already chosen makes any codec dynamic
    EXPECT_TRUE(video_capability_is_dynamic(&cap));
  }
}

TEST(VideoCodecTables, H263PlusIsNamedAndDynamic) {
  video_capability cap;
  video_capability_init(&cap, video_codec_h263);
  EXPECT_FALSE(video_capability_is_dynamic(&cap));
  EXPECT_EQ(video_codec_payload_type(&cap), 34);
  // This one option changes the answers while the codec type stays the same: plain H.263 is static
  // with 34, and the plus form is dynamic. Code that looks only at the type would miss it.
  cap.area.h263.options = h263_option_plus;
  EXPECT_STREQ(video_capability_short_name(&cap), "H.263+");
  EXPECT_TRUE(video_capability_is_dynamic(&cap));
  EXPECT_EQ(video_rtp_clock_rate(), 90000u);
}

struct AudioCodecCase {
  uint32_t type;
  const char* long_name;
  const char* short_name;
  uint8_t payload_type;  // RFC 3551 static types
  bool dynamic;
  uint32_t clock_rate;
  uint32_t bit_rate;  // of the initialised record
  // Three frames expose where rounding happens: G.728 has 2.5 ms frames, so three give 7.5,
  // truncated to 7. Truncating each frame first would give 6.
  uint32_t ms_of_3_frames;
};
// G.722 is listed at 8000 because RFC 3551 fixes its RTP clock at that value, although the codec
// samples at 16000 Hz. The last row is a type past the end, which counts one millisecond per
// frame.
constexpr AudioCodecCase kAudioCodecs[] = {
    {0, "Null", "none", 0, false, 0, 0, 3},
    {1, "G.711mu", "G.711mu", 0, false, 8000, 64000, 3},
    {2, "G.711a", "G.711A", 8, false, 8000, 64000, 3},
    {3, "G.728", "G.728", 15, false, 8000, 16000, 7},
    {4, "MPEG1 system stream raw", "MPEG1 system stream raw", 0, false, 0, 64000, 0},
    {5, "MPEG2 system stream raw", "MPEG2 system stream raw", 0, false, 0, 64000, 0},
    {6, "Linear", "Linear", 0, false, 8000, 64000, 3},
    {7, "G.711mu ASF", "G.711mu ASF", 0, false, 8000, 64000, 3},
    {8, "G.722", "G.722", 9, false, 8000, 64000, 3},
    {9, "G.729", "G.729", 18, false, 8000, 8000, 30},
    {10, "G.729A", "G.729A", 18, false, 8000, 8000, 30},
    {11, "G.729B", "G.729B", 18, false, 0, 8000, 30},
    {12, "G.729AB", "G.729AB", 18, false, 0, 8000, 30},
    {13, "G.722.1", "G.722.1", 0, true, 16000, 32000, 60},
    {14, "G.723.1", "G.723.1", 4, false, 8000, 6300, 90},
    {15, "Polycom(R) Siren14(TM)", "Siren14", 0, true, 8000, 48000, 60},
    {16, "AAC", "AAC-LC", 0, true, 32000, 96000, 60},
    {17, "G.722.1 Annex C", "G.722.1C", 0, true, 32000, 48000, 60},
    {18, "ADPCM", "ADPCM", 0, false, 11025, 44100, 135},
    {19, "unknown", "unknown", 0, false, 0, 0, 3},
};

TEST(AudioCodecTables, NamesPayloadTypesRatesAndDurations) {
  for (const AudioCodecCase& c : kAudioCodecs) {
    SCOPED_TRACE(c.type);
    audio_capability cap;
    audio_capability_init(&cap, c.type);
    EXPECT_STREQ(audio_codec_name(c.type), c.long_name);
    EXPECT_STREQ(audio_capability_short_name(&cap), c.short_name);
    EXPECT_EQ(audio_codec_payload_type(&cap), c.payload_type);
    EXPECT_EQ(audio_capability_is_dynamic(&cap), c.dynamic);
    EXPECT_EQ(audio_rtp_clock_rate(c.type), c.clock_rate);
    EXPECT_EQ(audio_capability_bit_rate(&cap), c.bit_rate);
    EXPECT_EQ(audio_frames_to_ms(c.type, 3), c.ms_of_3_frames);
  }
}

TEST(AudioCapabilityBitRate, RateIndexes) {
  audio_capability cap;
  audio_capability_init(&cap, audio_codec_siren14);
  cap.area.siren14.rate_index = 1;
  // The flag multiplies the indexed rate by two: index 1 stands for 32000 and gives 64000 here.
  // Index 3 has no rate and gives 0 even with the flag set.
  cap.area.siren14.doubled = 1;
  EXPECT_EQ(audio_capability_bit_rate(&cap), 64000u);
  cap.area.siren14.rate_index = 3;
  EXPECT_EQ(audio_capability_bit_rate(&cap), 0u);
  cap.area.siren14.rate_index = 2;
  cap.area.siren14.doubled = 0;
  EXPECT_EQ(audio_capability_bit_rate(&cap), 24000u);

  audio_capability_init(&cap, audio_codec_g722);
  // Index 3 falls back to the rate of index 0. The other codecs differ: an index past the end
  // gives 0 for Siren14 above and for AAC below.
  const uint32_t g722[] = {64000, 56000, 48000, 64000};
  for (uint32_t index = 0; index < 4; ++index) {
    cap.area.g722.rate_index = index;
    EXPECT_EQ(audio_capability_bit_rate(&cap), g722[index]);
  }
  audio_capability_init(&cap, audio_codec_g722_1);
  cap.area.g722_1.rate_index = 1;
  EXPECT_EQ(audio_capability_bit_rate(&cap), 24000u);

  audio_capability_init(&cap, audio_codec_aac);
  const uint32_t aac[] = {48000, 56000, 64000, 96000, 0};
  for (uint32_t index = 0; index < 5; ++index) {
    cap.area.aac.bit_rate_index = index;
    EXPECT_EQ(audio_capability_bit_rate(&cap), aac[index]);
  }
  audio_capability_init(&cap, audio_codec_g722_1c);
  // Clearing the flags from the top down moves the answer to the next rate still offered, from
  // 48000 to 32000 and then 24000.
  cap.area.g722_1c.rate_48k = 0;
  EXPECT_EQ(audio_capability_bit_rate(&cap), 32000u);
  cap.area.g722_1c.rate_32k = 0;
  EXPECT_EQ(audio_capability_bit_rate(&cap), 24000u);
}

TEST(AudioFramesToMs, LargeFrameCountsSaturate) {
  // ADPCM frames last 45 ms, so a product kept in 32 bits would wrap to 4294967251, which looks
  // plausible but is wrong. The result has to stop at the maximum.
  EXPECT_EQ(audio_frames_to_ms(audio_codec_adpcm, UINT32_MAX), UINT32_MAX);
  EXPECT_EQ(audio_frames_to_ms(audio_codec_g728, UINT32_MAX), UINT32_MAX);
  EXPECT_EQ(audio_frames_to_ms(audio_codec_g728, 1), 2u);  // 2.5 ms, truncated
}

}  // namespace
