// The SDP builder: golden bodies for a tunnel offer and a direct offer with
// floor control, the line positions an earlier exchange fixed, answers that
// disable what is not shared, payload numbers without clashes, the H.264 fmtp
// levels, the G.729 choice, keys, bandwidth caps and cut bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/bfcp/bfcp_support.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sdp_builder.h"
#include "tests/shared/sip_stack/sdp_test_fixture.h"

namespace {

constexpr uint32_t kLocal = 0x0A000001;  // 10.0.0.1

// Holds the inputs of one body with usable defaults; a test changes what it needs and calls run().
// The table outlives a run, so a second run() on the same Build sees the media lines recorded by
// the first, as a later body on a connection would. The two fit flags describe the latest run
// only.
struct Build {
  capability_set_ptr offered;
  capability_set_ptr remote;
  uint16_t audio_port = 5000, video_port = 5002, camera_port = 5004, content_port = 5006;
  sdp_media_directions directions{1, 1, 1, 1, 1, 1, 1, 1};
  bool telephone_event = false;
  uint32_t receive_bandwidth = 768000;
  bool camera_control = false;
  sdp_crypto_set keys{};
  bfcp_participant_info floor_control{};
  sdp_media_lines table{};
  const char* information = "";
  uint32_t session_id = 1234;
  bool answer = false;
  size_t buffer_size = 8192;
  bool session_fit = false;
  bool media_fit = false;

