// The capture path's echo canceller and noise suppressor: speexdsp's linear canceller, then
// the WebRTC audio processing module's canceller and noise suppressor.
//
// Why two: WebRTC's canceller takes the echo far down, but its nonlinear stage, which
// cannot be switched off, judges a band by how much of the microphone its own linear filter
// removed; while both ends talk it cuts the near talker out of a third of the blocks and
// more. speexdsp's canceller is linear only, keeps the near talker whole, and leaves the
// echo about 10-20 dB down. Behind it WebRTC sees the near talker above what echo is left,
// keeps most of it, and takes the rest of the echo away. Where the near talker is heard over
// the far end before the linear stage has learnt the room (a far end that talks in words
// teaches it slowly), WebRTC's canceller still cuts it: there its output is left out and the
// linear stage's passes to the noise suppressor, the echo masked by the voice above it.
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
// How far the delays given may move from the steps followed, the echo's own place unseen, for a
// linear stage that has learnt the room to stay where it stands (hold_delay).
constexpr int kDelayHoldMs = 2 * kDelayStrayMs;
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
// The near talker heard over the far end, told by level, which needs no learnt room: the
// echo of a room stays below the far end by its echo return loss, and the microphone block
// is compared with the loudest far-end block that can echo in it (from kLinearLeadMs before
// the standing delay to kFarWindowLateBlocks after it, the linear stage's reach). Blocks whose
// echo the linear stage's estimate matches kEchoOnlyMatch or better are echo alone (in live
// double talk 38 of 1,600 such blocks held the near talker, which a percentile bears); the
// 98th percentile of their level against the far end (the loudest of the first
// kEdgeBlocksMin, then tracked in steps of kEdgeUpDb) is the room's edge, the loudest an echo
// comes, and a block more than kOverEdgeDb above it holds the near talker: the second stage's
// canceller is left out for kOverFarBlocks blocks. On ten recorded live calls replayed (a 60
// ms room through PulseAudio, the near talker 6 dB above the echo) this found 87-89% of the
// double-talk blocks, the delay given right or 30 ms off; the same calls without the near
// talker set it off in no block. The edge came to -9 to -10 dB, the room's loss.
constexpr double kEchoOnlyMatch = 0.8;
constexpr double kEdgeQuantile = 0.98;
constexpr double kEdgeUpDb = 1.0;
constexpr double kEdgeDownDb = kEdgeUpDb * (1 - kEdgeQuantile) / kEdgeQuantile;
constexpr int kEdgeBlocksMin = 5;
constexpr double kOverEdgeDb = 3;
constexpr int kOverFarBlocks = 20;
constexpr int kFarWindowLateBlocks = (kLinearTailMs - kLinearLeadMs) / 10;
constexpr double kFarTalks = 4 * kBlockEnergyMin;
// Far-end block energies kept: the longest delay, the lead and the window, rounded up.
constexpr size_t kFarEnergyBlocks = 128;
static_assert(kFarEnergyBlocks >= (echo_canceller_delay_max_ms + kLinearLeadMs) * kSamplesPerMs /
                                          echo_canceller_block_samples +
                                      kFarWindowLateBlocks + 1);
// WebRTC's canceller gives each sample this much later than it took it (its 64-sample
// partitions of the 160-sample block); the linear stage's output is delayed alike before it
// stands in, so that a switch between the two neither repeats nor drops a sound.
constexpr int kEchoStageLagSamples = 112;
constexpr double kEstimateSmoothing = 0.3;
// The far end as handed over: the longest delay, the lead and a block, rounded to a power of
// two.
constexpr size_t kFarHistory = 16'384;
static_assert(kFarHistory >= (echo_canceller_delay_max_ms + kLinearLeadMs) * kSamplesPerMs +
                                 2 * echo_canceller_block_samples);

// Where the linear stage's filter holds the echo, read every kPlaceBlocks blocks: the
// millisecond of its taps with the most energy, once that stands clear of the rest (kTapClear
// times their mean or more) at the same place twice. WebRTC's canceller covers 128 ms of echo
// path from the delay it is given and did well with the echo up to 120 ms past it; the
// devices may hold more than they say (through ALSA's pulse PCM and PulseAudio's own protocol
// the echo came 40-50 ms past the delay given in some runs and 125-145 ms past it in others,
// where WebRTC's stage took little of it: ten such live calls replayed came 11-39 dB down,
// 29-57 with the delays given 50 ms larger, 26-44 with this move, which leaves calls of the
// first kind alone). An echo found more than kEchoPastMaxMs past where the stages stand moves
// both to have it kEchoPastMs past them, the linear stage starting again (it cannot shift its
// filter); the move holds for the rest of the call, as the devices' unseen hold does.
constexpr int kPlaceBlocks = 25;
constexpr double kTapClear = 10;
constexpr int kEchoPastMaxMs = 120;
constexpr int kEchoPastMs = 50;
constexpr int kNoTap = -1000;

