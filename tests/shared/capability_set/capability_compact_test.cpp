/*
 * Pins the compact capability records byte by byte: 19 bytes for video and 10 for audio, both
 * opening with a zero byte and a codec number from an external numbering. The two codec mappings
 * are checked on their own first, then records are written, compared with literal bytes and read
 * back, and finally hand-built bytes go to the memory and file readers. A return of 0 means the
 * record was refused. Refusals are counted in state that outlives a single test, so they are
 * measured as a difference.
 */
#include "shared/capability_set/capability_compact.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "shared/capability_set/capability_log.h"

namespace {

TEST(CompactCodecNumbers, VideoMappingAndItsInverse) {
  // The index is the internal type and the value is its external number, so type 8 goes out as 9
  // and 9 comes back as 8. The values do not rise steadily: type 10 keeps 10, between 12 and 15.
  const uint32_t external[] = {0, 1, 4, 5, 6, 7, 8, 11, 9, 12, 10, 15, 13, 14};
  for (uint32_t type = 0; type < 14; ++type) {
    SCOPED_TRACE(type);
    EXPECT_EQ(video_codec_to_external(type), external[type]);
    EXPECT_EQ(video_codec_from_external(external[type]), type);
  }
  EXPECT_EQ(video_codec_to_external(14), 0u);
  // External 2 and 3 are gaps in the table above, and 16 and 255 lie past its largest value, 15.
  // They give 0, the same answer as external 0, so the result alone cannot tell them apart.
  for (uint32_t unused : {2u, 3u, 16u, 255u}) EXPECT_EQ(video_codec_from_external(unused), 0u);
}

TEST(CompactCodecNumbers, AudioSwapsFourPairs) {
  // The swapped pairs are 11 with 13, 12 with 14, 15 with 17 and 16 with 18. Swapping twice
  // restores the number, so the same table holds in both directions.
  const uint32_t external[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 14, 11, 12, 17, 18, 15, 16};
  for (uint32_t type = 0; type < 19; ++type) {
    SCOPED_TRACE(type);
    EXPECT_EQ(audio_codec_to_external(type), external[type]);
    EXPECT_EQ(audio_codec_from_external(external[type]), type);
  }
  EXPECT_EQ(audio_codec_to_external(19), 0u);
  EXPECT_EQ(audio_codec_from_external(19), 0u);
}

TEST(VideoCompactRecord, H264WithoutFormatsHoldsZerosInTheFormatFields) {
  video_capability cap;
  video_capability_init(&cap, video_codec_h264);
  cap.max_bit_rate = 0x01020304;
  uint8_t out[video_capability_compact_bytes];
  // With this filler, a byte the writer skips shows up as 0xEE and cannot pass for an expected
  // zero.
  std::fill(std::begin(out), std::end(out), 0xEE);
  ASSERT_EQ(video_capability_write_compact(&cap, out, sizeof out), 19u);
  const std::vector<uint8_t> expected = {0, 9, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(std::begin(out), std::end(out)), expected);
  EXPECT_EQ(video_capability_write_compact(&cap, out, 18), 0u);
}

TEST(VideoCompactRecord, H263PlusRoundTrip) {
  video_capability cap;
  video_capability_init(&cap, video_codec_h263);
  cap.area.h263.options = h263_option_plus;
  cap.max_bit_rate = 384000;
  // The record has room for one format, so a count of 2 goes out and a count of 1 comes back.
  cap.format_count = 2;
  cap.formats[0] = {2, 352, 288, 12, 11, 0, 0, 0};
  uint8_t out[32];
  ASSERT_EQ(video_capability_write_compact(&cap, out, sizeof out), 19u);
  // Numbers are big-endian: 384000 is 0x0005DC00, then come interval 2, width 352 (0x0160) and
  // height 288 (0x0120). The last byte carries the H.263 plus option.
  const std::vector<uint8_t> expected = {0, 1, 0x00, 0x05, 0xDC, 0x00, 0, 0,    0, 2,
                                         0, 0, 0x01, 0x60, 0,    0,    1, 0x20, 1};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 19), expected);

  video_capability back;
  video_capability_init(&back, video_codec_none);
  ASSERT_EQ(video_capability_read_compact(&back, out, 19), 19u);
  EXPECT_EQ(back.codec_type, 1u);
  EXPECT_EQ(back.max_bit_rate, 384000u);
  EXPECT_EQ(back.format_count, 1u);
  EXPECT_EQ(back.formats[0].picture_interval, 2u);
  EXPECT_EQ(back.formats[0].width, 352u);
  EXPECT_EQ(back.formats[0].height, 288u);
  EXPECT_EQ(back.area.h263.options, h263_option_plus);
  // The record still holds the plus option from the first read, so this proves that a zero last
  // byte clears it.
  out[18] = 0;
  ASSERT_EQ(video_capability_read_compact(&back, out, 19), 19u);
  EXPECT_EQ(back.area.h263.options, 0u);
}

