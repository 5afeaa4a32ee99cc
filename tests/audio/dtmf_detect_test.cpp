// tests/audio/dtmf_detect_test.cpp: the DTMF detector on tones from independent sources
// (ffmpeg, sox, libspandsp's generator, the in-band generator through dtmf_scan), its timing,
// level, twist and frequency limits, the debounce's misuse cases, and every per-tick result and
// event against an independent python3 model (also on three minutes of espeak-ng speech).
#include "audio/dtmf_detect.h"

#include <gtest/gtest.h>
#include <spandsp.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/as_helpers.h"
#include "audio/dtmf_gen.h"
#include "media/base/tick_buffer.h"
#include "tests/support/media_fatal.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/pcm16.h"

namespace {

using samples_t = std::vector<int16_t>;

// Sixteen keys, and the order matters: the spandsp test compares the detected starts with this
// string as a whole, and the dtmf_scan test uses a key's index to compute its ticks and its tone
// count.
constexpr const char* all_keys = "0123456789ABCD*#";
// Samples in one detector step: 160 at 16000 Hz is 10 ms, so a tone of 100 ms fills 10 ticks.
constexpr int tick = 160;

// One debounced event together with the tick that produced it, counted from 0 at the start of the
// scanned samples. The defaulted comparison lets whole event lists be checked with one EXPECT_EQ,
// where a wrong tick, count or duration fails as surely as a wrong key.
struct event_at {
  long tick;
  char key;
  int32_t kind;
  int32_t count;
  int32_t ms;
  bool operator==(const event_at&) const = default;
};

// Lets gtest print readable events when two lists differ. It has to sit in the same namespace as
// event_at for the lookup from inside gtest to find it.
std::ostream& operator<<(std::ostream& out, const event_at& e) {
  return out << "{tick " << e.tick << " key " << e.key << " kind " << e.kind << " count " << e.count
             << " ms " << e.ms << "}";
}

// Filled both by scan() from the C++ detector and by model() from the python3 script, so that
// expect_model_agrees() can compare them field by field.
struct scan_result {
  std::vector<char> keys;  // per tick
  std::vector<event_at> events;
};

// Runs the detector and debounce over every whole tick, as a decoder does.
scan_result scan(const samples_t& input) {
  // The detector is new in each call, so tone counts restart at 1 and no key state carries over
  // from an earlier input.
  dtmf_detector detector;
  dtmf_detector_hook hook{0, nullptr};
  dtmf_detector_init(&detector, &hook);
  EXPECT_EQ(hook.kind, 8);
  std::vector<uint8_t> scratch(dtmf_detector_scratch_bytes);
  int16_t buffer[tick];
  // The record keeps pointing at buffer, so it is built once and only the samples under it are
  // replaced for each tick.
  tick_record record{{nullptr, nullptr}, {buffer, nullptr}, 1};
  scan_result result;
  // Samples after the last whole tick are ignored: an input of 500 samples gives 3 ticks and
  // leaves 20 unread.
  for (size_t t = 0; (t + 1) * tick <= input.size(); ++t) {
    std::copy(input.begin() + static_cast<long>(t * tick),
              input.begin() + static_cast<long>((t + 1) * tick), buffer);
    const char key = dtmf_detect(&detector, &record, scratch.data(), scratch.size());
    result.keys.push_back(key);
    dtmf_event event{};
    // The debounce runs on each tick, also when the key is 0, because it needs the silent ticks to
    // decide when a key has ended.
    if (dtmf_debounce(&detector, key, &event) != 0)
      result.events.push_back(
          {static_cast<long>(t), event.key, event.kind, event.tone_count, event.duration_ms});
  }
  return result;
}

// The started keys in order as one string, so its length is the number of starts and a repeated
// key appears twice.
std::string starts(const scan_result& result) {
  std::string keys;
  for (const event_at& e : result.events)
    if (e.kind == dtmf_tone_start) keys += e.key;
  return keys;
}

// The length is in samples, not in ticks or milliseconds; callers multiply by tick or by 16.
samples_t silence(size_t count) {
  return samples_t(count, 0);
}

void append(samples_t* to, const samples_t& more) {
  to->insert(to->end(), more.begin(), more.end());
}

// Two sines from phase 0, rounded.
samples_t tones(double row_hz, double row_amp, double column_hz, double column_amp, double ms) {
  // 16 samples per millisecond: 100 ms gives 1600 samples and 35 ms gives 560, which is three and
  // a half ticks.
  const size_t count = static_cast<size_t>(std::lround(ms * 16));
  samples_t out(count);
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 16000;
    // The two amplitudes must add up to no more than 32767, or the cast to 16 bits no longer holds
    // the sum. The largest pair used here is 16000 + 16000 = 32000.
    out[i] = static_cast<int16_t>(std::lround(row_amp * std::sin(2 * M_PI * row_hz * t) +
                                              column_amp * std::sin(2 * M_PI * column_hz * t)));
  }
  return out;
}

