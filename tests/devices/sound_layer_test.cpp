// The sound device layer over the virtual card on the manual clock: warm-up and trace lines,
// the delay controls against a python3 model written from the rules, blocks in and out, the
// full-duplex attempts, lost buffers and the console keys.
#include "devices/sound_layer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devices/audio_device_lists.h"
#include "devices/audio_headless.h"
#include "media/base/os.h"
#include "platform/audio_device.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "tests/support/alsa_home.h"
#include "tests/support/astream_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_pulse.h"

namespace {

constexpr int kWarmUp = 150;

class SoundLayer : public AstreamStepped {
 protected:
  void SetUp() override {
    AstreamStepped::SetUp();
    audio_device_set_table_for_tests(nullptr);  // the layer itself
    sound_reset_for_tests();
    as_set_trace_level(0);
    platform_audio_virtual_set_sink(platform_audio_virtual_sink::recorder);
  }
  void TearDown() override {
    sound_reset_for_tests();
    platform_settings_set(platform_setting::os_generation, nullptr);
    AstreamStepped::TearDown();
  }

  static void use_generation(int generation) {
    platform_settings_set(platform_setting::os_generation, generation == 5 ? "5" : "6");
  }
  // As the application does before audio starts: the lists are filled.
  static void query_devices() {
    audio_device_info info{};
    static_cast<void>(audio_device_get_info(0, &info));
  }
  static void start(int generation) {
    use_generation(generation);
    query_devices();
    sound_layer_init_once();
  }
  // One service call 10 ms after the last; the lines it logged.
  static std::vector<std::string> tick() {
    platform_clock_advance_ms(10);
    const size_t before = lines.size();
    sound_service();
    std::vector<std::string> logged;
    for (size_t i = before; i < lines.size(); ++i) logged.push_back(lines[i].text);
    return logged;
  }
  static void ticks(int count) {
    for (int i = 0; i < count; ++i) tick();
  }
  static bool has_line(const std::string& text) {
    for (const AsLine& line : lines)
      if (line.text == text) return true;
    return false;
  }
  static int level_of(const std::string& text) {
    for (const AsLine& line : lines)
      if (line.text == text) return line.level;
    return -1;
  }
};

std::vector<uint8_t> block_of(uint16_t value) {
  std::vector<uint8_t> block(sound_block_bytes);
  for (size_t i = 0; i < block.size(); i += 2) {
    block[i] = static_cast<uint8_t>(value);
    block[i + 1] = static_cast<uint8_t>(value >> 8);
  }
  return block;
}

// The index of the first sample of `needle` in `hay`, or -1.
long find_run(const std::vector<int16_t>& hay, const std::vector<int16_t>& needle) {
  if (needle.empty() || hay.size() < needle.size()) return -1;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<long>(i)))
      return static_cast<long>(i);
  return -1;
}

// --- Warm-up ---

struct WarmUpRow {
  int generation;
  bool mic_reset;
};

void PrintTo(const WarmUpRow& row, std::ostream* out) {
  *out << "generation " << row.generation;
}

class SoundWarmUp : public SoundLayer, public ::testing::WithParamInterface<WarmUpRow> {};

TEST_P(SoundWarmUp, the_first_149_calls_only_trace_and_the_150th_resets) {
  const WarmUpRow row = GetParam();
  start(row.generation);
  ASSERT_TRUE(audio_playback_available());
  ASSERT_TRUE(audio_capture_available());
  const std::string jitter_line = std::string(sound_view_for_tests().status) + " jitter=20";
  for (int call = 1; call < kWarmUp; ++call) {
    const std::vector<std::string> logged = tick();
    ASSERT_EQ(logged, (std::vector<std::string>{
                          "--Audio trace---------------------------------------", jitter_line}))
        << "call " << call;
  }
  const sound_view before = sound_view_for_tests();
  EXPECT_EQ(before.read_position, 0u);
  EXPECT_EQ(before.write_position, 0u);
  const std::vector<std::string> logged = tick();
  size_t mic = 0, spk = 0;
  for (const std::string& line : logged) {
    mic += line.rfind("mic:RESET [", 0) == 0;
    spk += line.rfind("\n***********************\nspk: RESET [", 0) == 0;
  }
  EXPECT_EQ(mic, row.mic_reset ? 1u : 0u);
  EXPECT_EQ(spk, 1u);
  // Then a trace every 200 ticks: the call of tick 200 and no other.
  for (int tick_count = 1; tick_count <= 400; ++tick_count) {
    const std::vector<std::string> later = tick();
    const bool traced = !later.empty() && later.front().rfind("--Audio trace", 0) == 0;
    ASSERT_EQ(traced, tick_count % 200 == 0) << "tick " << tick_count;
  }
}

INSTANTIATE_TEST_SUITE_P(Generations, SoundWarmUp,
                         ::testing::Values(WarmUpRow{5, true}, WarmUpRow{6, false}));

// --- Delay control against the model ---

struct Shift {
  int call;  // shifted just before this service call (1-based)
  int32_t capture_bytes;
  int32_t play_bytes;
};