TEST(AudioCompactRecord, RoundTripMapsTheCodecAndClearsG7221RateIndex) {
  audio_capability cap;
  audio_capability_init(&cap, audio_codec_g722_1);
  cap.first_parameter = 1;
  cap.frames_per_packet = 0x0A0B0C0D;
  uint8_t out[audio_capability_compact_bytes];
  ASSERT_EQ(audio_capability_write_compact(&cap, out, sizeof out), 10u);
  const std::vector<uint8_t> expected = {0, 11, 0, 0, 0, 1, 0x0A, 0x0B, 0x0C, 0x0D};
  EXPECT_EQ(std::vector<uint8_t>(std::begin(out), std::end(out)), expected);
  EXPECT_EQ(audio_capability_write_compact(&cap, out, 9), 0u);

  audio_capability back;
  audio_capability_init(&back, audio_codec_none);
  // The rate index is not part of the ten bytes. Presetting it to 1 shows that the reader resets
  // it and leaves no stale rate behind.
  back.area.g722_1.rate_index = 1;
  ASSERT_EQ(audio_capability_read_compact(&back, out, sizeof out), 10u);
  EXPECT_EQ(back.codec_type, 13u);
  EXPECT_EQ(back.first_parameter, 1u);
  EXPECT_EQ(back.frames_per_packet, 0x0A0B0C0Du);
  EXPECT_EQ(back.area.g722_1.rate_index, 0u);
}

TEST(CompactRecord, ShortInputsAndOtherVersionsAreRejectedAndCounted) {
  const uint32_t before = capability_reject_counters().compact_record_bad;
  // Zero bytes would decode as codec 0, so the codec_type checks at the end would notice a reader
  // that stored the codec before refusing.
  uint8_t bytes[19] = {0};
  video_capability video;
  video_capability_init(&video, video_codec_h261);
  audio_capability audio;
  audio_capability_init(&audio, audio_codec_g711_a);
  EXPECT_EQ(video_capability_read_compact(&video, bytes, 18), 0u);
  EXPECT_EQ(audio_capability_read_compact(&audio, bytes, 9), 0u);
  EXPECT_EQ(video_capability_read_compact(&video, nullptr, 19), 0u);
  bytes[0] = 1;
  EXPECT_EQ(video_capability_read_compact(&video, bytes, 19), 0u);
  EXPECT_EQ(audio_capability_read_compact(&audio, bytes, 10), 0u);
  EXPECT_EQ(capability_reject_counters().compact_record_bad - before, 5u);
  EXPECT_EQ(video.codec_type, 2u);  // untouched
  EXPECT_EQ(audio.codec_type, 2u);
}

TEST(CompactRecord, FileReadersTakeExactlyOneRecord) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const uint8_t video_bytes[19] = {0, 9, 0, 0, 0x03, 0xE8, 0, 0,    0, 1,
                                   0, 0, 5, 0, 0,    0,    2, 0xD0, 0};
  const uint8_t audio_bytes[10] = {0, 2, 0, 0, 0, 1, 0, 0, 0, 20};
  std::fwrite(video_bytes, 1, sizeof video_bytes, file);
  std::fwrite(audio_bytes, 1, sizeof audio_bytes, file);
  std::fwrite(audio_bytes, 1, 5, file);  // a cut record
  // Switching a stream from writing to reading needs a repositioning call. From here each reader
  // must consume exactly its own record, or the next one starts at the wrong byte.
  std::rewind(file);
  video_capability video;
  video_capability_init(&video, video_codec_none);
  audio_capability audio;
  audio_capability_init(&audio, audio_codec_none);
  EXPECT_EQ(video_capability_read_compact_file(&video, file), 19u);
  EXPECT_EQ(video.codec_type, 8u);
  EXPECT_EQ(video.max_bit_rate, 1000u);
  EXPECT_EQ(video.formats[0].width, 1280u);
  EXPECT_EQ(video.formats[0].height, 720u);
  EXPECT_EQ(audio_capability_read_compact_file(&audio, file), 10u);
  EXPECT_EQ(audio.codec_type, 2u);
  EXPECT_EQ(audio.frames_per_packet, 20u);
  // Five of the ten bytes are left, so the cut record is refused.
  EXPECT_EQ(audio_capability_read_compact_file(&audio, file), 0u);
  EXPECT_EQ(video_capability_read_compact_file(&video, nullptr), 0u);
  std::fclose(file);
}

}  // namespace
