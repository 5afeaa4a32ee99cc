// The PulseAudio backend against a private server (tests/support/private_pulse.h): the lists
// are the server's (pactl the oracle), a playback ring comes back on the null sink's monitor
// through the voice capture in order, the streams are marked as a call and tell a latency in
// range, an underrun keeps the stream, and without a server everything fails at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/audio_device.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "tests/support/eventually.h"
#include "tests/support/private_pulse.h"

namespace {

constexpr uint32_t kPeriodBytes = 320;
constexpr uint32_t kRingBytes = 64 * kPeriodBytes;
// Only a broken run waits this long.
constexpr int kBoundMs = 30'000;

// The backend and the server of one test: TB_SOUND=pulse, PULSE_SERVER the private socket.
class PulseBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* server = std::getenv("PULSE_SERVER")) saved_server_ = server;
    platform_settings_set(platform_setting::sound, "pulse");
  }
  void TearDown() override {
    platform_clock_use_real();
    platform_settings_set(platform_setting::sound, nullptr);
    if (saved_server_.empty())
      unsetenv("PULSE_SERVER");
    else
      setenv("PULSE_SERVER", saved_server_.c_str(), 1);
  }
  // Points libpulse at the server; false (and the test skipped) when it did not start.
  bool reach(const private_pulse& pulse) {
    if (!pulse.ready()) return false;
    for (const std::string& word : pulse.client_environment())
      if (word.rfind("PULSE_SERVER=", 0) == 0) setenv("PULSE_SERVER", word.substr(13).c_str(), 1);
    return true;
  }
  std::string saved_server_;
};

// The names of `pactl list short <what>`, in its order.
std::vector<std::string> short_names(const private_pulse& pulse, const char* what) {
  std::string out;
  EXPECT_EQ(pulse.pactl({"list", "short", what}, &out), 0);
  std::vector<std::string> names;
  for (size_t at = 0; at < out.size();) {
    const size_t end = std::min(out.find('\n', at), out.size());
    const std::string line = out.substr(at, end - at);
    const size_t tab = line.find('\t');
    if (tab != std::string::npos)
      names.push_back(line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1));
    at = end + 1;
  }
  return names;
}

// The default device's name first (pactl get-default-sink or -source), then the others as the
// server lists them.
std::vector<std::string> expected_order(const private_pulse& pulse, const char* what,
                                        const char* default_command) {
  std::string first;
  EXPECT_EQ(pulse.pactl({default_command}, &first), 0);
  while (!first.empty() && first.back() == '\n') first.pop_back();
  std::vector<std::string> names = {first};
  for (const std::string& name : short_names(pulse, what))
    if (name != first) names.push_back(name);
  return names;
}

std::vector<std::string> listed(platform_audio_direction direction) {
  std::vector<std::string> names;
  for (const platform_audio_entry& entry : platform_audio_list(direction))
    names.push_back(entry.module);
  return names;
}

TEST_F(PulseBackend, the_lists_are_the_servers_devices_with_its_defaults_first) {
  private_pulse pulse(private_pulse::microphone::room, 20);
  if (!reach(pulse)) GTEST_SKIP() << pulse.skip_reason();
  EXPECT_EQ(listed(platform_audio_direction::playback),
            expected_order(pulse, "sinks", "get-default-sink"));
  EXPECT_EQ(listed(platform_audio_direction::capture),
            expected_order(pulse, "sources", "get-default-source"));
  EXPECT_EQ(listed(platform_audio_direction::capture).front(), "tb_room.monitor");
  const std::vector<platform_audio_entry> sinks =
      platform_audio_list(platform_audio_direction::playback);
  ASSERT_FALSE(sinks.empty());
  EXPECT_TRUE(sinks.front().is_default);
  EXPECT_EQ(platform_audio_probe(sinks.front().guid, platform_audio_direction::playback), 0);
  EXPECT_TRUE(platform_audio_acoustic_path(platform_audio_default_voice_capture,
                                           platform_audio_default_voice_playback));
}

constexpr int kFirstValue = 1000;
constexpr int kRingSamples = kRingBytes / 2;

