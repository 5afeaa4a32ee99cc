// tests/video/h264/h264_enc_test_pictures.h: what the encoder tests share about pictures: the
// planes of one picture of an I420 clip, and the encoder's last reconstruction appended as I420
// (the form ffmpeg's decoded output is compared in).
#pragma once
#include <cstdint>
#include <vector>

#include "tests/support/video_oracles.h"
#include "video/h264/h264_enc_slice.h"

// The planes of picture `index` of an I420 clip.
inline h264_enc_source h264_test_source(const std::vector<uint8_t>& clip, size_t index,
                                        int width, int height) {
  const uint8_t* y = clip.data() + index * video_frame_bytes(width, height);
  return {y, y + width * height, y + width * height * 5 / 4, width, width / 2};
}

// The last coded picture's reconstruction as I420, appended to `recon`.
inline void h264_test_append_reconstruction(const h264_enc_context* ctx,
                                            std::vector<uint8_t>* recon) {
  const h264_enc_picture& p = h264_enc_reconstruction(ctx);
  for (int r = 0; r < ctx->height; ++r)
    recon->insert(recon->end(), p.y + r * p.stride_y, p.y + r * p.stride_y + ctx->width);
  for (const uint8_t* plane : {p.u, p.v})
    for (int r = 0; r < ctx->height / 2; ++r)
      recon->insert(recon->end(), plane + r * p.stride_c, plane + r * p.stride_c + ctx->width / 2);
}
