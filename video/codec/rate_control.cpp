// video/codec/rate_control.cpp: the bit-credit rate controller (see rate_control.h).
#include "video/codec/rate_control.h"

#include <algorithm>
#include <cstdlib>

#include "media/base/console.h"

namespace {

// Keeps a running credit of bits and derives from it whether to code a picture and how coarsely.
// Parameters set the initial credit and limits; rc_skip_decision refills the credit and fixes the
// picture's target and budget, which rc_frame_target turns into a size cap, a starting quantiser
// and a bias. rc_choose_qp_at then scales the previous picture's mean quantiser by that bias and
// the overspend so far. Finally book charges the real size and stores the mean, size and activity
// that steer the next picture, so the calls must keep this order.
constexpr int32_t kQuantiserTop = 31;
constexpr int32_t kIntervalUnit = 128;
constexpr int32_t kIntraFloorStart = 20;
constexpr int16_t kFramesSinceStart = 256;  // the first picture is never held by the interval
constexpr int32_t kMinCreditCap = 32000;
constexpr int32_t kDefaultRate = 30;

// The bounds must themselves fit 32 bits, or the narrowing cast would lose bits.
int32_t clamp32(int64_t v, int64_t lo, int64_t hi) {
  return static_cast<int32_t>(std::clamp(v, lo, hi));
}

// Starting quantiser of an intra picture by its bits per macroblock.
struct intra_step {
  int32_t bits_up_to;
  int32_t quantiser;
};
// Rows must stay in ascending order, because the lookup stops at the first row that fits.
constexpr intra_step kIntraSteps[] = {{100, 31}, {110, 28}, {120, 24}, {130, 22}, {145, 19},
                                      {160, 16}, {180, 14}, {200, 12}};
constexpr int32_t kIntraRichQuantiser = 10;

// Largest picture in 1024 bits by picture size in macroblocks.
struct size_limit {
  int32_t macroblocks_up_to;
  int32_t limit;
};
constexpr size_limit kSizeLimits[] = {{99, 64}, {396, 256}, {1584, 512}};
constexpr int32_t kLargestLimit = 1024;

// 99 macroblocks give 64, 100 give 256, and anything above 1584 gives 1024.
int32_t size_limit_for(int32_t macroblocks) {
  for (const size_limit& row : kSizeLimits) {
    if (macroblocks <= row.macroblocks_up_to) return row.limit;
  }
  return kLargestLimit;
}

bool debug_on() { return rc_debug != 0; }

// Closes the picture: charges its bits and leaves behind the history the next decisions read.
void book(rc_state* rc, int32_t bits_now, int32_t activity_term) {
  rc->frames_since_coded = 0;
  const int32_t used = bits_now - rc->bits_at_start;
  // Credit may go negative after a large picture; later refills must then lift it above the
  // threshold before an optional picture is coded again.
  rc->credit -= used;
  rc->activity_term = activity_term;
  rc->last_picture_size = used;
  rc->forced_skips = 0;
  // A picture without coded macroblocks would otherwise divide by zero.
  const int32_t coded = std::max(rc->macroblocks_coded, 1);
  // The mean is in 1/16 steps whichever unit the encoder sums in: whole quantisers adding up to
  // 990 over 99 macroblocks give 160, meaning 10.0.
  rc->mean_quantiser16 =
      static_cast<int32_t>(int64_t{rc->quantiser_sum} * (rc->sum_in_sixteenths ? 1 : 16) / coded);
  if (debug_on()) {
    console_printf(0, "if=%s bts %d trg %d qbr=%d bf=%d qr=%d-%d", rc->intra ? "Y" : "N", used,
                   rc->picture_target, rc->mean_quantiser16, rc->credit,
                   int32_t{rc->min_quantiser}, int32_t{rc->max_quantiser});
    // 1152 is 9/8 of 1024, so the message appears only once the picture is more than an eighth
    // over its cap.
    if (int64_t{used} > int64_t{rc->picture_size_cap} * 1152) {
      console_printf(0, "encoder generated too large frame %d > %d\n", used,
                     int32_t{rc->picture_size_cap} * 1024);
    }
  }
}

}  // namespace

