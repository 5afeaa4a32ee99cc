// tests/audio/g711_test.cpp: the sample-rate converter (its kernels' quality on sweeps beside
// sox, block and capacity checks, the 11/4 phase, creation) and G.711 (decoding against ffmpeg
// and sox, encoding against a python3 oracle and ffmpeg, the decoder and encoder instances).
#include "audio/g711.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/as_packet_buf.h"
#include "audio/g711enc_alg.h"
#include "audio/resampler.h"
#include "media/base/alg.h"
#include "media/base/as_codec_commands.h"
#include "media/base/as_heap.h"
#include "media/base/as_object.h"
#include "media/engine/astream.h"
#include "media/base/mmgr.h"
#include "media/base/tick_buffer.h"
#include "tests/support/media_manual_clock.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/pcm16.h"
#include "video/codec/rtp_header.h"

namespace {

// Builds converters in memory the test owns, feeds them block by block and scores the result
// against a sweep computed analytically, so filter quality is judged without a stored reference
// file. The converter's table tests run through a fixture that collects log lines and error codes
// in two namespace-level vectors, emptied before each test. Codec instances are driven through one
// handle held by their own fixture: a record is filled with marker values, passed to the control
// call between activate and deactivate, and then examined for what changed. Several tests run sox,
// ffmpeg or python3 as outside programs and fail when those cannot run.
constexpr double pi = 3.14159265358979323846;

// --- Converter memory and runs ---

// The converter's three records, placed in aligned blocks of the test's own.
class converter_memory {
 public:
  // Asks for the record sizes, supplies a block for each record and then creates the converter in
  // them. The converter works inside blocks_, so this object must outlive it, and a second call
  // here would free the memory under the first converter. Returns null when the converter refuses
  // the rates, though the size query must still answer with the full record count.
  resampler* create(int32_t input_rate, int32_t output_rate, int32_t max_block,
                    int32_t owner_id = 7) {
    const resampler_params params = {input_rate, output_rate, max_block, owner_id};
    EXPECT_EQ(resampler_get_info(&params, records_), resampler_record_count);
    for (int i = 0; i < resampler_record_count; ++i) {
      blocks_[i].reset(new (std::align_val_t{128}) uint8_t[records_[i].size + 128]);
      // The 0xA5 fill keeps creation from relying on zeroed memory. RefusedBlockLeavesTheHistory
      // expects zeros in the history, and after this fill they can come only from creation itself.
      std::memset(blocks_[i].get(), 0xA5, records_[i].size + 128);
      records_[i].base = blocks_[i].get();
    }
    return resampler_create(&params, records_);
  }
  const alg_mem_rec& record(int index) const { return records_[index]; }

