// The capture path's echo canceller and noise suppressor: speexdsp's linear canceller, then
// the WebRTC audio processing module's canceller and noise suppressor.
//
// Why two: WebRTC's canceller takes the echo far down, but its nonlinear stage, which
// cannot be switched off, judges a band by how much of the microphone its own linear filter
// removed; while both ends talk it cuts the near talker out of a third of the blocks and
// more. speexdsp's canceller is linear only, keeps the near talker whole, and leaves the
// echo about 20 dB down. Behind it WebRTC sees the near talker well above what echo is left,
// keeps it, and takes the rest of the echo away.
#include "devices/echo_canceller.h"

#include "devices/echo_step.h"

#include <speex/speex_echo.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "media/base/as_base.h"

namespace {

constexpr int kRateHz = 16'000;
constexpr int kSamplesPerMs = kRateHz / 1000;
// What the library's figures read while it has none.
constexpr int kNoFigure = -100;

// The linear stage's filter: the lead below, up to 100 ms that the delay given may be short
// (what a device holds unseen), and the room's reverberation. 200 ms left the echo 37 dB down
// in an 80 ms room against 44 dB with 300, and 400 gained nothing; 300 costs about 4 ms of
// CPU per second of audio.
constexpr int kLinearTailMs = 300;
// Its reference starts this much before the far-end block the delay points at, so that a
// delay given too large by up to this much still leaves the echo inside the filter.
constexpr int kLinearLeadMs = 30;
// The delay given, as measured through a sound server, wanders by 10-20 ms from block to block
// (the devices' cursors move in bursts) around a truth that is steady between the rare real
// steps (a ring reset, a server that grows its buffer). Each move of the delay a stage works
// with shifts the echo inside its filter, which must then learn it again; so the stages hold
// one delay until the delays given have stayed further than kDelayStrayMs from it for
// kDelayStrayBlocks blocks in a row. Measured on recorded calls through PulseAudio, holding it
// took the echo 2-8 dB further down in 8 rows of 12 against following it block by block.
constexpr int kDelayStrayMs = 20;
constexpr int kDelayStrayBlocks = 50;
// How often the echo's own place is looked for (echo_step.h), in blocks: a step followed within
// 20 blocks left double talk through a sound server as whole as no step at all, 50 blocks
// late cut the near talker in a third of its blocks.
constexpr int kStepLookBlocks = 10;
// The delays given are a guide to the echo's step only once the linear stage has learnt the
// room (about 8 s of far end takes its echo 20 dB down): before, its estimate matches the
// microphone weakly anywhere, and a weak match near where they point proves nothing.
constexpr int kGuidedAfterBlocks = 500;
// The suppressor's level: moderate, and low while the near talker is heard once the linear
// stage has learnt the room. Moderate takes down what echo the linear stages leave while they
// learn a path, or have just lost it (the stage started again, a control read a block again or
// dropped one), and where they never learn it (10 ms buffers through a sound server): with the
// far end alone low left the echo 25-35 dB down where moderate gave 50 and more. But while both
// ends talk moderate cuts the near talker: replaying twelve recorded calls through PulseAudio
// (60 ms room and buffers, the near talker 6 dB above the echo at the microphone) it cut 27-38%
// of the double-talk blocks in three, the output's SNR 0.9-1.6 dB below the microphone's; low
// while the near talker is heard: 18-22% in those (one still 0.4 dB below the microphone's),
// and in all twelve the output's SNR rose by 0.6-1.2 dB. High cut 43-59%.
// Learnt: the stage takes kLearntDb or more out of the blocks the far end talks in while the
// near talker is not heard (smoothed by kLearntSmoothing, about thirty blocks); it stays learnt
// until that falls below kUnlearntDb.
constexpr double kLearntDb = 10;
constexpr double kUnlearntDb = 7;
constexpr double kLearntSmoothing = 0.03;
// The near talker is heard: the stage's estimate of the echo matches the microphone no better
// than kTalkBlockMatch (a voice 5 dB above the echo leaves about 0.5) in kTalkRunBlocks blocks
// in a row (the far end alone falls that low for a block or two, where speech starts or the
// room rings; at 5 blocks it passed for a near talker now and then); low is held kTalkBlocks
// after such a run. Blocks quieter than kBlockEnergyMin (about -50 dBFS) say nothing.
constexpr double kTalkBlockMatch = 0.7;
constexpr int kTalkRunBlocks = 12;
constexpr int kTalkBlocks = 30;
constexpr double kBlockEnergyMin = double{echo_canceller_block_samples} * 100 * 100;
// Blocks of moderate suppression after a control's correction.
constexpr int kDisturbedBlocks = 50;
// The far end as handed over: the longest delay, the lead and a block, rounded to a power of
// two.
constexpr size_t kFarHistory = 16'384;
static_assert(kFarHistory >= (echo_canceller_delay_max_ms + kLinearLeadMs) * kSamplesPerMs +
                                 2 * echo_canceller_block_samples);

std::atomic<bool> creation_fails{false};

}  // namespace