// A key's tone pair, with both amplitudes equal to amp unless column_amp is 0 or more; the default
// of -1 stands for "same as the row". The scales move the frequencies: a row_scale of 1.005 turns
// 770 Hz into 773.85 Hz.
samples_t key_tone(char key, double amp, double ms, double row_scale = 1, double column_scale = 1,
                   double column_amp = -1) {
  int32_t row = 0;
  int32_t column = 0;
  // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(dtmf_key_frequencies(key, &row, &column));
  return tones(row * row_scale, amp, column * column_scale, column_amp < 0 ? amp : column_amp, ms);
}

// The independent python3 model's per-tick keys and events on the same samples.
scan_result model(const samples_t& input) {
  scratch_directory scratch;
  const std::string path = scratch.path() + "/in.raw";
  pcm16_write_file(path, input);
  std::string output;
  EXPECT_EQ(oracle_tool_run({"python3", TB_SOURCE_DIR "/tests/audio/dtmf_detect_model.py", path},
                            &output),
            0);
  scan_result result;
  // The script prints a "T" line with the key code for a tick and an "E" line with tick, key code,
  // kind, count and duration for an event. The first letter makes the wrong sscanf pattern match
  // nothing, so trying them in turn is enough.
  for (const std::string& line : oracle_output_lines(output)) {
    int code = 0;
    long t = 0;
    int kind = 0;
    int count = 0;
    int ms = 0;
    if (std::sscanf(line.c_str(), "T %d", &code) == 1) {
      result.keys.push_back(static_cast<char>(code));
    } else if (std::sscanf(line.c_str(), "E %ld %d %d %d %d", &t, &code, &kind, &count, &ms) == 5) {
      result.events.push_back({t, static_cast<char>(code), kind, count, ms});
    } else {
      // An unknown line fails the test but parsing goes on, so the later comparison still shows
      // what else differs.
      ADD_FAILURE() << "model line: " << line;
    }
  }
  return result;
}

// Compares two full runs over the same samples, so `ours` must come from scan() on exactly this
// input.
void expect_model_agrees(const samples_t& input, const scan_result& ours) {
  const scan_result theirs = model(input);
  // Must stop here on a size mismatch, as the loop below indexes both lists by the same tick. It
  // leaves only this function; the calling test continues.
  ASSERT_EQ(theirs.keys.size(), ours.keys.size());
  size_t differing = 0;
  // Counts mismatches and reports them as one number, since a shift of one tick in a long input
  // would otherwise print thousands of failures.
  for (size_t t = 0; t < ours.keys.size(); ++t) differing += ours.keys[t] != theirs.keys[t];
  EXPECT_EQ(differing, 0u);
  EXPECT_EQ(ours.events, theirs.events);
}

// --- Tables and key lookup ---

