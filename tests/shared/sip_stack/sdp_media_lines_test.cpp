// The call's media records: the media-line table's init, clear, copy and
// append, the direction bytes and their accessors, and the key set.
#include <gtest/gtest.h>

#include <cstring>

#include "shared/sip_stack/sdp_media_lines.h"

namespace {

// Exercises the plain-data records a call keeps: the media-line table, the direction bytes and the
// key set. A record is first filled with a byte pattern or with values unlike the defaults, then
// passed to one call, so a field that the call wrongly skips or touches shows up. The table used
// for clear and copy has two lines appended after init, and each of its settings differs from what
// init gives, for example 107 against 100 for camera control. That difference lets the tests tell
// clearing from a fresh init.
sdp_media_lines filled_table() {
  sdp_media_lines table;
  sdp_media_lines_init(&table);
  EXPECT_NE(sdp_media_lines_append(&table, "audio", "RTP/AVP", 0, 1), nullptr);
  EXPECT_NE(sdp_media_lines_append(&table, "text", "RTP/AVP", 98, 0), nullptr);
  table.camera_control_payload = 107;
  table.telephone_event_payload = 96;
  table.main_video_label = 3;
  table.content_label = 4;
  table.transmit_bandwidth = 384000;
  table.flags = tunnel_forms | srtp_allowed | fecc_media_data;
  return table;
}

TEST(SdpMediaLines, init_gives_the_documented_defaults) {
  sdp_media_lines table;
  // The fill makes every byte non-zero, so a zero count or an empty name below can only come from
  // init.
  std::memset(&table, 0xA5, sizeof table);
  sdp_media_lines_init(&table);
  EXPECT_EQ(table.count, 0u);
  EXPECT_EQ(table.camera_control_payload, 100u);
  EXPECT_EQ(table.telephone_event_payload, 101u);
  EXPECT_EQ(table.main_video_label, 11u);
  EXPECT_EQ(table.content_label, 12u);
  EXPECT_EQ(table.transmit_bandwidth, 0u);
  EXPECT_EQ(table.flags, 0u);
  EXPECT_STREQ(table.entries[0].media_name, "");
  // Index 15 is the last of the 16 entries, so this shows that init reaches the end of the array.
  EXPECT_EQ(table.entries[15].first_format, 0u);
}

TEST(SdpMediaLines, clear_keeps_flags_labels_payloads_and_bandwidth) {
  sdp_media_lines table = filled_table();
  sdp_media_lines_clear(&table);
  EXPECT_EQ(table.count, 0u);
  EXPECT_STREQ(table.entries[0].media_name, "");
  EXPECT_EQ(table.flags, static_cast<uint32_t>(tunnel_forms | srtp_allowed | fecc_media_data));
  // Init would put 11 here. The 3 shows that clear drops the lines without falling back to the
  // defaults.
  EXPECT_EQ(table.main_video_label, 3u);
  EXPECT_EQ(table.content_label, 4u);
  EXPECT_EQ(table.camera_control_payload, 107u);
  EXPECT_EQ(table.telephone_event_payload, 96u);
  EXPECT_EQ(table.transmit_bandwidth, 384000u);
}

TEST(SdpMediaLines, copy_equals_its_source_in_every_field) {
  const sdp_media_lines source = filled_table();
  sdp_media_lines copy;
  sdp_media_lines_init(&copy);
  sdp_media_lines_copy(&copy, &source);
  // Raw bytes are compared, so entries beyond the count and any padding have to match too, not
  // just the named fields.
  EXPECT_EQ(std::memcmp(&copy, &source, sizeof copy), 0);
}

TEST(SdpMediaLines, append_cuts_texts_to_their_fields_and_stops_at_16) {
  sdp_media_lines table;
  sdp_media_lines_init(&table);
  // Both texts are longer than their fields keep: 40 characters are cut to 32 and 20 to 16. The
  // strlen checks also rely on a terminator standing right after the cut.
  const std::string long_name(40, 'n');
  const std::string long_transport(20, 't');
  sdp_media_line* entry =
      sdp_media_lines_append(&table, long_name.c_str(), long_transport.c_str(), 34, 1);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(std::strlen(entry->media_name), 32u);
  EXPECT_EQ(std::strlen(entry->transport), 16u);
  // The long-named line already holds entry 0, so 15 more fill the table. The next append gets
  // null and leaves the count at 16.
  for (int i = 1; i < 16; ++i) ASSERT_NE(sdp_media_lines_append(&table, "video", "RTP/AVP", 34, 1), nullptr);
  EXPECT_EQ(sdp_media_lines_append(&table, "video", "RTP/AVP", 34, 1), nullptr);
  EXPECT_EQ(table.count, 16u);
}

TEST(SdpMediaDirections, accessors_read_receive_bytes_only_while_sending) {
  sdp_media_directions directions;
  sdp_media_directions_clear(&directions);
  EXPECT_EQ(sdp_media_audio_receive(&directions), 1) << "audio send is 0";
  EXPECT_EQ(sdp_media_camera_control_receive(&directions), 0) << "read as it stands";
  // With the send byte at 1 the accessor returns the stored receive byte, which clear left at 0.
  directions.video_send = 1;
  EXPECT_EQ(sdp_media_video_receive(&directions), 0);
  EXPECT_EQ(sdp_media_video_send(&directions), 1);
  // Null directions read as 1 both ways for content.
  EXPECT_EQ(sdp_media_content_send(nullptr), 1);
  EXPECT_EQ(sdp_media_content_receive(nullptr), 1);
  sdp_media_enable_all(&directions);
  // Reading the record as bytes works only while it consists of one-byte flags; a wider field or
  // padding would fail the loop.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&directions);
  for (size_t i = 0; i < sizeof directions; ++i) EXPECT_EQ(bytes[i], 1) << i;
  sdp_media_directions copy;
  sdp_media_directions_copy(&copy, &directions);
  EXPECT_EQ(std::memcmp(&copy, &directions, sizeof copy), 0);
}

TEST(SdpCryptoSet, init_clears_the_records_and_sets_the_tags_to_1) {
  sdp_crypto_set set;
  std::memset(&set, 0x5A, sizeof set);
  sdp_crypto_set_init(&set);
  for (const rtp_crypto_params& record : set.records) EXPECT_EQ(record.mode, rtp_crypto_mode_none);
  for (uint8_t tag : set.tags) EXPECT_EQ(tag, 1);

  sdp_crypto_set source;
  sdp_crypto_set_init(&source);
  rtp_crypto_params* video_receive = sdp_crypto_set_receive(&source, sdp_crypto_video);
  ASSERT_EQ(rtp_crypto_params_init(video_receive, rtp_crypto_mode_srtp), 0);
  video_receive->key_length = 16;
  video_receive->key[3] = 9;
  // A tag other than init's 1 makes it visible if the copy took tags along.
  source.tags[sdp_crypto_video] = 5;
  sdp_crypto_set_copy(&set, &source);
  // Index 3 ties the array order to the accessor: the record got for video receive must be the
  // fourth one.
  EXPECT_TRUE(rtp_crypto_params_equal(&set.records[3], video_receive));
  EXPECT_EQ(set.records[3].key[3], 9);
  EXPECT_EQ(set.tags[sdp_crypto_video], 1) << "the copy takes the eight records only";
}

}  // namespace
