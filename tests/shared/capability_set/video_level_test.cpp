#include "shared/capability_set/video_level.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shared/capability_set/capability_log.h"
#include "shared/misc/log_output.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_start.h"

namespace {

// ITU-T H.264 (08/2021) Table A-1, level limits, in the table's own columns and
// units: level_idc, MaxMBPS (MB/s), MaxFS (MBs), MaxDpbMbs, MaxBR (1000 bit/s,
// VCL), MaxCPB (1000 bit/s, VCL). Level 1b is left out: our level indexes have
// no slot for it.
struct TableA1Row {
  int level_idc;
  uint32_t max_mbps;
  uint32_t max_fs;
  uint32_t max_dpb_mbs;
  uint32_t max_br_kbit;
  uint32_t max_cpb_kbit;
};
constexpr TableA1Row kTableA1[] = {
    {10, 1485, 99, 396, 64, 175},
    {11, 3000, 396, 900, 192, 500},
    {12, 6000, 396, 2376, 384, 1000},
    {13, 11880, 396, 2376, 768, 2000},
    {20, 11880, 396, 2376, 2000, 2000},
    {21, 19800, 792, 4752, 4000, 4000},
    {22, 20250, 1620, 8100, 4000, 4000},
    {30, 40500, 1620, 8100, 10000, 10000},
    {31, 108000, 3600, 18000, 14000, 14000},
    {32, 216000, 5120, 20480, 20000, 20000},
    {40, 245760, 8192, 32768, 20000, 25000},
    {41, 245760, 8192, 32768, 50000, 62500},
    {42, 522240, 8704, 34816, 50000, 62500},
    {50, 589824, 22080, 110400, 135000, 135000},
    {51, 983040, 36864, 184320, 240000, 240000},
};

TEST(H264LevelLimits, IndexesOneToFifteenFollowTableA1) {
  for (uint32_t index = 1; index <= 15; ++index) {
    const TableA1Row& row = kTableA1[index - 1];
    SCOPED_TRACE("level_idc " + std::to_string(row.level_idc));
    uint32_t fs = 1, mbps = 1, br = 1;
    ASSERT_TRUE(h264_level_limits(index, &fs, &mbps, &br));
    EXPECT_EQ(fs, row.max_fs);
    EXPECT_EQ(mbps, row.max_mbps);
    EXPECT_EQ(br, row.max_br_kbit * 1000);
  }
}

TEST(H264LevelLimits, Level42UsesThePublishedFrameSizeAndRate) {
  uint32_t fs = 0, mbps = 0, br = 0;
  ASSERT_TRUE(h264_level_limits(13, &fs, &mbps, &br));
  EXPECT_EQ(fs, 8704u);
  EXPECT_EQ(mbps, 522240u);
  EXPECT_EQ(br, 50000000u);
}

TEST(H264LevelLimits, IndexZeroIsAllZeroAndUnknownIndexesLeaveOutputsUntouched) {
  uint32_t fs = 7, mbps = 7, br = 7;
  ASSERT_TRUE(h264_level_limits(0, &fs, &mbps, &br));
  EXPECT_EQ(fs + mbps + br, 0u);
  for (uint32_t index : {16u, 255u, UINT32_MAX}) {
    fs = mbps = br = 7;
    EXPECT_FALSE(h264_level_limits(index, &fs, &mbps, &br));
    EXPECT_EQ(fs, 7u);
    EXPECT_EQ(mbps, 7u);
    EXPECT_EQ(br, 7u);
  }
}

TEST(Mpeg4LevelLimits, SimpleProfileLevelsAndUnknownLevels) {
  // ISO/IEC 14496-2 Annex N, Simple Profile: max MBs per VOP, MB/s, bit rate.
  const struct {
    uint32_t level, fs, mbps, br;
  } rows[] = {{1, 99, 1485, 64000}, {2, 396, 5940, 128000}, {3, 396, 11880, 384000}};
  for (const auto& row : rows) {
    uint32_t fs = 0, mbps = 0, br = 0;
    ASSERT_TRUE(mpeg4_level_limits(row.level, &fs, &mbps, &br));
    EXPECT_EQ(fs, row.fs);
    EXPECT_EQ(mbps, row.mbps);
    EXPECT_EQ(br, row.br);
  }
  for (uint32_t level : {0u, 4u}) {
    uint32_t fs = 7, mbps = 7, br = 7;
    EXPECT_FALSE(mpeg4_level_limits(level, &fs, &mbps, &br));
    EXPECT_EQ(fs + mbps + br, 21u);
  }
}

TEST(VideoMacroblockCount, TruncatesWidthFirstAndNeverWraps) {
  EXPECT_EQ(video_macroblock_count(1280, 720), 3600u);
  EXPECT_EQ(video_macroblock_count(176, 144), 99u);
  EXPECT_EQ(video_macroblock_count(31, 31), 1u);  // (1 * 31) / 16
  EXPECT_EQ(video_macroblock_count(15, 1000), 0u);
  // (65536 * 65536) / 16 is 0 in 32 bits; the count is 2^28.
  EXPECT_EQ(video_macroblock_count(1048576, 65536), 268435456u);
  EXPECT_EQ(video_macroblock_count(UINT32_MAX, UINT32_MAX), UINT32_MAX);
}

TEST(H264EffectiveLimits, RaisesOnlyAndSkipsNullOutputs) {
  const h264_level_params params{5, 48000, 100, 0, 1000};
  uint32_t fs = 0, mbps = 0, br = 0;
  h264_effective_limits(&params, &fs, &mbps, &br);
  EXPECT_EQ(fs, 396u);      // 100 is below level 2's 396
  EXPECT_EQ(mbps, 48000u);  // raised above 11880
  EXPECT_EQ(br, 2000000u);
  h264_effective_limits(&params, nullptr, &mbps, nullptr);
  EXPECT_EQ(mbps, 48000u);
}

// h264_level_for_format on 1280x720 at interval 1 on both bases.
struct LevelForFormatCase {
  uint32_t width, height, bit_rate, interval30, interval25, custom_fs;
  bool smallest;
  uint32_t expected;
};
constexpr LevelForFormatCase kLevelForFormatCases[] = {
    {1280, 720, 20000000, 1, 1, 0, true, 10},  // 3.2: the first whose bit rate suffices
    {1280, 720, 20000000, 1, 1, 0, false, 9},  // 3.1: the highest fully used
    {1280, 720, 1000000, 1, 1, 0, true, 9},
    {1280, 720, 1000000, 1, 1, 0, false, 4},  // level 2's bit rate already exceeds 1 Mbit/s
    {176, 144, 64000, 2, 2, 0, true, 1},
    {176, 144, 64000, 0, 0, 0, true, 2},        // intervals 0 count as 1: 2970 MB/s
    {176, 144, 64000, 2, 2, 300, true, 3},      // the custom frame size wins
    {4096, 2304, 300000000, 1, 1, 0, true, 0},  // beyond level 5.1's bit rate
    {4096, 2304, 300000000, 1, 1, 0, false, 15},
    {1920, 1088, 300000000, 1, 1, 0, false, 10},  // level 4 needs more than 8160 MBs
    {1048576, 65536, 0, 1, 1, 0, true, 0},        // 2^28 macroblocks fit no level
};

TEST(H264LevelForFormat, Table) {
  for (const LevelForFormatCase& c : kLevelForFormatCases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                 std::to_string(c.bit_rate) + (c.smallest ? " smallest" : " highest"));
    EXPECT_EQ(h264_level_for_format(c.width, c.height, c.bit_rate, c.interval30, c.interval25,
                                    c.custom_fs, c.smallest),
              c.expected);
  }
}

