// audio/vad_agc.cpp: voice activity detection and gain control.
#include "audio/vad_agc.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "audio/basic_ops.h"
#include "media/base/console.h"
#include "media/base/os.h"

// Measures each frame's level in three bands, decides voice or no voice from where the levels sit
// between their tracked floors and peaks, and scales the caller's buffers by a gain. vad_agc_init
// has to run before the first vad_agc_process, because the band tests rest on the thresholds it
// sets; vad_agc_control may change the gain settings between frames. Within a frame the order
// matters: levels feed the trackers, these feed the decision and the gain steps, and scaling comes
// after the analysis. What carries over lives in vad_agc_state, whose frame_count selects
// start-up, warm-up or steady behaviour.
uint8_t vad_agc_debug = 0;

namespace {

constexpr int32_t taps = 16;
constexpr int32_t tracker_start_frames = 5;
constexpr int32_t debug_every = 128;
constexpr int32_t factor_cap = 32727;

// Q14 band filters over the 16 samples ending at each new sample.
constexpr int16_t high_taps[taps] = {60,    187,   269,  0, -881, -2258, -3562, 12300,
                                     -3562, -2258, -881, 0, 269,  187,   60,    0};
// These taps add up to 16384, 1.0 in Q14, so a constant input keeps its level; high_taps add up to
// -70 and all but block it.
constexpr int16_t low_taps[taps] = {-21,  -89,  -203, -176, 335,  1481, 2923, 3942,
                                    3942, 2923, 1481, 335,  -176, -203, -89,  -21};

std::once_flag console_once;

int32_t clamp(int32_t value, int32_t low, int32_t high) {
  return value < low ? low : (value > high ? high : value);
}

// log2 of a positive value in Q10, rounded from the Q15 fraction.
int32_t log2_q10(int32_t value) {
  int16_t exponent = 0;
  int16_t fraction = 0;
  as_log2(value, &exponent, &fraction);
  return saturate16(int32_t{exponent} * 1024 + ((int32_t{fraction} * 1024 + 0x4000) >> 15));
}

// Mean power per sample as a level: log2 halved (amplitude), 0 at 2^29, 1024 per octave
// turned into 3010 per octave (10000 per decade), not below vad_agc_level_min.
int32_t frame_level(int64_t energy) {
  // Each energy term is a squared 16-bit value, at most 2^30, so the mean fits the int32_t below.
  // Silence gives 0, which has no logarithm, hence the 1.
  int64_t power = energy / vad_agc_frame_samples;
  if (power < 1) power = 1;
  const int32_t x = log2_q10(static_cast<int32_t>(power));
  // 14848 is 14.5 x 1024, half the log2 of 2^29. A power of 2^27 gives x = 27648 and (13824 -
  // 14848) x 1000 / 340 = -3011, half the amplitude of level 0.
  const int32_t level = ((x / 2 - 14848) * 1000) / 340;
  return level < vad_agc_level_min ? vad_agc_level_min : level;
}

// One filtered sample, the Q14 sum kept to 16 bits as the level measure takes it.
int16_t filtered(const int16_t* coefficients, const int16_t* window) {
  // The magnitudes of high_taps, the larger set, add up to 26734; times 32768 that still fits 32
  // bits.
  int32_t sum = 0;
  for (int32_t k = 0; k < taps; ++k) sum += int32_t{coefficients[k]} * window[k];
  return static_cast<int16_t>(sum >> 14);
}

struct band_tests {
  bool below_middle;
  bool below_10;  // below 10% of the range above the floor
  bool below_20;
  bool narrow;
  bool range_below_10000;
};

using no_voice_rule = bool (*)(const band_tests* band);
// Per decision case, when the frame is taken as no voice.
constexpr no_voice_rule no_voice_rules[8] = {
    [](const band_tests*) { return true; },
    [](const band_tests* b) { return b[vad_band_high].below_10 && b[vad_band_full].below_middle; },
    [](const band_tests* b) { return b[vad_band_full].below_middle; },
    [](const band_tests* b) { return b[vad_band_high].below_20; },
    [](const band_tests* b) { return b[vad_band_high].below_middle; },
    [](const band_tests*) { return false; },
    [](const band_tests*) { return false; },
    [](const band_tests* b) { return b[vad_band_low].below_20; },
};

// The result indexes no_voice_rules, so both must change together. Two narrow bands mean a steady
// signal, case 0, no voice. A low band clear of its floor gives voice outright in cases 5 and 6;
// in case 7, with the high band near its floor, low.below_20 decides.
int32_t decision_case(const band_tests* b) {
  const band_tests& high = b[vad_band_high];
  const band_tests& low = b[vad_band_low];
  if (low.narrow) return high.narrow ? 0 : 1;
  if (low.below_10) {
    if (high.narrow) return 2;
    return high.range_below_10000 ? 4 : 3;
  }
  if (high.narrow) return 5;
  return high.below_10 ? 7 : 6;
}

void track(vad_agc_state* state, int band, int32_t h) {
  int32_t& level = state->level[band];
  int32_t& peak = state->peak[band];
  int32_t& floor = state->floor[band];
  // Restarting the trackers on each of the first five frames keeps every range at 0, so these
  // frames fall into case 0.
  if (state->frame_count < tracker_start_frames) {
    level = peak = floor = h;
    return;
  }
  // A rise is taken at once, a fall by 53/256 of the distance: from -10000 towards -20000 the
  // first step lands on -12069.
  level = h > level ? h : (53 * h + 203 * level + 128) / 256;
  // Division truncates toward zero, so with negative levels the peak holds until the level is at
  // least 767 below it, while the floor climbs by at least 1 per frame whenever the level is above
  // it.
  peak = level > peak ? level : (level + 511 * peak + 255) / 512;
  floor = level <= floor ? level : (level + 511 * floor + 255) / 512;
  peak = clamp(peak, -60000, 0);
  floor = clamp(floor, -60000, 0);
}

band_tests test_band(const vad_agc_state* state, int band) {
  const int32_t level = state->level[band];
  const int32_t peak = state->peak[band];
  const int32_t floor = state->floor[band];
  const int32_t range = peak - floor;
  const int32_t fraction = state->fraction_threshold;
  // With floor -30000 and peak -10000 the limits are -20000 for the middle, -28007 for 10% and
  // -26015 for 20%.
  return {level < (peak + floor) / 2, level < (floor * 1024 + fraction * range) / 1024,
          level < (floor * 1024 + 2 * fraction * range) / 1024, range < state->range_threshold,
          range < 2 * state->range_threshold};
}

void step_agc_gain(vad_agc_state* state, bool voice, bool warm_up, bool every_fourth) {
  // Aims the tracked peak at -4000 after gain: a peak of -9000 asks for a gain of 5000. Without
  // voice the gain holds, so pauses do not pump up the background.
  const int32_t target = -state->peak[vad_band_full] - 4000;
  int32_t delta = voice ? target - state->agc_gain : 0;
  delta = warm_up ? clamp(delta, -160, 16) : clamp(delta, -10, 1);
  // After warm-up the gain can fall by 10 every frame but rise by only 1 every fourth, that is 25
  // units per second.
  if (!warm_up && delta > 0 && !every_fourth) delta = 0;
  state->agc_gain = clamp(state->agc_gain + delta, -5000, 10000);
}

// The headroom of the frame's peak sample, smoothed during warm-up; afterwards it follows a
// drop at once and recovers by 1 per frame.
void step_clip_gain(vad_agc_state* state, int32_t peak_sample, bool warm_up) {
  const int32_t m = peak_sample > 256 ? peak_sample : 256;
  // 3276800 is 100 x 32768, and the 20000 subtracted below is that 100 on the gain scale. A peak
  // of 3276 gives q = 1000 and a raw gain near 10000, the tenfold room left to full scale.
  int32_t q = 3276800 / m;
  if (q < 128) q = 128;
  const int32_t raw = log2_q10(q) * 1000 / 340 - 20000;
  if (warm_up)
    state->clip_gain = (31 * state->clip_gain + raw + 16) / 32;
  else if (raw < state->clip_gain)
    state->clip_gain = raw;
  else
    ++state->clip_gain;
}

// Every sample becomes (sample x f) >> 8, saturated: a gain above unity clips loud samples at
// the 16-bit limits instead of wrapping them into sign-flipped noise.
void scale(int16_t* const* buffers, int32_t buffer_count, int32_t f) {
  // A buffer listed twice would be scaled twice.
  for (int32_t b = 0; b < buffer_count; ++b) {
    int16_t* samples = buffers[b];
    if (samples == nullptr) continue;
    for (int32_t i = 0; i < vad_agc_frame_samples; ++i)
      samples[i] = saturate16((int32_t{samples[i]} * f) >> 8);
  }
}

}  // namespace

