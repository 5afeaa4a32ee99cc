// The echo's step, found by matching the microphone against the linear stage's estimate of its
// echo, shifted. Speech matches itself at its pitch period too, so both are pre-emphasised
// (which flattens the voice's spectrum and sharpens the true peak), and a step is taken only
// when its match stands clear of every other: on calls through a sound server that found each
// step of the echo to the sample, during double talk too, and nothing where the echo stayed.
// The search runs first at a quarter of the rate over the whole range, then at the full rate
// around the best few places, which keeps it to about 0.7 M multiply-adds a look.
#include "devices/echo_step.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

constexpr float kPreEmphasis = 0.9f;
constexpr int kDecimation = 4;
// Places the coarse search hands to the fine one, and how far either side of each it looks.
constexpr size_t kCandidates = 4;
constexpr int32_t kFineSpan = 2 * kDecimation - 2;
// A step is taken when its match reaches kMatchMin, beats the match in place by kOverPlace and
// the best match elsewhere (further than kApart) by kOverOthers. A near talker 5 dB above the
// echo holds an exact match to about 0.5-0.7; the pitch's false peaks come 0.15-0.3 below it.
// Where the devices said the echo went, a near talker further above it may leave the match at
// 0.4-0.5 and the pitch's peaks closer below: their word stands for the margin over the rest.
constexpr double kMatchMin = 0.5;
constexpr double kExpectedMatchMin = 0.35;
constexpr double kOverPlace = 0.2;
constexpr double kOverOthers = 0.15;
constexpr double kExpectedOverOthers = 0.05;
constexpr int32_t kApart = 8;
// Steps below a millisecond are not taken: while both ends talk the estimate carries a little of
// the near talker, which matched the microphone a few samples off in place (0.6 at 8 samples,
// where the echo had not moved), and the servers' steps seen were a block or tens of ms.
constexpr int32_t kSmallest = 16;

// The span the microphone's window and all its shifts cover, and where it starts.
constexpr int32_t kSpan = echo_step_match_samples + echo_step_max_later + echo_step_max_earlier;

float at(const std::array<float, echo_step_history>& ring, uint64_t sample) {
  return ring[sample % echo_step_history];
}

// `count` samples of `ring` from `first`, pre-emphasised (the sample before `first` is kept).
std::vector<float> emphasised(const std::array<float, echo_step_history>& ring, uint64_t first,
                              int32_t count) {
  std::vector<float> out(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i)
    out[static_cast<size_t>(i)] = at(ring, first + static_cast<uint64_t>(i)) -
                                  kPreEmphasis * at(ring, first + static_cast<uint64_t>(i) - 1);
  return out;
}

// `count` samples of `ring` from `first` at a quarter of the rate (means of four), then
// pre-emphasised at that rate.
std::vector<float> decimated(const std::array<float, echo_step_history>& ring, uint64_t first,
                             int32_t count) {
  std::vector<float> means(static_cast<size_t>(count / kDecimation));
  for (size_t j = 0; j < means.size(); ++j) {
    float sum = 0;
    for (int k = 0; k < kDecimation; ++k)
      sum += at(ring, first + j * kDecimation + static_cast<uint64_t>(k));
    means[j] = sum / kDecimation;
  }
  std::vector<float> out(means.size());
  for (size_t j = 1; j < means.size(); ++j) out[j] = means[j] - kPreEmphasis * means[j - 1];
  return out;
}

// The product of `mic` with `estimate` from `offset` on. Eight running sums, so that the
// compiler keeps them in vector registers: the coarse search makes about 0.55 M of these steps
// a look, ten looks a second.
double dot(const std::vector<float>& mic, const std::vector<float>& estimate, size_t offset) {
  constexpr size_t kLanes = 8;
  std::array<float, kLanes> products{};
  const size_t whole = mic.size() / kLanes * kLanes;
  const float* e = estimate.data() + offset;
  for (size_t i = 0; i < whole; i += kLanes)
    for (size_t lane = 0; lane < kLanes; ++lane) products[lane] += mic[i + lane] * e[i + lane];
  double product = 0;
  for (float lane : products) product += lane;
  for (size_t i = whole; i < mic.size(); ++i) product += double(mic[i]) * e[i];
  return product;
}

double energy_of(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += double(v) * v;
  return sum;
}

// The normalised correlation of a window against `estimate` at every offset: each offset's
// energy comes from running sums over the estimate (one pass), not from the window again.
class matcher {
 public:
  matcher(const std::vector<float>& mic, const std::vector<float>& estimate)
      : mic_(mic), mic_energy_(energy_of(mic)), estimate_(estimate),
        running_(estimate.size() + 1) {
    for (size_t i = 0; i < estimate.size(); ++i)
      running_[i + 1] = running_[i] + double(estimate[i]) * estimate[i];
  }

  double operator()(size_t offset) const {
    const double energy = running_[offset + mic_.size()] - running_[offset];
    return dot(mic_, estimate_, offset) / std::sqrt(mic_energy_ * std::max(energy, 0.0) + 1.0);
  }