// 115 bits per macroblock give 24; above 200 the result is 10.
int32_t rc_intra_start_quantiser(int32_t bits_per_mb) {
  for (const intra_step& step : kIntraSteps) {
    if (bits_per_mb <= step.bits_up_to) return step.quantiser;
  }
  return kIntraRichQuantiser;
}

// Restarts the credit and the quantiser history, so a parameter change in mid-stream forgets
// earlier overspending. The refresh level, activity term and unit of the quantiser sum are left as
// they are.
void rc_apply_params(rc_state* rc, const rc_params* params) {
  rc->enabled = params->enabled;
  rc->bits_per_frame = params->bits_per_frame;
  rc->max_picture_interval = params->max_picture_interval;
  rc->interval_low = params->interval_low;
  rc->interval_high = params->interval_high;
  // The upper half of the interval field is 0 for every real interval, so w is 3/4 of the
  // low picture interval: a coded picture may take 3/4 of the frames it stands for.
  const auto upper = static_cast<int16_t>(static_cast<uint32_t>(params->max_picture_interval) >> 16);
  // In 1/128 of a frame, held between one frame and size_cap_factor frames. A low interval of 256
  // (two frames) gives 192, a target of 1.5 frames' bits; a low interval of 0 gives 128, exactly
  // one frame's.
  const int64_t w = std::clamp<int64_t>((upper + 3 * int64_t{params->interval_low}) / 4,
                                        kIntervalUnit,
                                        int64_t{rc_tuning.size_cap_factor.load()} * kIntervalUnit);
  rc->frame_target = static_cast<int32_t>(w * params->bits_per_frame / kIntervalUnit);
  rc->min_quantiser = static_cast<int16_t>(std::clamp(params->min_quantiser, 1, kQuantiserTop));
  rc->max_quantiser = static_cast<int16_t>(std::clamp(params->max_quantiser, 1, kQuantiserTop));
  rc->quantiser_ceiling = rc->max_quantiser;
  rc->credit = clamp32(int64_t{params->bits_per_frame} * (params->buffer_frames - 1), INT32_MIN,
                       INT32_MAX);
  // Pretending the last picture hit the target keeps the size term of the first bias at zero when
  // the picture target is the same.
  rc->last_picture_size = rc->frame_target;
  // Seeds the mean, since the first inter picture takes its quantiser from there.
  rc->mean_quantiser16 = params->start_quantiser * 16;
  rc->quantiser = params->start_quantiser;
  rc->quantiser16 = params->start_quantiser * 16;
  rc->intra_quantiser_floor = kIntraFloorStart;
  rc->frames_since_coded = kFramesSinceStart;
  rc->forced_skips = 0;
}

void rc_configure(rc_state* rc, const rc_params* params) { rc_apply_params(rc, params); }

void set_rc(void*, int argument_count, const console_words* words) {
  if (argument_count < 2) return;
  // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal; text that is no number gives 0.
  rc_set_value = static_cast<int32_t>(std::strtol(words->word[1], nullptr, 0));
  console_printf(0, "set_rc set to %d", rc_set_value);
}

// Sets the fields that rc_apply_params leaves alone, then applies the defaults through it.
void rc_init(rc_state* rc, int32_t frame_rate) {
  console_register_command("dbgrc", &rc_debug, console_toggle_variable,
                           "toggle h.26x ratecontrol debug");
  console_register_command("setrc", nullptr, set_rc, "set an rc parameter");
  const int32_t rate = frame_rate > 0 ? frame_rate : kDefaultRate;
  rc->frame_rate = rate;
  rc->sum_in_sixteenths = 0;
  rc->refresh_level = 0;
  rc->activity_term = 0;
  rc->quantiser_bias = 0;
  rc->choices = 0;
  // At 30 frames a second this is 16666 bits per frame, and with a buffer depth of 3 the initial
  // credit is 33332.
  const rc_params params{1, 500000 / rate, 1, 20, rc_tuning.buffer_depth_frames.load(), 2,
                         kQuantiserTop, 0, 0, 0};
  rc_apply_params(rc, &params);
}

void rc_init_default(rc_state* rc) { rc_init(rc, kDefaultRate); }

