// The capture path's echo canceller through the sound device layer, offline: the virtual card
// on the manual clock, its speaker heard by its microphone through a room the test builds
// from what the speaker really played (a bulk delay, then reflections decaying over 200 ms,
// -6 dB, low noise), with espeak-ng speech at both ends and up to 20 ms of jitter in the play
// cursor the rings report; in three rooms a cursor falls back until a control reads a capture
// block again or drops a speaker block. The same run with the canceller off (generation 5
// without the wish, or a library that cannot start) gives the microphone's own blocks, sample
// for sample, against which the canceller's enhancement and its double-talk figures are measured; the
// reference spoilt (fed too late, or not at all) must make the test fail. Beside it, where the
// canceller runs and where not, its lines, the 'x' key, and the first blocks' fill of a
// playback device that starts late. The same through a private PulseAudio, on the real clock,
// under the long label.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devices/audio_device.h"
#include "devices/sound_layer.h"
#include "devices/echo_canceller.h"
#include "devices/echo_step.h"
#include "media/base/os.h"
#include "platform/audio_device.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "tests/support/astream_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/double_talk.h"
#include "tests/support/espeak_speech.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/pcm16.h"
#include "tests/support/private_pulse.h"

namespace {

using samples_t = std::vector<int16_t>;

constexpr int kBlock = 160;
constexpr int kWarmUp = 150;
constexpr double kEnhancementMinDb = 30;
constexpr double kPulseEnhancementMinDb = 25;
// Through double talk the near talker is kept: the output's SNR against it is not below the
// microphone's, and at most a quarter of the blocks lose it by more than 10 dB.
constexpr double kDoubleTalkCutMax = 0.25;

const samples_t& speech(const std::string& voice, const std::string& text, double peak_db) {
  return espeak_speech(voice, text, peak_db);
}

const samples_t& far_speech() {
  return speech("en-us",
                "The far end talks through the loudspeaker of this laptop. Every word it says "
                "reaches the microphone again a little later, softer and smeared by the room. "
                "Without a canceller the others in the conference would hear themselves, "
                "delayed by the whole round trip. So the far end keeps talking, sentence after "
                "sentence, while the canceller learns the path from the speaker to the "
                "microphone.",
                -3);
}

const samples_t& near_speech() {
  return speech("en+f3",
                "Hello, this is the near end speaking over the far end. Both voices now reach "
                "the microphone at once.",
                -6);
}

// A table row's name as its test's.
struct row_name {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return info.param.name;
  }
};

double power_db(const int16_t* x, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += double(x[i]) * x[i];
  return 10 * std::log10(sum / double(std::max<size_t>(count, 1)) + 1e-9);
}

// The room: after the bulk delay, about 600 reflections whose level falls by 60 dB over 200 ms,
// their energy scaled to -6 dB.
struct room {
  int bulk;  // samples
  std::vector<int> offset;
  std::vector<double> gain;
};

room make_room(int bulk_ms) {
  room made{bulk_ms * 16, {}, {}};
  std::mt19937 random(20'251);
  std::normal_distribution<double> amplitude(0, 1);
  constexpr int kLength = 200 * 16;
  double energy = 0;
  for (int at = 0; at < kLength; at += 1 + static_cast<int>(random() % 9)) {
    const double gain = amplitude(random) * std::exp(-6.9 * at / kLength);
    made.offset.push_back(at);
    made.gain.push_back(gain);
    energy += gain * gain;
  }
  for (double& gain : made.gain) gain *= 0.5 / std::sqrt(energy);
  return made;
}

// How the canceller is kept out: generation 5's wish off, a library that cannot start, or
// TB_ECHO_CANCEL=off.
enum class canceller_mode : uint8_t { on, wish_off, library_fails, setting_off };

struct run_options {
  int generation = 6;
  int bulk_ms = 80;
  canceller_mode mode = canceller_mode::on;
  sound_echo_fault fault{};
  int jitter_bytes = 640;  // the play cursor lags the clock by up to this much, never going back
  int ticks = 950;
  double near_gain = 1;  // the near talker's level in the room
  int device_ms = 0;     // what the playback device says it holds beyond its ring
  int capture_device_ms = 0;  // what the capture device says it holds, not yet read
  // From kCursorStepTick on a ring's cursor falls back by this many bytes for good (a device
  // that delivers or takes later than before), so that its fill leaves the control's band and,
  // 200 ticks on, the control reads a capture block again or drops a speaker block.
  int32_t capture_step_bytes = 0;
  int32_t play_step_bytes = 0;
  // From kEchoStepTick on the echo comes this many samples later (earlier when negative)
  // without a device saying so: a sound server that grew the stream's buffer, or ran it short.
  int32_t echo_step_samples = 0;
};

constexpr int kCursorStepTick = 160;
constexpr int kEchoStepTick = 400;
// An unseen step lets the echo through until the canceller has found it in the echo itself
// (about a tenth of a second): the quarter second after it keeps at least this much of the
// enhancement, and from then on the room's own figure holds.
constexpr double kUnseenStepMinDb = 10;
constexpr int kUnseenStepTicks = 25;
// What a control's correction may cost the canceller over the quarter second after it, against
// its enhancement over the whole stretch (which quarter seconds of speech vary about by 5 dB).
constexpr double kCorrectionCostMaxDb = 6;

// One run: what the microphone heard, what the encoder received, tick by tick.
struct room_run {
  samples_t mic;
  samples_t near_track;  // the near-end speech alone, as it sits in `mic`
  std::vector<samples_t> blocks;
  std::vector<int32_t> delays;  // the delay the canceller was given, each tick
  int first_cancelled = -1;     // the first tick whose block went through the canceller
  int first_controlled = -1;    // the first tick after the controls placed the positions
  std::vector<std::pair<int, std::string>> corrections;  // the controls' "mic-", "spk+"... lines
  int double_talk_tick = 600;
};

class EchoCancelLayer : public AstreamStepped {
 protected:
  void SetUp() override {
    AstreamStepped::SetUp();
    audio_device_set_table_for_tests(nullptr);  // the sound device layer itself
    sound_reset_for_tests();
    as_set_trace_level(0);
    platform_audio_virtual_set_sink(platform_audio_virtual_sink::recorder);
  }
  void TearDown() override {
    sound_reset_for_tests();
    echo_canceller_fail_creation_for_tests(false);
    platform_settings_set(platform_setting::os_generation, nullptr);
    platform_settings_set(platform_setting::echo_cancel, nullptr);
    AstreamStepped::TearDown();
  }

  static void start(int generation) {
    platform_settings_set(platform_setting::os_generation, generation == 5 ? "5" : "6");
    audio_device_info info{};
    static_cast<void>(audio_device_get_info(0, &info));  // the lists, as the application fills them
    sound_layer_init_once();
  }
  static void tick() {
    platform_clock_advance_ms(10);
    sound_service();
  }
  static size_t count(const std::string& text, int32_t level) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const AsLine& line) {
      return line.text == text && line.level == level;
    }));
  }

  // The room around the layer for `options.ticks` ticks: before each tick the microphone gets
  // its next 10 ms (the echo of what the speaker played so far, the near end from
  // double_talk_tick on, noise), the play cursor a new jitter; then the service runs, the
  // encoder takes the capture block and the speaker puts the next far-end block.
  static room_run run_room(const run_options& options) {
    room_run run;
    platform_audio_virtual_set_acoustic(true);
    platform_audio_virtual_set_source(platform_audio_virtual_source::pushed, kBlock);
    sound_set_echo_cancellation_wish(options.mode != canceller_mode::wish_off);
    echo_canceller_fail_creation_for_tests(options.mode == canceller_mode::library_fails);
    platform_settings_set(platform_setting::echo_cancel,
                          options.mode == canceller_mode::setting_off ? "off" : nullptr);
    sound_set_echo_fault_for_tests(options.fault);
    platform_audio_virtual_set_device_delay(platform_audio_direction::playback,
                                            static_cast<uint32_t>(options.device_ms) * 32);
    platform_audio_virtual_set_device_delay(platform_audio_direction::capture,
                                            static_cast<uint32_t>(options.capture_device_ms) * 32);
    start(options.generation);
    // The devices' own delays are heard as part of the room's.
    const room path = make_room(options.bulk_ms + options.device_ms + options.capture_device_ms);
    const samples_t& far = far_speech();
    const samples_t& near = near_speech();
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 10);     // about -70 dBFS
    std::uniform_int_distribution<int> step(-10, 10);  // ms: a device cursor moves unevenly
    int32_t lag = 0;
    int32_t capture_stepped = 0;
    int32_t play_stepped = 0;
    const size_t near_start = static_cast<size_t>(run.double_talk_tick) * kBlock;
    const size_t echo_step_from = size_t{kEchoStepTick} * kBlock;
    samples_t played;
    for (int t = 0; t < options.ticks; ++t) {
      const samples_t more = platform_audio_virtual_recorded(played.size());
      played.insert(played.end(), more.begin(), more.end());
      const size_t wanted = static_cast<size_t>(t + 1) * kBlock;
      samples_t pushed;
      // The room needs only samples already played (its bulk delay is longer than a tick).
      EXPECT_LE(static_cast<long>(wanted) - path.bulk, static_cast<long>(played.size()));
      const int16_t* heard = played.data();
      const int* offsets = path.offset.data();
      const double* gains = path.gain.data();
      const size_t taps = path.offset.size();
      while (run.mic.size() < wanted) {
        const auto j = static_cast<long>(run.mic.size());
        const long bulk =
            path.bulk + (run.mic.size() >= echo_step_from ? options.echo_step_samples : 0);
        double echo = 0;
        for (size_t k = 0; k < taps; ++k) {
          const long from = j - bulk - offsets[k];
          if (from < 0) break;
          echo += gains[k] * heard[from];
        }
        const size_t at = run.mic.size();
        const auto near_sample = static_cast<int16_t>(std::lround(
            at >= near_start && at - near_start < near.size()
                ? options.near_gain * near[at - near_start]
                : 0));
        const double value = std::clamp(echo + near_sample + noise(random), -32768.0, 32767.0);
        run.mic.push_back(static_cast<int16_t>(std::lround(value)));
        run.near_track.push_back(near_sample);
        pushed.push_back(run.mic.back());
      }
      platform_audio_virtual_push(pushed.data(), pushed.size());
      // A cursor step goes a millisecond a tick, and never takes a cursor back: one that did
      // would be taken for a runaway and reset.
      const bool stepping = t >= kCursorStepTick;
      if (stepping && capture_stepped < options.capture_step_bytes) {
        platform_audio_virtual_shift_cursor(platform_audio_direction::capture, -32);
        capture_stepped += 32;
      }
      int32_t play_shift = 0;
      if (options.jitter_bytes > 0) {
        const int32_t next = std::clamp(lag + step(random) * 32, 0, options.jitter_bytes);
        play_shift = lag - next;
        lag = next;
      }
      if (stepping && play_stepped < options.play_step_bytes && play_shift >= 32 - 320) {
        play_shift -= 32;
        play_stepped += 32;
      }
      platform_audio_virtual_shift_cursor(platform_audio_direction::playback, play_shift);
      const size_t lines_before = lines.size();
      tick();
      for (size_t line = lines_before; line < lines.size(); ++line)
        if (lines[line].text.starts_with("mic+") || lines[line].text.starts_with("mic-") ||
            lines[line].text.starts_with("spk+") || lines[line].text.starts_with("spk-"))
          run.corrections.emplace_back(t, lines[line].text);
      samples_t block(kBlock);
      audio_capture_block_get(reinterpret_cast<uint8_t*>(block.data()));
      run.blocks.push_back(block);
      const sound_view view = sound_view_for_tests();
      run.delays.push_back(view.echo_delay_ms);
      if (run.first_controlled < 0 && view.tick_count > 0) run.first_controlled = t + 1;
      if (run.first_cancelled < 0 && view.echo_cancelling && view.echo_delay_ms > 0)
        run.first_cancelled = t;
      samples_t out(kBlock, 0);
      const size_t from = static_cast<size_t>(t) * kBlock;
      for (size_t i = 0; i < kBlock && from + i < far.size(); ++i) out[i] = far[from + i];
      audio_playback_block_put(reinterpret_cast<const uint8_t*>(out.data()));
    }
    sound_deinit();
    return run;
  }

  // Where each block from `first` on starts in the microphone's samples, less 160 per tick:
  // the blocks of a run without the canceller are the microphone's own, consecutive. None when
  // they are not.
  static std::optional<long> mic_offset(const room_run& run, int first) {
    const samples_t& block = run.blocks[static_cast<size_t>(first)];
    for (size_t at = 0; at + kBlock <= run.mic.size(); ++at) {
      if (!std::equal(block.begin(), block.end(), run.mic.begin() + static_cast<long>(at)))
        continue;
      bool all = true;
      for (size_t t = static_cast<size_t>(first); t < run.blocks.size() && all; ++t) {
        const size_t from = at + (t - static_cast<size_t>(first)) * kBlock;
        all = from + kBlock <= run.mic.size() &&
              std::equal(run.blocks[t].begin(), run.blocks[t].end(),
                         run.mic.begin() + static_cast<long>(from));
      }
      if (all) return static_cast<long>(at) - static_cast<long>(first) * kBlock;
    }
    return std::nullopt;
  }

  static samples_t joined(const room_run& run, int from, int to) {
    samples_t out;
    for (int t = from; t < to; ++t)
      out.insert(out.end(), run.blocks[static_cast<size_t>(t)].begin(),
                 run.blocks[static_cast<size_t>(t)].end());
    return out;
  }

  // A run kept from the canceller by `mode`: `line` said once, no canceller line, and the encoder
  // gets the microphone sample for sample.
  static void expect_the_microphone_as_heard(int generation, canceller_mode mode,
                                             const std::string& line) {
    run_options options;
    options.generation = generation;
    options.mode = mode;
    options.ticks = 400;
    const room_run run = run_room(options);
    EXPECT_EQ(count(line, 0), 1u);
    EXPECT_EQ(line_count("Echo canceller"), 0u);
    ASSERT_GT(run.first_controlled, 0);
    EXPECT_TRUE(mic_offset(run, run.first_controlled + 1));
    EXPECT_EQ(run.first_cancelled, -1);
  }
};

