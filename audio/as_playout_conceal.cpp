// audio/as_playout_conceal.cpp: concealment of missing speech by pitch-period repetition
// (history, pitch search, quarter-period overlap-add, growth to three periods, then comfort
// noise) at 16 kHz in fixed point, and the merge of returning speech with the synthesis.
#include <algorithm>
#include <cstring>

#include "audio/as_playout_buf.h"
#include "audio/basic_ops.h"

namespace {

// The pitch search reaches back at most 240 + 240 = 480 samples from the history end, well inside
// the 780 kept.
constexpr int search_window = 240;
constexpr int candidates = 480;
constexpr int merge_history = 160;
constexpr int energy_floor = 2;
// Applied to correlation and energy alike, so their ratio survives. A 240-term sum near full scale
// can still exceed 32 bits and is then clamped.
constexpr int acc_shift = 7;

int channel_count(const as_playout_buf_inst* inst) {
  return (inst->mask & 2) ? 2 : 1;
}

// The ring and period-buffer copies are the channel helpers' own.
void ring_write(int16_t* ring, int* position, const int16_t* in, int n) {
  as_playout_buf_channel_ops.ring_write(ring, as_playout_ring, position, in, n);
}
// n samples out of the ring ending at `end` (exclusive).
void ring_read(const int16_t* ring, int end, int16_t* out, int n) {
  as_playout_buf_channel_ops.ring_read(ring, as_playout_ring, end, out, n);
}
void period_read(const int16_t* period, int length, int* read, int16_t* out, int n) {
  as_playout_buf_channel_ops.period_read(period, length, read, out, n);
}

// The Q15 ratio of correlation to the lagged window's energy: half the energy gives 16384, a
// negative correlation gives 0.
int32_t normalised(int64_t correlation, int64_t energy) {
  const int32_t e = std::max(L40_shr_L32(energy, acc_shift), int32_t{energy_floor});
  return div_s(L40_shr_L32(correlation, acc_shift), e);
}

// The 40-bit sum of doubled products of at most 240 terms: each is at most 2^31, so the sum
// stays within 40 bits and the saturating accumulate never clamps; the plain sum equals it.
int64_t correlate(const int16_t* x, const int16_t* y, int count, int stride) {
  static_assert(int64_t{search_window} << 31 <= L40_max);
  int64_t sum = 0;
  for (int i = 0; i < count; i += stride) sum += L40_mult(x[i], y[i]);
  return sum;
}

// The cross-fade of the history tail into the samples before the period buffer's start,
// written over the tail of the period buffer (so that its wrap is continuous).
void blend_tail(as_playout_buf_inst* inst, int ch) {
  const int L = inst->overlap_len;
  int16_t* end = inst->history_end[ch];
  // The buffer's last sample now leads into its first, as period[-1] does. The fade starts from
  // the saved overlap because earlier blends have already overwritten the real tail in the work
  // area. At the longest pitch this reads 3 x 240 + 60 = 780 samples back, exactly the work area's
  // size.
  as_playout_buf_cross_fade(inst->channel[ch].overlap, inst->channel[ch].period - L, end - L, L);
}

}  // namespace