// Refills the credit first, then lets the options decide, and otherwise requires both the picture
// interval and the credit threshold to be met.
int rc_skip_decision(rc_state* rc, uint32_t options) {
  if (!rc->enabled) return 0;
  const bool hint = (options & rc_opt_skip_hint) != 0;
  if (debug_on()) console_printf(0, "RC Fopts=%x bb=%d ", options, rc->credit);
  // The floor of 2 keeps the halved values at 1 or more.
  const int32_t target = std::max(rc->frame_target, 2);
  const int32_t budget = std::max(rc->bits_per_frame, 2);
  if (options & rc_opt_half_budget) {
    rc->picture_target = target / 2;
    rc->picture_budget = budget / 2;
    rc->quantiser_ceiling = kQuantiserTop;
  } else {
    rc->picture_target = target;
    rc->picture_budget = budget;
    rc->quantiser_ceiling = rc->max_quantiser;
  }
  // The cap spans at least three frames beyond the picture interval: with a tunable of 6, an
  // interval of 1 keeps 6 frames and an interval of 10 gets 13.
  const int64_t cap_frames =
      std::max<int64_t>(rc_tuning.credit_cap_frames.load(), int64_t{rc->max_picture_interval} + 3);
  const int64_t credit_cap = std::max<int64_t>(int64_t{rc->bits_per_frame} * cap_frames,
                                               kMinCreditCap);
  rc->credit = clamp32(std::min(int64_t{rc->credit} + rc->picture_budget, credit_cap), INT32_MIN,
                       INT32_MAX);
  if (debug_on()) {
    console_printf(0, "============== Add %6d bits -> %7d hint=%d", rc->picture_budget,
                   rc->credit, hint ? 1 : 0);
  }
  // Tested after the refill, so a forced skip still earns its budget, and before rc_opt_no_skip,
  // so it wins when both are set. The count later widens the next inter picture's allowance.
  if (options & rc_opt_force_skip) {
    rc->forced_skips = static_cast<int16_t>(std::min(rc->forced_skips + 1, rc_max_forced_skips));
    if (!(options & rc_opt_skip_uncounted)) ++rc->frames_since_coded;
    if (debug_on()) console_puts(0, "Skip : Forced!");
    return 1;
  }
  // Bypasses interval and credit, which may drive the credit down; the target returns to a full
  // frame's bits even when the budget was halved above.
  if (options & rc_opt_no_skip) {
    rc->quantiser_ceiling = kQuantiserTop;
    rc->picture_target = rc->bits_per_frame;
    if (debug_on()) console_printf(0, "Skip : Disallowed! opts=%x", options);
    return 0;
  }
  // Later options replace earlier ones. With 16666 bits per frame and default tuning, the plain
  // threshold is 16666, a skip hint raises it to 91663, just under the cap, and the deep threshold
  // sets 49998 even if the hint is present.
  int64_t threshold = rc->frame_target;
  if (options & rc_opt_skip_hint) threshold = credit_cap - rc->bits_per_frame / 2;
  if (options & rc_opt_deep_threshold) {
    threshold = int64_t{rc_tuning.buffer_depth_frames.load()} * rc->bits_per_frame;
  }
  int32_t interval = rc->max_picture_interval;
  // Activity 0 gives the high interval and 1024 the low one, rounded up to whole frames. With low
  // 128, high 512 and activity 512 the middle is 2.5 frames, so 3. More activity goes below the
  // low interval, but not under 1.
  if (rc->interval_low < rc->interval_high) {
    const int64_t q = rc->activity_term;
    interval = static_cast<int32_t>(std::max<int64_t>(
        1, (int64_t{rc->interval_high} * (1024 - q) + int64_t{rc->interval_low} * q + 131071) /
               131072));
  }
  if (debug_on()) {
    const uint32_t pair = uint32_t{rc->interval_low} | (uint32_t{rc->interval_high} << 16);
    console_printf(0, "smpi=%x mpi=%d i_mpi=%d", pair, rc->max_picture_interval, interval);
  }
  const int32_t frames = rc->frames_since_coded + 1;
  // The comparison is strict: credit equal to the threshold still skips.
  if (frames >= interval && threshold < rc->credit) {
    if (debug_on()) console_puts(0, "Skip : no, go ahead!");
    return 0;
  }
  if (debug_on()) {
    console_printf(0, "Skip : %s Hint=%c", frames < rc->max_picture_interval ? "MPI" : "buffer",
                   hint ? 'Y' : 'N');
  }
  // Saturates, because a wrap to negative would hold pictures back for a long time.
  rc->frames_since_coded = static_cast<int16_t>(std::min<int32_t>(frames, INT16_MAX));
  return 1;
}

