// tests/support/double_talk.h: how an echo canceller treats the near talker while the far end
// talks too, measured block by block (10 ms at 16 kHz) against the clean near end. Used by the
// canceller's offline test and its benchmark, for ours and for its peer alike. Inline, as the
// other test supports.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

struct double_talk_figures {
  double mic_snr_db = 0;  // the clean near end against everything else, at the microphone
  double out_snr_db = 0;  // the same in the canceller's output
  double cut_share = 0;   // of double-talk blocks, those with the near talker > 10 dB down
  int blocks = 0;         // double-talk blocks: both talkers within 30 dB of their loudest
  int lag = 0;            // samples the output lags the microphone by
};

namespace double_talk_detail {

constexpr size_t kBlock = 160;

inline double energy(const int16_t* x, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += double(x[i]) * x[i];
  return sum;
}

}  // namespace double_talk_detail

// `mic`, `near` (the near talker alone, as it sits in `mic`) and `out` (the canceller's output
// of `mic`, possibly later by up to `max_lag` samples) over `count` samples. A block's near
// talker is cut when the output block's level is more than 10 dB below the clean one's.
inline double_talk_figures double_talk_measure(const int16_t* mic, const int16_t* near,
                                               const int16_t* out, size_t count,
                                               int max_lag = 400) {
  using double_talk_detail::energy;
  using double_talk_detail::kBlock;
  double_talk_figures figures;
  double best = -2;
  for (int lag = 0; lag <= max_lag && static_cast<size_t>(lag) < count; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i + static_cast<size_t>(lag) < count; ++i) {
      const double x = near[i];
      const double y = out[i + static_cast<size_t>(lag)];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    const double correlation = xy / std::sqrt(xx * yy + 1e-9);
    if (correlation > best) {
      best = correlation;
      figures.lag = lag;
    }
  }
  const auto lag = static_cast<size_t>(figures.lag);
  const size_t blocks = (count - lag) / kBlock;
  std::vector<double> near_energy(blocks), echo_energy(blocks);
  std::vector<int16_t> rest(kBlock);
  for (size_t b = 0; b < blocks; ++b) {
    const size_t at = b * kBlock;
    near_energy[b] = energy(near + at, kBlock);
    for (size_t i = 0; i < kBlock; ++i)
      rest[i] = static_cast<int16_t>(std::clamp(mic[at + i] - near[at + i], -32768, 32767));
    echo_energy[b] = energy(rest.data(), kBlock);
  }
  if (blocks == 0) return figures;
  const double near_floor = *std::max_element(near_energy.begin(), near_energy.end()) * 1e-3;
  const double echo_floor = *std::max_element(echo_energy.begin(), echo_energy.end()) * 1e-3;
  double clean = 0, mic_error = 0, out_error = 0;
  int cut = 0;
  for (size_t b = 0; b < blocks; ++b) {
    if (near_energy[b] < near_floor || echo_energy[b] < echo_floor) continue;
    ++figures.blocks;
    const size_t at = b * kBlock;
    double kept = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      const double x = near[at + i];
      const double y = out[at + lag + i];
      kept += y * y;
      mic_error += (mic[at + i] - x) * (mic[at + i] - x);
      out_error += (y - x) * (y - x);
    }
    clean += near_energy[b];
    if (kept < near_energy[b] / 10) ++cut;
  }
  if (figures.blocks == 0) return figures;
  figures.mic_snr_db = 10 * std::log10(clean / (mic_error + 1e-9));
  figures.out_snr_db = 10 * std::log10(clean / (out_error + 1e-9));
  figures.cut_share = double(cut) / figures.blocks;
  return figures;
}