TEST(DtmfDetect, filter_tables_follow_their_rule) {
  // The tables hold each frequency's sine and cosine in reversed time, stepped at 8000 Hz, with
  // phase 0 at index 79. The scale 819.2 is 32768 / 40. For 697 Hz, entry 77 lies two steps from
  // the end: the phase is 2 * pi * 697 * 2 / 8000 = 1.095, and the sine entry is about 728.
  for (int k = 0; k < dtmf_frequency_count; ++k) {
    // The table index runs through the four row frequencies first and then the four column
    // frequencies, both rising.
    const double hz = std::array<double, 8>{697, 770, 852, 941, 1209, 1336, 1477, 1633}[k];
    const int16_t* sine = dtmf_filter_table(k, false);
    const int16_t* cosine = dtmf_filter_table(k, true);
    // At phase 0 the sine is exactly 0 and the cosine at its peak, so these two entries are
    // checked without the tolerance of 2 used below.
    EXPECT_EQ(sine[79], 0);
    EXPECT_EQ(cosine[79], as_sine(0x4000) / 40);
    for (int n = 0; n < dtmf_table_entries; ++n) {
      const double phase = 2 * M_PI * hz * (79 - n) / 8000;
      EXPECT_NEAR(sine[n], 819.2 * std::sin(phase), 2.0) << k << " " << n;
      EXPECT_NEAR(cosine[n], 819.2 * std::cos(phase), 2.0) << k << " " << n;
    }
  }
}

TEST(DtmfDetect, key_from_tones_table) {
  struct Case {
    int32_t row;
    int32_t column;
    char key;
  };
  // The zero results cover a missing row, a missing column, both missing, two row tones, and a
  // valid pair given in swapped order: the arguments are not interchangeable.
  const Case cases[] = {{697, 1209, '1'}, {770, 1336, '5'}, {941, 1209, '*'}, {941, 1477, '#'},
                        {941, 1633, 'D'}, {697, 0, 0},      {0, 1336, 0},     {0, 0, 0},
                        {697, 770, 0},    {1209, 697, 0}};
  for (const Case& c : cases) EXPECT_EQ(dtmf_key_from_tones(c.row, c.column), c.key);
  // The reverse direction: looking up a key's two frequencies and mapping them back must return
  // the same key for all sixteen.
  for (char key : std::string(all_keys)) {
    int32_t row = 0;
    int32_t column = 0;
    ASSERT_TRUE(dtmf_key_frequencies(key, &row, &column));
    EXPECT_EQ(dtmf_key_from_tones(row, column), key);
  }
}

TEST(DtmfDetect, no_tick_or_unmapped_tick_gives_0_and_small_scratch_is_fatal) {
  dtmf_detector detector;
  dtmf_detector_init(&detector, nullptr);
  std::vector<uint8_t> scratch(dtmf_detector_scratch_bytes);
  EXPECT_EQ(dtmf_detect(&detector, nullptr, scratch.data(), scratch.size()), 0);
  // A tick that exists but has null sample pointers. It has to be treated like no tick at all,
  // with result 0.
  tick_record unmapped{{nullptr, nullptr}, {nullptr, nullptr}, 1};
  EXPECT_EQ(dtmf_detect(&detector, &unmapped, scratch.data(), scratch.size()), 0);
  // 10 ms is exactly one tick, and one is enough for dtmf_detect() to name the key. The wait for
  // several equal ticks belongs to dtmf_debounce().
  samples_t five = key_tone('5', 8000, 10);
  tick_record record{{nullptr, nullptr}, {five.data(), nullptr}, 1};
  EXPECT_EQ(dtmf_detect(&detector, &record, scratch.data(), scratch.size()), '5');
  // Only the size argument differs from the call above; the buffer behind it is unchanged, so it
  // is the stated size that makes this fatal.
  EXPECT_MEDIA_FATAL(dtmf_detect(&detector, &record, scratch.data(), 2719),
                     "Insufficient scratch mem in DTMF detector");
  dtmf_detector_release();
}

