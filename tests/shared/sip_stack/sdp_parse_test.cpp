// The SDP answer parser: which sections are taken, the capabilities each
// encoding gives, stream addresses and hold, directions, keys, camera control,
// floor control, the media-line table and the close reason.
#include <gtest/gtest.h>

#include <string>

#include "shared/sip_stack/sdp_parse.h"
#include "tests/shared/sip_stack/sdp_parse_fixture.h"

namespace {

using SdpParse = SdpTest;

std::string body(std::initializer_list<const char*> media) {
  std::string text = sdp_lines({"v=0", "o=- 1 1 IN IP4 10.0.0.2", "s=-", "c=IN IP4 10.0.0.2", "t=0 0"});
  for (const char* line : media) text += std::string(line) + "\r\n";
  return text;
}

TEST_F(SdpParse, a_port_0_audio_line_does_not_take_the_audio_stream) {
  SdpParsed parsed;
  // Port 0 marks a stream as not in use, so the second line supplies the port, the address and the
  // only capability. The rtcp line carries its own port and address: 6009 instead of the usual RTP
  // port plus one, 6001.
  parsed.run(body({"m=audio 0 RTP/AVP 0", "m=audio 6000 RTP/AVP 8", "a=rtcp:6009 IN IP4 10.0.0.9"}));
  ASSERT_EQ(parsed.audio.size(), 1u);
  EXPECT_EQ(parsed.audio[0].codec_type, audio_codec_g711_a);
  EXPECT_EQ(parsed.audio[0].payload_type, 8);
  EXPECT_EQ(parsed.audio[0].frames_per_packet, 60u);
  const StreamAddress& audio = parsed.addresses.entries[sip_stream_audio];
  EXPECT_EQ(audio.rtpPort, 6000);
  EXPECT_EQ(audio.rtpAddress, 0u) << "no c= in the section: the connection fills in the session's";
  EXPECT_EQ(audio.rtcpPort, 6009);
  EXPECT_EQ(audio.rtcpAddress, 0x0A000009u);
  EXPECT_EQ(audio.held, 0);
  EXPECT_EQ(parsed.close_reason, 0u);
  // The unused line still occupies entry 0, which puts payload 8 in entry 1.
  ASSERT_EQ(parsed.table.count, 2u);
  EXPECT_EQ(parsed.table.entries[1].first_format, 8u);
}

TEST_F(SdpParse, a_slides_video_line_gives_content_only_for_h263_plus) {
  SdpParsed plus;
  // H263-1998 is the encoding name that stands for H.263 plus. CIF=2 becomes a 352-wide format
  // with picture interval 2, and QCIF=1 gives the second format.
  plus.run(body({"m=audio 6000 RTP/AVP 0", "m=video 6002 RTP/AVP 96", "a=rtpmap:96 H263-1998/90000",
                 "a=fmtp:96 CIF=2;QCIF=1", "a=content:slides", "a=label:12", "a=floorctrl:c-only"}));
  ASSERT_EQ(plus.extended.size(), 1u);
  EXPECT_EQ(plus.extended[0].header, 1u);
  EXPECT_EQ(plus.extended[0].video.codec_type, video_codec_h263);
  EXPECT_TRUE(plus.extended[0].video.area.h263.options & h263_option_plus);
  ASSERT_EQ(plus.extended[0].video.format_count, 2u);
  EXPECT_EQ(plus.extended[0].video.formats[0].width, 352u);
  EXPECT_EQ(plus.extended[0].video.formats[0].picture_interval, 2u);
  EXPECT_EQ(plus.video.size(), 0u);
  // The slides line is filed under the name content although the SDP says video. Its port goes to
  // the content stream, and the video stream keeps port 0.
  EXPECT_STREQ(plus.table.entries[1].media_name, "content");
  EXPECT_EQ(plus.addresses.entries[sip_stream_content].rtpPort, 6002);
  EXPECT_EQ(plus.addresses.entries[sip_stream_video].rtpPort, 0);

  SdpParsed plain;
  // The same kind of slides line with plain H.263 gives nothing: it is refused as content and does
  // not fall back to being main video.
  plain.run(body({"m=audio 6000 RTP/AVP 0", "m=video 6002 RTP/AVP 34", "a=rtpmap:34 H263/90000",
                  "a=content:slides"}));
  EXPECT_EQ(plain.extended.size(), 0u);
  EXPECT_EQ(plain.video.size(), 0u);
}

TEST_F(SdpParse, a_speaker_video_line_is_ignored_but_keeps_its_place) {
  SdpParsed parsed;
  // The speaker line comes first but does not claim the video stream, so the next video line sets
  // port 6004. Both lines are counted in the table.
  parsed.run(body({"m=video 6002 RTP/AVP 31", "a=content:speaker", "m=video 6004 RTP/AVP 31"}));
  ASSERT_EQ(parsed.table.count, 2u);
  EXPECT_STREQ(parsed.table.entries[0].media_name, "video");
  EXPECT_EQ(parsed.addresses.entries[sip_stream_video].rtpPort, 6004);
  ASSERT_EQ(parsed.video.size(), 1u);
  EXPECT_EQ(parsed.video[0].codec_type, video_codec_h261);
  EXPECT_EQ(parsed.video[0].payload_type, 0) << "31 comes back as 0";
  // With no fmtp line H.261 gets a single picture size, QCIF, 176 wide.
  ASSERT_EQ(parsed.video[0].format_count, 1u);
  EXPECT_EQ(parsed.video[0].formats[0].width, 176u);
}

TEST_F(SdpParse, an_mp4a_latm_clock_of_48000_ends_its_payload_list) {
  SdpParsed parsed;
  // The list is walked in order 0, 96, 97, 8. Payload 0 gives mu-law and 96 gives AAC, then the
  // 48000 clock of 97 ends the walk. Payload 8 would be taken on its own but is never reached, so
  // two capabilities come out.
  parsed.run(body({"m=audio 6000 RTP/AVP 0 96 97 8", "a=rtpmap:96 MP4A-LATM/32000",
                   "a=fmtp:96 bitrate=64000", "a=rtpmap:97 MP4A-LATM/48000", "a=fmtp:97 bitrate=64000"}));
  ASSERT_EQ(parsed.audio.size(), 2u);
  EXPECT_EQ(parsed.audio[0].codec_type, audio_codec_g711_mu);
  EXPECT_EQ(parsed.audio[1].codec_type, audio_codec_aac);
  // The fmtp line names no object, and the result is low complexity, AAC object type 2.
  EXPECT_EQ(parsed.audio[1].area.aac.aac_mode, aac_mode_lc);
  EXPECT_EQ(parsed.audio[1].area.aac.object_type, 2u);
  EXPECT_EQ(parsed.audio[1].area.aac.level, 2);
  EXPECT_EQ(parsed.audio[1].area.aac.bit_rate_index, 2u);
}

// One audio section and what it should give. The payload is compared only where a codec is
// expected; a row with audio_codec_none must have the whole body refused.
struct AudioCase {
  const char* name;
  std::vector<const char*> lines;
  uint32_t type;  // audio_codec_none: no capability
  uint8_t payload;
};

TEST_F(SdpParse, audio_encodings_give_their_capabilities) {
  // Several rows differ in one detail that decides the codec. G7221 at clock 16000 is taken with
  // bitrate 24000 but not with 16000, and at clock 32000 it is G.722.1C. G729 counts as annex B
  // unless the fmtp says annexb=no, and that holds for static payload 18 without an rtpmap too.
  const AudioCase cases[] = {
      {"G.722.1 at 24k", {"m=audio 6000 RTP/AVP 96", "a=rtpmap:96 G7221/16000", "a=fmtp:96 bitrate=24000"},
       audio_codec_g722_1, 96},
      {"G.722.1 at 16k", {"m=audio 6000 RTP/AVP 96", "a=rtpmap:96 G7221/16000", "a=fmtp:96 bitrate=16000"},
       audio_codec_none, 0},
      {"G.729 without fmtp", {"m=audio 6000 RTP/AVP 18", "a=rtpmap:18 G729/8000"}, audio_codec_g729b, 18},
      {"G.729 annexb=no", {"m=audio 6000 RTP/AVP 18", "a=rtpmap:18 G729/8000", "a=fmtp:18 annexb=no"},
       audio_codec_g729, 18},
      {"G729A", {"m=audio 6000 RTP/AVP 18", "a=rtpmap:18 G729A/8000"}, audio_codec_g729a, 18},
      {"static 18 annexb=no", {"m=audio 6000 RTP/AVP 18", "a=fmtp:18 annexb=no"}, audio_codec_g729, 18},
      {"static 9", {"m=audio 6000 RTP/AVP 9"}, audio_codec_g722, 9},
      {"Siren14 48k", {"m=audio 6000 RTP/AVP 115", "a=rtpmap:115 SIREN14/16000", "a=fmtp:115 bitrate=48000"},
       audio_codec_siren14, 115},
      {"G.722.1C 32k", {"m=audio 6000 RTP/AVP 100", "a=rtpmap:100 G7221/32000", "a=fmtp:100 bitrate=32000"},
       audio_codec_g722_1c, 100},
      {"mpeg4-generic", {"m=audio 6000 RTP/AVP 96", "a=rtpmap:96 mpeg4-generic/48000", "a=fmtp:96 mode=AAC-hbr"},
       audio_codec_aac, 96},
      {"MP4A-ADTS", {"m=audio 6000 RTP/AVP 96", "a=rtpmap:96 MP4A-ADTS/90000", "a=fmtp:96 bitrate=64000"},
       audio_codec_none, 0},
      {"AAC-LD", {"m=audio 6000 RTP/AVP 96", "a=rtpmap:96 MP4A-LATM/90000",
                  "a=fmtp:96 profile-level-id=24;object=23;bitrate=48000"},
       audio_codec_aac, 96},
      {"unknown static", {"m=audio 6000 RTP/AVP 3"}, audio_codec_none, 0},
  };
  for (const AudioCase& c : cases) {
    std::string text = body({});
    for (const char* line : c.lines) text += std::string(line) + "\r\n";
    SdpParsed parsed;
    parsed.run(text);
    if (c.type == audio_codec_none) {
      EXPECT_EQ(parsed.audio.size(), 0u) << c.name;
      // The audio line is the only section, so one unusable encoding leaves nothing in common with
      // the peer.
      EXPECT_EQ(parsed.close_reason, sdp_close_reason_no_shared_media) << c.name;
      continue;
    }
    ASSERT_EQ(parsed.audio.size(), 1u) << c.name;
    EXPECT_EQ(parsed.audio[0].codec_type, c.type) << c.name;
    EXPECT_EQ(parsed.audio[0].payload_type, c.payload) << c.name;
    EXPECT_EQ(parsed.audio[0].first_parameter, 1u) << c.name;
  }
}

TEST_F(SdpParse, rate_codecs_keep_their_rate_and_quirks_set_table_flags) {
  SdpParsed parsed;
  // Three payloads give two capabilities, because telephone-event is reported through its flag and
  // payload number instead.
  parsed.run(body({"m=audio 6000 RTP/AVP 96 18 101", "a=rtpmap:96 G7221/16000", "a=fmtp:96 bitrate=24000",
                   "a=rtpmap:18 G729A/8000", "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-15"}));
  ASSERT_EQ(parsed.audio.size(), 2u);
  // Index 1 stands for the 24000 bitrate of the fmtp line.
  EXPECT_EQ(parsed.audio[0].area.g722_1.rate_index, 1u);
  // The codec is still taken; the flag records that the peer wrote the name as G729A.
  EXPECT_TRUE(parsed.table.flags & g729_annex_a_name);
  EXPECT_EQ(parsed.telephone_event, 1);
  EXPECT_EQ(parsed.table.telephone_event_payload, 101u);
}

TEST_F(SdpParse, twenty_five_h264_payloads_give_24_video_capabilities) {
  std::string m = "m=video 6002 RTP/AVP";
  std::string maps;
  for (int i = 0; i < 25; ++i) {
    m += " " + std::to_string(96 + i);
    maps += "a=rtpmap:" + std::to_string(96 + i) + " H264/90000\r\n";
  }
  SdpParsed parsed;
  // The rtpmap lines are added after the helper's text and so belong to the video section, the
  // last one in the body.
  parsed.run(body({m.c_str()}) + maps);
  // Payloads 96 to 120 are offered and the list stops at 24, so the last one kept is 96 + 23 = 119
  // and 120 is dropped.
  ASSERT_EQ(parsed.video.size(), 24u);
  EXPECT_TRUE(parsed.video[0].area.h264.baseline) << "no fmtp: Baseline";
  EXPECT_EQ(parsed.video[23].payload_type, 119);
}

TEST_F(SdpParse, no_audio_and_no_video_closes_with_no_shared_media) {
  SdpParsed parsed;
  // Both lines have open ports, but neither static number, 3 nor 26, gives a capability. An open
  // port alone does not make a shared stream.
  parsed.run(body({"m=audio 6000 RTP/AVP 3", "m=video 6002 RTP/AVP 26"}));
  EXPECT_FALSE(parsed.set);
  EXPECT_EQ(parsed.close_reason, 7u) << "488 No Shared Media Codecs, not 415";
  SdpParsed earlier;
  // Set before run, which leaves this field alone. The mu-law line would be accepted otherwise, so
  // the empty set is due to the earlier reason, and that reason is not overwritten.
  earlier.close_reason = 3;
  earlier.run(body({"m=audio 6000 RTP/AVP 0"}));
  EXPECT_FALSE(earlier.set) << "a close reason already set gives no set";
  EXPECT_EQ(earlier.close_reason, 3u);
}

TEST_F(SdpParse, a_held_stream_is_kept_apart_and_not_sent_to) {
  SdpParsed section_hold;
  section_hold.run(body({"m=audio 6000 RTP/AVP 0", "c=IN IP4 0.0.0.0", "m=video 6002 RTP/AVP 31"}));
  EXPECT_EQ(section_hold.addresses.entries[sip_stream_audio].held, 1);
  // Address 0 also means that a section had no c= line, so the held byte is what tells the two
  // cases apart.
  EXPECT_EQ(section_hold.addresses.entries[sip_stream_audio].rtpAddress, 0u);
  EXPECT_EQ(section_hold.directions.audio_send, 0);
  // A hold stops our sending only; the receive side stays on.
  EXPECT_EQ(section_hold.directions.audio_receive, 1);
  EXPECT_EQ(section_hold.addresses.entries[sip_stream_video].held, 0);
  EXPECT_EQ(section_hold.directions.video_send, 1);

  SdpParsed session_hold;
  session_hold.run(sdp_lines({"v=0", "o=- 1 1 IN IP4 10.0.0.2", "s=-", "c=IN IP4 0.0.0.0", "t=0 0",
                              "m=audio 6000 RTP/AVP 0", "m=video 6002 RTP/AVP 31", "c=IN IP4 10.0.0.3"}));
  EXPECT_EQ(session_hold.addresses.entries[sip_stream_audio].held, 1);
  EXPECT_EQ(session_hold.directions.audio_send, 0);
  EXPECT_EQ(session_hold.addresses.entries[sip_stream_video].held, 0);
  EXPECT_EQ(session_hold.addresses.entries[sip_stream_video].rtpAddress, 0x0A000003u);
  EXPECT_EQ(session_hold.directions.video_send, 1);
}

TEST_F(SdpParse, directions_are_the_peers_turned_round) {
  SdpParsed parsed;
  // The session's sendonly applies to audio, which states no direction itself, and video's own
  // inactive replaces it. From our side the peer's sendonly turns into receive without send.
  parsed.run(sdp_lines({"v=0", "s=-", "c=IN IP4 10.0.0.2", "a=sendonly", "m=audio 6000 RTP/AVP 0",
                        "m=video 6002 RTP/AVP 31", "a=inactive"}));
  EXPECT_EQ(parsed.directions.audio_send, 0) << "the peer only sends";
  EXPECT_EQ(parsed.directions.audio_receive, 1);
  EXPECT_EQ(parsed.directions.video_send, 0);
  EXPECT_EQ(parsed.directions.video_receive, 0);
}

TEST_F(SdpParse, keys_are_not_taken_without_a_cipher_but_srtp_is_noted) {
  SdpParsed parsed;
  // Neither init's 1 nor the 5 offered below, so the final 1 shows that the parse resets the tag
  // and takes over neither number.
  parsed.keys.tags[sdp_crypto_audio] = 9;
  parsed.run(body({"m=audio 6000 RTP/SAVP 0",
                   "a=crypto:5 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd"}));
  // The secure profile is recorded in the flags although the key record stays empty, so the flag
  // alone does not mean that a key is there.
  EXPECT_TRUE(parsed.table.flags & srtp_allowed);
  const rtp_crypto_params* receive = sdp_crypto_set_receive(&parsed.keys, sdp_crypto_audio);
  EXPECT_EQ(receive->mode, rtp_crypto_mode_none);
  EXPECT_FALSE(rtp_crypto_params_is_enabled(receive));
  EXPECT_EQ(parsed.keys.tags[sdp_crypto_audio], 1);
}

TEST_F(SdpParse, sdp_parse_crypto_fills_a_key_record_from_the_first_line) {
  SdpTestArena arena(body({"m=audio 6000 RTP/SAVP 0",
                           "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd "
                           "UNAUTHENTICATED_SRTP",
                           "a=crypto:2 F8_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd"}));
  sdp_media_description section{};
  // Called by hand because this test bypasses run; the key parser needs a section whose crypto
  // lines are already split out.
  ASSERT_EQ(sdp_info_parse_media(&section, &arena.info, 0, 1, 1), 1);
  rtp_crypto_params key;
  ASSERT_TRUE(sdp_parse_crypto(&section, &key));
  EXPECT_EQ(key.mode, rtp_crypto_mode_srtp);
  EXPECT_EQ(key.suite, rtp_crypto_suite_aes_cm);
  // The tag length is in bytes: the suite name's 32 bits give 4 here, and the 80 of the second
  // line gives 10.
  EXPECT_EQ(key.tag_length, 4);
  // The session parameter UNAUTHENTICATED_SRTP clears this. The second line lacks it and must give
  // 1, even though the same key record is used again.
  EXPECT_EQ(key.authenticated, 0u);
  EXPECT_EQ(key.key_length, 16);
  EXPECT_EQ(key.salt_length, 14);
  // The inline value is the 16-byte key followed by the 14-byte salt. Checking the last byte of
  // each shows that the split falls in the right place.
  EXPECT_EQ(key.key[15], 15);
  EXPECT_EQ(key.salt[13], 29);
  // Only the first line is read, so the F8 line has to be moved to slot 0 to be parsed.
  section.crypto_lines[0] = section.crypto_lines[1];
  ASSERT_TRUE(sdp_parse_crypto(&section, &key));
  EXPECT_EQ(key.suite, rtp_crypto_suite_f8);
  EXPECT_EQ(key.tag_length, 10);
  EXPECT_EQ(key.authenticated, 1u);
  // The count decides: the slots are still filled, but with 0 lines no key is given.
  section.crypto_count = 0;
  EXPECT_FALSE(sdp_parse_crypto(&section, &key));
}

TEST_F(SdpParse, camera_control_lines_set_the_flag_payload_and_quirks) {
  SdpParsed parsed;
  // Two peer habits in one section: the media name data sets one flag and the clock rate 0 in
  // H224/0 sets the other. Camera control is accepted all the same.
  parsed.run(body({"m=audio 6000 RTP/AVP 0", "m=data 6004 RTP/AVP 107", "a=rtpmap:107 H224/0", "a=recvonly"}));
  EXPECT_EQ(parsed.camera_control, 1);
  EXPECT_EQ(parsed.table.camera_control_payload, 107u);
  EXPECT_TRUE(parsed.table.flags & fecc_media_data);
  EXPECT_TRUE(parsed.table.flags & h224_clock_zero);
  EXPECT_EQ(parsed.addresses.entries[sip_stream_far_end_camera_control].rtpPort, 6004);
  // The peer only receives, so we may send camera commands but expect none.
  EXPECT_EQ(parsed.directions.camera_control_send, 1);
  EXPECT_EQ(parsed.directions.camera_control_receive, 0);

  SdpParsed disabled;
  disabled.run(body({"m=audio 6000 RTP/AVP 0", "m=application 0 RTP/AVP 100", "a=rtpmap:100 H224/4800"}));
  // The fixture starts this flag at 9, so the 0 has to be written by the parse.
  EXPECT_EQ(disabled.camera_control, 0) << "a port-0 line offers no camera control";
  EXPECT_EQ(disabled.table.camera_control_payload, 100u);
}

TEST_F(SdpParse, the_first_client_floor_control_line_fills_the_record) {
  SdpParsed parsed;
  // The second BFCP line would bring port 7002 and conference 9; the record must hold the values
  // of the first. The user id 70000 is above 65535, the most a 16-bit BFCP user id can hold, and
  // the parse ends with 300.
  parsed.run(body({"m=audio 6000 RTP/AVP 0", "m=video 6002 RTP/AVP 31", "a=content:main", "a=label:11",
                   "m=application 7000 TCP/BFCP *", "c=IN IP4 10.0.0.7", "a=floorctrl:c-only", "a=confid:4321",
                   "a=userid:70000", "a=userid:300", "a=floorid:2 mstrm:12", "a=setup:passive",
                   "m=application 7002 TCP/BFCP *", "a=floorctrl:c-s", "a=confid:9"}));
  EXPECT_EQ(parsed.floor_control.conference_id, 4321u);
  EXPECT_EQ(parsed.floor_control.user_id, 300);
  EXPECT_EQ(parsed.floor_control.floor_id, 2);
  EXPECT_EQ(parsed.floor_control.port, 7000);
  EXPECT_EQ(parsed.floor_control.address, 0x0A000007u);
  // With setup:passive the peer waits for the connection, so opening it falls to us.
  EXPECT_EQ(parsed.floor_control.connect, 1);
  EXPECT_EQ(parsed.table.main_video_label, 11u);
  EXPECT_EQ(parsed.table.content_label, 12u) << "unchanged: no slides line";
  // Both BFCP lines are counted, including the one that did not fill the record.
  ASSERT_EQ(parsed.table.count, 4u);
  EXPECT_STREQ(parsed.table.entries[2].transport, "TCP/BFCP");

  SdpParsed never;
  // The table's flags are input as well as output: set before run, this one must survive until the
  // floor control line is read. It turns off the connect that setup:passive asks for.
  never.table.flags = bfcp_never_connect;
  never.run(body({"m=audio 6000 RTP/AVP 0", "m=application 7000 TCP/BFCP *", "a=floorctrl:c-s",
                  "a=setup:passive"}));
  EXPECT_EQ(never.floor_control.connect, 0);
}

TEST_F(SdpParse, without_floor_control_both_labels_become_0) {
  SdpParsed parsed;
  // A value left from earlier. It must return to 0 when the body has no floor control line, so an
  // old conference cannot outlive a new answer.
  parsed.floor_control.conference_id = 5;
  parsed.run(body({"m=audio 6000 RTP/AVP 0", "m=video 6002 RTP/AVP 31", "a=content:main", "a=label:11"}));
  // Init gave 11 and the body offers label 11 as well, yet without floor control the label is
  // dropped.
  EXPECT_EQ(parsed.table.main_video_label, 0u);
  EXPECT_EQ(parsed.table.content_label, 0u);
  EXPECT_EQ(parsed.floor_control.conference_id, 0u);
}

TEST_F(SdpParse, unknown_lines_hold_their_place_and_a_seventeenth_stops_the_read) {
  std::string text = body({"m=audio 6000 RTP/AVP 0", "m=text 6010 RTP/AVP 98", "m=Audio 6012 RTP/AVP 8"});
  SdpParsed parsed;
  parsed.run(text);
  ASSERT_EQ(parsed.table.count, 3u);
  EXPECT_EQ(parsed.table.entries[1].recognised, 0);
  EXPECT_EQ(parsed.table.entries[2].recognised, 0) << "names are exact";
  // Payload 8 on the line named Audio adds nothing; only the exact lower-case name is matched.
  EXPECT_EQ(parsed.audio.size(), 1u);

  // Three lines plus 16 make 19, so the reader runs into the limit of 16 while lines are still
  // left.
  for (int i = 0; i < 16; ++i) text += "m=text 0 RTP/AVP 98\r\n";
  SdpParsed many;
  many.run(text);
  EXPECT_EQ(many.table.count, 16u);
  EXPECT_TRUE(log_.contains(log_level_warning, "Too many media lines in sdp - aborting read"));
  EXPECT_EQ(many.audio.size(), 1u) << "what was read still counts";

  SdpParsed kept;
  // The last argument tells the parser to keep the table as it is. The new table is empty, so the
  // count stays 0 despite the 19 lines.
  kept.run(text, 2000000, true);
  EXPECT_EQ(kept.table.count, 0u);
}

TEST_F(SdpParse, h264_forms_give_their_profiles_levels_and_formats) {
  SdpParsed parsed;
  // Six payloads give four capabilities, in the order offered. The second result is already the
  // TUNNEL form of payload 98, so payload 97, whose id starts with High profile's 64, gave none.
  parsed.run(body({"m=video 6002 RTP/AVP 96 97 98 99 100 101", "b=AS:512", "a=rtpmap:96 H264/90000",
                   "a=fmtp:96 profile-level-id=4d001f;max-smbps=50000;max-mbps=40500", "a=rtpmap:97 H264/90000",
                   "a=fmtp:97 profile-level-id=640028", "a=rtpmap:98 H264/90000",
                   "a=fmtp:98 profile-level-id=TUNNEL;CIF=1;CUSTOM=320,240,2", "a=rtpmap:99 H264/90000",
                   "a=fmtp:99 profile-level-id=abcdef", "a=rtpmap:100 H264/90000",
                   "a=fmtp:100 profile-level-id=42;CIF=1", "a=rtpmap:101 H264/90000", "a=fmtp:101 packetization-mode=1"}),
             1000000);
  ASSERT_EQ(parsed.video.size(), 4u);
  const video_capability& main = parsed.video[0];
  EXPECT_TRUE(main.area.h264.main);
  EXPECT_FALSE(main.area.h264.baseline);
  // b=AS counts in kilobits, so 512 becomes 512000, which is below the 1000000 passed to run.
  EXPECT_EQ(main.max_bit_rate, 512000u) << "min(b=AS, maximum transmit rate)";
  EXPECT_EQ(main.area.h264.max_smbps, 50000u);
  EXPECT_EQ(main.payload_type, 96);
  ASSERT_GT(main.format_count, 0u);
  const video_capability& tunnel = parsed.video[1];
  EXPECT_TRUE(tunnel.area.h264.baseline);
  // CIF=1 and CUSTOM=320,240,2 give one format each. The custom triple is width, height and
  // picture interval.
  ASSERT_EQ(tunnel.format_count, 2u);
  EXPECT_EQ(tunnel.formats[1].width, 320u);
  EXPECT_EQ(tunnel.formats[1].picture_interval, 2u);
  EXPECT_EQ(tunnel.formats[1].interval25, 2u);
  EXPECT_EQ(tunnel.formats[1].codec_word, 4u);
  // Macroblocks are 16 by 16 pixels: 320x240 is 20 times 15, or 300. The CIF picture further down
  // is 22 times 18, or 396.
  EXPECT_EQ(tunnel.formats[1].frame_macroblocks, 300u);
  EXPECT_EQ(parsed.video[2].payload_type, 112) << "the fixed form's number, whatever was offered";
  const video_capability& pictures = parsed.video[3];
  ASSERT_EQ(pictures.format_count, 1u);
  EXPECT_EQ(pictures.formats[0].width, 352u);
  EXPECT_EQ(pictures.formats[0].codec_word, 15u);
  EXPECT_EQ(pictures.formats[0].frame_macroblocks, 396u);
}

TEST_F(SdpParse, haivision_information_picks_its_resolution) {
  SdpParsed parsed;
  parsed.run(body({"m=video 6002 RTP/AVP 96", "i=encoder|h264dec res=720x576;fps=25", "a=rtpmap:96 H264/90000",
                   "a=fmtp:96 profile-level-id=42e01e"}));
  EXPECT_TRUE(parsed.table.flags & haivision_peer);
  ASSERT_EQ(parsed.video.size(), 1u);
  // The resolution in the i= line is the only format, in place of a list worked out from the
  // level.
  ASSERT_EQ(parsed.video[0].format_count, 1u);
  EXPECT_EQ(parsed.video[0].formats[0].width, 720u);
  EXPECT_EQ(parsed.video[0].formats[0].height, 576u);
  EXPECT_EQ(parsed.video[0].formats[0].codec_word, 8u);  // level_idc 30
  EXPECT_TRUE(log_.contains(log_level_info, "Haivision interop parameters detected: using 720x576"));
}

TEST_F(SdpParse, content_lines_of_the_tunnel_form) {
  SdpParsed parsed;
  // A section named content is the content stream without needing a=content:slides. The rtpmap of
  // payload 97 has no clock rate and is accepted all the same.
  parsed.run(body({"m=audio 6000 RTP/AVP 0", "m=content 6006 RTP/AVP 34 96 97", "b=AS:256",
                   "a=rtpmap:34 C239-263/90000", "a=rtpmap:96 C239-264/90000", "a=fmtp:96 profile-level-id=42e00d",
                   "a=rtpmap:97 C239-263", "a=fmtp:97 CIF=1"}));
  ASSERT_EQ(parsed.extended.size(), 3u);
  EXPECT_EQ(parsed.extended[0].video.payload_type, 0) << "34 comes back as 0";
  // With no fmtp line this payload gets one fixed format, 640 wide with picture interval 3.
  ASSERT_EQ(parsed.extended[0].video.format_count, 1u);
  EXPECT_EQ(parsed.extended[0].video.formats[0].width, 640u);
  EXPECT_EQ(parsed.extended[0].video.formats[0].picture_interval, 3u);
  EXPECT_EQ(parsed.extended[1].video.codec_type, video_codec_h264);
  // b=AS:256 gives 256000, as the fixture's default limit of 2000000 is higher.
  EXPECT_EQ(parsed.extended[1].video.max_bit_rate, 256000u);
  EXPECT_GT(parsed.extended[1].video.format_count, 0u);
  EXPECT_TRUE(parsed.extended[2].video.area.h263.options & h263_option_plus);
  EXPECT_EQ(parsed.addresses.entries[sip_stream_content].rtpPort, 6006);
}

TEST_F(SdpParse, ten_thousand_parses_leave_the_pools_as_they_were) {
  // The body covers audio, main video and slides, so each pass builds all three kinds of
  // capability. Of the five audio payloads 101 is telephone-event, which leaves four.
  const std::string text = body({"m=audio 6000 RTP/AVP 0 8 9 18 101", "a=rtpmap:101 telephone-event/8000",
                                 "m=video 6002 RTP/AVP 34 31 96", "a=rtpmap:96 H264/90000",
                                 "a=fmtp:96 profile-level-id=42e01f", "m=video 6004 RTP/AVP 97",
                                 "a=rtpmap:97 H263-1998/90000", "a=content:slides", "a=label:12"});
  for (int i = 0; i < 10000; ++i) {
    // Built inside the loop so that each pass also destroys its arena and capability set. Anything
    // not given back would add up 10000 times.
    SdpParsed parsed;
    parsed.run(text);
    ASSERT_EQ(parsed.audio.size(), 4u);
  }
}

}  // namespace
