#include "devices/audio_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devices/audio_headless.h"
#include "tests/support/astream_fixture.h"
#include "tests/support/oracle_tool.h"

namespace {

using AudioDevices = AstreamStepped;

using Block = std::vector<uint8_t>;

Block capture_block() {
  Block block(audio_block_bytes);
  audio_capture_block_get(block.data());
  return block;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

// --- Device lists ---

TEST_F(AudioDevices, the_combined_list_holds_capture_devices_first) {
  audio_headless_set_devices({"Mic A", "Mic B"}, {"Speaker A"});
  struct Case {
    int32_t index;
    bool found;
    const char* name;
    int32_t capture;
    uint8_t default_capture;
    uint8_t default_playback;
  };
  const Case cases[] = {
      {0, true, "Mic A", 1, 1, 0},  {1, true, "Mic B", 1, 0, 0},   {2, true, "Speaker A", 0, 0, 1},
      {3, false, nullptr, 0, 0, 0}, {-1, false, nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    audio_device_info info{};
    ASSERT_EQ(audio_device_get_info(c.index, &info), c.found) << c.index;
    if (!c.found) continue;
    EXPECT_EQ(info.index, c.index);
    EXPECT_STREQ(info.name, c.name);
    EXPECT_EQ(info.name, info.name_text);  // the copy's own name
    EXPECT_EQ(info.is_capture, c.capture);
    EXPECT_EQ(info.is_playback, 1 - c.capture);
    EXPECT_EQ(info.is_default_capture, c.default_capture);
    EXPECT_EQ(info.is_default_playback, c.default_playback);
  }
}

TEST_F(AudioDevices, names_are_cut_to_127_characters_and_never_read_as_formats) {
  std::string long_name(300, 'x');
  audio_headless_set_devices({"%s%n%d " + long_name}, {});
  audio_device_info info{};
  ASSERT_TRUE(audio_device_get_info(0, &info));
  EXPECT_EQ(std::strlen(info.name), 127u);
  EXPECT_EQ(std::string(info.name).substr(0, 7), "%s%n%d ");
}

TEST_F(AudioDevices, a_negative_or_out_of_range_index_leaves_its_side_unchanged) {
  audio_headless_set_devices({"Mic A", "Mic B"}, {"Speaker A", "Speaker B"});
  audio_choose_devices(1, 3);
  EXPECT_EQ(audio_headless_chosen_capture(), 1);
  EXPECT_EQ(audio_headless_chosen_playback(), 3);
  lines.clear();
  audio_choose_devices(-1, 2);
  EXPECT_EQ(audio_headless_chosen_capture(), 1);
  EXPECT_EQ(audio_headless_chosen_playback(), 2);
  EXPECT_EQ(lines, (std::vector<AsLine>{{0, 1, "Chosen output device: 2 Speaker A (default)"}}));
  // A playback index inside the capture range, and indexes past the lists: nothing.
  lines.clear();
  audio_choose_devices(4, 1);
  audio_choose_devices(2, 4);
  EXPECT_EQ(audio_headless_chosen_capture(), 1);
  EXPECT_EQ(audio_headless_chosen_playback(), 2);
  EXPECT_TRUE(lines.empty());
  audio_choose_devices(0, -5);
  EXPECT_EQ(lines, (std::vector<AsLine>{{0, 1, "Chosen input device: 0 Mic A (default)"}}));
}

// --- Paths and blocks ---

TEST_F(AudioDevices, paths_open_at_the_start_for_sides_that_have_devices) {
  EXPECT_FALSE(audio_capture_available());
  EXPECT_FALSE(audio_playback_available());
  audio_headless_set_devices({}, {"Speaker"});
  dsound_audio_init_once();
  dsound_audio_init_once();  // later calls do nothing
  EXPECT_FALSE(audio_capture_available());
  EXPECT_TRUE(audio_playback_available());
  audio_headless_set_devices({"Mic"}, {"Speaker"});
  EXPECT_TRUE(audio_capture_available());
}

TEST_F(AudioDevices, a_480_sample_raw_file_gives_three_exact_blocks_then_silence) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::string path = scratch.path() + "/capture.raw";
  std::vector<uint8_t> bytes(960);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  write_file(path, bytes);
  ASSERT_TRUE(audio_headless_capture_file(path.c_str()));
  dsound_audio_init_once();
  EXPECT_EQ(capture_block(), Block(audio_block_bytes, 0));  // nothing captured yet
  for (size_t block = 0; block < 3; ++block) {
    dsound_service();
    EXPECT_EQ(capture_block(), Block(bytes.begin() + static_cast<ptrdiff_t>(block * 320),
                                     bytes.begin() + static_cast<ptrdiff_t>(block * 320 + 320)))
        << block;
  }
  dsound_service();
  EXPECT_EQ(capture_block(), Block(audio_block_bytes, 0));
}

// A WAV file written by python's own wave module, the oracle for the header walk.
TEST_F(AudioDevices, a_wav_file_from_another_writer_gives_its_samples) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::string path = scratch.path() + "/capture.wav";
  std::string script =
      "import wave, struct, sys\n"
      "w = wave.open(sys.argv[1], 'wb')\n"
      "w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)\n"
      "w.writeframes(b''.join(struct.pack('<h', (i * 101) % 30000 - 15000) for i in range(200)))\n"
      "w.close()\n";
  ASSERT_EQ(oracle_tool_run({"python3", "-c", script, path}, nullptr), 0);
  ASSERT_TRUE(audio_headless_capture_file(path.c_str()));
  dsound_audio_init_once();
  std::vector<int16_t> samples;
  for (int block = 0; block < 2; ++block) {
    dsound_service();
    Block bytes = capture_block();
    for (size_t i = 0; i < 160; ++i)
      samples.push_back(static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
  }
  for (int i = 0; i < 200; ++i) EXPECT_EQ(samples[i], (i * 101) % 30000 - 15000) << i;
  for (int i = 200; i < 320; ++i) EXPECT_EQ(samples[i], 0) << i;  // the last block padded
}

// Head bytes for a WAV file: RIFF, then chunks as given.
std::vector<uint8_t> wav(const std::vector<std::vector<uint8_t>>& chunks) {
  std::vector<uint8_t> bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const auto& chunk : chunks) bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  return bytes;
}
std::vector<uint8_t> chunk(const char* id, uint32_t size, std::vector<uint8_t> body) {
  std::vector<uint8_t> bytes(id, id + 4);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(size >> (8 * i)));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}
