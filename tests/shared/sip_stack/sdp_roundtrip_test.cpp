// Builder, tokenizer and parser in a row: what an offer says must come back
// from reading it: codec types in order, payload numbers, H.263/H.261 sizes,
// intervals and the plus bit, H.264 profile and level, the bit rates; over
// the tunnel and not, audio only and video with content.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/bfcp/bfcp_support.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sdp_builder.h"
#include "tests/shared/sip_stack/sdp_parse_fixture.h"

namespace {

// Builds an SDP offer from a capability set, reads that text back through the fixture's SdpParsed,
// and compares what returns with what went in. The offer helper first has payload numbers assigned
// around the reserved ones, then writes the session part and the media part into one buffer, in
// that order, sharing a single table of media lines. Each test builds a set, passes the helper's
// text to parsed.run and checks the parsed lists by position, since order is part of what must
// survive. Failed writes are only recorded, so the helper still returns whatever text it has and
// the later checks can print it.
std::string offer(capability_set_ptr set, uint32_t flags, uint32_t receive_bandwidth, bool camera_control) {
  sdp_media_lines table;
  sdp_media_lines_init(&table);
  table.flags = flags;
  sdp_crypto_set keys;
  sdp_crypto_set_init(&keys);
  bfcp_participant_info floor_control;
  bfcp_participant_info_clear(&floor_control);
  // As the connection does: camera control's number only when it is offered.
  std::vector<uint32_t> reserved;
  if (camera_control) reserved.push_back(table.camera_control_payload);
  reserved.push_back(table.telephone_event_payload);
  // Numbers must be assigned after the reserved list is complete, because a codec must not land on
  // one already taken. In the audio-only test just 101 is reserved, so the codecs without a fixed
  // number get 99, 100, 102 and 103. With camera control on, 100 is held back as well.
  capability_set_ptr assigned =
      sdp_assign_payload_types(set, reserved.data(), static_cast<uint32_t>(reserved.size()));
  char storage[8192];
  TextBuffer buffer = text_buffer_over(storage);
  EXPECT_TRUE(sdp_write_session(&buffer, 0x0A000001, receive_bandwidth, "", &table, 5));
  // The same flag decides the port here and the reserved number above, and the two have to agree:
  // without camera control the port is 0 and its payload number is free for a codec. This call
  // takes the assigned set, not the caller's, so the numbers written are the ones just handed out.
  EXPECT_TRUE(sdp_write_media(&buffer, assigned, {}, 5000, 5002, camera_control ? 5004 : 0, 5006, nullptr,
                              true, receive_bandwidth, camera_control, &keys, &floor_control, 0x0A000001,
                              &table, false));
  return std::string(buffer.data, static_cast<size_t>(buffer.length));
}

using SdpRoundTrip = SdpTest;

TEST_F(SdpRoundTrip, audio_only_offer_comes_back_in_order_with_its_numbers) {
  audio_capability g722_1 = sdp_test_audio(audio_codec_g722_1);
  g722_1.area.g722_1.rate_index = 1;  // 24 kbit/s
  audio_capability siren14 = sdp_test_audio(audio_codec_siren14);
  siren14.area.siren14.rate_index = 1;  // 32 kbit/s
  audio_capability aac = sdp_test_audio(audio_codec_aac);
  aac.area.aac.bit_rate_index = 2;
  capability_set_ptr set =
      sdp_test_set({sdp_test_audio(audio_codec_g711_mu), sdp_test_audio(audio_codec_g711_a), g722_1, siren14,
                    sdp_test_audio(audio_codec_g722_1c), sdp_test_audio(audio_codec_g729b), aac,
                    sdp_test_audio(audio_codec_g722)},
                   {}, {});
  const std::string body = offer(set, 0, 768000, false);
  SdpParsed parsed;
  parsed.run(body);
  // The order is that of the set above. G.711, G.729 and G.722 come back with the fixed numbers 0,
  // 8, 18 and 9, while the others count up from 99 and step over 101, which belongs to the
  // telephone events.
  const std::vector<std::pair<uint32_t, uint8_t>> expected = {
      {audio_codec_g711_mu, 0}, {audio_codec_g711_a, 8},    {audio_codec_g722_1, 99}, {audio_codec_siren14, 100},
      {audio_codec_g722_1c, 102}, {audio_codec_g729b, 18}, {audio_codec_aac, 103},   {audio_codec_g722, 9}};
  // This has to stop the test on a mismatch, since the loop and the checks after it index
  // parsed.audio by the expected positions.
  ASSERT_EQ(parsed.audio.size(), expected.size()) << body;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(parsed.audio[i].codec_type, expected[i].first) << i << "\n" << body;
    EXPECT_EQ(parsed.audio[i].payload_type, expected[i].second) << i << "\n" << body;
  }
  EXPECT_EQ(parsed.audio[2].area.g722_1.rate_index, 1u);
  EXPECT_EQ(parsed.audio[3].area.siren14.rate_index, 1u);
  EXPECT_EQ(parsed.audio[4].area.g722_1c.rate_48k, 1);
  EXPECT_EQ(parsed.audio[6].area.aac.bit_rate_index, 2u);
  EXPECT_EQ(parsed.audio[6].area.aac.aac_mode, aac_mode_lc);
  EXPECT_EQ(parsed.telephone_event, 1);
  EXPECT_EQ(parsed.table.telephone_event_payload, 101u);
  EXPECT_EQ(parsed.addresses.entries[sip_stream_audio].rtpPort, 5000);
  // The offer passes 0x0A000001 to both writers, yet the audio entry is expected to keep address 0
  // and to take only the port.
  EXPECT_EQ(parsed.addresses.entries[sip_stream_audio].rtpAddress, 0u);
}