// --- Independent tone sources ---

TEST(DtmfDetectOracles, every_key_from_ffmpeg_starts_on_the_fourth_tick_and_ends_four_later) {
  scratch_directory dir;
  samples_t all;
  for (char key : std::string(all_keys)) {
    SCOPED_TRACE(key);
    int32_t row = 0;
    int32_t column = 0;
    ASSERT_TRUE(dtmf_key_frequencies(key, &row, &column));
    const std::string path = dir.path() + "/k.raw";
    // Each sine has a quarter of full scale. At 16000 Hz for 0.1 s the source yields 1600 samples,
    // which with the 1600 of leading silence makes the 20 ticks asserted below.
    const std::string expression = "aevalsrc=0.25*sin(2*PI*" + std::to_string(row) +
                                   "*t)+0.25*sin(2*PI*" + std::to_string(column) +
                                   "*t):s=16000:d=0.1";
    samples_t input = silence(10 * tick);
    append(&input, pcm16_tool_output({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                      expression, "-f", "s16le", "-ac", "1", path},
                                     path));
    ASSERT_EQ(input.size(), 20u * tick);
    append(&input, silence(10 * tick));
    const scan_result ours = scan(input);
    // The tone fills ticks 10 to 19. Its fourth tick is 13, where the start comes; the fourth
    // silent tick is 23, where the end comes. The duration runs between these two events: 10
    // ticks, 100 ms.
    const std::vector<event_at> expected = {{13, key, dtmf_tone_start, 1, 0},
                                            {23, key, dtmf_tone_end, 1, 100}};
    EXPECT_EQ(ours.events, expected);
    append(&all, input);
  }
  // One model run over all sixteen inputs joined together. The joined input is scanned again
  // because its tick numbers and tone counts run on from key to key, unlike those of the single
  // scans.
  expect_model_agrees(all, scan(all));
}

TEST(DtmfDetectOracles, every_key_from_sox_gives_one_start_and_one_end) {
  scratch_directory dir;
  samples_t all;
  for (char key : std::string(all_keys)) {
    SCOPED_TRACE(key);
    int32_t row = 0;
    int32_t column = 0;
    ASSERT_TRUE(dtmf_key_frequencies(key, &row, &column));
    const std::string path = dir.path() + "/k.raw";
    samples_t input = silence(10 * tick);
    // sox makes the two sines as separate channels, and "remix 1,2" mixes them into the single
    // channel the detector reads.
    append(&input, pcm16_tool_output({"sox",
                                 "-n",
                                 "-r",
                                 "16000",
                                 "-b",
                                 "16",
                                 "-e",
                                 "signed",
                                 "-c",
                                 "1",
                                 "-t",
                                 "raw",
                                 path,
                                 "synth",
                                 "0.1",
                                 "sine",
                                 std::to_string(row),
                                 "sine",
                                 std::to_string(column),
                                 "remix",
                                 "1,2"},
                                path));
    append(&input, silence(10 * tick));
    const scan_result ours = scan(input);
    // Exactly two events, checked before they are indexed. The ticks are not pinned here, only the
    // order, the key and the duration.
    ASSERT_EQ(ours.events.size(), 2u);
    EXPECT_EQ(ours.events[0].key, key);
    EXPECT_EQ(ours.events[0].kind, dtmf_tone_start);
    EXPECT_EQ(ours.events[1].key, key);
    EXPECT_EQ(ours.events[1].kind, dtmf_tone_end);
    EXPECT_EQ(ours.events[1].ms, 100);
    append(&all, input);
  }
  expect_model_agrees(all, scan(all));
}

