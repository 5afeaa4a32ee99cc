// tests/audio/as_playout_buf_test.cpp: the playout buffer through the algorithm host: the clean
// path's 60-sample delay, concealment and comfort noise, the delay-control table, the merge,
// the ring bound, the channel set-up; its arithmetic against python3 models.
#include "audio/as_playout_buf.h"

#include <gtest/gtest.h>
// spandsp's own saturate16 would clash with the fixed-point operators of basic_ops.h.
#define saturate16 spandsp_saturate16
#include <spandsp.h>
#undef saturate16

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "audio/basic_ops.h"
#include "media/base/alg.h"
#include "media/base/as_playout_commands.h"
#include "media/base/tick_buffer.h"
#include "tests/support/astream_fixture.h"
#include "tests/support/media_fatal.h"
#include "tests/support/oracle_tool.h"

// spandsp's plc_fillin copies between overlapping areas; AddressSanitizer is told to pass over
// what that library's calls do (a test harness only).
extern "C" const char* __asan_default_options() {
  // AddressSanitizer's runtime looks this function up by its C name and calls it at start-up,
  // before main. The macro and the literal join into one string constant, so the returned pointer
  // stays valid.
  return "suppressions=" TB_SOURCE_DIR "/tests/audio/spandsp_asan.supp";
}

namespace {

// Repeatable noise from -level to level. A linear congruential generator has weak low bits, so the
// sample comes from bits 16 and up: a remainder of 0 to 2 x level, shifted down by level.
std::vector<int16_t> noise_signal(int n, int level, unsigned seed) {
  std::vector<int16_t> out(n);
  for (int i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<int16_t>(static_cast<int>((seed >> 16) % (2 * level + 1)) - level);
  }
  return out;
}

// Noise through a one-pole low-pass: correlated over a few samples, as speech is.
std::vector<int16_t> smooth_noise(int n, unsigned seed) {
  const std::vector<int16_t> white = noise_signal(n, 12000, seed);
  std::vector<int16_t> out(n);
  double y = 0;
  for (int i = 0; i < n; ++i)
    out[i] = static_cast<int16_t>(std::lround(y = 0.9 * y + 0.3 * white[i]));
  return out;
}

// A sine at 16000 samples a second, so one frame of 160 samples is 10 ms. The start argument moves
// the phase without changing the pitch.
std::vector<int16_t> tone(int n, double hz, double amplitude, int start = 0) {
  std::vector<int16_t> out(n);
  for (int i = 0; i < n; ++i)
    out[i] = static_cast<int16_t>(
        std::lround(amplitude * std::sin(2 * M_PI * hz * (start + i) / 16000)));
  return out;
}

// Fixture that drives the buffer through the algorithm host, as a caller would, and also keeps a
// pointer to the instance so that tests can read and set its state. AstreamCounting supplies the
// log lines and the allocation records.
class PlayoutBuf : public AstreamCounting {
 protected:
  void SetUp() override {
    AstreamCounting::SetUp();
    handle_ = ALG_create(&as_playout_buf_alg, 0, &params_);
    ASSERT_NE(handle_, 0u);
    ALG_activate(handle_);
    // The handle is not itself an address; this call turns it into the instance's memory, which
    // stays valid until ALG_delete.
    inst_ = reinterpret_cast<as_playout_buf_inst*>(ALG_get_real_handle(handle_));
  }
  void TearDown() override {
    if (handle_) {
      // The reset comes first because it gives back the channel 1 block, which was taken from the
      // engine's allocator and is not one of the instance's own memory records.
      ALG_control(handle_, as_playout_cmd_reset, nullptr);
      ALG_deactivate(handle_);
      ALG_delete(handle_);
    }
    AstreamCounting::TearDown();
  }

  // Sends one block and returns the change of delay the buffer reports: negative when samples were
  // dropped, positive when synthesised ones were kept. The vectors are taken by value because the
  // record needs writable pointers.
  int32_t put(std::vector<int16_t> samples, uint32_t mask = 1, std::vector<int16_t> second = {}) {
    // Without a second signal both channels get the same samples, so the second pointer is valid
    // whatever the mask.
    if (second.empty()) second = samples;
    as_subbands bands{{samples.data(), second.data()}};
    as_playout_put record{static_cast<int32_t>(samples.size()), &bands, mask, 12345};
    EXPECT_EQ(ALG_control(handle_, as_playout_cmd_put, &record), 0);
    return record.offset_change;
  }

  struct Frame {
    std::vector<int16_t> ch0, ch1;
    int32_t offset;
    int synthesised;
  };
  Frame get(int32_t offset = 0, uint8_t noise_level = 0) {
    // Both outputs start as 0x7777, so a channel the buffer leaves alone can be told from one
    // filled with silence.
    Frame frame{std::vector<int16_t>(160, 0x7777), std::vector<int16_t>(160, 0x7777), 0, 0};
    tick_record tick{{nullptr, nullptr}, {frame.ch0.data(), frame.ch1.data()}, 1};
    as_playout_get record{&tick, offset, 0, -1, noise_level};
    const int32_t result = ALG_control(handle_, as_playout_cmd_get, &record);
    // The number of synthesised samples comes back twice, as the result and in the record, and the
    // two must agree.
    EXPECT_EQ(result, record.synthesised);
    frame.offset = record.offset_adjustment;
    frame.synthesised = record.synthesised;
    return frame;
  }
  int32_t buffered() {
    // Starts at -1, which is no possible count, so a command that fails to fill the record shows
    // up in the comparison.
    as_playout_buffered record{-1};
    ALG_control(handle_, as_playout_cmd_buffered, &record);
    return record.samples;
  }