struct echo_canceller {
  SpeexEchoState* linear = nullptr;               // owned
  webrtc::AudioProcessing* processing = nullptr;  // owned
  webrtc::AudioFrame frame;                // the library's block record, reused for both streams
  std::array<int16_t, kFarHistory> far{};  // the far end as handed over, a ring
  uint64_t far_samples = 0;                // handed over so far
  int32_t held_delay_ms = -1;              // the delay chosen from the ones given
  int64_t held_balance = 0;                // far_blocks - near_blocks when it was chosen
  int32_t strayed_blocks = 0;              // in a row with the delay given far from it
  int64_t strayed_sum_ms = 0;              // how far each was from the standing delay
  int32_t delay_ms = 0;
  bool measured = false;  // the library has given figures
  int32_t echo_return_loss_db = 0;
  int32_t enhancement_db = 0;
  uint64_t far_blocks = 0;
  uint64_t near_blocks = 0;
  uint64_t refused_blocks = 0;
  std::array<int16_t, echo_canceller_block_samples> last_cleaned{};
  echo_step_finder steps;
  double learnt_db = 0;          // what the linear stage takes out of its echo (kLearntDb)
  int32_t disturbed_blocks = 0;  // of moderate suppression left after a correction
  int32_t talk_blocks = 0;       // of low suppression left after the near talker was heard
  int32_t talk_run = 0;          // blocks in a row that sounded like the near talker
  int64_t last_balance = 0;      // block_balance at the last block, to see a correction
  bool low_suppression = false;
  uint64_t low_suppression_blocks = 0;
  int32_t followed_samples = 0;  // the echo's steps followed since the delay was last held
  int32_t blocks_to_look = kStepLookBlocks;
  int32_t linear_blocks = 0;  // since the linear stage last started, up to kGuidedAfterBlocks

  ~echo_canceller() {
    if (linear) speex_echo_state_destroy(linear);
    delete processing;
  }
};

namespace {

// The library's settings, in the order they are applied; the first that fails is the result.
int32_t configure(webrtc::AudioProcessing* processing) {
  using webrtc::AudioProcessing;
  webrtc::EchoCancellation* echo = processing->echo_cancellation();
  webrtc::NoiseSuppression* noise = processing->noise_suppression();
  const int results[] = {
      processing->Initialize(kRateHz, kRateHz, kRateHz, AudioProcessing::kMono,
                             AudioProcessing::kMono, AudioProcessing::kMono),
      // Capture and playback run on one clock here (one card, or one sound server).
      echo->enable_drift_compensation(false),
      // Moderate suppression until the linear stage has learnt the room (choose_suppression).
      echo->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression),
      echo->enable_metrics(true),
      echo->Enable(true),
      // Moderate noise suppression: with the linear stage ahead, low, moderate and high cut
      // the near talker alike in double talk (7-9% of the blocks); moderate left the echo 6 dB
      // further down than low, and high, 5 dB further still, works harder on a desk's own
      // noise and the voice in it than a measured figure shows.
      noise->set_level(webrtc::NoiseSuppression::kModerate),
      noise->Enable(true),
  };
  for (int result : results)
    if (result != AudioProcessing::kNoError) return result;
  return 0;
}

