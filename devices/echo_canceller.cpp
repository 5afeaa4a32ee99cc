// The capture path's echo canceller and noise suppressor over the WebRTC audio processing
// module.
#include "devices/echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "media/base/as_base.h"

namespace {

constexpr int kRateHz = 16'000;
// What the library's figures read while it has none.
constexpr int kNoFigure = -100;

std::atomic<bool> creation_fails{false};

}  // namespace

struct echo_canceller {
  webrtc::AudioProcessing* processing = nullptr;  // owned
  webrtc::AudioFrame frame;  // the library's block record, reused for both streams
  int32_t delay_ms = 0;
  bool measured = false;  // the library has given figures
  int32_t echo_return_loss_db = 0;
  int32_t enhancement_db = 0;
  uint64_t far_blocks = 0;
  uint64_t near_blocks = 0;
  uint64_t refused_blocks = 0;

  ~echo_canceller() { delete processing; }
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
      // Low suppression keeps the near talker through double talk: measured on a room with the
      // near talker 5 dB above the echo, moderate cut 60% of its blocks by more than 10 dB and
      // took the output's SNR from 5.9 to 3.0 dB; low cuts 29-36% and keeps it near the
      // microphone's, with the echo still 40-50 dB down while the far end talks alone.
      echo->set_suppression_level(webrtc::EchoCancellation::kLowSuppression),
      echo->enable_metrics(true),
      echo->Enable(true),
      // Moderate noise suppression: low cut more of the near talker in double talk (39% against
      // 36%) with a lower SNR (4.6 against 4.9 dB); off lost 10 dB of echo reduction.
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
  int32_t result = canceller->processing ? configure(canceller->processing)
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
  as_log_text(0, 0, "Echo canceller started: 128 ms filter, moderate noise suppression");
  return canceller;
}

void echo_canceller_far_end(echo_canceller* canceller,
                            const int16_t block[echo_canceller_block_samples]) {
  fill_frame(&canceller->frame, block);
  ++canceller->far_blocks;
  if (canceller->processing->ProcessReverseStream(&canceller->frame) !=
      webrtc::AudioProcessing::kNoError)
    ++canceller->refused_blocks;
}

void echo_canceller_near_end(echo_canceller* canceller, int16_t block[echo_canceller_block_samples],
                             int32_t delay_ms) {
  canceller->delay_ms = std::clamp(delay_ms, 0, echo_canceller_delay_max_ms);
  fill_frame(&canceller->frame, block);
  ++canceller->near_blocks;
  webrtc::AudioProcessing* processing = canceller->processing;
  // The delay must be given before every block the canceller processes.
  if (processing->set_stream_delay_ms(canceller->delay_ms) != webrtc::AudioProcessing::kNoError ||
      processing->ProcessStream(&canceller->frame) != webrtc::AudioProcessing::kNoError) {
    ++canceller->refused_blocks;
    return;
  }
  std::memcpy(block, canceller->frame.data_, echo_canceller_block_samples * sizeof(int16_t));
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
  return {canceller->measured,       canceller->echo_return_loss_db, canceller->enhancement_db,
          canceller->delay_ms,       canceller->far_blocks,          canceller->near_blocks,
          canceller->refused_blocks};
}

void echo_canceller_fail_creation_for_tests(bool fail) {
  creation_fails.store(fail, std::memory_order_relaxed);
}
