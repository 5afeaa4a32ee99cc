// video/codec/rate_control.h: the rate controller that both video encoders drive, a bit-credit
// bucket per encoder context. Every frame interval adds one frame's budget, every coded picture
// takes its size out, and a picture is coded only when enough credit has built up and the
// picture interval allows it. Per picture the encoder calls rc_skip_decision; when that says
// code, rc_frame_target, then rc_choose_qp along the way (bits now = its bit writer's position),
// then rc_frame_done (H.264) or rc_frame_done_h263. Quantisers run from 1 to 31.
// Threads: a state belongs to its encoder, used only on the video engine thread. The tuning
// values are read by every encoder and replaced from any thread; each is an atomic. The
// "dbgrc" switch is a process-wide byte the console toggles.
#pragma once
#include <atomic>
#include <cstdint>

// Encoder command 4 (media/base/venc_commands.h).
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

// Picture options the encoders pass to rc_skip_decision.
constexpr uint32_t rc_opt_deep_threshold = 0x1;  // code only above three frames' budget
constexpr uint32_t rc_opt_force_skip = 0x2;
constexpr uint32_t rc_opt_skip_hint = 0x8;         // a skip is welcome
constexpr uint32_t rc_opt_skip_uncounted = 0x20;  // with 0x2: not counted as a skipped frame
constexpr uint32_t rc_opt_half_budget = 0x180;     // either bit halves target and budget
constexpr uint32_t rc_opt_no_skip = 0x800;

constexpr int rc_max_forced_skips = 6;

// The controller's state, embedded in each encoder context.
struct rc_state {
  int32_t enabled;
  int32_t max_picture_interval;
  uint16_t interval_low;  // picture intervals in 1/128
  uint16_t interval_high;
  int32_t bits_per_frame;  // B0
  int32_t frame_target;    // T0
  int32_t picture_target;  // T, for the picture in hand
  int32_t picture_budget;  // B
  int16_t min_quantiser;
  int16_t max_quantiser;
  int16_t quantiser_ceiling;
  int16_t intra_quantiser_floor;
  int16_t frames_since_coded;
  int16_t picture_size_cap;  // in 1024 bits
  int16_t forced_skips;      // consecutive, at most rc_max_forced_skips
  int32_t credit;
  int32_t bits_at_start;
  int32_t last_picture_size;
  int32_t picture_macroblocks;
  int32_t macroblocks_coded;  // the encoder counts each coded macroblock here
  int32_t mean_quantiser16;
  int32_t quantiser;      // the current choice, which the encoder uses
  // The same choice in 1/16 steps before its rounding to a whole quantiser: an encoder whose
  // own quantiser scale is finer than the 31 steps (H.264) maps it from here.
  int32_t quantiser16;
  int32_t refresh_level;  // more refresh lowers the extra budget of intra pictures
  int32_t activity_term;  // H.264's last picture activity per macroblock in 1/1024; 0 for H.263
  int32_t quantiser_bias;  // in 1/256 of the quantiser factor
  uint8_t intra;
  int32_t quantiser_sum;  // the encoder adds each coded macroblock's quantiser
  // 1 when the encoder adds its quantisers in 1/16 steps (H.264), 0 for whole ones: rc_init
  // sets 0, the encoder that wants 1 sets it after; the parameter commands leave it.
  uint8_t sum_in_sixteenths;
  int32_t frame_rate;
  uint32_t choices;  // rc_choose_qp calls, for the debug line every 64th
};

// The "dbgrc" switch (toggled by the console command).
inline uint8_t rc_debug = 0;
// The last value given to "setrc"; nothing reads it.
inline int32_t rc_set_value = 0;

// Registers "dbgrc" and "setrc" with the console, then applies the default parameters for
// `frame_rate` frames a second (0 means 30): 500000 / rate bits per frame, interval 1, start
// quantiser 20, buffer depth from the tunables, quantisers 2..31, the interval pair 0/0.
void rc_init(rc_state* rc, int32_t frame_rate);
void rc_init_default(rc_state* rc);
// Encoder command 4.
void rc_configure(rc_state* rc, const rc_params* params);
void rc_apply_params(rc_state* rc, const rc_params* params);
// 1 to skip the picture, 0 to code it. Adds one frame's budget to the credit either way
// (except when disabled: 0 and nothing changes).
[[nodiscard]] int rc_skip_decision(rc_state* rc, uint32_t options);
// Sets the picture's target, size cap and starting quantiser. The two ignored arguments are
// kept for the encoders' call shape.
void rc_frame_target(rc_state* rc, int32_t ignored1, int32_t ignored2, int32_t macroblocks,
                     int32_t bits_now, int intra);
// Re-chooses the quantiser from the bits spent so far against the picture's progress.
void rc_choose_qp(rc_state* rc, int32_t bits_now);
// The same with the encoder's own measure of how far through the picture's bits it should be
// by now (0..32767) and its own gain on the overspend: rc_choose_qp takes the share of
// macroblocks coded and rc_tunables::quantiser_gain.
void rc_choose_qp_at(rc_state* rc, int32_t bits_now, int32_t progress, int32_t gain);
// The starting quantiser of an intra picture that may take `bits_per_mb` bits a macroblock.
[[nodiscard]] int32_t rc_intra_start_quantiser(int32_t bits_per_mb);
// Books an H.264 picture; `activity` is its summed macroblock activity.
void rc_frame_done(rc_state* rc, int32_t bits_now, int32_t activity);
void rc_frame_done_h263(rc_state* rc, int32_t bits_now);

struct console_words;
// The "setrc" handler.
void set_rc(void* parameter, int argument_count, const console_words* words);