 private:
  struct aligned_delete {
    // Memory from the aligned form of new[] must go back through the matching aligned delete[]
    // with the same 128; the default deleter of unique_ptr would call the plain form, which is
    // undefined behaviour.
    void operator()(uint8_t* block) const { ::operator delete[](block, std::align_val_t{128}); }
  };
  alg_mem_rec records_[resampler_record_count] = {};
  std::unique_ptr<uint8_t[], aligned_delete> blocks_[resampler_record_count];
};

// The whole input through the entry in blocks of `block`; every block must be taken.
std::vector<int16_t> convert(resampler* converter, const std::vector<int16_t>& input,
                             int32_t block) {
  std::vector<int16_t> output;
  // Three outputs per input is the largest ratio passed through here, 16000 to 48000 Hz. A pair
  // with a higher ratio would need a larger piece.
  std::vector<int16_t> piece(static_cast<size_t>(block) * 3);
  // A remainder shorter than one block is dropped, so callers that compare total lengths pass a
  // whole number of blocks: 16000 samples in blocks of 160 make exactly 100 calls. The same
  // converter serves them all, which carries its history from block to block.
  for (size_t start = 0; start + block <= input.size(); start += block) {
    const int32_t count =
        as_alg_resampler_resample(converter, input.data() + start, block, piece.data(), block * 3);
    EXPECT_GT(count, 0) << "block at " << start;
    output.insert(output.end(), piece.begin(), piece.begin() + count);
  }
  return output;
}

// --- The sweep harness ---

// A linear sweep from f0 to f1 over `seconds`, amplitude `amplitude`, at time t.
struct sweep {
  double f0;
  double f1;
  double seconds;
  double amplitude;
  // The phase is the integral of a frequency rising linearly from f0 to f1, hence the division by
  // 2 * seconds. For 100 to 2400 Hz over one second it reaches 100 + 1150 = 1250 cycles at the
  // end, the mean frequency times the duration.
  double at(double t) const {
    return amplitude * std::sin(2 * pi * (f0 * t + (f1 - f0) * t * t / (2 * seconds)));
  }
  // Rounds to the nearest 16-bit value without clipping, so the amplitude must stay within 32767;
  // the sweeps here use 16000.
  std::vector<int16_t> samples(int32_t rate) const {
    std::vector<int16_t> out(static_cast<size_t>(std::lround(seconds * rate)));
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<int16_t>(std::lround(at(double(i) / rate)));
    return out;
  }
};

// Leaves out the start, where the filter still works on its empty history, and the end, where a
// delayed sweep runs out. A signal of 600 samples or fewer has nothing left between the two
// margins and scores -999.
constexpr int skip_at_ends = 300;

// The delays searched, in output samples: a converter's history and filter delay lie within.
constexpr int min_delay = -20;
constexpr int max_delay = 400;

// SNR of `got` against `want` (the analytic sweep at the output rate, delayed), with the
// least-squares gain, over all but the first and last 300 samples.
double snr_against(const std::vector<int16_t>& got, const std::vector<double>& want) {
  // First pass: the gain that minimises the squared error is the sum of want * got over the sum of
  // want squared. Fitting it keeps a constant scale error, such as a filter whose taps sum to
  // 16204 instead of 16384, from being counted as noise.
  double cross = 0;
  double energy = 0;
  const size_t end = got.size() > skip_at_ends ? got.size() - skip_at_ends : 0;
  for (size_t k = skip_at_ends; k < end; ++k) {
    cross += want[k] * got[k];
    energy += want[k] * want[k];
  }
  // Nothing to compare: the signal was too short or the delayed sweep is zero over the whole
  // range. Returning here also avoids dividing by zero for the gain.
  if (energy <= 0) return -999;
  const double gain = cross / energy;
  double signal = 0;
  double error = 0;
  // Second pass: the scaled sweep is the signal, and whatever the output holds beyond it is the
  // error, be it noise, distortion or a wrong delay.
  for (size_t k = skip_at_ends; k < end; ++k) {
    const double model = gain * want[k];
    signal += model * model;
    error += (got[k] - model) * (got[k] - model);
  }
  // An exact match has no error to divide by, so it gets a fixed high score.
  return error > 0 ? 10 * std::log10(signal / error) : 999.0;
}

// Evaluates the sweep at (k - delay) / rate, so the delay may be a fraction of a sample without
// any interpolation. Times outside the sweep give 0: with a delay of 5, samples 0 to 4 are silent
// and sample 5 is the sweep's start.
std::vector<double> delayed_sweep(size_t count, int32_t rate, const sweep& s, double delay) {
  std::vector<double> want(count);
  for (size_t k = 0; k < count; ++k) {
    const double t = (double(k) - delay) / rate;
    want[k] = t >= 0 && t <= s.seconds ? s.at(t) : 0.0;
  }
  return want;
}

// The best SNR over delays on a 0.05-sample grid: whole samples first (shifts of one
// analytic sweep), then 0.05-sample steps around the best.
double sweep_snr(const std::vector<int16_t>& got, int32_t rate, const sweep& s) {
  // Subtracting the negative min_delay makes this 20 samples longer than the output. At a delay of
  // -20 the last output k reads index k + 20, which is then still inside the vector.
  const std::vector<double> analytic = delayed_sweep(got.size() - min_delay, rate, s, 0);
  std::vector<double> want(got.size());
  double best = -1e9;
  int best_delay = 0;
  // Whole-sample delays only shift the index into the one analytic sweep, so 421 candidates are
  // tried without computing a sine again. Indexes before the sweep's start count as silence.
  for (int delay = min_delay; delay <= max_delay; ++delay) {
    for (size_t k = 0; k < got.size(); ++k) {
      const long index = static_cast<long>(k) - delay;
      want[k] = index >= 0 ? analytic[static_cast<size_t>(index)] : 0.0;
    }
    const double snr = snr_against(got, want);
    if (snr > best) {
      best = snr;
      best_delay = delay;
    }
  }
  // Covers one sample to either side of the best whole delay, 20 steps of 0.05 each way. The sweep
  // must be evaluated afresh for a fractional delay. The fine search matters: half a sample at 16
  // kHz is 0.47 radians at 2400 Hz, which would hold the SNR there to about 6 dB for a perfect
  // converter.
  for (int step = -20; step <= 20; ++step)
    best = std::max(best,
                    snr_against(got, delayed_sweep(got.size(), rate, s, best_delay + step * 0.05)));
  return best;
}

// sox's very-high-quality converter over the same input.
std::vector<int16_t> sox_convert(const std::vector<int16_t>& input, int32_t input_rate,
                                 int32_t output_rate) {
  scratch_directory directory;
  const std::string in = directory.path() + "/in.raw";
  const std::string out = directory.path() + "/out.raw";
  pcm16_write_file(in, input);
  // Raw files have no header, so the sample format is spelled out for the input and again for the
  // output. The input also needs its rate; the output's rate comes from the rate effect at the end
  // of the command.
  const std::string raw_in[] = {"-t", "raw", "-e", "signed", "-b", "16", "-c", "1"};
  // -D turns off sox's dither, whose added noise would lower the score that the converter is
  // compared with.
  std::vector<std::string> arguments = {"sox", "-D"};
  arguments.insert(arguments.end(), std::begin(raw_in), std::end(raw_in));
  arguments.insert(arguments.end(), {"-r", std::to_string(input_rate), in});
  arguments.insert(arguments.end(), std::begin(raw_in), std::end(raw_in));
  arguments.insert(arguments.end(), {out, "rate", "-v", std::to_string(output_rate)});
  // A failed run is recorded without stopping, so the caller goes on to score whatever could be
  // read.
  EXPECT_EQ(oracle_tool_run(arguments, nullptr), 0);
  return pcm16_read_file(out);
}

// --- Converter quality ---

struct quality_case {
  int32_t input_rate;
  int32_t output_rate;
  // Input samples per call: 10 ms at the input rate, or 20 ms for 8000 Hz.
  int32_t block;
  // The floor for this converter. Sox has no fixed floor and must only score higher than the
  // converter did.
  double min_snr_db;
};

TEST(ResamplerQuality, SweepsThroughEachKernelBesideSox) {
  const quality_case cases[] = {
      {16000, 8000, 160, 27},  {8000, 16000, 160, 27},  {48000, 16000, 480, 68},
      {16000, 48000, 160, 66}, {32000, 48000, 320, 55}, {48000, 32000, 480, 33},
  };
  for (const quality_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.input_rate) + " -> " + std::to_string(c.output_rate));
    const int32_t lower = std::min(c.input_rate, c.output_rate);
    // The sweep stops at 0.3 of the lower rate, below that rate's limit of 0.5, so the input stays
    // representable on both sides. From 48000 to 16000 Hz it ends at 4800 Hz, where the limit is
    // 8000.
    const sweep s = {100, 0.3 * lower, 1.0, 16000};
    const std::vector<int16_t> input = s.samples(c.input_rate);
    converter_memory memory;
    resampler* converter = memory.create(c.input_rate, c.output_rate, c.block);
    ASSERT_NE(converter, nullptr);
    const std::vector<int16_t> ours = convert(converter, input, c.block);
    // Exact, because one second of input is a whole number of blocks in each case and these ratios
    // leave no fraction: 32000 samples become 48000 from 32000 to 48000 Hz.
    ASSERT_EQ(ours.size(), input.size() * c.output_rate / c.input_rate);
    const double our_snr = sweep_snr(ours, c.output_rate, s);
    const double sox_snr =
        sweep_snr(sox_convert(input, c.input_rate, c.output_rate), c.output_rate, s);
    std::printf("%5d -> %5d Hz: ours %.1f dB, sox -v %.1f dB\n", c.input_rate, c.output_rate,
                our_snr, sox_snr);
    EXPECT_GE(our_snr, c.min_snr_db);
    // Sox has to win outright. This also checks the harness: were the delay search or the gain fit
    // the limit, the two scores would be held down together.
    EXPECT_GT(sox_snr, our_snr);
  }
}

