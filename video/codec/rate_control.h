// video/codec/rate_control.h: the rate controller that both video encoders drive, a bit-credit
// bucket per encoder context. This header holds for now only what the video encoder object
// hands the encoders: the parameter record of encoder command 4, and the process-wide tuning
// values that its message 7 replaces. The controller's state and operations come with it.
// Threads: the parameter record is the caller's. The tuning values are read by every
// encoder on the video engine thread and replaced from any thread; each is an atomic.
#pragma once
#include <atomic>
#include <cstdint>

// Encoder command 4 (media/engine/venc_commands.h).
struct rc_params {
  int32_t enabled;               // 0: rate control off
  int32_t bits_per_frame;        // B0
  int32_t max_picture_interval;  // the least number of frame intervals between coded pictures
  int32_t start_quantiser;
  int32_t buffer_frames;  // the initial credit is (buffer_frames - 1) x bits_per_frame
  int32_t min_quantiser;
  int32_t max_quantiser;
  int32_t unused;  // a 16-bit field in a word of its own; 0 from every caller
  // Two picture intervals in 1/128 between which the skip decision interpolates: one word,
  // the low one in its low half.
  uint16_t interval_low;
  uint16_t interval_high;
};
static_assert(sizeof(rc_params) == 36);

// The process-wide tuning values, in their order. The first five can be replaced at run time
// (rc_tunables_replace_count of them, in this order); the gain is fixed.
struct rc_tunables {
  std::atomic<int32_t> intra_budget_base{4};
  std::atomic<int32_t> size_cap_factor{10};
  std::atomic<int32_t> buffer_depth_frames{3};
  std::atomic<int32_t> credit_cap_frames{6};
  std::atomic<int32_t> forced_update_factor{33};  // read only by the H.263 encoder
  static constexpr int16_t quantiser_gain = 40;
};
constexpr int rc_tunables_replace_count = 5;

inline rc_tunables rc_tuning;