// --- The room ---

// How the canceller's reference is given: the delay the layer measures, that delay reported
// short by `offset_ms` (the device or the room holding what the layer cannot see), or spoilt.
enum class reference : uint8_t { measured, short_by, late_by, not_fed };

struct RoomRow {
  const char* name;
  int generation;
  int bulk_ms;
  int device_ms;  // the playback device's own, as it reports it
  reference fed;
  int offset_ms;
  bool cancels;
  bool double_talk;  // the near talker set 5 dB above the echo
  double min_db;     // the enhancement that "cancels" asks (or that a spoilt one stays below)
  // A control's correction in the measured stretch: a capture block read again ("mic-") or a
  // speaker block dropped ("spk+"), made by a cursor step (run_options).
  const char* correction = nullptr;
  int echo_step_samples = 0;  // the echo moves unseen in the measured stretch (run_options)
  int capture_device_ms = 0;  // the capture device's own hold, as it reports it
};

const RoomRow kRooms[] = {
    {"generation_6_bulk_40_ms", 6, 40, 0, reference::measured, 0, true, false, kEnhancementMinDb},
    {"generation_6_bulk_80_ms", 6, 80, 0, reference::measured, 0, true, false, kEnhancementMinDb},
    // The echo 120 ms past the delay given: beyond the 100 ms that the canceller is built
    // for, it still takes the echo well down.
    {"generation_6_bulk_120_ms", 6, 120, 0, reference::measured, 0, true, false, 20},
    {"generation_5_bulk_80_ms", 5, 80, 0, reference::measured, 0, true, false, kEnhancementMinDb},
    // A device (a sound server) that holds 150 ms beyond its ring: the delay must include it.
    {"generation_6_device_holds_150_ms", 6, 40, 150, reference::measured, 0, true, false, kEnhancementMinDb},
    {"generation_5_device_holds_150_ms", 5, 40, 150, reference::measured, 0, true, false, kEnhancementMinDb},
    // The capture side too: at generation 6 the voice capture's source (a sound server's
    // record stream) holding 200 ms that the layer has not read yet.
    {"generation_6_capture_device_holds_200_ms", 6, 40, 0, reference::measured, 0, true, false, kEnhancementMinDb, nullptr, 0, 200},
    {"generation_5_capture_device_holds_200_ms", 5, 40, 0, reference::measured, 0, true, false, kEnhancementMinDb, nullptr, 0, 200},
    {"delay_reported_30_ms_short", 6, 80, 0, reference::short_by, 30, true, false, kEnhancementMinDb},
    {"delay_reported_60_ms_short", 6, 80, 0, reference::short_by, 60, true, false, kEnhancementMinDb},
    {"delay_reported_100_ms_short", 6, 80, 0, reference::short_by, 100, true, false, kEnhancementMinDb},
    {"double_talk_5_db_above_the_echo", 6, 80, 0, reference::measured, 0, true, true, kEnhancementMinDb},
    // A correction moves the echo by a block against the far end; the canceller's streams stay
    // whole through it and its filters stay right.
    {"generation_5_capture_reads_a_block_again", 5, 80, 0, reference::measured, 0, true, false, kEnhancementMinDb, "mic-"},
    {"generation_5_speaker_drops_a_block", 5, 80, 0, reference::measured, 0, true, false, kEnhancementMinDb, "spk+"},
    {"generation_6_speaker_drops_a_block", 6, 80, 0, reference::measured, 0, true, false, kEnhancementMinDb, "spk+"},
    // The echo moves 48 ms later unseen by the devices (a server grew the stream's buffer),
    // two seconds before both ends talk: the canceller finds the step in the echo itself and
    // keeps its filters, so the echo stays down and the near talker whole.
    {"the_echo_comes_48_ms_later_unseen", 6, 40, 0, reference::measured, 0, true, true, kEnhancementMinDb, nullptr, 768},
    // The test fails when the reference is wrong: a delay 100 ms too large, or no far end.
    {"reference_100_ms_too_late", 6, 80, 0, reference::late_by, 100, false, false, kEnhancementMinDb},
    {"reference_not_fed", 6, 80, 0, reference::not_fed, 0, false, false, kEnhancementMinDb},
};