TEST(ResamplerQuality, InterpolatorByThreeKeepsUnityGain) {
  converter_memory memory;
  resampler* converter = memory.create(16000, 48000, 160);
  ASSERT_NE(converter, nullptr);
  const std::vector<int16_t> input(480, 16384);
  const std::vector<int16_t> output = convert(converter, input, 160);
  ASSERT_EQ(output.size(), 1440u);
  // The first 480 outputs come from the first block, which starts on an empty history, and are
  // passed over. Afterwards a constant input must come out at its own level within 8 of 16384,
  // about 0.05 percent, for each of the three output phases.
  for (size_t i = 480; i < output.size(); ++i) ASSERT_NEAR(output[i], 16384, 8) << i;
}

// --- Converter table ---

std::vector<std::string> logged;
// The callbacks are plain functions with no context argument, so what they receive has to be kept
// outside the fixture. The vectors outlive a test, which is why SetUp clears them.
std::vector<int32_t> reported;
void record_log(int32_t, int32_t, const char* text) {
  logged.emplace_back(text);
}
void record_error(int32_t, int32_t code) {
  reported.push_back(code);
}

// Routes the converter's log lines and error codes into logged and reported for the length of one
// test. TearDown takes the callbacks out again, or later tests in the same program would go on
// appending.
class Resampler : public testing::Test {
 protected:
  void SetUp() override {
    logged.clear();
    reported.clear();
    as_set_trace_level(0);
    as_set_log_callback(record_log);
    as_set_error_callback(record_error);
  }
  void TearDown() override {
    as_set_log_callback(nullptr);
    as_set_error_callback(nullptr);
  }
  // The entry's result and whether it printed its invalid-input line.
  int32_t resample(resampler* converter, int32_t n, int32_t capacity, bool* refused) {
    // The extra element keeps the input pointer usable for a zero or negative n. The output gets
    // 64 guard samples past the capacity, set to 0x5555, which a filtered constant of 1000 would
    // not produce.
    std::vector<int16_t> input(static_cast<size_t>(std::max(n, 0)) + 1, 1000);
    std::vector<int16_t> output(static_cast<size_t>(std::max(capacity, 0)) + 64, 0x5555);
    // A result of 0 has two meanings, a refused block or a rate pair with nothing to convert it.
    // The printed line tells them apart, so standard output is captured around the call.
    testing::internal::CaptureStdout();
    const int32_t count =
        as_alg_resampler_resample(converter, input.data(), n, output.data(), capacity);
    const std::string printed = testing::internal::GetCapturedStdout();
    *refused =
        printed.find("as_alg_resampler_resample; invalid input conditions: ") != std::string::npos;
    // Nothing beyond the capacity is touched.
    for (size_t i = static_cast<size_t>(std::max(capacity, 0)); i < output.size(); ++i)
      EXPECT_EQ(output[i], 0x5555) << "written past the capacity at " << i;
    return count;
  }
};

TEST_F(Resampler, DecimatorByTwoHalvesAndSettlesAtTheFilterSum) {
  converter_memory memory;
  resampler* converter = memory.create(16000, 8000, 160);
  ASSERT_NE(converter, nullptr);
  EXPECT_EQ(resampler_get_param(converter), 32);
  const std::vector<int16_t> output = convert(converter, std::vector<int16_t>(320, 16384), 160);
  ASSERT_EQ(output.size(), 160u);
  // From output 80 on, the history too is full of the constant, so the value is exact: 16384 x
  // 16204 / 16384 = 16204. The G.711 encoder test relies on the same gain to predict its settled
  // level.
  for (size_t i = 80; i < 160; ++i) EXPECT_EQ(output[i], 16204) << i;
  EXPECT_NE(logged.end(),
            std::find(logged.begin(), logged.end(),
                      "resampler: creation successful; resampling from 16000Hz to 8000Hz"));
}

struct refusal_case {
  const char* what;
  int32_t input_rate;
  int32_t output_rate;
  int32_t max_block;
  int32_t n;
  int32_t capacity;
  int32_t expected;  // samples written; 0 with the refusal line
};

// Sets exact limits beside values that just miss them. A refused row leaves the other limits room
// to spare, so the cause is clear: 322 samples are below the maximum of 480 and 1000 outputs are
// plenty, which leaves the multiple of 4. At 44100 Hz, 441 x 4 / 11 = 160.4 rounds up to a need of
// 161.
TEST_F(Resampler, EntryChecksBlocksAndExactCapacity) {
  const refusal_case cases[] = {
      {"2x with one sample of room short", 8000, 16000, 160, 80, 159, 0},
      {"2x with room", 8000, 16000, 160, 80, 160, 160},
      {"fewer samples than the filter", 16000, 8000, 160, 30, 100, 0},
      {"more than the maximum block", 16000, 8000, 160, 162, 100, 0},
      {"3/2 one short of 3n/2", 32000, 48000, 320, 320, 479, 0},
      {"3/2 with 3n/2", 32000, 48000, 320, 320, 480, 480},
      {"3/2, n not a multiple of 4", 32000, 48000, 480, 322, 1000, 0},
      {"2/3, n not a multiple of 12", 48000, 32000, 480, 474, 1000, 0},
      {"2/3 with 2n/3", 48000, 32000, 480, 480, 320, 320},
      {"2/3 one short", 48000, 32000, 480, 480, 319, 0},
      {"decimator by 2, odd n", 16000, 8000, 160, 159, 100, 0},
      {"decimator by 3, n not a multiple of 3", 48000, 16000, 480, 478, 200, 0},
      {"decimator by 3 with n/3", 48000, 16000, 480, 480, 160, 160},
      {"interpolator by 3 one short", 16000, 48000, 160, 160, 479, 0},
      {"copy", 16000, 16000, 160, 160, 160, 160},
      {"copy one short", 16000, 16000, 160, 160, 159, 0},
      {"44100 Hz one short of 161", 44100, 16000, 441, 441, 160, 0},
      {"44100 Hz with 161", 44100, 16000, 441, 441, 161, 161},
      {"negative count", 16000, 16000, 160, -2, 160, 0},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new converter for each row, so no history or phase from the previous row can influence the
    // result.
    converter_memory memory;
    resampler* converter = memory.create(c.input_rate, c.output_rate, c.max_block);
    ASSERT_NE(converter, nullptr);
    bool refused = false;
    EXPECT_EQ(resample(converter, c.n, c.capacity, &refused), c.expected);
    // Checks the line both ways: a refusal must print it and a successful conversion must not.
    EXPECT_EQ(refused, c.expected == 0);
  }
}