  // No test sets the telephone-event or camera-control payload numbers, so the bodies depend on
  // the starting values in the table, which must be initialised before run() reads them.
  Build() {
    sdp_media_lines_init(&table);
    sdp_crypto_set_init(&keys);
    bfcp_participant_info_clear(&floor_control);
  }
  // What the connection does: payload numbers for an offer, then both parts.
  std::string run() {
    // An answer skips the assignment and passes the offered set on as it is, which leaves the
    // avoidance of payload clashes to the media writer.
    capability_set_ptr set = offered;
    if (!answer) {
      std::vector<uint32_t> reserved;
      // The camera-control number is reserved only if that line can go out, while the
      // telephone-event number is reserved even when telephone_event is false.
      if (camera_port && camera_control) reserved.push_back(table.camera_control_payload);
      reserved.push_back(table.telephone_event_payload);
      set = sdp_assign_payload_types(offered, reserved.data(), static_cast<uint32_t>(reserved.size()));
    }
    // The storage has exactly buffer_size bytes, which lets a test cut the body at a chosen place.
    std::vector<char> storage(buffer_size);
    TextBuffer buffer = text_buffer_over(storage.data(), storage.size());
    // Both parts write into the same buffer, so the session lines must come first and the media
    // lines continue behind them. The returned string copies the text before the storage goes
    // away.
    session_fit = sdp_write_session(&buffer, kLocal, receive_bandwidth, information, &table, session_id);
    media_fit = sdp_write_media(&buffer, set, remote, audio_port, video_port, camera_port,
                                content_port, &directions, telephone_event, receive_bandwidth,
                                camera_control, &keys, &floor_control, kLocal, &table, answer);
    return std::string(buffer.data, static_cast<size_t>(buffer.length));
  }
};

// Ends every line, the last included, with the CR LF that SDP asks for, so a comparison with a
// whole body also checks the line ends.
std::string lines(std::initializer_list<const char*> all) {
  std::string text;
  for (const char* line : all) text += std::string(line) + "\r\n";
  return text;
}

// The third number of each format is its frame interval. 320x240 has no name of its own in the
// tunnel form and appears there as CUSTOM=320,240,1.
video_capability h264_cif_family() {
  return sdp_test_video(video_codec_h264, 768000,
                        {sdp_test_format(352, 288, 1), sdp_test_format(704, 576, 2),
                         sdp_test_format(320, 240, 1)});
}

extended_video_capability h264_content() {
  return sdp_test_content(sdp_test_video(video_codec_h264, 384000, {sdp_test_format(352, 288, 1)}));
}

using SdpBuilder = SdpTest;

TEST_F(SdpBuilder, tunnel_offer_has_audio_video_camera_control_and_content_in_tunnel_forms) {
  Build build;
  build.offered = sdp_test_set({sdp_test_audio(audio_codec_g711_mu), sdp_test_audio(audio_codec_g722)},
                               {h264_cif_family()}, {h264_content()});
  build.table.flags = tunnel_forms;
  build.telephone_event = true;
  build.camera_control = true;
  build.floor_control.conference_id = 7;  // no floor-control line over the tunnel all the same
  // The whole body is compared, so an extra line fails the test as surely as a missing one. The
  // bandwidth of 768000 bit/s appears as 768, since b=AS counts in kilobits.
  EXPECT_EQ(build.run(), lines({
                             "v=0",
                             "o=NORVEX 1234 0 IN IP4 10.0.0.1",
                             "s=-",
                             "c=IN IP4 10.0.0.1",
                             "b=AS:768",
                             "t=0 0",
                             "m=audio 5000 RTP/AVP 0 9 101",
                             "a=rtpmap:0 PCMU/8000/1",
                             "a=rtpmap:9 G722/8000",
                             "a=rtpmap:101 telephone-event/8000",
                             "a=fmtp:101 0-15",
                             "a=sendrecv",
                             "m=video 5002 RTP/AVP 98",
                             "b=AS:768",
                             "a=rtpmap:98 H264/90000",
                             "a=fmtp:98 profile-level-id=tunnel;CIF=1;CIF=2;CUSTOM=320,240,1",
                             "a=sendrecv",
                             "m=application 5004 RTP/AVP 100",
                             "a=rtpmap:100 H224/4800",
                             "a=sendrecv",
                             "m=content 5006 RTP/AVP 127",
                             "a=rtpmap:127 C239-264/90000",
                             "a=fmtp:127 profile-level-id=42e00c;max-mbps=11880",
                             "a=sendrecv",
                         }));
  EXPECT_TRUE(build.session_fit);
  EXPECT_TRUE(build.media_fit);
  // The offer records its lines in the order in which it writes them: audio, video, application,
  // content. Later bodies take their positions from these entries, so the order here matters
  // beyond this one body.
  ASSERT_EQ(build.table.count, 4u);
  EXPECT_STREQ(build.table.entries[2].media_name, "application");
  EXPECT_STREQ(build.table.entries[3].media_name, "content");
  EXPECT_TRUE(log_.contains(log_level_trace, "Building SDP with 2 audio capabilities"));
}

TEST_F(SdpBuilder, direct_offer_with_floor_control_orders_and_labels_its_lines) {
  Build build;
  build.offered = sdp_test_set(
      {sdp_test_audio(audio_codec_g711_mu), sdp_test_audio(audio_codec_g722)},
      {sdp_test_video(video_codec_h264, 1000000, {sdp_test_format(1280, 720, 1)})}, {h264_content()});
  build.camera_control = true;
  build.floor_control.conference_id = 1;
  // The cap applies to the session's b=AS line and to the one of the main video. The max-br=1000
  // in the fmtp line does not come from here but from the capability's own 1000000 bit/s.
  build.receive_bandwidth = 4000000;  // announced as 1920
  // The i= line has to stand between s= and c=, the order that SDP fixes for session lines.
  build.information = "Room 4";
  build.session_id = 77;
  EXPECT_EQ(build.run(), lines({
                             "v=0",
                             "o=NORVEX 77 0 IN IP4 10.0.0.1",
                             "s=-",
                             "i=Room 4",
                             "c=IN IP4 10.0.0.1",
                             "b=AS:1920",
                             "t=0 0",
                             "m=audio 5000 RTP/AVP 0 9",
                             "a=rtpmap:0 PCMU/8000/1",
                             "a=rtpmap:9 G722/8000",
                             "a=sendrecv",
                             "m=video 5002 RTP/AVP 98",
                             "b=AS:1920",
                             "a=rtpmap:98 H264/90000",
                             "a=fmtp:98 profile-level-id=42e00d;max-mbps=108000;max-fs=3600;max-br=1000",
                             "a=sendrecv",
                             "a=content:main",
                             "a=label:11",
                             "m=application 0 TCP/BFCP *",
                             "a=floorctrl:s-only",
                             "a=setup:passive",
                             "a=connection:new",
                             "m=application 5004 RTP/AVP 100",
                             "a=rtpmap:100 H224/4800",
                             "a=sendrecv",
                             "m=video 5006 RTP/AVP 127",
                             "a=rtpmap:127 H264/90000",
                             "a=fmtp:127 profile-level-id=42e00c;max-mbps=11880",
                             "a=sendrecv",
                             "a=content:slides",
                             "a=label:12",
                         }));
}

TEST_F(SdpBuilder, later_bodies_keep_the_positions_of_the_first_exchange) {
  Build build;
  build.offered = sdp_test_set({sdp_test_audio(audio_codec_g711_a)},
                               {sdp_test_video(video_codec_h261, 384000, {sdp_test_format(176, 144, 1)})}, {});
  build.answer = true;
  // The peer's SDP had video, a text line and audio, in that order.
  ASSERT_NE(sdp_media_lines_append(&build.table, "video", "RTP/AVP", 31, 1), nullptr);
  // Nothing in the offered set matches a text line. It still keeps its place, with port 0 and the
  // payload number 98 recorded here, because an SDP answer pairs its lines with those of the offer
  // by position.
  ASSERT_NE(sdp_media_lines_append(&build.table, "text", "RTP/AVP", 98, 0), nullptr);
  ASSERT_NE(sdp_media_lines_append(&build.table, "audio", "RTP/AVP", 8, 1), nullptr);
  build.remote = sdp_test_set({sdp_test_audio(audio_codec_g711_a)},
                              {sdp_test_video(video_codec_h261, 0, {})}, {});
  // Directions are seen from this side: without audio sending the audio line becomes recvonly, and
  // without video receiving the video line becomes sendonly.
  build.directions.audio_send = 0;
  build.directions.video_receive = 0;
  build.table.main_video_label = 0;
  const std::string body = build.run();
  const size_t video = body.find("m=video 5002 RTP/AVP 31\r\n");
  const size_t text = body.find("m=text 0 RTP/AVP 98\r\n");
  const size_t audio = body.find("m=audio 5000 RTP/AVP 8\r\n");
  ASSERT_NE(video, std::string::npos) << body;
  ASSERT_NE(text, std::string::npos) << body;
  ASSERT_NE(audio, std::string::npos) << body;
  EXPECT_LT(video, text);
  EXPECT_LT(text, audio);
  EXPECT_NE(body.find("a=fmtp:31 QCIF=1\r\na=sendonly\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("a=rtpmap:8 PCMA/8000/1\r\na=recvonly\r\n"), std::string::npos) << body;
  // The writer fills the entries already in the table; a count above 3 would mean that it had
  // appended a second audio or video line.
  EXPECT_EQ(build.table.count, 3u);

  // Runs the same Build again with one more flag, which leaves the disabled text line out instead
  // of writing it with port 0.
  build.table.flags |= omit_disabled_lines;
  EXPECT_EQ(build.run().find("m=text"), std::string::npos);
}

// This side has only G.722 and the peer only G.711 mu-law, while both share H.261.
TEST_F(SdpBuilder, an_answer_sharing_no_audio_codec_disables_the_audio_line) {
  Build build;
  build.answer = true;
  build.offered = sdp_test_set({sdp_test_audio(audio_codec_g722)},
                               {sdp_test_video(video_codec_h261, 384000, {sdp_test_format(352, 288, 2)})}, {});
  build.remote = sdp_test_set({sdp_test_audio(audio_codec_g711_mu)},
                              {sdp_test_video(video_codec_h261, 0, {})}, {});
  ASSERT_NE(sdp_media_lines_append(&build.table, "audio", "RTP/AVP", 0, 1), nullptr);
  ASSERT_NE(sdp_media_lines_append(&build.table, "video", "RTP/AVP", 31, 1), nullptr);
  build.table.main_video_label = 0;
  const std::string body = build.run();
  // The video line follows the disabled audio line directly in the expected text, so the test also
  // shows that no rtpmap or direction is written under a line with port 0. The 0 at its end is the
  // payload number from the table.
  EXPECT_NE(body.find("\r\nm=audio 0 RTP/AVP 0\r\nm=video 5002 RTP/AVP 31\r\n"), std::string::npos)
      << body;
}

// Both variants use the static payload number 18, so one m= line cannot tell them apart and a
// single one has to be chosen.
TEST_F(SdpBuilder, of_two_g729_variants_only_annex_b_goes_out) {
  Build build;
  build.offered = sdp_test_set({sdp_test_audio(audio_codec_g729a), sdp_test_audio(audio_codec_g729b)}, {}, {});
  const std::string body = build.run();
  EXPECT_NE(body.find("m=audio 5000 RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\na=fmtp:18 annexb=yes\r\n"
                      "a=sendrecv\r\n"),
            std::string::npos)
      << body;
  // The flag changes the encoding name in the rtpmap line; the payload number stays 18.
  build.table.flags = g729_annex_a_name;
  EXPECT_NE(build.run().find("a=rtpmap:18 G729A/8000\r\n"), std::string::npos);
}

TEST_F(SdpBuilder, reserved_numbers_move_dynamic_payloads_out_of_their_way) {
  audio_capability g722_1 = sdp_test_audio(audio_codec_g722_1);
  audio_capability siren14 = sdp_test_audio(audio_codec_siren14);
  video_capability h264 = sdp_test_video(video_codec_h264, 384000, {sdp_test_format(352, 288, 1)});
  capability_set_ptr set = sdp_test_set({g722_1, siren14}, {h264}, {h264_content()});
  const uint32_t reserved[] = {100, 101};
  capability_set_ptr assigned = sdp_assign_payload_types(set, reserved, 2);
  // Different pointers show that the numbers went into a new set and the caller's set was not
  // returned.
  ASSERT_NE(assigned.get(), set.get());
  audio_capability audio[2];
  video_capability video[1];
  extended_video_capability extended[1];
  // These have to be ASSERTs: the arrays are uninitialised, and an entry may be read only once the
  // count says that it was filled.
  ASSERT_EQ(capability_set_get_audio_caps(assigned, audio, nullptr, 2), 2u);
  ASSERT_EQ(capability_set_get_video_caps(assigned, video, nullptr, 1), 1u);
  ASSERT_EQ(capability_set_get_extended_video_caps(assigned, extended, nullptr, 1), 1u);
  EXPECT_EQ(audio[0].payload_type, 99);   // G.722.1
  EXPECT_EQ(audio[1].payload_type, 102);  // Siren14: 100 and 101 are reserved
  EXPECT_EQ(video[0].payload_type, 98);
  EXPECT_EQ(extended[0].video.payload_type, 127);
}

// Plain H.263 keeps its static number 34. The two plus variants differ from it only in their
// options and cannot share that number, so they get 96 and 97, the first of the dynamic range.
TEST_F(SdpBuilder, h263_plus_beside_h263_moves_into_the_dynamic_range) {
  video_capability plain = sdp_test_video(video_codec_h263, 384000, {sdp_test_format(352, 288, 1)});
  video_capability plus = plain;
  plus.area.h263.options = h263_option_plus;
  video_capability second_plus = plus;
  Build build;
  build.offered = sdp_test_set({}, {plain, plus, second_plus}, {});
  build.table.main_video_label = 0;
  const std::string body = build.run();
  EXPECT_NE(body.find("m=video 5002 RTP/AVP 34 96 97\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("a=rtpmap:34 H263/90000\r\na=fmtp:34 CIF=1\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("a=rtpmap:96 H263-1998/90000\r\n"), std::string::npos) << body;
}

TEST_F(SdpBuilder, an_answer_keeps_aac_off_the_telephone_event_number) {
  audio_capability aac = sdp_test_audio(audio_codec_aac);
  aac_capability_init(&aac, aac_mode_lc);
  Build build;
  // As an answer does not pass through sdp_assign_payload_types, this checks that the media writer
  // itself steps over 101, the telephone-event number, and gives AAC 102.
  build.answer = true;
  build.offered = sdp_test_set({aac}, {}, {});
  build.telephone_event = true;
  const std::string body = build.run();
  EXPECT_NE(body.find("m=audio 5000 RTP/AVP 102 101\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("a=rtpmap:102 MP4A-LATM/32000\r\n"), std::string::npos) << body;
}

TEST_F(SdpBuilder, too_many_reserved_numbers_leave_the_set_unchanged) {
  capability_set_ptr set = sdp_test_set({sdp_test_audio(audio_codec_siren14)}, {}, {});
  // The number of entries is what counts here, not their values: all 65 are the same 5, which is
  // not even a dynamic number. Getting the same pointer back shows that the set was left alone.
  std::vector<uint32_t> reserved(65, 5);
  EXPECT_EQ(sdp_assign_payload_types(set, reserved.data(), 65).get(), set.get());
  EXPECT_TRUE(log_.contains(log_level_warning, "Too many reserved payloads - unable to ensure no clashes"));
  std::vector<uint32_t> every_dynamic;
  // 96 to 127 is the whole dynamic range, 32 numbers, so none remains for Siren14.
  for (uint32_t n = 96; n <= 127; ++n) every_dynamic.push_back(n);
  EXPECT_EQ(sdp_assign_payload_types(set, every_dynamic.data(), 32).get(), set.get());
  EXPECT_TRUE(log_.contains(log_level_warning, "Out of dynamic payload range, reduce available codecs"));
}

TEST_F(SdpBuilder, a_key_is_never_offered_without_a_cipher) {
  Build build;
  build.offered = sdp_test_set({sdp_test_audio(audio_codec_g711_mu)}, {}, {});
  build.table.flags = srtp_allowed;
  // Points into build.keys, so the fields set below reach the writer through run().
  rtp_crypto_params* key = sdp_crypto_set_transmit(&build.keys, sdp_crypto_audio);
  ASSERT_EQ(rtp_crypto_params_init(key, rtp_crypto_mode_srtp), 0);
  key->suite = rtp_crypto_suite_aes_cm;
  key->key_length = 16;
  key->salt_length = 14;
  key->tag_length = 10;
  // Makes sure that the key itself is complete, so the missing a=crypto line cannot be put down to
  // an invalid key. The m= line has to stay at plain RTP/AVP as well, since a secure profile
  // without a key would be of no use to the peer.
  ASSERT_TRUE(sdp_crypto_key_valid(key));
  const std::string body = build.run();
  EXPECT_NE(body.find("m=audio 5000 RTP/AVP 0\r\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("a=crypto"), std::string::npos) << body;
}

TEST_F(SdpBuilder, crypto_lines_spell_the_suite_and_the_key) {
  rtp_crypto_params key;
  ASSERT_EQ(rtp_crypto_params_init(&key, rtp_crypto_mode_srtp), 0);
  key.suite = rtp_crypto_suite_f8;
  key.key_length = 16;
  key.salt_length = 14;
  key.tag_length = 10;
  key.authenticated = 1;
  // Key and salt together count from 0 to 29, so a swapped or shortened part would show in the
  // Base64 text. Their 30 bytes give 40 characters without padding.
  for (int i = 0; i < 16; ++i) key.key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 14; ++i) key.salt[i] = static_cast<uint8_t>(16 + i);
  char storage[256];
  TextBuffer buffer = text_buffer_over(storage);
  sdp_write_crypto(&buffer, &key, 3);
  // Base64 of the bytes 0..29, as RFC 4648's alphabet spells them.
  EXPECT_STREQ(storage, "a=crypto:3  F8_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd\r\n");
  key.suite = rtp_crypto_suite_aes_cm;
  // The tag length is in bytes and the suite name states bits: 10 gives the ending 80 and 4 gives
  // 32.
  key.tag_length = 4;
  key.authenticated = 0;
  // A new buffer over the same storage starts writing at its beginning again; the old one would
  // continue behind the first line.
  buffer = text_buffer_over(storage);
  sdp_write_crypto(&buffer, &key, 1);
  EXPECT_STREQ(storage,
               "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd "
               "UNAUTHENTICATED_SRTP\r\n");
  key.tag_length = 8;  // no such suite
  // Clears the previous line, since nothing is written for an unknown suite and the old text would
  // otherwise still be there to compare.
  storage[0] = '\0';
  buffer = text_buffer_over(storage);
  sdp_write_crypto(&buffer, &key, 1);
  EXPECT_STREQ(storage, "");
}

TEST_F(SdpBuilder, peer_quirks_change_the_lines_they_name) {
  Build build;
  audio_capability aac = sdp_test_audio(audio_codec_aac);
  build.offered = sdp_test_set({aac}, {sdp_test_video(video_codec_h264, 384000, {sdp_test_format(352, 288, 1)})}, {});
  build.table.flags = fixed_h264_answer;  // set for answers to that peer
  build.answer = true;
  std::string body = build.run();
  // For this peer no b=AS line may appear, neither for the session nor for the video. The video
  // line has b=TIAS instead, which counts in bits per second, and the fixed payload number 112.
  EXPECT_EQ(body.find("b=AS"), std::string::npos) << body;
  EXPECT_NE(body.find("m=video 5002 RTP/AVP 112\r\nb=TIAS:4000000\r\na=rtpmap:112 H264/90000\r\n"
                      "a=fmtp:112 profile-level-id=ABCDEF;"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("a=rtpmap:96 mpeg4-generic/48000\r\n"), std::string::npos) << body;

  // A separate Build keeps the flags and the recorded media lines of the first peer out of this
  // body.
  Build ct;
  ct.offered = sdp_test_set({}, {sdp_test_video(video_codec_h261, 384000, {sdp_test_format(352, 288, 1)})}, {});
  ct.table.flags = session_bandwidth_ct;
  // The two directions use different lines: the 384000 sent becomes i=txAS:384, and the default
  // 768000 received becomes b=CT:768.
  ct.table.transmit_bandwidth = 384000;
  body = ct.run();
  EXPECT_NE(body.find("s=-\r\ni=txAS:384\r\nc=IN IP4 10.0.0.1\r\nb=CT:768\r\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("b=AS"), std::string::npos) << body;

  Build h263;
  h263.offered = sdp_test_set({}, {sdp_test_video(video_codec_h263, 384000,
                                                  {sdp_test_format(704, 576, 2), sdp_test_format(176, 144, 1),
                                                   sdp_test_format(352, 288, 1), sdp_test_format(640, 480, 1)})},
                              {});
  // The formats go out from the largest to the smallest whatever their order in the capability,
  // each with its interval. 640x480 has no name among the H.263 picture sizes used here and is
  // left out.
  EXPECT_NE(h263.run().find("a=fmtp:34 CIF4=2;CIF=1;QCIF=1\r\n"), std::string::npos);
  h263.table.flags = no_cif4;
  EXPECT_NE(h263.run().find("a=fmtp:34 CIF=1;QCIF=1\r\n"), std::string::npos);
}

TEST_F(SdpBuilder, a_body_that_does_not_fit_is_reported) {
  Build build;
  build.offered = sdp_test_set({sdp_test_audio(audio_codec_g711_mu)}, {h264_cif_family()}, {});
  // The session lines take 79 bytes, which leaves 41. The audio m= line and its rtpmap need 24
  // each, so the media part is cut within the rtpmap.
  build.buffer_size = 120;
  (void)build.run();
  EXPECT_TRUE(build.session_fit);
  EXPECT_FALSE(build.media_fit);
  // The v= and o= lines alone take 38 bytes, so 40 already cuts the session part at the s= line.
  build.buffer_size = 40;
  (void)build.run();
  EXPECT_FALSE(build.session_fit);
}

TEST_F(SdpBuilder, a_seventeenth_media_line_is_dropped_with_a_warning) {
  Build build;
  build.answer = true;
  build.offered = sdp_test_set({sdp_test_audio(audio_codec_g711_mu)}, {}, {});
  // Fills the table with 16 entries of another media type. None can serve as the audio line, so
  // audio would need a seventeenth and is given up.
  for (int i = 0; i < 16; ++i) ASSERT_NE(sdp_media_lines_append(&build.table, "text", "RTP/AVP", 98, 0), nullptr);
  const std::string body = build.run();
  EXPECT_EQ(body.find("m=audio"), std::string::npos);
  EXPECT_TRUE(log_.contains(log_level_warning, "Too many media lines in sdp - unable to add audio description"));
}

struct LevelCase {
  uint32_t width, height, interval, bit_rate;
  const char* fmtp;
};

TEST_F(SdpBuilder, h264_fmtp_states_the_level_and_what_exceeds_it) {
  // The last two hex digits are the H.264 level times ten: 0d is 13, level 1.3. In these cases it
  // follows the bit rate, and limits that the format exceeds are added. For 1280x720 there are 80
  // x 45 = 3600 macroblocks, at 30 frames a second 108000, both above level 1.3, as are 1000
  // kbit/s. 352x288 at 768 kbit/s meets that level exactly and needs no addition.
  const LevelCase cases[] = {
      {1280, 720, 1, 1000000, "profile-level-id=42e00d;max-mbps=108000;max-fs=3600;max-br=1000"},
      {176, 144, 1, 64000, "profile-level-id=42e00a;max-mbps=2970"},
      {352, 288, 1, 768000, "profile-level-id=42e00d"},
      {352, 288, 1, 2000000, "profile-level-id=42e014"},
      {704, 576, 1, 2000000, "profile-level-id=42e014;max-mbps=47520;max-fs=1584"},
  };
  for (const LevelCase& c : cases) {
    Build build;
    build.offered = sdp_test_set({}, {sdp_test_video(video_codec_h264, c.bit_rate,
                                                     {sdp_test_format(c.width, c.height, c.interval)})}, {});
    build.table.main_video_label = 0;
    // The line end belongs to the expected text, so an unneeded parameter after the level makes
    // the search fail.
    const std::string expected = std::string("a=fmtp:98 ") + c.fmtp + "\r\n";
    const std::string body = build.run();
    EXPECT_NE(body.find(expected), std::string::npos) << c.width << "x" << c.height << "\n" << body;
  }
}

}  // namespace
