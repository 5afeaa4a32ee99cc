// The SDP readers against SDP written by a real peer: ffmpeg's RTP muxer
// describes H.264, AAC, G.722, G.711 and H.263 streams; a Python reader
// (tools/test_peers/sdp_fields.py, standard library only) lists the same
// fields independently, and both lists must agree line for line.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "shared/sip_stack/sdp_info.h"
#include "tests/shared/sip_stack/sdp_ffmpeg.h"
#include "tests/shared/sip_stack/sdp_test_arena.h"
#include "tests/support/child_process.h"

namespace {

// Turns what the SDP readers return into plain text lines and compares them with the lines an
// independent Python script prints for the same ffmpeg-written SDP. FfmpegSdp writes the file, the
// script reads it from disk, and our_fields() reads the same text after the arena has parsed it.
// Both lists are sorted before comparison, so only their content has to agree, not their order.
std::string dotted(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    if (!line.empty()) lines.push_back(line);
  // Sorting keeps duplicates, so a line reported twice by one side and once by the other still
  // counts as a difference.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The fields sdp_fields.py prints, as our readers see them.
std::string our_fields(const SDP_INFO* info) {
  std::ostringstream out;
  // Stops at the first m= line, so only a session-level c= is reported here, and at most one: the
  // first that reads as IPv4.
  for (uint32_t i = 0; i < info->count && info->items[i].type != 'm'; ++i) {
    uint32_t address = 0;
    if (info->items[i].type == 'c' && sdp_parse_ipv4_connection(info->items[i].value, &address)) {
      out << "connection " << dotted(address) << "\n";
      break;
    }
  }
  const uint32_t sections = sdp_info_count_media(info);
  for (uint32_t n = 0; n < sections; ++n) {
    sdp_media_description d{};
    // The EXPECT calls let the listing go on after a failure, so the final comparison still shows
    // the rest of the fields.
    EXPECT_EQ(sdp_info_parse_media(&d, info, n, 1, 1), 1);
    char kind[16] = "", transport[16] = "";
    EXPECT_EQ(sdp_info_get_media_type(info, n, kind, sizeof kind), 1);
    EXPECT_EQ(sdp_info_get_media_transport(info, n, transport, sizeof transport), 1);
    out << "media " << n << " " << kind << " " << d.port << " " << transport << " ";
    for (uint32_t f = 0; f < d.format_count; ++f) out << (f ? "," : "") << d.formats[f];
    out << "\n";
    // A zero address or bandwidth prints no line, just like a value that was not in the section.
    if (d.address) out << "address " << n << " " << dotted(d.address) << "\n";
    if (d.bandwidth) out << "bandwidth " << n << " " << d.bandwidth << "\n";
    // unsigned{} makes the number print as digits; a one-byte integer would go into the stream as
    // a character.
    for (uint32_t r = 0; r < d.rtpmap_count; ++r)
      out << "rtpmap " << n << " " << unsigned{d.rtpmaps[r].payload_type} << " "
          << d.rtpmaps[r].encoding << "\n";
    // An fmtp line without a profile-level-id is left out of the list, because only that parameter
    // is compared.
    for (uint32_t f = 0; f < d.fmtp_count; ++f)
      if (d.fmtps[f].profile_level_id_length)
        out << "fmtp " << n << " " << unsigned{d.fmtps[f].payload_type}
            << " profile-level-id=" << d.fmtps[f].profile_level_id << "\n";
  }
  return out.str();
}

// inputs are ffmpeg's source options. An entry in outputs holds the encoder options of one RTP
// stream, so two entries give an SDP with two media sections.
struct FfmpegCase {
  const char* name;
  std::vector<std::string> inputs;
  std::vector<std::vector<std::string>> outputs;
  const char* must_hold;  // a text the SDP must contain, so the case tests what it says
};

TEST(SdpInfoFfmpeg, readers_agree_with_an_independent_reading_of_ffmpeg_sdp) {
  ASSERT_TRUE(FfmpegSdp::installed()) << "ffmpeg is needed (scripts/install-deps installs it)";
  // The picture must come before the tone: that order makes them inputs 0 and 1, which the "-map
  // 0:v" and "-map 1:a" options of the last case rely on.
  std::vector<std::string> video_and_audio = ffmpeg_picture_input();
  for (const std::string& word : ffmpeg_tone_input("8000")) video_and_audio.push_back(word);
  // The H.264 cases ask for global headers so that the encoder parameters are known when the SDP
  // is written. The expected 42 and 64 are the hex profile numbers of Baseline (66) and High
  // (100), while 9, 0 and 8 are the static payload numbers of G.722, PCMU and PCMA.
  const FfmpegCase cases[] = {
      {"H.264 baseline",
       ffmpeg_picture_input(),
       {{"-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "baseline", "-level", "1.3",
         "-flags", "+global_header"}},
       "profile-level-id=42"},
      {"H.264 high",
       ffmpeg_picture_input("1280x720"),
       {{"-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "high", "-flags",
         "+global_header"}},
       "profile-level-id=64"},
      {"AAC", ffmpeg_tone_input("48000"), {{"-c:a", "aac", "-flags", "+global_header"}}, "MPEG4-GENERIC"},
      {"G.722", ffmpeg_tone_input("16000"), {{"-c:a", "g722"}}, "RTP/AVP 9"},
      {"PCMU", ffmpeg_tone_input("8000"), {{"-c:a", "pcm_mulaw"}}, "RTP/AVP 0"},
      {"H.263", ffmpeg_picture_input(), {{"-c:v", "h263"}}, "H263"},
      {"video and audio",
       video_and_audio,
       {{"-map", "0:v", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "baseline",
         "-flags", "+global_header"},
        {"-map", "1:a", "-c:a", "pcm_alaw"}},
       "RTP/AVP 8"},
  };
  for (const FfmpegCase& c : cases) {
    // Made anew per case, so each has its own port and scratch directory; it must outlive the
    // script run, which opens the SDP by path.
    FfmpegSdp ffmpeg;
    const std::string body = ffmpeg.write(c.inputs, c.outputs);
    ASSERT_FALSE(body.empty()) << c.name;
    // Guards against a hollow agreement: both readers could match on an SDP that lacks the very
    // line the case is about.
    ASSERT_NE(body.find(c.must_hold), std::string::npos) << c.name << "\n" << body;
    std::string oracle;
    ASSERT_EQ(oracle_tool_run({"python3", test_peer_script("sdp_fields.py"), ffmpeg.path()}, &oracle),
              0);
    SdpTestArena arena(body);
    EXPECT_EQ(sorted_lines(our_fields(&arena.info)), sorted_lines(oracle)) << c.name << "\n" << body;
  }
}

}  // namespace