TEST_F(SdpRoundTrip, video_and_content_offer_keeps_sizes_profiles_and_rates) {
  video_capability h264 = sdp_test_video(video_codec_h264, 1000000, {sdp_test_format(1280, 720, 1)});
  video_capability h263 = sdp_test_video(video_codec_h263, 512000,
                                         {sdp_test_format(704, 576, 2), sdp_test_format(352, 288, 1),
                                          sdp_test_format(176, 144, 1), sdp_test_format(128, 96, 1)});
  // The two H.263 entries differ only in the plus bit, so they must come back as two separate
  // entries, told apart by that bit and by payload numbers 34 and 96.
  video_capability h263_plus = h263;
  h263_plus.area.h263.options = h263_option_plus;
  video_capability h261 = sdp_test_video(video_codec_h261, 384000,
                                         {sdp_test_format(352, 288, 2), sdp_test_format(176, 144, 1)});
  capability_set_ptr set = sdp_test_set({sdp_test_audio(audio_codec_g711_mu)}, {h264, h263, h263_plus, h261},
                                        {sdp_test_content(h264), sdp_test_content(h263_plus)});
  const std::string body = offer(set, 0, 768000, true);
  SdpParsed parsed;
  // 600000 is chosen below the 768000 of the offer, so the transmit limit decides the main video
  // rate. The capability's own 1000000 is above both and does not come back.
  parsed.run(body, 600000);
  ASSERT_EQ(parsed.video.size(), 4u) << body;
  const video_capability& main = parsed.video[0];
  EXPECT_EQ(main.codec_type, video_codec_h264);
  EXPECT_TRUE(main.area.h264.baseline);
  EXPECT_EQ(main.payload_type, 98);
  EXPECT_EQ(main.max_bit_rate, 600000u) << "min(b=AS:768, maximum transmit rate 600000)";
  ASSERT_GT(main.format_count, 0u);
  EXPECT_EQ(main.formats[0].width, 1280u);
  EXPECT_EQ(main.formats[0].height, 720u);
  EXPECT_EQ(main.formats[0].codec_word, 4u) << "level 1.3";

  const video_capability& plain = parsed.video[1];
  EXPECT_EQ(plain.codec_type, video_codec_h263);
  EXPECT_EQ(plain.payload_type, 34);
  EXPECT_FALSE(plain.area.h263.options & h263_option_plus);
  ASSERT_EQ(plain.format_count, 4u);
  EXPECT_EQ(plain.formats[0].width, 704u);
  // The interval is kept per size: 704x576 was offered with 2 and the other three sizes with 1, so
  // a reader that mixed up the sizes would show here.
  EXPECT_EQ(plain.formats[0].picture_interval, 2u);
  EXPECT_EQ(plain.formats[3].width, 128u);
  EXPECT_TRUE(parsed.video[2].area.h263.options & h263_option_plus);
  EXPECT_EQ(parsed.video[2].payload_type, 96);
  const video_capability& h261_back = parsed.video[3];
  EXPECT_EQ(h261_back.codec_type, video_codec_h261);
  EXPECT_EQ(h261_back.payload_type, 0) << "31 comes back as 0";
  ASSERT_EQ(h261_back.format_count, 2u);
  EXPECT_EQ(h261_back.formats[0].picture_interval, 2u);

  ASSERT_EQ(parsed.extended.size(), 2u) << body;
  EXPECT_EQ(parsed.extended[0].video.codec_type, video_codec_h264);
  // Content entries get numbers of their own, even for a capability that is also offered as main
  // video: the same H.264 is 98 there and 127 here.
  EXPECT_EQ(parsed.extended[0].video.payload_type, 127);
  EXPECT_EQ(parsed.extended[1].video.codec_type, video_codec_h263);
  EXPECT_EQ(parsed.extended[1].video.payload_type, 126);
  EXPECT_EQ(parsed.camera_control, 1);
  EXPECT_EQ(parsed.table.camera_control_payload, 100u);
  EXPECT_EQ(parsed.addresses.entries[sip_stream_content].rtpPort, 5006);
  EXPECT_STREQ(parsed.table.entries[3].media_name, "content");
}

