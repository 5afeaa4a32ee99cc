// H.264 encoder frame level: sequences coded through h264_encode_frame with the rate control
// and the loop filter, whose streams ffmpeg decodes to the encoder's own (filtered)
// reconstruction bit for bit; the frame decisions (load flags, timestamps, drops, IDR
// decisions, deblocking countdown, idr_pic_id pairs, a refused picture) as one table.
#include "video/h264/h264_enc_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/engine/dbg.h"
#include "media/engine/os.h"
#include "platform/cpu.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/video_oracles.h"
#include "video/codec/rate_control.h"
#include "video/h264/h264_enc_mb_internal.h"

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
    const rc_params params{1, int32_t(rate / 30), 1, 20, 3, 2, 31, 0, 0, 0};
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
    uint32_t features;    // 0: from the load
    int32_t slice_bytes;  // 0: the default
  } cases[] = {
      {"testsrc2", 352, 288, 20, 128000, 8, 0, 0},
      {"mandelbrot", 352, 288, 12, 512000, 0, 0, 0},
      {"testsrc2=size=352x288:rate=30,noise=alls=12:allf=t", 352, 288, 10, 2000000, 5, 0, 0},
      // A picture panned by whole samples, two to the left and one down per frame.
      {"testsrc2=size=704x576:rate=30,crop=352:288:200-2*n:100+n", 352, 288, 12, 512000, 0, 0, 0},
      // ... and by quarter samples (a picture four times as large, scaled down).
      {"testsrc2=size=1412x1152:rate=30,crop=1408:1152:n:0,scale=352:288", 352, 288, 6, 512000, 0,
       0, 0},
      {"testsrc2", 1280, 720, 4, 2000000, 0, 0, 0},
      // Slices that keep their edges unfiltered (idc 2): many small slices.
      {"mandelbrot", 352, 288, 5, 2000000, 0, 0x7f, 300},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.source) + " " + std::to_string(c.rate);
    const bytes clip = video_lavfi_clip(scratch.path(), c.source, c.width, c.height, c.frames);
    ASSERT_EQ(clip.size(), video_frame_bytes(c.width, c.height) * size_t(c.frames)) << label;
    frame_capture out;
    auto ctx = make_encoder(c.width, c.height, c.rate, 0, &out);
    ctx->frame.features_override = c.features;
    if (c.slice_bytes) ctx->frame.slice_bytes = c.slice_bytes;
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
  EXPECT_EQ(std::vector<int>(out.types.begin(), out.types.begin() + 3),
            (std::vector<int>{7, 8, 5}));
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

TEST(H264EncFrame, split_input_without_parameter_sets_and_held_key_requests) {
  const bytes clip(video_frame_bytes(176, 32), 90);
  frame_capture out;
  auto ctx = make_encoder(176, 144, 0, 10, &out);
  h264_enc_frame_input in = input_of(clip, 0, 176, 32);
  in.split = 0x0412;  // from macroblock row 1 of a 72-line picture
  ASSERT_EQ(h264_encode_frame(ctx.get(), &in), h264_enc_done);
  EXPECT_TRUE(ctx->idr);
  EXPECT_EQ(out.types, std::vector<int>(out.types.size(), 5));
  EXPECT_TRUE(ctx->features & h264_feature_deblock_idc2);
  // A key request waits until more than 8 frames after the IDR picture.
  ctx->frame.options = h264_enc_option_keyframe;
  for (int n = 1; n <= 9; ++n) {
    ASSERT_EQ(h264_encode_frame(ctx.get(), &in), h264_enc_done);
    EXPECT_EQ(ctx->idr, n == 9) << n;
  }
  // A whole picture honours it at once.
  in.split = 0;
  ASSERT_EQ(h264_encode_frame(ctx.get(), &in), h264_enc_done);
  EXPECT_TRUE(ctx->idr);
}

// The "h264 enc" labels of a ring, in storage order (the ring is large enough not to wrap).
std::vector<std::string> enc_labels(const dbg_buffer* ring) {
  std::vector<dbg_line> lines(80);
  const int n = dbg_buffer_dump_lines(ring, lines.data(), int(lines.size()));
  std::vector<std::string> labels;
  for (int i = 0; i < n; ++i) {
    const std::string text = lines[size_t(i)].text;
    const size_t at = text.find("h264 enc ");
    if (at != std::string::npos) labels.push_back(text.substr(at, 12));
  }
  return labels;
}

struct trace_run {
  std::vector<std::string> dropped, coded;
  std::atomic<bool> done{false};
};

