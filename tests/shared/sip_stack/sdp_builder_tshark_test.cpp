// Every body the builder writes, wrapped in an INVITE and turned into a
// capture (od | text2pcap), must read cleanly in Wireshark's SDP dissector:
// one sdp.media value per m= line, the rtpmap encodings in payload order, and
// no malformed packet or expert warning (over the tunnel only the
// "profile-level-id=tunnel" form, which Wireshark cannot read as hex).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shared/bfcp/bfcp_support.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sdp_builder.h"
#include "tests/shared/sip_stack/sdp_test_fixture.h"
#include "tests/support/oracle_tool.h"

namespace {

// Generates SDP bodies with the builder and holds Wireshark's reading of them against a second
// reading made here from the same text. build() sets up the tables and runs the session and media
// writers over one buffer; expected_fields() then derives from the finished body what tshark
// should print. The test wraps a body in an INVITE, turns it into a one-packet capture and runs
// tshark twice, first for the field values and then for warnings. The tunnel flag of a body
// decides which warnings are tolerated.
struct Body {
  const char* name;
  std::string text;
  bool tunnel;
};

// Returns one complete body. For an offer the payload types are assigned here before writing; for
// an answer the offered set goes to the writer as it stands.
std::string build(capability_set_ptr offered, capability_set_ptr remote, uint32_t flags, bool answer,
                  bool camera_control, uint32_t conference_id) {
  // The table has to be initialised before flags is set and before its two payload numbers are
  // read below, and the same table then goes to both writers.
  sdp_media_lines table;
  sdp_media_lines_init(&table);
  table.flags = flags;
  sdp_crypto_set keys;
  sdp_crypto_set_init(&keys);
  bfcp_participant_info floor_control;
  bfcp_participant_info_clear(&floor_control);
  floor_control.conference_id = conference_id;
  sdp_media_directions directions;
  sdp_media_enable_all(&directions);
  // Cleared after sdp_media_enable_all, so that one direction differs from the rest and the bodies
  // are not purely two-way.
  directions.video_receive = 0;
  capability_set_ptr set = offered;
  if (!answer) {
    // The camera control and telephone event numbers are handed over as reserved, because the same
    // table supplies them to the writers later and a codec must not be given the same number.
    const uint32_t reserved[] = {table.camera_control_payload, table.telephone_event_payload};
    set = sdp_assign_payload_types(offered, reserved, 2);
  }
  // The buffer writes into this stack array, so the text must be copied out before the function
  // returns.
  char storage[8192];
  TextBuffer buffer = text_buffer_over(storage);
  EXPECT_TRUE(sdp_write_session(&buffer, 0x0A000001, 1000000, "", &table, 99));
  EXPECT_TRUE(sdp_write_media(&buffer, set, remote, 5000, 5002, camera_control ? 5004 : 0, 5006,
                              &directions, true, 1000000, camera_control, &keys, &floor_control,
                              0x0A000001, &table, answer));
  // The copy is made by length, so it does not depend on a terminating NUL.
  return std::string(buffer.data, static_cast<size_t>(buffer.length));
}

// The m= values, and the rtpmap encodings (name before "/") in payload order.
void expected_fields(const std::string& body, std::string* media, std::string* encodings) {
  std::istringstream stream(body);
  std::vector<std::vector<std::string>> payloads;
  // Keyed by section index and payload number: the same number may occur under two m= lines with
  // different meanings, and the order of the rtpmap lines must not affect the result.
  std::map<std::pair<size_t, std::string>, std::string> rtpmaps;
  for (std::string line; std::getline(stream, line);) {
    // getline splits at LF only, so the CR of a CRLF line end would otherwise stay on the last
    // token.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      *media += (media->empty() ? "" : ",") + line.substr(2);
      std::istringstream words(line.substr(2));
      std::vector<std::string> tokens;
      for (std::string word; words >> word;) tokens.push_back(word);
      // Skips media, port and transport: "audio 5000 RTP/AVP 0 8" leaves 0 and 8. The m= line must
      // have at least those three tokens for this range to be valid.
      payloads.emplace_back(tokens.begin() + 3, tokens.end());
    } else if (line.rfind("a=rtpmap:", 0) == 0 && !payloads.empty()) {
      // 9 is the length of "a=rtpmap:". From "0 PCMU/8000" the number is "0" and the encoding kept
      // is "PCMU".
      const std::string rest = line.substr(9);
      const std::string number = rest.substr(0, rest.find(' '));
      const std::string encoding = rest.substr(rest.find(' ') + 1);
      rtpmaps[{payloads.size() - 1, number}] = encoding.substr(0, encoding.find('/'));
    }
  }
  for (size_t section = 0; section < payloads.size(); ++section)
    for (const std::string& number : payloads[section]) {
      // A format without an rtpmap line, such as "*", adds nothing to the expected list.
      const auto found = rtpmaps.find({section, number});
      if (found != rtpmaps.end()) *encodings += (encodings->empty() ? "" : ",") + found->second;
    }
}

using SdpBuilderTshark = SdpTest;