  // The 7 is the decoder object id that the instantiation line in the log must show.
  as_playout_params params_{nullptr, 7};
  alg_handle handle_ = 0;
  as_playout_buf_inst* inst_ = nullptr;
};

TEST_F(PlayoutBuf, InstanceRecordsAndLogLine) {
  alg_mem_rec records[4]{};
  ASSERT_EQ(as_playout_buf_alg.algNumAlloc(), 3);
  ASSERT_EQ(as_playout_buf_alg.algAlloc(&params_, nullptr, records), 3);
  EXPECT_EQ(records[0].size, sizeof(as_playout_buf_inst));
  // 8080 bytes is also the size the two-channel test expects from the engine's allocator: the
  // first channel's storage comes with the instance, the second is added when needed.
  EXPECT_EQ(records[1].size, 8080u);
  EXPECT_EQ(records[1].space, alg_space_internal);
  EXPECT_EQ(records[2].size, 8320u);
  EXPECT_EQ(records[2].attributes, alg_attr_scratch);
  EXPECT_EQ(line_count("Instantiate Playout buffer for decoder object id = 7\n"), 1u);
  EXPECT_EQ(buffered(), 0);
}

// 320 samples every other tick with d = 0: the input delayed by exactly 60 samples.
TEST_F(PlayoutBuf, CleanPathDelaysBySixtySamples) {
  as_set_trace_level(0);  // the frame's lines are traces
  const std::vector<int16_t> input = noise_signal(320 * 30, 12000, 5);
  std::vector<int16_t> output;
  // Each put brings 320 samples and each tick takes 160, so a put every other tick keeps the
  // buffer level: 30 puts and 60 ticks are 9600 samples each way.
  for (int tick = 0; tick < 60; ++tick) {
    if (tick % 2 == 0)
      EXPECT_EQ(put({input.begin() + tick / 2 * 320, input.begin() + tick / 2 * 320 + 320}), 0);
    Frame frame = get();
    EXPECT_EQ(frame.synthesised, 0) << tick;
    EXPECT_EQ(frame.offset, 0);
    output.insert(output.end(), frame.ch0.begin(), frame.ch0.end());
  }
  for (int i = 0; i < 60; ++i) ASSERT_EQ(output[i], 0) << i;
  for (size_t i = 60; i < output.size(); ++i) ASSERT_EQ(output[i], input[i - 60]) << i;
  // A clean stream must not touch the gain; 32767 is full scale.
  EXPECT_EQ(inst_->fade_gain, 32767);
  EXPECT_EQ(line_count("synthesized_speech"), 0u);
  EXPECT_EQ(line_count("Playout buff advance_in_buffer"), 60u);
}

// Two channels play side by side from the channel-1 block of the engine's allocator.
TEST_F(PlayoutBuf, TwoChannelsFromTheEngineAllocator) {
  const std::vector<int16_t> low = noise_signal(320, 9000, 1), high = noise_signal(320, 9000, 2);
  // Cleared after SetUp so that the count below covers just what this put allocates.
  Counting::alloc_sizes.clear();
  EXPECT_EQ(put(low, 3, high), 0);
  EXPECT_EQ(inst_->mask, 3u);
  EXPECT_EQ(std::count(Counting::alloc_sizes.begin(), Counting::alloc_sizes.end(), 8080u), 1);
  // The first frame opens with the 60 samples of delay and then plays inputs 0 to 99, so the
  // second frame starts at input 100.
  Frame first = get(), second = get();
  for (int i = 60; i < 160; ++i) EXPECT_EQ(first.ch1[i], high[i - 60]);
  for (int i = 0; i < 160; ++i) EXPECT_EQ(second.ch1[i], high[i + 100]);
  for (int i = 0; i < 160; ++i) EXPECT_EQ(second.ch0[i], low[i + 100]);
  // Noted before the reset, so that the address can then be looked up among the freed blocks.
  void* block = inst_->ch1_block;
  ALG_control(handle_, as_playout_cmd_reset, nullptr);
  EXPECT_EQ(std::count(Counting::frees.begin(), Counting::frees.end(), block), 1);
  EXPECT_EQ(inst_->mask, 1u);
}

TEST_F(PlayoutBuf, RefusedChannelOneFallsBackToOneChannel) {
  // Refusal covers just the put that asks for a second channel. The put must still succeed and
  // keep the 320 samples of channel 0.
  Counting::refuse = true;
  EXPECT_EQ(put(noise_signal(320, 9000, 1), 3), 0);
  Counting::refuse = false;
  EXPECT_EQ(inst_->mask, 1u);
  EXPECT_EQ(inst_->ch1_block, nullptr);
  EXPECT_EQ(buffered(), 320);
  Frame frame = get();
  EXPECT_EQ(frame.ch1[0], 0x7777);  // channel 1 is not written
}

// A channel-1-only mask plays through one channel's storage, but its samples come from and go
// to channel 1 (the high band); channel 0 is neither read nor written.
TEST_F(PlayoutBuf, ChannelOneOnlyMaskUsesChannelOne) {
  const std::vector<int16_t> low = noise_signal(640, 9000, 3), high = noise_signal(640, 9000, 4);
  Counting::alloc_sizes.clear();
  EXPECT_EQ(put({low.begin(), low.begin() + 320}, 2, {high.begin(), high.begin() + 320}), 0);
  // The mask of 2 is stored as 1, since one channel's storage is enough; that is also why no block
  // is allocated.
  EXPECT_EQ(inst_->mask, 1u);
  EXPECT_EQ(inst_->ch1_block, nullptr);
  EXPECT_TRUE(Counting::alloc_sizes.empty());
  Frame first = get();
  // A second put with the same mask checks that the mapping holds from block to block, with the
  // samples joining up across the two frames.
  EXPECT_EQ(put({low.begin() + 320, low.end()}, 2, {high.begin() + 320, high.end()}), 0);
  Frame second = get();
  for (int i = 60; i < 160; ++i) ASSERT_EQ(first.ch1[i], high[i - 60]) << i;
  for (int i = 0; i < 160; ++i) ASSERT_EQ(second.ch1[i], high[i + 100]) << i;
  for (int i = 0; i < 160; ++i) ASSERT_EQ(first.ch0[i], 0x7777) << i;
  for (int i = 0; i < 160; ++i) ASSERT_EQ(second.ch0[i], 0x7777) << i;
}

TEST_F(PlayoutBuf, MaskZeroIsFatal) {
  EXPECT_MEDIA_FATAL(put(noise_signal(320, 9000, 1), 0),
                     "!!error!! please send an audio PCM stream with a non 0 nr of channels");
}

// An empty buffer: 160 synthesised samples, not faded; faded from the second tick; comfort
// noise at min(127, level) / 8 after the fade; the next put is appended and faded in.
TEST_F(PlayoutBuf, GapFadesIntoComfortNoiseAndSpeechFadesBackIn) {
  // Six blocks of tone give the concealment some history to work from. Two gets after each put
  // take all of its 320 samples, so the next get finds the buffer empty.
  const std::vector<int16_t> speech = tone(320 * 6, 150, 8000);
  for (int k = 0; k < 6; ++k) {
    put({speech.begin() + k * 320, speech.begin() + k * 320 + 320});
    get();
    get();
  }
  Frame first = get(0, 200);
  EXPECT_EQ(first.synthesised, 160);
  EXPECT_EQ(inst_->fade_gain, 32767);
  Frame second = get(0, 200);
  EXPECT_EQ(second.synthesised, 160);
  // The gain falls by 40 a sample: 32767 - 6400 = 26367 after one faded tick.
  EXPECT_EQ(inst_->fade_gain, 32767 - 160 * 40);
  // From full scale the fade takes 820 samples, a little over five ticks. These seven ticks, after
  // the one above, are enough to reach 0 and stay there.
  for (int k = 2; k < 9; ++k) EXPECT_EQ(get(0, 200).synthesised, 160);
  EXPECT_EQ(inst_->fade_gain, 0);
  Frame noise = get(0, 200);  // gain 127 / 8 = 15
  int non_zero = 0;
  for (int16_t s : noise.ch0) {
    EXPECT_LE(std::abs(s), 15);
    non_zero += s != 0;
  }
  // The limit of 15 alone would also pass for silence, so more than half of the samples must
  // differ from 0.
  EXPECT_GT(non_zero, 80);
  // Not merged: appended with fade-in pending.
  const std::vector<int16_t> back(320, 10000);
  EXPECT_EQ(put(back), 0);
  EXPECT_EQ(inst_->fade_in_pending, 1);
  Frame resumed = get(0, 200);
  // The first 60 samples were already in the delay line before the put, so they are still at noise
  // level.
  for (int i = 0; i < 60; ++i) EXPECT_LE(std::abs(resumed.ch0[i]), 15) << i;
  // The gain climbs by 40 a sample from 0. At i = 159 it is 3960, and 10000 x 3960 >> 15 = 1208;
  // after 100 samples it stands at 4000.
  for (int i = 60; i < 160; ++i) EXPECT_EQ(resumed.ch0[i], (10000 * (40 * (i - 60))) >> 15) << i;
  EXPECT_EQ(inst_->fade_gain, 4000);
}

// Growing the delay in silence: d = +100 gives 100 noise samples, then 60 from the ring.
TEST_F(PlayoutBuf, InsertsComfortNoiseToGrowTheDelay) {
  as_set_trace_level(0);  // the frame's lines are traces
  put(std::vector<int16_t>(320, 0));
  get();
  const int32_t before = buffered();
  Frame frame = get(100, 80);
  // All of the 100 samples asked for were inserted in this one frame, so nothing of the request
  // remains.
  EXPECT_EQ(frame.offset, 0);
  // Just the 60 samples that were not noise came out of the ring.
  EXPECT_EQ(buffered(), before - 60);
  // A level of 80 gives an amplitude of 80 / 8 = 10.
  for (int i = 0; i < 100; ++i) EXPECT_LE(std::abs(frame.ch0[i]), 10);
  EXPECT_EQ(std::count(frame.ch0.begin(), frame.ch0.begin() + 100, 0) < 100, true);
  for (int i = 100; i < 160; ++i) EXPECT_EQ(frame.ch0[i], 0);
  EXPECT_EQ(line_count("Playout buffer inject silence 100 samples, current offset = 0\n"), 1u);
}

// The lines of each frame are traces: the default threshold (1) leaves them out, so that a
// call's log is not a line every 10 ms; AUDIO tracing (threshold 0) brings them back.
TEST_F(PlayoutBuf, FrameLinesAreTracesTheDefaultThresholdLeavesOut) {
  const char* const frame_lines[] = {"Playout buffer inject silence",
                                     "Playout buffer synthesized_speech req",
                                     "Playout buff advance_in_buffer"};
  for (const int32_t threshold : {as_trace_level_initial, 0}) {
    SCOPED_TRACE(threshold);
    as_set_trace_level(threshold);
    lines.clear();
    // The reset brings both passes to the same starting state, so the threshold is the one thing
    // that differs.
    ALG_control(handle_, as_playout_cmd_reset, nullptr);
    put(std::vector<int16_t>(320, 0));
    get(100, 80);                          // 100 samples of noise inserted
    for (int tick = 0; tick < 3; ++tick) get();  // the ring runs dry: synthesis
    for (const char* line : frame_lines)
      EXPECT_EQ(line_count(line) > 0, threshold == 0) << line;
    // The level itself is checked as well, because a frame line logged above 0 would get past the
    // default threshold.
    for (const AsLine& line : lines) EXPECT_EQ(line.level, 0) << line.text;
  }
}

struct RemovalCase {
  // Requested change of delay in samples; negative asks for a shorter delay.
  int32_t d;
  int16_t output_level;
  int16_t noise_level;
  int puts;
  int32_t buffered;
  // Samples the buffer is expected to drop in one frame, beyond the 160 it plays.
  int32_t removed;
};

// Runs the same removal check for each row of the table, with a fresh instance for each.
class PlayoutRemoval : public PlayoutBuf, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(PlayoutRemoval, RemovesWithinTheTable) {
  const RemovalCase& c = GetParam();
  put(std::vector<int16_t>(c.buffered, 0));
  // The number of puts is set by hand. The table shows why it matters: with 3 nothing is removed,
  // while rows with 4 do remove samples.
  inst_->put_count = c.puts;
  inst_->output_level = c.output_level;
  // The accumulator holds the level in its upper 16 bits. Both are set together so that the two
  // agree when the frame updates them.
  inst_->output_acc = c.output_level << 16;
  inst_->noise_level = c.noise_level;
  inst_->noise_acc = c.noise_level << 16;
  ASSERT_EQ(buffered(), c.buffered);
  Frame frame = get(c.d);
  // The part of the request not yet met is handed back: -20000 with 40 removed returns -19960, for
  // the caller to ask for again.
  EXPECT_EQ(frame.offset, c.d + c.removed);
  EXPECT_EQ(buffered(), c.buffered - c.removed - 160);
}

// The larger the excess delay, the louder the output may be and the more is removed: 40 samples up
// to level 326 at -20000, but 10 up to level 54 at -10000. At -7000 the scaled level decides: 18 x
// 0.707 is 12.7, below the noise level of 18, while 30 x 0.707 is 21.2, above it.
INSTANTIATE_TEST_SUITE_P(
    Table, PlayoutRemoval,
    ::testing::Values(
        RemovalCase{-20000, 326, 18, 4, 1000, 40}, RemovalCase{-20000, 327, 18, 4, 1000, 0},
        RemovalCase{-17000, 182, 18, 4, 1000, 20}, RemovalCase{-17000, 183, 18, 4, 1000, 0},
        RemovalCase{-13000, 100, 18, 4, 1000, 10}, RemovalCase{-13000, 101, 18, 4, 1000, 0},
        RemovalCase{-10000, 54, 18, 4, 1000, 10}, RemovalCase{-10000, 55, 18, 4, 1000, 0},
        // a = level x 0.707 against the noise level
        RemovalCase{-7000, 18, 18, 4, 1000, 10}, RemovalCase{-7000, 30, 18, 4, 1000, 0},
        RemovalCase{-100, 18, 18, 4, 1000, 5}, RemovalCase{-3, 18, 18, 4, 1000, 3},
        RemovalCase{-20000, 0, 18, 3, 1000, 0},
        // never below 160 buffered
        RemovalCase{-20000, 0, 18, 4, 180, 20}, RemovalCase{-20000, 0, 18, 4, 160, 0}));

// The bound: a 4000-sample put keeps the newest 3140 and reports the rest as dropped.
TEST_F(PlayoutBuf, OversizedPutKeepsTheNewestSamples) {
  const std::vector<int16_t> input = noise_signal(4000, 9000, 3);
  // 4000 - 3140 = 860 samples are dropped from the front, so the first sample played after the
  // delay is input[860].
  EXPECT_EQ(put(input), -860);
  EXPECT_EQ(buffered(), 3140);
  Frame frame = get();
  EXPECT_EQ(frame.synthesised, 0);
  for (int i = 60; i < 160; ++i) EXPECT_EQ(frame.ch0[i], input[860 + i - 60]);
  // The get left 2980 samples. Another 200 would make 3180, which is 40 over the bound, and the
  // running total of dropped samples becomes 860 + 40 = 900.
  EXPECT_EQ(put(std::vector<int16_t>(200, 1)), -40);
  EXPECT_EQ(buffered(), 3140);
  EXPECT_EQ(inst_->overflow_dropped, 900);
}

// The merge, from a state set by hand: random ring and continuation, new samples cut from the
// candidates at A.
class PlayoutMerge : public PlayoutBuf {
 protected:
  // The 480 samples among which the merge looks for the best match: the last 160 of the ring, then
  // 320 of the synthesis to come. Index 160 is therefore the write position.
  std::vector<int16_t> candidates;
  // Candidates silent but for one burst of low-passed noise where the new samples are cut:
  // the plain correlation peaks there alone (at a level where the 32-bit sums do not saturate).
  void prepare(int burst_start, int burst_length) {
    std::vector<int16_t> sweep(480, 0);
    const std::vector<int16_t> burst = smooth_noise(burst_length, 21);
    for (int i = 0; i < burst_length; ++i)
      sweep[burst_start + i] = static_cast<int16_t>(burst[i] / 4);
    std::vector<int16_t> ring = smooth_noise(3200, 11);
    // 840 is the write position set below, 1000, less 160, so the first third of the candidates is
    // the end of what is already queued.
    std::copy(sweep.begin(), sweep.begin() + 160, ring.begin() + 840);
    std::copy(ring.begin(), ring.end(), inst_->channel[0].ring);
    inst_->write_pos = 1000;
    inst_->read_pos = 700;
    std::vector<int16_t> work = smooth_noise(780, 12);
    // The synthesis resumes at 65: the history ends at 780, the period starts 720 before that, and
    // 5 samples of it have been read. These numbers must change together with the state set below.
    std::copy(sweep.begin() + 160, sweep.end(), work.begin() + 65);
    std::copy(work.begin(), work.end(), inst_->channel[0].work);
    inst_->pitch = 240;
    inst_->period_len = 720;
    inst_->period_read = 5;
    inst_->channel[0].period = inst_->history_end[0] - 720;
    // Puts the buffer in the middle of a concealment with some gain left, the state in which a put
    // is merged and not just appended.
    inst_->erasures = 2;
    inst_->fade_gain = 20000;
    candidates = sweep;
  }
};

TEST_F(PlayoutMerge, EarlyAlignmentDropsSamples) {
  prepare(100, 80);
  // The new samples match at index 100, which is 60 before the write position. Those 60 overlap
  // the queue, so the delay shrinks by 60 and 300 - 60 + 80 = 320 remain.
  const std::vector<int16_t> fresh(candidates.begin() + 100, candidates.begin() + 180);
  EXPECT_EQ(put(fresh), -60);
  EXPECT_EQ(buffered(), 320);
  // fresh[0] lands at 940, so fresh[60] is the first sample at the old write position. The
  // tolerance of 1 allows for rounding in the cross-fade.
  for (int i = 0; i < 20; ++i) EXPECT_NEAR(inst_->channel[0].ring[1000 + i], fresh[60 + i], 1);
  EXPECT_EQ(inst_->erasures, 0);
  EXPECT_EQ(inst_->fade_in_pending, 1);
}

TEST_F(PlayoutMerge, LateAlignmentKeepsTheSynthesis) {
  prepare(200, 160);
  // The match is at index 200, which is 40 past the write position. Those 40 synthesised samples
  // are written out first, and the new block follows at 1040.
  const std::vector<int16_t> fresh(candidates.begin() + 200, candidates.begin() + 400);
  EXPECT_EQ(put(fresh), 40);
  EXPECT_EQ(buffered(), 300 + 40 + 200);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(inst_->channel[0].ring[1000 + i], candidates[160 + i]);
  // Compared from 160 on, past the stretch where the new samples are still blended with the
  // synthesis.
  for (int i = 160; i < 200; ++i) EXPECT_EQ(inst_->channel[0].ring[1040 + i], fresh[i]);
}

TEST_F(PlayoutMerge, NoMergeAtGainZero) {
  prepare(100, 80);
  // With the gain at 0 just noise is playing and there is nothing to align with, so the 80 samples
  // are appended: 300 + 80 = 380.
  inst_->fade_gain = 0;
  EXPECT_EQ(put(std::vector<int16_t>(80, 5)), 0);
  EXPECT_EQ(buffered(), 380);
}

// --- Exactness against python3 models ---

std::vector<int64_t> model(const std::string& command, const std::string& input = "") {
  // Runs one command of the python model and returns the integers it prints. The directory has to
  // live until the tool has finished, since it holds the input file.
  scratch_directory dir;
  const std::string path = dir.path() + "/in.txt";
  oracle_write_file(path, std::vector<uint8_t>(input.begin(), input.end()));
  std::string output;
  const int code = oracle_tool_run(
      {"python3", TB_SOURCE_DIR "/tests/audio/playout_model.py", command, path}, &output);
  EXPECT_EQ(code, 0) << command;
  std::vector<int64_t> values;
  std::istringstream stream(output);
  for (int64_t v; stream >> v;) values.push_back(v);
  return values;
}

// One vector to a line, numbers separated by spaces, so that several vectors can be put one after
// another in a single input.
template <typename T>
std::string join(const std::vector<T>& values) {
  std::string text;
  for (T v : values) text += std::to_string(v) + " ";
  return text + "\n";
}

// Relies on a fresh instance: a get that plays noise would move the generator on, and the
// sequences would no longer line up.
TEST_F(PlayoutBuf, NoiseGeneratorMatchesModel) {
  const std::vector<int64_t> expected = model("noise");
  ASSERT_EQ(expected.size(), 10000u);
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(as_playout_buf_noise(inst_), expected[i]) << i;
}

TEST(PlayoutArithmetic, DivSMatchesModel) {
  // Numerators and denominators take turns. The pairs cover equal values, a zero numerator,
  // negative operands, a numerator above its denominator, and the largest 32-bit values.
  const std::vector<int32_t> pairs = {1,
                                      2,
                                      3,
                                      4,
                                      16383,
                                      32768,
                                      1,
                                      0,
                                      0,
                                      5,
                                      -1,
                                      5,
                                      5,
                                      -1,
                                      5,
                                      5,
                                      6,
                                      5,
                                      INT32_MAX,
                                      INT32_MAX,
                                      INT32_MAX - 1,
                                      INT32_MAX,
                                      1,
                                      INT32_MAX,
                                      100000,
                                      300000,
                                      7,
                                      0,
                                      -7,
                                      -9,
                                      1 << 20,
                                      (1 << 20) + 1};
  const std::vector<int64_t> expected = model("div", join(pairs));
  ASSERT_EQ(expected.size(), pairs.size() / 2);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(div_s(pairs[2 * i], pairs[2 * i + 1]), expected[i])
        << pairs[2 * i] << "/" << pairs[2 * i + 1];
}

TEST(PlayoutArithmetic, FortyBitOperationsSaturate) {
  // The flag is global and may have been set by earlier arithmetic, so it is cleared to tie the
  // check below to this one operation.
  basic_ops_overflow = 0;
  // The multiply-accumulate doubles the product, so this adds 2 and passes the limit by 1. Adding
  // 1 would land on the limit without setting the flag.
  EXPECT_EQ(L40_mac(L40_max - 1, 1, 1), L40_max);
  EXPECT_EQ(basic_ops_overflow, 1);
  EXPECT_EQ(L40_shl(1, 30), int64_t{1} << 30);
  EXPECT_EQ(L40_shl(1 << 20, 30), L40_max);
  EXPECT_EQ(L40_shl(-3, 63), L40_min);
  EXPECT_EQ(L40_to_L32(L40_min), INT32_MIN);
  // 2^38 shifted right by 7 is 2^31, one more than a 32-bit value holds, so it is clamped. The
  // negative case below gives -2^30, which fits.
  EXPECT_EQ(L40_shr_L32(int64_t{1} << 38, 7), INT32_MAX);
  EXPECT_EQ(L40_shr_L32(-(int64_t{1} << 37), 7), -(1 << 30));
}

TEST(PlayoutArithmetic, CrossFadeMatchesModel) {
  for (int n : {1, 20, 60, 160}) {
    // Nearly full-scale noise, with different seeds for the two signals, so that rounding and sums
    // near the limits are exercised at each length.
    const std::vector<int16_t> a = noise_signal(n, 32768 - 1, n),
                               b = noise_signal(n, 32767, n + 100);
    std::vector<int16_t> out(n);
    as_playout_buf_cross_fade(a.data(), b.data(), out.data(), n);
    std::vector<int16_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    const std::vector<int64_t> expected = model("fade", join(both));
    ASSERT_EQ(expected.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(out[i], expected[i]) << n << " " << i;
  }
}

std::vector<int16_t> speech_history(int index) {
  // Tones of 67-200 Hz at several levels, plus mixtures, 780 samples each.
  const double hz = 67 + (index * 37) % 134;
  const double level = std::vector<double>{300, 4000, 20000, 32767}[index % 4];
  std::vector<int16_t> h = tone(780, hz, level, index * 13);
  // Each third history gets noise on top; the sum is clamped because a tone of 32767 plus noise
  // would not fit in 16 bits.
  if (index % 3 == 2) {
    const std::vector<int16_t> n = noise_signal(780, 2000, index);
    for (int i = 0; i < 780; ++i)
      h[i] = static_cast<int16_t>(std::clamp(h[i] + n[i], -32768, 32767));
  }
  return h;
}

TEST(PlayoutArithmetic, PitchSearchMatchesModelOnTones) {
  std::string input;
  std::vector<int32_t> ours;
  for (int index = 0; index < 40; ++index) {
    const std::vector<int16_t> h = speech_history(index);
    input += join(h);
    // The search takes a pointer to just past the newest sample and looks backwards from it, hence
    // data() + 780 and not data().
    ours.push_back(as_playout_buf_pitch_search(h.data() + 780));
  }
  const std::vector<int64_t> expected = model("pitch", input);
  ASSERT_EQ(expected.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], expected[i]) << i;
  // 16000 / 100 = 160 samples to a period. The temporary vector lives until the end of the full
  // expression, so the pointer is valid during the call.
  EXPECT_EQ(as_playout_buf_pitch_search(tone(780, 100, 10000).data() + 780), 160);
  // On a pure 200 Hz tone lags 80, 160 and 240 tie and the later lag wins.
  EXPECT_EQ(as_playout_buf_pitch_search(tone(780, 200, 10000).data() + 780), 240);
}

TEST(PlayoutArithmetic, AlignSearchMatchesModel) {
  std::string input;
  std::vector<int32_t> ours;
  for (int index = 0; index < 30; ++index) {
    const std::vector<int16_t> y =
        index % 2 ? tone(480, 67 + index * 4, 3000 + index * 900) : noise_signal(480, 12000, index);
    const int n = std::vector<int>{3, 80, 160, 240, 320}[index % 5];
    std::vector<int16_t> x = noise_signal(n, 500, index + 50);
    // Picks where the match is hidden, leaving room for up to 240 samples before the end of the
    // 480 candidates. With index 1 there are 80 samples and the match is at 53.
    const int at = (index * 53) % (480 - std::min(n, 240));
    // Half of the candidate signal is added to weak noise, so a real match exists but is not an
    // exact copy.
    for (int i = 0; i < std::min(n, 240); ++i) x[i] = static_cast<int16_t>(x[i] + y[at + i] / 2);
    input += join(x) + join(y);
    ours.push_back(as_playout_buf_align_search(x.data(), y.data(), n));
  }
  const std::vector<int64_t> expected = model("align", input);
  ASSERT_EQ(expected.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], expected[i]) << i;
}

