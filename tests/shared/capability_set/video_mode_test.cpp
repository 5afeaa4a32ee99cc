/*
 * Tests the conversions between a video capability, which lists picture formats under a bit rate,
 * and a video mode, which names one level, picture size or set of picture options. Most cases fill
 * one record by hand, convert it and check the fields, and some convert the result back to see
 * what survives the round trip. The extended and audio records get the same treatment, and the
 * last tests cover the largest format derived from a capability. Output records are mostly
 * declared without initialisation, so the conversions have to write the fields that are checked.
 */
#include "shared/capability_set/video_mode.h"

#include <gtest/gtest.h>

#include <cstring>

#include "shared/capability_set/video_level.h"

namespace {

// Sets only codec, size and picture_interval; the other fields keep what video_format_init gave
// them, so a test that needs interval25 or codec_word sets it afterwards.
video_format format_of(uint32_t codec, uint32_t width, uint32_t height, uint32_t interval) {
  video_format format;
  video_format_init(&format, codec);
  format.width = width;
  format.height = height;
  format.picture_interval = interval;
  return format;
}

// The level parameters decide the format list: 3072 macroblocks are 64 x 48, which is exactly the
// 1024x768 expected first. The mode's 5000000 bit/s is cut to what level index 5 allows.
// level_params_valid goes in as 1 and comes out as 0, although the level index itself is kept.
TEST(VideoCapabilityFromMode, H264LevelListsItsFormatsAndLowersTheBitRate) {
  video_mode mode{};
  mode.codec_type = video_codec_h264;
  mode.bit_rate = 5000000;
  mode.area.h264.baseline = 1;
  mode.area.h264.level_params_valid = 1;
  mode.kind = video_mode_h264_level;
  mode.body.h264_level = {5, 48000, 3072, 0, 0};
  video_capability cap;
  video_capability_from_mode(&cap, &mode);
  EXPECT_EQ(cap.codec_type, 8u);
  EXPECT_EQ(cap.max_bit_rate, 2000000u);  // level 2's effective max-br
  EXPECT_EQ(cap.area.h264.max_fs, 3072u);
  EXPECT_EQ(cap.area.h264.max_mbps, 48000u);
  EXPECT_EQ(cap.area.h264.level_params_valid, 0);
  EXPECT_EQ(cap.area.h264.level_params.level_index, 5u);
  ASSERT_EQ(cap.format_count, 18u);
  EXPECT_EQ(cap.formats[0].width, 1024u);
  EXPECT_EQ(cap.formats[0].height, 768u);
}

TEST(VideoCapabilityFromMode, OtherKinds) {
  video_mode mode{};
  video_capability cap;
  mode.codec_type = video_codec_h263;
  mode.kind = video_mode_picture_options;
  mode.body.picture_options.qcif_interval = 2;
  video_capability_from_mode(&cap, &mode);
  ASSERT_EQ(cap.format_count, 1u);
  EXPECT_EQ(cap.formats[0].width, 176u);

  // Starting again from a zeroed record keeps the body and area of the previous kind out of this
  // case.
  mode = video_mode{};
  mode.codec_type = video_codec_mpeg4;
  mode.kind = video_mode_mpeg4_level;
  mode.body.mpeg4_level = 1;
  video_capability_from_mode(&cap, &mode);
  ASSERT_EQ(cap.format_count, 2u);  // 176x144 and 176x120
  // Interval 2 on the base of 30 pictures per second means 15 per second.
  EXPECT_EQ(cap.formats[0].picture_interval, 2u);

  mode = video_mode{};
  mode.codec_type = video_codec_motion_jpeg;
  mode.bit_rate = 777;
  mode.kind = video_mode_single_picture;
  // The values are interval, width and height in that order, as the expectations below show.
  // Unlike the H.264 case, the bit rate of 777 passes through unchanged.
  mode.body.picture = {3, 640, 480};
  video_capability_from_mode(&cap, &mode);
  EXPECT_EQ(cap.max_bit_rate, 777u);
  ASSERT_EQ(cap.format_count, 1u);
  EXPECT_EQ(cap.formats[0].picture_interval, 3u);
  EXPECT_EQ(cap.formats[0].width, 640u);
  EXPECT_EQ(cap.formats[0].aspect_numerator, 0u);
}

TEST(VideoModeFromCapability, H264UsesStoredParametersWhenValid) {
  video_capability cap;
  video_capability_init(&cap, video_codec_h264);
  cap.area.h264.level_params_valid = 1;
  // The numbers 1 to 4 match no real level, so finding 4 again in max_br shows that the stored
  // parameters were taken over and not derived from formats or bit rate.
  cap.area.h264.level_params = {11, 1, 2, 3, 4};
  video_mode mode;
  video_mode_from_capability(&mode, &cap, nullptr, -1);
  EXPECT_EQ(mode.kind, video_mode_h264_level);
  EXPECT_EQ(mode.body.h264_level.level_index, 11u);
  EXPECT_EQ(mode.body.h264_level.max_br, 4u);
}

TEST(VideoModeFromCapability, H264DerivesParametersAgainstAnH264Reference) {
  video_capability cap;
  video_capability_init(&cap, video_codec_h264);
  cap.max_bit_rate = 1000000;
  cap.format_count = 1;
  cap.formats[0] = format_of(video_codec_h264, 352, 288, 1);
  // H.264 levels are chosen from an interval on each base, 30 and 25, and format_of fills only the
  // first.
  cap.formats[0].interval25 = 1;
  video_mode reference{};
  reference.codec_type = video_codec_h264;
  reference.kind = video_mode_h264_level;
  // The reference names index 9 while the result is 5: its codec selects the way the level is
  // searched, but its own level is not copied.
  reference.body.h264_level = {9, 0, 0, 0, 0};
  video_mode mode;
  // 352x288 is 22 x 18 = 396 macroblocks, or 11880 per second at 30 pictures. Level 1.3 covers
  // that but stops at 768 kbit/s, so 1 Mbit/s pushes the choice up to level 2.
  video_mode_from_capability(&mode, &cap, &reference, -1);
  // Smallest level covering CIF at 30/s and 1 Mbit/s: 2 (index 5).
  EXPECT_EQ(mode.body.h264_level.level_index, 5u);
  // A reference of another codec counts as none: highest fully used level, 1.3.
  reference.codec_type = video_codec_h263;
  // Without a usable reference the search turns round: a level counts only if the stream reaches
  // all its limits. Level 1.3 asks for 396 macroblocks, 11880 per second and 768 kbit/s, which are
  // all reached, while level 2 asks for 2 Mbit/s.
  video_mode_from_capability(&mode, &cap, &reference, -1);
  EXPECT_EQ(mode.body.h264_level.level_index, 4u);
  cap.max_bit_rate = 100000;
  video_mode_from_capability(&mode, &cap, &reference, -1);
  EXPECT_EQ(mode.body.h264_level.level_index, 1u);  // level 1.1's 192 kbit/s exceeds it
}

TEST(VideoModeFromCapability, Mpeg4TakesTheHighestLevelOfItsFormats) {
  video_capability cap;
  video_capability_init(&cap, video_codec_mpeg4);
  // The bit rate stays at 64000 throughout, and the expected level 2 follows from the larger of
  // the two formats.
  cap.max_bit_rate = 64000;
  cap.format_count = 2;
  cap.formats[0] = format_of(video_codec_mpeg4, 176, 144, 2);  // level 1
  cap.formats[1] = format_of(video_codec_mpeg4, 352, 288, 2);  // level 2
  video_mode mode;
  video_mode_from_capability(&mode, &cap, nullptr, -1);
  EXPECT_EQ(mode.kind, video_mode_mpeg4_level);
  EXPECT_EQ(mode.body.mpeg4_level, 2u);
  // Nothing fits: level 0, and its formats are then the empty list.
  cap.formats[1] = format_of(video_codec_mpeg4, 1280, 720, 1);
  cap.format_count = 1;
  cap.formats[0] = cap.formats[1];
  video_mode_from_capability(&mode, &cap, nullptr, -1);
  EXPECT_EQ(mode.body.mpeg4_level, 0u);
  // The record is uninitialised, so a format_count of 0 shows that the conversion writes the count
  // even when the level has no formats.
  video_capability back;
  video_capability_from_mode(&back, &mode);
  EXPECT_EQ(back.format_count, 0u);
}

TEST(VideoModeFromCapability, H263AndSinglePictureRoundTrips) {
  video_capability cap;
  video_capability_init(&cap, video_codec_h263);
  cap.area.h263.options = h263_option_plus;
  cap.format_count = 2;
  cap.formats[0] = format_of(video_codec_h263, 352, 288, 1);
  cap.formats[1] = format_of(video_codec_h263, 176, 144, 1);
  video_mode mode;
  video_mode_from_capability(&mode, &cap, nullptr, -1);
  EXPECT_EQ(mode.kind, video_mode_picture_options);
  EXPECT_EQ(mode.area.h263.options, h263_option_plus);
  video_capability back;
  video_capability_from_mode(&back, &mode);
  ASSERT_EQ(back.format_count, 2u);
  EXPECT_EQ(back.formats[0].width, 352u);
  EXPECT_EQ(back.formats[1].width, 176u);
  EXPECT_EQ(back.area.h263.options, h263_option_plus);

  video_capability_init(&cap, video_codec_djpeg);
  video_mode_from_capability(&mode, &cap, nullptr, -1);  // no format: zeros
  EXPECT_EQ(mode.kind, video_mode_single_picture);
  EXPECT_EQ(mode.body.picture.width, 0u);
  cap.format_count = 500;  // a record that lies about its count is clamped
  // Only the first format can go into a single-picture mode, so its 320 is what must appear
  // despite the false count.
  cap.formats[0] = format_of(video_codec_djpeg, 320, 240, 7);
  video_mode_from_capability(&mode, &cap, nullptr, -1);
  EXPECT_EQ(mode.body.picture.width, 320u);
}

TEST(ExtendedAndAudioModes, CopyHeaderAndAreas) {
  extended_video_capability content;
  extended_video_capability_init(&content, video_codec_h264);
  content.header = 1;
  content.video.area.h264.level_params_valid = 1;
  // These are the level 2 parameters of the first test, so the 18 formats expected below are the
  // same list reached through the extended record.
  content.video.area.h264.level_params = {5, 48000, 3072, 0, 0};
  extended_video_mode mode;
  extended_video_mode_from_capability(&mode, &content, nullptr, -1);
  EXPECT_EQ(mode.header, 1u);
  extended_video_capability back;
  extended_video_capability_from_mode(&back, &mode);
  EXPECT_EQ(back.header, 1u);
  EXPECT_EQ(back.video.format_count, 18u);

  audio_capability audio;
  audio_capability_init(&audio, audio_codec_aac);
  audio.first_parameter = 1;
  audio.payload_type = 101;
  audio_mode audio_mode_record;
  audio_mode_from_capability(&audio_mode_record, &audio);
  EXPECT_EQ(audio_mode_record.frames_per_packet, 1u);
  audio_capability audio_back;
  audio_capability_init(&audio_back, audio_codec_none);
  // An audio mode carries no payload type, so the caller's record must already hold one; 7 is used
  // because it differs from the 101 on the source side.
  audio_back.payload_type = 7;
  audio_capability_from_mode(&audio_back, &audio_mode_record);
  EXPECT_EQ(audio_back.codec_type, 16u);
  // The 1 that became frames_per_packet does not return to first_parameter on the way back.
  EXPECT_EQ(audio_back.first_parameter, 0u);
  EXPECT_EQ(audio_back.payload_type, 7);  // untouched
  EXPECT_EQ(std::memcmp(&audio_back.area, &audio.area, sizeof audio.area), 0);
}

// Width and height are maximised separately, so the result of 400x600 is a size that no listed
// format has. The interval is the smallest one, with 0 raised to 1 first, and the codec words are
// combined with OR: 0x1 | 0x2 = 0x3.
TEST(VideoCapabilityLargestFormat, H263TakesLargestSidesAndUnionOfOptions) {
  video_capability cap;
  video_capability_init(&cap, video_codec_h263);
  cap.format_count = 3;
  cap.formats[0] = format_of(video_codec_h263, 352, 288, 2);
  cap.formats[1] = format_of(video_codec_h263, 400, 100, 0);  // interval 0 counts as 1
  cap.formats[2] = format_of(video_codec_h263, 176, 600, 3);
  cap.formats[0].codec_word = 0x1;
  cap.formats[2].codec_word = 0x2;
  video_format largest;
  video_capability_largest_format(&largest, &cap);
  EXPECT_EQ(largest.width, 400u);
  EXPECT_EQ(largest.height, 600u);
  EXPECT_EQ(largest.picture_interval, 1u);
  EXPECT_EQ(largest.codec_word, 0x3u);
  EXPECT_EQ(largest.aspect_numerator, 0u);
  EXPECT_EQ(largest.aspect_denominator, 0u);
}

struct GrowthCase {
  uint32_t width, height;  // the largest-area format (0x0: no formats)
  uint32_t max_fs;
  uint32_t grown_width, grown_height;
};
// Growth works in macroblocks. If the target divides exactly by the columns, the height follows;
// otherwise, if it divides by the rows, the width does. Failing both, a single step on one side is
// taken if it reaches the target, else both sides grow by one and the test repeats. For 176x144
// and 3840, neither 11 nor 9 divides the target, but after one step 12 does, giving 320 rows. For
// 48x48 and 37, the sides go from 3x3 to 6x6 = 36, and one more row gives 42.
constexpr GrowthCase kGrowthCases[] = {
    {352, 288, 0, 352, 288},          // no max-fs: no growth
    {352, 288, 396, 352, 288},        // already covers
    {352, 288, 792, 352, 576},        // 792 = 22 columns x 36 rows: height follows
    {640, 480, 1620, 864, 480},       // 1620 = 54 columns x 30 rows: width follows
    {1280, 720, 8192, 1280, 768},     // max-fs counts up to 3840 = 80 x 48
    {1920, 1072, 36864, 1920, 1072},  // 8040 macroblocks already cover 3840
    {176, 144, 3840, 192, 5120},      // one step on both sides, then 12 x 320
    {48, 48, 37, 96, 112},            // steps on both sides, then height alone
    {48, 80, 19, 64, 80},             // a step on the width alone reaches 20
    {0, 0, 396, 16, 6336},            // no formats: the zero sides start at 16
};

TEST(VideoCapabilityLargestFormat, H264GrowsTowardMaxFs) {
  for (const GrowthCase& c : kGrowthCases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " to " +
                 std::to_string(c.max_fs));
    video_capability cap;
    video_capability_init(&cap, video_codec_h264);
    cap.area.h264.max_fs = c.max_fs;
    if (c.width != 0) {
      cap.format_count = 2;
      cap.formats[0] = format_of(video_codec_h264, c.width, c.height, 2);
      // The second entry is faster but tiny, so growth that started from the last or the fastest
      // format would miss the expected size.
      cap.formats[1] = format_of(video_codec_h264, 16, 16, 1);  // smaller area, faster
    }
    video_format largest;
    video_capability_largest_format(&largest, &cap);
    EXPECT_EQ(largest.width, c.grown_width);
    EXPECT_EQ(largest.height, c.grown_height);
    // Sides are rounded up to whole macroblocks, and the product is taken in 64 bits. The target
    // is capped at 3840 as in the table, so the row with max-fs 8192 needs only 80 x 48.
    const uint64_t covered = ((uint64_t{largest.width} + 15) / 16) * ((largest.height + 15) / 16);
    EXPECT_GE(covered, std::min(c.max_fs, 3840u));
  }
}

}  // namespace
