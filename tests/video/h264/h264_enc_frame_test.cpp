// H.264 encoder frame level: sequences coded through h264_encode_frame with the rate control
// and the loop filter, whose streams ffmpeg decodes to the encoder's own (filtered)
// reconstruction bit for bit; the frame decisions (load flags, timestamps, drops, IDR
// decisions, deblocking countdown, idr_pic_id pairs, a refused picture) as one table.
#include "video/h264/h264_enc_frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/cpu.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/video_oracles.h"
#include "video/codec/rate_control.h"

namespace {

using bytes = std::vector<uint8_t>;

struct frame_capture {
  bytes stream;
  std::vector<int> types;  // NAL unit types of the current frame
};

void capture(void* user, const uint8_t* nal, int32_t size) {
  auto* c = static_cast<frame_capture*>(user);
  c->stream.insert(c->stream.end(), {0, 0, 0, 1});
  c->stream.insert(c->stream.end(), nal, nal + size);
  c->types.push_back(nal[0] & 0x1f);
}

std::unique_ptr<h264_enc_context> make_encoder(int width, int height, long rate, int quantiser,
                                               frame_capture* out) {
  auto ctx = std::make_unique<h264_enc_context>();
  h264_enc_context_init(ctx.get(), width, height, platform_cpu_flags());
  if (rate > 0) {
    const rc_params params{1, int32_t(rate / 30), 1, 20, 3, 2, 31, 0, 0};
    rc_configure(&ctx->rc, &params);
  } else {
    ctx->rc.enabled = 0;
    ctx->rc.quantiser = quantiser;
  }
  ctx->frame.sink = &capture;
  ctx->frame.user = out;
  return ctx;
}

void append_recon(const h264_enc_context* ctx, bytes* recon) {
  const h264_enc_picture& p = h264_enc_reconstruction(ctx);
  for (int r = 0; r < ctx->height; ++r)
    recon->insert(recon->end(), p.y + r * p.stride_y, p.y + r * p.stride_y + ctx->width);
  for (const uint8_t* plane : {p.u, p.v})
    for (int r = 0; r < ctx->height / 2; ++r)
      recon->insert(recon->end(), plane + r * p.stride_c, plane + r * p.stride_c + ctx->width / 2);
}

h264_enc_frame_input input_of(const bytes& clip, size_t index, int width, int height) {
  const uint8_t* y = clip.data() + index * video_frame_bytes(width, height);
  return {{y, y + width * height, y + width * height * 5 / 4, width, width / 2}, width, height, 0};
}

TEST(H264EncFrame, sequences_decode_to_the_filtered_reconstruction) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const struct {
    const char* source;
    int width, height, frames;
    long rate;
    int key_every;
  } cases[] = {
      {"testsrc2", 352, 288, 20, 128000, 8},
      {"mandelbrot", 352, 288, 12, 512000, 0},
      {"testsrc2=size=352x288:rate=30,noise=alls=12:allf=t", 352, 288, 10, 2000000, 5},
      // A picture panned by whole samples, two to the left and one down per frame.
      {"testsrc2=size=704x576:rate=30,crop=352:288:200-2*n:100+n", 352, 288, 12, 512000, 0},
      {"testsrc2", 1280, 720, 4, 2000000, 0},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.source) + " " + std::to_string(c.rate);
    const bytes clip = video_lavfi_clip(scratch.path(), c.source, c.width, c.height, c.frames);
    ASSERT_EQ(clip.size(), video_frame_bytes(c.width, c.height) * size_t(c.frames)) << label;
    frame_capture out;
    auto ctx = make_encoder(c.width, c.height, c.rate, 0, &out);
    bytes recon;
    int deblocked = 0, coded = 0;
    for (int n = 0; n < c.frames; ++n) {
      ctx->frame.options = (c.key_every > 0 && n > 0 && n % c.key_every == 0) ? 1u : 0u;
      out.types.clear();
      const h264_enc_frame_input in = input_of(clip, size_t(n), c.width, c.height);
      ASSERT_EQ(h264_encode_frame(ctx.get(), &in), h264_enc_done) << label;
      if (out.types.empty()) continue;  // dropped
      ++coded;
      deblocked += ctx->deblocking ? 1 : 0;
      append_recon(ctx.get(), &recon);
    }
    EXPECT_GT(coded, 0) << label;
    EXPECT_GT(deblocked, 0) << label;
    std::string errors;
    const bytes decoded = video_ffmpeg_decode(scratch.path(), out.stream, &errors);
    EXPECT_EQ(errors, "") << label;
    EXPECT_EQ(video_yuv_compare(decoded, recon, c.width, c.height), "") << label;
  }
}

