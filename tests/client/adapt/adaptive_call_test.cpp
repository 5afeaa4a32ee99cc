// A call on an overloaded machine, end to end: the client, told by the headless idle script
// that the processor is 2% idle, steps its 640x480 picture down to 320x240 and then asks for
// level-1 video, which mcu_peer (mirroring) reports as a far-end offer of 320x240 only; the
// recorded stream, depacketised by tools/h264_stream.py, shows 640x480 then 320x240 to
// ffprobe (then smaller rungs, if the ladder went on). Bounded by events (the re-offer), with
// the peers' read bounds as hang guards.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/client_home.h"
#include "tests/client/rtp_records.h"
#include "tests/support/child_process.h"
#include "tests/support/oracle_tool.h"

namespace {

std::string line_after(ChildProcess& child, const std::string& prefix, const std::string& part) {
  for (int lines = 0; lines < 20000; ++lines) {
    std::string line = child.read_line();
    if (line.rfind(prefix, 0) == 0 && line.find(part) != std::string::npos) return line;
    if (line.empty() && child.timed_out()) break;
  }
  return "";
}

// The picture sizes of the stream, each run of one size once.
std::vector<std::string> frame_sizes(const std::string& annexb) {
  std::string output;
  EXPECT_EQ(oracle_tool_run({"ffprobe", "-v", "error", "-f", "h264", "-show_frames",
                             "-show_entries", "frame=width,height", "-of", "csv=p=0", annexb},
                            &output),
            0);
  std::vector<std::string> sizes;
  for (std::string line : oracle_output_lines(output)) {
    line = line.substr(0, line.find(',', line.find(',') + 1));
    line[line.find(',')] = 'x';
    if (sizes.empty() || sizes.back() != line) sizes.push_back(line);
  }
  return sizes;
}

// The pictures ffprobe decodes from an Annex B stream.
size_t decoded_pictures(const std::string& annexb) {
  std::string output;
  EXPECT_EQ(oracle_tool_run({"ffprobe", "-v", "error", "-f", "h264", "-count_frames",
                             "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", annexb},
                            &output),
            0);
  return output.empty() ? 0 : size_t(std::stoul(output));
}

// A tagged camera file and mcu_peer (mirroring, echoing, recording into rec/) on free ports
// for one call. Its hang-up is only a guard: each test ends the call itself.
struct RecordingMcu {
  scratch_directory scratch;
  std::string camera, record, port;
  std::unique_ptr<ChildProcess> mcu;

  // False (with the failure said) when the camera or mcu_peer could not be had.
  ::testing::AssertionResult start() {
    if (scratch.path().empty()) return ::testing::AssertionFailure() << "no scratch folder";
    camera = scratch.path() + "/camera.y4m";
    if (!write_tagged_camera(camera)) return ::testing::AssertionFailure() << "no camera file";
    record = scratch.path() + "/rec";
    std::filesystem::create_directories(record);
    mcu = std::make_unique<ChildProcess>(std::vector<std::string>{
        "sh", "-c", "exec \"$0\" \"$@\" 2>&1", std::string(TB_BIN_DIR) + "/mcu_peer",
        "--http-port", "0", "--udp-port", "0", "--mirror", "--echo", "--record", record,
        "--hangup-after", "300000"});
    const std::string ready = line_after(*mcu, "ready http=", "");
    if (ready.empty()) return ::testing::AssertionFailure() << "mcu_peer did not start";
    port = ready.substr(11, ready.find(' ', 11) - 11);
    return ::testing::AssertionSuccess();
  }
  // Ends mcu_peer (its record is complete then).
  void stop() {
    ::kill(mcu->pid(), SIGTERM);
    (void)mcu->read_all();
    mcu.reset();
  }
};

TEST(AdaptiveCall, two_percent_idle_steps_the_picture_down_and_asks_for_level_1) {
  RecordingMcu peer;
  ASSERT_TRUE(peer.start());

  ClientHome home("estimate_bandwidth = true\n");
  ChildProcess client(home.command({"kwe:demo@127.0.0.1"},
                                   {"TB_PORT_MAP=80=" + peer.port, "TB_CPU_IDLE=2",
                                    "TB_CAMERA_Y4M=" + peer.camera}));
  ASSERT_TRUE(client.started());
  std::string output;
  std::thread drain([&] { output = client.read_all(); });  // the client's pipe never fills

  const std::string offer = line_after(*peer.mcu, "{\"event\":\"remote_capabilities\"",
                                       "\"video_formats\":[\"320x240\"]");
  // The smaller picture was chosen a step before the offer, but on a loaded machine its first
  // pictures may not have reached mcu_peer yet: the call goes on until the record shows one.
  if (!offer.empty()) {
    const std::string so_far = peer.scratch.path() + "/so_far.264";
    bool smaller_seen = false;
    // Each look (a depacketiser and ffprobe over the record so far) takes a moment of its own;
    // the bound on looks only ends a broken run.
    for (int look = 0; look < 300 && !smaller_seen; ++look) {
      const std::vector<std::string> sizes =
          media_depacketise(rtp_records_read(peer.record + "/video.rtp"), so_far)
              ? frame_sizes(so_far)
              : std::vector<std::string>{};
      smaller_seen = std::find(sizes.begin(), sizes.end(), "320x240") != sizes.end();
    }
    EXPECT_TRUE(smaller_seen) << "no 320x240 picture reached mcu_peer";
  }
  ::kill(client.pid(), SIGTERM);
  drain.join();
  EXPECT_EQ(client.wait(), 0) << output;
  peer.stop();
  ASSERT_NE(offer, "") << "no far-end offer of 320x240 reached mcu_peer\n" << output;
  EXPECT_NE(offer.find("\"far_end_offer\":1"), std::string::npos) << offer;

  const std::string log = home.log();
  size_t at = 0;
  for (const char* line : {"KLAV: Callback: Call connected",
                           "KLAV: Started performance auto adaption. Counter path: /proc/stat cpu idle",
                           "KLAV: Decreasing tx video resolution to 320x240",
                           "KLAV: Decreasing advertised rx video resolution to 320x240"}) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }

