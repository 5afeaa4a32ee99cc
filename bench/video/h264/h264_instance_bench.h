// bench/video/h264/h264_instance_bench.h: what the H.264 peer benchmarks share when they drive
// the encoder instance: one picture through its commands, its packets as an Annex B access
// unit (the peers' input) and as a packet list (our decoder's input), and the camera-like clip
// the codec benchmark's instance table codes (the decoder benchmark decodes the same stream).
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "media/base/alg.h"
#include "media/base/venc_commands.h"
#include "media/engine/vs_encoder.h"
#include "video/codec/vpacket_rx.h"
#include "video/vutil/surface.h"

// The rate setting a call sends our video encoder: one frame interval, a six-frame buffer and
// a quantiser ceiling, which the client sets to 16 for video. The frame-level table lifts the
// ceiling to the top of the scale (31), so that it measures the encoder rather than the
// client's quality floor: at 16 the high-motion clips drop pictures to hold their rate.
constexpr int32_t h264_bench_call_quantiser_ceiling = 16;
constexpr int32_t h264_bench_full_quantiser_ceiling = 31;
inline rc_params h264_bench_call_rate(int32_t rate, int32_t quantiser_ceiling) {
  return vs_encoder_rate_params(rate, 1, quantiser_ceiling, 128, 128);
}

// Codes one picture; the sink's owner collects the packets it is given.
inline void h264_instance_encode_picture(alg_handle handle, surface* picture,
                                         venc_packet_sink* sink) {
  ALG_activate(handle);
  venc_options options{0, 0, 0, 0, 1, 50, sink, 0};
  (void)ALG_control(handle, venc_cmd_options, &options);
  venc_input input{0, picture};
  (void)ALG_control(handle, venc_cmd_input, &input);
  (void)ALG_control(handle, venc_cmd_encode, nullptr);
  venc_output_info info{};
  (void)ALG_control(handle, venc_cmd_output, &info);
  if (info.bits > 0) {
    (void)ALG_control(handle, venc_cmd_packetise, sink);
    venc_recon_info recon{};
    (void)ALG_control(handle, venc_cmd_recon, &recon);
  }
  ALG_deactivate(handle);
}

// Single-NAL-unit RTP packets (12-byte header first) as one Annex B access unit and as one
// packet list.
inline void h264_instance_pack(const std::vector<std::vector<uint8_t>>& packets,
                               std::vector<uint8_t>* annex_b, std::vector<uint8_t>* list) {
  for (const std::vector<uint8_t>& packet : packets) {
    annex_b->insert(annex_b->end(), {0, 0, 0, 1});
    annex_b->insert(annex_b->end(), packet.begin() + 12, packet.end());
    const size_t at = list->size();
    list->resize(at + 4);
    h264_packet_list_put_header(list->data() + at, uint16_t(packet.size()));
    list->insert(list->end(), packet.begin(), packet.end());
    list->resize((list->size() + 3) & ~size_t{3}, 0);
  }
  const size_t at = list->size();
  list->resize(at + 4);
  h264_packet_list_put_header(list->data() + at, h264_packet_list_end);
}

// The instance table's clip: 90 frames of 1280x720 at 30 frames a second, coded at 1.2 Mbit/s.
constexpr int h264_instance_camera_frames = 90;
constexpr int32_t h264_instance_camera_rate = 1200000;

// A camera-like I420 clip: a smooth moving background, a panning textured band and two
// moving objects, with a little noise on every sample.
inline std::vector<std::vector<uint8_t>> h264_instance_camera_clip(int width, int height,
                                                                   int frames) {
  const size_t luma = size_t(width) * size_t(height);
  std::vector<std::vector<uint8_t>> clip(size_t(frames), std::vector<uint8_t>(luma * 3 / 2));
  uint32_t seed = 12345;
  for (int n = 0; n < frames; ++n) {
    uint8_t* y = clip[size_t(n)].data();
    for (int row = 0; row < height; ++row)
      for (int x = 0; x < width; ++x) {
        double v = 110 + 50 * std::sin((x + 2 * n) / 90.0) * std::cos((row - n) / 70.0);
        if (row > 400 && row < 560)
          v = 128 + 60 * std::sin((x + 6 * n) / 9.0) * std::sin(row / 7.0);
        const int bx = 200 + 4 * n, by = 120 + 2 * n;
        if (x > bx && x < bx + 160 && row > by && row < by + 120) v = 200 - ((x ^ row) & 31);
        const int cx = 900 - 3 * n, cy = 300;
        if ((x - cx) * (x - cx) + (row - cy) * (row - cy) < 60 * 60) v = 60 + ((x * 3 + row) & 15);
        seed = seed * 1103515245u + 12345u;
        v += int((seed >> 16) & 3) - 1;
        y[row * width + x] = uint8_t(std::clamp(int(v), 0, 255));
      }
    uint8_t* u = y + luma;
    uint8_t* v = u + luma / 4;
    for (int row = 0; row < height / 2; ++row)
      for (int x = 0; x < width / 2; ++x) {
        u[row * width / 2 + x] = uint8_t(128 + 30 * std::sin((x + n) / 40.0));
        v[row * width / 2 + x] = uint8_t(128 + 30 * std::cos((row + n) / 30.0));
      }
  }
  return clip;
}
