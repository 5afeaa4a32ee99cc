/*
 * Feeds hand-built audio, video and content capabilities to capability_summary_add and checks
 * which per-codec summary each combination lands in. A summary must be cleared first, because
 * successive adds accumulate into it: codec bits and flags are merged, and sizes and rates keep
 * the larger value. The video codec picks the main summary, audio without video goes to
 * audio_only, and content has summaries of its own. A separate table pins the mapping from audio
 * codec numbers to bits.
 */
#include "shared/capability_set/capability_summary.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The initialiser runs first so that fields not set here hold defined values. A codec_word of 0
// stands for a format without picture options.
video_format format_of(uint32_t codec, uint32_t width, uint32_t height, uint32_t codec_word = 0) {
  video_format format;
  video_format_init(&format, codec);
  format.width = width;
  format.height = height;
  format.picture_interval = 1;
  format.codec_word = codec_word;
  return format;
}

// Compares raw bytes, so padding and fields that no test names count too. It holds only if
// clearing writes the whole structure.
bool all_zero(const capability_summary& summary) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&summary);
  for (size_t i = 0; i < sizeof summary; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// A kind absent from a combination comes as a record initialised for codec 0.
struct Absent {
  audio_capability audio;
  video_capability video;
  extended_video_capability content;
  Absent() {
    audio_capability_init(&audio, audio_codec_none);
    video_capability_init(&video, video_codec_none);
    extended_video_capability_init(&content, video_codec_none);
  }
};

TEST(CapabilitySummary, ClearZeroesEveryWord) {
  capability_summary summary;
  // Starts from nonzero bytes so that a field skipped by the clear shows up.
  std::memset(&summary, 0xA5, sizeof summary);
  capability_summary_clear(&summary);
  EXPECT_TRUE(all_zero(summary));
}

// The client's own set: G.722.1 Annex C audio (1), H.264 video (2), H.264 and
// H.263 content (3, 4); its descriptor allows {1} x {2} x {3, 4}.
TEST(CapabilitySummary, ClientSetGivesH264VideoAndBothContentSummaries) {
  audio_capability audio;
  audio_capability_init(&audio, audio_codec_g722_1c);
  video_capability video;
  video_capability_init(&video, video_codec_h264);
  video.max_bit_rate = 1024000;
  video.area.h264.max_smbps = 500;
  // The larger format comes second here and first in the H.263 test. Both expect the larger size,
  // so the result must not depend on list order.
  video.format_count = 2;
  video.formats[0] = format_of(video_codec_h264, 640, 480);
  video.formats[1] = format_of(video_codec_h264, 1280, 720);
  extended_video_capability content_h264, content_h263;
  extended_video_capability_init(&content_h264, video_codec_h264);
  extended_video_capability_init(&content_h263, video_codec_h263);
  content_h264.header = content_h263.header = 1;
  content_h264.video.max_bit_rate = 512000;
  content_h264.video.format_count = 1;
  content_h264.video.formats[0] = format_of(video_codec_h264, 1024, 768);

  capability_summary summary;
  capability_summary_clear(&summary);
  // Each capability is followed by its flag word and its number in the set, with 0 as the number
  // of an absent one. The last argument tells whether the combination is encrypted. Both calls
  // share one summary without a clear between them, so the second must add to the first.
  capability_summary_add(&summary, &audio, 0, 1, &video, 0, 2, &content_h264, 0, 3, false);
  capability_summary_add(&summary, &audio, 0, 1, &video, 0, 2, &content_h263, 0, 4, false);

  // 0x01 marks the summary as present. The video's flag word chooses between 0x02 when it is 1 and
  // 0x04 when it is 0, so 0 here gives 0x05.
  EXPECT_EQ(summary.h264.flags, 0x01u | 0x04u);
  EXPECT_EQ(summary.h264.audio_codecs, 0x2000u);
  EXPECT_EQ(summary.h264.audio_codecs_unflagged, 0x2000u);
  EXPECT_EQ(summary.h264.audio_codecs_flagged, 0u);
  EXPECT_EQ(summary.h264.max_bit_rate, 1024000u);
  EXPECT_EQ(summary.h264.width, 1280u);
  EXPECT_EQ(summary.h264.height, 720u);
  EXPECT_EQ(summary.h264.max_smbps, 500u);
  // Header value 1 yields 0x40, while the content-only test below uses header 2 and gets 0x20.
  EXPECT_EQ(summary.h264_content.flags, 0x01u | 0x04u | 0x40u);
  EXPECT_EQ(summary.h263_content.flags, 0x01u | 0x04u | 0x40u);
  EXPECT_EQ(summary.h264_content.max_bit_rate, 512000u);
  EXPECT_EQ(summary.h264_content.width, 1024u);
  EXPECT_EQ(summary.plain_seen, 1u);
  EXPECT_EQ(summary.encrypted_seen, 0u);
  EXPECT_EQ(summary.h261.flags + summary.h263.flags + summary.audio_only.flags, 0u);
}

TEST(CapabilitySummary, H263OptionsPlusAndFlaggedAudio) {
  audio_capability aac_ld;
  // AAC-LD is set up in two steps: a blank record, then the AAC initialiser. Its bit, 0x1000, is
  // the one that the plain codec table at the end leaves out.
  audio_capability_init(&aac_ld, audio_codec_none);
  aac_capability_init(&aac_ld, aac_mode_ld);
  video_capability video;
  video_capability_init(&video, video_codec_h263);
  video.area.h263.options = h263_option_plus | 0x4;
  video.format_count = 2;
  video.formats[0] = format_of(video_codec_h263, 352, 288);
  video.formats[1] = format_of(video_codec_h263, 176, 144, 0x2);
  Absent absent;
  capability_summary summary;
  capability_summary_clear(&summary);
  capability_summary_add(&summary, &aac_ld, 1, 1, &video, 1, 2, &absent.content, 0, 0, true);
  // Video flag 1 gives 0x02 in place of 0x04. Both 0x08 and 0x10 depend on the option word: they
  // vanish below once it is 0, although the second format still carries codec_word 0x2.
  EXPECT_EQ(summary.h263.flags, 0x01u | 0x02u | 0x08u | 0x10u);
  EXPECT_EQ(summary.h263.audio_codecs, 0x1000u);
  EXPECT_EQ(summary.h263.audio_codecs_flagged, 0x1000u);
  EXPECT_EQ(summary.h263.width, 352u);
  EXPECT_EQ(summary.encrypted_seen, 1u);
  EXPECT_EQ(summary.plain_seen, 0u);

  // Without option bits 1 and 2 in the option word, picture options do not count.
  video.area.h263.options = 0;
  capability_summary_clear(&summary);
  // Null audio and content pointers with number 0 must behave like the blank records passed above.
  capability_summary_add(&summary, nullptr, 0, 0, &video, 0, 2, nullptr, 0, 0, false);
  EXPECT_EQ(summary.h263.flags, 0x01u | 0x04u);
}

TEST(CapabilitySummary, AudioWithoutVideoAndCombinationsWithNothing) {
  Absent absent;
  audio_capability g711;
  audio_capability_init(&g711, audio_codec_g711_mu);
  capability_summary summary;
  capability_summary_clear(&summary);
  // With all three kinds absent, even plain_seen stays 0, so an empty combination leaves no trace.
  // That is why the next add needs no clear.
  capability_summary_add(&summary, &absent.audio, 0, 0, &absent.video, 0, 0, &absent.content, 0, 0,
                         false);
  EXPECT_TRUE(all_zero(summary));
  // The video flag is 1 but its number is 0, so the flag must be ignored. The audio flag does not
  // reach the summary's flags either; it only sorts the codec bit into audio_codecs_flagged.
  capability_summary_add(&summary, &g711, 1, 1, &absent.video, 1, 0, &absent.content, 0, 0, false);
  EXPECT_EQ(summary.audio_only.flags, 0x01u | 0x04u);  // no video flag without video
  EXPECT_EQ(summary.audio_only.audio_codecs, 0x1u);
  EXPECT_EQ(summary.audio_only.audio_codecs_flagged, 0x1u);
}

TEST(CapabilitySummary, ContentAloneDoesNotMarkTheAudioSummary) {
  Absent absent;
  extended_video_capability content;
  extended_video_capability_init(&content, video_codec_h264);
  content.header = 2;
  capability_summary summary;
  capability_summary_clear(&summary);
  capability_summary_add(&summary, &absent.audio, 0, 0, &absent.video, 0, 0, &content, 1, 5, false);
  EXPECT_EQ(summary.audio_only.flags, 0u);
  EXPECT_EQ(summary.h264_content.flags, 0x01u | 0x02u | 0x20u);
  EXPECT_EQ(summary.plain_seen, 1u);
}

TEST(CapabilitySummary, OtherVideoCodecsSkipVideoAndAudioButNotContent) {
  audio_capability g722;
  audio_capability_init(&g722, audio_codec_g722);
  video_capability mpeg4;
  video_capability_init(&mpeg4, video_codec_mpeg4);
  extended_video_capability content;
  extended_video_capability_init(&content, video_codec_mpeg4);
  capability_summary summary;
  capability_summary_clear(&summary);
  // The G.722 audio is dropped as well: a video is present, so audio_only does not apply, and
  // MPEG-4 has no summary to hold the audio bits.
  capability_summary_add(&summary, &g722, 0, 1, &mpeg4, 0, 2, &content, 0, 3, false);
  // Nothing lands in any media or content summary, but content was seen.
  EXPECT_EQ(summary.plain_seen, 1u);
  // Resetting the one expected mark lets the byte check cover the rest of the structure.
  summary.plain_seen = 0;
  EXPECT_TRUE(all_zero(summary));
}

TEST(CapabilitySummary, AudioCodecBits) {
  // Bits do not follow codec order, so they cannot be computed by shifting: codec 8 gives 0x4 but
  // codec 3 gives 0x8. Numbers without a bit, such as 4, 18 and 99, must give 0 rather than a
  // stray bit.
  const struct {
    uint32_t codec;
    uint32_t bit;
  } bits[] = {{1, 0x1},     {2, 0x2},   {8, 0x4},    {3, 0x8},    {9, 0x10},   {10, 0x20},
              {11, 0x40},   {12, 0x80}, {13, 0x100}, {14, 0x200}, {15, 0x400}, {16, 0x800},
              {17, 0x2000}, {0, 0},     {4, 0},      {6, 0},      {18, 0},     {99, 0}};
  for (const auto& row : bits) {
    audio_capability audio;
    audio_capability_init(&audio, row.codec);
    EXPECT_EQ(capability_summary_audio_bit(&audio), row.bit) << row.codec;
  }
}

}  // namespace
