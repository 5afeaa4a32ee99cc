// Sharing the desktop through media control in the stepped engines: the content packets the
// far end would get, rebuilt into an H.264 stream by tools/h264_stream.py and decoded by
// ffmpeg, must show the headless screen's picture; ending the share takes the desktop
// object out of the chain and stops the grabs.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "media/engine/vs_desktop.h"
#include "media/engine/vs_scaleto.h"
#include "platform/screen_capture.h"
#include "tests/client/media/media_control_harness.h"

namespace {

// Each picture's mean PSNR (dB) over its three planes, as ffmpeg's psnr filter logs it, for
// two raw 4:2:0 files of `size`; the second's one picture stands beside each of the first's.
std::vector<double> psnr_per_picture(const std::string& directory, const std::string& pictures,
                                     const std::string& reference, const std::string& size) {
  const std::string stats = directory + "/psnr.log";
  EXPECT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                             "-s", size, "-i", pictures, "-f", "rawvideo", "-pix_fmt", "yuv420p",
                             "-s", size, "-i", reference, "-lavfi",
                             "psnr=stats_file=" + stats, "-f", "null", "-"},
                            nullptr),
            0);
  std::ifstream in(stats);
  std::string line;
  std::vector<double> values;
  while (std::getline(in, line)) {
    const size_t at = line.find("psnr_avg:");
    if (at == std::string::npos) continue;
    const std::string value = line.substr(at + 9, line.find(' ', at) - at - 9);
    values.push_back(value == "inf" ? 99.0 : std::stod(value));
  }
  return values;
}

// The harness with the headless screen and the desktop setting put back after each test.
class MediaShareTest : public MediaControlTest {
 protected:
  void TearDown() override {
    MediaControlTest::TearDown();
    screen_capture_headless_reset();
    platform_settings_set(platform_setting::desktop, nullptr);
  }
};

TEST_F(MediaShareTest, SharedDesktopReachesTheFarEndAndSharingOffDetachesIt) {
  scratch_directory directory;
  ASSERT_FALSE(directory.path().empty());
  const std::string path = directory.path();
  // The headless screen has the headless desktop's size (TB_DESKTOP unset, whatever the
  // environment holds: an empty value is the default), which is also the content encoder's
  // picture size, so the content scaler has nothing to resize.
  platform_settings_set(platform_setting::desktop, "");
  int32_t width = 0, height = 0;
  platform_settings_desktop(&width, &height);
  ASSERT_EQ(width, 1024);
  ASSERT_EQ(height, 768);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // The screen shows one tagged picture, turned into the 32-bit pixels a grab reads by
  // ffmpeg; ffmpeg also makes the full-range 4:2:0 reference of it the desktop object's
  // conversion should give.
  const std::string tagged = path + "/screen.y4m";
  ASSERT_EQ(oracle_tool_run({"python3", std::string(TB_SOURCE_DIR) + "/tools/tagged_video.py",
                             "write", tagged, "--size", size, "--frames", "1"},
                            nullptr),
            0);
  const std::string screen = path + "/screen.bgr0";
  const std::string reference = path + "/reference.yuv";
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-i", tagged, "-f", "rawvideo", "-pix_fmt",
                             "bgr0", screen},
                            nullptr),
            0);
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "bgr0", "-s",
                             size, "-i", screen, "-vf",
                             "scale=out_color_matrix=bt601:out_range=full", "-f", "rawvideo",
                             "-pix_fmt", "yuv420p", reference},
                            nullptr),
            0);
  screen_capture_headless_reset();
  screen_capture_headless_set_size(width, height);
  ASSERT_TRUE(screen_capture_headless_set_file(screen.c_str()));

  char camera[media_device_name_bytes] = "";
  (void)create_video_transmit(camera, 0, kVideoPayloadType);
  ASSERT_TRUE(create_content_transmit(kContentPayloadType));
  set_total_tx_rate(768000);
  media_state& m = media();
  ASSERT_EQ(m.desktop, nullptr);
  set_content_source(true);
  ASSERT_NE(m.desktop, nullptr);
  EXPECT_NE(vs_scaleto_get_input(m.content_tx_scaler)->peer, nullptr);
  media_sent_clear();

  // Enough runs for several grabs (one in vs_desktop_grab_interval) and encoded pictures.
  constexpr int kRuns = 20 * int(vs_desktop_grab_interval);
  std::vector<std::vector<uint8_t>> packets;
  for (int run = 0; run < kRuns; ++run) {
    vs_run(0);
    platform_clock_advance_ms(34);
    for (std::vector<uint8_t>& packet : media_take_content()) packets.push_back(std::move(packet));
  }
  ASSERT_FALSE(packets.empty());
  EXPECT_GE(screen_capture_headless_reads(), 2u);

  ASSERT_TRUE(media_depacketise(packets, path + "/content.264"));
  std::string probed;
  ASSERT_EQ(oracle_tool_run({"ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v:0", "-show_entries",
                             "stream=width,height", "-of", "csv=p=0", path + "/content.264"},
                            &probed),
            0);
  EXPECT_EQ(probed, std::to_string(width) + "," + std::to_string(height) + "\n");
  const std::string decoded = path + "/decoded.yuv";
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-f", "h264", "-i", path + "/content.264",
                             "-f", "rawvideo", "-pix_fmt", "yuv420p", decoded},
                            nullptr),
            0);
  const std::vector<double> psnr = psnr_per_picture(path, decoded, reference, size);
  ASSERT_GE(psnr.size(), 2u);
  for (size_t picture = 0; picture < psnr.size(); ++picture)
    EXPECT_GE(psnr[picture], 30.0) << "picture " << picture;

  // Sharing off: the desktop object leaves the chain and is destroyed, so no grab follows
  // and nothing more goes to the far end.
  set_content_source(false);
  EXPECT_EQ(m.desktop, nullptr);
  EXPECT_EQ(vs_scaleto_get_input(m.content_tx_scaler)->peer, nullptr);
  const uint32_t reads = screen_capture_headless_reads();
  for (int run = 0; run < 4 * int(vs_desktop_grab_interval); ++run) {
    vs_run(0);
    platform_clock_advance_ms(34);
  }
  EXPECT_EQ(screen_capture_headless_reads(), reads);
  EXPECT_TRUE(media_take_content().empty());
}

}  // namespace
