// Sharing the desktop through media control in the stepped engines: the content packets the
// far end would get, rebuilt into an H.264 stream by tools/h264_stream.py and decoded by
// ffmpeg, must show the headless screen's picture; ending the share takes the desktop
// object out of the chain and stops the grabs.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/call/klav_services.h"
#include "client/call/klav_token.h"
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

  // The headless screen, of the headless desktop's size (TB_DESKTOP unset, whatever the
  // environment holds: an empty value is the default), which is also the content encoder's
  // picture size, shows one tagged picture, turned by ffmpeg into the 32-bit pixels a grab
  // reads (`directory`/screen.bgr0).
  static void show_tagged_screen(const std::string& directory) {
    platform_settings_set(platform_setting::desktop, "");
    int32_t width = 0, height = 0;
    platform_settings_desktop(&width, &height);
    ASSERT_EQ(width, 1024);
    ASSERT_EQ(height, 768);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string tagged = directory + "/screen.y4m";
    ASSERT_EQ(oracle_tool_run({"python3", std::string(TB_SOURCE_DIR) + "/tools/tagged_video.py",
                               "write", tagged, "--size", size, "--frames", "1"},
                              nullptr),
              0);
    const std::string screen = directory + "/screen.bgr0";
    ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-i", tagged, "-f", "rawvideo",
                               "-pix_fmt", "bgr0", screen},
                              nullptr),
              0);
    screen_capture_headless_reset();
    screen_capture_headless_set_size(width, height);
    ASSERT_TRUE(screen_capture_headless_set_file(screen.c_str()));
  }
};

TEST_F(MediaShareTest, SharedDesktopReachesTheFarEndAndSharingOffDetachesIt) {
  scratch_directory directory;
  ASSERT_FALSE(directory.path().empty());
  const std::string path = directory.path();
  // The screen has the content encoder's picture size: the content scaler has nothing to
  // resize.
  ASSERT_NO_FATAL_FAILURE(show_tagged_screen(path));
  const int32_t width = 1024, height = 768;
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // ffmpeg also makes the full-range 4:2:0 reference of the screen the desktop object's
  // conversion should give.
  const std::string reference = path + "/reference.yuv";
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "bgr0", "-s",
                             size, "-i", path + "/screen.bgr0", "-vf",
                             "scale=out_color_matrix=bt601:out_range=full", "-f", "rawvideo",
                             "-pix_fmt", "yuv420p", reference},
                            nullptr),
            0);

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

// --- The far end takes the token ---

// The real token over media control, with the SIP stack's token calls noted: the grant notes
// how many content packets had gone to the far end when it went out.
struct token_calls {
  std::vector<std::string> calls;
  size_t content_at_grant = SIZE_MAX;
  std::vector<uintptr_t> commands;  // WM_COMMAND posts to the main window
};
token_calls& noted() {
  static token_calls record;
  return record;
}
size_t content_sent() {
  std::lock_guard lock(media_sent_packets().mutex);
  return media_sent_packets().content.size();
}
const klav_services& token_services() {
  static const klav_services table = [] {
    klav_services s = klav_services_real();
    s.request_token = [](ConnectionHandle, uint8_t) {
      noted().calls.push_back("request");
      return true;
    };
    s.release_token = [](ConnectionHandle) {
      noted().calls.push_back("release");
      return true;
    };
    s.grant_token = [](ConnectionHandle, uint8_t granted) {
      noted().calls.push_back("grant " + std::to_string(granted));
      noted().content_at_grant = content_sent();
      return true;
    };
    s.set_content_channel = [](ConnectionHandle, uint8_t) { return true; };
    s.post_main = [](uint32_t message, uintptr_t wparam, intptr_t) {
      if (message == platform_wm_command) noted().commands.push_back(wparam);
      return true;
    };
    return s;
  }();
  return table;
}

class MediaTokenTest : public MediaShareTest {
 protected:
  void SetUp() override {
    MediaShareTest::SetUp();
    noted() = token_calls{};
    klav_services_replace(&token_services());
    klav_token_reset_for_tests();
    klav_state().connection_handle.store(7);
    ASSERT_FALSE(directory_.path().empty());
    ASSERT_NO_FATAL_FAILURE(show_tagged_screen(directory_.path()));
    char camera[media_device_name_bytes] = "";
    (void)create_video_transmit(camera, 0, kVideoPayloadType);
    ASSERT_TRUE(create_content_transmit(kContentPayloadType));
    set_total_tx_rate(768000);
    // Our request granted: the grant's command is posted to the main thread.
    klav_token_start_sharing();
    on_presentation_token_grant(nullptr, 7, 1);
    ASSERT_EQ(noted().commands, std::vector<uintptr_t>{16});
  }
  void TearDown() override {
    klav_services_replace(nullptr);
    klav_token_reset_for_tests();
    MediaShareTest::TearDown();
  }
  // The engine's runs for `grabs` grabs of the desktop.
  static void run_grabs(int grabs) {
    for (int run = 0; run < grabs * int(vs_desktop_grab_interval); ++run) {
      vs_run(0);
      platform_clock_advance_ms(34);
    }
  }
  // The far end's request, on a thread of its own as the SIP main thread makes it.
  static void far_end_requests_the_token() {
    std::thread sip([] { on_presentation_token_request(nullptr, 7, 0); });
    sip.join();
  }

  scratch_directory directory_;
};

// While we share: the source goes before the grant, so no content packet follows it; the main
// window is told to end the sharing (command 17); the token is the far end's from then on.
TEST_F(MediaTokenTest, FarEndsRequestWhileSharingSendsNoContentAfterTheGrant) {
  ASSERT_TRUE(klav_token_start_content());  // the main thread handles the grant's command
  run_grabs(6);
  ASSERT_GT(content_sent(), 0u);
  far_end_requests_the_token();
  EXPECT_EQ(noted().content_at_grant, content_sent());
  EXPECT_EQ(media().desktop, nullptr);
  EXPECT_EQ(noted().commands, (std::vector<uintptr_t>{16, 17}));
  run_grabs(6);
  EXPECT_EQ(content_sent(), noted().content_at_grant);
  klav_token_stop_sharing();  // the dialog's end stops sharing: nothing is released
  EXPECT_EQ(noted().calls, (std::vector<std::string>{"request", "grant 1"}));
}

// The request comes between the grant's command being posted and its handling: the command
// finds the token gone and attaches nothing, and no content packet goes out at all.
TEST_F(MediaTokenTest, FarEndsRequestBeforeTheGrantsCommandLeavesNothingToSend) {
  far_end_requests_the_token();
  EXPECT_FALSE(klav_token_start_content());
  EXPECT_EQ(media().desktop, nullptr);
  run_grabs(6);
  EXPECT_EQ(content_sent(), 0u);
  EXPECT_EQ(noted().calls, (std::vector<std::string>{"request", "grant 1"}));
}

}  // namespace