TEST(DtmfDetectOracles, spandsp_generator_keys_in_order_once_each) {
  dtmf_tx_state_t* sender = dtmf_tx_init(nullptr);
  ASSERT_NE(sender, nullptr);
  const auto not_queued = dtmf_tx_put(sender, all_keys, -1);  // 0 when all were queued
  // The spandsp generator works at 8000 Hz, so these 200 zeros are 25 ms of silence before the
  // first key.
  samples_t eight(200, 0);
  int16_t block[160];
  int produced = 0;
  // dtmf_tx() returns the number of samples it wrote and 0 once the queue is empty, which ends the
  // loop.
  while ((produced = dtmf_tx(sender, block, 160)) > 0)
    eight.insert(eight.end(), block, block + produced);
  // Freed before the assertion on not_queued, so that a failure there does not leak the sender.
  dtmf_tx_free(sender);
  ASSERT_EQ(not_queued, 0);
  // 800 more zeros are 100 ms at 8000 Hz. The last key needs four silent ticks, 40 ms, before its
  // end event can appear.
  eight.resize(eight.size() + 800, 0);
  scratch_directory dir;
  const std::string in = dir.path() + "/s8.raw";
  const std::string out = dir.path() + "/s16.raw";
  pcm16_write_file(in, eight);
  // Resampled from 8000 to 16000 Hz, the rate at which scan() cuts its ticks.
  const samples_t input = pcm16_tool_output(
      {"sox", "-t",  "raw", "-r",    "8000", "-e",     "signed", "-b", "16", "-c", "1", in,
       "-t",  "raw", "-r",  "16000", "-e",   "signed", "-b",     "16", "-c", "1",  out},
      out);
  const scan_result ours = scan(input);
  EXPECT_EQ(starts(ours), all_keys);
  size_t ends = 0;
  for (const event_at& e : ours.events) ends += e.kind == dtmf_tone_end;
  EXPECT_EQ(ends, 16u);
  expect_model_agrees(input, ours);
}

// The in-band generator (100 ms tones, 50 ms gaps) through the dtmf_scan tool.
TEST(DtmfDetectOracles, generator_keys_through_dtmf_scan_each_once_for_100_ms) {
  scratch_directory dir;
  const std::string raw = dir.path() + "/g.raw";
  ASSERT_EQ(oracle_tool_run({TB_BIN_DIR "/audio_tx_demo", "--dtmf", all_keys, "--tone", "100",
                             "--gap", "50", "--raw", raw},
                            nullptr),
            0);
  std::string printed;
  ASSERT_EQ(oracle_tool_run({TB_BIN_DIR "/dtmf_scan", raw}, &printed), 0);
  const auto lines = oracle_output_lines(printed);
  ASSERT_EQ(lines.size(), 32u) << printed;
  for (int k = 0; k < 16; ++k) {
    // Key k's tone covers ticks 15k .. 15k + 9.
    char start[100];
    char end[100];
    std::snprintf(start, sizeof start, R"({"tick":%d,"key":"%c","kind":256,"count":%d,"ms":0})",
                  15 * k + 3, all_keys[k], k + 1);
    // One key takes 15 ticks, 10 of tone and 5 of gap. Key "5" has k = 5, so it starts at tick 78
    // and ends at tick 88, on the fourth of its five gap ticks.
    std::snprintf(end, sizeof end, R"({"tick":%d,"key":"%c","kind":512,"count":%d,"ms":100})",
                  15 * k + 13, all_keys[k], k + 1);
    EXPECT_EQ(lines[2 * k], start);
    EXPECT_EQ(lines[2 * k + 1], end);
  }
  // The exit codes are part of the check: 2 when no file is named, 1 when the named file does not
  // exist.
  EXPECT_EQ(oracle_tool_run({TB_BIN_DIR "/dtmf_scan"}, nullptr), 2);
  EXPECT_EQ(oracle_tool_run({TB_BIN_DIR "/dtmf_scan", dir.path() + "/missing.raw"}, nullptr), 1);
}

// --- Timing, level, twist and frequency limits ---

