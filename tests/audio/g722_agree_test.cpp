// The G.722 coders against the reference coders (the standard's blocks one by one): the same
// codes, samples and state after every block, on noise, on full-scale extremes (where the
// transmit QMF, the predictors and the scale factors reach their limits), on speech-like
// tones and on silence, in blocks of every length so that the state carried between calls
// matters; the output areas carry guard words after the written part.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/g722.h"
#include "tests/support/h264_agree.h"

namespace {

constexpr int16_t guard = 0x5A5A;

enum class fill { noise, extreme, tone, quiet };

std::vector<int16_t> make_signal(h264_rng& rng, fill how, size_t samples) {
  std::vector<int16_t> signal(samples);
  double step = 2 * M_PI * rng.range(60, 7800) / 16000.0, phase = 0;
  const double amplitude = rng.range(100, 40000);
  int run = 0;
  int16_t extreme = 32767;
  for (size_t i = 0; i < samples; ++i) {
    switch (how) {
      case fill::noise:
        signal[i] = static_cast<int16_t>(rng.next());
        break;
      case fill::extreme:
        if (run-- <= 0) {
          extreme = rng.chance(50) ? int16_t{32767} : int16_t{-32768};
          run = rng.range(0, 5);
        }
        signal[i] = extreme;
        break;
      case fill::tone: {
        // A gliding tone with an envelope and a little noise: a voice's shape.
        if (rng.chance(1)) step = 2 * M_PI * rng.range(60, 7800) / 16000.0;
        phase += step;
        const double envelope = 0.5 + 0.5 * std::sin(static_cast<double>(i) / 900.0);
        const double value = amplitude * envelope * std::sin(phase) + rng.range(-100, 100);
        signal[i] = static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, value)));
        break;
      }
      case fill::quiet:
        signal[i] = static_cast<int16_t>(rng.range(-2, 2));
        break;
    }
  }
  return signal;
}

bool same_state(const g722_state& a, const g722_state& b) {
  return std::memcmp(&a, &b, sizeof(g722_state)) == 0;
}

TEST(G722Agreement, EncoderGivesTheReferenceCodesAndState) {
  h264_rng rng(h264_agree_seed());
  for (int c = 0; c < 40; ++c) {
    const fill how = static_cast<fill>(c % 4);
    const std::vector<int16_t> signal = make_signal(rng, how, 16000);
    g722_encoder_state fast, reference;
    std::memset(&fast, 0, sizeof(fast));
    std::memset(&reference, 0, sizeof(reference));
    g722_encoder_reset(&fast);
    g722_encoder_reset(&reference);
    size_t at = 0;
    while (at < signal.size()) {
      const int32_t count =
          static_cast<int32_t>(std::min<size_t>(signal.size() - at, rng.range(1, 700)));
      std::vector<int16_t> got(static_cast<size_t>(count) / 2 + 4, guard), expected(got);
      ASSERT_EQ(g722_encode(signal.data() + at, got.data(), count, &fast),
                g722_encode_reference(signal.data() + at, expected.data(), count, &reference));
      ASSERT_EQ(got, expected) << "fill " << c % 4 << " at sample " << at << ", "
                               << h264_agree_rerun_hint();
      ASSERT_TRUE(same_state(fast, reference))
          << "fill " << c % 4 << " at sample " << at << ", " << h264_agree_rerun_hint();
      at += static_cast<size_t>(count);
    }
  }
}

TEST(G722Agreement, DecoderGivesTheReferenceSamplesAndState) {
  h264_rng rng(h264_agree_seed() + 1);
  for (int c = 0; c < 40; ++c) {
    // Codes of a signal (the scale factors then move as in a call) or any words at all.
    std::vector<int16_t> codes(8000);
    if (c % 5 == 4) {
      for (int16_t& code : codes) code = static_cast<int16_t>(rng.next());
    } else {
      const std::vector<int16_t> signal = make_signal(rng, static_cast<fill>(c % 4), 16000);
      g722_encoder_state encoder;
      g722_encoder_reset(&encoder);
      g722_encode_reference(signal.data(), codes.data(), 16000, &encoder);
    }
    const int32_t mode = c % 2;
    g722_decoder_state fast, reference;
    std::memset(&fast, 0, sizeof(fast));
    std::memset(&reference, 0, sizeof(reference));
    g722_decoder_reset(&fast);
    g722_decoder_reset(&reference);
    size_t at = 0;
    while (at < codes.size()) {
      const int32_t count =
          static_cast<int32_t>(std::min<size_t>(codes.size() - at, rng.range(1, 400)));
      std::vector<int16_t> got(static_cast<size_t>(count) * 2 + 4, guard), expected(got);
      ASSERT_EQ(g722_decode(codes.data() + at, got.data(), mode, count, &fast),
                g722_decode_reference(codes.data() + at, expected.data(), mode, count, &reference));
      ASSERT_EQ(got, expected) << "case " << c << " at code " << at << ", "
                               << h264_agree_rerun_hint();
      ASSERT_TRUE(same_state(fast, reference))
          << "case " << c << " at code " << at << ", " << h264_agree_rerun_hint();
      at += static_cast<size_t>(count);
    }
  }
}

// States at the zero section's limits: coefficients at -32768 or 32767 against differences
// whose doubles saturate (the products' one saturating case), reached from a decoded state.
TEST(G722Agreement, ZeroSectionLimitsAgree) {
  h264_rng rng(h264_agree_seed() + 2);
  for (int c = 0; c < 200; ++c) {
    std::vector<int16_t> codes(64 + rng.range(0, 400));
    for (int16_t& code : codes) code = static_cast<int16_t>(rng.next());
    g722_decoder_state start;
    g722_decoder_reset(&start);
    std::vector<int16_t> scratch(codes.size() * 2);
    g722_decode_reference(codes.data(), scratch.data(), 0, 64, &start);
    for (g722_band_state& band : start.band)
      for (int i = 1; i < 7; ++i) {
        band.b[i] = rng.chance(50) ? int16_t{-32768} : int16_t{32767};
        band.d[i] = static_cast<int16_t>(rng.chance(50) ? -rng.range(16384, 20017) : rng.range(16384, 20017));
      }
    g722_decoder_state fast = start, reference = start;
    const int32_t count = static_cast<int32_t>(codes.size()) - 64;
    std::vector<int16_t> got(static_cast<size_t>(count) * 2), expected(got);
    g722_decode(codes.data() + 64, got.data(), 0, count, &fast);
    g722_decode_reference(codes.data() + 64, expected.data(), 0, count, &reference);
    ASSERT_EQ(got, expected) << "case " << c << ", " << h264_agree_rerun_hint();
    ASSERT_TRUE(same_state(fast, reference)) << "case " << c << ", " << h264_agree_rerun_hint();
    g722_encoder_state encoder_fast = start, encoder_reference = start;
    const std::vector<int16_t> signal = make_signal(rng, static_cast<fill>(c % 4), 2 * count);
    std::vector<int16_t> codes_fast(static_cast<size_t>(count)), codes_reference(codes_fast);
    g722_encode(signal.data(), codes_fast.data(), 2 * count, &encoder_fast);
    g722_encode_reference(signal.data(), codes_reference.data(), 2 * count, &encoder_reference);
    ASSERT_EQ(codes_fast, codes_reference) << "case " << c << ", " << h264_agree_rerun_hint();
    ASSERT_TRUE(same_state(encoder_fast, encoder_reference)) << "case " << c;
  }
}

}  // namespace