 private:
  const std::vector<float>& mic_;
  double mic_energy_;
  const std::vector<float>& estimate_;
  std::vector<double> running_;  // the estimate's energy before each sample
};

}  // namespace

void echo_step_keep(echo_step_finder* finder, const int16_t* mic, const int16_t* cleaned,
                    int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const size_t at = (finder->samples + static_cast<uint64_t>(i)) % echo_step_history;
    finder->mic[at] = mic[i];
    finder->estimate[at] = float(mic[i]) - float(cleaned[i]);
  }
  finder->samples += static_cast<uint64_t>(count);
}

void echo_step_forget(echo_step_finder* finder) {
  finder->valid_from = finder->samples;
}

bool echo_step_ready(const echo_step_finder* finder) {
  return finder->samples - finder->valid_from >= static_cast<uint64_t>(kSpan) + 1;
}

echo_step_found echo_step_find(const echo_step_finder* finder, const int32_t* expected) {
  constexpr echo_step_found kUnclear{echo_step_verdict::unclear, 0};
  if (!echo_step_ready(finder)) return kUnclear;
  // The microphone's window ends echo_step_max_earlier before the latest sample, so that an
  // earlier echo's estimate is there to match; the estimate's span reaches back
  // echo_step_max_later further than the window. A step s matches the microphone at t with
  // the estimate at t - s, at offset (i + max_later - s) into the span.
  const uint64_t span_first = finder->samples - kSpan;
  const uint64_t mic_first = span_first + echo_step_max_later;
  auto offset_of = [](int32_t step) { return static_cast<size_t>(echo_step_max_later - step); };

  // Coarse: every fourth place, over the whole range.
  const std::vector<float> mic_coarse = decimated(finder->mic, mic_first, echo_step_match_samples);
  const std::vector<float> estimate_coarse = decimated(finder->estimate, span_first, kSpan);
  const matcher match_coarse(mic_coarse, estimate_coarse);
  constexpr int32_t kLowest = -echo_step_max_earlier / kDecimation;
  constexpr int32_t kHighest = echo_step_max_later / kDecimation;
  std::vector<double> coarse(static_cast<size_t>(kHighest - kLowest + 1));
  for (int32_t step = kLowest; step <= kHighest; ++step)
    coarse[static_cast<size_t>(step - kLowest)] =
        match_coarse(static_cast<size_t>(kHighest - step));
  // Its best few peaks.
  std::vector<int32_t> peaks;
  for (size_t i = 0; i < coarse.size(); ++i) {
    const bool peak = (i == 0 || coarse[i] >= coarse[i - 1]) &&
                      (i + 1 == coarse.size() || coarse[i] > coarse[i + 1]);
    if (peak) peaks.push_back(static_cast<int32_t>(i) + kLowest);
  }
  const size_t kept = std::min(kCandidates, peaks.size());
  std::partial_sort(peaks.begin(), peaks.begin() + static_cast<long>(kept), peaks.end(),
                    [&](int32_t a, int32_t b) {
                      return coarse[static_cast<size_t>(a - kLowest)] >
                             coarse[static_cast<size_t>(b - kLowest)];
                    });
  peaks.resize(kept);

  // Fine: every place around each peak, and in place.
  const std::vector<float> mic_fine = emphasised(finder->mic, mic_first, echo_step_match_samples);
  const std::vector<float> estimate_fine = emphasised(finder->estimate, span_first, kSpan);
  const matcher match_fine(mic_fine, estimate_fine);
  const double in_place = match_fine(offset_of(0));
  struct place {
    int32_t step;
    double match;
  };
  std::vector<place> found;
  for (int32_t peak : peaks) {
    place best{0, -1};
    const int32_t centre = peak * kDecimation;
    for (int32_t step = std::max(centre - kFineSpan, -echo_step_max_earlier);
         step <= std::min(centre + kFineSpan, echo_step_max_later); ++step) {
      const double here = match_fine(offset_of(step));
      if (here > best.match) best = {step, here};
    }
    found.push_back(best);
  }
  if (found.empty()) return kUnclear;
  const place best = *std::max_element(found.begin(), found.end(), [](const place& a, const place& b) {
    return a.match < b.match;
  });
  double others = -1;
  for (const place& other : found)
    if (std::abs(other.step - best.step) > kApart) others = std::max(others, other.match);
  const bool as_expected =
      expected != nullptr && std::abs(best.step - *expected) <= echo_step_expected_within;
  if (best.match >= (as_expected ? kExpectedMatchMin : kMatchMin) &&
      best.match - in_place >= kOverPlace &&
      best.match - others >= (as_expected ? kExpectedOverOthers : kOverOthers) &&
      std::abs(best.step) >= kSmallest)
    return {echo_step_verdict::moved, best.step};
  if (in_place >= kMatchMin && best.match - in_place < kOverPlace)
    return {echo_step_verdict::in_place, 0};
  return kUnclear;
}