  const std::string annexb = peer.scratch.path() + "/video.264";
  ASSERT_EQ(oracle_tool_run({"python3", std::string(TB_SOURCE_DIR) + "/tools/h264_stream.py",
                             "depacketise", peer.record + "/video.rtp", annexb, "--in", "records",
                             "--out", "annexb"},
                            nullptr),
            0);
  // The pictures step from 640x480 to 320x240 (and may go on down the ladder). On a machine
  // loaded enough the first step can come before any 640x480 picture reached mcu_peer, so
  // the stream may start at 320x240; a larger picture after it never comes.
  const std::vector<std::string> sizes = frame_sizes(annexb);
  const auto smaller = std::find(sizes.begin(), sizes.end(), "320x240");
  ASSERT_NE(smaller, sizes.end()) << ::testing::PrintToString(sizes);
  for (auto before = sizes.begin(); before != smaller; ++before)
    EXPECT_EQ(*before, "640x480") << ::testing::PrintToString(sizes);
  for (auto after = smaller + 1; after != sizes.end(); ++after)
    EXPECT_TRUE(*after == "256x192" || *after == "192x144" || *after == "128x96")
        << ::testing::PrintToString(sizes);
}

// --- Each encoder of a degraded call at its logged rate and interval ---

uint32_t be32(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
         bytes[at + 3];
}

// One encoder's part of the stream: a new encoder starts a new SSRC and its own timestamps.
struct stream_segment {
  std::vector<std::vector<uint8_t>> packets;
  std::set<uint32_t> timestamps;  // one per picture
  uint32_t first_timestamp = 0, last_timestamp = 0;
  uint64_t payload_bytes = 0;
  // The segment's length on the RTP clock: 3003 ticks of 90 kHz per engine tick.
  double seconds() const { return ((last_timestamp - first_timestamp) / 3003.0 + 1) * 3003 / 90000; }
};

std::vector<stream_segment> segments_of(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<stream_segment> segments;
  uint32_t ssrc = 0;
  for (const std::vector<uint8_t>& packet : packets) {
    if (packet.size() < 12) continue;
    const uint32_t timestamp = be32(packet, 4);
    if (segments.empty() || be32(packet, 8) != ssrc ||
        int32_t(timestamp - segments.back().last_timestamp) < 0) {
      ssrc = be32(packet, 8);
      segments.emplace_back();
      segments.back().first_timestamp = timestamp;
    }
    stream_segment& segment = segments.back();
    segment.last_timestamp = timestamp;
    segment.timestamps.insert(timestamp);
    segment.payload_bytes += packet.size() - 12;
    segment.packets.push_back(packet);
  }
  return segments;
}

// What the client's log says of its video encoders: when each was made and at what rate, and
// each frame interval it set, by the log's time stamps.
struct logged_encoders {
  std::vector<std::pair<uint64_t, uint32_t>> made;      // time, rate
  std::vector<std::pair<uint64_t, uint32_t>> intervals;  // time, mpi
  // The pictures the logged intervals call for from `from_ms` for `seconds`.
  double pictures(uint64_t from_ms, double seconds) const {
    const double to_ms = double(from_ms) + seconds * 1000;
    uint32_t mpi = 1;
    double at = double(from_ms), count = 0;
    for (const auto& [stamp, next] : intervals) {
      if (double(stamp) > at && double(stamp) < to_ms) {
        count += (double(stamp) - at) / 1000 * 30 / mpi;
        at = double(stamp);
      }
      if (double(stamp) <= at) mpi = next;
    }
    return count + (to_ms - at) / 1000 * 30 / mpi;
  }
};