// Scores each lag by normalised correlation with the last 240 samples, first on a grid of 4, then
// at single steps around the winner. A silent history returns 237: coarse ties go to the longest
// lag, 240, and fine ties to the shortest of 237..240.
int32_t as_playout_buf_pitch_search(const int16_t* end) {
  const int16_t* recent = end - search_window;
  // Coarse: every fourth sample.
  int64_t energy = 0;
  for (int i = 0; i < search_window; i += 4) {
    const int16_t s = end[-as_playout_pitch_min - search_window + i];
    energy = L40_mac(energy, s, s);
  }
  int32_t energy32 = L40_shr_L32(energy, acc_shift);
  int64_t corr = correlate(recent, recent - as_playout_pitch_min, search_window, 4);
  int32_t best_value = div_s(L40_shr_L32(corr, acc_shift), std::max(energy32, 2));
  int best = as_playout_pitch_min;
  for (int lag = as_playout_pitch_min + 4; lag <= as_playout_pitch_max; lag += 4) {
    const int16_t entering = end[-lag - search_window];
    const int16_t leaving = end[-lag];
    const int32_t in = L40_shr_L32(L40_mult(entering, entering), acc_shift);
    const int32_t out = L40_shr_L32(L40_mult(leaving, leaving), acc_shift);
    // The window energy slides instead of being summed again: going from lag 80 to 84 adds
    // end[-324] and drops end[-84]. The update runs in units already shifted by 7, as the
    // correlation is.
    energy32 = L40_to_L32(L40_sub(L40_add(energy32, in), out));
    corr = correlate(recent, recent - lag, search_window, 4);
    const int32_t value = div_s(L40_shr_L32(corr, acc_shift), std::max(energy32, 2));
    if (value >= best_value) {
      best_value = value;
      best = lag;
    }
  }
  // Fine: every sample around the coarse best.
  const int low = std::max(best - 3, as_playout_pitch_min);
  const int high = std::min(best + 3, as_playout_pitch_max);
  int fine = low;
  // Starting below 0 lets the first lag win even when every score is 0.
  int32_t fine_value = -1;
  for (int lag = low; lag <= high; ++lag) {
    const int16_t* window = end - lag - search_window;
    const int32_t value = normalised(correlate(recent, recent - lag, search_window, 1),
                                     correlate(window, window, search_window, 1));
    if (value > fine_value) {
      fine_value = value;
      fine = lag;
    }
  }
  return std::clamp(fine, as_playout_pitch_min, as_playout_pitch_max);
}

// The weights rise linearly and sum to 32767: n = 4 gives 8192, 16384, 24576 and 32767 to the
// incoming signal. Each index is read before it is written, so the destination may be one of the
// inputs, as the synthesis uses it.
void as_playout_buf_cross_fade(const int16_t* fading_out, const int16_t* fading_in,
                               int16_t* destination, int n) {
  if (n <= 0) return;
  const int32_t step = n == 1 ? 32767 : 32768 / n;
  for (int i = 0; i < n; ++i) {
    const int32_t w_in = std::min<int32_t>((i + 1) * step, 32767);
    const int32_t w_out = 32767 - w_in;
    const int64_t sum = int64_t{2} * fading_out[i] * w_out + int64_t{2} * fading_in[i] * w_in;
    destination[i] = static_cast<int16_t>(L40_to_L32(sum) >> 16);
  }
}

int32_t as_playout_buf_align_search(const int16_t* x, const int16_t* y, int n) {
  const int m = std::clamp(n, 0, search_window);
  // The last offset at which m samples still fit in the 480 candidates.
  const int last = candidates - m;
  int best = 1;
  int32_t best_value = INT32_MIN;
  for (int offset = 1; offset <= last; offset += 4) {
    // The correlation is not normalised, so louder stretches score higher. Sums beyond 32 bits
    // clamp and tie, and the latest offset wins a tie.
    const int32_t value = L40_to_L32(correlate(x, y + offset, m - m % 4, 4));
    if (value >= best_value) {
      best_value = value;
      best = offset;
    }
  }
  // The coarse grid starts at 1, so a best of 1 must open the fine search down to offset 0.
  const int low = best < 4 ? 0 : best - 3;
  const int high = std::min(best + 3, last);
  int fine = low;
  best_value = INT32_MIN;
  for (int offset = low; offset <= high; ++offset) {
    const int32_t value = L40_to_L32(correlate(x, y + offset, m, 1));
    if (value >= best_value) {
      best_value = value;
      fine = offset;
    }
  }
  return fine;
}