// --- Concealment quality on speech ---

std::vector<int16_t> espeak_speech(const std::string& dir) {
  const std::string wav = dir + "/speech.wav", raw = dir + "/speech.raw";
  EXPECT_EQ(oracle_tool_run({"espeak-ng", "-w", wav,
                             "The quick brown fox jumps over the lazy dog. A journey of a thousand "
                             "miles begins with a single step, and every morning the bridge opens "
                             "at seven for the carts that carry tallow to the market."},
                            nullptr),
            0);
  // The synthesiser's output is brought to 16000 Hz, mono, 16-bit without a header, the form the
  // playout buffer takes.
  EXPECT_EQ(oracle_tool_run({"sox", wav, "-r", "16000", "-b", "16", "-e", "signed-integer", "-c",
                             "1", "-t", "raw", raw},
                            nullptr),
            0);
  const std::vector<uint8_t> bytes = oracle_read_file(raw);
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return samples;
}

// Log-spectral distance (dB) of two frames over a Hann window, bins 1 .. n/2 - 1.
double log_spectral_distance(const int16_t* a, const int16_t* b, int n) {
  double sum = 0;
  for (int k = 1; k < n / 2; ++k) {
    double ar = 0, ai = 0, br = 0, bi = 0;
    for (int i = 0; i < n; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / n);
      const double c = std::cos(2 * M_PI * k * i / n), s = std::sin(2 * M_PI * k * i / n);
      ar += w * a[i] * c;
      ai -= w * a[i] * s;
      br += w * b[i] * c;
      bi -= w * b[i] * s;
    }
    // The 1 added to each power keeps the logarithm finite: a silent frame comes out at 0 dB
    // instead of minus infinity, which the zero-fill comparison needs.
    const double d =
        10 * std::log10(ar * ar + ai * ai + 1) - 10 * std::log10(br * br + bi * bi + 1);
    sum += d * d;
  }
  return std::sqrt(sum / (n / 2 - 1));
}