// The ring's memory: each sample one more than the one before it, from kFirstValue.
std::vector<uint8_t> counting_samples() {
  std::vector<uint8_t> bytes(kRingBytes);
  for (int i = 0; i < kRingSamples; ++i) {
    const auto value = static_cast<uint16_t>(kFirstValue + i);
    bytes[2 * i] = static_cast<uint8_t>(value & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(value >> 8);
  }
  return bytes;
}

// The longest run of `captured` that counts on as the ring does (round and round), in samples:
// a sample lost, repeated or changed breaks it.
size_t longest_in_order(const std::vector<int16_t>& captured) {
  size_t best = 0, run = 0;
  for (size_t i = 1; i < captured.size(); ++i) {
    const int a = captured[i - 1] - kFirstValue, b = captured[i] - kFirstValue;
    const bool valid = a >= 0 && b >= 0 && a < kRingSamples && b < kRingSamples;
    run = valid && (b - a + kRingSamples) % kRingSamples == 1 ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// The sink inputs' or source outputs' lines of `pactl list`, one string each.
std::vector<std::string> pactl_blocks(const private_pulse& pulse, const char* what) {
  std::string out;
  EXPECT_EQ(pulse.pactl({"list", what}, &out), 0);
  std::vector<std::string> blocks;
  for (size_t at = 0; at < out.size();) {
    const size_t end = std::min(out.find("\n\n", at), out.size());
    blocks.push_back(out.substr(at, end - at));
    at = end + 2;
  }
  return blocks;
}

TEST_F(PulseBackend, a_playback_ring_comes_back_on_the_monitor_in_order_as_a_call) {
  private_pulse pulse(private_pulse::microphone::monitor);
  if (!reach(pulse)) GTEST_SKIP() << pulse.skip_reason();
  platform_audio_ring* ring = nullptr;
  ASSERT_EQ(
      platform_audio_ring_create_playback(platform_audio_default_playback, kRingBytes, 0, &ring),
      0);
  const std::vector<uint8_t> memory = counting_samples();
  uint8_t* area = nullptr;
  ASSERT_EQ(platform_audio_ring_lock(ring, 0, kRingBytes, &area), 0);
  std::copy(memory.begin(), memory.end(), area);
  ASSERT_EQ(platform_audio_ring_unlock(ring), 0);
  platform_voice_capture* capture = nullptr;
  ASSERT_EQ(platform_voice_capture_create(&capture), 0);
  ASSERT_EQ(platform_voice_capture_set_output_type(capture, 16'000, 1, 16), 0);
  ASSERT_EQ(platform_voice_capture_allocate(capture), 0);
  ASSERT_EQ(platform_audio_ring_start(ring), 0);
  // Two seconds of the ring in order (twice round it), however long the machine takes.
  std::vector<int16_t> captured;
  std::vector<uint8_t> block(2 * platform_audio_delay_samples_max);
  uint32_t held_max = 0;
  uint32_t delay_max = 0;
  EXPECT_TRUE(eventually(
      [&] {
        uint32_t length = 0;
        EXPECT_EQ(platform_voice_capture_process_output(
                      capture, block.data(), static_cast<uint32_t>(block.size()), &length),
                  0);
        for (uint32_t i = 0; i + 1 < length; i += 2)
          captured.push_back(static_cast<int16_t>(block[i] | block[i + 1] << 8));
        held_max = std::max(held_max, platform_voice_capture_held_samples(capture));
        uint32_t delay = 0;
        EXPECT_EQ(platform_audio_ring_device_delay(ring, &delay), 0);
        delay_max = std::max(delay_max, delay);
        return longest_in_order(captured) >= 32'000;
      },
      kBoundMs))
      << "longest run in order: " << longest_in_order(captured) << " samples of "
      << captured.size();
  // Both streams are the server's calls.
  const std::vector<std::string> inputs = pactl_blocks(pulse, "sink-inputs");
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_NE(inputs[0].find("media.role = \"phone\""), std::string::npos) << inputs[0];
  bool capture_is_a_call = false;
  for (const std::string& output : pactl_blocks(pulse, "source-outputs"))
    capture_is_a_call |= output.find("media.role = \"phone\"") != std::string::npos &&
                         output.find("Call microphone") != std::string::npos;
  EXPECT_TRUE(capture_is_a_call);
  // The server's figures: the playback held beyond the cursor is at most its target and the
  // sink's latency (six periods and a little: under 200 ms), and something was held; what the
  // capture side held stays under the capture bound.
  std::printf("PulseBackend: playback held up to %u bytes, capture up to %u samples\n", delay_max,
              held_max);
  EXPECT_GT(delay_max, 0u);
  EXPECT_LT(delay_max, 200u * 32);
  EXPECT_LT(held_max, 200u * 16);
  platform_voice_capture_release(capture);
  platform_audio_ring_release(&ring);
}

// On the manual clock the ring's thread runs at most eight periods ahead of it and then waits:
// the server plays them out and reports the underrun. The clock going on, the same stream plays
// again, and underruns again: one sink input throughout, its index the same.
TEST_F(PulseBackend, an_underrun_keeps_the_stream) {
  private_pulse pulse(private_pulse::microphone::monitor);
  if (!reach(pulse)) GTEST_SKIP() << pulse.skip_reason();
  platform_clock_use_manual(1'000);
  platform_audio_ring* ring = nullptr;
  ASSERT_EQ(
      platform_audio_ring_create_playback(platform_audio_default_playback, kRingBytes, 0, &ring),
      0);
  ASSERT_EQ(platform_audio_ring_start(ring), 0);
  const uint64_t before = platform_audio_pulse_underruns_for_tests();
  ASSERT_TRUE(
      eventually([&] { return platform_audio_pulse_underruns_for_tests() > before; }, kBoundMs));
  std::string inputs;
  ASSERT_EQ(pulse.pactl({"list", "short", "sink-inputs"}, &inputs), 0);
  const std::string index = inputs.substr(0, inputs.find('\t'));
  const uint64_t once = platform_audio_pulse_underruns_for_tests();
  for (int round = 0; round < 3; ++round) {
    platform_clock_advance_ms(500);
    const uint64_t seen = platform_audio_pulse_underruns_for_tests();
    ASSERT_TRUE(
        eventually([&] { return platform_audio_pulse_underruns_for_tests() > seen; }, kBoundMs))
        << "round " << round;
  }
  EXPECT_GE(platform_audio_pulse_underruns_for_tests(), once + 3);
  std::string after;
  ASSERT_EQ(pulse.pactl({"list", "short", "sink-inputs"}, &after), 0);
  EXPECT_EQ(after.substr(0, after.find('\t')), index) << after;
  EXPECT_EQ(short_names(pulse, "sink-inputs").size(), 1u) << after;
  uint32_t status = 0;
  ASSERT_EQ(platform_audio_ring_status(ring, &status), 0);
  EXPECT_EQ(status, platform_audio_ring_playing);
  platform_audio_ring_release(&ring);
}

TEST_F(PulseBackend, without_a_server_the_lists_are_empty_and_opening_fails_with_the_reason) {
  scratch_directory empty;
  setenv("PULSE_SERVER", ("unix:" + empty.path() + "/native").c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(platform_audio_list(platform_audio_direction::playback).empty());
  EXPECT_TRUE(platform_audio_list(platform_audio_direction::capture).empty());
  platform_audio_ring* ring = nullptr;
  EXPECT_EQ(
      platform_audio_ring_create_playback(platform_audio_default_playback, kRingBytes, 0, &ring),
      platform_audio_ring_error_no_driver);
  EXPECT_EQ(ring, nullptr);
  platform_voice_capture* capture = nullptr;
  ASSERT_EQ(platform_voice_capture_create(&capture), 0);
  ASSERT_EQ(platform_voice_capture_set_output_type(capture, 16'000, 1, 16), 0);
  EXPECT_EQ(platform_voice_capture_allocate(capture), platform_audio_error_not_found);
  platform_voice_capture_release(capture);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("platform: no PulseAudio server answers (PULSE_SERVER=unix:"),
            std::string::npos)
      << said;
}

}  // namespace