void trace_thread(void* argument) {
  auto* run = static_cast<trace_run*>(argument);
  const bytes clip(video_frame_bytes(64, 64), 100);
  frame_capture out;
  auto ctx = make_encoder(64, 64, 256000, 0, &out);
  const h264_enc_frame_input in = input_of(clip, 0, 64, 64);
  ctx->frame.options = rc_opt_force_skip;
  (void)h264_encode_frame(ctx.get(), &in);
  run->dropped = enc_labels(os_thread_ring());
  ctx->frame.options = 0;
  (void)h264_encode_frame(ctx.get(), &in);
  run->coded = enc_labels(os_thread_ring());
  run->done = true;
}

TEST(H264EncFrame, trace_labels_of_a_dropped_and_a_coded_frame) {
  dbg_buffer* ring = dbg_buffer_create(64);
  ASSERT_NE(ring, nullptr);
  trace_run run;
  os_thread_create("h264 enc trace", &trace_thread, &run, 0, 0, ring);
  while (!run.done) std::this_thread::yield();
  EXPECT_EQ(run.dropped, std::vector<std::string>{"h264 enc 1  "});
  const std::vector<std::string> all = {"h264 enc 1  ", "h264 enc 1  ", "h264 enc 2  ",
                                        "h264 enc 3  ", "h264 enc 4  ", "h264 enc 5  ",
                                        "h264 enc 6  ", "h264 enc 7  "};
  EXPECT_EQ(run.coded, all);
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

namespace {

// A smooth texture, sampled at (x + dx / 4, y + dy / 4).
bytes texture(int width, int height, int dx, int dy) {
  bytes picture(video_frame_bytes(width, height), 128);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double u = x + dx / 4.0, v = y + dy / 4.0;
      const double value = 128 + 55 * std::sin(u * 0.21) + 45 * std::cos(v * 0.17) +
                           20 * std::sin((u + 2 * v) * 0.07);
      picture[size_t(y * width + x)] = uint8_t(std::clamp(value, 0.0, 255.0));
    }
  return picture;
}

// The vector of 8x8 block 0 of each macroblock (quarter samples).
std::vector<std::pair<int, int>> mb_vectors(const h264_enc_context* ctx) {
  std::vector<std::pair<int, int>> out;
  for (int mb = 0; mb < ctx->mb_count; ++mb) {
    const int16_t v =
        ctx->vectors[mb / ctx->width_mbs * 4 * ctx->width_mbs + mb % ctx->width_mbs * 2];
    out.push_back({int8_t(uint16_t(v) >> 8), int8_t(v & 0xff)});
  }
  return out;
}

TEST(H264EncFrameSearch, translated_pictures_give_the_true_vector) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const struct {
    int dx, dy;  // quarter samples: the picture's sample at (x, y) is the reference's at +d
    uint32_t features;
    double share;  // of interior macroblocks with exactly that vector
  } cases[] = {{20, -12, 0x3f, 0.9}, {5, -2, 0x3f, 0.6}, {-6, 3, 0x3f, 0.6}, {20, -12, 0x37, 0.9}};
  constexpr int W = 352, H = 288;
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.dx) + "," + std::to_string(c.dy);
    frame_capture out;
    auto ctx = make_encoder(W, H, 0, 4, &out);
    ctx->frame.load = 0;
    bytes clip = texture(W, H, 0, 0);
    const bytes moved = texture(W, H, c.dx, c.dy);
    clip.insert(clip.end(), moved.begin(), moved.end());
    bytes recon;
    size_t p_bytes = 0;
    for (int n = 0; n < 2; ++n) {
      // Feature flags are the load's; the last case replaces them after the IDR picture.
      const h264_enc_frame_input in = input_of(clip, size_t(n), W, H);
      const size_t before = out.stream.size();
      ASSERT_EQ(h264_encode_frame(ctx.get(), &in), h264_enc_done);
      p_bytes = out.stream.size() - before;
      append_recon(ctx.get(), &recon);
    }
    const auto vectors = mb_vectors(ctx.get());
    int interior = 0, exact = 0;
    for (int mb = 0; mb < ctx->mb_count; ++mb) {
      const int col = mb % ctx->width_mbs, row = mb / ctx->width_mbs;
      const auto [x, y] = vectors[size_t(mb)];
      // No fractional component within 2 samples of the widest bounds.
      if (x & 3) {
        EXPECT_TRUE(x >= -120 && x <= 116) << label << " mb " << mb;
      }
      if (y & 3) {
        EXPECT_TRUE(y >= -40 && y <= 36) << label << " mb " << mb;
      }
      if (col == 0 || row == 0 || col == ctx->width_mbs - 1 || row == ctx->height_mbs - 1) continue;
      ++interior;
      exact += x == c.dx && y == c.dy;
    }
    EXPECT_GE(exact, int(c.share * interior)) << label << ": " << exact << " of " << interior;
    // Far below an intra picture of the same content.
    EXPECT_LT(p_bytes, out.stream.size() / 4) << label;
    std::string errors;
    const bytes decoded = video_ffmpeg_decode(scratch.path(), out.stream, &errors);
    EXPECT_EQ(errors, "") << label;
    EXPECT_EQ(video_yuv_compare(decoded, recon, W, H), "") << label;
  }
}