// 20 ms frames lost at random: 3% single frames, 1% bursts of 2 to 4 (seeded).
std::vector<bool> seeded_losses(int frames) {
  std::vector<bool> lost(frames, false);
  uint32_t state = 20261212;
  // The first 10 frames are kept as history, and stopping 6 before the end leaves room for the
  // longest burst of 4.
  for (int k = 10; k < frames - 6; ++k) {
    state = state * 1103515245u + 12345u;
    const uint32_t r = (state >> 8) % 1000;
    // A frame right after a lost one is left alone, so that single losses do not run together into
    // bursts.
    if (lost[k - 1]) continue;
    if (r < 30) {
      lost[k] = true;
    } else if (r < 40) {
      const int burst = 2 + static_cast<int>((state >> 20) % 3);
      for (int i = 0; i < burst; ++i) lost[k + i] = true;
      // Together with the loop's own step this passes the burst and one frame more: a burst of 3
      // at k = 20 loses 20 to 22, and the next draw is for 24.
      k += burst;
    }
  }
  return lost;
}

TEST_F(PlayoutBuf, ConcealmentBeatsZeroFillOnSpeech) {
  scratch_directory dir;
  const std::vector<int16_t> speech = espeak_speech(dir.path());
  const int frames = static_cast<int>(speech.size() / 320);
  ASSERT_GT(frames, 150);
  const std::vector<bool> lost = seeded_losses(frames);
  int largest_step = 0;
  for (size_t i = 1; i < speech.size(); ++i)
    largest_step = std::max(largest_step, std::abs(speech[i] - speech[i - 1]));

  // Through the buffer; shift[k]: where input frame k's samples sit in the output, less 60.
  std::vector<int16_t> output;
  std::vector<int32_t> shift(frames, 0);
  std::vector<int> resumed;
  int32_t total_change = 0;
  for (int k = 0; k < frames; ++k) {
    if (!lost[k]) {
      const int32_t change = put({speech.begin() + k * 320, speech.begin() + k * 320 + 320});
      total_change += change;
      if (k > 0 && lost[k - 1]) resumed.push_back(k);
    }
    // Recorded for lost frames too, where it holds the shift from before the gap, as no put has
    // changed it.
    shift[k] = total_change;
    for (int t = 0; t < 2; ++t) {
      Frame frame = get();
      output.insert(output.end(), frame.ch0.begin(), frame.ch0.end());
    }
  }
  double ours = 0, zero = 0, repeat = 0;
  int concealed = 0;
  const std::vector<int16_t> silence(320, 0);
  for (int k = 1; k < frames - 1; ++k) {
    if (!lost[k]) continue;
    // Where frame k would sit in the output: its place in the input, plus the 60 samples of delay,
    // plus the changes reported by the puts so far.
    const size_t at = static_cast<size_t>(k * 320 + 60 + shift[k]);
    if (at + 320 > output.size()) continue;
    // Finds the last frame that did arrive, since within a burst the frame just before is lost as
    // well.
    int previous = k - 1;
    while (previous > 0 && lost[previous]) --previous;
    ours += log_spectral_distance(speech.data() + k * 320, output.data() + at, 320);
    zero += log_spectral_distance(speech.data() + k * 320, silence.data(), 320);
    repeat += log_spectral_distance(speech.data() + k * 320, speech.data() + previous * 320, 320);
    ++concealed;
  }
  ASSERT_GT(concealed, 5);
  // spandsp's concealment at 8 kHz on the same losses (pairs averaged down).
  plc_state_t* plc = plc_init(nullptr);
  double spandsp = 0;
  for (int k = 0; k < frames; ++k) {
    int16_t narrow[160], original[160];
    // The averaged frame is kept twice, because plc_fillin overwrites one copy and the other is
    // the reference to measure against.
    for (int i = 0; i < 160; ++i)
      original[i] = narrow[i] =
          static_cast<int16_t>((speech[k * 320 + 2 * i] + speech[k * 320 + 2 * i + 1]) / 2);
    if (lost[k]) {
      plc_fillin(plc, narrow, 160);
      if (k > 0 && k < frames - 1) spandsp += log_spectral_distance(original, narrow, 160);
    } else {
      plc_rx(plc, narrow, 160);
    }
  }
  plc_free(plc);
  std::printf(
      "concealed frames %d, mean log-spectral distance (dB): playout buffer %.2f, zero fill "
      "%.2f, frame repetition %.2f, spandsp plc_fillin (8 kHz) %.2f\n",
      concealed, ours / concealed, zero / concealed, repeat / concealed, spandsp / concealed);
  // Beating zero fill is the one requirement here; the figures for repetition and for spandsp are
  // printed for comparison.
  EXPECT_LT(ours, zero);
  // Resumptions: no step larger than the original's largest.
  for (int k : resumed) {
    // Starts 40 samples before the resumed block to take in the join. The signed 64-bit type
    // matters because the shift can be negative.
    const int64_t start = int64_t{k} * 320 + 60 + shift[k] - 40;
    for (int64_t j = std::max<int64_t>(start, 1);
         j < start + 400 && j < static_cast<int64_t>(output.size()); ++j)
      ASSERT_LE(std::abs(output[j] - output[j - 1]), largest_step)
          << "frame " << k << " sample " << j;
  }
}