logged_encoders encoders_in(const std::string& log) {
  logged_encoders found;
  std::istringstream in(log);
  const std::regex made(R"(^(\d+): KLAV: (?:Setting max encoder rate (\d+)|Video encoder re-created at \d+x\d+: rate (\d+), mpi \d+)$)");
  const std::regex interval(R"(^(\d+): KLAV: set video encoder mpi: (\d+)$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_match(line, match, made))
      found.made.emplace_back(std::stoull(match[1]),
                              uint32_t(std::stoul(match[2].matched ? match[2] : match[3])));
    else if (std::regex_match(line, match, interval))
      found.intervals.emplace_back(std::stoull(match[1]), uint32_t(std::stoul(match[2])));
  }
  return found;
}

// A call at 256 kbit/s on a 2% idle machine degrades to 128x96 at 7.5 pictures a second; each
// encoder the size steps make stays within 10% above the rate the client logged for it (the
// engine's own 384000 overshot it) and sends no more than 10% over the pictures its logged
// intervals call for (the engine's every picture sent four times as many at 7.5). Below is
// not judged: a loaded machine (and a sanitizer) may not code 30 pictures a second, and
// 128x96 at 7.5 reaches the encoder's finest quantiser (12) well before 232 kbit/s. The
// VS_ENCODER lines carry the bytes and packets.
TEST(AdaptiveCall, each_encoder_of_a_degraded_call_keeps_its_logged_rate_and_interval) {
  RecordingMcu peer;
  ASSERT_TRUE(peer.start());

  ClientHome home("estimate_bandwidth = false\nbitrate_tx = 256000\n"
                  "trace_logs = KLAV NETWORK VS_ENCODER\n");
  ChildProcess client(home.command({"kwe:demo@127.0.0.1"},
                                   {"TB_PORT_MAP=80=" + peer.port, "TB_CPU_IDLE=2",
                                    "TB_CAMERA_Y4M=" + peer.camera}));
  ASSERT_TRUE(client.started());
  // The call ends once the smallest picture's encoder has reported (150 runs after it came).
  const std::string smallest = line_after(client, "", "Video encoder re-created at 128x96");
  const std::string report = line_after(client, "vs encoder rprt 0x00002003: ", "");
  ::kill(client.pid(), SIGTERM);
  const std::string output = client.read_all();
  EXPECT_EQ(client.wait(), 0) << output;
  peer.stop();
  ASSERT_NE(smallest, "") << home.log();
  ASSERT_NE(report, "") << output;
  unsigned runs = 0, time_ms = 0, bytes = 0, packets = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "vs encoder rprt 0x00002003: %u %u %u(%u)", &runs,
                        &time_ms, &bytes, &packets),
            4)
      << report;
  EXPECT_GT(bytes, packets * 12) << report;
  EXPECT_GT(packets, 0u) << report;

  const logged_encoders logged = encoders_in(home.log());
  const std::vector<stream_segment> segments = segments_of(rtp_records_read(peer.record + "/video.rtp"));
  ASSERT_EQ(segments.size(), logged.made.size()) << home.log();
  ASSERT_GE(segments.size(), 4u);  // 320x240, 256x192, 192x144, 128x96
  for (size_t i = 0; i < segments.size(); ++i) {
    const stream_segment& segment = segments[i];
    const double rate = double(segment.payload_bytes) * 8 / segment.seconds();
    const double logged_rate = logged.made[i].second;
    const double expected = logged.pictures(logged.made[i].first, segment.seconds());
    const double pictures = double(segment.timestamps.size());
    std::printf("encoder %zu: %.0f bit/s (logged %.0f), %.0f pictures in %.2f s (logged intervals call for %.1f)\n",
                i, rate, logged_rate, pictures, segment.seconds(), expected);
    EXPECT_LE(rate, logged_rate * 1.10) << "encoder " << i;
    EXPECT_LE(pictures, expected * 1.10) << "encoder " << i;
    // ffprobe decodes each of those pictures.
    const std::string annexb = peer.scratch.path() + "/segment" + std::to_string(i) + ".264";
    ASSERT_TRUE(media_depacketise(segment.packets, annexb));
    EXPECT_EQ(decoded_pictures(annexb), segment.timestamps.size()) << "encoder " << i;
  }
}

}  // namespace