void PrintTo(const RoomRow& row, std::ostream* out) {
  *out << row.name;
}

class EchoCancelRoom : public EchoCancelLayer, public ::testing::WithParamInterface<RoomRow> {
 protected:
  void restart() {
    sound_reset_for_tests();
    platform_audio_virtual_reset();
    platform_audio_virtual_set_sink(platform_audio_virtual_sink::recorder);
  }
};

// The samples of `track` that sit under the blocks of ticks [from, to), `offset` being where
// tick 0's block starts in it.
samples_t under_blocks(const samples_t& track, long offset, int from, int to) {
  const auto begin = static_cast<size_t>(offset + long{from} * kBlock);
  const auto end = std::min(track.size(), static_cast<size_t>(offset + long{to} * kBlock));
  return samples_t(track.begin() + static_cast<long>(begin), track.begin() + static_cast<long>(end));
}

TEST_P(EchoCancelRoom, after_two_seconds_of_far_end_speech_the_echo_is_30_db_down) {
  const RoomRow& row = GetParam();
  run_options off;
  off.generation = row.generation;
  off.bulk_ms = row.bulk_ms;
  off.device_ms = row.device_ms;
  off.capture_device_ms = row.capture_device_ms;
  off.mode = row.generation == 5 ? canceller_mode::wish_off : canceller_mode::library_fails;
  const std::string correction = row.correction ? row.correction : "";
  if (correction == "mic-") off.capture_step_bytes = 320;
  if (correction == "spk+") off.play_step_bytes = 960;
  off.echo_step_samples = row.echo_step_samples;
  const room_run plain = run_room(off);
  const int talk_from = plain.double_talk_tick;
  // The canceller off: the encoder gets the microphone sample for sample (from the double
  // talk on: a capture block read again comes before it).
  ASSERT_GT(plain.first_controlled, kWarmUp - 1);
  const std::optional<long> offset = mic_offset(plain, talk_from);
  ASSERT_TRUE(offset) << "the blocks are not the microphone's own";
  const int talk_to = std::min<int>(static_cast<int>(plain.blocks.size()),
                                    talk_from + static_cast<int>(near_speech().size() / kBlock));
  restart();

  run_options on = off;
  on.mode = canceller_mode::on;
  if (row.double_talk) {
    // The near talker 5 dB above the echo (and its noise) where both talk.
    const samples_t mic = under_blocks(plain.mic, *offset, talk_from, talk_to);
    const samples_t near = under_blocks(plain.near_track, *offset, talk_from, talk_to);
    samples_t echo(mic.size());
    for (size_t i = 0; i < mic.size(); ++i) echo[i] = static_cast<int16_t>(mic[i] - near[i]);
    on.near_gain = std::pow(10.0, (power_db(echo.data(), echo.size()) + 5 -
                                   power_db(near.data(), near.size())) / 20);
  }
  if (row.fed == reference::not_fed) on.fault.no_far_end = true;
  if (row.fed == reference::short_by || row.fed == reference::late_by) {
    // The true delay is the rings' (as the layer measures it) and the room's bulk delay.
    const room_run good = run_room(on);
    std::vector<int32_t> delays(good.delays.begin() + good.first_cancelled, good.delays.end());
    std::nth_element(delays.begin(), delays.begin() + static_cast<long>(delays.size() / 2),
                     delays.end());
    const int32_t truth = delays[delays.size() / 2] + row.bulk_ms;
    on.fault.constant_delay_ms =
        row.fed == reference::short_by ? truth - row.offset_ms : truth + row.offset_ms;
    restart();
  }
  const room_run cancelled = run_room(on);
  ASSERT_GE(cancelled.first_cancelled, kWarmUp);
  // Single talk: from two seconds after the canceller's first block (a quarter second after an
  // unseen step of the echo) to the near end's start.
  const int from = row.echo_step_samples != 0 ? kEchoStepTick + kUnseenStepTicks
                                              : cancelled.first_cancelled + 200;
  ASSERT_GT(talk_from - from, 150);
  const samples_t before = joined(plain, from, talk_from);
  const samples_t after = joined(cancelled, from, talk_from);
  const double enhancement =
      power_db(before.data(), before.size()) - power_db(after.data(), after.size());
  // Double talk, block by block against the clean near end.
  const samples_t talk = joined(cancelled, talk_from, talk_to);
  const samples_t mic = under_blocks(cancelled.mic, *offset, talk_from, talk_to);
  const samples_t near = under_blocks(cancelled.near_track, *offset, talk_from, talk_to);
  const double_talk_figures figures =
      double_talk_measure(mic.data(), near.data(), talk.data(), talk.size());
  std::printf(
      "EchoCancel %s: enhancement %.1f dB over ticks %d-%d; double talk over %d blocks: SNR "
      "%.1f dB at the microphone, %.1f dB after the canceller, %.0f%% of blocks with the near "
      "talker more than 10 dB down (lag %d samples)\n",
      row.name, enhancement, from, talk_from, figures.blocks, figures.mic_snr_db,
      figures.out_snr_db, 100 * figures.cut_share, figures.lag);
  RecordProperty("enhancement_db", std::to_string(enhancement));
  // The correction the row is about falls in the measured stretch, a second before its end;
  // an unseen step of the echo comes at kEchoStepTick.
  int step_tick = row.echo_step_samples != 0 ? kEchoStepTick : -1;
  if (!correction.empty()) {
    const auto made = std::find_if(
        cancelled.corrections.begin(), cancelled.corrections.end(),
        [&](const auto& line) { return line.second == correction; });
    ASSERT_NE(made, cancelled.corrections.end()) << "no " << correction;
    step_tick = made->first;
  }
  if (step_tick >= 0) {
    ASSERT_GT(step_tick, cancelled.first_cancelled + 200);
    ASSERT_LT(step_tick, talk_from - 100);
    // And the quarter second after it: a correction, which the layer knows of, costs no more
    // than kCorrectionCostMaxDb there; an unseen step must be found first (kUnseenStepMinDb).
    const samples_t plain_after = joined(plain, step_tick, step_tick + 25);
    const samples_t cancelled_after = joined(cancelled, step_tick, step_tick + 25);
    const double after_step = power_db(plain_after.data(), plain_after.size()) -
                              power_db(cancelled_after.data(), cancelled_after.size());
    std::printf("EchoCancel %s: a step at tick %d, enhancement %.1f dB over the quarter second "
                "after it\n",
                row.name, step_tick, after_step);
    EXPECT_GE(after_step, row.echo_step_samples != 0 ? kUnseenStepMinDb
                                                     : enhancement - kCorrectionCostMaxDb);
  }
  if (!row.cancels) {
    EXPECT_LT(enhancement, row.min_db);
    return;
  }
  EXPECT_GE(enhancement, row.min_db);
  // Every room has its stretch of double talk; the row that asks for it sets the near talker
  // 5 dB above the echo, the others leave the voice at its own level (3-4 dB above).
  ASSERT_GT(figures.blocks, 100);
  if (row.double_talk) EXPECT_NEAR(figures.mic_snr_db, 5, 1.5);
  EXPECT_GE(figures.out_snr_db, figures.mic_snr_db);
  EXPECT_LE(figures.cut_share, kDoubleTalkCutMax);
}

INSTANTIATE_TEST_SUITE_P(Rooms, EchoCancelRoom, ::testing::ValuesIn(kRooms), row_name());

// --- The delay the stages stand on ---

// The delays given wander from block to block around the truth (a sound server's cursors move
// in bursts); the stages hold one through that, and move it, with a line, when the delays
// given have stepped away and stayed.
struct HoldRow {
  const char* name;
  int32_t (*given)(int block);  // the delay given with each block, ms
  std::vector<std::string> moves;
  bool (*dropped)(int block) = nullptr;  // no far-end block beside this one (a speaker's "spk+")
};