int32_t vad_agc_gain_factor(int32_t gain) {
  // Single precision as the gain table was tuned with; the power is rounded to single from
  // the library's double, so the factor does not depend on a single-precision pow's last bit.
  const float exponent = static_cast<float>(gain) / 10000.0f;
  const float power = static_cast<float>(std::pow(10.0, static_cast<double>(exponent)));
  const float factor = 1024.0f * power;
  // Converting a float outside the int32_t range is undefined, so the limit is tested first.
  if (factor >= 2147483648.0f) return INT32_MAX;
  return static_cast<int32_t>(factor);
}

void vad_agc_init(vad_agc_state* state) {
  *state = {};
  state->range_threshold = 5000;
  state->fraction_threshold = 102;
  state->probability = 100;
  // Every decoder's state comes through here, but the command and its single flag belong to the
  // process.
  std::call_once(console_once, [] {
    console_register_command("dbgvad", &vad_agc_debug, console_toggle_variable,
                             "toggle agc/vad debug");
  });
}

int32_t vad_agc_control(vad_agc_state* state, const vad_agc_control_record* control) {
  // Takes effect at the next frame. agc_gain keeps adapting while the AGC is off, so switching it
  // on starts from a current value.
  state->agc_enabled = control->enable != 0 ? 1 : 0;
  state->fixed_gain = clamp(control->gain, vad_agc_gain_min, vad_agc_gain_max);
  return state->fixed_gain;
}