// The replay tool: the clean path is the input delayed by 60 samples; lost frames are reported.
TEST(PlayoutReplay, CleanPathAndLosses) {
  scratch_directory dir;
  const std::vector<int16_t> input = tone(320 * 20, 173, 9000);
  std::vector<uint8_t> bytes;
  for (int16_t s : input) {
    // Samples are written low byte first, which is the order the tool's raw files use.
    bytes.push_back(static_cast<uint8_t>(s & 0xff));
    bytes.push_back(static_cast<uint8_t>((s >> 8) & 0xff));
  }
  oracle_write_file(dir.path() + "/in.raw", bytes);
  std::string printed;
  ASSERT_EQ(oracle_tool_run({std::string(TB_BIN_DIR) + "/playout_replay", dir.path() + "/in.raw",
                             dir.path() + "/out.raw"},
                            &printed),
            0);
  // 20 blocks of 320 samples make 40 ticks of 160.
  EXPECT_EQ(printed, "{\"ticks\":40,\"synthesised\":0}\n");
  const std::vector<uint8_t> out = oracle_read_file(dir.path() + "/out.raw");
  ASSERT_EQ(out.size(), bytes.size());
  // The 60 samples of delay are 120 bytes of zeros in the output file.
  for (size_t i = 0; i < 120; ++i) ASSERT_EQ(out[i], 0) << i;
  for (size_t i = 120; i < out.size(); ++i) ASSERT_EQ(out[i], bytes[i - 120]) << i;

  ASSERT_EQ(oracle_tool_run({std::string(TB_BIN_DIR) + "/playout_replay", dir.path() + "/in.raw",
                             dir.path() + "/out.raw", "--lose", "3,9,10"},
                            &printed),
            0);
  // Blocks are numbered from 0 and last two ticks, so losing block 3 affects ticks 6 and 7; tick 7
  // must be wholly synthesised.
  EXPECT_NE(printed.find("{\"tick\":7,\"synthesised\":160}\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("{\"ticks\":40,\"synthesised\":"), std::string::npos);
  // A single argument lacks the output path, and the tool answers wrong usage with exit code 2.
  EXPECT_EQ(oracle_tool_run({std::string(TB_BIN_DIR) + "/playout_replay", "x"}, nullptr), 2);
}

}  // namespace
