// tools/mcu_peer/far_end_audio.h: the far end that mcu_peer's --send-audio speaks: a 16 kHz
// mono 16-bit file (a WAV, or raw little-endian samples) cut into the call's audio packets:
// G.722.1 Annex C at 24 kbit/s (the client's one audio codec), 20 ms a packet (640 samples at
// 32 kHz, the RTP clock; the 30 words of a frame most significant byte first, no framing code),
// looped or once (then silence), so that a test has a far end of its own choosing beside
// --echo and --mirror. Inline: the tool is one source file.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "audio/g7221_encoder.h"
#include "platform/audio_device.h"

constexpr uint32_t far_end_packet_ms = 20;
constexpr uint32_t far_end_frame_samples = 640;  // 20 ms at 32 kHz, the RTP clock's steps
constexpr int32_t far_end_bit_rate = 24'000;
constexpr int far_end_frame_words = far_end_bit_rate / 800;  // 30

// The file's samples at 16 kHz: a WAV (platform_audio_wav_read: 16 kHz mono 16-bit PCM) or,
// for any other name, raw 16-bit little-endian samples. False with the reason in `*error`.
inline bool far_end_read(const std::string& path, std::vector<int16_t>* samples,
                         std::string* error) {
  const bool wav = path.size() > 4 && path.compare(path.size() - 4, 4, ".wav") == 0;
  if (wav) return platform_audio_wav_read(path, samples, error);
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    *error = "cannot read " + path;
    return false;
  }
  samples->clear();
  uint8_t pair[2];
  while (std::fread(pair, 1, 2, file) == 2 && samples->size() < platform_audio_wav_bytes_max / 2)
    samples->push_back(static_cast<int16_t>(pair[0] | pair[1] << 8));
  std::fclose(file);
  return true;
}

// 16 kHz to 32 kHz: a zero between every two samples, then a 31-tap windowed-sinc low pass at
// 7.6 kHz (Hann window) with a gain of two. The band above 8 kHz, empty in the file, stays
// empty instead of holding the mirror image of the speech.
inline std::vector<int16_t> far_end_double_rate(const std::vector<int16_t>& samples) {
  constexpr int kTaps = 31;
  constexpr int kHalf = kTaps / 2;
  static const std::vector<double> taps = [] {
    std::vector<double> made(kTaps);
    double sum = 0;
    for (int i = 0; i < kTaps; ++i) {
      const double t = i - kHalf;
      const double cutoff = 7'600.0 / 32'000;
      const double sinc =
          t == 0 ? 2 * cutoff
                 : std::sin(2 * std::numbers::pi * cutoff * t) / (std::numbers::pi * t);
      const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (i + 1) / (kTaps + 1));
      made[static_cast<size_t>(i)] = sinc * window;
      sum += made[static_cast<size_t>(i)];
    }
    for (double& tap : made) tap *= 2 / sum;
    return made;
  }();
  const auto size = static_cast<long>(2 * samples.size());
  std::vector<int16_t> doubled(static_cast<size_t>(size));
  for (long at = 0; at < size; ++at) {
    double value = 0;
    // Only the taps that fall on the original (even) samples count.
    for (int k = 0; k < kTaps; ++k) {
      const long from = at + k - kHalf;
      if (from >= 0 && from < size && from % 2 == 0)
        value += taps[static_cast<size_t>(k)] * samples[static_cast<size_t>(from / 2)];
    }
    doubled[static_cast<size_t>(at)] =
        static_cast<int16_t>(std::lround(std::clamp(value, -32768.0, 32767.0)));
  }
  return doubled;
}

// The payloads of 32 kHz samples, one a frame (the last padded with silence), from one encoder.
inline std::vector<std::vector<uint8_t>> far_end_payloads(const std::vector<int16_t>& wide) {
  g7221_encoder_state encoder;
  g7221_encoder_init(&encoder, far_end_bit_rate, true, false);
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<int16_t> frame(far_end_frame_samples);
  int16_t words[far_end_frame_words];
  for (size_t at = 0; at < wide.size(); at += far_end_frame_samples) {
    std::fill(frame.begin(), frame.end(), 0);
    std::copy(wide.begin() + static_cast<long>(at),
              wide.begin() + static_cast<long>(std::min(wide.size(), at + far_end_frame_samples)),
              frame.begin());
    g7221_encode_frame(&encoder, frame.data(), words, far_end_frame_words);
    std::vector<uint8_t> payload;
    for (int16_t word : words) {
      payload.push_back(static_cast<uint8_t>(static_cast<uint16_t>(word) >> 8));
      payload.push_back(static_cast<uint8_t>(word));
    }
    payloads.push_back(std::move(payload));
  }
  return payloads;
}

// One RTP packet: version 2, the marker on the first.
inline std::vector<uint8_t> far_end_rtp(uint8_t payload_type, uint16_t sequence, uint32_t timestamp,
                                        uint32_t ssrc, bool marker,
                                        const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> packet = {
      0x80,
      static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F)),
      static_cast<uint8_t>(sequence >> 8),
      static_cast<uint8_t>(sequence),
      static_cast<uint8_t>(timestamp >> 24),
      static_cast<uint8_t>(timestamp >> 16),
      static_cast<uint8_t>(timestamp >> 8),
      static_cast<uint8_t>(timestamp),
      static_cast<uint8_t>(ssrc >> 24),
      static_cast<uint8_t>(ssrc >> 16),
      static_cast<uint8_t>(ssrc >> 8),
      static_cast<uint8_t>(ssrc),
  };
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}