// The search entries on one macroblock of a coded pair of pictures.
struct search_bench {
  search_bench(int dx, int dy) {
    ctx = make_encoder(W, H, 0, 4, &out);
    clip = texture(W, H, 0, 0);
    moved = texture(W, H, dx, dy);
    const h264_enc_frame_input in = input_of(clip, 0, W, H);
    EXPECT_EQ(h264_encode_frame(ctx.get(), &in), h264_enc_done);
    ctx->source = input_of(moved, 0, W, H).source;
    ctx->mb = 5 * ctx->width_mbs + 5;
    ctx->bounds = h264_enc_vector_bounds(5, false);
    ctx->neighbours = 0;
    h264_enc_set_qp(ctx.get(), 30);
    int32_t max8 = 0;
    skip_cost = h264_enc_analyse_mb(ctx.get(), ctx->lambda, &max8);
  }
  static constexpr int W = 352, H = 288;
  frame_capture out;
  std::unique_ptr<h264_enc_context> ctx;
  bytes clip, moved;
  int32_t skip_cost = 0;
};

TEST(H264EncFrameSearch, search_entries) {
  search_bench b(20, -12);
  h264_enc_context* ctx = b.ctx.get();
  h264_enc_mb_work& w = ctx->work;
  // Nothing below 32 x QP.
  EXPECT_EQ(h264_enc_inter_search(ctx, ctx->lambda, 959), 0x7fffffff);
  EXPECT_NE(h264_enc_inter_search(ctx, ctx->lambda, 960), 0x7fffffff);
  // Spread 255: a four-sample cross from the start vector, no neighbour candidates.
  int32_t max8 = 0;
  (void)h264_enc_analyse_mb(ctx, ctx->lambda, &max8);
  w.spread = 255;
  (void)h264_enc_inter_search(ctx, ctx->lambda, 10000);
  EXPECT_EQ(w.candidates[1].mv.x(), 16);
  EXPECT_EQ(w.candidates[1].mv.y(), 0);
  // Spread 64: the zero vector and the neighbours first, then a two-sample cross.
  (void)h264_enc_analyse_mb(ctx, ctx->lambda, &max8);
  w.spread = 64;
  w.neighbour_mv[0] = mv_word_xy::make(5, -5);
  w.neighbour_mv[1] = mv_word_xy::make(-3, 0);
  w.neighbour_mv[2] = mv_word_xy::make(0, 0);
  (void)h264_enc_inter_search(ctx, ctx->lambda, 10000);
  EXPECT_EQ(w.candidates[1].mv.word, 0u);
  EXPECT_EQ(w.candidates[2].mv.x(), 8);
  EXPECT_EQ(w.candidates[2].mv.y(), -8);
  EXPECT_EQ(w.candidates[3].mv.x(), -4);
  const int centre_x = w.candidates[5].mv.x() - 8;
  EXPECT_EQ(w.candidates[6].mv.x(), centre_x - 8);
  EXPECT_EQ(w.candidates[7].mv.x(), centre_x);
  EXPECT_EQ(w.search_vector.x(), 20);
  EXPECT_EQ(w.search_vector.y(), -12);

  // The quarter-sample line search: off without 0x08, one pass without 0x04.
  const mv_word_xy start = mv_word_xy::make(14, -12);
  const struct {
    uint32_t features;
    int moved_at_most;
  } cases[] = {{0x00, 0}, {0x08, 2}, {0x0c, 99}};
  for (const auto& c : cases) {
    ctx->features = c.features;
    mv_word_xy v = start;
    const int32_t cost = h264_enc_qpel_refine(ctx, 0, 0, 16, 16, mv_word_xy{0}, &v, 5000, ctx->lambda);
    if (c.moved_at_most == 0) {
      EXPECT_EQ(cost, 5000);
      EXPECT_EQ(v.word, start.word);
    } else if (c.moved_at_most == 2) {
      EXPECT_LE(std::abs(v.x() - start.x()) + std::abs(v.y() - start.y()), 2);
      EXPECT_NE(v.word, start.word);
    } else {
      EXPECT_EQ(v.x(), 20) << c.features;
      EXPECT_EQ(v.y(), -12) << c.features;
    }
  }
  // Fractional positions stay 2 samples inside the bounds.
  ctx->bounds = {-16, 16, -16, 16};
  ctx->features = 0x0c;
  mv_word_xy v = mv_word_xy::make(16, -12);
  (void)h264_enc_qpel_refine(ctx, 0, 0, 16, 16, mv_word_xy{0}, &v, 0x7fffff, ctx->lambda);
  if (v.x() & 3) {
    EXPECT_LE(v.x(), 8);
  }
}

}  // namespace