// The application's content parameters.
constexpr h264_level_params kContentParams{5, 48000, 3072, 0, 0};

TEST(H264CheckFormat, ContentParametersAccept1024x768AndReject1280x1024) {
  uint32_t br = 0, i30 = 0, i25 = 0, mbs = 0;
  ASSERT_TRUE(h264_check_format(&kContentParams, 1024, 768, &br, &i30, &i25, &mbs));
  EXPECT_EQ(mbs, 3072u);
  EXPECT_EQ(i30, 2u);  // ceil(92160 / 48000)
  EXPECT_EQ(i25, 2u);  // ceil(76800 / 48000)
  EXPECT_EQ(br, 2000000u);
  br = i30 = i25 = mbs = 9;
  EXPECT_FALSE(h264_check_format(&kContentParams, 1280, 1024, &br, &i30, &i25, &mbs));
  EXPECT_EQ(br + i30 + i25 + mbs, 36u);  // untouched
}

TEST(H264CheckFormat, ZeroLimitsDoNotTrap) {
  uint32_t br = 9, i30 = 9, i25 = 9, mbs = 9;
  // Level 0 with only max-fs raised: no rate to divide by.
  const h264_level_params fs_only{0, 0, 3600, 0, 0};
  EXPECT_FALSE(h264_check_format(&fs_only, 1280, 720, &br, &i30, &i25, &mbs));
  EXPECT_EQ(i30, 9u);
  // A picture under 16 pixels has no macroblocks: it runs at any rate.
  ASSERT_TRUE(h264_check_format(&fs_only, 8, 8, &br, &i30, &i25, &mbs));
  EXPECT_EQ(i30, 1u);
  EXPECT_EQ(i25, 1u);
  EXPECT_EQ(mbs, 0u);
  const h264_level_params nothing{0, 0, 0, 0, 0};
  ASSERT_TRUE(h264_check_format(&nothing, 15, 15, &br, &i30, &i25, &mbs));
  EXPECT_EQ(i30, 1u);
  EXPECT_FALSE(h264_check_format(&nothing, 16, 16, &br, &i30, &i25, &mbs));
}