std::vector<uint8_t> fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  std::vector<uint8_t> body(16, 0);
  body[0] = static_cast<uint8_t>(tag);
  body[2] = static_cast<uint8_t>(channels);
  for (int i = 0; i < 4; ++i) body[4 + i] = static_cast<uint8_t>(rate >> (8 * i));
  body[14] = static_cast<uint8_t>(bits);
  return chunk("fmt ", 16, body);
}

TEST_F(AudioDevices, wav_files_of_other_formats_or_broken_chunks_are_refused) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;
  };
  const std::vector<uint8_t> four{1, 0, 2, 0};
  const Case cases[] = {
      {"good", wav({fmt(1, 1, 16000, 16), chunk("data", 4, four)}), true},
      {"data claims more than the file: taken to its end",
       wav({fmt(1, 1, 16000, 16), chunk("data", 0xFFFFFFF0u, four)}), true},
      {"odd chunk padded",
       wav({chunk("LIST", 1, {7, 0}), fmt(1, 1, 16000, 16), chunk("data", 4, four)}), true},
      {"stereo", wav({fmt(1, 2, 16000, 16), chunk("data", 4, four)}), false},
      {"8 kHz", wav({fmt(1, 1, 8000, 16), chunk("data", 4, four)}), false},
      {"8 bits", wav({fmt(1, 1, 16000, 8), chunk("data", 4, four)}), false},
      {"not PCM", wav({fmt(3, 1, 16000, 16), chunk("data", 4, four)}), false},
      {"data before fmt", wav({chunk("data", 4, four), fmt(1, 1, 16000, 16)}), false},
      {"no data", wav({fmt(1, 1, 16000, 16)}), false},
      {"short fmt", wav({chunk("fmt ", 8, std::vector<uint8_t>(8, 0))}), false},
      {"chunk past the end", wav({chunk("LIST", 0x7FFFFFFF, {1, 2, 3})}), false},
      {"head only", wav({}), false},
  };
  for (const Case& c : cases) {
    std::string path = scratch.path() + "/case.wav";
    write_file(path, c.bytes);
    audio_headless_capture_silence();
    EXPECT_EQ(audio_headless_capture_file(path.c_str()), c.accepted) << c.name;
  }
  EXPECT_FALSE(audio_headless_capture_file((scratch.path() + "/missing.wav").c_str()));
}

TEST_F(AudioDevices, a_tone_keeps_its_phase_across_blocks) {
  audio_headless_capture_tone(1000, 10000);
  dsound_audio_init_once();
  std::vector<int16_t> samples;
  for (int block = 0; block < 3; ++block) {
    dsound_service();
    Block bytes = capture_block();
    for (size_t i = 0; i < 160; ++i)
      samples.push_back(static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
  }
  for (size_t i = 0; i < samples.size(); ++i)
    EXPECT_NEAR(samples[i], 10000 * std::sin(2 * M_PI * 1000 * static_cast<double>(i) / 16000), 0.5)
        << i;
}

TEST_F(AudioDevices, played_blocks_are_recorded_in_order) {
  Block first(audio_block_bytes, 0x11);
  audio_playback_block_put(first.data());  // not started: no path, nothing played
  EXPECT_EQ(audio_headless_played_count(), 0u);
  dsound_audio_init_once();
  Block second(audio_block_bytes);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i);
  audio_playback_block_put(first.data());
  audio_playback_block_put(second.data());
  ASSERT_EQ(audio_headless_played_count(), 2u);
  Block out(audio_block_bytes);
  ASSERT_TRUE(audio_headless_played_block(0, out.data()));
  EXPECT_EQ(out, first);
  ASSERT_TRUE(audio_headless_played_block(1, out.data()));
  EXPECT_EQ(out, second);
  EXPECT_FALSE(audio_headless_played_block(2, out.data()));
  std::vector<int16_t> samples = audio_headless_played_samples();
  ASSERT_EQ(samples.size(), 320u);
  EXPECT_EQ(samples[160], 0x0100);
}

// --- The table ---

int replaced_services = 0;
TEST_F(AudioDevices, a_replaced_table_receives_every_call) {
  static AudioDevice device = *audio_headless_table();
  device.service = [] { ++replaced_services; };
  device.capture_available = [] { return true; };
  audio_device_set_table_for_tests(&device);
  EXPECT_EQ(audio_device_table(), &device);
  dsound_service();
  EXPECT_EQ(replaced_services, 1);
  EXPECT_TRUE(audio_capture_available());
  EXPECT_EQ(audio_headless_service_count(), 0u);
  audio_device_set_table_for_tests(nullptr);
  EXPECT_EQ(audio_device_table(), audio_headless_table());
}

}  // namespace