TEST_F(Resampler, RefusedBlockLeavesTheHistory) {
  converter_memory memory;
  resampler* converter = memory.create(16000, 8000, 160);
  ASSERT_NE(converter, nullptr);
  bool refused = false;
  // One short of the 80 outputs that 160 samples need. The input is 1000 throughout, so had the
  // block been copied into the history before the capacity check, the loop below would find 1000
  // instead of 0.
  EXPECT_EQ(resample(converter, 160, 79, &refused), 0);
  EXPECT_TRUE(refused);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(converter->history[i], 0) << i;
}

TEST_F(Resampler, UnpairedRatesConvertNothingAndUnsupportedOnesFail) {
  converter_memory memory;
  // Both rates are accepted, so creation succeeds, but no conversion exists for the pair. The call
  // returns 0 with neither the refusal line nor an error code, and a caller has to tell that from
  // a rejected block.
  resampler* converter = memory.create(8000, 32000, 160);
  ASSERT_NE(converter, nullptr);
  bool refused = false;
  EXPECT_EQ(resample(converter, 160, 640, &refused), 0);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(reported.empty());

  converter_memory bad;
  // An unsupported rate fails earlier, at creation: a null converter, one error code and a log
  // line naming both rates.
  EXPECT_EQ(bad.create(22050, 16000, 160, 31), nullptr);
  EXPECT_EQ(reported, std::vector<int32_t>{resampler_error_bad_rate});
  EXPECT_NE(logged.end(),
            std::find(logged.begin(), logged.end(),
                      "resampler: creation failed; cannot resample from 22050Hz to 16000Hz"));
  bool refused_null = false;
  testing::internal::CaptureStdout();
  EXPECT_EQ(as_alg_resampler_resample(nullptr, nullptr, 0, nullptr, 0), 0);
  refused_null =
      testing::internal::GetCapturedStdout().find("resampler is zero!") != std::string::npos;
  EXPECT_TRUE(refused_null);
}

// Checks the three records and the lookups by rate pair. A filter length is given even where no
// kernel exists: 16000 to 44100 Hz answers 68 while its kernel is null. The direction matters,
// since 44100 to 16000 Hz does have one.
TEST_F(Resampler, RecordsAreSizedForTheLongestFilter) {
  converter_memory memory;
  ASSERT_NE(memory.create(16000, 8000, 160), nullptr);
  EXPECT_EQ(memory.record(0).size, sizeof(resampler));
  EXPECT_GE(memory.record(1).size, resampler_history_max * sizeof(int16_t));
  EXPECT_EQ(memory.record(2).size, 456u);
  EXPECT_EQ(memory.record(2).attributes, alg_attr_scratch);
  EXPECT_EQ(resampler_filter_length(48000, 32000), 43);
  EXPECT_EQ(resampler_filter_length(32000, 48000), 30);
  EXPECT_EQ(resampler_filter_length(16000, 44100), 68);
  EXPECT_EQ(resampler_pick_kernel(16000, 44100), nullptr);
  EXPECT_NE(resampler_pick_kernel(44100, 16000), nullptr);
  EXPECT_TRUE(resampler_rates_ok(96000, 44100));
  EXPECT_FALSE(resampler_rates_ok(96000, 22050));
}

// On a ramp the 11/4 kernel's output is its position in the block (F68 is symmetric and sums
// to 16385), so the steps between outputs show the carried phase.
TEST_F(Resampler, ElevenQuartersCarriesItsPhaseAcrossBlocks) {
  converter_memory memory;
  resampler* converter = memory.create(44100, 16000, 441);
  ASSERT_NE(converter, nullptr);
  const int32_t steps[4] = {2, 3, 3, 3};  // after the output whose phase is the index
  int32_t number = 0;                     // outputs so far
  std::vector<int16_t> input(441);
  std::vector<int16_t> output(161);
  for (int block = 0; block < 5; ++block) {
    SCOPED_TRACE(block);
    // The ramp continues over the blocks, so a sample's value is its index in the whole input. The
    // largest, 4 x 441 + 440 = 2204, fits easily in 16 bits.
    for (int i = 0; i < 441; ++i) input[i] = static_cast<int16_t>(block * 441 + i);
    ASSERT_EQ(as_alg_resampler_resample(converter, input.data(), 441, output.data(), 161), 161);
    // Each block's first output lies at the same offset from the block's start whatever the phase,
    // 36 below it: 441 - 36 = 405 for block 1. The phase shows only in the steps that follow.
    const int32_t base = block * 441 - 68 + 32;
    // Block 0 filters the ramp together with an empty history, so its values do not follow the
    // ramp; only its count and final phase are checked.
    if (block > 0) {
      EXPECT_EQ(output[0], base);
      // The steps 2, 3, 3, 3 add up to 11 inputs for 4 outputs. Block 1 starts after 161 outputs,
      // so j = 1 uses index 162 % 4 = 2, and the steps run 3, 3, 2, 3 and repeat. A phase reset at
      // the block boundary would put the 2 elsewhere.
      for (int j = 1; j < 161; ++j)
        ASSERT_EQ(output[j] - output[j - 1], steps[(number + j) % 4]) << j;
    }
    number += 161;
    // 161 leaves 1 when divided by 4, so the phase after the five blocks goes 1, 2, 3, 0, 1.
    EXPECT_EQ(converter->phase, number % 4);
  }
}

TEST_F(Resampler, RecordEntryWritesTheCount) {
  converter_memory memory;
  resampler* converter = memory.create(8000, 16000, 160);
  std::vector<int16_t> input(80, 100);
  std::vector<int16_t> output(160);
  // The count starts at -1, so the 160 read afterwards must have been written by the call.
  resampler_block block = {input.data(), 80, output.data(), 160, -1};
  resampler_resample_record(converter, &block);
  EXPECT_EQ(block.samples, 160);
}

