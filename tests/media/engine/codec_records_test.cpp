// The codec command records: a record that leads with its size carries the typed record's
// own size (pointers widened several of them past the old 32-bit byte counts), and the RTP
// parameter records read the application's 32-byte message payload word by word.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "media/base/as_codec_commands.h"
#include "media/base/as_packetiser_commands.h"
#include "media/base/as_playout_commands.h"
#include "media/base/vdec_commands.h"
#include "media/base/venc_commands.h"

namespace {

struct SizeWordCase {
  const char* name;
  uint32_t size_word;    // as a default-built record carries it
  size_t typed_size;     // sizeof
  uint32_t word_layout;  // the record's size as 32-bit words would have made it
};

template <typename Record>
SizeWordCase size_case(const char* name, uint32_t word_layout) {
  return {name, Record{}.size, sizeof(Record), word_layout};
}

TEST(CodecRecords, LeadingSizeWordsHoldTheTypedSize) {
  const SizeWordCase cases[] = {
      size_case<video_enc_params>("video_enc_params", 20),
      size_case<h263_create_words>("h263_create_words", 36),
      size_case<h264dec_params>("h264dec_params", 32),
      size_case<h263dec_params>("h263dec_params", 20),
      size_case<g7221enc_params>("g7221enc_params", 16),
      size_case<g711enc_params>("g711enc_params", 12),
      size_case<g7221dec_params>("g7221dec_params", 20),
      size_case<g711dec_params>("g711dec_params", 16),
      size_case<as_encode_record>("as_encode_record", 36),
      size_case<as_decode_record>("as_decode_record", 32),
      size_case<as_decode_stats>("as_decode_stats", 28),
      size_case<as_packetiser_params>("as_packetiser_params", 36),
      size_case<as_packetiser_frame>("as_packetiser_frame", 20),
  };
  for (const SizeWordCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.size_word, c.typed_size);
    // Records without pointers keep their word layout; the others only grow.
    EXPECT_GE(c.typed_size, c.word_layout);
  }
}

template <typename Record>
void expect_payload_words(const char* name) {
  SCOPED_TRACE(name);
  uint32_t payload[8];
  for (uint32_t i = 0; i < 8; ++i) payload[i] = 0x100 + i;
  static_assert(sizeof(Record) == sizeof payload);
  Record record;
  std::memcpy(&record, payload, sizeof record);
  EXPECT_EQ(record.timestamp_present, 0x100u);
  EXPECT_EQ(record.timestamp, 0x101u);
  EXPECT_EQ(record.ssrc_present, 0x102u);
  EXPECT_EQ(record.ssrc, 0x103u);
  EXPECT_EQ(record.sequence_present, 0x104u);
  EXPECT_EQ(record.sequence, 0x105u);
  EXPECT_EQ(record.payload_type_present, 0x106u);
  EXPECT_EQ(record.payload_type, 0x107u);  // the payload type in the eighth word
}

TEST(CodecRecords, RtpParameterRecordsReadTheMessagePayloadInOrder) {
  expect_payload_words<venc_rtp_params>("venc_rtp_params");
  expect_payload_words<as_packetiser_rtp_params>("as_packetiser_rtp_params");
}

}  // namespace