void fill_frame(webrtc::AudioFrame* frame, const int16_t* block) {
  frame->sample_rate_hz_ = kRateHz;
  frame->num_channels_ = 1;
  frame->samples_per_channel_ = echo_canceller_block_samples;
  std::memcpy(frame->data_, block, echo_canceller_block_samples * sizeof(int16_t));
}

}  // namespace

int32_t echo_canceller_create(echo_canceller** out) {
  if (creation_fails.load(std::memory_order_relaxed))
    return webrtc::AudioProcessing::kCreationFailedError;
  auto* canceller = new (std::nothrow) echo_canceller;
  if (!canceller) return webrtc::AudioProcessing::kCreationFailedError;
  // The extended filter: 128 ms of echo path and robustness against delays that wander (a
  // sound server's, a loaded machine's). The delay is the measured one, devices included:
  // the library's own estimate (DelayAgnostic) did worse on every room measured (the delay
  // reported 100 ms short: 36 dB against 51; the echo 120 ms past it: 9 dB against 29;
  // generation 5's rings: 18 dB against 52), and it would hide a device layer that reports
  // its delay wrong.
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
  canceller->processing = webrtc::AudioProcessing::Create(config);
  canceller->linear =
      speex_echo_state_init(echo_canceller_block_samples, kLinearTailMs * kSamplesPerMs);
  if (canceller->linear) {
    int rate = kRateHz;
    speex_echo_ctl(canceller->linear, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  }
  int32_t result = canceller->processing && canceller->linear
                       ? configure(canceller->processing)
                       : webrtc::AudioProcessing::kCreationFailedError;
  if (result < 0) {
    delete canceller;
    return result;
  }
  *out = canceller;
  return 0;
}

void echo_canceller_release(echo_canceller** canceller) {
  delete *canceller;
  *canceller = nullptr;
}

echo_canceller* echo_canceller_start() {
  echo_canceller* canceller = nullptr;
  const int32_t result = echo_canceller_create(&canceller);
  if (result < 0) {
    as_log(0, 3, "Echo canceller failed to start (error %d): the capture passes unchanged", result);
    return nullptr;
  }
  as_log_text(0, 0,
              "Echo canceller started: 300 ms linear stage, 128 ms filter, moderate noise "
              "suppression");
  return canceller;
}

void echo_canceller_far_end(echo_canceller* canceller,
                            const int16_t block[echo_canceller_block_samples]) {
  for (int i = 0; i < echo_canceller_block_samples; ++i)
    canceller->far[(canceller->far_samples + static_cast<uint64_t>(i)) % kFarHistory] = block[i];
  canceller->far_samples += echo_canceller_block_samples;
  fill_frame(&canceller->frame, block);
  ++canceller->far_blocks;
  if (canceller->processing->ProcessReverseStream(&canceller->frame) !=
      webrtc::AudioProcessing::kNoError)
    ++canceller->refused_blocks;
}

namespace {

// Far-end blocks handed over beyond near-end blocks processed. Each tick normally brings one
// of each; a speaker slot played twice brings two far-end blocks, a slot overwritten none, a
// capture block read twice no near-end block, a skipped one two. Each such step moves the echo
// by exactly one block against the far end as handed over: a block later for each far-end
// block more.
int64_t block_balance(const echo_canceller* canceller) {
  return static_cast<int64_t>(canceller->far_blocks) -
         static_cast<int64_t>(canceller->near_blocks);
}

// The delays given, as the stages have them: the held one, moved by a block for each step of
// the balance since it was chosen. Both streams stay whole through such a step (no block
// twice, none left out), so the filters, learnt on them, stay right.
int32_t anchor_delay(const echo_canceller* canceller) {
  const int64_t steps = block_balance(canceller) - canceller->held_balance;
  return static_cast<int32_t>(canceller->held_delay_ms +
                              steps * echo_canceller_block_samples / kSamplesPerMs);
}

// Where both stages stand, in samples: the anchor and the echo's own steps followed since it
// was set.
int64_t standing_samples(const echo_canceller* canceller) {
  return std::clamp<int64_t>(int64_t{anchor_delay(canceller)} * kSamplesPerMs +
                                 canceller->followed_samples,
                             0, int64_t{echo_canceller_delay_max_ms} * kSamplesPerMs);
}

// The same to the nearest millisecond: what the second stage is given.
int32_t standing_delay(const echo_canceller* canceller) {
  return static_cast<int32_t>((standing_samples(canceller) + kSamplesPerMs / 2) / kSamplesPerMs);
}

// Moves both stages by the echo's own step, filters kept, when the microphone shows one.
echo_step_verdict follow_step(echo_canceller* canceller, const int32_t* expected = nullptr) {
  const echo_step_found found = echo_step_find(&canceller->steps, expected);
  if (found.verdict == echo_step_verdict::moved) {
    canceller->followed_samples += found.step;
    echo_step_forget(&canceller->steps);
    // The estimate that stopped matching the microphone was the step's doing, not a talker's.
    canceller->talk_run = 0;
    canceller->talk_blocks = 0;
    as_log(0, 0, "Echo step of %d samples followed", found.step);
  }
  return found.verdict;
}

// The delay held: the first one given, kept until the delays given have stayed further than
// kDelayStrayMs from the anchor for kDelayStrayBlocks blocks in a row, then moved by their mean
// distance from it over that stretch (the distance, not the delays themselves: a control that
// corrects meanwhile, as one does after a server held the stream, moves both alike). Where the
// stages stand moves with it only when the echo says nothing of its own place: if it shows a
// step, that step is followed; if it is where they stand (a step already followed), they stay.
// True if the stages start again at a new place.
bool hold_delay(echo_canceller* canceller, int32_t delay_ms) {
  if (canceller->held_delay_ms < 0) {
    canceller->held_delay_ms = delay_ms;
    canceller->held_balance = block_balance(canceller);
    return false;
  }
  const int32_t was = anchor_delay(canceller);
  if (std::abs(delay_ms - was) <= kDelayStrayMs) {
    canceller->strayed_blocks = 0;
    canceller->strayed_sum_ms = 0;
    return false;
  }
  ++canceller->strayed_blocks;
  canceller->strayed_sum_ms += delay_ms - was;
  if (canceller->strayed_blocks < kDelayStrayBlocks) return false;
  const auto strayed_ms =
      static_cast<int32_t>(canceller->strayed_sum_ms / canceller->strayed_blocks);
  canceller->strayed_blocks = 0;
  canceller->strayed_sum_ms = 0;
  // Once a step of the echo has been followed, the stages stand where the echo was found, and
  // delays given that catch up with it (within kDelayStrayMs of the steps followed) move only
  // the anchor. Before that, an echo the linear stage finds in place may lie anywhere in its
  // long filter, where the second stage does not reach; and delays given that moved by much
  // else say something the echo has not shown: the stages start again at the delays' new place.
  // The look made here is told where the delays given say the echo went: while both ends talk
  // the echo's match there is weak, and a restart then would leave the near talker to the
  // suppressor until the far end talks alone again for seconds.
  const int32_t expected = strayed_ms * kSamplesPerMs - canceller->followed_samples;
  const bool guided = canceller->linear_blocks >= kGuidedAfterBlocks;
  const bool followed =
      follow_step(canceller, guided ? &expected : nullptr) == echo_step_verdict::moved;
  const int32_t followed_ms = canceller->followed_samples / kSamplesPerMs;
  const bool restart = !followed && (canceller->followed_samples == 0 ||
                                     std::abs(strayed_ms - followed_ms) > kDelayStrayMs);
  const int64_t standing = standing_samples(canceller);
  canceller->held_delay_ms = std::clamp(was + strayed_ms, 0, echo_canceller_delay_max_ms);
  canceller->held_balance = block_balance(canceller);
  canceller->followed_samples =
      restart ? 0
              : static_cast<int32_t>(standing - int64_t{canceller->held_delay_ms} * kSamplesPerMs);
  if (restart)
    as_log(0, 0, "Echo delay moved from %d to %d ms", was, canceller->held_delay_ms);
  else
    as_log(0, 0, "Echo delay given moved from %d to %d ms, the echo's own place kept", was,
           canceller->held_delay_ms);
  return restart;
}

// From one block (the microphone as it came, the linear stage's output and its reference):
// whether the near talker is heard, how far the stage has learnt the room, and whether a
// control just corrected. `moved`: the stage started again.
void listen_for_talker(echo_canceller* canceller, const int16_t* mic, const int16_t* cleaned,
                       const int16_t* reference, bool moved) {
  if (moved) canceller->learnt_db = 0;
  const int64_t balance = block_balance(canceller);
  if (balance != canceller->last_balance) canceller->disturbed_blocks = kDisturbedBlocks;
  else if (canceller->disturbed_blocks > 0) --canceller->disturbed_blocks;
  canceller->last_balance = balance;
  double mic_energy = 0, left_energy = 0, estimate_energy = 0, product = 0, far_energy = 0;
  for (int i = 0; i < echo_canceller_block_samples; ++i) {
    const double heard = mic[i];
    const double left = cleaned[i];
    const double estimate = heard - left;
    far_energy += static_cast<double>(reference[i]) * reference[i];
    mic_energy += heard * heard;
    left_energy += left * left;
    estimate_energy += estimate * estimate;
    product += heard * estimate;
  }
  if (canceller->talk_blocks > 0) --canceller->talk_blocks;
  if (mic_energy < kBlockEnergyMin) return;
  const double match = product / std::sqrt(mic_energy * estimate_energy + 1);
  canceller->talk_run = match < kTalkBlockMatch ? canceller->talk_run + 1 : 0;
  if (canceller->talk_run >= kTalkRunBlocks) canceller->talk_blocks = kTalkBlocks;
  // Learning is gauged over every block the far end talks in, not only those the stage matches
  // well (with 10 ms buffers a few blocks match well, most do not), and not while the near
  // talker talks.
  if (far_energy < kBlockEnergyMin || canceller->talk_run > 0 || canceller->talk_blocks > 0)
    return;
  const double taken_db = 10 * std::log10(mic_energy / (left_energy + 1));
  canceller->learnt_db += kLearntSmoothing * (taken_db - canceller->learnt_db);
}

// The linear stage: the far end that reached the microphone `delay_samples` ago, from
// kLinearLeadMs earlier, taken out of `block` in place. `moved`: the delay held moved.
void cancel_linearly(echo_canceller* canceller, int16_t block[echo_canceller_block_samples],
                     int64_t delay_samples, bool moved) {
  // A filter learnt for the old alignment would put echo in, not take it out.
  if (moved) {
    speex_echo_state_reset(canceller->linear);
    echo_step_forget(&canceller->steps);
    canceller->linear_blocks = 0;
  }
  if (canceller->linear_blocks < kGuidedAfterBlocks) ++canceller->linear_blocks;
  // The latest block handed over starts one block back; the one the delay points at is
  // delay_samples further, and the reference starts kLinearLeadMs after it.
  const uint64_t back =
      echo_canceller_block_samples +
      static_cast<uint64_t>(std::max<int64_t>(0, delay_samples - kLinearLeadMs * kSamplesPerMs));
  std::array<int16_t, echo_canceller_block_samples> reference{};
  for (int i = 0; i < echo_canceller_block_samples; ++i) {
    const uint64_t at = canceller->far_samples - back + static_cast<uint64_t>(i);
    // Before the first far end (the subtraction wrapped), or older than the ring: silence.
    if (at < canceller->far_samples && canceller->far_samples - at <= kFarHistory)
      reference[static_cast<size_t>(i)] = canceller->far[at % kFarHistory];
  }
  std::array<int16_t, echo_canceller_block_samples> cleaned;
  speex_echo_cancellation(canceller->linear, block, reference.data(), cleaned.data());
  echo_step_keep(&canceller->steps, block, cleaned.data(), echo_canceller_block_samples);
  listen_for_talker(canceller, block, cleaned.data(), reference.data(), moved);
  std::memcpy(block, cleaned.data(), sizeof cleaned);
}

// The second stage's suppression for this block (kLearntDb).
void choose_suppression(echo_canceller* canceller) {
  const double needed = canceller->low_suppression ? kUnlearntDb : kLearntDb;
  const bool low = canceller->learnt_db >= needed && canceller->disturbed_blocks == 0 &&
                   canceller->talk_blocks > 0;
  if (low) ++canceller->low_suppression_blocks;
  if (low == canceller->low_suppression) return;
  canceller->low_suppression = low;
  canceller->processing->echo_cancellation()->set_suppression_level(
      low ? webrtc::EchoCancellation::kLowSuppression
          : webrtc::EchoCancellation::kModerateSuppression);
}

}  // namespace

void echo_canceller_near_end(echo_canceller* canceller, int16_t block[echo_canceller_block_samples],
                             int32_t delay_ms) {
  canceller->delay_ms = std::clamp(delay_ms, 0, echo_canceller_delay_max_ms);
  const bool moved = hold_delay(canceller, canceller->delay_ms);
  if (--canceller->blocks_to_look <= 0) {
    canceller->blocks_to_look = kStepLookBlocks;
    follow_step(canceller);
  }
  cancel_linearly(canceller, block, standing_samples(canceller), moved);
  choose_suppression(canceller);
  const int32_t standing_ms = standing_delay(canceller);
  fill_frame(&canceller->frame, block);
  ++canceller->near_blocks;
  webrtc::AudioProcessing* processing = canceller->processing;
  // The delay must be given before every block the canceller processes. The library pairs
  // each near-end block with the far end it buffered in order, so a step of the balance moves
  // its pairing by the block that moved the standing delay: the two agree.
  if (processing->set_stream_delay_ms(standing_ms) != webrtc::AudioProcessing::kNoError ||
      processing->ProcessStream(&canceller->frame) != webrtc::AudioProcessing::kNoError) {
    ++canceller->refused_blocks;
  } else {
    std::memcpy(block, canceller->frame.data_, echo_canceller_block_samples * sizeof(int16_t));
  }
  std::memcpy(canceller->last_cleaned.data(), block, sizeof canceller->last_cleaned);
}

void echo_canceller_near_end_again(echo_canceller* canceller,
                                   int16_t block[echo_canceller_block_samples]) {
  std::memcpy(block, canceller->last_cleaned.data(), sizeof canceller->last_cleaned);
}

echo_canceller_figures echo_canceller_get_figures(echo_canceller* canceller) {
  webrtc::EchoCancellation::Metrics metrics;
  if (canceller->processing->echo_cancellation()->GetMetrics(&metrics) ==
          webrtc::AudioProcessing::kNoError &&
      metrics.echo_return_loss.average != kNoFigure &&
      metrics.echo_return_loss_enhancement.average != kNoFigure) {
    canceller->measured = true;
    canceller->echo_return_loss_db = metrics.echo_return_loss.average;
    canceller->enhancement_db = metrics.echo_return_loss_enhancement.average;
  }
  return {canceller->measured,      canceller->echo_return_loss_db, canceller->enhancement_db,
          canceller->delay_ms,      canceller->far_blocks,          canceller->near_blocks,
          canceller->refused_blocks, canceller->low_suppression_blocks};
}

void echo_canceller_fail_creation_for_tests(bool fail) {
  creation_fails.store(fail, std::memory_order_relaxed);
}