TEST(H264CheckFormat, RejectsCustomSizeWhoseCountWraps32Bits) {
  // (1048576 / 16) * 65536 / 16 is 0 in 32-bit arithmetic.
  const h264_level_params huge{15, UINT32_MAX, UINT32_MAX - 1, 0, 0};
  uint32_t br = 0, i30 = 0, i25 = 0, mbs = 0;
  EXPECT_FALSE(h264_check_format(&kContentParams, 1048576, 65536, &br, &i30, &i25, &mbs));
  // With max-fs large enough the count is accepted, and the intervals come from
  // 64-bit products: ceil(2^28 * 30 / (2^32 - 1)) = 2.
  ASSERT_TRUE(h264_check_format(&huge, 1048576, 65536, &br, &i30, &i25, &mbs));
  EXPECT_EQ(mbs, 268435456u);
  EXPECT_EQ(i30, 2u);
  EXPECT_EQ(i25, 2u);
  // A count near 2^32 at a rate of 1 MB/s saturates rather than wraps.
  const h264_level_params slow{0, 1, UINT32_MAX, 0, 0};
  ASSERT_TRUE(h264_check_format(&slow, UINT32_MAX, UINT32_MAX, &br, &i30, &i25, &mbs));
  EXPECT_EQ(i30, UINT32_MAX);
}

TEST(H264FormatsForLevel, ContentParametersStartAt1024x768AndNeverList1280x720) {
  video_format formats[video_capability_max_formats];
  uint32_t count = 99;
  h264_formats_for_level(&kContentParams, formats, &count);
  // Every size of the list from 1024x768 on has at most 3072 macroblocks.
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {1024, 768}, {1024, 576}, {848, 480}, {800, 600}, {768, 448}, {640, 480},
      {576, 448},  {560, 320},  {528, 400}, {512, 288}, {480, 272}, {320, 240},
      {704, 576},  {704, 480},  {352, 288}, {352, 240}, {176, 144}, {176, 120}};
  ASSERT_EQ(count, expected.size());
  for (uint32_t i = 0; i < count; ++i) {
    const video_format& format = formats[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(format.width, expected[i].first);
    EXPECT_EQ(format.height, expected[i].second);
    EXPECT_EQ(format.aspect_numerator, 0u);
    EXPECT_EQ(format.aspect_denominator, 0u);
    EXPECT_EQ(format.codec_word, 5u);
    const uint64_t mbs = uint64_t{format.width / 16} * format.height / 16;
    EXPECT_EQ(format.frame_macroblocks, mbs);
    EXPECT_EQ(format.picture_interval, (mbs * 30 + 47999) / 48000);
    EXPECT_EQ(format.interval25, (mbs * 25 + 47999) / 48000);
  }
}