const HoldRow kHolds[] = {
    {"wander_of_15_ms_is_held", [](int block) { return 100 + (block % 3 - 1) * 15; }, {}},
    {"a_step_of_40_ms_is_followed_once",
     [](int block) { return block < 100 ? 100 : 140; },
     {"Echo delay moved from 100 to 140 ms"}},
    {"a_step_back_is_followed_too",
     [](int block) { return block < 100 ? 140 : 90; },
     {"Echo delay moved from 140 to 90 ms"}},
    // A server held the stream 130 ms and the speaker's control then dropped ten blocks, one a
    // block: the delays given fall with the standing delay, 130 ms above it throughout.
    {"a_stall_and_the_drops_after_it",
     [](int block) { return block < 100 ? 100 : 230 - 10 * std::min(block - 99, 10); },
     {"Echo delay moved from 0 to 130 ms"},
     [](int block) { return block >= 100 && block < 110; }},
};

void PrintTo(const HoldRow& row, std::ostream* out) {
  *out << row.name;
}

class EchoCancelHold : public EchoCancelLayer, public ::testing::WithParamInterface<HoldRow> {};

TEST_P(EchoCancelHold, the_delay_moves_when_the_delays_given_have_stepped_and_stayed) {
  echo_canceller* canceller = nullptr;
  ASSERT_EQ(echo_canceller_create(&canceller), 0);
  const samples_t& words = far_speech();
  samples_t block(kBlock);
  for (int at = 0; at < 300; ++at) {
    if (!GetParam().dropped || !GetParam().dropped(at))
      echo_canceller_far_end(canceller, &words[static_cast<size_t>(at) * kBlock % words.size()]);
    echo_canceller_near_end(canceller, block.data(), GetParam().given(at));
  }
  std::vector<std::string> moves;
  for (const AsLine& line : lines)
    if (line.text.starts_with("Echo delay moved")) moves.push_back(line.text);
  EXPECT_EQ(moves, GetParam().moves);
  echo_canceller_release(&canceller);
}

INSTANTIATE_TEST_SUITE_P(Delays, EchoCancelHold, ::testing::ValuesIn(kHolds), row_name());

// --- The echo's own steps ---

// The finder alone: the linear stage's estimate of the echo is the far-end speech through a
// short path; from block kStepBlock on, the microphone hears that echo `step` samples later
// while the estimate stays where it was (the stage does not know), with a little noise. Thirty
// blocks on, the finder says where the echo went.
struct StepRow {
  const char* name;
  int32_t step;
  echo_step_verdict verdict;
  bool near_only = false;  // the microphone hears another voice, not the echo
  // From the step on, a near talker this far above the echo (dB), and where the devices' delays
  // say the echo went.
  std::optional<double> near_talker_db = std::nullopt;
  std::optional<int32_t> expected = std::nullopt;
  // From the step on, this share of the echo is still heard in place beside the stepped one
  // (a strong reflection `step` samples off).
  double in_place_share = 0;
};

constexpr double kBothDb = 12;

const StepRow kSteps[] = {
    {"later_by_72_samples", 72, echo_step_verdict::moved},
    {"earlier_by_120_samples", -120, echo_step_verdict::moved},
    {"later_by_48_ms", 768, echo_step_verdict::moved},
    // A server stopped for 150 ms moved a call's echo 100-135 ms later.
    {"later_by_135_ms", 2160, echo_step_verdict::moved},
    {"later_by_the_most_looked_for", echo_step_max_later, echo_step_verdict::moved},
    {"in_place", 0, echo_step_verdict::in_place},
    // Under a millisecond: a near talker's trace in the estimate matches that close.
    {"under_a_millisecond_is_not_taken", 8, echo_step_verdict::unclear},
    {"beyond_the_range_is_not_taken", echo_step_max_later + 400, echo_step_verdict::unclear},
    {"another_voice_says_nothing", 0, echo_step_verdict::unclear, true},
    // Both talking, the near talker well above the echo: its match is too weak to stand alone,
    // but the devices' word that the echo went about there makes it a step, and only there.
    {"both_talking_without_the_devices_word", 384, echo_step_verdict::unclear, false, kBothDb},
    {"both_talking_the_devices_word_near_it", 384, echo_step_verdict::moved, false, kBothDb, 464},
    {"both_talking_the_devices_word_far_off", 384, echo_step_verdict::unclear, false, kBothDb,
     384 + 2 * echo_step_expected_within},
    // The echo heard in place and, a little stronger, 200 samples later: the later place
    // matches better, but not by enough over the place held to be a step, even where the
    // devices say the echo went there.
    {"a_near_tie_with_the_place_held_is_no_step", 200, echo_step_verdict::in_place, false,
     std::nullopt, 200, 0.95},
};

void PrintTo(const StepRow& row, std::ostream* out) {
  *out << row.name;
}

class EchoStepFinder : public ::testing::TestWithParam<StepRow> {};

TEST_P(EchoStepFinder, the_microphone_since_a_step_says_where_the_echo_went) {
  constexpr int kStepBlock = 100;
  const StepRow& row = GetParam();
  const samples_t& words = far_speech();
  const samples_t& other = near_speech();
  auto estimate = [&](long at) {  // the echo path: direct, and two reflections
    auto far = [&](long n) { return n < 0 ? 0.0 : double(words[static_cast<size_t>(n) % words.size()]); };
    return 0.5 * far(at) + 0.2 * far(at - 37) - 0.1 * far(at - 91);
  };
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0, 30);
  // The near talker's gain that puts it near_talker_db above the echo over the blocks matched.
  double talker_gain = 0;
  if (row.near_talker_db) {
    double echo_energy = 0, talker_energy = 0;
    for (long at = 4000; at < 4000 + long{kStepBlock + 30} * kBlock; ++at) {
      echo_energy += estimate(at) * estimate(at);
      const double o = 0.5 * other[static_cast<size_t>(at) % other.size()];
      talker_energy += o * o;
    }
    talker_gain = std::sqrt(echo_energy / talker_energy) * std::pow(10, *row.near_talker_db / 20);
  }
  echo_step_finder finder;
  samples_t mic(kBlock), cleaned(kBlock);
  for (int block = 0; block < kStepBlock + 30; ++block) {
    for (int i = 0; i < kBlock; ++i) {
      const long at = long{block} * kBlock + i + 4000;
      const long heard = block >= kStepBlock ? at - row.step : at;
      const double other_voice = 0.5 * other[static_cast<size_t>(at) % other.size()];
      double voice = row.near_only ? other_voice : estimate(heard);
      if (block >= kStepBlock) voice += row.in_place_share * estimate(at);
      if (row.near_talker_db && block >= kStepBlock)
        voice += other_voice * talker_gain;
      mic[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(voice + noise(random)));
      cleaned[static_cast<size_t>(i)] =
          static_cast<int16_t>(mic[static_cast<size_t>(i)] - std::lround(estimate(at)));
    }
    echo_step_keep(&finder, mic.data(), cleaned.data(), kBlock);
  }
  ASSERT_TRUE(echo_step_ready(&finder));
  const echo_step_found found =
      echo_step_find(&finder, row.expected ? &*row.expected : nullptr);
  EXPECT_EQ(found.verdict, row.verdict);
  if (row.verdict == echo_step_verdict::moved) EXPECT_EQ(found.step, row.step);
  // After a forget the history is another alignment's until it has filled again.
  echo_step_forget(&finder);
  EXPECT_FALSE(echo_step_ready(&finder));
  EXPECT_EQ(echo_step_find(&finder).verdict, echo_step_verdict::unclear);
}

INSTANTIATE_TEST_SUITE_P(Steps, EchoStepFinder, ::testing::ValuesIn(kSteps), row_name());

// --- The suppression while the near talker talks ---

// The canceller alone in a room of a direct path and two reflections, the far end talking
// throughout; a near talker 5 dB above the echo from `talk_from_s` for three seconds. Once the
// linear stage has learnt the room, the suppressor goes low while the near talker is heard
// and back to moderate within half a second of the talker's end; before that, and with the
// far end alone, it stays moderate. Heard by its level over the far end, the near talker
// leaves WebRTC's canceller out for most of its blocks whether the room is learnt or not, and
// for none of the far end's alone.
struct TalkerRow {
  const char* name;
  int talk_from_s;  // -1: nobody talks
  bool low_while_talking;
  // From 12 s on the echo comes this many samples later, unseen by the delay given; the
  // blocks between the estimate's falling off and the step's being found may pass for a
  // talker, no more.
  int32_t echo_step_samples = 0;
};

constexpr uint64_t kUnseenStepLowBlocksMax = 10;

const TalkerRow kTalkers[] = {
    {"far_end_alone", -1, false},
    {"near_talker_once_the_room_is_learnt", 12, true},
    {"near_talker_before_the_room_is_learnt", 1, false},
    {"far_end_alone_its_echo_24_ms_later_unseen", -1, false, 384},
};

void PrintTo(const TalkerRow& row, std::ostream* out) {
  *out << row.name;
}

class EchoCancelTalker : public ::testing::TestWithParam<TalkerRow> {};