std::atomic<bool> creation_fails{false};

}  // namespace

struct echo_canceller {
  SpeexEchoState* linear = nullptr;               // owned
  webrtc::AudioProcessing* processing = nullptr;  // owned: WebRTC's canceller
  webrtc::AudioProcessing* noise = nullptr;       // owned: its noise suppressor, behind the choice
  webrtc::AudioFrame frame;                // the library's block record, reused for both streams
  std::array<int16_t, kFarHistory> far{};  // the far end as handed over, a ring
  uint64_t far_samples = 0;                // handed over so far
  std::array<double, kFarEnergyBlocks> far_energy{};  // of each far-end block, a ring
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
  int32_t blocks_to_place = kPlaceBlocks;
  int32_t strongest_tap_ms = kNoTap;  // at the last look, when it stood clear (kPlaceBlocks)
  int32_t found_past_samples = 0;     // where the stages stand beyond the delays given
  std::array<int32_t, kLinearTailMs * kSamplesPerMs> taps{};  // the linear stage's, as read
  int32_t linear_blocks = 0;  // since the linear stage last started, up to kGuidedAfterBlocks
  double echo_edge_db = 0;     // the room's edge (kOverEdgeDb), once echo_edge_blocks > 0
  int32_t echo_edge_blocks = 0;  // echo-only blocks seen, up to kEdgeBlocksMin
  int32_t placed_blocks = 0;  // echo-alone blocks matched since the stage last started
  int32_t over_far_blocks = 0;  // left of the second stage's canceller left out
  uint64_t over_far_total = 0;
  float near_weight = 0;  // of near_late in the last block's end (choose_output)
  double estimate_weight = 0;  // keep_for_near_talker's
  // What passes while the near talker is heard over the far end, kEchoStageLagSamples behind,
  // then the block.
  std::array<int16_t, kEchoStageLagSamples + echo_canceller_block_samples> near_late{};

  ~echo_canceller() {
    if (linear) speex_echo_state_destroy(linear);
    delete processing;
    delete noise;
  }
};