TEST(H264FormatsForLevel, LevelZeroWithNoRateListsNothing) {
  const h264_level_params fs_only{0, 0, 9000, 0, 0};
  video_format formats[video_capability_max_formats];
  uint32_t count = 99;
  h264_formats_for_level(&fs_only, formats, &count);
  EXPECT_EQ(count, 0u);
}

TEST(Mpeg4CheckFormat, LimitsAndZeroLevel) {
  uint32_t br = 0, interval = 0;
  ASSERT_TRUE(mpeg4_check_format(3, 352, 288, &br, &interval));
  EXPECT_EQ(br, 384000u);
  EXPECT_EQ(interval, 1u);
  ASSERT_TRUE(mpeg4_check_format(2, 352, 288, &br, &interval));
  EXPECT_EQ(interval, 2u);  // ceil(11880 / 5940)
  ASSERT_TRUE(mpeg4_check_format(1, 176, 144, &br, &interval));
  EXPECT_EQ(interval, 2u);  // 2970 / 1485
  br = interval = 9;
  EXPECT_FALSE(mpeg4_check_format(1, 352, 288, &br, &interval));
  EXPECT_EQ(br + interval, 18u);
  // Level 0 (no level fitted) has zero limits: a picture under 16 pixels gives
  // interval 1 and maximum bit rate 0; anything larger is rejected.
  ASSERT_TRUE(mpeg4_check_format(0, 8, 8, &br, &interval));
  EXPECT_EQ(br, 0u);
  EXPECT_EQ(interval, 1u);
  EXPECT_FALSE(mpeg4_check_format(0, 176, 144, &br, &interval));
  br = 9;
  ASSERT_TRUE(mpeg4_check_format(7, 8, 8, &br, &interval));  // unknown level: zero limits too
  EXPECT_EQ(br, 0u);
}

TEST(Mpeg4LevelForFormat, Table) {
  EXPECT_EQ(mpeg4_level_for_format(352, 288, 384000, 1), 3u);
  EXPECT_EQ(mpeg4_level_for_format(352, 288, 400000, 1), 0u);
  EXPECT_EQ(mpeg4_level_for_format(352, 288, 100000, 2), 2u);
  EXPECT_EQ(mpeg4_level_for_format(176, 144, 64000, 2), 1u);
  EXPECT_EQ(mpeg4_level_for_format(176, 144, 64000, 0), 2u);  // interval 0 counts as 1
  EXPECT_EQ(mpeg4_level_for_format(704, 576, 64000, 1), 0u);
}

TEST(Mpeg4FormatsForLevel, Level2ListsTheCifSizesDown) {
  video_format formats[video_capability_max_formats];
  uint32_t count = 0;
  mpeg4_formats_for_level(2, formats, &count);
  // 396 macroblocks: 352x288 and smaller of the list.
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(formats[0].width, 352u);
  EXPECT_EQ(formats[0].height, 288u);
  EXPECT_EQ(formats[0].picture_interval, 2u);
  EXPECT_EQ(formats[3].width, 176u);
  EXPECT_EQ(formats[3].height, 120u);
  EXPECT_EQ(formats[3].aspect_numerator, 0u);
  mpeg4_formats_for_level(0, formats, &count);
  EXPECT_EQ(count, 0u);
}

// --- h264_level_params_from_formats, with its warnings captured.

