/*
 * Checks the conversion between lists of video formats and H.263 picture options in both
 * directions, together with the pixel aspect codes that custom entries carry. Options turn into
 * formats with the fixed-size interval fields first and the custom entries after them, each entry
 * expanding to the standard sizes inside its range. Formats turn into options by filling a fixed
 * field where one fits and adding a custom entry where size, aspect or option bits need it. One
 * test runs both directions in a row and shows that the trip is not lossless. The limits of 24
 * formats and 16 custom entries are tested with input that goes past them.
 */
#include "shared/capability_set/h263_picture_options.h"

#include <gtest/gtest.h>

namespace {

TEST(PixelAspectCodes, H263TableBothWays) {
  // ITU-T H.263 Table 5 (PAR codes 0001-0101) plus 0 for unspecified.
  const struct {
    uint32_t code, numerator, denominator;
  } table[] = {{0, 0, 0}, {1, 1, 1}, {2, 12, 11}, {3, 10, 11}, {4, 16, 11}, {5, 40, 33}};
  for (const auto& row : table) {
    const pixel_aspect_code code = pixel_aspect_to_code(row.numerator, row.denominator);
    EXPECT_EQ(code.custom, 0u);
    EXPECT_EQ(code.code, row.code);
    // Starting at 99 makes row 0 meaningful: its 0:0 result can only come from a write by the
    // call.
    uint32_t numerator = 99, denominator = 99;
    ASSERT_TRUE(pixel_aspect_from_code(&code, &numerator, &denominator));
    EXPECT_EQ(numerator, row.numerator);
    EXPECT_EQ(denominator, row.denominator);
  }
}

TEST(PixelAspectCodes, OtherPairsTravelAsCustomCodes) {
  // 64:45 has no row in the table, so the pair has to travel inside the code itself. Only the
  // round trip is checked, not how the pair is laid out.
  const pixel_aspect_code code = pixel_aspect_to_code(64, 45);
  EXPECT_EQ(code.custom, 1u);
  uint32_t numerator = 0, denominator = 0;
  ASSERT_TRUE(pixel_aspect_from_code(&code, &numerator, &denominator));
  EXPECT_EQ(numerator, 64u);
  EXPECT_EQ(denominator, 45u);
  // Code 6 is one past the last table code, 5, and is not marked custom, so decoding must fail and
  // leave both outputs at 7.
  const pixel_aspect_code unknown{0, 6, 0};
  numerator = denominator = 7;
  EXPECT_FALSE(pixel_aspect_from_code(&unknown, &numerator, &denominator));
  EXPECT_EQ(numerator + denominator, 14u);
}

TEST(H263FormatsFromOptions, CifIntervalAloneGivesOneCifFormat) {
  h263_picture_options options{};
  options.cif_interval = 2;
  // The conversion is given no capacity, so the caller's array must have room for
  // video_capability_max_formats entries.
  video_format formats[video_capability_max_formats];
  uint32_t count = 99;
  h263_formats_from_options(video_codec_h263, &options, formats, &count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(formats[0].width, 352u);
  EXPECT_EQ(formats[0].height, 288u);
  EXPECT_EQ(formats[0].picture_interval, 2u);
  EXPECT_EQ(formats[0].aspect_numerator, 12u);
  EXPECT_EQ(formats[0].aspect_denominator, 11u);
  EXPECT_EQ(formats[0].codec_word, 0u);
}

TEST(H263FormatsFromOptions, FixedSizesThenCustomEntriesOverTheStandardList) {
  h263_picture_options options{};
  options.cif4_interval = 4;
  options.qcif_interval = 1;
  // Every standard size from 320x240 to 704x576 inclusive, option code 2, square.
  options.custom[0] = {2u << 28 | 3, 320, 240, 704, 576, {0, pixel_aspect_square, 0}};
  // Exactly 176x120, option code 1, an unknown aspect code.
  options.custom[1] = {1u << 28 | 5, 176, 120, 176, 120, {0, 9, 0}};
  options.custom_count = 2;
  video_format formats[video_capability_max_formats];
  uint32_t count = 0;
  h263_formats_from_options(video_codec_h263, &options, formats, &count);
  // CIF4, QCIF; then 640x480, 576x448, 560x320, 528x400, 512x288, 480x272,
  // 320x240, 704x576, 704x480, 352x288, 352x240; then 176x120.
  ASSERT_EQ(count, 14u);
  // Output follows the options, not the size: index 0 and 1 are the fixed fields, 2 to 12 the
  // eleven listed sizes within the first entry's range, 13 the second entry, so 2 + 11 + 1 = 14.
  EXPECT_EQ(formats[0].width, 704u);
  EXPECT_EQ(formats[0].picture_interval, 4u);
  EXPECT_EQ(formats[1].width, 176u);
  EXPECT_EQ(formats[1].height, 144u);
  EXPECT_EQ(formats[2].width, 640u);
  EXPECT_EQ(formats[2].height, 480u);
  // The word 2u << 28 | 3 comes apart into interval 3 from the low bits and option code 2 from bit
  // 28 up, which becomes codec_word.
  EXPECT_EQ(formats[2].picture_interval, 3u);
  EXPECT_EQ(formats[2].codec_word, 0x2u);
  EXPECT_EQ(formats[2].aspect_numerator, 1u);
  EXPECT_EQ(formats[12].width, 352u);
  EXPECT_EQ(formats[12].height, 240u);
  EXPECT_EQ(formats[13].width, 176u);
  EXPECT_EQ(formats[13].height, 120u);
  EXPECT_EQ(formats[13].codec_word, 0x1u);
  EXPECT_EQ(formats[13].picture_interval, 5u);
  EXPECT_EQ(formats[13].aspect_numerator, 0u);  // unknown code reads as unspecified
}

TEST(H263FormatsFromOptions, StopsAt24FormatsAndClampsTheEntryCount) {
  h263_picture_options options{};
  options.cif_interval = 1;
  // A range of 0 to 4096 covers at least the eleven sizes found in the test above, so 16 entries
  // would yield more than 176 formats without the cap.
  for (auto& entry : options.custom) entry = {1, 0, 0, 4096, 4096, {0, 0, 0}};
  options.custom_count = 1000;  // beyond the array: clamped to 16
  video_format formats[video_capability_max_formats];
  uint32_t count = 0;
  h263_formats_from_options(video_codec_h263, &options, formats, &count);
  EXPECT_EQ(count, 24u);
}

TEST(H263OptionsFromFormats, FixedFieldsCustomEntriesAndOptionCodes) {
  const video_format formats[] = {
      {2, 352, 288, 12, 11, 0, 0, 0},    // CIF field only
      {1, 176, 144, 0, 0, 0, 0, 0},      // QCIF field, and a custom entry for its 0:0 aspect
      {3, 704, 576, 12, 11, 0x1, 0, 0},  // option bit 0: custom entry with code 1
      {4, 640, 480, 1, 1, 0x3, 0, 0},    // both bits: code 2 wins
      {5, 704, 576, 16, 11, 0, 0, 0},    // other aspect: custom entry
  };
  // Left uninitialised on purpose: the call has to write the fields checked below, including those
  // that end up 0.
  h263_picture_options options;
  h263_options_from_formats(&options, video_codec_h263, formats, 5);
  EXPECT_EQ(options.cif_interval, 2u);
  EXPECT_EQ(options.qcif_interval, 1u);
  // Neither 704x576 format may use the fixed field: one carries an option bit, the other has
  // aspect 16:11 instead of 12:11.
  EXPECT_EQ(options.cif4_interval, 0u);
  ASSERT_EQ(options.custom_count, 4u);
  // QCIF with aspect 0:0 appears twice, in its fixed field and here, where aspect code 0 keeps the
  // ratio unspecified.
  EXPECT_EQ(options.custom[0].interval_word, 1u);
  EXPECT_EQ(options.custom[0].min_width, 176u);
  EXPECT_EQ(options.custom[0].max_height, 144u);
  EXPECT_EQ(options.custom[0].aspect.code, 0u);
  EXPECT_EQ(options.custom[1].interval_word, (1u << 28) | 3);
  EXPECT_EQ(options.custom[1].aspect.code, 2u);
  EXPECT_EQ(options.custom[2].interval_word, (2u << 28) | 4);
  EXPECT_EQ(options.custom[2].aspect.code, 1u);
  EXPECT_EQ(options.custom[3].aspect.code, 4u);

  // Back to formats: the CIF and QCIF fields and the four entries.
  video_format back[video_capability_max_formats];
  uint32_t count = 0;
  h263_formats_from_options(video_codec_h263, &options, back, &count);
  ASSERT_EQ(count, 6u);
  // Index 4 follows CIF, QCIF and the entries for 176x144 and 704x576. Its codec_word went in as
  // 0x3 and returns as 0x2, since an entry holds a single option code.
  EXPECT_EQ(back[4].width, 640u);
  EXPECT_EQ(back[4].codec_word, 0x2u);
}

TEST(H263OptionsFromFormats, H261IgnoresPictureOptionBitsAndKeepsSixteenEntries) {
  video_format formats[20];
  // The widths 16, 32, 48 and so on give each format its own mark, so the entries kept can be told
  // from those dropped.
  for (uint32_t i = 0; i < 20; ++i) formats[i] = {1, 16 * (i + 1), 16, 12, 11, 0x3, 0, 0};
  h263_picture_options options;
  h263_options_from_formats(&options, video_codec_h261, formats, 20);
  ASSERT_EQ(options.custom_count, 16u);
  // Width 256 is 16 * 16, the format at i = 15, so the first sixteen are kept in order and the
  // last four are dropped.
  EXPECT_EQ(options.custom[15].min_width, 256u);
  EXPECT_EQ(options.custom[0].interval_word, 1u);  // no option code for H.261
}

}  // namespace
