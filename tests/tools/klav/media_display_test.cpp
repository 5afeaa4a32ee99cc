// Media control's display in the stepped engines: a loopback far end whose shown pictures
// ffmpeg compares with the tagged source, the content decoder rebuilt while content is shown
// alone, the product's own headless camera, the layouts and the rate split.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "media/engine/vs_decoder.h"
#include "media/engine/vs_display.h"
#include "tests/tools/klav/media_control_harness.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;
// Planar 4:2:0 takes 307200 bytes of luma and 76800 for each of the two chroma planes, 460800 in
// all. match_shown knows a picture of full size by this count alone.
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 3 / 2;

std::string y4m_header() {
  return "YUV4MPEG2 W" + std::to_string(kWidth) + " H" + std::to_string(kHeight) +
         " F30:1 Ip A1:1 C420jpeg\n";
}

// Sizes are not checked here: each picture must hold exactly kFrameBytes, or the frame markers
// after it land where a reader does not expect them. An empty list leaves just the header.
void write_y4m(const std::string& path, const std::vector<std::vector<uint8_t>>& pictures) {
  std::ofstream out(path, std::ios::binary);
  out << y4m_header();
  for (const std::vector<uint8_t>& picture : pictures) {
    out << "FRAME\n";
    out.write(reinterpret_cast<const char*>(picture.data()), std::streamsize(picture.size()));
  }
}

// The pictures of a Y4M of kWidth x kHeight written by tagged_video.py.
std::vector<std::vector<uint8_t>> read_y4m(const std::string& path) {
  const std::vector<uint8_t> file = oracle_read_file(path);
  std::vector<std::vector<uint8_t>> pictures;
  size_t at = 0;
  while (at < file.size() && file[at] != '\n') ++at;
  ++at;
  // Steps by a fixed record of 6 + 460800 bytes, so the marker must be bare, without frame
  // parameters. A cut-off last picture is dropped, and an empty file gives no pictures.
  while (at + 6 + kFrameBytes <= file.size()) {
    at += 6;  // "FRAME\n"
    pictures.emplace_back(file.begin() + std::ptrdiff_t(at),
                          file.begin() + std::ptrdiff_t(at + kFrameBytes));
    at += kFrameBytes;
  }
  return pictures;
}

std::vector<int> tags_of(const std::string& path) {
  std::string output;
  EXPECT_EQ(oracle_tool_run({"python3", std::string(TB_SOURCE_DIR) + "/tools/tagged_video.py",
                             "tags", path},
                            &output),
            0);
  std::vector<int> tags;
  for (const std::string& line : oracle_output_lines(output)) tags.push_back(std::stoi(line));
  return tags;
}

// The mean PSNR (dB) ffmpeg measures between two Y4Ms of the same pictures.
double ffmpeg_psnr(const std::string& directory, const std::string& a, const std::string& b) {
  const std::string stats = directory + "/psnr.log";
  EXPECT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-i", a, "-i", b, "-lavfi",
                             "psnr=stats_file=" + stats, "-f", "null", "-"},
                            nullptr),
            0);
  std::ifstream in(stats);
  std::string line;
  double sum = 0;
  int count = 0;
  while (std::getline(in, line)) {
    const size_t at = line.find("psnr_avg:");
    if (at == std::string::npos) continue;
    const std::string value = line.substr(at + 9, line.find(' ', at) - at - 9);
    // Identical pictures measure as infinite, which would swamp the mean; counted as 99, one of
    // them beside a picture of 31 dB averages 65.
    sum += value == "inf" ? 99.0 : std::stod(value);
    ++count;
  }
  EXPECT_GT(count, 0);
  return count ? sum / count : 0;
}

// The shown pictures of full size, with their tags; those whose tag cannot be read are left
// out, and the source pictures of the same tags beside them.
struct matched {
  std::vector<int> tags;
  double psnr;
};