TEST(H264EncFrame, load_flags_decay_by_one_per_frame) {
  h264_enc_frame_level f{};
  f.load = 70;
  EXPECT_EQ(h264_enc_frame_features(&f, 0), 0x3cu);
  f.load = 0;
  for (int held = 69; held >= 65; --held) EXPECT_EQ(h264_enc_frame_features(&f, 0), 0x3cu) << held;
  EXPECT_EQ(h264_enc_frame_features(&f, 0), 0x3fu);
  const struct {
    uint8_t load;
    uint16_t split;
    uint32_t mode;
    uint32_t features;
  } cases[] = {{96, 0, 0, 0x38}, {100, 0, 0, 0x28}, {10, 0x0412, 0, 0x7f}, {0, 0, 11, 0x2f2c}};
  for (const auto& c : cases) {
    h264_enc_frame_level g{};
    g.load = c.load;
    g.mode_word = c.mode;
    EXPECT_EQ(h264_enc_frame_features(&g, c.split), c.features) << int(c.load);
  }
}

TEST(H264EncFrame, frame_decisions) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const bytes big = video_lavfi_clip(scratch.path(), "testsrc2", 352, 288, 1);
  const bytes small = video_lavfi_clip(scratch.path(), "testsrc2", 176, 144, 10);
  frame_capture out;
  // Quantiser 6: QP 9, below the filter's own threshold.
  auto ctx = make_encoder(352, 288, 0, 6, &out);
  auto code = [&](const bytes& clip, int w, int h, size_t n) {
    out.types.clear();
    const h264_enc_frame_input in = input_of(clip, n, w, h);
    return h264_encode_frame(ctx.get(), &in);
  };
  EXPECT_EQ(h264_encode_frame(ctx.get(), nullptr), h264_enc_no_input);
  {
    const h264_enc_frame_input odd{{big.data(), big.data(), big.data(), 360, 180}, 360, 288, 0};
    EXPECT_EQ(h264_encode_frame(ctx.get(), &odd), h264_enc_no_input);
    const h264_enc_frame_input wide{{big.data(), big.data(), big.data(), 368, 184}, 368, 16, 0};
    EXPECT_EQ(h264_encode_frame(ctx.get(), &wide), h264_enc_too_large);
  }
  ASSERT_EQ(code(big, 352, 288, 0), h264_enc_done);
  ASSERT_GE(out.types.size(), 3u);
  EXPECT_EQ(std::vector<int>(out.types.begin(), out.types.begin() + 3), (std::vector<int>{7, 8, 5}));
  EXPECT_EQ(ctx->output.rtp.timestamp, 3003u);
  // A size change: an IDR picture with new parameter sets, directly after an IDR picture, so
  // it takes the other idr_pic_id.
  ASSERT_EQ(code(small, 176, 144, 0), h264_enc_done);
  EXPECT_EQ(out.types.front(), 7);
  EXPECT_TRUE(ctx->idr && ctx->idr_alternate);
  // The countdown filters the IDR picture and the four frames after it at QP 9.
  EXPECT_TRUE(ctx->deblocking);
  for (int n = 1; n <= 5; ++n) {
    ASSERT_EQ(code(small, 176, 144, size_t(n)), h264_enc_done);
    EXPECT_FALSE(ctx->idr);
    EXPECT_EQ(ctx->deblocking, n < 5) << n;
    EXPECT_EQ(ctx->frame_num, uint32_t(n));
  }
  // A picture store that refuses once: nothing is coded and frame_num does not advance.
  ctx->frame.refuse_pictures = 1;
  ASSERT_EQ(code(small, 176, 144, 6), h264_enc_done);
  EXPECT_TRUE(out.types.empty());
  ASSERT_EQ(code(small, 176, 144, 7), h264_enc_done);
  EXPECT_EQ(ctx->frame_num, 6u);
  ASSERT_FALSE(out.types.empty());
  EXPECT_EQ(out.types, std::vector<int>(out.types.size(), 1));
  // Two key requests in a row: two IDR pictures with different idr_pic_id values.
  ctx->frame.options = h264_enc_option_keyframe;
  ASSERT_EQ(code(small, 176, 144, 8), h264_enc_done);
  EXPECT_TRUE(ctx->idr);
  EXPECT_FALSE(ctx->idr_alternate);
  ASSERT_EQ(code(small, 176, 144, 9), h264_enc_done);
  EXPECT_TRUE(ctx->idr && ctx->idr_alternate);
  ctx->frame.options = 0;
  // A refused packet damages the frame: the next one is an IDR picture.
  ASSERT_EQ(code(small, 176, 144, 9), h264_enc_done);
  EXPECT_FALSE(ctx->idr);
  ctx->output.frame_damaged = true;
  ASSERT_EQ(code(small, 176, 144, 9), h264_enc_done);
  EXPECT_TRUE(ctx->idr);
  EXPECT_EQ(ctx->output.rtp.timestamp, 3003u * 13);
  // ffmpeg decodes the whole 176x144 part without a message (the idr_pic_id pair, the
  // frame_num run across the refused picture).
  std::string errors;
  frame_capture again;
  auto second = make_encoder(176, 144, 0, 20, &again);
  for (int n = 0; n < 4; ++n) {
    second->frame.options = n == 1 || n == 2 ? h264_enc_option_keyframe : 0;
    second->frame.refuse_pictures = n == 3 ? 1 : 0;
    const h264_enc_frame_input in = input_of(small, size_t(n), 176, 144);
    ASSERT_EQ(h264_encode_frame(second.get(), &in), h264_enc_done);
  }
  for (int n = 4; n < 8; ++n) {
    const h264_enc_frame_input in = input_of(small, size_t(n), 176, 144);
    ASSERT_EQ(h264_encode_frame(second.get(), &in), h264_enc_done);
  }
  const bytes decoded = video_ffmpeg_decode(scratch.path(), again.stream, &errors);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(decoded.size(), video_frame_bytes(176, 144) * 7);
}

TEST(H264EncFrame, timestamp_steps_and_skip_decisions) {
  const bytes clip(video_frame_bytes(64, 64) * 1, 128);
  frame_capture out;
  auto ctx = make_encoder(64, 64, 256000, 0, &out);
  ctx->frame.frame_rate = 15;
  const h264_enc_frame_input in = input_of(clip, 0, 64, 64);
  uint32_t last = 0;
  const uint32_t steps[] = {1501, 1502, 1501, 1502};
  for (uint32_t step : steps) {
    ASSERT_EQ(h264_encode_frame(ctx.get(), &in), h264_enc_done);
    EXPECT_EQ(ctx->output.rtp.timestamp - last, step);
    last = ctx->output.rtp.timestamp;
  }
  // A forced skip without flag 0x400 drops the frame: no packet, the counter advances.
  out.types.clear();
  const uint32_t counter = ctx->frame.frame_counter;
  ctx->frame.options = rc_opt_force_skip;
  ASSERT_EQ(h264_encode_frame(ctx.get(), &in), h264_enc_done);
  EXPECT_TRUE(out.types.empty());
  EXPECT_EQ(ctx->frame.frame_counter, counter + 1);
}

}  // namespace