namespace {

// The library's settings, in the order they are applied; the first that fails is the result.
// Two instances: the canceller, and the noise suppressor behind the choice between its output
// and the linear stage's.
int32_t configure(webrtc::AudioProcessing* processing, webrtc::AudioProcessing* noise_processing) {
  using webrtc::AudioProcessing;
  webrtc::EchoCancellation* echo = processing->echo_cancellation();
  webrtc::NoiseSuppression* noise = noise_processing->noise_suppression();
  const int results[] = {
      processing->Initialize(kRateHz, kRateHz, kRateHz, AudioProcessing::kMono,
                             AudioProcessing::kMono, AudioProcessing::kMono),
      noise_processing->Initialize(kRateHz, kRateHz, kRateHz, AudioProcessing::kMono,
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
  canceller->noise = webrtc::AudioProcessing::Create();
  canceller->linear =
      speex_echo_state_init(echo_canceller_block_samples, kLinearTailMs * kSamplesPerMs);
  if (canceller->linear) {
    int rate = kRateHz;
    speex_echo_ctl(canceller->linear, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  }
  int32_t result = canceller->processing && canceller->noise && canceller->linear
                       ? configure(canceller->processing, canceller->noise)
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
  double energy = 0;
  for (int i = 0; i < echo_canceller_block_samples; ++i)
    energy += static_cast<double>(block[i]) * block[i];
  canceller->far_energy[canceller->far_blocks % kFarEnergyBlocks] = energy;
  fill_frame(&canceller->frame, block);
  ++canceller->far_blocks;
  if (canceller->processing->ProcessReverseStream(&canceller->frame) !=
      webrtc::AudioProcessing::kNoError)
    ++canceller->refused_blocks;
}

void echo_canceller_far_end_unplayed(echo_canceller* canceller, int32_t blocks) {
  // The far ring is the shorter of the two the blocks went into (kFarEnergyBlocks the other).
  static_assert(kFarHistory / echo_canceller_block_samples < kFarEnergyBlocks);
  const uint64_t kept = std::min<uint64_t>(canceller->far_samples, kFarHistory) /
                        echo_canceller_block_samples;
  const auto taken = static_cast<int32_t>(
      std::min<uint64_t>(static_cast<uint64_t>(std::max(blocks, 0)), kept));
  if (taken == 0) return;
  canceller->far_samples -= static_cast<uint64_t>(taken) * echo_canceller_block_samples;
  canceller->far_blocks -= static_cast<uint64_t>(taken);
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
                                 canceller->followed_samples + canceller->found_past_samples,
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
  // the anchor. Before that (and before the stage has learnt the room), an echo the linear
  // stage finds in place may lie anywhere in its long filter, where the second stage does not
  // reach; and delays given that moved by much else say something the echo has not shown: the
  // stages start again at the delays' new place.
  // The look made here is told where the delays given say the echo went: while both ends talk
  // the echo's match there is weak, and a restart then would leave the near talker to the
  // suppressor until the far end talks alone again for seconds.
  const int32_t expected = strayed_ms * kSamplesPerMs - canceller->followed_samples;
  const bool guided = canceller->linear_blocks >= kGuidedAfterBlocks;
  const echo_step_verdict verdict = follow_step(canceller, guided ? &expected : nullptr);
  const bool followed = verdict == echo_step_verdict::moved;
  // Once the stage has learnt the room, an echo found where the stages stand has not moved,
  // whatever the delays given say (the capture side's figures catching up with a server's
  // buffer, 30 ms at a time, moved them with the echo in place, and a start again there
  // left a 60 ms room's call 20 dB down).
  const bool in_place = guided && verdict == echo_step_verdict::in_place;
  const int32_t followed_ms = canceller->followed_samples / kSamplesPerMs;
  const int32_t disagreement_ms = std::abs(strayed_ms - followed_ms);
  // Nor has it moved far while the linear stage still takes it down as far as a learnt room
  // and the delays given differ from the steps followed by no more than kDelayHoldMs: a look
  // that says nothing (the far end between words, the near talker) then leaves the stages
  // where they stand, and a step the echo did make is followed at a later look. Restarting
  // there (delays given that went 23-30 ms past the server's jump just followed) cost live
  // calls their next two seconds. A larger move of the delays given (a jump the finder has
  // not seen, the far end silent since) starts the stages again at it.
  const bool holding = guided && canceller->learnt_db >= kLearntDb &&
                       disagreement_ms <= kDelayHoldMs;
  const bool restart = !followed && !in_place && !holding &&
                       (canceller->followed_samples == 0 ||
                        disagreement_ms > kDelayStrayMs);
  const int64_t standing = standing_samples(canceller);
  canceller->held_delay_ms = std::clamp(was + strayed_ms, 0, echo_canceller_delay_max_ms);
  canceller->held_balance = block_balance(canceller);
  canceller->followed_samples =
      restart ? 0
              : static_cast<int32_t>(standing - int64_t{canceller->held_delay_ms} * kSamplesPerMs -
                                     canceller->found_past_samples);
  if (restart)
    as_log(0, 0, "Echo delay moved from %d to %d ms", was, canceller->held_delay_ms);
  else
    as_log(0, 0, "Echo delay given moved from %d to %d ms, the echo's own place kept", was,
           canceller->held_delay_ms);
  return restart;
}

// Where the linear stage's filter holds the echo, once its strongest millisecond of taps stands
// clear of the rest and stays put (kPlaceBlocks): an echo further than kEchoPastMaxMs past where the stages
// stand is out of the second stage's reach, and both stages move to have it kEchoPastMs past
// them, the first starting again. True if they do.
bool place_echo(echo_canceller* canceller) {
  if (--canceller->blocks_to_place > 0) return false;
  canceller->blocks_to_place = kPlaceBlocks;
  speex_echo_ctl(canceller->linear, SPEEX_ECHO_GET_IMPULSE_RESPONSE, canceller->taps.data());
  // The taps' energy millisecond by millisecond: a room's echo starts with its strongest.
  int32_t strongest_ms = 0;
  double strongest = 0, energy = 0;
  for (int32_t ms = 0; ms < kLinearTailMs; ++ms) {
    double here = 0;
    for (int32_t i = 0; i < kSamplesPerMs; ++i) {
      const double tap = canceller->taps[static_cast<size_t>(ms * kSamplesPerMs + i)];
      here += tap * tap;
    }
    energy += here;
    if (here > strongest) {
      strongest = here;
      strongest_ms = ms;
    }
  }
  const bool clear = energy > 0 && strongest * kLinearTailMs >= kTapClear * energy;
  const bool stayed = clear && std::abs(strongest_ms - canceller->strongest_tap_ms) <= 1;
  canceller->strongest_tap_ms = clear ? strongest_ms : kNoTap;
  const int32_t past_ms = strongest_ms - kLinearLeadMs;
  if (!stayed || past_ms <= kEchoPastMaxMs) return false;
  canceller->found_past_samples += (past_ms - kEchoPastMs) * kSamplesPerMs;
  as_log(0, 0, "Echo found %d ms past where the stages stand: they start again %d ms later",
         past_ms, past_ms - kEchoPastMs);
  return true;
}

// The loudest far-end block that can echo in the near-end block now processed (kOverEdgeDb).
double loudest_far_in_reach(const echo_canceller* canceller) {
  const int64_t standing_blocks = standing_samples(canceller) / echo_canceller_block_samples;
  const int64_t lead_blocks = kLinearLeadMs * kSamplesPerMs / echo_canceller_block_samples;
  const auto handed = static_cast<int64_t>(canceller->far_blocks);
  double loudest = 0;
  for (int64_t back = std::max<int64_t>(0, standing_blocks - lead_blocks);
       back <= standing_blocks + kFarWindowLateBlocks && back < handed; ++back)
    loudest = std::max(loudest, canceller->far_energy[static_cast<size_t>(handed - 1 - back) %
                                                       kFarEnergyBlocks]);
  return loudest;
}

// Whether the near talker is heard over the far end, by level against the room's edge
// (kOverEdgeDb); `match`: how well the linear stage's estimate matches the microphone.
void hear_over_far_end(echo_canceller* canceller, double mic_energy, double match) {
  const double far_energy = loudest_far_in_reach(canceller);
  if (far_energy < kFarTalks) return;
  const double level_db = 10 * std::log10(mic_energy / far_energy);
  if (match >= kEchoOnlyMatch) {
    // The first blocks' loudest, then their percentile.
    if (canceller->echo_edge_blocks == 0 || (canceller->echo_edge_blocks < kEdgeBlocksMin &&
                                             level_db > canceller->echo_edge_db))
      canceller->echo_edge_db = level_db;
    else if (canceller->echo_edge_blocks >= kEdgeBlocksMin)
      canceller->echo_edge_db += level_db > canceller->echo_edge_db ? kEdgeUpDb : -kEdgeDownDb;
    canceller->echo_edge_blocks = std::min(canceller->echo_edge_blocks + 1, kEdgeBlocksMin);
    canceller->placed_blocks = std::min(canceller->placed_blocks + 1, kEdgeBlocksMin);
  }
  // Where the echo's place is unsure (the stage started again and has not matched it since, or
  // the delays given have strayed from where the stages stand) the far end in reach may not be
  // what echoes now, and the echo's level against it says nothing. (A step followed keeps the
  // filter, and its estimate matches at once: while both ends talk no block would match it
  // again for seconds.)
  if (canceller->placed_blocks < kEdgeBlocksMin || canceller->strayed_blocks > 0) return;
  if (level_db > canceller->echo_edge_db + kOverEdgeDb) canceller->over_far_blocks = kOverFarBlocks;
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
  if (canceller->over_far_blocks > 0) --canceller->over_far_blocks;
  if (mic_energy < kBlockEnergyMin) return;
  const double match = product / std::sqrt(mic_energy * estimate_energy + 1);
  hear_over_far_end(canceller, mic_energy, match);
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

// What passes while the near talker is heard over the far end (choose_output), kept
// kEchoStageLagSamples behind: the microphone less the linear stage's estimate of its echo,
// scaled by how much of the microphone the estimate explains (least squares, within 0 to 1,
// smoothed by kEstimateSmoothing). While both ends talk the stage adapts on the near talker
// too, and until it has learnt the room its estimate can add more than it takes away: the
// stage's own output then held more error than the microphone. On 30 recorded live calls
// (kOverEdgeDb) the scaled estimate raised the output's SNR by 0.9 dB on average against the
// stage's own output, and the worst call from 0.4 dB below the microphone's to 1.2 above.
void keep_for_near_talker(echo_canceller* canceller, const int16_t* mic, const int16_t* cleaned) {
  double explained = 0, estimate_energy = 0;
  for (int i = 0; i < echo_canceller_block_samples; ++i) {
    const double estimate = static_cast<double>(mic[i]) - cleaned[i];
    explained += mic[i] * estimate;
    estimate_energy += estimate * estimate;
  }
  const double weight =
      estimate_energy > 0 ? std::clamp(explained / estimate_energy, 0.0, 1.0) : 0.0;
  canceller->estimate_weight += kEstimateSmoothing * (weight - canceller->estimate_weight);
  auto& late = canceller->near_late;
  std::memmove(late.data(), late.data() + echo_canceller_block_samples,
               kEchoStageLagSamples * sizeof(int16_t));
  for (int i = 0; i < echo_canceller_block_samples; ++i)
    late[static_cast<size_t>(kEchoStageLagSamples + i)] = static_cast<int16_t>(std::lround(
        mic[i] - canceller->estimate_weight * (static_cast<double>(mic[i]) - cleaned[i])));
}

// The linear stage: the far end that reached the microphone `delay_samples` ago, from
// kLinearLeadMs earlier, taken out of `block` in place. `moved`: the delay held moved.
void cancel_linearly(echo_canceller* canceller, int16_t block[echo_canceller_block_samples],
                     int64_t delay_samples, bool moved) {
  // A filter learnt for the old alignment would put echo in, not take it out.
  if (moved) {
    speex_echo_state_reset(canceller->linear);
    echo_step_forget(&canceller->steps);
    canceller->strongest_tap_ms = kNoTap;
    canceller->placed_blocks = 0;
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
  keep_for_near_talker(canceller, block, cleaned.data());
  std::memcpy(block, cleaned.data(), sizeof cleaned);
}

// The block passed on: WebRTC's canceller's output (`echo_stage`, in place), or while the near
// talker is heard over the far end what keep_for_near_talker kept, faded over the block when
// the choice changes.
void choose_output(echo_canceller* canceller, int16_t echo_stage[echo_canceller_block_samples]) {
  const float from = canceller->near_weight;
  const float to = canceller->over_far_blocks > 0 ? 1.0F : 0.0F;
  if (to > 0) ++canceller->over_far_total;
  canceller->near_weight = to;
  if (from == 0 && to == 0) return;
  for (int i = 0; i < echo_canceller_block_samples; ++i) {
    const float weight = from + (to - from) * float(i + 1) / echo_canceller_block_samples;
    echo_stage[i] = static_cast<int16_t>(std::lround(
        weight * canceller->near_late[static_cast<size_t>(i)] + (1 - weight) * echo_stage[i]));
  }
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
  const bool placed = place_echo(canceller);
  cancel_linearly(canceller, block, standing_samples(canceller), moved || placed);
  choose_suppression(canceller);
  const int32_t standing_ms = standing_delay(canceller);
  fill_frame(&canceller->frame, block);
  ++canceller->near_blocks;
  webrtc::AudioProcessing* processing = canceller->processing;
  // The delay must be given before every block the canceller processes. The library pairs
  // each near-end block with the far end it buffered in order, so a step of the balance moves
  // its pairing by the block that moved the standing delay: the two agree.
  // A block its canceller refuses passes as while the near talker is heard, as late as its own.
  if (processing->set_stream_delay_ms(standing_ms) != webrtc::AudioProcessing::kNoError ||
      processing->ProcessStream(&canceller->frame) != webrtc::AudioProcessing::kNoError) {
    ++canceller->refused_blocks;
    std::memcpy(block, canceller->near_late.data(), echo_canceller_block_samples * sizeof(int16_t));
  } else {
    std::memcpy(block, canceller->frame.data_, echo_canceller_block_samples * sizeof(int16_t));
  }
  choose_output(canceller, block);
  fill_frame(&canceller->frame, block);
  if (canceller->noise->ProcessStream(&canceller->frame) != webrtc::AudioProcessing::kNoError)
    ++canceller->refused_blocks;
  else
    std::memcpy(block, canceller->frame.data_, echo_canceller_block_samples * sizeof(int16_t));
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
          canceller->refused_blocks, canceller->low_suppression_blocks, canceller->over_far_total};
}

void echo_canceller_fail_creation_for_tests(bool fail) {
  creation_fails.store(fail, std::memory_order_relaxed);
}