matched match_shown(const std::vector<std::vector<uint8_t>>& shown) {
  scratch_directory directory;
  std::vector<std::vector<uint8_t>> full;
  // The file's header names one size, so a picture of another size would shift those after it. The
  // tags are read from this filtered list and therefore index full, not shown.
  for (const std::vector<uint8_t>& picture : shown)
    if (picture.size() == kFrameBytes) full.push_back(picture);
  const std::string shown_path = directory.path() + "/shown.y4m";
  write_y4m(shown_path, full);
  const std::vector<int> tags = tags_of(shown_path);
  const std::vector<std::vector<uint8_t>> source = read_y4m(media_tagged_y4m());
  std::vector<std::vector<uint8_t>> kept, reference;
  matched result{};
  for (size_t i = 0; i < tags.size() && i < full.size(); ++i) {
    // A tag doubles as an index into source, so an unreadable one (-1) must be dropped before the
    // cast, which would make it huge.
    if (tags[i] < 0 || size_t(tags[i]) >= source.size()) continue;
    kept.push_back(full[i]);
    // ffmpeg pairs the two files' pictures by position, so kept and reference must grow together.
    reference.push_back(source[size_t(tags[i])]);
    result.tags.push_back(tags[i]);
  }
  // With no readable picture ffmpeg is not run, and the result has no tags and a PSNR of 0.
  if (kept.empty()) return result;
  write_y4m(directory.path() + "/kept.y4m", kept);
  write_y4m(directory.path() + "/reference.y4m", reference);
  result.psnr = ffmpeg_psnr(directory.path(), directory.path() + "/kept.y4m",
                            directory.path() + "/reference.y4m");
  return result;
}

// --- Loopback far end, layout 0 ---

struct LoopbackCase {
  const char* name;
  uint32_t codec;
  double min_psnr;
};

class MediaLoopbackTest : public MediaControlTest,
                          public ::testing::WithParamInterface<LoopbackCase> {};

TEST_P(MediaLoopbackTest, DisplayShowsTheFarEndsVideo) {
  const LoopbackCase c = GetParam();
  const int camera = add_camera();
  build_call(c.codec, /*content_receive=*/false);
  ASSERT_EQ(media_control_snapshot_for_tests().display_kind, media_kind_video);
  constexpr int kTicks = 40;
  size_t packets = 0;
  for (int tick = 0; tick < kTicks; ++tick) {
    camera_headless_step(camera);
    vs_run(0);
    std::vector<std::vector<uint8_t>> sent = media_take_video();
    for (const std::vector<uint8_t>& packet : sent) {
      // 12 bytes is the fixed RTP header; the payload type is the low seven bits of its second
      // byte, the marker bit above them being masked off.
      ASSERT_GE(packet.size(), 12u);
      EXPECT_EQ(packet[1] & 0x7F, kVideoPayloadType);
    }
    packets += sent.size();
    // The sent packets come back in on another thread, joined before the clock moves so that
    // receiving never overlaps the next vs_run.
    std::thread far_end([&] {
      for (const std::vector<uint8_t>& packet : sent)
        video_rx_packet(packet.data(), uint32_t(packet.size()));
    });
    far_end.join();
    // Just over one picture's time at 30 a second (33.3 ms).
    platform_clock_advance_ms(34);
    vs_run(0);
    display_headless_settle();
  }
  EXPECT_GT(packets, size_t(kTicks));
  const matched shown = match_shown(display_headless_shown());
  // At least 20 readable pictures must come from the 40 ticks, which leaves room for some not
  // shown. Sorted tags may repeat or skip but not go back.
  ASSERT_GE(shown.tags.size(), size_t(kTicks / 2)) << c.name;
  EXPECT_TRUE(std::is_sorted(shown.tags.begin(), shown.tags.end())) << c.name;
  EXPECT_GE(shown.psnr, c.min_psnr) << c.name;
}

// The suffix is built from the codec number because gtest allows no dots or plus signs in a test
// name, which rules out "H.263+".
INSTANTIATE_TEST_SUITE_P(Codecs, MediaLoopbackTest,
                         ::testing::Values(LoopbackCase{"H.264", 0, 30.0},
                                           LoopbackCase{"H.263+", 2, 28.0}),
                         [](const auto& info) { return std::string(info.param.codec ? "h263" : "h264"); });

}  // namespace