TEST_P(EchoCancelTalker, the_suppressor_goes_low_only_while_the_near_talker_is_heard) {
  constexpr int kSeconds = 18;
  constexpr int kTalkSeconds = 3;
  const TalkerRow& row = GetParam();
  echo_canceller* canceller = nullptr;
  ASSERT_EQ(echo_canceller_create(&canceller), 0);
  const samples_t& words = far_speech();
  const samples_t& voice = near_speech();
  samples_t far(kSeconds * 16'000), echo(far.size());
  for (size_t n = 0; n < far.size(); ++n) far[n] = words[n % words.size()];
  for (size_t n = 75 * 16 + size_t(row.echo_step_samples); n < far.size(); ++n) {
    const size_t heard = n >= 12 * 16'000 ? n - size_t(row.echo_step_samples) : n;
    echo[n] = static_cast<int16_t>(far[heard - 40 * 16] / 2 + far[heard - 52 * 16] / 5 -
                                   far[heard - 75 * 16] / 9);
  }
  const size_t talk_from = row.talk_from_s < 0 ? far.size() : size_t(row.talk_from_s) * 16'000;
  const size_t talk_to = std::min(far.size(), talk_from + kTalkSeconds * 16'000);
  double gain = 0;
  if (talk_from < far.size()) {
    const double echo_db = power_db(&echo[talk_from], talk_to - talk_from);
    const double voice_db = power_db(voice.data(), std::min(voice.size(), talk_to - talk_from));
    gain = std::pow(10.0, (echo_db + 5 - voice_db) / 20);
  }
  uint64_t low_before = 0, low_talking = 0, low_after = 0;
  uint64_t over_before = 0, over_talking = 0, over_after = 0;
  for (size_t at = 0; at + kBlock <= far.size(); at += kBlock) {
    samples_t mic(echo.begin() + static_cast<long>(at), echo.begin() + static_cast<long>(at + kBlock));
    for (size_t i = 0; i < kBlock; ++i) {
      const size_t n = at + i;
      if (n >= talk_from && n < talk_to)
        mic[i] = static_cast<int16_t>(std::clamp(
            mic[i] + gain * voice[(n - talk_from) % voice.size()], -32768.0, 32767.0));
    }
    const echo_canceller_figures was = echo_canceller_get_figures(canceller);
    echo_canceller_far_end(canceller, &far[at]);
    echo_canceller_near_end(canceller, mic.data(), 40);
    const echo_canceller_figures now = echo_canceller_get_figures(canceller);
    const bool low = now.low_suppression_blocks > was.low_suppression_blocks;
    const bool over = now.over_far_end_blocks > was.over_far_end_blocks;
    if (at < talk_from) {
      low_before += low;
      over_before += over;
    } else if (at < talk_to) {
      low_talking += low;
      over_talking += over;
    } else if (at >= talk_to + 8'000) {  // half a second after the talker
      low_after += low;
      over_after += over;
    }
  }
  echo_canceller_release(&canceller);
  std::printf("EchoCancelTalker %s: low in %llu blocks before the talker, %llu while it talks, "
              "%llu from half a second after it; WebRTC's canceller left out in %llu, %llu and "
              "%llu\n",
              row.name, static_cast<unsigned long long>(low_before),
              static_cast<unsigned long long>(low_talking),
              static_cast<unsigned long long>(low_after),
              static_cast<unsigned long long>(over_before),
              static_cast<unsigned long long>(over_talking),
              static_cast<unsigned long long>(over_after));
  EXPECT_LE(low_before, row.echo_step_samples != 0 ? kUnseenStepLowBlocksMax : 0);
  EXPECT_EQ(low_after, 0u);
  EXPECT_LE(over_before, row.echo_step_samples != 0 ? kUnseenStepLowBlocksMax : 0);
  EXPECT_EQ(over_after, 0u);
  if (talk_from < far.size())
    EXPECT_GE(over_talking, static_cast<uint64_t>(kTalkSeconds * 100 / 2));
  if (row.low_while_talking) {
    // The talker's pauses and its first blocks (heard over kTalkRunBlocks) stay moderate.
    EXPECT_GE(low_talking, static_cast<uint64_t>(kTalkSeconds * 100 / 2));
  } else {
    EXPECT_EQ(low_talking, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Talkers, EchoCancelTalker, ::testing::ValuesIn(kTalkers), row_name());

// --- What the devices do not say ---

// The canceller alone, the far end talking throughout through a room of a direct path and two
// reflections, the speaker `queue_blocks` behind the blocks handed over. `taken_back` blocks
// handed just before `reset_s` are written over and never play (a speaker control's reset),
// and the delay given shrinks by them; `told` says whether the canceller hears of it. The echo
// comes `past_ms` past the delay given (what the devices hold unseen). The far end is handed
// silence from `silent_from_s` to `silent_to_s`; from `given_off_s` the delays given run
// `given_off_ms` from the truth (a device's figure that moved alone). The enhancement second
// by second (microphone over output, in dB), and the canceller's lines.
struct unseen_room {
  int seconds = 12;
  int queue_blocks = 12;
  int past_ms = 40;
  int reset_s = -1;
  int taken_back = 0;
  bool told = true;
  int silent_from_s = -1;
  int silent_to_s = -1;
  int given_off_s = -1;
  int given_off_ms = 0;
};

struct unseen_run {
  std::vector<double> enhancement_db;
  std::vector<std::string> lines;
};

std::vector<std::string>* unseen_lines = nullptr;

unseen_run run_unseen(const unseen_room& room) {
  unseen_run run;
  unseen_lines = &run.lines;
  as_set_trace_level(0);
  as_set_log_callback([](int32_t, int32_t, const char* text) { unseen_lines->push_back(text); });
  echo_canceller* canceller = nullptr;
  EXPECT_EQ(echo_canceller_create(&canceller), 0);
  const samples_t& words = far_speech();
  const int ticks = room.seconds * 100;
  const int reset_tick = room.reset_s < 0 ? ticks + 1 : room.reset_s * 100;
  auto far_sample = [&](int block, size_t i) -> int16_t {
    if (block >= room.silent_from_s * 100 && block < room.silent_to_s * 100) return 0;
    return words[(static_cast<size_t>(block) * kBlock + i) % words.size()];
  };
  // Block j plays at tick j + queue; the reset at tick r writes over the k blocks handed last
  // (r's own among them), and block r + 1 plays where r - k + 1 would have.
  samples_t played(static_cast<size_t>(ticks) * kBlock);
  for (int tick = 0; tick < ticks; ++tick) {
    const int block = tick <= reset_tick + room.queue_blocks - room.taken_back
                          ? tick - room.queue_blocks
                          : tick - room.queue_blocks + room.taken_back;
    for (size_t i = 0; i < kBlock && block >= 0; ++i)
      played[static_cast<size_t>(tick) * kBlock + i] = far_sample(block, i);
  }
  // The room's direct path lies past_ms beyond what the queue says.
  const size_t direct = static_cast<size_t>(room.past_ms) * 16;
  double mic_energy = 0, out_energy = 0;
  for (int tick = 0; tick < ticks; ++tick) {
    samples_t far(kBlock), mic(kBlock);
    for (size_t i = 0; i < kBlock; ++i) {
      far[i] = far_sample(tick, i);
      const size_t n = static_cast<size_t>(tick) * kBlock + i;
      auto heard = [&](size_t back) { return n >= back ? double(played[n - back]) : 0.0; };
      mic[i] = static_cast<int16_t>(std::lround(heard(direct) / 2 + heard(direct + 12 * 16) / 5 -
                                                heard(direct + 35 * 16) / 9));
    }
    const samples_t heard_block = mic;
    echo_canceller_far_end(canceller, far.data());
    const bool shrunk = tick >= reset_tick;
    if (tick == reset_tick && room.told)
      echo_canceller_far_end_unplayed(canceller, room.taken_back);
    const int queue_ms = 10 * (room.queue_blocks - (shrunk ? room.taken_back : 0)) +
                         (room.given_off_s >= 0 && tick >= room.given_off_s * 100
                              ? room.given_off_ms
                              : 0);
    echo_canceller_near_end(canceller, mic.data(), queue_ms);
    mic_energy += std::pow(10.0, power_db(heard_block.data(), kBlock) / 10);
    out_energy += std::pow(10.0, power_db(mic.data(), kBlock) / 10);
    if ((tick + 1) % 100 == 0) {
      run.enhancement_db.push_back(10 * std::log10((mic_energy + 1e-9) / (out_energy + 1e-9)));
      mic_energy = out_energy = 0;
    }
  }
  echo_canceller_release(&canceller);
  as_set_log_callback(nullptr);
  unseen_lines = nullptr;
  return run;
}

bool has_line_starting(const unseen_run& run, const std::string& start) {
  return std::any_of(run.lines.begin(), run.lines.end(),
                     [&](const std::string& line) { return line.starts_with(start); });
}

std::string seconds_of(const unseen_run& run) {
  std::string text;
  for (double db : run.enhancement_db) text += " " + std::to_string(std::lround(db));
  return text;
}

// A speaker's reset writes over 60 ms of blocks already handed over: told of them, the
// canceller takes them back and the echo stays down through the reset (the two seconds after
// it within 10 dB of the two before: WebRTC's stage, which keeps them, costs a little); not told, the echo steps 60 ms earlier than the
// stages stand, where neither the finder (25 ms at most) nor the delays given set it right at
// once.
TEST(EchoCancelUnseen, blocks_a_reset_writes_over_are_taken_back_and_the_echo_stays_down) {
  unseen_room room;
  room.reset_s = 8;
  room.taken_back = 6;
  const unseen_run told = run_unseen(room);
  room.told = false;
  const unseen_run not_told = run_unseen(room);
  auto mean_of = [](const unseen_run& run, int from, int to) {
    double sum = 0;
    for (int s = from; s < to; ++s) sum += run.enhancement_db[static_cast<size_t>(s)];
    return sum / (to - from);
  };
  const double before = mean_of(told, 6, 8);
  const double after = mean_of(told, 8, 10);
  const double after_not_told = mean_of(not_told, 8, 10);
  std::printf("EchoCancelUnseen reset: told%s; not told%s\n", seconds_of(told).c_str(),
              seconds_of(not_told).c_str());
  EXPECT_GE(before, kEnhancementMinDb);
  EXPECT_GE(after, before - 10);
  EXPECT_FALSE(has_line_starting(told, "Echo delay moved"));
  // The control: the same reset untold costs the echo far more.
  EXPECT_LT(after_not_told, after - 10);
}

// The echo 140 ms past the delay given, beyond the reach of WebRTC's stage: the linear stage's
// filter shows where it is, both stages move there, and from the fourth second on it is taken
// 30 dB down or more. An echo 60 ms past stays where it is, and no move is made.
TEST(EchoCancelUnseen, an_echo_far_past_the_delay_given_moves_both_stages_to_it) {
  unseen_room room;
  room.past_ms = 140;
  const unseen_run far_past = run_unseen(room);
  room.past_ms = 60;
  const unseen_run near_past = run_unseen(room);
  std::printf("EchoCancelUnseen past: 140 ms%s; 60 ms%s\n", seconds_of(far_past).c_str(),
              seconds_of(near_past).c_str());
  EXPECT_TRUE(has_line_starting(far_past, "Echo found 1"));
  EXPECT_FALSE(has_line_starting(near_past, "Echo found"));
  // The move comes within two seconds; left where they stood, the stages had the echo 19 and
  // 23 dB down in the two seconds after.
  for (const unseen_run* run : {&far_past, &near_past})
    for (size_t s = 4; s < run->enhancement_db.size(); ++s)
      EXPECT_GE(run->enhancement_db[s], kEnhancementMinDb) << "second " << s;
}

// The delays given move 30 ms later while the echo stays (a device's figure catching up) and
// the far end is between words, so that the echo's own place cannot be looked at: the stages,
// whose linear filter has the room learnt, keep where they stand, and when the far end talks
// again the echo is as far down as before. Restarted on the delays given (the control run, the
// stage as if it had not learnt the room), the second after the pause was 16 dB down against 54.
TEST(EchoCancelUnseen, delays_given_that_move_alone_while_the_far_end_pauses_leave_the_stages) {
  unseen_room room;
  room.silent_from_s = 8;
  room.silent_to_s = 9;
  room.given_off_s = 8;
  room.given_off_ms = 30;
  const unseen_run run = run_unseen(room);
  std::printf("EchoCancelUnseen given moved alone:%s\n", seconds_of(run).c_str());
  EXPECT_FALSE(has_line_starting(run, "Echo delay moved")) << seconds_of(run);
  EXPECT_TRUE(has_line_starting(run, "Echo delay given moved")) << seconds_of(run);
  for (size_t s = 9; s < 11; ++s)
    EXPECT_GE(run.enhancement_db[s], kEnhancementMinDb) << "second " << s;
}

// The near talker's voice comes out as late while WebRTC's canceller is left out as while it
// works: the switch between them neither repeats nor drops a sound. The near talker talks from
// 6 s to 12 s; the far end is silent from 6 s to 9 s (nothing to leave out) and talks again
// from 9 s (the near talker heard over it).
TEST(EchoCancelTalkerLag, the_near_talker_is_as_late_with_webrtcs_canceller_and_without) {
  constexpr size_t kRate = 16'000;
  const samples_t& words = far_speech();
  const samples_t& voice = near_speech();
  samples_t far(12 * kRate), mic(far.size()), near(far.size());
  for (size_t n = 0; n < far.size(); ++n)
    far[n] = n >= 6 * kRate && n < 9 * kRate ? 0 : words[n % words.size()];
  for (size_t n = 0; n < far.size(); ++n) {
    const int echo =
        n >= 40 * 16 ? far[n - 40 * 16] / 6 + (n >= 52 * 16 ? far[n - 52 * 16] / 15 : 0) : 0;
    near[n] = n >= 6 * kRate ? voice[(n - 6 * kRate) % voice.size()] : 0;
    mic[n] = static_cast<int16_t>(std::clamp(echo + near[n], -32768, 32767));
  }
  echo_canceller* canceller = nullptr;
  ASSERT_EQ(echo_canceller_create(&canceller), 0);
  samples_t out(far.size());
  uint64_t left_out_alone = 0, left_out_over = 0;
  for (size_t at = 0; at + kBlock <= far.size(); at += kBlock) {
    const uint64_t was = echo_canceller_get_figures(canceller).over_far_end_blocks;
    echo_canceller_far_end(canceller, &far[at]);
    std::copy(mic.begin() + static_cast<long>(at), mic.begin() + static_cast<long>(at + kBlock),
              out.begin() + static_cast<long>(at));
    echo_canceller_near_end(canceller, &out[at], 40);
    const bool left_out = echo_canceller_get_figures(canceller).over_far_end_blocks > was;
    if (at >= 6 * kRate + kRate / 2 && at < 9 * kRate) left_out_alone += left_out;
    if (at >= 9 * kRate) left_out_over += left_out;
  }
  echo_canceller_release(&canceller);
  // The lag at which the output matches the near talker best, over a stretch.
  const auto lag_over = [&](size_t from, size_t to) {
    int best_lag = -1;
    double best = -1;
    for (int lag = 0; lag <= 400; ++lag) {
      double xy = 0, xx = 0, yy = 0;
      for (size_t n = from; n < to; ++n) {
        const double x = near[n], y = out[n + static_cast<size_t>(lag)];
        xy += x * y;
        xx += x * x;
        yy += y * y;
      }
      const double correlation = xy / std::sqrt(xx * yy + 1);
      if (correlation > best) {
        best = correlation;
        best_lag = lag;
      }
    }
    return best_lag;
  };
  const int alone = lag_over(6 * kRate + kRate / 2, 9 * kRate - kRate / 10);
  const int over = lag_over(9 * kRate + kRate / 2, 12 * kRate - kRate / 10);
  std::printf("EchoCancelTalkerLag: WebRTC's canceller left out in %llu blocks of the near "
              "talker alone, %llu of it over the far end; its voice %d samples late alone, %d "
              "over the far end\n",
              static_cast<unsigned long long>(left_out_alone),
              static_cast<unsigned long long>(left_out_over), alone, over);
  EXPECT_EQ(left_out_alone, 0u);
  EXPECT_GE(left_out_over, 150u);
  EXPECT_EQ(over, alone);
}

// --- The figures ---

// Forty seconds of far-end speech and its echo into the canceller alone, its figures read
// each second as the layer's trace reads them: "not yet" until the library has measured, its
// own figures from then on (through the pauses of the speech too), never its sentinel.
TEST(EchoCancelFigures, the_figures_are_the_librarys_own_once_it_has_them) {
  echo_canceller* canceller = nullptr;
  ASSERT_EQ(echo_canceller_create(&canceller), 0);
  const samples_t& words = far_speech();
  samples_t far(40 * 16'000);
  for (size_t i = 0; i < far.size(); ++i) far[i] = words[i % words.size()];
  // The echo: 40 ms later, -6 dB, and two reflections.
  samples_t mic(far.size());
  for (size_t n = 40 * 16; n < mic.size(); ++n)
    mic[n] = static_cast<int16_t>(far[n - 40 * 16] / 2 + (n >= 52 * 16 ? far[n - 52 * 16] / 5 : 0) -
                                  (n >= 75 * 16 ? far[n - 75 * 16] / 9 : 0));
  int first_measured_s = -1;
  for (size_t at = 0; at + kBlock <= far.size(); at += kBlock) {
    echo_canceller_far_end(canceller, &far[at]);
    echo_canceller_near_end(canceller, &mic[at], 40);
    const size_t block = at / kBlock + 1;
    if (block % 100 != 0) continue;
    const echo_canceller_figures figures = echo_canceller_get_figures(canceller);
    const int second = static_cast<int>(block / 100);
    if (!figures.measured) {
      EXPECT_EQ(first_measured_s, -1) << "the figures went away at " << second << " s";
      continue;
    }
    if (first_measured_s < 0) first_measured_s = second;
    EXPECT_GT(figures.echo_return_loss_db, -100) << second << " s";
    EXPECT_GT(figures.enhancement_db, 10) << second << " s";
  }
  std::printf("EchoCancelFigures: the library's first figures after %d s\n", first_measured_s);
  EXPECT_GE(first_measured_s, 1);
  EXPECT_LE(first_measured_s, 30);
  echo_canceller_release(&canceller);
}

// --- Where it runs ---

TEST_F(EchoCancelLayer, generation_5_without_the_wish_gives_the_microphone_sample_for_sample) {
  expect_the_microphone_as_heard(5, canceller_mode::wish_off,
                                 "DSinit: DirectSound full-duplex: AEC [NO], CtrlFreq [yes]");
}

// TB_ECHO_CANCEL=off: generation 6 opens without the canceller and says so, and the encoder
// gets the microphone sample for sample, after an 'x' too; generation 5 keeps its wish.
TEST_F(EchoCancelLayer, the_off_setting_leaves_generation_6_without_the_canceller) {
  expect_the_microphone_as_heard(6, canceller_mode::setting_off,
                                 "Echo cancellation off: TB_ECHO_CANCEL=off");
  start(6);
  for (int call = 0; call < kWarmUp; ++call) tick();
  os_console_key_inject_for_tests('x');
  tick();
  sound_layer_init_once();
  EXPECT_FALSE(sound_view_for_tests().echo_canceller_open);
  EXPECT_EQ(count("Echo cancellation off: TB_ECHO_CANCEL=off", 0), 3u);
  sound_deinit();
  // The 'x' turned generation 5's wish off; with it set again, generation 5 cancels.
  EXPECT_FALSE(sound_view_for_tests().echo_cancellation_wish);
  sound_set_echo_cancellation_wish(true);
  start(5);
  EXPECT_STREQ(sound_view_for_tests().status, "AEC=Y CtrlFreq=Y");
  EXPECT_TRUE(sound_view_for_tests().echo_canceller_open);
  sound_deinit();
  platform_settings_set(platform_setting::echo_cancel, "on");
  start(6);
  EXPECT_TRUE(sound_view_for_tests().echo_canceller_open);
}

// The delay given counts what each capture device says it holds and the layer has not read
// yet: generation 5's capture ring, generation 6's voice capture.
TEST_F(EchoCancelLayer, the_delay_given_counts_what_the_capture_device_holds) {
  for (int generation : {5, 6}) {
    int32_t delays[2] = {};
    for (int held_ms : {0, 70}) {
      sound_reset_for_tests();
      platform_audio_virtual_reset();
      platform_audio_virtual_set_acoustic(true);
      platform_audio_virtual_set_device_delay(platform_audio_direction::capture,
                                              static_cast<uint32_t>(held_ms) * 32);
      start(generation);
      for (int call = 0; call < kWarmUp + 200; ++call) tick();
      delays[held_ms == 0 ? 0 : 1] = sound_view_for_tests().echo_delay_ms;
      sound_deinit();
    }
    EXPECT_NEAR(delays[1] - delays[0], 70, 2) << "generation " << generation;
  }
}

TEST_F(EchoCancelLayer, the_headless_card_has_no_acoustic_path_and_no_canceller) {
  start(6);
  EXPECT_EQ(count("Echo cancellation off: the speaker cannot reach this microphone", 0), 1u);
  EXPECT_FALSE(sound_view_for_tests().echo_canceller_open);
  sound_deinit();
  // Generation 5 asks the card for its own effects, as before: none offered, attempt 2.
  lines.clear();
  start(5);
  EXPECT_EQ(count("DirectSoundFullDuplexCreate8 attempt 1 failed: hr=88790002", 3), 1u);
  EXPECT_STREQ(sound_view_for_tests().status, "AEC=N CtrlFreq=Y");
  EXPECT_FALSE(sound_view_for_tests().echo_canceller_open);
  EXPECT_EQ(line_count("Echo canceller"), 0u);
}

struct StartRow {
  const char* name;
  int generation;
  bool library_fails;
  const char* status;  // generation 5's
};

const StartRow kStarts[] = {
    {"generation_6", 6, false, ""},
    {"generation_6_library_fails", 6, true, ""},
    {"generation_5", 5, false, "AEC=Y CtrlFreq=Y"},
    {"generation_5_library_fails", 5, true, "AEC=N CtrlFreq=Y"},
};

void PrintTo(const StartRow& row, std::ostream* out) {
  *out << row.name;
}

class EchoCancelStart : public EchoCancelLayer, public ::testing::WithParamInterface<StartRow> {};

TEST_P(EchoCancelStart, the_canceller_starts_with_its_line_or_says_once_that_it_cannot) {
  const StartRow& row = GetParam();
  platform_audio_virtual_set_acoustic(true);
  echo_canceller_fail_creation_for_tests(row.library_fails);
  start(row.generation);
  EXPECT_STREQ(sound_view_for_tests().status, row.status);
  EXPECT_TRUE(audio_capture_available());
  EXPECT_EQ(sound_view_for_tests().echo_canceller_open, !row.library_fails);
  const std::string started =
      "Echo canceller started: 300 ms linear stage, 128 ms filter, moderate noise suppression";
  const std::string failed =
      "Echo canceller failed to start (error -2): the capture passes unchanged";
  EXPECT_EQ(count(started, 0), row.library_fails ? 0u : 1u);
  EXPECT_EQ(count(failed, 3), row.library_fails ? 1u : 0u);
  if (row.generation == 5) {
    // The Part's lines stay; in the canceller's path both effects are.
    const char* aec =
        row.library_fails
            ? "DSinit: GetObjectInpath (AEC) hr=88790003 (0 88790002 80070057 88790003)"
            : "DSinit: GetObjectInpath (AEC) hr=0 (0 88790002 80070057 88790003)";
    EXPECT_EQ(count(aec, 0), 1u);
    if (row.library_fails)
      EXPECT_EQ(count("DirectSoundFullDuplexCreate8 attempt 1 failed: hr=88790002", 3), 1u);
    else
      EXPECT_EQ(count("DSinit: GetFXStatus hr=0 2 2 (80070057, 10 20)", 0), 1u);
  }
  for (int call = 0; call < kWarmUp + 250; ++call) tick();
  EXPECT_EQ(sound_view_for_tests().echo_cancelling, !row.library_fails);
  EXPECT_EQ(count(failed, 3), row.library_fails ? 1u : 0u);        // said once, not each tick
  EXPECT_EQ(line_count("AEC ERL="), row.library_fails ? 0u : 1u);  // the trace of tick 200
  // A silent room gives the library nothing to measure: no figure yet, and no number for it.
  EXPECT_EQ(line_count("AEC ERL=not yet ERLE=not yet delay="), row.library_fails ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Generations, EchoCancelStart, ::testing::ValuesIn(kStarts), row_name());

TEST_F(EchoCancelLayer, key_x_turns_generation_5s_canceller_off_and_the_next_x_on_again) {
  platform_audio_virtual_set_acoustic(true);
  start(5);
  EXPECT_STREQ(sound_view_for_tests().status, "AEC=Y CtrlFreq=Y");
  for (bool with : {false, true}) {
    for (int call = 0; call < kWarmUp; ++call) tick();
    os_console_key_inject_for_tests('x');
    tick();
    EXPECT_FALSE(audio_capture_available());
    EXPECT_EQ(sound_view_for_tests().echo_cancellation_wish, with);
    sound_layer_init_once();
    EXPECT_STREQ(sound_view_for_tests().status, with ? "AEC=Y CtrlFreq=Y" : "AEC=N CtrlFreq=Y");
    EXPECT_EQ(sound_view_for_tests().echo_canceller_open, with);
  }
}

TEST_F(EchoCancelLayer, generation_6_has_no_wish_its_canceller_comes_back_after_x) {
  platform_audio_virtual_set_acoustic(true);
  start(6);
  EXPECT_TRUE(sound_view_for_tests().echo_canceller_open);
  for (int call = 0; call < kWarmUp; ++call) tick();
  os_console_key_inject_for_tests('x');
  tick();
  EXPECT_FALSE(sound_view_for_tests().echo_cancellation_wish);
  sound_layer_init_once();
  EXPECT_TRUE(sound_view_for_tests().echo_canceller_open);
}

// --- The playback start ---

// A sound server can hold a new stream for a second or two before it plays (PulseAudio's null
// sink does, for up to two seconds). The first control must anchor the positions to a device
// that runs: the first blocks' fill lands within 20 ms of the 60 ms target, and the control
// needs no block dropped to get there.
struct PlaybackStartRow {
  const char* name;
  int generation;
  int stalled_ticks;  // the play cursor stands still from the start for this many ticks
};

const PlaybackStartRow kPlaybackStarts[] = {
    {"generation_6_at_once", 6, 0},
    {"generation_6_after_2_5_s", 6, 250},
    {"generation_5_after_2_5_s", 5, 250},
};

void PrintTo(const PlaybackStartRow& row, std::ostream* out) {
  *out << row.name;
}

class EchoCancelPlaybackStart : public EchoCancelLayer,
                                public ::testing::WithParamInterface<PlaybackStartRow> {};

TEST_P(EchoCancelPlaybackStart, the_first_blocks_land_within_20_ms_of_the_target) {
  const PlaybackStartRow& row = GetParam();
  start(row.generation);
  for (int call = 0; call < row.stalled_ticks; ++call) {
    platform_audio_virtual_shift_cursor(platform_audio_direction::playback, -320);
    tick();
  }
  // From the device's start on, the fill of each block the control places.
  int32_t worst = 0;
  for (int call = 0; call < kWarmUp + 300; ++call) {
    tick();
    const sound_view view = sound_view_for_tests();
    if (view.tick_count < 2) continue;
    const auto fill =
        static_cast<int32_t>((view.write_position - view.play_cursor + sound_ring_bytes) %
                             sound_ring_bytes) -
        320;
    worst = std::max(worst, std::abs(fill - sound_delay_target_start));
  }
  EXPECT_LE(worst, 20 * 32) << "the fill strayed " << worst / 32 << " ms from the target";
  EXPECT_EQ(line_count("spk+"), 0u) << "the control dropped blocks to reach the target";
}

// A capture device that never moves must not keep the speaker from its control for good.
TEST_F(EchoCancelLayer, the_first_control_waits_five_seconds_at_most_for_a_device_to_start) {
  start(5);
  int first_control = 0;
  for (int call = 1; call <= kWarmUp + 600 && first_control == 0; ++call) {
    platform_audio_virtual_shift_cursor(platform_audio_direction::capture, -320);
    tick();
    if (sound_view_for_tests().tick_count > 0) first_control = call;
  }
  EXPECT_EQ(first_control, kWarmUp + 500);
}

INSTANTIATE_TEST_SUITE_P(Starts, EchoCancelPlaybackStart, ::testing::ValuesIn(kPlaybackStarts),
                         row_name());

// --- Through a sound server, on the real clock ---

// The far end a call's speaker plays: half-second tone bursts and speech, 13 s.
const samples_t& pulse_far_end() {
  static const samples_t far = [] {
    samples_t made;
    const samples_t& words = far_speech();
    while (made.size() < 13 * 16'000) {
      for (int i = 0; i < 8'000; ++i)
        made.push_back(static_cast<int16_t>(
            std::lround(8'000 * std::sin(2 * std::numbers::pi * 700 * i / 16'000.0))));
      made.insert(made.end(), 1'600, 0);
      made.insert(made.end(), words.begin(), words.end());
    }
    return made;
  }();
  return far;
}

// What the encoder received in one call through the server: its level (dB) over the last
// five seconds (the canceller's first two past the warm-up and a server that holds a new
// stream up to two seconds come before) and over the seconds before them, where the echo
// that reaches the encoder while the canceller learns the room shows that the microphone
// was heard at all (a good canceller leaves the last seconds as silent as a dead capture).
struct pulse_levels {
  double before_db = 0;
  double last_db = 0;
};

pulse_levels pulse_level_db(const private_pulse& pulse, int generation, bool wish, int latency_ms,
                            int seconds = 12) {
  const std::string dir = pulse.scratch();
  pcm16_write_file(dir + "/far.raw", pulse_far_end());
  EXPECT_EQ(pulse.sound_check(generation, seconds, dir + "/far.raw", dir + "/record.raw",
                              dir + "/log.txt", wish, latency_ms),
            0);
  const std::string log = oracle_read_text(dir + "/log.txt");
  EXPECT_EQ(log.find("Echo canceller started") != std::string::npos, wish) << log;
  // The speaker's ring is reset once as it starts; each later reset is a step in the echo's
  // delay that the canceller must learn again (a ring counting periods the server owed it
  // reset about once a second with 10 ms buffers).
  size_t resets = 0;
  for (size_t at = log.find("spk: RESET"); at != std::string::npos;
       at = log.find("spk: RESET", at + 1))
    ++resets;
  EXPECT_LE(resets, 2u) << "generation " << generation << ", " << latency_ms << " ms buffers";
  const samples_t recorded = pcm16_read_file(dir + "/record.raw");
  EXPECT_EQ(recorded.size(), static_cast<size_t>(seconds) * 100 * kBlock);
  if (recorded.size() < static_cast<size_t>(seconds) * 16'000) return {};
  const size_t last = static_cast<size_t>(seconds - 5) * 16'000;
  return {power_db(recorded.data(), last), power_db(recorded.data() + last, 5 * 16'000)};
}

// The level the encoder gets over the seconds before the last five: what passes while the
// canceller learns the room averages 32-44 dB there (the speaker is heard at about 59 dB), a
// capture that delivers silence far below.
constexpr double kPulseHeardMinDb = 20;

// A call's speaker through a private PulseAudio whose microphone hears it across a room: a
// module-loopback of 20 to 80 ms at 70% volume into a second null sink, whose monitor is the
// microphone, with the client's streams buffered 10 to 60 ms (PULSE_LATENCY_MSEC). What the
// encoder receives once the canceller has had its first two seconds is at least 25 dB below
// the same run with generation 5's wish off, at both generations. Twelve seconds a run, three
// runs a row (a row takes 30 s or more, and a real-time path is at the mercy of a loaded
// machine): under the long label.
struct PulseRow {
  const char* name;
  int room_ms;
  int latency_ms;
};

const PulseRow kPulseRows[] = {
    {"room_20_ms_buffer_10_ms", 20, 10}, {"room_20_ms_buffer_20_ms", 20, 20},
    {"room_20_ms_buffer_60_ms", 20, 60}, {"room_40_ms_buffer_10_ms", 40, 10},
    {"room_40_ms_buffer_20_ms", 40, 20}, {"room_40_ms_buffer_60_ms", 40, 60},
    {"room_60_ms_buffer_10_ms", 60, 10}, {"room_60_ms_buffer_20_ms", 60, 20},
    {"room_60_ms_buffer_60_ms", 60, 60}, {"room_80_ms_buffer_10_ms", 80, 10},
    {"room_80_ms_buffer_20_ms", 80, 20}, {"room_80_ms_buffer_60_ms", 80, 60},
};

void PrintTo(const PulseRow& row, std::ostream* out) {
  *out << row.name;
}

void expect_cancelled_through_pulse(const PulseRow& row) {
  private_pulse pulse(private_pulse::microphone::room, row.room_ms);
  if (!pulse.ready()) GTEST_SKIP() << pulse.skip_reason();
  const double without = pulse_level_db(pulse, 5, false, row.latency_ms).last_db;
  EXPECT_GT(without, 40) << "the microphone did not hear the speaker";
  for (int generation : {5, 6}) {
    const pulse_levels with = pulse_level_db(pulse, generation, true, row.latency_ms);
    std::printf("EchoCancelPulse %s: generation %d: %.1f dB without the canceller, %.1f dB "
                "with it: %.1f dB down\n",
                row.name, generation, without, with.last_db, without - with.last_db);
    EXPECT_LE(with.last_db, without - kPulseEnhancementMinDb) << "generation " << generation;
    EXPECT_GT(with.before_db, kPulseHeardMinDb)
        << "generation " << generation << ": the capture delivered silence";
  }
}

class EchoCancelPulseLong : public ::testing::TestWithParam<PulseRow> {};

TEST_P(EchoCancelPulseLong, the_encoder_gets_the_echo_25_db_down) {
  expect_cancelled_through_pulse(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Rooms, EchoCancelPulseLong, ::testing::ValuesIn(kPulseRows), row_name());

// The room and buffer where the server holds most: ten calls in a row, each one cancelled.
TEST(EchoCancelRepeatPulseLong, a_60_ms_room_with_60_ms_buffers_is_cancelled_in_ten_of_ten_calls) {
  private_pulse pulse(private_pulse::microphone::room, 60);
  if (!pulse.ready()) GTEST_SKIP() << pulse.skip_reason();
  const double without = pulse_level_db(pulse, 5, false, 60).last_db;
  EXPECT_GT(without, 40) << "the microphone did not hear the speaker";
  for (int call = 0; call < 10; ++call) {
    const pulse_levels with = pulse_level_db(pulse, 5, true, 60);
    std::printf("EchoCancelRepeatPulseLong: call %d: %.1f dB down\n", call,
                without - with.last_db);
    EXPECT_LE(with.last_db, without - kPulseEnhancementMinDb) << "call " << call;
    EXPECT_GT(with.before_db, kPulseHeardMinDb)
        << "call " << call << ": the capture delivered silence";
  }
}

}  // namespace