TEST_F(SdpBuilderTshark, every_generated_body_reads_cleanly_in_wireshark) {
  // Both tools are probed first, so a missing one stops the test here with a clear cause instead
  // of failing later as a difference in output.
  ASSERT_EQ(oracle_tool_run({"tshark", "-v"}, nullptr), 0) << "tshark is needed (scripts/install-deps)";
  ASSERT_EQ(oracle_tool_run({"text2pcap", "-v"}, nullptr), 0);
  video_capability h264 = sdp_test_video(video_codec_h264, 1000000,
                                         {sdp_test_format(1280, 720, 1), sdp_test_format(352, 288, 1)});
  video_capability h263 = sdp_test_video(video_codec_h263, 384000,
                                         {sdp_test_format(704, 576, 2), sdp_test_format(352, 288, 1),
                                          sdp_test_format(176, 144, 1), sdp_test_format(128, 96, 1)});
  video_capability h263_plus = h263;
  h263_plus.area.h263.options = h263_option_plus;
  video_capability h261 = sdp_test_video(video_codec_h261, 384000,
                                         {sdp_test_format(352, 288, 1), sdp_test_format(176, 144, 1)});
  audio_capability aac_ld = sdp_test_audio(audio_codec_aac);
  aac_capability_init(&aac_ld, aac_mode_ld);
  audio_capability aac_lc = sdp_test_audio(audio_codec_aac);
  const std::vector<audio_capability> audio = {
      sdp_test_audio(audio_codec_g711_mu), sdp_test_audio(audio_codec_g711_a),
      sdp_test_audio(audio_codec_g722),    sdp_test_audio(audio_codec_g722_1),
      sdp_test_audio(audio_codec_siren14), sdp_test_audio(audio_codec_g722_1c),
      sdp_test_audio(audio_codec_g729b),   sdp_test_audio(audio_codec_g728),
      sdp_test_audio(audio_codec_g723_1),  aac_lc};
  const std::vector<extended_video_capability> content = {sdp_test_content(h264),
                                                          sdp_test_content(h263_plus)};
  capability_set_ptr full = sdp_test_set(audio, {h264, h263, h263_plus, h261}, content);
  capability_set_ptr audio_only = sdp_test_set({sdp_test_audio(audio_codec_g711_mu), aac_ld}, {}, {});
  capability_set_ptr remote = sdp_test_set({sdp_test_audio(audio_codec_g722)}, {h261}, {});
  // Only the floor control case passes a nonzero conference id. The two answers differ in that one
  // has a remote set to share with and the other an empty remote and the fixed_h264_answer flag.
  const Body bodies[] = {
      {"tunnel offer", build(full, {}, tunnel_forms, false, true, 0), true},
      {"direct offer with floor control", build(full, {}, 0, false, true, 5), false},
      {"audio-only offer", build(audio_only, {}, 0, false, false, 0), false},
      {"answer sharing G.722 and H.261", build(full, remote, 0, true, false, 0), false},
      {"fixed H.264 answer", build(sdp_test_set({aac_lc}, {h264}, {}), {}, fixed_h264_answer, true, false, 0), false},
      {"quirky peer", build(full, {}, fecc_media_data | h224_clock_zero | g729_annex_a_name | session_bandwidth_ct,
                            false, true, 0), false},
  };
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  for (const Body& body : bodies) {
    // Content-Length is the byte count of the body, and the empty line ends the headers;
    // Content-Type is what makes Wireshark hand the rest to its SDP dissector.
    const std::string invite =
        "INVITE sip:bob@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
        "From: <sip:alice@10.0.0.1>;tag=1\r\nTo: <sip:bob@10.0.0.2>\r\nCall-ID: 1@10.0.0.1\r\n"
        "CSeq: 1 INVITE\r\nContact: <sip:alice@10.0.0.1>\r\nContent-Type: application/sdp\r\n"
        "Content-Length: " + std::to_string(body.text.size()) + "\r\n\r\n" + body.text;
    const std::string text_path = scratch.path() + "/invite.txt";
    const std::string capture = scratch.path() + "/invite.pcap";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before od reads it. Binary mode keeps the CRLFs as written.
    std::ofstream(text_path, std::ios::binary) << invite;
    // od's -v matters: without it repeated rows collapse into "*" and the dump no longer holds the
    // full packet. text2pcap adds UDP headers with port 5060 so that the payload is taken for SIP.
    ASSERT_EQ(oracle_tool_run({"sh", "-c", "od -Ax -tx1 -v '" + text_path + "' | text2pcap -q -u 5060,5060 - '" +
                                               capture + "'"},
                              nullptr),
              0);
    std::string fields;
    ASSERT_EQ(oracle_tool_run({"tshark", "-r", capture, "-T", "fields", "-e", "sdp.media", "-e", "sdp.mime.type"},
                              &fields),
              0);
    std::string media, encodings;
    expected_fields(body.text, &media, &encodings);
    // tshark prints one line per packet, with a tab between fields and commas between repeated
    // values, as in "audio 5000 RTP/AVP 0", tab, "PCMU".
    EXPECT_EQ(fields, media + "\t" + encodings + "\n") << body.name << "\n" << body.text;
    std::string warnings;
    // The filter drops a packet without problems, so it prints nothing. A malformed packet with no
    // expert message still prints a line end, which fails both checks below.
    ASSERT_EQ(oracle_tool_run({"tshark", "-r", capture, "-Y", "_ws.malformed || _ws.expert.severity >= warning",
                               "-T", "fields", "-e", "_ws.expert.message"},
                              &warnings),
              0);
    if (body.tunnel) {
      std::istringstream messages(warnings);
      // Several messages of one packet arrive joined by commas, and the last piece carries the
      // line end. With no output the loop does not run, so a tunnel body without warnings passes
      // as well.
      for (std::string message; std::getline(messages, message, ',');) {
        if (!message.empty() && message.back() == '\n') message.pop_back();
        EXPECT_EQ(message, "Could not convert '=tunnel' to 3 bytes") << body.name << "\n" << body.text;
      }
    } else {
      EXPECT_EQ(warnings, "") << body.name << "\n" << body.text;
    }
  }
}

}  // namespace