// Opens the picture: clears the per-picture sums and records the writer's position, against which
// all later spending is measured.
void rc_frame_target(rc_state* rc, int32_t, int32_t, int32_t macroblocks, int32_t bits_now,
                     int intra) {
  if (!rc->enabled) return;
  rc->bits_at_start = bits_now;
  rc->macroblocks_coded = 0;
  rc->picture_macroblocks = macroblocks;
  rc->quantiser_sum = 0;
  rc->intra = intra ? 1 : 0;
  const int64_t budget = rc->picture_budget;
  // With a budget of 16666 and factor 10 this is 162, so a picture of 396 macroblocks is capped at
  // 162 rather than 256.
  const int64_t cap_by_budget = int64_t{rc_tuning.size_cap_factor.load()} * budget / 1024;
  rc->picture_size_cap =
      static_cast<int16_t>(std::min<int64_t>(size_limit_for(macroblocks), cap_by_budget));
  if (intra) {
    rc->forced_skips = 0;
    // An intra picture is planned at several frames' budget, four by default, one less for each 10
    // of refresh level and never under one.
    const int32_t m =
        std::max(1, rc_tuning.intra_budget_base.load() - rc->refresh_level / 10);
    // 16666 x 4 over 396 macroblocks is 168 bits each, which selects quantiser 14.
    const int32_t p = static_cast<int32_t>(budget * m / std::max(macroblocks, 1));
    const int32_t tq = rc_intra_start_quantiser(p);
    rc->quantiser_ceiling = kQuantiserTop;
    // The floor holds for the whole picture, so rc_choose_qp_at can coarsen from this value but
    // not go finer.
    rc->intra_quantiser_floor = static_cast<int16_t>(tq);
    rc->quantiser = tq;
    rc->quantiser16 = tq * 16;
    if (debug_on()) {
      console_printf(0, "#mbs=%d ifm=%d desired bpm=%d tq=%d max=%d\n", macroblocks, m, p, tq,
                     kQuantiserTop);
    }
  } else {
    // An inter picture continues from the last mean, rounded: 168 sixteenths become 11.
    rc->quantiser = std::min<int32_t>(rc->max_quantiser, (rc->mean_quantiser16 + 8) / 16);
    rc->quantiser16 = std::min<int32_t>(rc->max_quantiser * 16, rc->mean_quantiser16);
  }
  const int64_t target = std::max(rc->picture_target, 1);
  const int64_t depth = rc_tuning.buffer_depth_frames.load();
  // Deviation of the last picture's size from the target; 256 stands for 1.0, so a picture of
  // twice the target adds 128.
  int64_t a = (int64_t{rc->last_picture_size} - target) * 256 / (2 * target);
  // Shortfall of credit against the target plus depth - 1 budgets. It is zero at exactly that
  // level and negative, thus finer, above it.
  int64_t b = (target + budget * (depth - 1) - rc->credit) * 256 / std::max<int64_t>(depth * budget, 1);
  // Beyond one full buffer depth the shortfall counts double: 300 becomes 344, while 256 stays
  // 256, so there is no jump.
  if (b > 256) b = 2 * b - 256;
  a = std::clamp<int64_t>(a, -65536, 65536);
  b = std::clamp<int64_t>(b, -32768, 65536);
  rc->quantiser_bias = static_cast<int32_t>(a + b);
  if (debug_on()) {
    console_printf(0, " shf2,3=%d,%d [ %d %d %d] ", static_cast<int32_t>(a),
                   static_cast<int32_t>(b), static_cast<int32_t>(depth - 1),
                   static_cast<int32_t>(budget * (depth - 1)), rc->credit);
  }
}

// Progress is in 1/32768: 198 of 396 macroblocks give 16384. The limit of 32767 also covers a
// finished picture.
void rc_choose_qp(rc_state* rc, int32_t bits_now) {
  if (!rc->enabled) return;
  rc_choose_qp_at(rc, bits_now,
                  static_cast<int32_t>(std::min<int64_t>(
                      int64_t{rc->macroblocks_coded} * 32768 / std::max(rc->picture_macroblocks, 1), 32767)),
                  rc_tunables::quantiser_gain);
}