// Key tones placed `offset` samples after a tick boundary, between silences; the start count.
// With `all` the input is also appended there (for one model run over every case).
size_t keys_heard(const samples_t& burst, int offset, samples_t* all = nullptr) {
  // The silence on both sides exceeds the four ticks that the debounce needs, so the burst starts
  // from an idle state and its end falls inside the input. In `all`, 13 or more ticks of silence
  // separate neighbouring bursts.
  samples_t input = silence(static_cast<size_t>(5 * tick + offset));
  append(&input, burst);
  append(&input, silence(8 * tick));
  // These inputs are often not a whole number of ticks long, so in `all` later cases land on other
  // alignments than in their own scan. The joined input is therefore only compared with the model,
  // not with the counts expected here.
  if (all != nullptr) append(all, input);
  return starts(scan(input)).size();
}

TEST(DtmfDetectLimits, duration_and_gap_at_every_alignment) {
  samples_t all;
  for (double amp : {1300.0, 16000.0}) {
    // Steps of 20 samples, 1.25 ms, give eight positions of the tone against the tick grid.
    for (int offset = 0; offset < tick; offset += 20) {
      SCOPED_TRACE(testing::Message() << "amplitude " << amp << " offset " << offset);
      // At 35 ms the tone can touch four ticks, for example 140 + 160 + 160 + 100 samples at
      // offset 20, and must still give no start.
      for (double ms : {10.0, 20.0, 30.0, 35.0})
        EXPECT_EQ(keys_heard(key_tone('5', amp, ms), offset, &all), 0u) << ms;
      // 50 ms is 800 samples, which covers at least four whole ticks at any offset: the shortest
      // length in this test that has to be heard whatever the alignment.
      for (double ms : {50.0, 60.0, 100.0, 500.0})
        EXPECT_EQ(keys_heard(key_tone('5', amp, ms), offset, &all), 1u) << ms;
      // A gap of 40 ms is four silent ticks only when aligned. At other offsets it is three whole
      // ones between two partly filled ones, so at least one of those has to read as no key for
      // the second press to count.
      for (double gap : {40.0, 50.0, 100.0}) {
        samples_t two = key_tone('5', amp, 100);
        append(&two, silence(static_cast<size_t>(gap * 16)));
        append(&two, key_tone('5', amp, 100));
        EXPECT_EQ(keys_heard(two, offset, &all), 2u) << gap;
      }
    }
  }
  expect_model_agrees(all, scan(all));
}

TEST(DtmfDetectLimits, level_twist_and_frequency_at_every_alignment) {
  // Decibels as amplitude ratios: 4 dB is a factor of about 1.585 and 8 dB about 2.512.
  const double db4 = std::pow(10.0, 4.0 / 20);
  const double db8 = std::pow(10.0, 8.0 / 20);
  samples_t all;
  for (char key : std::string(all_keys)) {
    for (int offset = 0; offset < tick; offset += 20) {
      SCOPED_TRACE(testing::Message() << "key " << key << " offset " << offset);
      // Amplitudes are per tone. 780 must stay silent and 1300 must be heard; nothing between them
      // is pinned down.
      for (double amp : {500.0, 780.0})
        EXPECT_EQ(keys_heard(key_tone(key, amp, 100), offset, &all), 0u) << amp;
      EXPECT_EQ(keys_heard(key_tone(key, 1300, 100), offset, &all), 1u);
      // The column is 4 dB stronger than the row: 1300 with about 2060, and 8000 with about 12680.
      for (double row : {1300.0, 8000.0})
        EXPECT_EQ(keys_heard(key_tone(key, row, 100, 1, 1, row * db4), offset, &all), 1u) << row;
      // The row is 8 dB stronger than the column. It starts at 5200 so that the weaker column,
      // about 2070, stays above the 1300 known to be heard.
      for (double row : {5200.0, 16000.0})
        EXPECT_EQ(keys_heard(key_tone(key, row, 100, 1, 1, row / db8), offset, &all), 1u) << row;
      // Row and column shift together by half a percent either way.
      for (double scale : {0.995, 1.0, 1.005})
        EXPECT_EQ(keys_heard(key_tone(key, 8000, 100, scale, scale), offset, &all), 1u) << scale;
    }
  }
  expect_model_agrees(all, scan(all));
}