// These two entries take a whole tick of 160 samples and each serves a single rate pair. A
// converter made for another pair, a null tick or converter, too little room, or a maximum block
// below 160 all give 0.
TEST_F(Resampler, FixedPathsTakeOnlyTheirOwnPair) {
  int16_t samples[160];
  for (int i = 0; i < 160; ++i) samples[i] = 8000;
  tick_record tick = {};
  tick.data[0] = samples;
  int16_t output[480];
  converter_memory down;
  resampler* to_8k = down.create(16000, 8000, 160);
  EXPECT_EQ(resampler_filter_block(to_8k, &tick, output, 80), 80);
  EXPECT_EQ(resampler_filter_block(to_8k, &tick, output, 79), 0);
  EXPECT_EQ(resampler_filter_block(to_8k, nullptr, output, 80), 0);
  EXPECT_EQ(resampler_filter_block(nullptr, &tick, output, 80), 0);
  EXPECT_EQ(resampler_tick_16k_to_48k(to_8k, &tick, output, 480), 0);
  converter_memory small;
  EXPECT_EQ(resampler_filter_block(small.create(16000, 8000, 80), &tick, output, 80), 0);
  converter_memory up;
  resampler* to_16k = up.create(8000, 16000, 160);
  EXPECT_EQ(resampler_filter_block(to_16k, &tick, output, 80), 0);
  converter_memory up3;
  resampler* to_48k = up3.create(16000, 48000, 160);
  EXPECT_EQ(resampler_tick_16k_to_48k(to_48k, &tick, output, 479), 0);
  // Two ticks are converted and the second overwrites the first. By then the history holds the
  // constant, so the loop can check the output from its first sample.
  EXPECT_EQ(resampler_tick_16k_to_48k(to_48k, &tick, output, 480), 480);
  EXPECT_EQ(resampler_tick_16k_to_48k(to_48k, &tick, output, 480), 480);
  for (int i = 0; i < 480; ++i) ASSERT_NEAR(output[i], 8000, 4) << i;  // unity gain
}

// --- G.711 tables and encoders ---

std::vector<uint8_t> all_codes() {
  std::vector<uint8_t> codes(256);
  for (int i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
  return codes;
}

TEST(G711Decode, EveryCodeEqualsFfmpegAndSox) {
  struct law {
    const char* ffmpeg_format;
    const char* sox_type;
    // Also tells the laws apart below, where comparing it with alaw_decode_buffer picks the
    // matching single-sample functions.
    void (*decode)(const uint8_t*, int16_t*, int32_t);
  };
  const law laws[] = {{"alaw", "al", alaw_decode_buffer}, {"mulaw", "ul", ulaw_decode_buffer}};
  for (const law& l : laws) {
    SCOPED_TRACE(l.ffmpeg_format);
    scratch_directory directory;
    const std::string codes = directory.path() + "/codes.bin";
    oracle_write_file(codes, all_codes());
    std::vector<int16_t> ours(256);
    // The codes are passed in order, so ours[code] is the value of that code. The same array is
    // then compared with both outside decoders and with the table and computed single-sample
    // forms.
    l.decode(all_codes().data(), ours.data(), 256);
    const std::string by_ffmpeg = directory.path() + "/ffmpeg.raw";
    ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-y", "-f", l.ffmpeg_format, "-ar", "8000",
                               "-i", codes, "-f", "s16le", by_ffmpeg},
                              nullptr),
              0);
    EXPECT_EQ(pcm16_read_file(by_ffmpeg), ours);
    const std::string by_sox = directory.path() + "/sox.raw";
    ASSERT_EQ(oracle_tool_run(
                  {"sox", "-t", l.sox_type, "-r", "8000", "-c", "1", codes, "-t", "s16", by_sox},
                  nullptr),
              0);
    EXPECT_EQ(pcm16_read_file(by_sox), ours);
    for (int code = 0; code < 256; ++code) {
      const auto c = static_cast<uint8_t>(code);
      EXPECT_EQ(l.decode == alaw_decode_buffer ? alaw_lookup(c) : ulaw_lookup(c), ours[code]);
      EXPECT_EQ(l.decode == alaw_decode_buffer ? alaw_decode_sample(c) : ulaw_decode_sample(c),
                ours[code]);
    }
  }
  // Fixed points that need no outside program. A-law has no zero, its two smallest values being +8
  // and -8, while mu-law has one at 0xFF. The linear 8-bit form is (code - 128) x 256, so 255
  // gives 32512.
  EXPECT_EQ(alaw_lookup(0xD5), 8);
  EXPECT_EQ(alaw_lookup(0x55), -8);
  EXPECT_EQ(ulaw_lookup(0xFF), 0);
  EXPECT_EQ(ulaw_lookup(0x80), 32124);
  EXPECT_EQ(linear8_lookup(0), -32768);
  EXPECT_EQ(linear8_lookup(255), 32512);
}

// Reads a 16-bit pattern as two's complement: 32768 becomes -32768 and 65535 becomes -1. The tests
// count patterns upwards from 0, and the files they compare with are indexed by the same pattern.
int16_t sample_of(int pattern) {
  return static_cast<int16_t>(pattern >= 32768 ? pattern - 65536 : pattern);
}

// The A-law or mu-law level of a code (0..127) with the sign: a code's place on the scale.
int level_of(uint8_t code, bool alaw) {
  // XOR with 0x55 restores the alternate bits that A-law inverts; a set top bit then means
  // positive. Negative codes are moved down by one so the scale has no gap at zero: 0xD5 is level
  // 0 and 0x55 is level -1.
  if (alaw) {
    const int value = code ^ 0x55;
    return (value & 0x80) ? (value & 0x7f) : -(value & 0x7f) - 1;
  }
  // Mu-law stores the complement, so after inverting, a set top bit means negative, the reverse of
  // A-law. 0xFF becomes level 0 and 0x7F level -1.
  const int value = static_cast<uint8_t>(~code);
  return (value & 0x80) ? -(value & 0x7f) - 1 : (value & 0x7f);
}