void vad_agc_process(vad_agc_state* state, int16_t* const* buffers, int32_t samples,
                     int32_t buffer_count, int32_t) {
  if (buffers == nullptr || buffer_count < 1 || buffers[0] == nullptr) return;
  if (samples != vad_agc_frame_samples) os_exitf("Num sampes must be 160 in vad_agc_process");
  const bool warm_up = state->frame_count < vad_agc_warm_up_frames;
  const bool every_fourth = state->frame_count % 4 == 0;
  const bool debug_print = vad_agc_debug != 0 && state->frame_count % debug_every == 0;

  int16_t work[vad_agc_saved_samples + vad_agc_frame_samples];
  for (int32_t i = 0; i < vad_agc_saved_samples; ++i) work[i] = state->saved[i];
  for (int32_t i = 0; i < vad_agc_frame_samples; ++i)
    work[vad_agc_saved_samples + i] = buffers[0][i];
  // Copied from work before scale alters the caller's buffer, so the next frame's filters also
  // start on unscaled input.
  for (int32_t i = 0; i < vad_agc_saved_samples; ++i)
    state->saved[i] = work[vad_agc_frame_samples + i];

  int64_t energy[vad_band_count] = {};
  int32_t peak_sample = 0;
  for (int32_t i = 0; i < vad_agc_frame_samples; ++i) {
    // Index i + 8 lines the full band up with the middle of the filter windows; the peak below
    // uses i + 16, the new samples themselves.
    const int64_t centre = work[i + 8];
    energy[vad_band_full] += centre * centre;
    const int64_t high = filtered(high_taps, work + i);
    energy[vad_band_high] += high * high;
    const int64_t low = filtered(low_taps, work + i);
    energy[vad_band_low] += low * low;
    const int32_t magnitude = std::abs(int32_t{work[i + 16]});
    if (magnitude > peak_sample) peak_sample = magnitude;
  }

  int32_t frame_levels[vad_band_count];
  band_tests tests[vad_band_count];
  for (int band = 0; band < vad_band_count; ++band) {
    frame_levels[band] = frame_level(energy[band]);
    track(state, band, frame_levels[band]);
    if (debug_print)
      console_printf(0, "(i=%d e=%d %d->%d) ", band, state->level[band], state->floor[band],
                     state->peak[band]);
    tests[band] = test_band(state, band);
  }
  state->decision_case = decision_case(tests);
  const bool voice = !no_voice_rules[state->decision_case](tests);

  step_agc_gain(state, voice, warm_up, every_fourth);
  step_clip_gain(state, peak_sample, warm_up);

  const int32_t gain =
      state->agc_enabled != 0 ? std::min(state->agc_gain, state->clip_gain) : state->fixed_gain;
  // The factor has 1024 as unity and scale has 256: gain 10000 gives 10240 / 4 = 2560, ten times.
  int32_t f = vad_agc_gain_factor(gain) / 4;
  // Reached only by fixed gains above about 21072, as agc_gain stops at 10000.
  if (f > 32767) f = factor_cap;
  if (f != 0) scale(buffers, buffer_count, f);

  // Computed from the gain, not measured on the scaled samples, so the cap on f and saturation do
  // not show in it.
  const int32_t output = gain + frame_levels[vad_band_full];
  if (state->frame_count < tracker_start_frames)
    state->output_level = output;
  else if (output > state->output_level)
    state->output_level = (output + 7 * state->output_level + 4) / 8;
  else
    state->output_level = (output + 31 * state->output_level + 16) / 32;

  state->voice_history = state->voice_history * 2 + (voice ? 1u : 0u);
  // The newest eight frames count 12 each, the older 24 count 2. Eight voiced frames after silence
  // give 96; eight silent ones after long speech leave 48.
  const int32_t probability =
      2 * std::popcount(state->voice_history) + 10 * std::popcount(state->voice_history & 0xffu);
  state->probability = std::min(100, probability);
  state->voice = voice ? 1 : 0;
  state->full_peak = state->peak[vad_band_full];
  state->full_floor = state->floor[vad_band_full];
  state->applied_gain = gain;
  if (debug_print)
    console_printf(0, "decision %s (%d) energy=%d prob=%d agc=%d cg=%d targ=%d ms=%d buffer=%x",
                   voice ? "yes" : "no", state->decision_case, state->output_level,
                   state->probability, state->agc_gain, state->clip_gain,
                   -state->peak[vad_band_full] - 4000, peak_sample, state->voice_history);
  ++state->frame_count;
}

void vad_level_bar(int32_t level) {
  char bar[64];
  int32_t column = 0;
  const int32_t stars = level / 1000 + 32;
  // Stopping at 62 leaves room for the blank within the 64 bytes. Level -20000 gives 12 stars and
  // 12 dots; below -31999 there are only dots.
  for (int32_t i = 0; i < stars && column < 62; ++i) bar[column++] = '*';
  while (column < 24) bar[column++] = '.';
  bar[column++] = ' ';
  std::fwrite(bar, 1, static_cast<size_t>(column), stdout);
}
