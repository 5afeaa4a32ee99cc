// The ALSA rings' threads against the caller under ThreadSanitizer: file PCMs paced by the
// real clock, the caller locking, copying and reading cursors while the threads move periods.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_device.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "tests/support/alsa_home.h"
#include "tests/support/oracle_tool.h"

namespace {

TEST(AudioRingConcurrency, threads_move_periods_while_the_caller_copies_and_reads_cursors) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string home = scratch.path();
  std::vector<uint8_t> infile(64'000);
  for (size_t i = 0; i < infile.size(); ++i) infile[i] = static_cast<uint8_t>(i * 31 + i / 320);
  oracle_write_file(home + "/in.raw", infile);
  const std::string config =
      "pcm.tb_ring_out { type file slave.pcm \"null\" file \"" + home +
      "/out.raw\" format \"raw\" }\n"
      "pcm.tb_ring_in { type file slave.pcm \"null\" file \"/dev/null\" infile \"" + home +
      "/in.raw\" format \"raw\" }\n";
  private_alsa_home alsa_home(home, config);
  platform_settings_set(platform_setting::sound, "alsa");
  platform_settings_set(platform_setting::alsa_pcms, "tb_ring_in,tb_ring_out");
  platform_settings_set(platform_setting::alsa_clock_paced, "tb_ring_in,tb_ring_out");

  platform_audio_ring* capture = nullptr;
  platform_audio_ring* playback = nullptr;
  ASSERT_EQ(platform_audio_ring_create_duplex(
                platform_audio_guid_of_name(platform_audio_direction::capture, "tb_ring_in"),
                20'480, 0,
                platform_audio_guid_of_name(platform_audio_direction::playback, "tb_ring_out"),
                20'480, platform_audio_ring_control_frequency, &capture, &playback),
            0);
  // Capture effects: none on ALSA.
  platform_audio_ring* refused_capture = nullptr;
  platform_audio_ring* refused_playback = nullptr;
  EXPECT_EQ(platform_audio_ring_create_duplex(
                platform_audio_guid_of_name(platform_audio_direction::capture, "tb_ring_in"),
                20'480, platform_audio_ring_capture_effects,
                platform_audio_guid_of_name(platform_audio_direction::playback, "tb_ring_out"),
                20'480, 0, &refused_capture, &refused_playback),
            platform_audio_ring_error_no_effects);
  ASSERT_EQ(platform_audio_ring_start(playback), 0);
  ASSERT_EQ(platform_audio_ring_start(capture), 0);
  uint8_t block[320];
  uint32_t last_capture = 0;
  // Where the playback was once the block checked below (the third, at block 22) was written:
  // a machine that held this thread back until the playback passed it cannot show it.
  uint32_t play_cursor_after_third = 0;
  for (int i = 0; i < 40; ++i) {  // about 400 ms of the real clock
    uint8_t* area = nullptr;
    // Twenty blocks ahead of where the thread starts: written long before they go out.
    const auto offset = static_cast<uint32_t>((i + 20) % 64) * 320;
    ASSERT_EQ(platform_audio_ring_lock(playback, offset, 320, &area), 0);
    std::memset(area, i + 1, 320);
    ASSERT_EQ(platform_audio_ring_unlock(playback), 0);
    if (i == 2) ASSERT_EQ(platform_audio_ring_cursor(playback, &play_cursor_after_third), 0);
    uint32_t cursor = 0;
    ASSERT_EQ(platform_audio_ring_cursor(capture, &cursor), 0);
    last_capture = cursor;
    ASSERT_EQ(platform_audio_ring_lock(capture, 0, 320, &area), 0);
    std::memcpy(block, area, sizeof block);
    ASSERT_EQ(platform_audio_ring_unlock(capture), 0);
    uint32_t status = 0;
    ASSERT_EQ(platform_audio_ring_status(playback, &status), 0);
    EXPECT_EQ(status, platform_audio_ring_playing);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The rings' threads move on however late a loaded machine runs them: both cursors are
  // waited for past the first period (the deadline only ends a hung run), and the first
  // period is read again once it is captured.
  const uint32_t capture_at_last_copy = last_capture;
  uint32_t play_cursor = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((last_capture <= 320 || play_cursor <= 320) && std::chrono::steady_clock::now() < give_up) {
    ASSERT_EQ(platform_audio_ring_cursor(capture, &last_capture), 0);
    ASSERT_EQ(platform_audio_ring_cursor(playback, &play_cursor), 0);
    if (last_capture <= 320 || play_cursor <= 320)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(last_capture, 320u);
  EXPECT_GT(play_cursor, 320u);
  if (capture_at_last_copy <= 320) {  // the loop's last copy came before the capture did
    uint8_t* area = nullptr;
    ASSERT_EQ(platform_audio_ring_lock(capture, 0, 320, &area), 0);
    std::memcpy(block, area, sizeof block);
    ASSERT_EQ(platform_audio_ring_unlock(capture), 0);
  }
  // The first period captured, or, should a loaded machine have kept this thread past a lap
  // of the ring (20480 bytes), the period a later lap put at the ring's start.
  bool first_period = false;
  for (size_t lap = 0; (lap + 1) * 20'480 <= infile.size() && !first_period; ++lap)
    first_period = std::memcmp(block, infile.data() + lap * 20'480, sizeof block) == 0;
  EXPECT_TRUE(first_period);
  platform_audio_ring_release(&capture);
  platform_audio_ring_release(&playback);
  EXPECT_EQ(capture, nullptr);
  const std::vector<uint8_t> out = oracle_read_file(home + "/out.raw");
  ASSERT_GE(out.size(), 23u * 320u);
  const bool third_written_in_time = play_cursor_after_third < 22 * 320;
  if (third_written_in_time)
    for (size_t i = 0; i < 320; ++i) ASSERT_EQ(out[22 * 320 + i], 3) << i;  // the third block
  for (size_t i = 0; i < 320; ++i) ASSERT_EQ(out[i], 0) << i;  // nothing written there
  platform_settings_set(platform_setting::alsa_clock_paced, nullptr);
  platform_settings_set(platform_setting::alsa_pcms, nullptr);
  platform_settings_set(platform_setting::sound, nullptr);
  if (!third_written_in_time)
    GTEST_SKIP() << "the playback had reached byte " << play_cursor_after_third
                 << " when the third block (at byte " << 22 * 320
                 << ") was written: this thread was held back too long to judge what went out "
                 << "there (every other check held)";
}

}  // namespace