TEST(G711Encode, EveryInputEqualsTheDecisionValueOracle) {
  scratch_directory directory;
  const std::string alaw_path = directory.path() + "/alaw.bin";
  const std::string mulaw_path = directory.path() + "/mulaw.bin";
  ASSERT_EQ(oracle_tool_run({"python3", std::string(TB_SOURCE_DIR) + "/tests/audio/g711_oracle.py",
                             alaw_path, mulaw_path},
                            nullptr),
            0);
  const std::vector<uint8_t> alaw = oracle_read_file(alaw_path);
  const std::vector<uint8_t> mulaw = oracle_read_file(mulaw_path);
  ASSERT_EQ(alaw.size(), 65536u);
  ASSERT_EQ(mulaw.size(), 65536u);
  int alaw_wrong = 0;
  int mulaw_wrong = 0;
  for (int pattern = 0; pattern < 65536; ++pattern) {
    const int16_t sample = sample_of(pattern);
    // Counts each mismatch but prints only the first five, so a systematic error does not flood
    // the log. The totals are checked after the loop.
    if (alaw_encode(sample) != alaw[pattern] && alaw_wrong++ < 5)
      ADD_FAILURE() << "A-law of " << sample;
    if (mulaw_encode(sample) != mulaw[pattern] && mulaw_wrong++ < 5)
      ADD_FAILURE() << "mu-law of " << sample;
    // The second form of each encoder must agree with the first on every input; this stops at the
    // first disagreement.
    ASSERT_EQ(alaw_encode_2(sample), alaw_encode(sample)) << sample;
    ASSERT_EQ(mulaw_encode_2(sample), mulaw_encode(sample)) << sample;
  }
  EXPECT_EQ(alaw_wrong, 0);
  EXPECT_EQ(mulaw_wrong, 0);
  // -32768 has no positive counterpart in 16 bits, so it must share the code of -32767 instead of
  // wrapping. The mu-law line below checks clipping: inputs from 32635 up to 32767 end on one
  // code.
  EXPECT_EQ(alaw_encode(-32768), 0x2A);
  EXPECT_EQ(alaw_encode(-32767), 0x2A);
  EXPECT_EQ(mulaw_encode(32767), mulaw_encode(32635));
  EXPECT_EQ(mulaw_encode(0), 0xFF);
  EXPECT_EQ(g711_bit_length(0), 0);
  EXPECT_EQ(g711_bit_length(255), 8);
  EXPECT_EQ(g711_bit_length(256), 9);
}

// ffmpeg's encoders take the magnitude of a negative sample one lower: they differ from ours
// at a fixed set of inputs, each by one level.
TEST(G711Encode, FfmpegEncodersDifferByOneLevelAtKnownCounts) {
  scratch_directory directory;
  std::vector<int16_t> inputs(65536);
  for (int pattern = 0; pattern < 65536; ++pattern) inputs[pattern] = sample_of(pattern);
  const std::string raw = directory.path() + "/all.raw";
  pcm16_write_file(raw, inputs);
  struct law {
    const char* codec;
    const char* format;
    bool alaw;
    // The exact number of inputs out of 65536 that may differ. Fewer differences fail the test
    // just as more would.
    int differences;
  };
  for (const law& l : {law{"pcm_alaw", "alaw", true, 849}, law{"pcm_mulaw", "mulaw", false, 851}}) {
    SCOPED_TRACE(l.codec);
    const std::string out = directory.path() + "/" + l.codec + ".bin";
    ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-y", "-f", "s16le", "-ar", "8000", "-ac",
                               "1", "-i", raw, "-c:a", l.codec, "-f", l.format, out},
                              nullptr),
              0);
    const std::vector<uint8_t> theirs = oracle_read_file(out);
    ASSERT_EQ(theirs.size(), 65536u);
    int differences = 0;
    for (int pattern = 0; pattern < 65536; ++pattern) {
      const uint8_t ours = l.alaw ? alaw_encode(inputs[pattern]) : mulaw_encode(inputs[pattern]);
      if (ours == theirs[pattern]) continue;
      ++differences;
      // Compared by level and not by raw code, because neighbouring levels can have distant codes:
      // 0xD5 and 0x55 in A-law are one level apart but differ in the sign bit.
      EXPECT_EQ(std::abs(level_of(ours, l.alaw) - level_of(theirs[pattern], l.alaw)), 1)
          << inputs[pattern];
    }
    EXPECT_EQ(differences, l.differences);
  }
}

// --- G.711 instances ---

class G711Instance : public testing::Test {
 protected:
  // The algorithm layer gets its memory manager and the owner its header before any test creates
  // an instance, since the creation parameters point at the owner.
  void SetUp() override {
    ALG_init(get_default_mmgr());
    media_object_header_init(&owner_, 0x1005, nullptr);
  }
  void TearDown() override {
    // A test that deletes the instance itself must set handle_ to 0 afterwards, or it would be
    // deleted a second time here.
    if (handle_ != 0) ALG_delete(handle_);
    handle_ = 0;
  }
  // Overwrites handle_, so an earlier instance has to be deleted first. The default limit of 60 ms
  // corresponds to 480 payload bytes at 8 bytes a millisecond.
  void create_decoder(uint32_t flags, int32_t max_ms = 60) {
    g711dec_params params;
    params.codec_flags = flags;
    params.max_payload_ms = max_ms;
    params.owner = &owner_;
    handle_ = ALG_create(&g711dec_alg, 0, &params);
    ASSERT_NE(handle_, 0u);
  }
  void create_encoder(uint32_t flags) {
    g711enc_params params;
    params.codec_flags = flags;
    params.owner = &owner_;
    handle_ = ALG_create(&g711enc_alg, 0, &params);
    ASSERT_NE(handle_, 0u);
  }
  // Command 1 on one payload; the output starts as 0x5555 so untouched samples show.
  as_decode_record decode(const std::vector<uint8_t>& payload, int32_t capacity = 1024,
                          std::string* printed = nullptr) {
    // The payload, output and subbands are members, so the pointers in the returned record stay
    // usable until the next call replaces their contents.
    payload_ = payload;
    output_.assign(1024, 0x5555);
    subbands_.subband[0] = output_.data();
    subbands_.subband[1] = nullptr;
    as_decode_record record;
    record.payload = payload_.data();
    record.length = static_cast<int32_t>(payload_.size());
    record.bytes_left = 0;
    record.output = &subbands_;
    record.capacity_samples = capacity;
    // Set to -1 so that a count of 0 in the result shows the decoder wrote it.
    record.samples = -1;
    record.valid = 0;
    testing::internal::CaptureStdout();
    ALG_activate(handle_);
    // The control call returns 0 for a refused payload as well; the refusal shows in the record's
    // samples and valid fields.
    EXPECT_EQ(ALG_control(handle_, as_codec_cmd_process, &record), 0);
    ALG_deactivate(handle_);
    const std::string text = testing::internal::GetCapturedStdout();
    if (printed) *printed = text;
    return record;
  }
  // Reading the counters also restarts them, so a test that checks several fields must keep the
  // returned copy instead of calling this again.
  as_decode_stats stats() {
    as_decode_stats result;
    ALG_activate(handle_);
    EXPECT_EQ(ALG_control(handle_, as_codec_cmd_stats, &result), 0);
    ALG_deactivate(handle_);
    return result;
  }
  // One tick of 160 samples through the encoder.
  as_encode_record encode(const int16_t* samples, int32_t capacity, std::vector<uint8_t>* out) {
    // The tick points at this local copy, and the returned record still points at the local tick.
    // Callers may use the record's counts but must not follow its tick pointer.
    int16_t tick_samples[160];
    std::memcpy(tick_samples, samples, sizeof(tick_samples));
    tick_record tick = {};
    tick.data[0] = tick_samples;
    // Filled with 0xEE so a test can see which bytes the encoder left alone.
    out->assign(200, 0xEE);
    as_encode_record record;
    record.tick = &tick;
    record.output = out->data();
    record.capacity_bytes = capacity;
    record.bytes_written = -1;
    record.milliseconds = -1;
    record.frames = -1;
    record.frames_dropped = -1;
    record.reserved = 0;
    record.skip = 0;
    ALG_activate(handle_);
    EXPECT_EQ(ALG_control(handle_, as_codec_cmd_process, &record), 0);
    ALG_deactivate(handle_);
    return record;
  }