struct TraceRow {
  const char* name;
  std::vector<Shift> shifts;
  int calls;
  // A line pinned by value and the call (1-based) that logs it; 0: none.
  const char* pinned;
  int pinned_call;
};

std::vector<Shift> alternating(int from, int to) {
  std::vector<Shift> shifts;
  for (int call = from; call < to; ++call)
    shifts.push_back({call, 0, call % 2 == 0 ? -320 : 320});
  return shifts;
}

std::vector<Shift> stall(int from, int ticks) {
  std::vector<Shift> shifts;
  for (int call = from; call < from + ticks; ++call) shifts.push_back({call, 0, -320});
  return shifts;
}

const TraceRow kTraces[] = {
    // The reset lands at the target: a steady device never leaves the band.
    {"steady", {}, 700, nullptr, 0},
    // The speaker stands still for two ticks: its fill stays 20 ms above the target.
    {"play_fill_above_one_and_a_quarter", stall(200, 2), 500, "spk+", 401},
    {"alternating", alternating(2, 600), 600, nullptr, 0},
    {"stall", stall(300, 20), 600, nullptr, 0},
    {"half_ring_jump", {{320, 10'240, 10'240}}, 600, "jitter spike: 320ms", 320},
    // The capture cursor at 1,440 when the first control comes: its reset lands at 20,160.
    {"reset_at_20160", {{1, 1'440 - 7'040, 0}}, 400, "mic:RESET [45 60]", kWarmUp},
    {"fill_above_three_targets", {{200, 6'000, 0}}, 300, "mic++", 200},
    {"fill_above_one_and_a_quarter", {{200, 1'200, 0}}, 500, "mic+", 400},
};

void PrintTo(const TraceRow& row, std::ostream* out) {
  *out << row.name;
}

class SoundModel : public SoundLayer, public ::testing::WithParamInterface<TraceRow> {};

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

TEST_P(SoundModel, positions_jitter_and_lines_match_the_model_at_every_tick) {
  const TraceRow& row = GetParam();
  start(5);
  ASSERT_TRUE(audio_capture_available());
  std::string input = std::string("status ") + sound_view_for_tests().status + "\ncapture 1\n";
  std::vector<std::string> ours;
  size_t next_shift = 0;
  int pinned_at = 0;
  for (int call = 1; call <= row.calls; ++call) {
    while (next_shift < row.shifts.size() && row.shifts[next_shift].call == call) {
      platform_audio_virtual_shift_cursor(platform_audio_direction::capture,
                                          row.shifts[next_shift].capture_bytes);
      platform_audio_virtual_shift_cursor(platform_audio_direction::playback,
                                          row.shifts[next_shift].play_bytes);
      ++next_shift;
    }
    const std::vector<std::string> logged = tick();
    const sound_view view = sound_view_for_tests();
    input += std::to_string(view.capture_cursor) + " " + std::to_string(view.play_cursor) + "\n";
    ours.push_back("call " + std::to_string(call - 1));
    for (const std::string& line : logged) {
      ours.push_back(escaped(line));
      if (row.pinned && line == row.pinned && pinned_at == 0) pinned_at = call;
    }
    ours.push_back("state " + std::to_string(view.read_position) + " " +
                   std::to_string(view.write_position) + " " + std::to_string(view.jitter) +
                   " " + std::to_string(view.tick_count));
    ASSERT_LT(view.read_position, sound_ring_bytes);
    ASSERT_LT(view.write_position, sound_ring_bytes);
    ASSERT_EQ(view.read_position % sound_block_bytes, 0u);
    ASSERT_EQ(view.write_position % sound_block_bytes, 0u);
  }
  if (row.pinned) EXPECT_EQ(pinned_at, row.pinned_call) << row.pinned;
  scratch_directory dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/trace.txt";
  oracle_write_file(path, std::vector<uint8_t>(input.begin(), input.end()));
  std::string output;
  ASSERT_EQ(oracle_tool_run({"python3", TB_SOURCE_DIR "/tools/sound_delay_model.py", path},
                            &output),
            0);
  const std::vector<std::string> model = oracle_output_lines(output);
  ASSERT_EQ(model.size(), ours.size());
  for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(ours[i], model[i]) << "line " << i;
}

INSTANTIATE_TEST_SUITE_P(Traces, SoundModel, ::testing::ValuesIn(kTraces),
                         [](const ::testing::TestParamInfo<TraceRow>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SoundLayer, a_bound_of_2100_bytes_makes_the_target_1915) {
  int32_t skip = 0;
  uint32_t position = 0;
  sound_playback_delay_control("spk", 0, 0, 2'100, &skip, &position, 0);
  EXPECT_TRUE(has_line("\n***********************\nspk: RESET [0 1915]"));
  EXPECT_TRUE(has_line("spk: delay=0ms delay_target=59"));
  // (0 + 1915) rounded down to a block, then the step: the next block at the target.
  EXPECT_EQ(position, 1'600u + 320u);
}

struct JitterRow {
  uint32_t previous;
  uint32_t cursor;
  int32_t jitter_before;
  int32_t deviation;
  int32_t jitter_after;
  const char* spike;  // nullptr: none
};

TEST_F(SoundLayer, a_deviation_above_jitter_plus_one_block_logs_a_spike) {
  const JitterRow rows[] = {
      {0, 320, 640, 0, 630, nullptr},
      {0, 1'280, 640, 960, 645, nullptr},              // exactly jitter + 320: no spike
      {0, 1'300, 640, 980, 645, "jitter spike: 30ms"},
      {20'000, 0, 640, 160, 633, nullptr},             // across the ring's end
      {5'000, 5'000, 100, 320, 103, nullptr},
      {0, 10'560, 640, 10'240, 790, "jitter spike: 320ms"},
  };
  for (const JitterRow& row : rows) {
    lines.clear();
    int32_t jitter = row.jitter_before;
    uint32_t previous = row.previous;
    EXPECT_EQ(sound_measure_jitter(1, &jitter, &previous, row.cursor), row.deviation);
    EXPECT_EQ(jitter, row.jitter_after) << row.cursor;
    EXPECT_EQ(previous, row.cursor);
    EXPECT_EQ(lines.size(), row.spike ? 1u : 0u);
    if (row.spike) EXPECT_TRUE(has_line(row.spike));
  }
  int32_t jitter = 640;
  uint32_t previous = 7;
  EXPECT_EQ(sound_measure_jitter(0, &jitter, &previous, 999), 0);  // the first tick remembers
  EXPECT_EQ(previous, 999u);
  EXPECT_EQ(jitter, 640);
}

// --- Blocks ---

TEST_F(SoundLayer, a_tick_without_a_block_plays_zeros_and_blocks_play_in_order) {
  start(5);
  ticks(kWarmUp);
  // Blocks 1..30 with none put at the 11th tick.
  std::vector<int16_t> expected;
  for (uint16_t value = 1; value <= 30; ++value) {
    if (value == 11) {
      expected.insert(expected.end(), 160, 0);
    } else {
      audio_playback_block_put(block_of(value).data());
      expected.insert(expected.end(), 160, static_cast<int16_t>(value));
    }
    tick();
  }
  ticks(20);  // the ring plays them out
  const std::vector<int16_t> played = platform_audio_virtual_recorded();
  EXPECT_GE(find_run(played, expected), 0);
}

TEST_F(SoundLayer, the_speakers_blocks_reach_the_wav_sink_in_order_after_the_reset) {
  scratch_directory dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string wav = dir.path() + "/speaker.wav";
  platform_audio_virtual_set_sink(platform_audio_virtual_sink::wav_file, wav);
  start(6);
  ticks(kWarmUp);
  std::vector<int16_t> expected;
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t> block(sound_block_bytes);
    for (size_t s = 0; s < 160; ++s) {
      const auto sample = static_cast<int16_t>((i * 160 + static_cast<int>(s)) * 37 % 65'536 - 32'768);
      std::memcpy(block.data() + 2 * s, &sample, 2);
      expected.push_back(sample);
    }
    audio_playback_block_put(block.data());
    tick();
  }
  ticks(20);
  sound_deinit();  // closes the file
  // python3's wave module reads what the sink wrote.
  std::string output;
  ASSERT_EQ(oracle_tool_run({"python3", "-c",
                             "import wave,sys\n"
                             "w = wave.open(sys.argv[1])\n"
                             "print(w.getnchannels(), w.getsampwidth(), w.getframerate())\n"
                             "sys.stdout.write(w.readframes(w.getnframes()).hex())\n",
                             wav},
                            &output),
            0);
  const std::vector<std::string> printed = oracle_output_lines(output);
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[0], "1 2 16000");
  std::vector<int16_t> samples;
  for (size_t i = 0; i + 4 <= printed[1].size(); i += 4) {
    const auto low = static_cast<uint8_t>(std::stoi(printed[1].substr(i, 2), nullptr, 16));
    const auto high = static_cast<uint8_t>(std::stoi(printed[1].substr(i + 2, 2), nullptr, 16));
    samples.push_back(static_cast<int16_t>(low | high << 8));
  }
  EXPECT_GE(samples.size(), static_cast<size_t>((kWarmUp + 120) * 160 - 320));
  EXPECT_GE(find_run(samples, expected), 0);
}

// The WAV sink's file reads as a WAV at any moment, also before the ring has played anything:
// a reader looking at it while the first block is still to come finds no samples, not a file
// without a head.
TEST_F(SoundLayer, the_wav_sinks_file_reads_as_an_empty_wav_before_the_first_block) {
  scratch_directory dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string wav = dir.path() + "/speaker.wav";
  platform_audio_virtual_set_sink(platform_audio_virtual_sink::wav_file, wav);
  start(6);  // the playback ring opens and starts; the clock has not moved
  std::string output;
  EXPECT_EQ(oracle_tool_run({"python3", "-c",
                             "import wave,sys\n"
                             "w = wave.open(sys.argv[1])\n"
                             "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), "
                             "w.getnframes())\n",
                             wav},
                            &output),
            0);
  EXPECT_EQ(output, "1 2 16000 0\n");
  sound_deinit();
}

// The microphone sink hands a playback ring's bytes to the card's speaker source, so a capture
// ring hears them after the speaker's delay (none unless set, before or after the sink).
struct EchoRow {
  const char* name;
  uint32_t delay_ms;
  bool delay_before_sink;
};

const EchoRow kEcho[] = {
    {"no_delay", 0, false},
    {"delay_set_before_the_sink", 30, true},
    {"delay_set_after_the_sink", 30, false},
};

void PrintTo(const EchoRow& row, std::ostream* out) {
  *out << row.name;
}

class SoundEcho : public SoundLayer, public ::testing::WithParamInterface<EchoRow> {};

TEST_P(SoundEcho, a_playback_ring_under_the_microphone_sink_comes_back_on_the_capture_ring) {
  const EchoRow& row = GetParam();
  if (row.delay_ms != 0 && row.delay_before_sink)
    platform_audio_virtual_set_speaker_delay(row.delay_ms);
  platform_audio_virtual_set_sink(platform_audio_virtual_sink::microphone);
  if (row.delay_ms != 0 && !row.delay_before_sink)
    platform_audio_virtual_set_speaker_delay(row.delay_ms);
  constexpr uint32_t kRingBytes = 20'480;
  platform_audio_ring* capture = nullptr;
  platform_audio_ring* playback = nullptr;
  ASSERT_EQ(platform_audio_ring_create_duplex(platform_audio_default_capture, kRingBytes, 0,
                                              platform_audio_default_playback, kRingBytes, 0,
                                              &capture, &playback),
            0);
  uint8_t* area = nullptr;
  ASSERT_EQ(platform_audio_ring_lock(playback, 0, kRingBytes, &area), 0);
  for (uint32_t i = 0; i < kRingBytes / 2; ++i) {
    area[2 * i] = static_cast<uint8_t>(i + 1);
    area[2 * i + 1] = static_cast<uint8_t>((i + 1) >> 8);
  }
  ASSERT_EQ(platform_audio_ring_unlock(playback), 0);
  ASSERT_EQ(platform_audio_ring_start(playback), 0);
  ASSERT_EQ(platform_audio_ring_start(capture), 0);
  // 100 ms, a tick at a time: the speaker plays each 10 ms before the microphone takes it.
  uint32_t cursor = 0;
  for (int tick = 0; tick < 10; ++tick) {
    platform_clock_advance_ms(10);
    ASSERT_EQ(platform_audio_ring_cursor(playback, &cursor), 0);
    ASSERT_EQ(platform_audio_ring_cursor(capture, &cursor), 0);
  }
  EXPECT_EQ(cursor, 3'200u);
  ASSERT_EQ(platform_audio_ring_lock(capture, 0, 3'200, &area), 0);
  std::vector<int16_t> heard(1'600);
  std::memcpy(heard.data(), area, 3'200);
  ASSERT_EQ(platform_audio_ring_unlock(capture), 0);
  const size_t delay = row.delay_ms * 16;
  std::vector<int16_t> expected(delay, 0);
  for (size_t i = 0; expected.size() < heard.size(); ++i)
    expected.push_back(static_cast<int16_t>(i + 1));
  EXPECT_EQ(heard, expected);
  platform_audio_ring_release(&capture);
  platform_audio_ring_release(&playback);
}

INSTANTIATE_TEST_SUITE_P(Delays, SoundEcho, ::testing::ValuesIn(kEcho),
                         [](const ::testing::TestParamInfo<EchoRow>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SoundLayer, a_short_voice_read_ends_the_block_in_zeros_and_counts_the_shortfall) {
  std::vector<int16_t> samples(160 * 20);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(1000 + i);
  platform_audio_virtual_push(samples.data(), samples.size());
  platform_audio_virtual_set_source(platform_audio_virtual_source::pushed, 100);
  start(6);
  ASSERT_TRUE(audio_capture_available());
  for (int call = 0; call < 3; ++call) {
    // A full block of non-zero samples first, so that a stale tail would show.
    tick();
    std::vector<int16_t> block(160);
    audio_capture_block_get(reinterpret_cast<uint8_t*>(block.data()));
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(block[i], samples[call * 100 + i]) << call;
    for (size_t i = 100; i < 160; ++i) ASSERT_EQ(block[i], 0) << call << " " << i;
    EXPECT_EQ(sound_view_for_tests().capture_shortfall_samples, 60u * (call + 1));
  }
}

// --- Full duplex ---

struct DuplexRow {
  const char* name;
  uint32_t failing;
  bool effects_offered;
  const char* status;  // after the open; "" when no capture opened
  std::vector<const char*> lines;
  std::vector<const char*> absent;
};

const DuplexRow kDuplex[] = {
    {"effects_offered", 0, true, "AEC=Y CtrlFreq=Y",
     {"DSinit: DirectSound full-duplex: AEC [yes], CtrlFreq [yes]",
      "DSinit: GetObjectInpath (AEC) hr=0 (0 88790002 80070057 88790003)",
      "DSinit: GetFXStatus hr=0 2 2 (80070057, 10 20)"},
     {"DirectSoundFullDuplexCreate8 attempt 1 failed: hr=88790002"}},
    {"no_effects", 0, false, "AEC=N CtrlFreq=Y",
     {"DirectSoundFullDuplexCreate8 attempt 1 failed: hr=88790002",
      "DSinit: DirectSound full-duplex: AEC [NO], CtrlFreq [yes]",
      "DSinit: GetObjectInpath (NS) hr=88790003 (0 88790002 80070057 88790003)"},
     {}},
    {"attempt_1_fails", 0b1, true, "AEC=N CtrlFreq=Y",
     {"DirectSoundFullDuplexCreate8 attempt 1 failed: hr=8878000a"},
     {}},
    {"attempts_1_and_2_fail", 0b11, true, "AEC=N CtrlFreq=N",
     {"DirectSoundFullDuplexCreate8 attempt 2 failed: hr=8878000a",
      "DSinit: DirectSound full-duplex: AEC [NO], CtrlFreq [NO]"},
     {}},
    {"all_three_fail", 0b111, true, "",
     {"DirectSoundFullDuplexCreate8 attempt 3 failed: hr=8878000a", "DSinit: DirectSound failed!",
      "DSERR_ALLOCATED", "Failed to open capture device! HRESULT=8878000a",
      "DirectSound playback initialised"},
     {"DSinit: GetFXStatus"}},
};

void PrintTo(const DuplexRow& row, std::ostream* out) {
  *out << row.name;
}

class SoundDuplex : public SoundLayer, public ::testing::WithParamInterface<DuplexRow> {};

TEST_P(SoundDuplex, each_attempt_gives_its_status_and_playback_always_plays) {
  const DuplexRow& row = GetParam();
  platform_audio_virtual_faults faults;
  faults.duplex_failing = row.failing;
  faults.effects_offered = row.effects_offered;
  platform_audio_virtual_set_faults(faults);
  start(5);
  EXPECT_STREQ(sound_view_for_tests().status, row.status);
  for (const char* text : row.lines) EXPECT_TRUE(has_line(text)) << text;
  for (const char* text : row.absent)
    EXPECT_EQ(line_count(text), 0u) << text;
  const bool captures = row.status[0] != '\0';
  EXPECT_EQ(audio_capture_available(), captures);
  ASSERT_TRUE(audio_playback_available());
  if (std::strncmp(row.name, "all", 3) == 0) {
    EXPECT_EQ(level_of("DSinit: DirectSound failed!"), 3);
    EXPECT_EQ(level_of("Failed to open capture device! HRESULT=8878000a"), 3);
  }
  // The status heads the trace's jitter line; playback plays after the reset.
  const std::vector<std::string> first = tick();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1], std::string(row.status) + " jitter=20");
  ticks(kWarmUp - 1);
  std::vector<int16_t> expected;
  for (uint16_t value = 100; value < 110; ++value) {
    audio_playback_block_put(block_of(value).data());
    expected.insert(expected.end(), 160, static_cast<int16_t>(value));
    tick();
  }
  ticks(20);
  EXPECT_GE(find_run(platform_audio_virtual_recorded(), expected), 0);
}

INSTANTIATE_TEST_SUITE_P(Attempts, SoundDuplex, ::testing::ValuesIn(kDuplex),
                         [](const ::testing::TestParamInfo<DuplexRow>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SoundLayer, an_empty_capture_list_opens_playback_only) {
  audio_headless_set_devices({}, {"Virtual Speaker"});
  start(5);
  EXPECT_FALSE(audio_capture_available());
  EXPECT_TRUE(audio_playback_available());
  EXPECT_EQ(line_count("DirectSoundFullDuplexCreate8"), 0u);
  EXPECT_TRUE(has_line("DirectSound playback initialised"));
  EXPECT_STREQ(sound_view_for_tests().status, "");
}

// --- Loss and keys ---

TEST_F(SoundLayer, a_lost_buffer_is_restored_and_plays_on) {
  start(6);
  ticks(kWarmUp + 5);
  platform_audio_virtual_faults faults;
  faults.lose_playback = 1;
  platform_audio_virtual_set_faults(faults);
  const uint64_t restores = platform_audio_virtual_restores();
  tick();
  EXPECT_EQ(line_count("Buffer lost"), 1u);
  EXPECT_EQ(platform_audio_virtual_restores(), restores + 1);
  std::vector<int16_t> expected;
  for (uint16_t value = 200; value < 220; ++value) {
    audio_playback_block_put(block_of(value).data());
    expected.insert(expected.end(), 160, static_cast<int16_t>(value));
    tick();
  }
  ticks(20);
  EXPECT_GE(find_run(platform_audio_virtual_recorded(), expected), 0);
  EXPECT_EQ(line_count("Buffer lost"), 1u);
}

TEST_F(SoundLayer, a_loss_that_never_clears_costs_one_restore_a_call) {
  start(6);
  ticks(kWarmUp + 5);
  platform_audio_virtual_faults faults;
  faults.lose_playback = 1;
  faults.restore_failures = UINT32_MAX;
  platform_audio_virtual_set_faults(faults);
  const uint64_t restores = platform_audio_virtual_restores();
  const int32_t ticks_before = sound_view_for_tests().tick_count;
  ticks(150);  // 1.5 s
  EXPECT_EQ(platform_audio_virtual_restores(), restores + 150);
  EXPECT_EQ(line_count("Buffer lost"), 2u);  // at most once a second
  EXPECT_EQ(sound_view_for_tests().tick_count, ticks_before);  // nothing controlled meanwhile
}

TEST_F(SoundLayer, failed_locks_and_status_reads_skip_the_rest_of_the_tick) {
  start(5);
  ticks(kWarmUp + 5);
  const int32_t ticks_before = sound_view_for_tests().tick_count;
  platform_audio_virtual_faults faults;
  faults.effects_offered = false;
  faults.lock_failures = 1;  // the capture lock
  platform_audio_virtual_set_faults(faults);
  tick();
  EXPECT_EQ(line_count("MIC lock failed"), 1u);
  faults.lock_failures = 0;
  faults.status_failures = 1;
  platform_audio_virtual_set_faults(faults);
  tick();
  EXPECT_EQ(line_count("GETSTATUS failed!!"), 1u);
  EXPECT_EQ(sound_view_for_tests().tick_count, ticks_before);
  tick();
  EXPECT_EQ(sound_view_for_tests().tick_count, ticks_before + 1);
}

TEST_F(SoundLayer, key_x_deinitialises_and_the_next_start_skips_the_echo_canceller) {
  platform_audio_virtual_faults faults;
  faults.effects_offered = true;
  platform_audio_virtual_set_faults(faults);
  start(5);
  EXPECT_STREQ(sound_view_for_tests().status, "AEC=Y CtrlFreq=Y");
  ticks(kWarmUp);
  os_console_key_inject_for_tests('x');
  const std::vector<std::string> logged = tick();
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[logged.size() - 2], "dsound deinit");
  EXPECT_EQ(logged.back(), "dsound deinit complete");
  EXPECT_FALSE(audio_capture_available());
  EXPECT_FALSE(audio_playback_available());
  EXPECT_FALSE(sound_view_for_tests().echo_cancellation_wish);
  EXPECT_TRUE(tick().empty());  // nothing runs until the next start
  lines.clear();
  sound_layer_init_once();
  EXPECT_TRUE(has_line("Initializing directsound audio"));
  EXPECT_EQ(line_count("attempt 1"), 0u);  // straight to attempt 2
  EXPECT_STREQ(sound_view_for_tests().status, "AEC=N CtrlFreq=Y");
  EXPECT_TRUE(audio_capture_available());
}

TEST_F(SoundLayer, key_x_at_generation_6_releases_the_voice_capture_and_opens_it_again) {
  start(6);
  ticks(kWarmUp);
  os_console_key_inject_for_tests('x');
  tick();
  EXPECT_TRUE(has_line("dsound deinit complete"));
  EXPECT_FALSE(audio_capture_available());
  lines.clear();
  sound_layer_init_once();
  EXPECT_TRUE(audio_capture_available());  // the device was not left busy
  EXPECT_TRUE(has_line("Finished initialisation"));
}

TEST_F(SoundLayer, key_d_logs_its_line_and_other_keys_nothing) {
  start(6);
  ticks(kWarmUp);
  os_console_key_inject_for_tests('q');
  tick();
  os_console_key_inject_for_tests('d');
  const std::vector<std::string> logged = tick();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "Dodgy audio here?");
  EXPECT_EQ(line_count("Dodgy audio here?"), 1u);
  EXPECT_TRUE(audio_playback_available());
}

}  // namespace

// ============================== ALSA ==============================

namespace {

// "default" made of file PCMs under a private HOME: capture from an infile of pseudo-random
// samples, playback into a file; both moved by the platform clock (TB_ALSA_CLOCK_PACED).
class SoundAlsa : public SoundLayer {
 protected:
  void SetUp() override {
    SoundLayer::SetUp();
    ASSERT_FALSE(scratch.path().empty());
    home = scratch.path();
    infile.resize(200'000);
    uint32_t state = 12345;
    for (uint8_t& byte : infile) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<uint8_t>(state >> 16);
    }
    oracle_write_file(home + "/in.raw", infile);
    const std::string config =
        "pcm.!default {\n"
        "  type asym\n"
        "  playback.pcm { type file slave.pcm \"null\" file \"" + home + "/out.raw\" format \"raw\" }\n"
        "  capture.pcm { type file slave.pcm \"null\" file \"/dev/null\" infile \"" + home +
        "/in.raw\" format \"raw\" }\n"
        "}\n";
    alsa_home.enter(home, config);
    platform_settings_set(platform_setting::sound, "alsa");
    platform_settings_set(platform_setting::alsa_clock_paced, "default");
    audio_device_lists_mark_stale();
  }
  void TearDown() override {
    sound_reset_for_tests();
    platform_settings_set(platform_setting::alsa_clock_paced, nullptr);
    alsa_home.leave();
    SoundLayer::TearDown();
  }
  // The longest run of consecutive 320-byte pieces of `source` (aligned as the periods move
  // them) that `bytes` holds in order, in pieces.
  static size_t longest_piece_run(const std::vector<uint8_t>& bytes,
                                  const std::vector<uint8_t>& source) {
    std::map<std::string, size_t> pieces;
    for (size_t at = 0; at + 320 <= source.size(); at += 320)
      pieces.emplace(std::string(source.begin() + static_cast<long>(at),
                                 source.begin() + static_cast<long>(at + 320)),
                     at / 320);
    size_t best = 0, run = 0, previous = SIZE_MAX;
    for (size_t at = 0; at + 320 <= bytes.size(); at += 320) {
      auto found = pieces.find(std::string(bytes.begin() + static_cast<long>(at),
                                           bytes.begin() + static_cast<long>(at + 320)));
      if (found == pieces.end()) {
        run = 0;
        previous = SIZE_MAX;
        continue;
      }
      run = previous != SIZE_MAX && found->second == previous + 1 ? run + 1 : 1;
      previous = found->second;
      best = std::max(best, run);
    }
    return best;
  }
  scratch_directory scratch;
  private_alsa_home alsa_home;
  std::string home;
  std::vector<uint8_t> infile;
};

TEST_F(SoundAlsa, the_voice_capture_gives_the_infile_from_its_first_piece_at_generation_6) {
  start(6);
  ASSERT_TRUE(audio_capture_available());
  ASSERT_TRUE(audio_playback_available());
  for (size_t call = 0; call < 40; ++call) {
    tick();
    std::vector<uint8_t> block(sound_block_bytes);
    audio_capture_block_get(block.data());
    ASSERT_TRUE(std::equal(block.begin(), block.end(),
                           infile.begin() + static_cast<long>(call * sound_block_bytes)))
        << "call " << call;
  }
}

struct AlsaGeneration {
  int generation;
};

void PrintTo(const AlsaGeneration& row, std::ostream* out) {
  *out << "generation " << row.generation;
}

class SoundAlsaRings : public SoundAlsa, public ::testing::WithParamInterface<AlsaGeneration> {};

TEST_P(SoundAlsaRings, from_the_reset_on_capture_and_playback_move_in_order) {
  const int generation = GetParam().generation;
  start(generation);
  ASSERT_TRUE(audio_capture_available());
  ASSERT_TRUE(audio_playback_available());
  if (generation == 5) EXPECT_STREQ(sound_view_for_tests().status, "AEC=N CtrlFreq=Y");
  ticks(kWarmUp);
  std::vector<uint8_t> captured;
  std::vector<uint8_t> put;
  for (int call = 0; call < 100; ++call) {
    std::vector<uint8_t> block(sound_block_bytes);
    for (size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<uint8_t>((call * 131 + static_cast<int>(i) * 7 + 1) & 0xFF);
    audio_playback_block_put(block.data());
    put.insert(put.end(), block.begin(), block.end());
    tick();
    audio_capture_block_get(block.data());
    captured.insert(captured.end(), block.begin(), block.end());
  }
  ticks(20);
  sound_deinit();  // the playback file is complete
  EXPECT_EQ(longest_piece_run(captured, infile), 100u);
  EXPECT_EQ(longest_piece_run(oracle_read_file(home + "/out.raw"), put), 100u);
}

INSTANTIATE_TEST_SUITE_P(Generations, SoundAlsaRings,
                         ::testing::Values(AlsaGeneration{5}, AlsaGeneration{6}));

// On the real clock, where a stall of the machine of some 40 ms re-anchors a ring: under the
// long label, beside the deterministic runs above.
using SoundAlsaLong = SoundAlsa;

TEST_F(SoundAlsaLong, sound_check_loops_three_seconds_in_real_time_at_both_generations) {
  std::vector<uint8_t> play(3 * 32'000);
  uint32_t state = 777;
  for (uint8_t& byte : play) {
    state = state * 69069u + 1u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  oracle_write_file(home + "/play.raw", play);
  for (const char* generation : {"6", "5"}) {
    SCOPED_TRACE(generation);
    std::remove((home + "/out.raw").c_str());
    std::string errors;
    ASSERT_EQ(oracle_tool_run({"env", "HOME=" + home, "TB_SOUND=alsa",
                               "TB_ALSA_CLOCK_PACED=default",
                               std::string("TB_OS_GENERATION=") + generation,
                               TB_BIN_DIR "/sound_check", "--loop", "3", "--play",
                               home + "/play.raw", "--record", home + "/record.raw"},
                              nullptr),
              0);
    const std::vector<uint8_t> recorded = oracle_read_file(home + "/record.raw");
    EXPECT_EQ(recorded.size(), 300u * 320u);
    EXPECT_GE(longest_piece_run(recorded, infile), 100u);
    EXPECT_GE(longest_piece_run(oracle_read_file(home + "/out.raw"), play), 100u);
  }
}

}  // namespace

// ============================== Through a sound server ==============================

namespace {

// The longest run of `recorded` that equals a run of `played`, in samples.
size_t longest_common_run(const std::vector<int16_t>& recorded,
                          const std::vector<int16_t>& played) {
  auto key = [](const int16_t* samples) {
    uint64_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 16 | static_cast<uint16_t>(samples[i]);
    return value;
  };
  std::map<uint64_t, size_t> where;
  for (size_t i = 0; i + 4 <= played.size(); ++i) where.emplace(key(&played[i]), i);
  size_t best = 0;
  for (size_t i = 0; i + 4 <= recorded.size();) {
    auto found = where.find(key(&recorded[i]));
    if (found == where.end()) {
      ++i;
      continue;
    }
    size_t length = 0;
    while (i + length < recorded.size() && found->second + length < played.size() &&
           recorded[i + length] == played[found->second + length])
      ++length;
    best = std::max(best, length);
    i += std::max<size_t>(length, 1);
  }
  return best;
}

std::vector<int16_t> samples_of(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The speaker's fill as the layer logs it every 200 ticks ("spk: delay=%dms delay_target=%d"),
// after the line of the first control (which gives the fill it found): each within 20 ms of
// the target, and no block dropped or repeated, no reset after the first.
void expect_playback_at_target(const std::string& log) {
  std::vector<std::pair<int, int>> fills;
  size_t resets = 0, corrections = 0;
  for (const std::string& line : oracle_output_lines(log)) {
    int fill = 0, target = 0;
    if (std::sscanf(line.c_str(), "spk: delay=%dms delay_target=%d", &fill, &target) == 2)
      fills.emplace_back(fill, target);
    resets += line.find("spk: RESET") != std::string::npos;
    corrections += line == "spk+" || line == "spk++" || line == "spk-";
  }
  ASSERT_GE(fills.size(), 2u) << log;
  for (size_t i = 1; i < fills.size(); ++i)
    EXPECT_LE(std::abs(fills[i].first - fills[i].second), 20) << "fill line " << i;
  EXPECT_EQ(resets, 1u);
  EXPECT_EQ(corrections, 0u);
}

// Real time through a private PulseAudio: a 16 kHz mono null sink whose monitor is the default
// source, reached on its own protocol and through ALSA's pulse PCM ("default"), each backend
// in turn. The server may hold a new stream for up to two
// seconds before it plays; the first control waits for it and places the speaker's next block
// at the target, where it stays. Generation 5 without the echo canceller: the microphone then
// gives back what was played, bit for bit, from the converged state to the end. Generation 6
// always cancels the echo (the speaker reaches this microphone), so there only the fill is
// judged; the cancelling is EchoCancelPulseLong's. Eight seconds a generation and backend:
// under the long label.
TEST(SoundPulseLong, the_speaker_starts_at_its_target_and_stays_there_at_both_generations) {
  private_pulse pulse(private_pulse::microphone::monitor);
  if (!pulse.ready()) GTEST_SKIP() << pulse.skip_reason();
  std::vector<uint8_t> play(9 * 32'000);
  uint32_t state = 4242;
  for (size_t i = 0; i + 1 < play.size(); i += 2) {
    state = state * 1664525u + 1013904223u;
    const auto sample = static_cast<int16_t>(static_cast<int32_t>(state >> 16) - 32768);
    play[i] = static_cast<uint8_t>(sample);
    play[i + 1] = static_cast<uint8_t>(sample >> 8);
  }
  const std::string dir = pulse.scratch();
  oracle_write_file(dir + "/play.raw", play);
  for (const char* sound : {"pulse", "alsa"}) {
    for (int generation : {5, 6}) {
      SCOPED_TRACE(std::string(sound) + " generation " + std::to_string(generation));
      ASSERT_EQ(pulse.sound_check(generation, 8, dir + "/play.raw", dir + "/record.raw",
                                  dir + "/log.txt", generation == 6, 0, sound),
                0);
      const std::string log = oracle_read_text(dir + "/log.txt");
      expect_playback_at_target(log);
      const std::vector<int16_t> recorded = samples_of(oracle_read_file(dir + "/record.raw"));
      ASSERT_EQ(recorded.size(), 800u * 160u);
      if (generation == 6) continue;
      // The first control comes at most 3.5 s in (a 1.5 s warm-up, a server that holds the
      // stream 2 s): from the fourth second on, one unbroken run of what was played.
      const std::vector<int16_t> converged(recorded.begin() + 4 * 16'000, recorded.end());
      EXPECT_EQ(longest_common_run(converged, samples_of(play)), converged.size());
    }
  }
}

}  // namespace