class LevelParamsFromFormats : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_start_for_tests();
    LogCapture::instance().clear();
    category_ = capability_log_category();
    ASSERT_GE(category_, 0);
    // The formatter is the test's instrument: check it first.
    char line[32];
    print_typed_to_buffer(line, "mpi25 %u", 7u);
    ASSERT_STREQ(line, "mpi25 7");
  }
  static std::vector<std::string> warnings() {
    std::vector<std::string> texts;
    for (const LogCapture::Line& line : LogCapture::instance().lines())
      if (line.level == log_level_warning) texts.push_back(line.text);
    return texts;
  }
  static video_format h264_format(uint32_t width, uint32_t height, uint32_t interval,
                                  uint32_t interval25) {
    video_format format;
    video_format_init(&format, video_codec_h264);
    format.width = width;
    format.height = height;
    format.picture_interval = interval;
    format.interval25 = interval25;
    return format;
  }
  int32_t category_ = -1;
};

TEST_F(LevelParamsFromFormats, ZeroInterval25WarnsAndUsesThePictureInterval) {
  const video_format formats[] = {h264_format(1280, 720, 1, 0)};
  h264_level_params params;
  h264_level_params_from_formats(&params, formats, 1, 1000000, nullptr, category_);
  ASSERT_FALSE(warnings().empty());
  EXPECT_EQ(warnings()[0], "Unexpected mpi25 value 0");
  // Without a reference: the highest level the format fully uses (1.3), capped at 5.
  EXPECT_EQ(params.level_index, 4u);
  // Level 1.3 gives 396 MBs and 11880 MB/s: both raised to what 720p30 needs.
  EXPECT_EQ(params.max_fs, 3600u);
  EXPECT_EQ(params.max_mbps, 108000u);
  EXPECT_EQ(params.max_br, 1000000u);
  EXPECT_EQ(warnings().size(), 1u);  // no reference: nothing advertised to exceed
}

TEST_F(LevelParamsFromFormats, ReferenceCapsTheLevelAndReportsWhatExceedsIt) {
  const video_format formats[] = {h264_format(1280, 720, 1, 1)};
  const h264_level_params reference{8, 0, 0, 0, 0};  // level 3
  h264_level_params params;
  h264_level_params_from_formats(&params, formats, 1, 4000000, &reference, category_);
  EXPECT_EQ(params.level_index, 8u);  // smallest covering is 3.1, capped at the reference's 3
  EXPECT_EQ(params.max_fs, 3600u);
  EXPECT_EQ(params.max_mbps, 108000u);
  EXPECT_EQ(params.max_br, 0u);  // level 3's 10 Mbit/s covers 4 Mbit/s
  const std::vector<std::string> expected = {
      "H.264 TX capability exceeds advertised RX (FS)",
      "requiredMaxMBs=3600, customMaxFrameSize=0",
      "H.264 TX capability exceeds advertised RX (MBPS)",
      "maxMBPS=40500, requiredMaxMBPS=108000, customMaxMacroBlocksPerSecond=0",
  };
  EXPECT_EQ(warnings(), expected);
}

TEST_F(LevelParamsFromFormats, NegativeCategorySilencesTheExceedWarningsOnly) {
  const video_format formats[] = {h264_format(1280, 720, 1, 0)};
  const h264_level_params reference{1, 0, 0, 0, 0};
  h264_level_params params;
  h264_level_params_from_formats(&params, formats, 1, 2000000, &reference, -1);
  EXPECT_EQ(params.level_index, 1u);
  EXPECT_EQ(params.max_br, 2000000u);
  const std::vector<std::string> expected = {"Unexpected mpi25 value 0"};
  EXPECT_EQ(warnings(), expected);
}

TEST_F(LevelParamsFromFormats, StoredLevelIndexIsTakenAsItIs) {
  video_format format = h264_format(352, 288, 1, 1);
  format.codec_word = 9;
  h264_level_params params;
  h264_level_params_from_formats(&params, &format, 1, 0, nullptr, category_);
  EXPECT_EQ(params.level_index, 5u);  // 9 capped at 5 without a reference
  EXPECT_TRUE(warnings().empty());
}

}  // namespace