  as_object owner_;
  alg_handle handle_ = 0;
  std::vector<uint8_t> payload_;
  std::vector<int16_t> output_;
  as_subbands subbands_;
};

// Each payload byte becomes two samples at 16 kHz, so 200 bytes give 400. The code 0xFF decodes to
// 0, which differs from the 0x5555 marker: the last sample counted must be 0 and the one after it
// still the marker.
TEST_F(G711Instance, PayloadsConvertInPiecesTo16kHz) {
  struct piece_case {
    int32_t bytes;
    int32_t samples;
  };
  create_decoder(audio_codec_ulaw);
  for (const piece_case& c :
       {piece_case{160, 320}, piece_case{240, 480}, piece_case{200, 400}, piece_case{40, 80}}) {
    SCOPED_TRACE(c.bytes);
    std::string printed;
    const as_decode_record record = decode(std::vector<uint8_t>(c.bytes, 0xFF), 1024, &printed);
    EXPECT_EQ(record.samples, c.samples);
    EXPECT_EQ(record.valid, 1);
    EXPECT_EQ(output_[c.samples], 0x5555);
    EXPECT_EQ(output_[c.samples - 1], 0);
    // Only a payload under 80 bytes is converted in a piece below 80 samples.
    EXPECT_EQ(printed.find("to resample is invalid: 40, left: 40") != std::string::npos,
              c.bytes == 40);
  }
  const as_decode_stats counters = stats();
  // The payloads' milliseconds at 8 bytes each: 160, 240, 200 and 40 bytes are 20 + 30 + 25 + 5 =
  // 80.
  EXPECT_EQ(counters.decoded, 20 + 30 + 25 + 5);
  EXPECT_EQ(counters.refused, 0);
  EXPECT_EQ(counters.last_payload_ms, 5);
  EXPECT_EQ(counters.lead_in, 32);
}

TEST_F(G711Instance, RefusalsCountTheirMillisecondsUntilRead) {
  create_decoder(audio_codec_alaw, 60);
  struct refusal {
    int32_t bytes;
    int32_t capacity;
  };
  // Three different reasons: 39 bytes is one below the shortest payload accepted above, 488 bytes
  // is 61 ms against a limit of 60, and 160 bytes need 320 samples where 319 are offered.
  for (const refusal& r : {refusal{39, 1024}, refusal{488, 1024}, refusal{160, 319}}) {
    SCOPED_TRACE(r.bytes);
    const as_decode_record record = decode(std::vector<uint8_t>(r.bytes, 0xD5), r.capacity);
    EXPECT_EQ(record.samples, 0);
    EXPECT_EQ(record.valid, 0);
    EXPECT_EQ(output_[0], 0x5555);
  }
  as_decode_stats counters = stats();
  // The 39 bytes count as 4 ms because the division by 8 drops the remainder. A refused payload
  // also updates last_payload_ms, here to the 20 of the last one.
  EXPECT_EQ(counters.refused, 4 + 61 + 20);
  EXPECT_EQ(counters.decoded, 0);
  EXPECT_EQ(counters.last_payload_ms, 20);
  EXPECT_EQ(counters.lead_in, 32);
  // A null output area is refused with its line.
  payload_.assign(160, 0xD5);
  // Filled by hand because decode() supplies an output area of its own.
  as_decode_record record;
  record.payload = payload_.data();
  record.length = 160;
  record.bytes_left = 0;
  record.output = nullptr;
  record.capacity_samples = 1024;
  record.samples = -1;
  record.valid = 0;
  testing::internal::CaptureStdout();
  ALG_activate(handle_);
  ALG_control(handle_, as_codec_cmd_process, &record);
  ALG_deactivate(handle_);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("horror in g711 decoder control"),
            std::string::npos);
  EXPECT_EQ(record.samples, 0);
  counters = stats();
  // Only the latest refusal is counted: 20 and not 105, since the read above cleared the earlier
  // 85. The next line shows the same again, with nothing decoded in between.
  EXPECT_EQ(counters.refused, 20);
  EXPECT_EQ(stats().refused, 0);
}

TEST_F(G711Instance, BothLawFlagsDecodeAndEncodeMuLaw) {
  create_decoder(audio_codec_alaw | audio_codec_ulaw);
  // 0x80 is +32124 in mu-law and -5504 in A-law: the settled 16 kHz output shows which.
  decode(std::vector<uint8_t>(160, 0x80));
  EXPECT_GT(output_[300], 30000);
  // The decoder must go before create_encoder replaces the handle, or it could no longer be
  // deleted.
  ALG_delete(handle_);
  handle_ = 0;
  create_encoder(audio_codec_alaw | audio_codec_ulaw);
  const int16_t silence[160] = {};
  std::vector<uint8_t> out;
  encode(silence, 1700, &out);
  // Silence tells the laws apart as well: mu-law codes 0 as 0xFF and A-law as 0xD5.
  EXPECT_EQ(out[0], 0xFF);
}