// Q.24's operate (+-1.5%) and reject (+-3.5%) limits are not met by this design; the table is
// printed for reference only.
TEST(DtmfDetectLimits, frequency_deviation_table_printed) {
  const double deviations[] = {-3.5, -1.5, -1.0, 1.0, 1.5, 3.5};
  std::string table = "key";
  // Four characters keep the sign and one decimal of a negative value, as in "-3.5"; positive ones
  // show two decimals, as in "1.00".
  for (double d : deviations) table += "  " + std::to_string(d).substr(0, 4) + "%";
  table += "\n";
  int heard_total = 0;
  for (char key : std::string(all_keys)) {
    table += std::string("  ") + key;
    for (double d : deviations) {
      const double scale = 1 + d / 100;
      const size_t heard = keys_heard(key_tone(key, 8000, 100, scale, scale), 0);
      heard_total += static_cast<int>(heard);
      // "yes" means exactly one start; a tone split into two starts would print "no".
      table += heard == 1 ? "     yes" : "      no";
    }
    table += "\n";
  }
  std::printf("Detection at shifted frequencies (8000 per tone, 100 ms):\n%s", table.c_str());
  // Fails only when no tone in the whole table was heard, so a change in the printed limits does
  // not break the test.
  EXPECT_GT(heard_total, 0);
}

// --- Debounce ---

int events_from(dtmf_detector* detector, const std::string& results, std::vector<dtmf_event>* out) {
  // Feeds the debounce directly, one character per tick, without any audio. State stays in the
  // detector, so a second call would continue where the first stopped.
  int filled = 0;
  for (char c : results) {
    dtmf_event event{};
    if (dtmf_debounce(detector, c == '.' ? 0 : c, &event) != 0) {
      out->push_back(event);
      ++filled;
    }
  }
  return filled;
}

TEST(DtmfDebounce, table_of_result_sequences) {
  struct Case {
    const char* name;
    const char* results;  // per tick; "." is no key
    const char* events;   // "+k" start, "-k" end
  };
  // A start takes four equal ticks in a row, and an end four silent ones. A switch to another key
  // without silence between blocks all keys until four silent ticks have passed: in the conflict
  // case the three dots are too few, so the second run of 5 is ignored as well. The table fixes
  // which events come out and their order, not their ticks.
  const Case cases[] = {
      {"clean key", "....5555555555....", "+5-5"},
      {"three ticks are not enough", "....555....", ""},
      {"alternating keys", "....15151515151515....", ""},
      {"a hole delays the start", "...55.5555....", "+5-5"},
      {"conflict waits for four silent ticks", "....11225555555...5555....", ""},
      {"after the conflict's silence a key starts", "....1122555555555....5555....", "+5-5"},
      {"a dropout shorter than four ticks keeps the key", "5555..5555....", "+5-5"},
      {"second key after four silent ticks", "5555....6666....", "+5-5+6-6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new detector for each row, since a blocked or held key would otherwise leak into the next
    // sequence.
    dtmf_detector detector;
    dtmf_detector_init(&detector, nullptr);
    std::vector<dtmf_event> events;
    events_from(&detector, c.results, &events);
    std::string got;
    for (const dtmf_event& e : events) {
      got += e.kind == dtmf_tone_start ? '+' : '-';
      got += e.key;
    }
    EXPECT_EQ(got, c.events);
  }
}

TEST(DtmfDebounce, counts_and_durations) {
  dtmf_detector detector;
  dtmf_detector_init(&detector, nullptr);
  std::vector<dtmf_event> events;
  // 10 ticks of key: start on the 4th (blocks 0), the end on the 4th silent tick counts the
  // ticks from the start to it.
  events_from(&detector, "5555555555....7777....", &events);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, dtmf_tone_start);
  EXPECT_EQ(events[0].tone_count, 1);
  EXPECT_EQ(events[0].duration_ms, 0);
  EXPECT_EQ(events[1].kind, dtmf_tone_end);
  EXPECT_EQ(events[1].tone_count, 1);
  EXPECT_EQ(events[1].duration_ms, 100);
  EXPECT_EQ(events[2].tone_count, 2);
  // The key "7" fills ticks 14 to 17, so it starts at 17 and ends at 21: four ticks, 40 ms.
  EXPECT_EQ(events[3].duration_ms, 40);
  // Pins the memory layout: the key must be the first byte of dtmf_event, so moving the field
  // fails here even if all the values stay right.
  EXPECT_EQ(reinterpret_cast<const char*>(&events[3])[0], '7');
}