// The XOR of three shift registers, the second stepped twice per sample. A register at 0 stays at
// 0, so the seeds must be non-zero. Both channels draw from the same state and therefore get
// different noise.
int16_t as_playout_buf_noise(as_playout_buf_inst* inst) {
  uint16_t r1 = inst->noise_r1;
  r1 = static_cast<uint16_t>((r1 << 1) | (r1 & 1));
  if (r1 & 0x8000) r1 ^= 1;
  uint16_t r2 = inst->noise_r2;
  for (int i = 0; i < 2; ++i) {
    r2 = static_cast<uint16_t>((r2 << 1) | (r2 & 1));
    if (r2 & 0x200) r2 ^= 1;
  }
  uint16_t r3 = inst->noise_r3;
  r3 = static_cast<uint16_t>((r3 >> 1) | (r3 & 0x8000));
  if (r3 & 0x100) r3 ^= 0x8000;
  inst->noise_r1 = r1;
  inst->noise_r2 = r2;
  inst->noise_r3 = r3;
  return static_cast<int16_t>(r1 ^ r2 ^ r3);
}

void as_playout_buf_noise_fill(as_playout_buf_inst* inst, int16_t* samples, int n) {
  for (int i = 0; i < n; ++i)
    samples[i] =
        static_cast<int16_t>((int32_t{as_playout_buf_noise(inst)} * inst->noise_gain) >> 15);
}

void as_playout_buf_append(as_playout_buf_inst* inst, const int16_t* const samples[2], int n) {
  int position = inst->write_pos;
  for (int ch = 0; ch < channel_count(inst); ++ch) {
    // Each channel restarts at the shared write position, which keeps the two rings in step.
    position = inst->write_pos;
    ring_write(inst->channel[ch].ring, &position, samples[ch], n);
  }
  inst->write_pos = position;
}

// The stage depends on the frames already synthesised: 0 captures the history and repeats one
// period, 1 and 2 lengthen the period buffer to 2P and 3P, 3 to 6 go on repeating it, and from 7
// on the output is noise alone.
void as_playout_buf_synthesise(as_playout_buf_inst* inst, int16_t* const out[2], int n) {
  const int channels = channel_count(inst);
  const int k = inst->erasures;
  if (k == 0) {
    for (int ch = 0; ch < channels; ++ch) {
      inst->history_end[ch] = inst->channel[ch].work + as_playout_work;
      ring_read(inst->channel[ch].ring, inst->write_pos, inst->channel[ch].work, as_playout_work);
    }
    // Channel 0 alone sets the pitch, so both channels share one period length and read position.
    inst->pitch = as_playout_buf_pitch_search(inst->history_end[0]);
    inst->overlap_len = inst->pitch / 4;
    inst->period_len = inst->pitch;
    inst->period_read = 0;
    const int L = inst->overlap_len;
    for (int ch = 0; ch < channels; ++ch) {
      as_playout_channel& channel = inst->channel[ch];
      channel.period = inst->history_end[ch] - inst->period_len;
      // Must precede blend_tail, which overwrites these samples.
      std::memcpy(channel.overlap, inst->history_end[ch] - L, L * sizeof(int16_t));
      blend_tail(inst, ch);
      // The ring's last L samples have not been played yet: they receive the blend too.
      int position = (inst->write_pos - L + as_playout_ring) % as_playout_ring;
      ring_write(channel.ring, &position, inst->history_end[ch] - L, L);
      int read = inst->period_read;
      period_read(channel.period, inst->period_len, &read, out[ch], n);
      if (ch == channels - 1) inst->period_read = read;
    }
  } else if (k <= 2) {
    const int L = inst->overlap_len;
    const int saved = inst->period_read;
    // Drops whole periods to keep the phase in the longer buffer. With P = 100, a saved position
    // of 60 stays 60 in the 200-sample buffer; 160 samples later it is 20.
    int reduced = saved;
    while (reduced > inst->pitch) reduced -= inst->pitch;
    const int old_len = inst->period_len;
    inst->period_len += inst->pitch;
    int read = 0;
    for (int ch = 0; ch < channels; ++ch) {
      as_playout_channel& channel = inst->channel[ch];
      int position = saved;
      // The old continuation is taken before the period start moves and the tail is blended again;
      // the new output then fades in over it, hiding the switch.
      period_read(channel.period, old_len, &position, channel.overlap_scratch, L);
      channel.period = inst->history_end[ch] - inst->period_len;
      blend_tail(inst, ch);
      read = reduced;
      period_read(channel.period, inst->period_len, &read, out[ch], n);
      const int fade = std::min(L, n);
      as_playout_buf_cross_fade(channel.overlap_scratch, out[ch], out[ch], fade);
    }
    inst->period_read = read;
    inst->fade_out_pending = 1;
  } else if (k <= 6) {
    int read = 0;
    for (int ch = 0; ch < channels; ++ch) {
      read = inst->period_read;
      period_read(inst->channel[ch].period, inst->period_len, &read, out[ch], n);
    }
    inst->period_read = read;
    inst->fade_out_pending = 1;
  } else {
    for (int ch = 0; ch < channels; ++ch) as_playout_buf_noise_fill(inst, out[ch], n);
    inst->fade_out_pending = 0;
  }
  inst->fade_in_pending = 0;
  ++inst->erasures;
  // Appending comes last, because the first frame reads its history up to the old write position.
  // The synthetic samples thus become part of the history of a later gap.
  as_playout_buf_append(inst, out, n);
}