// Multiplies the previous mean quantiser by a factor built from the overspend and the bias, then
// limits it. The mean stays fixed during the picture, so repeated calls do not compound.
void rc_choose_qp_at(rc_state* rc, int32_t bits_now, int32_t progress_now, int32_t gain) {
  if (!rc->enabled) return;
  const int64_t spent = int64_t{bits_now} - rc->bits_at_start;
  const int64_t budget = rc->picture_budget;
  // Forced skips hand their budgets on: two of them allow three budgets, still subject to the size
  // cap.
  const int64_t allowance =
      std::min(std::max<int64_t>(budget * (rc->forced_skips + 1), rc->picture_target),
               int64_t{rc->picture_size_cap} * 1024);
  const int64_t progress = std::clamp<int64_t>(progress_now, 0, 32767);
  const int64_t expected = (allowance * progress + 16384) / 32768;
  // The unit is about 12% of the budget: with 16666 bits it is 1953, so overspending by 1953 at
  // gain 40 gives 40.
  const int64_t e = int64_t{gain} * (spent - expected) /
                    std::max<int64_t>(64, 30 * budget / 256);
  // Only overspending gets the squared term, so the reaction sharpens as the excess grows.
  const int64_t m = std::clamp<int64_t>(e, 0, 4096);
  // 256 is a factor of 1.0; the floor of 16 keeps heavy underspending from making the factor zero
  // or negative.
  const int64_t v = std::max<int64_t>(e + m * m / 512 + rc->quantiser_bias + 256, 16);
  // The floor of 1.5 in sixteenths lets the quantiser recover after a mean of 0.
  const int64_t scaled = std::max<int64_t>(24, rc->mean_quantiser16) * v;
  // The product is in 1/4096. A mean of 160 and a term of 40 without bias give 160 x 299 = 47840,
  // hence 12 here and 187 sixteenths below.
  int64_t q = (scaled + 2048) >> 12;
  q = std::max<int64_t>(q, rc->min_quantiser);
  q = std::min<int64_t>(q, rc->quantiser_ceiling);
  // Applied after the ceiling, so the intra floor wins if they conflict.
  if (rc->intra) q = std::max<int64_t>(q, rc->intra_quantiser_floor);
  rc->quantiser = clamp32(q, 1, kQuantiserTop);
  int64_t q16 = (scaled + 128) >> 8;
  q16 = std::max<int64_t>(q16, int64_t{rc->min_quantiser} * 16);
  q16 = std::min<int64_t>(q16, int64_t{rc->quantiser_ceiling} * 16);
  if (rc->intra) q16 = std::max<int64_t>(q16, int64_t{rc->intra_quantiser_floor} * 16);
  rc->quantiser16 = clamp32(q16, 16, kQuantiserTop * 16);
  if (debug_on() && rc->choices % 64 == 0) {
    console_printf(0, "rc %d/%d %d %d %d %d %d %d iq=%d [%d %d]", rc->macroblocks_coded,
                   rc->picture_macroblocks, clamp32(spent, INT32_MIN, INT32_MAX),
                   clamp32(expected, INT32_MIN, INT32_MAX), clamp32(e, INT32_MIN, INT32_MAX),
                   rc->quantiser_bias, rc->quantiser, int32_t{rc->quantiser_ceiling},
                   int32_t{rc->intra_quantiser_floor}, rc->picture_target,
                   int32_t{rc->forced_skips});
  }
  ++rc->choices;
}

void rc_frame_done(rc_state* rc, int32_t bits_now, int32_t activity) {
  if (!rc->enabled) return;
  // Scaled to 1/1024 per macroblock, the unit in which the next skip decision interpolates its
  // interval.
  const int32_t term = rc->picture_macroblocks > 0
                           ? static_cast<int32_t>(int64_t{activity} * 1024 / rc->picture_macroblocks)
                           : 0;
  book(rc, bits_now, term);
}

// A term of 0 makes the next skip decision use the high interval whenever the pair is in use.
void rc_frame_done_h263(rc_state* rc, int32_t bits_now) {
  if (!rc->enabled) return;
  book(rc, bits_now, 0);
}
