// The answer parser on SDP that real peers wrote: sipp's built-in INVITE body
// (received from sipp over loopback) and ffmpeg's RTP-muxer SDP for H.264,
// G.722, G.711 and AAC streams; a High-profile H.264 stream is not ours to take.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/shared/sip_stack/sdp_ffmpeg.h"
#include "tests/shared/sip_stack/sdp_parse_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_udp.h"

namespace {

// Feeds the parser SDP that sipp and ffmpeg write while the test runs, and checks the result
// against what each tool was told to send. The sipp test catches one INVITE on a loopback socket
// and cuts off its headers; the ffmpeg test runs one encoder per table row and takes the SDP it
// produces. Both compare the parsed ports with the ports the tools were using. Without the tools
// installed the tests fail instead of being skipped.
constexpr int kReceiveBoundMs = 20'000;  // real time for sipp to start and send; a bound, not a pause

using SdpParsePeers = SdpTest;

TEST_F(SdpParsePeers, sipp_invite_body_gives_one_g711_mu_law_capability) {
  ASSERT_EQ(oracle_tool_run({"sh", "-c", "command -v sipp"}, nullptr), 0)
      << "sipp is needed (Debian package sip-tester; scripts/install-deps installs it)";
  uint16_t our_port = 0;
  // Opened before sipp starts, so its first datagram already has a socket to land in.
  const int fd = loopback_udp_open(&our_port);
  ASSERT_GE(fd, 0);
  const uint16_t sipp_port = loopback_udp_free_port();
  const uint16_t media_port = loopback_udp_free_port();
  // One call is enough (-m 1). Nothing here answers the INVITE, so -timeout puts an end to sipp's
  // wait.
  ChildProcess sipp({"sipp", "-sn", "uac", "-m", "1", "-i", "127.0.0.1", "-p", std::to_string(sipp_port),
                     "-mp", std::to_string(media_port), "127.0.0.1:" + std::to_string(our_port), "-nostdin",
                     "-timeout", "5s"});
  ASSERT_TRUE(sipp.started());
  pollfd ready{fd, POLLIN, 0};
  // poll returns 0 on timeout and -1 on error, so asking for exactly 1 keeps recv from blocking
  // for ever on a silent socket.
  ASSERT_EQ(poll(&ready, 1, kReceiveBoundMs), 1) << "sipp sent nothing";
  char datagram[8192];
  // Over UDP one datagram carries the whole SIP message, so a single recv gets headers and body
  // together.
  const ssize_t received = recv(fd, datagram, sizeof datagram, 0);
  close(fd);
  ASSERT_GT(received, 0);
  const std::string message(datagram, static_cast<size_t>(received));
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  ASSERT_EQ(message.rfind("INVITE ", 0), 0u) << message;
  const size_t body_start = message.find("\r\n\r\n");
  ASSERT_NE(body_start, std::string::npos);
  // The blank line that ends the headers is four characters, CR LF CR LF, and the body begins
  // right after it.
  const std::string body = message.substr(body_start + 4);

  SdpParsed parsed;
  parsed.run(body);
  ASSERT_EQ(parsed.audio.size(), 1u) << body;
  EXPECT_EQ(parsed.audio[0].codec_type, audio_codec_g711_mu);
  EXPECT_EQ(parsed.audio[0].payload_type, 0);
  EXPECT_EQ(parsed.video.size(), 0u);
  EXPECT_EQ(parsed.addresses.entries[sip_stream_audio].rtpPort, media_port);
  EXPECT_EQ(parsed.addresses.entries[sip_stream_audio].rtpAddress, 0u) << "its c= is session-level";
  uint32_t address = 0;
  ASSERT_EQ(sdp_info_get_connection_address(&parsed.arena.info, &address), 1);
  EXPECT_EQ(address, 0x7F000001u);
}

// One encoder run and the result expected of it. The must_hold text proves that ffmpeg really
// offered the wanted profile or payload before the parser is judged by it. The video profile is
// the decimal value of the first byte of profile-level-id: 66 is hex 42 and 77 is hex 4D. A row
// with neither audio nor video expected stands for a body that must be refused.
struct FfmpegPeerCase {
  const char* name;
  std::vector<std::string> input;
  std::vector<std::string> encoder;
  const char* must_hold;
  uint32_t audio_type;  // audio_codec_none: no audio capability
  uint32_t video_profile;  // 0: no video capability
};

TEST_F(SdpParsePeers, ffmpeg_sdp_gives_the_matching_capabilities) {
  ASSERT_TRUE(FfmpegSdp::installed()) << "ffmpeg is needed (scripts/install-deps installs it)";
  const FfmpegPeerCase cases[] = {
      {"H.264 baseline", ffmpeg_picture_input(),
       {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "baseline", "-level", "1.3", "-flags", "+global_header"},
       "profile-level-id=42", audio_codec_none, 66},
      {"H.264 main", ffmpeg_picture_input(),
       {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "main", "-flags", "+global_header"},
       "profile-level-id=4D", audio_codec_none, 77},
      {"H.264 high", ffmpeg_picture_input(),
       {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "high", "-flags", "+global_header"},
       "profile-level-id=64", audio_codec_none, 0},
      {"G.722", ffmpeg_tone_input("16000"), {"-c:a", "g722"}, "RTP/AVP 9", audio_codec_g722, 0},
      {"PCMU", ffmpeg_tone_input("8000"), {"-c:a", "pcm_mulaw"}, "RTP/AVP 0", audio_codec_g711_mu, 0},
      {"AAC", ffmpeg_tone_input("48000"), {"-c:a", "aac", "-flags", "+global_header"}, "MPEG4-GENERIC/48000",
       audio_codec_aac, 0},
  };
  for (const FfmpegPeerCase& c : cases) {
    // A new object for each row keeps the body and the port compared below from the same run.
    FfmpegSdp ffmpeg;
    const std::string body = ffmpeg.write(c.input, {c.encoder});
    ASSERT_FALSE(body.empty()) << c.name;
    ASSERT_NE(body.find(c.must_hold), std::string::npos) << c.name << "\n" << body;
    SdpParsed parsed;
    parsed.run(body);
    if (c.audio_type != audio_codec_none) {
      ASSERT_EQ(parsed.audio.size(), 1u) << c.name << "\n" << body;
      EXPECT_EQ(parsed.audio[0].codec_type, c.audio_type) << c.name;
      EXPECT_EQ(parsed.addresses.entries[sip_stream_audio].rtpPort, ffmpeg.port()) << c.name;
    } else {
      EXPECT_EQ(parsed.audio.size(), 0u) << c.name;
    }
    if (c.video_profile == 0) {
      EXPECT_EQ(parsed.video.size(), 0u) << c.name << "\n" << body;
      // Audio rows also have video profile 0 but do share a codec. Only the High row gets inside,
      // where nothing was taken and the close reason must say so.
      if (c.audio_type == audio_codec_none) {
        EXPECT_EQ(parsed.close_reason, sdp_close_reason_no_shared_media);
      }
      continue;
    }
    ASSERT_EQ(parsed.video.size(), 1u) << c.name << "\n" << body;
    const video_capability& video = parsed.video[0];
    EXPECT_EQ(video.codec_type, video_codec_h264);
    EXPECT_EQ(video.payload_type, 96);
    // Both profile bits are checked, so a Main stream has to give main 1 and also baseline 0.
    EXPECT_EQ(video.area.h264.baseline, c.video_profile == 66 ? 1u : 0u) << c.name;
    EXPECT_EQ(video.area.h264.main, c.video_profile == 77 ? 1u : 0u) << c.name;
    EXPECT_GT(video.format_count, 0u) << c.name;
    EXPECT_EQ(parsed.addresses.entries[sip_stream_video].rtpPort, ffmpeg.port()) << c.name;
    EXPECT_EQ(parsed.addresses.entries[sip_stream_video].rtpAddress, 0u) << "c= is session-level";
  }
}

}  // namespace