// A tick of 160 samples at 16 kHz is halved to 8 kHz and coded as one byte a sample, giving 80
// bytes for 10 ms. Byte 80 must keep its 0xEE marker.
TEST_F(G711Instance, EncoderGivesEightyBytesATick) {
  create_encoder(audio_codec_ulaw);
  const int16_t silence[160] = {};
  std::vector<uint8_t> out;
  as_encode_record record = encode(silence, 1700, &out);
  EXPECT_EQ(record.bytes_written, 80);
  EXPECT_EQ(record.milliseconds, 10);
  EXPECT_EQ(record.frames, 10);
  EXPECT_EQ(record.frames_dropped, 0);
  EXPECT_EQ(record.skip, 0);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 80), std::vector<uint8_t>(80, 0xFF));
  EXPECT_EQ(out[80], 0xEE);

  // One byte short drops the whole tick instead of writing part of it: skip is set, the 10 frames
  // move to frames_dropped and the output keeps its marker. The tick still reports its 10 ms.
  record = encode(silence, 79, &out);
  EXPECT_EQ(record.skip, 1);
  EXPECT_EQ(record.bytes_written, 0);
  EXPECT_EQ(record.frames_dropped, 10);
  EXPECT_EQ(record.milliseconds, 10);
  EXPECT_EQ(record.frames, 0);
  EXPECT_EQ(out[0], 0xEE);
}

TEST_F(G711Instance, EncoderLawsFollowTheFlags) {
  int16_t level[160];
  for (int16_t& sample : level) sample = 4000;
  struct flag_case {
    uint32_t flags;
    uint8_t settled;  // the code of the settled level (4000 x 16204 / 16384 = 3956)
  };
  for (const flag_case& c : {flag_case{audio_codec_alaw, alaw_encode(3956)},
                             flag_case{audio_codec_ulaw, mulaw_encode(3956)},
                             flag_case{0, static_cast<uint8_t>((3956 + 32768) >> 8)}}) {
    SCOPED_TRACE(c.flags);
    create_encoder(c.flags);
    std::vector<uint8_t> out;
    encode(level, 1700, &out);
    // The first tick fills the filter's history and the second, which overwrites the output, is
    // coded at the settled level. A single tick would still contain the rise from silence.
    encode(level, 1700, &out);
    EXPECT_EQ(out[40], c.settled);
    ALG_delete(handle_);
    handle_ = 0;
  }
}

// A sweep coded by ffmpeg's mu-law encoder at 8 kHz and decoded by the instance, against the
// analytic sweep at 16 kHz.
TEST_F(G711Instance, FfmpegMuLawSweepDecodesCleanly) {
  // Ends at 2400 Hz, 0.3 of the 8 kHz coding rate, the same margin as in the converter's own
  // quality test.
  const sweep s = {100, 2400, 1.0, 16000};
  scratch_directory directory;
  const std::string raw = directory.path() + "/sweep.raw";
  const std::string coded = directory.path() + "/sweep.ul";
  pcm16_write_file(raw, s.samples(8000));
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-y", "-f", "s16le", "-ar", "8000", "-ac",
                             "1", "-i", raw, "-c:a", "pcm_mulaw", "-f", "mulaw", coded},
                            nullptr),
            0);
  const std::vector<uint8_t> codes = oracle_read_file(coded);
  ASSERT_EQ(codes.size(), 8000u);
  create_decoder(audio_codec_ulaw);
  std::vector<int16_t> decoded;
  // Fifty payloads of 20 ms go through one instance in order. The decoder's filter history has to
  // carry over, since a new instance per payload would restart the filter from silence 50 times
  // within the sweep.
  for (size_t start = 0; start + 160 <= codes.size(); start += 160) {
    const as_decode_record record =
        decode(std::vector<uint8_t>(codes.begin() + start, codes.begin() + start + 160));
    ASSERT_EQ(record.samples, 320);
    decoded.insert(decoded.end(), output_.begin(), output_.begin() + 320);
  }
  const double snr = sweep_snr(decoded, 16000, s);
  std::printf("mu-law sweep through the decoder: %.1f dB\n", snr);
  // The same floor as the 8000 to 16000 Hz case of the converter test, so mu-law coding must not
  // push the result below it.
  EXPECT_GE(snr, 27.0);
}

TEST(G711PayloadMs, EightBytesAMillisecondAlsoInTheJitterBufferTable) {
  int32_t result = -1;
  int32_t ms = -1;
  // The duration comes back three ways, as the return value and through both pointers; these start
  // at -1 to show they were written. The hook form rounds down: 39 / 8 gives 4.
  EXPECT_EQ(g711dec_payload_ms(nullptr, nullptr, 160, &result, &ms), 20);
  EXPECT_EQ(result, 20);
  EXPECT_EQ(ms, 20);
  EXPECT_EQ(g711dec_payload_ms_hook(nullptr, 39), 4);
}

// The jitter buffer's hook table starts with G.711's duration in kinds 1 and 2.
TEST(G711PayloadMs, JitterBufferKindsOneAndTwoCountEightBytesAMillisecond) {
  media_manual_clock_start();
  for (int32_t kind : {1, 2}) {
    SCOPED_TRACE(kind);
    as_object object;
    media_object_header_init(&object, 42, nullptr);
    as_packet_buf_owner owner = {&object, nullptr};
    const as_packet_buf_create_params params{&owner, kind, 0, audio_codec_ulaw};
    as_packet_buf buffer;
    ASSERT_EQ(as_packet_buf_create(&params, &buffer), &buffer);
    for (uint16_t sequence = 1; sequence <= 3; ++sequence) {
      // 240 payload bytes are 30 ms at 8 kHz. The timestamp advances by 240 a packet to match, so
      // the three consecutive packets add up to 90 ms.
      std::vector<uint8_t> packet(rtp_fixed_header_bytes + 240, 0xFF);
      (void)rtp_write_header(0, 0x1234, sequence * 240u, sequence, 0, packet.data(), packet.size());
      int32_t out = -1;
      as_packet_buf_add(&buffer, packet.data(), static_cast<int32_t>(packet.size()), 0, &out, 0);
    }
    EXPECT_EQ(as_packet_buf_ms_ahead(&buffer, 0), 3 * 30);
    as_packet_buf_destroy(&buffer);
  }
  // Comes after both buffers have been destroyed, because resetting the heap under a live buffer
  // would leave it pointing at memory it no longer owns.
  as_heap_reset_for_tests();
  media_manual_clock_stop();
}

}  // namespace