TEST_F(SdpRoundTrip, tunnel_offer_comes_back_in_tunnel_terms) {
  video_capability h264 = sdp_test_video(video_codec_h264, 1000000,
                                         {sdp_test_format(704, 576, 1), sdp_test_format(320, 240, 2)});
  // The payload numbers of all kinds share one list: with no H.263 video, the
  // content H.263 keeps 34.
  extended_video_capability content_h263 =
      sdp_test_content(sdp_test_video(video_codec_h263, 256000, {sdp_test_format(1024, 768, 3)}));
  content_h263.video.payload_type = 34;
  capability_set_ptr set = sdp_test_set({sdp_test_audio(audio_codec_g722)}, {h264},
                                        {sdp_test_content(h264), content_h263});
  const std::string body = offer(set, tunnel_forms, 768000, true);
  SdpParsed parsed;
  // Here the transmit limit of 2000000 is above the offered 768000, the reverse of the previous
  // test, so the main video comes back with 768000. Content comes back with the full 2000000,
  // although its H.263 capability was built with 256000.
  parsed.run(body, 2000000);
  ASSERT_EQ(parsed.video.size(), 1u) << body;
  const video_capability& tunnel = parsed.video[0];
  EXPECT_TRUE(tunnel.area.h264.baseline);
  ASSERT_EQ(tunnel.format_count, 2u);
  EXPECT_EQ(tunnel.formats[0].width, 352u) << "704x576 goes out as CIF in this form";
  EXPECT_EQ(tunnel.formats[0].height, 288u);
  EXPECT_EQ(tunnel.formats[0].codec_word, 4u) << "level 1.3";
  // Only the 704x576 entry changes size on its way through this form. 320x240 keeps its size, its
  // interval of 2 and its second place.
  EXPECT_EQ(tunnel.formats[1].width, 320u);
  EXPECT_EQ(tunnel.formats[1].picture_interval, 2u);
  EXPECT_EQ(tunnel.max_bit_rate, 768000u);
  ASSERT_EQ(parsed.extended.size(), 2u) << body;
  EXPECT_EQ(parsed.extended[0].video.codec_type, video_codec_h264);
  EXPECT_EQ(parsed.extended[1].video.codec_type, video_codec_h263);
  EXPECT_EQ(parsed.extended[1].video.payload_type, 0) << "content H.263 at 34 comes back as 0";
  ASSERT_EQ(parsed.extended[1].video.format_count, 1u);
  EXPECT_EQ(parsed.extended[1].video.formats[0].width, 1024u);
  EXPECT_EQ(parsed.extended[1].video.formats[0].picture_interval, 3u);
  EXPECT_EQ(parsed.extended[1].video.max_bit_rate, 2000000u) << "no b= on content: the maximum";
}

}  // namespace