TEST(DtmfDetect, second_row_above_a_quarter_gives_no_key) {
  // Key "2" (697 + 1336 Hz) with a second row tone at 941 Hz, 244 Hz away so that little of
  // one leaks into the other's filter. Energies go with the amplitude squared: a second row
  // at 0.6 of the first has 0.36 of its energy, at 0.35 about 0.12.
  struct Case {
    double second;
    size_t keys;
  };
  // A quarter of the energy is half the amplitude, so the limit lies between 0.35, still a key,
  // and 0.6, no key. The row with 0 shows that the plain tone is heard.
  const Case cases[] = {{0, 1}, {0.35, 1}, {0.6, 0}, {0.8, 0}, {1.0, 0}};
  for (const Case& c : cases) {
    samples_t input = tones(697, 8000, 1336, 8000, 100);
    // The column amplitude of 0 leaves a single sine at 941 Hz.
    const samples_t second = tones(941, 8000 * c.second, 0, 0, 100);
    // Three sines of at most 8000 each peak at 24000, so the sum fits 16 bits.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int16_t>(input[i] + second[i]);
    EXPECT_EQ(keys_heard(input, 0), c.keys) << c.second;
  }
}

// --- Exactness on speech ---

TEST(DtmfDetectOracles, three_minutes_of_speech_agree_with_the_model) {
  scratch_directory dir;
  const std::string wav = dir.path() + "/speech.wav";
  const std::string raw = dir.path() + "/speech.raw";
  std::string text;
  for (int i = 0; i < 14; ++i)
    text +=
        "The quick brown fox jumps over the lazy dog while twelve people count to twenty "
        "two, then forty five, and call the number again. Please dial zero for the "
        "operator or hold the line. ";
  ASSERT_EQ(oracle_tool_run({"espeak-ng", "-w", wav, text}, nullptr), 0);
  // "gain -n -0.1" normalises the speech to a peak of -0.1 dB, so its loud parts lie far above the
  // level at which tones are detected.
  samples_t speech = pcm16_tool_output({"sox", wav, "-t", "raw", "-r", "16000", "-e", "signed",
                                        "-b", "16", "-c", "1", raw, "gain", "-n", "-0.1"},
                                       raw);
  // Also guards the loop below: with an empty recording, input would never grow and the loop would
  // not end.
  ASSERT_GT(speech.size(), 16000u * 60);
  // Three minutes: the speech repeated as needed.
  samples_t input;
  while (input.size() < 16000u * 180) append(&input, speech);
  // Cuts the last repeat to exactly 2,880,000 samples, 18000 whole ticks.
  input.resize(16000u * 180);
  const scan_result ours = scan(input);
  expect_model_agrees(input, ours);
  // The number of keys found in speech is printed and not checked; the test only demands that the
  // detector and the model find the same ones.
  std::printf("Keys found in 3 minutes of speech peaking near full scale: %zu (\"%s\")\n",
              starts(ours).size(), starts(ours).c_str());
}

}  // namespace