// Needs the period buffer of the current gap. Candidate 160 corresponds to the write position, so
// an alignment above it delays the new samples and one below it discards their beginning.
int32_t as_playout_buf_merge(as_playout_buf_inst* inst, int16_t* const samples[2], int n) {
  const int channels = channel_count(inst);
  int32_t align = 0;
  int written = 0;
  for (int ch = 0; ch < channels; ++ch) {
    as_playout_channel& channel = inst->channel[ch];
    // Candidates: the 160 samples before the write position, then the synthesis continued.
    // The continuation is read first: the period buffer lies in the work area they replace.
    int16_t* cand = channel.work;
    int read = inst->period_read;
    int16_t continuation[candidates - merge_history];
    period_read(channel.period, inst->period_len, &read, continuation, candidates - merge_history);
    ring_read(channel.ring, inst->write_pos, cand, merge_history);
    std::memcpy(cand + merge_history, continuation, sizeof(continuation));
    // Found on channel 0 and reused for channel 1, so both shift by the same amount.
    if (ch == 0) align = as_playout_buf_align_search(samples[0], cand, n);
    int position = inst->write_pos;
    int16_t* ring = channel.ring;
    if (align > merge_history) {
      const int m = std::min(n, merge_history);
      // Alignment 200 with n = 160 writes 40 synthetic samples, then 160 faded ones: 200 in all,
      // and the result is 40.
      ring_write(ring, &position, cand + merge_history, align - merge_history);
      int16_t faded[merge_history];
      as_playout_buf_cross_fade(cand + align, samples[ch], faded, m);
      ring_write(ring, &position, faded, m);
      ring_write(ring, &position, samples[ch] + m, n - m);
    } else if (n + align - merge_history > 0) {
      // Alignment 120 with n = 160 drops 40 new samples and fades the other 120 in, for a result
      // of -40. At alignment 0 the same n writes nothing.
      const int dropped = merge_history - align;
      const int m = std::min(n - dropped, merge_history);
      int16_t faded[merge_history];
      as_playout_buf_cross_fade(cand + merge_history, samples[ch] + dropped, faded, m);
      ring_write(ring, &position, faded, m);
      ring_write(ring, &position, samples[ch] + dropped + m, n - dropped - m);
    }
    written = (position - inst->write_pos + as_playout_ring) % as_playout_ring;
  }
  // Moved only after the loop, since each channel reads its candidates and starts writing from the
  // old position.
  inst->write_pos = (inst->write_pos + written) % as_playout_ring;
  inst->fade_in_pending = 1;
  // The work area now holds candidates, so the next gap must start again from a fresh history.
  inst->erasures = 0;
  return align - merge_history;
}
